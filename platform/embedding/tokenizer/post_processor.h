// The post-processor of tokenizer.json: the special tokens put around one text's tokens
// ("[CLS] … [SEP]", "<s> … </s>", "… </s>") and the token type id of each part.
#pragma once

#include "platform/base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace platform::embedding {

class PostProcessor {
public:
    // Types: TemplateProcessing, BertProcessing and RobertaProcessing; null adds nothing. Any other
    // fails with "unsupported post-processor type: <type>".
    static Result<PostProcessor> parse(const nlohmann::json& json);

    // How many special tokens a text gains.
    size_t added_count() const { return m_added_count; }

    // Appends the special tokens and the text's tokens in template order.
    void apply(const std::vector<int64_t>& tokens, std::vector<int64_t>& ids, std::vector<int64_t>& type_ids) const;

private:
    // One part of the template: the text's tokens, or fixed special ids.
    struct Part {
        bool is_text;
        std::vector<int64_t> ids;
        int64_t type_id;
    };

    explicit PostProcessor(std::vector<Part> parts);

    std::vector<Part> m_parts;
    size_t m_added_count = 0;
};

} // namespace platform::embedding
