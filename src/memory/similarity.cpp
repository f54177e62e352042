// Compiled with -ffp-contract=off (see the module's CMakeLists.txt).
#include "memory/similarity.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kestrune::memory {

namespace {

// A key whose signed order is the total order of the floats.
int32_t total_order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  // For a negative float, the shift gives all ones, and the xor flips the lower 31 bits, so a more
  // negative value gets a smaller key. Positive floats keep their bits. For example, -0.0
  // (0x80000000) maps to -1, which sits just below +0.0 at 0.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// The three sums accumulate in one pass. A negative cosine clamps to 0, and a NaN fails both
// comparisons and is returned as is.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0F;
  float dot = 0.0F;
  float na = 0.0F;
  float nb = 0.0F;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0F || nb == 0.0F) return 0.0F;
  const float c = dot / (std::sqrt(nb) * std::sqrt(na));
  if (c < 0.0F) return 0.0F;
  if (c > 1.0F) return 1.0F;
  return c;
}

void rank_hits(std::vector<RecallHit>& hits, uint64_t top_k) {
  std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& x, const RecallHit& y) {
    return total_order_key(x.score) > total_order_key(y.score);
  });
  // Because the sort is stable, ties keep their input order before the cut. A top_k of 0 empties
  // the list.
  if (hits.size() > top_k) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(top_k), hits.end());
}

}  // namespace kestrune::memory
