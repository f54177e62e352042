/*
 * Implements age v1 file encryption and decryption for X25519 recipients on top of OpenSSL, plus
 * bech32 text forms for keys. encrypt draws a random 16-byte file key and wraps it once per
 * recipient in a "-> X25519" stanza: an ephemeral X25519 agreement, an HKDF-SHA256 wrap key, then
 * ChaCha20-Poly1305. It closes the header with an HMAC keyed from the file key, then writes a
 * random nonce and the payload sealed in 64 KiB chunks. Decryptor needs a fixed call order: its
 * constructor parses the header without any key, unlock recovers the file key and checks the
 * header MAC, and only then can read_all decrypt. Secrets are wiped with OPENSSL_cleanse once
 * used.
 */
#include "age/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <optional>

#include "age/bech32.h"
#include "types/base64.h"

namespace kestrune::age {

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
// Plaintext is cut into chunks of this many bytes; each sealed chunk is kTagSize bytes longer, so
// a full sealed chunk is 65552 bytes.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = 16;
constexpr size_t kFileKeySize = 16;
constexpr size_t kPayloadNonceSize = 16;
// Stanza bodies are base64 lines of exactly this width, ended by one shorter line, which may be
// empty; writer and reader both depend on this rule.
constexpr size_t kBodyLineColumns = 64;

using Key32 = std::array<uint8_t, 32>;

// These deleters let unique_ptr free OpenSSL objects on every exit path, including the throws from
// crypto_failure.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void crypto_failure(std::string_view what) {
  throw AgeError("cipher library failure: " + std::string(what));
}

const unsigned char* uc(const void* p) { return static_cast<const unsigned char*>(p); }

std::string b64(std::string_view bytes) {
  return types::encode_base64(bytes, types::Base64Alphabet::Standard, types::Base64Padding::Forbidden);
}

// decode_base64 is treated as returning true on failure, so any decode error gives nullopt rather
// than partial output.
std::optional<std::string> unb64(std::string_view text) {
  std::string out;
  if (types::decode_base64(text, types::Base64Alphabet::Standard, types::Base64Padding::Forbidden, out)) {
    return std::nullopt;
  }
  return out;
}

std::string_view view_of(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Both key-construction and derivation failures throw AgeError; unlock catches AgeError to skip an
// identity that cannot agree with a stanza's share.
Key32 x25519(const Key32& secret, const Key32& peer_public) {
  std::unique_ptr<EVP_PKEY, PkeyFree> sk(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!sk || !pk) crypto_failure("X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // OpenSSL refuses an all-zero shared secret (a low-order point).
    throw AgeError("X25519 key agreement failed");
  }
  return out;
}

Key32 x25519_public(const Key32& secret) {
  std::unique_ptr<EVP_PKEY, PkeyFree> sk(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Key32 out{};
  size_t len = out.size();
  if (!sk || EVP_PKEY_get_raw_public_key(sk.get(), out.data(), &len) != 1) crypto_failure("X25519 public key");
  return out;
}

// HKDF extract-and-expand with SHA-256, always producing 32 bytes. It is used for the wrap key,
// the header MAC key and the payload key, each with a different info string.
Key32 hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) crypto_failure("HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) crypto_failure("HKDF");
  char digest[] = "SHA256";
  // An empty salt is passed as no salt: HKDF then uses a block of zeros,
  // which is what an empty salt means.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) crypto_failure("HKDF");
  return out;
}

Key32 hmac_sha256(const Key32& key, std::string_view message) {
  Key32 out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), uc(message.data()), message.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    crypto_failure("HMAC");
  }
  return out;
}

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) crypto_failure("cipher context");
  return ctx;
}

// ChaCha20-Poly1305 with a 12-byte nonce; appends ciphertext and tag.
void aead_seal(EVP_CIPHER_CTX* ctx, const Key32& key, const std::array<uint8_t, 12>& nonce, std::string_view plain,
               std::string& out) {
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    crypto_failure("ChaCha20-Poly1305");
  }
  // Output grows by plain.size() + 16. The ciphertext starts at the old end and the tag follows
  // it; for example, 10 plain bytes appended to an empty string give 26 bytes, with the tag at
  // offset 10.
  size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int len = 0;
  // The update step is skipped for empty plaintext, so an empty final chunk still yields a 16-byte
  // tag.
  if (!plain.empty() && EVP_EncryptUpdate(ctx, dst, &len, uc(plain.data()), static_cast<int>(plain.size())) != 1) {
    crypto_failure("ChaCha20-Poly1305");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), dst + plain.size()) != 1) {
    crypto_failure("ChaCha20-Poly1305");
  }
}

