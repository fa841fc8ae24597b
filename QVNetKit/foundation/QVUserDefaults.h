#pragma once
// The application's defaults store: one JSON object in
// $XDG_CONFIG_HOME/<app name>/defaults.json (~/.config when the variable is
// unset), read on first use and written back by `synchronize`. Values are
// texts and lists of texts, which is all the engine keeps there.
//
// A file past 4 MiB, or one that is not a JSON object, is set aside with a
// warning and the store starts empty; nothing in it is lost, it is renamed
// "defaults.json.bad". Thread-safe.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVUserDefaults {
public:
    static QVUserDefaults& standardUserDefaults();

    std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key);
    void setStringArray(const std::string& key, const std::vector<std::string>& value);
    void removeObjectForKey(const std::string& key);
    // Writes the store to its file (through a temporary file and a rename).
    bool synchronize();

    // Points the store at another file and forgets what was loaded (tests).
    void setFilePathForTesting(std::optional<std::filesystem::path> path);
    std::filesystem::path filePath() const;

    static constexpr size_t kMaxFileBytes = 4u << 20;

private:
    QVUserDefaults() = default;
    struct Store;
    Store& loadedLocked();
    std::filesystem::path filePathLocked() const;

    mutable std::mutex lock_;
    std::optional<std::filesystem::path> pathOverride_;
    std::shared_ptr<Store> store_;
};
