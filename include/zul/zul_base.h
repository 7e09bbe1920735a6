/*
 * zul runtime base: start-up and shut-down, the clean-up table and the
 * thread-exit hook, the allocator through which every allocation of the
 * library passes, the eight global locks and the emulated atomics, and the
 * fatal-error reporter and assertion used by internal consistency checks.
 */
#ifndef ZUL_BASE_H
#define ZUL_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Start and stop                                                         */

/* 0, or 28 when the runtime's condition cannot be initialised. */
KORVANE_API int zul_init(void);
KORVANE_API void zul_fini(void);

/* The global iop-id lock and the error-walker-released condition; null
 * while the runtime is down. */
KORVANE_API extern zul_mutex *zul_global_iop_id_lock;
KORVANE_API extern zul_cond *zul_error_walker_released_cv;

#define ZUL_CLEANUP_SLOTS 8

typedef void (*zul_cleanup_fn)(void);

/* 0, or 16 when all slots are used. */
KORVANE_API int zul_register_cleanup(zul_cleanup_fn callback);
/* Runs every registered callback in slot order and empties its slot. */
KORVANE_API void zul_cleanup(void);

typedef void (*zul_thread_exit_fn)(void *context);

KORVANE_API void zul_task_set_thread_exit_handler(zul_thread_exit_fn callback, void *context);
/* Calls the thread-exit hook when one is set; thread bodies call it right
 * before zul_task_exit. */
KORVANE_API void zul_task_exiting(void);

/* ---------------------------------------------------------------------- */
/* Memory                                                                 */

#define ZULM_SLEEP 0x01u   /* never fail: wait and retry until memory is available */
#define ZULM_NOSLEEP 0x02u /* return null when memory is not available */
#define ZULM_PAGE 0x04u    /* accepted; no effect */
#define ZULM_NONPAGE 0x08u /* accepted; no effect; not with ZULM_PAGE */
#define ZULM_ZERO 0x10u    /* fill the new block with zero bytes */

/* Size passed to _zul_free for a block whose size the caller does not keep. */
#define ZUL_UNKNOWN_SIZE 0x7f6f5f4f

/* Checks the flags (fatal when 0, or when both sleep modes or both page
 * modes are set), then allocates. With ZULM_SLEEP it never answers null. */
KORVANE_API void *_zul_alloc(uint64_t size, uint32_t flags, const char *file, const char *function, int line);
KORVANE_API void _zul_free(void *ptr, uint64_t size, const char *file, const char *function, int line);

/* Allocator back end. */
KORVANE_API void *zul__alloc(uint64_t size, uint32_t flags);
KORVANE_API void zul__free(void *ptr, uint64_t size);

/* Call-site forms. */
#define zul_alloc(size, flags) _zul_alloc((size), (flags), __FILE__, __func__, __LINE__)
#define zul_free(ptr, size) _zul_free((ptr), (size), __FILE__, __func__, __LINE__)

/* Allocation tracking: no per-allocation records are kept, so these keep
 * their interface with fixed answers. The printer takes the context first. */
typedef int (*zul_alloc_printer)(void *context, const char *format, ...);
KORVANE_API void zul_dump_allocation_set(uint32_t set, void *context, zul_alloc_printer printer);
KORVANE_API void zul_dump_allocations(void);
KORVANE_API uint64_t zul_allocated_bytes(void);
KORVANE_API void zul_mallocset_set(uint32_t set);
KORVANE_API uint32_t zul_mallocset_get(void);
KORVANE_API uint64_t zul_print_allocated_bytes(void);

/* ---------------------------------------------------------------------- */
/* Global locks                                                           */

#define ZUL_GLOCK_COUNT 8

/* Keys in use: 0 the dispatcher's start and stop, 1 the network layer's
 * start, stop and state tests, 4 logging's start and stop. The lock is the
 * key modulo 8; both answer 0. Not recursive. */
KORVANE_API int zul_glock(uint64_t key);
KORVANE_API int zul_gunlock(uint64_t key);

/* ---------------------------------------------------------------------- */
/* Atomics: every operation of every width shares one lock.               */

KORVANE_API void zul_atomic_add_32(int32_t *target, int32_t addend);
KORVANE_API uint32_t zul_atomic_add_32_nv(uint32_t *target, int32_t addend);
KORVANE_API void zul_atomic_add_64(uint64_t *target, int64_t addend);
KORVANE_API uint64_t zul_atomic_add_64_nv(uint64_t *target, int64_t addend);
KORVANE_API uint32_t zul_atomic_get_32(uint32_t *target);
KORVANE_API uint64_t zul_atomic_get_64(uint64_t *target);
KORVANE_API uint32_t zul_atomic_swap_32(uint32_t *target, uint32_t value);
KORVANE_API uint64_t zul_atomic_swap_64(uint64_t *target, uint64_t value);

/* ---------------------------------------------------------------------- */
/* Fatal errors                                                           */

/* Reports an internal consistency failure: formats the message with the
 * runtime formatter into 256 bytes and writes it with a newline to the
 * standard error stream. It returns; the caller aborts. */
KORVANE_API int zul_log_err(const char *format, ...);

/* Fatal assertion: prints the failed expression and its call site to the
 * standard error stream and aborts. Active in every build type. */
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noreturn))
#endif
KORVANE_API void
_zul_assert_fail(const char *expr, const char *file, int line, const char *function);

#define ZUL_ASSERT(expr) ((expr) ? (void)0 : _zul_assert_fail("(" #expr ")", __FILE__, __LINE__, __func__))
/* As ZUL_ASSERT, with the text to print given separately. */
#define ZUL_ASSERT_TEXT(cond, text) ((cond) ? (void)0 : _zul_assert_fail((text), __FILE__, __LINE__, __func__))

KORVANE_END_DECLS

#endif /* ZUL_BASE_H */