// Appends the plaintext of `sealed` (ciphertext and tag) to `out`; false
// when the tag does not match (nothing is appended then).
bool aead_open(EVP_CIPHER_CTX* ctx, const Key32& key, const std::array<uint8_t, 12>& nonce, std::string_view sealed,
               std::string& out) {
  // Input shorter than a tag cannot be authentic and is rejected before any cipher call.
  if (sealed.size() < kTagSize) return false;
  size_t plain_size = sealed.size() - kTagSize;
  if (EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    crypto_failure("ChaCha20-Poly1305");
  }
  size_t at = out.size();
  out.resize(at + plain_size);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int len = 0;
  if (plain_size > 0 && EVP_DecryptUpdate(ctx, dst, &len, uc(sealed.data()), static_cast<int>(plain_size)) != 1) {
    out.resize(at);
    return false;
  }
  // The expected tag must be set before DecryptFinal, which performs the authentication check.
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + plain_size, kTagSize);
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + len, &fin) != 1) {
    // The unauthenticated plaintext already written is wiped and out is restored to its old size,
    // which keeps the contract that nothing is appended on failure.
    OPENSSL_cleanse(dst, plain_size);
    out.resize(at);
    return false;
  }
  return true;
}

// Bytes 0-2 stay zero, bytes 3-10 hold the counter big-endian, and byte 11 is the last-chunk flag.
// For example, counter 256 that is not last sets n[9]=1 and n[11]=0, while counter 1 that is last
// sets n[10]=1 and n[11]=1.
std::array<uint8_t, 12> chunk_nonce(uint64_t counter, bool last) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

void random_bytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) crypto_failure("random bytes");
}

// A 32-byte body encodes to 43 characters and forms one short line. A 48-byte body encodes to
// exactly 64 characters, so it is followed by an empty line, which the reader needs to see where
// the body ends.
std::string stanza_text(std::string_view type, std::string_view arg, std::string_view body) {
  std::string out = "-> ";
  out += type;
  out += ' ';
  out += arg;
  out += '\n';
  std::string encoded = b64(body);
  // Full lines of 64 columns, then one shorter line (possibly empty).
  size_t at = 0;
  while (encoded.size() - at >= kBodyLineColumns) {
    out.append(encoded, at, kBodyLineColumns);
    out += '\n';
    at += kBodyLineColumns;
  }
  out.append(encoded, at, std::string::npos);
  out += '\n';
  return out;
}

// Stanza arguments must be non-empty printable ASCII without spaces; the empty case rejects
// doubled or trailing spaces in the argument line.
bool is_vchar_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) return false;
  }
  return true;
}

[[noreturn]] void bad_header(std::string_view why) { throw AgeError("malformed age header: " + std::string(why)); }

}  // namespace

types::Diag AgeError::diagnostic() const { return types::Diag::tuple("AgeError", {types::Diag::text(display_)}); }

X25519Recipient X25519Identity::recipient() const { return X25519Recipient{x25519_public(secret_key)}; }

X25519Recipient parse_recipient(std::string_view text) {
  Bech32Text b = decode_bech32(text);
  if (b.hrp != kRecipientHrp) throw AgeError("incorrect HRP");
  if (b.bytes.size() != 32) throw AgeError("incorrect pubkey length");
  X25519Recipient r;
  std::copy(b.bytes.begin(), b.bytes.end(), r.public_key.begin());
  return r;
}

// The decoded key bytes are wiped on both the success path and the wrong-length path.
X25519Identity parse_identity(std::string_view text) {
  Bech32Text b = decode_bech32(text);
  if (b.hrp != kIdentityHrp) throw AgeError("incorrect HRP");
  if (b.bytes.size() != 32) {
    OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
    throw AgeError("incorrect identity length");
  }
  X25519Identity id;
  std::copy(b.bytes.begin(), b.bytes.end(), id.secret_key.begin());
  OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
  return id;
}

std::string format_recipient(const X25519Recipient& r) {
  return encode_bech32(kRecipientHrp, {r.public_key.begin(), r.public_key.end()}, false);
}

std::string format_identity(const X25519Identity& id) {
  return encode_bech32(kIdentityHrp, {id.secret_key.begin(), id.secret_key.end()}, true);
}

X25519Identity generate_identity() {
  X25519Identity id;
  random_bytes(id.secret_key.data(), id.secret_key.size());
  return id;
}

