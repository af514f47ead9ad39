// A call's life: messages in order, exactly one answer, nothing after it, and an answer even when
// every holder of the call dropped it unanswered.
#include "platform/ipc/ipc.h"

#include <gtest/gtest.h>

using platform::CallState;
using platform::Json;

namespace {

// Turns what next() hands back into one line of text, so each test can compare a whole step as a
// string. An empty optional is the end of the call. A message shows its channel number and its
// JSON dump. An answer shows as "ok" with the value's dump, "error" with its text, or "bytes" with
// the raw bytes.
std::string describe(const std::optional<CallState::Event>& event)
{
    if (!event)
        return "end";
    if (const auto* message = std::get_if<CallState::Message>(&*event))
        return "message " + std::to_string(message->channel) + " " + message->message.dump();
    // Past the message case the event must hold an Answer; std::get throws bad_variant_access if
    // it does not.
    const auto& answer = std::get<CallState::Answer>(*event);
    if (const auto* ok = std::get_if<CallState::Ok>(&answer))
        return "ok " + ok->value.dump();
    if (const auto* error = std::get_if<CallState::Error>(&answer))
        return "error " + error->text;
    // Bytes is the last alternative handled; std::get throws if the answer holds anything else.
    return "bytes " + std::get<CallState::Bytes>(answer).bytes;
}

// Each Invoke gets a fresh AppHandle over an AppCore built from a default AppContext.
platform::AppHandle app() { return platform::AppHandle(std::make_shared<platform::AppCore>(platform::AppContext{})); }

TEST(CallState, AnswersOnceAndDropsWhatComesAfter)
{
    auto call = std::make_shared<CallState>();
    // The Invoke and the Channel share one CallState, which the test reads from directly with
    // next().
    platform::Invoke invoke("ask", platform::Arguments(), app(), call);
    // The channel number 3 is what describe prints after "message".
    platform::Channel channel(call, 3);
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    EXPECT_TRUE(invoke.resolve("first"));
    // The first answer wins: this reject comes after resolve, so it returns false and is never
    // queued.
    EXPECT_FALSE(invoke.reject("second"));
    // Once the call is answered, sends are refused as well.
    EXPECT_FALSE(channel.send(3));
    // next() gives the messages in the order they were sent, then the answer, then the end.
    EXPECT_EQ(describe(call->next()), "message 3 1");
    EXPECT_EQ(describe(call->next()), "message 3 2");
    EXPECT_EQ(describe(call->next()), "ok \"first\"");
    EXPECT_EQ(describe(call->next()), "end");
}

TEST(CallState, DroppedUnansweredCallIsAnsweredWithAnError)
{
    auto call = std::make_shared<CallState>();
    {
        platform::Invoke invoke("ask", platform::Arguments(), app(), call);
        // The copy holds the same call. The answer has to wait until both the original and the
        // copy leave this block.
        platform::Invoke copy = invoke;
    }
    // The error names the command, "ask", that was given to the Invoke.
    EXPECT_EQ(describe(call->next()), "error command ask ended without an answer");
}

TEST(CallState, ClosedCallTakesNothing)
{
    auto call = std::make_shared<CallState>();
    platform::Invoke invoke("ask", platform::Arguments(), app(), call);
    // Closing comes before any answer, while the Invoke is still alive.
    call->close();
    // A channel opened after the close is refused at once.
    EXPECT_FALSE(platform::Channel(call, 1).send(1));
    EXPECT_FALSE(invoke.resolve(1));
    // A closed call gives the end straight away, with no error answer, even though the Invoke has
    // not yet been dropped.
    EXPECT_EQ(describe(call->next()), "end");
}

} // namespace
