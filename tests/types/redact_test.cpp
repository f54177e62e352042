#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "types/redact.h"

using kestrune::types::redact_text;

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no match", "plain words, 1.2.3 and a@b", "plain words, 1.2.3 and a@b"},
      {"empty", "", ""},

      // Pass 1: bearer credentials.
      {"bearer any case and blanks", "Authorization: BEARER   abc.DEF-1_2", "Authorization: Bearer [redacted-token]"},
      {"bearer unicode blank", "bearer\u00A0abc and bearer\u3000def", "Bearer [redacted-token] and Bearer [redacted-token]"},
      {"bearer line break", "bearer\r\n\tabc", "Bearer [redacted-token]"},
      {"bearer then non-credential", "bearer [x]", "bearer [x]"},
      {"bearer inside a word", "forbearer john", "forBearer [redacted-token]"},
      {"bearer swallows vendor shapes", "bearer sk-" + repeat('a', 30), "Bearer [redacted-token]"},

      // Passes 2 to 6: vendor shapes, no anchors.
      {"aws key", "id=AKIA" + repeat('A', 16), "id=[redacted-token]"},
      {"aws key keeps 17th char", "AKIA" + repeat('B', 16) + "C", "[redacted-token]C"},
      {"aws key inside a word", "xAKIA" + repeat('7', 16), "x[redacted-token]"},
      {"aws key too short", "AKIA" + repeat('A', 15), "AKIA" + repeat('A', 15)},
      {"aws key lower case", "AKIA" + repeat('a', 16), "AKIA" + repeat('a', 16)},
      {"provider secret key", "key: sk-" + repeat('x', 19) + "_-", "key: [redacted-token]"},
      {"provider key too short", "sk-" + repeat('x', 19), "sk-" + repeat('x', 19)},
      {"provider key inside a word", "task-" + repeat('q', 20) + " done", "ta[redacted-token] done"},
      {"slack token", "xoxb-12345-67890", "[redacted-token]"},
      {"slack all types", "xoxa-0123456789 xoxp-0123456789 xoxr-0123456789 xoxs-0123456789",
       "[redacted-token] [redacted-token] [redacted-token] [redacted-token]"},
      {"slack other type", "xoxz-0123456789", "xoxz-0123456789"},
      {"slack too short", "xoxb-012345678", "xoxb-012345678"},
      {"github classic", "ghp_" + repeat('a', 20) + " gho_" + repeat('B', 25) + " ghu_" + repeat('1', 20) +
                             " ghs_" + repeat('c', 20) + " ghr_" + repeat('d', 20),
       "[redacted-token] [redacted-token] [redacted-token] [redacted-token] [redacted-token]"},
      {"github classic stops at underscore", "ghp_" + repeat('a', 20) + "_tail", "[redacted-token]_tail"},
      {"github other type", "ghx_" + repeat('a', 20), "ghx_" + repeat('a', 20)},
      {"github fine grained", "github_pat_11AB_" + repeat('c', 20), "[redacted-token]"},
      {"google key keeps 36th char", "AIza" + repeat('k', 35) + "Z", "[redacted-token]Z"},
      {"google key too short", "AIza" + repeat('k', 34), "AIza" + repeat('k', 34)},

      // Pass 7: query parameters.
      {"middle query parameter", "https://h.test/p?a=1&token=s3cr3t&b=2", "https://h.test/p?a=1&token=[redacted-token]&b=2"},
      {"mixed case hyphen name", "/x?Api-Key=abc", "/x?Api-Key=[redacted-token]"},
      {"all names", "?key=1&api_key=2&apikey=3&SECRET=4&access_token=5",
       "?key=[redacted-token]&api_key=[redacted-token]&apikey=[redacted-token]&SECRET=[redacted-token]"
       "&access_token=[redacted-token]"},
      {"name must follow separator", "?mytoken=abc&x_key=1", "?mytoken=abc&x_key=1"},
      {"value ends at unicode blank", "?key=abc\u2003rest", "?key=[redacted-token]\u2003rest"},
      {"empty value", "?token=&a=1", "?token=&a=1"},
      {"vendor key in query", "?key=sk-" + repeat('z', 24) + "&n=1", "?key=[redacted-token]&n=1"},

      // Pass 8: e-mail addresses.
      {"email", "mail bob.smith+x@example.co.uk now", "mail [redacted-email] now"},
      {"email with dotted number domain", "bob@10.0.0.1", "bob@[redacted-ip]"},
      {"email one letter tld", "bob@example.c", "bob@example.c"},

      // Pass 9: IPv4, Unicode word boundaries.
      {"four groups of nines", "999.999.999.999", "[redacted-ip]"},
      {"three groups", "1.2.3", "1.2.3"},
      {"letter after", "1.2.3.4a", "1.2.3.4a"},
      {"underscore after", "1.2.3.4_", "1.2.3.4_"},
      {"letter before", "v1.2.3.4", "v1.2.3.4"},
      {"accented letter before", "\u00E91.2.3.4", "\u00E91.2.3.4"},
      {"accented letter after", "1.2.3.4\u00E9", "1.2.3.4\u00E9"},
      {"combining mark after", "1.2.3.4\u0301", "1.2.3.4\u0301"},
      {"punctuation around", "(10.0.0.1), x", "([redacted-ip]), x"},
      {"unicode digits", "\u0661\u0662.\u0661.\u0661.\u0661", "[redacted-ip]"},
      {"four digit group", "1234.1.1.1", "1234.1.1.1"},
      {"five groups", "1.2.3.4.5", "[redacted-ip].5"},
      {"rejected candidate then later match", "a1.1.1.1.1", "a1.[redacted-ip]"},
      {"rejected then separate match", "1.1.1.1a 2.2.2.2", "1.1.1.1a [redacted-ip]"},
      {"invalid utf-8 around", "\xFF" "1.2.3.4 \xFE bearer abc", "\xFF[redacted-ip] \xFE Bearer [redacted-token]"},
  };
  return all;
}

}  // namespace

