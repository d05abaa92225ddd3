#pragma once
// The PATH of the user's login shell, for the engine. A desktop application is
// started with the session's bare PATH, while the tools the engine runs live
// where the user's shell start-up files put them; so the shell is asked once
// per launch, and its answer is kept in the data directory for launches where
// it is too slow.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/runtime.hpp"

namespace tavo {

// The text between the first "__TAVO_PATH__" and the first "__END__" after
// it, untrimmed; nothing when either marker is missing or the text between
// them is empty.
std::optional<std::string> parse_login_path(std::string_view output);

// Asks the login shell named by SHELL (or /bin/zsh) for its PATH and returns
// it, waiting at most `times.answer_wait` (5 s). When the answer is late or missing, the value kept
// in "login-path" in `data_dir` by an earlier launch is returned instead, if it
// is not blank; nothing is returned when the shell cannot even be started.
// A PATH longer than the kernel lets one environment string be (128 KiB with
// "PATH=") is never returned nor cached, whether captured or cached: the
// engine then runs with this process's own PATH, and the next capture that
// can be passed rewrites the cache.
//
// How long the login shell is given: the program waits `answer_wait` for its
// answer, and a shell still running `lifetime` after it was started is
// killed. The program uses these defaults; a test may shorten them.
struct LoginShellTimes {
  std::chrono::milliseconds answer_wait = std::chrono::seconds(5);
  std::chrono::milliseconds lifetime = std::chrono::seconds(60);
};

// The login shell is heard out by a job of `runtime`'s blocking pool, which
// may outlive the call: it still refreshes the cache file when a late answer
// comes, and it kills the shell after `times.lifetime` (60 s), or as soon as
// the runtime stops. Without a data directory nothing is cached or read.
std::optional<std::string> login_path(fw::Runtime& runtime,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      LoginShellTimes times = {});

}  // namespace tavo
