// Our ids against the Rust tokenizers library itself (tests/tokenizer_reference/reference.js, run
// with node), untruncated, for a table of texts: the golden texts and more of our own. The
// tokenizers are every real tokenizer.json of the test data and variants of them that
// compose the other supported components as tokenizer.json files do.
#include "tests/platform_embedding_tokenizer/tokenizer_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <random>

namespace {

using nlohmann::json;
using platform::embedding::Tokenizer;
using namespace tokenizer_test;

// How many random texts join the table.
constexpr int RANDOM_TEXTS = 500;

// Wraps text in single quotes for a POSIX shell. Each embedded quote becomes '\'' (close the
// quote, add an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// The reference's ids of each text, or a failure naming what went wrong.
testing::AssertionResult reference_ids(const std::filesystem::path& tokenizer_json, const std::vector<std::string>& texts,
                                       std::vector<std::vector<int64_t>>& ids) {
    test_support::TempDir dir;
    // A null maxLength asks the reference not to truncate, which matches the std::nullopt cap the
    // test loads with; reference.js reads this file on standard input.
    std::ofstream(dir.path() / "request.json") << json{{"tokenizer", tokenizer_json.string()}, {"maxLength", nullptr}, {"texts", texts}}.dump();
    const std::filesystem::path reference_dir = QUOREL_TOKENIZER_REFERENCE_DIR;
    // Stops with a setup hint before running node when the reference package directory is missing.
    if (!std::filesystem::exists(reference_dir / "node_modules" / "@anush008" / "tokenizers"))
        return testing::AssertionFailure() << "the reference library is not installed; run scripts/setup";
    // Every path is quoted because it may contain spaces or quotes. Standard error goes to a file
    // so that a failure can report it.
    std::string command = "cd " + shell_quote(reference_dir.string()) + " && node reference.js ids < " +
                          shell_quote((dir.path() / "request.json").string()) + " > " +
                          shell_quote((dir.path() / "ids.json").string()) + " 2> " +
                          shell_quote((dir.path() / "errors.txt").string());
    // Any nonzero status fails the call, whether it comes from cd, node or a redirection.
    if (std::system(command.c_str()) != 0)
        return testing::AssertionFailure() << "reference.js failed: " << read_file(dir.path() / "errors.txt");
    // The output must be a JSON array of id arrays, one per text, in request order; the caller
    // checks the count.
    ids = json::parse(read_file(dir.path() / "ids.json")).get<std::vector<std::vector<int64_t>>>();
    return testing::AssertionSuccess();
}

// Builds the shared table in a fixed order (golden texts, hand-written cases, random texts), so
// the index in a failure message names the same text on every run.
std::vector<std::string> texts() {
    // The golden texts first: the same 36 in every golden.json.
    auto golden = json::parse(read_file(tokenizers_dir() / "bge-small-en-v1.5" / "golden.json"));
    std::vector<std::string> all;
    for (const auto& c : golden["cases"])
        all.push_back(c["text"]);
    // Each group targets one component: WordPiece's per-word character limit, normaliser handling
    // of scripts and compatibility forms, whitespace kinds, combining marks, invisible characters,
    // model prefixes, and text that contains the special or added tokens the variants define.
    const std::vector<std::string> ours = {
        // long words, below and above the 100 characters of a WordPiece word
        "pneumonoultramicroscopicsilicovolcanoconiosis antidisestablishmentarianism",
        std::string(99, 'a') + " " + std::string(101, 'b') + " " + std::string(60, 'x') + "é" + std::string(40, 'y'),
        // mixed scripts
        "Tokyo東京Москва مرحبا שלום नमस्ते ΣΊΣΥΦΟΣ ΟΔΟΣ ὀδός İstanbul Straße ǅemal",
        "ﾃｽﾄ ｶﾞｷﾞｸﾞ ﬁnance ①②③ ㍻ Ⅻ x² ℌ ½ ٣٤٥ ၄",
        // whitespace runs
        "a  b   c\t\td\n\n\ne\r\nf\u3000g\u00a0\u00a0h\u2009i",
        "   leading and trailing   ",
        "\n",
        // combining sequences, which the SentencePiece map handles per grapheme cluster
        "A\u0306\u0300 e\u0301 \u212B\u0301 o\u0308\u0304 n\u0303 Cu\u031Bo\u031B\u0323c",
        "\u0301start with a mark",
        "\x07" "bell at the start, \u00adsoft hyphen after it",
        "\u200b\u200bzero width at the start",
        // control, format, private-use, unassigned and replacement characters
        std::string("nul\0byte", 8) + " \x01\x1f\x7f del \u200e\u200f\u2060 \uE000\U000F0000 \u0378 \uFFFD end",
        // the E5 and nomic prefixes
        "query: how much protein should a female eat",
        "passage: As a general guideline, the CDC's average requirement of protein for women ages 19 to 70 is 46 grams per day.",
        "search_query: what is a trace tree?",
        "search_document: A trace tree is a data structure.",
        // special and added tokens written in the text
        "[CLS] hello [SEP] [MASK][PAD]x[UNK]",
        "<s>hi</s> <pad><unk> <extra_id_0> fill <extra_id_99>",
        "say <mark> here   <mark>end <mark>",
        "Hello hello HELLO helloworld sayHello Hello!",
        "running tion nation tion's",
        "<extra_id_0>hello world",
        // punctuation and symbols of every kind
        "¿Qué? ¡Sí! «quote» „low“ ‹a› – — ‒ … ‰ † ‡ • ° § ¶ © ® ™ € £ ¥ ₹ ~ ^ ` | + = < > $",
        "snake_case kebab-case CamelCase dot.case path/to/file.txt C:\\dir e.g. U.S.A. 3.5% $1,234.56",
        "😀 👍🏽 🇩🇪 1️⃣ ❤️ 👩‍💻 ✊🏿",
    };
    // The hand-written cases follow the golden ones, so indices 0 to 35 are always the golden
    // texts.
    all.insert(all.end(), ours.begin(), ours.end());
    // Texts drawn at random, with a fixed seed, from characters that the components treat
    // differently: spaces of every kind, controls, marks, CJK, Hangul, emoji, digits, punctuation,
    // and the added tokens.
    const std::vector<std::string> pool = {
        "a", "Z", "é", "e\u0301", "A\u0306\u0300", "\u212B", "ß", "İ", "Σ", "ς", "ﬁ", "ｶ", "ﾞ", "①", "½", "٣", "7",
        " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2028", "\x07", "\x00", "\u00ad", "\u200b", "\u200d",
        "\uFE0F", "\u20E3", "\u0301", "\uE000", "\u0378", "\uFFFD", "中", "文", "の", "한", "\u1100\u1161", "😀",
        "🏽", "🇩", "👩\u200d💻", ".", ",", "-", "'", "\"", "(", "$", "+", "_", "¿", "—", "…", "▁", "##", "[CLS]",
        "[SEP]", "<s>", "</s>", "<pad>", "<extra_id_5>", "<mark>", "Hello", "ing", "tion", "word", "the", "query: ",
    };
    // The standard fixes std::mt19937's sequence for a given seed, so the 500 random texts are the
    // same on every run and any failing index can be reproduced.
    std::mt19937 random(20261215);
    for (int i = 0; i < RANDOM_TEXTS; ++i) {
        std::string text;
        // Each text has 0 to 39 pool entries, so empty texts occur too. Entries range from one
        // byte to whole tokens, so byte lengths vary more widely.
        const size_t length = random() % 40;
        for (size_t k = 0; k < length; ++k)
            text += pool[random() % pool.size()];
        all.push_back(std::move(text));
    }
    return all;
}

// Parses a folder's tokenizer.json so that a variant can edit it as JSON.
json read_json(const std::string& folder) { return json::parse(read_file(tokenizers_dir() / folder / "tokenizer.json")); }

// Builds a TemplateProcessing post-processor: the before tokens, sequence A, then the after
// tokens; the pair template appends sequence B with type id 1. For example, before {<s>,0} and
// after {</s>,1} give the single template <s> A </s>, with special_tokens mapping <s> to [0] and
// </s> to [1].
json template_around(const std::vector<std::pair<std::string, int64_t>>& before, const std::vector<std::pair<std::string, int64_t>>& after) {
    json single = json::array();
    json specials = json::object();
    auto add = [&](const std::pair<std::string, int64_t>& token) {
        single.push_back({{"SpecialToken", {{"id", token.first}, {"type_id", 0}}}});
        // The template names each special token by its own text, so special_tokens is keyed by
        // that text.
        specials[token.first] = {{"id", token.first}, {"ids", {token.second}}, {"tokens", {token.first}}};
    };
    for (const auto& token : before)
        add(token);
    single.push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
    for (const auto& token : after)
        add(token);
    json pair = single;
    pair.push_back({{"Sequence", {{"id", "B"}, {"type_id", 1}}}});
    return {{"type", "TemplateProcessing"}, {"single", single}, {"pair", pair}, {"special_tokens", specials}};
}

// Sets special to the opposite of normalized, so every entry built here is either a normalised
// plain token or an unnormalised special one.
json added_token(int64_t id, const std::string& content, bool single_word, bool lstrip, bool rstrip, bool normalized) {
    return {{"id", id}, {"content", content}, {"single_word", single_word}, {"lstrip", lstrip},
            {"rstrip", rstrip}, {"normalized", normalized}, {"special", !normalized}};
}

// One tokenizer to compare: the test name, the test data folder it starts from, and an optional
// edit of that folder's parsed tokenizer.json.
struct Variant {
    std::string name;
    std::string folder;
    std::function<void(json&)> edit; // empty: the file as it is
};

// Every folder is first taken unchanged, then edited copies of the WordPiece and Unigram folders
// follow. Each copy replaces only the parts its edit assigns and keeps the rest of the folder's
// file.
std::vector<Variant> variants() {
    std::vector<Variant> all;
    for (const std::string& folder : tokenizer_folders())
        all.push_back({folder, folder, {}});
    // Uncases in three separate steps (NFD, Lowercase, StripAccents). BertProcessing puts [CLS]
    // 101 before the text and [SEP] 102 after it.
    all.push_back({"wordpiece, uncased by parts, BERT processing", "bge-small-en-v1.5", [](json& t) {
        t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "Lowercase"}}, {{"type", "StripAccents"}}}}};
        t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}},
            {{"type", "Punctuation"}, {"behavior", "Isolated"}}, {{"type", "Digits"}, {"individual_digits", false}}}}};
        t["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 102}}, {"cls", {"[CLS]", 101}}};
    }});
    // Keeps case and accents. Replace spaces every hyphen and Strip trims both ends. The splits
    // then drop whitespace, attach punctuation to the piece before it, attach a full stop to the
    // piece after it, and separate each digit.
    all.push_back({"wordpiece, cased, regex splits", "bge-small-en-v1.5", [](json& t) {
        t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}},
            {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", false}, {"strip_accents", false}, {"lowercase", false}},
            {{"type", "Replace"}, {"pattern", {{"String", "-"}}}, {"content", " - "}},
            {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}}}};
        t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {
            {{"type", "Split"}, {"pattern", {{"Regex", "\\s+"}}}, {"behavior", "Removed"}, {"invert", false}},
            {{"type", "Split"}, {"pattern", {{"Regex", "\\p{P}"}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}},
            {{"type", "Split"}, {"pattern", {{"String", "."}}}, {"behavior", "MergedWithNext"}, {"invert", false}},
            {{"type", "Digits"}, {"individual_digits", true}}}}};
    }});
    // Runs of two or more digits collapse to one '#'. The [a-z]+ split runs inverted, and x? can
    // match the empty string, so Split's handling of inverted patterns and of empty matches is
    // compared.
    all.push_back({"wordpiece, whitespace and inverted splits", "bge-small-en-v1.5", [](json& t) {
        t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "Lowercase"}},
            {{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]{2,}"}}}, {"content", "#"}}}}};
        t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Whitespace"}},
            {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]+"}}}, {"behavior", "Contiguous"}, {"invert", true}},
            {{"type", "Split"}, {"pattern", {{"Regex", "x?"}}}, {"behavior", "Isolated"}, {"invert", false}}}}};
    }});
    // Adds four tokens with differing single_word, strip and normalized flags; the table's <mark>,
    // Hello, ing and tion texts contain them.
    all.push_back({"wordpiece, added tokens", "bge-small-en-v1.5", [](json& t) {
        t["added_tokens"].push_back(added_token(30522, "<mark>", false, true, true, false));
        t["added_tokens"].push_back(added_token(30523, "Hello", true, false, false, true));
        t["added_tokens"].push_back(added_token(30524, "ing", false, false, false, true));
        t["added_tokens"].push_back(added_token(30525, "tion", true, false, false, false));
    }});
    // Keeps the folder's own normaliser, then collapses runs of spaces. Metaspace with scheme
    // always and split on replaces the pre-tokenizer, and <s> 0 and </s> 1 wrap the ids.
    all.push_back({"unigram, XLM-R style", "t5-small-unigram", [](json& t) {
        json precompiled = t["normalizer"];
        t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {precompiled,
            {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}};
        t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}};
        t["post_processor"] = template_around({{"<s>", 0}}, {{"</s>", 1}});
    }});
    // Strips only the right end before the folder's normaliser and turns runs of spaces into ▁
    // directly. Metaspace then uses scheme first without splitting at the replacement character.
    all.push_back({"unigram, prepend first, no split", "t5-small-unigram", [](json& t) {
        json precompiled = t["normalizer"];
        t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}},
            precompiled, {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", "▁"}}}}};
        t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", false}};
    }});
    // BertNormalizer cleaning replaces the folder's normaliser. WhitespaceSplit runs before
    // Metaspace, so scheme first meets text that is already split.
    all.push_back({"unigram, cleaned, prepend first after a split", "t5-small-unigram", [](json& t) {
        t["normalizer"] = {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", false},
                           {"strip_accents", false}, {"lowercase", false}};
        t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}},
            {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", true}}}}};
    }});
    // With no pre-tokenizer, the model receives the normalised text as a single piece.
    all.push_back({"unigram, no pre-tokenizer", "t5-small-unigram", [](json& t) { t["pre_tokenizer"] = nullptr; }});
    // Drops normalisation and the post-processor, and appends 256 byte pieces at score -20 with
    // byte_fallback set. Characters outside the vocabulary then map to byte pieces instead of the
    // unknown id.
    all.push_back({"unigram, no normaliser, byte fallback", "t5-small-unigram", [](json& t) {
        t["normalizer"] = nullptr;
        for (int byte = 0; byte < 256; ++byte) {
            char name[8];
            // %02X writes two upper-case hex digits; for example, byte 10 gives <0x0A>.
            std::snprintf(name, sizeof name, "<0x%02X>", byte);
            t["model"]["vocab"].push_back({name, -20.0});
        }
        t["model"]["byte_fallback"] = true;
        t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {
            {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}, {"split", true}},
            {{"type", "Digits"}, {"individual_digits", true}}}}};
        t["post_processor"] = nullptr;
    }});
    return all;
}

