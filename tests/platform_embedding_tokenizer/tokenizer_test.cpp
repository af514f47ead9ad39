// The tokenizer's own contract: truncation, batches and their padding, the pad id from the model's
// files, encoding from several threads, and the load and encode errors.
#include "tests/platform_embedding_tokenizer/tokenizer_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using nlohmann::json;
using platform::embedding::Tokenizer;
using platform::embedding::TokenizerFiles;
using namespace tokenizer_test;

// Repeats one sentence 100 times. The truncation test checks that this yields over 500 ids before
// relying on its length.
const std::string LONG_TEXT = [] {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "Trace trees compile hot loops. ";
    return text;
}();

// A max_length of std::nullopt means no truncation. A load failure is recorded with EXPECT_TRUE
// rather than ending the test.
Tokenizer load(const std::string& folder, std::optional<size_t> max_length) {
    auto tokenizer = Tokenizer::load(read_tokenizer_files(tokenizers_dir() / folder), max_length);
    EXPECT_TRUE(tokenizer.ok()) << tokenizer.error();
    return std::move(tokenizer).value();
}

TEST(TokenizerTest, TruncationKeepsTheSpecialTokensWithinTheMaximum) {
    struct Case {
        std::string folder;
        size_t max_length;
        std::vector<int64_t> head; // special tokens before the text
        std::vector<int64_t> tail; // after it
    };
    // Each case lists the special ids around the text: 101 before and 102 after for the WordPiece
    // folder, and only a closing 1 for the Unigram folder. Caps of 2 and 1 leave room for the
    // special ids alone.
    for (const Case& c : std::vector<Case>{{"bge-small-en-v1.5", 8, {101}, {102}},
                                           {"bge-small-en-v1.5", 2, {101}, {102}},
                                           {"t5-small-unigram", 5, {}, {1}},
                                           {"t5-small-unigram", 1, {}, {1}}}) {
        SCOPED_TRACE(c.folder + " " + std::to_string(c.max_length));
        auto whole = load(c.folder, std::nullopt).encode(LONG_TEXT);
        auto cut = load(c.folder, c.max_length).encode(LONG_TEXT);
        ASSERT_TRUE(whole.ok() && cut.ok());
        ASSERT_GT(whole->ids.size(), 500u);
        ASSERT_EQ(cut->ids.size(), c.max_length);
        // The kept text tokens are the first ones of the whole encoding.
        std::vector<int64_t> expected = c.head;
        // The number of text ids kept is the cap minus the special ids: 8 − 1 − 1 = 6 and 5 − 0 −
        // 1 = 4, while caps 2 and 1 keep 0.
        size_t kept = c.max_length - c.head.size() - c.tail.size();
        // In the whole encoding the text ids start after the head specials, so the slice begins at
        // head.size().
        expected.insert(expected.end(), whole->ids.begin() + c.head.size(), whole->ids.begin() + c.head.size() + kept);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(cut->ids, expected);
        // A single encoding carries no padding, so every kept position is attended.
        EXPECT_EQ(cut->attention_mask, std::vector<int64_t>(c.max_length, 1));
    }
    // This folder needs two special ids, so a cap of 1 is rejected at load time, before any text
    // is encoded.
    auto too_short = Tokenizer::load(read_tokenizer_files(tokenizers_dir() / "bge-small-en-v1.5"), 1);
    ASSERT_FALSE(too_short.ok());
    EXPECT_EQ(too_short.error(), "max length 1 cannot hold the 2 special tokens");
}

