/*
 * Reads and writes JSON for the ordered nlohmann value type. JsonCursor is a recursive-descent
 * reader over a string_view: `peek` and `consume` skip blanks, and `read_value` dispatches on the
 * first byte to the literal, string, number, array or object reader. `enter`/`leave` count nesting
 * against `max_depth`. Each failure throws a JsonError carrying a line and byte column computed
 * from an offset; it counts as Eof when the offset is at the end and the message starts with
 * "EOF". The writer emits compact or indented text, passes valid UTF-8 through, replaces invalid
 * bytes with U+FFFD and formats floats from their shortest round-trip digits.
 */
#include "types/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::types {

TextPosition position_of(std::string_view text, size_t offset) {
  TextPosition p;
  // Offsets past the end clamp to the end.
  if (offset > text.size()) offset = text.size();
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

JsonError::JsonError(std::string message, Category category, size_t line, size_t column)
    : Error(line == 0 ? message : fmt::format("{} at line {} column {}", message, line, column)),
      message_(std::move(message)),
      category_(category),
      line_(line),
      column_(column) {}

Diag JsonError::diagnostic() const {
  return Diag::record("Error", {{"message", Diag::text(message_)},
                                {"line", Diag::uinteger(line_)},
                                {"column", Diag::uinteger(column_)}});
}

// ---------------------------------------------------------------------------
// Reader

JsonCursor::JsonCursor(std::string_view text, size_t max_depth)
    : text_(text), max_depth_(max_depth) {}

// Only the four JSON blank bytes are skipped.
void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else {
      break;
    }
  }
}

char JsonCursor::peek() {
  skip_ws();
  // A NUL byte inside the text also yields '\0', which is why callers compare `pos_` with the size
  // as well (as `consume` does).
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonCursor::consume(char c) {
  if (peek() == c && pos_ < text_.size()) {
    ++pos_;
    return true;
  }
  return false;
}

void JsonCursor::expect(char c, const char* what) {
  if (!consume(c)) {
    // At the end the message starts with "EOF" so the error is categorised as Eof; otherwise it
    // names the byte expected.
    if (pos_ >= text_.size()) fail_syntax(fmt::format("EOF while parsing {}", what));
    fail_syntax(fmt::format("expected `{}`", c));
  }
}

void JsonCursor::fail_syntax(std::string message) const { fail_syntax_at(pos_, std::move(message)); }

void JsonCursor::fail_syntax_at(size_t offset, std::string message) const {
  // The position names the offending byte itself (or the end of the text).
  auto p = position_of(text_, offset);
  if (offset < text_.size()) ++p.column;
  // `rfind(..., 0) == 0` is a starts-with test.
  auto cat = offset >= text_.size() && message.rfind("EOF", 0) == 0 ? JsonError::Category::Eof
                                                                     : JsonError::Category::Syntax;
  throw JsonError(std::move(message), cat, p.line, p.column);
}

void JsonCursor::fail_data(std::string message) const { fail_data_at(pos_, std::move(message)); }

// Unlike syntax errors the column is not advanced. For `{"ab":1}` a duplicate-key offset of 5
// reports column 5, the key's closing quote.
void JsonCursor::fail_data_at(size_t offset, std::string message) const {
  auto p = position_of(text_, offset);
  throw JsonError(std::move(message), JsonError::Category::Data, p.line, p.column);
}

void JsonCursor::enter() {
  // Depth is raised before the check, so with 128 the 128th nested container passes and the 129th
  // fails.
  if (++depth_ > max_depth_) fail_syntax("recursion limit exceeded");
}

void JsonCursor::leave() { --depth_; }

void JsonCursor::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    fail_syntax("trailing characters");
  }
}

// Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. A bad digit is
// reported at its own byte (`pos_ - 1`).
uint32_t JsonCursor::read_hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string");
    char c = text_[pos_++];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      fail_syntax_at(pos_ - 1, "invalid escape");
    }
  }
  return v;
}

