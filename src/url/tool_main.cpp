// tavo-url: reads one URL per line, optionally followed by a tab and a base
// URL, and prints what the parser makes of it as one compact JSON object per
// line, with the URL API's attribute names, so that its output can be put
// side by side with another parser's. With --address it prints the result of
// the embedded browser's `address` instead.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "url/address.hpp"
#include "url/url.hpp"

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void describe(std::string& out, const tavo::url::Url& u) {
  const std::string origin = u.origin();
  const std::pair<const char*, std::string_view> fields[] = {
      {"href", u.href()},         {"origin", origin},         {"protocol", u.protocol()},
      {"username", u.username()}, {"password", u.password()}, {"host", u.host()},
      {"hostname", u.hostname()}, {"port", u.port()},         {"pathname", u.pathname()},
      {"search", u.search()},     {"hash", u.hash()},
  };
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
}

}  // namespace

int main(int argc, char** argv) {
  bool address_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--address") {
      address_mode = true;
    } else {
      std::fprintf(stderr, "usage: tavo-url [--address] < lines\n");
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    out.clear();
    if (address_mode) {
      const auto u = tavo::browser::address(line);
      append_json_string(out, u ? u->href() : std::string_view());
    } else {
      const std::string_view text = line;
      const auto tab = text.find('\t');
      std::optional<tavo::url::Url> u;
      if (tab == std::string_view::npos)
        u = tavo::url::Url::parse(text);
      else
        u = tavo::url::Url::parse(text.substr(0, tab), text.substr(tab + 1));
      if (u)
        describe(out, *u);
      else
        out.append("{\"failure\":true}");
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
