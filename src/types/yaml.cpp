/*
 * Reads YAML through libyaml in two stages. First, parse_events flattens one document into a
 * vector of events: each collection start links to its End, and each alias links to its anchored
 * event. YamlCursor then walks that vector by position to build records, lists, numbers, YamlValue
 * trees or Json. Scalars resolve by a core-schema table in resolve_plain or by a stricter one in
 * resolve_typed, and the yaml_buffered functions apply the same record and number rules to trees
 * already built. Nesting is limited by kMaxTextDepth while tokenising and by YamlLimits while
 * reading, and alias replay is limited by alias_factor.
 */
#include "types/yaml.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace kestrune::types {

namespace {

// These are the tags libyaml reports for core tags such as !!int. Any other tag that starts with
// '!' counts as a local tag.
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

// libyaml spends time proportional to the flow nesting on every token, so a
// text nesting far beyond any reading budget is refused while it is
// tokenised, by every walk over its events. Values that are skipped may
// still nest deeper than the budget.
constexpr size_t kMaxTextDepth = 512;

using Event = YamlDocument::Event;
using EvType = YamlDocument::Event::Type;

[[noreturn]] void fail_data(std::string message) {
  throw SpecReadError(SpecReadError::Kind::Data, std::move(message));
}

// ---------------------------------------------------------------------------
// Scalar resolution

bool is_null_word(std::string_view s) {
  // An empty plain scalar, such as a key with nothing after it, counts as null.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> parse_bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

enum class WideInt { NotInt, Fits, Wide, TooWide };

// The integer forms of the strict table, as a magnitude of up to 128 bits.
WideInt parse_wide_int(std::string_view s, bool& negative, unsigned __int128& magnitude) {
  // Accepts a sign, then either a 0x, 0o or 0b prefix or plain decimal. A prefix with no digits,
  // "0X", or a decimal with a leading zero is NotInt. For example, -9223372036854775808 has
  // magnitude 2^63 and Fits. -9223372036854775809 and 18446744073709551616 are Wide.
  negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return WideInt::NotInt;
  if (base == 10 && s.size() > 1 && s[0] == '0') return WideInt::NotInt;
  magnitude = 0;
  bool too_wide = false;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return WideInt::NotInt;
    }
    if (d >= base) return WideInt::NotInt;
    if (!too_wide) {
      // Overflow is tested before multiplying. After the magnitude would pass 128 bits, later
      // digits are still checked, so a bad digit anywhere gives NotInt rather than TooWide.
      if (magnitude > (kMax - d) / base) {
        too_wide = true;
      } else {
        magnitude = magnitude * base + d;
      }
    }
  }
  if (too_wide) return WideInt::TooWide;
  // 2^63 is the magnitude of INT64_MIN, the largest negative magnitude that Fits.
  constexpr unsigned __int128 kMinMagnitude = static_cast<unsigned __int128>(1) << 63;
  if (negative) {
    if (magnitude > kMinMagnitude) {
      // Signed 128 bits hold magnitudes up to 2^127.
      return magnitude > (static_cast<unsigned __int128>(1) << 127) ? WideInt::TooWide : WideInt::Wide;
    }
    return WideInt::Fits;
  }
  return magnitude > std::numeric_limits<uint64_t>::max() ? WideInt::Wide : WideInt::Fits;
}

// The 64-bit value of a magnitude that fits (parse_wide_int gave Fits).
YamlValue int_value(bool negative, unsigned __int128 magnitude) {
  // Zero with a minus sign becomes unsigned 0. -2^63 is built directly because negating 2^63 as
  // int64 would overflow.
  if (!negative || magnitude == 0) return YamlValue::uinteger(static_cast<uint64_t>(magnitude));
  if (magnitude == static_cast<unsigned __int128>(1) << 63) return YamlValue::integer(std::numeric_limits<int64_t>::min());
  return YamlValue::integer(-static_cast<int64_t>(magnitude));
}

enum class IntSyntax { NotInt, Ok, Overflow };

// Integer forms: [-+]? then decimal (no leading zero unless "0"), 0x hex,
// 0o octal or 0b binary digits; Overflow beyond the 64-bit ranges.
IntSyntax parse_int(std::string_view s, YamlValue& out) {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  switch (parse_wide_int(s, negative, magnitude)) {
    case WideInt::NotInt: return IntSyntax::NotInt;
    case WideInt::Wide:
    case WideInt::TooWide: return IntSyntax::Overflow;
    case WideInt::Fits: break;
  }
  out = int_value(negative, magnitude);
  return IntSyntax::Ok;
}

