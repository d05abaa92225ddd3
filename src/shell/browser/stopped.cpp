/*
 * Marks a tab whose web process ended and fills its view with a generated page built from the
 * tab's record. `tab_ended` updates the record under the registry lock, takes a copy and then
 * hands the HTML from `stopped_page_html` to the view with the lock released.
 */
#include "shell/browser/stopped.hpp"

#include <optional>

#include "framework/core/text/markup.hpp"
#include "shell/browser/registry.hpp"
#include "shell/office_faults.hpp"

namespace tavo::browser {

std::string stopped_page_html(std::string_view url, std::string_view title, fw::ProcessEnd why) {
  std::string html = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  // The title is text chosen by the web page, so it is escaped: a title containing "</title>"
  // stays text instead of closing the element.
  html += fw::markup_escaped(title, fw::Quotes::escaped);
  html +=
      "</title><style>:root{color-scheme:dark}body{margin:0;min-height:100vh;display:grid;"
      "place-content:center;gap:8px;padding:24px;box-sizing:border-box;background:#0b1018;"
      "color:#dfe7f2;font:14px/1.5 system-ui}h1{margin:0;font:600 16px system-ui;color:#ff5d7a}"
      "p{margin:0;max-width:640px}.address{font:12px/1.5 ui-monospace,monospace;color:#8d99ab;"
      "overflow-wrap:anywhere}</style></head><body><h1>";
  html += kTabStopped;
  html += "</h1><p>Its web process ";
  html += ended_how(why);
  html += ". Go to an address, go back or reload to load it again.</p><p class=\"address\">";
  html += fw::markup_escaped(url, fw::Quotes::escaped);
  html += "</p></body></html>";
  return html;
}

void tab_ended(fw::App app, std::string_view label, fw::ProcessEnd why) {
  auto page = with(app, [&](Browsers& b) -> std::optional<Page> {
    auto it = b.pages.find(std::string(label));
    if (it == b.pages.end()) return std::nullopt;
    // A load under way died with the process.
    it->second.loading = false;
    // Set before the stopped page is shown, because `on_load` and `on_title` skip ended records;
    // otherwise that page's own loads would overwrite the saved address.
    it->second.ended = true;
    return it->second;
  });
  if (!page) return;
  (void)app.child_view_show_html(label, stopped_page_html(page->url, page->title, why), page->url);
}

}  // namespace tavo::browser
