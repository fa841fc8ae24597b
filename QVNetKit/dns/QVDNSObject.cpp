#include "QVDNSObject.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVUtils.h"

namespace {

// A name is at most 255 bytes on the wire (labels, their length bytes and the
// final zero), so at most 253 bytes of dotted text: what the encoder writes
// back, no more. A pointer chain may hold at most this many hops.
constexpr size_t kMaxNameTextBytes = 253;
constexpr int kMaxPointerHops = 10;

// What a label holding a dot byte does to its name.
enum class LabelDots {
    // Refused: the dotted text would be another name (the label "a.b" reads
    // as the two labels "a" and "b"), which a reply, a cache entry or an
    // upstream question built from it would name instead.
    Refuse,
    // Written as "\." (the zone-file escape): the mailbox of an SOA record
    // may hold a dot in its first label, and its text names no host.
    Escape,
};

void appendUInt16(QVDNSBytes& out, uint64_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void appendUInt32(QVDNSBytes& out, uint64_t value) {
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

uint32_t readUInt32At(std::span<const uint8_t> m, int64_t at) {
    return uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 |
           uint32_t(m[at + 3]);
}

// A pool of random bytes per thread, refilled from the kernel's generator, so
// the per-name letter case costs no system call per message.
struct RandomPool {
    uint8_t bytes[512];
    size_t used = sizeof bytes;

    void fill(uint8_t* out, size_t count) {
        while (count > 0) {
            if (used == sizeof bytes) refill();
            size_t n = std::min(count, sizeof bytes - used);
            std::memcpy(out, bytes + used, n);
            used += n;
            out += n;
            count -= n;
        }
    }

    void refill() {
        size_t got = 0;
        while (got < sizeof bytes) {
            ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n > 0) got += size_t(n);
        }
        used = 0;
    }
};

thread_local RandomPool randomPool;

// Letter case from one random bit per letter.
struct CaseBits {
    uint8_t byte = 0;
    int left = 0;
    bool next() {
        if (left == 0) {
            qv_dns_random_bytes(&byte, 1);
            left = 8;
        }
        bool bit = byte & 1;
        byte >>= 1;
        --left;
        return bit;
    }
};

}  // namespace

void qv_dns_random_bytes(uint8_t* out, size_t count) { randomPool.fill(out, count); }

std::span<const uint8_t> qv_dns_question_wire(std::span<const uint8_t> m) {
    if (m.size() < 12 || m[4] != 0 || m[5] != 1) return {};
    size_t at = 12;
    while (at < m.size() && at - 12 < 255) {
        const uint8_t length = m[at];
        if (length > 63) return {};
        at += 1 + length;
        if (length == 0) {
            if (at + 4 > m.size()) return {};
            return m.subspan(12, at + 4 - 12);
        }
    }
    return {};
}

bool qv_dns_encode_name(std::string_view name, QVDNSNameEncoding encoding, QVDNSBytes& out) {
    const size_t start = out.size();
    size_t total = 1;  // the final zero byte
    bool refused = false;
    CaseBits caseBits;
    size_t from = 0;
    while (from <= name.size() && !name.empty()) {
        size_t dot = name.find('.', from);
        if (dot == std::string_view::npos) dot = name.size();
        std::string_view label = name.substr(from, dot - from);
        from = dot + 1;
        if (label.empty()) {
            if (dot == name.size()) break;
            continue;
        }
        if (label.size() > 63) {
            refused = true;
            auto& log = QVLogManager::sharedInstance();
            if (log.checkLogSection(QVLogSectionDNS, QVLogLevelWarning)) {
                switch (encoding) {
                    case QVDNSNameEncoding::Question:
                        log.QVLogFrom(QVLogSectionDNS, QVLogLevelWarning,
                                      "DNS label exceeds 63 bytes, refusing to encode label=%s",
                                      QVLogManager::boundedString(label, 96).c_str());
                        break;
                    case QVDNSNameEncoding::Answer:
                        log.QVLogFrom(
                            QVLogSectionDNS, QVLogLevelWarning,
                            "DNS answer label exceeds 63 bytes, refusing to encode label=%s",
                            QVLogManager::boundedString(label, 96).c_str());
                        break;
                    case QVDNSNameEncoding::Plain:
                        log.QVLogFrom(QVLogSectionDNS, QVLogLevelWarning,
                                      "DNS label exceeds 63 bytes, refusing to encode: %s",
                                      std::string(label).c_str());
                        break;
                }
            }
            break;
        }
        if (total + label.size() + 1 >= 256) {
            refused = true;
            QVLOG(QVLogSectionDNS, QVLogLevelWarning,
                  encoding == QVDNSNameEncoding::Answer
                      ? "DNS answer name exceeds 255 bytes, refusing to encode"
                      : "DNS name exceeds 255 bytes, refusing to encode");
            break;
        }
        total += label.size() + 1;
        out.push_back(uint8_t(label.size()));
        if (encoding == QVDNSNameEncoding::Question) {
            for (char c : label) {
                uint8_t b = uint8_t(c);
                if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))
                    b = caseBits.next() ? (b | 0x20) : (b & ~0x20);
                out.push_back(b);
            }
        } else {
            out.insert(out.end(), label.begin(), label.end());
        }
        if (dot == name.size()) break;
    }
    if (refused && encoding == QVDNSNameEncoding::Answer) out.resize(start);
    out.push_back(0);
    return !refused;
}