std::string JsonCursor::read_string() {
  if (peek() != '"') {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    fail_syntax("expected `\"`");
  }
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = read_hex4();
          // A low surrogate may not come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax_at(pos_ - 1, "lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              fail_syntax("unexpected end of hex escape");
            }
            pos_ += 2;
            uint32_t lo = read_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_syntax_at(pos_ - 1, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_syntax_at(pos_ - 1, "invalid escape");
      }
      continue;
    }
    // Raw control bytes must be escaped in JSON strings.
    if (static_cast<unsigned char>(c) < 0x20) {
      fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A length of 0 marks an invalid UTF-8 sequence; valid sequences are copied unchanged.
    size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) fail_syntax("invalid unicode code point");
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

Json JsonCursor::read_number() {
  size_t start = pos_;
  bool negative = false;
  // Called only when `read_value` saw '-' or a digit, so `pos_` is inside the text.
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit(pos_)) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    fail_syntax("invalid number");
  }
  // A leading zero may not be followed by another digit, so "01" fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) fail_syntax("invalid number");
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
      fail_syntax("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
      fail_syntax("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Integers go to int64 when negative and to uint64 otherwise, so "5" is number_unsigned and "-5"
  // number_integer. 18446744073709551616 fails both conversions and falls through to double.
  if (!is_float) {
    if (negative) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return Json(v);
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return Json(v);
    }
    // Too large for a 64-bit integer: read it as a double, as JSON allows.
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // `from_chars` reports underflow and overflow alike; the sign of the exponent tells them apart.
  // "1e-400" reads as 0.0 and "-1e-400" as -0.0, while "1e400", or a 400-digit integer, fails.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no finite value.
    bool underflow = false;
    for (const char* p = first; p < last; ++p) {
      if (*p == 'e' || *p == 'E') {
        underflow = p + 1 < last && p[1] == '-';
        break;
      }
    }
    if (!underflow) fail_syntax_at(start, "number out of range");
    return Json(negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || !std::isfinite(d)) fail_syntax_at(start, "number out of range");
  return Json(d);
}

// The caller has seen '[' at `pos_`. Depth is released only on success; a failure ends the read by
// throwing.
void JsonCursor::read_array(Json& out, DuplicateKeys duplicates) {
  ++pos_;  // '['
  enter();
  out = Json::array();
  if (consume(']')) {
    leave();
    return;
  }
  while (true) {
    out.push_back(read_value(duplicates));
    char c = peek();
    if (c == ',') {
      ++pos_;
      if (peek() == ']') fail_syntax("trailing comma");
      continue;
    }
    if (c == ']') {
      ++pos_;
      break;
    }
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a list");
    fail_syntax("expected `,` or `]`");
  }
  leave();
}

void JsonCursor::read_object(Json& out, DuplicateKeys duplicates) {
  ++pos_;  // '{'
  enter();
  out = Json::object();
  if (consume('}')) {
    leave();
    return;
  }
  while (true) {
    char c = peek();
    if (c != '"') {
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
      fail_syntax("key must be a string");
    }
    size_t key_start = pos_;
    std::string key = read_string();
    if (peek() != ':') {
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
      fail_syntax("expected `:`");
    }
    ++pos_;
    // Checked after the colon and before the value is read. In the keep mode, the assignment below
    // replaces the value in place.
    if (duplicates == DuplicateKeys::Reject && out.contains(key)) {
      fail_data_at(key_start + key.size() + 2, fmt::format("duplicate field `{}`", key));
    }
    out[key] = read_value(duplicates);
    c = peek();
    if (c == ',') {
      ++pos_;
      if (peek() == '}') fail_syntax("trailing comma");
      continue;
    }
    if (c == '}') {
      ++pos_;
      break;
    }
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
    fail_syntax("expected `,` or `}`");
  }
  leave();
}

Json JsonCursor::read_value(DuplicateKeys duplicates) {
  char c = peek();
  // Tested after `peek` because '\0' also stands for the end.
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
  // Matches byte by byte. On a mismatch `pos_` moves to the differing byte so the error names it:
  // "nulx" fails at 'x', and "nul" at the end fails as EOF.
  auto literal = [&](std::string_view word, Json v) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= text_.size()) {
        pos_ = text_.size();
        fail_syntax("EOF while parsing a value");
      }
      if (text_[pos_ + i] != word[i]) {
        pos_ += i;
        fail_syntax("expected ident");
      }
    }
    pos_ += word.size();
    return v;
  };
  switch (c) {
    case 'n': return literal("null", Json(nullptr));
    case 't': return literal("true", Json(true));
    case 'f': return literal("false", Json(false));
    case '"': return Json(read_string());
    case '[': {
      Json out;
      read_array(out, duplicates);
      return out;
    }
    case '{': {
      Json out;
      read_object(out, duplicates);
      return out;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number();
      fail_syntax("expected value");
  }
}

