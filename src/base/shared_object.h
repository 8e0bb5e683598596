#pragma once

#include <optional>
#include <string>

#include "base/file_descriptor.h"
#include "base/result.h"

namespace zb {

// A shared object of the program, beside its executable (symbolic links
// resolved), opened when this is made and loaded when asked. Loading goes
// through the open descriptor, so what is loaded is the file as it was opened,
// whatever has been renamed over it since: a package upgrade under a running
// program must not hand it a file of another build. Without the executable's
// own path there is no fall-back: wherever the program was started from is no
// place to load code from.
class SharedObjectFile {
 public:
  static SharedObjectFile open_beside_executable(const char* file);

  SharedObjectFile(SharedObjectFile&&) noexcept = default;
  SharedObjectFile& operator=(SharedObjectFile&&) noexcept = default;

  // dlopen with `flags` of the opened file, and `symbol` in it. The object
  // stays loaded until the process ends. The error names the file: the
  // opening's error (GLib's or the system's text) or the dynamic loader's.
  Result<void*> load_symbol(const char* symbol, int flags) const;

 private:
  SharedObjectFile(std::string path, std::optional<FileDescriptor> fd, std::string error)
      : path_(std::move(path)), fd_(std::move(fd)), error_(std::move(error)) {}

  std::string path_;
  std::optional<FileDescriptor> fd_;
  std::string error_;  // why fd_ is empty
};

}  // namespace zb