// A decimal digit string with a leading zero (007, -01): text, not a number.
bool is_zero_led_digits(std::string_view s) {
  // The sign is stripped first, so -01 and +007 count. 0x1F and 0.5 do not, because every
  // character left must be a digit.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan
std::optional<double> parse_float(std::string_view s) {
  // The NaN words take no sign, while the infinity words may take one.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed before or after the dot. So "." and "-" alone fail, while "1."
  // and ".5" pass.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  // The grammar above has already accepted the text, and from_chars sees it without its sign.
  // Out-of-range results follow strtod: 1e400 gives infinity and 1e-400 gives 0. Without an
  // exponent, only a non-zero integer part counts as too large.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero, as strtod gives.
    bool has_significant_int = false;
    for (char c : s.substr(0, int_digits)) has_significant_int |= c != '0';
    bool huge = s.find_first_of("eE") != std::string_view::npos ? !negative_exponent : has_significant_int;
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The value a plain scalar resolves to.
YamlValue resolve_plain(std::string_view s) {
  // The order matters: null and bool words, then integers, then the leading-zero rule, then
  // floats. So "007" stays text, "0.7" is a float and "~" is null.
  if (is_null_word(s)) return YamlValue::null();
  if (auto b = parse_bool_word(s)) return YamlValue::boolean(*b);
  YamlValue v;
  switch (parse_int(s, v)) {
    case IntSyntax::Ok: return v;
    case IntSyntax::Overflow: {
      // Out of the 64-bit ranges: keep the magnitude as a float.
      if (auto f = parse_float(s)) return YamlValue::floating(*f);
      // A hexadecimal, octal or binary form: convert digit by digit.
      std::string_view t = s;
      bool negative = false;
      if (t[0] == '-' || t[0] == '+') negative = t[0] == '-', t.remove_prefix(1);
      // Here parse_int reported Overflow and the float grammar refused the text, so it carries a
      // 0x, 0o or 0b prefix and t[1] is its letter. parse_wide_int has already checked every
      // digit.
      unsigned base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
      double d = 0;
      for (char c : t.substr(2)) {
        // "c | 0x20" lowercases A to F, so both cases map to 10 to 15.
        unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        d = d * base + digit;
      }
      return YamlValue::floating(negative ? -d : d);
    }
    case IntSyntax::NotInt: break;
  }
  if (is_zero_led_digits(s)) return YamlValue::string(std::string(s), ScalarStyle::Plain);
  if (auto f = parse_float(s)) return YamlValue::floating(*f);
  return YamlValue::string(std::string(s), ScalarStyle::Plain);
}

// A lone '!' is the non-specific tag, which resolve_scalar reads as a string. So it is not counted
// as a local tag.
bool is_local_tag(std::string_view tag) { return tag.size() > 1 && tag[0] == '!'; }

// A scalar event resolved without regard to a local tag.
YamlValue resolve_scalar(const Event& e) {
  YamlValue v;
  // A core tag forces its type only when the text fits it. !!int on "12" gives an integer, !!int
  // on "abc" falls back to a string, and !!float on "3" widens to 3.0. Without a core tag, quoted
  // and block scalars are strings, and only plain ones go through resolve_plain.
  const std::string& tag = e.tag;
  if (tag == kTagStr || tag == "!") {
    v = YamlValue::string(e.value, e.style);
  } else if (tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat) {
    v = resolve_plain(e.value);
    bool fits = (tag == kTagNull && v.is_null()) || (tag == kTagBool && v.kind() == YamlValue::Kind::Bool) ||
                (tag == kTagInt && (v.kind() == YamlValue::Kind::UInt || v.kind() == YamlValue::Kind::Int)) ||
                (tag == kTagFloat && v.is_number());
    if (!fits) {
      v = YamlValue::string(e.value, e.style);
    } else if (tag == kTagFloat && v.kind() == YamlValue::Kind::UInt) {
      v = YamlValue::floating(static_cast<double>(v.as_uint()));
    } else if (tag == kTagFloat && v.kind() == YamlValue::Kind::Int) {
      v = YamlValue::floating(static_cast<double>(v.as_int()));
    }
  } else if (e.style != ScalarStyle::Plain) {
    v = YamlValue::string(e.value, e.style);
  } else {
    v = resolve_plain(e.value);
  }
  // The written text and style are kept on every resolved scalar, so is_overflowed_integer and key
  // paths can see what was written.
  v.set_scalar_text(e.value, e.style);
  v.set_mark(e.mark);
  return v;
}

[[noreturn]] void fail_invalid_value(std::string found, std::string_view expected);

// ---------------------------------------------------------------------------
// Strict typing (evaluation assertions): integers beyond 64 bits and scalars
// that do not fit their core tag fail instead of falling back.

std::string u128_decimal(unsigned __int128 v) {
  // Builds the digits least significant first, then reverses them.
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

// The integer of a strict integer form; nullopt when `s` is none.
std::optional<YamlValue> strict_int(std::string_view s, std::string_view wide_expectation) {
  // Unlike parse_int, a value that fits 128 bits but not 64 is an error naming i128 or u128. A
  // value beyond 128 bits returns nullopt and is left to the float or string rules.
  bool negative = false;
  unsigned __int128 magnitude = 0;
  switch (parse_wide_int(s, negative, magnitude)) {
    case WideInt::NotInt:
    case WideInt::TooWide: return std::nullopt;
    case WideInt::Wide:
      fail_data(fmt::format("invalid type: integer `{}{}` as {}, expected {}", negative ? "-" : "",
                            u128_decimal(magnitude), negative ? "i128" : "u128", wide_expectation));
    case WideInt::Fits: break;
  }
  return int_value(negative, magnitude);
}

// The float of a strict float form: .inf words, .nan words, or a decimal
// number whose value is finite.
std::optional<double> strict_float(std::string_view s) {
  // A leading '+' is stripped only to match the infinity words, and "-" infinity is matched on the
  // full text. NaN words are accepted only without a sign. Other forms go through parse_float, and
  // a result that overflows to infinity is refused, so "1e400" is not a float here.
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!t.empty() && t[0] == '+') return std::nullopt;
  auto f = parse_float(s);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return f;
}

// Messages show the raw text as a string, whatever type the tag asked for.
std::string string_form(const Event& e) { return describe_yaml_value(YamlValue::string(e.value, e.style)); }

// One scalar typed by the strict table.
YamlValue resolve_typed(const Event& e, std::string_view wide_expectation) {
  // A local tag on a scalar is always an error here. A core tag must fit its text or fail with an
  // invalid-value error; it never falls back to a string as in resolve_scalar. !!null refuses the
  // empty text, even though an untagged empty plain scalar is null.
  if (is_local_tag(e.tag)) fail_data("untagged and internally tagged enums do not support enum input");
  const std::string& text = e.value;
  YamlValue v;
  if (e.tag == kTagNull) {
    if (text.empty() || !is_null_word(text)) fail_invalid_value(string_form(e), "null");
  } else if (e.tag == kTagBool) {
    auto b = parse_bool_word(text);
    if (!b) fail_invalid_value(string_form(e), "a boolean");
    v = YamlValue::boolean(*b);
  } else if (e.tag == kTagInt) {
    auto i = strict_int(text, wide_expectation);
    if (!i) fail_invalid_value(string_form(e), "an integer");
    v = *i;
  } else if (e.tag == kTagFloat) {
    auto f = strict_float(text);
    if (!f) fail_invalid_value(string_form(e), "a float");
    v = YamlValue::floating(*f);
  } else if (!e.tag.empty() || e.style != ScalarStyle::Plain) {
    v = YamlValue::string(text, e.style);
  } else if (is_null_word(text)) {
    v = YamlValue::null();
  } else if (auto b = parse_bool_word(text)) {
    v = YamlValue::boolean(*b);
  } else if (auto i = strict_int(text, wide_expectation)) {
    v = *i;
  } else if (auto f = is_zero_led_digits(text) ? std::nullopt : strict_float(text)) {
    v = YamlValue::floating(*f);
  } else {
    v = YamlValue::string(text, e.style);
  }
  v.set_scalar_text(text, e.style);
  v.set_mark(e.mark);
  return v;
}

std::string describe_event(const Event& e) {
  switch (e.type) {
    case EvType::SequenceStart: return "sequence";
    case EvType::MappingStart: return "map";
    default: return describe_yaml_value(resolve_scalar(e));
  }
}

[[noreturn]] void fail_invalid_type(const Event& e, std::string_view expected) {
  fail_data(fmt::format("invalid type: {}, expected {}", describe_event(e), expected));
}

std::string format_float_for_message(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_f64(v);
}

// ---------------------------------------------------------------------------
// Numbers, shared by the text and the buffered readers.

constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
constexpr std::string_view kExpectI64 = "a signed 64-bit integer";
constexpr std::string_view kExpectF64 = "a 64-bit float";
constexpr std::string_view kExpectBool = "a boolean";

// A plain integer too large for 64 bits resolves to a float; a number target
// reports it as an out-of-range integer rather than as a float.
bool is_overflowed_integer(const YamlValue& v) {
  // Parses the kept scalar text again. A plain 18446744073709551616 resolved to a float, and this
  // check lets a number target report it as an invalid integer value instead of an invalid type
  // "floating point".
  if (v.kind() != YamlValue::Kind::Float || v.style() != ScalarStyle::Plain) return false;
  YamlValue ignored;
  return parse_int(v.scalar_text(), ignored) == IntSyntax::Overflow;
}

[[noreturn]] void fail_invalid_value(std::string found, std::string_view expected) {
  fail_data(fmt::format("invalid value: {}, expected {}", found, expected));
}

// Negative integers and overflowed integers are invalid values. Every other kind, including a
// float such as 1.0, is an invalid type.
uint64_t value_to_u64(const YamlValue& v) {
  if (v.kind() == YamlValue::Kind::UInt) return v.as_uint();
  if (v.kind() == YamlValue::Kind::Int) fail_invalid_value(describe_yaml_value(v), kExpectU64);
  if (is_overflowed_integer(v)) fail_invalid_value(fmt::format("integer `{}`", v.scalar_text()), kExpectU64);
  yaml_buffered::invalid_type(v, kExpectU64);
}

int64_t value_to_i64(const YamlValue& v) {
  if (v.kind() == YamlValue::Kind::Int) return v.as_int();
  if (v.kind() == YamlValue::Kind::UInt) {
    // A UInt above INT64_MAX, such as 9223372036854775808, is out of range for i64.
    if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail_invalid_value(describe_yaml_value(v), kExpectI64);
    }
    return static_cast<int64_t>(v.as_uint());
  }
  if (is_overflowed_integer(v)) fail_invalid_value(fmt::format("integer `{}`", v.scalar_text()), kExpectI64);
  yaml_buffered::invalid_type(v, kExpectI64);
}

double value_to_f64(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Float: return v.as_float();
    // Integers widen to double, and magnitudes above 2^53 round.
    case YamlValue::Kind::UInt: return static_cast<double>(v.as_uint());
    case YamlValue::Kind::Int: return static_cast<double>(v.as_int());
    default: yaml_buffered::invalid_type(v, kExpectF64);
  }
}

