#pragma once
// The notify lines that arrived since the main thread last looked, reduced to
// what they come to once they are all handled: the newest request that can be
// shown and the newest desk to reopen. The engine may print thousands of
// notify lines at once; only those two survive them, so the reader of the
// engine's output keeps the lines as they came, in one buffer that never
// holds more than about `kFoldBytes` (or `kFoldLines` lines), and folds them
// into the two whenever it fills. The fold reads from the newest line back and
// stops once both are found, so a burst of well-formed requests costs one
// parse per fold.
//
// Not thread-safe: the one who holds it guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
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

  // Adds the text of one notify line, newer than every line before it.
  void add(std::string_view request);
  bool empty() const { return ends_.empty() && !folded_.shown && !folded_.reopen; }
  // What every line added so far comes to; the batch is empty afterwards.
  Outcome take();
  // The bytes held for lines not folded yet, for the bound's sake.
  std::size_t held() const { return text_.size(); }

 private:
  void fold();

  // The unfolded lines, oldest first, one after the other; `ends_` holds
  // where each one ends.
  std::string text_;
  std::vector<std::uint32_t> ends_;
  // What the lines before those in `text_` came to.
  Outcome folded_;
};

}  // namespace tavo
