#include "QVRuleSetFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "QVLineText.h"

namespace qv::detail {

namespace {

bool isUTF8(std::string_view line) {
    for (unsigned char c : line) {
        if (c >= 0x80) return isValidUTF8(line);
    }
    return true;
}

}  // namespace

bool readRuleSetFileLines(const std::string& path,
                          const std::function<bool(std::string_view line, bool usable)>& body) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 16);
    std::string pending;    // the start of a line that crossed a read
    bool overlong = false;  // the current line passed the bound
    bool ok = true;
    bool stopped = false;
    auto deliver = [&](std::string_view line) {
        const bool usable = !overlong && isUTF8(line);
        overlong = false;
        return body(usable ? line : std::string_view(), usable);
    };
    while (!stopped) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            if (!pending.empty() || overlong) deliver(pending);
            break;
        }
        std::string_view chunk(buffer.data(), size_t(n));
        while (!chunk.empty()) {
            const size_t lf = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, lf);
            if (!overlong && pending.size() + piece.size() > kRuleSetMaximumLineLength) {
                overlong = true;
                pending.clear();
            }
            if (lf == std::string_view::npos) {
                if (!overlong) pending.append(piece);
                break;
            }
            bool more;
            if (pending.empty()) {
                more = deliver(piece);
            } else {
                if (!overlong) pending.append(piece);
                more = deliver(pending);
                pending.clear();
            }
            if (!more) {
                stopped = true;
                break;
            }
            chunk.remove_prefix(lf + 1);
        }
    }
    ::close(fd);
    return ok;
}

std::string_view ruleSetLineTrimmedOfLineBreaks(std::string_view line) {
    auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
    while (!line.empty() && isBreak(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBreak(line.back())) line.remove_suffix(1);
    return line;
}

bool ruleSetLineHoldsNoEntry(std::string_view line) {
    // Three UTF-16 units take at most 12 bytes.
    if (line.size() < 12 && utf16Length(line) < 3) return true;
    return line.starts_with("#") || line.starts_with("//");
}

bool ruleSetFileExists(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

void ruleSetRemoveFile(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

double ruleSetNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isSingBoxPayloadFormat(std::string_view format) {
    return format == "sing-box-source" || format == "sing-box" || format == "source";
}

std::string joinedPayloadErrors(const std::vector<std::string>& errors) {
    std::string out;
    for (const auto& error : errors) {
        if (!out.empty()) out += "; ";
        out += error;
    }
    return out;
}

}  // namespace qv::detail
