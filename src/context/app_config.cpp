/*
 * Assembles the constant application configuration and package information from the generated
 * configuration data and the build constants. The package description is built while compiling
 * from the builder origin's host, and a missing host stops the build. The version and any
 * development address are parsed at start-up. A built-in constant that fails to parse ends the
 * process through fatal_constant rather than being returned as an error.
 */
#include "context/build_app_context.h"

#include <glib.h>

#include <charconv>
#include <string>

#include "base/build_config.h"
#include "base/url.h"
#include "context/app_config_data.h"

namespace zb {
namespace {

// Generated from context/zunder.conf.json.
namespace conf = app_config_data;

constexpr std::string_view kVersion = build::kVersion;
// CMake reads the identifier from the same file for the lower layers.
static_assert(conf::kIdentifier == std::string_view(build::kIdentifier));
constexpr std::string_view kAuthors = "";
constexpr std::string_view kPackageName = "zunderbuilder";

// The host text of an http(s) origin as the URL parser gives it: after any user
// information, without port or brackets. Plain index loops only: with
// -fsanitize=undefined GCC refuses string_view::find in a constant expression.
constexpr std::string_view origin_host(std::string_view origin) {
  size_t start = 0;
  while (start + 3 <= origin.size() &&
         !(origin[start] == ':' && origin[start + 1] == '/' && origin[start + 2] == '/')) {
    ++start;
  }
  // No "://" gives an empty host, which the static_assert on kBuilderHost turns into a build
  // error.
  if (start + 3 > origin.size()) return {};
  start += 3;
  size_t end = start;
  while (end < origin.size() && origin[end] != '/' && origin[end] != '?' && origin[end] != '#') {
    ++end;
  }
  for (size_t i = start; i < end; ++i) {
    if (origin[i] == '@') start = i + 1;
  }
  // A bracketed IPv6 host comes back without brackets, "[::1]:80" giving "::1"; an unclosed
  // bracket gives an empty host.
  if (start < end && origin[start] == '[') {
    size_t close = start + 1;
    while (close < end && origin[close] != ']') ++close;
    return close < end ? origin.substr(start + 1, close - start - 1) : std::string_view{};
  }
  size_t colon = start;
  while (colon < end && origin[colon] != ':') ++colon;
  return origin.substr(start, colon - start);
}

constexpr std::string_view kDescriptionHead =
    "Thin desktop shell for the hosted ZunderSDK builder at ";
constexpr std::string_view kBuilderHost =
    origin_host({build::kBuilderOrigin, sizeof(build::kBuilderOrigin) - 1});
static_assert(!kBuilderHost.empty(), "ZB_BUILDER_ORIGIN has no host");

template <size_t N>
struct FixedText {
  char data[N + 1] = {};
  constexpr std::string_view view() const { return {data, N}; }
};

// Made while compiling, so the description lives in read-only data like the
// other texts the package information refers to; the host in lower case, as
// the URL parser writes it.
constexpr auto make_description() {
  // One extra character for the closing '.'; FixedText adds a further zero byte that view() leaves
  // out.
  FixedText<kDescriptionHead.size() + kBuilderHost.size() + 1> text;
  size_t i = 0;
  for (char c : kDescriptionHead) text.data[i++] = c;
  // ASCII lower-casing by hand, since the C library's case functions cannot run in a constant
  // expression.
  for (char c : kBuilderHost) text.data[i++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  text.data[i] = '.';
  return text;
}
constexpr auto kDescription = make_description();

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits only, with no leading zero unless the number is a lone "0": "0" passes, "01" fails, and
// from_chars reports anything beyond uint64_t's range as too large.
Result<uint64_t> parse_version_number(std::string_view digits, std::string_view what) {
  const std::string name(what);
  if (digits.empty()) return make_error("empty " + name + " version number");
  for (char c : digits) {
    if (!is_ascii_digit(c))
      return make_error("unexpected character in " + name + " version number");
  }
  if (digits.size() > 1 && digits.front() == '0') {
    return make_error("invalid leading zero in " + name + " version number");
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return make_error(name + " version number is too large");
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers carry no leading zero.
Status check_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  const std::string name(what);
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part catches a leading, trailing or doubled dot; "rc..1" fails at its second part.
    if (part.empty()) return make_error("empty identifier segment in " + name);
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return make_error("unexpected character in " + name);
      numeric = numeric && is_ascii_digit(c);
    }
    // Only pre-release identifiers keep the leading-zero rule: "rc.01" fails as pre-release, while
    // "001" is accepted as build metadata.
    if (numeric_rule && numeric && part.size() > 1 && part.front() == '0') {
      return make_error("invalid leading zero in " + name + " identifier");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// %.*s because the views need not end in a NUL; g_error logs and aborts, so this never returns.
[[noreturn]] void fatal_constant(std::string_view what, std::string_view text,
                                 const std::string& error) {
  g_error("invalid built-in %.*s \"%.*s\": %s", int(what.size()), what.data(), int(text.size()),
          text.data(), error.c_str());
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // Build metadata is split off first because it may itself contain '-': "1.0.0+b-5" has build
  // "b-5" and no pre-release, while "1.0.0-rc-1" keeps "rc-1" whole as pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    ZB_TRY(check_identifiers(version.build, "build metadata", false));
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    ZB_TRY(check_identifiers(version.pre, "pre-release", true));
  }

  uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view names[] = {"major", "minor", "patch"};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    auto number = parse_version_number(rest.substr(0, dot), names[i]);
    if (!number.ok()) return std::move(number).take_error();
    *fields[i] = number.value();
    if (i == 2) break;
    if (dot == std::string_view::npos) {
      return make_error("unexpected end of input while parsing " + std::string(names[i + 1]) +
                        " version number");
    }
    rest = rest.substr(dot + 1);
  }
  return version;
}

AppConfig build_app_config() {
  AppConfig config;
  config.product_name = conf::kProductName;
  config.version = kVersion;
  config.identifier = conf::kIdentifier;
  config.windows = conf::windows();
  config.csp = conf::kCsp;
  config.enable_gtk_app_id = conf::kEnableGtkAppId;

  // Without a configured development address nothing is parsed and dev_url is left untouched.
  if constexpr (conf::kDevUrl.has_value()) {
    auto dev_url = parse_url(*conf::kDevUrl);
    if (!dev_url.ok()) fatal_constant("development address", *conf::kDevUrl, dev_url.error());
    config.dev_url = std::move(dev_url).value();
  }

  config.frontend_dist = conf::kFrontendDist;
  config.icon_files.assign(conf::kIconFiles.begin(), conf::kIconFiles.end());
  config.packaging = conf::packaging();
  config.plugins = conf::plugins();
  return config;
}

PackageInfo build_package_info() {
  PackageInfo info;
  info.name = conf::kProductName;
  auto version = parse_semver(kVersion);
  // The built-in version must be valid semantic versioning; otherwise start-up ends here.
  if (!version.ok()) fatal_constant("version", kVersion, version.error());
  info.version = std::move(version).value();
  info.authors = kAuthors;
  info.description = kDescription.view();
  info.package_name = kPackageName;
  return info;
}

}  // namespace zb
