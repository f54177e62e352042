/*
 * Seals and opens stored secrets with AES-256-GCM, and loads the keys that do so from environment
 * variables. Keys are read through a lookup, trimmed, base64url-decoded into a KeyRing, and wiped
 * from temporary buffers by WipeOnExit. encrypt_at_rest builds version byte, random nonce,
 * ciphertext and tag, then base64url-encodes them after the prefix. decrypt_at_rest undoes each
 * step in reverse, trying the current key and then the previous one. OpenSSL contexts are released
 * through CipherCtx.
 */
#include "types/at_rest.h"


#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "types/base64.h"
#include "types/utf8.h"

namespace kestrune::types {
namespace {

constexpr uint8_t kEnvelopeVersion = 1;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// 13 bytes: the version byte plus the nonce. With the 16-byte tag, an envelope is 29 bytes longer
// than its plaintext.
constexpr size_t kHeaderBytes = 1 + kNonceBytes;
// AES-GCM encrypts at most 2^32 - 2 blocks under one nonce.
constexpr uint64_t kMaxPlaintextBytes = (uint64_t{1} << 36) - 32;
// EVP takes int lengths; longer texts go through in slices.
constexpr size_t kSliceBytes = size_t{1} << 30;

// ---------------------------------------------------------------------------
// AES-256-GCM

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* ubytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* ubytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Streams `in` through an initialised context into `out` (same length).
bool cipher_update(EVP_CIPHER_CTX* ctx, const char* in, size_t len, char* out) {
  // Each EVP call takes at most 2^30 bytes, so lengths fit in int. GCM is a stream mode, so any
  // written count other than the slice length is treated as failure.
  while (len > 0) {
    int slice = static_cast<int>(std::min(len, kSliceBytes));
    int written = 0;
    if (EVP_CipherUpdate(ctx, ubytes(out), &written, ubytes(in), slice) != 1 || written != slice) return false;
    in += slice;
    out += slice;
    len -= static_cast<size_t>(slice);
  }
  return true;
}

// Appends ciphertext and tag of `plaintext` to `out`.
bool seal(const AtRestKey& key, const char* nonce, std::string_view plaintext, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), ubytes(nonce)) != 1) {
    return false;
  }
  // Room for the ciphertext at `at` and the tag right after it; out already holds the 13-byte
  // header.
  size_t at = out.size();
  out.resize(at + plaintext.size() + kTagBytes);
  if (!cipher_update(ctx.get(), plaintext.data(), plaintext.size(), out.data() + at)) return false;
  int final_len = 0;
  // GCM produces no output at Final; the tag is then fetched into the last 16 bytes reserved
  // above.
  if (EVP_EncryptFinal_ex(ctx.get(), ubytes(out.data() + at + plaintext.size()), &final_len) != 1 ||
      final_len != 0) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                             out.data() + at + plaintext.size()) == 1;
}

