// Fuzzes what the TLS session does with a peer's bytes: a client and a server
// session talk in memory, and the input decides which bytes of the server's
// stream are altered, where the stream is cut and what the client sends once
// connected. Whatever arrives, the session must answer with a status (and an
// error for a failure), never crash or loop.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SocketTestPeers.h"
#include "TLSSession.h"

using qv::detail::TLSSession;
using Status = TLSSession::Status;

namespace {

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
    const auto& identity = sockettest::inMemoryIdentity();
    server->setIdentity(identity.certPEM, identity.keyPEM);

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
