// The regular expressions of tokenizer.json (Replace and Split patterns), compiled by Oniguruma with
// its default syntax and UTF-8, as the reference library does. Searching is safe from any thread.
#pragma once

#include "platform/base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>
#include <vector>

struct re_pattern_buffer;

namespace platform::embedding {

// A byte range [start, end) of a text.
struct Span {
    size_t start;
    size_t end;
};

class Regex {
public:
    // A "String" pattern of tokenizer.json matches its text literally; a "Regex" one is a pattern.
    enum class Kind { Literal, Pattern };

    static Result<Regex> compile(std::string_view pattern, Kind kind);

    // Appends every match in order. After an empty match that ends where the previous match
    // ended, the search moves on by one character, so iteration always ends.
    Status<> find_all(std::string_view text, std::vector<Span>& matches) const;

private:
    struct Free {
        void operator()(re_pattern_buffer* regex) const;
    };
    explicit Regex(re_pattern_buffer* regex) : m_regex(regex) {}

    std::unique_ptr<re_pattern_buffer, Free> m_regex;
};

// A pattern field of a component: {"String": text} or {"Regex": pattern}.
Result<Regex> parse_pattern(const nlohmann::json& json, std::string_view component);

} // namespace platform::embedding
