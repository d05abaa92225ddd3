#pragma once
// The notify lines that arrived since the main thread last looked, reduced to
// what they come to once they are all handled: the newest request that can be
// shown and the newest desk to reopen. The engine may print thousands of
// notify lines at once; only those two survive them. The reader of the
// engine's output hands over the lines of each read together. A short run is
// kept as it came, in one buffer that never holds `kFoldBytes` (or
// `kFoldLines` lines); a run that would fill it is read where it lies, from
// its newest line back, and the lines held before it are read only for what
// the run left open. A burst of well-formed requests therefore costs one
// parse for each read of the engine's output and no copy of its lines.
//
// Not thread-safe: the one who holds it guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/notices.hpp"

namespace tavo {

class NoticeBatch {
 public:
  // What a run of notify lines comes to: the newest request with a string
  // title and body (its own `reopen` aside), and the reopen argument of the
  // newest request that named both halves of a desk, which may be an older
  // line than the one shown.
  struct Outcome {
    std::optional<NotifyRequest> shown;
    std::optional<std::string> reopen;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  static constexpr std::size_t kFoldLines = 256;
  static constexpr std::size_t kFoldBytes = 64 * 1024;

  // What `requests` (oldest first) come to, read from the newest back until
  // both halves are found. Needs no batch, so a reader can do it before it
  // takes the lock of the batch it then adds the outcome to.
  static Outcome read(std::span<const std::string_view> requests);
  // Whether a run this long is kept as text when the batch is empty, rather
  // than read at once.
  static bool fits(std::span<const std::string_view> requests);

  // Adds the text of notify lines, oldest first, each newer than every line
  // before it. The views need to live for the call only.
  void add(std::string_view request) { add(std::span(&request, 1)); }
  void add(std::span<const std::string_view> requests);
  // Adds what a run of lines newer than every line before came to (`read`).
  void add(Outcome newer);
  bool empty() const { return ends_.empty() && !folded_.shown && !folded_.reopen; }
  // What every line added so far comes to; the batch is empty afterwards.
  Outcome take();
  // The bytes held for lines not folded yet, for the bound's sake.
  std::size_t held() const { return text_.size(); }

 private:
  // The held lines are read into what is left open of `newer`, which comes
  // from lines newer than all of them, and the result is what the batch
  // holds from then on, as `folded_`.
  void fold(Outcome newer);

  // The unfolded lines, oldest first, one after the other; `ends_` holds
  // where each one ends.
  std::string text_;
  std::vector<std::uint32_t> ends_;
  // What the lines before those in `text_` came to.
  Outcome folded_;
};

}  // namespace tavo
