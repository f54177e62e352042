// The IM webhook adapters with the input as a correctly signed delivery, so
// their body readers are reached: Feishu and DingTalk JSON, WeCom XML in
// the clear, and WeCom's encrypted envelope (the input encrypted with the
// application's key and wrapped in the callback XML). Byte 0 picks the
// adapter; for the envelope, byte 1 whether the length field inside tells
// the truth. The raw envelope text and XML also go to the readers directly.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_async.h"
#include "fuzz_check.h"
#include "im_dingtalk/provider.h"
#include "im_feishu/provider.h"
#include "im_gateway/digest.h"
#include "im_gateway/im_error.h"
#include "im_gateway/provider.h"
#include "im_wecom/crypto.h"
#include "im_wecom/provider.h"
#include "types/base64.h"

using namespace kestrune;

namespace {

// kTimestamp is kNow as text, and now() is each provider's clock, so every signed timestamp equals
// the providers' current time.
constexpr int64_t kNow = 1760000000;
constexpr std::string_view kTimestamp = "1760000000";
constexpr std::string_view kNonce = "n0nce";

int64_t now() { return kNow; }

// Built once with the same arguments as the envelope provider's crypto, so encrypt() writes what
// that provider decrypts.
const im_wecom::WeComCrypto& crypto() {
  static const auto c = im_wecom::make_wecom_crypto("crypto-token", "wwcorp", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
  return *c;
}

// WeCom's envelope around `message`: 16 random bytes, the length, the
// message, the receive id, padded to 32 bytes, AES-256-CBC, base64.
std::string encrypt(std::string_view message, uint32_t length) {
  // A fixed 16-byte prefix, so one input always encrypts to the same text.
  std::string plain(16, 'r');
  // The length as four big-endian bytes: 300 gives 00 00 01 2C.
  for (int shift : {24, 16, 8, 0}) plain += static_cast<char>(length >> shift);
  plain += message;
  plain += crypto().corp_id;
  // pad is 1 to 32, never 0: 70 bytes get 26 bytes of value 26, and 64 bytes get a full block of
  // 32.
  const size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  // Padding is turned off below and plain is a multiple of 16, so the cipher text is exactly as
  // long as plain.
  std::string cipher(plain.size(), '\0');
  // The key doubles as the IV; AES-256-CBC reads 32 key bytes and 16 IV bytes from it, so aes_key
  // must hold at least 32.
  const auto* key = reinterpret_cast<const unsigned char*>(crypto().aes_key.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Only Update is called: with padding off and whole blocks, it writes every block and Final
  // would add nothing.
  fuzz_check(ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, key) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                 EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                   reinterpret_cast<const unsigned char*>(plain.data()),
                                   static_cast<int>(plain.size())) == 1,
             "encrypting the envelope failed");
  EVP_CIPHER_CTX_free(ctx);
  return types::encode_base64(cipher, types::Base64Alphabet::Standard, types::Base64Padding::Canonical);
}

// Runs the parse to completion; an ImError is an accepted refusal, while any other exception
// reaches the fuzzer as a fault.
void parse(im_gateway::ImProvider& provider, im_gateway::WebhookRequest request) {
  try {
    (void)fuzz_run(provider.parse_im_webhook(request));
  } catch (const im_gateway::ImError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 picks the adapter and byte 1 is read only by the envelope case; the body starts at byte
  // 2.
  if (size < 2) return 0;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  im_gateway::WebhookRequest request;
  switch (data[0] % 4) {
    case 0: {
      // Signed over timestamp, nonce, token and body, so a bad signature never stops the input
      // before the body reader.
      static im_feishu::FeishuProvider feishu("verify-token", nullptr, &now);
      std::string signed_text = std::string(kTimestamp) + std::string(kNonce) + "verify-token" + body;
      request.headers = {{"x-lark-request-timestamp", std::string(kTimestamp)},
                         {"x-lark-request-nonce", std::string(kNonce)},
                         {"x-lark-signature", im_gateway::sha256_hex(signed_text)}};
      request.body = std::move(body);
      parse(feishu, std::move(request));
      break;
    }
    case 1: {
      static im_dingtalk::DingTalkProvider dingtalk("app-secret", nullptr, &now);
      // The timestamp in milliseconds; this signature covers timestamp and secret but not the
      // body.
      std::string millis = std::string(kTimestamp) + "000";
      request.headers = {{"x-dingtalk-timestamp", millis},
                         {"x-dingtalk-sign", im_dingtalk::dingtalk_signature(millis, "app-secret")}};
      request.body = std::move(body);
      parse(dingtalk, std::move(request));
      break;
    }
    case 2: {
      static im_wecom::WeComProvider wecom("plain-token", nullptr, &now);
      request.headers = {{"x-wecom-timestamp", std::string(kTimestamp)},
                         {"x-wecom-nonce", std::string(kNonce)},
                         {"x-wecom-msg-signature", im_wecom::wecom_signature("plain-token", kTimestamp, kNonce, body)}};
      request.body = std::move(body);
      parse(wecom, std::move(request));
      break;
    }
    default: {
      // Same token as the clear-text WeCom provider, plus crypto, built once.
      static const auto wecom = [] {
        auto p = std::make_unique<im_wecom::WeComProvider>("plain-token", nullptr, &now);
        p->with_crypto(
            im_wecom::make_wecom_crypto("crypto-token", "wwcorp", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"));
        return p;
      }();
      // Odd byte 1 states the true length; even byte 1 states data[1]*7, e.g. 4 gives 28 whatever
      // the body's size, and 0 gives 0.
      const uint32_t length = data[1] & 1 ? static_cast<uint32_t>(body.size()) : data[1] * 7u;
      std::string encrypted = encrypt(body, length);
      request.headers = {
          {"x-wecom-timestamp", std::string(kTimestamp)},
          {"x-wecom-nonce", std::string(kNonce)},
          {"x-wecom-msg-signature", im_wecom::wecom_signature("crypto-token", kTimestamp, kNonce, encrypted)}};
      // Base64 has no ']' or '>', so the cipher text cannot end the CDATA section early.
      request.body = "<xml><ToUserName><![CDATA[wwcorp]]></ToUserName><Encrypt><![CDATA[" + encrypted +
                     "]]></Encrypt></xml>";
      parse(*wecom, std::move(request));
      break;
    }
  }
  // The readers on the raw text.
  std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
  // The raw bytes as XML, not wrapped by any adapter.
  try {
    (void)im_wecom::read_wecom_xml(raw);
  } catch (const im_gateway::ImError&) {
  }
  // The raw bytes as an envelope for crypto(); only its own crypto error is accepted.
  try {
    (void)im_wecom::decrypt_wecom_payload(crypto(), raw);
  } catch (const im_wecom::WeComCryptoError&) {
  }
  return 0;
}
