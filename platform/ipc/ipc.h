// Command calls: what the loopback host hands to the dispatcher and to plugins, and how they
// answer. The host owns the transports; this layer owns a call's life from delivery to its one
// final answer. Answers and channel messages may come from any thread.
//
// A call is a command name and a JSON object of named arguments; a channel argument is written
// {"__channel": <integer chosen by the caller>}. Its events are zero or more channel messages, in
// the order sent, then exactly one answer: ok <JSON value>, error "<text>", or bytes (only
// fs.read_file). Two transports carry the same events (the host writes them):
//
//   WebSocket /ipc, the page's: the call {"id":<n>,"cmd":"<name>","args":{...}} is answered by
//     {"id":<n>,"channel":<c>,"message":<value>}... then {"id":<n>,"ok":<value>} or
//     {"id":<n>,"error":"<text>"}; calls interleave.
//   POST /ipc/<name>, the scripted one: the body is the argument object; the answer is 200,
//     application/x-ndjson, streamed, one object per line ended by "\n":
//       {"channel":<id>,"message":<JSON value>}   zero or more, in the order sent
//       {"ok":<JSON value>}                       exactly one of these two, always the last line
//       {"error":"<error text>"}
//     A bytes answer is 200, application/octet-stream, the bytes and nothing else.
//
// Life of a call: open → (channel messages)* → answered (ok | error | bytes), once. Answering again,
// or sending on a channel after the answer (or after the client went away), does nothing and
// returns false. A call whose last Invoke copy is dropped unanswered is answered with an error, so
// no page waits forever.
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// What a call receives (its arguments, as parsed) and what it sends (results and channel
// messages). Sent values keep their members in the order written and their 32-bit floats in
// shortest form, so records go out exactly as platform/json writes them.
using Json = nlohmann::json;
using WireValue = json::Value;

// The queue between a call's answerers and the host that streams it. Host side; commands use
// Invoke and Channel.
class CallState {
public:
    struct Ok { WireValue value; };
    struct Error { std::string text; };
    struct Bytes { std::string bytes; };
    using Answer = std::variant<Ok, Error, Bytes>;
    struct Message { std::int64_t channel; WireValue message; };
    using Event = std::variant<Message, Answer>;

    CallState() = default;
    // Host side: `wake` runs, on the sending thread and outside the lock, each time an event is
    // queued while none was waiting; the host then collects them with take().
    explicit CallState(std::function<void()> wake) : m_wake(std::move(wake)) {}

    bool send(std::int64_t channel, WireValue message);
    bool answer(Answer answer);

    // Blocks for the next event; nullopt once the answer was taken or the call was closed. Events
    // come in the order they were sent, the answer last.
    std::optional<Event> next();
    // Host side: every event queued so far, in order, without waiting.
    std::deque<Event> take();
    // Host side: the client is gone or the host stops; later sends and answers return false and
    // a waiting next() returns nullopt.
    void close();

private:
    bool queue(Event event, bool is_answer);

    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Event> m_events;
    bool m_answered = false;
    bool m_closed = false;
};

// A per-call message channel of the page. Copies send on the same channel.
class Channel {
public:
    Channel(std::shared_ptr<CallState> call, std::int64_t id) : m_call(std::move(call)), m_id(id) {}

    // Appends {"channel":id,"message":message}; false after the call was answered.
    bool send(WireValue message) const { return m_call->send(m_id, std::move(message)); }
    std::int64_t id() const { return m_id; }

private:
    std::shared_ptr<CallState> m_call;
    std::int64_t m_id;
};

// A call's argument object as it came: the text it came in and where the object starts in it (wire.h
// forms it, from a text known to be JSON). A member is found by reading the object's text, and its
// value is parsed only when it is read, so a large argument goes from the text straight into its
// reader's records and members no command reads cost nothing.
class Arguments {
public:
    Arguments() = default;
    Arguments(std::string text, std::size_t object) : m_text(std::move(text)), m_object(object) {}

    // The JSON text of the value under `key` (the last one when the key repeats, as in a parsed
    // object); nullopt when the object has no such member.
    std::optional<std::string_view> find(std::string_view key) const;

private:
    std::string m_text;
    std::size_t m_object = 0;
};

// The arguments of a call whose body was not a JSON object: every argument read fails.
struct RawPayload {
    std::string bytes;
    // Why the body is not an argument object, for the readers' error texts.
    std::string problem;
};

// One call of the page. Cheap to copy; copies share the responder, which answers exactly once.
class Invoke {
public:
    Invoke(std::string command, std::variant<Arguments, RawPayload> arguments, AppHandle app,
           std::shared_ptr<CallState> call);

    // The full name as called ("is_indexed", "fs.read_file").
    const std::string& command() const { return m_inner->command; }
    const AppHandle& app() const { return m_inner->app; }

    // The object of named arguments; nullptr when the body was a raw payload.
    const Arguments* arguments() const { return std::get_if<Arguments>(&m_inner->arguments); }
    const RawPayload* raw_payload() const { return std::get_if<RawPayload>(&m_inner->arguments); }

    // Each answers the call once; false when it was already answered or the client is gone.
    bool resolve(WireValue value) const { return m_inner->call->answer(CallState::Ok{std::move(value)}); }
    bool reject(std::string text) const { return m_inner->call->answer(CallState::Error{std::move(text)}); }
    // Raw bytes instead of NDJSON; only for a call that sent no channel message.
    bool resolve_bytes(std::string bytes) const { return m_inner->call->answer(CallState::Bytes{std::move(bytes)}); }

    // The channel that a {"__channel": <integer>} argument value names; the error is the reader's
    // message (see args.h for the argument-level text).
    Result<Channel> channel(const Json& reference) const;

private:
    struct Inner {
        ~Inner();
        // First, so that it goes last: whoever lets the call go last finds its arguments gone.
        std::shared_ptr<CallState> call;
        std::string command;
        std::variant<Arguments, RawPayload> arguments;
        AppHandle app;
    };
    std::shared_ptr<Inner> m_inner;
};

// The back end's command dispatcher: called on the main-loop thread with every call whose name has
// no dot; true when it took the call (it then answers it, now or from a task), false when it knows
// no such command (the host then answers "command <name> not found").
using Dispatcher = std::function<bool(Invoke)>;

// A plugin handles the calls "<name>.<command>". Plugins are registered on the builder in order;
// initialize runs once on the main-loop thread after the shell exists and before the setup hook;
// handle runs on the main-loop thread like the dispatcher and answers the same way.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual Status<> initialize(const AppHandle&) { return ok_unit; }
    // `command` is the part after "<name>."; false when the plugin has no such command.
    virtual bool handle(std::string_view command, Invoke invoke) = 0;
};

// The host's texts for calls that reach no handler.
std::string command_not_found_text(std::string_view command);
std::string plugin_not_allowed_text(std::string_view command);

} // namespace platform
