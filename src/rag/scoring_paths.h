// The instruction-set paths of cosine_scores. All give the same scores bit for bit; cosine_scores
// takes the fastest one the processor runs, and tests run each one that it runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rag {

enum class ScoringPath { Scalar, Avx2, Avx512 };

bool supports(ScoringPath path);
ScoringPath best_scoring_path();
// cosine_scores on `path`, which the processor must support.
std::vector<float> cosine_scores(std::span<const std::span<const uint8_t>> stored, std::span<const float> query,
                                 ScoringPath path);

} // namespace rag
