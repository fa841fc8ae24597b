#include "QVUserDefaults.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "QVLogManager.h"
#include "QVUtils.h"

struct QVUserDefaults::Store {
    nlohmann::json object = nlohmann::json::object();
};

QVUserDefaults& QVUserDefaults::standardUserDefaults() {
    static QVUserDefaults* instance = new QVUserDefaults();
    return *instance;
}

std::filesystem::path QVUserDefaults::filePath() const {
    std::lock_guard lock(lock_);
    return filePathLocked();
}

std::filesystem::path QVUserDefaults::filePathLocked() const {
    if (pathOverride_) return *pathOverride_;
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / QVUtils::appName() / "defaults.json";
}

void QVUserDefaults::setFilePathForTesting(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(lock_);
    pathOverride_ = std::move(path);
    store_.reset();
}

QVUserDefaults::Store& QVUserDefaults::loadedLocked() {
    if (store_) return *store_;
    store_ = std::make_shared<Store>();
    auto path = filePathLocked();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return *store_;
    auto size = std::filesystem::file_size(path, ec);
    std::string problem;
    if (ec) {
        problem = "cannot be read";
    } else if (size > kMaxFileBytes) {
        problem = "is larger than 4 MiB";
    } else {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
        if (parsed.is_object()) {
            store_->object = std::move(parsed);
            return *store_;
        }
        problem = "is not a JSON object";
    }
    QVLOG(QVLogSectionRUN, QVLogLevelWarning, "The defaults file %s %s; set aside, starting empty",
          path.c_str(), problem.c_str());
    auto aside = path;
    aside += ".bad";
    std::filesystem::rename(path, aside, ec);
    return *store_;
}

std::optional<std::vector<std::string>> QVUserDefaults::stringArrayForKey(const std::string& key) {
    std::lock_guard lock(lock_);
    auto& object = loadedLocked().object;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& item : *it)
        if (item.is_string()) result.push_back(item.get<std::string>());
    return result;
}

void QVUserDefaults::setStringArray(const std::string& key, const std::vector<std::string>& value) {
    std::lock_guard lock(lock_);
    loadedLocked().object[key] = value;
}

void QVUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(lock_);
    loadedLocked().object.erase(key);
}

bool QVUserDefaults::synchronize() {
    std::string text;
    {
        std::lock_guard lock(lock_);
        text = loadedLocked().object.dump(1);
    }
    auto path = filePath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            QVLOG(QVLogSectionRUN, QVLogLevelWarning, "Cannot write the defaults file %s",
                  temporary.c_str());
            return false;
        }
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        QVLOG(QVLogSectionRUN, QVLogLevelWarning, "Cannot write the defaults file %s: %s",
              path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}
