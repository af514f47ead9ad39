// LocalEmbedder over the tiny models installed in a temporary data directory, run for real on the
// runtime's blocking pool: vectors, prefixes, batches (through the log lines), and every failure.
#include "src/llm/embed/local/local.h"
#include "tests/embedding_fixtures/tiny_models.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

namespace fs = std::filesystem;
using llm::embed::EmbedKind;
using llm::embed::LlmError;
using llm::embed::local::LocalEmbedder;

// The allowed gap, per vector component, between the embedder's output and the reference computed
// from the fixture weights.
constexpr double TOLERANCE = 1e-5;
// The exact error text that create must give when a model file is missing.
const std::string NOT_DOWNLOADED = "Model 'bge-small-en-v1.5' is not downloaded \u2014 open Settings to download it";
// A duration in the form of the log lines.
const std::string DURATION = R"(\d+(\.\d+)?(s|ms|µs|ns))";

// The log lines of the embedder's target, without the "[LEVEL target] " head for debug lines.
std::vector<std::string> embedder_lines()
{
    std::vector<std::string> lines;
    // take_text drains the captured lines, so each call sees only what was logged since the
    // previous call. Calling it and discarding the result resets the capture before a step.
    for (auto& line : test_support::LogCapture::installed().take_text()) {
        // Only debug lines lose their head, so debug patterns start at the message. Lines of other
        // levels from the same target keep the head, which is why the info and error patterns
        // spell out the bracketed head.
        const std::string debug_head = "[DEBUG quorel_pdf_lib::llm::embed::local] ";
        if (line.rfind(debug_head, 0) == 0)
            lines.push_back(line.substr(debug_head.size()));
        else if (line.find(" quorel_pdf_lib::llm::embed::local] ") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

bool has_line_matching(const std::vector<std::string>& lines, const std::string& pattern)
{
    // regex_match must match the whole line, so each pattern has to cover everything after any
    // stripped head.
    std::regex re(pattern);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return std::regex_match(line, re); });
}

// The result of find_model is dereferenced without a check, so the id must be in the model
// catalog.
const models::ModelCatalogEntry& entry(std::string_view id) { return *models::find_model(id); }

// Each test gets a fresh temporary data directory and its own runtime. SetUp drains the log
// capture so that lines from earlier tests are never matched.
class LocalEmbedderTest : public testing::Test {
protected:
    void SetUp() override { test_support::LogCapture::installed().take(); }

    // Copies a tiny model's five files into models/<id> of the data directory.
    fs::path install(const std::string& fixture, std::string_view id)
    {
        // The destination comes from models::model_dir, so it is the same folder that create looks
        // in.
        fs::path folder = models::model_dir(m_data.path(), id);
        fs::create_directories(folder);
        for (const auto& name : tiny_models::model_files())
            fs::copy_file(tiny_models::folder(fixture) / name, folder / name);
        return folder;
    }

    // The model installed in models/<id> of the data directory.
    std::unique_ptr<LocalEmbedder> create(std::string_view id)
    {
        // On failure the error is reported and a null pointer is returned, so callers ASSERT_TRUE
        // on the pointer before using it.
        auto embedder = LocalEmbedder::create(entry(id), m_data.path(), m_runtime);
        EXPECT_TRUE(embedder.ok()) << embedder.error();
        return embedder.ok() ? std::move(embedder).value() : nullptr;
    }

    // Builds a pipeline straight from the model files, bypassing LocalEmbedder and adding no
    // prefix, so its output can serve as a reference. 512 is the token limit passed to the build.
    platform::embedding::EmbeddingModel pipeline(const fs::path& folder, platform::embedding::Pooling pooling)
    {
        auto read = [&](const char* name) { return tiny_models::read_file(folder / name); };
        auto model = platform::embedding::EmbeddingModel::build(
            {read("model.onnx"),
             {read("tokenizer.json"), read("config.json"), read("tokenizer_config.json"), read("special_tokens_map.json")},
             pooling, 512});
        EXPECT_TRUE(model.ok()) << model.error();
        return std::move(model).value();
    }

    test_support::TempDir m_data;
    platform::Runtime m_runtime;
};

// The sizes must match before the components are compared, otherwise indexing actual could run
// past its end.
void expect_near(const std::vector<float>& actual, const std::vector<double>& expected, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t d = 0; d < expected.size(); ++d)
        EXPECT_NEAR(actual[d], expected[d], TOLERANCE) << what << ", component " << d;
}

