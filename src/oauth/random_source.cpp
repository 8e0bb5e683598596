#include "base/file_descriptor.h"
#include "oauth/random_source.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zb {
namespace {

using GetrandomFn = ssize_t (*)(void* buffer, size_t length, unsigned int flags);

std::string os_error_text(int error) {
  return std::string(g_strerror(error)) + " (os error " + std::to_string(error) + ")";
}

[[noreturn]] void csprng_failed(const std::string& why) {
  std::fprintf(stderr, "oauth: the OS CSPRNG failed: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}


int open_device(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) csprng_failed(std::string("opening ") + path + ": " + os_error_text(errno));
  return fd;
}

// /dev/urandom gives predictable bytes before the kernel pool is seeded;
// /dev/random becomes readable only once it is, so wait for that first.
int open_seeded_urandom() {
  {
    FileDescriptor random_device(open_device("/dev/random"));
    pollfd ready{random_device.get(), POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) csprng_failed("waiting for /dev/random: " + os_error_text(errno));
    }
  }
  return open_device("/dev/urandom");
}

struct OsRandomSource {
  GetrandomFn getrandom = nullptr;
  // Stays open for the life of the process once chosen.
  int urandom_fd = -1;
};

OsRandomSource choose_os_random_source() {
  OsRandomSource source;
  // Looked up by name so that a C library without getrandom still links and runs.
  auto getrandom = reinterpret_cast<GetrandomFn>(dlsym(RTLD_DEFAULT, "getrandom"));
  if (getrandom) {
    uint8_t unused;
    // Seccomp filters and old kernels answer EPERM or ENOSYS; a zero-byte
    // request finds that out without consuming anything.
    if (getrandom(&unused, 0, 0) >= 0 || (errno != EPERM && errno != ENOSYS)) {
      source.getrandom = getrandom;
      return source;
    }
  }
  source.urandom_fd = open_seeded_urandom();
  return source;
}

const OsRandomSource& os_random_source() {
  static const OsRandomSource source = choose_os_random_source();
  return source;
}

}  // namespace

Status fill_from_random_source(std::span<uint8_t> out, const RandomRead& read) {
  size_t filled = 0;
  while (filled < out.size()) {
    const size_t wanted = out.size() - filled;
    errno = 0;
    const ssize_t count = read(out.data() + filled, wanted);
    if (count < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return make_error(os_error_text(error));
    }
    if (count == 0) return make_error("the random source returned no bytes");
    if (static_cast<size_t>(count) > wanted)
      return make_error("the random source returned more bytes than requested");
    filled += static_cast<size_t>(count);
  }
  return {};
}

std::array<uint8_t, 32> random_bytes_32_from(const RandomRead& read) {
  std::array<uint8_t, 32> bytes{};
  auto filled = fill_from_random_source(bytes, read);
  if (!filled) csprng_failed(filled.error());
  return bytes;
}

std::array<uint8_t, 32> random_bytes_32() {
  const OsRandomSource& source = os_random_source();
  if (source.getrandom) {
    return random_bytes_32_from([&source](uint8_t* buffer, size_t length) {
      return source.getrandom(buffer, length, 0);
    });
  }
  return random_bytes_32_from([&source](uint8_t* buffer, size_t length) {
    return ::read(source.urandom_fd, buffer, length);
  });
}

}  // namespace zb
