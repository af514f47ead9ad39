/*
 * Builds a LocalEmbedder from a catalogued model's folder and runs embedding calls on it. create
 * checks that all five model files are present before reading any, reads them into ModelParts,
 * builds the pipeline and wraps the model in a shared pointer. embed adds the kind's prefix, gives
 * a copy of that pointer and the prepared texts to a task on the runtime's blocking pool, and
 * waits for it. The task runs embed_batches, which feeds the model fixed-size slices and stops at
 * the first failing one; pipeline and task failures both reach the caller as Provider errors.
 */
#include "src/llm/embed/local/local.h"

#include "platform/files/files.h"
#include "platform/log/duration.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace llm::embed::local {

namespace {

constexpr std::string_view TARGET = "quorel_pdf_lib::llm::embed::local";
// The name that begins the text of a pipeline failure.
constexpr std::string_view PIPELINE_NAME = "Embedding pipeline";

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point start)
{
    return platform::log::duration_text(Clock::now() - start);
}

} // namespace

std::vector<std::string> prefix_texts(std::span<const std::string> texts, std::string_view prefix)
{
    std::vector<std::string> prefixed;
    prefixed.reserve(texts.size());
    for (const std::string& text : texts) {
        std::string joined;
        joined.reserve(prefix.size() + text.size());
        joined.append(prefix).append(text);
        prefixed.push_back(std::move(joined));
    }
    return prefixed;
}

