// The wire form of calls: the parser reads every text exactly as nlohmann's own parser does, long
// literals decoded by the host included, and holds each long string in a string of its own size;
// a call's arguments and a list give each member and element as that parser reads it; a socket
// message becomes its call or says what is wrong.
#include "platform/ipc/wire.h"

#include <gtest/gtest.h>

#include <functional>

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

TEST(Wire, LongLiteralsReadAsJsonParseReadsThem)
{
    // Each case's "L" stands for a literal's first bytes, long enough to be decoded by the host.
    const std::string pad(wire::LONG_STRING_BYTES, 'x');
    const std::vector<std::string> cases = {
        R"("L\"\\\/\b\f\n\r\t end")",
        R"("L \u00e9 \u0000 \uD83D\uDE00 \ud83d\ude00")",
        "\"L \xc3\xa9 \xf0\x9f\x98\x80\"",
        R"({"L":1,"k":"L"})",
        R"({"L":1,"L":2})",
        R"(["L","short","L",{"a":["L"]}])",
        R"(["L\\","L\\\"",""])",
        R"({"x":1.5e3,"L":[true,null,"L"]})",
        // Not JSON:
        R"("L \uD83D")",
        R"("L \uD83D\u0041")",
        R"("L \uDE00")",
        R"("L \uD83Dx")",
        R"("L \u12")",
        R"("L \u12G4")",
        R"("L \x")",
        "\"L \xff\"",
        "\"L \xed\xa0\x80\"",
        "\"L \xc0\xaf\"",
        "\"L \xc3\"",
        "\"L \x01\"",
        "\"L \n\"",
        R"(["L)",
        R"(["L\"])",
        R"({"a" "L"})",
        R"(1"L")",
        R"("L" x)",
        R"(["L",])",
    };
    for (std::string text : cases) {
        for (std::size_t at = text.find('L'); at != std::string::npos; at = text.find('L', at + pad.size()))
            text.replace(at, 1, pad);
        const Json expected = Json::parse(text, nullptr, false);
        // The default threshold, and every literal through the host's decoder.
        for (std::size_t long_string_bytes : {wire::LONG_STRING_BYTES, std::size_t(1)}) {
            const auto parsed = wire::parse(text, long_string_bytes);
            const std::string shown = text.substr(0, 8) + "…" + text.substr(wire::LONG_STRING_BYTES + 1, 24);
            if (expected.is_discarded()) {
                EXPECT_FALSE(parsed) << shown;
            } else {
                ASSERT_TRUE(parsed) << shown;
                EXPECT_EQ(*parsed, expected) << shown;
            }
        }
    }
}

