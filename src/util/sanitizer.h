#pragma once
// VELK_SANITIZED_HEAP: a sanitizer's runtime owns the heap (its own
// allocator, interposed malloc). GCC tells by macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELK_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELK_SANITIZED_HEAP 1
#endif
#endif