bool value_to_bool(const YamlValue& v) {
  if (v.kind() == YamlValue::Kind::Bool) return v.as_bool();
  yaml_buffered::invalid_type(v, kExpectBool);
}

std::optional<size_t> lookup_field(std::span<const YamlField> fields, std::string_view key) {
  // A linear search in which the first field with the name wins.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return std::nullopt;
}

void check_required(std::span<const YamlField> fields, const std::vector<bool>& seen) {
  // "seen" is indexed like "fields". The first missing required field, in declaration order, is
  // the one reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) fail_data(missing_field_message(fields[i].name));
  }
}

// A text that identifies a generic key by content, for duplicate detection.
void canonical_key(const YamlValue& v, std::string& out) {
  // The kind comes first, so 1, "1" and 1.0 are different keys. Strings carry their length, so
  // ["a","b"] and ["ab"] cannot collide. Floats fold -0.0 into 0.0, and all NaNs give the same
  // text.
  out += static_cast<char>('0' + static_cast<int>(v.kind()));
  switch (v.kind()) {
    case YamlValue::Kind::Null: break;
    case YamlValue::Kind::Bool: out += v.as_bool() ? '1' : '0'; break;
    case YamlValue::Kind::UInt: out += std::to_string(v.as_uint()); break;
    case YamlValue::Kind::Int: out += std::to_string(v.as_int()); break;
    case YamlValue::Kind::Float: {
      double f = v.as_float();
      out += std::isnan(f) ? "nan" : format_float_for_message(f == 0 ? 0.0 : f);
      break;
    }
    case YamlValue::Kind::String:
      out += std::to_string(v.as_string().size());
      out += ':';
      out += v.as_string();
      break;
    case YamlValue::Kind::Sequence:
      out += '[';
      for (const auto& item : v.as_sequence()) canonical_key(item, out);
      out += ']';
      break;
    case YamlValue::Kind::Mapping:
      out += '{';
      for (const auto& [k, val] : v.as_mapping()) {
        canonical_key(k, out);
        canonical_key(val, out);
      }
      out += '}';
      break;
    case YamlValue::Kind::Tagged:
      out += std::to_string(v.tag().size());
      out += ':';
      out += v.tag();
      canonical_key(v.tagged_value(), out);
      break;
  }
}

// ---------------------------------------------------------------------------
// libyaml

