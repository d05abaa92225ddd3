// The command bridge on WebKitGTK: the injected scripts and the message
// handler they reach, the tavo-ipc scheme, the permission check and the
// framework's own window commands.

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"
#include "framework/gtk/web/bridge_scripts.hpp"

namespace tavo::fw {

namespace {

constexpr const char* kIpcScheme = "tavo-ipc";

// No command takes more than a few kilobytes of arguments; a larger body is
// refused before it is read whole.
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;

std::string too_large_text() { return "The call's arguments are larger than 1 MiB."; }

WindowEntry* entry_for_view(AppCore& core, WebKitWebView* view) {
  if (!view) return nullptr;
  for (auto& [label, e] : core.windows)
    if (e->view == view) return e.get();
  return nullptr;
}

// Finishes a request on the main thread. The answer is readable by the
// calling origin only.
void finish(WebKitURISchemeRequest* request, const std::string& origin, bool ok, std::string body) {
  // The answer's bytes are handed over, not copied: large answers (a page
  // picture) are the ones the page waits for longest.
  auto* owned = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  const gsize size = owned->size();
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  // A response is 200 unless told otherwise. Nothing else is said: each
  // header costs both processes work on every call, and neither an answer to
  // a POST nor a refusal is kept by any cache.
  if (!ok) webkit_uri_scheme_response_set_status(response.get(), 400, "Rejected");
  webkit_uri_scheme_response_set_content_type(
      response.get(), ok ? "application/json" : "text/plain; charset=utf-8");
  if (!origin.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string decode_command(std::string_view path) {
  if (path.starts_with("/")) path.remove_prefix(1);
  // Without an escape there is nothing to undo, as for the shell's own plain names.
  if (path.find('%') == std::string_view::npos) return std::string(path);
  std::string raw(path);
  GCharPtr decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string();
}

// --- The framework's own commands -------------------------------------------

void set_badge_count(AppCore& core, std::optional<std::uint32_t> count) {
  GDBusConnection* bus =
      core.gapp ? g_application_get_dbus_connection(G_APPLICATION(core.gapp)) : nullptr;
  if (!bus) return;
  // Docks and task bars read the count from this signal, keyed by the
  // application's desktop file.
  std::string app_uri = "application://" + core.context.identifier + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  // The signal comes from an object under the application's own object
  // path, which GLib derives from the identifier.
  const char* root = g_application_get_dbus_object_path(G_APPLICATION(core.gapp));
  if (!root) return;
  std::string path = std::string(root) + "/launcherentry/" +
                     std::to_string(g_str_hash(core.context.identifier.c_str()));
  g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                nullptr);
}

// The framework's own commands: each one's name, the permission that allows
// it, whether "core:default" grants it, and what it does for the window that
// hosts the calling view.
constexpr CoreCommand kCoreCommands[] = {
    {"core:window|start_dragging", "core:window:allow-start-dragging", false,
     [](AppCore&, WindowEntry& e, Invoke& call) {
       begin_window_move(e);
       call.respond.resolve(nullptr);
     }},
    {"core:window|toggle_maximize", "core:window:allow-toggle-maximize", true,
     [](AppCore&, WindowEntry& e, Invoke& call) {
       toggle_window_maximized(e);
       call.respond.resolve(nullptr);
     }},
    {"core:window|set_badge_count", "core:window:allow-set-badge-count", false,
     [](AppCore& core, WindowEntry&, Invoke& call) {
       auto count = args::optional_whole(call, "count");
       if (!count) return call.respond.reject(count.error().text);
       set_badge_count(core, *count);
       call.respond.resolve(nullptr);
     }},
    {"core:window|title", "core:window:allow-title", true,
     [](AppCore&, WindowEntry& e, Invoke& call) {
       const char* title = gtk_window_get_title(e.window);
       call.respond.resolve(title ? title : "");
     }},
    {"core:window|inner_size", "core:window:allow-inner-size", true,
     [](AppCore&, WindowEntry& e, Invoke& call) {
       call.respond.resolve({{"height", gtk_widget_get_height(GTK_WIDGET(e.window))},
                             {"width", gtk_widget_get_width(GTK_WIDGET(e.window))}});
     }},
    {"core:window|is_focused", "core:window:allow-is-focused", true,
     [](AppCore&, WindowEntry& e, Invoke& call) {
       call.respond.resolve(static_cast<bool>(gtk_window_is_active(e.window)));
     }},
    {"core:window|is_maximized", "core:window:allow-is-maximized", true,
     [](AppCore&, WindowEntry& e, Invoke& call) {
       call.respond.resolve(static_cast<bool>(gtk_window_is_maximized(e.window)));
     }},
    {"core:app|name", "core:app:allow-name", true,
     [](AppCore& core, WindowEntry&, Invoke& call) {
       call.respond.resolve(core.context.product_name);
     }},
    {"core:app|version", "core:app:allow-version", true,
     [](AppCore& core, WindowEntry&, Invoke& call) { call.respond.resolve(core.context.version); }},
};

// The permission check, with the remote origin the application trusts at
// this moment.
bool permitted_now(AppCore& core, std::string_view label, std::string_view origin,
                   std::string_view command) {
  std::string trusted;
  if (core.trusted_remote) {
    try {
      trusted = core.trusted_remote(core.handle());
    } catch (...) {
      trusted.clear();  // an origin that cannot be told is trusted by nobody
    }
  }
  auto& last = core.last_verdict;
  if (last && last->label == label && last->origin == origin && last->command == command &&
      last->trusted == trusted)
    return last->allowed;
  const bool allowed = permitted(core.capabilities, kCoreCommands, label, origin, command, trusted);
  last = AppCore::Verdict{std::string(label), std::string(origin), std::string(command),
                          std::move(trusted), allowed};
  return allowed;
}

// One call whose body is being read. It holds a reference to the request and
// owns the body's stream until the call is answered or refused.
struct BodyRead {
  std::weak_ptr<AppCore> core;
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<GInputStream> in;  // null for a call without a body
  std::string origin, command, label;
  std::string body;
  // Whether the main loop ran between the permission check and the end of
  // the body: only then can the page or its trust have changed meanwhile.
  bool waited = false;
};

void run_call(BodyRead* read);

// Pieces read in one turn of the main loop before the rest waits for the
// next: a body within the limit takes one or two turns at most, and the
// window never waits for one.
constexpr int kChunksPerTurn = 4;

void read_more(BodyRead* read);

gboolean on_body_ready(GObject*, gpointer data) noexcept {
  read_more(static_cast<BodyRead*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_body_turn(gpointer data) noexcept {
  read_more(static_cast<BodyRead*>(data));
  return G_SOURCE_REMOVE;
}

// Reads what the body has ready without waiting, straight into the call's
// buffer. The web engine hands the body over as an in-memory stream that can
// be polled, so a small call's body is read in the same turn of the main loop
// that received it, without the round through the loop that an asynchronous
// read makes for each piece; only a body that is not ready yet waits for its
// stream's own source.
void read_more(BodyRead* read) {
  auto* in = G_POLLABLE_INPUT_STREAM(read->in.get());
  for (int turn = 0; turn < kChunksPerTurn; ++turn) {
    const std::size_t had = read->body.size();
    // A piece goes into the room the buffer already has where there is some
    // (the read that finds the end of a small body needs no larger buffer);
    // one byte more than the limit tells a body at the limit from one past it.
    const std::size_t spare = read->body.capacity() - had;
    const std::size_t room =
        std::min({spare >= kBodyChunk / 16 ? spare : kBodyChunk, kBodyChunk, kMaxBody + 1 - had});
    GError* error = nullptr;
    gssize n = 0;
    read->body.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
      n = g_pollable_input_stream_read_nonblocking(in, data + had, room, nullptr, &error);
      return had + static_cast<std::size_t>(std::max<gssize>(n, 0));
    });
    GErrorPtr failure(error);
    if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      GSource* source = g_pollable_input_stream_create_source(in, nullptr);
      g_source_set_callback(source, G_SOURCE_FUNC(on_body_ready), read, nullptr);
      read->waited = true;
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
      return;
    }
    if (n < 0) {
      finish(read->request.get(), read->origin, false, "The call's arguments could not be read.");
      delete read;
      return;
    }
    if (n == 0) return run_call(read);
    if (read->body.size() > kMaxBody) {
      finish(read->request.get(), read->origin, false, too_large_text());
      delete read;
      return;
    }
  }
  read->waited = true;
  g_idle_add(on_body_turn, read);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string command = decode_command(webkit_uri_scheme_request_get_path(request));

  // Only the bridge's own POST, from a frame with a real origin, from a web
  // view the framework made, can reach a command.
  WindowEntry* entry = entry_for_view(*core, webkit_uri_scheme_request_get_web_view(request));
  const char* host = webkit_uri_scheme_request_get_uri(request);
  bool bridge_host = host && std::string_view(host).starts_with("tavo-ipc://localhost/");
  if (!method || std::string_view(method) != "POST" || origin.empty() || origin == "null" ||
      !entry || !bridge_host || !permitted_now(*core, entry->label, origin, command)) {
    std::string text = known_command(core->capabilities, kCoreCommands, command)
                           ? not_allowed_text(command)
                           : unknown_command_text(command);
    finish(request, origin == "null" ? std::string() : origin, false, text);
    return;
  }

  // The body is read in pieces from the main loop, so a large one never
  // holds up the window or other calls, and no more than the limit is read.
  auto* read = new BodyRead{core->self,
                            GObjectPtr<WebKitURISchemeRequest>::retain(request),
                            GObjectPtr<GInputStream>::adopt(
                                webkit_uri_scheme_request_get_http_body(request)),  // transfer full
                            origin,
                            command,
                            entry->label,
                            {}};
  // A stream that cannot be polled would have to be read on a thread; the
  // engine's bodies always can be, so such a call is refused as unreadable.
  if (!read->in) return run_call(read);
  if (!G_IS_POLLABLE_INPUT_STREAM(read->in.get()) ||
      !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(read->in.get()))) {
    finish(request, origin, false, "The call's arguments could not be read.");
    delete read;
    return;
  }
  read_more(read);
}

// Finishes a call on the main thread, whichever carrier brought it.
using MainFinish = std::move_only_function<void(bool ok, std::string body)>;

// Runs a call that has passed the permission check: reads its arguments and
// dispatches it. `done` is called exactly once, on the main thread.
void dispatch_call(AppCore& core, WindowEntry& entry, const std::string& command,
                   const std::string& origin, std::string_view body, MainFinish done) {
  nlohmann::json args = nlohmann::json::object();
  // Most calls carry no arguments, which the page's bridge writes as "{}".
  if (!body.empty() && body != "{}") {
    args = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object())
      return done(false, "invalid arguments for command " + command + ": expected an object.");
  }

