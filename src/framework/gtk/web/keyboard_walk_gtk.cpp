// The web views' part in the window's keyboard walk, and their names for
// screen readers.
//
// When Tab runs off the end of a page's own focus chain, the web engine asks
// the window to move the focus on. GTK then asks the view, which has the
// focus already, to move it within itself; the default answer moves it into
// the one child the engine keeps inside the view, an empty text view of no
// size that swallows Tab and Shift+Tab for good: the keyboard is stuck
// where nobody can see it. A view of this type instead lets the focus leave
// for the window's next control, and when Tab or Shift+Tab brings it back in
// from a control, it puts the page's first or last element in focus, as the
// page's own walk would.

#include <dlfcn.h>

#include <string>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

namespace {

struct WalkingView {
  WebKitWebView parent;
};

struct WalkingViewClass {
  WebKitWebViewClass parent;
};

// Puts the first (or the last) element of the page's tab order in focus:
// elements with a positive tab index come first, by that index, then the
// rest in document order, as in the page's own walk.
constexpr const char* kFocusEdgeScript = R"JS(((first) => {
  const candidates = document.querySelectorAll(
    "a[href],area[href],button,input,select,textarea,iframe,summary,[tabindex],[contenteditable]");
  const reachable = Array.from(candidates).filter((e) =>
    e.tabIndex >= 0 && !e.disabled && e.type !== "hidden" && !e.closest("[inert]") &&
    e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden");
  const order = reachable.filter((e) => e.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex)
    .concat(reachable.filter((e) => e.tabIndex === 0));
  const target = first ? order[0] : order[order.length - 1];
  if (target) target.focus();
}))JS";

// Whether GTK's own walk of the window is under way: the window's
// "move-focus", which Tab and Shift+Tab start when nothing else took them.
bool window_walk_under_way(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  if (!root) return false;
  GSignalInvocationHint* hint = g_signal_get_invocation_hint(root);
  static const guint move_focus = g_signal_lookup("move-focus", GTK_TYPE_WIDGET);
  return hint && hint->signal_id == move_focus;
}

gboolean walk_focus(GtkWidget* widget, GtkDirectionType direction) noexcept {
  if (gtk_widget_has_focus(widget) || gtk_widget_get_focus_child(widget)) {
    // Past the page's last element (or before its first), the engine asks
    // the window to move the focus on, and then hands the same key back to
    // the window, which moves it once more. Only the window's own move
    // takes the keyboard out of the page, so one key is one step; the
    // engine's request leaves it where it is.
    return window_walk_under_way(widget) ? FALSE : TRUE;
  }
  // The engine's view takes the keyboard itself without being "focusable"
  // in GTK's sense, so only whether it may take it at all counts.
  if (!gtk_widget_is_drawable(widget) || !gtk_widget_is_sensitive(widget) ||
      !gtk_widget_get_can_focus(widget))
    return FALSE;
  gtk_widget_grab_focus(widget);
  if (direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD) {
    const bool first = direction == GTK_DIR_TAB_FORWARD;
    std::string script(kFocusEdgeScript);
    script.append(first ? "(true);" : "(false);");
    evaluate(WEBKIT_WEB_VIEW(widget), script);
  }
  return TRUE;
}

void walking_view_class_init(gpointer klass, gpointer) noexcept {
  GTK_WIDGET_CLASS(klass)->focus = walk_focus;
}

// GTK 4.14 is the first to embed another process's accessible tree (its
// AT-SPI socket); whether the running one can is known only at run time.
bool gtk_embeds_other_processes() {
  static const bool embeds =
      gtk_get_minor_version() >= 14 && dlsym(RTLD_DEFAULT, "gtk_at_spi_socket_new") != nullptr;
  return embeds;
}

}  // namespace

GType walking_view_type() {
  static const GType type = g_type_register_static_simple(
      WEBKIT_TYPE_WEB_VIEW, "TavoWebView", sizeof(WalkingViewClass), walking_view_class_init,
      sizeof(WalkingView), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

void name_view(WebKitWebView* view, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(),
                                 -1);
  // The page's content lives in the web process. Where GTK cannot embed
  // that process's tree, a screen reader finds the view empty; it says why
  // instead of leaving the user to guess.
  if (!gtk_embeds_other_processes())
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
        "This version of GTK cannot show the page's content to screen readers.", -1);
}

}  // namespace tavo::fw
