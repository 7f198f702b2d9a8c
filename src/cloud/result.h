// Results of the agents' operations: a value, or an error that carries its
// text. An error that wraps another reads as its own fixed text, ": " and
// the inner error's text, as the agents' log lines print them.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace orvane::cloud {

struct Error {
    std::string text;
};

// The error `prefix: inner`.
inline Error wrap(const std::string& prefix, const Error& inner) { return {prefix + ": " + inner.text}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<T>(v_); }
    T& value() & { return std::get<T>(v_); }
    T&& value() && { return std::get<T>(std::move(v_)); }
    const T* operator->() const { return &std::get<T>(v_); }
    const T& operator*() const& { return std::get<T>(v_); }
    const Error& error() const { return std::get<Error>(v_); }

private:
    std::variant<T, Error> v_;
};

// A result without a value.
struct Done {};
using Status = Result<Done>;
inline Status done() { return Done{}; }

}  // namespace orvane::cloud
