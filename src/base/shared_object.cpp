#include "base/shared_object.h"

#include <dlfcn.h>

#include <string>

#include "base/glib_ptr.h"

namespace zb {

Result<void*> load_symbol_beside_executable(const char* file, const char* symbol, int flags) {
  GErrorOut error;
  GCharPtr self(g_file_read_link("/proc/self/exe", error.out()));
  if (!self) return make_error(error.message());
  GCharPtr dir(g_path_get_dirname(self.get()));
  GCharPtr path(g_build_filename(dir.get(), file, nullptr));
  void* object = dlopen(path.get(), flags);
  if (!object) return make_error(dlerror());
  void* found = dlsym(object, symbol);
  if (!found) return make_error(dlerror());
  return found;
}

}  // namespace zb
