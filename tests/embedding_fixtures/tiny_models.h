// The tiny embedding models of make_embedding_models.py for the tests: where they are, how to read
// their files, and the vectors they must give, computed here from their weights.json in double
// precision, independently of the tokenizer and the runtime.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tiny_models {

// "wordpiece" (BERT-like, with token_type_ids) or "unigram" (XLM-R-like, without).
inline std::filesystem::path folder(const std::string& name)
{
    return std::filesystem::path(QUOREL_TINY_EMBEDDING_MODELS) / name;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The five model files under their local names.
inline const std::vector<std::string>& model_files()
{
    static const std::vector<std::string> names{"model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json",
                                                "special_tokens_map.json"};
    return names;
}

class Weights {
public:
    explicit Weights(const std::string& name) : m_json(nlohmann::json::parse(read_file(folder(name) / "weights.json")))
    {
        m_is_wordpiece = name == "wordpiece";
    }

    // The ids of lowercase words that are all in the vocabulary, with the special tokens around.
    std::vector<int64_t> ids_of(const std::vector<std::string>& words) const
    {
        const auto& vocab = m_json["vocab"];
        std::vector<int64_t> ids{vocab[m_is_wordpiece ? "[CLS]" : "<s>"].get<int64_t>()};
        for (const auto& word : words)
            ids.push_back(vocab.at(m_is_wordpiece ? word : "\u2581" + word).get<int64_t>());
        ids.push_back(vocab[m_is_wordpiece ? "[SEP]" : "</s>"].get<int64_t>());
        return ids;
    }

    // The token states of one unpadded text, as the graph computes them.
    std::vector<std::vector<double>> states(const std::vector<int64_t>& ids) const
    {
        const std::size_t dims = m_json["B"].size();
        std::vector<std::vector<double>> x(ids.size(), std::vector<double>(dims));
        std::vector<double> context(dims, 0.0);
        for (std::size_t t = 0; t < ids.size(); ++t)
            for (std::size_t d = 0; d < dims; ++d) {
                x[t][d] = at("E", ids[t], d) + at("P", t, d) + (m_is_wordpiece ? at("T", 0, d) : 0.0);
                context[d] += x[t][d];
            }
        std::vector<std::vector<double>> out(ids.size(), std::vector<double>(dims));
        for (std::size_t t = 0; t < ids.size(); ++t)
            for (std::size_t j = 0; j < dims; ++j) {
                double sum = m_json["B"][j].get<double>();
                for (std::size_t d = 0; d < dims; ++d)
                    sum += x[t][d] * at("W", d, j) + context[d] * at("U", d, j);
                out[t][j] = std::tanh(sum);
            }
        return out;
    }

    std::vector<double> cls(const std::vector<int64_t>& ids) const { return states(ids).front(); }

    std::vector<double> mean(const std::vector<int64_t>& ids) const
    {
        auto all = states(ids);
        std::vector<double> sum(all.front().size(), 0.0);
        for (const auto& state : all)
            for (std::size_t d = 0; d < sum.size(); ++d)
                sum[d] += state[d] / static_cast<double>(all.size());
        return sum;
    }

private:
    double at(const char* name, std::size_t row, std::size_t column) const
    {
        return m_json[name][row][column].get<double>();
    }

    nlohmann::json m_json;
    bool m_is_wordpiece = false;
};

inline std::vector<std::string> split_words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

} // namespace tiny_models
