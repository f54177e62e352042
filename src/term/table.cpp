/*
 * Provides the shared table machinery: table_line pads and joins one row, json_cell formats one
 * JSON value by CellKind, and json_field finds a member by name or by '/'-path. render_json_table
 * combines them into a header of captions and one row per item. A missing value, or one that does
 * not match the cell kind, prints as "-".
 */
#include "term/table.h"

#include <fmt/format.h>

#include "term/style.h"

namespace kestrune::term {

std::string table_line(std::span<const size_t> widths, std::span<const std::string> cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ' ';
    out += cells[i];
    // The last cell is never padded, so widths needs at least cells.size() - 1 entries. For
    // example, widths {4, 0} with cells "ID" and "X" give "ID" plus two blanks, the separator and
    // "X".
    if (i + 1 < cells.size()) {
      // Padding counts characters, not bytes; a cell at or past its width gets none, which pushes
      // the rest of the line right.
      size_t n = char_count(cells[i]);
      if (n < widths[i]) out.append(widths[i] - n, ' ');
    }
  }
  out += '\n';
  return out;
}

std::string json_cell(const types::Json* value, CellKind kind) {
  if (value == nullptr) return "-";
  const types::Json& v = *value;
  switch (kind) {
    case CellKind::Text:
      return v.is_string() ? v.get<std::string>() : "-";
    case CellKind::Count:
    case CellKind::Seconds: {
      std::string digits;
      if (v.is_number_unsigned()) {
        digits = std::to_string(v.get<uint64_t>());
      } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        digits = std::to_string(v.get<int64_t>());
      } else {
        return "-";
      }
      // For example, 30 gives "30 s" for Seconds and "30" for Count.
      return kind == CellKind::Seconds ? digits + " s" : digits;
    }
    case CellKind::Dollars:
    case CellKind::Amount2:
    case CellKind::Amount1: {
      // Any JSON number, integer or floating, is converted to double before formatting.
      if (!v.is_number()) return "-";
      double d = v.get<double>();
      if (kind == CellKind::Dollars) return fmt::format("${:.2f}", d);
      if (kind == CellKind::Amount2) return fmt::format("{:.2f}", d);
      return fmt::format("{:.1f}", d);
    }
  }
  // Reached only for a kind value outside the enumerators handled above.
  return "-";
}

const types::Json* json_field(const types::Json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  // A key without a leading '/' is a plain member name, even when it contains '/'.
  if (!key.starts_with('/')) {
    auto it = item.find(key);
    return it == item.end() ? nullptr : &*it;
  }
  const types::Json* at = &item;
  size_t pos = 1;
  for (;;) {
    size_t slash = key.find('/', pos);
    // Each token between slashes names one level, so "/manifest/name" looks up manifest and then
    // name inside it; tokens are used exactly as written.
    std::string_view token = key.substr(pos, slash == std::string_view::npos ? key.size() - pos : slash - pos);
    // A non-object anywhere along the path ends the walk with nullptr.
    if (!at->is_object()) return nullptr;
    auto it = at->find(token);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

std::string render_json_table(std::span<const JsonColumn> columns, std::span<const types::Json> items) {
  std::vector<size_t> widths;
  std::vector<std::string> cells;
  for (const auto& c : columns) {
    widths.push_back(c.width);
    cells.emplace_back(c.caption);
  }
  // The header uses the same widths as the data rows, so captions line up with their cells.
  std::string out = table_line(widths, cells);
  for (const auto& item : items) {
    cells.clear();
    for (const auto& c : columns) cells.push_back(json_cell(json_field(item, c.key), c.kind));
    out += table_line(widths, cells);
  }
  return out;
}

}  // namespace kestrune::term
