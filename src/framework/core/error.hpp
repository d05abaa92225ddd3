#pragma once
// Errors cross every boundary of the framework as values. The text is what a
// command rejects with, so it is a short English sentence or the underlying
// library's own message.

#include <expected>
#include <string>
#include <utility>

namespace tavo::fw {

struct Error {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace tavo::fw

// Passing an error on. TAVO_TRY(name, expr) evaluates the Result `expr` into
// a new variable `name` and returns its error from the calling function when
// it holds one; TAVO_CHECK(expr) does the same without keeping the value.
// The calling function must return a Result of any type.
#define TAVO_TRY(name, expr) \
  auto name = (expr);        \
  if (!name) return std::unexpected(std::move(name).error())

#define TAVO_CHECK(expr)                                        \
  do {                                                          \
    if (auto tavo_checked_ = (expr); !tavo_checked_)            \
      return std::unexpected(std::move(tavo_checked_).error()); \
  } while (false)

namespace tavo::fw {}  // namespace tavo::fw
