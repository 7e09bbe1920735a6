// zul runtime base: start-up and shut-down, the clean-up table and the
// thread-exit hook, the allocator, the global locks and the atomics.
#include "ext/zul/zul_fatal.h"
#include "ext/zul/zul_modules.h"
#include "zul/zul_base.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "zul/zul_net.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"


namespace {

// ---------------------------------------------------------------------------
// Runtime state

zul_mutex g_iop_id_lock;
zul_cond g_walker_cv;

// Striped locks: glock_for picks one by key % ZUL_GLOCK_COUNT, so unrelated keys with the same
// remainder share a mutex and can delay each other.
zul_mutex g_glocks[ZUL_GLOCK_COUNT];

// The clean-up table; its address is the key of the lock that serialises
// registration, and being 8-aligned that key selects global lock 0.
struct alignas(64) CleanupTable {
	std::atomic<zul_cleanup_fn> slot[ZUL_CLEANUP_SLOTS];
};
CleanupTable g_cleanup;

// The thread-exit hook. Setting it takes no lock; the atomics only keep
// threads that exit meanwhile from reading a torn pointer.
std::atomic<zul_thread_exit_fn> g_exit_fn{nullptr};
std::atomic<void *> g_exit_ctx{nullptr};

// Shared by every atomic operation of every width.
pthread_mutex_t g_atomic_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds g_atomic_lock for the scope of one operation. A returned value is copied out before the
// destructor unlocks, so results such as *target are still read under the lock.
struct AtomicGuard {
	AtomicGuard() { pthread_mutex_lock(&g_atomic_lock); }
	~AtomicGuard() { pthread_mutex_unlock(&g_atomic_lock); }
	AtomicGuard(const AtomicGuard &) = delete;
	AtomicGuard &operator=(const AtomicGuard &) = delete;
};

// ---------------------------------------------------------------------------
// Start and stop hooks

void zul_malloc_os_init() {}
void zul_malloc_os_fini() {}
void zul_malloc_init() { zul_malloc_os_init(); }
void zul_malloc_fini() { zul_malloc_os_fini(); }

void zul_base_init() {
	zul_malloc_init();
	_zul_printf_init();
}

void zul_base_fini() { zul_malloc_fini(); }

void zul_glock_init() {
	for (zul_mutex &m : g_glocks)
		zul_mutex_init(&m);
}

void zul_glock_fini() {
	for (zul_mutex &m : g_glocks)
		zul_mutex_destroy(&m);
}

// Nothing to prepare: g_atomic_lock is initialised statically, so the atomics also work before
// zul_init.
void zul_atomic_init() {}

zul_mutex *glock_for(uint64_t key) { return &g_glocks[key % ZUL_GLOCK_COUNT]; }

void sleep_one_second() {
	struct timespec ts = {1, 0};
	// An interrupted nanosleep stores the unslept time back in ts, so the loop sleeps just the
	// rest: stopped after 0.3 s, it goes on for 0.7 s.
	while (nanosleep(&ts, &ts) != 0) {
	}
}

} // namespace

