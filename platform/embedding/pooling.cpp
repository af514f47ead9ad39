/*
 * Turns a batch's token states into one vector per row: CLS copies the first token's state, Mean
 * averages the states whose mask entry is nonzero, and rows with no tokens or no counted token
 * stay zeros.
 */
#include "platform/embedding/pooling.h"

namespace platform::embedding {

std::vector<std::vector<float>> pool(Pooling pooling, const TokenStates& states, std::span<const int64_t> attention_mask)
{
    std::vector<std::vector<float>> vectors(states.rows, std::vector<float>(states.dimensions, 0.0f));
    // Distance between consecutive rows in the flat values; with 4 tokens of 3 dimensions, row 2
    // begins at value 24.
    const std::size_t row_stride = states.tokens * states.dimensions;
    for (std::size_t row = 0; row < states.rows; ++row) {
        if (states.tokens == 0)
            continue;
        std::vector<float>& vector = vectors[row];
        const float* first = states.values.data() + row * row_stride;
        if (pooling == Pooling::Cls) {
            vector.assign(first, first + states.dimensions);
            continue;
        }
        std::size_t counted = 0;
        for (std::size_t token = 0; token < states.tokens; ++token) {
            if (attention_mask[row * states.tokens + token] == 0)
                continue;
            const float* state = first + token * states.dimensions;
            for (std::size_t d = 0; d < states.dimensions; ++d)
                vector[d] += state[d];
            ++counted;
        }
        // An all-padding row would divide by zero here, so it keeps the zeros it started with.
        if (counted == 0)
            continue;
        const float scale = 1.0f / static_cast<float>(counted);
        for (float& component : vector)
            component *= scale;
    }
    return vectors;
}

} // namespace platform::embedding
