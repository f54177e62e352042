// Prefixed record identifiers: a fixed prefix and the 32 lower-case hex
// digits of a random version-4 UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::types {

std::string new_session_id();     // "sess_" + 32 hex
std::string new_message_id();     // "msg_" + 32 hex
std::string new_provider_id();    // "prov_" + 32 hex
std::string new_mcp_server_id();  // "mcp_" + 32 hex
std::string new_user_id();        // "usr_" + 32 hex

// 16 random bytes shaped as a version-4 UUID.
std::array<uint8_t, 16> random_uuid_bytes();
// Hyphenated lower-case text form (8-4-4-4-12).
std::string uuid_to_string(const std::array<uint8_t, 16>& b);
std::string new_uuid_v4();
// The OID namespace of name-based UUIDs (6ba7b812-9dad-11d1-80b4-00c04fd430c8).
inline constexpr std::array<uint8_t, 16> kUuidNamespaceOid = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
// The name-based version-5 UUID (SHA-1) of `name` in `name_space`: the same
// bytes for the same inputs on every run.
std::array<uint8_t, 16> uuid_v5(const std::array<uint8_t, 16>& name_space, std::string_view name);
// A version-7 UUID (48-bit Unix time in milliseconds, then random bits) in
// the hyphenated form. Values made by one process are strictly increasing in
// the order they were made, also within one millisecond and when the clock
// steps back: the time never goes below the last value's, and a value in the
// same millisecond is the last one plus a random step. Thread-safe.
std::array<uint8_t, 16> new_uuid_v7_bytes();
std::string new_uuid_v7();
// Parses the hyphenated form (either case); false when malformed.
bool parse_uuid(std::string_view s, std::array<uint8_t, 16>& out);
// Any standard text form of a UUID: hyphenated (8-4-4-4-12), 32 bare hex
// digits, the hyphenated form in braces, or either behind "urn:uuid:"; hex
// digits and the prefix in either case. Nullopt with `error` set to the
// reason otherwise.
std::optional<std::array<uint8_t, 16>> parse_uuid_text(std::string_view text, std::string& error);

// Fills `out` from the operating system's random source. A failure of the
// source is fatal: the process aborts with the message
// "could not retrieve random bytes for uuid: <reason>".
void os_random_bytes(void* out, size_t n);

std::string hex_lower(const void* data, size_t n);

}  // namespace kestrune::types
