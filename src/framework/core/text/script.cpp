/*
 * Joins script text; guarded_call escapes nothing, so its argument must already be a literal.
 */
#include "framework/core/text/script.hpp"

#include "framework/core/text/json_text.hpp"

namespace tavo::fw {

std::string json_literal(std::string_view text) {
  std::string literal;
  append_json_string(literal, text);
  return literal;
}

std::string guarded_call(std::string_view function_path, std::string_view json_argument) {
  std::string call;
  // Six is the four bytes of " && " plus two parentheses.
  call.reserve(function_path.size() * 2 + json_argument.size() + 6);
  call.append(function_path).append(" && ").append(function_path);
  call.append("(").append(json_argument).append(")");
  return call;
}

}  // namespace tavo::fw
