/*
 * Implements the shared row helpers: finding result columns by name, writing text lists as JSON
 * arrays, and reading them back in two steps so that text that is not JSON and JSON of the wrong
 * shape raise different errors.
 */
#include "storage/repositories/row_codec.h"

#include <cstdint>

#include <fmt/format.h>

#include "storage/error.h"
#include "types/utf8.h"

namespace kestrune::storage {

namespace {

using types::first_invalid_utf8;

}  // namespace

bool is_valid_utf8(std::string_view s) { return types::is_valid_utf8(s); }

// A linear scan where the first matching name wins; the error carries -1 because no index exists
// to report.
int column_index(const Statement& st, std::string_view name) {
  int n = st.column_count();
  for (int i = 0; i < n; ++i) {
    if (st.column_name(i) == name) return i;
  }
  throw DbError::column_decode(-1, std::string(name), "no such column in the result");
}

std::string encode_text_list(const std::vector<std::string>& items) {
  // Example: {"a", "b"} becomes ["a","b"]; an empty vector becomes "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The message names the item and the offset, never its text: lists may
    // be handed secrets by mistake.
    if (auto bad = first_invalid_utf8(items[i]); bad != std::string_view::npos) {
      throw StorageError::serialization(types::JsonError(
          fmt::format("list item {} is not valid UTF-8 (byte {})", i, bad), types::JsonError::Category::Data));
    }
    if (i > 0) out += ',';
    types::write_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

types::Json read_json_column(const Statement& st, int col) {
  std::string_view text = st.get_text_view(col);
  try {
    return types::parse_json(text);
  } catch (const types::JsonError& e) {
    throw DbError::column_decode(col, st.column_name(col), e.what());
  }
}

std::optional<types::Json> read_optional_json_column(const Statement& st, int col) {
  // SQL NULL gives absent, kept apart from an empty array.
  if (st.is_null(col)) return std::nullopt;
  return read_json_column(st, col);
}

std::vector<std::string> text_list_from_json(const types::Json& value) {
  using Category = types::JsonError::Category;
  if (!value.is_array()) {
    throw StorageError::serialization(types::JsonError(types::invalid_type_message(value, "a sequence"), Category::Data));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  // One non-string item fails the whole list, so no partial list is ever returned.
  for (const auto& item : value) {
    if (!item.is_string()) {
      throw StorageError::serialization(types::JsonError(types::invalid_type_message(item, "a string"), Category::Data));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace kestrune::storage
