// The floor of the start-up benchmark: the least a GTK 4 + WebKitGTK program
// does to show the office. It starts the engine with the command line it is
// given, waits for the engine's "TAVO office → URL" line and loads that URL
// in a web view filling a 1360 x 860 window. It has no splash, no login
// shell, no bridge, no menu, and leaves GTK's renderer to GTK.
//
// Usage: tavo-bench-startup-floor ENGINE [ARG ...]
// Runs until it is ended by a signal; the engine's standard input is a pipe
// that closes with this process.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstring>
#include <string>

namespace {

constexpr const char kMarker[] = "TAVO office \xe2\x86\x92 ";

struct Floor {
  WebKitWebView* view = nullptr;
  GDataInputStream* lines = nullptr;
  bool loaded = false;
};

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Floor*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                         &length, nullptr);
  if (!line) return;  // the engine has gone
  if (!f->loaded) {
    if (const char* at = std::strstr(line, kMarker)) {
      std::string url = g_strstrip(const_cast<char*>(at + std::strlen(kMarker)));
      f->loaded = true;
      webkit_web_view_load_uri(f->view, url.c_str());
    }
  }
  g_free(line);
  g_data_input_stream_read_line_async(f->lines, G_PRIORITY_DEFAULT, nullptr, on_line, f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: %s ENGINE [ARG ...]\n", argv[0]);
    return 2;
  }
  gtk_init();
  Floor f;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  f.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(f.view));
  gtk_window_present(GTK_WINDOW(window));

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  g_subprocess_launcher_setenv(launcher, "TAVO_EXIT_WITH_STDIN", "1", TRUE);
  g_subprocess_launcher_setenv(launcher, "TAVO_DESKTOP", "1", TRUE);
  g_subprocess_launcher_set_cwd(launcher, g_get_home_dir());
  GError* error = nullptr;
  GSubprocess* engine = g_subprocess_launcher_spawnv(launcher, argv + 1, &error);
  if (!engine) {
    g_printerr("the engine could not start: %s\n", error->message);
    return 1;
  }
  f.lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(engine));
  g_data_input_stream_read_line_async(f.lines, G_PRIORITY_DEFAULT, nullptr, on_line, &f);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  g_main_loop_run(loop);
  return 0;
}
