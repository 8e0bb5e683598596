// The arguments of a page command: whatever JSON the page sends.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "oauth/command_args.h"

namespace {

// Every refusal for the provider argument starts with this text; it holds backtick pairs of its
// own, which is why the quoted number is looked for only after it.
constexpr std::string_view kPrefix = "invalid args `provider` for command `sign_in_start`: ";

// Aborting marks the input as a crash for the fuzzer and prints which property it broke.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Expected outcomes: a non-object, a missing member or a null member gives Ok with no provider; a
// string gives Ok with that exact string; any other type gives a refusal.
void check(const nlohmann::json& args) {
  auto provider = zb::read_provider_argument(zb::CommandArgs(args));
  const nlohmann::json* member = nullptr;
  if (args.is_object()) {
    auto it = args.find("provider");
    if (it != args.end()) member = &*it;
  }
  if (!member || member->is_null()) {
    require(provider.ok() && !provider.value(), "no provider");
    return;
  }
  if (member->is_string()) {
    require(provider.ok() && provider.value() == member->get<std::string>(), "the provider as sent");
    return;
  }
  require(!provider.ok(), "a provider of another type is refused");
  const std::string& text = provider.error();
  require(text.starts_with(std::string(kPrefix) + "invalid type: ") && text.ends_with(", expected a string"),
          "the argument-error text");
  require(zb::to_valid_utf8(text) == text, "the refusal is UTF-8");
  if (member->is_number_float()) {
    // "floating point `<text>`": the text must read back as the same number.
    const size_t open = text.find('`', kPrefix.size());
    const size_t close = text.find('`', open + 1);
    require(open != std::string::npos && close != std::string::npos, "the number is quoted");
    const std::string shown = text.substr(open + 1, close - open - 1);
    // The number must be shown in plain decimal form, never with an exponent.
    require(shown.find_first_of("eE") == std::string::npos, "no exponent");
    // strtod must give back the very same double, so no digits may be lost in the text.
    require(std::strtod(shown.c_str(), nullptr) == member->get<double>(), "the number reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text that is not JSON comes back as a discarded value and skips check, but the bytes-payload
  // check below still runs on it.
  auto args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!args.is_discarded()) check(args);

  // The same bytes as a binary payload are always refused, with one text.
  zb::CommandBytes bytes{std::vector<uint8_t>(data, data + size)};
  // This runs for every input, the empty one included, so the bytes refusal never depends on what
  // the bytes hold.
  auto provider = zb::read_provider_argument(zb::CommandArgs(std::move(bytes)));
  require(!provider.ok() &&
              provider.error() == std::string(kPrefix) +
                                      "command sign_in_start expected a value for key provider but "
                                      "the IPC call used a bytes payload",
          "a bytes payload is refused");
  return 0;
}