TEST(TokenizerTest, BatchPadsEveryTextToTheLongestWithThePadId) {
    auto files = read_tokenizer_files(tokenizers_dir() / "bge-small-en-v1.5");
    // Makes [MASK] the pad token; the expected id 103 below then shows padding uses the named
    // token, not a default of 0.
    files.special_tokens_map_json = R"({"pad_token": "[MASK]"})";
    auto tokenizer = Tokenizer::load(files, 512);
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    // The texts include an empty one and LONG_TEXT; the cap cuts LONG_TEXT to 512 ids, so every
    // row is padded to 512 columns.
    const std::vector<std::string> texts = {"Hello world", "", LONG_TEXT, "Café naïve"};
    auto batch = tokenizer->encode_batch(texts);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->rows, 4u);
    // Columns equal the longest row's length. Each tensor is flat, row after row, with rows ×
    // columns values.
    ASSERT_EQ(batch->columns, 512u);
    ASSERT_EQ(batch->ids.size(), 4u * 512u);
    for (size_t row = 0; row < texts.size(); ++row) {
        SCOPED_TRACE(row);
        auto single = tokenizer->encode(texts[row]);
        ASSERT_TRUE(single.ok());
        const size_t length = single->ids.size();
        auto at = [&](const std::vector<int64_t>& tensor) {
            return std::vector<int64_t>(tensor.begin() + row * 512, tensor.begin() + (row + 1) * 512);
        };
        std::vector<int64_t> ids = single->ids;
        // Each row is its single encoding followed by pad id 103 up to 512, with a mask of 1 over
        // the encoding and 0 over the padding.
        ids.resize(512, 103);
        std::vector<int64_t> mask(length, 1);
        mask.resize(512, 0);
        EXPECT_EQ(at(batch->ids), ids);
        EXPECT_EQ(at(batch->attention_mask), mask);
        // Token type ids are 0 in every position, padding included.
        EXPECT_EQ(at(batch->token_type_ids), std::vector<int64_t>(512, 0));
    }

    // An empty batch succeeds with zero rows, zero columns and empty tensors.
    auto empty = tokenizer->encode_batch({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->rows, 0u);
    EXPECT_EQ(empty->columns, 0u);
    EXPECT_TRUE(empty->ids.empty());
}

TEST(TokenizerTest, PadIdComesFromTheFirstFileThatNamesIt) {
    struct Case {
        std::string name;
        std::optional<json> padding; // tokenizer.json "padding"
        std::optional<std::string> special_tokens_map, tokenizer_config, config;
        int64_t pad_id;
    };
    const std::string config = R"({"pad_token_id": 7})";
    const std::string tokenizer_config = R"({"pad_token": {"content": "[UNK]", "lstrip": false}})";
    const std::string special_tokens_map = R"({"pad_token": "[MASK]"})";
    // Files are added one at a time, and each later case's expected id comes from the newest file,
    // so precedence runs tokenizer.json padding, special_tokens_map.json, tokenizer_config.json,
    // config.json. The pad token may be a plain string or an object with content, and its name is
    // looked up in the vocabulary; a null pad token names nothing, so config.json's 7 applies.
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"config.json", std::nullopt, std::nullopt, std::nullopt, config, 7},
        {"tokenizer_config.json", std::nullopt, std::nullopt, tokenizer_config, config, 100},
        {"special_tokens_map.json", std::nullopt, special_tokens_map, tokenizer_config, config, 103},
        {"tokenizer.json padding", json{{"pad_id", 5}, {"pad_token", "[PAD]"}}, special_tokens_map, tokenizer_config, config, 5},
        {"null pad token", std::nullopt, R"({"pad_token": null})", std::nullopt, config, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = json::parse(read_file(tokenizers_dir() / "bge-small-en-v1.5" / "tokenizer.json"));
        if (c.padding)
            root["padding"] = *c.padding;
        // The fields are in the order read_tokenizer_files uses: tokenizer.json, config.json,
        // tokenizer_config.json, special_tokens_map.json.
        auto tokenizer = Tokenizer::load({root.dump(), c.config, c.tokenizer_config, c.special_tokens_map}, 512);
        ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
        EXPECT_EQ(tokenizer->pad_id(), c.pad_id);
    }
}

