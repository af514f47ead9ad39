// Result<T, E>: the value of an operation that can fail, or its error. Errors are values in this
// code base: nothing is thrown across a module boundary, and adapters around throwing libraries
// (nlohmann::json, std::filesystem) catch at the call. E defaults to the display text.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

template <class E>
struct Err {
    // A constructor, not only aggregate initialisation, so that Err(e) builds with every compiler.
    Err(E e) : error(std::move(e)) {}
    E error;
};
template <class E>
Err(E) -> Err<E>;
Err(const char*) -> Err<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    template <class F>
        requires std::is_constructible_v<E, F>
    Result(Err<F> err) : m_state(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_state); }
    const T& value() const& { assert(ok()); return std::get<0>(m_state); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(m_state); }
    const E& error() const& { assert(!ok()); return std::get<1>(m_state); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(m_state)); }

private:
    std::variant<T, E> m_state;
};

// The result of an operation with nothing to return.
struct Unit {};
template <class E = std::string>
using Status = Result<Unit, E>;
inline constexpr Unit ok_unit{};

} // namespace platform

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise yields
// the value. A GNU statement expression, as GCC and Clang both support.
#define TRY(expr)                                                         \
    ({                                                                    \
        auto _try_result = (expr);                                        \
        if (!_try_result.ok())                                            \
            return ::platform::Err{std::move(_try_result).error()};       \
        std::move(_try_result).value();                                   \
    })
