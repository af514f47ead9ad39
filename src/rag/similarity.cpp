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

// Scores eight stored vectors of exactly query.size() components each.
__attribute__((target("avx2"))) void score_lanes(const uint8_t* const (&rows)[LANES], std::span<const float> query,
                                                 float query_norm, float* out)
{
    const size_t n = query.size();
    const float* q = query.data();
    __m256 dot = _mm256_setzero_ps();
    __m256 norm = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        __m256 r[LANES];
        for (size_t k = 0; k < LANES; ++k)
            r[k] = _mm256_loadu_ps(reinterpret_cast<const float*>(rows[k] + i * COMPONENT_BYTES));
        // 8 x 8 transpose: afterwards lane k of c[j] holds component i + j of vector k.
        __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        const __m256 c[LANES] = {
            _mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
            _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
            _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
            _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31),
        };
        for (size_t j = 0; j < LANES; ++j) {
            dot = _mm256_add_ps(dot, _mm256_mul_ps(c[j], _mm256_broadcast_ss(q + i + j)));
            norm = _mm256_add_ps(norm, _mm256_mul_ps(c[j], c[j]));
        }
    }
    alignas(32) float dots[LANES];
    alignas(32) float norms[LANES];
    _mm256_store_ps(dots, dot);
    _mm256_store_ps(norms, norm);
    for (size_t k = 0; k < LANES; ++k) {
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

    const uint8_t* batch[LANES];
    size_t batch_index[LANES];
    size_t pending = 0;
    float batch_scores[LANES];
    for (size_t r = 0; r < stored.size(); ++r) {
        std::span<const uint8_t> bytes = stored[r];
        if (!lanes || bytes.size() / COMPONENT_BYTES != query.size()) {
            scores[r] = score_scalar(bytes, query, query_norm);
            continue;
        }
        batch[pending] = bytes.data();
        batch_index[pending] = r;
        if (++pending < LANES)
            continue;
        score_lanes(batch, query, query_norm, batch_scores);
        for (size_t k = 0; k < LANES; ++k)
            scores[batch_index[k]] = batch_scores[k];
        pending = 0;
    }
    for (size_t k = 0; k < pending; ++k)
        scores[batch_index[k]] = score_scalar(stored[batch_index[k]], query, query_norm);
    return scores;
}

} // namespace rag
