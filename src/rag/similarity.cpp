// Cosine similarity of stored vectors to the query, in 32-bit arithmetic with every sum taken in
// index order, so a score is the same whichever path computes it.
//
// Stored vector format: the components as consecutive 4-byte little-endian IEEE 754 floats, no
// header and no length; a blob of n bytes holds n / 4 components and 1 to 3 trailing bytes are
// ignored.
//
// The vector paths keep the index order per vector and gain their speed across vectors: stored
// vectors of the query's length are read side by side, transposed in registers so that each lane
// follows one vector, and summed lane by lane (8 lanes with AVX2, 16 with AVX-512), two groups at
// a time so that the additions of one group overlap those of the other. Products and sums are
// separate instructions, never fused, as in the scalar path. Vectors in memory together are scored
// where they lie; vectors that stream past one at a time (VectorScorer) are first copied into a
// batch of BATCH slots that stays in the processor's cache. Vectors of another length, and the
// last few of a run, take the scalar path.
#include "src/rag/rag.h"
#include "src/rag/scoring_paths.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <immintrin.h>

namespace rag {
namespace {

static_assert(std::endian::native == std::endian::little, "stored vectors are read in place as host floats");

constexpr size_t COMPONENT_BYTES = 4;
// Stored vectors scored together by one group of the AVX2 path: one per lane.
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


// GCC 12 warns that the AVX-512 unpack intrinsics read their own undefined pass-through operand.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AVX-512: GROUPS x 16 stored vectors over components [i, i + 8). Register p of a group holds
// eight components of vector p in its lower half and of vector p + 8 in its upper half; an 8 x 8
// transpose within each half and a final exchange of 128-bit blocks leave in c[j] component i + j
// of sixteen vectors, block b of the register holding vectors WIDE_LANE_ROW[4 b ..].
constexpr size_t WIDE_LANES = 16;
// Slots of a VectorScorer's batch: two groups of the widest path.
constexpr size_t BATCH = 2 * WIDE_LANES;
constexpr size_t WIDE_LANE_ROW[WIDE_LANES] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};

__attribute__((target("avx512f,avx512dq"), always_inline)) inline __m512 load_wide_pair(const uint8_t* low,
                                                                                        const uint8_t* high,
                                                                                        size_t offset)
{
    __m256 l = _mm256_loadu_ps(reinterpret_cast<const float*>(low + offset));
    __m256 h = _mm256_loadu_ps(reinterpret_cast<const float*>(high + offset));
    return _mm512_insertf32x8(_mm512_castps256_ps512(l), h, 1);
}

template <size_t GROUPS>
__attribute__((target("avx512f,avx512dq"), always_inline)) inline void step_wide(const uint8_t* const* rows, size_t i,
                                                                                 const float* q, __m512* dot,
                                                                                 __m512* norm)
{
    const size_t offset = i * COMPONENT_BYTES;
#pragma GCC unroll 2
    for (size_t g = 0; g < GROUPS; ++g) {
        const uint8_t* const* r = rows + g * WIDE_LANES;
        __m512 x[8];
#pragma GCC unroll 8
        for (size_t p = 0; p < 8; ++p)
            x[p] = load_wide_pair(r[p], r[p + 8], offset);
        __m512 t0 = _mm512_unpacklo_ps(x[0], x[1]), t1 = _mm512_unpackhi_ps(x[0], x[1]);
        __m512 t2 = _mm512_unpacklo_ps(x[2], x[3]), t3 = _mm512_unpackhi_ps(x[2], x[3]);
        __m512 t4 = _mm512_unpacklo_ps(x[4], x[5]), t5 = _mm512_unpackhi_ps(x[4], x[5]);
        __m512 t6 = _mm512_unpacklo_ps(x[6], x[7]), t7 = _mm512_unpackhi_ps(x[6], x[7]);
        __m512 s0 = _mm512_shuffle_ps(t0, t2, 0x44), s1 = _mm512_shuffle_ps(t0, t2, 0xEE);
        __m512 s2 = _mm512_shuffle_ps(t1, t3, 0x44), s3 = _mm512_shuffle_ps(t1, t3, 0xEE);
        __m512 s4 = _mm512_shuffle_ps(t4, t6, 0x44), s5 = _mm512_shuffle_ps(t4, t6, 0xEE);
        __m512 s6 = _mm512_shuffle_ps(t5, t7, 0x44), s7 = _mm512_shuffle_ps(t5, t7, 0xEE);
        const __m512 c[8] = {
            _mm512_shuffle_f32x4(s0, s4, 0x88), _mm512_shuffle_f32x4(s1, s5, 0x88),
            _mm512_shuffle_f32x4(s2, s6, 0x88), _mm512_shuffle_f32x4(s3, s7, 0x88),
            _mm512_shuffle_f32x4(s0, s4, 0xDD), _mm512_shuffle_f32x4(s1, s5, 0xDD),
            _mm512_shuffle_f32x4(s2, s6, 0xDD), _mm512_shuffle_f32x4(s3, s7, 0xDD),
        };
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
            dot[g] = _mm512_add_ps(dot[g], _mm512_mul_ps(c[j], _mm512_set1_ps(q[i + j])));
            norm[g] = _mm512_add_ps(norm[g], _mm512_mul_ps(c[j], c[j]));
        }
    }
}

