#include "oauth/http_transport.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "oauth/curl_handle.h"
#include "base/glib_ptr.h"
#include "base/json_text.h"

namespace zb {

using Clock = std::chrono::steady_clock;

struct HttpTransfer {
  HttpLimits limits;
  CurlMultiPtr multi;
  CurlEasyPtr easy;
  CurlSlistPtr headers;
  std::string post_body;
  // Declared after the handles and lists so it detaches before they go away.
  CurlAttachment attachment;

  // What the current hop has received so far.
  bool head_done = false;
  long status = 0;
  std::optional<std::string> location;
  std::string body;
  bool finished = false;
  CURLcode result = CURLE_OK;

  void start_hop() {
    head_done = false;
    status = 0;
    location.reset();
    body.clear();
    finished = false;
    result = CURLE_OK;
  }
};

namespace {

constexpr int kMaxRedirects = 10;

bool is_web_scheme(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

Error with_url(const char* kind, const Url& url) {
  return make_error(std::string(kind) + " for url (" + url.str() + ")");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // Lines after the head are trailers of a chunked body.
  if (t.head_done) return n;
  if (line.starts_with("HTTP/")) {
    t.location.reset();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // A 1xx head is followed by the real one.
    if (code >= 200) {
      t.status = code;
      t.head_done = true;
    }
  } else if (line.size() >= 9 && g_ascii_strncasecmp(line.data(), "location:", 9) == 0) {
    t.location = std::string(trim_blanks(line.substr(9)));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  // Taking less than offered ends the transfer with a write error.
  if (n > t.limits.body_bytes - t.body.size()) return 0;
  t.body.append(data, n);
  return n;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

enum class Pumped { kHead, kEnded, kTimedOut, kFailed };

// Drives the transfer until the final head (when `until_head`) or its end,
// giving up at `deadline`.
Pumped pump(HttpTransfer& t, Clock::time_point deadline, bool until_head) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi.get(), &running) != CURLM_OK) return Pumped::kFailed;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy.get()) {
        t.finished = true;
        t.result = message->data.result;
      }
    }
    if (until_head && t.head_done) return Pumped::kHead;
    if (t.finished) return Pumped::kEnded;
    const auto now = Clock::now();
    if (now >= deadline) return Pumped::kTimedOut;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    if (curl_multi_poll(t.multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK)
      return Pumped::kFailed;
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The authority as curl would write it in its own "Host" line: the name as it
// is looked up (IPv6 in brackets, IDN as punycode), the port unless it is the
// scheme's default.
std::optional<std::string> host_value(const Url& url) {
  CurlUrlPtr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.str().c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  CurlText host;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, host.out(), CURLU_PUNYCODE) != CURLUE_OK)
    return std::nullopt;
  std::string value = host.get();
  CurlText port;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, port.out(), CURLU_NO_DEFAULT_PORT) == CURLUE_OK)
    value = value + ":" + port.get();
  return value;
}

// curl reads only http_proxy for plain http, since under CGI a request's
// "Proxy:" header arrives as HTTP_PROXY; outside CGI the upper case counts too.
std::optional<std::string> upper_case_http_proxy(const Url& url) {
  if (url.scheme() != "http" || std::getenv("http_proxy") || std::getenv("REQUEST_METHOD"))
    return std::nullopt;
  const char* proxy = std::getenv("HTTP_PROXY");
  if (!proxy) return std::nullopt;
  return std::string(proxy);
}

bool start_hop(HttpTransfer& t, const Url& url, HttpMethod method,
               const std::optional<std::string>& body, const HeaderList& headers) {
  t.attachment.detach();
  t.start_hop();
  const bool post = method == HttpMethod::kPost;

  CurlSlistPtr list;
  bool ok = true;
  // curl writes "Host" capitalised, also in place of a "host" of ours, unless
  // an empty one comes first: then it leaves the line to us. Where we cannot
  // tell what curl would write there, curl writes it.
  if (const auto host = host_value(url))
    ok = slist_append(list, "Host:") && slist_append(list, "host: " + *host);
  ok = ok && slist_append(list, "accept: */*");
  bool typed = false;
  for (const auto& [name, value] : headers) {
    typed = typed || name == "content-type";
    // curl drops a header with nothing after the colon unless it is written "name;".
    const bool empty = trim_blanks(value).empty();
    ok = ok && slist_append(list, empty ? name + ";" : name + ": " + value);
  }
  if (post) {
    // A POST always states its length, 0 included: some servers otherwise read
    // until the connection closes and never answer. Ours stands in for curl's.
    t.post_body = body.value_or(std::string());
    ok = ok && slist_append(list, "content-length: " + std::to_string(t.post_body.size()));
    // Without this curl would label the body as a form.
    if (!typed) ok = ok && slist_append(list, "Content-Type:");
  }
  // No "Expect: 100-continue": it is not ours to send and would stall the body.
  ok = ok && slist_append(list, "Expect:");
  // Nor curl's "Proxy-Connection" to an HTTP proxy.
  ok = ok && slist_append(list, "Proxy-Connection:");
  if (!ok) return false;
  t.headers = std::move(list);

  CURL* easy = t.easy.get();
  const auto proxy = upper_case_http_proxy(url);
  // None leaves curl to its own reading of the environment.
  ok = set(easy, CURLOPT_URL, url.str().c_str()) && set(easy, CURLOPT_HTTPHEADER, t.headers.get()) &&
       set(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
  if (post) {
    ok = ok &&
         set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_body.size())) &&
         set(easy, CURLOPT_POSTFIELDS, t.post_body.data());
  } else {
    ok = ok && set(easy, CURLOPT_HTTPGET, 1L);
  }
  if (!ok) return false;
  t.attachment = CurlAttachment::attach(t.multi.get(), easy);
  return static_cast<bool>(t.attachment);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect of the current hop points; none when the response is no
