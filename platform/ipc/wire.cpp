#include "platform/ipc/wire.h"

#include "platform/utf8/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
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

// A long literal's value, and its place among all string tokens (keys included) in text order.
struct LongString {
    std::size_t ordinal = 0;
    std::string value;
};

// Feeds the characters of a literal's text (between its quotes) to `out` as nlohmann's lexer
// decodes them, in runs; false wherever that lexer fails (an unknown escape, a lone surrogate, an
// unescaped control character, malformed UTF-8).
template <class Out>
bool decode_literal(std::string_view body, Out&& out)
{
    constexpr std::uint32_t HIGH_SURROGATES = 0xD800, LOW_SURROGATES = 0xDC00, SURROGATES_END = 0xE000;
    // The code point of the four hex digits at `at`, or -1.
    auto hex4 = [&](std::size_t at) -> long {
        if (at + 4 > body.size())
            return -1;
        long value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char c = body[k];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t run = at;
        while (run < body.size()) {
            const auto c = static_cast<unsigned char>(body[run]);
            if (c == '\\' || c < 0x20)
                break;
            if (c < 0x80) {
                ++run;
                continue;
            }
            const auto sequence = utf8::decode(body, run);
            if (!sequence.valid)
                return false;
            run += sequence.length;
        }
        out(body.substr(at, run - at));
        if (run == body.size())
            return true;
        // The literal's closing quote is unescaped, so a backslash here has its escape after it.
        if (body[run] != '\\')
            return false;
        at = run + 2;
        switch (body[run + 1]) {
        case '"': out("\""); break;
        case '\\': out("\\"); break;
        case '/': out("/"); break;
        case 'b': out("\b"); break;
        case 'f': out("\f"); break;
        case 'n': out("\n"); break;
        case 'r': out("\r"); break;
        case 't': out("\t"); break;
        case 'u': {
            long code_point = hex4(at);
            at += 4;
            if (code_point >= LOW_SURROGATES && code_point < SURROGATES_END)
                return false;
            if (code_point >= HIGH_SURROGATES && code_point < LOW_SURROGATES) {
                const long low = at + 2 <= body.size() && body[at] == '\\' && body[at + 1] == 'u' ? hex4(at + 2) : -1;
                if (low < LOW_SURROGATES || low >= SURROGATES_END)
                    return false;
                at += 6;
                code_point = 0x10000 + ((code_point - HIGH_SURROGATES) << 10) + (low - LOW_SURROGATES);
            }
            if (code_point < 0)
                return false;
            std::string bytes;
            utf8::append(bytes, static_cast<char32_t>(code_point));
            out(bytes);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The size of a literal's value, or nullopt where nlohmann's lexer fails.
std::optional<std::size_t> decoded_size(std::string_view body)
{
    std::size_t size = 0;
    if (!decode_literal(body, [&](std::string_view run) { size += run.size(); }))
        return std::nullopt;
    return size;
}

// The value of a literal that decodes, in a string of exactly its `size`.
std::string decoded(std::string_view body, std::size_t size)
{
    std::string value;
    value.reserve(size);
    decode_literal(body, [&](std::string_view run) { value.append(run); });
    return value;
}

// The index of the quote that closes the string literal opened at `open`: the first quote that an
// odd run of backslashes does not escape; npos when there is none.
std::size_t closing_quote(std::string_view text, std::size_t open)
{
    for (std::size_t close = open;;) {
        close = text.find('"', close + 1);
        if (close == std::string_view::npos)
            return close;
        std::size_t backslashes = 0;
        while (close - backslashes > open + 1 && text[close - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return close;
    }
}

// Where a long literal's text lies (between its quotes), its place among all string tokens, and
// the size of its value once it is known to decode.
struct Span {
    std::size_t ordinal, open, close;
    std::size_t value_size = 0;
    std::string_view body(std::string_view text) const { return text.substr(open + 1, close - open - 1); }
};

// The literals of at least `long_string_bytes`; nullopt when a literal has no end (the text is then
// not JSON). In JSON a quote outside a string always opens one.
std::optional<std::vector<Span>> long_literals(std::string_view text, std::size_t long_string_bytes)
{
    std::vector<Span> spans;
    std::size_t ordinal = 0;
    for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open), ++ordinal) {
        const std::size_t close = closing_quote(text, open);
        if (close == std::string_view::npos)
            return std::nullopt;
        if (close - open - 1 >= long_string_bytes)
            spans.push_back({ordinal, open, close});
        open = close + 1;
    }
    return spans;
}

// The text with each of `spans` replaced by `""`, in a string of its exact size. Replacing a valid
// string token by another leaves the rest of the text's tokens as they were.
std::string shortened(std::string_view text, const std::vector<Span>& spans)
{
    std::size_t long_bytes = 0;
    for (const Span& span : spans)
        long_bytes += span.close - span.open - 1;
    std::string rest;
    rest.reserve(text.size() - long_bytes);
    std::size_t copied = 0;
    for (const Span& span : spans) {
        rest.append(text, copied, span.open + 1 - copied);
        copied = span.close;
    }
    rest.append(text, copied);
    return rest;
}

// The long literals of a text that has some, each of which decodes; nullopt otherwise (nlohmann
// then reads the text itself and fails where it fails).
std::optional<std::vector<Span>> decodable_long_literals(std::string_view text, std::size_t long_string_bytes)
{
    if (text.size() < long_string_bytes)
        return std::nullopt;
    auto spans = long_literals(text, long_string_bytes);
    if (!spans || spans->empty())
        return std::nullopt;
    for (Span& span : *spans) {
        auto size = decoded_size(span.body(text));
        if (!size)
            return std::nullopt;
        span.value_size = *size;
    }
    return spans;
}

// What nlohmann's parser makes of a text, read no deeper than MAX_DEPTH: it stops at the first value
// past it, so that neither its stack of levels nor anything else grows with the nesting.
enum class Reading { Json, NotJson, TooDeep };

class DepthAcceptor {
public:
    using string_t = Json::string_t;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool key(string_t&) { return true; }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        m_reading = Reading::NotJson;
        return false;
    }

    Reading reading() const { return m_reading; }

private:
    bool open()
    {
        if (++m_depth <= MAX_DEPTH)
            return true;
        m_reading = Reading::TooDeep;
        return false;
    }
    bool close()
    {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    Reading m_reading = Reading::Json;
};

// The text's reading, without a long literal going through the lexer's buffer.
Reading read_text(std::string_view text)
{
    DepthAcceptor acceptor;
    if (auto spans = decodable_long_literals(text, LONG_STRING_BYTES)) {
        const std::string rest = shortened(text, *spans);
        Json::sax_parse(rest.begin(), rest.end(), &acceptor, nlohmann::detail::input_format_t::json, true);
    } else {
        Json::sax_parse(text.begin(), text.end(), &acceptor, nlohmann::detail::input_format_t::json, true);
    }
    return acceptor.reading();
}

// Scanning a text already known to be JSON: where its tokens end. Past the last token an index is
// the text's size.

// Past the byte order mark that nlohmann's parser skips at the start of a text.
std::size_t skip_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

std::size_t skip_space(std::string_view text, std::size_t at)
{
    const std::size_t end = text.find_first_not_of(" \t\n\r", at);
    return end == std::string_view::npos ? text.size() : end;
}

// Just past the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at)
{
    if (text[at] == '"')
        return closing_quote(text, at) + 1;
    if (text[at] != '{' && text[at] != '[') {
        const std::size_t end = text.find_first_of(",]} \t\n\r", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    for (std::size_t depth = 0;;) {
        at = text.find_first_of("\"{}[]", at);
        if (text[at] == '"') {
            at = closing_quote(text, at) + 1;
        } else if (text[at] == '{' || text[at] == '[') {
            ++depth, ++at;
        } else {
            ++at;
            if (--depth == 0)
                return at;
        }
    }
}

// Calls `member` with the text of each member's key (between its quotes) and of its value, in order,
// for the object that starts at `at`; false when the value there is not an object.
template <class F>
bool for_each_member(std::string_view text, std::size_t at, F&& member)
{
    if (at >= text.size() || text[at] != '{')
        return false;
    for (at = skip_space(text, at + 1); text[at] != '}';) {
        const std::size_t close = closing_quote(text, at);
        // Past the colon to the value.
        const std::size_t value = skip_space(text, skip_space(text, close + 1) + 1);
        const std::size_t end = value_end(text, value);
        member(text.substr(at + 1, close - at - 1), text.substr(value, end - value));
        at = skip_space(text, end);
        if (text[at] == ',')
            at = skip_space(text, at + 1);
    }
    return true;
}

// Whether a key's text (between its quotes, known to decode) decodes to `key`, compared run by run.
bool key_is(std::string_view body, std::string_view key)
{
    std::size_t at = 0;
    bool same = true;
    decode_literal(body, [&](std::string_view run) {
        same = same && key.substr(at).starts_with(run);
        at += run.size();
    });
    return same && at == key.size();
}

// Where the text's one value starts.
std::size_t value_start(std::string_view text) { return skip_space(text, skip_bom(text)); }

// Builds the value as nlohmann's own parser does (without recursion, a repeated key's last value
// winning), putting each long string taken from the text in place of the `""` that stands for it.
class Builder {
public:
    using string_t = Json::string_t;

    explicit Builder(std::vector<LongString> long_strings) : m_long(std::move(long_strings)) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value)
    {
        if (auto* long_string = next_string())
            return place(std::move(*long_string));
        return place(value);
    }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(string_t& key)
    {
        auto* long_key = next_string();
        m_member = &(*m_open.back())[long_key ? std::move(*long_key) : key];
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
    // The long string of the string token just read, if it stands for one.
    std::string* next_string()
    {
        const std::size_t ordinal = m_strings++;
        if (m_next < m_long.size() && m_long[m_next].ordinal == ordinal)
            return &m_long[m_next++].value;
        return nullptr;
    }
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

    std::vector<LongString> m_long;
    std::size_t m_next = 0;
    std::size_t m_strings = 0;
    Json m_root;
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
    bool m_failed = false;
};

std::optional<Json> parse_as_is(std::string_view text, std::vector<LongString> long_strings)
{
    Builder builder(std::move(long_strings));
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    return builder.take();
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

std::optional<Json> parse(std::string_view text, std::size_t long_string_bytes)
{
    // Each long literal taken out decodes as nlohmann decodes it, and "" is a string token too: the
    // shortened text is JSON exactly when the text is, so its failure is the text's own.
    auto spans = decodable_long_literals(text, long_string_bytes);
    if (!spans)
        return parse_as_is(text, {});
    std::vector<LongString> long_strings;
    long_strings.reserve(spans->size());
    for (const Span& span : *spans)
        long_strings.push_back({span.ordinal, decoded(span.body(text), span.value_size)});
    return parse_as_is(shortened(text, *spans), std::move(long_strings));
}

bool for_each_element(std::string_view value, const std::function<bool(std::string_view)>& element)
{
    if (value.empty() || value.front() != '[')
        return false;
    for (std::size_t at = skip_space(value, 1); value[at] != ']'; at = skip_space(value, at + 1)) {
        const std::size_t end = value_end(value, at);
        if (!element(value.substr(at, end - at)))
            break;
        at = skip_space(value, end);
        if (value[at] == ']')
            break;
    }
    return true;
}

std::optional<std::string_view> find_member(std::string_view object, std::string_view key)
{
    std::optional<std::string_view> found;
    for_each_member(object, 0, [&](std::string_view key_body, std::string_view value) {
        if (key_is(key_body, key))
            found = value;
    });
    return found;
}

std::variant<Arguments, RawPayload> post_arguments(std::string&& body)
{
    switch (read_text(body)) {
    case Reading::NotJson:
        return RawPayload{std::move(body), "the request body is not JSON"};
    case Reading::TooDeep:
        return RawPayload{std::move(body), fmt::format("the request body nests deeper than {} levels", MAX_DEPTH)};
    case Reading::Json:
        break;
    }
    const std::size_t object = value_start(body);
    if (body[object] != '{')
        return RawPayload{std::move(body), "the request body is JSON but not an object"};
    return Arguments(std::move(body), object);
}

Result<SocketCall> socket_call(std::string text)
{
    const Reading reading = read_text(text);
    if (reading == Reading::TooDeep)
        return Err{fmt::format("the call nests deeper than {} levels", MAX_DEPTH)};
    // The last of each member, as in a parsed object.
    std::optional<std::string_view> id_text, cmd_text;
    std::optional<std::size_t> args_at;
    const bool is_object = reading == Reading::Json && for_each_member(text, value_start(text), [&](std::string_view key, std::string_view value) {
        if (key_is(key, "id"))
            id_text = value;
        else if (key_is(key, "cmd"))
            cmd_text = value;
        else if (key_is(key, "args"))
            args_at = static_cast<std::size_t>(value.data() - text.data());
    });
    // No longer text is an integer that fits in 64 bits; only a short one is parsed.
    constexpr std::size_t MAX_ID_TEXT = 20;
    const auto id = json::read<std::int64_t>(is_object && id_text && id_text->size() <= MAX_ID_TEXT ? *parse(*id_text) : Json());
    if (!id)
        return Err{std::string("a call is {\"id\":<integer>,\"cmd\":<name>,\"args\":{...}}")};
    SocketCall call;
    call.id = *id;
    if (!cmd_text || cmd_text->front() != '"') {
        call.problem = "the call has no command name (\"cmd\")";
        return call;
    }
    const std::string_view cmd_body = cmd_text->substr(1, cmd_text->size() - 2);
    call.command = decoded(cmd_body, *decoded_size(cmd_body));
    if (args_at) {
        if (text[*args_at] == '{')
            call.arguments = Arguments(std::move(text), *args_at);
        else
            call.arguments = RawPayload{std::move(text), "the call's args are JSON but not an object"};
    }
    return call;
}

} // namespace platform::wire
