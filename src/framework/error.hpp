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
