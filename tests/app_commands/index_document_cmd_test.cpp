/*
 * Runs index_document_cmd in process on two one-span pages and checks what it returns, the
 * progress it reports on the page's channel and the log lines of the command and of the indexing.
 * Each run goes through index(), which hands the command a fresh PageCall and then takes the
 * captured log, so every Outcome holds only that run's messages and lines. The success test uses
 * the settings the fixture saved. The failure table changes those settings case by case before
 * each run and expects no chunks stored.
 */
#include "tests/app_commands/command_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/stored_chunks.h"

#include <gmock/gmock.h>

#include <functional>
#include <regex>

namespace {

using app_commands_test::CommandFixture;
using test_support::LogLine;
using app_commands_test::PageCall;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One 64-character hash for every run in a test, so the Failures loop's empty-store check also
// covers whatever earlier cases could have left.
const std::string HASH(64, 'b');
// The command's own lines come under this target; the indexing logs under "quorel_pdf_lib::rag"
// and is filtered separately below.
constexpr std::string_view COMMAND_TARGET = "quorel_pdf_lib";

// Two pages, each one span with one quad and its final flag set; the indexing chunks them into two
// chunks, one per page.
std::vector<records::PageExtraction> two_pages()
{
    return {records::PageExtraction{1, {records::TextSpan{"First page.\n", {records::Quad{1, 2, 3, 4}}}}, true},
            records::PageExtraction{2, {records::TextSpan{"Second page.\n", {records::Quad{1, 2, 3, 4}}}}, true}};
}

// The lines of one target, as "LEVEL message".
std::vector<std::string> lines_of(const std::vector<LogLine>& lines, std::string_view target)
{
    // Capture order is kept, so ElementsAre on the result also checks the order of the lines.
    std::vector<std::string> result;
    for (const LogLine& line : lines)
        if (line.target == target)
            result.push_back(line.level + " " + line.message);
    return result;
}

class IndexDocumentCmd : public CommandFixture {
protected:
    // What one run leaves: the command's status, the progress messages as JSON text and the log
    // lines taken from the capture.
    struct Outcome {
        platform::Status<> status;
        std::vector<std::string> reports;
        std::vector<LogLine> log;
    };

