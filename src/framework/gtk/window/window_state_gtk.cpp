// The window-state plug-in: restores each window's size, its maximised and
// fullscreen state and, on X11, its place, and writes them back, whole and
// atomically, shortly after they change and when the window closes.

#include "framework/core/atomic_file.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

std::optional<std::filesystem::path> state_file(const AppCore& core) {
  if (!core.data_dir) return std::nullopt;
  return *core.data_dir / kWindowStateFile;
}

void load(AppCore& core) {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  auto path = state_file(core);
  if (!path) return;
  // Read on the main thread before the first window shows, so only what a
  // real state file can be is read; anything else means the defaults.
  if (auto text = read_kept_file(*path, kMaxWindowStateFile))
    core.saved_states = parse_window_states(*text);
}

struct SaveData {
  AppCore* core;
  std::string label;
};

gboolean save_later(gpointer data) noexcept {
  auto* d = static_cast<SaveData*>(data);
  if (WindowEntry* e = d->core->find_window(d->label)) {
    e->save_source = 0;
    window_state_save_now(*d->core, *e);
  }
  return G_SOURCE_REMOVE;
}

void free_save(gpointer data) noexcept { delete static_cast<SaveData*>(data); }

}  // namespace

void window_state_restore(AppCore& core, WindowEntry& entry) {
  load(core);
  auto it = core.saved_states.find(entry.label);
  if (it == core.saved_states.end()) return;
  const WindowState& s = it->second;
  gtk_window_set_default_size(entry.window, s.width, s.height);
  // Only where the window would still be within reach: the monitor it was
  // on may have gone since.
  if (auto position = reachable_position(s, monitor_areas())) place_window(entry, *position);
  if (s.maximized) gtk_window_maximize(entry.window);
  if (s.fullscreen) gtk_window_fullscreen(entry.window);
}

void window_state_schedule_save(AppCore& core, WindowEntry& entry) {
  if (entry.save_source) return;
  entry.save_source = g_timeout_add_full(G_PRIORITY_DEFAULT, 500, save_later,
                                         new SaveData{&core, entry.label}, free_save);
}

void window_state_save_now(AppCore& core, WindowEntry& entry) {
  if (!entry.window) return;
  auto path = state_file(core);
  if (!path) return;
  load(core);
  WindowState s;
  // The default size follows the window's unmaximised size, which is the one
  // worth restoring.
  gtk_window_get_default_size(entry.window, &s.width, &s.height);
  s.maximized = gtk_window_is_maximized(entry.window);
  s.fullscreen = gtk_window_is_fullscreen(entry.window);
  if (s.width <= 0 || s.height <= 0) return;
  auto it = core.saved_states.find(entry.label);
  // A maximised or fullscreen window is where the desktop puts such windows;
  // the place worth keeping is the one it goes back to. Where the place
  // cannot be read (on Wayland) the one saved before is kept as well.
  const bool placed = !s.maximized && !s.fullscreen;
  if (auto now = placed ? window_position(entry) : std::nullopt)
    s.position = now;
  else if (it != core.saved_states.end())
    s.position = it->second.position;
  if (it != core.saved_states.end() && it->second == s) return;
  core.saved_states[entry.label] = s;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // A failed write leaves the old file as it was; the next change tries again.
  (void)write_file_atomically(*path, serialize_window_states(core.saved_states));
}

}  // namespace tavo::fw
