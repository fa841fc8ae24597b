#pragma once
// DNS wire messages (RFC 1035) as objects and back: the one message type of
// the engine. The resolver parses the raw packets it is handed (TUN, SOCKS5
// UDP, the local DNS server) and every upstream reply, builds its own
// queries, rewrites message IDs and adds the EDNS client subnet; the
// fake-address map uses the same classes.
//
// - A parsed message keeps the bytes it came from, and serialising it again
//   gives those bytes back (with a new ID when one was set), so a request is
//   forwarded byte for byte. Only a client subnet forces a rebuild.
// - Names are decoded into dotted text, following compression pointers under
//   a loop guard and a hop limit; nothing is compressed on output. A name
//   whose text would write back as another name is malformed: a label that
//   holds a dot byte, or a name over 255 bytes on the wire. Only the mailbox
//   of an SOA record keeps such a dot, written "\.".
// - Record data stays raw; text views exist for A, AAAA, CNAME, SOA, SVCB and
//   HTTPS records and for the "ech" parameter of SVCB and HTTPS records.
// - Question names go out in a random letter case on every serialisation
//   (the 0x20 technique); answer names go out as they are.
//
// Malformed input never throws: the parser answers null. Values only, no
// locks: a message must not be changed while another thread reads it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using QVDNSBytes = std::vector<uint8_t>;

// Query types the engine names.
enum : int64_t {
    QVDNSTypeA = 1,
    QVDNSTypeCNAME = 5,
    QVDNSTypeSOA = 6,
    QVDNSTypeAAAA = 28,
    QVDNSTypeOPT = 41,
    QVDNSTypeSVCB = 64,
    QVDNSTypeHTTPS = 65,
    QVDNSTypeANY = 255,
};

// Record type numbers shared by the resolver and its callers.
enum : uint64_t {
    QVDNSRecordTypeAny = 1,   // 0 reads as 1
    QVDNSRecordTypeIPv4 = 2,  // A
    QVDNSRecordTypeIPv6 = 3,  // AAAA
    QVDNSRecordTypeHTTPS = 4,
};

// How a name encoder treats letter case and a name it refuses (a label over
// 63 bytes, or a wire form over 255 bytes).
enum class QVDNSNameEncoding {
    Question,  // random case; keeps the labels before the refused one
    Answer,    // as written; a refused name becomes the root name
    Plain,     // as written; keeps the labels before the refused one
};

// Appends the wire form of `name` (labels, then the zero byte) to `out`.
// Empty labels (a leading, trailing or doubled dot) are skipped. Answers
// false, after a warning, when the name was refused.
bool qv_dns_encode_name(std::string_view name, QVDNSNameEncoding encoding, QVDNSBytes& out);

// One question. A value: copying copies everything.
struct QVDNSQuestion {
    std::string qname;  // dotted, no trailing dot; the root is ""
    int64_t qtype = 0;
    int64_t qclass = 0;
    // Bytes the question occupied as parsed, or the length of its own
    // serialisation when built in memory.
    int64_t dataLen = 0;

    // QTYPE 28 with IPv6, else 1; class IN.
    static QVDNSQuestion initWithDomain(std::string_view domain, bool IPv6 = false);
    // QTYPE 65 for record type 4, 28 for 3, 1 for any other; class IN.
    static QVDNSQuestion initWithDomain(std::string_view domain, uint64_t recordType);

    // QTYPE 1 -> 2, 28 -> 3, 65 -> 4, anything else 0.
    uint64_t recordType() const;
    QVDNSBytes toData() const;
    void appendData(QVDNSBytes& out) const;
    // The question as written, letter case kept: what a reply echoes, so a
    // client that checks the case it chose (the 0x20 technique) finds it.
    void appendEchoData(QVDNSBytes& out) const;
    // The name in wire form with a random letter case.
    static QVDNSBytes buildDataOfDomain(std::string_view domain);
};