template <size_t GROUPS>
__attribute__((target("avx512f,avx512dq"))) void score_wide(const uint8_t* const* rows, std::span<const float> query,
                                                             float query_norm, float* out)
{
    constexpr size_t STEP = 8;
    const size_t n = query.size();
    const float* q = query.data();
    __m512 dot[GROUPS];
    __m512 norm[GROUPS];
    for (size_t g = 0; g < GROUPS; ++g)
        dot[g] = norm[g] = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + STEP <= n; i += STEP)
        step_wide<GROUPS>(rows, i, q, dot, norm);
    alignas(64) float lane_dots[WIDE_LANES];
    alignas(64) float lane_norms[WIDE_LANES];
    for (size_t g = 0; g < GROUPS; ++g) {
        _mm512_store_ps(lane_dots, dot[g]);
        _mm512_store_ps(lane_norms, norm[g]);
        for (size_t l = 0; l < WIDE_LANES; ++l) {
            size_t k = g * WIDE_LANES + WIDE_LANE_ROW[l];
            float d = lane_dots[l];
            float a2 = lane_norms[l];
            for (size_t t = i; t < n; ++t) {
                float a = component(rows[k], t);
                d += a * q[t];
                a2 += a * a;
            }
            out[k] = finish(d, a2, query_norm);
        }
    }
}

using Kernel = void (*)(const uint8_t* const* rows, std::span<const float> query, float query_norm, float* out);

// Scores the vectors of the query's length `width` at a time with `one` (a group) and 2 x `width`
// at a time with `two`; every other vector, and the last ones of fewer than `width`, with the
// scalar path.
void score_in_groups(std::span<const std::span<const uint8_t>> stored, std::span<const float> query,
                     float query_norm, size_t width, Kernel two, Kernel one, float* scores)
{
    constexpr size_t MOST = 2 * WIDE_LANES;
    const uint8_t* batch[MOST];
    size_t batch_index[MOST];
    float batch_scores[MOST];
    size_t pending = 0;
    auto run = [&](Kernel kernel, size_t count) {
        kernel(batch, query, query_norm, batch_scores);
        for (size_t k = 0; k < count; ++k)
            scores[batch_index[k]] = batch_scores[k];
    };
    for (size_t r = 0; r < stored.size(); ++r) {
        if (stored[r].size() / COMPONENT_BYTES != query.size()) {
            scores[r] = score_scalar(stored[r], query, query_norm);
            continue;
        }
        batch[pending] = stored[r].data();
        batch_index[pending] = r;
        if (++pending < 2 * width)
            continue;
        run(two, 2 * width);
        pending = 0;
    }
    size_t done = 0;
    if (pending >= width) {
        run(one, width);
        done = width;
    }
    for (size_t k = done; k < pending; ++k)
        scores[batch_index[k]] = score_scalar(stored[batch_index[k]], query, query_norm);
}

