// The instruction-set paths of VectorScorer. All give the same scores bit for bit; a scorer takes
// the fastest one the processor runs unless told otherwise, and tests run each one that it runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rag {

enum class ScoringPath { Scalar, Avx2, Avx512 };

bool supports(ScoringPath path);
ScoringPath best_scoring_path();
// cosine_similarity of vectors that are all in memory at once, on `path`, which the processor must
// support: what VectorScorer does to each full batch, and the floor that benchmarks compare with.
std::vector<float> cosine_scores(std::span<const std::span<const uint8_t>> stored, std::span<const float> query,
                                 ScoringPath path);

} // namespace rag
