// A count of the process's heap allocations, for the rows whose target
// asks for none: malloc, calloc and realloc are taken over here and passed
// on to the C library's own allocator. Builds with a sanitizer keep the
// sanitizer's allocator and count nothing.
#include <stddef.h>

#include <atomic>

#include "bench.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVANE_BENCH_NO_ALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_BENCH_NO_ALLOC_COUNT 1
#endif
#if !defined(__GLIBC__)
#define KORVANE_BENCH_NO_ALLOC_COUNT 1
#endif

namespace {
constinit std::atomic<uint64_t> gAllocs{0};
} // namespace

#ifndef KORVANE_BENCH_NO_ALLOC_COUNT

extern "C" {

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);

void *malloc(size_t size) {
	gAllocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
	gAllocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) {
	gAllocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(p, size);
}

} // extern "C"

#endif

namespace bench {

bool allocs_counted() {
#ifdef KORVANE_BENCH_NO_ALLOC_COUNT
	return false;
#else
	return true;
#endif
}

uint64_t alloc_count() { return gAllocs.load(std::memory_order_relaxed); }

} // namespace bench
