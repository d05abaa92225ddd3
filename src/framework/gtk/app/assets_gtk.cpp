// The built-in assets, served to web views on tavo://localhost/ from the
// GResource bundle compiled into the program.

#include <gio/gio.h>

#include <mutex>
#include <string>

#include "framework/gtk/app/app_core_gtk.hpp"

// Made by glib-compile-resources from the splash directory.
extern "C" GResource* tavo_assets_get_resource(void);
extern "C" void tavo_assets_register_resource(void);

namespace tavo::fw {

namespace {

constexpr const char* kResourcePrefix = "/tavo/assets";

// The built-in assets sit under the name of the folder they were built from,
// so the folder that the record names is found by its last part.
std::string folder_resource(std::string_view frontend_dist) {
  while (frontend_dist.ends_with('/')) frontend_dist.remove_suffix(1);
  std::size_t slash = frontend_dist.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? frontend_dist : frontend_dist.substr(slash + 1);
  // An empty name, "." and ".." name no folder of their own.
  if (name.empty() || name == "." || name == "..") return {};
  return std::string(kResourcePrefix) + "/" + std::string(name);
}

// Registered by hand: an automatic registration in a static library is
// dropped by the linker when nothing names it. Registering twice would make
// every lookup find two copies, so it happens once.
void register_assets_once() {
  static std::once_flag once;
  std::call_once(once, [] { tavo_assets_register_resource(); });
}

const char* content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// What a built-in page may do: run and style itself only from its own files,
// show its own pictures, and nothing else. No inline script, no `javascript:`
// address, no requests to anywhere (the command bridge included), no form,
// no base address, and no document may show it in a frame: the origin is the
// one the permission rules trust most, so injected markup must find nothing
// to run.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void finish_error(WebKitURISchemeRequest* request, int code, const char* text) {
  GErrorPtr err(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  const auto& folder = *static_cast<const std::string*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::unique_ptr<GUri, FreeWith<g_uri_unref>> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, "Bad asset address.");
  std::string host = g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
  std::string path = g_uri_get_path(parsed.get());
  if (host != kAssetHost) return finish_error(request, G_IO_ERROR_NOT_FOUND, "No such asset.");
  if (path.empty() || path == "/") path = "/index.html";
  // Resource paths are exact; a path with dot segments names nothing, so no
  // request can step outside the asset prefix.
  if (path.find("/.") != std::string::npos)
    return finish_error(request, G_IO_ERROR_NOT_FOUND, "No such asset.");

  std::string resource = folder + path;
  GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return finish_error(request, G_IO_ERROR_NOT_FOUND, "No such asset.");
  gsize size = g_bytes_get_size(bytes.get());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type(path));
  if (path.ends_with(".html")) {
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

Result<void> check_built_in_assets(const Context& context) {
  register_assets_once();
  std::string folder = folder_resource(context.frontend_dist);
  std::unique_ptr<char*, FreeWith<g_strfreev>> children(
      folder.empty() ? nullptr
                     : g_resources_enumerate_children((folder + "/").c_str(),
                                                      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!children)
    return fail("the front-end assets \"" + context.frontend_dist +
                "\" are not built into the program");
  return {};
}

void register_asset_scheme(AppCore& core) {
  register_assets_once();
  WebKitWebContext* context = webkit_web_context_get_default();
  // The folder was checked when the application was built.
  webkit_web_context_register_uri_scheme(
      context, std::string(kAssetScheme).c_str(), on_asset_request,
      new std::string(folder_resource(core.context.frontend_dist)),
      [](gpointer folder) { delete static_cast<std::string*>(folder); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The assets are the application's own: a secure origin, never shown as
  // mixed content, and never visible to other origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavo");
}

}  // namespace tavo::fw