// gtest prints parameters through PrintTo; without it, failures would show the Variant's raw bytes
// instead of its name.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class ReferenceTest : public testing::TestWithParam<Variant> {};

TEST_P(ReferenceTest, IdsEqualTheReferenceLibrary) {
    const Variant& variant = GetParam();
    test_support::TempDir dir;
    auto path = tokenizers_dir() / variant.folder / "tokenizer.json";
    auto files = read_tokenizer_files(tokenizers_dir() / variant.folder);
    // An edited variant is written to a temporary tokenizer.json so that the reference reads the
    // same JSON our tokenizer loads from files.tokenizer_json. The folder's other files stay as
    // they are.
    if (variant.edit) {
        json edited = read_json(variant.folder);
        variant.edit(edited);
        path = dir.path() / "tokenizer.json";
        files.tokenizer_json = edited.dump();
        std::ofstream(path) << files.tokenizer_json;
    }
    auto tokenizer = Tokenizer::load(files, std::nullopt);
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();

    const auto table = texts();
    std::vector<std::vector<int64_t>> expected;
    // One node run encodes the whole table; if it fails, this variant's test stops.
    ASSERT_TRUE(reference_ids(path, table, expected));
    // A count mismatch would misalign every comparison below.
    ASSERT_EQ(expected.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        auto encoding = tokenizer->encode(table[i]);
        ASSERT_TRUE(encoding.ok()) << encoding.error();
        // The text is printed as JSON so that invisible and control characters appear as escapes.
        EXPECT_EQ(encoding->ids, expected[i]) << "text " << i << ": " << json(table[i]).dump();
    }
}

// Uses the same name scrub as the golden suite; for example, "unigram, no pre-tokenizer" becomes
// unigram__no_pre_tokenizer.
INSTANTIATE_TEST_SUITE_P(Tokenizers, ReferenceTest, testing::ValuesIn(variants()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

} // namespace
