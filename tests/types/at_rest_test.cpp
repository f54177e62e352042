/*
 * Tests at-rest encryption of stored secrets. It covers parsing a 32-byte key from base64url text,
 * loading the current and previous keys into a KeyRing from an environment, sealing text into a
 * "ksenc1:" envelope and opening it again, and the AtRestError kind and text for each failure. The
 * envelope body the tests assume is a version byte, a 12-byte nonce, then the ciphertext and a
 * 16-byte tag. body_of and envelope_of take envelopes apart and rebuild them, so cases can cut or
 * flip single bytes. The last case checks compatibility with Python's cryptography module and is
 * skipped when that module is unavailable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "types/at_rest.h"

using namespace kestrune::types;

namespace {

// 32 bytes 0x00..0x1f, and 31 x 0xa5 then 0xfb.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// A second valid key, used as the new current key in rotation and as the previous key elsewhere.
constexpr const char* kKeyB = "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpfs";

// The bytes kKeyA stands for, built directly, so parsed keys can be compared with a known value.
AtRestKey key_a() {
  AtRestKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Each text is parsed under its own variable name, so a bad previous key would be reported as the
// previous variable. Without a second argument the ring has no previous key.
KeyRing ring(const char* current, const char* previous = nullptr) {
  std::optional<AtRestKey> prev;
  if (previous != nullptr) prev = parse_at_rest_key(previous, kAtRestKeyPrevEnv);
  return KeyRing(parse_at_rest_key(current, kAtRestKeyEnv), prev);
}

// A missing name gives nullopt, so an unset variable and one set to an empty string stay distinct.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs `fn` and returns the AtRestError it throws.
template <typename F>
AtRestError error_of(F&& fn) {
  try {
    fn();
  } catch (const AtRestError& e) {
    return e;
  }
  // Reached only when fn returns normally. The failure is recorded, and key_missing is returned
  // just so the caller has a value to inspect.
  ADD_FAILURE() << "no AtRestError thrown";
  return AtRestError::key_missing();
}

// The test's own unpadded base64url, so that envelopes can be taken apart
// and rebuilt byte by byte.
std::string b64url(const std::string& bytes) {
  // Each byte adds 8 bits to acc, and whenever 6 or more are queued the top 6 become one
  // character. The 2 or 4 bits left at the end are shifted up with zero fill, and no '=' is added.
  // One byte gives 2 characters, two bytes give 3, and three bytes give 4.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Reverses b64url for the part after the prefix. Each character adds 6 bits, a byte is emitted
// whenever 8 are queued, and the leftover padding bits are dropped. Any character outside the
// alphabet counts as 63, so only well-formed envelopes decode to their real bytes.
std::string body_of(const std::string& envelope) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : envelope.substr(kAtRestPrefix.size())) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string envelope_of(const std::string& body) { return std::string(kAtRestPrefix) + b64url(body); }

}  // namespace

// Accepted forms are unpadded text, one trailing '=', and surrounding whitespace, including the
// no-break and ideographic spaces. Each must give exactly key_a().
TEST(AtRestKeyText, AcceptedForms) {
  const std::string unpadded = kKeyA;
  for (const std::string& text : {unpadded, unpadded + "=", "  " + unpadded + "\n", "\t" + unpadded + "= \r\n",
                                  "\u00A0" + unpadded + "\u3000"}) {
    EXPECT_EQ(parse_at_rest_key(text, kAtRestKeyEnv), key_a()) << text;
  }
}

// Every rejected text gives MalformedKey for the variable passed in. Errors from the decoder carry
// its own wording after a fixed prefix. Length errors give the exact decoded byte count. In the
// trailing-bits case, the 43rd character carries 2 spare bits, and "9" makes them non-zero.
TEST(AtRestKeyText, RejectedForms) {
  const std::string a = kKeyA;
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the whole display text, or its beginning when it ends in ": "
  } cases[] = {
      {"standard alphabet", "++++++++++++++++++++++++++++++++++++++++//8",
       "encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: "},
      {"standard alphabet padded", "++++++++++++++++++++++++++++++++++++++++//8=",
       "encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: "},
      {"two padding characters", a + "==", "encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: "},
      {"padding inside", a.substr(0, 20) + "=" + a.substr(21),
       "encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: "},
      {"non-zero trailing bits", a.substr(0, 42) + "9",
       "encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: "},
      {"impossible length", a + "AA", "encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: "},
      {"sixteen bytes", "AAECAwQFBgcICQoLDA0ODw",
       "encryption key KESTRUNE_AT_REST_KEY is malformed: expected 32 bytes after decode, got 16"},
      {"sixteen bytes padded", "AAECAwQFBgcICQoLDA0ODw==",
       "encryption key KESTRUNE_AT_REST_KEY is malformed: expected 32 bytes after decode, got 16"},
      {"thirty-three bytes", a + "A",
       "encryption key KESTRUNE_AT_REST_KEY is malformed: expected 32 bytes after decode, got 33"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&] { parse_at_rest_key(c.text, kAtRestKeyEnv); });
    EXPECT_EQ(e.kind(), AtRestError::Kind::MalformedKey) << c.name;
    EXPECT_EQ(e.variable(), "KESTRUNE_AT_REST_KEY") << c.name;
    std::string what = e.what();
    // A message ending in ": " marks wording taken from the decoder, which may vary. Only the
    // prefix is compared, and the full text must be longer than it.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(what.starts_with(c.message)) << c.name << ": " << what;
      EXPECT_GT(what.size(), c.message.size()) << c.name << ": the decoder's text follows";
    } else {
      EXPECT_EQ(what, c.message) << c.name;
    }
    // No piece of the key text reaches the message.
    EXPECT_EQ(what.find(c.text.substr(0, 8)), std::string::npos) << c.name << ": " << what;
  }
  // debug() shows the kind with the quoted variable and detail, without the display prefix.
  EXPECT_EQ(error_of([] { parse_at_rest_key("AAECAwQFBgcICQoLDA0ODw", kAtRestKeyEnv); }).debug(),
            R"(MalformedKey("KESTRUNE_AT_REST_KEY", "expected 32 bytes after decode, got 16"))");
}

// The lookup is a fake environment, so no process state is touched. There is no ring when the
// current key is unset, blank or not UTF-8, and the previous key is then ignored even if valid. A
// blank or non-UTF-8 previous key gives a ring with no previous key.
TEST(KeyRingLoading, FromEnvironment) {
  const std::string cur(kAtRestKeyEnv), prev(kAtRestKeyPrevEnv);
  // No ring: current unset (previous ignored), blank, or not UTF-8.
  EXPECT_FALSE(load_key_ring(cur, prev, env_of({{prev, kKeyB}})));
  EXPECT_FALSE(load_key_ring(cur, prev, env_of({{cur, " \t\n"}, {prev, kKeyB}})));
  EXPECT_FALSE(load_key_ring(cur, prev, env_of({{cur, "\xFF" + std::string(kKeyA)}})));
  // Current only, with a blank or non-UTF-8 previous.
  for (const std::string& p : {std::string("   "), std::string("\xC0\xAF")}) {
    auto r = load_key_ring(cur, prev, env_of({{cur, kKeyA}, {prev, p}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->current(), key_a());
    EXPECT_FALSE(r->previous());
  }
  // A trailing newline on the previous key is accepted, as key parsing trims whitespace.
  auto both = load_key_ring(cur, prev, env_of({{cur, kKeyB}, {prev, std::string(kKeyA) + "\n"}}));
  ASSERT_TRUE(both && both->previous());
  EXPECT_EQ(*both->previous(), key_a());

  // Both values are malformed and the error names the current variable, so the current key is
  // checked first.
  auto bad_current = error_of([&] { load_key_ring(cur, prev, env_of({{cur, "short"}, {prev, "also bad"}})); });
  EXPECT_EQ(bad_current.variable(), "KESTRUNE_AT_REST_KEY");
  auto bad_previous = error_of([&] { load_key_ring(cur, prev, env_of({{cur, kKeyA}, {prev, "AAECAwQFBgcICQoLDA0ODw"}})); });
  EXPECT_EQ(std::string(bad_previous.what()),
            "encryption key KESTRUNE_AT_REST_KEY_PREV is malformed: expected 32 bytes after decode, got 16");
}

// Uses variable names of its own, so any real key in the test environment is left alone. Both
// variables are unset again before the assertions, so a failed assertion cannot leave them set.
TEST(KeyRingLoading, ReadsTheProcessEnvironment) {
  const char* cur = "KESTRUNE_GUARDS_TEST_KEY";
  const char* prev = "KESTRUNE_GUARDS_TEST_KEY_PREV";
  ::unsetenv(cur);
  ::setenv(prev, kKeyB, 1);
  EXPECT_FALSE(load_key_ring_from_env(cur, prev));
  ::setenv(cur, kKeyA, 1);
  auto r = load_key_ring_from_env(cur, prev);
  ::unsetenv(cur);
  ::unsetenv(prev);
  ASSERT_TRUE(r && r->previous());
  EXPECT_EQ(r->current(), key_a());
}

TEST(AtRestEnvelope, SealsAndOpens) {
  KeyRing r = ring(kKeyA);
  for (const std::string& text : {std::string("x"), std::string("sk-live-0123456789"), std::string("\u00e9\u20ac"),
                                  std::string(1000, 'q')}) {
    auto sealed = encrypt_at_rest(&r, text);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(is_at_rest_envelope(*sealed));
    // 7 characters of prefix, then the unpadded base64url of n + 29 bytes.
    size_t n = text.size() + 29;
    // Each body is 1 version byte, 12 nonce bytes and a 16-byte tag around the text. For "x", n is
    // 30, giving 40 characters plus 7 for the prefix, 47 in all. For 1000 bytes, n is 1029, and
    // 1029/3*4 is 1372, so the envelope has 1379 characters.
    EXPECT_EQ(sealed->size(), 7 + n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1)) << text;
    // A short text can turn up in random base64 by chance; a long one cannot.
    if (text.size() >= 8) {
      EXPECT_EQ(sealed->find(text), std::string::npos);
    }
    EXPECT_EQ(decrypt_at_rest(r, *sealed), text);
  }
  auto first = encrypt_at_rest(&r, "same");
  auto second = encrypt_at_rest(&r, "same");
  // Sealing the same text twice gives different envelopes, and each still opens.
  EXPECT_NE(first, second);
  EXPECT_EQ(decrypt_at_rest(r, *second), "same");
}

// A missing value stays missing. An empty string stays empty. Text already carrying the prefix is
// not sealed again. With no ring, whether an empty optional or a null pointer, text passes through
// in the clear.
TEST(AtRestEnvelope, PassesThroughWhatItDoesNotSeal) {
  std::optional<KeyRing> r = ring(kKeyA);
  std::optional<KeyRing> none;
  EXPECT_EQ(encrypt_at_rest(r, std::nullopt), std::nullopt);
  EXPECT_EQ(encrypt_at_rest(r, ""), "");
  EXPECT_EQ(encrypt_at_rest(r, "ksenc1:whatever"), "ksenc1:whatever");
  EXPECT_EQ(encrypt_at_rest(none, "clear"), "clear");
  EXPECT_EQ(encrypt_at_rest(nullptr, "clear"), "clear");
}

// A ring with a previous key opens envelopes sealed under that key, but seals only with its
// current key. Once the previous key is dropped, old envelopes fail with the single text that
// covers every key tried.
TEST(AtRestEnvelope, RotationThroughThePreviousKey) {
  KeyRing old_ring = ring(kKeyA);
  std::string sealed = *encrypt_at_rest(&old_ring, "provider-key");
  KeyRing rotated = ring(kKeyB, kKeyA);
  EXPECT_EQ(decrypt_at_rest(rotated, sealed), "provider-key");
  // New values use the new key only.
  std::string resealed = *encrypt_at_rest(&rotated, "provider-key");
  EXPECT_EQ(error_of([&] { decrypt_at_rest(old_ring, resealed); }).kind(), AtRestError::Kind::DecryptFailed);
  KeyRing dropped = ring(kKeyB);
  auto e = error_of([&] { decrypt_at_rest(dropped, sealed); });
  EXPECT_EQ(e.kind(), AtRestError::Kind::DecryptFailed);
  EXPECT_EQ(std::string(e.what()), "ciphertext decryption failed against every available key");
}

// v2 changes only the version byte. Fewer than 13 body bytes, the version byte plus the nonce, is
// a malformed envelope, and so is a wrong version byte or a missing prefix. From 13 bytes on,
// including a cut-off tag, the body reaches decryption and fails as DecryptFailed.
TEST(AtRestEnvelope, MalformedEnvelopes) {
  KeyRing r = ring(kKeyA);
  std::string good = body_of(*encrypt_at_rest(&r, "secret"));
  std::string v2 = good;
  v2[0] = 2;
  struct Case {
    const char* name;
    std::string stored;
    AtRestError::Kind kind;
    std::string message;
  } cases[] = {
      {"prefix alone", "ksenc1:", AtRestError::Kind::MalformedEnvelope,
       "ciphertext envelope is malformed: ciphertext shorter than header"},
      {"twelve bytes", envelope_of(good.substr(0, 12)), AtRestError::Kind::MalformedEnvelope,
       "ciphertext envelope is malformed: ciphertext shorter than header"},
      {"version two", envelope_of(v2), AtRestError::Kind::MalformedEnvelope,
       "ciphertext envelope is malformed: unknown envelope version byte"},
      {"thirteen bytes", envelope_of(good.substr(0, 13)), AtRestError::Kind::DecryptFailed,
       "ciphertext decryption failed against every available key"},
      {"twenty-eight bytes", envelope_of(good.substr(0, 28)), AtRestError::Kind::DecryptFailed,
       "ciphertext decryption failed against every available key"},
      {"truncated tag", envelope_of(good.substr(0, good.size() - 1)), AtRestError::Kind::DecryptFailed,
       "ciphertext decryption failed against every available key"},
      {"no prefix", b64url(good), AtRestError::Kind::MalformedEnvelope,
       "ciphertext envelope is malformed: missing ksenc1: prefix"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&] { decrypt_at_rest(r, c.stored); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(e.what()), c.message) << c.name;
  }

  // Bodies that are not unpadded base64url fail with the decoder's own text.
  std::string text = envelope_of(good);
  // These fail in the decoder and get the EnvelopeDecode kind rather than the malformed-envelope
  // text. The cases are padding, the standard '+' character, padding inside the body, and "AA",
  // which turns the 47 characters of a sealed "secret" into 49, a length base64 cannot have.
  for (const std::string& bad : {text + "=", text + "==", text.substr(0, 20) + "+" + text.substr(21),
                                 text.substr(0, 20) + "=" + text.substr(21), text + "AA"}) {
    auto e = error_of([&] { decrypt_at_rest(r, bad); });
    EXPECT_EQ(e.kind(), AtRestError::Kind::EnvelopeDecode) << bad;
    EXPECT_FALSE(std::string(e.what()).starts_with("ciphertext envelope is malformed")) << e.what();
  }
  // Non-zero trailing bits: 35 envelope bytes leave 2 spare bits in the last character.
  std::string odd = envelope_of(body_of(*encrypt_at_rest(&r, "123456")));
  ASSERT_EQ((odd.size() - 7) % 4, 3u);
  odd.back() = odd.back() == 'A' ? 'B' : static_cast<char>(odd.back() ^ 1);
  EXPECT_EQ(error_of([&] { decrypt_at_rest(r, odd); }).kind(), AtRestError::Kind::EnvelopeDecode);
}

// Flipping one bit anywhere from byte 1 on (nonce, ciphertext or tag) fails decryption, even with
// a second key to try. Byte 0 is skipped, because changing the version gives MalformedEnvelope
// instead.
TEST(AtRestEnvelope, AnyChangedByteFailsToOpen) {
  KeyRing r = ring(kKeyA, kKeyB);
  std::string body = body_of(*encrypt_at_rest(&r, "tamper me"));
  for (size_t i = 1; i < body.size(); ++i) {
    std::string changed = body;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(error_of([&] { decrypt_at_rest(r, envelope_of(changed)); }).kind(), AtRestError::Kind::DecryptFailed)
        << "byte " << i;
  }
}

// Sealing accepts any bytes, but opening requires the plaintext to be UTF-8 and reports
// InvalidUtf8 when it is not.
TEST(AtRestEnvelope, PlaintextThatIsNotUtf8) {
  KeyRing r = ring(kKeyA);
  auto sealed = encrypt_at_rest(&r, std::string_view("\xFF\xFE", 2));
  auto e = error_of([&] { decrypt_at_rest(r, *sealed); });
  EXPECT_EQ(e.kind(), AtRestError::Kind::InvalidUtf8);
  EXPECT_EQ(std::string(e.what()), "decrypted bytes are not valid UTF-8");
}

// Errors built without detail have fixed texts. debug() gives the bare kind name, or the kind with
// its quoted detail.
TEST(AtRestError, FixedTexts) {
  EXPECT_EQ(std::string(AtRestError::key_missing().what()), "encryption key is required but not set");
  EXPECT_EQ(std::string(AtRestError::encrypt_failed().what()), "ciphertext encryption failed");
  EXPECT_EQ(AtRestError::key_missing().debug(), "KeyMissing");
  EXPECT_EQ(AtRestError::malformed_envelope("ciphertext shorter than header").debug(),
            R"(MalformedEnvelope("ciphertext shorter than header"))");
}

// ---------------------------------------------------------------------------
// Interoperability with an independent AES-GCM implementation (Python's
// `cryptography`).

namespace {

// In "open" mode the script decodes the body after the prefix, requires version byte 1, decrypts
// with bytes 1 to 12 as the nonce and the rest as ciphertext plus tag, and prints the plaintext as
// hex. Any other mode seals hex input under a random nonce in the same layout. dec adds back the
// padding that Python's decoder needs.
constexpr const char* kPythonScript = R"PY(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def dec(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def enc(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
mode, key, arg = sys.argv[1], dec(sys.argv[2]), sys.argv[3]
if mode == "open":
    body = dec(arg[len("ksenc1:"):])
    assert body[0] == 1
    print(AESGCM(key).decrypt(body[1:13], body[13:], None).hex())
else:
    nonce = os.urandom(12)
    print("ksenc1:" + enc(bytes([1]) + nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(arg), None)))
)PY";

// Returns true only when python3 runs and the import succeeds. Otherwise the interop case is
// skipped.
bool python_has_cryptography() {
  return std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") == 0;
}

// Arguments are base64url or hex, so they need no shell quoting.
std::string run_python(const std::string& mode, const std::string& key, const std::string& arg) {
  // The script is wrapped in single quotes and contains none itself, so the shell passes it
  // unchanged.
  std::string command = "python3 -c '" + std::string(kPythonScript) + "' " + mode + " " + key + " " + arg;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose returns the exit status, so a failed assert or exception in the script shows up here as
  // non-zero.
  EXPECT_EQ(::pclose(pipe), 0) << "python3 failed for mode " << mode;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Lowercase, two digits per byte with the high nibble first, matching Python's bytes.hex output.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

// Checks both directions: our envelope opened by the other implementation, and theirs opened by
// ours, then opened again after rotation through the previous key. The text carries non-ASCII
// characters and quotes but travels as hex.
TEST(AtRestInterop, PythonCryptographyOpensWhatWeSealAndBack) {
  if (!python_has_cryptography()) GTEST_SKIP() << "python3 with the cryptography module is not available";
  const std::string text = "sk-\u00e9-provider-key \"quoted\"";
  KeyRing r = ring(kKeyA);
  EXPECT_EQ(run_python("open", kKeyA, *encrypt_at_rest(&r, text)), hex(text));

  std::string theirs = run_python("seal", kKeyA, hex(text));
  EXPECT_EQ(decrypt_at_rest(r, theirs), text);
  // Sealed elsewhere under the old key, opened after a rotation.
  EXPECT_EQ(decrypt_at_rest(ring(kKeyB, kKeyA), theirs), text);
}
