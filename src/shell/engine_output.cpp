#include "shell/engine_output.hpp"

#include <utility>

#include "url/utf8.hpp"

namespace tavo {
std::string decode_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  url::utf8::append_sanitized(text, bytes);
  return text;
}

OutputWatcher::OutputWatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

void OutputWatcher::on_output(std::string_view bytes) { handle(decode_utf8(bytes)); }

void OutputWatcher::on_lines(std::string_view bytes) {
  // Once the office is shown, a run of lines longer than what the tail keeps
  // only feeds the notify lines and replaces the tail. Neither needs the
  // whole run decoded: a line feed or any other ASCII byte is a character of
  // its own, never part of an invalid sequence, so decoding from just after
  // one gives exactly the end of the whole run's decoding, and a line decodes
  // on its own as it does within the run.
  if (ready_ && bytes.size() >= kTailKeep && tail_.size() + bytes.size() > kTailLimit) {
    notify_lines(bytes, /*decode=*/true);
    std::size_t from = bytes.size() - kTailKeep;
    while (from > 0 && static_cast<unsigned char>(bytes[from - 1]) >= 0x80) --from;
    std::string_view end = bytes.substr(from);
    std::string decoded;
    if (!url::utf8::valid(end)) end = decoded = decode_utf8(end);
    keep_end(end);
    return;
  }
  // Decoding never moves a line feed, so the decoded text splits as the
  // bytes do. Valid output, the usual kind, is used where it lies.
  std::string decoded;
  std::string_view rest = bytes;
  if (!url::utf8::valid(bytes)) rest = decoded = decode_utf8(bytes);
  while (!ready_ && !rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::size_t length = newline == std::string_view::npos ? rest.size() : newline + 1;
    handle(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  if (rest.empty()) return;
  notify_lines(rest);
  append_to_tail(rest);
}

void OutputWatcher::notify_lines(std::string_view rest, bool decode) {
  // Notify lines count whether or not the office is shown. Output is mostly
  // other lines, so the marker itself is looked for, and only where it
  // starts a line does a line end have to be found.
  if (!hooks_.notify) return;
  notices_.clear();
  std::size_t from = 0;
  while (true) {
    std::size_t at = rest.find(kNotifyMarker, from);
    if (at == std::string_view::npos) break;
    if (at > 0 && rest[at - 1] != '\n') {
      from = at + 1;
      continue;
    }
    std::size_t newline = rest.find('\n', at);
    std::string_view line =
        rest.substr(at, newline == std::string_view::npos ? newline : newline - at);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view notice = line.substr(kNotifyMarker.size());
    if (decode && !url::utf8::valid(notice)) notice = decoded_.emplace_back(decode_utf8(notice));
    notices_.push_back(notice);
    if (newline == std::string_view::npos) break;
    from = newline + 1;
  }
  if (!notices_.empty()) hooks_.notify(notices_);
  notices_.clear();
  decoded_.clear();
}

void OutputWatcher::keep_end(std::string_view text) {
  // The last kTailKeep bytes, from the first whole character among them.
  text.remove_prefix(text.size() - kTailKeep);
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80)
    text.remove_prefix(1);
  tail_ = text;
}

void OutputWatcher::append_to_tail(std::string_view text) {
  // Of a text longer than what is kept, only its end can remain; the cut
  // below then falls where it would have fallen in the whole.
  if (tail_.size() + text.size() > kTailLimit && text.size() >= kTailKeep) return keep_end(text);
  tail_ += text;
  if (tail_.size() > kTailLimit) {
    std::size_t cut = tail_.size() - kTailKeep;
    while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
    tail_.erase(0, cut);
  }
}

void OutputWatcher::handle(std::string_view text) {
  notify_lines(text);

  if (ready_) {
    append_to_tail(text);
    return;
  }

  // Before the office is shown, a chunk with the marker is an announcement and
  // never enters the tail, whether or not it is accepted.
  std::size_t marker = text.find(kOfficeMarker);
  if (marker != std::string::npos) {
    std::string_view url_text =
        url::utf8::trim_white_space(text.substr(marker + kOfficeMarker.size()));
    if (hooks_.accept && hooks_.accept(url_text)) ready_ = true;
    return;
  }
  if (tail_.size() < kTailLimit) tail_ += text;
}

namespace {

// The usual signals that end a process, in the words of a person.
std::string_view signal_words(int signal) {
  switch (signal) {
    case 1:
      return "hang-up";
    case 2:
      return "interrupted";
    case 3:
      return "quit";
    case 6:
      return "aborted";
    case 9:
      return "killed";
    case 11:
      return "memory fault";
    case 15:
      return "terminated";
    default:
      return {};
  }
}

}  // namespace

std::string ended_how(std::optional<int> code, std::optional<int> signal) {
  if (signal) {
    std::string how = "was stopped by signal " + std::to_string(*signal);
    if (std::string_view words = signal_words(*signal); !words.empty()) {
      how += " (";
      how += words;
      how += ')';
    }
    return how;
  }
  if (code) return "ended with code " + std::to_string(*code);
  return "ended";
}

std::string without_marker_lines(std::string_view tail) {
  std::string kept;
  kept.reserve(tail.size());
  while (!tail.empty()) {
    std::size_t newline = tail.find('\n');
    std::size_t length = newline == std::string_view::npos ? tail.size() : newline + 1;
    std::string_view line = tail.substr(0, length);
    if (!line.starts_with(kNotifyMarker) && !line.starts_with(kOfficeMarker)) kept += line;
    tail.remove_prefix(length);
  }
  return kept;
}

ExitPage exit_page(bool ready, std::optional<int> code, std::optional<int> signal,
                   std::string_view tail, std::optional<std::string> crash_log) {
  ExitPage page;
  page.title = ready ? "The office stopped. Quit and open the app again." : kCouldNotStart;
  page.detail = "The engine " + ended_how(code, signal) + ".";
  if (crash_log) page.detail += "\nDetails: " + *crash_log;
  page.output = without_marker_lines(tail);
  return page;
}

}  // namespace tavo
