#include "QVSSLData.h"

#include <optional>

namespace {

// A bounded big-endian reader over one span.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    std::optional<uint64_t> u8(size_t at) const {
        if (at >= data_.size()) return std::nullopt;
        return data_[at];
    }
    std::optional<uint64_t> u16(size_t at) const {
        if (at + 2 > data_.size() || at + 2 < at) return std::nullopt;
        return uint64_t(data_[at]) << 8 | data_[at + 1];
    }
    std::optional<std::span<const uint8_t>> bytes(size_t at, size_t length) const {
        if (at > data_.size() || length > data_.size() - at) return std::nullopt;
        return data_.subspan(at, length);
    }

private:
    std::span<const uint8_t> data_;
};

std::vector<uint8_t> copy(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }
std::string text(std::span<const uint8_t> data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

bool isContentType(uint64_t type) { return type >= 20 && type <= 23; }

// The 16-bit list at `at` (2-byte byte length, then values): the values and
// where the list ends.
std::optional<size_t> readU16List(const Reader& in, size_t at, std::vector<uint64_t>* out) {
    auto length = in.u16(at);
    if (!length) return std::nullopt;
    const size_t count = *length / 2;
    for (size_t i = 0; i < count; ++i) {
        auto value = in.u16(at + 2 + 2 * i);
        if (!value) return std::nullopt;
        out->push_back(*value);
    }
    return at + 2 + 2 * count;
}

void readServerNames(std::span<const uint8_t> body, std::vector<std::string>* names) {
    Reader in(body);
    size_t at = 0;
    // [2-byte list length][1-byte name type][2-byte name length][name], repeated.
    while (at < body.size()) {
        auto nameLength = in.u16(at + 3);
        if (!nameLength) return;
        auto name = in.bytes(at + 5, *nameLength);
        if (!name) return;
        names->push_back(text(*name));
        at += 5 + *nameLength;
    }
}

}  // namespace

std::shared_ptr<QVSSLExtension> QVSSLExtension::initWithData(std::span<const uint8_t> data) {
    auto block = std::make_shared<QVSSLExtension>();
    block->oriData = copy(data);
    Reader in(data);
    size_t pos = 0;
    while (pos < data.size()) {
        auto type = in.u16(pos);
        auto length = in.u16(pos + 2);
        if (!type || !length) break;
        auto body = in.bytes(pos + 4, *length);
        if (!body) break;
        size_t next = pos + 4 + *length;
        switch (*type) {
            case 0x0000:
                readServerNames(*body, &block->hostnames);
                break;
            case 0x000a:
            case 0x000d: {
                auto end = readU16List(in, pos + 4,
                                       *type == 0x000a ? &block->supportGroups : &block->signAlgs);
                if (!end) return block;
                next = *end;
                break;
            }
            case 0x000b:
                block->ECFormatData = copy(*body);
                break;
            case 0x0010: {
                auto listLength = in.u16(pos + 4);
                if (!listLength) return block;
                auto list = in.bytes(pos + 6, *listLength);
                if (!list) return block;
                Reader entries(*list);
                for (size_t at = 0; at < list->size();) {
                    auto nameLength = entries.u8(at);
                    auto name = nameLength ? entries.bytes(at + 1, *nameLength) : std::nullopt;
                    if (!name) break;
                    block->ALPNs.push_back(text(*name));
                    at += 1 + *nameLength;
                }
                next = pos + 6 + *listLength;
                break;
            }
            case 0xff01:
                block->renegotiationInfoData = copy(*body);
                break;
            default:
                break;
        }
        pos = next;
    }
    return block;
}