extern "C" {

zul_mutex *zul_global_iop_id_lock = nullptr;
zul_cond *zul_error_walker_released_cv = nullptr;

int zul_init(void) {
	_zul_lock_init();
	zul_base_init();
	// Has to precede the first zul_register_cleanup, which takes a keyed lock.
	zul_glock_init();
	_zul_task_init();
	_zul_netops_init();
	_zul_tlock_init();
	zul_atomic_init();

	zul_global_iop_id_lock = &g_iop_id_lock;
	zul_mutex_init(zul_global_iop_id_lock);
	zul_error_walker_released_cv = &g_walker_cv;
	return zul_cond_init(zul_error_walker_released_cv);
}

void zul_fini(void) {
	// Runs first, while the locks and both exported pointers still stand, because a callback may
	// use them.
	zul_cleanup();
	zul_mutex_destroy(&g_iop_id_lock);
	zul_global_iop_id_lock = nullptr;
	zul_cond_destroy(&g_walker_cv);
	zul_error_walker_released_cv = nullptr;
	zul_glock_fini();
	zul_base_fini();
	_zul_task_fini();
	_zul_lock_fini();
	_zul_tlock_fini();
}

// Takes the lowest free slot and answers 0, or ZULN_NOSPC when the table is full. Duplicates are
// not looked for: a callback registered twice fills two slots and runs twice.
int zul_register_cleanup(zul_cleanup_fn callback) {
	const uint64_t key = reinterpret_cast<uintptr_t>(&g_cleanup);
	int res = ZULN_NOSPC;
	zul_glock(key);
	for (auto &slot : g_cleanup.slot) {
		if (slot.load() == nullptr) {
			slot.store(callback);
			res = 0;
			break;
		}
	}
	zul_gunlock(key);
	return res;
}

// Runs callbacks in slot order, which in a table filled from empty is the order of registration.
// This loop holds no lock, so a callback may itself take a keyed lock without blocking on it.
void zul_cleanup(void) {
	for (auto &slot : g_cleanup.slot) {
		zul_cleanup_fn fn = slot.load();
		if (fn != nullptr) {
			fn();
			// Cleared only after the callback returns, so the slot counts as taken while it runs;
			// a repeated zul_cleanup then skips it.
			slot.store(nullptr);
		}
	}
}

void zul_task_set_thread_exit_handler(zul_thread_exit_fn callback, void *context) {
	// Context first: zul_task_exiting loads in the opposite order, so a thread that sees this
	// callback does not pick up the context from before it.
	g_exit_ctx.store(context);
	g_exit_fn.store(callback);
}

void zul_task_exiting(void) {
	// One load into a local, so the pointer tested is the pointer called even if the hook is
	// cleared in between.
	zul_thread_exit_fn fn = g_exit_fn.load();
	if (fn != nullptr)
		fn(g_exit_ctx.load());
}

// ---------------------------------------------------------------------------
// Memory

void *_zul_alloc(uint64_t size, uint32_t flags, const char *, const char *, int) {
	if (flags == 0) {
		zul_fatal("alloc flags are 0");
	}
	if ((flags & ZULM_SLEEP) && (flags & ZULM_NOSLEEP)) {
		zul_fatal("sleep and nosleep alloc flags set");
	}
	if ((flags & ZULM_PAGE) && (flags & ZULM_NONPAGE)) {
		zul_fatal("page and nonpage alloc flags set");
	}
	return zul__alloc(size, flags);
}

// ZULM_SLEEP callers wait here until memory is found; a null answer is possible only with
// ZULM_NOSLEEP. The page flags have no effect on how the block is obtained.
void *zul__alloc(uint64_t size, uint32_t flags) {
	ZUL_ASSERT_TEXT(flags & (ZULM_SLEEP | ZULM_NOSLEEP), "(flags & (0x01 | 0x02))");
	// A zero-byte request still yields a distinct block that can be freed.
	const size_t n = size == 0 ? 1 : static_cast<size_t>(size);
	for (;;) {
		void *p = (flags & ZULM_ZERO) ? calloc(1, n) : malloc(n);
		if (p != nullptr)
			return p;
		if (flags & ZULM_NOSLEEP)
			return nullptr;
		static const char msg[] = "malloc failure; retrying\n";
		fputs(msg, stdout);
		fflush(stdout);
		sleep_one_second();
	}
}

void _zul_free(void *ptr, uint64_t size, const char *, const char *, int) { zul__free(ptr, size); }

void zul__free(void *ptr, uint64_t) { free(ptr); }

void zul_dump_allocation_set(uint32_t, void *, zul_alloc_printer) {}
void zul_dump_allocations(void) {}
uint64_t zul_allocated_bytes(void) { return 0; }
void zul_mallocset_set(uint32_t) {}
uint32_t zul_mallocset_get(void) { return 0; }
uint64_t zul_print_allocated_bytes(void) { return 0; }

// ---------------------------------------------------------------------------
// Global locks

int zul_glock(uint64_t key) { return zul_mutex_lock(glock_for(key)); }

int zul_gunlock(uint64_t key) { return zul_mutex_unlock(glock_for(key)); }

// ---------------------------------------------------------------------------
// Atomics. Arithmetic is done on unsigned words, so it wraps instead of
// overflowing.

void zul_atomic_add_32(int32_t *target, int32_t addend) {
	AtomicGuard g;
	*target = static_cast<int32_t>(static_cast<uint32_t>(*target) + static_cast<uint32_t>(addend));
}

uint32_t zul_atomic_add_32_nv(uint32_t *target, int32_t addend) {
	// A negative addend converts to its two's complement word: adding -1 to 5 computes 5 +
	// 4294967295, which wraps to 4.
	AtomicGuard g;
	*target += static_cast<uint32_t>(addend);
	return *target;
}

void zul_atomic_add_64(uint64_t *target, int64_t addend) {
	AtomicGuard g;
	*target += static_cast<uint64_t>(addend);
}

uint64_t zul_atomic_add_64_nv(uint64_t *target, int64_t addend) {
	AtomicGuard g;
	*target += static_cast<uint64_t>(addend);
	return *target;
}

uint32_t zul_atomic_get_32(uint32_t *target) {
	// A plain read needs the lock as well: the writers store non-atomically under it, and an
	// unlocked read would race with them.
	AtomicGuard g;
	return *target;
}

uint64_t zul_atomic_get_64(uint64_t *target) {
	AtomicGuard g;
	return *target;
}

uint32_t zul_atomic_swap_32(uint32_t *target, uint32_t value) {
	AtomicGuard g;
	uint32_t old = *target;
	*target = value;
	return old;
}

uint64_t zul_atomic_swap_64(uint64_t *target, uint64_t value) {
	AtomicGuard g;
	uint64_t old = *target;
	*target = value;
	return old;
}

} // extern "C"
