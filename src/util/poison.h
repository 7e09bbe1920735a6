// Marks memory that the library keeps for reuse (cached records, arena
// room) as not to be touched, so that an address-sanitizer build reports a
// use of it as it would a use after free. Without the sanitizer the marks
// cost nothing.
#ifndef KORVANE_UTIL_POISON_H
#define KORVANE_UTIL_POISON_H

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_HAVE_ASAN 1
#endif
#endif

#ifdef KORVANE_HAVE_ASAN
#include <sanitizer/asan_interface.h>
#define KORVANE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KORVANE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KORVANE_POISON(p, n) ((void)(p), (void)(n))
#define KORVANE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#endif
