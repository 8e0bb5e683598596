#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zb {

// The standard reason phrase of a status, in the wording of the IANA registry
// before RFC 9110 renamed 413 and 422, plus 418; none for unassigned numbers.
std::optional<std::string_view> reason_phrase(long status);

// "401 Unauthorized"; "599 <unknown status code>" for a number without a phrase.
std::string status_text(long status);

}  // namespace zb
