// The excerpts of one question: every stored chunk scored against the question's vector, the best
// `top_k` and the current page's chunks in rank order, the reader's selection, then the budget,
// the split and the numbered sources.
#include "src/rag/rag.h"
#include "src/records/records_json.h"

#include <fmt/format.h>
#include <unordered_set>

namespace rag {
namespace {

// A stored chunk as an excerpt; quads that do not read back give an empty list.
Chunk excerpt_of(const db::ChunkRow& row)
{
    auto quads = records::quads_from_json(row.quads_json);
    return Chunk{row.id, row.text, quads.ok() ? std::move(quads).value() : std::vector<records::Quad>{}, row.page};
}

} // namespace

ExcerptSelection retrieve_excerpts(std::span<const db::ChunkRow> rows, std::span<const float> query, int64_t top_k,
                                   uint32_t current_page, std::string_view file_hash,
                                   std::optional<std::string_view> selection_text,
                                   std::span<const records::Quad> selection_quads)
{
    // One pass over the rows gathers the vectors and picks out the current page's chunks.
    std::vector<std::span<const uint8_t>> vectors;
    vectors.reserve(rows.size());
    std::vector<size_t> on_page;
    for (size_t i = 0; i < rows.size(); ++i) {
        vectors.emplace_back(rows[i].vector);
        if (rows[i].page == current_page)
            on_page.push_back(i);
    }
    const std::vector<float> scores = cosine_scores(vectors, query);

    // A negative top_k, read as unsigned, asks for every chunk.
    std::vector<size_t> ranked = best_ranked(scores, static_cast<uint64_t>(top_k));
    sort_by_rank(scores, on_page);

    ExcerptSelection selection;
    selection.best_score = ranked.empty() ? best_score(scores) : scores[ranked.front()];

    std::vector<Chunk> excerpts;
    std::unordered_set<std::string_view> ids;
    for (size_t i : ranked) {
        ids.insert(rows[i].id);
        excerpts.push_back(excerpt_of(rows[i]));
    }
    for (size_t i : on_page)
        if (ids.insert(rows[i].id).second)
            excerpts.push_back(excerpt_of(rows[i]));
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
