/*
 * Tests the LLM request log from transcript. Each request appends a user line, preceded by the
 * system prompt when forced or when its document is first seen since the log was opened. A result
 * appends a result line, plus an error line when one is given. The tests read the file back as
 * text, check that opening fails on a folder, and drive one log from several threads to check that
 * records stay whole and each document's first-seen decision is made once.
 */
#include "src/transcript/transcript.h"

#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using transcript::ForceSystemPrompt;

// Reads the whole file as raw bytes; a file that can't be opened yields an empty string, since the
// failed stream's iterator equals the end iterator.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LlmLog, SystemPromptOncePerDocumentAndRunUnlessForced)
{
    test_support::TempDir dir;
    auto path = dir.path() / "llm.log";
    const std::string system = "You answer from the excerpts.\nCite them.";
    {
        auto log = transcript::open_llm_log(path).value();
        transcript::llm_log_request(*log, "aa", system, "first", ForceSystemPrompt::Yes);
        transcript::llm_log_request(*log, "aa", system, "follow-up", ForceSystemPrompt::No);
        transcript::llm_log_request(*log, "aa", system, "", ForceSystemPrompt::Yes); // new conversation
        transcript::llm_log_request(*log, "bb", system, "other document", ForceSystemPrompt::No);
        transcript::llm_log_result(*log, "one two three");
        // An empty result still writes its result line, with the error on a line after it, as the
        // expected text shows.
        transcript::llm_log_result(*log, "", "provider error: quota");
    }
    // A new run starts with no document seen, and appends.
    auto next_run = transcript::open_llm_log(path).value();
    transcript::llm_log_request(*next_run, "aa", system, "after restart", ForceSystemPrompt::No);

    const std::string s = "system prompt: You answer from the excerpts.\nCite them.\n";
    EXPECT_EQ(slurp(path), s + "user: first\n" + "user: follow-up\n" + s + "user: \n" + s + "user: other document\n"
                               + "result: one two three\n" + "result: \nerror: provider error: quota\n" + s
                               + "user: after restart\n");
}

TEST(LlmLog, OpenFailsWhenAFolderStandsInPlaceOfTheFile)
{
    test_support::TempDir dir;
    fs::create_directory(dir.path() / "llm.log");
    EXPECT_FALSE(transcript::open_llm_log(dir.path() / "llm.log").ok());
}

// Threads log requests and results for several documents at once. Every record must arrive whole,
// each system prompt directly before the user message of its own request, and an unforced system
// prompt only once per document.
TEST(LlmLog, ConcurrentWritersKeepRecordsWholeAndDecideTheSystemPromptOnce)
{
    // With these numbers each thread forces rounds 0, 10, …, 190, twenty per thread, so the shared
    // "forced" document expects 8 × 20 = 160 system prompts.
    constexpr int THREADS = 8, ROUNDS = 200, DOCUMENTS = 4, FORCE_EVERY = 10;
    test_support::TempDir dir;
    auto path = dir.path() / "llm.log";
    auto log = transcript::open_llm_log(path).value();

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                bool forced = i % FORCE_EVERY == 0;
                // All forced requests share one document so their prompts count apart from the
                // unforced ones; (t + i) % 4 lets every thread reach all four other documents.
                std::string doc = forced ? "forced" : fmt::format("doc{}", (t + i) % DOCUMENTS);
                // Every text has an indented second line repeating the head's words, so an
                // interleaved or cut write shows as a mismatched pair of lines.
                transcript::llm_log_request(*log, doc, fmt::format("S {}\n  of {}", doc, doc),
                                            fmt::format("U {} {} {}\n  of {} {} {}", doc, t, i, doc, t, i),
                                            forced ? ForceSystemPrompt::Yes : ForceSystemPrompt::No);
                transcript::llm_log_result(*log, fmt::format("R {} {}\n  of {} {}", t, i, t, i));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // Every record is a head line and one continuation line that repeats the head's words.
    std::istringstream lines(slurp(path));
    std::vector<std::pair<std::string, std::string>> records; // kind, words
    // Lines are read two at a time; the loop ends when a full pair can't be read.
    for (std::string head, tail; std::getline(lines, head) && std::getline(lines, tail);) {
        auto colon = head.find(": ");
        ASSERT_NE(colon, std::string::npos) << head;
        std::string kind = head.substr(0, colon), words = head.substr(colon + 2);
        // substr(2) drops the one-letter tag and its space: "user: U doc1 3 5" must be followed by
        // "  of doc1 3 5".
        ASSERT_EQ(tail, "  of " + words.substr(2)) << "record cut or mixed: " << head;
        records.emplace_back(kind, words);
    }

    std::map<std::string, int> system_prompts;
    int users = 0, results = 0;
    for (size_t r = 0; r < records.size(); ++r) {
        auto& [kind, words] = records[r];
        if (kind == "system prompt") {
            std::string doc = words.substr(2);
            ++system_prompts[doc];
            ASSERT_LT(r + 1, records.size());
            EXPECT_EQ(records[r + 1].first, "user");
            // rfind at position 0 tests for a prefix, so the next user record must be for the same
            // document.
            EXPECT_EQ(records[r + 1].second.rfind("U " + doc + " ", 0), 0u) << "system prompt apart from its request";
        } else if (kind == "user") {
            ++users;
        } else {
            EXPECT_EQ(kind, "result");
            ++results;
        }
    }
    EXPECT_EQ(users, THREADS * ROUNDS);
    EXPECT_EQ(results, THREADS * ROUNDS);
    // Each unforced document must get exactly one system prompt across all threads.
    std::map<std::string, int> expected{{"forced", THREADS * ROUNDS / FORCE_EVERY}};
    for (int d = 0; d < DOCUMENTS; ++d)
        expected[fmt::format("doc{}", d)] = 1;
    EXPECT_EQ(system_prompts, expected);
}

} // namespace
