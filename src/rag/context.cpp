// Everything the ask command sends the model for one question: the question's vector from the
// embedder, the excerpts chosen from the document's stored chunks, the system prompt their best
// score calls for and the user message.
#include "src/rag/rag.h"

namespace rag {

platform::Result<PreparedContext, llm::embed::LlmError> prepare_context(
    db::Db& db, platform::Runtime& runtime, std::string_view file_hash, std::string_view question,
    uint32_t current_page, std::optional<std::string_view> selection_text, std::span<const records::Quad> selection_quads,
    llm::embed::Embedder& embedder, std::string_view persona, int64_t top_k)
{
    const std::string texts[] = {std::string(question)};
    llm::embed::Vectors vectors = TRY(embedder.embed(texts, llm::embed::EmbedKind::Query));
    if (vectors.empty())
        return platform::Err{llm::embed::LlmError::provider(std::string(NO_QUESTION_VECTOR))};

    auto retrieved = retrieve_excerpts(db, runtime, file_hash, vectors.front(), top_k, current_page, selection_text,
                                       selection_quads);
    if (!retrieved.ok())
        return platform::Err{llm::embed::LlmError::provider(std::move(retrieved).error())};
    ExcerptSelection selection = std::move(retrieved).value();
    PreparedContext context;
    // Both sides are 32-bit floats; a NaN score is not at or above the threshold either.
    context.grounded = selection.best_score >= GROUNDED_SCORE_THRESHOLD;
    context.system_prompt = context.grounded ? grounded_system_prompt(persona) : general_system_prompt(persona);
    context.user_message = build_user_message(current_page, selection.current_section, selection.retrieved, question);
    context.sources = std::move(selection.sources);
    context.best_score = selection.best_score;
    return context;
}

} // namespace rag
