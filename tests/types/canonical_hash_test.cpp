/*
 * Checks that canonical_item_text renders the prefix, a colon, then the item as compact JSON with
 * only the top-level keys sorted by bytes, and that canonical_item_hash is the lowercase hex
 * SHA-256 of exactly that text. The cases also pin the number forms, because integers and floats
 * must never hash alike.
 */
#include <gtest/gtest.h>

#include "types/canonical_hash.h"

using namespace kestrune::types;

namespace {
// Builds an object by assigning members in the listed order, so the nested cases below depend on
// Json keeping insertion order; a repeated key would overwrite the earlier value.
Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}
}  // namespace

// The digests below were computed with coreutils' sha256sum over the same
// bytes, e.g. printf 'w1:{}' | sha256sum.
TEST(CanonicalItemHash, MatchesSha256OfPrefixColonJson) {
  EXPECT_EQ(canonical_item_hash("w1", Json::object()),
            "c14f4b6b8d40d2a2ce1f8fbf4f267d55578ea0776b625b5eb8907c1474fdd830");
  // Bare braces must give the same bytes as an explicit empty object, `w1:{}`.
  EXPECT_EQ(canonical_item_hash("w1", {}), "c14f4b6b8d40d2a2ce1f8fbf4f267d55578ea0776b625b5eb8907c1474fdd830");

  Json item = object_of({{"c", "x\ny"},
                         {"b", 1},
                         {"a", 1.0},
                         {"B", Json::array({3, object_of({{"z", 1}, {"a", 2}})})}});
  // `B` sorts before `a` because upper-case bytes come first, the nested object keeps `z` before
  // `a`, 1.0 keeps its fraction, and the newline is written as an escape.
  EXPECT_EQ(canonical_item_text("watch:a", item), R"(watch:a:{"B":[3,{"z":1,"a":2}],"a":1.0,"b":1,"c":"x\ny"})");
  EXPECT_EQ(canonical_item_hash("watch:a", item),
            "6f611ad3b1baaaea8a6b8d76f389a5e95001268b7d53ad98f02520c6eb18803c");
}

// Sorting stops at the top level, so only the outer key order may change without changing the
// hash.
TEST(CanonicalItemHash, SortsOnlyTheTopLevel) {
  Json ab = object_of({{"a", 1}, {"b", object_of({{"x", 1}, {"y", 2}})}});
  Json ba = object_of({{"b", object_of({{"x", 1}, {"y", 2}})}, {"a", 1}});
  Json nested_swapped = object_of({{"a", 1}, {"b", object_of({{"y", 2}, {"x", 1}})}});
  EXPECT_EQ(canonical_item_hash("w", ab), canonical_item_hash("w", ba));
  // Swapping the nested keys changes the bytes and so the hash, and the next line shows the prefix
  // is hashed too.
  EXPECT_NE(canonical_item_hash("w", ab), canonical_item_hash("w", nested_swapped));
  EXPECT_NE(canonical_item_hash("w1", ab), canonical_item_hash("w2", ab));
  // Hashing leaves the item as it was.
  EXPECT_EQ(to_json_text(ba), R"({"b":{"x":1,"y":2},"a":1})");
}

TEST(CanonicalItemText, Rendering) {
  struct Case {
    const char* name;
    Json item;
    const char* text;
  } cases[] = {
      {"key order by bytes", object_of({{"\u00e9", 0}, {"aa", 3}, {"a", 2}, {"B", 1}}),
       "p:{\"B\":1,\"a\":2,\"aa\":3,\"\u00e9\":0}"},
      {"integer and float differ", object_of({{"n", 1}}), "p:{\"n\":1}"},
      {"float keeps a fraction", object_of({{"n", 1.0}}), "p:{\"n\":1.0}"},
      {"large float, no plus sign", object_of({{"n", 1e16}}), "p:{\"n\":1e16}"},
      {"largest plain float", object_of({{"n", 1e15}}), "p:{\"n\":1000000000000000.0}"},
      {"small floats", object_of({{"a", 0.00001}, {"b", 1.5e-7}}), "p:{\"a\":0.00001,\"b\":1.5e-7}"},
      {"nested float", object_of({{"n", Json::array({2.5e20})}}), "p:{\"n\":[2.5e20]}"},
      {"negative integers", object_of({{"n", -42}}), "p:{\"n\":-42}"},
      {"escapes", object_of({{"s", "tab\there\x01/\u00e9\"\\"}}), "p:{\"s\":\"tab\\there\\u0001/\u00e9\\\"\\\\\"}"},
      {"literals", object_of({{"t", true}, {"f", false}, {"z", nullptr}}), "p:{\"f\":false,\"t\":true,\"z\":null}"},
  };
  // Thresholds for float forms: 1e15 is still written in full with `.0`, while 1e16 switches to an
  // exponent with no plus sign; 0.00001 stays plain, while 1.5e-7 takes an exponent.
  for (const auto& c : cases) EXPECT_EQ(canonical_item_text("p", c.item), c.text) << c.name;
  // The integer renders `1` and the float `1.0`, so the texts and hashes differ.
  EXPECT_NE(canonical_item_hash("p", object_of({{"n", 1}})), canonical_item_hash("p", object_of({{"n", 1.0}})));
  // A prefix with a colon of its own is taken as it stands.
  EXPECT_EQ(canonical_item_text("a:b", Json::object()), "a:b:{}");
}

TEST(CanonicalItemHash, IsLowerCaseHex) {
  // An empty prefix still leaves the colon, giving `:{"k":"v"}`, and the digest keeps its 64
  // characters.
  std::string h = canonical_item_hash("", object_of({{"k", "v"}}));
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}