TEST(Wire, ALongStringIsHeldInAStringOfItsOwnSize)
{
    // Sizes just past a power of two, where a buffer grown by doubling has the most to spare.
    const std::string value((1 << 20) + 1, 'v');
    const std::string key((1 << 17) + 1, 'k');
    auto parsed = wire::parse("{\"" + key + "\":[\"" + value + "\"],\"" + value + "\":\"" + key + "\"}");
    ASSERT_TRUE(parsed);
    const auto& object = parsed->get_ref<const Json::object_t&>();
    ASSERT_EQ(object.size(), 2u);
    for (const auto& [name, member] : object) {
        EXPECT_EQ(name.capacity(), name.size());
        const auto& text = member.is_array() ? member.front().get_ref<const std::string&>() : member.get_ref<const std::string&>();
        EXPECT_EQ(text.capacity(), text.size());
    }
    EXPECT_EQ((*parsed)[key], Json::array({value}));
    EXPECT_EQ((*parsed)[value], key);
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

// Each member's value as the arguments give its text, parsed; and each element of a list.
Json members_read(const platform::Arguments& arguments, const Json& expected)
{
    Json read = Json::object();
    for (const auto& [key, value] : expected.items())
        if (auto text = arguments.find(key))
            read[key] = wire::parse(*text).value_or(Json("not JSON: " + std::string(*text)));
    return read;
}

Json elements_read(std::string_view text)
{
    Json read = Json::array();
    if (!wire::for_each_element(text, [&](std::string_view element) {
            read.push_back(wire::parse(element).value_or(Json("not JSON: " + std::string(element))));
            return true;
        }))
        return "not a list";
    return read;
}

TEST(Wire, ArgumentsGiveEachMemberAsJsonParseReadsIt)
{
    const std::string long_value = "\"" + std::string(wire::LONG_STRING_BYTES, 'v') + "\\\"\"";
    const std::vector<std::string> objects = {
        R"({})", R"( { } )", R"({"a":1,"b":"x","c":null,"d":true,"e":-2.5e3})",
        R"({"a":1,"a":{"b":2},"a":[3]})", R"({"a\"b":"c\\","k\u00e9\n":"}{][,:"})",
        R"({"n":{"m":[{"}":"]"},[[]],"\\"]},"z":0})", "\xEF\xBB\xBF{\"bom\":1}", " \t\r\n{\n\"a\" :\t[ 1 , 2 ] ,\r\"b\": 3\n}\n",
        "{\"" + std::string(wire::LONG_STRING_BYTES, 'k') + "\":" + long_value + ",\"s\":[" + long_value + "]}",
    };
    for (const auto& text : objects) {
        const Json expected = Json::parse(text);
        auto received = wire::post_arguments(std::string(text));
        const auto* arguments = std::get_if<platform::Arguments>(&received);
        ASSERT_TRUE(arguments) << text.substr(0, 40);
        EXPECT_EQ(members_read(*arguments, expected), expected) << text.substr(0, 40);
        EXPECT_FALSE(arguments->find("absent"));
    }
    for (const auto& [text, problem] : std::vector<std::pair<std::string, std::string>>{
             {"", "the request body is not JSON"}, {R"({"a":1)", "the request body is not JSON"},
             {R"({"a":1} {})", "the request body is not JSON"}, {"[{}]", "the request body is JSON but not an object"},
             {R"("{}")", "the request body is JSON but not an object"}, {"1", "the request body is JSON but not an object"}}) {
        auto received = wire::post_arguments(std::string(text));
        const auto* raw = std::get_if<RawPayload>(&received);
        ASSERT_TRUE(raw) << text;
        EXPECT_EQ(raw->bytes, text);
        EXPECT_EQ(raw->problem, problem);
    }
}

TEST(Wire, AListGivesEachElementAsJsonParseReadsIt)
{
    for (std::string_view text : {R"([])", R"([ ])", R"([1,"a",null,[2,[3]],{"k":"]"},-0.5])", R"([ "\"]" , {"a":[]} ])", R"([[],[[]],{}])"})
        EXPECT_EQ(elements_read(text), Json::parse(text)) << text;
    for (std::string_view text : {R"({"a":[1]})", R"("[1]")", "1", "null"})
        EXPECT_EQ(elements_read(text), "not a list") << text;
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
        // The text of the argument "x", when the arguments are an object.
        std::string x = "absent";
    };
    const std::vector<Case> cases = {
        {R"({"id":7,"cmd":"get_settings","args":{"x":1}})", true, "get_settings", "", "", "1"},
        {R"({"args":{"x":[2]},"cmd":"get_settings","id":7,"args":{"x":{"y":3}}})", true, "get_settings", "", "", R"({"y":3})"},
        {R"({"id":7,"cmd":"get_settings"})", true, "get_settings", ""},
        {R"({"id":7,"args":{}})", true, "", "the call has no command name (\"cmd\")"},
        {R"({"id":7,"cmd":"ask","args":[1]})", true, "ask", "", "the call's args are JSON but not an object"},
        {R"({"id":1,"cmd":"x","id":7,"cmd":"get\u005fsettings"})", true, "get_settings", ""},
        {R"({"id":7,"cmd":["get_settings"]})", true, "", "the call has no command name (\"cmd\")"},
        {R"({"id":"7","cmd":"ask"})", false, "", ""},
        {R"({"id":[7],"cmd":"ask"})", false, "", ""},
        {R"({"id":7.0,"cmd":"ask"})", false, "", ""},
        {R"({"id":9223372036854775808,"cmd":"ask"})", false, "", ""},
        {R"([7])", false, "", ""},
        {"not json", false, "", ""},
    };
    for (const auto& c : cases) {
        auto call = wire::socket_call(std::string(c.text));
        ASSERT_EQ(call.ok(), c.call) << c.text;
        if (!call)
            continue;
        EXPECT_EQ(call->id, 7) << c.text;
        EXPECT_EQ(call->command, c.command) << c.text;
        EXPECT_EQ(call->problem, c.problem) << c.text;
        const auto* raw = std::get_if<RawPayload>(&call->arguments);
        EXPECT_EQ(raw ? raw->problem : "", c.raw) << c.text;
        if (const auto* arguments = std::get_if<platform::Arguments>(&call->arguments)) {
            EXPECT_EQ(arguments->find("x").value_or("absent"), c.x) << c.text;
        }
    }
}

