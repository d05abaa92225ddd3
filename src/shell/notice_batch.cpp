#include "shell/notice_batch.hpp"

#include <utility>

namespace tavo {

void NoticeBatch::add(std::string_view request) {
  text_ += request;
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  if (ends_.size() >= kFoldLines || text_.size() >= kFoldBytes) fold();
}

void NoticeBatch::fold() {
  // From the newest line back: the first request that reads is the one shown,
  // the first with a whole desk the one reopened, and older lines can change
  // neither once both are found.
  Outcome newer;
  for (std::size_t i = ends_.size(); i-- > 0 && !(newer.shown && newer.reopen);) {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    auto request = parse_notify_request(std::string_view(text_).substr(begin, ends_[i] - begin));
    if (!request) continue;
    if (!newer.reopen && request->reopen) newer.reopen = std::move(request->reopen);
    if (!newer.shown) {
      request->reopen.reset();
      newer.shown = std::move(*request);
    }
  }
  if (newer.shown) folded_.shown = std::move(newer.shown);
  if (newer.reopen) folded_.reopen = std::move(newer.reopen);
  // The buffer keeps its room for the next lines, unless one very long line
  // made it far larger than a fold needs.
  if (text_.capacity() > 2 * kFoldBytes) text_ = std::string();
  text_.clear();
  ends_.clear();
}

NoticeBatch::Outcome NoticeBatch::take() {
  fold();
  return std::exchange(folded_, {});
}

}  // namespace tavo
