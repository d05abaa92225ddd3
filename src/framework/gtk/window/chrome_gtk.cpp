// The title strip of a window whose page runs under its title bar: the window
// buttons and the menu button floating over the page's top corners, their
// looks, the room they take, told to the page, and the page's own regions
// that move the window.
//
// The window buttons follow the desktop's decoration layout: GTK's window
// controls show the buttons that the layout puts at their end of the strip,
// so there is one set at each corner and the empty one takes no room. The
// menu button is the primary menu at the right end, where GNOME applications
// with their own title strip keep it; F10 opens it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

// Room between the strip's widgets and the window's edges.
constexpr int kMargin = 6;

// The buttons sit over whatever the page or a browser tab shows there, from a
// dark page to a white one, so each carries a dark disc of its own under a
// light glyph: the glyph keeps a contrast of well over 3:1 on every page.
constexpr const char* kChromeCss = R"CSS(
.tavo-chrome button {
  min-width: 24px; min-height: 24px; padding: 4px; margin: 0 2px;
  border: none; border-radius: 9999px; box-shadow: none; outline-offset: 0;
  color: #e6edf7; background: rgba(11, 16, 24, 0.78);
}
.tavo-chrome button:hover { background: #2b3a52; }
.tavo-chrome button:active, .tavo-chrome button:checked { background: #3a4d6b; }
.tavo-chrome button:focus-visible { outline: 2px solid #28e0ff; }
.tavo-chrome windowcontrols { border-spacing: 4px; }
)CSS";

// Defined before any page script runs, in the top frame only. The page's own
// title strip moves the window: a drag that starts on an element marked
// data-tavo-drag-region hands the pointer to the window manager once it has
// travelled a few pixels, and a double-click toggles maximising, as a title
// bar does. What the user clicks inside the strip (buttons, fields, links)
// keeps its click. The window commands go through the command bridge, which
// is looked up when they are needed: its script runs after this one, and once
// defined it cannot be replaced by the page.
constexpr const char* kDragRegionScript = R"JS((() => {
  const REGION = "[data-tavo-drag-region]";
  const KEEPS = "a[href],button,input,select,textarea,label,summary,[contenteditable],[role=button]";
  const THRESHOLD = 4;
  // The nearest marked element decides, so "false" inside a region wins.
  const inRegion = (target) => {
    const el = target instanceof Element ? target : target && target.parentElement;
    const region = el && el.closest(REGION);
    if (!region || region.getAttribute("data-tavo-drag-region") === "false") return false;
    const keeps = el.closest(KEEPS);
    return !(keeps && region.contains(keeps));
  };
  const window_op = (name) => {
    // A built-in page may make no request, the bridge's included, so its
    // strip asks through the page-action handler, which hears built-in
    // pages only.
    if (location.origin === "tavo://localhost") {
      const own = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavoPage;
      if (own) own.postMessage("window:" + name);
      return;
    }
    const bridge = window.__TAVO_IPC__;
    if (bridge) bridge.invoke("core:window|" + name).catch(() => {});
  };
  let press = null;
  addEventListener("mousedown", (e) => {
    press = e.button === 0 && e.detail < 2 && inRegion(e.target) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  addEventListener("mousemove", (e) => {
    if (!press) return;
    if (!(e.buttons & 1)) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < THRESHOLD) return;
    press = null;
    window_op("start_dragging");
  }, true);
  addEventListener("mouseup", () => { press = null; }, true);
  addEventListener("dblclick", (e) => {
    if (e.button === 0 && inRegion(e.target)) window_op("toggle_maximize");
  }, true);
})();
)JS";

// The same number of pixels as the page counts them: GTK's logical pixels are
// the page's CSS pixels at the default zoom.
int natural(GtkWidget* w, GtkOrientation orientation) {
  int minimum = 0, nat = 0;
  gtk_widget_measure(w, orientation, -1, &minimum, &nat, nullptr, nullptr);
  return nat;
}

