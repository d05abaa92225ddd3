/*
 * Turns the faults reported for the main window's page into a fresh load of the office or an error
 * page, and carries out the buttons of that page. The handlers share one `OfficeFaults` record, in
 * which a stored engine exit takes precedence over any later page fault. Its mutex is held only
 * while the record is read or changed. `show_shell_page` locks that same non-recursive mutex, so
 * it must be called with the lock released.
 */
#include "shell/office_faults.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "framework/core/text/json_text.hpp"
#include "framework/gtk/notification/notification.hpp"
#include "shell/records.hpp"

namespace tavo {

// The period is half open, so an end exactly one minute old no longer counts. Ends at 0, 30 and 59
// seconds make the third call return true; at 0, 30 and 60 the first is dropped, two remain, and
// the answer is false. Dropping from the front relies on calls coming in time order.
bool StopHistory::record(Clock::time_point now, fw::ProcessEnd why) {
  while (!ends_.empty() && now - ends_.front().first >= kStopPeriod) ends_.pop_front();
  ends_.emplace_back(now, why);
  return ends_.size() >= kStopsAllowed;
}

std::vector<fw::ProcessEnd> StopHistory::reasons() const {
  std::vector<fw::ProcessEnd> out;
  for (const auto& [when, why] : ends_) out.push_back(why);
  return out;
}

std::string_view ended_how(fw::ProcessEnd why) {
  switch (why) {
    case fw::ProcessEnd::crashed:
      return "crashed";
    case fw::ProcessEnd::out_of_memory:
      return "ran out of memory";
    case fw::ProcessEnd::ended_by_program:
      return "was ended";
  }
  // Reached only for a value outside the enumerators above; without it, such a value would run off
  // the end of the function.
  return "crashed";
}

// The count is of all reasons, repeats included: crashed, out_of_memory, crashed gives "Its web
// process crashed or ran out of memory 3 times within a minute."
std::string kept_stopping_detail(const std::vector<fw::ProcessEnd>& reasons) {
  std::vector<fw::ProcessEnd> distinct;
  for (fw::ProcessEnd why : reasons)
    if (std::find(distinct.begin(), distinct.end(), why) == distinct.end()) distinct.push_back(why);
  if (distinct.empty()) distinct.push_back(fw::ProcessEnd::crashed);
  std::string detail = "Its web process ";
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0) detail += " or ";
    detail += ended_how(distinct[i]);
  }
  detail += ' ';
  detail += std::to_string(reasons.size());
  detail += " times within a minute.";
  return detail;
}

std::string not_loaded_detail(const fw::LoadFailure& failure) {
  std::string detail = failure.url;
  detail += '\n';
  // A timeout wins over any text that came with the failure, and an empty text gets the same
  // words, so the second line is never blank.
  detail += failure.timed_out || failure.text.empty() ? std::string(kNoAnswer) : failure.text;
  return detail;
}

