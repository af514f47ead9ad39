// The excerpt list of a question: the token budget that trims it, the split into the current
// section and the retrieved excerpts, and the numbered sources.
#include "src/rag/rag.h"
#include "src/rag/text.h"

#include <numeric>

namespace rag {

// For example a 1,203-character text estimates 300 tokens, and any text under four characters
// estimates 0.
size_t estimate_tokens(std::string_view text) { return text::count_chars(text) / CHARS_PER_TOKEN; }

bool is_selection_excerpt(const Chunk& excerpt) { return excerpt.id.ends_with(SELECTION_ID_SUFFIX); }

std::vector<size_t> droppable_excerpt_indices(std::span<const Chunk> excerpts, uint32_t current_page)
{
    std::vector<size_t> droppable;
    for (size_t i = 0; i < excerpts.size(); ++i)
        if (excerpts[i].page != current_page && !is_selection_excerpt(excerpts[i]))
            droppable.push_back(i);
    return droppable;
}

// The total is reduced by each dropped excerpt rather than recounted, and the droppable positions
// are found again on each pass because erasing shifts the later ones. With three other-page
// excerpts of 2000, 1500 and 1000 tokens, 4500 exceeds 4000, the last is dropped, 3500 fits and
// the loop ends.
void trim_to_token_budget(std::vector<Chunk>& excerpts, uint32_t current_page)
{
    size_t estimate = std::accumulate(excerpts.begin(), excerpts.end(), size_t{0},
                                      [](size_t sum, const Chunk& e) { return sum + estimate_tokens(e.text); });
    // Since removal needs at least three excerpts, the loop never leaves fewer than two.
    while (estimate > CONTEXT_TOKEN_BUDGET && excerpts.size() >= MIN_EXCERPTS_TO_DROP) {
        std::vector<size_t> droppable = droppable_excerpt_indices(excerpts, current_page);
        if (droppable.empty())
            break;
        auto dropped = excerpts.begin() + static_cast<ptrdiff_t>(droppable.back());
        estimate -= estimate_tokens(dropped->text);
        excerpts.erase(dropped);
    }
}

// Takes the list by value and moves each excerpt out of it.
std::pair<std::vector<Chunk>, std::vector<Chunk>> split_current_section(std::vector<Chunk> excerpts,
                                                                        uint32_t current_page)
{
    std::pair<std::vector<Chunk>, std::vector<Chunk>> split;
    for (Chunk& excerpt : excerpts) {
        bool current = excerpt.page == current_page || is_selection_excerpt(excerpt);
        (current ? split.first : split.second).push_back(std::move(excerpt));
    }
    return split;
}

std::vector<records::ChatSource> build_sources(std::span<const Chunk> current_section, std::span<const Chunk> retrieved)
{
    std::vector<records::ChatSource> sources;
    sources.reserve(current_section.size() + retrieved.size());
    for (std::span<const Chunk> part : {current_section, retrieved})
        for (const Chunk& excerpt : part)
            sources.push_back(records::ChatSource{sources.size() + 1, excerpt.id, excerpt.page,
                                                  std::string(text::first_chars(excerpt.text, SNIPPET_CHARS)),
                                                  excerpt.quads});
    return sources;
}

} // namespace rag