// Declared first so that, in this binary, it makes the first calls: the
// patterns are compiled while several threads ask for them at once.
TEST(RedactText, ConcurrentFirstUse) {
  const std::string input = "Bearer abc bob@example.com 10.1.2.3 ?token=x AKIAABCDEFGHIJKLMNOP";
  const std::string expected =
      "Bearer [redacted-token] [redacted-email] [redacted-ip] ?token=[redacted-token] [redacted-token]";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = redact_text(input); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(RedactText, MasksEveryPass) {
  for (const auto& c : cases()) {
    EXPECT_EQ(redact_text(c.input), c.expected) << c.name;
  }
}

TEST(RedactText, OutputIsAFixedPoint) {
  for (const auto& c : cases()) {
    EXPECT_EQ(redact_text(c.expected), c.expected) << c.name;
  }
}

// Texts stitched from fragments that sit on the edges of the patterns; the
// markers and the separators between fragments must never create a match
// that a second run would change.
TEST(RedactText, RandomStitchedTextsAreFixedPoints) {
  const std::vector<std::string> fragments = {
      "bearer", "Bearer ", " ", "\t", "\u00A0", "a", "Z", "9", "1.", "255.", ".", "@", "@x.io", "bob",
      "?", "&", "=", "token=", "?key=", "&api-key=", "sk-", "AKIA", "AIza", "xoxb-", "ghp_", "github_pat_",
      "ABCDEFGHIJKLMNOP", "abcdefghij", "[", "]", "-", "_", "%", "+", "\u00E9", "\u0661", "[redacted-ip]",
      "[redacted-token]", "[redacted-email]"};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += fragments[pick(rng)];
    std::string once = redact_text(text);
    ASSERT_EQ(redact_text(once), once) << "input: " << text;
  }
}

// Only the credential passes: addresses stay readable in a remote service's
// message, keys do not.
TEST(RedactSecrets, MasksCredentialsAndKeepsAddresses) {
  const std::vector<Case> table = {
      {"credentials", "Bearer abc ?token=x AKIAABCDEFGHIJKLMNOP sk-" + repeat('k', 20),
       "Bearer [redacted-token] ?token=[redacted-token] [redacted-token] [redacted-token]"},
      {"addresses kept", "connect 10.1.2.3 for bob@example.com", "connect 10.1.2.3 for bob@example.com"},
      {"mixed", "key sk-" + repeat('q', 24) + " from 192.168.0.1", "key [redacted-token] from 192.168.0.1"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(kestrune::types::redact_secrets(c.input), c.expected) << c.name;
  }
  // Over every case of the full pipeline: the credential passes leave
  // nothing that the full pipeline would mask differently, and are a fixed
  // point of their own.
  for (const auto& c : cases()) {
    std::string once = kestrune::types::redact_secrets(c.input);
    EXPECT_EQ(redact_text(once), c.expected) << c.name;
    EXPECT_EQ(kestrune::types::redact_secrets(once), once) << c.name;
  }
}
