// The grounded assistant's own logic: cutting page texts into chunks, indexing them with their
// vectors, choosing and numbering the excerpts that answer a question, and the prompt texts. No
// HTTP and no SQL text here: the store is reached through db, the embedder through llm::embed.
// Every function runs on the calling command's task thread (the store's scan calls retrieval's
// scorers on the runtime's blocking threads too) and keeps no state between calls.
#pragma once

#include "platform/base/result.h"
#include "platform/runtime/runtime.h"
#include "src/db/db.h"
#include "src/llm/embed/embed.h"
#include "src/records/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// ---- Indexing: a document's pages into stored chunks with their vectors.

// Stored chunk id: "<file hash>:<page>:<chunk id>:<byte length of the text>", all numbers in
// decimal; for the second chunk of page 3 with a 2,817-byte text, "<file hash>:3:page:3:1:2817".
std::string stored_chunk_id(std::string_view file_hash, const Chunk& chunk);

// Stored vector: the components in order, each as its 4 bytes little-endian, with nothing before,
// between or after them (4 bytes per component).
std::vector<uint8_t> encode_vector(std::span<const float> vector);

// Receives each progress report of index_document: `done` is the step reached, `total` the number
// of pages handed in.
using IndexProgressSink = std::function<void(uint64_t done, uint64_t total)>;

// Chunks the pages (CHUNK_TARGET_TOKENS), embeds every chunk's text as a Document, stores one row
// per chunk that got a vector in one transaction and records the document as indexed with the
// embedder's id. Reports done 1 at the start, 2 after chunking, P - 1 after embedding (0 for no
// pages) and P when stored, with P the number of pages. An embedding failure is returned as it is
// and a store failure as Provider with the store's text; nothing is reported after a failure.
// Blocks the calling task's thread while the embedder works.
platform::Status<llm::embed::LlmError> index_document(db::Db& db, std::string_view file_hash,
                                                      std::span<const records::PageExtraction> pages,
                                                      llm::embed::Embedder& embedder,
                                                      const IndexProgressSink& progress);

// ---- Retrieval: ranking stored chunks against a question and choosing the excerpts.

// The estimated size above which the lowest-ranked droppable excerpt is removed.
inline constexpr size_t CONTEXT_TOKEN_BUDGET = 4000;
// The budget removes excerpts only while at least this many remain.
inline constexpr size_t MIN_EXCERPTS_TO_DROP = 3;
// Characters of an excerpt's text that its source shows.
inline constexpr size_t SNIPPET_CHARS = 300;
// The selection excerpt's id is the document identity with this suffix, which no stored id has.
inline constexpr std::string_view SELECTION_ID_SUFFIX = ":selection";

struct ExcerptSelection {
    float best_score = 0;
    std::vector<Chunk> current_section; // the current page's excerpts and the selection
    std::vector<Chunk> retrieved;       // the other ranked excerpts
    std::vector<records::ChatSource> sources; // numbered 1.. over current_section, then retrieved
};

// Cosine similarity of a stored vector (little-endian 32-bit floats, trailing 1 to 3 bytes ignored)
// to the query, every sum in 32-bit floats and in index order; the dot product covers the shorter
// length, each norm its whole vector. 0 when the query is empty or either norm is 0.
float cosine_similarity(std::span<const uint8_t> stored, std::span<const float> query);

enum class ScoringPath;

// Scores stored vectors against the query as they stream past, each exactly as cosine_similarity
// would. A vector of the query's length is copied into a small batch, which is scored eight or
// sixteen vectors at a time once it is full; any other vector is scored at once. So the bytes
// handed to add need to live only during the call. The query must outlive the scorer.
class VectorScorer {
public:
    // On the fastest path the processor runs.
    explicit VectorScorer(std::span<const float> query);
    VectorScorer(std::span<const float> query, ScoringPath path);
    void add(std::span<const uint8_t> stored);
    // The scores of every vector added, in the order added; the scorer is empty afterwards.
    std::vector<float> finish();

private:
    void score_batch();

    std::span<const float> m_query;
    ScoringPath m_path;
    float m_query_norm = 0;
    std::vector<float> m_scores;
    std::vector<float> m_batch;          // BATCH slots of the query's length, allocated on first use
    std::vector<size_t> m_batch_indices; // the index in m_scores of each filled slot
};

// Rank order of scores[a] and scores[b]: descending, NaN after every number, ties by index.
bool ranks_before(std::span<const float> scores, size_t a, size_t b);
// Indices of the first `count` scores in rank order (all of them when count exceeds their number),
// found without sorting the rest.
std::vector<size_t> best_ranked(std::span<const float> scores, uint64_t count);
// Sorts indices into scores by rank order.
void sort_by_rank(std::span<const float> scores, std::span<size_t> indices);
// The first score in rank order; 0 when there is none.
float best_score(std::span<const float> scores);

