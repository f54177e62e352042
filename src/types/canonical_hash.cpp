#include "types/canonical_hash.h"

#include <algorithm>
#include <vector>

#include <openssl/sha.h>

namespace kestrune::types {
namespace {

// The item key's float form: the JSON writer's shortest round-trip text
// without the "+" of a positive exponent. Watchers keep these keys to
// recognise items already reported; a change of form would report every
// item again.
void write_item_float(std::string& out, double v) {
  std::string f = format_f64(v);
  auto plus = f.find("e+");
  if (plus != std::string::npos) f.erase(plus + 1, 1);
  out += f;
}

void write_item_value(std::string& out, const Json& v) { write_json(out, v, write_item_float); }

}  // namespace

std::string canonical_item_text(std::string_view prefix, const Json& item) {
  std::string out(prefix);
  out += ':';
  if (item.is_null()) {
    out += "{}";
    return out;
  }
  if (!item.is_object()) {
    write_item_value(out, item);
    return out;
  }
  // std::string compares as unsigned bytes, which is the order of UTF-8
  // code points; a key sorts before its extensions.
  std::vector<const Json::object_t::value_type*> members;
  members.reserve(item.size());
  for (const auto& member : item.get_ref<const Json::object_t&>()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* member : members) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, member->first);
    out += ':';
    write_item_value(out, member->second);
  }
  out += '}';
  return out;
}

std::string canonical_item_hash(std::string_view prefix, const Json& item) {
  std::string text = canonical_item_text(prefix, item);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace kestrune::types
