// Every tokenizer folder of the test data against its golden.json: the ids, attention mask
// and token type ids of 36 texts, encoded with special tokens and truncated to 512, as the
// reference library gave them; and the untruncated length of each.
#include "tests/platform_embedding_tokenizer/tokenizer_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using platform::embedding::Tokenizer;
using namespace tokenizer_test;

// Parameterised by the name of one folder under the tokenizers test data; the suite below runs it
// once for each folder that holds a tokenizer.json.
class GoldenTest : public testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, EncodesEveryCaseAsTheReferenceDid) {
    const auto folder = tokenizers_dir() / GetParam();
    auto golden = nlohmann::json::parse(read_file(folder / "golden.json"));
    auto files = read_tokenizer_files(folder);
    // Two tokenizers are built from the same files: one capped at 512 ids to match the golden ids,
    // and one uncapped to check the lengths the golden file records before truncation.
    auto truncated = Tokenizer::load(files, 512);
    ASSERT_TRUE(truncated.ok()) << truncated.error();
    auto whole = Tokenizer::load(files, std::nullopt);
    ASSERT_TRUE(whole.ok()) << whole.error();

    const auto& cases = golden["cases"];
    ASSERT_EQ(cases.size(), 36u);
    size_t truncated_cases = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c["id"].get<std::string>());
        const std::string text = c["text"];
        auto encoding = truncated->encode(text);
        ASSERT_TRUE(encoding.ok()) << encoding.error();
        EXPECT_EQ(encoding->ids, c["input_ids"].get<std::vector<int64_t>>());
        EXPECT_EQ(encoding->attention_mask, c["attention_mask"].get<std::vector<int64_t>>());
        // When a golden case has no token type ids, every position is expected to be type 0.
        if (c.contains("token_type_ids"))
            EXPECT_EQ(encoding->token_type_ids, c["token_type_ids"].get<std::vector<int64_t>>());
        else
            EXPECT_EQ(encoding->token_type_ids, std::vector<int64_t>(encoding->ids.size(), 0));

        auto untruncated = whole->encode(text);
        ASSERT_TRUE(untruncated.ok()) << untruncated.error();
        EXPECT_EQ(untruncated->ids.size(), c["untruncated_length"].get<size_t>());
        // A truncated case must still end with the uncut encoding's last id. Otherwise both
        // encodings must be identical, so the 512 cap leaves short texts unchanged.
        if (c["truncated"].get<bool>()) {
            ++truncated_cases;
            // The cut keeps the closing special token.
            EXPECT_EQ(encoding->ids.back(), untruncated->ids.back());
        } else {
            EXPECT_EQ(untruncated->ids, encoding->ids);
        }
    }
    // Exactly two of the 36 cases go past 512 ids, so a tokenizer that never truncated would fail
    // here.
    EXPECT_EQ(truncated_cases, 2u);
}

INSTANTIATE_TEST_SUITE_P(TestdataTokenizers, GoldenTest, testing::ValuesIn(tokenizer_folders()),
                         [](const auto& info) {
                             // Test names allow only letters, digits and underscores, so
                             // bge-small-en-v1.5 becomes bge_small_en_v1_5.
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