  App app = core.handle();
  Responder responder(
      [weak = app.weak(), main_thread = core.main_thread,
       done = std::make_shared<MainFinish>(std::move(done))](bool ok, std::string text) mutable {
        // Answers may come from any thread; the call is finished on the main
        // thread, exactly once. A command that answers on the main thread (most
        // do, at once) finishes without a detour through the loop.
        if (std::this_thread::get_id() == main_thread) {
          (*done)(ok, std::move(text));
          done.reset();
          return;
        }
        // An answer after the application has ended finishes nothing.
        if (auto live = weak.lock())
          live->post([done = std::move(done), ok, text = std::move(text)]() mutable {
            (*done)(ok, std::move(text));
          });
      });
  Invoke call{command, std::move(args), entry.label, origin, std::move(responder)};

  // The permission check let through no "core:" name outside the table.
  if (const CoreCommand* own = find_core_command(kCoreCommands, command))
    return own->run(core, entry, call);
  bool handled = false;
  if (core.command_handler) {
    try {
      handled = core.command_handler(app, call);
    } catch (const std::exception& ex) {
      call.respond.reject(ex.what());
      return;
    }
  }
  if (!handled) call.respond.reject(unknown_command_text(command));
}

void run_call(BodyRead* read) {
  std::unique_ptr<BodyRead> owned(read);
  auto core = read->core.lock();
  WebKitURISchemeRequest* request = read->request.get();
  const std::string& origin = read->origin;
  const std::string& command = read->command;
  // The page may have gone, or its origin lost its trust, while the body
  // was read over several turns of the main loop; the call is then judged
  // again as it stands now.
  WindowEntry* entry = core ? core->find_window(read->label) : nullptr;
  if (!core || !entry || (read->waited && !permitted_now(*core, read->label, origin, command))) {
    finish(request, origin, false, not_allowed_text(command));
    return;
  }
  // The request is held until the call has answered, and let go on the main
  // thread, with the answer.
  dispatch_call(*core, *entry, command, origin, read->body,
                [held = std::move(read->request), origin](bool ok, std::string text) {
                  finish(held.get(), origin, ok, std::move(text));
                });
}

