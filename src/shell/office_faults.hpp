#pragma once
// When the office page cannot be shown: its web process ended under it, or
// its load failed or got no answer. The shell loads the office again where
// that can help, and otherwise shows an error page of its own in the main
// window, with a Retry that loads the office again where one can help.
//
// The office page restores its own state from the engine, so loading it again
// after its process ended loses nothing. A page that keeps taking its process
// down is not loaded for ever: the third end within a minute stops the
// reloading. Once the engine itself has ended, the engine's error page is the
// one shown, whatever went wrong with the page afterwards.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gtk/app/app.hpp"
#include "shell/engine_output.hpp"

namespace tavo {

// How long a load of the office waits for the first of its page.
inline constexpr auto kAnswerLimit = std::chrono::seconds(15);
// This many ends of the office page's process within kStopPeriod end the reloading.
inline constexpr std::size_t kStopsAllowed = 3;
inline constexpr auto kStopPeriod = std::chrono::minutes(1);

inline constexpr std::string_view kKeptStopping = "The office page kept stopping.";
inline constexpr std::string_view kNotLoaded = "The office page could not be loaded.";
inline constexpr std::string_view kNoAnswer = "No answer within 15 seconds.";
inline constexpr std::string_view kNotRestarted = "TAVO Office could not start again.";

// The office page's recent process ends, oldest first: only those within the
// last kStopPeriod are kept.
class StopHistory {
 public:
  using Clock = std::chrono::steady_clock;

  // Records an end at `now`; true when it makes kStopsAllowed ends within
  // kStopPeriod (and so does every further one within the period).
  bool record(Clock::time_point now, fw::ProcessEnd why);
  // The reasons of the ends kept, oldest first.
  std::vector<fw::ProcessEnd> reasons() const;

 private:
  std::deque<std::pair<Clock::time_point, fw::ProcessEnd>> ends_;
};

// Managed record: what went wrong with the office so far.
struct OfficeFaults {
  std::mutex mutex;
  std::optional<ExitPage> engine_exit;  // the engine's error page, once it has ended
  StopHistory stops;
  // Where the Retry of the error page shown leads; none: it has no Retry, or
  // it has been used.
  std::optional<std::string> retry;
};

// An error page that the shell shows on a document of its own. Every such
// page has a Quit, and a strip at its top that moves the window.
struct ShellPage {
  std::string title;
  std::string detail;
  std::optional<std::string> retry;  // the address that Retry loads; none: no Retry
  std::string output;                // the engine's last output, under a collapsed Details
  bool restart = false;              // a button that starts the whole program again
};

// The page that says the engine has ended, or could not be launched: what
// can help then is starting the program again, which starts a new engine.
ShellPage engine_page(const ExitPage& page);

// "crashed", "ran out of memory" or "was ended": how a page's process ended,
// as the end of a sentence whose subject is the process.
std::string_view ended_how(fw::ProcessEnd why);

// The detail of the page that says the office page kept stopping, naming each
// distinct reason once, in the order they came.
std::string kept_stopping_detail(const std::vector<fw::ProcessEnd>& reasons);

// The detail of the page for a failed load: the address, then the platform's
// words for the failure (or that no answer came).
std::string not_loaded_detail(const fw::LoadFailure& failure);

// The built-in error page's address, carrying the page's texts in its
// fragment as percent-encoded JSON, and whether it has a Retry; never the
// address Retry leads to, which the shell keeps.
std::string shell_page_url(const ShellPage& page);

// Shows `page` in the main window. Any thread.
void show_shell_page(fw::App app, const ShellPage& page);

// Gives the office window's options the handlers of its page's faults.
void watch_office_faults(fw::App app, fw::WindowOptions& options);

// Records the engine's error page when the engine ends. Any thread.
void engine_ended(fw::App app, const ExitPage& page);

}  // namespace tavo
