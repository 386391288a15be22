/*
 * Holds either a success value or an error. Errors are wrapped in Err so that construction is
 * never ambiguous, even when T and E are the same type. The general template stores a
 * std::variant, and the void form stores an optional error plus a flag. The accessors only assert
 * the state, and those asserts vanish under NDEBUG, so callers test operator bool first.
 */
#pragma once
// Result<T, E>: a value or an error record. Errors are values in this code
// base; nothing throws across a component boundary.
//
//   Result<int, RpcError> f() { if (bad) return Err(RpcError::...); return 3; }
//   auto r = f(); if (!r) return Err(std::move(r.error()));
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace kx_proto {

template <class E>
struct Err {
    E error;
    explicit Err(E e) : error(std::move(e)) {}
};
// The deduction guide lets Err(x) deduce its type, and Result then accepts any Err<G> whose G
// converts to E, e.g. Err("text") into Result<int, std::string>.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Excluding Result and Err<E> keeps copies and moves on the implicit constructors and stops an
    // Err from turning into a value when T could be built from it.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Err<E>>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    // Index 0 is the value and index 1 the error; has_value reads only the index.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed Result<void, E> is a success with no stored error.
    Result() : err_(), ok_(true) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> e) : err_(std::in_place, std::move(e.error)), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }

    E& error() & { assert(!ok_); return *err_; }
    const E& error() const& { assert(!ok_); return *err_; }
    E&& error() && { assert(!ok_); return std::move(*err_); }

private:
    std::optional<E> err_;
    bool ok_;
};

}  // namespace kx_proto