// --- The message carrier ------------------------------------------------------

using ReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, FreeWith<webkit_script_message_reply_unref>>;

// The origin of the document that a view last committed, as the web engine
// serialises it ("http://127.0.0.1:5173", "tavo://localhost"); empty for a
// document without one (about:blank, data: and other opaque origins).
std::string committed_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return {};
  std::unique_ptr<WebKitSecurityOrigin, FreeWith<webkit_security_origin_unref>> origin(
      webkit_security_origin_new_for_uri(uri));
  if (!origin || !webkit_security_origin_get_host(origin.get())) return {};
  GCharPtr text(webkit_security_origin_to_string(origin.get()));
  return text && std::string_view(text.get()) != "null" ? std::string(text.get()) : std::string();
}

// A call's origin is that of the document its view has committed: a new
// document's messages come after its commit, and the old one's before it,
// over the same channel from the web process.
void on_bridge_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) d->entry->bridge_origin = committed_origin(view);
}

void answer_message(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                    const std::string& text) {
  if (!ok) return webkit_script_message_reply_return_error_message(reply, text.c_str());
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// One call from the office page's bridge. The caller is the view whose
// content manager heard it, and its origin is the one that view's committed
// document has, as the web engine reported it; the message says only which
// command, with which arguments.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  AppCore& core = *d->core;
  WindowEntry& entry = *d->entry;
  JSCContext* context = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "The call could not be read.");
    return TRUE;
  }
  GCharPtr raw(jsc_value_to_string(value));
  std::string_view message = raw ? std::string_view(raw.get()) : std::string_view();
  const std::size_t newline = message.find('\n');
  const std::string command = decode_command(message.substr(0, newline));
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : message.substr(newline + 1);
  const std::string& origin = entry.bridge_origin;
  if (origin.empty() || !permitted_now(core, entry.label, origin, command)) {
    const std::string text = known_command(core.capabilities, kCoreCommands, command)
                                 ? not_allowed_text(command)
                                 : unknown_command_text(command);
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return TRUE;
  }
  if (body.size() > kMaxBody) {
    webkit_script_message_reply_return_error_message(reply, too_large_text().c_str());
    return TRUE;
  }
  dispatch_call(core, entry, command, origin, body,
                [held = std::shared_ptr<WebKitScriptMessageReply>(
                     webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref),
                 context = GObjectPtr<JSCContext>::retain(context)](bool ok, std::string text) {
                  answer_message(held.get(), context.get(), ok, text);
                });
  return TRUE;
}

}  // namespace

std::span<const CoreCommand> core_commands() { return kCoreCommands; }

void register_ipc_scheme(AppCore& core) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages on the loopback office origin may fetch the scheme; the answer
  // names the one origin that may read it.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
}

void attach_bridge(AppCore& core, WindowEntry& entry) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(entry.view);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, bridge::kCarrierHandler, bridge::kCarrierWorld);
  using Script = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;
  Script carrier(webkit_user_script_new_for_world(
      bridge::kCarrierScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kCarrierWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, carrier.get());
  Script script(webkit_user_script_new(bridge::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  auto data = [&] { return std::make_unique<EventData>(EventData{&core, &entry}); };
  entry.bridge_origin = committed_origin(entry.view);
  entry.signals.push_back(connect(entry.view, "load-changed", on_bridge_load, data()));
  std::string signal =
      std::string("script-message-with-reply-received::") + bridge::kCarrierHandler;
  entry.signals.push_back(connect(content, signal.c_str(), on_bridge_message, data()));
}

}  // namespace tavo::fw
