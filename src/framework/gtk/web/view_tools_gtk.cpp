// What a desktop web program offers on any of its pages, on GTK and WebKit:
// zoom, a find bar of the program's own over the page, printing through the
// desktop's print dialog, and spell checking in text fields.
//
// Each works on a web view named by label: a window's own view (and its
// splash while that is up), a child view or a pop-up's view.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/text/languages.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"

namespace tavo::fw {

// One find bar: a search entry, the match count and the previous and next
// buttons, laid over the page it searches in the same overlay as the page.
struct FindBar {
  AppCore* core = nullptr;
  WebKitWebView* view = nullptr;  // owned by its overlay
  GtkOverlay* overlay = nullptr;
  GtkWidget* bar = nullptr;  // owned by the overlay
  GtkSearchEntry* entry = nullptr;
  GtkLabel* count = nullptr;
  std::vector<SignalConnection> signals;  // dropped before the bar goes
};

struct FindBars {
  std::map<WebKitWebView*, std::unique_ptr<FindBar>> bars;
};

// A page being printed: the operation is kept from its dialog until the web
// engine has finished or failed it.
struct PrintJob {
  GObjectPtr<WebKitPrintOperation> operation;
  std::vector<SignalConnection> signals;
};

namespace {

constexpr double kMinZoom = 0.25;
constexpr double kMaxZoom = 5.0;
// Room between a find bar and the edges of the page it lies over; over a
// window's own view it also clears the title strip's buttons.
constexpr int kBarMargin = 12;
constexpr int kBarBelowStrip = 48;
constexpr auto kFindOptions = static_cast<guint32>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE) |
                              static_cast<guint32>(WEBKIT_FIND_OPTIONS_WRAP_AROUND);

constexpr const char* kFindCss = R"CSS(
.tavo-find {
  padding: 4px 6px; border-radius: 8px;
  background: #1b2432; color: #e6edf7;
  box-shadow: 0 2px 8px rgba(0, 0, 0, 0.45);
}
.tavo-find label { margin: 0 6px; min-width: 72px; }
)CSS";

// The views of a label: a window's page has its splash beside it while the
// splash is up, and both follow the window's zoom.
std::vector<WebKitWebView*> views_of(AppCore& core, std::string_view label) {
  if (WindowEntry* e = core.find_window(label)) {
    std::vector<WebKitWebView*> out;
    if (e->view) out.push_back(e->view);
    if (e->splash) out.push_back(e->splash);
    return out;
  }
  if (ChildView* c = find_child(core, label); c && c->view) return {c->view};
  if (core.browser_views) {
    auto& popups = core.browser_views->popups;
    if (auto it = popups.find(label); it != popups.end() && it->second->view)
      return {it->second->view};
  }
  return {};
}

// The view that shows the label's page now.
WebKitWebView* page_of(AppCore& core, std::string_view label) {
  if (WindowEntry* e = core.find_window(label)) return e->view ? e->page_view() : nullptr;
  auto views = views_of(core, label);
  return views.empty() ? nullptr : views.front();
}

std::optional<std::string> label_of(AppCore& core, WebKitWebView* view) {
  for (auto& [label, e] : core.windows)
    if (e->view == view || e->splash == view) return label;
  if (core.browser_views) {
    for (auto& [label, c] : core.browser_views->children)
      if (c->view == view) return label;
    for (auto& [label, p] : core.browser_views->popups)
      if (p->view == view) return label;
  }
  return std::nullopt;
}

FindBars& bars(AppCore& core) {
  if (!core.find_bars) core.find_bars = std::make_shared<FindBars>();
  return *core.find_bars;
}

FindBar* bar_holding(AppCore& core, GtkWidget* widget) {
  if (!core.find_bars) return nullptr;
  for (auto& [view, bar] : core.find_bars->bars)
    if (widget == bar->bar || gtk_widget_is_ancestor(widget, bar->bar)) return bar.get();
  return nullptr;
}

