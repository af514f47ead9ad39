// The grounded assistant's own logic: cutting page texts into chunks, choosing and numbering the
// excerpts that answer a question, and the prompt texts. No HTTP and no SQL text here: the store is
// reached through db, the embedder through llm::embed. Every function runs on the calling command's
// task thread and keeps no state between calls.
#pragma once

#include "src/records/records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rag {

// A token is estimated as four characters (Unicode scalar values), the remainder dropped.
inline constexpr size_t CHARS_PER_TOKEN = 4;
// The target chunk size that indexing passes to chunk_pages.
inline constexpr size_t CHUNK_TARGET_TOKENS = 700;
// Share of the target carried from the end of one chunk into the next one of the same page.
inline constexpr float CHUNK_OVERLAP_RATIO = 0.15f;

// One passage of one page; also the excerpt record of retrieval. `id` is "page:<page>:<position>"
// with the position on the page counted from 0.
struct Chunk {
    std::string id;
    std::string text;
    std::vector<records::Quad> quads;
    uint32_t page = 0;
    bool operator==(const Chunk&) const = default;
};

// The chunks of the pages that have text, pages in the order given and each page's chunks in
// position order. A page whose estimated size is at most `target_tokens` becomes one chunk holding
// its text and quads as they are; a longer page is cut at sentence boundaries.
std::vector<Chunk> chunk_pages(std::span<const records::PageExtraction> pages, size_t target_tokens);

} // namespace rag
