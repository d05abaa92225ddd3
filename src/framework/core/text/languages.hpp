#pragma once
// The languages that text fields are spell-checked in, from the user's
// locale names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::fw {

// The user's languages as the spell checker names its dictionaries
// ("en_US", "de"), in the user's order of preference and each once. Locale
// names carry codesets and modifiers ("en_US.UTF-8", "sr_RS@latin") that no
// dictionary is named by; the plain forms come beside them in the list, so
// those names are passed over, as are the "C" and "POSIX" locales, which
// name no language. Without any language left, American English, the
// dictionary that every installation of the program brings.
std::vector<std::string> spelling_languages(std::span<const std::string_view> locale_names);

}  // namespace tavo::fw
