/*
 * Builds the served content-security policy by parsing the configured text into directives, adding
 * hash sources, then writing them back out. Parsing splits on ';' and on CSP whitespace and drops
 * empty directives; names and sources are compared ignoring ASCII case. Output joins directives
 * with "; " and sources with single spaces, so configured spacing is not kept.
 */
#include "base/csp.h"

#include <algorithm>

namespace zb {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool is_csp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only ASCII letters change; every other byte, UTF-8 included, compares as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_csp_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_csp_space(text[i])) ++i;
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

// Example: " default-src 'self';; img-src *" gives default-src with 'self' and img-src with *; the
// empty piece between the semicolons is skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    size_t end = policy.find(';');
    std::vector<std::string> tokens = split_tokens(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    if (tokens.empty()) continue;
    Directive directive{std::move(tokens.front()), {}};
    directive.sources.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    directives.push_back(std::move(directive));
  }
  return directives;
}

bool has_source(const Directive& directive, std::string_view source) {
  return std::any_of(directive.sources.begin(), directive.sources.end(),
                     [&](const std::string& s) { return equals_ignoring_case(s, source); });
}

void add_hashes(std::vector<Directive>& directives, std::string_view name, CspKind kind,
                const std::vector<CspHash>& hashes) {
  auto of_kind = [kind](const CspHash& hash) { return hash.kind == kind; };
  // A kind with no hashes leaves the policy untouched, so it gains neither 'self' nor a new
  // directive.
  if (std::none_of(hashes.begin(), hashes.end(), of_kind)) return;

  // Browsers obey the first of repeated directives, so that is the one to extend.
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return equals_ignoring_case(d.name, name); });
  // A missing directive is appended at the end: "default-src *" plus one script hash becomes
  // "default-src *; script-src 'self' " followed by that hash.
  if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
  if (!has_source(*it, "'self'")) it->sources.emplace_back("'self'");
  // Hashes keep their given order, and one already listed, in any letter case, is not added again.
  for (const CspHash& hash : hashes)
    if (of_kind(hash) && !has_source(*it, hash.source)) it->sources.emplace_back(hash.source);
}

}  // namespace

std::string served_policy(std::string_view configured_policy, const std::vector<CspHash>& hashes) {
  std::vector<Directive> directives = parse_policy(configured_policy);
  add_hashes(directives, "script-src", CspKind::Script, hashes);
  add_hashes(directives, "style-src", CspKind::Style, hashes);

  std::string policy;
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) policy += " " + source;
  }
  return policy;
}

}  // namespace zb
