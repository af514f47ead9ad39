/*
 * Checks the system prompt templates byte for byte against fixture files in the RAG_FIXTURES
 * directory, how the persona fills its single placeholder, and the exact layout that
 * rag::build_user_message gives to the current excerpts, the retrieved excerpts and the question.
 */
#include "src/rag/rag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::string fixture(const char* name)
{
    // Binary mode, so the file's bytes compare with no newline translation.
    std::ifstream in(std::string(RAG_FIXTURES) + "/" + name, std::ios::binary);
    // A missing file records a failure and yields an empty string.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// The two templates, byte for byte, against fixture files written from the prompt texts as given
// (not from the code); "{}" as the persona leaves the placeholder standing.
TEST(Prompts, TemplatesAreExactlyTheFixtureTexts)
{
    EXPECT_EQ(rag::grounded_system_prompt("{}"), fixture("grounded_system_prompt.txt"));
    EXPECT_EQ(rag::general_system_prompt("{}"), fixture("general_system_prompt.txt"));
}

// Braces inside the persona stay as they are and are not filled in again.
TEST(Prompts, PersonaFillsTheOnePlaceholder)
{
    // The fixed texts are 2,423 and 1,452 bytes.
    EXPECT_EQ(rag::grounded_system_prompt("").size(), 2423u);
    EXPECT_EQ(rag::general_system_prompt("").size(), 1452u);
    for (auto prompt : {rag::grounded_system_prompt, rag::general_system_prompt}) {
        std::string empty = prompt("");
        EXPECT_NE(empty.find("\n\nPersona: \n\nYou have access to:\n"), std::string::npos);
        EXPECT_TRUE(empty.starts_with("You are an AI reading assistant embedded in a PDF reader."));
        EXPECT_TRUE(empty.ends_with("close the markers on the first line and reopen them on the second.\n"));
        std::string braces = prompt("Use {} as {}");
        EXPECT_NE(braces.find("Persona: Use {} as {}\n"), std::string::npos);
    }
    EXPECT_NE(rag::grounded_system_prompt("x").find("(CURRENT SECTION — highest priority)"), std::string::npos);
    // size() counts bytes, not characters.
    EXPECT_EQ(rag::general_knowledge_note.size(), 98u);
}

// Excerpt chunk with no quads; only id, page and text matter to the message.
rag::Chunk excerpt(std::string id, uint32_t page, std::string text) { return rag::Chunk{std::move(id), std::move(text), {}, page}; }

// The first text keeps its own newline, so three newlines follow it; numbering runs on to [3] in
// the retrieved section.
TEST(UserMessage, NumbersExcerptsAcrossBothSections)
{
    std::vector<rag::Chunk> current = {excerpt("a", 4, "Page four text.\n"), excerpt("h:selection", 4, "selected")};
    std::vector<rag::Chunk> retrieved = {excerpt("r", 12, "Elsewhere.")};
    EXPECT_EQ(rag::build_user_message(4, current, retrieved, "Why?"),
              "The reader is currently on page 4.\n\n"
              "---\n[CURRENT SECTION — highest priority. The reader is viewing this now.]\n\n"
              "[1] (p.4) Page four text.\n\n\n"
              "[2] (p.4) selected\n\n"
              "---\n[RETRIEVED EXCERPTS — relevant passages from elsewhere in the document.]\n\n"
              "[3] (p.12) Elsewhere.\n\n"
              "---\n[READER'S QUESTION]\n"
              "Why?");
}

// With no current excerpts the placeholder line stands in for them and the retrieved section is
// left out; the question passes through unchanged, braces and trailing newline included.
TEST(UserMessage, WithoutExcerpts)
{
    EXPECT_EQ(rag::build_user_message(1, {}, {}, "What is {this}?\n"),
              "The reader is currently on page 1.\n\n"
              "---\n[CURRENT SECTION — highest priority. The reader is viewing this now.]\n\n"
              "(No text available for the current page.)\n"
              "---\n[READER'S QUESTION]\n"
              "What is {this}?\n");
}

} // namespace
