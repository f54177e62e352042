// The deduplication key of an item a watcher found.
//
// `canonical_item_hash` renders the item as compact JSON with its top-level
// members sorted by key (byte order of their UTF-8 text; nested objects keep
// their own member order), puts the caller's prefix and one colon in front,
// and returns the SHA-256 of those bytes as 64 lower-case hex digits.
//
// Numbers keep their kind: the integer 1 and the float 1.0 give different
// keys. Floats are written in their shortest round-trip form, plain for
// decimal exponents -5 to 15 ("1.0", "0.00001") and otherwise as mantissa,
// "e" and exponent without a plus sign ("1e16", "1.5e-7").
//
// This is not the audit chain's canonical form, which sorts members at
// every depth.
//
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "types/json.h"

namespace kestrune::types {

// REQUIRES: `item` is an object. Null counts as the empty object (it is what
// a default-constructed Json, or `{}` at a call site, holds); any other
// value is rendered as it is.
std::string canonical_item_hash(std::string_view prefix, const Json& item);

// The bytes that canonical_item_hash digests: prefix, ":", the JSON.
std::string canonical_item_text(std::string_view prefix, const Json& item);

}  // namespace kestrune::types
