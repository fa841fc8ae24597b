#pragma once
// simple-obfs, client side: the "http" mode (an HTTP Upgrade request in front
// of the first piece, the response header stripped from the first reply) and
// the "tls" mode (the first piece travels as the session ticket of a
// ClientHello, later pieces as application-data records; the server's
// handshake and record headers are stripped). Applied by the stream adapter
// to every outgoing piece after everything else and to every incoming piece
// before everything else.
//
// Operations work in place on a `buffer`; wraps return the new length (0 when
// the data passed unchanged), unwraps 0, -1 (more data needed) or -2
// (malformed). The adapter treats any non-zero unwrap result as a failure.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ss_cipher.h"

struct obfs_para;

// One connection's state, all zero at start but for `para`, the connection's
// own parameter set (its host). A negative stage disables the direction
// (data passes unchanged).
struct ss_obfs_state {
    const obfs_para* para = nullptr;
    int32_t obfs_stage = 0;    // wrap stage
    int32_t deobfs_stage = 0;  // unwrap stage
    buffer* buf = nullptr;     // server side only; unused by the client
    // Record parser of the "tls" mode, carried across pieces.
    uint16_t frame_idx = 0;  // header bytes of the current record seen (0..5)
    uint8_t frame_len_bytes[2] = {};
    uint32_t frame_remaining = 0;  // data bytes of the current record still to come
};

struct obfs_para {
    const char* name;
    std::string host;  // this connection's own copy
    const char* uri;
    const char* method;
    uint16_t port;
    bool send_empty_response_upon_connection;
    int (*simple_obfs_wrap_request)(buffer*, size_t, ss_obfs_state*);
    int (*simple_obfs_wrap_response)(buffer*, size_t, ss_obfs_state*);   // server side: absent
    int (*simple_obfs_unwrap_request)(buffer*, size_t, ss_obfs_state*);  // server side: absent
    int (*simple_obfs_unwrap_response)(buffer*, size_t, ss_obfs_state*);
    int (*simple_obfs_check_request)(buffer*);  // server side: absent
    void (*simple_obfs_disable)(ss_obfs_state*);
    int (*simple_obfs_is_enabled)(ss_obfs_state*);
};

// The host used when a policy names the mode without an obfs parameter.
extern const char* const kSimpleObfsDefaultHost;

// The parameter set of a mode ("http" or "tls", lower case) with this
// connection's host; false for any other name. The connection's state then
// points at its own set: `state.para = &set`.
bool simple_obfs_para_for_name(const char* name, const std::string& host, obfs_para* out);