void install_css(const std::string& background) {
  static bool installed = false;
  if (!installed) {
    installed = true;
    auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kChromeCss, -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(css.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (background.empty()) return;
  // The window's own background shows before the web view has drawn its
  // first frame; painted in the page's colour, the first frame already looks
  // like the page.
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, background.c_str())) return;
  GCharPtr colour(gdk_rgba_to_string(&rgba));
  std::string rule = "window.tavo-overlay, window.tavo-overlay > overlay { background-color: " +
                     std::string(colour.get()) + "; }";
  auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(css.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// GTK leaves the window buttons out of the keyboard walk; here they are in
// it, after the page and the menu button, so that a keyboard alone can
// minimise, maximise and close the window. A pointer's click on one keeps the
// keyboard where it was. GTK makes the buttons anew when the layout changes,
// so this runs again whenever the strip is measured.
void let_buttons_take_focus(GtkWidget* widget) {
  // GTK's window controls refuse the focus for all that they hold.
  gtk_widget_set_can_focus(widget, TRUE);
  for (GtkWidget* w = gtk_widget_get_first_child(widget); w; w = gtk_widget_get_next_sibling(w)) {
    if (GTK_IS_BUTTON(w)) {
      gtk_widget_set_can_focus(w, TRUE);
      gtk_widget_set_focusable(w, TRUE);
      gtk_widget_set_focus_on_click(w, FALSE);
    }
    let_buttons_take_focus(w);
  }
}

// The buttons of a window controls widget, in order.
std::vector<GtkWidget*> buttons_of(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* w = gtk_widget_get_first_child(widget); w; w = gtk_widget_get_next_sibling(w)) {
    if (GTK_IS_BUTTON(w)) out.push_back(w);
    auto inner = buttons_of(w);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

// Remembers which window button has the keyboard. A button that loses it
// by going away (GTK then gives the keyboard to the page) stays remembered,
// so that its successor can take the keyboard back.
void on_button_focus(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->window) return;
  GtkWidget* focus = gtk_window_get_focus(entry->window);
  for (GtkWindowControls* controls : {entry->controls_start, entry->controls_end}) {
    auto buttons = buttons_of(GTK_WIDGET(controls));
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (focus && (buttons[i] == focus || gtk_widget_is_ancestor(focus, buttons[i]))) {
        g_set_weak_pointer(&entry->focused_button, buttons[i]);
        entry->button_focus = static_cast<int>(i);
        entry->button_focus_in = controls;
        return;
      }
    }
  }
  const bool button_gone =
      entry->button_focus_in &&
      (!entry->focused_button || !gtk_widget_get_parent(entry->focused_button));
  if (!button_gone) {
    g_clear_weak_pointer(&entry->focused_button);
    entry->button_focus_in = nullptr;
    entry->button_focus = -1;
  }
}

gboolean renew_buttons(gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->buttons_renewed.ended();
  if (!entry->window) return G_SOURCE_REMOVE;
  let_buttons_take_focus(GTK_WIDGET(entry->controls_start));
  let_buttons_take_focus(GTK_WIDGET(entry->controls_end));
  const bool button_gone =
      entry->button_focus_in &&
      (!entry->focused_button || !gtk_widget_get_parent(entry->focused_button));
  if (!button_gone) return G_SOURCE_REMOVE;
  auto buttons = buttons_of(GTK_WIDGET(entry->button_focus_in));
  if (entry->button_focus >= 0 && static_cast<std::size_t>(entry->button_focus) < buttons.size())
    gtk_widget_grab_focus(buttons[static_cast<std::size_t>(entry->button_focus)]);
  return G_SOURCE_REMOVE;
}

// Maximising or restoring the window makes GTK put new buttons in place of
// the old ones, the pressed one included, and the keyboard would go with
// it: the new buttons are let into the walk, and the one in the pressed
// one's place gets the keyboard, so that Enter or Space can undo at once
// what it did.
void on_buttons_changed(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->buttons_renewed.set(g_idle_add(renew_buttons, entry));
}

void on_layout_setting(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  update_chrome_metrics(*entry);
}

// A window in full screen has nothing to minimise, maximise or close it
// with: the window buttons go while it lasts and come back on leaving. The
// menu button stays, the road back out of full screen for the pointer.
void on_fullscreened(GtkWindow* window, GParamSpec*, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  const gboolean shown = !gtk_window_is_fullscreen(window);
  gtk_widget_set_visible(GTK_WIDGET(entry->controls_start), shown);
  gtk_widget_set_visible(GTK_WIDGET(entry->controls_end), shown);
  update_chrome_metrics(*entry);
}

void on_chrome_map(GtkWidget*, gpointer data) noexcept {
  update_chrome_metrics(*static_cast<WindowEntry*>(data));
}

// The web view that last had the keyboard in the window: a browser tab's or
// the window's own page.
void on_focus_widget(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->window) return;
  for (GtkWidget* w = gtk_window_get_focus(entry->window); w; w = gtk_widget_get_parent(w)) {
    if (WEBKIT_IS_WEB_VIEW(w)) {
      g_set_weak_pointer(&entry->page_focus, w);
      return;
    }
  }
}

