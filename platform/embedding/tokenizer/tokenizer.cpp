/*
 * Builds a tokenizer from the parsed tokenizer.json components and encodes texts through them.
 * Added tokens matched on the raw text split it first; each remaining stretch is normalised and
 * split again on normalised added tokens, then pre-tokenised into words that the model turns into
 * ids, and the post-processor wraps the result with its special tokens. load fills one Impl in a
 * fixed order because later steps read earlier ones: added tokens need the model and normaliser,
 * and the pad id looks names up among the added tokens. The Impl is then held as const, and
 * encode_batch pads each encoding to the longest with the pad id.
 */
#include "platform/embedding/tokenizer/tokenizer.h"

#include "platform/embedding/tokenizer/added_tokens.h"
#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/embedding/tokenizer/model.h"
#include "platform/embedding/tokenizer/normalizers.h"
#include "platform/embedding/tokenizer/post_processor.h"
#include "platform/embedding/tokenizer/pre_tokenizers.h"
#include "platform/utf8/utf8.h"

namespace platform::embedding {

namespace {

using json_fields::Json;

// The library's pad id when nothing names one.
constexpr int64_t DEFAULT_PAD_ID = 0;

// Turns a parse failure into an error naming the file, so the caller can tell which of the several
// JSON files was bad.
Result<Json> parse_json(std::string_view text, std::string_view file) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        return Err(std::string(file) + " is not valid JSON: " + error.what());
    }
}

// An optional component: absent and null mean none.
const Json* component(const Json& root, std::string_view name) {
    // A key holding JSON null counts as missing, so "normalizer": null behaves like having no
    // normaliser.
    auto it = root.find(name);
    return it == root.end() || it->is_null() ? nullptr : &*it;
}

} // namespace

// Built only by load; after that, encode reads it without changing it.
struct Tokenizer::Impl {
    std::unique_ptr<Model> model;
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    // Always engaged after load, which parses even an absent post-processor as JSON null; encode
    // and load dereference it without checking.
    std::optional<PostProcessor> post_processor;
    // Added tokens found in the original text, and those found in the normalised pieces.
    std::optional<AddedTokenMatcher> raw_tokens;
    // Each matcher is engaged only when it holds at least one token, so the callers skip splitting
    // when it would find nothing.
    std::optional<AddedTokenMatcher> normalized_tokens;
    // Every accepted added token in listing order, with its content as listed, including those
    // whose normalised content came out empty.
    std::vector<AddedToken> all_added;
    std::optional<size_t> max_length;
    int64_t pad_id = DEFAULT_PAD_ID;

    // Added tokens are searched first, linearly, and match on their listed content; only then is
    // the model's vocabulary asked.
    std::optional<int64_t> token_to_id(std::string_view token) const {
        for (const AddedToken& added : all_added)
            if (added.content == token)
                return added.id;
        return model->token_to_id(token);
    }

    Status<> load_added_tokens(const Json& root);
    Status<> resolve_pad_id(const Json& root, const TokenizerFiles& files);
    Status<> tokenize_normalized(Piece piece, std::vector<int64_t>& ids) const;
    Status<> tokenize_words(Piece piece, std::vector<int64_t>& ids) const;
    Result<Encoding> encode(std::string_view text) const;
};