// Characters divided by four, remainder dropped.
size_t estimate_tokens(std::string_view text);
bool is_selection_excerpt(const Chunk& excerpt);
// Positions, ascending, of the excerpts the budget may drop: neither on the current page nor the
// selection.
std::vector<size_t> droppable_excerpt_indices(std::span<const Chunk> excerpts, uint32_t current_page);
// While the estimate of all excerpts exceeds CONTEXT_TOKEN_BUDGET and at least
// MIN_EXCERPTS_TO_DROP remain, removes the droppable excerpt at the highest position.
void trim_to_token_budget(std::vector<Chunk>& excerpts, uint32_t current_page);
// (current section, retrieved): the excerpts on the current page or of the selection, and the
// others, each in list order.
std::pair<std::vector<Chunk>, std::vector<Chunk>> split_current_section(std::vector<Chunk> excerpts,
                                                                        uint32_t current_page);
// One source per excerpt in numbered order (the current section, then the retrieved ones).
std::vector<records::ChatSource> build_sources(std::span<const Chunk> current_section, std::span<const Chunk> retrieved);

// The excerpts for one question from the document's stored chunks: every chunk's vector scored
// against `query` as the store's scan streams it (its parts as blocking tasks of `runtime`, while
// the calling thread scans the first), the best `top_k` in rank order (a negative value asks
// for all), then every chunk of `current_page` not already among them, then the selection (when at
// least one byte long) as an excerpt of `current_page` with the id file_hash + SELECTION_ID_SUFFIX;
// trimmed to the token budget, split and numbered. Only the chosen chunks' texts and quads are read.
// `best_score` is the first score in rank order, 0 without rows. Stored quads that cannot be read
// give an excerpt without quads. Errors: the store's text.
platform::Result<ExcerptSelection> retrieve_excerpts(db::Db& db, platform::Runtime& runtime,
                                                     std::string_view file_hash, std::span<const float> query,
                                                     int64_t top_k, uint32_t current_page,
                                                     std::optional<std::string_view> selection_text,
                                                     std::span<const records::Quad> selection_quads);

// ---- Prompt texts.

// The best similarity (as a 32-bit float) from which the grounded system prompt is chosen.
inline constexpr float GROUNDED_SCORE_THRESHOLD = 0.55f;
// The temperature of every chat request of a question.
inline constexpr float CHAT_TEMPERATURE = 0.2f;
// The first token of a general-knowledge answer.
inline constexpr std::string_view general_knowledge_note =
    "> _The document didn't contain a strong answer here, so this draws mainly on general knowledge._\n\n";

// The system prompts, with `persona` in place after "Persona: ".
std::string grounded_system_prompt(std::string_view persona);
std::string general_system_prompt(std::string_view persona);

// The user message: the current page, the current section's excerpts (or a line saying there is no
// text), the retrieved excerpts when there are any, each as "[n] (p.page) text", then the question
// as given. Excerpts are numbered from 1 over the current section, then the retrieved ones.
std::string build_user_message(uint32_t current_page, std::span<const Chunk> current_section,
                               std::span<const Chunk> retrieved, std::string_view question);

// ---- The prepared context of a question.

struct PreparedContext {
    // best_score is at or above GROUNDED_SCORE_THRESHOLD (a NaN score is not): the answer is drawn
    // from the excerpts, under the grounded prompt; otherwise the general one and its note.
    bool grounded = false;
    std::string system_prompt;
    std::string user_message;
    std::vector<records::ChatSource> sources;
    float best_score = 0;
};

// The text of the Provider error when the embedder answers the question with no vector.
inline constexpr std::string_view NO_QUESTION_VECTOR = "the embedder returned no vector for the question";

// Embeds the question as a Query, loads the document's chunks (a store failure becomes Provider
// with its text), retrieves the excerpts, chooses the system prompt by the best score and builds it
// with `persona`, and builds the user message. Blocks the calling task's thread while the embedder
// works and the store is scanned.
platform::Result<PreparedContext, llm::embed::LlmError> prepare_context(
    db::Db& db, platform::Runtime& runtime, std::string_view file_hash, std::string_view question,
    uint32_t current_page, std::optional<std::string_view> selection_text, std::span<const records::Quad> selection_quads,
    llm::embed::Embedder& embedder, std::string_view persona, int64_t top_k);

} // namespace rag