std::string encrypt(std::string_view plaintext, const std::vector<X25519Recipient>& recipients) {
  // With no recipients, nothing could ever recover the file key.
  if (recipients.empty()) throw AgeError("no recipients specified");
  std::array<uint8_t, kFileKeySize> file_key{};
  random_bytes(file_key.data(), file_key.size());
  std::string_view file_key_view(reinterpret_cast<const char*>(file_key.data()), file_key.size());
  CipherCtx ctx = new_cipher_ctx();

  std::string out(kVersionLine);
  out += '\n';
  for (const auto& r : recipients) {
    // Each recipient gets a fresh ephemeral secret; its public half (share) becomes the stanza
    // argument.
    Key32 ephemeral{};
    random_bytes(ephemeral.data(), ephemeral.size());
    Key32 share = x25519_public(ephemeral);
    Key32 shared = x25519(ephemeral, r.public_key);
    OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
    // The salt is the 32-byte share followed by the 32-byte recipient key; unlock rebuilds the
    // same 64 bytes from the stanza argument and the identity's public key.
    std::string salt = std::string(view_of(share)) + std::string(view_of(r.public_key));
    Key32 wrap_key = hkdf_sha256(view_of(shared), salt, kX25519Label);
    OPENSSL_cleanse(shared.data(), shared.size());
    std::string body;
    // The all-zero nonce is used with a wrap key that comes from a fresh ephemeral secret and
    // seals only this file key. The body is 16 + 16 = 32 bytes, the size unlock requires.
    aead_seal(ctx.get(), wrap_key, {}, file_key_view, body);
    OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
    out += stanza_text("X25519", b64(view_of(share)), body);
  }
  // The MAC covers the header up to and including "---", but not the space or the MAC itself; the
  // Decryptor constructor keeps exactly this prefix in header_for_mac_.
  out += "---";
  Key32 mac_key = hkdf_sha256(file_key_view, "", "header");
  Key32 mac = hmac_sha256(mac_key, out);
  out += ' ';
  out += b64(view_of(mac));
  out += '\n';

  // The raw 16-byte nonce sits right after the MAC line and serves as the HKDF salt for the
  // payload key.
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  random_bytes(nonce.data(), nonce.size());
  std::string_view nonce_view(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out += nonce_view;
  Key32 payload_key = hkdf_sha256(file_key_view, nonce_view, "payload");
  OPENSSL_cleanse(file_key.data(), file_key.size());

  // Empty plaintext still yields one empty final chunk. For example, 65536 bytes give one chunk
  // and 65537 bytes give two, the second holding one byte; the output grows by the plaintext size
  // plus 16 per chunk.
  size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunkSize - 1) / kChunkSize;
  out.reserve(out.size() + plaintext.size() + chunks * kTagSize);
  for (size_t i = 0; i < chunks; ++i) {
    std::string_view piece = plaintext.substr(i * kChunkSize, kChunkSize);
    // Only the final chunk's nonce carries the last flag.
    aead_seal(ctx.get(), payload_key, chunk_nonce(i, i + 1 == chunks), piece, out);
  }
  OPENSSL_cleanse(payload_key.data(), payload_key.size());
  return out;
}

Decryptor::Decryptor(std::string_view file) : file_(file) {
  size_t pos = 0;
  // A header with no newline left throws, so even the MAC line must end in a newline.
  auto next_line = [&]() -> std::string_view {
    size_t end = file_.find('\n', pos);
    if (end == std::string_view::npos) bad_header("header is cut short");
    std::string_view line = file_.substr(pos, end - pos);
    pos = end + 1;
    return line;
  };
  if (next_line() != kVersionLine) bad_header("not an age v1 file");
  for (;;) {
    size_t line_start = pos;
    std::string_view line = next_line();
    if (line.substr(0, 4) == "--- ") {
      auto mac = unb64(line.substr(4));
      if (!mac || mac->size() != 32) bad_header("invalid header MAC");
      mac_ = std::move(*mac);
      // The offset line_start + 3 keeps "---" without the trailing space, matching the bytes
      // encrypt MACs.
      header_for_mac_ = file_.substr(0, line_start + 3);
      // The payload, starting with its 16-byte nonce, begins right after the MAC line's newline.
      payload_at_ = pos;
      break;
    }
    if (line.substr(0, 3) != "-> ") bad_header("unexpected line");
    Stanza st;
    std::string_view rest = line.substr(3);
    // Arguments are split on single spaces, and every piece must pass is_vchar_text. The first
    // piece becomes the stanza type and the rest stay as args.
    for (;;) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (!is_vchar_text(arg)) bad_header("invalid stanza argument");
      st.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    st.type = st.args.front();
    st.args.erase(st.args.begin());
    std::string encoded;
    // A 64-column body line always demands another line; a longer line is rejected, and a shorter
    // one ends the body.
    for (;;) {
      std::string_view body_line = next_line();
      if (body_line.size() > kBodyLineColumns) bad_header("stanza body line too long");
      encoded += body_line;
      if (body_line.size() < kBodyLineColumns) break;
    }
    auto body = unb64(encoded);
    if (!body) bad_header("invalid stanza body");
    st.body = std::move(*body);
    if (st.type == "scrypt") has_scrypt_ = true;
    stanzas_.push_back(std::move(st));
  }
  // A header with only a MAC line carries no way to recover the file key.
  if (stanzas_.empty()) bad_header("no recipient stanzas");
}

