// One piece of a text on its way through the tokenizer's stages.
#pragma once

#include <string>

namespace platform::embedding {

struct Piece {
    std::string text;
    // The piece still begins where the original text begins: no added token, split or removed
    // character lies before it. Metaspace's "first" prepend scheme asks this.
    bool at_text_start = false;
};

} // namespace platform::embedding
