// LocalEmbedder: the Embedder that runs a catalogued ONNX model of the data directory on the CPU
// through the local text-embedding pipeline (platform/embedding). It reads the model folder when
// built and nothing after; it never downloads. `create` runs on the calling command task; `embed`
// hands the model work to the runtime's pool for blocking work and blocks the calling task's
// thread until it is done.
//
// Life of one embedder: built for one command with its own model; the model is only read after
// that and stays alive as long as the embedder or a blocking task still running holds it.
#pragma once

#include "platform/embedding/embedding.h"
#include "platform/runtime/runtime.h"
#include "src/llm/embed/embed.h"
#include "src/models/models.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace llm::embed::local {

// The most tokens per text the pipeline is given, prefix and special tokens included.
inline constexpr std::size_t LOCAL_MAX_LENGTH = 512;
// The most texts in one model call.
inline constexpr std::size_t LOCAL_EMBED_BATCH = 128;
static_assert(LOCAL_EMBED_BATCH <= platform::embedding::MAX_TEXTS_PER_CALL);

// The model files, in the order they are looked for and read.
inline constexpr std::array<std::string_view, 5> LOCAL_MODEL_FILES{
    "model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"};

// Each text preceded directly by the prefix, in the input order.
std::vector<std::string> prefix_texts(std::span<const std::string> texts, std::string_view prefix);

class LocalEmbedder final : public Embedder {
public:
    // Checks that the five files are in the model's folder under `data_dir` (entered without
    // following a link) before reading any, reads them and builds the model. Fails with "Model '{}'
    // is not downloaded — open Settings to download it" (the entry's id) when one is missing, with
    // an error naming a link on the way or at a file, with the operating system's text when one
    // cannot be read, and with the pipeline's text when the model cannot be built. `runtime` must
    // outlive the embedder.
    static platform::Result<std::unique_ptr<LocalEmbedder>> create(const models::ModelCatalogEntry& entry,
                                                                   const std::filesystem::path& data_dir,
                                                                   platform::Runtime& runtime);

    // "local:<model id>"
    std::string id() const override { return m_id; }
    std::size_t dimensions() const override { return m_dimensions; }
    // Fails only with Provider: "Embedding task panicked: {}" when the blocking task was dropped or
    // threw, "Embedding pipeline error: {}" when the pipeline failed on a batch.
    platform::Result<Vectors, LlmError> embed(std::span<const std::string> texts, EmbedKind kind) override;

    // The blocking body of `embed`: the texts in consecutive batches of LOCAL_EMBED_BATCH, the
    // vectors of all in order, or the first failing batch's error (later batches are not run).
    static platform::Result<Vectors> embed_batches(std::vector<std::string> texts,
                                                   const platform::embedding::EmbeddingModel& model);

private:
    LocalEmbedder(std::string id, std::string query_prefix, std::string passage_prefix,
                  std::shared_ptr<const platform::embedding::EmbeddingModel> model, std::size_t dimensions,
                  platform::Runtime& runtime)
        : m_id(std::move(id)), m_query_prefix(std::move(query_prefix)), m_passage_prefix(std::move(passage_prefix)),
          m_model(std::move(model)), m_dimensions(dimensions), m_runtime(runtime) {}

    std::string m_id;
    std::string m_query_prefix;
    std::string m_passage_prefix;
    std::shared_ptr<const platform::embedding::EmbeddingModel> m_model;
    std::size_t m_dimensions;
    platform::Runtime& m_runtime;
};

} // namespace llm::embed::local