// A closed menu gives the keyboard back to the page that had it. Left on the
// menu button (or on the popover that is gone), it would keep the keys from
// the page and the window's shortcuts until the user clicked in the page.
gboolean give_focus_back(gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->refocus.ended();
  if (!entry->window) return G_SOURCE_REMOVE;
  GtkWidget* target = entry->page_focus;
  if (!target || !gtk_widget_get_visible(target) ||
      gtk_widget_get_root(target) != GTK_ROOT(entry->window))
    target = entry->view ? GTK_WIDGET(entry->page_view()) : nullptr;
  if (target) gtk_widget_grab_focus(target);
  return G_SOURCE_REMOVE;
}

void on_menu_closed(GtkPopover*, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  // After GTK has finished closing the menu, which moves the focus itself.
  entry->refocus.set(g_idle_add(give_focus_back, entry));
}

}  // namespace

void build_chrome(WindowEntry& entry, GtkOverlay* overlay, const WindowOptions& o) {
  install_css(o.background);

  GtkWidget* start = gtk_window_controls_new(GTK_PACK_START);
  gtk_widget_add_css_class(start, "tavo-chrome");
  gtk_widget_set_halign(start, GTK_ALIGN_START);
  gtk_widget_set_valign(start, GTK_ALIGN_START);
  gtk_widget_set_margin_top(start, kMargin);
  gtk_widget_set_margin_start(start, kMargin);

  GtkWidget* end = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_add_css_class(end, "tavo-chrome");
  gtk_widget_set_halign(end, GTK_ALIGN_END);
  gtk_widget_set_valign(end, GTK_ALIGN_START);
  gtk_widget_set_margin_top(end, kMargin);
  gtk_widget_set_margin_end(end, kMargin);
  GtkWidget* end_controls = gtk_window_controls_new(GTK_PACK_END);
  gtk_box_append(GTK_BOX(end), end_controls);

  gtk_overlay_add_overlay(overlay, start);
  gtk_overlay_add_overlay(overlay, end);
  entry.chrome_start = start;
  entry.chrome_end = end;
  entry.controls_start = GTK_WINDOW_CONTROLS(start);
  entry.controls_end = GTK_WINDOW_CONTROLS(end_controls);

  // The buttons change with the desktop's layout setting, and their size is
  // known for certain once they are on screen.
  if (GtkSettings* settings = gtk_settings_get_default())
    entry.signals.push_back(
        connect(settings, "notify::gtk-decoration-layout", on_layout_setting, &entry));
  entry.signals.push_back(connect(end, "map", on_chrome_map, &entry));
  if (entry.window) {
    entry.signals.push_back(connect(entry.window, "notify::fullscreened", on_fullscreened, &entry));
    entry.signals.push_back(connect(entry.window, "notify::focus-widget", on_button_focus, &entry));
    entry.signals.push_back(connect(entry.window, "notify::maximized", on_buttons_changed, &entry));
  }
  update_chrome_metrics(entry);

  std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> drag(
      webkit_user_script_new(kDragRegionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  // The splash is a built-in page too, in a view of its own over the
  // window's, and its strip moves the window as the error page's does.
  for (WebKitWebView* view : {entry.view, entry.splash})
    if (view)
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                             drag.get());
}

GtkWidget* chrome_floor(WindowEntry& entry) { return entry.chrome_start; }

void add_menu_button(WindowEntry& entry, GMenuModel* model) {
  if (!entry.chrome_end) return;
  if (!entry.menu_button) {
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), "open-menu-symbolic");
    // The primary menu is the one F10 opens, from anywhere in the window.
    gtk_menu_button_set_primary(GTK_MENU_BUTTON(button), TRUE);
    gtk_widget_set_tooltip_text(button, "Main Menu");
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "Main Menu", -1);
    gtk_box_prepend(GTK_BOX(entry.chrome_end), button);
    entry.menu_button = GTK_MENU_BUTTON(button);
    entry.signals.push_back(connect(entry.window, "notify::focus-widget", on_focus_widget, &entry));
  }
  gtk_menu_button_set_menu_model(entry.menu_button, model);
  // The model makes a new popover each time it is set.
  if (GtkPopover* popover = gtk_menu_button_get_popover(entry.menu_button))
    entry.signals.push_back(connect(popover, "closed", on_menu_closed, &entry));
  update_chrome_metrics(entry);
}

