#include "src/models/models.h"

namespace models {

namespace {

// Sizes of the four small files, the same for every model.
constexpr uint64_t TOKENIZER_JSON_SIZE = 700'000;
constexpr uint64_t CONFIG_JSON_SIZE = 700;
constexpr uint64_t TOKENIZER_CONFIG_JSON_SIZE = 1'200;
constexpr uint64_t SPECIAL_TOKENS_MAP_JSON_SIZE = 150;

// The five files of a model: the ONNX file from `model_url`, the others from `repository` (which
// ends in "/resolve/main/") followed by their names. The URLs are spelled out whole below.
constexpr std::array<ModelFileSpec, MODEL_FILE_COUNT> files(std::string_view model_url, uint64_t model_size,
                                                            std::string_view tokenizer_url, std::string_view config_url,
                                                            std::string_view tokenizer_config_url,
                                                            std::string_view special_tokens_map_url)
{
    return {{
        {"model.onnx", model_url, model_size, std::nullopt},
        {"tokenizer.json", tokenizer_url, TOKENIZER_JSON_SIZE, std::nullopt},
        {"config.json", config_url, CONFIG_JSON_SIZE, std::nullopt},
        {"tokenizer_config.json", tokenizer_config_url, TOKENIZER_CONFIG_JSON_SIZE, std::nullopt},
        {"special_tokens_map.json", special_tokens_map_url, SPECIAL_TOKENS_MAP_JSON_SIZE, std::nullopt},
    }};
}

} // namespace

const std::array<ModelCatalogEntry, 5> MODEL_CATALOGUE{{
    {"bge-small-en-v1.5", "bge-small-en-v1.5 (default, EN, 384-d)", "", "",
     files("https://huggingface.co/Qdrant/bge-small-en-v1.5-onnx/resolve/main/model.onnx", 33'000'000,
           "https://huggingface.co/Qdrant/bge-small-en-v1.5-onnx/resolve/main/tokenizer.json",
           "https://huggingface.co/Qdrant/bge-small-en-v1.5-onnx/resolve/main/config.json",
           "https://huggingface.co/Qdrant/bge-small-en-v1.5-onnx/resolve/main/tokenizer_config.json",
           "https://huggingface.co/Qdrant/bge-small-en-v1.5-onnx/resolve/main/special_tokens_map.json"),
     384, true},
    {"multilingual-e5-small", "multilingual-e5-small (CJK/multilingual)", "query: ", "passage: ",
     files("https://huggingface.co/Qdrant/multilingual-e5-small-onnx/resolve/main/model.onnx", 120'000'000,
           "https://huggingface.co/Qdrant/multilingual-e5-small-onnx/resolve/main/tokenizer.json",
           "https://huggingface.co/Qdrant/multilingual-e5-small-onnx/resolve/main/config.json",
           "https://huggingface.co/Qdrant/multilingual-e5-small-onnx/resolve/main/tokenizer_config.json",
           "https://huggingface.co/Qdrant/multilingual-e5-small-onnx/resolve/main/special_tokens_map.json"),
     384, false},
    {"bge-base-en-v1.5", "bge-base-en-v1.5 (higher quality)", "", "",
     files("https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx/resolve/main/model.onnx", 110'000'000,
           "https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx/resolve/main/tokenizer.json",
           "https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx/resolve/main/config.json",
           "https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx/resolve/main/tokenizer_config.json",
           "https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx/resolve/main/special_tokens_map.json"),
     768, true},
    {"nomic-embed-text-v1.5", "nomic-embed-text v1.5 (quantized, 768-d)", "search_query: ", "search_document: ",
     files("https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/onnx/model_quantized.onnx", 140'000'000,
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/tokenizer.json",
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/config.json",
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/tokenizer_config.json",
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/special_tokens_map.json"),
     768, false},
    {"nomic-embed-text-v1.5-f32", "nomic-embed-text v1.5 (full f32, 768-d)", "search_query: ", "search_document: ",
     files("https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/onnx/model.onnx", 550'000'000,
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/tokenizer.json",
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/config.json",
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/tokenizer_config.json",
           "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main/special_tokens_map.json"),
     768, false},
}};

const ModelCatalogEntry* find_model(std::string_view id)
{
    for (const ModelCatalogEntry& entry : MODEL_CATALOGUE)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

uint64_t total_bytes(const ModelCatalogEntry& entry)
{
    uint64_t total = 0;
    for (const ModelFileSpec& file : entry.files)
        total += file.size;
    return total;
}

} // namespace models
