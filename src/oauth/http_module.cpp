// The entry of zunder-builder-http.so: the transport itself, linked in whole.

#include "oauth/http_entry.h"

namespace {

// Each lambda calls the transport linked into this file, so the loader's forwarding ends here.
const zb::HttpEntry kEntry = {
    .make = [](zb::HttpLimits limits) { return zb::HttpClient::make(limits); },
    .send = [](zb::HttpClient client, zb::HttpRequest request) {
      // The client is moved in because send() consumes it.
      return std::move(client).send(std::move(request));
    },
    .status = [](const zb::HttpResponse& response) { return response.status(); },
    .text = [](zb::HttpResponse& response) { return response.text(); },
    .release = [](zb::HttpTransfer* transfer) { zb::HttpTransferDelete()(transfer); },
};

}  // namespace

// C linkage and default visibility let the loader find this function by kHttpEntryName. The table
// it points to is static and lives as long as the file stays loaded.
extern "C" __attribute__((visibility("default"))) const zb::HttpEntry* zb_http_entry() { return &kEntry; }
