// The argument readers: which JSON forms each kind takes, and the invalid-argument texts that name
// the argument and the command.
#include "platform/ipc/args.h"
#include "platform/ipc/wire.h"

#include <gtest/gtest.h>

#include <limits>

using platform::Json;

namespace {

// An empty type used only as the key for state registered with manage and fetched with read_state.
struct Db {};

// Each test builds calls named is_indexed that share the one app handle m_app, each with a fresh
// CallState.
class Args : public ::testing::Test {
protected:
    // A call as the host receives it: its arguments as text.
    platform::Invoke invoke(std::string text)
    {
        return platform::Invoke("is_indexed", platform::wire::post_arguments(std::move(text)), m_app, std::make_shared<platform::CallState>());
    }
    // The Json form is dumped to text and sent through the same path as raw text, so both forms
    // meet the same parsing.
    platform::Invoke invoke(const Json& arguments) { return invoke(arguments.dump()); }
    // A RawPayload with a problem text stands for arguments that could not be read as JSON. The
    // RawPayloadFailsEveryRead test shows every reader then reports that problem.
    platform::Invoke raw(std::string problem)
    {
        return platform::Invoke("is_indexed", platform::RawPayload{"xyz", std::move(problem)}, m_app, std::make_shared<platform::CallState>());
    }

    // Shared by every call in a test, so state registered with manage is visible to read_state on
    // those calls.
    platform::AppHandle m_app{std::make_shared<platform::AppCore>(platform::AppContext{})};
};

// Renders a Result as one comparable string: "error: " plus the text, "value: " plus the value, or
// "no value" for an empty optional. Numbers go through std::to_string.
template <class T>
std::string outcome(const platform::Result<T>& result)
{
    if (!result)
        return "error: " + result.error();
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return result.value() ? "value: " + *result.value() : "no value";
    else if constexpr (std::is_same_v<T, std::string>)
        return "value: " + result.value();
    else
        return "value: " + std::to_string(result.value());
}

// "error: " is 7 characters, so PREFIX.substr(7) is the bare error text for checks that compare
// result.error() directly.
const std::string PREFIX = "error: invalid args `x` for command `is_indexed`: ";

TEST_F(Args, StringKinds)
{
    struct Case {
        Json arguments;
        std::string string;
        std::string optional;
    };
    // For the optional reader a missing key and null both give no value, while a value of the
    // wrong type still fails.
    const std::vector<Case> cases = {
        {{{"x", "abc"}}, "value: abc", "value: abc"},
        {Json::object(), PREFIX + "missing required key x", "no value"},
        {{{"x", nullptr}}, PREFIX + "invalid type: null, expected a string", "no value"},
        {{{"x", 5}}, PREFIX + "invalid type: integer `5`, expected a string", PREFIX + "invalid type: integer `5`, expected a string"},
        {{{"x", Json::array()}}, PREFIX + "invalid type: sequence, expected a string", PREFIX + "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(platform::read_string(invoke(c.arguments), "x")), c.string) << c.arguments;
        EXPECT_EQ(outcome(platform::read_optional_string(invoke(c.arguments), "x")), c.optional) << c.arguments;
    }
}

TEST_F(Args, UnsignedKinds)
{
    struct Case {
        std::string json;
        std::string u32;
        std::string u64;
    };
    // u32 takes 0 to 4294967295; 4294967296 and 2^64−1 fit only u64. -1 fails both, 5.0 is refused
    // as floating point even though it is whole, and a 300-character string is quoted as its first
    // 100 characters followed by an ellipsis.
    const std::vector<Case> cases = {
        {"0", "value: 0", "value: 0"},
        {"4294967295", "value: 4294967295", "value: 4294967295"},
        {"4294967296", PREFIX + "invalid value: integer `4294967296`, expected u32", "value: 4294967296"},
        {"18446744073709551615", PREFIX + "invalid value: integer `18446744073709551615`, expected u32", "value: 18446744073709551615"},
        {"-1", PREFIX + "invalid value: integer `-1`, expected u32", PREFIX + "invalid value: integer `-1`, expected u64"},
        {"5.0", PREFIX + "invalid type: floating point `5.0`, expected u32", PREFIX + "invalid type: floating point `5.0`, expected u64"},
        {"\"5\"", PREFIX + "invalid type: string \"5\", expected u32", PREFIX + "invalid type: string \"5\", expected u64"},
        {"true", PREFIX + "invalid type: boolean `true`, expected u32", PREFIX + "invalid type: boolean `true`, expected u64"},
        {"\"" + std::string(300, 'x') + "\"", PREFIX + "invalid type: string \"" + std::string(100, 'x') + "\u2026\", expected u32",
         PREFIX + "invalid type: string \"" + std::string(100, 'x') + "\u2026\", expected u64"},
    };
    for (const auto& c : cases) {
        // The text is parsed first, so 18446744073709551615 must survive parsing as an unsigned
        // value to reach read_u64.
        Json arguments = {{"x", Json::parse(c.json)}};
        EXPECT_EQ(outcome(platform::read_u32(invoke(arguments), "x")), c.u32) << c.json;
        EXPECT_EQ(outcome(platform::read_u64(invoke(arguments), "x")), c.u64) << c.json;
    }
}

TEST_F(Args, ChannelReference)
{
    auto channel = platform::read_channel(invoke({{"x", {{"__channel", 42}}}}), "x");
    ASSERT_TRUE(channel.ok());
    EXPECT_EQ(channel->id(), 42);
    // A bare number, a string id, a fractional id, and an extra key beside __channel are all
    // refused.
    for (Json bad : {Json(42), Json{{"__channel", "42"}}, Json{{"__channel", 4.5}}, Json{{"__channel", 1}, {"extra", 2}}}) {
        auto result = platform::read_channel(invoke({{"x", bad}}), "x");
        ASSERT_FALSE(result.ok()) << bad;
        // Only the start is compared; the tail quotes the bad value, which the cases below check
        // exactly.
        EXPECT_TRUE(result.error().starts_with(PREFIX.substr(7) + "expected a channel reference")) << result.error();
    }
    // A bad value is quoted by a bounded prefix of its text, however long it is or as deep as a
    // call may nest (sent as text, as writing a deep value would recurse).
    struct Case {
        std::string json;
        std::string quoted;
    };
    // The quoted text is cut to 100 characters and then marked with an ellipsis. For the long
    // string that is the opening quote plus 99 'a'; for the long key it is {" plus 98 'k'.
    const std::vector<Case> cases = {
        {"{\"__channel\":\"42\"}", "{\"__channel\":\"42\"}"},
        {"\"" + std::string(300, 'a') + "\"", "\"" + std::string(99, 'a') + "\u2026"},
        {std::string(platform::wire::MAX_DEPTH - 1, '[') + std::string(platform::wire::MAX_DEPTH - 1, ']'), std::string(100, '[') + "\u2026"},
        {"{\"" + std::string(300, 'k') + "\":1}", "{\"" + std::string(98, 'k') + "\u2026"},
    };
    for (const auto& c : cases) {
        // Built as text, so the deeply nested case never exists as a Json value in the test.
        auto result = platform::read_channel(invoke("{\"x\":" + c.json + "}"), "x");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), PREFIX.substr(7) + "expected a channel reference {\"__channel\": <integer>}, got " + c.quoted);
    }
}