// redirect or its location cannot be read, so that it counts as the answer.
std::optional<Url> redirect_target(const HttpTransfer& t, const Url& from) {
  if (!is_redirect(t.status) || !t.location) return std::nullopt;
  GErrorOut error;
  GCharPtr resolved(g_uri_resolve_relative(from.str().c_str(), t.location->c_str(),
                                           G_URI_FLAGS_ENCODED, error.out()));
  if (!resolved) return std::nullopt;
  auto url = parse_url(resolved.get());
  if (!url) return std::nullopt;
  return std::move(url).value();
}

void erase_header(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return header.first == name; });
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

void HttpTransferDelete::operator()(HttpTransfer* transfer) const { delete transfer; }

long HttpResponse::status() const { return transfer_->status; }

Result<std::string> HttpResponse::text() {
  HttpTransfer& t = *transfer_;
  if (!t.finished) {
    const Pumped pumped = pump(t, Clock::now() + t.limits.body, false);
    if (pumped != Pumped::kEnded) {
      t.attachment.detach();
      return make_error("request or response body error");
    }
  }
  t.attachment.detach();
  if (t.result != CURLE_OK) return make_error("request or response body error");
  return to_valid_utf8(t.body);
}

Result<HttpClient> HttpClient::make(HttpLimits limits) {
  if (!curl_ready()) return make_error("builder error");
  HttpTransferPtr t(new HttpTransfer());
  t->limits = limits;
  t->multi.reset(curl_multi_init());
  t->easy.reset(curl_easy_init());
  if (!t->multi || !t->easy) return make_error("builder error");
  CURL* easy = t->easy.get();
  // No cookie engine, no Accept-Encoding and no user agent are curl's defaults
  // as long as we never ask for them.
  const bool ok =
      set(easy, CURLOPT_NOSIGNAL, 1L) &&
      set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      set(easy, CURLOPT_PROTOCOLS_STR, "http,https") && set(easy, CURLOPT_SSL_VERIFYPEER, 1L) &&
      set(easy, CURLOPT_SSL_VERIFYHOST, 2L) && set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
      set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
      // Redirects are followed by send(), which decides per hop
      // what may go to the new address.
      set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_HEADERFUNCTION, &on_header) &&
      set(easy, CURLOPT_HEADERDATA, t.get()) && set(easy, CURLOPT_WRITEFUNCTION, &on_body) &&
      set(easy, CURLOPT_WRITEDATA, t.get());
  if (!ok) return make_error("builder error");
  return HttpClient(std::move(t));
}

Result<HttpResponse> HttpClient::send(HttpRequest request) && {
  if (request.error_) return std::move(*request.error_);
  const Url original = *request.url_;
  if (!is_web_scheme(original)) return with_url("builder error", original);

  HttpTransfer& t = *transfer_;
  const auto head_deadline = Clock::now() + t.limits.head;
  Url url = original;
  HttpMethod method = request.method_;
  std::optional<std::string> body = std::move(request.body_);
  HeaderList headers = std::move(request.headers_);
  for (int redirects = 0;; ++redirects) {
    if (!start_hop(t, url, method, body, headers))
      return with_url("error sending request", original);
    if (pump(t, head_deadline, true) != Pumped::kHead)
      return with_url("error sending request", original);

    auto next = redirect_target(t, url);
    if (!next) return HttpResponse(std::move(transfer_));
    if (redirects == kMaxRedirects || !is_web_scheme(*next))
      return with_url("error following redirect", original);
    if (((t.status == 301 || t.status == 302) && method == HttpMethod::kPost) ||
        (t.status == 303 && method != HttpMethod::kGet)) {
      method = HttpMethod::kGet;
      body.reset();
      erase_header(headers, "content-type");
    }
    // The credentials were meant for this origin only; once the chain leaves
    // it they stay behind, also if it comes back. A body cannot stay behind on
    // a redirect that keeps the method, and the only body we send, the code
    // exchange's, is a credential: such a redirect is not followed.
    if (!same_origin(url, *next)) {
      if (body) return with_url("error following redirect", original);
      erase_header(headers, "authorization");
    }
    url = std::move(*next);
  }
}

}  // namespace zb
