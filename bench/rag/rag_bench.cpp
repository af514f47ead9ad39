// Retrieval and chunking speed. Every retrieval figure is printed as a ratio to a probe measured in
// the same run on the same rows, on one thread like the ask task:
//   floor      one streaming read of every stored vector's bytes (the memory-bandwidth floor)
//   scoring    a VectorScorer fed every row, as the store streams them   goal: <= 1.5 x floor
//   selection  best top_k and the current page's chunks, ranked          goal: <= 5 % of scoring
//   retrieve   retrieve_excerpts from a store file of the same rows      goal: <= 3 x floor
// The four are timed in turn within each iteration and each keeps its fastest time, so that they
// see the same load from other work. Before timing, the results of retrieve_excerpts are checked
// against a plain scalar reference (decode, formula, full stable sort); a difference ends the run
// with status 1. A missed speed goal is printed as MISSED. chunk_pages runs over 1,000 pages of
// real book text and reports MB/s of page text.
#include "src/rag/rag.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <immintrin.h>
#include <map>
#include <numeric>
#include <random>

namespace {

constexpr size_t DIMENSIONS = 768;
constexpr int64_t TOP_K = 6;
constexpr size_t CHUNKS_PER_PAGE = 4;
constexpr size_t BOOK_PAGES = 1000;

struct Corpus {
    std::vector<db::NewChunk> rows;
    std::vector<std::span<const uint8_t>> vectors;
    std::vector<float> query;
    uint32_t current_page = 0;
    test_support::TempDir dir;
    std::unique_ptr<db::Db> store; // the rows, stored under "h"
    platform::Runtime runtime;     // where the store's scan runs its parts
};

std::vector<float> scores_of(const Corpus& c)
{
    rag::VectorScorer scorer(c.query);
    for (std::span<const uint8_t> vector : c.vectors)
        scorer.add(vector);
    return scorer.finish();
}

void fill_corpus(Corpus& corpus, size_t count)
{
    std::mt19937 random(static_cast<uint32_t>(count));
    std::normal_distribution<float> normal;
    corpus.rows.reserve(count);
    std::vector<float> v(DIMENSIONS);
    for (size_t i = 0; i < count; ++i) {
        for (float& x : v)
            x = normal(random);
        std::vector<uint8_t> bytes(DIMENSIONS * 4);
        std::memcpy(bytes.data(), v.data(), bytes.size());
        uint32_t page = static_cast<uint32_t>(i / CHUNKS_PER_PAGE + 1);
        std::string id = fmt::format("{:064x}:{}:page:{}:{}:200", i, page, page, i % CHUNKS_PER_PAGE);
        corpus.rows.push_back(db::NewChunk{std::move(id), "h", page, std::string(200, 'x'),
                                           R"([{"x0":72.5,"y0":640.25,"x1":540,"y1":652.75}])", std::move(bytes)});
    }
    for (const db::NewChunk& row : corpus.rows)
        corpus.vectors.emplace_back(row.vector);
    corpus.query.resize(DIMENSIONS);
    for (float& x : corpus.query)
        x = normal(random);
    corpus.current_page = static_cast<uint32_t>(count / CHUNKS_PER_PAGE / 2);
    corpus.store = std::move(db::open(corpus.dir.path())).value();
    if (!db::store_chunks(*corpus.store, "h", corpus.rows).ok())
        throw std::runtime_error("cannot store the corpus");
}

Corpus& corpus(size_t count)
{
    static std::map<size_t, Corpus> corpora;
    auto it = corpora.find(count);
    if (it == corpora.end()) {
        it = corpora.try_emplace(count).first;
        fill_corpus(it->second, count);
    }
    return it->second;
}

// The plain scalar reference: decode, the formula, a full stable sort.
std::vector<float> reference_scores(const Corpus& c)
{
    std::vector<float> scores;
    for (const db::NewChunk& row : c.rows) {
        std::vector<float> a(row.vector.size() / 4);
        std::memcpy(a.data(), row.vector.data(), a.size() * 4);
        float dot = 0, na = 0, nq = 0;
        for (size_t i = 0; i < std::min(a.size(), c.query.size()); ++i)
            dot += a[i] * c.query[i];
        for (float x : a)
            na += x * x;
        for (float x : c.query)
            nq += x * x;
        scores.push_back(c.query.empty() || na == 0 || nq == 0 ? 0 : dot / (std::sqrt(na) * std::sqrt(nq)));
    }
    return scores;
}

bool matches_reference(size_t count)
{
    Corpus& c = corpus(count);
    std::vector<float> expected = reference_scores(c);
    std::vector<float> scores = scores_of(c);
    if (std::memcmp(expected.data(), scores.data(), expected.size() * sizeof(float)) != 0)
        return false;
    std::vector<size_t> order(c.rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (std::isnan(expected[a]) || std::isnan(expected[b]))
            return !std::isnan(expected[a]) && std::isnan(expected[b]);
        return expected[a] > expected[b];
    });
    std::vector<std::string> ids;
    for (size_t k = 0; k < static_cast<size_t>(TOP_K); ++k)
        ids.push_back(c.rows[order[k]].id);
    for (size_t i : order)
        if (c.rows[i].page == c.current_page && std::find(ids.begin(), ids.end(), c.rows[i].id) == ids.end())
            ids.push_back(c.rows[i].id);

