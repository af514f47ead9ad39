#include "platform/ipc/wire.h"

#include <optional>
#include <vector>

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

// A string this long is taken from the lexer's buffer rather than copied (a shorter one is copied:
// the buffer's spare capacity would go with it).
constexpr std::size_t MOVE_STRINGS_FROM_BYTES = 4096;

// Builds the value as nlohmann's own parser does (without recursion, a repeated key's last value
// winning), but takes each long string from the lexer instead of copying it: a call's large
// strings then exist once, not twice.
class MovingBuilder {
public:
    using string_t = Json::string_t;

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value)
    {
        if (value.size() >= MOVE_STRINGS_FROM_BYTES)
            return place(std::move(value));
        return place(value);
    }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(string_t& key)
    {
        m_member = &(*m_open.back())[key];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        m_failed = true;
        return false;
    }

    // The whole value, or nullopt when the text was not JSON.
    std::optional<Json> take() { return m_failed ? std::nullopt : std::optional<Json>(std::move(m_root)); }

private:
    Json* put(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        if (m_open.back()->is_array()) {
            m_open.back()->push_back(std::move(value));
            return &m_open.back()->back();
        }
        *m_member = std::move(value);
        return m_member;
    }
    bool place(Json value)
    {
        put(std::move(value));
        return true;
    }
    bool open(Json container)
    {
        m_open.push_back(put(std::move(container)));
        return true;
    }
    bool close()
    {
        m_open.pop_back();
        return true;
    }

    Json m_root;
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
    bool m_failed = false;
};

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

std::optional<Json> parse(std::string_view text)
{
    MovingBuilder builder;
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    return builder.take();
}

std::variant<Json, RawPayload> post_arguments(std::string_view body)
{
    auto parsed = parse(body);
    if (!parsed)
        return RawPayload{std::string(body), "the request body is not JSON"};
    if (!parsed->is_object())
        return RawPayload{std::string(body), "the request body is JSON but not an object"};
    return std::move(*parsed);
}

Result<SocketCall> socket_call(std::string_view text)
{
    Json parsed = parse(text).value_or(Json());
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