struct ParserHandle {
  // Owns a libyaml parser that reads straight from "text", so the text must outlive the handle.
  // The encoding is fixed to UTF-8 rather than detected.
  yaml_parser_t parser;
  explicit ParserHandle(std::string_view text) {
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// "live" records whether "event" was filled, so a failed parse leaves nothing to delete and a
// reset never deletes twice.
struct EventHandle {
  yaml_event_t event;
  bool live = false;
  ~EventHandle() {
    if (live) yaml_event_delete(&event);
  }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// libyaml counts from 0, while YamlMark counts lines and columns from 1.
YamlMark mark_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

[[noreturn]] void fail_syntax(const yaml_parser_t& p, std::string_view text) {
  // A memory error becomes bad_alloc. A reader error (bad encoding bytes) carries only a byte
  // offset, so its line and column come from position_of on the text. Other errors use libyaml's
  // own mark.
  if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
  std::string message = p.problem ? p.problem : "malformed YAML";
  if (p.context) {
    message += ' ';
    message += p.context;
  }
  YamlMark mark;
  if (p.error == YAML_READER_ERROR) {
    auto pos = position_of(text, p.problem_offset);
    mark = {pos.line, pos.column + 1};
  } else {
    mark = mark_of(p.problem_mark);
  }
  throw SpecReadError(SpecReadError::Kind::Syntax, std::move(message), mark);
}

bool next_event(ParserHandle& h, EventHandle& e, std::string_view text) {
  // Frees the previous event before parsing into the same storage. This function either returns
  // true or throws, so callers loop until STREAM_END.
  e.reset();
  if (!yaml_parser_parse(&h.parser, &e.event)) fail_syntax(h.parser, text);
  e.live = true;
  return true;
}

// Called at a collection's start with the number of collections open around
// it; refuses a text nesting deeper than kMaxTextDepth.
void check_text_depth(size_t open, const yaml_mark_t& start) {
  // With a limit of 512, a collection opened inside 512 others is refused, so at most 512 levels
  // nest.
  if (open >= kMaxTextDepth) {
    throw SpecReadError(SpecReadError::Kind::RecursionLimit, "recursion limit exceeded", mark_of(start));
  }
}

// A null pointer (no tag or anchor) becomes empty text.
std::string c_text(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// SpecReadError

namespace {
std::string render_spec_error(const std::string& message, const YamlMark& mark, const std::string& path) {
  // Gives "path: message at line L column C", where the path and the position appear only when
  // present.
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (mark.known()) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}
}  // namespace

// The rendered text goes to Error, while the bare message, mark and path are kept apart so
// located() can render again.
SpecReadError::SpecReadError(Kind kind, std::string message, YamlMark mark, std::string path)
    : Error(render_spec_error(message, mark, path)),
      kind_(kind),
      message_(std::move(message)),
      mark_(mark),
      path_(std::move(path)) {}

Diag SpecReadError::diagnostic() const {
  std::vector<std::pair<std::string, Diag>> fields;
  fields.emplace_back("message", Diag::text(message_));
  if (!path_.empty()) fields.emplace_back("path", Diag::text(path_));
  // Line and column are included only when the mark is known.
  if (mark_.known()) {
    fields.emplace_back("line", Diag::uinteger(mark_.line));
    fields.emplace_back("column", Diag::uinteger(mark_.column));
  }
  return Diag::record("Error", std::move(fields));
}

// Keeps the kind and bare message with a new position and path, so the path is not prefixed twice.
SpecReadError SpecReadError::located(YamlMark mark, std::string path) const {
  return SpecReadError(kind_, message_, mark, std::move(path));
}

std::string missing_field_message(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field_message(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// For example, found "x" with names a, b, c gives "unknown variant `x`, expected one of `a`, `b`,
// `c`". Two names are joined with "or".
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string list;
  if (names.empty()) {
    list = "no variant";
  } else if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, list);
}

// ---------------------------------------------------------------------------
// YamlValue

YamlValue YamlValue::null() { return YamlValue(); }

YamlValue YamlValue::boolean(bool v) {
  YamlValue r;
  r.kind_ = Kind::Bool;
  r.b_ = v;
  return r;
}

YamlValue YamlValue::uinteger(uint64_t v) {
  YamlValue r;
  r.kind_ = Kind::UInt;
  r.u_ = v;
  return r;
}

YamlValue YamlValue::integer(int64_t v) {
  // Non-negative values are stored as UInt, so integer(5) equals uinteger(5) and both give the
  // same canonical key. Int holds only negatives.
  if (v >= 0) return uinteger(static_cast<uint64_t>(v));
  YamlValue r;
  r.kind_ = Kind::Int;
  r.i_ = v;
  return r;
}

YamlValue YamlValue::floating(double v) {
  YamlValue r;
  r.kind_ = Kind::Float;
  r.f_ = v;
  return r;
}

YamlValue YamlValue::string(std::string v, ScalarStyle style) {
  YamlValue r;
  r.kind_ = Kind::String;
  r.text_ = std::move(v);
  r.style_ = style;
  return r;
}

YamlValue YamlValue::sequence(Sequence items) {
  YamlValue r;
  r.kind_ = Kind::Sequence;
  r.items_ = std::move(items);
  return r;
}

YamlValue YamlValue::mapping(Mapping entries) {
  YamlValue r;
  r.kind_ = Kind::Mapping;
  r.entries_ = std::move(entries);
  return r;
}

// The wrapped value is kept as the only element of items_, and the tagged node takes its mark.
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  YamlValue r;
  r.kind_ = Kind::Tagged;
  r.tag_ = std::move(tag);
  r.mark_ = value.mark_;
  r.items_.push_back(std::move(value));
  return r;
}

YamlValue& YamlValue::set_scalar_text(std::string text, ScalarStyle style) {
  text_ = std::move(text);
  style_ = style;
  return *this;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  // Only String keys are compared, so a key written as 1 or true never matches "1" or "true".
  if (kind_ != Kind::Mapping) return nullptr;
  for (const auto& [k, v] : entries_) {
    if (k.kind_ == Kind::String && k.text_ == key) return &v;
  }
  return nullptr;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  // Compares kind and value only. Marks, styles and scalar text are ignored, so a quoted 'a'
  // equals a plain a. Floats compare with ==, so NaN never equals itself.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.b_ == b.b_;
    case YamlValue::Kind::UInt: return a.u_ == b.u_;
    case YamlValue::Kind::Int: return a.i_ == b.i_;
    case YamlValue::Kind::Float: return a.f_ == b.f_;
    case YamlValue::Kind::String: return a.text_ == b.text_;
    case YamlValue::Kind::Sequence: return a.items_ == b.items_;
    case YamlValue::Kind::Mapping: return a.entries_ == b.entries_;
    case YamlValue::Kind::Tagged: return a.tag_ == b.tag_ && a.items_ == b.items_;
  }
  return false;
}

std::string describe_yaml_value(const YamlValue& v) {
  switch (v.kind()) {
    // The wording fits the "invalid type: X, expected Y" messages, and null reads as "unit value".
    case YamlValue::Kind::Null: return "unit value";
    case YamlValue::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case YamlValue::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case YamlValue::Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case YamlValue::Kind::Float: return fmt::format("floating point `{}`", format_float_for_message(v.as_float()));
    case YamlValue::Kind::String: return fmt::format("string {}", debug_quote(v.as_string()));
    case YamlValue::Kind::Sequence: return "sequence";
    case YamlValue::Kind::Mapping: return "map";
    case YamlValue::Kind::Tagged: return fmt::format("tagged value `!{}`", v.tag());
  }
  return "value";
}

Json yaml_to_json(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return nullptr;
    case YamlValue::Kind::Bool: return v.as_bool();
    case YamlValue::Kind::UInt: return v.as_uint();
    case YamlValue::Kind::Int: return v.as_int();
    case YamlValue::Kind::Float:
      // JSON has no infinity or NaN, so such floats become null.
      if (!std::isfinite(v.as_float())) return nullptr;
      return v.as_float();
    case YamlValue::Kind::String: return v.as_string();
    case YamlValue::Kind::Sequence: {
      Json out = Json::array();
      for (const auto& item : v.as_sequence()) out.push_back(yaml_to_json(item));
      return out;
    }
    case YamlValue::Kind::Mapping: {
      Json out = Json::object();
      for (const auto& [k, val] : v.as_mapping()) {
        // A scalar key takes its kept text, so a key written as 1 becomes "1".
        if (!k.is_scalar()) yaml_buffered::invalid_type(k, "a string");
        out[k.scalar_text()] = yaml_to_json(val);
      }
      return out;
    }
    case YamlValue::Kind::Tagged: yaml_buffered::invalid_type(v, "any valid JSON value");
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// YamlDocument

YamlDocument YamlDocument::parse(std::string_view text) { return parse_events(text, false); }

YamlDocument YamlDocument::parse_until_error(std::string_view text) { return parse_events(text, true); }

// Builds the flat event vector. A collection start gets its End's index when that End arrives, and
// each End links back to its start. A scalar links to itself, and an alias links to the anchored
// event. "open" stacks the start indices, and "children" counts finished nodes per open
// collection, which only syntax-error recovery uses.
YamlDocument YamlDocument::parse_events(std::string_view text, bool stop_at_error) {
  YamlDocument doc;
  ParserHandle parser(text);
  EventHandle e;
  std::unordered_map<std::string, size_t> anchors;
  std::vector<size_t> open;
  std::vector<size_t> children;  // complete child nodes of each open collection
  int documents = 0;
  auto add_anchor = [&](const yaml_char_t* anchor) {
    // The anchor is recorded before its event is pushed, so it maps to the index that event is
    // about to take. A later anchor with the same name replaces it for later aliases.
    if (anchor) anchors[c_text(anchor)] = doc.events_.size();
  };
  auto node_done = [&] {
    if (!children.empty()) ++children.back();
  };
  for (;;) {
    try {
      next_event(parser, e, text);
    } catch (const SpecReadError& err) {
      // With stop_at_error, only syntax errors are absorbed, and every other kind propagates.
      if (!stop_at_error || err.kind() != SpecReadError::Kind::Syntax) throw;
      doc.complete_events_ = doc.events_.size();
      // Close what is open where the text broke off.
      while (!open.empty()) {
        size_t start = open.back();
        // An odd child count in a mapping means a key without its value. So after key, value, key,
        // an empty plain scalar (null) is added before the End.
        if (doc.events_[start].type == EvType::MappingStart && children.back() % 2 == 1) {
          doc.events_.push_back(Event{EvType::Scalar, ScalarStyle::Plain, err.mark(), {}, {}, doc.events_.size()});
        }
        open.pop_back();
        children.pop_back();
        doc.events_[start].link = doc.events_.size();
        doc.events_.push_back(Event{EvType::End, ScalarStyle::Plain, err.mark(), {}, {}, start});
        node_done();
      }
      doc.syntax_error_ = err;
      break;
    }
    const yaml_event_t& ev = e.event;
    YamlMark mark = mark_of(ev.start_mark);
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT: goto done;
      case YAML_DOCUMENT_START_EVENT:
        // Only the first document is read. The start of a second is recorded for check_single, and
        // parsing stops there.
        if (documents == 1) {
          doc.second_document_ = mark;
          goto done;
        }
        ++documents;
        doc.has_document_ = true;
        break;
      case YAML_DOCUMENT_END_EVENT: break;
      case YAML_SCALAR_EVENT: {
        add_anchor(ev.data.scalar.anchor);
        // A scalar links to its own index, so an alias to it replays one event.
        Event out{EvType::Scalar, style_of(ev.data.scalar.style), mark, c_text(ev.data.scalar.tag),
                  std::string(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length),
                  doc.events_.size()};
        doc.events_.push_back(std::move(out));
        node_done();
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        add_anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        // The depth is checked before the start is pushed, with the number of collections already
        // open.
        check_text_depth(open.size(), ev.start_mark);
        open.push_back(doc.events_.size());
        children.push_back(0);
        // Link 0 is a placeholder until the matching End sets it.
        doc.events_.push_back(Event{seq ? EvType::SequenceStart : EvType::MappingStart, ScalarStyle::Plain, mark,
                                    c_text(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag),
                                    {}, 0});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        size_t start = open.back();
        open.pop_back();
        children.pop_back();
        doc.events_[start].link = doc.events_.size();
        doc.events_.push_back(Event{EvType::End, ScalarStyle::Plain, mark, {}, {}, start});
        node_done();
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = c_text(ev.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          throw SpecReadError(SpecReadError::Kind::UnknownAnchor, fmt::format("unknown anchor `{}`", name), mark);
        }
        // An alias copies nothing; its link points at the anchored node's first event, which
        // YamlCursor::node replays.
        doc.events_.push_back(Event{EvType::Alias, ScalarStyle::Plain, mark, {}, {}, it->second});
        node_done();
        break;
      }
    }
  }
done:
  if (doc.events_.empty()) {
    // No document at all reads as one empty document.
    doc.events_.push_back(Event{EvType::Scalar, ScalarStyle::Plain, YamlMark{}, {}, {}, 0});
  }
  return doc;
}

void YamlDocument::check_single() const {
  if (second_document_) {
    throw SpecReadError(SpecReadError::Kind::MultipleDocuments,
                        "the text holds more than one YAML document; only one is read", *second_document_);
  }
}

size_t count_yaml_documents(std::string_view text) {
  // Counts DOCUMENT_START events over the whole stream with the same nesting limit. A syntax error
  // anywhere throws instead of giving a partial count.
  ParserHandle parser(text);
  EventHandle e;
  size_t documents = 0;
  size_t open = 0;  // collections open in the current document
  for (;;) {
    next_event(parser, e, text);
    switch (e.event.type) {
      case YAML_STREAM_END_EVENT: return documents;
      case YAML_DOCUMENT_START_EVENT: ++documents; break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        check_text_depth(open, e.event.start_mark);
        ++open;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: --open; break;
      default: break;
    }
  }
}

YamlValue read_yaml_value(std::string_view text, const YamlLimits& limits) {
  std::optional<YamlValue> v = read_yaml_value_if_present(text, limits);
  // A text with no document reads as null.
  return v ? std::move(*v) : YamlValue();
}

std::optional<YamlValue> read_yaml_value_if_present(std::string_view text, const YamlLimits& limits) {
  YamlDocument doc = YamlDocument::parse(text);
  if (!doc.has_document()) return std::nullopt;
  YamlCursor cursor(doc, limits);
  YamlValue v = cursor.read_value();
  // Checked after reading, so a fault inside the first document is reported before the presence of
  // a second.
  doc.check_single();
  return v;
}

// ---------------------------------------------------------------------------
// YamlCursor

struct YamlDepthGuard {
  // Counts nesting while reading. Entering at depth max_depth throws, and the destructor restores
  // the depth even when the read throws. The throw carries no position, so node() gives it one.
  YamlCursor& c;
  explicit YamlDepthGuard(YamlCursor& cursor) : c(cursor) {
    if (c.depth_ >= c.limits_.max_depth) {
      throw SpecReadError(SpecReadError::Kind::RecursionLimit, "recursion limit exceeded");
    }
    ++c.depth_;
  }
  ~YamlDepthGuard() { --c.depth_; }
  YamlDepthGuard(const YamlDepthGuard&) = delete;
  YamlDepthGuard& operator=(const YamlDepthGuard&) = delete;
};

// Pushes a key or index for the life of one child read, so errors from that child carry a path
// such as "source.url" or "items[2]".
struct YamlPathGuard {
  YamlCursor& c;
  YamlPathGuard(YamlCursor& cursor, std::string key) : c(cursor) { c.push_key(std::move(key)); }
  YamlPathGuard(YamlCursor& cursor, size_t index) : c(cursor) { c.push_index(index); }
  ~YamlPathGuard() { c.pop_path(); }
  YamlPathGuard(const YamlPathGuard&) = delete;
  YamlPathGuard& operator=(const YamlPathGuard&) = delete;
};

YamlCursor::YamlCursor(const YamlDocument& doc, const YamlLimits& limits) : ev_(doc.events()), limits_(limits) {}

std::string YamlCursor::current_path() const {
  // Keys are joined by '.', and indexes are appended as [i] with no dot. So key a, index 0 and key
  // b give "a[0].b".
  std::string out;
  for (const auto& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

const YamlDocument::Event& YamlCursor::peek_resolved() const {
  // Looks through one alias without moving. A target is never itself an alias, because anchors are
  // recorded only on scalars and collection starts.
  const Event& e = ev_[pos_];
  return e.type == EvType::Alias ? ev_[e.link] : e;
}

// Reads the node at the cursor with `f`, following an alias to its anchor.
// Afterwards the cursor stands after the node (after the alias when one was
// followed), whatever `f` consumed. Errors without a position take this node's.
template <typename F>
auto YamlCursor::node(F&& f) -> decltype(f(std::declval<const YamlDocument::Event&>())) {
  const size_t at = pos_;
  size_t start = at;
  if (ev_[at].type == EvType::Alias) {
    start = ev_[at].link;
    const Event& target = ev_[start];
    // The replay cost is the target's event count: 1 for a scalar, or start through End for a
    // collection. So an alias to a 4-event sequence adds 4. Going past alias_factor times the
    // document's event count throws, which bounds the work nested aliases can multiply.
    replayed_ += target.type == EvType::Scalar ? 1 : target.link - start + 1;
    if (replayed_ > limits_.alias_factor * ev_.size()) {
      throw SpecReadError(SpecReadError::Kind::RepetitionLimit, "repetition limit exceeded", ev_[at].mark,
                          current_path());
    }
  }
  const Event& e = ev_[start];
  // resume is fixed before f runs, because f moves pos_ through the target's events and may stop
  // anywhere.
  const size_t resume = at != start ? at + 1 : (e.type == EvType::Scalar ? at + 1 : e.link + 1);
  pos_ = start;
  try {
    if constexpr (std::is_void_v<decltype(f(e))>) {
      f(e);
      pos_ = resume;
    } else {
      auto r = f(e);
      pos_ = resume;
      return r;
    }
  } catch (const SpecReadError& err) {
    // An error that already has a position, or a node with no known mark, passes through
    // unchanged. Otherwise the innermost node() adds its position and path, and the outer calls
    // then see it known and leave it.
    if (err.mark().known() || !e.mark.known()) throw;
    throw err.located(e.mark, current_path());
  }
}

// A fault of the key at event `key_at` (a repeated field): placed at the key,
// where it is written (at an alias, the alias), with the mapping's path.
void YamlCursor::fail_at_key(size_t key_at, std::string message) const {
  throw SpecReadError(SpecReadError::Kind::Data, std::move(message), ev_[key_at].mark, current_path());
}

void YamlCursor::skip() {
  const Event& e = ev_[pos_];
  // Jumps over a whole node through the start's link, while a scalar or alias is one event.
  // Unknown record fields are skipped this way, so their content is never type-checked.
  pos_ = (e.type == EvType::SequenceStart || e.type == EvType::MappingStart) ? e.link + 1 : pos_ + 1;
}

std::string YamlCursor::read_key_text() {
  return node([&](const Event& e) -> std::string {
    if (e.type != EvType::Scalar) fail_invalid_type(e, "field identifier");
    return e.value;
  });
}

void YamlCursor::read_record(std::string_view expected, std::span<const YamlField> fields,
                             const std::function<void(size_t, YamlCursor&)>& on_field,
                             const YamlFieldIdentifier& identify) {
  // An empty plain scalar stands for an empty mapping, so it fails only when a field is required.
  // Unknown keys are skipped with their values. on_field must read exactly one node, because the
  // loop reads the next event as a key.
  node([&](const Event& e) {
    std::vector<bool> seen(fields.size());
    if (e.type == EvType::Scalar) {
      if (e.style == ScalarStyle::Plain && e.value.empty()) {
        check_required(fields, seen);
        return;
      }
      fail_invalid_type(e, expected);
    }
    if (e.type != EvType::MappingStart) fail_invalid_type(e, expected);
    YamlDepthGuard depth(*this);
    ++pos_;
    while (ev_[pos_].type != EvType::End) {
      const size_t key_at = pos_;
      std::string key = read_key_text();
      // When "identify" is given it replaces name lookup. An index outside "fields" counts as
      // unknown.
      auto index = identify ? identify(key) : lookup_field(fields, key);
      if (!index || *index >= fields.size()) {
        skip();
        continue;
      }
      if (seen[*index]) {
        // Without a position of its own, node() places it at the mapping.
        if (duplicates_at_record_) fail_data(duplicate_field_message(fields[*index].name));
        fail_at_key(key_at, duplicate_field_message(fields[*index].name));
      }
      seen[*index] = true;
      YamlPathGuard path(*this, std::move(key));
      on_field(*index, *this);
    }
    check_required(fields, seen);
  });
}

std::string YamlCursor::read_text() {
  return node([&](const Event& e) -> std::string {
    if (e.type != EvType::Scalar) fail_invalid_type(e, "a string");
    return e.value;
  });
}

void YamlCursor::read_list(const std::function<void(YamlCursor&)>& on_item) {
  node([&](const Event& e) {
    // An empty plain scalar reads as an empty list. on_item must read exactly one node per call.
    if (e.type == EvType::Scalar && e.style == ScalarStyle::Plain && e.value.empty()) return;
    if (e.type != EvType::SequenceStart) fail_invalid_type(e, "a sequence");
    YamlDepthGuard depth(*this);
    ++pos_;
    for (size_t i = 0; ev_[pos_].type != EvType::End; ++i) {
      YamlPathGuard path(*this, i);
      on_item(*this);
    }
  });
}

bool YamlCursor::read_none() {
  // Peeks through an alias. Only a plain null word with no tag or !!null counts, so a quoted
  // 'null' or !!str null is text. On success node() consumes it, so an alias still counts against
  // the replay limit.
  const Event& e = peek_resolved();
  if (e.type != EvType::Scalar || e.style != ScalarStyle::Plain || !is_null_word(e.value)) return false;
  if (!e.tag.empty() && e.tag != kTagNull) return false;
  node([](const Event&) {});
  return true;
}

std::optional<std::string> YamlCursor::read_optional_text() {
  if (read_none()) return std::nullopt;
  return read_text();
}

uint64_t YamlCursor::read_u64() {
  // Resolution follows resolve_scalar, so "!!str 5" is refused as a string and "!!float 5" as a
  // floating point.
  return node([&](const Event& e) {
    if (e.type != EvType::Scalar) fail_invalid_type(e, kExpectU64);
    return value_to_u64(resolve_scalar(e));
  });
}

int64_t YamlCursor::read_i64() {
  return node([&](const Event& e) {
    if (e.type != EvType::Scalar) fail_invalid_type(e, kExpectI64);
    return value_to_i64(resolve_scalar(e));
  });
}

int64_t YamlCursor::read_i64_within(int64_t min, int64_t max, std::string_view expected) {
  return node([&](const Event& e) {
    if (e.type != EvType::Scalar) fail_invalid_type(e, kExpectI64);
    int64_t v = value_to_i64(resolve_scalar(e));
    // For example, with min 1 and max 10, a 0 fails as "invalid value: integer `0`, expected"
    // followed by the caller's text.
    if (v < min || v > max) fail_invalid_value(fmt::format("integer `{}`", v), expected);
    return v;
  });
}

double YamlCursor::read_f64() {
  return node([&](const Event& e) {
    if (e.type != EvType::Scalar) fail_invalid_type(e, kExpectF64);
    return value_to_f64(resolve_scalar(e));
  });
}

bool YamlCursor::read_bool() {
  return node([&](const Event& e) {
    if (e.type != EvType::Scalar) fail_invalid_type(e, kExpectBool);
    return value_to_bool(resolve_scalar(e));
  });
}

size_t YamlCursor::read_name(std::span<const std::string_view> names) {
  // A variant is named either by a local tag on an empty plain node (!name) or by bare text. A
  // tagged node with content fails as expecting a unit value, and an untagged collection fails as
  // expecting a tag.
  return node([&](const Event& e) -> size_t {
    auto find = [&](std::string_view name) -> size_t {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      fail_data(unknown_variant_message(name, names));
    };
    if (is_local_tag(e.tag)) {
      size_t index = find(std::string_view(e.tag).substr(1));
      bool empty = e.type == EvType::Scalar && e.style == ScalarStyle::Plain && is_null_word(e.value);
      if (!empty) fail_invalid_type(e, "unit value");
      return index;
    }
    if (e.type != EvType::Scalar) fail_invalid_type(e, "a YAML tag starting with '!'");
    return find(e.value);
  });
}

size_t YamlCursor::read_variant_identifier(std::span<const std::string_view> tags) {
  // Compares the raw scalar text, so a quoted 'sql' and a plain sql both match, whatever their
  // tag.
  return node([&](const Event& e) -> size_t {
    if (e.type != EvType::Scalar) fail_invalid_type(e, "variant identifier");
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == e.value) return i;
    }
    fail_data(unknown_variant_message(e.value, tags));
  });
}

YamlValue YamlCursor::read_value() { return read_generic(true); }

YamlValue YamlCursor::read_buffered() { return read_generic(false); }

YamlValue YamlCursor::read_generic(bool unique_keys) {
  // With unique_keys, each key's canonical text must be new within its mapping, so 1 and 0x1
  // collide but 1 and "1" do not. read_buffered turns this check off. A non-scalar key shows as
  // "?" in the path. A local tag wraps the finished value in a Tagged node.
  return node([&](const Event& e) -> YamlValue {
    YamlValue v;
    if (e.type == EvType::Scalar) {
      v = resolve_scalar(e);
    } else if (e.type == EvType::SequenceStart) {
      YamlDepthGuard depth(*this);
      YamlValue::Sequence items;
      ++pos_;
      for (size_t i = 0; ev_[pos_].type != EvType::End; ++i) {
        YamlPathGuard path(*this, i);
        items.push_back(read_generic(unique_keys));
      }
      v = YamlValue::sequence(std::move(items));
    } else {
      YamlDepthGuard depth(*this);
      YamlValue::Mapping entries;
      std::unordered_set<std::string> keys;
      ++pos_;
      while (ev_[pos_].type != EvType::End) {
        YamlValue key = read_generic(unique_keys);
        if (unique_keys) {
          std::string canonical;
          canonical_key(key, canonical);
          if (!keys.insert(std::move(canonical)).second) {
            throw SpecReadError(SpecReadError::Kind::DuplicateEntry,
                                fmt::format("duplicate key {} in mapping", describe_yaml_value(key)), key.mark(),
                                current_path());
          }
        }
        YamlPathGuard path(*this, key.is_scalar() ? key.scalar_text() : std::string("?"));
        YamlValue value = read_generic(unique_keys);
        entries.emplace_back(std::move(key), std::move(value));
      }
      v = YamlValue::mapping(std::move(entries));
    }
    v.set_mark(e.mark);
    if (is_local_tag(e.tag)) v = YamlValue::tagged(e.tag.substr(1), std::move(v));
    return v;
  });
}

Json YamlCursor::read_json() {
  // Local tags are refused at every level. Keys must be scalars and keep their written text, so
  // "true: 1" gives the key "true".
  return node([&](const Event& e) -> Json {
    if (is_local_tag(e.tag)) fail_invalid_type(e, "any valid JSON value");
    if (e.type == EvType::Scalar) return yaml_to_json(resolve_scalar(e));
    YamlDepthGuard depth(*this);
    ++pos_;
    if (e.type == EvType::SequenceStart) {
      Json out = Json::array();
      for (size_t i = 0; ev_[pos_].type != EvType::End; ++i) {
        YamlPathGuard path(*this, i);
        out.push_back(read_json());
      }
      return out;
    }
    Json out = Json::object();
    while (ev_[pos_].type != EvType::End) {
      std::string key = node([&](const Event& k) -> std::string {
        if (k.type != EvType::Scalar) fail_invalid_type(k, "a string");
        return k.value;
      });
      YamlPathGuard path(*this, key);
      out[key] = read_json();
    }
    return out;
  });
}

Json YamlCursor::read_json_object() {
  // An empty plain scalar gives {}. Anything else that is not a mapping fails inside node(), so
  // the error gets that node's position.
  const Event& e = peek_resolved();
  if (e.type == EvType::Scalar && e.style == ScalarStyle::Plain && e.value.empty()) {
    node([](const Event&) {});
    return Json::object();
  }
  if (e.type != EvType::MappingStart) node([](const Event& n) { fail_invalid_type(n, "a map"); });
  return read_json();
}

YamlTaggedNode YamlCursor::read_tagged(std::string_view union_name, std::span<const std::string_view> tags) {
  // Reads a mapping with a "kind" key anywhere among its entries, or a sequence whose first item
  // names the variant and whose later items are kept by position. Other entries are kept as
  // unchecked generic values for yaml_buffered::variant. For example, with tags [sql, http],
  // {kind: http, url: x} gives variant 1 and one entry, url.
  return node([&](const Event& e) -> YamlTaggedNode {
    std::string expected = fmt::format("internally tagged enum {}", union_name);
    if (e.type == EvType::Scalar) fail_invalid_type(e, expected);
    YamlDepthGuard depth(*this);
    YamlTaggedNode out;
    ++pos_;
    if (e.type == EvType::SequenceStart) {
      out.positional = true;
      if (ev_[pos_].type == EvType::End) fail_data(fmt::format("invalid length 0, expected {}", expected));
      {
        YamlPathGuard path(*this, size_t{0});
        out.variant = read_variant_identifier(tags);
      }
      for (size_t i = 1; ev_[pos_].type != EvType::End; ++i) {
        YamlPathGuard path(*this, i);
        out.items.push_back(read_generic(false));
      }
      return out;
    }
    bool have_tag = false;
    while (ev_[pos_].type != EvType::End) {
      const size_t key_at = pos_;
      YamlValue key = read_generic(false);
      if (key.kind() == YamlValue::Kind::String && key.as_string() == "kind") {
        if (have_tag) fail_at_key(key_at, duplicate_field_message("kind"));
        YamlPathGuard path(*this, std::string("kind"));
        out.variant = read_variant_identifier(tags);
        have_tag = true;
        continue;
      }
      YamlPathGuard path(*this, key.is_scalar() ? key.scalar_text() : std::string("?"));
      YamlValue value = read_generic(false);
      out.entries.emplace_back(std::move(key), std::move(value));
    }
    if (!have_tag) fail_data(missing_field_message("kind"));
    return out;
  });
}

YamlValue YamlCursor::read_typed(std::string_view wide_integer_expectation) {
  return node([&](const Event& e) -> YamlValue {
    if (e.type == EvType::Scalar) return resolve_typed(e, wide_integer_expectation);
    if (is_local_tag(e.tag)) fail_data("untagged and internally tagged enums do not support enum input");
    YamlDepthGuard depth(*this);
    ++pos_;
    YamlValue v;
    if (e.type == EvType::SequenceStart) {
      YamlValue::Sequence items;
      for (size_t i = 0; ev_[pos_].type != EvType::End; ++i) {
        YamlPathGuard path(*this, i);
        items.push_back(read_typed("any value"));
      }
      v = YamlValue::sequence(std::move(items));
    } else {
      YamlValue::Mapping entries;
      while (ev_[pos_].type != EvType::End) {
        YamlValue key = read_typed("any value");
        YamlPathGuard path(*this, key.is_scalar() ? key.scalar_text() : std::string("?"));
        YamlValue value = read_typed("any value");
        entries.emplace_back(std::move(key), std::move(value));
      }
      v = YamlValue::mapping(std::move(entries));
    }
    v.set_mark(e.mark);
    return v;
  });
}

size_t YamlCursor::read_variant_text(std::span<const std::string_view> tags) {
  // Compares the raw scalar text whatever its tag, and gives fixed messages for a sequence or a
  // map.
  return node([&](const Event& e) -> size_t {
    if (e.type == EvType::SequenceStart) fail_data("invalid type: sequence, expected variant identifier");
    if (e.type == EvType::MappingStart) fail_data("invalid type: map, expected variant identifier");
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == e.value) return i;
    }
    fail_data(unknown_variant_message(e.value, tags));
  });
}

