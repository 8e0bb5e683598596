// The transport as the program's module has it: each entry point forwards to
// zunder-builder-http.so, loaded by the first request, so that start-up never
// maps libcurl and its libraries. The file loaded is the one that was beside
// the executable when the program started: the module hands C++ objects to
// it, which only a file of the same build lays out alike.

#include <dlfcn.h>

#include <optional>
#include <string>

#include "oauth/http_entry.h"

namespace zb {

namespace {

// Set on the main thread before any thread that could make a request starts.
std::optional<SharedObjectFile>& http_client_file() {
  static std::optional<SharedObjectFile> file;
  return file;
}

struct LoadedHttp {
  const HttpEntry* entry = nullptr;
  std::string error;
};

LoadedHttp load_http() {
  constexpr char kFailed[] = "failed to load the program's HTTP client: ";
  // Stays loaded until the process ends: transfers made by it may outlive any request.
  const auto& file = http_client_file();
  if (!file) return {nullptr, kFailed + std::string(kHttpFileName) + ": not opened at start-up"};
  auto symbol = file->load_symbol(kHttpEntryName, RTLD_NOW | RTLD_LOCAL);
  if (!symbol) return {nullptr, kFailed + symbol.error()};
  const HttpEntry* entry = reinterpret_cast<HttpEntryFunction>(symbol.value())();
  if (!entry) return {nullptr, kFailed + std::string(kHttpFileName) + ": no entry table"};
  return {entry, {}};
}

const LoadedHttp& loaded_http() {
  static const LoadedHttp loaded = load_http();
  return loaded;
}

// Only reached through a client or response, which only a loaded file makes.
const HttpEntry& entry() { return *loaded_http().entry; }

}  // namespace

void use_http_client_file(SharedObjectFile file) { http_client_file() = std::move(file); }

void HttpTransferDelete::operator()(HttpTransfer* transfer) const { entry().release(transfer); }

Result<HttpClient> HttpClient::make(HttpLimits limits) {
  const LoadedHttp& loaded = loaded_http();
  if (!loaded.entry) return make_error(loaded.error);
  return loaded.entry->make(limits);
}

Result<HttpResponse> HttpClient::send(HttpRequest request) && {
  return entry().send(std::move(*this), std::move(request));
}

long HttpResponse::status() const { return entry().status(*this); }

Result<std::string> HttpResponse::text() { return entry().text(*this); }

}  // namespace zb
