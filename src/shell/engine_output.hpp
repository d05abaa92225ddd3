#pragma once
// The engine output watcher's logic, free of the application: it reads what the
// engine prints, forwards notify lines, recognises the office announcement and
// keeps a bounded tail of the output for the exit page. The watcher task in
// engine.cpp owns one `OutputWatcher` and feeds it every output chunk; nothing
// else touches it, so it needs no lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// The markers the engine prints, each 16 bytes ("→" is U+2192).
inline constexpr std::string_view kOfficeMarker = "TAVO office \u2192 ";
inline constexpr std::string_view kNotifyMarker = "TAVO notify \u2192 ";

// Limits of the output tail: after the office is shown, a tail that grows past
// the first is cut back to the last `kTailKeep` bytes.
inline constexpr std::size_t kTailLimit = 4000;
inline constexpr std::size_t kTailKeep = 3000;

// `bytes` decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
// NUL bytes and every other valid character pass through as they are.
std::string decode_utf8(std::string_view bytes);

class OutputWatcher {
 public:
  struct Hooks {
    // Called with the text after the notify marker of every notify line of
    // a chunk or line event, oldest first, once for the chunk or event that
    // holds any, before and after the office is shown. The views point into
    // the output where it is valid UTF-8, so they live for the call only.
    std::function<void(std::span<const std::string_view> notices)> notify;
    // Called with the trimmed text after the office marker while the office is
    // not shown yet. It parses the URL and hands it off (the main window's
    // check, store, navigate, first-run notice) without waiting for the
    // hand-off; it returns true when the text was a URL, and the watcher is
    // ready from then on.
    std::function<bool(std::string_view url_text)> accept;
  };

  explicit OutputWatcher(Hooks hooks);

  // Handles one chunk of standard output or standard error; both are treated
  // alike. A chunk may hold several lines and may end in a line feed.
  void on_output(std::string_view bytes);

  // Handles one line event of the process plug-in: whole lines, or one
  // piece of a line. Each line is handled as its own chunk, exactly as
  // `on_output` would handle it; once the office is shown, a run of lines
  // enters the tail in one step, and a run longer than the tail is decoded
  // only where it is used (its notify lines and its end), which is what keeps
  // the watcher near the speed of a plain read.
  void on_lines(std::string_view bytes);

  // True once an announcement was accepted; never reset.
  bool ready() const { return ready_; }
  // The output kept for the exit page: the start-up output up to the first
  // chunk that crosses the limit while not ready, then the last 3000 to 4000
  // bytes (plus at most one chunk) once ready. Always valid UTF-8.
  const std::string& tail() const { return tail_; }

 private:
  void handle(std::string_view text);
  // Hands the notify lines of `text` to the hook in one call. `decode`: the
  // text may hold invalid UTF-8, and each notice is decoded before the hook
  // sees it.
  void notify_lines(std::string_view text, bool decode = false);
  void append_to_tail(std::string_view text);
  // The tail becomes the end of `text`, which is at least kTailKeep bytes.
  void keep_end(std::string_view text);

  Hooks hooks_;
  bool ready_ = false;
  std::string tail_;
  // The notices of the call under way, kept between calls for their room;
  // `decoded_` holds those that had to be decoded (a deque, so that adding
  // one never moves those that views already point into).
  std::vector<std::string_view> notices_;
  std::deque<std::string> decoded_;
};

// The error page shown when the engine ends: its title, the sentence that
// says how the engine ended (and where its crash log is, when it wrote one),
// and the engine's last output for the page's collapsed Details.
struct ExitPage {
  std::string title;
  std::string detail;
  std::string output;
};

// How the engine ended, as the end of a sentence whose subject is the engine:
// "ended with code 3", "was stopped by signal 9 (killed)", or "ended" when
// the platform said neither.
std::string ended_how(std::optional<int> code, std::optional<int> signal);

// `tail` without the lines that carry one of the engine's markers: those are
// the engine's messages to the shell, not output the user can act on.
std::string without_marker_lines(std::string_view tail);

// Title, detail and output for the engine's termination: `ready` says whether
// the office was shown, `code` and `signal` how it ended (at most one is set),
// `tail` is the watcher's output tail and `crash_log` the name under which to
// show the engine's crash log, only when that file exists.
ExitPage exit_page(bool ready, std::optional<int> code, std::optional<int> signal,
                   std::string_view tail, std::optional<std::string> crash_log);

// The title of the error page when the engine could not be launched at all.
inline constexpr std::string_view kCouldNotStart = "The office could not start.";

}  // namespace tavo