// The plaintext, or nullopt when the tag does not verify under `key`.
std::optional<std::string> open(const AtRestKey& key, std::string_view nonce, std::string_view ciphertext,
                                std::string_view tag) {
  // The IV length is taken from nonce.size(); decrypt_at_rest always passes 12 bytes. The tag is
  // set before decryption, and DecryptFinal_ex fails when it does not verify.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string tag_copy(tag);  // the ctrl call wants a mutable buffer
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), ubytes(nonce.data())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag_copy.data()) != 1) {
    return std::nullopt;
  }
  // GCM ciphertext and plaintext have the same length.
  std::string plaintext(ciphertext.size(), '\0');
  int final_len = 0;
  if (!cipher_update(ctx.get(), ciphertext.data(), ciphertext.size(), plaintext.data()) ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &final_len) != 1) {
    // Unverified plaintext must not linger in memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

// Wipes a buffer that held key material when the scope ends, however it
// ends.
class WipeOnExit {
 public:
  // Holds a reference only, so the buffer must outlive the guard.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(s_.data(), s_.size()); }

 private:
  std::string& s_;
};

// An unset value, a value that is not UTF-8, or one that is only white space gives nullopt.
// Otherwise the value is trimmed, so "  abc\n" becomes "abc".
std::optional<std::string> read_env(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  auto trimmed = trim_unicode_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// ---------------------------------------------------------------------------

AtRestError::AtRestError(Kind kind, std::string display, std::string variable, std::string reason)
    : Error(std::move(display)), kind_(kind), variable_(std::move(variable)), reason_(std::move(reason)) {}

AtRestError AtRestError::key_missing() {
  return AtRestError(Kind::KeyMissing, "encryption key is required but not set", "", "");
}

AtRestError AtRestError::malformed_key(std::string variable, std::string reason) {
  std::string display = fmt::format("encryption key {} is malformed: {}", variable, reason);
  return AtRestError(Kind::MalformedKey, std::move(display), std::move(variable), std::move(reason));
}

AtRestError AtRestError::decrypt_failed() {
  return AtRestError(Kind::DecryptFailed, "ciphertext decryption failed against every available key", "", "");
}

AtRestError AtRestError::malformed_envelope(std::string reason) {
  std::string display = fmt::format("ciphertext envelope is malformed: {}", reason);
  return AtRestError(Kind::MalformedEnvelope, std::move(display), "", std::move(reason));
}

AtRestError AtRestError::invalid_utf8() {
  return AtRestError(Kind::InvalidUtf8, "decrypted bytes are not valid UTF-8", "", "");
}

AtRestError AtRestError::encrypt_failed() {
  return AtRestError(Kind::EncryptFailed, "ciphertext encryption failed", "", "");
}

// The decoder's text becomes the message unchanged and is also kept as the reason.
AtRestError AtRestError::envelope_decode(std::string decoder_text) {
  std::string display = decoder_text;
  return AtRestError(Kind::EnvelopeDecode, std::move(display), "", std::move(decoder_text));
}

// Each kind maps to a tuple carrying the same fields its message names.
Diag AtRestError::diagnostic() const {
  switch (kind_) {
    case Kind::KeyMissing: return Diag::tuple("KeyMissing");
    case Kind::MalformedKey: return Diag::tuple("MalformedKey", {Diag::text(variable_), Diag::text(reason_)});
    case Kind::DecryptFailed: return Diag::tuple("DecryptFailed");
    case Kind::MalformedEnvelope: return Diag::tuple("MalformedEnvelope", {Diag::text(reason_)});
    case Kind::InvalidUtf8: return Diag::tuple("InvalidUtf8");
    case Kind::EncryptFailed: return Diag::tuple("EncryptFailed");
    case Kind::EnvelopeDecode: return Diag::tuple("EnvelopeDecode", {Diag::text(reason_)});
  }
  // Reached only for a Kind value outside the enumerators.
  return Diag::tuple("AtRestError");
}

KeyRing::KeyRing(const AtRestKey& current, const std::optional<AtRestKey>& previous)
    : current_(current), previous_(previous) {}

// Every ring, copies included, wipes its own key bytes.
KeyRing::~KeyRing() {
  OPENSSL_cleanse(current_.data(), current_.size());
  if (previous_) OPENSSL_cleanse(previous_->data(), previous_->size());
}

AtRestKey parse_at_rest_key(std::string_view text, std::string_view variable) {
  // White space is trimmed only from UTF-8 text; other text is decoded as it is and fails there.
  std::string_view trimmed = is_valid_utf8(text) ? trim_unicode_white_space(text) : text;
  std::string bytes;
  // The decoded bytes are wiped on every exit, throws included.
  WipeOnExit wipe_bytes(bytes);
  // Unpadded is tried first; on failure the canonical padded form is tried, and only that error is
  // reported. 43 characters decode unpadded to 32 bytes, and 44 with one "=" decode padded.
  if (decode_base64(trimmed, Base64Alphabet::Url, Base64Padding::Forbidden, bytes)) {
    if (auto err = decode_base64(trimmed, Base64Alphabet::Url, Base64Padding::Canonical, bytes)) {
      throw AtRestError::malformed_key(std::string(variable), "base64url decode failed: " + *err);
    }
  }
  // A decode of any length other than 32 bytes is refused, naming the variable and the byte count.
  if (bytes.size() != kAtRestKeyBytes) {
    throw AtRestError::malformed_key(
        std::string(variable), fmt::format("expected {} bytes after decode, got {}", kAtRestKeyBytes, bytes.size()));
  }
  AtRestKey key;
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(key.data()));
  return key;
}

std::optional<KeyRing> load_key_ring(std::string_view current_var, std::string_view previous_var,
                                     const EnvLookup& lookup) {
  // Without a current key there is no ring, and the previous variable is never read.
  auto current_text = read_env(lookup, current_var);
  if (!current_text) return std::nullopt;
  WipeOnExit wipe_current(*current_text);
  auto previous_text = read_env(lookup, previous_var);
  std::string empty;
  // An unset previous value binds the guard to an empty local, so the guard always has a string to
  // wipe.
  WipeOnExit wipe_previous(previous_text ? *previous_text : empty);

  // The current key is parsed first, so its MalformedKey is thrown before any error for the
  // previous one. The ring is then rebuilt with the previous key, and the replaced ring wipes its
  // copy.
  KeyRing ring(parse_at_rest_key(*current_text, current_var));
  if (previous_text) ring = KeyRing(ring.current(), parse_at_rest_key(*previous_text, previous_var));
  return ring;
}

std::optional<KeyRing> load_key_ring_from_env(std::string_view current_var, std::string_view previous_var) {
  return load_key_ring(current_var, previous_var, [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, hence the copy into std::string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

bool is_at_rest_envelope(std::string_view stored) { return stored.starts_with(kAtRestPrefix); }

std::optional<std::string> encrypt_at_rest(const KeyRing* ring, std::optional<std::string_view> plaintext) {
  if (!plaintext) return std::nullopt;
  // Empty, already sealed, or no ring: stored unchanged. Sealing an envelope again therefore
  // returns it as it is.
  if (plaintext->empty() || is_at_rest_envelope(*plaintext) || ring == nullptr) return std::string(*plaintext);
  if (plaintext->size() > kMaxPlaintextBytes) throw AtRestError::encrypt_failed();

  std::string envelope;
  envelope.reserve(kHeaderBytes + plaintext->size() + kTagBytes);
  envelope += static_cast<char>(kEnvelopeVersion);
  // The version byte followed by 12 bytes, which RAND_bytes fills with the nonce.
  envelope.resize(kHeaderBytes);
  if (RAND_bytes(ubytes(envelope.data() + 1), static_cast<int>(kNonceBytes)) != 1) {
    throw AtRestError::encrypt_failed();
  }
  // The nonce is read from the envelope's own header; seal appends ciphertext and tag after it.
  if (!seal(ring->current(), envelope.data() + 1, *plaintext, envelope)) throw AtRestError::encrypt_failed();
  // A 10-byte plaintext gives 39 envelope bytes, 52 base64url characters, and 59 characters with
  // the prefix.
  return std::string(kAtRestPrefix) + encode_base64(envelope, Base64Alphabet::Url, Base64Padding::Forbidden);
}

std::optional<std::string> encrypt_at_rest(const std::optional<KeyRing>& ring,
                                           std::optional<std::string_view> plaintext) {
  // A null pointer stands for no ring, so the text is stored in clear.
  return encrypt_at_rest(ring ? &*ring : nullptr, plaintext);
}

std::string decrypt_at_rest(const KeyRing& ring, std::string_view stored) {
  // Checks run in order: prefix, base64, header length, version, then tag length.
  if (!is_at_rest_envelope(stored)) throw AtRestError::malformed_envelope(std::string(kEnvelopeMissingPrefix));
  std::string bytes;
  auto body = stored.substr(kAtRestPrefix.size());
  if (auto err = decode_base64(body, Base64Alphabet::Url, Base64Padding::Forbidden, bytes)) {
    throw AtRestError::envelope_decode(std::move(*err));
  }
  if (bytes.size() < kHeaderBytes) throw AtRestError::malformed_envelope(std::string(kEnvelopeShorterThanHeader));
  if (static_cast<uint8_t>(bytes[0]) != kEnvelopeVersion) {
    throw AtRestError::malformed_envelope(std::string(kEnvelopeUnknownVersion));
  }
  // A complete header without a full 16-byte tag is reported as DecryptFailed, not
  // MalformedEnvelope.
  if (bytes.size() < kHeaderBytes + kTagBytes) throw AtRestError::decrypt_failed();

  std::string_view view = bytes;
  auto nonce = view.substr(1, kNonceBytes);
  auto ciphertext = view.substr(kHeaderBytes, view.size() - kHeaderBytes - kTagBytes);
  auto tag = view.substr(view.size() - kTagBytes);

  auto plaintext = open(ring.current(), nonce, ciphertext, tag);
  // The previous key is tried only when the current key fails to verify the tag.
  if (!plaintext && ring.previous()) plaintext = open(*ring.previous(), nonce, ciphertext, tag);
  if (!plaintext) throw AtRestError::decrypt_failed();
  if (!is_valid_utf8(*plaintext)) {
    // Verified bytes that are not UTF-8 are wiped before the error leaves.
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    throw AtRestError::invalid_utf8();
  }
  return std::move(*plaintext);
}

}  // namespace kestrune::types