TEST_F(LocalEmbedderTest, LoadsTheModelAndEmbedsWithItsPooling)
{
    // The wordpiece fixture is installed under the catalog id that is loaded next.
    fs::path folder = install("wordpiece", "bge-small-en-v1.5");
    auto embedder = create("bge-small-en-v1.5");
    ASSERT_TRUE(embedder);
    // The embedder's id is the catalog id with "local:" before it.
    EXPECT_EQ(embedder->id(), "local:bge-small-en-v1.5");
    EXPECT_EQ(embedder->dimensions(), 384u);
    // Loading must log three things: the model and the folder it is read from, the byte count of
    // model.onnx matching its size on disk, and an info line with the load time.
    auto loading = embedder_lines();
    EXPECT_TRUE(has_line_matching(loading, "LocalEmbedder::new loading model 'bge-small-en-v1\\.5' from " + folder.string()));
    EXPECT_TRUE(has_line_matching(
        loading, "LocalEmbedder read model\\.onnx \\(" + std::to_string(fs::file_size(folder / "model.onnx")) + " bytes\\)"));
    EXPECT_TRUE(has_line_matching(
        loading, "\\[INFO quorel_pdf_lib::llm::embed::local\\] LocalEmbedder model 'bge-small-en-v1\\.5' loaded in " + DURATION));

    // bge has no passage prefix: the texts go in unchanged, and the first token's output is pooled.
    tiny_models::Weights weights("wordpiece");
    // With the Document kind, each expected vector is the first token's output for that text's
    // token ids, computed from the fixture weights.
    auto vectors = embedder->embed(std::vector<std::string>{"the quick brown fox", "a dog"}, EmbedKind::Document);
    ASSERT_TRUE(vectors.ok()) << vectors.error().display();
    ASSERT_EQ(vectors->size(), 2u);
    expect_near((*vectors)[0], weights.cls(weights.ids_of({"the", "quick", "brown", "fox"})), "first");
    expect_near((*vectors)[1], weights.cls(weights.ids_of({"a", "dog"})), "second");
    auto embedding = embedder_lines();
    // prefix='' confirms that no prefix was added for this kind.
    EXPECT_TRUE(has_line_matching(embedding, "LocalEmbedder::embed start: 2 texts, kind=Document, prefix=''"));
    EXPECT_TRUE(has_line_matching(
        embedding, "\\[INFO quorel_pdf_lib::llm::embed::local\\] LocalEmbedder::embed done: 2 vectors in " + DURATION));
}

// texts is the number of inputs, and batch_sizes is the expected size of each logged batch, in
// order.
struct BatchCase {
    std::size_t texts;
    std::vector<std::size_t> batch_sizes;
};

