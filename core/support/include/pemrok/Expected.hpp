#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace pemrok {

// The error half of an Expected, so that `return Unexpected{Error::x};` reads plainly.
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

// A value or the error that prevented it: the small subset of C++23's std::expected that this
// code base uses. Errors in Pemrok are values, never exceptions.
template <typename T, typename E>
class Expected {
public:
    Expected(T value)
        : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> failure)
        : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const E& error() const { return std::get<1>(state_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    friend bool operator==(const Expected&, const Expected&) = default;

private:
    std::variant<T, E> state_;
};

// An operation that either succeeds with nothing to return or fails with an error.
template <typename E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(Unexpected<E> failure)
        : error_(std::move(failure.error))
        , failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    const E& error() const {
        assert(failed_);
        return error_;
    }

    friend bool operator==(const Expected&, const Expected&) = default;

private:
    E error_{};
    bool failed_ = false;
};

} // namespace pemrok
