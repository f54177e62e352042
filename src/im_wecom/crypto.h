// WeCom callback checks and message crypto: where the signature parameters
// come from, the timestamp window, the SHA-1 signature over the sorted
// texts, and the AES-256-CBC decryption of an `Encrypt` text (16 random
// bytes, a 4-byte big-endian length, the message, the receive id). Pure
// functions; the caller passes the time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"

namespace kestrune::im_wecom {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WeComSignatureParams {
  std::string timestamp;
  std::string nonce;
  std::string msg_signature;
};

// Display texts: "invalid EncodingAESKey: {}", "decrypt failed: {}",
// "base64 decode error: {}", "corpid mismatch in decrypted payload".
class WeComCryptoError : public types::Error {
 public:
  enum class Kind { InvalidKey, Decrypt, Base64, CorpIdMismatch };
  static WeComCryptoError invalid_key(std::string detail);
  static WeComCryptoError decrypt(std::string detail);
  static WeComCryptoError base64(std::string detail);
  static WeComCryptoError corp_id_mismatch();
  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  WeComCryptoError(Kind kind, std::string detail, std::string display)
      : types::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Immutable; shared read-only by every request.
struct WeComCrypto {
  std::string token;    // the signature token of encrypted deliveries
  std::string corp_id;  // the expected receive id
  std::string aes_key;  // exactly 32 bytes
};

// The crypto of an application: the console's 43-character EncodingAESKey,
// with "=" appended, decodes (standard base64) to the 32-byte key. Anything
// else throws WeComCryptoError::invalid_key.
std::shared_ptr<const WeComCrypto> make_wecom_crypto(std::string token, std::string corp_id,
                                                     std::string_view encoding_aes_key);

// The X-WeCom-Timestamp / -Nonce / -Msg-Signature headers when all three
// are present, else the three keys of the query text in `x-wecom-query`.
std::optional<WeComSignatureParams> wecom_signature_params(const HeaderList& headers);
// A signed 64-bit decimal within 300 s of `now`.
bool check_wecom_timestamp(std::string_view timestamp, int64_t now);
// 40 lower-case hex digits: SHA-1 of the four texts sorted and joined.
std::string wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                            std::string_view data);
// Constant-time, case-sensitive.
bool verify_wecom_signature(std::string_view token, std::string_view signature, std::string_view timestamp,
                            std::string_view nonce, std::string_view encrypt);
// The whole check of a plain delivery; throws ImError::bad_signature.
void verify_plain_request(const HeaderList& headers, std::string_view token, std::string_view body, int64_t now);
// The message inside `encrypt`; throws WeComCryptoError.
std::string decrypt_wecom_payload(const WeComCrypto& crypto, std::string_view encrypt);

// Standard-alphabet base64 with the "=" padding optional and leftover bits
// ignored; none on a bad character or length.
std::optional<std::string> decode_base64_lenient(std::string_view in, std::string* reason = nullptr);

}  // namespace kestrune::im_wecom
