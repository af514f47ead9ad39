// A per-call channel of the page that carries messages of one record type, each sent as its
// written JSON form. Bodies send records here and never build JSON themselves. Any thread.
#pragma once

#include "platform/ipc/ipc.h"
#include "platform/json/json.h"

namespace app::commands {

// T's JSON description (src/records/records_json.h for ChatEvent) must be visible where send is
// called.
template <class T>
class EventChannel {
public:
    explicit EventChannel(platform::Channel channel) : m_channel(std::move(channel)) {}

    // False once the call was answered or the page went away; the message is then dropped.
    bool send(const T& message) const { return m_channel.send(platform::json::to_value(message)); }

private:
    platform::Channel m_channel;
};

} // namespace app::commands