TEST_F(LocalEmbedderTest, EmbedsInBatchesOfAtMost128)
{
    install("wordpiece", "bge-small-en-v1.5");
    auto embedder = create("bge-small-en-v1.5");
    ASSERT_TRUE(embedder);
    const std::vector<std::string> cycle{"the dog", "a fox jumps", "pdf pages"};
    // The sizes follow from a cap of 128 per batch. For example, 300 texts give 128, 128 and
    // 300-256=44, 129 texts leave one text for a second batch, and 0 texts give no batches at all.
    const std::vector<BatchCase> cases{{0, {}}, {1, {1}}, {128, {128}}, {129, {128, 1}}, {300, {128, 128, 44}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texts);
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < c.texts; ++i)
            texts.push_back(cycle[i % cycle.size()]);
        // Drains the lines of earlier cases so that the checks below see only this call.
        embedder_lines();

        auto vectors = embedder->embed(texts, EmbedKind::Query);
        ASSERT_TRUE(vectors.ok()) << vectors.error().display();
        ASSERT_EQ(vectors->size(), c.texts);
        // Every vector is its own text's, in order, across the batch boundaries.
        for (std::size_t i = cycle.size(); i < c.texts; ++i)
            EXPECT_EQ((*vectors)[i], (*vectors)[i % cycle.size()]) << i;

        auto lines = embedder_lines();
        // The plan line must give both the text count and the number of batches.
        EXPECT_TRUE(has_line_matching(lines, fmt::format("LocalEmbedder::embed processing {} texts in {} batches \\(max 128 each\\)",
                                                         c.texts, c.batch_sizes.size())));
        // Counts the batch "done" lines so that an extra batch cannot go unnoticed; each
        // comparison adds 0 or 1.
        std::size_t done_lines = 0;
        for (const auto& line : lines)
            done_lines += line.find(" done: ") != std::string::npos && line.rfind("LocalEmbedder::embed batch ", 0) == 0;
        EXPECT_EQ(done_lines, c.batch_sizes.size());
        // Batch b+1 of N must report its own size, in the order of batch_sizes.
        for (std::size_t b = 0; b < c.batch_sizes.size(); ++b)
            EXPECT_TRUE(has_line_matching(lines, fmt::format("LocalEmbedder::embed batch {}/{} done: {} vectors in {}", b + 1,
                                                             c.batch_sizes.size(), c.batch_sizes[b], DURATION)))
                << "batch " << b + 1;
    }
}

// multilingual-e5-small puts "query: " and "passage: " before the texts, and pools by the mean.
TEST_F(LocalEmbedderTest, PutsTheKindsPrefixBeforeEachText)
{
    fs::path folder = install("unigram", "multilingual-e5-small");
    auto embedder = create("multilingual-e5-small");
    ASSERT_TRUE(embedder);
    // A plain pipeline with mean pooling and no prefix. Embedding the prefixed texts with it must
    // give exactly the embedder's vectors.
    auto plain = pipeline(folder, platform::embedding::Pooling::Mean);
    const std::vector<std::string> texts{"a dog", "the local model"};
    // Each kind is paired with the prefix it must put before every text.
    for (auto [kind, prefix] : {std::pair{EmbedKind::Query, "query: "}, std::pair{EmbedKind::Document, "passage: "}}) {
        embedder_lines();
        auto vectors = embedder->embed(texts, kind);
        ASSERT_TRUE(vectors.ok()) << vectors.error().display();
        auto expected = plain.embed(llm::embed::local::prefix_texts(texts, prefix));
        ASSERT_TRUE(expected.ok()) << expected.error();
        EXPECT_EQ(*vectors, *expected) << prefix;
        // The unprefixed texts must give different vectors, so that the equality above cannot hold
        // merely because the prefix has no effect.
        EXPECT_NE(*vectors, *plain.embed(texts)) << prefix;
        // debug_form gives the kind in the form it takes in the log line.
        EXPECT_TRUE(has_line_matching(embedder_lines(), fmt::format("LocalEmbedder::embed start: 2 texts, kind={}, prefix='{}'",
                                                                    llm::embed::debug_form(kind), prefix)));
    }
}

