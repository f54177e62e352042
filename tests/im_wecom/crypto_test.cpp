// WeCom signature parameters, timestamp window, signature, and decryption:
// ciphertexts made by the openssl program, and texts encrypted and signed by
// the vendor's crypto package (a pinned npm peer).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "im_gateway/im_error.h"
#include "async/runtime.h"
#include "im_gateway/provider.h"
#include "im_wecom/crypto.h"
#include "im_wecom/provider.h"
#include "providers/node_peer.h"
#include "types/json.h"

using namespace kestrune;
using namespace kestrune::im_wecom;

namespace {

// Runs a shell command through popen and returns all its standard output with trailing newlines
// and spaces removed. It gives an empty string if popen fails and ignores the exit status.
std::string run_program(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Lower-case hex, high nibble first, two digits per byte; for example the byte 0x1f becomes "1f".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// 32 bytes make this an AES-256 key; openssl_encrypt takes its first 16 bytes as the IV.
const std::string kKey(32, '\x5a');  // the AES key of the openssl cases

// `plain` (already a multiple of 16 bytes) through `openssl enc -nopad`, in base64.
std::string openssl_encrypt(const std::string& plain) {
  // The process id in the name keeps parallel test processes from sharing a file. With -nopad,
  // openssl adds no padding, so the padding bytes are exactly those that packed or the test wrote.
  const auto file = std::filesystem::temp_directory_path() / ("wecom-plain-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << plain;
  std::string out = run_program("openssl enc -aes-256-cbc -nopad -K " + hex(kKey) + " -iv " + hex(kKey.substr(0, 16)) +
                                " -in '" + file.string() + "' | base64 -w0");
  std::filesystem::remove(file);
  return out;
}

// 16 random bytes, the length field, the message, the receive id, then
// `pad` bytes of value `pad_value` (PKCS#7 over 32 bytes by default).
std::string packed(const std::string& message, const std::string& receive_id, std::optional<uint32_t> length = {},
                   std::optional<int> pad_override = {}) {
  // Sixteen filler bytes take the place of the random prefix, so decryption has to skip them
  // unread.
  std::string p(16, 'r');
  // The length is written big-endian in four bytes; passing length writes a value that disagrees
  // with the message.
  uint32_t len = length.value_or(static_cast<uint32_t>(message.size()));
  p.push_back(static_cast<char>(len >> 24));
  p.push_back(static_cast<char>(len >> 16));
  p.push_back(static_cast<char>(len >> 8));
  p.push_back(static_cast<char>(len));
  p += message + receive_id;
  // pad is always 1..32: a size already a multiple of 32 gets a full 32-byte run. packed("hello",
  // "wwcorp") is 16+4+5+6 = 31 bytes, so it ends in a single 0x01.
  size_t pad = 32 - p.size() % 32;
  p.append(pad, static_cast<char>(pad_override.value_or(static_cast<int>(pad))));
  return p;
}

// Decrypts with corp id "wwcorp" by default and returns "ok:" plus the text, or the
// WeComCryptoError text, so both outcomes compare as strings.
std::string decrypt_text(const std::string& encrypt, const std::string& corp = "wwcorp") {
  WeComCrypto crypto{"tok", corp, kKey};
  try {
    return "ok:" + decrypt_wecom_payload(crypto, encrypt);
  } catch (const WeComCryptoError& e) {
    return e.what();
  }
}

}  // namespace

TEST(WeComSignatureParams, HeadersOrTheQueryText) {
  // Formats the found timestamp, nonce and signature as "ts,nonce,sig", or "none" when the three
  // cannot be found.
  auto params = [](HeaderList h) {
    auto p = wecom_signature_params(h);
    return p ? p->timestamp + "," + p->nonce + "," + p->msg_signature : std::string("none");
  };
  // Header names match without regard to case. All three must be present, and when they are,
  // x-wecom-query is ignored.
  EXPECT_EQ(params({{"X-WECOM-TIMESTAMP", "1"}, {"x-wecom-nonce", "n"}, {"X-WeCom-Msg-Signature", "s"}}), "1,n,s");
  EXPECT_EQ(params({{"x-wecom-timestamp", "1"}, {"x-wecom-nonce", "n"}}), "none");
  EXPECT_EQ(params({{"x-wecom-timestamp", "1"},
                    {"x-wecom-nonce", "n"},
                    {"x-wecom-msg-signature", "s"},
                    {"x-wecom-query", "timestamp=9&nonce=9&msg_signature=9"}}),
            "1,n,s");
  struct Case {
    std::string query;
    std::string result;
  };
  // Only well-formed %XX escapes are decoded; '+' stays literal and broken escapes stay verbatim.
  // The lone byte E9 comes out as C3 A9. A trailing '&' or a part without '=' refuses the whole
  // query; a repeated key keeps its last value and unknown keys are skipped. Keys match
  // case-sensitively and are not percent-decoded.
  for (const auto& c : std::vector<Case>{
           {"timestamp=1&nonce=n%41&msg_signature=s", "1,nA,s"},
           {"timestamp=1&nonce=a+b&msg_signature=s", "1,a+b,s"},
           {"timestamp=1&nonce=%4&msg_signature=s", "1,%4,s"},
           {"timestamp=1&nonce=%zz1&msg_signature=s", "1,%zz1,s"},
           {"timestamp=1&nonce=%E9&msg_signature=s", "1,\xc3\xa9,s"},
           {"timestamp=1&nonce=n&msg_signature=s&", "none"},
           {"timestamp=1&nonce=n&word&msg_signature=s", "none"},
           {"timestamp=1&timestamp=2&nonce=n&msg_signature=s&other=x", "2,n,s"},
           {"Timestamp=1&nonce=n&msg_signature=s", "none"},
           {"timestamp=1&nonce=n&msg%5Fsignature=s", "none"},
       }) {
    EXPECT_EQ(params({{"x-wecom-query", c.query}}), c.result) << c.query;
  }
  EXPECT_EQ(params({}), "none");
}

TEST(WeComSignature, WindowSortingAndCompare) {
  const int64_t now = 1700000000;
  struct Case {
    std::string ts;
    bool ok;
  };
  // The window is ±300 s inclusive around now. A leading '+' is accepted, while empty, a lone '-',
  // a leading space, a fraction, a value beyond int64 and INT64_MIN are refused.
  for (const auto& c : std::vector<Case>{{std::to_string(now - 300), true},
                                         {std::to_string(now + 300), true},
                                         {std::to_string(now - 301), false},
                                         {std::to_string(now + 301), false},
                                         {"+" + std::to_string(now), true},
                                         {"", false},
                                         {"-", false},
                                         {" " + std::to_string(now), false},
                                         {"1700000000.0", false},
                                         {"99999999999999999999", false},
                                         {"-9223372036854775808", false}}) {
    EXPECT_EQ(check_wecom_timestamp(c.ts, now), c.ok) << c.ts;
  }
  // Sorted before joining: swapping two values keeps the signature.
  EXPECT_EQ(wecom_signature("tok", "123", "abc", "data"), wecom_signature("tok", "abc", "123", "data"));
  // Token, timestamp, nonce and data sorted as strings ("123" < "abc" < "data" < "tok"), joined
  // with no separator, then SHA-1 in lower-case hex.
  const std::string sorted_join = run_program("printf '%s' '123abcdatatok' | sha1sum | cut -d' ' -f1");
  EXPECT_EQ(wecom_signature("tok", "123", "abc", "data"), sorted_join);
  std::string upper = sorted_join;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_wecom_signature("tok", sorted_join, "123", "abc", "data"));
  // Comparison is exact: upper-case hex or one trailing space fails.
  EXPECT_FALSE(verify_wecom_signature("tok", upper, "123", "abc", "data"));
  EXPECT_FALSE(verify_wecom_signature("tok", sorted_join + " ", "123", "abc", "data"));
}

TEST(WeComDecrypt, OpensslCiphertextsGiveTheTexts) {
  // "hello" with the matching corp id; the 0x01 pad from packed is removed before the fields are
  // read.
  const std::string good = openssl_encrypt(packed("hello", "wwcorp"));
  EXPECT_EQ(decrypt_text(good), "ok:hello");
  // Padding optional.
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_EQ(decrypt_text(unpadded), "ok:hello");
  // Bytes after the corp id do not cause a refusal: "wwcorp-extra" decrypts.
  EXPECT_EQ(decrypt_text(openssl_encrypt(packed("hello", "wwcorp-extra"))), "ok:hello");

  std::string full_pad = std::string(16, 'r') + std::string("\0\0\0\0", 4) + "wwcorp";  // 26 bytes
  full_pad.append(6, '\x06');
  full_pad.append(32, '\x20');  // pad value 32 over a run of 32
  // 64 bytes; the final 32-byte run of 32 is removed, leaving length 0 and "wwcorp" followed by
  // six 0x06 bytes as the receive id, so the text is empty.
  EXPECT_EQ(decrypt_text(openssl_encrypt(full_pad)), "ok:");

  struct Case {
    std::string what;
    std::string plain;
    std::string error;
  };
  // 19 filler bytes and a 13-byte pad make 32; unpadded, 19 bytes are too few for the 16-byte
  // prefix plus the 4-byte length.
  std::string nineteen(19, 'r');
  nineteen.append(13, '\x0d');
  // The single pad byte is set to 0, which is never a valid pad.
  std::string zero_pad = packed("hello", "wwcorp");
  zero_pad.back() = '\0';
  // 16+4+5+1 = 26 bytes and a run of six 0x06; one changed byte inside the run breaks it.
  std::string mixed_run = packed("hello", "w");  // 26 bytes, then a run of 6
  mixed_run[mixed_run.size() - 2] = 'x';
  const std::vector<Case> cases = {
      {"pad 0", zero_pad, "decrypt failed: invalid pkcs7 padding"},
      {"pad 33", packed("hello", "wwcorp", {}, 33), "decrypt failed: invalid pkcs7 padding"},
      {"run not equal", mixed_run, "decrypt failed: invalid pkcs7 padding"},
      {"too short", nineteen, "decrypt failed: decrypted content too short"},
      {"length field too big", packed("hello", "wwcorp", 1000), "decrypt failed: payload too short: need 1026, have 31"},
      {"foreign corp id", packed("hello", "wwcorx"), "corpid mismatch in decrypted payload"},
      {"not utf-8", packed("\xff\xfe", "wwcorp"), "decrypt failed: utf8: "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.plain.size() % 16, 0u) << c.what;
    std::string got = decrypt_text(openssl_encrypt(c.plain));
    // Matched as a prefix, so the variable tails of the UTF-8 and decoder errors do not matter.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.what << ": " << got;
  }
  // A pad larger than the plaintext: 32 bytes that all read 0x40.
  EXPECT_EQ(decrypt_text(openssl_encrypt(std::string(32, '\x40'))), "decrypt failed: invalid pkcs7 padding");

  // Zero-filled ciphertexts of 0, 15 and 17 bytes all fail the block-length check before
  // decryption; 0 shows that empty input is refused too.
  for (size_t n : {0u, 15u, 17u}) {
    std::string b64 = run_program("head -c " + std::to_string(n) + " /dev/zero | base64 -w0");
    EXPECT_EQ(decrypt_text(b64), "decrypt failed: ciphertext length " + std::to_string(n) + " is not a multiple of 16");
  }
  // '$' is outside the base64 alphabet, so decoding fails before any length check.
  EXPECT_EQ(decrypt_text("ab$d").rfind("base64 decode error: base64: ", 0), 0u);
}

TEST(WeComDecrypt, TextsOfTheVendorsPackageDecryptAndTheirSignaturesMatch) {
  // The fixed seed makes the 43-character keys and the corp ids the same on every run.
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  types::Json cases = types::Json::array();
  // The texts include an empty one and a 4096-byte one, which spans many blocks.
  const std::vector<std::string> texts = {"plain ascii", "中文消息，带标点。", "", std::string(4096, 'x')};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string key;
    for (int k = 0; k < 43; ++k) key.push_back(alphabet[rng() % alphabet.size()]);
    types::Json c = types::Json::object();
    c["key"] = key;
    c["corp"] = "ww" + std::to_string(rng());
    c["token"] = "tok" + std::to_string(i);
    c["timestamp"] = "1700000000";
    c["nonce"] = "n" + std::to_string(i);
    c["text"] = texts[i];
    cases.push_back(c);
  }
  // The peer answers with one object per case carrying encrypt and signature along with the
  // inputs, so each entry checks itself.
  const std::string out = providers_test::run_node_peer("wecom-crypto", "encrypt_cases.mjs", {}, types::to_json_text(cases));
  ASSERT_FALSE(out.empty());
  const types::Json encrypted = types::parse_json(out);
  ASSERT_EQ(encrypted.size(), texts.size());
  for (const auto& c : encrypted) {
    auto crypto = make_wecom_crypto(c["token"].get<std::string>(), c["corp"].get<std::string>(),
                                    c["key"].get<std::string>());
    EXPECT_EQ(decrypt_wecom_payload(*crypto, c["encrypt"].get<std::string>()), c["text"].get<std::string>());
    EXPECT_EQ(wecom_signature(c["token"].get<std::string>(), c["timestamp"].get<std::string>(),
                              c["nonce"].get<std::string>(), c["encrypt"].get<std::string>()),
              c["signature"].get<std::string>());
    // Another corp id is refused.
    WeComCrypto other = *crypto;
    other.corp_id = "ww-other";
    EXPECT_THROW(decrypt_wecom_payload(other, c["encrypt"].get<std::string>()), WeComCryptoError);
  }
  // A key shorter than 43 characters, or 43 with a character outside base64, is refused when the
  // crypto is built.
  EXPECT_THROW(make_wecom_crypto("t", "c", "short"), WeComCryptoError);
  EXPECT_THROW(make_wecom_crypto("t", "c", std::string(42, 'A') + "$"), WeComCryptoError);
}

