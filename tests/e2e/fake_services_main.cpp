// zb_fake_services: the local identity service and hosted-builder page of the
// end-to-end test, for trying the whole sign-in by hand. Prints their origins
// (also into an env file that scripts/try-sign-in.sh reads), then each request
// as it arrives, until Ctrl-C.
//
//   zb_fake_services [ENV_FILE]   default: $XDG_RUNTIME_DIR/zb-fake-services.env

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_identity.h"

namespace {

std::filesystem::path default_env_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return std::filesystem::path(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") /
         "zb-fake-services.env";
}

size_t print_new_requests(const char* who, zb::test::TestHttpServer& server, size_t printed) {
  const auto requests = server.requests();
  for (size_t i = printed; i < requests.size(); ++i)
    std::cout << who << ": " << requests[i].method << " " << requests[i].path << std::endl;
  return requests.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: " << argv[0] << " [ENV_FILE]\n";
    return 2;
  }
  const std::filesystem::path env_file = argc == 2 ? std::filesystem::path(argv[1]) : default_env_file();

  // Blocked before the servers start their threads, so only sigtimedwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zb::test::FakeIdentityService identity;
  zb::test::FakeBuilderPage builder;

  const std::string lines = "CORVANE_IDENTITY_URL=" + identity.origin() + "\n" +
                            "CORVANE_BUILDER_URL=" + builder.origin() + "\n";
  {
    std::ofstream out(env_file, std::ios::trunc);
    out << lines;
    if (!out) {
      std::cerr << "cannot write " << env_file << "\n";
      return 1;
    }
  }
  std::cout << lines << "(also in " << env_file.string() << "; Ctrl-C to stop)" << std::endl;

  size_t identity_printed = 0, builder_printed = 0;
  const timespec poll{0, 300'000'000};
  while (sigtimedwait(&stop_signals, nullptr, &poll) < 0) {
    identity_printed = print_new_requests("identity", identity.server(), identity_printed);
    builder_printed = print_new_requests("builder ", builder.server(), builder_printed);
  }
  std::error_code ignored;
  std::filesystem::remove(env_file, ignored);
  return 0;
}