YamlTaggedNode YamlCursor::read_tagged_typed(std::string_view union_name, std::span<const std::string_view> tags) {
  // The typed form of read_tagged: scalars go through resolve_typed, and an empty sequence reports
  // a missing "kind". A repeated "kind" has no position of its own, so node() places it at the
  // mapping, not at the key.
  return node([&](const Event& e) -> YamlTaggedNode {
    std::string expected = fmt::format("internally tagged enum {}", union_name);
    if (is_local_tag(e.tag)) fail_data(fmt::format("invalid type: enum, expected {}", expected));
    if (e.type == EvType::Scalar) {
      // A scalar goes through resolve_typed first, so a scalar whose core tag does not fit its
      // text fails with that error instead.
      fail_data(fmt::format("invalid type: {}, expected {}", describe_yaml_value(resolve_typed(e, "any value")),
                            expected));
    }
    YamlDepthGuard depth(*this);
    YamlTaggedNode out;
    ++pos_;
    if (e.type == EvType::SequenceStart) {
      out.positional = true;
      if (ev_[pos_].type == EvType::End) fail_data(missing_field_message("kind"));
      {
        YamlPathGuard path(*this, size_t{0});
        out.variant = read_variant_text(tags);
      }
      for (size_t i = 1; ev_[pos_].type != EvType::End; ++i) {
        YamlPathGuard path(*this, i);
        out.items.push_back(read_typed("any value"));
      }
      return out;
    }
    bool have_tag = false;
    while (ev_[pos_].type != EvType::End) {
      YamlValue key = read_typed("a type tag `kind` or any other value");
      if (key.kind() == YamlValue::Kind::String && key.as_string() == "kind") {
        if (have_tag) fail_data(duplicate_field_message("kind"));
        YamlPathGuard path(*this, std::string("kind"));
        out.variant = read_variant_text(tags);
        have_tag = true;
        continue;
      }
      YamlPathGuard path(*this, key.is_scalar() ? key.scalar_text() : std::string("?"));
      YamlValue value = read_typed("any value");
      out.entries.emplace_back(std::move(key), std::move(value));
    }
    if (!have_tag) fail_data(missing_field_message("kind"));
    return out;
  });
}

