#pragma once

namespace kestrune::types {
inline constexpr const char* kVersion = "1.35.0";
// The day this version was released (YYYY-MM-DD): the date of documents
// generated from the program, such as its manual pages, so that they are the
// same whenever they are generated.
inline constexpr const char* kReleaseDate = "2026-12-01";
}  // namespace kestrune::types
