// The cookies of child views' network sessions: read and deleted through the
// handle.

#include <libsoup/soup.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"

namespace tavo::fw {

namespace {

// The strings are copied, so the result outlives the libsoup cookie. A null name or value becomes
// an empty string, while a null or empty domain or path leaves its field as `Cookie` initialises
// it.
Cookie from_soup(SoupCookie* c) {
  Cookie out;
  out.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
  out.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
  if (const char* d = soup_cookie_get_domain(c); d && *d) out.domain = d;
  if (const char* p = soup_cookie_get_path(c); p && *p) out.path = p;
  out.secure = soup_cookie_get_secure(c);
  out.http_only = soup_cookie_get_http_only(c);
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.same_site = SameSite::strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      out.same_site = SameSite::lax;
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = SameSite::none;
      break;
  }
  // A session cookie has no expiry date in libsoup, so `expires` is then not assigned; otherwise
  // it holds Unix seconds, the unit `to_soup` reads back.
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires = g_date_time_to_unix(expires);
  return out;
}

// Completion of both reads; `all` must match the call that started the request, because each has
// its own finish function. It also runs after a deadline or a closed view has cancelled the
// request, and `finish` then drops the answer.
void on_cookies(GObject* source, GAsyncResult* result, gpointer data, bool all) noexcept {
  auto op = Operation<std::vector<Cookie>>::take(data);
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GError* error = nullptr;
  GList* list = all ? webkit_cookie_manager_get_all_cookies_finish(manager, result, &error)
                    : webkit_cookie_manager_get_cookies_finish(manager, result, &error);
  Result<std::vector<Cookie>> answer = std::vector<Cookie>{};
  if (error) {
    answer = std::unexpected(to_error(error, "The cookies could not be read."));
  } else {
    for (GList* l = list; l; l = l->next)
      answer->push_back(from_soup(static_cast<SoupCookie*>(l->data)));
  }
  // The list and its cookies belong to the callback, on the error path too, where the list is null
  // and this does nothing.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  op->finish(std::move(answer));
}

// The deletions of one request share the operation and its count.
struct Deletions {
  std::shared_ptr<Operation<std::size_t>> op;
  // Completions still to come, failed ones included; `deleted` counts only the successes.
  std::size_t left = 0;
  std::size_t deleted = 0;
};

// Each request carries its own heap-allocated reference to the shared state, which its completion
// moves out and frees.
void on_deleted(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::shared_ptr<Deletions> state = std::move(*static_cast<std::shared_ptr<Deletions>*>(data));
  delete static_cast<std::shared_ptr<Deletions>*>(data);
  GError* failure = nullptr;
  if (webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &failure))
    ++state->deleted;
  GErrorPtr error(failure);  // a failed deletion is only not counted
  // With three cookies and one failure, `left` goes 3, 2, 1, 0 and the caller gets 2. If the
  // deadline fires first, the caller gets its error instead of a partial count, and later
  // completions only count down.
  if (--state->left == 0) state->op->finish(state->deleted);
}

// The caller owns the result. The age of -1 makes a session cookie, which stays one unless an
// expiry is set below.
SoupCookie* to_soup(const Cookie& c) {
  SoupCookie* s =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain ? c.domain->c_str() : "",
                      c.path ? c.path->c_str() : "/", -1);
  soup_cookie_set_secure(s, c.secure);
  soup_cookie_set_http_only(s, c.http_only);
  if (c.expires) {
    std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>> when(
        g_date_time_new_from_unix_utc(*c.expires));
    // GLib returns null for a time outside its date range; the cookie then keeps no expiry.
    if (when) soup_cookie_set_expires(s, when.get());
  }
  return s;
}

// Needs a non-null `child.view`. The manager is borrowed from the session, so a deletion also
// affects other views that share that session.
WebKitCookieManager* cookie_manager(ChildView& child) {
  WebKitNetworkSession* session = webkit_web_view_get_network_session(child.view);
  return session ? webkit_network_session_get_cookie_manager(session) : nullptr;
}

}  // namespace

void App::child_view_cookies(std::string_view label, std::optional<std::string> url,
                             Deadline deadline, CookiesDone done) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  WebKitCookieManager* manager = c && c->view ? cookie_manager(*c) : nullptr;
  // A missing view is answered at once, before `done` is moved into an operation. A non-null
  // manager also proves `c` non-null for the code below.
  if (!manager) return done(std::unexpected(gone()));
  auto op = begin<std::vector<Cookie>>(*c, std::move(deadline), std::move(done));
  // With a URL only the cookies that apply to it are read, without one those of the whole session.
  if (url) {
    webkit_cookie_manager_get_cookies(
        manager, url->c_str(), op->cancellable.get(),
        [](GObject* s, GAsyncResult* r, gpointer d) noexcept { on_cookies(s, r, d, false); },
        op->hold());
  } else {
    webkit_cookie_manager_get_all_cookies(
        manager, op->cancellable.get(),
        [](GObject* s, GAsyncResult* r, gpointer d) noexcept { on_cookies(s, r, d, true); },
        op->hold());
  }
}

void App::child_view_delete_cookies(std::string_view label, std::vector<Cookie> cookies,
                                    Deadline deadline, DeleteDone done) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  WebKitCookieManager* manager = c && c->view ? cookie_manager(*c) : nullptr;
  // An empty list must be answered here: no completion would ever bring `left` to zero, and the
  // operation would wait for its deadline.
  if (!manager || cookies.empty()) return done(std::size_t{0});
  auto state = std::make_shared<Deletions>();
  state->op = begin<std::size_t>(*c, std::move(deadline), std::move(done));
  // The full count is set before the first request, so only the last completion can reach zero.
  state->left = cookies.size();
  for (const Cookie& cookie : cookies) {
    std::unique_ptr<SoupCookie, FreeWith<soup_cookie_free>> soup(to_soup(cookie));
    // All deletions share one cancellable, so ending the operation cancels every one still
    // outstanding.
    webkit_cookie_manager_delete_cookie(manager, soup.get(), state->op->cancellable.get(),
                                        on_deleted, new std::shared_ptr<Deletions>(state));
  }
}

}  // namespace tavo::fw