platform::Result<std::unique_ptr<LocalEmbedder>> LocalEmbedder::create(const models::ModelCatalogEntry& entry,
                                                                        const std::filesystem::path& data_dir,
                                                                        platform::Runtime& runtime)
{
    platform::log::debug(TARGET, "LocalEmbedder::new loading model '{}' from {}", entry.id,
                         models::model_dir(data_dir, entry.id).string());
    // Built once because an absent folder and an absent file both return this same text.
    const std::string not_downloaded =
        fmt::format("Model '{}' is not downloaded \u2014 open Settings to download it", entry.id);
    // Errors opening the folder pass straight up through TRY; an empty result means the folder is
    // not there and is reported as not downloaded.
    const auto folder = TRY(models::open_model_folder(data_dir, entry.id, /*create=*/false));
    if (!folder)
        return platform::Err{not_downloaded};
    for (std::string_view name : LOCAL_MODEL_FILES) {
        struct stat info {};
        // Any fstatat failure, not only a missing entry, counts as not downloaded. Checking all
        // five names first means a partial download never starts the slow read of model.onnx.
        if (::fstatat(folder->fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return platform::Err{not_downloaded};
    }

    const auto start = Clock::now();
    platform::embedding::ModelParts parts;
    // The indexes 0 to 4 must follow the order of LOCAL_MODEL_FILES, since each one picks which
    // ModelParts field receives the file.
    parts.model_onnx = TRY(platform::files::read_all(*folder, LOCAL_MODEL_FILES[0]));
    platform::log::debug(TARGET, "LocalEmbedder read model.onnx ({} bytes)", parts.model_onnx.size());
    parts.tokenizer_files.tokenizer_json = TRY(platform::files::read_all(*folder, LOCAL_MODEL_FILES[1]));
    parts.tokenizer_files.config_json = TRY(platform::files::read_all(*folder, LOCAL_MODEL_FILES[2]));
    parts.tokenizer_files.tokenizer_config_json = TRY(platform::files::read_all(*folder, LOCAL_MODEL_FILES[3]));
    parts.tokenizer_files.special_tokens_map_json = TRY(platform::files::read_all(*folder, LOCAL_MODEL_FILES[4]));
    // The catalogue entry chooses the pooling: cls_pooling set gives Cls, otherwise Mean.
    parts.pooling = entry.cls_pooling ? platform::embedding::Pooling::Cls : platform::embedding::Pooling::Mean;
    parts.max_length = LOCAL_MAX_LENGTH;

    platform::log::debug(TARGET, "LocalEmbedder initialising the embedding model (tokenizer and ONNX Runtime session)");
    auto model = TRY(platform::embedding::EmbeddingModel::build(std::move(parts)));
    platform::log::info(TARGET, "LocalEmbedder model '{}' loaded in {}", entry.id, since(start));

    // The constructor is private, so make_unique cannot reach it. The model moves into a shared
    // pointer so that a running blocking task can keep it alive after the embedder is gone.
    return std::unique_ptr<LocalEmbedder>(new LocalEmbedder(
        local_embedding_id(entry.id), std::string(entry.query_prefix), std::string(entry.passage_prefix),
        std::make_shared<const platform::embedding::EmbeddingModel>(std::move(model)), entry.dimensions, runtime));
}

platform::Result<Vectors, LlmError> LocalEmbedder::embed(std::span<const std::string> texts, EmbedKind kind)
{
    // Query texts get the query prefix; Document texts get the passage prefix.
    const std::string& prefix = kind == EmbedKind::Query ? m_query_prefix : m_passage_prefix;
    platform::log::debug(TARGET, "LocalEmbedder::embed start: {} texts, kind={}, prefix='{}'", texts.size(),
                         debug_form(kind), prefix);
    // The texts are copied either way because the task owns them, while `texts` is only borrowed
    // for this call. An empty prefix skips building a new string for each text.
    std::vector<std::string> prepared =
        prefix.empty() ? std::vector<std::string>(texts.begin(), texts.end()) : prefix_texts(texts, prefix);

    // This copy of the pointer is the task's own reference, so the model outlives the embedder if
    // the embedder is dropped before the task ends.
    std::shared_ptr<const platform::embedding::EmbeddingModel> model = m_model;
    const auto start = Clock::now();
    auto task = m_runtime.spawn_blocking([texts = std::move(prepared), model = std::move(model)]() mutable {
        return embed_batches(std::move(texts), *model);
    });
    // The task's own failure: dropped unrun by a shutdown (a broken promise), or an exception.
    std::optional<platform::Result<Vectors>> finished;
    try {
        // get() blocks this thread until the pool task finishes, and rethrows what the task threw
        // or a broken promise.
        finished.emplace(task.get());
    } catch (const std::exception& failure) {
        return platform::Err{LlmError::provider(fmt::format("Embedding task panicked: {}", failure.what()))};
    }
    if (!finished->ok())
        return platform::Err{LlmError::provider(fmt::format("{} error: {}", PIPELINE_NAME, finished->error()))};
    Vectors vectors = std::move(*finished).value();
    platform::log::info(TARGET, "LocalEmbedder::embed done: {} vectors in {}", vectors.size(), since(start));
    return vectors;
}

platform::Result<Vectors> LocalEmbedder::embed_batches(std::vector<std::string> texts,
                                                       const platform::embedding::EmbeddingModel& model)
{
    // This is a ceiling division. For 300 texts, (300 + 127) / 128 = 3 batches of 128, 128 and 44;
    // for 0 texts there are 0 batches and the result is empty.
    const std::size_t batches = (texts.size() + LOCAL_EMBED_BATCH - 1) / LOCAL_EMBED_BATCH;
    platform::log::debug(TARGET, "LocalEmbedder::embed processing {} texts in {} batches (max {} each)", texts.size(),
                         batches, LOCAL_EMBED_BATCH);
    Vectors vectors;
    vectors.reserve(texts.size());
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const auto start = Clock::now();
        // The last slice is clamped to what remains. With 300 texts, batch 2 starts at 256 and
        // takes min(128, 44) = 44.
        std::span<const std::string> slice =
            std::span<const std::string>(texts).subspan(batch * LOCAL_EMBED_BATCH,
                                                        std::min(LOCAL_EMBED_BATCH, texts.size() - batch * LOCAL_EMBED_BATCH));
        platform::log::debug(TARGET, "LocalEmbedder::embed batch {}/{}: embedding {} texts", batch + 1, batches,
                             slice.size());
        auto embedded = model.embed(slice);
        if (!embedded.ok()) {
            platform::log::error(TARGET, "LocalEmbedder::embed batch {}/{} failed: {}", batch + 1, batches,
                                 embedded.error());
            // Vectors from the batches that already succeeded are discarded with the error.
            return platform::Err{std::move(embedded).error()};
        }
        platform::log::debug(TARGET, "LocalEmbedder::embed batch {}/{} done: {} vectors in {}", batch + 1, batches,
                             embedded->size(), since(start));
        // Appending batch by batch keeps the output in the order of the input texts.
        for (auto& vector : *embedded)
            vectors.push_back(std::move(vector));
    }
    return vectors;
}

} // namespace llm::embed::local
