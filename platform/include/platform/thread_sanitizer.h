// PLATFORM_TSAN is 1 in a ThreadSanitizer build (gcc and clang), for the few
// places that must do without what it cannot follow.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TSAN 1
#endif
#endif
