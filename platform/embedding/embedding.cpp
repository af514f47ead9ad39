/*
 * Builds an EmbeddingModel by loading the tokenizer, then the ONNX session, then checking the
 * session's input names. Embedding encodes all texts as one batch of rows × columns ids and feeds
 * each input the graph lists from that batch. It then pools the token states the session returns,
 * using the attention mask. Embedding only reads the model, so nothing carries over between calls.
 */
#include "platform/embedding/embedding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace platform::embedding {

namespace {

constexpr std::string_view INPUT_IDS = "input_ids";
constexpr std::string_view ATTENTION_MASK = "attention_mask";
constexpr std::string_view TOKEN_TYPE_IDS = "token_type_ids";

Status<> check_inputs(const std::vector<std::string>& names)
{
    // Both required names must be present, and every other name must be token_type_ids, so a graph
    // with a "position_ids" input fails at build rather than on the first run.
    for (std::string_view required : {INPUT_IDS, ATTENTION_MASK})
        if (std::find(names.begin(), names.end(), required) == names.end())
            return Err{fmt::format("the model has no input '{}'", required)};
    for (const std::string& name : names)
        if (name != INPUT_IDS && name != ATTENTION_MASK && name != TOKEN_TYPE_IDS)
            return Err{fmt::format("the model input '{}' is none of {}, {}, {}", name, INPUT_IDS, ATTENTION_MASK,
                                   TOKEN_TYPE_IDS)};
    return ok_unit;
}

} // namespace

Result<EmbeddingModel> EmbeddingModel::build(ModelParts parts)
{
    auto tokenizer = TRY(Tokenizer::load(parts.tokenizer_files, parts.max_length));
    auto session = TRY(OnnxSession::create(parts.model_onnx));
    TRY(check_inputs(session.input_names()));
    return EmbeddingModel(std::move(tokenizer), std::move(session), parts.pooling);
}

Result<std::vector<std::vector<float>>> EmbeddingModel::embed(std::span<const std::string> texts) const
{
    if (texts.size() > MAX_TEXTS_PER_CALL)
        return Err{fmt::format("{} texts in one call; at most {} are taken", texts.size(), MAX_TEXTS_PER_CALL)};
    // An empty span returns an empty result before the tokenizer or the session is touched.
    if (texts.empty())
        return std::vector<std::vector<float>>{};

    BatchEncoding batch = TRY(m_tokenizer.encode_batch(texts));
    // Every input gets the same [rows, columns] shape: batch.rows 3 and batch.columns 12 give [3,
    // 12].
    const std::vector<int64_t> shape{static_cast<int64_t>(batch.rows), static_cast<int64_t>(batch.columns)};
    // The tokenizer's type ids are those of its template; the models take zeros for a single text.
    std::vector<int64_t> zeros;
    std::vector<InputTensor> inputs;
    for (const std::string& name : m_session.input_names()) {
        if (name == INPUT_IDS) {
            inputs.push_back({name, std::span<const int64_t>(batch.ids), shape});
        } else if (name == ATTENTION_MASK) {
            inputs.push_back({name, std::span<const int64_t>(batch.attention_mask), shape});
        } else {
            // zeros lives outside the loop because the InputTensor only spans it, and it must
            // outlive the run; it holds rows × columns zeros, as many as the ids.
            zeros.assign(batch.ids.size(), 0);
            inputs.push_back({name, std::span<const int64_t>(zeros), shape});
        }
    }
    OutputTensor output = TRY(m_session.run(inputs));

    auto dims = output.shape();
    // The output must agree with the batch in its first two dimensions and have a feature
    // dimension of at least 1, since pooling reads rows × columns × dims[2] floats.
    if (dims.size() != 3 || dims[0] != shape[0] || dims[1] != shape[1] || dims[2] < 1)
        return Err{fmt::format("model output '{}' has shape [{}]; expected [{}, {}, dimensions]",
                               m_session.output_name(), fmt::join(dims, ", "), shape[0], shape[1])};
    TokenStates states{output.values(), batch.rows, batch.columns, static_cast<std::size_t>(dims[2])};
    return pool(m_pooling, states, batch.attention_mask);
}

} // namespace platform::embedding
