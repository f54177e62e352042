// Sealing of secrets kept in the store (provider API keys, MCP OAuth
// tokens) with AES-256-GCM under a key the owner supplies in the
// environment.
//
// Sealed text ("envelope"): "ksenc1:" followed by the unpadded base64url
// form of
//   version byte 1 | 12-byte random nonce | ciphertext | 16-byte GCM tag
// with no additional authenticated data. A plaintext of n bytes gives
// n + 29 envelope bytes.
//
// Key text: base64url of exactly 32 bytes, unpadded (43 characters) or with
// its canonical padding (44); surrounding white space is ignored. Each ring
// has a current key (seals, and is tried first when opening) and at most
// one previous key (only opens). Rotation: move the old key to the previous
// variable, set the new one, restart. Values are never re-sealed.
//
// Key bytes and plaintexts never appear in an error text; only variable
// names, offsets and lengths do.
//
// Thread safety: a KeyRing is immutable and may be shared; every function
// here is safe to call concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/env.h"
#include "types/error.h"

namespace kestrune::types {

inline constexpr std::string_view kAtRestPrefix = "ksenc1:";
inline constexpr std::string_view kAtRestKeyEnv = "KESTRUNE_AT_REST_KEY";
inline constexpr std::string_view kAtRestKeyPrevEnv = "KESTRUNE_AT_REST_KEY_PREV";
inline constexpr std::string_view kMcpOauthTokenKeyEnv = "KESTRUNE_MCP_OAUTH_TOKEN_KEY";
inline constexpr std::string_view kMcpOauthTokenKeyPrevEnv = "KESTRUNE_MCP_OAUTH_TOKEN_KEY_PREV";

inline constexpr size_t kAtRestKeyBytes = 32;
using AtRestKey = std::array<uint8_t, kAtRestKeyBytes>;

// The error of every operation here. what() gives the message users read.
class AtRestError : public Error {
 public:
  enum class Kind {
    KeyMissing,         // "encryption key is required but not set"
    MalformedKey,       // "encryption key {variable} is malformed: {reason}"
    DecryptFailed,      // "ciphertext decryption failed against every available key"
    MalformedEnvelope,  // "ciphertext envelope is malformed: {reason}"
    InvalidUtf8,        // "decrypted bytes are not valid UTF-8"
    EncryptFailed,      // "ciphertext encryption failed"
    // The text after the prefix is not unpadded base64url. The message is
    // the decoder's own text, without any prefix of ours.
    EnvelopeDecode,
  };

  static AtRestError key_missing();
  static AtRestError malformed_key(std::string variable, std::string reason);
  static AtRestError decrypt_failed();
  static AtRestError malformed_envelope(std::string reason);
  static AtRestError invalid_utf8();
  static AtRestError encrypt_failed();
  static AtRestError envelope_decode(std::string decoder_text);

  Kind kind() const { return kind_; }
  // MalformedKey: the environment variable; empty otherwise.
  const std::string& variable() const { return variable_; }
  // MalformedKey and MalformedEnvelope: the reason; EnvelopeDecode: the
  // decoder's text.
  const std::string& reason() const { return reason_; }
  Diag diagnostic() const override;

 private:
  AtRestError(Kind kind, std::string display, std::string variable, std::string reason);
  Kind kind_;
  std::string variable_;
  std::string reason_;
};

// The reasons of MalformedEnvelope.
inline constexpr std::string_view kEnvelopeShorterThanHeader = "ciphertext shorter than header";
inline constexpr std::string_view kEnvelopeUnknownVersion = "unknown envelope version byte";
inline constexpr std::string_view kEnvelopeMissingPrefix = "missing ksenc1: prefix";

// A current key and an optional previous key. Immutable; the key bytes are
// wiped when a ring is destroyed.
class KeyRing {
 public:
  explicit KeyRing(const AtRestKey& current, const std::optional<AtRestKey>& previous = std::nullopt);
  KeyRing(const KeyRing&) = default;
  KeyRing& operator=(const KeyRing&) = default;
  ~KeyRing();

  const AtRestKey& current() const { return current_; }
  const std::optional<AtRestKey>& previous() const { return previous_; }

 private:
  AtRestKey current_;
  std::optional<AtRestKey> previous_;
};

// Loads the ring named by a pair of variables (kAtRestKeyEnv and
// kAtRestKeyPrevEnv, or the MCP token pair). No ring when the current
// variable is unset, not UTF-8 or blank; the previous variable is then not
// looked at. A previous variable that is unset, not UTF-8 or blank means no
// previous key. Throws AtRestError MalformedKey naming the variable whose
// text does not parse.
std::optional<KeyRing> load_key_ring_from_env(std::string_view current_var, std::string_view previous_var);
std::optional<KeyRing> load_key_ring(std::string_view current_var, std::string_view previous_var,
                                     const EnvLookup& lookup);

// Parses one key text; throws MalformedKey naming `variable` with the
// reason "base64url decode failed: ..." or "expected 32 bytes after decode,
// got N".
AtRestKey parse_at_rest_key(std::string_view text, std::string_view variable);

// True when `stored` starts with "ksenc1:".
bool is_at_rest_envelope(std::string_view stored);

// The text to store for `plaintext`: nothing for nothing; the text itself
// when it is empty, already sealed, or there is no ring (stored in clear);
// else a fresh envelope under the ring's current key. Sealing twice gives
// two different envelopes. Throws EncryptFailed (a plaintext beyond the
// AES-GCM limit of 2^36 - 32 bytes, or a failure of the crypto library).
std::optional<std::string> encrypt_at_rest(const KeyRing* ring, std::optional<std::string_view> plaintext);
std::optional<std::string> encrypt_at_rest(const std::optional<KeyRing>& ring,
                                           std::optional<std::string_view> plaintext);

// Opens an envelope with the current key, then the previous one.
// Throws AtRestError: EnvelopeDecode (not unpadded base64url after the
// prefix), MalformedEnvelope (shorter than 13 bytes, a version other than
// 1, or no prefix), DecryptFailed (no key verifies the tag), InvalidUtf8
// (the plaintext is not UTF-8).
std::string decrypt_at_rest(const KeyRing& ring, std::string_view stored);

}  // namespace kestrune::types
