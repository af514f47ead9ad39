/*
 * Picks the model class for a tokenizer.json model object: an explicit "type" wins, otherwise the
 * fields present decide, and only WordPiece and Unigram are built; the guessed BPE and WordLevel
 * names serve only in the unsupported-type error.
 */
#include "platform/embedding/tokenizer/model.h"

#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/embedding/tokenizer/unigram.h"
#include "platform/embedding/tokenizer/wordpiece.h"

namespace platform::embedding {

Result<std::unique_ptr<Model>> parse_model(const nlohmann::json& json) {
    if (!json.is_object())
        return Err("model must be an object");
    std::string type;
    if (json.contains("type")) {
        type = TRY(json_fields::string(json, "model", "type"));
    } else if (auto vocab = json.find("vocab"); vocab != json.end() && vocab->is_array()) {
        type = "Unigram";
    } else if (json.contains("merges")) {
        type = "BPE";
    } else if (json.contains("continuing_subword_prefix") || json.contains("max_input_chars_per_word")) {
        type = "WordPiece";
    } else {
        type = "WordLevel";
    }
    if (type == "WordPiece")
        return WordPiece::parse(json);
    if (type == "Unigram")
        return Unigram::parse(json);
    return Err("unsupported model type: " + type);
}

} // namespace platform::embedding
