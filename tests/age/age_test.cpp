// The age file codec: round trips at the chunk boundaries, the key
// encodings and their refusal reasons, and files that must not open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/age.h"
#include "age/bech32.h"

using namespace kestrune::age;

namespace {

// Builds n deterministic bytes so a test can regenerate and compare its plaintext. For i = 2 the
// byte is (2*131+7) & 0xff = 269 & 255 = 13.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// Runs f and returns the message of the AgeError it throws, or "(no error)" when f returns
// normally, so refusals can be compared as strings. Exceptions of other types pass through.
std::string reason_of(auto&& f) {
  try {
    f();
  } catch (const AgeError& e) {
    return e.what();
  }
  return "(no error)";
}

// Walks the whole decryption path in order: the constructor parses the header, unlock tries the
// identities, and read_all returns the plaintext. Whatever any step throws reaches the caller.
std::string open_with(const std::string& file, const std::vector<X25519Identity>& ids) {
  Decryptor d(file);
  d.unlock(ids);
  return d.read_all();
}

}  // namespace

TEST(Age, RoundTripsAcrossChunkBoundariesForEveryRecipient) {
  X25519Identity a = generate_identity();
  X25519Identity b = generate_identity();
  X25519Identity stranger = generate_identity();
  // k is the plaintext chunk size that the payload length check below assumes.
  constexpr size_t k = 64 * 1024;
  // The sizes cover empty, one byte, one below a chunk, exactly one chunk, one past a chunk, and
  // three full chunks.
  for (size_t n : {size_t{0}, size_t{1}, k - 1, k, k + 1, 3 * k}) {
    std::string plain = pattern(n);
    std::string file = encrypt(plain, {a.recipient(), b.recipient()});
    // Empty plaintext still yields one empty chunk. Otherwise this is ceiling division, so n = k +
    // 1 gives (2k) / k = 2 chunks.
    size_t chunks = n == 0 ? 1 : (n + k - 1) / k;
    std::string_view header_end = "\n--- ";
    // The payload starts after the newline that ends the "--- " MAC line. Searching from one past
    // the newline that begins the match lands on that line's end.
    size_t payload_at = file.find('\n', file.find(header_end) + 1) + 1;
    // The payload is a 16-byte prefix, the plaintext, and a 16-byte tag per chunk. For n = 3k that
    // is 16 + 196608 + 48 = 196672 bytes.
    EXPECT_EQ(file.size() - payload_at, 16 + n + 16 * chunks) << n;
    EXPECT_EQ(open_with(file, {a}), plain) << n;
    // The stranger comes first, so a non-matching identity ahead of a matching one must not stop
    // the unlock.
    EXPECT_EQ(open_with(file, {stranger, b}), plain) << n;
    EXPECT_EQ(reason_of([&] { open_with(file, {stranger}); }), "no identity matched any of the recipients") << n;
  }
}

