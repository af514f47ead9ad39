// tokenizer.json loading and encoding. Each input is loaded as a tokenizer.json and, when it loads,
// encodes texts with it (the input itself among them); the input is also encoded as text by each
// real tokenizer of the test data, loaded once. Any input must load, encode or fail with a reason.
#include "platform/embedding/tokenizer/tokenizer.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::embedding::Tokenizer;
using platform::embedding::TokenizerFiles;

// The length the models take; short enough that truncation is reached.
constexpr std::size_t MAX_LENGTH = 512;

std::optional<std::string> read_if_present(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

const std::vector<Tokenizer>& real_tokenizers()
{
    static const std::vector<Tokenizer> loaded = [] {
        std::vector<Tokenizer> tokenizers;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUOREL_TESTDATA_DIR) / "tokenizers")) {
            auto json = read_if_present(entry.path() / "tokenizer.json");
            if (!json)
                continue;
            auto tokenizer = Tokenizer::load({*json, read_if_present(entry.path() / "config.json"),
                                              read_if_present(entry.path() / "tokenizer_config.json"),
                                              read_if_present(entry.path() / "special_tokens_map.json")},
                                             MAX_LENGTH);
            if (!tokenizer)
                std::abort();
            tokenizers.push_back(std::move(tokenizer).value());
        }
        if (tokenizers.empty())
            std::abort();
        return tokenizers;
    }();
    return loaded;
}

void encode(const Tokenizer& tokenizer, const std::vector<std::string>& texts)
{
    for (const auto& text : texts)
        (void)tokenizer.encode(text);
    (void)tokenizer.encode_batch(texts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> texts = {"Hello, world! Grüße 你好 😁", "", input};
    for (auto max_length : {std::optional<std::size_t>(MAX_LENGTH), std::optional<std::size_t>()}) {
        auto loaded = Tokenizer::load(TokenizerFiles{input}, max_length);
        if (loaded)
            encode(loaded.value(), texts);
    }
    for (const auto& tokenizer : real_tokenizers())
        encode(tokenizer, {input});
    return 0;
}
