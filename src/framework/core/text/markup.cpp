/*
 * Escapes in a single pass over the input, so the "&" of an entity just written is never escaped
 * again.
 */
#include "framework/core/text/markup.hpp"

namespace tavo::fw {

std::string markup_escaped(std::string_view text, Quotes quotes) {
  const bool all = quotes == Quotes::escaped;
  std::string out;
  // Only a lower bound: "<" alone grows to four bytes.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += all ? "&quot;" : "\"";
        break;
      case '\'':
        out += all ? "&#39;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavo::fw
