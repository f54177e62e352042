/*
 * Checks and opens WeCom callbacks. Signature parameters come from three headers or, failing
 * those, from an x-wecom-query header. verify_plain_request requires a timestamp within 300 s of
 * now and a matching SHA-1 over the sorted token, timestamp, nonce and body. make_wecom_crypto
 * turns the 43-character EncodingAESKey into 32 key bytes. decrypt_wecom_payload uses them to open
 * an AES-256-CBC payload, check its padding, length field and corp id, and return the UTF-8
 * message.
 */
#include "im_wecom/crypto.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "im_gateway/digest.h"
#include "im_gateway/im_error.h"
#include "im_gateway/provider.h"
#include "types/utf8.h"

namespace kestrune::im_wecom {

// Each constructor keeps the bare detail for diagnostic() and a prefixed text for display.
WeComCryptoError WeComCryptoError::invalid_key(std::string detail) {
  std::string display = "invalid EncodingAESKey: " + detail;
  return {Kind::InvalidKey, std::move(detail), std::move(display)};
}
WeComCryptoError WeComCryptoError::decrypt(std::string detail) {
  std::string display = "decrypt failed: " + detail;
  return {Kind::Decrypt, std::move(detail), std::move(display)};
}
WeComCryptoError WeComCryptoError::base64(std::string detail) {
  std::string display = "base64 decode error: " + detail;
  return {Kind::Base64, std::move(detail), std::move(display)};
}
WeComCryptoError WeComCryptoError::corp_id_mismatch() {
  return {Kind::CorpIdMismatch, {}, "corpid mismatch in decrypted payload"};
}

types::Diag WeComCryptoError::diagnostic() const {
  switch (kind_) {
    case Kind::InvalidKey:
      return types::Diag::tuple("InvalidKey", {types::Diag::text(detail_)});
    case Kind::Decrypt:
      return types::Diag::tuple("Decrypt", {types::Diag::text(detail_)});
    case Kind::Base64:
      return types::Diag::tuple("Base64", {types::Diag::text(detail_)});
    case Kind::CorpIdMismatch:
      break;
  }
  return types::Diag::tuple("CorpIdMismatch");
}

namespace {

// Standard alphabet only: "-", "_" and an inner "=" give -1, which the decoder reports as an
// invalid byte.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte becomes the character of that code ("%XX" first decoded to its
// byte); "+" and a "%" without two hex digits stay as they are.
std::string decode_query_value(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(in[i]);
    // The bound needs both hex digits inside the string, so "%4" or a trailing "%" passes through
    // as literal characters.
    if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      byte = static_cast<unsigned char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
      i += 2;
    }
    // Each byte is taken as a code point from 0 to 255 and written as UTF-8, so "%E4" yields the
    // two bytes C3 A4, not the single byte E4.
    types::append_utf8(out, byte);
  }
  return out;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::optional<std::string> decode_base64_lenient(std::string_view in, std::string* reason) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  size_t end = in.size();
  size_t pads = 0;
  // At most two trailing "=" are stripped; a third stays and fails as an invalid byte.
  while (end > 0 && in[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  if (pads > 0 && (in.size() % 4) != 0) return fail("invalid padding");
  // One leftover character holds only 6 bits, too few for a byte. Lengths of 2 or 3 modulo 4 yield
  // 1 or 2 final bytes, and their spare bits are dropped.
  if (end % 4 == 1) return fail("invalid length");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = base64_value(in[i]);
    if (v < 0) return fail("invalid byte at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::shared_ptr<const WeComCrypto> make_wecom_crypto(std::string token, std::string corp_id,
                                                     std::string_view encoding_aes_key) {
  if (encoding_aes_key.size() != 43) {
    throw WeComCryptoError::invalid_key("expected 43 characters, got " + std::to_string(encoding_aes_key.size()));
  }
  std::string reason;
  // The 43 characters carry 258 bits. The appended "=" makes a padded 44-character input, which
  // decodes to 32 bytes with 2 spare bits dropped.
  auto key = decode_base64_lenient(std::string(encoding_aes_key) + "=", &reason);
  if (!key) throw WeComCryptoError::invalid_key("base64: " + reason);
  if (key->size() != 32) throw WeComCryptoError::invalid_key("expected 32 bytes, got " + std::to_string(key->size()));
  return std::make_shared<const WeComCrypto>(WeComCrypto{std::move(token), std::move(corp_id), std::move(*key)});
}

std::optional<WeComSignatureParams> wecom_signature_params(const HeaderList& headers) {
  auto timestamp = im_gateway::find_header(headers, "X-WeCom-Timestamp");
  auto nonce = im_gateway::find_header(headers, "X-WeCom-Nonce");
  auto signature = im_gateway::find_header(headers, "X-WeCom-Msg-Signature");
  if (timestamp && nonce && signature) {
    // The three headers are used only when all are present; otherwise the query form is tried,
    // never mixed with them.
    return WeComSignatureParams{std::move(*timestamp), std::move(*nonce), std::move(*signature)};
  }
  auto query = im_gateway::find_header(headers, "x-wecom-query");
  if (!query) return std::nullopt;
  std::optional<std::string> ts, nc, sig;
  std::string_view text = *query;
  size_t start = 0;
  for (;;) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    // Every "&"-separated piece needs an "=", so an empty piece, as in "a=1&&b=2" or after a
    // trailing "&", rejects the whole query. A later duplicate key replaces an earlier one, and
    // unknown keys are skipped.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = piece.substr(0, eq);
    if (key == "timestamp") ts = decode_query_value(piece.substr(eq + 1));
    if (key == "nonce") nc = decode_query_value(piece.substr(eq + 1));
    if (key == "msg_signature") sig = decode_query_value(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!ts || !nc || !sig) return std::nullopt;
  return WeComSignatureParams{std::move(*ts), std::move(*nc), std::move(*sig)};
}

bool check_wecom_timestamp(std::string_view timestamp, int64_t now) {
  auto value = im_gateway::parse_signed_decimal(timestamp);
  // A non-decimal timestamp fails; the window is 300 s on either side of now, inclusive.
  return value && im_gateway::within_window(*value, now, 300);
}

std::string wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                            std::string_view data) {
  std::array<std::string_view, 4> parts{token, timestamp, nonce, data};
  // The four strings are sorted bytewise, so the order of the arguments does not change the
  // digest.
  std::sort(parts.begin(), parts.end());
  std::string joined;
  joined.reserve(token.size() + timestamp.size() + nonce.size() + data.size());
  for (auto p : parts) joined.append(p);
  return im_gateway::sha1_hex(joined);
}

bool verify_wecom_signature(std::string_view token, std::string_view signature, std::string_view timestamp,
                            std::string_view nonce, std::string_view encrypt) {
  return im_gateway::constant_time_equals(wecom_signature(token, timestamp, nonce, encrypt), signature);
}

void verify_plain_request(const HeaderList& headers, std::string_view token, std::string_view body, int64_t now) {
  auto params = wecom_signature_params(headers);
  if (!params || !check_wecom_timestamp(params->timestamp, now) ||
      !verify_wecom_signature(token, params->msg_signature, params->timestamp, params->nonce, body)) {
    // Missing parameters, a stale timestamp and a wrong signature all give the same bad_signature,
    // with no detail.
    throw im_gateway::ImError::bad_signature();
  }
}

std::string decrypt_wecom_payload(const WeComCrypto& crypto, std::string_view encrypt) {
  std::string reason;
  auto cipher = decode_base64_lenient(encrypt, &reason);
  if (!cipher) throw WeComCryptoError::base64("base64: " + reason);
  // AES works on 16-byte blocks and the padding is checked by hand below, so an empty or ragged
  // ciphertext is rejected before OpenSSL sees it.
  if (cipher->empty() || cipher->size() % 16 != 0) {
    throw WeComCryptoError::decrypt("ciphertext length " + std::to_string(cipher->size()) + " is not a multiple of 16");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher->size() + 16, '\0');
  int len = 0;
  int total = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(crypto.aes_key.data());
  // The key also serves as the IV: EVP_DecryptInit_ex reads the 16 IV bytes from the start of the
  // same key buffer.
  if (!ctx || crypto.aes_key.size() != 32 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, key) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher->data()), static_cast<int>(cipher->size())) != 1) {
    throw WeComCryptoError::decrypt("aes-256-cbc");
  }
  total = len;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
    throw WeComCryptoError::decrypt("aes-256-cbc");
  }
  total += len;
  plain.resize(static_cast<size_t>(total));

  const auto pad = static_cast<unsigned char>(plain.back());
  // PKCS#7 is checked with a 32-byte block: the last byte gives the count, from 1 to 32, and every
  // one of those bytes must equal it. A final 0x05, for example, needs the last five bytes all to
  // be 0x05.
  if (pad < 1 || pad > 32 || pad > plain.size()) throw WeComCryptoError::decrypt("invalid pkcs7 padding");
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) throw WeComCryptoError::decrypt("invalid pkcs7 padding");
  }
  plain.resize(plain.size() - pad);
  // Past the padding, the layout is 16 skipped bytes, a 4-byte big-endian length at offsets 16 to
  // 19, the message, then the corp id.
  if (plain.size() < 20) throw WeComCryptoError::decrypt("decrypted content too short");
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
  const uint64_t length = (uint64_t{p[16]} << 24) | (uint64_t{p[17]} << 16) | (uint64_t{p[18]} << 8) | uint64_t{p[19]};
  // The length comes from 32 bits, so need cannot overflow; length 5 with a 6-byte corp id needs
  // 31 bytes.
  const uint64_t need = 20 + length + crypto.corp_id.size();
  if (plain.size() < need) {
    throw WeComCryptoError::decrypt("payload too short: need " + std::to_string(need) + ", have " +
                                    std::to_string(plain.size()));
  }
  std::string_view receive_id(plain.data() + 20 + length, crypto.corp_id.size());
  if (receive_id != crypto.corp_id) throw WeComCryptoError::corp_id_mismatch();
  std::string message = plain.substr(20, static_cast<size_t>(length));
  // The message is returned only as valid UTF-8; the error names the offset of the first bad byte.
  if (size_t bad = types::first_invalid_utf8(message); bad != std::string::npos) {
    throw WeComCryptoError::decrypt("utf8: invalid utf-8 sequence at byte " + std::to_string(bad));
  }
  return message;
}

}  // namespace kestrune::im_wecom
