#pragma once
// Compact JSON text, fast for the large strings that cross the bridge (page
// pictures run to megabytes). The output is what nlohmann-json's compact dump
// gives, except that U+2028 and U+2029 are escaped, which keeps the text a
// valid JavaScript literal too; invalid UTF-8 becomes U+FFFD. Never throws
// for any input.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavo::fw {

// Appends `text` as a double-quoted JSON string literal.
void append_json_string(std::string& out, std::string_view text);

// The compact JSON text of a value; object keys in the value's own order.
std::string to_json_text(const nlohmann::json& value);

}  // namespace tavo::fw
