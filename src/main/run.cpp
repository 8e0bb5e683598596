#include "main/run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "app/app_module.h"
#include "base/program_files.h"
#include "base/shared_object.h"
#include "base/threads.h"
#include "context/build_app_context.h"
#include "start/start.h"

namespace zb {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr char kContextThreadName[] = "zb-context";

// Shared by run and the context thread; the thread fills it once.
struct ResultSlot {
  std::optional<AppContext> context;
};

struct ContextThreadClosure {
  AssetTable assets;
  std::shared_ptr<ResultSlot> slot;
};

void context_thread_main(std::unique_ptr<ContextThreadClosure> closure) {
  closure->slot->context = app_context_entry(std::move(closure->assets));
  closure->slot.reset();
}

void* context_thread_start(void* data) {
  // Named from inside: a name set by the parent after the start can come
  // after the thread has already finished.
  pthread_setname_np(pthread_self(), kContextThreadName);
  context_thread_main(std::unique_ptr<ContextThreadClosure>(static_cast<ContextThreadClosure*>(data)));
  return nullptr;
}

void drop_context_thread_closure(ContextThreadClosure* closure) { delete closure; }

// Builds the context on its own thread with a fixed 8 MiB stack, and waits.
AppContext build_context_on_thread() {
  auto slot = std::make_shared<ResultSlot>();
  auto* closure = new ContextThreadClosure{AssetTable{}, slot};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, context_thread_start, closure);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    drop_context_thread_closure(closure);
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
  }
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    fatal(std::string("failed to join thread: ") + std::strerror(joined));
  }
  return std::move(*slot->context);
}

// The module stays loaded until the process ends. It binds like any library,
// so that a preloaded one (an allocator, a profiler, a shim) still comes
// first for it and WebKit's tree.
AppModuleEntry load_app_module(const SharedObjectFile& module) {
  auto entry = module.load_symbol(kAppModuleEntry, RTLD_NOW | RTLD_LOCAL);
  if (!entry) fatal("failed to load the program's module: " + entry.error());
  return reinterpret_cast<AppModuleEntry>(entry.value());
}

}  // namespace

void run() {
  // Started with a standard stream closed, the next descriptor we or a library
  // open would take its number and receive what is written to that stream.
  // Every lower one is open by then, so each open gets the number it fills.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
  // The files loaded later are opened first: an upgrade that renames new ones
  // over them while we run must not hand this build the code of another.
  SharedObjectFile module = SharedObjectFile::open_beside_executable(kAppModuleFile);
  SharedObjectFile http_client = SharedObjectFile::open_beside_executable(kHttpFileName);
  AppContext context = build_context_on_thread();
  ShellStart start = claim_instance(context, true);
  // Only the first instance gets here. The module comes before GTK is global,
  // so that WebKit's relocations do not search GTK's libraries first; it
  // brings GTK in, which init_gtk then shares with the whole program.
  const AppModuleEntry entry = load_app_module(module);
  init_gtk();
  const int code = entry(&context, &start, &http_client);
  // Detached workers (a refresh loop, an exchange) are cut off, not waited for.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace zb
