#pragma once
// The resolver's check of the Encrypted Client Hello configurations a domain
// publishes in the "ech" parameter of its HTTPS record, before it caches the
// list for the TLS client, so that a malformed list is refused once instead
// of failing every handshake that would use it. The list is read by the TLS
// client's own parser (QVECHConfig); on top of it the resolver asks for what
// a client must also honour before it uses an entry:
//
// - the list length covers exactly the bytes that follow it, and is not 0;
// - an entry's extensions are whole, and none of them is mandatory (none is
//   known to this client), else the entry is passed over;
// - the public name is a host name, not an IPv4 address, else the entry is
//   passed over;
// - at least one entry is left that the client supports.
//
// Pure functions of the bytes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVECHConfig.h"

// The usable configurations of the list, in order; none (with the reason in
// `error`) when the list is refused.
std::optional<std::vector<QVECHConfig>> qv_ech_check_config_list(std::span<const uint8_t> list,
                                                                 std::string* error = nullptr);
// The same for the base64 text of an "ech" parameter.
std::optional<std::vector<QVECHConfig>> qv_ech_check_config_list_base64(
    std::string_view base64, std::string* error = nullptr);