std::shared_ptr<QVSSLData> QVSSLData::initWithData(std::span<const uint8_t> data, uint64_t from) {
    if (data.empty() || !isContentType(data[0])) return nullptr;
    auto record = std::make_shared<QVSSLData>();
    record->from = from;
    record->contentType = data[0];
    if (data.size() < 5) {
        record->oriData = copy(data);
        record->needMore = true;
        return record;
    }
    record->contentLength = int64_t(data[3]) << 8 | data[4];
    const size_t total = 5 + size_t(record->contentLength);
    if (data.size() < total) {
        record->oriData = copy(data);
        record->needMore = true;
        return record;
    }
    const auto bytes = data.first(total);
    record->oriData = copy(bytes);
    const auto body = bytes.subspan(5);
    if (record->contentType == 23) {
        record->encryptedData = copy(body);
        record->encrypted = true;
        return record;
    }
    if (record->contentType != 22 || body.empty()) return record;
    const uint64_t type = body[0];
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 20:
            break;
        default:
            // An encrypted TLS 1.3 handshake, or a message not parsed here.
            record->encryptedData = copy(body);
            record->encrypted = true;
            return record;
    }
    record->handshakeType = type;
    Reader in(bytes);
    record->handshakeLength = int64_t(in.u16(7).value_or(0));
    switch (type) {
        case 1:
        case 2:
            record->parseHello(bytes);
            break;
        case 11:
            record->parseCertificates(bytes);
            break;
        case 12:
        case 13:
        case 15:
        case 16: {
            auto message = in.bytes(9, size_t(record->handshakeLength));
            if (!message) break;
            auto& field = type == 13   ? record->requestData
                          : type == 15 ? record->signData
                                       : record->keyData;
            field = copy(*message);
            break;
        }
        default:
            break;
    }
    return record;
}

void QVSSLData::parseHello(std::span<const uint8_t> record) {
    Reader in(record);
    auto helloRandom = in.bytes(11, 32);
    if (!helloRandom) return;
    random = copy(*helloRandom);
    randomUTS =
        int64_t(random[0]) << 24 | int64_t(random[1]) << 16 | int64_t(random[2]) << 8 | random[3];
    randomData.assign(random.begin() + 4, random.end());
    auto idLength = in.u8(43);
    if (!idLength) return;
    sessionLength = int64_t(*idLength);
    auto id = in.bytes(44, *idLength);
    if (!id) return;
    sessionID = copy(*id);
    const size_t p = 44 + *idLength;
    if (handshakeType == 2) {
        auto suite = in.u16(p);
        auto method = in.u8(p + 2);
        if (!suite || !method) return;
        cipherSuite = uint32_t(*suite);
        compressionMethod = int64_t(*method);
        if (contentLength > 42 + sessionLength) {
            auto length = in.u16(p + 3);
            auto block = length ? in.bytes(p + 5, *length) : std::nullopt;
            if (block) extension = QVSSLExtension::initWithData(*block);
        }
        return;
    }
    auto suitesLength = in.u16(p);
    if (!suitesLength) return;
    cipherSuiteLength = int64_t(*suitesLength);
    auto end = readU16List(in, p, &cipherSuites);
    if (!end) return;
    const size_t c = *end;
    auto methodsLength = in.u8(c);
    if (!methodsLength) return;
    compressionMethodLength = int64_t(*methodsLength);
    auto methods = in.bytes(c + 1, *methodsLength);
    if (!methods) return;
    for (uint8_t method : *methods) compressionMethods.push_back(method);
    const size_t after = c + 1 + *methodsLength;
    // A hello that ends after its compression methods has no extensions.
    if (after >= record.size()) return;
    auto blockLength = in.u16(after);
    auto block = blockLength ? in.bytes(after + 2, *blockLength) : std::nullopt;
    if (block) extension = QVSSLExtension::initWithData(*block);
}

void QVSSLData::parseCertificates(std::span<const uint8_t> record) {
    Reader in(record);
    certificateLength = int64_t(in.u16(10).value_or(0));
    if (contentLength == 7) return;
    const size_t end = 5 + size_t(contentLength);
    for (size_t i = 12; i < end;) {
        auto length = in.u16(i + 1);
        auto certificate = length ? in.bytes(i + 3, *length) : std::nullopt;
        if (!certificate) return;
        certificates.push_back(copy(*certificate));
        i += 3 + *length;
    }
}

std::shared_ptr<QVSSLData> QVSSLData::initWithEncryptData(std::span<const uint8_t> data,
                                                          uint64_t from) {
    if (data.empty() || !isContentType(data[0])) return nullptr;
    auto record = std::make_shared<QVSSLData>();
    record->oriData = copy(data);
    record->from = from;
    record->encrypted = true;
    record->contentType = data[0];
    record->needMore = true;
    if (data.size() < 5) return record;
    record->contentLength = int64_t(data[3]) << 8 | data[4];
    if (data.size() < 5 + size_t(record->contentLength)) return record;
    record->needMore = false;
    record->encryptedData.assign(data.begin() + 5, data.begin() + 5 + record->contentLength);
    return record;
}
