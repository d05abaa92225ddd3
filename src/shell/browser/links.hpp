#pragma once
// Where links go: the link-target script of every tab, the new-window handler
// of tab views, and `open_beside`, which opens a link as a new tab directly
// right of the tab it came from.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/gtk/app/app.hpp"

namespace tavo::browser {

// Runs in the top frame of every tab document before the page's scripts. A
// primary click on a link whose target is "_blank" (any case, any spaces
// around it), or any primary click on a link with Control or Command held,
// gets the target "_BLANK" for the moment of the click, so the web view makes
// a new-window request of it without a size: a tab beside. A page script
// that looks for the exact lower-case value leaves such a click alone.
inline constexpr std::string_view kLinkTargetScript =
    "\n"
    "addEventListener(\"click\", (e) => {\n"
    "  const a = e.target instanceof Element ? e.target.closest(\"a[href]\") : null;\n"
    "  if (!a || e.button !== 0) return;\n"
    "  const was = a.getAttribute(\"target\");\n"
    "  const blank = was !== null && was.trim().toLowerCase() === \"_blank\";\n"
    "  if (!blank && !(e.metaKey || e.ctrlKey)) return;\n"
    "  a.setAttribute(\"target\", \"_BLANK\");\n"
    "  setTimeout(() => (was === null ? a.removeAttribute(\"target\") : a.setAttribute(\"target\", "
    "was)));\n"
    "}, true);\n";

// Numbers the pop-up windows: "popup-0", "popup-1", ... never reused.
inline std::atomic<std::uint32_t> POPUPS{0};

inline constexpr const char* kSignIn = "Sign in";

// The new-window handler of the tab view `opener` of `project`. Requests for
// schemes that `web` refuses open nothing; requests without a size become a
// tab beside the opener; sized ones become a pop-up window that shares the
// opener's data store.
fw::NewWindowHandler new_window_handler(fw::App app, std::string project, std::string opener);

// Opens `url` as a new tab right of `opener`, at the opener's place, on a
// thread of its own; returns at once and reports to nobody.
void open_beside(fw::App app, std::string project, std::string opener, std::string url);

// The tab number at the end of a view label (after its last "-"), if it is one.
std::optional<std::uint32_t> anchor_of(std::string_view label) noexcept;

// The first title of a pop-up: the requested URL's host, or "Sign in".
std::string popup_title(std::string_view url);

}  // namespace tavo::browser
