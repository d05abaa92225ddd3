#pragma once
// What the framework tells its users when a web view cannot show its page:
// the view's web process ended under it, or a top-level load could not be had.

#include <string>

namespace tavo::fw {

// Why a view's web process ended. The view then shows only the last picture
// of its page, which answers nothing, until something is loaded in it again;
// a load starts a fresh process.
enum class ProcessEnd {
  crashed,
  out_of_memory,     // the platform ended it for going over its memory limit
  ended_by_program,  // this program asked for it
};

// A top-level load that failed or got no answer in time.
struct LoadFailure {
  std::string url;
  std::string text;        // the platform's own words for the failure; empty when timed out
  bool timed_out = false;  // no answer within the window's answer limit
};

}  // namespace tavo::fw
