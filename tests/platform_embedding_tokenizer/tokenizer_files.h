// Reads a model folder's tokenizer files for the tests, and where the test data lives.
#pragma once

#include "platform/embedding/tokenizer/tokenizer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tokenizer_test {

inline std::filesystem::path testdata_dir() { return QUOREL_TESTDATA_DIR; }
inline std::filesystem::path tokenizers_dir() { return testdata_dir() / "tokenizers"; }

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path))
        return std::nullopt;
    return read_file(path);
}

inline platform::embedding::TokenizerFiles read_tokenizer_files(const std::filesystem::path& folder) {
    return {read_file(folder / "tokenizer.json"), read_if_present(folder / "config.json"),
            read_if_present(folder / "tokenizer_config.json"), read_if_present(folder / "special_tokens_map.json")};
}

// The folders of the test data that hold a tokenizer.json, sorted.
inline std::vector<std::string> tokenizer_folders() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tokenizers_dir()))
        if (std::filesystem::exists(entry.path() / "tokenizer.json"))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tokenizer_test
