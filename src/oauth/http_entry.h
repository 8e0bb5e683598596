#pragma once

#include <string>

#include "base/program_files.h"
#include "base/result.h"
#include "base/shared_object.h"
#include "oauth/http_transport.h"

// The program's HTTP client is a file of its own, zunder-builder-http.so, so
// that libcurl and its libraries are loaded by the first request only. The
// file exports one C function, named kHttpEntryName, returning this table;
// the program's module implements the transport's entry points by calling it.
namespace zb {

struct HttpEntry {
  Result<HttpClient> (*make)(HttpLimits limits);
  Result<HttpResponse> (*send)(HttpClient client, HttpRequest request);
  long (*status)(const HttpResponse& response);
  Result<std::string> (*text)(HttpResponse& response);
  void (*release)(HttpTransfer* transfer);
};

using HttpEntryFunction = const HttpEntry* (*)();

inline constexpr char kHttpEntryName[] = "zb_http_entry";

// Main thread, before the first request: the file (kHttpFileName) that the
// first request loads, opened when the program started.
void use_http_client_file(SharedObjectFile file);

}  // namespace zb
