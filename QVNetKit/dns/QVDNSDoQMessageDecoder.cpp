#include "QVDNSDoQMessageDecoder.h"

#include <cstdio>

void QVDNSDoQMessageDecoder::_failWithCode(int64_t code, std::string description) {
    if (_protocolError) return;
    if (description.empty()) description = "Invalid DoQ response stream";
    _protocolError = QVError{kQVDNSDoQMessageDecoderErrorDomain, code, std::move(description)};
    std::vector<uint8_t>().swap(_buffer);
}

void QVDNSDoQMessageDecoder::_failRetainedByteBudget() {
    _failWithCode(2, "Global DoQ decoder retained-byte budget was exhausted");
}

std::vector<std::vector<uint8_t>> QVDNSDoQMessageDecoder::appendData(
    std::span<const uint8_t> data) {
    if (_protocolError) return {};
    if (_complete) {
        if (!data.empty())
            _failWithCode(3, "DoQ response stream contained data after its single DNS message");
        return {};
    }
    if (_buffer.size() + data.size() > kMaxRetainedBytes) {
        _failWithCode(2, "DoQ response stream exceeded its retained-byte limit");
        return {};
    }
    _buffer.insert(_buffer.end(), data.begin(), data.end());

    std::vector<std::vector<uint8_t>> messages;
    size_t offset = 0;
    while (_buffer.size() - offset >= 2) {
        const size_t length = size_t(_buffer[offset]) << 8 | _buffer[offset + 1];
        if (length < 12) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "DoQ response frame length %lu is smaller than a DNS header",
                          static_cast<unsigned long>(length));
            _failWithCode(1, text);
            return {};
        }
        if (_buffer.size() - offset < length + 2) break;
        if (!messages.empty()) {
            _failWithCode(3, "DoQ response stream contained more than one DNS message");
            return {};
        }
        messages.emplace_back(_buffer.begin() + offset + 2, _buffer.begin() + offset + 2 + length);
        offset += length + 2;
    }
    if (!messages.empty() && offset < _buffer.size()) {
        _failWithCode(3, "DoQ response stream contained trailing bytes after its DNS message");
        return {};
    }
    _buffer.erase(_buffer.begin(), _buffer.begin() + offset);
    if (messages.size() == 1) _complete = true;
    return messages;
}