TEST(TokenizerTest, EncodesTheSameFromSeveralThreads) {
    // The SentencePiece map segments graphemes with a per-thread ICU iterator; the Replace
    // normaliser searches one shared Oniguruma pattern.
    auto root = json::parse(read_file(tokenizers_dir() / "t5-small-unigram" / "tokenizer.json"));
    // Appends a Replace after the folder's normaliser, so both pieces of shared state named above
    // are used on every encode.
    root["normalizer"] = {{"type", "Sequence"}, {"normalizers", {root["normalizer"],
        {{"type", "Replace"}, {"pattern", {{"Regex", "[aeiou]{2,}| {2,}"}}}, {"content", "_"}}}}};
    auto loaded = Tokenizer::load({root.dump()}, 512);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const Tokenizer& tokenizer = *loaded;
    auto golden = json::parse(read_file(tokenizers_dir() / "t5-small-unigram" / "golden.json"));
    std::vector<std::string> texts;
    for (const auto& c : golden["cases"])
        texts.push_back(c["text"]);
    // The single-threaded result is what every thread must reproduce.
    auto expected = tokenizer.encode_batch(texts);
    ASSERT_TRUE(expected.ok());
    // Each of the 4 threads writes only its own slot, so no lock is needed; join orders those
    // writes before the reads below.
    std::vector<std::vector<int64_t>> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            // Five rounds per thread make overlapping encodes more likely; only the last round's
            // ids are kept.
            for (int round = 0; round < 5; ++round) {
                auto batch = tokenizer.encode_batch(texts);
                // A failed batch leaves its slot empty, which then fails the comparison below.
                if (batch.ok())
                    results[t] = std::move(batch->ids);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& ids : results)
        EXPECT_EQ(ids, expected->ids);
}

// Each of these byte strings must be rejected with the same message.
TEST(TokenizerTest, TextThatIsNotUtf8FailsAndFailsItsBatch) {
    auto tokenizer = load("bge-small-en-v1.5", 512);
    for (std::string bad : {std::string("abc\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                            std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80")}) {
        auto encoding = tokenizer.encode(bad);
        ASSERT_FALSE(encoding.ok());
        EXPECT_EQ(encoding.error(), "text is not valid UTF-8");
    }
    // One invalid text fails the whole batch; there is no partial result.
    auto batch = tokenizer.encode_batch(std::vector<std::string>{"fine", "bad\xff"});
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), "text is not valid UTF-8");
}

