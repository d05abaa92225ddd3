#pragma once
// Tabs whose web process ended. The tab stays where it is, with its address
// and title in its page record, so the office page keeps showing it; its view
// shows a page that says what happened; and the next command that targets the
// tab loads its page again (`take_ended`, registry.hpp). Tabs of one project
// share a process, so they all end together and each is told on its own.

#include <string>
#include <string_view>

#include "framework/gtk/app/app.hpp"

namespace tavo::browser {

inline constexpr std::string_view kTabStopped = "This page stopped.";

// The page shown in place of an ended tab's page: what happened, the page's
// address, and how to bring it back. Every text goes in escaped as HTML.
std::string stopped_page_html(std::string_view url, std::string_view title, fw::ProcessEnd why);

// The view's process ended: marks the tab's page as ended and shows the
// stopped page in its view (main thread). A view without a page record is
// left alone.
void tab_ended(fw::App app, std::string_view label, fw::ProcessEnd why);

}  // namespace tavo::browser
