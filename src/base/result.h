/*
 * Result<T> holds the value at variant index 0 or a Failure at index 1. Both constructors are
 * implicit, so a function can return a value or fail(...) directly. Result<void>, named Status,
 * keeps a flag beside a Failure and is ok when default-constructed.
 */
#pragma once
// Failures cross every boundary as values: a Result holds either a value or the
// failure's text, which is what users and agents are shown.
#include <string>
#include <utility>
#include <variant>

namespace ovra {

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // The index is chosen explicitly, so the value always lands in the value slot.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a failure, std::get throws std::bad_variant_access, so ok() must be checked first.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // Lets std::move(result).value() move the value out instead of copying it.
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Throws std::bad_variant_access on a success.
  const std::string& error() const { return std::get<1>(state_).message; }
  Failure failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Unlike Result<T>, on success this returns an empty message instead of throwing.
  const std::string& error() const { return failure_.message; }
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace ovra