TEST(Age, HeaderHasOneX25519StanzaPerRecipientInOrder) {
  X25519Identity a = generate_identity();
  X25519Identity b = generate_identity();
  std::string file = encrypt("x", {a.recipient(), b.recipient()});
  EXPECT_EQ(file.rfind("age-encryption.org/v1\n-> X25519 ", 0), 0u);
  size_t first = file.find("-> X25519 ");
  // The search starts past the first match so that the first stanza is not found again.
  size_t second = file.find("-> X25519 ", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(file.find("-> X25519 ", second + 1), std::string::npos);
  Decryptor d(file);
  // A file holding only X25519 stanzas must not report a passphrase stanza.
  EXPECT_FALSE(d.has_passphrase_stanza());
}

TEST(Age, KeyTextsRoundTripAndRefuseWithTheirReasons) {
  X25519Identity id = generate_identity();
  std::string recipient = format_recipient(id.recipient());
  std::string identity = format_identity(id);
  EXPECT_EQ(recipient.rfind("age1", 0), 0u);
  EXPECT_EQ(identity.rfind("AGE-SECRET-KEY-1", 0), 0u);
  std::string upper_recipient = recipient;
  for (char& c : upper_recipient) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower_identity = identity;
  for (char& c : lower_identity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Both parsers accept an all-upper or all-lower text. The recipient is compared whole, the
  // identity by its secret key.
  EXPECT_EQ(parse_recipient(upper_recipient), id.recipient());
  EXPECT_EQ(parse_identity(lower_identity).secret_key, id.secret_key);

  std::string mixed = recipient;  // one letter of the data part in upper case
  // The search starts at index 4, past the "age1" prefix, so only the data part gets the single
  // upper-case letter that makes the case mixed.
  size_t letter = mixed.find_first_of("abcdefghijklmnopqrstuvwxyz", 4);
  mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
  std::string bad_checksum = recipient;
  // Replacing the final character breaks the checksum. 'p' is used when it already was 'q', so the
  // character always changes.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  const X25519Recipient own = id.recipient();
  std::vector<uint8_t> key(own.public_key.begin(), own.public_key.end());
  std::vector<uint8_t> short_key(key.begin(), key.end() - 1);
  struct Case {
    std::string text;
    bool identity;
    std::string reason;
  };
  // Each case holds the text, whether it goes to parse_identity, and the exact message expected. A
  // well-formed text with the wrong prefix fails on the HRP, not the encoding.
  const std::vector<Case> cases = {
      {mixed, false, "invalid Bech32 encoding"},
      {bad_checksum, false, "invalid Bech32 encoding"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHn6", false, "invalid Bech32 encoding"},
      {"", false, "invalid Bech32 encoding"},
      {encode_bech32("age1yubikey", key, false), false, "incorrect HRP"},
      {identity, false, "incorrect HRP"},
      {encode_bech32("age", short_key, false), false, "incorrect pubkey length"},
      {recipient, true, "incorrect HRP"},
      {encode_bech32("AGE-SECRET-KEY-", short_key, true), true, "incorrect identity length"},
      {identity.substr(0, identity.size() - 1) + (identity.back() == 'Q' ? "P" : "Q"), true, "invalid Bech32 encoding"},
  };
  for (const auto& c : cases) {
    std::string got = c.identity ? reason_of([&] { parse_identity(c.text); })
                                 : reason_of([&] { parse_recipient(c.text); });
    EXPECT_EQ(got, c.reason) << c.text;
    // Refusals of identity text must not contain the text itself.
    if (c.identity) {
      EXPECT_EQ(got.find(c.text), std::string::npos);
    }
  }
}

TEST(Age, DamagedFilesDoNotOpen) {
  X25519Identity id = generate_identity();
  std::string plain = pattern(70 * 1024);
  std::string good = encrypt(plain, {id.recipient()});
  // The 5 skips the newline, the three dashes and the space, landing on the first MAC character.
  size_t mac_at = good.find("\n--- ") + 5;
  size_t payload_at = good.find('\n', mac_at) + 1;

  std::string bad_mac = good;
  // The MAC's first character is swapped for one that is sure to differ from it.
  bad_mac[mac_at] = bad_mac[mac_at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(reason_of([&] { open_with(bad_mac, {id}); }), "header MAC mismatch");

  std::string flipped = good;
  // payload_at + 16 is where the first chunk begins. One bit is flipped 100 bytes into that chunk.
  flipped[payload_at + 16 + 100] ^= 0x01;
  EXPECT_EQ(reason_of([&] { open_with(flipped, {id}); }), "chunk 0 failed authentication");

  // Cut after the first full chunk: that chunk now reads as the last one,
  // and its flag does not match.
  std::string cut = good.substr(0, payload_at + 16 + 64 * 1024 + 16);
  // The cut leaves 16 + 65536 + 16 payload bytes of the original 16 + 71680 + 32.
  EXPECT_EQ(reason_of([&] { open_with(cut, {id}); }), "chunk 0 failed authentication");

  // Only the 16-byte prefix is kept, with no chunk after it.
  std::string no_payload = good.substr(0, payload_at + 16);
  EXPECT_EQ(reason_of([&] { open_with(no_payload, {id}); }), "payload has no chunks");

  // Each header is broken in a different way: a wrong version line, a MAC line with no stanza, a
  // stanza with no MAC line, and a tab as the separator.
  for (std::string header : {std::string("not age\n"), std::string("age-encryption.org/v1\n--- x\n"),
                             std::string("age-encryption.org/v1\n-> X25519 abc\n"),
                             std::string("age-encryption.org/v1\n-> X25519\tabc\n\n--- AAAA\n")}) {
    // Only the constructor runs, so these fail while the header is parsed. The check uses find
    // because the message may carry more detail.
    EXPECT_NE(reason_of([&] { Decryptor d(header); }).find("malformed age header"), std::string::npos) << header;
  }
}

// The header holds one scrypt stanza. It is recognised, but unlocking with an X25519 identity
// fails with the usual no-match reason.
TEST(Age, PassphraseStanzaIsRecognised) {
  std::string header =
      "age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\n"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  Decryptor d(header);
  EXPECT_TRUE(d.has_passphrase_stanza());
  EXPECT_EQ(reason_of([&] { d.unlock({generate_identity()}); }), "no identity matched any of the recipients");
}