Status<> Tokenizer::Impl::load_added_tokens(const Json& root) {
    const Json* list = component(root, "added_tokens");
    if (!list)
        return ok_unit;
    if (!list->is_array())
        return Err("tokenizer.json added_tokens must be a list");
    std::vector<AddedToken> raw;
    std::vector<AddedToken> normalized;
    const std::string_view what = "added token";
    for (const Json& item : *list) {
        if (!item.is_object())
            return Err("tokenizer.json added_tokens must hold objects");
        AddedToken token;
        token.content = TRY(json_fields::string(item, what, "content"));
        // The id is checked but, as in the library, not used: a token keeps the id the vocabulary
        // gives it; any other takes the next id after the vocabulary and the tokens before it.
        int64_t listed_id = TRY(json_fields::integer(item, what, "id"));
        if (listed_id < 0)
            return Err("added token '" + token.content + "' has a negative id");
        token.single_word = TRY(json_fields::boolean_or(item, what, "single_word", false));
        token.lstrip = TRY(json_fields::boolean_or(item, what, "lstrip", false));
        token.rstrip = TRY(json_fields::boolean_or(item, what, "rstrip", false));
        bool is_normalized = TRY(json_fields::boolean_or(item, what, "normalized", true));
        // Empty contents and repeats of an earlier content (compared as listed, before
        // normalisation) are skipped only after their fields are checked, so a malformed repeat
        // still fails.
        if (token.content.empty() || std::any_of(all_added.begin(), all_added.end(), [&](const AddedToken& added) {
                return added.content == token.content;
            }))
            continue;
        if (auto id = model->token_to_id(token.content)) {
            token.id = *id;
        } else {
            // Worked example: with 30522 vocabulary entries and no earlier new tokens, the first
            // unknown added token gets 30522; the next gets 30523, one past the highest added id
            // at or above the vocabulary size.
            const auto vocab_size = static_cast<int64_t>(model->vocab_size());
            token.id = vocab_size;
            for (const AddedToken& added : all_added)
                if (added.id >= vocab_size)
                    token.id = std::max(token.id, added.id + 1);
        }
        // Stored before normalisation, so token_to_id and the duplicate check see the listed
        // content.
        all_added.push_back(token);
        if (is_normalized) {
            if (normalizer) {
                // Normalised the same way as text, so the matcher compares it against normalised
                // pieces.
                Piece content{token.content, true};
                TRY(normalizer->normalize(content));
                token.content = std::move(content.text);
            }
            // A token that normalises to nothing could never match, so only all_added keeps it.
            if (!token.content.empty())
                normalized.push_back(std::move(token));
        } else {
            raw.push_back(std::move(token));
        }
    }
    if (!raw.empty())
        raw_tokens.emplace(std::move(raw));
    if (!normalized.empty())
        normalized_tokens.emplace(std::move(normalized));
    return ok_unit;
}

Status<> Tokenizer::Impl::resolve_pad_id(const Json& root, const TokenizerFiles& files) {
    // The pad id comes from the first source that names one: tokenizer.json padding, then
    // special_tokens_map.json, tokenizer_config.json and config.json; with none, DEFAULT_PAD_ID
    // stays.
    if (const Json* padding = component(root, "padding")) {
        if (!padding->is_object())
            return Err("tokenizer.json padding must be an object");
        int64_t id = TRY(json_fields::integer(*padding, "padding", "pad_id"));
        if (id < 0)
            return Err("tokenizer.json padding pad_id must not be negative");
        pad_id = id;
        return ok_unit;
    }
    // "pad_token" is a token text, or an object whose "content" is one.
    auto named_pad = [&](const std::optional<std::string>& file,
                         std::string_view name) -> Result<std::optional<int64_t>> {
        // Returns no id rather than an error when the file is absent or names no pad token, so the
        // next source is tried.
        if (!file)
            return std::optional<int64_t>();
        Json json = TRY(parse_json(*file, name));
        if (!json.is_object())
            return Err(std::string(name) + " must hold an object");
        auto it = json.find("pad_token");
        if (it == json.end() || it->is_null())
            return std::optional<int64_t>();
        std::string token;
        if (it->is_string())
            token = it->get<std::string>();
        else if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
            token = (*it)["content"].get<std::string>();
        else
            return Err(std::string(name) + " pad_token must be a token or an object with its content");
        // Resolved like any token text, added tokens first; a name that resolves to nothing fails
        // the load instead of falling through to the next file.
        auto id = token_to_id(token);
        if (!id)
            return Err(std::string(name) + " names the pad token '" + token + "', which is not in the vocabulary");
        return id;
    };
    if (auto id = TRY(named_pad(files.special_tokens_map_json, "special_tokens_map.json"))) {
        pad_id = *id;
        return ok_unit;
    }
    if (auto id = TRY(named_pad(files.tokenizer_config_json, "tokenizer_config.json"))) {
        pad_id = *id;
        return ok_unit;
    }
    if (files.config_json) {
        Json config = TRY(parse_json(*files.config_json, "config.json"));
        if (!config.is_object())
            return Err("config.json must hold an object");
        // A missing or null pad_token_id leaves the current pad id; a non-integer or negative one
        // fails.
        if (auto it = config.find("pad_token_id"); it != config.end() && !it->is_null()) {
            if (!it->is_number_integer() || it->get<int64_t>() < 0)
                return Err("config.json pad_token_id must be a token id");
            pad_id = it->get<int64_t>();
        }
    }
    return ok_unit;
}