    // finish() answers the page call after the command returns, so the reports are exactly those
    // sent during the run; take() empties the capture, so the next run starts with no lines.
    Outcome index()
    {
        PageCall page;
        auto status = app::commands::index_document_cmd(app::commands::IndexDocumentCmdArgs{
            m_db, m_app, HASH, two_pages(), app::commands::IndexProgressChannel(page.channel())});
        return {std::move(status), page.finish(), test_support::LogCapture::installed().take()};
    }
};

TEST_F(IndexDocumentCmd, IndexesWithTheRemoteEmbedderAndLogsEachStep)
{
    Outcome outcome = index();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error();
    // The progress counts 1 and 2 of 2 twice over. In the embedding failure case only the first
    // pair arrives before the error, so the second pair comes from a later step than the first.
    EXPECT_THAT(outcome.reports, ElementsAre(R"({"done":1,"total":2})", R"({"done":2,"total":2})",
                                             R"({"done":1,"total":2})", R"({"done":2,"total":2})"));
    // The embed id joins "remote:", the base URL with its trailing slash and the remote model:
    // base URL ".../v1/" and model "embed" give "remote:.../v1/embed".
    EXPECT_TRUE(db::is_indexed(*m_db, HASH, "remote:" + m_server.url() + "/v1/embed"));
    // value() assumes reading the chunks back succeeds; one chunk per page.
    EXPECT_EQ(test_support::stored_chunks(*m_db, HASH).value().size(), 2u);

    // The configured base URL is logged as it stands, trailing slash and all.
    EXPECT_THAT(lines_of(outcome.log, COMMAND_TARGET),
                ElementsAre("INFO index_document_cmd start: file_hash=" + HASH,
                            "DEBUG index settings: backend=remote model=nomic-embed-text-v1.5",
                            "DEBUG using remote embedder: base_url=" + m_server.url() + "/v1/ model=embed",
                            "DEBUG embedder created, dimensions=1536", "INFO index_document_cmd finished successfully"));
    // The indexing's own lines (chunking logs lines of its own between them).
    std::vector<std::string> rag;
    // Keeping only lines containing " index_document " drops the chunking's lines from the same
    // target.
    for (const std::string& line : lines_of(outcome.log, "quorel_pdf_lib::rag"))
        if (line.find(" index_document ") != std::string::npos)
            rag.push_back(line);
    // Nine lines, printed in full on a mismatch so a changed step shows which one.
    ASSERT_EQ(rag.size(), 9u) << ::testing::PrintToString(rag);
    // The duration varies per run, so it is matched by pattern: "2 vectors in 12.5ms" or "in 3s"
    // match, "12.50ms" does not, since a fraction may not end in 0.
    EXPECT_TRUE(std::regex_match(rag[3], std::regex("INFO index_document embed complete: 2 vectors in [0-9]+(\\.[0-9]*[1-9])?(s|ms|µs|ns)")))
        << rag[3];
    // With the timed line removed the other eight can be compared exactly.
    rag.erase(rag.begin() + 3);
    EXPECT_THAT(rag, ElementsAre("DEBUG index_document start: file_hash=" + HASH + " pages=2",
                                 "DEBUG index_document chunked into 2 chunks",
                                 "DEBUG index_document embedding 2 texts with kind=Document",
                                 "DEBUG index_document preparing chunk_rows: 0/2",
                                 "DEBUG index_document storing 2 chunk rows", "DEBUG index_document store_chunks done",
                                 "DEBUG index_document mark_indexed done", "DEBUG index_document finished successfully"));
}

TEST_F(IndexDocumentCmd, Failures)
{
    const std::string start = "INFO index_document_cmd start: file_hash=" + HASH;
    // Where the local embedder looks for a model: models/<id> under the data directory.
    const std::string local_dir = (m_data_dir / "models" / "bge-small-en-v1.5").string();
    struct Case {
        const char* name;
        std::function<void(settings::Settings&)> change;
        std::string error;
        std::vector<std::string> reports;
        std::vector<std::string> command_lines; // after the start line
    };
    // The remote embedder takes its model from embed_model_remote (logged as model=status-429),
    // while "index settings" logs embed_model. The first case's trailing space in the backend
    // shows as two spaces in its line.
    const Case cases[] = {
        {"unknown model", [](auto& s) { s.embed_backend = "remote "; s.embed_model = "Bge-small-en-v1.5"; },
         "Unknown embedding model: Bge-small-en-v1.5", {},
         {"DEBUG index settings: backend=remote  model=Bge-small-en-v1.5"}},
        {"local model not downloaded", [](auto& s) { s.embed_backend = "local"; s.embed_model = "bge-small-en-v1.5"; },
         "Model 'bge-small-en-v1.5' is not downloaded \u2014 open Settings to download it", {},
         {"DEBUG index settings: backend=local model=bge-small-en-v1.5",
          "DEBUG using local embedder: model_id=bge-small-en-v1.5 dir=" + local_dir}},
        {"embedding", [](auto& s) { s.embed_model_remote = "status-429"; }, "rate limited; retry shortly",
         {R"({"done":1,"total":2})", R"({"done":2,"total":2})"},
         {"DEBUG index settings: backend=remote model=nomic-embed-text-v1.5",
          "DEBUG using remote embedder: base_url=" + m_server.url() + "/v1/ model=status-429",
          "DEBUG embedder created, dimensions=1536", "ERROR index_document failed: rate limited; retry shortly"}},
    };
    // All cases share the fixture's store, app and fake server; only the saved settings differ,
    // rebuilt from fake_settings() each time.
    for (const Case& c : cases) {
        settings::Settings settings = fake_settings();
        c.change(settings);
        save(settings);
        Outcome outcome = index();
        // The case name goes with each failure message, since the loop makes every case one test.
        ASSERT_FALSE(outcome.status.ok()) << c.name;
        EXPECT_EQ(outcome.status.error(), c.error) << c.name;
        EXPECT_EQ(outcome.reports, c.reports) << c.name;
        // Each case's lines follow the one start line every run logs first; none ends with
        // "finished successfully".
        std::vector<std::string> expected = {start};
        expected.insert(expected.end(), c.command_lines.begin(), c.command_lines.end());
        EXPECT_EQ(lines_of(outcome.log, COMMAND_TARGET), expected) << c.name;
        // No failure, early or during embedding, leaves chunks in the store.
        EXPECT_THAT(test_support::stored_chunks(*m_db, HASH).value(), IsEmpty()) << c.name;
    }
}

} // namespace