    rag::ExcerptSelection selection =
        rag::retrieve_excerpts(*c.store, c.runtime, "h", c.query, TOP_K, c.current_page, std::nullopt, {}).value();
    std::vector<std::string> got;
    for (const rag::Chunk& e : selection.retrieved)
        got.push_back(e.id);
    for (const rag::Chunk& e : selection.current_section)
        got.push_back(e.id);
    std::vector<std::string> want_retrieved, want_current;
    for (const std::string& id : ids)
        (c.rows[std::stoul(id.substr(0, 64), nullptr, 16)].page == c.current_page ? want_current : want_retrieved).push_back(id);
    want_retrieved.insert(want_retrieved.end(), want_current.begin(), want_current.end());
    return got == want_retrieved && selection.best_score == expected[order[0]];
}

// The floor: every byte of every stored vector loaded once, 32 bytes at a time. Rows are read in
// groups of STREAMS side by side, as the scoring pass reads them, so that the probe gets the same
// memory-level parallelism; the rows here all have the same length.
__attribute__((target("avx2"))) uint64_t read_all(std::span<const std::span<const uint8_t>> vectors)
{
    constexpr size_t STREAMS = 16;
    __m256i acc[4] = {};
    size_t r = 0;
    for (; r + STREAMS <= vectors.size(); r += STREAMS) {
        const __m256i* p[STREAMS];
        for (size_t s = 0; s < STREAMS; ++s)
            p[s] = reinterpret_cast<const __m256i*>(vectors[r + s].data());
        const size_t length = vectors[r].size() / 32;
        for (size_t i = 0; i < length; ++i) {
#pragma GCC unroll 16
            for (size_t s = 0; s < STREAMS; ++s)
                acc[s % 4] = _mm256_xor_si256(acc[s % 4], _mm256_loadu_si256(p[s] + i));
        }
    }
    for (; r < vectors.size(); ++r)
        for (size_t i = 0; i < vectors[r].size() / 32; ++i)
            acc[0] = _mm256_xor_si256(acc[0], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vectors[r].data()) + i));
    __m256i x = _mm256_xor_si256(_mm256_xor_si256(acc[0], acc[1]), _mm256_xor_si256(acc[2], acc[3]));
    return static_cast<uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 3));
}

