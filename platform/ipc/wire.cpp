#include "platform/ipc/wire.h"

namespace platform::wire {

namespace {

// The answer's member of either form.
void put_answer(WireValue& out, const CallState::Answer& answer, std::string_view bytes_text)
{
    if (const auto* ok = std::get_if<CallState::Ok>(&answer))
        out["ok"] = ok->value;
    else if (const auto* error = std::get_if<CallState::Error>(&answer))
        out["error"] = error->text;
    else
        out["error"] = std::string(bytes_text);
}

void put_event(WireValue& out, const CallState::Event& event, std::string_view bytes_text)
{
    if (const auto* message = std::get_if<CallState::Message>(&event)) {
        out["channel"] = message->channel;
        out["message"] = message->message;
    } else {
        put_answer(out, std::get<CallState::Answer>(event), bytes_text);
    }
}

bool is_call_id(const Json& id)
{
    return id.is_number_integer() && !(id.is_number_unsigned() && id.get<std::uint64_t>() > INT64_MAX);
}

} // namespace

std::string post_line(const CallState::Event& event)
{
    WireValue line = WireValue::object();
    put_event(line, event, "the command answered with bytes after sending channel messages");
    return json::dump(line) + "\n";
}

std::string socket_message(std::int64_t id, const CallState::Event& event)
{
    WireValue out = WireValue::object();
    out["id"] = id;
    put_event(out, event, "the command answered with bytes, which only POST /ipc/<name> carries");
    return json::dump(out);
}

std::variant<Json, RawPayload> post_arguments(std::string_view body)
{
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return RawPayload{std::string(body), "the request body is not JSON"};
    if (!parsed.is_object())
        return RawPayload{std::string(body), "the request body is JSON but not an object"};
    return parsed;
}

Result<SocketCall> socket_call(std::string_view text)
{
    Json parsed = Json::parse(text, nullptr, false);
    auto id = parsed.is_object() ? parsed.find("id") : parsed.end();
    if (!parsed.is_object() || id == parsed.end() || !is_call_id(*id))
        return Err{std::string("a call is {\"id\":<integer>,\"cmd\":<name>,\"args\":{...}}")};
    SocketCall call;
    call.id = id->get<std::int64_t>();
    call.arguments = Json::object();
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string()) {
        call.problem = "the call has no command name (\"cmd\")";
        return call;
    }
    call.command = std::move(cmd->get_ref<std::string&>());
    if (auto args = parsed.find("args"); args != parsed.end()) {
        if (args->is_object())
            call.arguments = std::move(*args);
        else
            call.arguments = RawPayload{std::string(text), "the call's args are JSON but not an object"};
    }
    return call;
}

} // namespace platform::wire
