// The floor of the message carrier: a bare web view whose script message
// handler with reply answers every message with a fixed reply (the same
// small JSON text, or 1 MiB), with nothing of the shell in between; the same
// handler behind the bridge's own relay; and, for a page that opens one, a
// plain view's WebSocket, what a socket costs on this web engine.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "framework/gtk/web/bridge_scripts.hpp"

namespace {

const std::string kSmall = R"({"current":"2.5.2","enabled":true,"phase":{"state":"idle"}})";
const std::string kBlob = "\"" + std::string(1 << 20, 'x') + "\"";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  // Read the message as the bridge does, so both sides pay for it.
  char* text = jsc_value_to_string(value);
  const std::string& body = g_str_has_prefix(text, "bench_blob") ? kBlob : kSmall;
  g_free(text);
  GBytes* bytes = g_bytes_new_static(body.data(), body.size());
  JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void on_activate(GtkApplication* app, gpointer data) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchIpc",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::benchIpc", G_CALLBACK(on_message),
                   nullptr);
  // The same handler reached as the shell's bridge reaches its own: by the
  // bridge's very scripts, from a script world of its own that the page's
  // world calls by events on the document, so the relay's cost can be told
  // from the shell's dispatch.
  using namespace tavo::fw::bridge;
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCarrierHandler,
                                                                         kCarrierWorld);
  const std::string relayed = std::string("script-message-with-reply-received::") + kCarrierHandler;
  g_signal_connect(content, relayed.c_str(), G_CALLBACK(on_message), nullptr);
  add_script(content, kCarrierScript, kCarrierWorld);
  add_script(content, kBridgeScript, nullptr);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(data));
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  GtkApplication* app =
      gtk_application_new("org.tavooffice.BenchIpcHandlerFloor", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv[1]);
  char* args[] = {argv[0], nullptr};
  return g_application_run(G_APPLICATION(app), 1, args);
}
