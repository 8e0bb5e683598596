/*
 * RAII holders for GLib resources. GObjectPtr keeps one GObject reference through copy, move and
 * destruction. The unique_ptr aliases release strings, errors, variants, byte buffers, hash
 * tables, main contexts and object lists with the matching GLib call. GErrorOut owns the error
 * that an out-parameter call may fill in.
 */
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace zb {

// Owns one reference to a GObject. adopt() takes a reference we already own (a
// "transfer full" return); ref() adds one; ref_sink() claims a floating widget.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Adds no reference, so the destructor's unref balances the reference the caller already held.
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  static GObjectPtr ref(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }
  static GObjectPtr ref_sink(T* object) {
    if (object) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The parameter is taken by value and swapped, so one operator serves both copy and move
  // assignment, self-assignment included. The previously held object is unreffed when `other` goes
  // out of scope.
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() {
    if (object_) g_object_unref(object_);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference to the caller without unreffing it; the caller then has to drop it.
  T* release() { return std::exchange(object_, nullptr); }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

inline std::string take_string(gchar* owned) {
  GCharPtr holder(owned);
  // Copies the text and frees the GLib buffer in every case; a null pointer gives an empty string.
  return holder ? std::string(holder.get()) : std::string();
}

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// For out-parameters: `GErrorOut err; f(..., err.out()); if (err) ...`.
class GErrorOut {
 public:
  // Exposes the slot itself, so whatever GError the call stores is freed by this object's
  // destructor.
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  GError* get() const { return error_; }
  std::string message() const { return error_ ? error_->message : std::string(); }
  ~GErrorOut() {
    if (error_) g_error_free(error_);
  }
  GErrorOut() = default;
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;

 private:
  GError* error_ = nullptr;
};

struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GHashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableDeleter>;

struct GMainContextDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;

struct GListDeleter {
  // Each element is unreffed before the nodes are freed, so every element must carry a reference
  // we own.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
// A GList whose elements are GObjects we own.
using GObjectListPtr = std::unique_ptr<GList, GListDeleter>;

}  // namespace zb