// ---- Questions and records -------------------------------------------------------------------

QVDNSQuestion QVDNSQuestion::initWithDomain(std::string_view domain, bool IPv6) {
    QVDNSQuestion q;
    q.qname = std::string(domain);
    q.qtype = IPv6 ? QVDNSTypeAAAA : QVDNSTypeA;
    q.qclass = 1;
    q.dataLen = int64_t(q.toData().size());
    return q;
}

QVDNSQuestion QVDNSQuestion::initWithDomain(std::string_view domain, uint64_t recordType) {
    QVDNSQuestion q;
    q.qname = std::string(domain);
    q.qtype = recordType == QVDNSRecordTypeHTTPS  ? QVDNSTypeHTTPS
              : recordType == QVDNSRecordTypeIPv6 ? QVDNSTypeAAAA
                                                  : QVDNSTypeA;
    q.qclass = 1;
    q.dataLen = int64_t(q.toData().size());
    return q;
}

uint64_t QVDNSQuestion::recordType() const {
    switch (qtype) {
        case QVDNSTypeA:
            return QVDNSRecordTypeIPv4;
        case QVDNSTypeAAAA:
            return QVDNSRecordTypeIPv6;
        case QVDNSTypeHTTPS:
            return QVDNSRecordTypeHTTPS;
        default:
            return 0;
    }
}

void QVDNSQuestion::appendData(QVDNSBytes& out) const {
    qv_dns_encode_name(qname, QVDNSNameEncoding::Question, out);
    appendUInt16(out, uint64_t(qtype));
    appendUInt16(out, uint64_t(qclass));
}

void QVDNSQuestion::appendEchoData(QVDNSBytes& out) const {
    qv_dns_encode_name(qname, QVDNSNameEncoding::Plain, out);
    appendUInt16(out, uint64_t(qtype));
    appendUInt16(out, uint64_t(qclass));
}

QVDNSBytes QVDNSQuestion::toData() const {
    QVDNSBytes out;
    out.reserve(qname.size() + 6);
    appendData(out);
    return out;
}

QVDNSBytes QVDNSQuestion::buildDataOfDomain(std::string_view domain) {
    QVDNSBytes out;
    qv_dns_encode_name(domain, QVDNSNameEncoding::Question, out);
    return out;
}

void QVDNSAnswer::appendData(QVDNSBytes& out) const {
    qv_dns_encode_name(ofDomain, QVDNSNameEncoding::Answer, out);
    appendUInt16(out, uint64_t(atype));
    appendUInt16(out, uint64_t(aclass));
    appendUInt32(out, uint64_t(ttl));
    appendUInt16(out, rdata.size());
    out.insert(out.end(), rdata.begin(), rdata.end());
}

QVDNSBytes QVDNSAnswer::toData() const {
    QVDNSBytes out;
    appendData(out);
    return out;
}

// ---- The parser -------------------------------------------------------------------------------

bool qv_dns_read_uint16(std::span<const uint8_t> m, int64_t* cursor, int64_t end, uint16_t* value) {
    if (!cursor || *cursor < 0 || end < 0 || uint64_t(end) > m.size() || *cursor + 2 > end)
        return false;
    if (value) *value = uint16_t(m[*cursor] << 8 | m[*cursor + 1]);
    *cursor += 2;
    return true;
}

