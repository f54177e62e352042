// Fixed-width text tables: the one layout every table renderer uses.
//
// A table is a header line and one line per row, each ending in LF. Columns
// are one blank apart; every column but the last is left-aligned and filled
// with blanks to its width, counted in Unicode scalar values. A longer value
// is never cut: it pushes the rest of its own line to the right. The last
// column is never filled.
//
// JSON-backed cells read one member of an item (or a JSON pointer into it)
// and show "-" for a value that is absent, null or of the wrong kind, and in
// every cell of an item that is not an object.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace kestrune::term {

// One line: each cell but the last filled to its width, one blank apart,
// then LF. `widths` has one entry per cell; the last entry is not used.
std::string table_line(std::span<const size_t> widths, std::span<const std::string> cells);

// How a JSON value becomes a cell.
enum class CellKind {
  Text,     // a string, as its text
  Count,    // a non-negative integer, in decimal
  Seconds,  // a non-negative integer, then " s"
  Dollars,  // any number: "$" and two decimals
  Amount2,  // any number with two decimals
  Amount1,  // any number with one decimal
};

// The cell for `value` (which may be null or absent: pass nullptr).
std::string json_cell(const types::Json* value, CellKind kind);

// One column of a JSON-backed table. `key` names a member of the item, or,
// when it starts with "/", a JSON pointer into it.
struct JsonColumn {
  std::string_view caption;
  size_t width;  // ignored for the last column
  std::string_view key;
  CellKind kind = CellKind::Text;
};

// The member (or pointed-to value) of `item`, or nullptr.
const types::Json* json_field(const types::Json& item, std::string_view key);

// Header line and one line per item.
std::string render_json_table(std::span<const JsonColumn> columns, std::span<const types::Json> items);

}  // namespace kestrune::term
