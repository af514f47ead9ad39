// The wire form of command calls: the lines and messages that carry a call's events, and the
// reading of a call's arguments from the bytes that brought them. The two transports (see ipc.h
// for their shapes) differ only in framing; the loopback host writes what this file forms. Pure
// functions; any thread.
#pragma once

#include "platform/ipc/ipc.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::wire {

// One NDJSON line of POST /ipc/<name>, "\n" included: {"channel":…,"message":…}, {"ok":…} or
// {"error":…}. A bytes answer has no line form; after channel messages it becomes an error line.
std::string post_line(const CallState::Event& event);

// One message of the page's socket: {"id":…,"channel":…,"message":…}, {"id":…,"ok":…} or
// {"id":…,"error":…}. A bytes answer becomes an error: only POST carries bytes.
std::string socket_message(std::int64_t id, const CallState::Event& event);

// A string literal this long is decoded by parse into a string of its exact size, and nlohmann
// reads the text with `""` in its place: its lexer would grow its buffer by doubling (the old and
// the new buffer held at once at the last growth) and hand over a string with that spare capacity.
inline constexpr std::size_t LONG_STRING_BYTES = 64 << 10;

// A call's text nesting deeper than this (its own object counts as one level) is refused before
// anything of it is built.
inline constexpr std::size_t MAX_DEPTH = 128;

// The JSON value of a text, or nullopt when it is not JSON: exactly what Json::parse gives, without
// recursion however deep the text nests, and each literal of at least `long_string_bytes` decoded
// into a string of its own size (a test may lower it to reach that path with small texts).
std::optional<Json> parse(std::string_view text, std::size_t long_string_bytes = LONG_STRING_BYTES);

// Calls `element` with the JSON text of each element of the array `value`, in order, until it
// gives false; false when `value` is not an array. `value` is JSON text that starts with its first
// token, as an argument's value does.
bool for_each_element(std::string_view value, const std::function<bool(std::string_view)>& element);

// The JSON text of the member `key` of the object that starts `object` (the last one when the key
// repeats, as in a parsed object), found by reading the object's text; nullopt when there is none.
// `object` is JSON text.
std::optional<std::string_view> find_member(std::string_view object, std::string_view key);

// A POST body as the call's arguments: the object, or the body kept as a raw payload (not JSON,
// nesting deeper than MAX_DEPTH, or JSON but not an object). The body is moved into either, never
// copied.
std::variant<Arguments, RawPayload> post_arguments(std::string&& body);

// A call read off the page's socket: {"id":<integer>,"cmd":<name>,"args":{...}}.
struct SocketCall {
    std::int64_t id = 0;
    // Empty when the call names no command; `problem` then says so.
    std::string command;
    std::variant<Arguments, RawPayload> arguments;
    std::string problem;
};

// The call of one socket message, which its arguments keep (a call without arguments lets it go);
// an error when it has no integer id or nests deeper than MAX_DEPTH (the socket then ends, as no
// answer could name the call). `id` and `cmd` are built only when they are an integer and a
// string, and nothing else is built.
Result<SocketCall> socket_call(std::string text);

} // namespace platform::wire
