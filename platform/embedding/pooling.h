// Pooling of a model's token states into one vector per text: the first token's state (CLS
// pooling) or the mean of the states of the tokens the attention mask marks. No I/O; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::embedding {

enum class Pooling { Cls, Mean };

// The token states of a batch: row-major [rows × tokens × dimensions].
struct TokenStates {
    std::span<const float> values;
    std::size_t rows = 0;
    std::size_t tokens = 0;
    std::size_t dimensions = 0;
};

// One vector of `dimensions` floats per row. `attention_mask` is [rows × tokens], 1 for a token and
// 0 for padding; padded positions never enter a mean. A row without tokens pools to zeros.
std::vector<std::vector<float>> pool(Pooling pooling, const TokenStates& states, std::span<const int64_t> attention_mask);

} // namespace platform::embedding