// The prefix is part of the text that is cut to 512 tokens: 520 words after "query: " keep only as
// many words as fit beside the prefix's tokens and the two special tokens. A prefix added after the
// cut would make more than 512 tokens, which the model's 512 positions cannot take.
TEST_F(LocalEmbedderTest, ThePrefixCountsTowardTheTokenLimit)
{
    fs::path folder = install("unigram", "multilingual-e5-small");
    auto embedder = create("multilingual-e5-small");
    ASSERT_TRUE(embedder);
    // The tokenizer is loaded on its own to learn how many ids the prefix takes.
    auto tokenizer = platform::embedding::Tokenizer::load({tiny_models::read_file(folder / "tokenizer.json")}, std::nullopt);
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    // "query:" is encoded without its trailing space. The first and last ids are the two special
    // tokens, which are dropped next.
    auto prefix_encoding = tokenizer->encode("query:");
    ASSERT_TRUE(prefix_encoding.ok()) << prefix_encoding.error();
    std::vector<int64_t> prefix_ids(prefix_encoding->ids.begin() + 1, prefix_encoding->ids.end() - 1);
    // An empty prefix would make this test the same as one without any prefix.
    ASSERT_FALSE(prefix_ids.empty());

    const std::vector<std::string> cycle{"dog", "fox", "pdf", "the", "reader"};
    std::vector<std::string> words;
    std::string text;
    // 520 words, more than fit in 512 tokens, built by cycling through the five words in order.
    for (std::size_t i = 0; i < 520; ++i) {
        words.push_back(cycle[i % cycle.size()]);
        text += (i ? " " : "") + words.back();
    }
    auto vectors = embedder->embed(std::vector<std::string>{text}, EmbedKind::Query);
    ASSERT_TRUE(vectors.ok()) << vectors.error().display();

    tiny_models::Weights weights("unigram");
    // Keeps 512 minus the 2 special tokens minus the prefix ids worth of words; a 3-id prefix, for
    // example, leaves 507 words.
    words.resize(512 - 2 - prefix_ids.size());
    std::vector<int64_t> ids = weights.ids_of(words);
    // ids_of wraps the words in the special tokens, so the prefix ids go after the first special
    // token, at index 1, giving exactly 512 ids.
    ids.insert(ids.begin() + 1, prefix_ids.begin(), prefix_ids.end());
    ASSERT_EQ(ids.size(), 512u);
    // The embedder's vector must equal the mean over these 512 ids, which holds only if the cut
    // was made after the prefix was added.
    expect_near(vectors->front(), weights.mean(ids), "520 words after the prefix");
}

// damage alters a fresh, complete copy of the model. expected is the start of the error text, with
// {folder} standing for the model folder's path.
struct CreateFailure {
    std::string name;
    std::function<void(const fs::path& folder)> damage;
    std::string expected;
};

TEST_F(LocalEmbedderTest, CreateFailsWithTheTextOfWhatIsWrong)
{
    // The whole fixture model is read once, so that one case can write half of it back.
    const std::string model = tiny_models::read_file(tiny_models::folder("wordpiece") / "model.onnx");
    auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
    std::vector<CreateFailure> cases;
    // One case per model file, removing that file; each of these must give the not-downloaded
    // text.
    for (const auto& name : tiny_models::model_files())
        cases.push_back({"without " + name, [name](const fs::path& folder) { fs::remove(folder / name); }, NOT_DOWNLOADED});
    // All five are looked for before any is read: a broken model.onnx beside a missing file is
    // reported as not downloaded.
    cases.push_back({"broken model.onnx and no tokenizer.json",
                     [&](const fs::path& folder) {
                         write(folder / "model.onnx", "not a model");
                         fs::remove(folder / "tokenizer.json");
                     },
                     NOT_DOWNLOADED});
    // Writes back only the first half of the bytes of a valid model.
    cases.push_back({"truncated model.onnx",
                     [&](const fs::path& folder) { write(folder / "model.onnx", model.substr(0, model.size() / 2)); },
                     "Failed to load model because protobuf parsing failed."});
    cases.push_back({"empty model.onnx", [&](const fs::path& folder) { write(folder / "model.onnx", ""); },
                     "No graph was found in the protobuf."});
    // The model file is replaced by a folder of the same name; the expected text names its full
    // path.
    cases.push_back({"model.onnx is a folder",
                     [&](const fs::path& folder) {
                         fs::remove(folder / "model.onnx");
                         fs::create_directory(folder / "model.onnx");
                     },
                     "cannot read {folder}/model.onnx: Is a directory"});
    // Only the start of the message is fixed, so the parser's detail after the colon is not
    // compared.
    cases.push_back({"tokenizer.json is not JSON",
                     [&](const fs::path& folder) { write(folder / "tokenizer.json", "{"); },
                     "tokenizer.json is not valid JSON: "});

    // Each case gets its own data directory, so the damage from one case cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir data;
        fs::path folder = models::model_dir(data.path(), "bge-small-en-v1.5");
        fs::create_directories(folder);
        for (const auto& name : tiny_models::model_files())
            fs::copy_file(tiny_models::folder("wordpiece") / name, folder / name);
        c.damage(folder);
        embedder_lines();

        auto embedder = LocalEmbedder::create(entry("bge-small-en-v1.5"), data.path(), m_runtime);
        ASSERT_FALSE(embedder.ok());
        // Puts the real folder path in place of {folder}.
        std::string expected = std::regex_replace(c.expected, std::regex("\\{folder\\}"), folder.string());
        // Compares just a prefix of the error; the JSON case, for example, is checked only up to
        // the colon and blank.
        EXPECT_EQ(embedder.error().substr(0, expected.size()), expected);
        // For the missing-file cases the text must match in full, and no model.onnx read line may
        // appear, which shows that all files are looked for before any is read.
        if (c.expected == NOT_DOWNLOADED) {
            EXPECT_EQ(embedder.error(), NOT_DOWNLOADED);
            EXPECT_FALSE(has_line_matching(embedder_lines(), "LocalEmbedder read model\\.onnx .*"));
        }
    }
}

