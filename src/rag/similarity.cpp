// Cosine similarity of stored vectors to the query, in 32-bit arithmetic with every sum taken in
// index order, so a score is the same whichever path computes it.
//
// Stored vector format: the components as consecutive 4-byte little-endian IEEE 754 floats, no
// header and no length; a blob of n bytes holds n / 4 components and 1 to 3 trailing bytes are
// ignored.
//
// The fast path keeps the index order per vector and gains its speed across vectors: eight stored
// vectors of the query's length are read side by side, transposed in registers so that each lane
// of an AVX2 register follows one vector, and summed lane by lane. Products and sums are separate
// instructions (never fused), as in the scalar path. The bytes are scored where they lie: no decoded
// copy is made.
#include "src/rag/rag.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace rag {
namespace {

static_assert(std::endian::native == std::endian::little, "stored vectors are read in place as host floats");

constexpr size_t COMPONENT_BYTES = 4;
// Stored vectors scored together by the AVX2 path: one per lane.
constexpr size_t LANES = 8;

float component(const uint8_t* bytes, size_t i)
{
    float value;
    std::memcpy(&value, bytes + i * COMPONENT_BYTES, sizeof value);
    return value;
}

float squared_norm(std::span<const float> v)
{
    float sum = 0;
    for (float x : v)
        sum += x * x;
    return sum;
}

float finish(float dot, float stored_norm, float query_norm)
{
    if (stored_norm == 0 || query_norm == 0)
        return 0;
    return dot / (std::sqrt(stored_norm) * std::sqrt(query_norm));
}

float score_scalar(std::span<const uint8_t> stored, std::span<const float> query, float query_norm)
{
    size_t count = stored.size() / COMPONENT_BYTES;
    size_t common = std::min(count, query.size());
    float dot = 0;
    float norm = 0;
    for (size_t i = 0; i < common; ++i) {
        float a = component(stored.data(), i);
        dot += a * query[i];
        norm += a * a;
    }
    for (size_t i = common; i < count; ++i) {
        float a = component(stored.data(), i);
        norm += a * a;
    }
    return finish(dot, norm, query_norm);
}

// One step of GROUPS x 8 stored vectors over components [i, i + 4): each group's eight vectors are
// loaded four components at a time (vectors k and k + 4 in the two halves of a register),
// transposed so that lane k of c[j] holds component i + j of vector k, and added in index order.
// Two groups keep four independent sums in flight, which hides the latency of each addition.
// Four components of `low` in the lower half, four of `high` in the upper half.
__attribute__((target("avx2"), always_inline)) inline __m256 load_pair(const uint8_t* low, const uint8_t* high,
                                                                      size_t offset)
{
    __m128 l = _mm_loadu_ps(reinterpret_cast<const float*>(low + offset));
    __m128 h = _mm_loadu_ps(reinterpret_cast<const float*>(high + offset));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(l), h, 1);
}

template <size_t GROUPS>
__attribute__((target("avx2"), always_inline)) inline void step_lanes(const uint8_t* const* rows, size_t i,
                                                                      const float* q, __m256* dot, __m256* norm)
{
    const size_t offset = i * COMPONENT_BYTES;
#pragma GCC unroll 2
    for (size_t g = 0; g < GROUPS; ++g) {
        const uint8_t* const* r = rows + g * LANES;
        __m256 x0 = load_pair(r[0], r[4], offset), x1 = load_pair(r[1], r[5], offset);
        __m256 x2 = load_pair(r[2], r[6], offset), x3 = load_pair(r[3], r[7], offset);
        __m256 t0 = _mm256_unpacklo_ps(x0, x1), t1 = _mm256_unpackhi_ps(x0, x1);
        __m256 t2 = _mm256_unpacklo_ps(x2, x3), t3 = _mm256_unpackhi_ps(x2, x3);
        __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44), c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        // Lanes 0-3 hold vectors 0-3 and lanes 4-7 vectors 4-7, so lane k follows vector k.
        dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(c0, _mm256_broadcast_ss(q + i)));
        norm[g] = _mm256_add_ps(norm[g], _mm256_mul_ps(c0, c0));
        dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(c1, _mm256_broadcast_ss(q + i + 1)));
        norm[g] = _mm256_add_ps(norm[g], _mm256_mul_ps(c1, c1));
        dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(c2, _mm256_broadcast_ss(q + i + 2)));
        norm[g] = _mm256_add_ps(norm[g], _mm256_mul_ps(c2, c2));
        dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(c3, _mm256_broadcast_ss(q + i + 3)));
        norm[g] = _mm256_add_ps(norm[g], _mm256_mul_ps(c3, c3));
    }
}

// Scores GROUPS x 8 stored vectors of exactly query.size() components each.
template <size_t GROUPS>
__attribute__((target("avx2"))) void score_lanes(const uint8_t* const* rows, std::span<const float> query,
                                                 float query_norm, float* out)
{
    constexpr size_t STEP = 4;
    const size_t n = query.size();
    const float* q = query.data();
    __m256 dot[GROUPS];
    __m256 norm[GROUPS];
    for (size_t g = 0; g < GROUPS; ++g)
        dot[g] = norm[g] = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + STEP <= n; i += STEP)
        step_lanes<GROUPS>(rows, i, q, dot, norm);
    alignas(32) float dots[GROUPS * LANES];
    alignas(32) float norms[GROUPS * LANES];
    for (size_t g = 0; g < GROUPS; ++g) {
        _mm256_store_ps(dots + g * LANES, dot[g]);
        _mm256_store_ps(norms + g * LANES, norm[g]);
    }
    for (size_t k = 0; k < GROUPS * LANES; ++k) {
        for (size_t t = i; t < n; ++t) {
            float a = component(rows[k], t);
            dots[k] += a * q[t];
            norms[k] += a * a;
        }
        out[k] = finish(dots[k], norms[k], query_norm);
    }
}

bool has_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

} // namespace

float cosine_similarity(std::span<const uint8_t> stored, std::span<const float> query)
{
    if (query.empty())
        return 0;
    return score_scalar(stored, query, squared_norm(query));
}

std::vector<float> cosine_scores(std::span<const std::span<const uint8_t>> stored, std::span<const float> query)
{
    std::vector<float> scores(stored.size(), 0.0f);
    if (query.empty())
        return scores;
    const float query_norm = squared_norm(query);
    const bool lanes = has_avx2() && query.size() >= LANES;

    constexpr size_t BATCH = 2 * LANES;
    const uint8_t* batch[BATCH];
    size_t batch_index[BATCH];
    float batch_scores[BATCH];
    size_t pending = 0;
    auto flush = [&](size_t count) {
        for (size_t k = 0; k < count; ++k)
            scores[batch_index[k]] = batch_scores[k];
    };
    for (size_t r = 0; r < stored.size(); ++r) {
        std::span<const uint8_t> bytes = stored[r];
        if (!lanes || bytes.size() / COMPONENT_BYTES != query.size()) {
            scores[r] = score_scalar(bytes, query, query_norm);
            continue;
        }
        batch[pending] = bytes.data();
        batch_index[pending] = r;
        if (++pending < BATCH)
            continue;
        score_lanes<2>(batch, query, query_norm, batch_scores);
        flush(BATCH);
        pending = 0;
    }
    size_t done = 0;
    if (pending >= LANES) {
        score_lanes<1>(batch, query, query_norm, batch_scores);
        flush(LANES);
        done = LANES;
    }
    for (size_t k = done; k < pending; ++k)
        scores[batch_index[k]] = score_scalar(stored[batch_index[k]], query, query_norm);
    return scores;
}

} // namespace rag
