#pragma once
// Values enter the scripts that the shell evaluates in a page only as JSON
// literals built here, so no text, whatever it holds, can end a string early
// or add code of its own.

#include <string>
#include <string_view>

namespace tavo::fw {

// `text` as a double-quoted JSON string literal that is also a valid
// JavaScript string literal: JSON escapes for quotes, backslashes and control
// characters, other non-ASCII characters left as they are, except U+2028 and
// U+2029, which are escaped because older JavaScript engines end a line at
// them. Invalid UTF-8 is replaced by U+FFFD, so the result is always valid
// UTF-8. Never throws for any input.
std::string json_literal(std::string_view text);

// A call of a page function guarded by the function's own name, so a page
// that lacks the function is left alone: "f && f(arg)". `function_path` is a
// fixed name from the shell's own code (never page or engine text) and
// `json_argument` a JSON value as built by the shell.
std::string guarded_call(std::string_view function_path, std::string_view json_argument);

}  // namespace tavo::fw