Json parse_json(std::string_view text, const JsonReadOptions& options) {
  JsonCursor cur(text, options.max_depth);
  Json v = cur.read_value(options.duplicates);
  // Only blanks may follow the value.
  cur.finish();
  return v;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_f64(v.get<double>()));
    // The string is shown in its JSON-escaped form.
    case Json::value_t::string: return fmt::format("string {}", to_json_text(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero
// value: value = d.ddd × 10^exp.
template <typename F>
void shortest_digits(F v, std::string& digits, int& exp) {
  // Scientific `to_chars` without a precision gives the shortest round-trip form: 1234.5 becomes
  // "1.2345e+03", so digits are "12345" and exp is 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // A '+' is skipped because integer `from_chars` does not accept one.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
}

template <typename F>
std::string format_float(F v, int min_exp, int max_exp) {
  // Zero is handled here because `shortest_digits` expects a non-zero value.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int exp = 0;
  shortest_digits(v, digits, exp);
  std::string out;
  if (std::signbit(v)) out += '-';
  // Plain notation. With digits "12345" and exp 3 the result is "1234.5"; "15" with exp 5 gives
  // "150000.0"; "25" with exp -3 gives "0.0025".
  if (exp >= min_exp && exp <= max_exp) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  // Exponent form: 1.5e20 as a double gives "1.5e+20", and 1e16 gives "1e+16" with no fraction.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

// Empty containers fall through to `write_json` and stay "[]" or "{}"; floats use `format_f64`.
void write_pretty(std::string& out, const Json& v, int indent) {
  if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<size_t>(indent + 2), ' ');
      write_pretty(out, e, indent + 2);
    }
    out += '\n';
    out.append(static_cast<size_t>(indent), ' ');
    out += ']';
  } else if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<size_t>(indent + 2), ' ');
      write_json_string(out, k);
      out += ": ";
      write_pretty(out, e, indent + 2);
    }
    out += '\n';
    out.append(static_cast<size_t>(indent), ' ');
    out += '}';
  } else {
    write_json(out, v);
  }
}

}  // namespace

std::string format_f64(double v) { return format_float(v, -5, 15); }
std::string format_f32(float v) { return format_float(v, -6, 12); }

std::string json_string_array_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

// Only JsonError is caught; other exceptions pass through.
std::optional<std::vector<std::string>> read_json_string_array(std::string_view text) {
  try {
    Json value = parse_json(text);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Bytes of 0x80 and above are checked as UTF-8; each invalid byte becomes one U+FFFD and the scan
// moves on by one byte.
void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // invalid bytes become U+FFFD
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_json(std::string& out, const Json& v, FloatWriter write_float) {
  switch (v.type()) {
    case Json::value_t::null:
    // Discarded and binary values are both written as null.
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_float:
      // The same writer is passed down, so nested floats are formatted alike.
      if (write_float) {
        write_float(out, v.get<double>());
      } else {
        out += format_f64(v.get<double>());
      }
      break;
    case Json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_json(out, e, write_float);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_json(out, e, write_float);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: out += "null"; break;
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// Starts at indent 0; nested containers add two blanks per level.
std::string to_json_pretty(const Json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace kestrune::types
