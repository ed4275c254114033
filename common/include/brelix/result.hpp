/*
 * Lets a function return either its result or an error text by plain conversion. fail() wraps the
 * text in Error, which converts to a Result of any type, so a caller passes an inner failure on as
 * fail(inner.error()). Test a Result before reading either side.
 */
#pragma once
// The one error convention: a value or one short error text, returned by value.
// Shaped like std::expected (not available with g++ 12), so it can be swapped later.

#include <string>
#include <utility>
#include <variant>

namespace brelix {

struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Alternatives are picked by index because in Result<std::string> both have the same type.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

    [[nodiscard]] bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Throws std::bad_variant_access when an error is held.
    T& value() & { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    // Moving the value out leaves has_value() true.
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    [[nodiscard]] const std::string& error() const { return std::get<1>(state_); }

private:
    std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failed_(true), error_(std::move(error.text)) {}

    [[nodiscard]] bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    // Empty on success, where the general template's error() throws.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

using Status = Result<void>;

}  // namespace brelix
