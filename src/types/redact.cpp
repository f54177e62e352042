#include "types/redact.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include <re2/re2.h>

namespace kestrune::types {
namespace {

// RE2's \s, \d and \b are ASCII-only; the masks promise Unicode behaviour, so
// the classes are spelled out. White space is Unicode's White_Space property.
#define KS_SPACE "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// The IPv4 shape without its word boundaries; those are checked in code
// (see next_ipv4), because RE2's \b only knows ASCII word characters.
constexpr const char* kIpv4Shape = "(?:\\p{Nd}{1,3}\\.){3}\\p{Nd}{1,3}";

// A Unicode word character: Alphabetic, marks, decimal digits, connector
// punctuation, Join_Control. Alphabetic is letters, letter numbers and
// Other_Alphabetic; the members of Other_Alphabetic that are not marks are
// the circled and squared Latin letters listed here.
constexpr const char* kWordChar =
    "[\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"
    "\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}]";

struct Replacement {
  const char* pattern;
  const char* rewrite;  // RE2 rewrite syntax: \1 is the first group
};

// Passes 1 to 8, in the order they run; the first kCredentialPasses mask
// credentials.
constexpr size_t kCredentialPasses = 7;
constexpr std::array<Replacement, 8> kPasses{{
    {"(?i)bearer[" KS_SPACE "]+[A-Za-z0-9._\\-]+", "Bearer [redacted-token]"},
    {"AKIA[A-Z0-9]{16}", "[redacted-token]"},
    {"sk-[A-Za-z0-9_\\-]{20,}", "[redacted-token]"},
    {"xox[baprs]-[A-Za-z0-9\\-]{10,}", "[redacted-token]"},
    {"gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}", "[redacted-token]"},
    {"AIza[A-Za-z0-9_\\-]{35}", "[redacted-token]"},
    {"(?i)([?&](?:key|api[_\\-]?key|token|secret|access_token)=)[^&" KS_SPACE "]+",
     "\\1[redacted-token]"},
    {"[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}", "[redacted-email]"},
}};

#undef KS_SPACE

struct Patterns {
  std::array<std::unique_ptr<RE2>, kPasses.size()> passes;
  std::unique_ptr<RE2> ipv4;
  std::unique_ptr<RE2> word_char;
};

std::unique_ptr<RE2> compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  // The patterns are constants of the program: failing to compile one is a
  // programming error.
  if (!re->ok()) std::abort();
  return re;
}

// Compiled on first use; the initialisation of a function-local static is
// thread-safe, and RE2 objects may be used concurrently afterwards.
const Patterns& patterns() {
  static const Patterns compiled = [] {
    Patterns p;
    for (size_t i = 0; i < kPasses.size(); ++i) p.passes[i] = compile(kPasses[i].pattern);
    p.ipv4 = compile(kIpv4Shape);
    p.word_char = compile(kWordChar);
    return p;
  }();
  return compiled;
}

// Decodes one well-formed UTF-8 sequence at `i`; its length, or 0.
size_t utf8_length_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_word_char_at(const Patterns& p, std::string_view s, size_t i, size_t len) {
  if (len == 0) return false;  // an invalid byte reads as U+FFFD, not a word character
  if (len == 1) {
    auto c = static_cast<unsigned char>(s[i]);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  return RE2::FullMatch(s.substr(i, len), *p.word_char);
}

// Is the character that ends just before `end` a word character?
bool word_char_before(const Patterns& p, std::string_view s, size_t end) {
  if (end == 0) return false;
  // Step back over at most three continuation bytes to the lead byte.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t len = utf8_length_at(s, start);
  if (len != end - start) return false;
  return is_word_char_at(p, s, start, len);
}

bool word_char_at(const Patterns& p, std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  return is_word_char_at(p, s, i, utf8_length_at(s, i));
}

// The next IPv4 shape at or after `from` that stands between word
// boundaries, as [begin, end). A candidate whose start or end is not at a
// boundary is skipped by one character; the shape is at most fifteen
// characters long, so the rescans stay linear in the text.
std::optional<std::pair<size_t, size_t>> next_ipv4(const Patterns& p, std::string_view s, size_t from) {
  re2::StringPiece text(s.data(), s.size());
  re2::StringPiece m;
  while (from < s.size()) {
    if (!p.ipv4->Match(text, from, s.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
    size_t begin = static_cast<size_t>(m.data() - s.data());
    size_t end = begin + m.size();
    if (!word_char_before(p, s, begin) && !word_char_at(p, s, end)) return std::make_pair(begin, end);
    size_t step = utf8_length_at(s, begin);
    from = begin + (step == 0 ? 1 : step);
  }
  return std::nullopt;
}

// Replaces every IPv4 address in `current`; false when there was none.
bool replace_ipv4(const Patterns& p, std::string& current) {
  std::string_view s = current;
  auto first = next_ipv4(p, s, 0);
  if (!first) return false;
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (auto m = first; m; m = next_ipv4(p, s, m->second)) {
    out.append(s.substr(copied, m->first - copied));
    out.append(kRedactedIp);
    copied = m->second;
  }
  out.append(s.substr(copied));
  current = std::move(out);
  return true;
}

// Runs the first `count` passes over `current`. GlobalReplace leaves the
// string untouched when nothing matches and otherwise builds the new text in
// one go.
void run_passes(const Patterns& p, std::string& current, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    RE2::GlobalReplace(&current, *p.passes[i], kPasses[i].rewrite);
  }
}

}  // namespace

std::string redact_text(std::string_view text) {
  const Patterns& p = patterns();
  std::string current(text);
  run_passes(p, current, kPasses.size());
  replace_ipv4(p, current);
  return current;
}

std::string redact_secrets(std::string_view text) {
  std::string current(text);
  run_passes(patterns(), current, kCredentialPasses);
  return current;
}

}  // namespace kestrune::types
