#pragma once
// What a tab may load: `address` turns what the user typed into a web
// address or refuses it, and `web` is the set of schemes that tab views may
// navigate to and open. Both are pure functions of their argument.

#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace tavo::browser {

// The http or https URL that the typed text stands for, or none. Text with
// white space inside is never an address; there is no search fallback.
std::optional<url::Url> address(std::string_view typed);

// Whether a tab view may navigate to or open `u`: true for the schemes
// http, https, about, blob and data.
bool web(const url::Url& u) noexcept;

}  // namespace tavo::browser
