#pragma once

// Whether this build runs under AddressSanitizer (with UndefinedBehaviorSanitizer)
// or ThreadSanitizer, for the few checks whose bounds a sanitizer's own
// overhead would break and for the driver's reading of the program's reports.

namespace zb::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace zb::test
