// The local text-embedding pipeline: a model's tokenizer files and ONNX model in, one vector per
// text out. Tokenising (tokenizer/), inference through ONNX Runtime on the CPU (onnx_session.h) and
// pooling (pooling.h). It knows nothing of where the files come from or what the texts are.
//
// Model contract: int64 inputs "input_ids" and "attention_mask" of shape [batch, tokens], and
// "token_type_ids" (all zeros here) when the graph lists it; the first output holds the token
// states [batch, tokens, dimensions] as 32-bit floats. A built model is only read: any thread may
// embed with it, and several calls may overlap.
#pragma once

#include "platform/base/result.h"
#include "platform/embedding/onnx_session.h"
#include "platform/embedding/pooling.h"
#include "platform/embedding/tokenizer/tokenizer.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace platform::embedding {

// The most texts one call embeds: they go through the model as one batch, whose tensors grow with
// texts × tokens × dimensions.
inline constexpr std::size_t MAX_TEXTS_PER_CALL = 128;

// What a model is built from.
struct ModelParts {
    std::string model_onnx; // the bytes of model.onnx, dropped once the session is made
    TokenizerFiles tokenizer_files;
    Pooling pooling = Pooling::Cls;
    std::size_t max_length = 512; // tokens per text, special tokens included; longer texts are cut
};

class EmbeddingModel {
public:
    // Fails with the tokenizer's text, the runtime's text (a truncated or foreign model.onnx), or
    // when the model lacks "input_ids" or "attention_mask" or has an input not named above.
    static Result<EmbeddingModel> build(ModelParts parts);

    // One vector per text, in the order of the texts, from one model call. Fails for more than
    // MAX_TEXTS_PER_CALL texts, with the tokenizer's or the runtime's text, or when the model's
    // output is not [texts, tokens, dimensions].
    Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const;

private:
    EmbeddingModel(Tokenizer tokenizer, OnnxSession session, Pooling pooling)
        : m_tokenizer(std::move(tokenizer)), m_session(std::move(session)), m_pooling(pooling) {}

    Tokenizer m_tokenizer;
    OnnxSession m_session;
    Pooling m_pooling;
};

} // namespace platform::embedding
