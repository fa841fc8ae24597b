// The ShadowsocksR decoders (protocol_open, protocol_open_udp, obfs_unwrap)
// and the simple-obfs response unwrappers on arbitrary input in pieces.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "simple_obfs.h"
#include "ssr_plugin.h"

namespace {

const char* kMembers[] = {
    "auth_sha1",          "auth_sha1_v2", "auth_sha1_v4", "auth_aes128_md5",
    "auth_aes128_sha1",   "auth_chain_a", "auth_chain_b", "auth_chain_c",
    "auth_chain_d",       "auth_chain_e", "auth_chain_f", "auth_akarin_rand",
    "auth_akarin_spec_a", "http_simple",  "http_post",    "tls1.2_ticket_auth"};

int call(ssr_transform op, ssr_instance* inst, const uint8_t* d, size_t n) {
    uint64_t cap = n ? n : 1;
    auto* buf = static_cast<uint8_t*>(std::malloc(cap));
    if (n) std::memcpy(buf, d, n);
    int rc = op(inst, &buf, static_cast<int>(n), &cap);
    if (rc > 0 && static_cast<uint64_t>(rc) > cap) abort();
    std::free(buf);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t* body = data + 2;
    size_t n = size - 2;
    size_t pieces = 1 + data[1] % 4;

    if (data[0] % 18 >= 16) {
        obfs_para para;
        simple_obfs_para_for_name(data[0] % 18 == 16 ? "http" : "tls", "fuzz.test", &para);
        ss_obfs_state st;
        st.para = &para;
        buffer b;
        for (size_t i = 0, off = 0; i < pieces && off < n; ++i) {
            size_t len = i + 1 == pieces ? n - off : (n - off) / 2;
            buffer_reserve(&b, len, 16);
            if (len) std::memcpy(b.data, body + off, len);
            b.len = len;
            int rc = para.simple_obfs_unwrap_response(&b, 16383, &st);
            if (rc == 0 && b.len > len) abort();
            off += len;
        }
        return 0;
    }

    auto plugin = ssr_plugin_for_name(kMembers[data[0] % 16]);
    void* global = plugin->new_shared_state();
    ssr_instance* inst = plugin->new_instance();
    ssr_settings s;
    std::strcpy(s.server_host, "fuzz.test");
    s.server_port = 443;
    s.global = global;
    s.iv = key;
    s.iv_len = 16;
    s.key = key;
    s.key_len = 16;
    s.head_len = 7;
    s.tcp_mss = 1452;
    s.overhead = 4;
    s.buffer_size = 16383;
    plugin->set_settings(inst, &s);
    // Members that expect their own header first get one.
    if (plugin->protocol_seal) {
        uint8_t hello[20] = {1, 127, 0, 0, 1, 0, 80};
        call(plugin->protocol_seal, inst, hello, sizeof hello);
    }
    for (size_t i = 0, off = 0; i < pieces && off < n; ++i) {
        size_t len = i + 1 == pieces ? n - off : (n - off) / 2;
        if (plugin->protocol_open) {
            call(plugin->protocol_open, inst, body + off, len);
        } else if (plugin->obfs_unwrap) {
            uint64_t cap = len ? len : 1;
            auto* buf = static_cast<uint8_t*>(std::malloc(cap));
            if (len) std::memcpy(buf, body + off, len);
            int sendBack = 0;
            plugin->obfs_unwrap(inst, &buf, static_cast<int>(len), &cap, &sendBack);
            std::free(buf);
        }
        off += len;
    }
    if (plugin->protocol_open_udp) call(plugin->protocol_open_udp, inst, body, n);
    plugin->free_instance(inst);
    plugin->free_shared_state(global);
    return 0;
}