// Each X25519 stanza is tried in order against each identity, and the first stanza and identity
// whose tag opens wins; stanzas of other types are skipped.
void Decryptor::unlock(const std::vector<X25519Identity>& identities) {
  CipherCtx ctx = new_cipher_ctx();
  bool found = false;
  for (const auto& st : stanzas_) {
    if (st.type != "X25519") continue;
    // An X25519 stanza must have exactly one argument decoding to 32 bytes and a 32-byte body. A
    // malformed one throws even if a later stanza would have matched.
    auto share = st.args.size() == 1 ? unb64(st.args[0]) : std::nullopt;
    if (!share || share->size() != 32 || st.body.size() != kFileKeySize + kTagSize) {
      throw AgeError("invalid X25519 recipient stanza");
    }
    Key32 share_key{};
    std::memcpy(share_key.data(), share->data(), share_key.size());
    for (const auto& id : identities) {
      Key32 shared{};
      try {
        shared = x25519(id.secret_key, share_key);
      } catch (const AgeError&) {
        continue;
      }
      X25519Recipient self = id.recipient();
      // The salt is rebuilt from the stanza's raw share bytes and the identity's own public key,
      // in the same order encrypt used.
      std::string salt = *share + std::string(view_of(self.public_key));
      Key32 wrap_key = hkdf_sha256(view_of(shared), salt, kX25519Label);
      OPENSSL_cleanse(shared.data(), shared.size());
      std::string key;
      bool opened = aead_open(ctx.get(), wrap_key, {}, st.body, key);
      OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
      // A failed tag only means this stanza was not sealed for this identity, so the search goes
      // on.
      if (opened) {
        std::memcpy(file_key_.data(), key.data(), file_key_.size());
        OPENSSL_cleanse(key.data(), key.size());
        found = true;
        break;
      }
    }
    if (found) break;
  }
  // The header MAC can only be checked once the file key is known, because the MAC key comes from
  // it.
  if (!found) throw AgeError("no identity matched any of the recipients");
  std::string_view key_view(reinterpret_cast<const char*>(file_key_.data()), file_key_.size());
  Key32 mac = hmac_sha256(hkdf_sha256(key_view, "", "header"), header_for_mac_);
  // The comparison runs in constant time. On mismatch the recovered key is wiped and unlocked_
  // stays false, so read_all keeps refusing.
  if (mac_.size() != mac.size() || CRYPTO_memcmp(mac_.data(), mac.data(), mac.size()) != 0) {
    OPENSSL_cleanse(file_key_.data(), file_key_.size());
    throw AgeError("header MAC mismatch");
  }
  unlocked_ = true;
}

std::string Decryptor::read_all() const {
  if (!unlocked_) throw AgeError("file key not unlocked");
  std::string_view payload = file_.substr(payload_at_);
  if (payload.size() < kPayloadNonceSize) throw AgeError("payload nonce is cut short");
  std::string_view key_view(reinterpret_cast<const char*>(file_key_.data()), file_key_.size());
  Key32 payload_key = hkdf_sha256(key_view, payload.substr(0, kPayloadNonceSize), "payload");
  payload = payload.substr(kPayloadNonceSize);
  if (payload.empty()) throw AgeError("payload has no chunks");
  CipherCtx ctx = new_cipher_ctx();
  std::string out;
  out.reserve(payload.size());
  uint64_t counter = 0;
  while (!payload.empty()) {
    // A chunk is last exactly when at most one full sealed chunk (65552 bytes) remains. For
    // example, 65552 + 17 bytes give a non-last first chunk and a last 17-byte chunk holding 1
    // plaintext byte.
    bool last = payload.size() <= kChunkSize + kTagSize;
    std::string_view sealed = payload.substr(0, kChunkSize + kTagSize);
    // A tag-only final chunk is accepted only as the sole chunk, which is how encrypt writes empty
    // plaintext.
    if (last && sealed.size() == kTagSize && counter > 0) {
      throw AgeError("last chunk is empty");
    }
    // The last flag is part of the nonce, so a payload cut at a chunk boundary fails
    // authentication on its new final chunk.
    if (!aead_open(ctx.get(), payload_key, chunk_nonce(counter, last), sealed, out)) {
      OPENSSL_cleanse(payload_key.data(), payload_key.size());
      throw AgeError("chunk " + std::to_string(counter) + " failed authentication");
    }
    payload = payload.substr(sealed.size());
    ++counter;
  }
  OPENSSL_cleanse(payload_key.data(), payload_key.size());
  return out;
}

}  // namespace kestrune::age
