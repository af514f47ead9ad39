/*
 * Reads the post-processor entry of tokenizer.json into a flat list of parts and replays that list
 * for each text. parse checks the entry and builds the parts. The constructor totals the special
 * ids once, into the added count. apply walks the parts in order, copying either the text's tokens
 * or a part's fixed ids, with one type id for each copied id. The object is made only by parse and
 * is just read afterwards.
 */
#include "platform/embedding/tokenizer/post_processor.h"

#include "platform/embedding/tokenizer/json_fields.h"

namespace platform::embedding {

namespace {

using json_fields::Json;

// A ["[CLS]", 101] pair of BertProcessing and RobertaProcessing.
Result<int64_t> token_pair_id(const Json& json, std::string_view type, std::string_view name) {
    const Json* pair = TRY(json_fields::field(json, type, name));
    // The pair must be exactly two items, a string and then a non-negative integer; only the
    // integer is kept, and the token text is not looked up anywhere.
    if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_number_integer() ||
        (*pair)[1].get<int64_t>() < 0)
        return Err(json_fields::where(type, name) + " must be a [token, id] pair");
    return (*pair)[1].get<int64_t>();
}

Result<int64_t> type_id_of(const Json& item, std::string_view type) {
    int64_t type_id = TRY(json_fields::integer(item, type, "type_id"));
    if (type_id < 0)
        return Err(json_fields::where(type, "type_id") + " must not be negative");
    return type_id;
}

} // namespace

// Text parts carry no ids, so only special ids are counted: BertProcessing with cls 101 and sep
// 102 gives parts {101}, text, {102} and a count of 2.
PostProcessor::PostProcessor(std::vector<Part> parts) : m_parts(std::move(parts)) {
    for (const Part& part : m_parts)
        m_added_count += part.ids.size();
}

Result<PostProcessor> PostProcessor::parse(const Json& json) {
    // Null gives one text part with type id 0, so apply copies the tokens unchanged and
    // added_count is 0.
    if (json.is_null())
        return PostProcessor({Part{true, {}, 0}});
    std::string type = TRY(json_fields::type_of(json, "post-processor"));
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        int64_t cls = TRY(token_pair_id(json, type, "cls"));
        int64_t sep = TRY(token_pair_id(json, type, "sep"));
        return PostProcessor({Part{false, {cls}, 0}, Part{true, {}, 0}, Part{false, {sep}, 0}});
    }
    if (type != "TemplateProcessing")
        return Err("unsupported post-processor type: " + type);
    const Json* single = TRY(json_fields::array(json, type, "single"));
    const Json* specials = TRY(json_fields::field(json, type, "special_tokens"));
    if (!specials->is_object())
        return Err(json_fields::where(type, "special_tokens") + " must be an object");
    std::vector<Part> parts;
    bool has_text = false;
    for (const Json& item : *single) {
        // Each template item must be an object whose only key is Sequence or SpecialToken;
        // anything else fails the whole parse.
        if (item.is_object() && item.size() == 1 && item.contains("Sequence")) {
            const Json& sequence = item["Sequence"];
            std::string id = TRY(json_fields::string(sequence, "TemplateProcessing Sequence", "id"));
            // Only sequence A is accepted, because just one text is processed; a single template
            // naming B is an error.
            if (id != "A")
                return Err("TemplateProcessing single template names sequence " + id);
            int64_t type_id = TRY(type_id_of(sequence, "TemplateProcessing Sequence"));
            parts.push_back(Part{true, {}, type_id});
            has_text = true;
        } else if (item.is_object() && item.size() == 1 && item.contains("SpecialToken")) {
            const Json& special = item["SpecialToken"];
            std::string id = TRY(json_fields::string(special, "TemplateProcessing SpecialToken", "id"));
            int64_t type_id = TRY(type_id_of(special, "TemplateProcessing SpecialToken"));
            auto found = specials->find(id);
            if (found == specials->end())
                return Err("TemplateProcessing special token " + id + " is not defined");
            // One special token may stand for several ids; they are appended in order and all
            // share the item's type id.
            const Json* ids = TRY(json_fields::array(*found, "TemplateProcessing special token " + id, "ids"));
            Part part{false, {}, type_id};
            for (const Json& value : *ids) {
                if (!value.is_number_integer() || value.get<int64_t>() < 0)
                    return Err("TemplateProcessing special token " + id + " has an invalid id");
                part.ids.push_back(value.get<int64_t>());
            }
            parts.push_back(std::move(part));
        } else {
            return Err("TemplateProcessing single template has an item that is neither Sequence nor SpecialToken");
        }
    }
    // A template of special tokens alone would drop the text, so at least one Sequence is
    // required; a second Sequence copies the tokens again.
    if (!has_text)
        return Err("TemplateProcessing single template has no sequence");
    return PostProcessor(std::move(parts));
}

// Appends to ids and type_ids without clearing them, so both grow by the same amount: tokens [7,
// 8] with cls 101 and sep 102 append ids [101, 7, 8, 102] and type_ids [0, 0, 0, 0].
void PostProcessor::apply(const std::vector<int64_t>& tokens, std::vector<int64_t>& ids,
                          std::vector<int64_t>& type_ids) const {
    for (const Part& part : m_parts) {
        const std::vector<int64_t>& source = part.is_text ? tokens : part.ids;
        ids.insert(ids.end(), source.begin(), source.end());
        type_ids.insert(type_ids.end(), source.size(), part.type_id);
    }
}

} // namespace platform::embedding
