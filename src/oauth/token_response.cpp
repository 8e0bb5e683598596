/*
 * Reads the token endpoint's JSON body into the token string, mirroring serde_json's accepted
 * input, error texts and error positions for a one-field struct. TokenReader walks the text once
 * through index_. A step that fails stores a Failure in failure_ and returns false, and read
 * appends " at line L column C" to it. Two shapes are accepted: an object with exactly one "token"
 * string, whose other keys have their values checked and skipped by ignore_value, or an array
 * holding that one string. A scalar found where a string or struct was expected is parsed in full
 * only so the invalid-type text can name it.
 */
#include "oauth/token_response.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "oauth/value_text.h"

namespace zb {
namespace {

// The "expected" part of the invalid-type text when the top-level value is neither an array nor an
// object.
constexpr std::string_view kStructName = "struct TokenResponse";
constexpr std::string_view kStringExpected = "a string";

// line counts from 1. column is the number of bytes since the last newline; position_of gives the
// details.
struct Position {
  size_t line;
  size_t column;
};

// A message whose position may still be unset, see custom and fix_position.
struct Failure {
  std::string message;
  // Errors raised by the record's own checks (missing field, wrong type, ...)
  // get the position where the reader stands once the enclosing value ends.
  std::optional<Position> position;
};

using Number = std::variant<uint64_t, int64_t, double>;

// g_unichar_to_utf8 writes at most 6 bytes and returns how many it wrote. Callers never pass a
// lone surrogate.
void append_utf8(std::string& out, uint32_t c) {
  char buf[6];
  const int n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<size_t>(n));
}

// Picks the text by the variant member that is held, so -5 is an integer and -0 or 1.5 a float.
std::string number_text(const Number& n) {
  if (auto* u = std::get_if<uint64_t>(&n)) return unexpected_integer(*u);
  if (auto* i = std::get_if<int64_t>(&n)) return unexpected_integer(*i);
  return unexpected_float(std::get<double>(n));
}

// True when value * 10 + digit would pass 2^64 - 1. kMax / 10 is 1844674407370955161 and kMax % 10
// is 5, so that value followed by digit 6 overflows and by 5 it fits.
bool overflows_u64(uint64_t value, uint64_t digit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
}

// The same test for i32: 214748364 followed by 8 overflows, followed by 7 it fits.
bool overflows_i32(int32_t value, int32_t digit) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
}

// Entry i holds 10^i for i from 0 to 308, 309 entries in all. f64_from_parts uses the size to
// decide when it must scale in steps.
const std::vector<double>& powers_of_ten() {
  static const std::vector<double> table = [] {
    std::vector<double> t;
    for (int i = 0; i <= 308; ++i) {
      const std::string text = "1e" + std::to_string(i);
      double power = 0;
      // Unlike strtod, from_chars never consults the locale GTK has set.
      std::from_chars(text.data(), text.data() + text.size(), power);
      t.push_back(power);
    }
    return t;
  }();
  return table;
}

// ASCII digits only. The NUL that peek_or_null gives at the end is not one.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader shaped like serde_json's deserializer for
// `#[derive(Deserialize)] struct TokenResponse { token: String }`, so that
// every error is raised at the same byte, with the same text, as there.
class TokenReader {
 public:
  explicit TokenReader(std::string_view text) : text_(text) {}

  // Succeeds only when nothing but whitespace follows the value. Every false return from
  // read_struct leaves a failure that already has its position, so the dereference holds.
  Result<std::string> read() {
    std::string token;
    if (read_struct(token)) {
      if (!skip_whitespace()) return token;
      // For {"token":"a"} x the reported column is 15, the 1-based place of x.
      failure_ = peek_error("trailing characters");
    }
    std::string message = std::move(failure_->message);
    const Position at = *failure_->position;
    message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    return make_error(std::move(message));
  }