double seconds_of(const auto& step)
{
    auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest time of each step, in seconds, per number of chunks.
struct StepTimes {
    double floor = INFINITY;
    double scoring = INFINITY;
    double selection = INFINITY;
    double retrieve = INFINITY;
};
std::map<size_t, StepTimes> fastest_steps;

// Each iteration runs the floor and the three steps once each, one after the other, and each keeps
// its fastest time: steps measured side by side see the same load from other work on the machine,
// which can only slow a run down.
void BM_Retrieval(benchmark::State& state)
{
    const size_t count = static_cast<size_t>(state.range(0));
    Corpus& c = corpus(count);
    std::vector<float> scores = scores_of(c);
    std::vector<size_t> page_rows;
    for (size_t i = 0; i < c.rows.size(); ++i)
        if (c.rows[i].page == c.current_page)
            page_rows.push_back(i);
    std::vector<size_t> on_page;
    StepTimes& best = fastest_steps[count];
    for (auto _ : state) {
        best.floor = std::min(best.floor, seconds_of([&] { benchmark::DoNotOptimize(read_all(c.vectors)); }));
        best.scoring = std::min(best.scoring, seconds_of([&] {
            benchmark::DoNotOptimize(scores_of(c));
        }));
        // What follows the scoring pass: the best top_k and the current page's chunks (picked out
        // while the vectors are gathered) in rank order.
        best.selection = std::min(best.selection, seconds_of([&] {
            std::vector<size_t> top = rag::best_ranked(scores, TOP_K);
            on_page = page_rows;
            rag::sort_by_rank(scores, on_page);
            benchmark::DoNotOptimize(top.data());
            benchmark::DoNotOptimize(on_page.data());
        }));
        best.retrieve = std::min(best.retrieve, seconds_of([&] {
            benchmark::DoNotOptimize(
                rag::retrieve_excerpts(*c.store, c.runtime, "h", c.query, TOP_K, c.current_page, "selected", {}).value());
        }));
    }
    const double bytes = static_cast<double>(c.rows.size() * DIMENSIONS * 4);
    state.counters["floor_GB/s"] = bytes / best.floor / 1e9;
    state.counters["scoring_GB/s"] = bytes / best.scoring / 1e9;
    state.counters["scoring/floor"] = best.scoring / best.floor;
    state.counters["selection/scoring"] = best.selection / best.scoring;
    state.counters["retrieve/floor"] = best.retrieve / best.floor;
}

// The pages of the book as the web UI hands them in: one span per line, one quad per span.
std::vector<records::PageExtraction> book_pages()
{
    std::ifstream in(QUOREL_TESTDATA_DIR "/pdfs/expected/freeculture.json");
    nlohmann::json book = nlohmann::json::parse(in);
    std::vector<records::PageExtraction> source;
    for (const auto& page : book["pages"]) {
        records::PageExtraction extraction{static_cast<uint32_t>(source.size() + 1), {}, false};
        std::string text = page["text"].get<std::string>();
        size_t start = 0;
        float y = 720;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end;
            extraction.spans.push_back({text.substr(start, end - start) + "\n", {records::Quad{72, y - 12, 540, y}}});
            extraction.has_text |= text.find_first_not_of(" \n", start) < end;
            y -= 14;
            start = end + 1;
        }
        source.push_back(std::move(extraction));
    }
    std::vector<records::PageExtraction> pages;
    for (size_t i = 0; i < BOOK_PAGES; ++i) {
        pages.push_back(source[i % source.size()]);
        pages.back().page = static_cast<uint32_t>(i + 1);
    }
    return pages;
}

void BM_ChunkPages(benchmark::State& state)
{
    static const std::vector<records::PageExtraction> pages = book_pages();
    size_t bytes = 0;
    for (const auto& page : pages)
        for (const auto& span : page.spans)
            bytes += span.text.size();
    for (auto _ : state)
        benchmark::DoNotOptimize(rag::chunk_pages(pages, rag::CHUNK_TARGET_TOKENS));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Retrieval)->Arg(10'000)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ChunkPages)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    for (size_t count : {10'000u, 100'000u}) {
        if (!matches_reference(count)) {
            fmt::print(stderr, "retrieval over {} chunks differs from the scalar reference\n", count);
            return 1;
        }
        fmt::print("retrieval over {} chunks: identical to the scalar reference\n", count);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool all_met = true;
    auto ratio = [&](std::string_view what, size_t count, double a, double b, double goal) {
        double r = a / b;
        all_met &= r <= goal;
        fmt::print("{:<20} {:>7} chunks  {:>9.3f} ms / {:>9.3f} ms = {:6.3f}  (goal <= {}) {}\n", what, count, a * 1e3,
                   b * 1e3, r, goal, r <= goal ? "met" : "MISSED");
    };
    for (const auto& [count, t] : fastest_steps) {
        ratio("scoring / floor", count, t.scoring, t.floor, 1.5);
        ratio("selection / scoring", count, t.selection, t.scoring, 0.05);
        ratio("retrieve / floor", count, t.retrieve, t.floor, 3.0);
    }
    if (!all_met)
        fmt::print("retrieval: a speed goal was missed\n");
    return 0;
}
