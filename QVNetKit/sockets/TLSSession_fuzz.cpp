// Fuzzes what the TLS session does with a peer's bytes: a client and a server
// session talk in memory, and the input decides which bytes of the server's
// stream are altered, where the stream is cut and what the client sends once
// connected. Whatever arrives, the session must answer with a status (and an
// error for a failure), never crash or loop.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TLSSession.h"

using qv::detail::TLSSession;
using Status = TLSSession::Status;

namespace {

struct Identity {
    std::string certPEM;
    std::string keyPEM;
};

std::string pem(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string text(p, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

const Identity& identity() {
    static Identity id = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        BIO* c = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(c, cert);
        BIO* k = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        Identity out{pem(c), pem(k)};
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }();
    return id;
}

// One step of a side: the handshake until it is done, then reads.
Status step(TLSSession& s, std::vector<uint8_t>* received) {
    if (!s.handshakeDone()) {
        Status status = s.handshake();
        if (status != Status::Done) return status;
    }
    uint8_t buffer[4096];
    for (;;) {
        Status status;
        size_t n = s.read(buffer, sizeof buffer, &status);
        if (n == 0) return status;
        received->insert(received->end(), buffer, buffer + n);
        if (received->size() > (1 << 20)) std::abort();  // more than was ever sent
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // data[0..1]: where the server's stream is cut (0xffff: never);
    // data[2]: how many alterations follow, each 3 bytes (offset, xor);
    // the rest: what the client writes once connected.
    size_t cut = static_cast<size_t>(data[0]) << 8 | data[1];
    size_t alterations = data[2] % 8;
    data += 3;
    size -= 3;
    struct Alteration {
        size_t offset;
        uint8_t mask;
    };
    std::vector<Alteration> changes;
    for (size_t i = 0; i < alterations && size >= 3; ++i, data += 3, size -= 3)
        changes.push_back({static_cast<size_t>(data[0]) << 4 | data[1], data[2]});
    std::vector<uint8_t> payload(data, data + size);

    auto client = TLSSession::create(TLSSession::Side::Client);
    auto server = TLSSession::create(TLSSession::Side::Server);
    if (!client || !server) return 0;
    client->setVerify(TLSSession::Verify::None);
    client->setPeerName("localhost");
    client->setALPN({"h2", "http/1.1"}, /*required=*/false);
    server->setIdentity(identity().certPEM, identity().keyPEM);

    std::vector<uint8_t> atClient, atServer;
    size_t serverBytes = 0;
    bool written = false;
    for (int round = 0; round < 16; ++round) {
        Status c = step(*client, &atClient);
        if (client->handshakeDone() && !written) {
            written = true;
            if (!client->write(payload)) break;
            client->shutdown();
        }
        if (c == Status::Failed && client->error().domain.empty()) std::abort();
        auto sent = client->takeOutput();
        server->feed(std::span<const uint8_t>(*sent));
        Status s = step(*server, &atServer);
        if (s == Status::Failed && server->error().domain.empty()) std::abort();
        auto out = server->takeOutput();
        std::vector<uint8_t> bytes(*out);
        for (const auto& change : changes)
            if (change.offset >= serverBytes && change.offset < serverBytes + bytes.size())
                bytes[change.offset - serverBytes] ^= change.mask;
        size_t before = serverBytes;
        serverBytes += bytes.size();
        if (cut != 0xffff && serverBytes >= cut) {
            bytes.resize(cut > before ? cut - before : 0);
            client->feed(std::move(bytes));
            client->feedEndOfStream();
            step(*client, &atClient);
            break;
        }
        client->feed(std::move(bytes));
        if (c == Status::Failed || c == Status::Closed || s == Status::Failed) break;
    }
    return 0;
}
