#include "qv_config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QVLineText.h"

namespace {

std::string identityOf(const struct stat& st) {
    return std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino));
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

QVConfigurationFileText qv_config_read_text_file(const std::string& path, uint64_t maxBytes) {
    QVConfigurationFileText out;
    QVConfigurationFileBytes file = qv_config_read_file(path, maxBytes);
    out.failure = file.failure;
    out.error = std::move(file.error);
    out.identity = std::move(file.identity);
    if (!file.bytes) return out;
    std::string text(file.bytes->begin(), file.bytes->end());
    if (!qv::detail::isValidUTF8(text)) {
        out.failure = QVConfigurationFileText::Failure::NotText;
        out.error = "is not UTF-8 text";
        return out;
    }
    out.text = std::move(text);
    return out;
}

QVConfigurationFileBytes qv_config_read_file(const std::string& path, uint64_t maxBytes) {
    QVConfigurationFileBytes out;
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        out.errorNumber = errno;
        out.failure = QVConfigurationFileText::Failure::Unreachable;
        out.error = std::string("cannot be opened: ") + std::strerror(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.errorNumber = errno;
        out.failure = QVConfigurationFileText::Failure::Unreachable;
        out.error = std::string("cannot be examined: ") + std::strerror(errno);
        ::close(fd);
        return out;
    }
    out.identity = identityOf(st);
    if (!S_ISREG(st.st_mode)) {
        out.failure = S_ISDIR(st.st_mode) ? QVConfigurationFileText::Failure::Folder
                                          : QVConfigurationFileText::Failure::NotRegularFile;
        out.error = std::string("is ") + kindOf(st.st_mode) + ", not a regular file";
        ::close(fd);
        return out;
    }
    if (uint64_t(st.st_size) > maxBytes) {
        out.failure = QVConfigurationFileText::Failure::TooLarge;
        out.error = "is larger than " + std::to_string(maxBytes) + " bytes";
        ::close(fd);
        return out;
    }
    // The size can change while we read: at most one byte more than the bound
    // is read, to tell a file that grew past it.
    std::vector<uint8_t> bytes;
    bytes.resize(size_t(st.st_size) + 1);
    size_t used = 0;
    while (true) {
        if (used == bytes.size()) {
            if (used > maxBytes) break;
            bytes.resize(std::min<uint64_t>(maxBytes + 1, uint64_t(bytes.size()) * 2 + 4096));
        }
        ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.errorNumber = errno;
            out.failure = QVConfigurationFileText::Failure::NotText;
            out.error = std::string("read failed: ") + std::strerror(errno);
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        used += size_t(n);
    }
    ::close(fd);
    if (used > maxBytes) {
        out.failure = QVConfigurationFileText::Failure::TooLarge;
        out.error = "is larger than " + std::to_string(maxBytes) + " bytes";
        return out;
    }
    bytes.resize(used);
    out.bytes = std::move(bytes);
    return out;
}

std::string qv_config_file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return identityOf(st);
}

std::optional<std::vector<std::string>> qv_config_split_lines(std::string_view text,
                                                              size_t maxLines, std::string* error) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    // Count first, so that a text of millions of empty lines costs no memory.
    size_t count = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++count;
    }
    if (count > maxLines) {
        if (error)
            *error = "the text has " + std::to_string(count) + " lines, more than the " +
                     std::to_string(maxLines) + " a profile or module may hold";
        return std::nullopt;
    }
    std::vector<std::string> lines;
    lines.reserve(count);
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::string> qv_config_line_problem(std::string_view line) {
    if (line.size() > QVConfigurationMaxLineBytes)
        return "line of " + std::to_string(line.size()) + " bytes is longer than the " +
               std::to_string(QVConfigurationMaxLineBytes) + " a line may hold";
    if (line.find('\0') != std::string_view::npos) return std::string("line holds a NUL character");
    return std::nullopt;
}
