#pragma once

// How our credential entries look in the Secret Service. The desktop's password
// manager shows these, and items written by earlier versions must keep matching,
// so every name and value lives here and nowhere else.

#include "base/build_config.h"

namespace zb::secret_attributes {

// Item attribute names.
inline constexpr char kService[] = "service";
inline constexpr char kUsername[] = "username";
inline constexpr char kTarget[] = "target";
// Marks items written by this program; lookups never match on it.
inline constexpr char kApplication[] = "application";

inline constexpr char kApplicationTag[] = "zunder-builder";
// The parenthesised part of an item's label; the version is appended.
inline constexpr char kLabelTag[] = "zunder-builder credential store v";

inline constexpr char kDefaultTarget[] = "default";
inline constexpr char kDefaultCollectionAlias[] = "default";
// Only used when the desktop has no default collection yet.
inline constexpr char kDefaultCollectionLabel[] = "Default keyring";
inline constexpr char kContentType[] = "text/plain";

// The one entry the program keeps: the bearer token. Its service is the
// program's identifier.
inline constexpr const char* kEntryService = build::kIdentifier;
inline constexpr char kEntryUser[] = "session";

}  // namespace zb::secret_attributes