namespace {

bool readName(std::span<const uint8_t> m, int64_t* cursor, int64_t end, std::string* name,
              LabelDots dots) {
    const int64_t L = int64_t(m.size());
    if (!cursor || *cursor < 0 || *cursor >= L || uint64_t(end) > uint64_t(L)) return false;
    const int64_t E = end == 0 ? L : end;

    // Positions read and pointer targets taken; names are short, so a linear
    // search is cheaper than any set.
    int64_t visited[kMaxNameTextBytes + kMaxPointerHops + 2];
    size_t visitedCount = 0;
    int64_t targets[kMaxPointerHops];
    int pointers = 0;
    bool jumped = false;
    size_t textLength = 0;
    int64_t consumed = 0;
    std::string text;
    int64_t P = *cursor;

    while (P < L) {
        for (size_t i = 0; i < visitedCount; ++i)
            if (visited[i] == P) return false;
        // Every label adds at least two text bytes after the first, so a name
        // within the text limit never needs more slots than this.
        if (visitedCount == std::size(visited)) return false;
        visited[visitedCount++] = P;
        const uint8_t B = m[P];
        if (B >= 0xC0) {
            if (P + 2 > L || (!jumped && P + 2 > E)) return false;
            const int64_t target = int64_t(B & 0x3F) << 8 | m[P + 1];
            if (target >= L || pointers >= kMaxPointerHops) return false;
            for (int i = 0; i < pointers; ++i)
                if (targets[i] == target) return false;
            targets[pointers++] = target;
            if (!jumped) consumed += 2;
            jumped = true;
            P = target;
        } else if (B >= 0x40) {
            return false;  // no extended label types
        } else if (B == 0) {
            if (!jumped) {
                if (P >= E) return false;
                consumed += 1;
            }
            *cursor += consumed;
            if (name) *name = std::move(text);
            return true;
        } else {
            const int64_t stop = P + 1 + B;
            if (stop > L || (!jumped && stop > E)) return false;
            std::string_view label(reinterpret_cast<const char*>(m.data() + P + 1), B);
            if (!qv::detail::isValidUTF8(label)) return false;
            // The limit counts the wire form, an escape adds text only.
            textLength += B + (textLength == 0 ? 0 : 1);
            if (textLength > kMaxNameTextBytes) return false;
            if (!text.empty()) text.push_back('.');
            if (label.find('.') == std::string_view::npos) {
                text.append(label);
            } else if (dots == LabelDots::Refuse) {
                return false;
            } else {
                for (char c : label) {
                    if (c == '.') text.push_back('\\');
                    text.push_back(c);
                }
            }
            if (!jumped) consumed += B + 1;
            P = stop;
        }
    }
    return false;
}

}  // namespace

bool qv_dns_read_name(std::span<const uint8_t> m, int64_t* cursor, int64_t end, std::string* name) {
    return readName(m, cursor, end, name, LabelDots::Refuse);
}

bool qv_dns_read_question(std::span<const uint8_t> m, int64_t* cursor, QVDNSQuestion* question) {
    if (!cursor) return false;
    const int64_t L = int64_t(m.size());
    int64_t c = *cursor;
    std::string name;
    uint16_t qtype = 0, qclass = 0;
    if (!qv_dns_read_name(m, &c, L, &name) || !qv_dns_read_uint16(m, &c, L, &qtype) ||
        !qv_dns_read_uint16(m, &c, L, &qclass))
        return false;
    if (question) {
        question->qname = std::move(name);
        question->qtype = qtype;
        question->qclass = qclass;
        question->dataLen = c - *cursor;
    }
    *cursor = c;
    return true;
}