Status<> Tokenizer::Impl::tokenize_words(Piece piece, std::vector<int64_t>& ids) const {
    // Pre-tokenising works on a list of pieces, starting from this one, and may split it into
    // several words.
    std::vector<Piece> words;
    words.push_back(std::move(piece));
    if (pre_tokenizer)
        TRY(pre_tokenizer->pre_tokenize(words));
    // Empty words are skipped, so the model is never asked to tokenise an empty string.
    for (const Piece& word : words)
        if (!word.text.empty())
            TRY(model->tokenize(word.text, ids));
    return ok_unit;
}

Status<> Tokenizer::Impl::tokenize_normalized(Piece piece, std::vector<int64_t>& ids) const {
    // Normalising comes before the added-token split, matching how load_added_tokens stored the
    // normalised contents.
    if (normalizer)
        TRY(normalizer->normalize(piece));
    if (piece.text.empty())
        return ok_unit;
    if (!normalized_tokens)
        return tokenize_words(std::move(piece), ids);
    std::vector<Segment> segments;
    normalized_tokens->split(piece.text, segments);
    for (const Segment& segment : segments) {
        // A matched added token goes in as its id with no pre-tokenising; only the text between
        // matches goes through the model.
        if (segment.id >= 0)
            ids.push_back(segment.id);
        else
            TRY(tokenize_words({piece.text.substr(segment.start, segment.end - segment.start),
                                piece.at_text_start && segment.start == 0},
                               ids));
    }
    return ok_unit;
}

Result<Encoding> Tokenizer::Impl::encode(std::string_view text) const {
    // Invalid UTF-8 is rejected before any splitting or normalising.
    if (!utf8::is_valid(text))
        return Err("text is not valid UTF-8");
    std::vector<int64_t> tokens;
    // Only a capacity guess of about one token per three bytes plus a few; the vector grows past
    // it when needed.
    tokens.reserve(text.size() / 3 + 4);
    // Without raw added tokens the whole text is one normalised piece; an empty text yields no
    // tokens here but still gets the special tokens below.
    if (!raw_tokens) {
        if (!text.empty())
            TRY(tokenize_normalized({std::string(text), true}, tokens));
    } else {
        std::vector<Segment> segments;
        // Raw added tokens are matched on the original text before any normalisation; only the
        // first segment is marked as at the text start.
        raw_tokens->split(text, segments);
        for (const Segment& segment : segments) {
            if (segment.id >= 0)
                tokens.push_back(segment.id);
            else
                TRY(tokenize_normalized(
                    {std::string(text.substr(segment.start, segment.end - segment.start)), segment.start == 0},
                    tokens));
        }
    }
    // Truncation leaves room for the special tokens: with max_length 512 and 2 added tokens, 600
    // tokens are cut to 510, giving 512 after apply. load rejects a max_length smaller than the
    // added count, so the subtraction cannot wrap.
    if (max_length && tokens.size() > *max_length - post_processor->added_count())
        tokens.resize(*max_length - post_processor->added_count());
    Encoding encoding;
    encoding.ids.reserve(tokens.size() + post_processor->added_count());
    encoding.token_type_ids.reserve(encoding.ids.capacity());
    post_processor->apply(tokens, encoding.ids, encoding.token_type_ids);
    // Encodings are unpadded, so every position is a real token.
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    return encoding;
}

