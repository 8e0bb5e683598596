/*
 * Provides the JavaScript put into each page. It defines window.__ZUNDER_IPC__ (invoke and
 * callback registration) and window.__ZUNDER_EMIT__, which the event registry's delivery scripts
 * call. invoke posts a JSON message carrying the bridge key and a random per-document id to the
 * script message handler, and turns the reply envelope into a resolved or rejected promise.
 * Callbacks are kept under random nonzero 32-bit ids, and runCallback ignores calls whose document
 * id differs from this page's.
 */
#include "shell/page_runtime.h"

#include "base/json_text.h"

namespace zb {
namespace {

// The early return keeps a second injection into the same document from redefining the bridge.
// Binary arguments travel base64-encoded in message.bytes, other arguments as JSON in
// message.payload, with undefined sent as {}.
constexpr char kRuntime[] = R"JS((() => {
  if (window.__ZUNDER_IPC__) return;
  const key = __KEY__;
  const random32 = () => crypto.getRandomValues(new Uint32Array(1))[0];
  // Events for an earlier document of this webview must not reach this one.
  const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join("");
  const callbacks = new Map();

  function transformCallback(fn, once = false) {
    let id;
    do { id = random32(); } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { fn, once });
    return id;
  }

  function runCallback(doc, id, value) {
    if (doc !== documentId) return;
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  }

  function invoke(cmd, args = {}) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const bridge = handlers && handlers.zunder;
    if (!bridge) return Promise.reject("the command bridge is not available");
    const message = { cmd, key, doc: documentId };
    if (args instanceof ArrayBuffer) message.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else message.payload = args === undefined ? {} : args;
    return bridge.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  Object.defineProperty(window, "__ZUNDER_IPC__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback: (id) => callbacks.delete(id) }),
  });
  Object.defineProperty(window, "__ZUNDER_EMIT__", { value: runCallback });

  // Links meant for a new window go to the system browser instead.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node.nodeName === "A");
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    if (!["http:", "https:", "mailto:", "tel:"].includes(new URL(link.href).protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: link.href }).catch(() => {});
  });
})();
)JS";

}  // namespace

// Replaces the first "__KEY__" with the key written as a JSON string literal, so the key arrives
// in the script quoted and escaped.
std::string page_runtime_script(std::string_view bridge_key) {
  std::string script = kRuntime;
  const std::string placeholder = "__KEY__";
  script.replace(script.find(placeholder), placeholder.size(), write_json_string(bridge_key));
  return script;
}

}  // namespace zb