// ---------------------------------------------------------------------------
// Buffered values

namespace yaml_buffered {

void fail(std::string message) { fail_data(std::move(message)); }

void invalid_type(const YamlValue& found, std::string_view expected) {
  fail_data(fmt::format("invalid type: {}, expected {}", describe_yaml_value(found), expected));
}

std::string text(const YamlValue& v) {
  // Only String passes, so a plain 5, which resolved to an integer, must be quoted.
  if (v.kind() != YamlValue::Kind::String) invalid_type(v, "a string");
  return v.as_string();
}

std::optional<std::string> optional_text(const YamlValue& v) {
  // Null, including an empty plain value, means absent.
  if (v.is_null()) return std::nullopt;
  return text(v);
}

uint64_t u64(const YamlValue& v) { return value_to_u64(v); }
int64_t i64(const YamlValue& v) { return value_to_i64(v); }
double f64(const YamlValue& v) { return value_to_f64(v); }

void list(const YamlValue& v, const std::function<void(const YamlValue&)>& on_item) {
  if (v.kind() != YamlValue::Kind::Sequence) invalid_type(v, "a sequence");
  for (const auto& item : v.as_sequence()) on_item(item);
}

namespace {
void record_entries(const YamlValue::Mapping& entries, std::span<const YamlField> fields,
                    const std::function<void(size_t, const YamlValue&)>& on_field,
                    const YamlFieldIdentifier& identify) {
  // The buffered form of read_record. A non-scalar key fails, and scalar keys that are not strings
  // (such as 1 or true) are skipped like unknown names. A repeated known field fails with no
  // position of its own.
  std::vector<bool> seen(fields.size());
  for (const auto& [key, value] : entries) {
    if (!key.is_scalar()) invalid_type(key, "field identifier");
    if (key.kind() != YamlValue::Kind::String) continue;
    auto index = identify ? identify(key.as_string()) : lookup_field(fields, key.as_string());
    if (!index || *index >= fields.size()) continue;
    if (seen[*index]) fail_data(duplicate_field_message(fields[*index].name));
    seen[*index] = true;
    on_field(*index, value);
  }
  check_required(fields, seen);
}
}  // namespace

void record(const YamlValue& v, std::string_view expected, std::span<const YamlField> fields,
            const std::function<void(size_t, const YamlValue&)>& on_field, const YamlFieldIdentifier& identify) {
  if (v.kind() != YamlValue::Kind::Mapping) invalid_type(v, expected);
  record_entries(v.as_mapping(), fields, on_field, identify);
}

void variant(const YamlTaggedNode& node, std::string_view expected, std::span<const YamlField> fields,
             const std::function<void(size_t, const YamlValue&)>& on_field, const YamlFieldIdentifier& identify) {
  // In the sequence form, item i fills field i in declaration order. There may be no more items
  // than fields, and every field after the last item must be optional. For example, fields [url
  // required, jsonpath optional, method optional] accept 1 to 3 items, but not 0 or 4.
  if (!node.positional) {
    record_entries(node.entries, fields, on_field, identify);
    return;
  }
  const size_t n = node.items.size();
  bool short_of_required = false;
  for (size_t i = n; i < fields.size(); ++i) short_of_required |= fields[i].required;
  if (n > fields.size() || short_of_required) {
    fail_data(fmt::format("invalid length {}, expected {} with {} elements", n, expected, fields.size()));
  }
  for (size_t i = 0; i < n; ++i) on_field(i, node.items[i]);
}

}  // namespace yaml_buffered

}  // namespace kestrune::types
