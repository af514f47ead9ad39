// The rank order of scored chunks: descending by score, every NaN after every number, and equal
// scores (NaNs among themselves too) in row order. With the row index as the last key this is a
// strict total order, so a partial selection yields exactly the head of a stable full sort.
#include "src/rag/rag.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ranges>

namespace rag {

bool ranks_before(std::span<const float> scores, size_t a, size_t b)
{
    float x = scores[a];
    float y = scores[b];
    bool x_nan = std::isnan(x);
    bool y_nan = std::isnan(y);
    if (x_nan != y_nan)
        return y_nan;
    if (!x_nan && x != y)
        return x > y;
    return a < b;
}

std::vector<size_t> best_ranked(std::span<const float> scores, uint64_t count)
{
    std::vector<size_t> best(static_cast<size_t>(std::min<uint64_t>(count, scores.size())));
    auto before = [scores](size_t a, size_t b) { return ranks_before(scores, a, b); };
    // A heap of the best so far, its worst on top (std::views::iota, the shorter form, does not
    // build with clang 14 and libstdc++ 12).
    std::iota(best.begin(), best.end(), size_t{0});
    std::make_heap(best.begin(), best.end(), before);
    for (size_t i = best.size(); i < scores.size() && !best.empty(); ++i) {
        if (before(i, best.front())) {
            std::pop_heap(best.begin(), best.end(), before);
            best.back() = i;
            std::push_heap(best.begin(), best.end(), before);
        }
    }
    std::sort_heap(best.begin(), best.end(), before);
    return best;
}

void sort_by_rank(std::span<const float> scores, std::span<size_t> indices)
{
    std::ranges::sort(indices, [scores](size_t a, size_t b) { return ranks_before(scores, a, b); });
}

float best_score(std::span<const float> scores)
{
    if (scores.empty())
        return 0;
    size_t best = 0;
    for (size_t i = 1; i < scores.size(); ++i)
        if (ranks_before(scores, i, best))
            best = i;
    return scores[best];
}

} // namespace rag
