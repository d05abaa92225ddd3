#pragma once
// Text made safe to place in markup (HTML, or the body markup of desktop
// notifications), so that it shows as it was given and adds no markup of its
// own.

#include <string>
#include <string_view>

namespace tavo::fw {

// Whether quotes are replaced too. Text between tags needs only "&", "<" and
// ">" replaced; a value inside a quoted attribute needs the quotes replaced as
// well. Readers that take only the three (notification services) would show
// an entity for a quote as it is spelled, so they get `kept`.
enum class Quotes { kept, escaped };

// `text` with "&", "<" and ">" (and, with Quotes::escaped, '"' and "'")
// replaced by their entities; every other byte stays as it is.
std::string markup_escaped(std::string_view text, Quotes quotes);

}  // namespace tavo::fw