 private:
  Position position_of(size_t index) const {
    Position p{1, 0};
    for (size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        p.column = 0;
      } else {
        ++p.column;
      }
    }
    return p;
  }
  // Reports up to the last consumed byte: column index_ on a single line.
  Failure error(std::string message) const { return {std::move(message), position_of(index_)}; }
  // Includes the byte under the reader. At the end of the text it equals error.
  Failure peek_error(std::string message) const {
    return {std::move(message), position_of(std::min(text_.size(), index_ + 1))};
  }
  // The position stays empty and fix_position supplies it later, where the reader stands once the
  // enclosing value has ended.
  static Failure custom(std::string message) { return {std::move(message), std::nullopt}; }
  void fix_position(Failure& f) const {
    if (!f.position) f.position = position_of(index_);
  }
  bool fail(Failure f) {
    failure_ = std::move(f);
    return false;
  }
  // Moves the stored failure out and clears the slot in one step.
  std::optional<Failure> take_failure() { return std::exchange(failure_, std::nullopt); }

  std::optional<unsigned char> peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
  }
  // Gives zero at the end of the text. Callers compare only with digits and punctuation, which
  // zero never matches.
  unsigned char peek_or_null() const { return peek().value_or('\0'); }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  // Only called after a peek has shown a byte.
  void eat() { ++index_; }
  // Returns the first byte that is not JSON whitespace, without consuming it, or nothing at the
  // end.
  std::optional<unsigned char> skip_whitespace() {
    while (auto c = peek()) {
      if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
      eat();
    }
    return std::nullopt;
  }

  bool read_struct(std::string& token) {
    auto c = skip_whitespace();
    // An empty or blank body is reported at the very start, whatever blanks it held.
    if (!c) return fail({"EOF while parsing a value", Position{1, 0}});
    std::optional<Failure> f;
    if (*c == '[' || *c == '{') {
      // Decremented before the test. The top-level container leaves 127, and the nesting limit is
      // reached when this count hits 0.
      if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
      eat();
      const bool is_seq = *c == '[';
      const bool ok = is_seq ? visit_seq(token) : visit_map(token);
      // The depth is restored once the container's content is done, whatever the outcome.
      ++remaining_depth_;
      if (!ok) f = take_failure();
      // The end is checked even after a failure: it moves the position at
      // which a failure without one of its own is reported.
      const bool end_ok = is_seq ? end_seq() : end_map();
      if (!f && !end_ok) f = take_failure();
      // Cleared so that only f, with its position filled in, reaches the caller.
      failure_.reset();
      if (!f) return true;
    } else {
      // A top-level scalar. peek_invalid_type consumes it, so the failure lands just after the
      // scalar.
      f = peek_invalid_type(kStructName);
    }
    // Custom failures such as "missing field `token`" get the position after the closing bracket
    // that end_seq or end_map has read.
    fix_position(*f);
    return fail(std::move(*f));
  }

  // Only the first element is read, and end_seq refuses a second one. ["t"] gives t, and [] is a
  // length error.
  bool visit_seq(std::string& token) {
    auto c = skip_whitespace();
    if (!c) return fail(peek_error("EOF while parsing a list"));
    if (*c == ']')
      return fail(custom("invalid length 0, expected struct TokenResponse with 1 element"));
    return read_string(token);
  }

  // The first key needs no comma; every later key must come after ','. Values under keys other
  // than "token" are skipped but still checked for form.
  bool visit_map(std::string& token) {
    bool first = true;
    bool have_token = false;
    for (;;) {
      auto c = skip_whitespace();
      if (!c) return fail(peek_error("EOF while parsing an object"));
      // The '}' is left for end_map to consume. {} reaches the missing-field error after the loop.
      if (*c == '}') break;
      if (first) {
        first = false;
        if (*c != '"') return fail(peek_error("key must be a string"));
      } else if (*c == ',') {
        eat();
        auto k = skip_whitespace();
        if (!k) return fail(peek_error("EOF while parsing a value"));
        if (*k == '}') return fail(peek_error("trailing comma"));
        if (*k != '"') return fail(peek_error("key must be a string"));
      } else {
        return fail(peek_error("expected `,` or `}`"));
      }
      // Consumes the key's opening quote, which parse_str expects to be gone.
      eat();
      std::string key;
      if (!parse_str(key)) return false;
      if (key == "token") {
        // Refused before the second value is read.
        if (have_token) return fail(custom("duplicate field `token`"));
        if (!parse_object_colon() || !read_string(token)) return false;
        have_token = true;
      } else {
        if (!parse_object_colon() || !ignore_value()) return false;
      }
    }
    if (!have_token) return fail(custom("missing field `token`"));
    return true;
  }

  bool parse_object_colon() {
    auto c = skip_whitespace();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c != ':') return fail(peek_error("expected `:`"));
    eat();
    return true;
  }

  // After the single element only ']' is accepted. ",]" counts as a trailing comma, and ", x" as
  // trailing characters.
  bool end_seq() {
    auto c = skip_whitespace();
    if (!c) return fail(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      eat();
      return true;
    }
    if (*c == ',') {
      eat();
      auto after = skip_whitespace();
      return fail(peek_error(after == ']' ? "trailing comma" : "trailing characters"));
    }
    return fail(peek_error("trailing characters"));
  }

  bool end_map() {
    auto c = skip_whitespace();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      eat();
      return true;
    }
    // Reached after a failed visit_map left the reader in the middle of the object.
    return fail(peek_error(*c == ',' ? "trailing comma" : "trailing characters"));
  }

  // A JSON string into `out`; anything else is an invalid type.
  bool read_string(std::string& out) {
    auto c = skip_whitespace();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    if (*c == '"') {
      eat();
      return parse_str(out);
    }
    // A string or struct was expected; the found value is named in the message.
    return fail(peek_invalid_type(kStringExpected));
  }

  // A malformed scalar returns its own parse error in place of the type error. Containers are
  // named without being consumed.
  Failure peek_invalid_type(std::string_view expected) {
    auto invalid = [&](std::string_view found) { return custom(invalid_type_text(found, expected)); };
    Failure f;
    const unsigned char c = peek_or_null();
    if (c == 'n' || c == 't' || c == 'f') {
      eat();
      // The rest of the literal after its first letter, which has already been eaten.
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (!parse_ident(rest)) return *take_failure();
      f = c == 'n' ? invalid("null") : invalid(unexpected_boolean(c == 't'));
    } else if (c == '-' || is_digit(c)) {
      // The sign is eaten here, so parse_integer is told the number is positive only when there
      // was none.
      if (c == '-') eat();
      Number n;
      if (!parse_integer(c != '-', n)) return *take_failure();
      f = invalid(number_text(n));
    } else if (c == '"') {
      eat();
      // Decoded in full to check its form, then discarded.
      std::string unshown;
      if (!parse_str(unshown)) return *take_failure();
      // Only the type: a bare string may well be the token itself, and the
      // text goes on to the page.
      f = invalid("string");
    } else if (c == '[') {
      f = invalid("sequence");
    } else if (c == '{') {
      f = invalid("map");
    } else {
      // Any other byte, reported on that byte.
      return peek_error("expected value");
    }
    // Scalars land after their last byte; containers land on their opening bracket.
    fix_position(f);
    return f;
  }

  // Uses error because next has already consumed the mismatch. For nul! the column is that of '!'.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) return fail(error("EOF while parsing a value"));
      if (*c != static_cast<unsigned char>(expected)) return fail(error("expected ident"));
    }
    return true;
  }

  // After the opening quote; escapes decoded, surrogates must pair.
  bool parse_str(std::string& out) {
    // Marks the start of an escape-free run, which is appended in one piece.
    size_t start = index_;
    for (;;) {
      while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        // Stops at a quote, a backslash or a control byte. Bytes from 0x80 up pass through
        // unchecked.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      if (index_ == text_.size()) return fail(error("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(text_[index_]);
      out.append(text_.substr(start, index_ - start));
      // Advanced past the stop byte before the control check, so that error's column is the
      // control byte itself.
      ++index_;
      if (c == '"') return true;
      if (c != '\\')
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (!parse_escape(out)) return false;
      // The next escape-free run starts after the escape.
      start = index_;
    }
  }

  // Decodes the byte after the backslash.
  bool parse_escape(std::string& out) {
    auto c = next();
    if (!c) return fail(error("EOF while parsing a string"));
    switch (*c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail(error("invalid escape"));
    }
  }

  bool parse_unicode_escape(std::string& out) {
    uint16_t n = 0;
    if (!decode_hex_escape(n)) return false;
    // A low half that comes first has no partner and is refused with this text.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    // The next two bytes must be a backslash and 'u'. Each is consumed before it is compared, so
    // the error covers it.
    for (char expected : {'\\', 'u'}) {
      auto c = peek();
      if (!c) return fail(error("EOF while parsing a string"));
      eat();
      if (*c != static_cast<unsigned char>(expected))
        return fail(error("unexpected end of hex escape"));
    }
    uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    // The second escape must be a low half. Any other value is refused.
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    append_utf8(out, ((static_cast<uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Four hex digits, consumed as a block before they are judged.
  bool decode_hex_escape(uint16_t& n) {
    // With fewer than four bytes left the reader jumps to the end, so the EOF error reports the
    // end of the text.
    if (index_ + 4 > text_.size()) {
      index_ = text_.size();
      return fail(error("EOF while parsing a string"));
    }
    const std::string_view digits = text_.substr(index_, 4);
    index_ += 4;
    n = 0;
    for (char d : digits) {
      // Accepts both cases of a to f and returns -1 for anything else.
      const int v = g_ascii_xdigit_value(d);
      if (v < 0) return fail(error("invalid escape"));
      n = static_cast<uint16_t>((n << 4) | v);
    }
    return true;
  }

  // A skipped string: escapes checked for form only, lone surrogates allowed.
  bool ignore_str() {
    for (;;) {
      while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      if (index_ == text_.size()) return fail(error("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"') {
        ++index_;
        return true;
      }
      // Unlike a read string, a skipped one reports a control character before it.
      if (c != '\\')
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
      ++index_;
      auto e = next();
      if (!e) return fail(error("EOF while parsing a string"));
      switch (*e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          uint16_t ignored = 0;
          // Only the form is checked; the value is dropped.
          if (!decode_hex_escape(ignored)) return false;
          break;
        }
        default:
          return fail(error("invalid escape"));
      }
    }
  }

  // Iterative, with an explicit stack of open containers, so a deep value
  // costs heap and not call stack; the nesting limit still applies.
  bool ignore_value() {
    std::vector<unsigned char> stack;
    std::optional<unsigned char> enclosing;
    for (;;) {
      auto c = skip_whitespace();
      if (!c) return fail(peek_error("EOF while parsing a value"));
      std::optional<unsigned char> opened;
      switch (*c) {
        case 'n':
          eat();
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          eat();
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          eat();
          if (!parse_ident("alse")) return false;
          break;
        case '-':
          eat();
          if (!ignore_integer()) return false;
          break;
        case '"':
          eat();
          if (!ignore_str()) return false;
          break;
        case '[':
        case '{':
          if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
          // The outer container is saved before the new one becomes current.
          if (enclosing) stack.push_back(*std::exchange(enclosing, std::nullopt));
          eat();
          opened = *c;
          break;
        default:
          if (!is_digit(*c)) return fail(peek_error("expected value"));
          if (!ignore_integer()) return false;
      }

      // False right after an opening bracket, where only an element or the closer may follow. For
      // "[," the ',' is then read as a value and gives "expected value".
      bool accept_comma;
      unsigned char frame;
      if (opened) {
        accept_comma = false;
        frame = *opened;
      } else if (enclosing) {
        accept_comma = true;
        frame = *std::exchange(enclosing, std::nullopt);
      } else if (!stack.empty()) {
        accept_comma = true;
        frame = stack.back();
        stack.pop_back();
      } else {
        // A scalar outside any container is the whole value.
        return true;
      }

      for (;;) {
        auto d = skip_whitespace();
        if (!d)
          return fail(peek_error(frame == '[' ? "EOF while parsing a list"
                                              : "EOF while parsing an object"));
        if (*d == ',' && accept_comma) {
          eat();
          break;
        }
        // A closed container is the finished element of the container around it, so the loop goes
        // on looking for ',' or that container's closer.
        if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
          eat();
          ++remaining_depth_;
          if (stack.empty()) return true;
          frame = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma)
          return fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        // Just opened: an element (or key) follows.
        break;
      }

      // Each object element is preceded by its key and a colon, both checked here.
      if (frame == '{') {
        auto k = skip_whitespace();
        if (!k) return fail(peek_error("EOF while parsing an object"));
        if (*k != '"') return fail(peek_error("key must be a string"));
        eat();
        if (!ignore_str()) return false;
        auto colon = skip_whitespace();
        if (!colon) return fail(peek_error("EOF while parsing an object"));
        if (*colon != ':') return fail(peek_error("expected `:`"));
        eat();
      }
      enclosing = frame;
    }
  }

  // The sign, if any, is already consumed. A leading zero may not be followed by a digit, so "01"
  // is invalid.
  bool ignore_integer() {
    const unsigned char c = next().value_or('\0');
    if (c == '0') {
      if (is_digit(peek_or_null())) return fail(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      // Uses error because next has already consumed the offending byte.
      return fail(error("invalid number"));
    }
    const unsigned char d = peek_or_null();
    if (d == '.') return ignore_decimal();
    if (d == 'e' || d == 'E') return ignore_exponent();
    return true;
  }

  bool ignore_decimal() {
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
      eat();
      any_digit = true;
    }
    // "1." with no fraction digit is invalid.
    if (!any_digit) return fail(peek_error("invalid number"));
    const unsigned char d = peek_or_null();
    if (d == 'e' || d == 'E') return ignore_exponent();
    return true;
  }

  bool ignore_exponent() {
    eat();
    const unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    // At least one exponent digit is required, so "1e" and "1e+" fail.
    if (!is_digit(next().value_or('\0'))) return fail(error("invalid number"));
    while (is_digit(peek_or_null())) eat();
    return true;
  }

  // The sign, if any, is already consumed.
  bool parse_integer(bool positive, Number& out) {
    auto c = next();
    if (!c) return fail(error("EOF while parsing a value"));
    if (*c == '0') {
      if (is_digit(peek_or_null())) return fail(peek_error("invalid number"));
      // A lone zero may still take a fraction or an exponent.
      return parse_number(positive, 0, out);
    }
    if (*c < '1' || *c > '9') return fail(error("invalid number"));
    uint64_t significand = *c - '0';
    for (;;) {
      const unsigned char d = peek_or_null();
      if (!is_digit(d)) return parse_number(positive, significand, out);
      const uint64_t digit = d - '0';
      // With no room for another digit, parsing moves to a double. "18446744073709551616" keeps
      // 1844674407370955161 and counts one extra digit as exponent 1.
      if (overflows_u64(significand, digit)) {
        double f = 0;
        if (!parse_long_integer(positive, significand, f)) return false;
        out = f;
        return true;
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  // Decides the Number member: a fraction or exponent gives a double, otherwise an unsigned or
  // signed integer.
  bool parse_number(bool positive, uint64_t significand, Number& out) {
    const unsigned char c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
      double f = 0;
      if (!(c == '.' ? parse_decimal(positive, significand, 0, f)
                     : parse_exponent(positive, significand, 0, f)))
        return false;
      out = f;
    } else if (positive) {
      out = significand;
    } else {
      // Two's complement negation. -9223372036854775808 stays an integer, while
      // -9223372036854775809 wraps to a positive value and takes the float branch.
      const auto negated = static_cast<int64_t>(uint64_t{0} - significand);
      // -0 and values below the i64 range become floats, as in serde_json.
      if (negated >= 0)
        out = -static_cast<double>(significand);
      else
        out = negated;
    }
    return true;
  }

  // Each fraction digit lowers the exponent by one: 1.25 gives significand 125 and exponent -2.
  bool parse_decimal(bool positive, uint64_t significand, int32_t exponent_before, double& out) {
    eat();
    int32_t exponent_after = 0;
    while (is_digit(peek_or_null())) {
      const uint64_t digit = peek_or_null() - '0';
      // Once the significand is full, the remaining fraction digits are dropped; the exponent
      // already counts only the digits kept.
      if (overflows_u64(significand, digit))
        return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
      eat();
      significand = significand * 10 + digit;
      --exponent_after;
    }
    // No digit after '.'. The text differs when the input ends there.
    if (exponent_after == 0)
      return fail(peek_error(peek() ? "invalid number" : "EOF while parsing a value"));
    const int32_t exponent = exponent_before + exponent_after;
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
  }

  // starting is the exponent from the digits so far. 1.5e3 gives 15 with -1 + 3 = 2.
  bool parse_exponent(bool positive, uint64_t significand, int32_t starting, double& out) {
    eat();
    bool positive_exp = true;
    const unsigned char sign = peek_or_null();
    if (sign == '+') {
      eat();
    } else if (sign == '-') {
      eat();
      positive_exp = false;
    }
    auto c = next();
    if (!c) return fail(error("EOF while parsing a value"));
    if (!is_digit(*c)) return fail(error("invalid number"));
    int32_t exp = *c - '0';
    while (is_digit(peek_or_null())) {
      const int32_t digit = peek_or_null() - '0';
      eat();
      // An exponent too long for i32: with a positive exponent and a nonzero significand the
      // number is out of range; otherwise it is zero with the number's sign.
      if (overflows_i32(exp, digit)) {
        if (significand != 0 && positive_exp) return fail(error("number out of range"));
        while (is_digit(peek_or_null())) eat();
        out = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    const int64_t wide = positive_exp ? int64_t{starting} + exp : int64_t{starting} - exp;
    // The sum is computed in 64 bits and clamped into i32 before scaling.
    const auto final_exp = static_cast<int32_t>(std::clamp<int64_t>(
        wide, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return f64_from_parts(positive, significand, final_exp, out);
  }

  // Digits past the u64 range are not kept; each one adds 1 to the exponent.
  bool parse_long_integer(bool positive, uint64_t significand, double& out) {
    int32_t exponent = 0;
    for (;;) {
      const unsigned char c = peek_or_null();
      if (is_digit(c)) {
        eat();
        ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent, out);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent, out);
      } else {
        return f64_from_parts(positive, significand, exponent, out);
      }
    }
  }

  // The digits that did not fit are skipped without changing the exponent.
  bool parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent, double& out) {
    while (is_digit(peek_or_null())) eat();
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
  }

  // serde_json's fast, not always correctly rounded, conversion; the shown
  // value must be the one it computes.
  bool f64_from_parts(bool positive, uint64_t significand, int32_t exponent, double& out) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    for (;;) {
      // The magnitude is taken in 64 bits, because the negation of the i32 minimum does not fit in
      // 32.
      const int64_t magnitude = exponent < 0 ? -int64_t{exponent} : int64_t{exponent};
      // Within the table a single multiply or divide does it: 125 with exponent -2 gives 125 / 100
      // = 1.25.
      if (magnitude < static_cast<int64_t>(pow10.size())) {
        if (exponent >= 0) {
          f *= pow10[static_cast<size_t>(magnitude)];
          // Overflow to infinity is out of range. A division may underflow to zero without any
          // error.
          if (std::isinf(f)) return fail(error("number out of range"));
        } else {
          f /= pow10[static_cast<size_t>(magnitude)];
        }
        break;
      }
      // Past 10^308 a zero stays zero and a positive exponent is out of range. A negative exponent
      // divides by 1e308 and tries again, so -400 becomes -92.
      if (f == 0.0) break;
      if (exponent >= 0) return fail(error("number out of range"));
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  // A view of the body; the caller's text must live as long as the reader.
  std::string_view text_;
  size_t index_ = 0;
  // serde_json's budget: the 128th level of nesting is refused.
  int remaining_depth_ = 128;
  // Set by fail and read by read, or moved out by take_failure for callers that adjust it first.
  std::optional<Failure> failure_;
};

}  // namespace

// A fresh reader for each body, used once.
Result<std::string> parse_token_response(std::string_view body) { return TokenReader(body).read(); }

}  // namespace zb
