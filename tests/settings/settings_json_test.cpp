/*
 * Checks how Settings is turned into JSON and read back through platform::json. The defaults must
 * be written member by member in declared order. A table of inputs, as objects or as positional
 * arrays, is each read and then written again, or turned into the reader's error text.
 * settings_object builds a full object with one member replaced or dropped, so each case changes
 * only one thing. Text with a repeated member is read on its own through read_text, since parsing
 * it first merges the repeats.
 */
#include "src/settings/settings.h"

#include <gtest/gtest.h>

namespace {

using settings::Settings;

constexpr const char* DEFAULTS_JSON =
    R"({"chatBaseUrl":"https://api.openai.com/v1","chatModel":"gpt-4o-mini","embedBackend":"local",)"
    R"("embedModel":"nomic-embed-text-v1.5","embedBaseUrl":null,"embedModelRemote":null,"topK":6,)"
    R"("persona":"Explain simply","configured":false,"logLevel":"info"})";

// A complete object with the given member text spliced in at the end (a later member wins in a
// parsed value) and the named members removed.
std::string settings_object(std::string_view extra = "", std::initializer_list<const char*> without = {})
{
    // Every base member differs from the defaults, so a member that is read wrongly shows up in
    // the written result.
    auto object = nlohmann::json::parse(R"({"chatBaseUrl":"http://h/v1","chatModel":"m","embedBackend":"remote",
        "embedModel":"e","embedBaseUrl":"http://e","embedModelRemote":"r","topK":3,"persona":"p",
        "configured":true,"logLevel":"DEBUG"})");
    for (const char* name : without)
        object.erase(name);
    std::string text = object.dump();
    // text.size() - 1 is the closing brace, so the extra text lands after the last member behind a
    // comma; parsing that text then keeps the later of two same-named members, which is how an
    // extra member overrides a base one.
    if (!extra.empty())
        text.insert(text.size() - 1, std::string(",") + std::string(extra));
    return text;
}

std::string read_outcome(const std::string& json)
{
    // Parsing first means repeated members are already merged before the reader sees them.
    auto value = platform::json::read<Settings>(nlohmann::json::parse(json));
    // A successful read is written back, so the expected text shows every member after the read,
    // with absent optionals written as null.
    return value.ok() ? platform::json::write(value.value()) : "error: " + value.error();
}

TEST(SettingsJson, DefaultsAreWrittenInDeclaredOrderWithNullOptionals)
{
    // The defaults must equal a default-constructed Settings.
    EXPECT_EQ(settings::default_settings(), Settings{});
    EXPECT_EQ(platform::json::write(settings::default_settings()), DEFAULTS_JSON);
}

TEST(SettingsJson, ReadCases)
{
    // This is what the settings_object() base writes back: the same values, in declared order.
    const std::string full =
        R"({"chatBaseUrl":"http://h/v1","chatModel":"m","embedBackend":"remote","embedModel":"e",)"
        R"("embedBaseUrl":"http://e","embedModelRemote":"r","topK":3,"persona":"p","configured":true,"logLevel":"DEBUG"})";
    struct Case { const char* name; std::string input; std::string expected; };
    // The cases cover several rules. Arrays must have exactly ten elements in declared order.
    // Required members may be neither missing nor null. An absent optional is written back as
    // null. A snake-case name is unknown and ignored, so topK counts as missing. topK must be an
    // integer in the i64 range: 9223372036854775808 is one above its maximum and is refused, and
    // 18446744073709551616 does not fit u64 either, so it arrives as a floating point number.
    const Case cases[] = {
        {"object", settings_object(), full},
        {"array of ten", R"(["http://h/v1","m","remote","e","http://e","r",3,"p",true,"DEBUG"])", full},
        {"array with null optionals", R"(["a","b","c","d",null,null,-1,"p",false,"x"])",
         R"({"chatBaseUrl":"a","chatModel":"b","embedBackend":"c","embedModel":"d","embedBaseUrl":null,)"
         R"("embedModelRemote":null,"topK":-1,"persona":"p","configured":false,"logLevel":"x"})"},
        {"array of nine", R"(["a","b","c","d",null,null,6,"p",false])",
         "error: invalid length 9, expected struct Settings with 10 elements"},
        {"array of eleven", R"(["a","b","c","d",null,null,6,"p",false,"x",1])",
         "error: invalid length 11, expected fewer elements in array"},
        {"not an object", R"("settings")", R"(error: invalid type: string "settings", expected struct Settings)"},
        {"empty object", "{}", "error: missing field `chatBaseUrl`"},
        {"without logLevel", settings_object("", {"logLevel"}), "error: missing field `logLevel`"},
        {"without embedModelRemote", settings_object("", {"embedModelRemote"}),
         R"({"chatBaseUrl":"http://h/v1","chatModel":"m","embedBackend":"remote","embedModel":"e",)"
         R"("embedBaseUrl":"http://e","embedModelRemote":null,"topK":3,"persona":"p","configured":true,"logLevel":"DEBUG"})"},
        {"snake case member ignored", settings_object(R"("top_k":9)", {"topK"}), "error: missing field `topK`"},
        {"topK negative", settings_object(R"("topK":-9223372036854775808)"),
         std::string(full).replace(full.find("\"topK\":3"), 8, "\"topK\":-9223372036854775808")},
        {"topK fraction", settings_object(R"("topK":6.5)"), "error: invalid type: floating point `6.5`, expected i64"},
        {"topK as string", settings_object(R"("topK":"6")"), R"(error: invalid type: string "6", expected i64)"},
        {"topK above i64", settings_object(R"("topK":9223372036854775808)"),
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {"topK above u64", settings_object(R"("topK":18446744073709551616)"),
         "error: invalid type: floating point `18446744073709552000.0`, expected i64"},
        {"configured as number", settings_object(R"("configured":1)"), "error: invalid type: integer `1`, expected a boolean"},
        {"required string null", settings_object(R"("chatModel":null)"), "error: invalid type: null, expected a string"},
        {"optional string of wrong type", settings_object(R"("embedBaseUrl":false)"),
         "error: invalid type: boolean `false`, expected a string"},
    };
    // c.name labels the failing case in the output.
    for (const Case& c : cases)
        EXPECT_EQ(read_outcome(c.input), c.expected) << c.name;
}

TEST(SettingsJson, RepeatedMemberInTextIsRejected)
{
    // read_text gets the raw text, so the repeated persona member reaches the reader instead of
    // being merged by an earlier parse.
    auto value = platform::json::read_text<Settings>(settings_object(R"("persona":"again")"));
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), "duplicate field `persona`");
}

} // namespace
