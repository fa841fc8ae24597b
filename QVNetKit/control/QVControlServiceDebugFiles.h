#pragma once
// Read-only access to the engine's three working folders ("share", "tmp",
// "content") for the control API's file browser and log viewer: the roots, a
// directory listing, one file's metadata, and a bounded line reader.
//
// Every path is relative to a named root and confined to it: no absolute
// paths, no "." or ".." components and no symbolic link anywhere below the
// root. The Tailscale credential folder and the control token file are never
// listed, read or described. Final files are opened without following a
// link and without blocking, and only regular files are read, so a file
// swapped for a link (or a FIFO) after the checks cannot lead outside the
// root or stall the caller.
//
// The folders come from the run's folder layout as the installed status
// source gives it (QVControlServiceStatus::globalPath). Synchronous and
// stateless; any thread may call. Failures are QVControlErrorDomain errors
// whose code is the HTTP status.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "QVError.h"

namespace QVControlServiceDebugFiles {

// Reader limits.
inline constexpr int64_t kDefaultLineLimit = 500;
inline constexpr int64_t kMaximumLineLimit = 2000;
inline constexpr uint64_t kReturnBudget = 524288;
inline constexpr uint64_t kHeadScanBudget = 4194304;
inline constexpr uint64_t kTailScanBudget = 4194304;
inline constexpr uint64_t kRangeScanBudget = 67108864;
inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kMaximumLineBytes = 65536;

// [{"name", "label", "available"}] for "share", "tmp" and "content".
nlohmann::json debugRoots();

// {"root", "path", "sensitive", "entries", "parent"}; each entry {"name",
// "type" ("dir"/"file"), "size", "modified", "sensitive"}.
std::optional<nlohmann::json> debugListDirectoryWithRoot(const std::string& root,
                                                         const std::optional<std::string>& subpath,
                                                         QVError* error = nullptr);

// {"path", "name", "size", "modified"} of a regular file.
std::optional<nlohmann::json> debugFileMetadataWithRoot(const std::string& root,
                                                        const std::optional<std::string>& subpath,
                                                        QVError* error = nullptr);

// {"lines", "total_bytes", "returned_bytes", "has_more", "mode", "offset",
// "limit"}; mode "tail" (default), "head" or "range" (offset counts lines).
std::optional<nlohmann::json> debugReadLogWithRoot(const std::string& root,
                                                   const std::optional<std::string>& subpath,
                                                   const std::optional<std::string>& mode,
                                                   int64_t offset, int64_t limit,
                                                   QVError* error = nullptr);

// ---- Pieces of the operations, open for tests --------------------------------

// The standardised absolute path of the target (which need not exist).
std::optional<std::string> _debugResolvedURLForRoot(const std::string& root,
                                                    const std::optional<std::string>& subpath,
                                                    QVError* error = nullptr);
// No entry between the root (exclusive) and the candidate (inclusive) is a
// symbolic link; missing entries pass.
bool _debugPathHasNoSymlinksBelowRoot(const std::string& rootPath, const std::string& resolvedPath,
                                      QVError* error = nullptr);
// The target is, or is inside, the Tailscale credential folder or is the
// control token file.
bool _debugDeniesSensitiveSubpath(const std::optional<std::string>& subpath,
                                  const std::string& resolvedPath);
std::optional<std::string> _debugParentSubpath(const std::optional<std::string>& subpath);
// "yyyy-MM-ddTHH:mm:ssZ" in UTC.
std::string _debugISO8601StringFromDate(const struct timespec& date);

// Partial reads: {"lines", "returned_bytes", "has_more"}. With
// `confinedTo`, the file opened must lie in that folder (see
// _debugOpenRegularFile).
nlohmann::json _debugReadTailLines(int64_t limit, const std::string& path, uint64_t totalBytes,
                                   uint64_t maxReturnBytes, uint64_t maxScanBytes,
                                   const std::string& confinedTo = std::string());
nlohmann::json _debugReadHeadLines(int64_t limit, const std::string& path, uint64_t maxReturnBytes,
                                   uint64_t maxScanBytes,
                                   const std::string& confinedTo = std::string());
nlohmann::json _debugReadRangeLinesFromOffset(int64_t offset, int64_t count,
                                              const std::string& path, uint64_t totalBytes,
                                              uint64_t maxReturnBytes, uint64_t maxScanBytes,
                                              const std::string& confinedTo = std::string());

// An open descriptor of the regular file at the path, never through a final
// symbolic link and never blocking on a FIFO; -1 otherwise. With
// `confinedTo`, the file the descriptor really names must lie in that
// folder: a folder on the way swapped for a link after the checks is caught
// after the open, where no later swap can change the answer.
int _debugOpenRegularFile(const std::string& path, const std::string& confinedTo = std::string());

}  // namespace QVControlServiceDebugFiles

// Head and range reading over an open file: skip `skip` lines, then take up
// to `limit` lines within the budgets.
nlohmann::json QVDebugScanLinesForward(int fd, int64_t skip, int64_t limit, uint64_t maxReturnBytes,
                                       uint64_t maxScanBytes);
// One line's bytes as text: one trailing carriage return dropped; bytes that
// are not UTF-8 give the empty text.
std::string QVDebugStringFromLineData(std::string_view bytes);