// The model's folder is entered without following a link: one at models/ fails the load, naming
// it, before any file is read through it.
TEST_F(LocalEmbedderTest, ALinkAtTheModelsFolderIsRefusedNamingIt)
{
    install("wordpiece", "bge-small-en-v1.5");
    // The models folder is moved aside and a directory link to it is put in its place, so the
    // files stay reachable through the link.
    fs::rename(m_data.path() / "models", m_data.path() / "elsewhere");
    fs::create_directory_symlink(m_data.path() / "elsewhere", m_data.path() / "models");
    auto embedder = LocalEmbedder::create(entry("bge-small-en-v1.5"), m_data.path(), m_runtime);
    ASSERT_FALSE(embedder.ok());
    // The error names the link's own path, not its target.
    EXPECT_EQ(embedder.error(),
              (m_data.path() / "models").string() + " is a symbolic link, and no link in the data folder is followed");
}

// A text that is not UTF-8 in the second batch fails the call: the first batch's vectors are
// dropped and the error names the batch.
TEST_F(LocalEmbedderTest, AFailingBatchFailsTheWholeCall)
{
    install("wordpiece", "bge-small-en-v1.5");
    auto embedder = create("bge-small-en-v1.5");
    ASSERT_TRUE(embedder);
    // 129 texts make two batches: 128 good texts in the first, and the one added next alone in the
    // second.
    std::vector<std::string> texts(128, "the dog");
    texts.push_back("\xff");
    embedder_lines();

    // The first batch succeeds and is logged as done, yet the call as a whole returns an error and
    // no vectors.
    auto vectors = embedder->embed(texts, EmbedKind::Document);
    ASSERT_FALSE(vectors.ok());
    EXPECT_EQ(vectors.error().kind, LlmError::Kind::Provider);
    EXPECT_EQ(vectors.error().display().rfind("provider error: Embedding pipeline error: ", 0), 0u)
        << vectors.error().display();
    auto lines = embedder_lines();
    EXPECT_TRUE(has_line_matching(lines, "LocalEmbedder::embed batch 1/2 done: 128 vectors in " + DURATION));
    // The pipeline's own message, with the wrapping text removed, must appear verbatim in the
    // error log line for batch 2 of 2.
    const std::string pipeline_text = vectors.error().text.substr(std::string("Embedding pipeline error: ").size());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[ERROR quorel_pdf_lib::llm::embed::local] LocalEmbedder::embed batch 2/2 failed: " + pipeline_text),
              lines.end());
}

TEST_F(LocalEmbedderTest, ATaskTheRuntimeDropsFailsAsPanicked)
{
    install("wordpiece", "bge-small-en-v1.5");
    auto embedder = create("bge-small-en-v1.5");
    ASSERT_TRUE(embedder);
    // The runtime is shut down with a 100 ms wait. A task submitted afterwards is dropped, and its
    // broken promise must come back as a provider error saying the task panicked.
    m_runtime.shutdown(std::chrono::milliseconds(100));
    auto vectors = embedder->embed(std::vector<std::string>{"the dog"}, EmbedKind::Document);
    ASSERT_FALSE(vectors.ok());
    EXPECT_EQ(vectors.error(), LlmError::provider("Embedding task panicked: std::future_error: Broken promise"));
}

} // namespace
