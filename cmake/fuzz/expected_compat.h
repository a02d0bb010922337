/*
 * Supplies std::unexpected and std::expected when the standard library does not define
 * __cpp_lib_expected. expected<T, E> keeps a variant whose index 0 is the value and index 1 the
 * error, and expected<void, E> keeps an optional<E> that is empty on success. Building either from
 * an unexpected<G> converts its G into E. The accessors go through std::get, so reading the side
 * that is not held throws std::bad_variant_access.
 */
#pragma once
// clang 14 cannot use libstdc++ 12's <expected>, so the fuzz builds, and
// only they, force-include this stand-in with the subset of std::expected
// the code uses. The error type need not be default-constructible
// (nolvane::Error is not).
#include <version>
#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // Explicit, so a bare error value never turns into an unexpected by itself; G defaults to E so
  // braced arguments still deduce.
  template <class G = E>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Lets unexpected(err) deduce E from the argument's decayed type.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // Value-initialises T, so only T must be default-constructible; E never is.
  constexpr expected() : v_(in_place_index<0>) {}
  // The is_same check keeps this template from taking over copies and moves of expected itself.
  template <class U = T, class = enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected>>>
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // The optional starts empty, which means success.
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
  constexpr bool has_value() const { return !e_; }
  constexpr explicit operator bool() const { return !e_; }
  // Does nothing, so *r compiles on a void result as it does on the real type.
  constexpr void operator*() const {}
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }

 private:
  optional<E> e_;
};

}  // namespace std
#endif
