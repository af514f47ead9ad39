// The wire form of calls: the parser that moves strings into place reads every text exactly as
// nlohmann's own parser does, and a socket message becomes its call or says what is wrong.
#include "platform/ipc/wire.h"

#include <gtest/gtest.h>

namespace {

using platform::Json;
using platform::RawPayload;
namespace wire = platform::wire;

TEST(Wire, ParseReadsWhatJsonParseReads)
{
    // Compared with ==, which recurses: deep enough to show the builder's stack, no deeper.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    for (const std::string& text : std::vector<std::string>{
             R"({"a":1,"a":2,"b":{"c":[1,2.5,-3,true,null,"s"]}})", R"([{"k":"v"},[],{},[[["x"]]]])", R"("a string \u00e9\n")",
             "18446744073709551615", "-9223372036854775808", "1e400", " {} ", R"({"":""})", deep,
             // Not JSON:
             "", "{", "[1,]", "{} x", "nope", R"({"a" 1})", "\"\xff\"",
         }) {
        Json expected = Json::parse(text, nullptr, false);
        auto parsed = wire::parse(text);
        if (expected.is_discarded()) {
            EXPECT_FALSE(parsed) << text.substr(0, 40);
        } else {
            ASSERT_TRUE(parsed) << text.substr(0, 40);
            EXPECT_EQ(*parsed, expected) << text.substr(0, 40);
        }
    }
}

TEST(Wire, ParseTakesAnyDepthWithoutRecursion)
{
    constexpr std::size_t DEPTH = 200000;
    auto parsed = wire::parse(std::string(DEPTH, '[') + std::string(DEPTH, ']'));
    ASSERT_TRUE(parsed);
    std::size_t depth = 1;
    for (const Json* value = &*parsed; !value->empty(); value = &value->front())
        ++depth;
    EXPECT_EQ(depth, DEPTH);
}

TEST(Wire, ASocketMessageBecomesItsCallOrSaysWhatIsWrong)
{
    struct Case {
        std::string text;
        bool call;
        std::string command;
        std::string problem;
        // Why the arguments are a raw payload, when they are.
        std::string raw = "";
    };
    const std::vector<Case> cases = {
        {R"({"id":7,"cmd":"get_settings","args":{"x":1}})", true, "get_settings", ""},
        {R"({"id":7,"cmd":"get_settings"})", true, "get_settings", ""},
        {R"({"id":7,"args":{}})", true, "", "the call has no command name (\"cmd\")"},
        {R"({"id":7,"cmd":"ask","args":[1]})", true, "ask", "", "the call's args are JSON but not an object"},
        {R"({"id":"7","cmd":"ask"})", false, "", ""},
        {R"({"id":9223372036854775808,"cmd":"ask"})", false, "", ""},
        {R"([7])", false, "", ""},
        {"not json", false, "", ""},
    };
    for (const auto& c : cases) {
        auto call = wire::socket_call(c.text);
        ASSERT_EQ(call.ok(), c.call) << c.text;
        if (!call)
            continue;
        EXPECT_EQ(call->id, 7) << c.text;
        EXPECT_EQ(call->command, c.command) << c.text;
        EXPECT_EQ(call->problem, c.problem) << c.text;
        const auto* raw = std::get_if<RawPayload>(&call->arguments);
        EXPECT_EQ(raw ? raw->problem : "", c.raw) << c.text;
    }
}

} // namespace
