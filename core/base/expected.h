// std::expected for a standard library that hides it from the compiler in use.
//
// libstdc++ 12 offers <expected> only to compilers that implement conditionally
// trivial special members; clang 14, which builds the fuzz targets, does not,
// and gets an empty header. For that case this fills in the subset of the
// C++23 interface the program uses, on top of std::variant. GCC builds never
// see it.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected;

template <class T>
struct __is_unexpected : false_type {};
template <class E>
struct __is_unexpected<unexpected<E>> : true_type {};

template <class T, class E>
class expected;

template <class T>
struct __is_expected : false_type {};
template <class T, class E>
struct __is_expected<expected<T, E>> : true_type {};

template <class E>
class unexpected {
public:
    constexpr unexpected(const unexpected&) = default;
    constexpr unexpected(unexpected&&) = default;
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
        : err_(std::forward<Err>(e)) {}
    template <class... Args>
    constexpr explicit unexpected(in_place_t, Args&&... args) : err_(std::forward<Args>(args)...) {}

    constexpr unexpected& operator=(const unexpected&) = default;
    constexpr unexpected& operator=(unexpected&&) = default;

    constexpr const E& error() const& noexcept { return err_; }
    constexpr E& error() & noexcept { return err_; }
    constexpr E&& error() && noexcept { return std::move(err_); }
    constexpr const E&& error() const&& noexcept { return std::move(err_); }

    constexpr void swap(unexpected& other) {
        using std::swap;
        swap(err_, other.err_);
    }

    template <class E2>
    friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
        return x.error() == y.error();
    }

private:
    E err_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;

template <>
class bad_expected_access<void> : public exception {
public:
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
public:
    explicit bad_expected_access(E e) : err_(std::move(e)) {}
    const E& error() const& noexcept { return err_; }
    E& error() & noexcept { return err_; }
    E&& error() && noexcept { return std::move(err_); }

private:
    E err_;
};

struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
    template <class U, class G>
    friend class expected;

public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, error_type>;

    constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
    constexpr expected(const expected&) = default;
    constexpr expected(expected&&) = default;

    template <class U, class G>
    requires(is_constructible_v<T, const U&>&& is_constructible_v<E, const G&>) constexpr explicit(
        !is_convertible_v<const U&, T> || !is_convertible_v<const G&, E>) expected(const expected<U, G>& other)
        : v_(other.has_value() ? variant<T, E>(in_place_index<0>, *other)
                               : variant<T, E>(in_place_index<1>, other.error())) {}
    template <class U, class G>
    requires(is_constructible_v<T, U>&& is_constructible_v<E, G>) constexpr explicit(!is_convertible_v<U, T> ||
                                                                                     !is_convertible_v<G, E>)
        expected(expected<U, G>&& other)
        : v_(other.has_value() ? variant<T, E>(in_place_index<0>, std::move(*other))
                               : variant<T, E>(in_place_index<1>, std::move(other.error()))) {}

    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !__is_expected<remove_cvref_t<U>>::value && !__is_unexpected<remove_cvref_t<U>>::value &&
             is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
        : v_(in_place_index<0>, std::forward<U>(v)) {}

    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
        : v_(in_place_index<1>, e.error()) {}
    template <class G>
    requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e)
        : v_(in_place_index<1>, std::move(e).error()) {}

    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}

    constexpr expected& operator=(const expected&) = default;
    constexpr expected& operator=(expected&&) = default;
    template <class U = T>
    requires(!__is_expected<remove_cvref_t<U>>::value && !__is_unexpected<remove_cvref_t<U>>::value &&
             is_constructible_v<T, U>) constexpr expected&
    operator=(U&& v) {
        v_.template emplace<0>(std::forward<U>(v));
        return *this;
    }
    template <class G>
    constexpr expected& operator=(const unexpected<G>& e) {
        v_.template emplace<1>(e.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& e) {
        v_.template emplace<1>(std::move(e).error());
        return *this;
    }

    template <class... Args>
    constexpr T& emplace(Args&&... args) {
        return v_.template emplace<0>(std::forward<Args>(args)...);
    }

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    constexpr const T&& operator*() const&& noexcept { return std::move(*std::get_if<0>(&v_)); }

    constexpr const T& value() const& {
        if (!has_value()) throw bad_expected_access<E>(error());
        return **this;
    }
    constexpr T& value() & {
        if (!has_value()) throw bad_expected_access<E>(error());
        return **this;
    }
    constexpr T&& value() && {
        if (!has_value()) throw bad_expected_access<E>(std::move(error()));
        return std::move(**this);
    }

    constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
    constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
    constexpr const E&& error() const&& noexcept { return std::move(*std::get_if<1>(&v_)); }

    template <class U>
    constexpr T value_or(U&& v) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(v));
    }
    template <class U>
    constexpr T value_or(U&& v) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(v));
    }
    template <class G = E>
    constexpr E error_or(G&& e) const& {
        return has_value() ? static_cast<E>(std::forward<G>(e)) : error();
    }

    template <class F>
    constexpr auto and_then(F&& f) & {
        using R = remove_cvref_t<invoke_result_t<F, T&>>;
        if (has_value()) return std::invoke(std::forward<F>(f), **this);
        return R(unexpect, error());
    }
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F, const T&>>;
        if (has_value()) return std::invoke(std::forward<F>(f), **this);
        return R(unexpect, error());
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = remove_cvref_t<invoke_result_t<F, T&&>>;
        if (has_value()) return std::invoke(std::forward<F>(f), std::move(**this));
        return R(unexpect, std::move(error()));
    }

    template <class F>
    constexpr auto or_else(F&& f) & {
        using R = remove_cvref_t<invoke_result_t<F, E&>>;
        if (has_value()) return R(in_place, **this);
        return std::invoke(std::forward<F>(f), error());
    }
    template <class F>
    constexpr auto or_else(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F, const E&>>;
        if (has_value()) return R(in_place, **this);
        return std::invoke(std::forward<F>(f), error());
    }
    template <class F>
    constexpr auto or_else(F&& f) && {
        using R = remove_cvref_t<invoke_result_t<F, E&&>>;
        if (has_value()) return R(in_place, std::move(**this));
        return std::invoke(std::forward<F>(f), std::move(error()));
    }

    template <class F>
    constexpr auto transform(F&& f) & {
        return transform_impl<T&>(*this, std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        return transform_impl<const T&>(*this, std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) && {
        return transform_impl<T&&>(std::move(*this), std::forward<F>(f));
    }

    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = remove_cvref_t<invoke_result_t<F, const E&>>;
        if (has_value()) return expected<T, G>(in_place, **this);
        return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    }
    template <class F>
    constexpr auto transform_error(F&& f) && {
        using G = remove_cvref_t<invoke_result_t<F, E&&>>;
        if (has_value()) return expected<T, G>(in_place, std::move(**this));
        return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), std::move(error())));
    }

    constexpr void swap(expected& other) { v_.swap(other.v_); }

    template <class T2, class E2>
    requires(!is_void_v<T2>) friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() ? bool(*x == *y) : bool(x.error() == y.error());
    }
    template <class T2>
    requires(!__is_expected<T2>::value && !__is_unexpected<T2>::value) friend constexpr bool operator==(
        const expected& x, const T2& v) {
        return x.has_value() && bool(*x == v);
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && bool(x.error() == e.error());
    }

