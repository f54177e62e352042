// Small pieces shared by repositories that read rows by column name and keep
// lists of text as JSON arrays.
//
// Lists of text are stored as compact JSON arrays of strings: no blanks, the
// standard escapes only (quote, backslash, \b \f \n \r \t, \u00xx for other
// control characters), everything else in UTF-8 as it is; "[]" when empty.
//
// Reading a list column is two steps, so that a repository can fetch all
// rows before it converts any:
//   * read_json_column: the column must be TEXT holding one JSON value;
//     anything else throws DbError ColumnDecode (StorageError Database once
//     the pool maps it).
//   * text_list_from_json: the value must be an array of strings; anything
//     else throws StorageError Serialization with the reader's description
//     of the mismatch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"
#include "types/json.h"

namespace kestrune::storage {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Finds a result column by name. Throws DbError ColumnDecode when the
// statement has no such column.
int column_index(const Statement& st, std::string_view name);

// The stored form of a list. Throws StorageError Serialization when an item
// is not valid UTF-8 (JSON cannot carry it, and replacing bytes would store
// something else than was given).
std::string encode_text_list(const std::vector<std::string>& items);

types::Json read_json_column(const Statement& st, int col);
std::optional<types::Json> read_optional_json_column(const Statement& st, int col);

std::vector<std::string> text_list_from_json(const types::Json& value);

}  // namespace kestrune::storage
