// Readers of the fields of the compiled-in catalogue documents
// (catalog/*.json): each refusal is a CatalogError with the reader's
// message ("missing field `slug`", "invalid type: ..., expected a string").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/services/marketplace.h"
#include "types/json.h"

namespace kestrune::api::catalog_fields {

[[noreturn]] inline void fail(std::string message) { throw CatalogError(std::move(message)); }

inline void expect_object(const types::Json& v, std::string_view record) {
  if (v.is_object()) return;
  std::string expected = "struct ";
  expected += record;
  fail(types::invalid_type_message(v, expected));
}

inline const types::Json& required(const types::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) fail("missing field `" + std::string(key) + "`");
  return *it;
}

inline std::string text(const types::Json& v) {
  if (!v.is_string()) fail(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

// Absent or null: nothing.
inline std::optional<std::string> optional_text(const types::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text(*it);
}

inline const types::Json& list(const types::Json& v) {
  if (!v.is_array()) fail(types::invalid_type_message(v, "a sequence"));
  return v;
}

// Absent: empty.
inline std::vector<std::string> text_list(const types::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  std::vector<std::string> out;
  for (const types::Json& v : list(*it)) out.push_back(text(v));
  return out;
}

// An unsigned 32-bit number.
inline std::uint32_t u32(const types::Json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull) fail(types::invalid_type_message(v, "u32"));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// A text or null, as written in answers.
inline types::Json text_or_null(const std::optional<std::string>& v) {
  return v ? types::Json(*v) : types::Json(nullptr);
}

}  // namespace kestrune::api::catalog_fields