void install_find_css() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kFindCss, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(css.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

WebKitFindController* finder(FindBar& bar) { return webkit_web_view_get_find_controller(bar.view); }

void show_count(FindBar& bar, guint count) {
  std::string text = count == 0   ? std::string("No matches")
                     : count == 1 ? std::string("1 match")
                                  : std::to_string(count) + " matches";
  gtk_label_set_text(bar.count, text.c_str());
}

void close_bar(FindBar& bar) {
  if (!gtk_widget_get_visible(bar.bar)) return;
  webkit_find_controller_search_finish(finder(bar));
  GtkRoot* root = gtk_widget_get_root(bar.bar);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  bool had_focus = focus && (focus == bar.bar || gtk_widget_is_ancestor(focus, bar.bar));
  gtk_widget_set_visible(bar.bar, FALSE);
  // The keyboard goes back to the page the bar searched.
  if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(bar.view));
}

void on_search_changed(GtkSearchEntry* entry, gpointer data) noexcept {
  auto& bar = *static_cast<FindBar*>(data);
  const char* text = gtk_editable_get_text(GTK_EDITABLE(entry));
  if (!text || !*text) {
    webkit_find_controller_search_finish(finder(bar));
    gtk_label_set_text(bar.count, "");
    return;
  }
  webkit_find_controller_count_matches(finder(bar), text, kFindOptions, G_MAXUINT);
  webkit_find_controller_search(finder(bar), text, kFindOptions, G_MAXUINT);
}

void next(FindBar& bar) {
  const char* text = gtk_editable_get_text(GTK_EDITABLE(bar.entry));
  if (text && *text) webkit_find_controller_search_next(finder(bar));
}

void previous(FindBar& bar) {
  const char* text = gtk_editable_get_text(GTK_EDITABLE(bar.entry));
  if (text && *text) webkit_find_controller_search_previous(finder(bar));
}

void on_next_match(GtkSearchEntry*, gpointer data) noexcept { next(*static_cast<FindBar*>(data)); }
void on_previous_match(GtkSearchEntry*, gpointer data) noexcept {
  previous(*static_cast<FindBar*>(data));
}
void on_next_clicked(GtkButton*, gpointer data) noexcept { next(*static_cast<FindBar*>(data)); }
void on_previous_clicked(GtkButton*, gpointer data) noexcept {
  previous(*static_cast<FindBar*>(data));
}
void on_stop_search(GtkSearchEntry*, gpointer data) noexcept {
  close_bar(*static_cast<FindBar*>(data));
}

void on_counted(WebKitFindController*, guint count, gpointer data) noexcept {
  show_count(*static_cast<FindBar*>(data), count);
}

void on_not_found(WebKitFindController*, gpointer data) noexcept {
  show_count(*static_cast<FindBar*>(data), 0);
}

// A hidden tab takes its find bar along.
void on_view_visible(GObject* view, GParamSpec*, gpointer data) noexcept {
  if (!gtk_widget_get_visible(GTK_WIDGET(view))) close_bar(*static_cast<FindBar*>(data));
}

// The page goes, and its bar with it.
void on_view_destroy(GtkWidget* view, gpointer data) noexcept {
  AppCore* core = static_cast<FindBar*>(data)->core;
  auto& all = core->find_bars->bars;
  auto it = all.find(WEBKIT_WEB_VIEW(view));
  if (it == all.end()) return;
  std::unique_ptr<FindBar> owned = std::move(it->second);
  all.erase(it);
  owned->signals.clear();
  if (gtk_widget_get_parent(owned->bar) == GTK_WIDGET(owned->overlay))
    gtk_overlay_remove_overlay(owned->overlay, owned->bar);
}

GtkWidget* icon_button(const char* icon, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip,
                                 -1);
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

