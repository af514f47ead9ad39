// The typed side of the call layer for command bodies: a value's written JSON form as a call
// carries it, and a channel that takes one record type. Bodies send records here and never build
// JSON themselves. Any thread.
#pragma once

#include "platform/ipc/ipc.h"
#include "platform/json/json.h"

namespace app::commands {

// The written form of `value` (platform/json: floats in their shortest 32-bit form, an absent
// optional as null) as the call layer's JSON value. The call layer keeps object members sorted
// by name, not in declared order.
template <class T>
platform::Json to_wire(const T& value)
{
    // The written text is always valid JSON, so parsing it back cannot fail.
    return platform::Json::parse(platform::json::write(value), nullptr, false);
}

// A per-call channel of the page that carries messages of type T, each as its written JSON form.
// T's JSON description (src/records/records_json.h for ChatEvent) must be visible where send is
// called.
template <class T>
class EventChannel {
public:
    explicit EventChannel(platform::Channel channel) : m_channel(std::move(channel)) {}

    // False once the call was answered or the page went away; the message is then dropped.
    bool send(const T& message) const { return m_channel.send(to_wire(message)); }

private:
    platform::Channel m_channel;
};

} // namespace app::commands
