#pragma once
// One TLS record read from the front of a byte buffer, split into fields;
// the ClientHello is the case that matters: the protocol sniffer takes the
// first server name out of a client's first bytes. Plain value objects,
// filled once by their initialiser. Every length read from the wire is
// checked against the record (and the extension block) it sits in: a length
// that points past its end stops the parse with the fields read so far.
//
// Wire integers are big-endian. Only the low 16 bits of the 3-byte
// handshake and certificate lengths are kept, which covers every hello
// below 64 KiB.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QVSSLExtension {
public:
    // The extension block without its outer 2-byte length.
    static std::shared_ptr<QVSSLExtension> initWithData(std::span<const uint8_t> data);

    std::vector<uint8_t> oriData;
    std::vector<std::string> hostnames;          // server_name (0)
    std::vector<uint8_t> ECFormatData;           // ec_point_formats (11), body as sent
    std::vector<uint64_t> supportGroups;         // supported_groups (10)
    std::vector<uint64_t> signAlgs;              // signature_algorithms (13)
    std::vector<std::string> ALPNs;              // application_layer_protocol_negotiation (16)
    std::vector<uint8_t> renegotiationInfoData;  // renegotiation_info (0xff01)
};

class QVSSLData {
public:
    static constexpr uint64_t kNoHandshake = UINT64_MAX;

    // Nothing for empty input or a first byte that is no TLS content type;
    // `needMore` when the buffer holds less than one record.
    static std::shared_ptr<QVSSLData> initWithData(std::span<const uint8_t> data, uint64_t from);
    // Reads only the record header and keeps the body opaque.
    static std::shared_ptr<QVSSLData> initWithEncryptData(std::span<const uint8_t> data,
                                                          uint64_t from);

    std::vector<uint8_t> oriData;
    bool needMore = false;
    bool encrypted = false;
    std::vector<uint8_t> restData;
    uint64_t from = 0;
    uint64_t contentType = 0;
    int64_t contentLength = 0;
    uint64_t handshakeType = kNoHandshake;
    int64_t handshakeLength = 0;
    std::vector<uint8_t> random;
    int64_t randomUTS = 0;
    std::vector<uint8_t> randomData;
    int64_t sessionLength = 0;
    std::vector<uint8_t> sessionID;
    int64_t cipherSuiteLength = 0;
    std::vector<uint64_t> cipherSuites;
    int64_t compressionMethodLength = 0;
    std::vector<uint64_t> compressionMethods;
    std::shared_ptr<QVSSLExtension> extension;
    uint32_t cipherSuite = 0;
    int64_t compressionMethod = 0;
    int64_t certificateLength = 0;
    std::vector<std::vector<uint8_t>> certificates;
    std::vector<uint8_t> keyData;
    std::vector<uint8_t> requestData;
    std::vector<uint8_t> signData;
    std::vector<uint8_t> encryptedData;
    std::vector<uint8_t> payloadData;

private:
    void parseHello(std::span<const uint8_t> record);
    void parseCertificates(std::span<const uint8_t> record);
};