// One resource record of any section.
struct QVDNSAnswer {
    int64_t atype = 0;
    int64_t aclass = 0;
    int64_t ttl = 0;  // the 32-bit TTL read unsigned
    int64_t rdLength = 0;
    // The decoded view: the address of A and AAAA, the target of CNAME,
    // "mname rname serial refresh retry expire minimum" of SOA,
    // "priority target" of SVCB and HTTPS; absent otherwise.
    std::optional<std::string> data;
    QVDNSBytes rdata;  // as on the wire; pointers inside still point into the source message
    int64_t soaMinimum = 0;
    std::string ofDomain;  // the owner name
    int64_t dataLen = 0;   // bytes the record occupied in its message
    // SVCB and HTTPS: the "ech" parameter in standard base64.
    std::string echConfigListBase64;

    // Owner name (as written, no compression), type, class, TTL, the length
    // of `rdata` and `rdata`.
    QVDNSBytes toData() const;
    void appendData(QVDNSBytes& out) const;
};

class QVDNSObject {
public:
    // The message exactly as parsed; absent for a message built in memory.
    std::optional<QVDNSBytes> oriData;
    bool tc = false;
    bool rd = false;
    std::array<uint8_t, 2> id_{};
    bool hasID = false;
    // The flag bytes as on the wire; serialisation writes these, the views
    // below are filled by the parser and never written back.
    std::array<uint8_t, 2> flag{};
    uint64_t type = 0;  // QR: 0 query, 1 response
    int64_t rcode = 0;
    int64_t qdCount = 0;
    int64_t anCount = 0;
    int64_t nsCount = 0;
    int64_t arCount = 0;
    std::vector<QVDNSQuestion> questions;
    std::vector<QVDNSAnswer> answers;
    std::vector<QVDNSAnswer> authorities;
    std::vector<QVDNSAnswer> additionals;
    // An IPv4 or IPv6 address text to announce as EDNS client subnet; empty
    // means none.
    std::string ecsSubnet;

    // Null when the bytes do not parse.
    static std::shared_ptr<QVDNSObject> initWithData(std::span<const uint8_t> data);
    // A standard query with a random ID (1 to 65534), RD set and one
    // question (AAAA with IPv6, else A).
    static std::shared_ptr<QVDNSObject> initWithDomain(std::string_view domain, bool IPv6 = false);

    // The ID as an unsigned 16-bit number; -1 without ID bytes.
    int64_t id_num() const;
    // Stores the low 16 bits; a parsed message also gets them in its bytes.
    void setId_num(int64_t value);
    // The record type number of the first question, 0 without one.
    uint64_t recordType() const;
    const QVDNSQuestion* firstQuestion() const {
        return questions.empty() ? nullptr : &questions.front();
    }

    // The parsed bytes (with any new ID) when no client subnet is set;
    // otherwise the message rebuilt from the model with the subnet added.
    QVDNSBytes toData() const;
    // The OPT record announcing `ecsSubnet` (empty when it is no address).
    QVDNSBytes _buildEDNS0OPTRecord() const;

    // (byte >> index) & 1 for indexes 0 to 7, -1 beyond.
    static int readBitOf(uint8_t byte, unsigned index);
};

// The parser's steps, usable on their own. `cursor` advances only on success.
bool qv_dns_read_uint16(std::span<const uint8_t> message, int64_t* cursor, int64_t end,
                        uint16_t* value);
// `end` bounds the part of the name stored at the cursor (0 means the whole
// message); compression pointers may jump anywhere inside the message. A
// label holding a dot byte is refused: its text would be another name.
bool qv_dns_read_name(std::span<const uint8_t> message, int64_t* cursor, int64_t end,
                      std::string* name);
bool qv_dns_read_question(std::span<const uint8_t> message, int64_t* cursor,
                          QVDNSQuestion* question);
bool qv_dns_read_record(std::span<const uint8_t> message, int64_t* cursor, QVDNSAnswer* record);

// The wire bytes of a message's one question (name, type, class) right after
// its header; empty when the message is shorter than a header, does not hold
// exactly one question or its name is compressed or malformed. A reply that
// echoes a query's question byte for byte echoes its letter case too.
std::span<const uint8_t> qv_dns_question_wire(std::span<const uint8_t> message);

// Uniform, unpredictable bytes for message IDs and letter case.
void qv_dns_random_bytes(uint8_t* out, size_t count);