namespace {

// SVCB and HTTPS: priority, target, then the "ech" parameter (key 5).
void decodeServiceBinding(std::span<const uint8_t> m, int64_t S, int64_t R, QVDNSAnswer& a) {
    if (R - S < 2) return;
    const uint16_t priority = uint16_t(m[S] << 8 | m[S + 1]);
    int64_t c = S + 2;
    std::string target;
    if (!qv_dns_read_name(m, &c, R, &target)) return;
    a.data = std::to_string(priority) + " " + target;
    while (c + 4 <= R) {
        const uint16_t key = uint16_t(m[c] << 8 | m[c + 1]);
        const int64_t length = m[c + 2] << 8 | m[c + 3];
        c += 4;
        if (c + length > R) break;
        if (key == 5)
            a.echConfigListBase64 = QVUtils::base64EncodeData(m.subspan(size_t(c), size_t(length)));
        c += length;
    }
}

// Answers false when the record makes the whole message unusable.
bool decodeRecordData(std::span<const uint8_t> m, int64_t S, int64_t R, QVDNSAnswer& a) {
    const int64_t length = R - S;
    switch (a.atype) {
        case QVDNSTypeA: {
            if (length != 4) return false;
            char text[INET_ADDRSTRLEN];
            if (!inet_ntop(AF_INET, m.data() + S, text, sizeof text)) return false;
            a.data = text;
            return true;
        }
        case QVDNSTypeAAAA: {
            if (length != 16) return false;
            char text[INET6_ADDRSTRLEN];
            if (!inet_ntop(AF_INET6, m.data() + S, text, sizeof text)) return false;
            a.data = text;
            return true;
        }
        case QVDNSTypeCNAME: {
            int64_t c = S;
            std::string target;
            if (!qv_dns_read_name(m, &c, R, &target)) return false;
            a.data = std::move(target);
            return true;
        }
        case QVDNSTypeSOA: {
            if (length < 20) return true;
            int64_t c = S;
            std::string mname, rname;
            if (!qv_dns_read_name(m, &c, R, &mname) ||
                !readName(m, &c, R, &rname, LabelDots::Escape))
                return false;
            if (c + 20 > R) return true;
            uint32_t v[5];
            for (int i = 0; i < 5; ++i) v[i] = readUInt32At(m, c + 4 * i);
            a.soaMinimum = v[4];
            a.data = mname + " " + rname;
            for (uint32_t x : v) a.data->append(" " + std::to_string(x));
            return true;
        }
        case QVDNSTypeSVCB:
        case QVDNSTypeHTTPS:
            decodeServiceBinding(m, S, R, a);
            return true;
        default:
            return true;
    }
}

}  // namespace

bool qv_dns_read_record(std::span<const uint8_t> m, int64_t* cursor, QVDNSAnswer* record) {
    if (!cursor) return false;
    const int64_t L = int64_t(m.size());
    int64_t c = *cursor;
    QVDNSAnswer a;
    uint16_t type = 0, klass = 0, rdLength = 0;
    if (!qv_dns_read_name(m, &c, L, &a.ofDomain) || !qv_dns_read_uint16(m, &c, L, &type) ||
        !qv_dns_read_uint16(m, &c, L, &klass) || c + 4 > L)
        return false;
    a.ttl = readUInt32At(m, c);
    c += 4;
    if (!qv_dns_read_uint16(m, &c, L, &rdLength)) return false;
    const int64_t S = c, R = S + rdLength;
    if (R > L) return false;
    a.atype = type;
    a.aclass = klass;
    a.rdLength = rdLength;
    a.rdata.assign(m.begin() + S, m.begin() + R);
    if (!decodeRecordData(m, S, R, a)) return false;
    a.dataLen = R - *cursor;
    *cursor = R;
    if (record) *record = std::move(a);
    return true;
}

// ---- Messages ---------------------------------------------------------------------------------

std::shared_ptr<QVDNSObject> QVDNSObject::initWithData(std::span<const uint8_t> data) {
    if (data.size() < 12) return nullptr;
    auto o = std::make_shared<QVDNSObject>();
    o->id_ = {data[0], data[1]};
    o->hasID = true;
    o->flag = {data[2], data[3]};
    o->type = (data[2] >> 7) & 1;
    o->tc = (data[2] >> 1) & 1;
    o->rd = data[2] & 1;
    o->rcode = data[3] & 0x0F;
    const int64_t L = int64_t(data.size());
    int64_t c = 4;
    uint16_t counts[4];
    for (auto& count : counts)
        if (!qv_dns_read_uint16(data, &c, L, &count)) return nullptr;
    o->qdCount = counts[0];
    o->anCount = counts[1];
    o->nsCount = counts[2];
    o->arCount = counts[3];
    // Every question takes 5 bytes at least and every record 11, so a count
    // the bytes cannot hold fails before anything is reserved for it.
    if (int64_t(counts[0]) * 5 + (int64_t(counts[1]) + counts[2] + counts[3]) * 11 > L - 12)
        return nullptr;
    o->questions.resize(counts[0]);
    for (auto& q : o->questions)
        if (!qv_dns_read_question(data, &c, &q)) return nullptr;
    for (auto [section, count] : {std::pair{&o->answers, counts[1]},
                                  {&o->authorities, counts[2]},
                                  {&o->additionals, counts[3]}}) {
        section->resize(count);
        for (auto& r : *section)
            if (!qv_dns_read_record(data, &c, &r)) return nullptr;
    }
    o->oriData.emplace(data.begin(), data.end());
    return o;
}

