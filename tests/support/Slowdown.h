#pragma once
// How many times slower the AddressSanitizer build runs: the tests' wall-clock bounds scale by it, so that they
// keep their meaning in the plain build and do not fail on instrumentation in the other.

namespace Tessarin::Test {

#if defined(__SANITIZE_ADDRESS__)
#define TESSARIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARIN_TEST_ASAN 1
#endif
#endif

#ifdef TESSARIN_TEST_ASAN
inline constexpr double kSanitizerSlowdown = 4;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

}  // namespace Tessarin::Test
