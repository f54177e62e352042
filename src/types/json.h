// JSON for the whole system: the value type, a strict reader that reports
// line and column, and a compact writer with fixed float formatting.
//
// The value type keeps object members in insertion order. When a key is
// inserted again it keeps its first position and takes the new value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/error.h"

namespace kestrune::types {

using Json = nlohmann::ordered_json;

// A place in a text, both counted from 1. Columns count bytes.
struct TextPosition {
  size_t line = 1;
  size_t column = 0;
};

TextPosition position_of(std::string_view text, size_t offset);

// An error of the JSON reader or writer. Its display text is the message
// followed by " at line L column C" when it has a position.
class JsonError : public Error {
 public:
  enum class Category { Syntax, Data, Eof, Io };
  JsonError(std::string message, Category category, size_t line = 0, size_t column = 0);

  const std::string& message() const { return message_; }
  Category category() const { return category_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  Diag diagnostic() const override;

 private:
  std::string message_;
  Category category_;
  size_t line_;
  size_t column_;
};

enum class DuplicateKeys {
  // The key keeps the position of its first occurrence and its last value.
  KeepFirstPositionLastValue,
  // A repeated key fails the read with "duplicate field `k`".
  Reject,
};

inline constexpr size_t kJsonMaxDepth = 128;

struct JsonReadOptions {
  // Arrays and objects may nest this deep; opening one more level fails
  // with "recursion limit exceeded".
  size_t max_depth = kJsonMaxDepth;
  DuplicateKeys duplicates = DuplicateKeys::KeepFirstPositionLastValue;
};

// Reads one JSON text; blanks may surround it, nothing else may follow.
Json parse_json(std::string_view text, const JsonReadOptions& options = {});

// "invalid type: <what was found>, expected <expected>"
std::string invalid_type_message(const Json& found, std::string_view expected);

// A pull reader over a JSON text, for readers that decode records straight
// from text (so they can see repeated members and report positions).
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, size_t max_depth = kJsonMaxDepth);

  // Skips blanks and returns the next byte, or '\0' at the end.
  char peek();
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Skips blanks and consumes `c` when it is next.
  bool consume(char c);
  // Skips blanks and consumes `c`, failing with a syntax error otherwise.
  void expect(char c, const char* what);

  std::string read_string();
  Json read_value(DuplicateKeys duplicates = DuplicateKeys::KeepFirstPositionLastValue);
  // Skips one value of any kind.
  void skip_value() { (void)read_value(); }

  // Depth accounting for containers a caller walks by hand.
  void enter();
  void leave();

  // Walks one object member by member: `member(key)` is called after each
  // key's colon and must consume the value. A value that is not an object
  // fails with the invalid-type message naming `expected`.
  template <typename F>
  void read_members(std::string_view expected, F&& member);
  // Walks one array: `element()` must consume each element. A value that is
  // not an array fails with the invalid-type message naming `expected`.
  template <typename F>
  void read_elements(std::string_view expected, F&& element);

  // Everything after the value must be blank.
  void finish();

  [[noreturn]] void fail_syntax(std::string message) const;
  [[noreturn]] void fail_syntax_at(size_t offset, std::string message) const;
  [[noreturn]] void fail_data(std::string message) const;
  [[noreturn]] void fail_data_at(size_t offset, std::string message) const;

 private:
  void skip_ws();
  Json read_number();
  uint32_t read_hex4();
  void read_object(Json& out, DuplicateKeys duplicates);
  void read_array(Json& out, DuplicateKeys duplicates);

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t max_depth_;
};

template <typename F>
void JsonCursor::read_members(std::string_view expected, F&& member) {
  if (peek() != '{') fail_data(invalid_type_message(read_value(), expected));
  consume('{');
  enter();
  if (!consume('}')) {
    for (;;) {
      if (peek() != '"') {
        if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
        fail_syntax("key must be a string");
      }
      std::string key = read_string();
      expect(':', "an object");
      member(key);
      char d = peek();
      if (d == ',') {
        consume(',');
        if (peek() == '}') fail_syntax("trailing comma");
        continue;
      }
      if (d == '}') {
        consume('}');
        break;
      }
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
      fail_syntax("expected `,` or `}`");
    }
  }
  leave();
}

template <typename F>
void JsonCursor::read_elements(std::string_view expected, F&& element) {
  if (peek() != '[') fail_data(invalid_type_message(read_value(), expected));
  consume('[');
  enter();
  if (!consume(']')) {
    for (;;) {
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing a list");
      element();
      char d = peek();
      if (d == ',') {
        consume(',');
        if (peek() == ']') fail_syntax("trailing comma");
        continue;
      }
      if (d == ']') {
        consume(']');
        break;
      }
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing a list");
      fail_syntax("expected `,` or `]`");
    }
  }
  leave();
}

// How a reader error names a value: `string "x"`, `integer `5``, `map`, ...
std::string describe_json_value(const Json& v);

// Compact JSON text: no blanks outside strings, members in their own order.
std::string to_json_text(const Json& value);
// How a double is written; format_f64 unless a format fixes another form.
using FloatWriter = void (*)(std::string& out, double v);
void write_json(std::string& out, const Json& value, FloatWriter write_float = nullptr);
void write_json_string(std::string& out, std::string_view s);
// A compact JSON array of the texts: ["a","b"]; [] when empty.
std::string json_string_array_text(const std::vector<std::string>& items);
// The texts of `text` when it is a JSON array of strings; nullopt for any
// other text (not JSON, another value, an element that is not a string).
std::optional<std::vector<std::string>> read_json_string_array(std::string_view text);

// Pretty JSON (two-blank indent, ": " after keys), for files meant for people.
std::string to_json_pretty(const Json& value);

// Shortest decimal form that reads back as the same value. Plain notation
// for decimal exponents -5..15 (doubles) and -6..12 (floats), always with a
// fractional digit; otherwise d[.ddd]e±X. Zero is "0.0" / "-0.0".
// Non-finite values are written as "null".
std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace kestrune::types
