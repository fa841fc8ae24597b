#pragma once
// Bounds on profile and module text from outside: reading a file, cutting a
// text into lines, and the limits both readers hold every text to. A text past
// a bound is refused with a clear reason instead of hanging the reader (a
// FIFO), growing without end (/dev/zero) or filling memory with lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One profile, included or module file.
inline constexpr uint64_t QVConfigurationMaxFileBytes = 16u << 20;
// All files that one profile includes, together.
inline constexpr uint64_t QVConfigurationMaxIncludedBytes = 16u << 20;
// Include directives and pattern matches one profile may resolve.
inline constexpr size_t QVConfigurationMaxIncludeResolutions = 4096;
// Lines of one text, included lines counted.
inline constexpr size_t QVConfigurationMaxLines = 500000;
// One line, after module variables are filled in.
inline constexpr size_t QVConfigurationMaxLineBytes = 1u << 20;
// What module variables may add to one text, all lines together.
inline constexpr uint64_t QVConfigurationMaxExpandedBytes = 16u << 20;

struct QVConfigurationFileText {
    enum class Failure {
        None,
        Unreachable,  // missing, not permitted, not examinable
        Folder,
        NotRegularFile,  // a FIFO, device or socket
        TooLarge,
        NotText,  // not UTF-8, or the read failed
    };
    std::optional<std::string> text;  // the whole file, valid UTF-8
    Failure failure = Failure::None;
    std::string error;  // why there is no text, for a message
    // The file's identity (device and inode), the same through every link
    // and path that reaches it; empty when it could not be examined.
    std::string identity;
};

// Reads a regular file of at most `maxBytes` bytes as UTF-8 text. Anything
// else (a folder, FIFO, device, socket) is refused without being read, so a
// FIFO never blocks the reader and a device never feeds it without end.
QVConfigurationFileText qv_config_read_text_file(const std::string& path, uint64_t maxBytes);

// The same bounds and refusals for a file of any bytes. Its failure is one
// of the text reader's; NotText stands only for a failed read.
struct QVConfigurationFileBytes {
    std::optional<std::vector<uint8_t>> bytes;
    QVConfigurationFileText::Failure failure = QVConfigurationFileText::Failure::None;
    std::string error;
    int errorNumber = 0;  // errno of a failed open, examination or read
    std::string identity;
};
QVConfigurationFileBytes qv_config_read_file(const std::string& path, uint64_t maxBytes);

// The identity that `qv_config_read_text_file` reports for a path, or "" when
// the path cannot be examined.
std::string qv_config_file_identity(const std::string& path);

// The lines of a text: a leading UTF-8 byte-order mark is dropped, and CR LF,
// a lone LF and a lone CR each end a line; a text ending in a line break gives
// a last, empty line. nullopt with `error` set when the text holds more than
// `maxLines` lines; nothing is allocated for them then.
std::optional<std::vector<std::string>> qv_config_split_lines(std::string_view text,
                                                              size_t maxLines, std::string* error);

// Why one line cannot be read (too long, or holding a NUL character), or
// nullopt for a line that can.
std::optional<std::string> qv_config_line_problem(std::string_view line);
