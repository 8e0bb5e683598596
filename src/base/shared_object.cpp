#include "base/shared_object.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/glib_ptr.h"

namespace zb {

SharedObjectFile SharedObjectFile::open_beside_executable(const char* file) {
  GErrorOut error;
  GCharPtr self(g_file_read_link("/proc/self/exe", error.out()));
  if (!self) return SharedObjectFile(file, std::nullopt, error.message());
  GCharPtr dir(g_path_get_dirname(self.get()));
  GCharPtr path(g_build_filename(dir.get(), file, nullptr));
  // Close-on-exec: the browser, the desktop's tools and WebKit's helpers have no use for it.
  FileDescriptor opened(::open(path.get(), O_RDONLY | O_CLOEXEC));
  // Started with a standard stream closed, the file would get that stream's
  // number, and whatever is later opened or duplicated onto it would replace
  // the file before it is loaded.
  if (opened.get() >= 0 && opened.get() <= STDERR_FILENO)
    opened = FileDescriptor(::fcntl(opened.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (opened.get() < 0) {
    // Worded as the dynamic loader words it.
    return SharedObjectFile(path.get(), std::nullopt,
                            std::string(path.get()) + ": cannot open shared object file: " + std::strerror(errno));
  }
  return SharedObjectFile(path.get(), std::move(opened), {});
}

Result<void*> SharedObjectFile::load_symbol(const char* symbol, int flags) const {
  if (!fd_) return make_error(error_);
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_->get());
  // The loader's texts start with the name it was given; the file's own name says more.
  auto loader_error = [&] {
    std::string text = dlerror();
    if (text.rfind(by_descriptor, 0) == 0) text.replace(0, by_descriptor.size(), path_);
    return make_error(std::move(text));
  };
  void* object = dlopen(by_descriptor.c_str(), flags);
  if (!object) return loader_error();
  void* found = dlsym(object, symbol);
  if (!found) return loader_error();
  return found;
}

}  // namespace zb
