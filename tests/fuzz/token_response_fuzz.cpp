// The identity service's answer body: whatever a server (or anything in
// between) sends. parse_token_response must never crash, must give a UTF-8
// token when it accepts and a positioned message when it refuses, and must
// agree with a second JSON reader about which bodies are a TokenResponse.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "oauth/token_response.h"

namespace {

using json = nlohmann::json;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// What the outermost value of a JSON text looks like, as nlohmann's reader sees it.
class Shape : public nlohmann::json_sax<json> {
 public:
  enum class Kind { Scalar, Object, Array };
  Kind kind = Kind::Scalar;
  size_t max_depth = 0;
  size_t token_members = 0;
  bool token_is_string = false;
  size_t elements = 0;
  std::optional<std::string> token;

  bool null() override { return scalar(false, {}); }
  bool boolean(bool) override { return scalar(false, {}); }
  bool number_integer(number_integer_t) override { return scalar(false, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false, {}); }
  bool string(string_t& value) override { return scalar(true, value); }
  bool binary(binary_t&) override { return scalar(false, {}); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      at_token_ = name == "token";
      if (at_token_) ++token_members;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void child(bool is_string, std::string_view value) {
    if (depth_ != 1) return;
    if (kind == Kind::Object && at_token_) {
      token_is_string = is_string;
      if (is_string) token = std::string(value);
    } else if (kind == Kind::Array) {
      if (++elements == 1 && is_string) token = std::string(value);
    }
  }
  bool scalar(bool is_string, std::string_view value) {
    child(is_string, value);
    return true;
  }
  bool open(Kind opened) {
    if (depth_ == 0) kind = opened;
    child(false, {});
    max_depth = std::max(max_depth, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
  bool at_token_ = false;
};

bool is_token_response(const Shape& shape) {
  if (shape.kind == Shape::Kind::Object) return shape.token_members == 1 && shape.token_is_string;
  if (shape.kind == Shape::Kind::Array) return shape.elements == 1 && shape.token.has_value();
  return false;
}

// "\uD800".."\uDFFF": the one kind of string the two readers treat differently
// (serde_json lets a lone surrogate pass in a value it skips).
bool has_surrogate_escape(std::string_view text) {
  static const std::regex surrogate(R"(\\u[dD][89abcdefABCDEF])");
  return std::regex_search(text.begin(), text.end(), surrogate);
}

void check_position(std::string_view body, const std::string& message) {
  static const std::regex positioned(R"(^.+ at line ([0-9]+) column ([0-9]+)$)");
  std::smatch match;
  require(std::regex_match(message, match, positioned), "a refusal ends with its position");
  const size_t line = std::stoul(match[1]);
  const size_t column = std::stoul(match[2]);
  require(line >= 1, "lines count from 1");
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    const size_t newline = body.find('\n', start);
    require(newline != std::string_view::npos, "the line exists");
    start = newline + 1;
  }
  const size_t end = std::min(body.find('\n', start), body.size());
  require(column <= end - start, "the column lies on its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The HTTP layer repairs the encoding before the reader sees the body.
  const std::string body = zb::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto token = zb::parse_token_response(body);
  if (token) require(zb::to_valid_utf8(token.value()) == token.value(), "the token is UTF-8");
  else check_position(body, token.error());

  // nlohmann skips a byte-order mark that serde_json refuses, and takes a NUL
  // for the end of the text.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string::npos) return 0;
  Shape shape;
  const bool json_ok = json::sax_parse(body, &shape);
  if (token) {
    require(json_ok || has_surrogate_escape(body), "an accepted body is JSON");
    if (json_ok) {
      require(is_token_response(shape), "an accepted body has one string token");
      require(shape.token == token.value(), "both readers read the same token");
      require(shape.max_depth < 128, "the nesting limit holds");
    }
  } else if (json_ok && is_token_response(shape)) {
    require(shape.max_depth >= 128, "a TokenResponse within the nesting limit is accepted");
  }
  return 0;
}
