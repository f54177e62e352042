#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "memory/embedders.h"
#include "memory_fixture.h"
#include "types/json.h"

namespace kestrune::memory {
namespace {

using testing::run;

TEST(HashingEmbedder, AbcGivesTheKnownVectorBitForBit) {
  std::vector<float> v = run(InMemoryEmbedder().embed("abc"));
  ASSERT_EQ(v.size(), 384U);
  // Bytes 97, 98, 99 add their values to cells 245, 287, 329 and their
  // counts to 73, 185, 298; the norm is sqrt(97² + 98² + 99² + 3).
  const std::map<size_t, std::string> expected = {{73, "0.0058908183"}, {185, "0.0058908183"},
                                                  {245, "0.57140934"},  {287, "0.5773002"},
                                                  {298, "0.0058908183"}, {329, "0.583191"}};
  for (size_t k = 0; k < v.size(); ++k) {
    auto it = expected.find(k);
    if (it == expected.end()) {
      EXPECT_EQ(std::bit_cast<uint32_t>(v[k]), 0U) << "cell " << k;  // +0.0, not -0.0
    } else {
      EXPECT_EQ(types::format_f32(v[k]), it->second) << "cell " << k;
      EXPECT_EQ(std::bit_cast<uint32_t>(v[k]), std::bit_cast<uint32_t>(std::stof(it->second))) << "cell " << k;
    }
  }
}

TEST(HashingEmbedder, EmptyTextIsNotNormalised) {
  std::vector<float> v = hashing_embedding("", 384);
  ASSERT_EQ(v.size(), 384U);
  for (float x : v) EXPECT_EQ(std::bit_cast<uint32_t>(x), 0U);
}

TEST(HashingEmbedder, DependsOnEveryByteAndNothingElse) {
  EXPECT_EQ(hashing_embedding("Hello", 384), hashing_embedding("Hello", 384));
  EXPECT_NE(hashing_embedding("Hello", 384), hashing_embedding("hello", 384));
  EXPECT_NE(hashing_embedding("Hello", 384), hashing_embedding("Hello ", 384));
  // Raw bytes, not characters: "é" is two bytes, each hashed at its index.
  std::vector<float> accent = hashing_embedding("\xC3\xA9", 384);
  float norm = 0;
  for (float x : accent) norm += x * x;
  EXPECT_NEAR(norm, 1.0F, 1e-6F);
  // A long text wraps the 64-bit products without changing the length.
  std::string long_text(100000, 'x');
  std::vector<float> v = hashing_embedding(long_text, 384);
  EXPECT_EQ(v.size(), 384U);
  for (float x : v) EXPECT_TRUE(std::isfinite(x));
}

}  // namespace
}  // namespace kestrune::memory
