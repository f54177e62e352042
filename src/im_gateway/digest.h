// The digests the platforms' signature checks use (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

namespace kestrune::im_gateway {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view data);
// The 32 raw bytes of HMAC-SHA256(key, data).
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace kestrune::im_gateway
