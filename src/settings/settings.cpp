/*
 * Converts Settings to and from store rows. store_rows flattens a record into key and text pairs.
 * apply_stored_row writes one row back onto a record, so fields whose key has no row keep whatever
 * the record held before. Malformed stored values never fail the load: top_k falls back to the
 * default, and configured reads as false unless the text is exactly "true".
 */
#include "src/settings/settings.h"

#include <charconv>

namespace settings {

namespace {

// Not constexpr: a Settings holds strings, which clang 14 cannot make in a constant expression.
const int64_t DEFAULT_TOP_K = Settings{}.top_k;

int64_t parse_top_k(std::string_view text)
{
    // from_chars takes a minus sign but no plus sign, so the sign is checked here.
    std::string_view digits = text;
    // Only one leading sign is stripped for the digit check, so "+-5" or "--5" leaves a sign among
    // the digits and falls back to the default.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return DEFAULT_TOP_K;
    for (char c : digits)
        if (c < '0' || c > '9')
            return DEFAULT_TOP_K;
    // The digits are known good here; the plus sign is dropped because from_chars rejects it, so
    // "+7" parses as 7 while "-3" keeps its minus and parses as -3.
    if (text.front() == '+')
        text.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond the int64_t range, such as a 20-digit number, sets result_out_of_range and
    // falls back to the default of 6.
    if (error != std::errc() || end != text.data() + text.size())
        return DEFAULT_TOP_K;
    return value;
}

// An optional field saved empty (the user cleared it) reads as not set.
std::optional<std::string> optional_text(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

} // namespace

Settings default_settings()
{
    return Settings{};
}

std::vector<std::pair<std::string_view, std::string>> store_rows(const Settings& settings)
{
    // std::to_string writes a negative top_k with a minus sign and never a plus, which is the form
    // parse_top_k reads back.
    std::vector<std::pair<std::string_view, std::string>> rows = {
        {KEY_CHAT_BASE_URL, settings.chat_base_url},
        {KEY_CHAT_MODEL, settings.chat_model},
        {KEY_EMBED_BACKEND, settings.embed_backend},
        {KEY_EMBED_MODEL, settings.embed_model},
        {KEY_TOP_K, std::to_string(settings.top_k)},
        {KEY_PERSONA, settings.persona},
        {KEY_CONFIGURED, settings.configured ? "true" : "false"},
        {KEY_LOG_LEVEL, settings.log_level},
    };
    if (settings.embed_base_url)
        rows.emplace_back(KEY_EMBED_BASE_URL, *settings.embed_base_url);
    if (settings.embed_model_remote)
        rows.emplace_back(KEY_EMBED_MODEL_REMOTE, *settings.embed_model_remote);
    return rows;
}

void apply_stored_row(Settings& settings, std::string_view key, std::string_view value)
{
    // Keys are compared in turn against the constants; an unmatched key falls through every branch
    // and leaves the record untouched.
    if (key == KEY_CHAT_BASE_URL)
        settings.chat_base_url = value;
    else if (key == KEY_CHAT_MODEL)
        settings.chat_model = value;
    else if (key == KEY_EMBED_BACKEND)
        settings.embed_backend = value;
    else if (key == KEY_EMBED_MODEL)
        settings.embed_model = value;
    else if (key == KEY_EMBED_BASE_URL)
        settings.embed_base_url = optional_text(value);
    else if (key == KEY_EMBED_MODEL_REMOTE)
        settings.embed_model_remote = optional_text(value);
    else if (key == KEY_TOP_K)
        settings.top_k = parse_top_k(value);
    else if (key == KEY_PERSONA)
        settings.persona = value;
    else if (key == KEY_CONFIGURED)
        settings.configured = value == "true";
    else if (key == KEY_LOG_LEVEL)
        settings.log_level = value;
}

} // namespace settings
