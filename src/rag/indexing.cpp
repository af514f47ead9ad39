// Indexing one document: chunking its pages, embedding the chunks, encoding ids and vectors into
// their stored forms, and writing them through the store, with progress reports between the steps.
#include "platform/log/duration.h"
#include "platform/log/log.h"
#include "src/rag/rag.h"
#include "src/records/records_json.h"

#include <bit>
#include <chrono>
#include <fmt/format.h>

namespace rag {
namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::rag";
// One debug line per this many rows built.
constexpr size_t ROW_LOG_INTERVAL = 50;

} // namespace

std::string stored_chunk_id(std::string_view file_hash, const Chunk& chunk)
{
    return fmt::format("{}:{}:{}:{}", file_hash, chunk.page, chunk.id, chunk.text.size());
}

std::vector<uint8_t> encode_vector(std::span<const float> vector)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(vector.size() * 4);
    for (float component : vector) {
        const auto bits = std::bit_cast<uint32_t>(component);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return bytes;
}

platform::Status<llm::embed::LlmError> index_document(db::Db& db, std::string_view file_hash,
                                                      std::span<const records::PageExtraction> pages,
                                                      llm::embed::Embedder& embedder,
                                                      const IndexProgressSink& progress)
{
    namespace log = platform::log;
    const uint64_t total = pages.size();
    log::debug(LOG_TARGET, "index_document start: file_hash={} pages={}", file_hash, total);
    progress(1, total);

    std::vector<Chunk> chunks = chunk_pages(pages, CHUNK_TARGET_TOKENS);
    log::debug(LOG_TARGET, "index_document chunked into {} chunks", chunks.size());
    progress(2, total);

    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const Chunk& chunk : chunks)
        texts.push_back(chunk.text);
    log::debug(LOG_TARGET, "index_document embedding {} texts with kind={}", texts.size(),
               llm::embed::debug_form(llm::embed::EmbedKind::Document));
    const auto started = std::chrono::steady_clock::now();
    llm::embed::Vectors vectors = TRY(embedder.embed(texts, llm::embed::EmbedKind::Document));
    log::info(LOG_TARGET, "index_document embed complete: {} vectors in {}", vectors.size(),
              log::duration_text(std::chrono::steady_clock::now() - started));
    progress(total == 0 ? 0 : total - 1, total);

    // Fewer vectors than chunks would leave the document recorded as indexed while part of it can
    // never be found; that is a broken embedding answer, so nothing is stored. A vector without a
    // chunk is left out.
    if (vectors.size() < chunks.size())
        return platform::Err{llm::embed::LlmError::provider(
            fmt::format("the embedder returned {} vectors for {} chunks", vectors.size(), chunks.size()))};
    const size_t row_count = chunks.size();
    std::vector<db::NewChunk> rows;
    rows.reserve(row_count);
    for (size_t i = 0; i < row_count; ++i) {
        const Chunk& chunk = chunks[i];
        rows.push_back(db::NewChunk{stored_chunk_id(file_hash, chunk), std::string(file_hash), chunk.page, chunk.text,
                                    records::quads_to_json(chunk.quads), encode_vector(vectors[i])});
        if (i % ROW_LOG_INTERVAL == 0)
            log::debug(LOG_TARGET, "index_document preparing chunk_rows: {}/{}", i, chunks.size());
    }

    log::debug(LOG_TARGET, "index_document storing {} chunk rows", rows.size());
    if (auto stored = db::store_chunks(db, file_hash, rows); !stored)
        return platform::Err{llm::embed::LlmError::provider(std::move(stored).error())};
    log::debug(LOG_TARGET, "index_document store_chunks done");
    if (auto marked = db::mark_indexed(db, file_hash, embedder.id()); !marked)
        return platform::Err{llm::embed::LlmError::provider(std::move(marked).error())};
    log::debug(LOG_TARGET, "index_document mark_indexed done");
    progress(total, total);
    log::debug(LOG_TARGET, "index_document finished successfully");
    return platform::ok_unit;
}

} // namespace rag
