#include "framework/script.hpp"

#include <nlohmann/json.hpp>

namespace tavo::fw {

std::string json_literal(std::string_view text) {
  // The replacing error handler turns each maximal invalid sequence into
  // U+FFFD, so dump never throws for bad input.
  std::string dumped = nlohmann::json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dumped text is valid UTF-8, so these byte sequences can only be the
  // two separators themselves, never the middle of another character.
  std::string literal;
  literal.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    if (dumped.compare(i, 2, "\xE2\x80") == 0 && i + 2 < dumped.size() &&
        (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      literal += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      literal += dumped[i];
    }
  }
  return literal;
}

std::string guarded_call(std::string_view function_path, std::string_view json_argument) {
  std::string call;
  call.reserve(function_path.size() * 2 + json_argument.size() + 6);
  call.append(function_path).append(" && ").append(function_path);
  call.append("(").append(json_argument).append(")");
  return call;
}

}  // namespace tavo::fw
