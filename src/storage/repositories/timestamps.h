// The store's one rule for instants kept in TEXT columns.
//
// Written by the program: RFC 3339 in UTC with "+00:00" and the fewest of
// 0, 3, 6 or 9 fraction digits that hold the value
// ("2025-03-01T10:20:30.123456+00:00"). Written by SQL itself (column
// defaults, touch statements): strftime('%Y-%m-%dT%H:%M:%SZ', 'now').
// SQL orders and compares these columns as text, so every bound the program
// compares in SQL must go through encode_timestamp as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/connection.h"
#include "types/time.h"

namespace kestrune::storage {

std::string encode_timestamp(const types::Timestamp& t);

// Accepts RFC 3339 with any offset, SQLite's date-time texts ("YYYY-MM-DD
// HH:MM[:SS[.f]]" with a blank or "T", optional "Z" or ±HH:MM; no zone
// means UTC), and nothing else.
std::optional<types::Timestamp> parse_stored_timestamp(std::string_view text);

// Reads column `col` of the current row as an instant: TEXT by the rule
// above, INTEGER as Unix seconds, REAL as a Julian day (also when written as
// text: a TEXT-affinity column stores the numbers SQL writes into it as
// their text). Anything else, or a
// text that does not parse, throws StorageError Database naming the column.
types::Timestamp read_timestamp(const Statement& st, int col);
std::optional<types::Timestamp> read_optional_timestamp(const Statement& st, int col);

}  // namespace kestrune::storage
