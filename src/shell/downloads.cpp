#include "shell/downloads.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/glib_ptr.h"
#include "shell/app_core.h"
#include "shell/main_thread.h"

namespace zb {
namespace {

constexpr char kGuardKey[] = "zb-download-guard";
constexpr char kStateKey[] = "zb-download-state";

struct OpenDialog {
  GObjectPtr<WebKitDownload> download;
  GObjectPtr<GtkFileChooserNative> chooser;
};

// One per web context, living as long as it does.
struct DownloadGuard {
  std::weak_ptr<AppCore> core;
  std::optional<OpenDialog> open;
};

// One per download, living as long as the download object.
struct DownloadState {
  DownloadGuard* guard = nullptr;
  bool failed = false;
  // Our own file next to the chosen one, which WebKit writes and, when the
  // download fails, removes; empty until the user has chosen.
  std::string part;
  std::string target;
  // The file the user agreed to replace, by identity, so that another file
  // put there meanwhile is not replaced in its stead.
  std::optional<std::pair<dev_t, ino_t>> replaces;
};

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

std::string download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
  return g_get_home_dir();
}

// At most `limit` bytes of valid UTF-8 `text`, cut at a character boundary.
std::string utf8_prefix(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The window's committed document decides: a navigation that turns into a
// download never replaces the page that asked for it.
bool page_may_download(AppCore& core, WebKitWebView* view) {
  if (!view) return false;
  std::shared_ptr<WindowCore> window;
  {
    std::lock_guard lock(core.windows_mutex);
    for (const auto& [label, w] : core.windows)
      if (w->webview == view) window = w;
  }
  if (!window) return false;
  const auto page = window->committed_url();
  if (!page) return false;
  auto assets = parse_url(kAssetOrigin);
  if (assets && same_origin(*page, assets.value())) return true;
  return core.page_may_download && core.page_may_download(*page);
}

bool rename_without_replacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails just as atomically on a name that exists.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

void remove_part(DownloadState& state) {
  if (state.part.empty()) return;
  unlink(state.part.c_str());
  unlink((state.part + ".wkdownload").c_str());
  state.part.clear();
}

void close_dialog(DownloadGuard& guard) {
  if (!guard.open) return;
  auto open = std::move(*guard.open);
  guard.open.reset();
  // A dialog closed for a failed download must not answer for the next one.
  g_signal_handlers_disconnect_by_data(open.chooser.get(), &guard);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open.chooser.get()));
}

// Hands WebKit a fresh file of our own beside `path`; false when none can be made.
bool start_writing(WebKitDownload* download, DownloadState& state, const std::string& path) {
  struct stat existing;
  const bool exists = lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return false;

  const std::string dir = take_string(g_path_get_dirname(path.c_str()));
  const std::string base = take_string(g_path_get_basename(path.c_str()));
  std::string part = dir + "/" + utf8_prefix(base, 128) + ".XXXXXX.part";
  const int fd = g_mkstemp_full(part.data(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  close(fd);
  state.part = part;
  // WebKit writes beside its destination under this name and removes it on failure.
  struct stat beside;
  if (lstat((part + ".wkdownload").c_str(), &beside) == 0) {
    unlink(part.c_str());
    state.part.clear();
    return false;
  }
  GErrorOut error;
  const std::string uri = take_string(g_filename_to_uri(part.c_str(), nullptr, error.out()));
  if (uri.empty()) {
    remove_part(state);
    return false;
  }
  state.target = path;
  if (exists) state.replaces = std::make_pair(existing.st_dev, existing.st_ino);
  // The destination is the file we have just made, so WebKit must write over it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.c_str());
  return true;
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& guard = *static_cast<DownloadGuard*>(data);
  if (!guard.open || GTK_NATIVE_DIALOG(guard.open->chooser.get()) != dialog) return;
  auto download = guard.open->download;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(guard.open->chooser.get());
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) path = take_string(gtk_file_chooser_get_filename(chooser));
  close_dialog(guard);

  DownloadState* state = state_of(download.get());
  if (!state || state->failed) return;
  if (path.empty() || !start_writing(download.get(), *state, path))
    webkit_download_cancel(download.get());
}

void ask_where(DownloadGuard& guard, WebKitDownload* download, const char* suggested) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;

  auto chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_local_only(files, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_current_folder(files, download_folder().c_str());
  gtk_file_chooser_set_current_name(files, safe_download_name(suggested ? suggested : "").c_str());
  g_signal_connect(chooser.get(), "response", G_CALLBACK(on_dialog_response), &guard);

  guard.open = OpenDialog{GObjectPtr<WebKitDownload>::ref(download), chooser};
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.get()));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  auto& guard = *state.guard;
  auto core = guard.core.lock();
  // Handled in every case: left to WebKit, the download would go to the
  // download folder unasked.
  if (state.failed) return TRUE;
  if (!core || guard.open || !page_may_download(*core, webkit_download_get_web_view(download))) {
    webkit_download_cancel(download);
    return TRUE;
  }
  ask_where(guard, download, suggested);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  state.failed = true;
  if (state.guard->open && state.guard->open->download.get() == download) close_dialog(*state.guard);
  remove_part(state);
}

void on_finished(WebKitDownload*, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  if (state.failed || state.part.empty()) {
    remove_part(state);
    return;
  }
  // A complete download that cannot take its name stays under ours: the bytes
  // the page was told are saved are not thrown away.
  if (state.replaces) {
    struct stat now;
    const bool same = lstat(state.target.c_str(), &now) == 0 &&
                      std::make_pair(now.st_dev, now.st_ino) == *state.replaces;
    if (same) {
      // The replacement keeps who may read the file it replaces.
      chmod(state.part.c_str(), now.st_mode & 0777);
      rename(state.part.c_str(), state.target.c_str());
    } else {
      rename_without_replacing(state.part, state.target);
    }
  } else {
    rename_without_replacing(state.part, state.target);
  }
  state.part.clear();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* guard = static_cast<DownloadGuard*>(data);
  auto* state = new DownloadState{guard};
  g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);

  auto core = guard->core.lock();
  if (!core || !page_may_download(*core, webkit_download_get_web_view(download)))
    webkit_download_cancel(download);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string text = take_string(g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size())));
  if (auto slash = text.find_last_of("/\\"); slash != std::string::npos) text.erase(0, slash + 1);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  const auto first = text.find_first_not_of(". ");
  text.erase(0, first == std::string::npos ? text.size() : first);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text = utf8_prefix(text, 200);
  return text.empty() ? std::string("download") : text;
}

void ask_before_downloads(const AppHandle& app, WebKitWebContext* context) {
  ZB_ASSERT_MAIN_THREAD();
  if (g_object_get_data(G_OBJECT(context), kGuardKey)) return;
  auto* guard = new DownloadGuard{app.core(), std::nullopt};
  g_object_set_data_full(G_OBJECT(context), kGuardKey, guard,
                         [](gpointer p) { delete static_cast<DownloadGuard*>(p); });
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), guard);
}

void AppHandle::allow_downloads_from(std::function<bool(const Url& page)> page_may_download) const {
  ZB_ASSERT_MAIN_THREAD();
  core_->page_may_download = std::move(page_may_download);
}

}  // namespace zb
