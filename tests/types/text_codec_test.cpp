/*
 * Checks the base64 codec and Unicode trimming against fixed tables. Each base64 case is encoded
 * and then decoded under the standard alphabet with canonical padding. Decode failures are
 * compared as reason strings. Trimming is checked on Unicode spaces and on ill-formed bytes.
 */
#include <gtest/gtest.h>

#include "types/base64.h"
#include "types/utf8.h"

using namespace kestrune::types;

TEST(Base64, StandardAlphabetWithCanonicalPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"owner:pw", "b3duZXI6cHc="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes, Base64Alphabet::Standard, Base64Padding::Canonical), c.text);
    std::string out;
    // decode_base64 returns std::nullopt on success and a reason string on failure, and writes the
    // decoded bytes into out. The text after << names the case that failed.
    EXPECT_EQ(decode_base64(c.text, Base64Alphabet::Standard, Base64Padding::Canonical, out), std::nullopt) << c.text;
    EXPECT_EQ(out, c.bytes);
  }
  // With the URL alphabet and padding forbidden, "+/8=" becomes "-_8": the two symbols differ and
  // the trailing "=" is dropped.
  EXPECT_EQ(encode_base64("\xfb\xff", Base64Alphabet::Url, Base64Padding::Forbidden), "-_8");
}

TEST(Base64, RefusesEverythingButTheOneEncoding) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"Zg", "invalid length 2"},  // padding missing
      {"Zg=", "invalid length 3"},
      {"Zh==", "non-zero trailing bits at offset 1"},  // "f" is Zg==
      {"Zm9=", "non-zero trailing bits at offset 2"},
      {"Zg==Zg==", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"-_8=", "invalid character at offset 0"},  // URL alphabet
      {"Zm 9", "invalid character at offset 2"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(decode_base64(c.text, Base64Alphabet::Standard, Base64Padding::Canonical, out), c.reason) << c.text;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t\n a b \r"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80x\xC2\xA0"), "x");      // ideographic space, no-break space
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is no white space
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");  // stops at an ill-formed byte
  EXPECT_EQ(trim_unicode_white_space(" x\xE2\x80"), "x\xE2\x80");
}