// A value nested `levels` deep in arrays around `inner`.
std::string nested(std::size_t levels, std::string_view inner)
{
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Objects nested `levels` deep, the innermost empty.
std::string nested_objects(std::size_t levels)
{
    std::string text;
    for (std::size_t i = 1; i < levels; ++i)
        text += R"({"a":)";
    return text + "{}" + std::string(levels - 1, '}');
}

TEST(Wire, ATextNestingPastTheLimitIsRefusedWhereverItNests)
{
    // Each case nests exactly `depth` levels, the call's own object counted.
    struct Case {
        std::string where;
        std::function<std::string(std::size_t depth)> text;
        // What a text at the limit is (one past it is always refused).
        std::string at_limit;
    };
    const std::vector<Case> cases = {
        {"id", [](std::size_t depth) { return R"({"id":)" + nested(depth - 1, "7") + R"(,"cmd":"c"})"; }, "no id"},
        {"cmd", [](std::size_t depth) { return R"({"id":7,"cmd":)" + nested(depth - 1, R"("c")") + "}"; }, "no command"},
        {"args", [](std::size_t depth) { return R"({"id":7,"cmd":"c","args":)" + nested_objects(depth - 1) + "}"; }, "arguments"},
        {"an argument", [](std::size_t depth) { return R"({"id":7,"cmd":"c","args":{"x":)" + nested(depth - 2, "1") + "}}"; }, "arguments"},
    };
    const std::string too_deep = "the call nests deeper than 128 levels";
    for (const auto& c : cases) {
        const std::string at_limit = c.text(wire::MAX_DEPTH);
        ASSERT_TRUE(Json::accept(at_limit)) << c.where;
        auto call = wire::socket_call(std::string(at_limit));
        if (c.at_limit == "no id") {
            ASSERT_FALSE(call) << c.where;
            EXPECT_NE(call.error(), too_deep) << c.where;
        } else {
            ASSERT_TRUE(call) << c.where;
            EXPECT_EQ(call->problem.empty(), c.at_limit == "arguments") << c.where;
            EXPECT_TRUE(std::holds_alternative<platform::Arguments>(call->arguments)) << c.where;
        }
        for (std::size_t depth : {wire::MAX_DEPTH + 1, wire::MAX_DEPTH + 1000}) {
            auto refused = wire::socket_call(c.text(depth));
            ASSERT_FALSE(refused) << c.where << " at " << depth;
            EXPECT_EQ(refused.error(), too_deep) << c.where << " at " << depth;
        }
    }

    // A body is the arguments at the limit, and a raw payload that says why past it.
    for (const auto& [depth, problem] : std::vector<std::pair<std::size_t, std::string>>{
             {wire::MAX_DEPTH, ""}, {wire::MAX_DEPTH + 1, "the request body nests deeper than 128 levels"}}) {
        auto received = wire::post_arguments(R"({"x":)" + nested(depth - 1, "1") + "}");
        const auto* raw = std::get_if<RawPayload>(&received);
        EXPECT_EQ(raw ? raw->problem : "", problem) << depth;
        if (const auto* arguments = std::get_if<platform::Arguments>(&received)) {
            EXPECT_EQ(arguments->find("x"), nested(depth - 1, "1"));
        }
    }
    // Refused at the first level past the limit, before the rest is read: however deep, and
    // whatever follows.
    auto unclosed = wire::post_arguments(R"({"x":)" + std::string(1 << 20, '['));
    EXPECT_EQ(std::get<RawPayload>(unclosed).problem, "the request body nests deeper than 128 levels");
}

} // namespace