// Any failing step returns its error and discards the partly built Impl.
Result<Tokenizer> Tokenizer::load(const TokenizerFiles& files, std::optional<size_t> max_length) {
    Json root = TRY(parse_json(files.tokenizer_json, "tokenizer.json"));
    if (!root.is_object())
        return Err("tokenizer.json must hold an object");
    auto impl = std::make_unique<Impl>();
    const Json* model = component(root, "model");
    if (!model)
        return Err("tokenizer.json has no model");
    impl->model = TRY(parse_model(*model));
    if (const Json* normalizer = component(root, "normalizer"))
        impl->normalizer = TRY(parse_normalizer(*normalizer));
    if (const Json* pre_tokenizer = component(root, "pre_tokenizer"))
        impl->pre_tokenizer = TRY(parse_pre_tokenizer(*pre_tokenizer));
    const Json* post_processor = component(root, "post_processor");
    // An absent post-processor is parsed as JSON null, so post_processor is always set after this.
    impl->post_processor = TRY(PostProcessor::parse(post_processor ? *post_processor : Json(nullptr)));
    // Must follow parse_model and parse_normalizer: ids come from the model and contents are
    // normalised.
    TRY(impl->load_added_tokens(root));
    // Must follow load_added_tokens, since a named pad token may be an added one.
    TRY(impl->resolve_pad_id(root, files));
    // Checked after parsing because the count comes from the post-processor; for example,
    // max_length 1 with two special tokens fails.
    if (max_length && *max_length < impl->post_processor->added_count())
        return Err("max length " + std::to_string(*max_length) + " cannot hold the " +
                   std::to_string(impl->post_processor->added_count()) + " special tokens");
    impl->max_length = max_length;
    return Tokenizer(std::move(impl));
}

Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Encoding> Tokenizer::encode(std::string_view text) const { return m_impl->encode(text); }

// Every text is encoded before any padding, because the column count is the longest encoding.
Result<BatchEncoding> Tokenizer::encode_batch(std::span<const std::string> texts) const {
    std::vector<Encoding> encodings;
    encodings.reserve(texts.size());
    size_t columns = 0;
    for (const std::string& text : texts) {
        encodings.push_back(TRY(m_impl->encode(text)));
        columns = std::max(columns, encodings.back().ids.size());
    }
    BatchEncoding batch;
    // An empty batch gives 0 rows, 0 columns and empty tensors.
    batch.rows = texts.size();
    batch.columns = columns;
    // The tensors start as all padding, and each row's encoding is copied over its left end, so
    // padding sits on the right: lengths 3 and 5 give 5 columns, and row 0 ends with two pad ids,
    // mask 0 and type 0.
    batch.ids.assign(batch.rows * columns, m_impl->pad_id);
    batch.attention_mask.assign(batch.rows * columns, 0);
    batch.token_type_ids.assign(batch.rows * columns, 0);
    for (size_t row = 0; row < encodings.size(); ++row) {
        const Encoding& encoding = encodings[row];
        std::copy(encoding.ids.begin(), encoding.ids.end(), batch.ids.begin() + row * columns);
        std::copy(encoding.attention_mask.begin(), encoding.attention_mask.end(),
                  batch.attention_mask.begin() + row * columns);
        std::copy(encoding.token_type_ids.begin(), encoding.token_type_ids.end(),
                  batch.token_type_ids.begin() + row * columns);
    }
    return batch;
}

int64_t Tokenizer::pad_id() const { return m_impl->pad_id; }
std::optional<size_t> Tokenizer::max_length() const { return m_impl->max_length; }

} // namespace platform::embedding