TEST_F(Args, RawPayloadFailsEveryRead)
{
    auto call = raw("the request body is not JSON");
    const std::string expected = PREFIX.substr(7) + "the arguments are not a JSON object: the request body is not JSON";
    // Every reader, even the optional one, fails with the same wrapped problem.
    EXPECT_EQ(platform::read_string(call, "x").error(), expected);
    EXPECT_EQ(platform::read_optional_string(call, "x").error(), expected);
    EXPECT_EQ(platform::read_u64(call, "x").error(), expected);
}

TEST_F(Args, RecordReaderErrorsAreWrapped)
{
    // A custom reader that returns an array's length and otherwise fails with its own text.
    platform::ValueReader<int> reader = [](const Json& value) -> platform::Result<int> {
        if (!value.is_array())
            return platform::Err{std::string("invalid type: expected a sequence")};
        return static_cast<int>(value.size());
    };
    EXPECT_EQ(platform::read_arg(invoke({{"x", {1, 2, 3}}}), "x", reader).value(), 3);
    // The reader's own error gets the same argument and command prefix as the built-in readers.
    EXPECT_EQ(platform::read_arg(invoke({{"x", 1}}), "x", reader).error(), PREFIX.substr(7) + "invalid type: expected a sequence");
    // The missing key is reported before the reader is called, in the built-in wording.
    EXPECT_EQ(platform::read_arg(invoke(Json::object()), "x", reader).error(), PREFIX.substr(7) + "missing required key x");
}

TEST_F(Args, StateNotManagedUntilRegistered)
{
    auto call = invoke(Json::object());
    EXPECT_EQ(platform::read_state<Db>(call, "state").error(), "state not managed for field `state` on command `is_indexed`");
    auto first = std::make_shared<Db>();
    EXPECT_TRUE(m_app.manage(first));
    // A second manage for the same type returns false and leaves the first value in place.
    EXPECT_FALSE(m_app.manage(std::make_shared<Db>())) << "the first registration wins";
    EXPECT_EQ(platform::read_state<Db>(call, "state").value(), first);
}

} // namespace
