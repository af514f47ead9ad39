/*
 * Implements a call's event queue and its handles. Senders append channel messages and then one
 * answer to the mutex-guarded queue in CallState. The host either blocks on next() or drains with
 * take(). Invoke copies share one Inner, whose destructor queues an error answer when none was
 * given. Arguments::find reads members from the raw argument text through wire::find_member.
 */
#include "platform/ipc/ipc.h"

#include "platform/ipc/wire.h"

#include <fmt/format.h>

namespace platform {

bool CallState::queue(Event event, bool is_answer)
{
    bool was_empty = false;
    {
        std::lock_guard lock(m_mutex);
        // Once an answer is queued or the call is closed, every later event is refused, so the
        // answer stays last and unique.
        if (m_answered || m_closed)
            return false;
        m_answered = is_answer;
        was_empty = m_events.empty();
        m_events.push_back(std::move(event));
    }
    m_changed.notify_all();
    // Runs only when the queue goes from empty to not empty, because one take() collects the whole
    // batch. It runs outside the lock since std::mutex is not recursive and wake may call take().
    if (was_empty && m_wake)
        m_wake();
    return true;
}

bool CallState::send(std::int64_t channel, WireValue message)
{
    return queue(Message{channel, std::move(message)}, false);
}

bool CallState::answer(Answer answer) { return queue(std::move(answer), true); }

std::optional<CallState::Event> CallState::next()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_closed || !m_events.empty(); });
    // Woken with nothing queued means the call was closed.
    if (m_events.empty())
        return std::nullopt;
    auto event = std::move(m_events.front());
    m_events.pop_front();
    // The answer ends the stream, so a later next() returns nullopt instead of blocking.
    if (std::holds_alternative<Answer>(event))
        m_closed = true;
    return event;
}

std::deque<CallState::Event> CallState::take()
{
    std::lock_guard lock(m_mutex);
    std::deque<Event> events;
    events.swap(m_events);
    // An answer can only be the last queued event, so checking back() is enough.
    if (!events.empty() && std::holds_alternative<Answer>(events.back()))
        m_closed = true;
    return events;
}

void CallState::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_events.clear();
    }
    m_changed.notify_all();
}

std::optional<std::string_view> Arguments::find(std::string_view key) const
{
    // A default-constructed Arguments has no text and so no members.
    if (m_text.empty())
        return std::nullopt;
    return wire::find_member(std::string_view(m_text).substr(m_object), key);
}

Invoke::Invoke(std::string command, std::variant<Arguments, RawPayload> arguments, AppHandle app,
               std::shared_ptr<CallState> call)
    // Built in place: a moved-from temporary would answer the call from its destructor.
    : m_inner(new Inner{std::move(call), std::move(command), std::move(arguments), std::move(app)})
{
}

Invoke::Inner::~Inner()
{
    // Does nothing when the call was answered or closed.
    call->answer(CallState::Error{fmt::format("command {} ended without an answer", command)});
}

Result<Channel> Invoke::channel(const Json& reference) const
{
    if (reference.is_object() && reference.size() == 1 && reference.contains("__channel"))
        if (auto id = json::read<std::int64_t>(reference["__channel"]))
            return Channel(m_inner->call, *id);
    return Err{fmt::format("expected a channel reference {{\"__channel\": <integer>}}, got {}", json::text_prefix(reference))};
}

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string plugin_not_allowed_text(std::string_view command)
{
    return fmt::format("command {} not allowed: its plugin is not granted to this window", command);
}

} // namespace platform
