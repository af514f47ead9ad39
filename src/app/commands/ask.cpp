// ask: one question about one document. The settings' embedder and the stored chunks give the
// numbered sources and the prompt; the chat endpoint's answer is streamed to the page as it arrives.
//
// Events on the channel, in order: "sources" once; the general-knowledge note as the first "token"
// when the best similarity is below GROUNDED_SCORE_THRESHOLD; one "token" per piece of the answer;
// "error" at most once when reading the stream fails (a broken or stalled body, an error the endpoint
// put in its stream, a body without any stream event); "done" last. A failure before "sources" sends
// nothing; a failure after it and before the answer streams (the chat key, the note, the chat
// request) sends nothing more and writes no transcript result; both fail the call. A failure while
// the answer streams is sent as "error" and the call still succeeds after "done".
#include "src/app/commands/commands.h"
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "src/llm/embed/selection/selection.h"
#include "src/rag/rag.h"
#include "src/records/records_json.h"
#include "src/transcript/transcript.h"

namespace app::commands {

namespace {

using records::ChatEvent;

// A message could not be handed to the page: the call was already answered or the page went away.
constexpr std::string_view CHANNEL_CLOSED_TEXT = "failed to send on the ask channel: the call is closed";

platform::Status<> send(const ChatEventChannel& channel, ChatEvent event)
{
    if (!channel.send(event))
        return platform::Err{std::string(CHANNEL_CLOSED_TEXT)};
    return platform::ok_unit;
}

} // namespace

platform::Status<> ask(AskArgs args)
{
    settings::Settings settings = TRY(db::load_settings(*args.state));
    std::unique_ptr<llm::embed::Embedder> embedder = TRY(llm::embed::selection::build_embedder(settings, args.app));

    std::optional<std::string_view> selection_text;
    if (args.selection_text)
        selection_text = *args.selection_text;
    auto prepared = rag::prepare_context(*args.state, args.app.runtime(), args.file_hash, args.question,
                                         args.current_page, selection_text, args.selection_quads, *embedder,
                                         args.persona, settings.top_k);
    if (!prepared)
        return platform::Err{prepared.error().display()};
    rag::PreparedContext context = std::move(prepared).value();

    TRY(send(args.channel, ChatEvent{ChatEvent::Sources{std::move(context.sources)}}));

    std::optional<std::string> chat_key = TRY(secrets::get_api_key(secrets::KeySlot::Chat));
    llm::chat::openai_compat::ChatClient client(settings.chat_base_url, chat_key.value_or(""), settings.chat_model);

    std::vector<records::ChatMessage> messages = std::move(args.history);
    messages.push_back(records::ChatMessage{records::ChatRole::User, std::move(context.user_message)});

    const std::shared_ptr<transcript::LlmLog> llm_log = args.app.try_state<transcript::LlmLog>();
    if (llm_log)
        transcript::llm_log_request(*llm_log, args.file_hash, context.system_prompt, messages.back().content,
                                    args.message_count == 0 ? transcript::ForceSystemPrompt::Yes
                                                            : transcript::ForceSystemPrompt::No);

    if (!context.grounded)
        TRY(send(args.channel, ChatEvent{ChatEvent::Token{std::string(rag::general_knowledge_note)}}));

    auto stream = client.stream_chat(context.system_prompt, messages, rag::CHAT_TEMPERATURE);
    if (!stream)
        return platform::Err{stream.error().display()};

    std::string answer;
    std::optional<std::string> failure;
    while (auto item = stream->next()) {
        if (!item->ok()) {
            failure = item->error().display();
            TRY(send(args.channel, ChatEvent{ChatEvent::Error{*failure}}));
            break;
        }
        answer += item->value();
        TRY(send(args.channel, ChatEvent{ChatEvent::Token{std::move(*item).value()}}));
    }

    if (llm_log)
        transcript::llm_log_result(*llm_log, answer, failure);
    return send(args.channel, ChatEvent{ChatEvent::Done{}});
}

} // namespace app::commands
