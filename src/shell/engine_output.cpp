#include "shell/engine_output.hpp"

#include <utility>

#include "framework/script.hpp"

namespace tavo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the front of `bytes`, or 0 when it
// does not start with one. Once the lead byte is known, the second byte has a
// narrower range for the leads that would otherwise allow overlong forms,
// surrogates or code points above U+10FFFF; `bad` receives how many bytes make
// up the maximal invalid prefix, so each one becomes a single U+FFFD.
std::size_t valid_sequence(std::string_view bytes, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    unsigned char next = byte(i);
    if (i == 1 ? (next < low || next > high) : !is_continuation(next)) return 0;
    bad = i + 1;
  }
  return length;
}

char32_t code_point(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white-space character at the front of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  std::size_t bad;
  std::size_t length = valid_sequence(text, bad);
  if (length == 0 || !is_white_space(code_point(text.substr(0, length)))) return 0;
  return length;
}

// The length of the white-space character at the end of `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
  std::string_view last = text.substr(start);
  std::size_t bad;
  if (valid_sequence(last, bad) != last.size()) return 0;
  return is_white_space(code_point(last)) ? last.size() : 0;
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad;
    std::size_t length = valid_sequence(bytes, bad);
    if (length == 0) {
      text += kReplacement;
      bytes.remove_prefix(bad);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = leading_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = trailing_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

OutputWatcher::OutputWatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

void OutputWatcher::on_output(std::string_view bytes) {
  const std::string text = decode_utf8(bytes);

  // Notify lines count whether or not the office is shown.
  std::string_view rest = text;
  while (true) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= kNotifyMarker.size() && line.starts_with(kNotifyMarker) && hooks_.notify)
      hooks_.notify(line.substr(kNotifyMarker.size()));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }

  if (ready_) {
    tail_ += text;
    if (tail_.size() > kTailLimit) {
      std::size_t cut = tail_.size() - kTailKeep;
      while (cut < tail_.size() && is_continuation(tail_[cut])) ++cut;
      tail_.erase(0, cut);
    }
    return;
  }

  // Before the office is shown, a chunk with the marker is an announcement and
  // never enters the tail, whether or not it is accepted.
  std::size_t marker = text.find(kOfficeMarker);
  if (marker != std::string::npos) {
    std::string_view url_text =
        trim_white_space(std::string_view(text).substr(marker + kOfficeMarker.size()));
    if (hooks_.accept && hooks_.accept(url_text)) ready_ = true;
    return;
  }
  if (tail_.size() < kTailLimit) tail_ += text;
}

ExitPage exit_page(bool ready, std::optional<int> code, std::string_view tail) {
  ExitPage page;
  page.title = ready ? "The office stopped. Quit and open the app again." : kCouldNotStart;
  page.detail = "The engine exited (code ";
  page.detail += code ? std::to_string(*code) : "None";
  page.detail += ").";
  if (ready) page.detail += "\nDetails: ~/.tavo/office-crash.log";
  page.detail += "\n";
  page.detail += tail;
  return page;
}

std::string error_page_script(std::string_view title, std::string_view detail) {
  std::string script =
      "(() => { const h = document.createElement('h1'), p = document.createElement('pre'); "
      "h.textContent = ";
  script += fw::json_literal(title);
  script += "; p.textContent = ";
  script += fw::json_literal(detail);
  script +=
      "; h.style.cssText = 'font:600 16px system-ui;color:#ff5d7a'; p.style.cssText = "
      "'white-space:pre-wrap;font:12px/1.5 ui-monospace,monospace;color:#8d99ab;max-width:640px'; "
      "document.body.replaceChildren(h, p); document.body.style.cssText = "
      "'margin:0;height:100vh;display:grid;place-content:center;gap:8px;background:#0b1018;"
      "color:#dfe7f2;padding:24px'; })();";
  return script;
}

}  // namespace tavo
