#pragma once
// Run notifications: the engine's notify lines become native notifications
// while the office is in the background, the desk of the latest one is
// reopened when the application comes back soon afterwards, and the first
// launch that shows the office says once that notifications are on.
//
// `notify` runs in the engine output watcher, off the main thread, and only
// hands the line over: the main thread takes every line handed over since it
// last looked in one go, asks the focus once for them all, and of a
// background office records the newest desk and offers the newest request to
// be shown. The notifications are shown from the runtime's pool, spaced, the
// newest waiting one taking the place of an older one, so a burst of lines
// becomes a few notifications whose last shows the newest text, and the
// reader never waits for the main thread or the notification service.
// `welcome_notice` runs on the pool too; `open_noticed_desk` runs on the main
// thread, in the window-event hook. `LastNotice` and `NoticeLines` are the
// state they share, each locked only to store or take out its content. Every
// failure here is silent.

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/gtk/app/app.hpp"

namespace tavo {

// The welcome notification and the marker that says it was shown. The marker
// lives in the application's data directory; any entry of that name counts.
inline constexpr std::string_view kWelcomeTitle = "TAVO Office notifications are on";
inline constexpr std::string_view kWelcomeBody =
    "You'll hear here when a run needs your permission or finishes, while the office is in the "
    "background.";
inline constexpr std::string_view kWelcomeMarker = "welcomed-notifications";

// How long after a notification a focus gain still reopens its desk; the
// bound itself still counts.
inline constexpr std::chrono::seconds kReopenPeriod{60};

// A burst of notify lines must not become a burst of notifications: a show
// begins at least kNoticeSpacing after the one before, and one that takes up
// requests that came meanwhile, or within that spacing, replaces the newest
// notification instead of adding another. Of notifications that come apart, at most kNoticeBurst
// are added within any kNoticeSpan, and the rest replace the newest one shown. The desk to reopen
// is kept for every request either way.
inline constexpr std::chrono::milliseconds kNoticeSpacing{250};
inline constexpr std::size_t kNoticeBurst = 3;
inline constexpr std::chrono::seconds kNoticeSpan{1};

// Whether a run notification at `now` may be added as a new one; `added`
// holds when the latest added ones were (oldest first) and takes `now` when
// the answer is yes. False means it replaces the newest one instead.
bool may_add_notice(std::deque<std::chrono::steady_clock::time_point>& added,
                    std::chrono::steady_clock::time_point now);

// One notify request as the shell reads it: title and body to show, and the
// reopen argument when "open" names both halves of a desk.
struct NotifyRequest {
  std::string title;
  std::string body;
  std::optional<std::string> reopen;
  friend bool operator==(const NotifyRequest&, const NotifyRequest&) = default;
};

// Reads the text after the notify marker: exactly one JSON value, white space
// around it allowed and nothing else. None unless it parses and "title" and
// "body" are strings; `reopen` is set only when "open" is an object whose
// "agent" and "root" are strings. Members of any other type count as missing.
std::optional<NotifyRequest> parse_notify_request(std::string_view text);

// The argument for the page's `window.tavoOpen`: compact JSON with "agent"
// before "root", both strings as given.
std::string reopen_argument(std::string_view agent, std::string_view root);

// Whether a desk noticed at `shown` may still be reopened at `now`.
bool within_reopen_period(std::chrono::steady_clock::time_point shown,
                          std::chrono::steady_clock::time_point now);

// The monotonic clock of this module. A test cannot wait a minute for the
// reopen period to end, so in the test build, when the configuration names a
// clock file (`config::notice_clock_file`) that holds a number, the clock
// reads that many seconds (since the monotonic clock's own epoch) instead,
// and a test moves time by rewriting the file. The name is taken once, the
// file read at every reading; without a file, or while it holds no number,
// this is the plain monotonic clock, and the program that ships has only that.
std::chrono::steady_clock::time_point notice_clock_now();

// Handles one notify request (the rest of a notify line). Any thread; it
// keeps the text and returns, never waiting for the main thread.
void notify(fw::App app, std::string_view request);
// The same for the requests of several lines, oldest first, handed over in
// one step: what the engine's reader does with the lines of one read. The
// views need to live for the call only; a run too long to be kept is read
// here, before the lock is taken.
void notify(fw::App app, std::span<const std::string_view> requests);

// Shows the welcome notification unless its marker exists, and writes the
// marker once the notification was shown.
void welcome_notice(fw::App app);

// Reopens the desk of the latest notification when it came within the reopen
// period; the pending target is used up either way.
void open_noticed_desk(fw::App app);

}  // namespace tavo