// Scores vectors that are all in memory at once, each on `path`.
void score_resident(std::span<const std::span<const uint8_t>> stored, std::span<const float> query, float query_norm,
                    ScoringPath path, float* scores)
{
    switch (path) {
    case ScoringPath::Avx512:
        score_in_groups(stored, query, query_norm, WIDE_LANES, score_wide<2>, score_wide<1>, scores);
        break;
    case ScoringPath::Avx2:
        score_in_groups(stored, query, query_norm, LANES, score_lanes<2>, score_lanes<1>, scores);
        break;
    case ScoringPath::Scalar:
        for (size_t r = 0; r < stored.size(); ++r)
            scores[r] = score_scalar(stored[r], query, query_norm);
        break;
    }
}

} // namespace

bool supports(ScoringPath path)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    switch (path) {
    case ScoringPath::Scalar:
        return true;
    case ScoringPath::Avx2:
        return avx2;
    case ScoringPath::Avx512:
        return avx512;
    }
    return false;
}

ScoringPath best_scoring_path()
{
    static const ScoringPath best = supports(ScoringPath::Avx512) ? ScoringPath::Avx512
                                    : supports(ScoringPath::Avx2) ? ScoringPath::Avx2
                                                                  : ScoringPath::Scalar;
    return best;
}

float cosine_similarity(std::span<const uint8_t> stored, std::span<const float> query)
{
    if (query.empty())
        return 0;
    return score_scalar(stored, query, squared_norm(query));
}

std::vector<float> cosine_scores(std::span<const std::span<const uint8_t>> stored, std::span<const float> query,
                                 ScoringPath path)
{
    std::vector<float> scores(stored.size(), 0.0f);
    if (!query.empty())
        score_resident(stored, query, squared_norm(query), path, scores.data());
    return scores;
}

VectorScorer::VectorScorer(std::span<const float> query) : VectorScorer(query, best_scoring_path()) {}

VectorScorer::VectorScorer(std::span<const float> query, ScoringPath path)
    : m_query(query), m_path(path), m_query_norm(squared_norm(query))
{
}

void VectorScorer::add(std::span<const uint8_t> stored)
{
    const size_t index = m_scores.size();
    m_scores.push_back(0.0f);
    if (m_query.empty())
        return;
    if (stored.size() / COMPONENT_BYTES != m_query.size()) {
        m_scores[index] = score_scalar(stored, m_query, m_query_norm);
        return;
    }
    if (m_batch.empty())
        m_batch.resize(BATCH * m_query.size());
    std::memcpy(m_batch.data() + m_batch_indices.size() * m_query.size(), stored.data(),
                m_query.size() * COMPONENT_BYTES);
    m_batch_indices.push_back(index);
    if (m_batch_indices.size() == BATCH)
        score_batch();
}

void VectorScorer::score_batch()
{
    const size_t count = m_batch_indices.size();
    std::span<const uint8_t> slots[BATCH];
    float scores[BATCH];
    const auto* bytes = reinterpret_cast<const uint8_t*>(m_batch.data());
    for (size_t k = 0; k < count; ++k)
        slots[k] = std::span(bytes + k * m_query.size() * COMPONENT_BYTES, m_query.size() * COMPONENT_BYTES);
    score_resident(std::span(slots, count), m_query, m_query_norm, m_path, scores);
    for (size_t k = 0; k < count; ++k)
        m_scores[m_batch_indices[k]] = scores[k];
    m_batch_indices.clear();
}

std::vector<float> VectorScorer::finish()
{
    if (!m_batch_indices.empty())
        score_batch();
    m_batch = {};
    return std::exchange(m_scores, {});
}

} // namespace rag
