// The excerpts of one question: every stored chunk scored against the question's vector as the
// store's scan streams it, the best `top_k` and the current page's chunks in rank order read whole
// under the same read, the reader's selection, then the budget, the split and the numbered sources.
#include "src/rag/rag.h"

#include "src/db/chunk_scan.h"
#include "src/records/records_json.h"

#include <fmt/format.h>

namespace rag {
namespace {

// A stored chunk as an excerpt; quads that do not read back give an empty list.
Chunk excerpt_of(db::ChunkRow row)
{
    auto quads = records::quads_from_json(row.quads_json);
    return Chunk{std::move(row.id), std::move(row.text),
                 quads.ok() ? std::move(quads).value() : std::vector<records::Quad>{}, row.page};
}

} // namespace

platform::Result<ExcerptSelection> retrieve_excerpts(db::Db& db, platform::Runtime& runtime,
                                                     std::string_view file_hash, std::span<const float> query,
                                                     int64_t top_k, uint32_t current_page,
                                                     std::optional<std::string_view> selection_text,
                                                     std::span<const records::Quad> selection_quads)
{
    db::ChunkScan scan = TRY(db::ChunkScan::begin(db, file_hash));
    // The scan keeps of each chunk only its key and score, and the positions of the current page's
    // chunks, part by part; the parts are joined in order afterwards.
    struct Part {
        explicit Part(std::span<const float> query) : scorer(query) {}
        VectorScorer scorer;
        std::vector<int64_t> keys;
        std::vector<size_t> on_page;
    };
    std::vector<Part> parts;
    parts.reserve(scan.parts()); // each visitor holds its part by reference
    std::vector<db::ChunkVisitor> visitors;
    for (size_t k = 0; k < scan.parts(); ++k) {
        Part& part = parts.emplace_back(query);
        visitors.push_back([&part, current_page](const db::ChunkVector& chunk) {
            if (chunk.page == current_page)
                part.on_page.push_back(part.keys.size());
            part.keys.push_back(chunk.key);
            part.scorer.add(chunk.vector);
        });
    }
    TRY(scan.visit_vectors(runtime, visitors));

    std::vector<float> scores;
    std::vector<int64_t> keys;
    std::vector<size_t> on_page;
    for (Part& part : parts) {
        for (size_t i : part.on_page)
            on_page.push_back(keys.size() + i);
        keys.insert(keys.end(), part.keys.begin(), part.keys.end());
        const std::vector<float> part_scores = part.scorer.finish();
        scores.insert(scores.end(), part_scores.begin(), part_scores.end());
    }
    // A negative top_k, read as unsigned, asks for every chunk.
    const std::vector<size_t> ranked = best_ranked(scores, static_cast<uint64_t>(top_k));
    sort_by_rank(scores, on_page);
    // Stored ids are unique, so a position stands for an id: a current-page chunk already ranked
    // keeps its ranked place.
    std::vector<bool> taken(keys.size());
    std::vector<int64_t> chosen;
    for (size_t i : ranked) {
        taken[i] = true;
        chosen.push_back(keys[i]);
    }
    for (size_t i : on_page)
        if (!taken[i])
            chosen.push_back(keys[i]);
    std::vector<db::ChunkRow> rows = TRY(scan.rows(chosen));

    ExcerptSelection selection;
    selection.best_score = ranked.empty() ? best_score(scores) : scores[ranked.front()];
    std::vector<Chunk> excerpts;
    excerpts.reserve(rows.size() + 1);
    for (db::ChunkRow& row : rows)
        excerpts.push_back(excerpt_of(std::move(row)));
    if (selection_text && !selection_text->empty())
        excerpts.push_back(Chunk{fmt::format("{}{}", file_hash, SELECTION_ID_SUFFIX), std::string(*selection_text),
                                 std::vector<records::Quad>(selection_quads.begin(), selection_quads.end()),
                                 current_page});

    trim_to_token_budget(excerpts, current_page);
    std::tie(selection.current_section, selection.retrieved) = split_current_section(std::move(excerpts), current_page);
    selection.sources = build_sources(selection.current_section, selection.retrieved);
    return selection;
}

} // namespace rag
