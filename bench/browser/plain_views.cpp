// The baseline of the browser benchmark: the same pages in plain WebKitGTK
// views, laid over one window the way the shell lays its tabs, with none of
// the shell's registry, handlers or commands.
//
// Usage: tavo-bench-browser-plain URL COUNT related|separate
// Opens an "office" view filling a 1360 x 860 window, then COUNT views of
// URL over it, one after the other, each made when the last has finished
// loading. Prints "made-at T" when it makes each view (wall-clock ms since
// 1970) and "load-ms N" when the view's first load has finished (N ms after
// its creation), then "ready". It then takes a picture of the last view for each line
// "picture" on its standard input, printing "snapshot-ms N" (the bare
// snapshot), "jpeg-ms N" (libjpeg-turbo at quality 75 of the same pixels,
// read from the texture), "base64-ms N" (the file as base64 text) and
// "done", and quits when its standard input closes, so that the runner can
// measure its memory first and take its pictures in turn with the shell's.

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Bench {
  std::string url;
  int count = 0;
  bool related = false;
  GtkOverlay* overlay = nullptr;
  WebKitNetworkSession* session = nullptr;
  std::vector<WebKitWebView*> views;
  Clock::time_point started;
  std::string input;
  GMainLoop* loop = nullptr;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void next_view(Bench* b);

// The least work a picture needs after the snapshot: the texture's pixels in
// GDK's default layout, encoded as they are.
unsigned long encode_jpeg(GdkTexture* texture, unsigned char** out) {
  int width = gdk_texture_get_width(texture);
  int height = gdk_texture_get_height(texture);
  std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::vector<unsigned char> pixels(stride * static_cast<std::size_t>(height));
  gdk_texture_download(texture, pixels.data(), stride);
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned long size = 0;
  jpeg_mem_dest(&info, out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = G_BYTE_ORDER == G_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 75, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = pixels.data() + stride * info.next_scanline;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return size;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  GdkTexture* texture =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::printf("snapshot-ms %.2f\n", ms_since(b->started));
  if (texture) {
    Clock::time_point began = Clock::now();
    unsigned char* jpeg = nullptr;
    unsigned long size = encode_jpeg(texture, &jpeg);
    std::printf("jpeg-ms %.2f\n", ms_since(began));
    began = Clock::now();
    gchar* text = g_base64_encode(jpeg, size);
    std::printf("base64-ms %.2f\n", ms_since(began));
    g_free(text);
    std::free(jpeg);
    g_object_unref(texture);
  }
  std::printf("done\n");
  std::fflush(stdout);
}

void take_picture(Bench* b) {
  b->started = Clock::now();
  webkit_web_view_get_snapshot(b->views.back(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, b);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load), data);
  std::printf("load-ms %.2f\n", ms_since(b->started));
  std::fflush(stdout);
  if (static_cast<int>(b->views.size()) < b->count) {
    next_view(b);
    return;
  }
  std::printf("ready\n");
  std::fflush(stdout);
}

void next_view(Bench* b) {
  b->started = Clock::now();
  // The wall clock too, so that the runner can time the view to its page's
  // load event with the page's own clock, as it times the shell and Chromium.
  std::printf("made-at %.3f\n", static_cast<double>(g_get_real_time()) / 1000.0);
  GtkWidget* view =
      b->related && !b->views.empty()
          ? GTK_WIDGET(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", b->views.front(), nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", b->session, nullptr));
  for (WebKitWebView* v : b->views) gtk_widget_set_visible(GTK_WIDGET(v), FALSE);
  b->views.push_back(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), b);
  gtk_overlay_add_overlay(b->overlay, view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), b->url.c_str());
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  char buf[256];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) {
    g_main_loop_quit(b->loop);
    return G_SOURCE_REMOVE;
  }
  // The runner asks for one picture at a time and waits for its "done".
  b->input.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = b->input.find('\n')) != std::string::npos;) {
    if (b->input.compare(0, end, "picture") == 0) take_picture(b);
    b->input.erase(0, end + 1);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL COUNT related|separate\n", argv[0]);
    return 2;
  }
  gtk_init();
  Bench b;
  b.url = argv[1];
  b.count = std::atoi(argv[2]);
  b.related = std::string(argv[3]) == "related";
  b.loop = g_main_loop_new(nullptr, FALSE);
  std::string dir = std::string(g_get_tmp_dir()) + "/tavo-bench-plain-" + std::to_string(getpid());
  b.session = webkit_network_session_new((dir + "/data").c_str(), (dir + "/cache").c_str());

  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  GtkWidget* office = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, nullptr));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), office);
  gtk_window_set_child(GTK_WINDOW(window), overlay);
  b.overlay = GTK_OVERLAY(overlay);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(office), b.url.c_str());
  gtk_window_present(GTK_WINDOW(window));
  next_view(&b);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, &b);
  g_main_loop_run(b.loop);
  return 0;
}
