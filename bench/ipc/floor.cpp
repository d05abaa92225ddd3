// The floor: a bare web view whose custom scheme answers every fetch with a
// fixed reply (the same small JSON, or 1 MiB), with nothing of the shell in
// between.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <string>

namespace {

const std::string kSmall = R"({"current":"2.5.2","enabled":true,"phase":{"state":"idle"}})";
// The quotes make the blob a valid JSON string: 1,048,576 letters plus two quotes, 1,048,578 bytes
// in all.
const std::string kBlob = "\"" + std::string(1 << 20, 'x') + "\"";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  // Read the body as the bridge does, so both sides pay for it.
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16384];
    // The bytes are thrown away; the loop ends on 0 at the end of the body and on -1 for a read
    // error alike.
    while (g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr) > 0) {
    }
    g_object_unref(in);
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const std::string& body = path.ends_with("bench_blob") ? kBlob : kSmall;
  SoupMessageHeaders* req = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = req ? soup_message_headers_get_one(req, "Origin") : nullptr;
  // The bytes are not copied, so the body must outlive the reply; both candidates are constants
  // that last until the process exits.
  GBytes* bytes = g_bytes_new_static(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's origin differs from the scheme's, so its fetch can read the reply only if this
  // header admits it.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin ? origin : "*");
  // The response takes ownership of the headers, which is why they are not freed below with the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_activate(GtkApplication* app, gpointer data) {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme has to be registered before the page loads, or its first fetches would find no
  // handler.
  webkit_web_context_register_uri_scheme(context, "bench-ipc", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), "bench-ipc");
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(data));
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // A value already in the environment wins; the default must be set before WebKit starts.
  if (!g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  GtkApplication* app =
      gtk_application_new("org.tavooffice.BenchIpcFloor", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv[1]);
  // The URL is held back from GApplication, which would take it for a file to open and fail
  // instead of activating.
  char* args[] = {argv[0], nullptr};
  return g_application_run(G_APPLICATION(app), 1, args);
}
