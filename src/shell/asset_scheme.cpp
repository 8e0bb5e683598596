/*
 * Serves the embedded assets to webviews through the private page scheme. asset_web_context
 * registers serve_asset on WebKit's default context, with the AppCore as its callback data, and
 * marks the scheme as secure. Each request then tries the candidate keys for its address in order.
 * The first key that has bytes is answered with those bytes, a content type taken from that key's
 * suffix and, where gets_policy allows it, a Content-Security-Policy header. When no key matches,
 * the request fails with a not-found error.
 */
#include "shell/asset_scheme.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "base/asset_request.h"
#include "base/csp.h"
#include "base/glib_ptr.h"
#include "shell/app_core.h"
#include "shell/main_thread.h"

namespace zb {
namespace {

// The suffix test is case-sensitive: "main.mjs" gets text/javascript, but "logo.PNG" and an empty
// key fall through to application/octet-stream.
const char* content_type_of(std::string_view key) {
  auto ends_with = [key](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* core = static_cast<const AppCore*>(data);
  const auto& assets = *core->context.assets;

  std::optional<std::vector<uint8_t>> bytes;
  // The key that actually matched, so the type and the policy follow the asset that is served, not
  // the requested address.
  std::string served;
  for (const auto& key : asset_key_candidates(webkit_uri_scheme_request_get_uri(request))) {
    bytes = assets.get(key);
    if (bytes) {
      served = key;
      break;
    }
  }
  if (!bytes) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }

  // The size is read before the move below empties *bytes.
  const gsize size = bytes->size();
  // The bytes move onto the heap, where GBytes points at them without copying; the free function
  // deletes the vector once the last GBytes reference goes, so the stream and response may outlive
  // this call.
  auto* owned = new std::vector<uint8_t>(std::move(*bytes));
  GBytesPtr body(g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
      owned));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_of(served));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header is added only when the key gets a policy and the configured policy is non-empty;
  // otherwise the response carries no policy.
  if (gets_policy(served) && !core->context.config.csp.empty()) {
    const auto policy = served_policy(core->context.config.csp, assets.csp_hashes(served));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

WebKitWebContext* asset_web_context(const AppHandle& app) {
  ZB_ASSERT_MAIN_THREAD();
  // The static is initialised once per process, so later calls, even with another AppHandle,
  // return this context still bound to the first call's core; that core pointer has no destroy
  // notify and must outlive every request.
  static WebKitWebContext* context = [&] {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kAssetScheme, serve_asset, app.core().get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    return ctx;
  }();
  return context;
}

}  // namespace zb