void update_chrome_metrics(WindowEntry& entry) {
  if (!entry.chrome_end || !entry.view) return;
  let_buttons_take_focus(GTK_WIDGET(entry.controls_start));
  let_buttons_take_focus(GTK_WIDGET(entry.controls_end));
  bool left = !gtk_window_controls_get_empty(entry.controls_start) &&
              gtk_widget_get_visible(GTK_WIDGET(entry.controls_start));
  int start_width = left ? kMargin + natural(entry.chrome_start, GTK_ORIENTATION_HORIZONTAL) : 0;
  int end_width = kMargin + natural(entry.chrome_end, GTK_ORIENTATION_HORIZONTAL);
  int height = kMargin + std::max(natural(entry.chrome_end, GTK_ORIENTATION_VERTICAL),
                                  left ? natural(entry.chrome_start, GTK_ORIENTATION_VERTICAL) : 0);
  // The gap between the strip's widgets and the page's own content.
  const int gap = kMargin;
  std::string script =
      "(() => { const r = document.documentElement; if (!r) return;"
      " const s = r.style;"
      " s.setProperty('--tavo-titlebar-left', '" +
      std::to_string(start_width ? start_width + gap : 0) +
      "px');"
      " s.setProperty('--tavo-titlebar-right', '" +
      std::to_string(end_width + gap) +
      "px');"
      " s.setProperty('--tavo-titlebar-height', '" +
      std::to_string(height) +
      "px');"
      " s.setProperty('--tavo-window-buttons-side', '" +
      (left ? "left" : "right") +
      "');"
      " r.classList.remove('tavo-window-buttons-left', "
      "'tavo-window-buttons-right');"
      " r.classList.add('tavo-window-buttons-" +
      (left ? "left" : "right") + "'); })();";
  if (script == entry.chrome_metrics) return;
  entry.chrome_metrics = script;

  // Every later document of the view gets the numbers before its own scripts
  // run, and the one on screen gets them now.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(entry.view);
  if (entry.chrome_script) {
    webkit_user_content_manager_remove_script(content, entry.chrome_script.get());
    entry.chrome_script.reset();
  }
  entry.chrome_script.reset(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, entry.chrome_script.get());
  webkit_web_view_evaluate_javascript(entry.view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace tavo::fw