FindBar* make_bar(AppCore& core, WebKitWebView* view, bool own_view) {
  auto* overlay = GTK_OVERLAY(gtk_widget_get_ancestor(GTK_WIDGET(view), GTK_TYPE_OVERLAY));
  if (!overlay) return nullptr;
  install_find_css();
  auto bar = std::make_unique<FindBar>();
  FindBar* b = bar.get();
  b->core = &core;
  b->view = view;
  b->overlay = overlay;
  b->bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_widget_add_css_class(b->bar, "tavo-find");
  gtk_widget_set_halign(b->bar, GTK_ALIGN_END);
  gtk_widget_set_valign(b->bar, GTK_ALIGN_START);
  if (own_view) {
    gtk_widget_set_margin_top(b->bar, kBarBelowStrip);
    gtk_widget_set_margin_end(b->bar, kBarMargin);
  }
  b->entry = GTK_SEARCH_ENTRY(gtk_search_entry_new());
  gtk_widget_set_size_request(GTK_WIDGET(b->entry), 220, -1);
  g_object_set(b->entry, "placeholder-text", "Find in page", nullptr);
  // A placeholder is no name: a screen reader would announce a bare text
  // field.
  gtk_accessible_update_property(GTK_ACCESSIBLE(b->entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Find in page", -1);
  b->count = GTK_LABEL(gtk_label_new(""));
  GtkWidget* up = icon_button("go-up-symbolic", "Previous Match");
  GtkWidget* down = icon_button("go-down-symbolic", "Next Match");
  gtk_box_append(GTK_BOX(b->bar), GTK_WIDGET(b->entry));
  gtk_box_append(GTK_BOX(b->bar), GTK_WIDGET(b->count));
  gtk_box_append(GTK_BOX(b->bar), up);
  gtk_box_append(GTK_BOX(b->bar), down);
  gtk_widget_set_visible(b->bar, FALSE);
  gtk_overlay_add_overlay(overlay, b->bar);

  WebKitFindController* fc = webkit_web_view_get_find_controller(view);
  b->signals.push_back(connect(b->entry, "search-changed", on_search_changed, b));
  b->signals.push_back(connect(b->entry, "activate", on_next_match, b));
  b->signals.push_back(connect(b->entry, "next-match", on_next_match, b));
  b->signals.push_back(connect(b->entry, "previous-match", on_previous_match, b));
  b->signals.push_back(connect(b->entry, "stop-search", on_stop_search, b));
  b->signals.push_back(connect(up, "clicked", on_previous_clicked, b));
  b->signals.push_back(connect(down, "clicked", on_next_clicked, b));
  b->signals.push_back(connect(fc, "counted-matches", on_counted, b));
  b->signals.push_back(connect(fc, "failed-to-find-text", on_not_found, b));
  b->signals.push_back(connect(view, "notify::visible", on_view_visible, b));
  b->signals.push_back(connect(view, "destroy", on_view_destroy, b));
  bars(core).bars.emplace(view, std::move(bar));
  return b;
}

void on_print_done(WebKitPrintOperation* op, gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  // The emission holds the operation until the handler returns.
  std::erase_if(core->print_jobs, [op](const auto& job) { return job->operation.get() == op; });
}

void on_print_failed(WebKitPrintOperation* op, GError*, gpointer data) noexcept {
  on_print_done(op, data);
}

}  // namespace

void enable_spell_checking() {
  std::vector<std::string_view> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  std::vector<std::string> languages = spelling_languages(names);
  std::vector<const gchar*> list;
  for (const std::string& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  // The web engine checks with the dictionaries that the system has of
  // these languages (through Enchant) and passes over the ones it lacks.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_spell_checking_languages(context, list.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

bool place_find_bar(AppCore& core, GtkOverlay* overlay, GtkWidget* widget,
                    GdkRectangle* allocation) {
  if (!core.find_bars || !core.browser_views) return false;
  for (auto& [view, bar] : core.find_bars->bars) {
    if (bar->bar != widget) continue;
    for (auto& [label, child] : core.browser_views->children) {
      if (child->view != view) continue;
      int min = 0, width = 0, height = 0;
      gtk_widget_measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, &min, &width, nullptr, nullptr);
      gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, width, &min, &height, nullptr, nullptr);
      const int room = gtk_widget_get_width(GTK_WIDGET(overlay));
      const int right = static_cast<int>(std::min<double>(child->rect.x + child->rect.width, room));
      allocation->width = width;
      allocation->height = height;
      allocation->x = std::max(0, right - width - kBarMargin);
      allocation->y = std::max(0, static_cast<int>(child->rect.y)) + kBarMargin;
      return true;
    }
    return false;
  }
  return false;
}

std::optional<std::string> App::focused_webview() const {
  require_main_thread(*core_);
  AppCore& core = *core_;
  if (!core.gapp) return std::nullopt;
  GtkWindow* window = gtk_application_get_active_window(core.gapp);
  if (!window || !gtk_window_is_active(window)) return std::nullopt;
  for (GtkWidget* w = gtk_window_get_focus(window); w; w = gtk_widget_get_parent(w)) {
    if (FindBar* bar = bar_holding(core, w)) return label_of(core, bar->view);
    if (WEBKIT_IS_WEB_VIEW(w)) {
      if (auto label = label_of(core, WEBKIT_WEB_VIEW(w))) return label;
    }
  }
  // Nothing in particular has the keyboard: the window's own page.
  for (auto& [label, e] : core.windows)
    if (e->window == window && e->view) return label;
  if (core.browser_views) {
    for (auto& [label, p] : core.browser_views->popups)
      if (p->window == window && p->view) return label;
  }
  return std::nullopt;
}

Result<double> App::zoom(std::string_view label) const {
  require_main_thread(*core_);
  WebKitWebView* view = page_of(*core_, label);
  if (!view) return std::unexpected(gone());
  return webkit_web_view_get_zoom_level(view);
}

Result<void> App::set_zoom(std::string_view label, double level) const {
  require_main_thread(*core_);
  if (!(level >= kMinZoom && level <= kMaxZoom)) return fail("That zoom level is out of range.");
  auto views = views_of(*core_, label);
  if (views.empty()) return std::unexpected(gone());
  for (WebKitWebView* view : views) webkit_web_view_set_zoom_level(view, level);
  return {};
}

Result<void> App::find_in_page(std::string_view label) const {
  require_main_thread(*core_);
  AppCore& core = *core_;
  WebKitWebView* view = page_of(core, label);
  if (!view) return std::unexpected(gone());
  FindBar* bar = nullptr;
  if (core.find_bars) {
    auto it = core.find_bars->bars.find(view);
    if (it != core.find_bars->bars.end()) bar = it->second.get();
  }
  if (!bar) bar = make_bar(core, view, core.find_window(label) != nullptr);
  if (!bar) return fail("The page has no room for a find bar.");
  gtk_widget_set_visible(bar->bar, TRUE);
  gtk_widget_grab_focus(GTK_WIDGET(bar->entry));
  // Opened again, the bar searches again for what it holds, selected, so
  // that typing replaces it.
  gtk_editable_select_region(GTK_EDITABLE(bar->entry), 0, -1);
  on_search_changed(bar->entry, bar);
  return {};
}

Result<void> App::print_page(std::string_view label) const {
  require_main_thread(*core_);
  AppCore& core = *core_;
  WebKitWebView* view = page_of(core, label);
  if (!view) return std::unexpected(gone());
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  auto job = std::make_shared<PrintJob>();
  job->operation = GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view));
  WebKitPrintOperation* op = job->operation.get();
  job->signals.push_back(connect(op, "finished", on_print_done, &core));
  job->signals.push_back(connect(op, "failed", on_print_failed, &core));
  core.print_jobs.push_back(job);
  // The page is printed after the dialog has gone; a dialog that the user
  // cancelled prints nothing and finishes nothing.
  if (webkit_print_operation_run_dialog(op, window) != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT)
    std::erase(core.print_jobs, job);
  return {};
}

}  // namespace tavo::fw
