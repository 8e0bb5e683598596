/*
 * Decides how the command bridge routes a request. The channel-data command passes unchecked, and
 * so do page commands from local pages unless the table turns checks on. Every other request needs
 * an applying grant in the allowed table and none in the denied one. A grant applies when its
 * origin kind matches, a remote grant's address pattern matches the page, and some webview or
 * window pattern matches its label.
 */
#include "base/command_access.h"

namespace zb {
namespace {

bool grant_applies(const CommandGrant& grant, const CommandRequest& request) {
  if (grant.origin == CommandGrant::Origin::Local) {
    if (request.origin != CommandRequest::Origin::Local) return false;
  } else {
    if (request.origin != CommandRequest::Origin::Remote) return false;
    // A remote grant without an address pattern names no page.
    if (!grant.remote_url || !grant.remote_url->matches(request.page_url)) return false;
  }
  // Webview patterns are tried before window patterns and either kind matching is enough, so a
  // grant with neither list never applies.
  for (const auto& pattern : grant.webviews) {
    if (pattern.matches(request.webview_label)) return true;
  }
  for (const auto& pattern : grant.windows) {
    if (pattern.matches(request.window_label)) return true;
  }
  return false;
}

// The pointers refer to the table's own grants, in stored order; a name without an entry gives
// none.
std::vector<const CommandGrant*> applying_grants(
    const std::map<std::string, std::vector<CommandGrant>>& table, const CommandRequest& request) {
  std::vector<const CommandGrant*> grants;
  // std::map<std::string> needs an owned key for lookup; the name is looked up whole.
  const auto entry = table.find(std::string(request.command));
  if (entry == table.end()) return grants;
  for (const auto& grant : entry->second) {
    if (grant_applies(grant, request)) grants.push_back(&grant);
  }
  return grants;
}

CommandDecision refused(std::string_view name) {
  CommandDecision decision;
  decision.route = CommandDecision::Route::Refused;
  decision.error = command_not_allowed_text(name);
  return decision;
}

}  // namespace

CommandDecision check_command_access(const CommandAccessTable& table,
                                     const CommandRequest& request) {
  CommandDecision decision;
  if (request.command == kChannelDataCommand) {
    decision.route = CommandDecision::Route::ChannelData;
    return decision;
  }

  const bool facility = request.command.starts_with(kFacilityCommandPrefix);
  const bool checked =
      facility || request.origin == CommandRequest::Origin::Remote || table.check_page_commands;
  if (!checked) {
    decision.route = CommandDecision::Route::PageCommand;
    return decision;
  }

  // A deny that applies wins over any grant.
  if (!applying_grants(table.denied_table, request).empty()) return refused(request.command);
  decision.grants = applying_grants(table.allowed_table, request);
  if (decision.grants.empty()) return refused(request.command);
  decision.route =
      facility ? CommandDecision::Route::FacilityCommand : CommandDecision::Route::PageCommand;
  return decision;
}

std::string command_not_allowed_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

}  // namespace zb