// Each case makes one edit to a valid tokenizer.json. Only the start of the error is checked, so
// trailing detail such as the regex library's message may vary.
TEST(TokenizerTest, LoadFailsWithTheReason) {
    struct Case {
        std::string name;
        std::string folder;
        std::function<void(json&)> edit;
        std::string error; // the error begins with this
    };
    const std::vector<Case> cases = {
        {"normalizer", "bge-small-en-v1.5", [](json& t) { t["normalizer"] = {{"type", "Nmt"}}; },
         "unsupported normalizer type: Nmt"},
        {"nested normalizer", "bge-small-en-v1.5",
         [](json& t) { t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "ByteLevel"}}}}}; },
         "unsupported normalizer type: ByteLevel"},
        {"pre-tokenizer", "bge-small-en-v1.5", [](json& t) { t["pre_tokenizer"] = {{"type", "ByteLevel"}}; },
         "unsupported pre-tokenizer type: ByteLevel"},
        {"model", "bge-small-en-v1.5", [](json& t) { t["model"]["type"] = "BPE"; }, "unsupported model type: BPE"},
        {"untyped BPE model", "bge-small-en-v1.5",
         [](json& t) { t["model"] = {{"vocab", {{"a", 0}}}, {"merges", json::array()}}; }, "unsupported model type: BPE"},
        {"post-processor", "bge-small-en-v1.5", [](json& t) { t["post_processor"] = {{"type", "ByteLevel"}}; },
         "unsupported post-processor type: ByteLevel"},
        {"no model", "bge-small-en-v1.5", [](json& t) { t.erase("model"); }, "tokenizer.json has no model"},
        {"vocab of the wrong type", "bge-small-en-v1.5", [](json& t) { t["model"]["vocab"] = json::array(); },
         "WordPiece field 'vocab' must be an object of token ids"},
        {"unknown token outside the vocabulary", "bge-small-en-v1.5", [](json& t) { t["model"]["unk_token"] = "<nope>"; },
         "WordPiece unknown token '<nope>' is not in the vocabulary"},
        {"flag of the wrong type", "bge-small-en-v1.5", [](json& t) { t["normalizer"]["lowercase"] = "yes"; },
         "BertNormalizer field 'lowercase' must be true or false"},
        {"invalid regex", "bge-small-en-v1.5",
         [](json& t) { t["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(unclosed"}}}, {"content", ""}}; },
         "invalid regular expression '(unclosed': "},
        {"unknown split behaviour", "bge-small-en-v1.5",
         [](json& t) { t["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}}; },
         "Split field 'behavior' has an unknown value: Sideways"},
        {"undefined template token", "bge-small-en-v1.5", [](json& t) { t["post_processor"]["special_tokens"].erase("[SEP]"); },
         "TemplateProcessing special token [SEP] is not defined"},
        {"charsmap too short", "t5-small-unigram", [](json& t) { t["normalizer"]["precompiled_charsmap"] = "AAE="; },
         "precompiled_charsmap is too short"},
        {"charsmap trie past its end", "t5-small-unigram", [](json& t) { t["normalizer"]["precompiled_charsmap"] = "/wAAAAAAAAA="; },
         "precompiled_charsmap has an invalid trie size"},
        {"charsmap not base64", "t5-small-unigram", [](json& t) { t["normalizer"]["precompiled_charsmap"] = "AA*A"; },
         "precompiled_charsmap is not valid base64"},
        {"unigram pair of the wrong shape", "t5-small-unigram", [](json& t) { t["model"]["vocab"][3] = {"x"}; },
         "Unigram field 'vocab' must hold [piece, score] pairs"},
        {"unigram unk_id outside", "t5-small-unigram", [](json& t) { t["model"]["unk_id"] = 99999999; },
         "Unigram field 'unk_id' is outside the vocabulary"},
        {"metaspace replacement of two characters", "t5-small-unigram",
         [](json& t) { t["pre_tokenizer"]["pretokenizers"][1]["replacement"] = "__"; },
         "Metaspace field 'replacement' must be one character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = json::parse(read_file(tokenizers_dir() / c.folder / "tokenizer.json"));
        c.edit(root);
        // Only tokenizer.json is given, so every error comes from that file alone.
        auto tokenizer = Tokenizer::load({root.dump()}, 512);
        ASSERT_FALSE(tokenizer.ok());
        EXPECT_THAT(tokenizer.error(), testing::StartsWith(c.error));
    }

    // JSON that ends early fails at parsing, before any component is read.
    auto not_json = Tokenizer::load({"{\"model\": "}, 512);
    ASSERT_FALSE(not_json.ok());
    EXPECT_THAT(not_json.error(), testing::StartsWith("tokenizer.json is not valid JSON: "));
    auto files = read_tokenizer_files(tokenizers_dir() / "bge-small-en-v1.5");
    // An empty config.json is present but not JSON, so the load fails, unlike when the file is
    // absent.
    files.config_json = "";
    auto empty_config = Tokenizer::load(files, 512);
    ASSERT_FALSE(empty_config.ok());
    EXPECT_THAT(empty_config.error(), testing::StartsWith("config.json is not valid JSON: "));
    // With config.json absent again, the next failure can only come from special_tokens_map.json.
    files.config_json.reset();
    // A named pad token that is missing from the vocabulary fails the load.
    files.special_tokens_map_json = R"({"pad_token": "<pad>"})";
    auto unknown_pad = Tokenizer::load(files, 512);
    ASSERT_FALSE(unknown_pad.ok());
    EXPECT_EQ(unknown_pad.error(), "special_tokens_map.json names the pad token '<pad>', which is not in the vocabulary");
}

} // namespace
