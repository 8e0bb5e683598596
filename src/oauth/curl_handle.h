#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

namespace zb {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A text curl allocated and hands over; out() is for the call that fills it.
class CurlText {
 public:
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(text_); }

  char** out() {
    curl_free(std::exchange(text_, nullptr));
    return &text_;
  }
  const char* get() const { return text_ ? text_ : ""; }

 private:
  char* text_ = nullptr;
};

// Appends a copy of `line`; false (and the list unchanged) when curl runs out of memory.
inline bool slist_append(CurlSlistPtr& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (!head) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

// An easy handle added to a multi handle for one transfer. Detaching, also by
// destruction, halts a transfer still in progress; both handles must outlive it.
class CurlAttachment {
 public:
  CurlAttachment() = default;
  static CurlAttachment attach(CURLM* multi, CURL* easy) {
    CurlAttachment a;
    if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
      a.multi_ = multi;
      a.easy_ = easy;
    }
    return a;
  }
  CurlAttachment(CurlAttachment&& other) noexcept
      : multi_(std::exchange(other.multi_, nullptr)), easy_(std::exchange(other.easy_, nullptr)) {}
  CurlAttachment& operator=(CurlAttachment&& other) noexcept {
    if (this != &other) {
      detach();
      multi_ = std::exchange(other.multi_, nullptr);
      easy_ = std::exchange(other.easy_, nullptr);
    }
    return *this;
  }
  CurlAttachment(const CurlAttachment&) = delete;
  CurlAttachment& operator=(const CurlAttachment&) = delete;
  ~CurlAttachment() { detach(); }

  explicit operator bool() const { return easy_ != nullptr; }
  void detach() {
    if (easy_) curl_multi_remove_handle(multi_, easy_);
    multi_ = nullptr;
    easy_ = nullptr;
  }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

}  // namespace zb
