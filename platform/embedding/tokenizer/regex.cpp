/*
 * Wraps Oniguruma compilation and searching for tokenizer.json patterns. compile initialises the
 * library once per process, then compiles a pattern as either literal text or a regex with UTF-8
 * encoding. find_all searches repeatedly over the whole text from a moving start, so anchors and
 * lookarounds still see the text around the start, and it steps past repeated empty matches.
 * parse_pattern picks the kind from the JSON key.
 */
#include "platform/embedding/tokenizer/regex.h"

#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/utf8/utf8.h"

#include <oniguruma.h>

#include <mutex>
#include <string>

namespace platform::embedding {

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    // Compile errors carry error info that fills parameters into the message; search errors have
    // none. A negative length yields an empty message.
    int length = info ? onig_error_code_to_str(text, code, info) : onig_error_code_to_str(text, code);
    return std::string(reinterpret_cast<const char*>(text), length > 0 ? static_cast<size_t>(length) : 0);
}

void initialise_once() {
    static std::once_flag once;
    // call_once makes concurrent first compiles initialise the library exactly once.
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

struct RegionFree {
    // The second argument 1 frees the region's arrays as well as the region itself.
    void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

} // namespace

void Regex::Free::operator()(re_pattern_buffer* regex) const { onig_free(regex); }

Result<Regex> Regex::compile(std::string_view pattern, Kind kind) {
    initialise_once();
    auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    OnigRegex regex = nullptr;
    OnigErrorInfo info{};
    // The ASIS syntax treats every pattern character literally, which gives String patterns their
    // exact-text meaning.
    int code = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                        kind == Kind::Literal ? ONIG_SYNTAX_ASIS : ONIG_SYNTAX_DEFAULT, &info);
    if (code != ONIG_NORMAL)
        return Err("invalid regular expression '" + std::string(pattern) + "': " + onig_message(code, &info));
    return Regex(regex);
}

Status<> Regex::find_all(std::string_view text, std::vector<Span>& matches) const {
    std::unique_ptr<OnigRegion, RegionFree> region(onig_region_new());
    auto begin = reinterpret_cast<const OnigUChar*>(text.data());
    auto end = begin + text.size();
    size_t search_from = 0;
    bool matched_before = false;
    size_t last_match_end = 0;
    // search_from may equal text.size(), so an empty match at the very end can still be found;
    // stepping past it ends the loop.
    while (search_from <= text.size()) {
        onig_region_clear(region.get());
        int found = onig_search(m_regex.get(), begin, end, begin + search_from, end, region.get(), ONIG_OPTION_NONE);
        if (found == ONIG_MISMATCH)
            break;
        if (found < 0)
            return Err("regular expression search failed: " + onig_message(found, nullptr));
        auto start = static_cast<size_t>(region->beg[0]);
        auto stop = static_cast<size_t>(region->end[0]);
        // An empty match right where the previous match ended is skipped by one UTF-8 character.
        // For "a*" on "ba": [0,0) is kept, its repeat at 0 is skipped, [1,2) is kept, the empty
        // match at 2 is skipped, and the search stops at 3.
        if (start == stop && matched_before && last_match_end == stop) {
            search_from +=
                search_from < text.size() ? utf8::decode(text, search_from).length : 1;
            continue;
        }
        matches.push_back({start, stop});
        search_from = stop;
        matched_before = true;
        last_match_end = stop;
    }
    return ok_unit;
}

Result<Regex> parse_pattern(const nlohmann::json& json, std::string_view component) {
    if (json.is_object() && json.size() == 1) {
        if (auto it = json.find("String"); it != json.end() && it->is_string())
            return Regex::compile(it->get<std::string>(), Regex::Kind::Literal);
        if (auto it = json.find("Regex"); it != json.end() && it->is_string())
            return Regex::compile(it->get<std::string>(), Regex::Kind::Pattern);
    }
    return Err(json_fields::where(component, "pattern") + " must be {\"String\": text} or {\"Regex\": pattern}");
}

} // namespace platform::embedding
