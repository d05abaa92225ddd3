#include "shell/notice_batch.hpp"

#include <utility>

namespace tavo {

namespace {

bool complete(const NoticeBatch::Outcome& outcome) { return outcome.shown && outcome.reopen; }

// Fills what is open in `newer` from `count` lines, oldest first, that are
// all older than what `newer` came from: from the newest back, the first
// request that reads is the one shown, the first with a whole desk the one
// reopened, and older lines can change neither once both are found.
template <typename LineAt>
void read_into(NoticeBatch::Outcome& newer, std::size_t count, LineAt line_at) {
  for (std::size_t i = count; i-- > 0 && !complete(newer);) {
    auto request = parse_notify_request(line_at(i));
    if (!request) continue;
    if (!newer.reopen && request->reopen) newer.reopen = std::move(request->reopen);
    if (!newer.shown) {
      request->reopen.reset();
      newer.shown = std::move(*request);
    }
  }
}

}  // namespace

NoticeBatch::Outcome NoticeBatch::read(std::span<const std::string_view> requests) {
  Outcome outcome;
  read_into(outcome, requests.size(), [&](std::size_t i) { return requests[i]; });
  return outcome;
}

bool NoticeBatch::fits(std::span<const std::string_view> requests) {
  if (requests.size() >= kFoldLines) return false;
  std::size_t bytes = 0;
  for (std::string_view request : requests) bytes += request.size();
  return bytes < kFoldBytes;
}

void NoticeBatch::add(std::span<const std::string_view> requests) {
  std::size_t bytes = 0;
  for (std::string_view request : requests) bytes += request.size();
  if (ends_.size() + requests.size() < kFoldLines && text_.size() + bytes < kFoldBytes) {
    for (std::string_view request : requests) {
      text_ += request;
      ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    }
    return;
  }
  // The run would fill the buffer: it is read where it lies instead of being
  // copied, and the held lines only for what it leaves open.
  fold(read(requests));
}

void NoticeBatch::add(Outcome newer) { fold(std::move(newer)); }

void NoticeBatch::fold(Outcome newer) {
  read_into(newer, ends_.size(), [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  });
  if (!newer.shown) newer.shown = std::move(folded_.shown);
  if (!newer.reopen) newer.reopen = std::move(folded_.reopen);
  folded_ = std::move(newer);
  // The buffer keeps its room, which is below kFoldBytes, for the next lines.
  text_.clear();
  ends_.clear();
}

NoticeBatch::Outcome NoticeBatch::take() {
  fold({});
  return std::exchange(folded_, {});
}

}  // namespace tavo
