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
