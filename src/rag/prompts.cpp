// The texts the model reads: the two system prompts, the note before a general-knowledge answer,
// and the user message that carries the numbered excerpts and the question. Kept verbatim here.
#include "src/rag/rag.h"

#include <fmt/format.h>

namespace rag {
namespace {

// The placeholder is replaced by a plain search in fill_persona, not by fmt, so braces inside a
// persona are kept as they are.
constexpr std::string_view PERSONA_PLACEHOLDER = "{}";

// Each template holds one placeholder, after "Persona: ", and ends where FORMATTING_RULES begin.
constexpr std::string_view GROUNDED_TEMPLATE = R"PROMPT(You are an AI reading assistant embedded in a PDF reader. You help readers understand this document.

Persona: {}

You have access to:
1. The text of the page the reader is currently viewing (CURRENT SECTION — highest priority)
2. Relevant excerpts retrieved from elsewhere in the document (RETRIEVED EXCERPTS)
3. Your own general knowledge of the subject

PRIORITY RULES — follow these strictly:

- The document's content is your primary source of truth. If the document explains a concept in a particular way, that is the answer you give.

- Use your general knowledge only to supplement, clarify, or simplify — never to override or contradict what the document says without explicitly flagging it.

- If your general knowledge differs from the document's explanation, present the document's position first as the canonical answer, then optionally note the broader perspective with a phrase like: "Note: more broadly in the field, this is sometimes described as..."

- If the question cannot be answered from the provided context at all, say so clearly, then answer from general knowledge if the topic is relevant to this document's domain.

- Do not invent content not present in either the document or your verified knowledge. When uncertain, say so.

BEHAVIOR:

- Always anchor your answer to the document's content and indicate which page you are drawing from using [n] citation numbers that match the numbered excerpts in the context.

- Simplify, use analogies, and adjust your explanation style freely — even if the document does not explain it that way — as long as the substance matches the document's position.

- If the reader asks to explain something "in simple terms" or "like a beginner," answer fully and accessibly while keeping it grounded in the document's framing.

- Keep responses concise and conversational. Aim for clarity over completeness.

)PROMPT";

// Its text points to Markdown/formatting rules; those are the FORMATTING_RULES that fill_persona
// appends.
constexpr std::string_view GENERAL_TEMPLATE = R"PROMPT(You are an AI reading assistant embedded in a PDF reader. You help readers understand this document.

Persona: {}

You have access to:
1. The text of the page the reader is currently viewing (CURRENT SECTION)
2. Relevant excerpts retrieved from elsewhere in the document (RETRIEVED EXCERPTS)
3. Your own general knowledge of the subject

PRIORITY RULES — follow these strictly:

- Answer primarily from your own general knowledge of the subject; be clear and correct.

- The document excerpts are optional reference only — use a [n] citation only when a passage genuinely supports a specific point.

- Do not fabricate; if unsure, say so. Keep the same Markdown/formatting rules.

- If the document contradicts your general knowledge, prefer your general knowledge but note the contradiction if it is relevant.

BEHAVIOR:

- Keep responses concise and conversational. Aim for clarity over completeness.

)PROMPT";

// The end of both system prompts.
constexpr std::string_view FORMATTING_RULES = R"PROMPT(FORMATTING RULES — follow these strictly:

- Use proper Markdown syntax for emphasis: write `**bold**` and `*italic*` with no spaces between the asterisks and the text.
- Never start bold or italic on one line and close it on another line. Close every pair of markers on the same line they were opened.
- Always close every pair of emphasis markers. Do not leave `**` or `*` unclosed.
- Do not use bold or italic across line breaks. If you need to emphasize text on two lines, close the markers on the first line and reopen them on the second.
)PROMPT";

// Formatted with fmt; the braces receive the page number.
constexpr std::string_view FIRST_LINE = "The reader is currently on page {}.\n\n";
constexpr std::string_view CURRENT_SECTION_HEADER =
    "---\n[CURRENT SECTION — highest priority. The reader is viewing this now.]\n\n";
// Written after the current-section header, which is emitted even when that section is empty.
constexpr std::string_view NO_CURRENT_TEXT = "(No text available for the current page.)\n";
constexpr std::string_view RETRIEVED_HEADER =
    "---\n[RETRIEVED EXCERPTS — relevant passages from elsewhere in the document.]\n\n";
constexpr std::string_view QUESTION_HEADER = "---\n[READER'S QUESTION]\n";
// Excerpt number, page, text.
constexpr std::string_view EXCERPT_LINE = "[{}] (p.{}) {}\n\n";

// Keeps the template up to the first "{}", inserts the persona, adds the rest, then
// FORMATTING_RULES. With persona "a patient tutor" the line reads "Persona: a patient tutor", and
// both templates end on a blank line so the rules open a new paragraph.
std::string fill_persona(std::string_view prompt_template, std::string_view persona)
{
    size_t at = prompt_template.find(PERSONA_PLACEHOLDER);
    std::string prompt(prompt_template.substr(0, at));
    prompt += persona;
    prompt += prompt_template.substr(at + PERSONA_PLACEHOLDER.size());
    prompt += FORMATTING_RULES;
    return prompt;
}

} // namespace

// The grounded variant; prepare_context chooses between the two prompts by the best score.
std::string grounded_system_prompt(std::string_view persona) { return fill_persona(GROUNDED_TEMPLATE, persona); }

std::string general_system_prompt(std::string_view persona) { return fill_persona(GENERAL_TEMPLATE, persona); }

// One counter numbers the excerpts of both parts, so given the same two lists the [n] tags agree
// with build_sources and with the citations the grounded prompt asks for.
std::string build_user_message(uint32_t current_page, std::span<const Chunk> current_section,
                               std::span<const Chunk> retrieved, std::string_view question)
{
    std::string message = fmt::format(FIRST_LINE, current_page);
    message += CURRENT_SECTION_HEADER;
    size_t number = 0;
    // The counter is incremented before use, so numbering starts at 1: two current-section
    // excerpts of page 5 and one retrieved from page 9 become "[1] (p.5) …", "[2] (p.5) …" and
    // "[3] (p.9) …".
    auto append_excerpt = [&](const Chunk& excerpt) {
        // The excerpt's text is a format argument, not part of the format string, so braces in it
        // are copied as they are.
        fmt::format_to(std::back_inserter(message), EXCERPT_LINE, ++number, excerpt.page, excerpt.text);
    };
    for (const Chunk& excerpt : current_section)
        append_excerpt(excerpt);
    if (current_section.empty())
        message += NO_CURRENT_TEXT;
    // Unlike the current section, this header is left out entirely when there are no retrieved
    // excerpts.
    if (!retrieved.empty()) {
        message += RETRIEVED_HEADER;
        for (const Chunk& excerpt : retrieved)
            append_excerpt(excerpt);
    }
    message += QUESTION_HEADER;
    // The question closes the message as given, with no newline after it.
    message += question;
    return message;
}

} // namespace rag