std::string shell_page_url(const ShellPage& page) {
  nlohmann::json value = {{"detail", page.detail}, {"title", page.title}};
  // Only whether there is a Retry: where it leads stays with the shell.
  if (page.retry) value["retry"] = true;
  if (page.restart) value["restart"] = true;
  if (!page.output.empty()) value["output"] = page.output;
  const std::string text = fw::to_json_text(value);
  std::string url = std::string(fw::kAssetOrigin).append("/error.html#");
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative `c` would make `c >> 4` index before `kHex`. Encoding
  // goes byte by byte, so "{" (0x7B) becomes %7B and a two-byte UTF-8 character becomes two
  // escapes.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

namespace {

// Where the office is, or the splash page while the engine has not said.
std::string office_address(fw::App app) {
  if (auto office = app.state<OfficeUrl>().get()) return std::string(office->href());
  return std::string(fw::kAssetOrigin).append("/index.html");
}

void show(fw::App app, const ShellPage& page) { show_shell_page(app, page); }

// The Retry of the page shown loads what the shell said it would; Quit ends
// the program as closing its window does, and Restart starts it anew, with a
// new engine, as the restart into an update does.
void on_page_action(fw::App app, std::string_view action) {
  if (action == "quit") return app.quit();
  if (action == "restart") {
    // A program that cannot be started again (its folder gone or changed)
    // keeps this one running, and the user is told why.
    if (auto restarted = app.restart(); !restarted)
      (void)app.runtime().blocking([weak = app.weak(), why = restarted.error().text] {
        if (auto live = weak.lock()) (void)fw::show_notification(*live, kNotRestarted, why);
      });
    return;
  }
  if (action != "retry") return;
  std::optional<std::string> to;
  {
    auto& faults = app.state<OfficeFaults>();
    std::lock_guard lock(faults.mutex);
    // Taking the address out makes a second press do nothing until another page with a Retry is
    // shown.
    to = std::exchange(faults.retry, std::nullopt);
  }
  if (to) app.navigate("main", std::move(*to));
}

std::optional<ExitPage> engine_exit(fw::App app) {
  auto& faults = app.state<OfficeFaults>();
  std::lock_guard lock(faults.mutex);
  return faults.engine_exit;
}

void on_process_ended(fw::App app, fw::ProcessEnd why) {
  auto& faults = app.state<OfficeFaults>();
  std::optional<ExitPage> exit;
  bool kept_stopping = false;
  std::vector<fw::ProcessEnd> reasons;
  {
    std::lock_guard lock(faults.mutex);
    exit = faults.engine_exit;
    // Once the engine has ended, the page's end is not counted, since its error page is shown
    // whatever the count.
    if (!exit) {
      kept_stopping = faults.stops.record(StopHistory::Clock::now(), why);
      reasons = faults.stops.reasons();
    }
  }
  if (exit) return show(app, engine_page(*exit));
  std::string office = office_address(app);
  if (kept_stopping)
    return show(
        app,
        ShellPage{std::string(kKeptStopping), kept_stopping_detail(reasons), office, {}, false});
  // Reached for the first two ends within the period; the history is not cleared by a Retry, so a
  // further end soon after it brings the error page back.
  app.navigate("main", office);
}

void on_load_failed(fw::App app, const fw::LoadFailure& failure) {
  // The error page itself is built in and always loads; should it ever fail,
  // showing it again would only fail again.
  if (failure.url.starts_with(std::string(fw::kAssetOrigin).append("/error.html"))) return;
  if (auto exit = engine_exit(app)) return show(app, engine_page(*exit));
  show(app,
       ShellPage{
           std::string(kNotLoaded), not_loaded_detail(failure), office_address(app), {}, false});
}

}  // namespace

ShellPage engine_page(const ExitPage& page) {
  return ShellPage{
      .title = page.title,
      .detail = page.detail,
      .retry = std::nullopt,
      .output = page.output,
      .restart = true,
  };
}

void show_shell_page(fw::App app, const ShellPage& page) {
  std::string url = shell_page_url(page);
  {
    auto& faults = app.state<OfficeFaults>();
    std::lock_guard lock(faults.mutex);
    // Assigned even when the page has no Retry, which clears an address left by an earlier page.
    // It is stored before the navigation, so the buttons of the new page find it in place.
    faults.retry = page.retry;
  }
  app.navigate("main", std::move(url));
}

void watch_office_faults(fw::App app, fw::WindowOptions& options) {
  // The handlers hold the app weakly and do nothing once it is gone.
  options.on_process_ended = [weak = app.weak()](fw::ProcessEnd why) {
    if (auto live = weak.lock()) on_process_ended(*live, why);
  };
  options.on_load_failed = [weak = app.weak()](const fw::LoadFailure& failure) {
    if (auto live = weak.lock()) on_load_failed(*live, failure);
  };
  options.on_page_action = [weak = app.weak()](std::string_view action) {
    if (auto live = weak.lock()) on_page_action(*live, action);
  };
  options.answer_limit = kAnswerLimit;
}

// Only stores the page and navigates nowhere; `on_process_ended` and `on_load_failed` pick it up
// at the next fault.
void engine_ended(fw::App app, const ExitPage& page) {
  auto& faults = app.state<OfficeFaults>();
  std::lock_guard lock(faults.mutex);
  faults.engine_exit = page;
}

}  // namespace tavo
