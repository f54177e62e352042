// Scoring and ranking of memories by the cosine of their embeddings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "memory/memory.h"

namespace kestrune::memory {

// The cosine of a and b in single precision, summed in index order and
// clamped to [0, 1] (a NaN passes through). 0 when the lengths differ, the
// vectors are empty, or either has a zero norm.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Sorts by score, highest first, by the IEEE 754 total order (+0 above -0);
// equal scores keep their order. Then keeps the first `top_k`.
void rank_hits(std::vector<RecallHit>& hits, uint64_t top_k);

}  // namespace kestrune::memory
