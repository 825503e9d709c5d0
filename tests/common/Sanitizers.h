#pragma once

// QUILLET_TEST_ASAN is 1 in a build under AddressSanitizer (g++ or clang),
// where address-space limits and allocation failures cannot be staged.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_TEST_ASAN 1
#endif
#endif
#ifndef QUILLET_TEST_ASAN
#define QUILLET_TEST_ASAN 0
#endif
