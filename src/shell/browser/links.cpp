#include "shell/browser/links.hpp"

#include "shell/browser/registry.hpp"
#include "url/address.hpp"
#include "url/url.hpp"

namespace tavo::browser {

namespace {

bool web_text(std::string_view text) {
  auto parsed = url::Url::parse(text);
  return parsed && web(*parsed);
}

}  // namespace

std::optional<std::uint32_t> anchor_of(std::string_view label) noexcept {
  auto dash = label.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = label.substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::string popup_title(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (parsed && !parsed->hostname().empty()) return std::string(parsed->hostname());
  return kSignIn;
}

fw::NewWindowHandler new_window_handler(fw::App app, std::string project, std::string opener) {
  fw::NewWindowHandler handler;
  handler.accept = web_text;
  handler.open = [weak = app.weak(), project = std::move(project), opener = std::move(opener)](
                     const fw::WindowRequest& request) -> std::optional<fw::PopupOptions> {
    if (!request.geometry) {
      // The platform opens no window of its own: the link becomes a tab.
      if (auto live = weak.lock()) open_beside(*live, project, opener, request.url);
      return std::nullopt;
    }
    fw::PopupOptions popup;
    popup.label = "popup-" + std::to_string(POPUPS.fetch_add(1));
    popup.title = popup_title(request.url);
    popup.navigation = web_text;
    return popup;
  };
  return handler;
}

void open_beside(fw::App app, std::string project, std::string opener, std::string url) {
  // The handler runs inside the platform's callback on the main thread; the
  // tab opens from the event loop a moment later, once that callback is over.
  app.post([weak = app.weak(), project = std::move(project), opener = std::move(opener),
            url = std::move(url)] {
    auto live = weak.lock();
    if (!live || !live->has_child_view(opener)) return;
    auto rect = live->child_view_rect(opener);
    if (!rect) return;
    std::string key = project_key(project);
    std::optional<std::uint32_t> anchor = anchor_of(opener);
    std::uint32_t n = with(*live, [&](Browsers& b) { return new_tab(b.projects, key, anchor); });
    // A failure is reported to nobody.
    (void)open_tab(*live, project, n, url, *rect);
  });
}

}  // namespace tavo::browser
