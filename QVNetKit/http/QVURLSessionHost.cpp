#include "QVURLSessionHost.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "QVUtils.h"

namespace {
std::mutex gPathMutex;
std::string& hostsPath() {
    static std::string path = "/etc/hosts";
    return path;
}
}  // namespace

QVURLSessionHost& QVURLSessionHost::sharedInstance() {
    static QVURLSessionHost instance;
    return instance;
}

QVURLSessionHost::QVURLSessionHost() { _importDNSFromHostFile(); }

void QVURLSessionHost::setHostsFilePathForTesting(std::string path) {
    std::lock_guard lock(gPathMutex);
    hostsPath() = std::move(path);
}

void QVURLSessionHost::_importDNSFromHostFile() {
    std::string path;
    {
        std::lock_guard lock(gPathMutex);
        path = hostsPath();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        hosts_ = {};
        return;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // Text that is not UTF-8 cannot be read as such.
    if (QVUtils::cleanUTF8(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
            .size() != text.size()) {
        hosts_ = {};
        return;
    }
    hosts_ = parseHostsText(text);
}

QVURLSessionHost::Table QVURLSessionHost::parseHostsText(std::string_view text) {
    Table table;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;

        std::string compact;
        for (char c : line)
            if (c != ' ') compact.push_back(c);
        if (compact.empty() || compact[0] == '#') continue;

        std::string_view part = line.substr(0, line.find('#'));
        if (part.empty()) continue;
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        std::string spaced(part);
        for (auto& c : spaced)
            if (c == '\t') c = ' ';
        std::vector<std::string> pieces;
        size_t s = 0;
        while (true) {
            size_t e = spaced.find(' ', s);
            pieces.push_back(spaced.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos) break;
            s = e + 1;
        }
        const std::string& address = pieces.front();
        const std::string& name = pieces.back();
        if (!address.empty() && !name.empty()) table[name] = address;
    }
    return table;
}
