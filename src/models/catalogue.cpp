/*
 * Defines the constant catalogue of local embedding models and two lookups over it. Each entry's
 * five file specs come from files(), which joins a repository prefix with a per-file path. Only
 * the ONNX file's path and size differ between entries; the four small files share fixed sizes.
 * find_model returns a pointer into the static array, which stays valid for the whole run.
 */
#include "src/models/models.h"

namespace models {

namespace {

// Sizes of the four small files, the same for every model.
constexpr uint64_t TOKENIZER_JSON_SIZE = 700'000;
constexpr uint64_t CONFIG_JSON_SIZE = 700;
constexpr uint64_t TOKENIZER_CONFIG_JSON_SIZE = 1'200;
constexpr uint64_t SPECIAL_TOKENS_MAP_JSON_SIZE = 150;

// The five files of a model, all from `repository` (which ends in "/resolve/main/"): the ONNX file
// at `model_path` there, the others under their own names.
std::array<ModelFileSpec, MODEL_FILE_COUNT> files(std::string_view repository, std::string_view model_path,
                                                  uint64_t model_size)
{
    auto file = [&](std::string_view name, std::string_view path, uint64_t size) {
        // The sha256 field is always nullopt, so no catalogued file is checked against a digest.
        // For example, ".../nomic-embed-text-v1.5/resolve/main/" plus "onnx/model_quantized.onnx"
        // gives the quantized model's URL.
        return ModelFileSpec{name, std::string(repository) + std::string(path), size, std::nullopt};
    };
    return {{
        file("model.onnx", model_path, model_size),
        file("tokenizer.json", "tokenizer.json", TOKENIZER_JSON_SIZE),
        file("config.json", "config.json", CONFIG_JSON_SIZE),
        file("tokenizer_config.json", "tokenizer_config.json", TOKENIZER_CONFIG_JSON_SIZE),
        file("special_tokens_map.json", "special_tokens_map.json", SPECIAL_TOKENS_MAP_JSON_SIZE),
    }};
}

} // namespace

// Fields in order: id, label, query prefix, passage prefix, files, dimensions, cls_pooling. For
// example, multilingual-e5-small puts "query: " before queries and pools by mean.
const std::array<ModelCatalogEntry, 5> MODEL_CATALOGUE{{
    {"bge-small-en-v1.5", "bge-small-en-v1.5 (default, EN, 384-d)", "", "",
     files("https://huggingface.co/Qdrant/bge-small-en-v1.5-onnx/resolve/main/", "model.onnx", 33'000'000),
     384, true},
    {"multilingual-e5-small", "multilingual-e5-small (CJK/multilingual)", "query: ", "passage: ",
     files("https://huggingface.co/Qdrant/multilingual-e5-small-onnx/resolve/main/", "model.onnx", 120'000'000),
     384, false},
    {"bge-base-en-v1.5", "bge-base-en-v1.5 (higher quality)", "", "",
     files("https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx/resolve/main/", "model.onnx", 110'000'000),
     768, true},
    {"nomic-embed-text-v1.5", "nomic-embed-text v1.5 (quantized, 768-d)", "search_query: ", "search_document: ",
     files("https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/", "onnx/model_quantized.onnx", 140'000'000),
     768, false},
    {"nomic-embed-text-v1.5-f32", "nomic-embed-text v1.5 (full f32, 768-d)", "search_query: ", "search_document: ",
     files("https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/", "onnx/model.onnx", 550'000'000),
     768, false},
}};

const ModelCatalogEntry* find_model(std::string_view id)
{
    // Linear scan that returns the first byte-equal id; the five ids are distinct.
    for (const ModelCatalogEntry& entry : MODEL_CATALOGUE)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

uint64_t total_bytes(const ModelCatalogEntry& entry)
{
    uint64_t total = 0;
    // For bge-small-en-v1.5: 33,000,000 + 700,000 + 700 + 1,200 + 150 = 33,702,050.
    for (const ModelFileSpec& file : entry.files)
        total += file.size;
    return total;
}

} // namespace models