TEST(WeComDecrypt, AProviderWithCryptoAcceptsTheVendorsSignedCallback) {
  const std::string key = "Kq3Vb0pLz9Xy8Wt7Us6Rr5Qq4Pp3Oo2Nn1Mm0Ll9Kk7";
  const std::string xml =
      "<xml><ToUserName><![CDATA[wwcorp9]]></ToUserName><FromUserName><![CDATA[zhang]]></FromUserName>"
      "<MsgType><![CDATA[text]]></MsgType><Content><![CDATA[你好]]></Content><MsgId>77</MsgId></xml>";
  // The current time, because this provider uses its default clock, which must see the timestamp
  // inside the window.
  const std::string ts = std::to_string(im_gateway::unix_now_secs());
  types::Json c = types::Json::object();
  c["key"] = key;
  c["corp"] = "wwcorp9";
  c["token"] = "cb-token";
  c["timestamp"] = ts;
  c["nonce"] = "nn";
  c["text"] = xml;
  types::Json cases = types::Json::array();
  cases.push_back(c);
  const types::Json out =
      types::parse_json(providers_test::run_node_peer("wecom-crypto", "encrypt_cases.mjs", {}, types::to_json_text(cases)));
  const std::string encrypt = out[0]["encrypt"].get<std::string>();
  const std::string signature = out[0]["signature"].get<std::string>();

  // The plain token differs from the crypto token, so a pass shows that encrypted deliveries are
  // checked with the crypto token.
  WeComProvider provider("plain-token", nullptr);
  provider.with_crypto(make_wecom_crypto("cb-token", "wwcorp9", key));
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  // The query lists msg_signature first, so parameter order does not matter; the envelope carries
  // only ToUserName and Encrypt, and the message fields come from the decrypted XML.
  im_gateway::WebhookRequest request{
      {{"x-wecom-query", "msg_signature=" + signature + "&timestamp=" + ts + "&nonce=nn"}},
      "<xml><ToUserName><![CDATA[wwcorp9]]></ToUserName><Encrypt><![CDATA[" + encrypt + "]]></Encrypt></xml>"};
  auto outcome = rt.run(provider.parse_im_webhook(request));
  const auto& m = std::get<im_gateway::InboundMessage>(outcome);
  // The conversation id is "wecom:" + ToUserName + "|" + FromUserName, and event_id is the MsgId.
  EXPECT_EQ(m.conversation_id, "wecom:wwcorp9|zhang");
  EXPECT_EQ(m.text, "你好");
  EXPECT_EQ(m.event_id, "77");

  // A correct signature over another Encrypt text is refused.
  request.headers[0].second = "msg_signature=" + wecom_signature("cb-token", ts, "nn", "other") + "&timestamp=" + ts +
                              "&nonce=nn";
  try {
    rt.run(provider.parse_im_webhook(request));
    ADD_FAILURE() << "accepted";
  } catch (const im_gateway::ImError& e) {
    EXPECT_EQ(e.kind(), im_gateway::ImError::Kind::BadSignature);
  }
}