std::shared_ptr<QVDNSObject> QVDNSObject::initWithDomain(std::string_view domain, bool IPv6) {
    auto o = std::make_shared<QVDNSObject>();
    uint8_t random[2];
    do {
        qv_dns_random_bytes(random, 2);
    } while ((random[0] == 0 && random[1] == 0) || (random[0] == 0xFF && random[1] == 0xFF));
    o->id_ = {random[0], random[1]};
    o->hasID = true;
    o->flag = {0x01, 0x00};
    o->qdCount = 1;
    o->questions.push_back(QVDNSQuestion::initWithDomain(domain, IPv6));
    return o;
}

int64_t QVDNSObject::id_num() const { return hasID ? int64_t(id_[0]) << 8 | id_[1] : -1; }

void QVDNSObject::setId_num(int64_t value) {
    id_ = {uint8_t(value >> 8), uint8_t(value)};
    hasID = true;
    if (oriData && oriData->size() >= 2) {
        (*oriData)[0] = id_[0];
        (*oriData)[1] = id_[1];
    }
}

uint64_t QVDNSObject::recordType() const {
    return questions.empty() ? 0 : questions.front().recordType();
}

QVDNSBytes QVDNSObject::_buildEDNS0OPTRecord() const {
    const bool v6 = QVNetworkUtils::isIPv6(ecsSubnet);
    auto address =
        v6 ? QVNetworkUtils::dataOfIPv6(ecsSubnet) : QVNetworkUtils::dataOfIPv4(ecsSubnet);
    QVDNSBytes out;
    if (!address) return out;
    const size_t A = address->size();
    out.reserve(11 + 8 + A);
    out.push_back(0);  // root owner
    appendUInt16(out, QVDNSTypeOPT);
    appendUInt16(out, 4096);  // UDP payload size
    appendUInt32(out, 0);
    appendUInt16(out, A + 8);
    appendUInt16(out, 8);  // client subnet
    appendUInt16(out, A + 4);
    appendUInt16(out, v6 ? 2 : 1);
    out.push_back(v6 ? 128 : 32);
    out.push_back(0);
    out.insert(out.end(), address->begin(), address->end());
    return out;
}

QVDNSBytes QVDNSObject::toData() const {
    if (oriData && ecsSubnet.empty()) return *oriData;
    // A request that carries its own OPT record gets the subnet option inside
    // it: a second OPT record would make the message malformed (RFC 6891).
    QVDNSBytes opt;
    const QVDNSAnswer* ownOPT = nullptr;
    if (!ecsSubnet.empty()) {
        for (const auto& r : additionals)
            if (r.atype == QVDNSTypeOPT) ownOPT = &r;
        opt = _buildEDNS0OPTRecord();
    }
    const bool addRecord = !opt.empty() && !ownOPT;
    QVDNSBytes out;
    out.reserve(oriData ? oriData->size() + opt.size() : 64);
    out.insert(out.end(), id_.begin(), id_.end());
    out.insert(out.end(), flag.begin(), flag.end());
    appendUInt16(out, uint64_t(qdCount));
    appendUInt16(out, uint64_t(anCount));
    appendUInt16(out, uint64_t(nsCount));
    appendUInt16(out, uint64_t(arCount + (addRecord ? 1 : 0)));
    for (const auto& q : questions) q.appendData(out);
    for (const auto* section : {&answers, &authorities})
        for (const auto& r : *section) r.appendData(out);
    for (const auto& r : additionals) {
        if (&r != ownOPT || opt.empty()) {
            r.appendData(out);
            continue;
        }
        // The option of our own record (after its 11-byte fixed part), unless
        // the request already names a subnet of its own.
        QVDNSAnswer merged = r;
        bool hasSubnet = false;
        for (size_t i = 0; i + 4 <= r.rdata.size();) {
            const size_t code = size_t(r.rdata[i]) << 8 | r.rdata[i + 1];
            const size_t length = size_t(r.rdata[i + 2]) << 8 | r.rdata[i + 3];
            if (code == 8) hasSubnet = true;
            i += 4 + length;
        }
        if (!hasSubnet) merged.rdata.insert(merged.rdata.end(), opt.begin() + 11, opt.end());
        merged.appendData(out);
    }
    if (addRecord) out.insert(out.end(), opt.begin(), opt.end());
    return out;
}

int QVDNSObject::readBitOf(uint8_t byte, unsigned index) {
    return index < 8 ? (byte >> index) & 1 : -1;
}