private:
    template <class Ref, class Self, class F>
    static constexpr auto transform_impl(Self&& self, F&& f) {
        using U = remove_cv_t<invoke_result_t<F, Ref>>;
        if constexpr (is_void_v<U>) {
            if (self.has_value()) {
                std::invoke(std::forward<F>(f), static_cast<Ref>(*self));
                return expected<void, E>();
            }
            return expected<void, E>(unexpect, std::forward<Self>(self).error());
        } else {
            if (self.has_value())
                return expected<U, E>(in_place, std::invoke(std::forward<F>(f), static_cast<Ref>(*self)));
            return expected<U, E>(unexpect, std::forward<Self>(self).error());
        }
    }

    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
    template <class U, class G>
    friend class expected;

public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, error_type>;

    constexpr expected() noexcept = default;
    constexpr expected(const expected&) = default;
    constexpr expected(expected&&) = default;
    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const expected<void, G>& other) {
        if (!other.has_value()) err_.emplace(other.error());
    }
    template <class G>
    requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(expected<void, G>&& other) {
        if (!other.has_value()) err_.emplace(std::move(other.error()));
    }
    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e) : err_(in_place, e.error()) {}
    template <class G>
    requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : err_(in_place, std::move(e).error()) {}
    constexpr explicit expected(in_place_t) noexcept {}
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : err_(in_place, std::forward<Args>(args)...) {}

    constexpr expected& operator=(const expected&) = default;
    constexpr expected& operator=(expected&&) = default;
    template <class G>
    constexpr expected& operator=(const unexpected<G>& e) {
        err_.emplace(e.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& e) {
        err_.emplace(std::move(e).error());
        return *this;
    }
    constexpr void emplace() noexcept { err_.reset(); }

    constexpr bool has_value() const noexcept { return !err_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const& {
        if (!has_value()) throw bad_expected_access<E>(error());
    }
    constexpr void value() && {
        if (!has_value()) throw bad_expected_access<E>(std::move(error()));
    }

    constexpr const E& error() const& noexcept { return *err_; }
    constexpr E& error() & noexcept { return *err_; }
    constexpr E&& error() && noexcept { return std::move(*err_); }
    constexpr const E&& error() const&& noexcept { return std::move(*err_); }
    template <class G = E>
    constexpr E error_or(G&& e) const& {
        return has_value() ? static_cast<E>(std::forward<G>(e)) : error();
    }

    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F>>;
        if (has_value()) return std::invoke(std::forward<F>(f));
        return R(unexpect, error());
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = remove_cvref_t<invoke_result_t<F>>;
        if (has_value()) return std::invoke(std::forward<F>(f));
        return R(unexpect, std::move(error()));
    }
    template <class F>
    constexpr auto or_else(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F, const E&>>;
        if (has_value()) return R();
        return std::invoke(std::forward<F>(f), error());
    }
    template <class F>
    constexpr auto or_else(F&& f) && {
        using R = remove_cvref_t<invoke_result_t<F, E&&>>;
        if (has_value()) return R();
        return std::invoke(std::forward<F>(f), std::move(error()));
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cv_t<invoke_result_t<F>>;
        if constexpr (is_void_v<U>) {
            if (has_value()) {
                std::invoke(std::forward<F>(f));
                return expected<void, E>();
            }
            return expected<void, E>(unexpect, error());
        } else {
            if (has_value()) return expected<U, E>(in_place, std::invoke(std::forward<F>(f)));
            return expected<U, E>(unexpect, error());
        }
    }
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = remove_cvref_t<invoke_result_t<F, const E&>>;
        if (has_value()) return expected<void, G>();
        return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    }

    constexpr void swap(expected& other) { err_.swap(other.err_); }

    template <class E2>
    friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() || bool(x.error() == y.error());
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && bool(x.error() == e.error());
    }

private:
    optional<E> err_;
};

}  // namespace std

#endif  // !defined(__cpp_lib_expected)
