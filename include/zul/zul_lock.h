/*
 * zul thread primitives: mutexes, conditions, reader-writer locks (plain and
 * with re-entrant read holds), tracked locks that record their holder, named
 * locks shared between processes, and detached tasks.
 *
 * Misuse of a lock (releasing a lock that is not held, a platform lock call
 * that fails) is a programming error and ends the process. The only failures
 * reported as results are trylock (9, busy) and timed waits (3, timed out),
 * plus the initialisation and task-creation codes listed below.
 */
#ifndef ZUL_LOCK_H
#define ZUL_LOCK_H

#include <pthread.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Basic types                                                            */

typedef pthread_mutex_t zul_mutex;
typedef pthread_cond_t zul_cond;
typedef pthread_rwlock_t zul_rwlock;

/* A platform thread identifier; 0 never names a live thread. */
typedef pthread_t zul_task;

/* Body of a task: receives the argument given at creation. A body ends with
 * zul_task_exiting() followed by zul_task_exit(), or by returning. */
typedef void (*zul_task_fn)(void *arg);

/* Attributes zul_mutex_init uses; null (the default) means the platform
 * defaults, not recursive. The library itself never sets it. */
KORVANE_API extern pthread_mutexattr_t *zul_default_mutexattrp;

/* ---------------------------------------------------------------------- */
/* Mutex, condition, plain reader-writer lock                             */

KORVANE_API int zul_mutex_init(zul_mutex *mutex);    /* 0, or 28 */
KORVANE_API int zul_mutex_destroy(zul_mutex *mutex); /* 0 */
KORVANE_API int zul_mutex_lock(zul_mutex *mutex);    /* 0 */
KORVANE_API int zul_mutex_trylock(zul_mutex *mutex); /* 0, or 9 when busy */
KORVANE_API int zul_mutex_unlock(zul_mutex *mutex);  /* 0 */
/* Always 1: it inspects no lock. */
KORVANE_API int zul_mutex_lockedbyme(void);

KORVANE_API int zul_cond_init(zul_cond *cond);      /* 0, or 28 */
KORVANE_API int zul_cond_destroy(zul_cond *cond);   /* 0 */
KORVANE_API int zul_cond_signal(zul_cond *cond);    /* 0 */
KORVANE_API int zul_cond_broadcast(zul_cond *cond); /* 0 */
/* The platform's result, unchecked. */
KORVANE_API int zul_cond_wait(zul_cond *cond, zul_mutex *mutex);
/* Waits at most `timeout_ns` nanoseconds from now, measured on the wall
 * clock: 0 when woken, 3 when the time is up. */
KORVANE_API int zul_cond_timedwait(zul_cond *cond, zul_mutex *mutex, uint64_t timeout_ns);

KORVANE_API int zul_rwlock_init(zul_rwlock *lock); /* 0, or 28 */
KORVANE_API int zul_rwlock_destroy(zul_rwlock *lock);
KORVANE_API int zul_rwlock_rdlock(zul_rwlock *lock);
KORVANE_API int zul_rwlock_wrlock(zul_rwlock *lock);
KORVANE_API int zul_rwlock_unlock(zul_rwlock *lock);
KORVANE_API int zul_rwlock_tryrdlock(zul_rwlock *lock); /* 0, or 9 when busy */
KORVANE_API int zul_rwlock_trywrlock(zul_rwlock *lock); /* 0, or 9 when busy */

/* Gives up the processor. */
KORVANE_API void zul_yield(void);

/* ---------------------------------------------------------------------- */
/* Reader-writer lock with re-entrant read holds                          */

/* One reader record per thread that ever read-held the lock; a record whose
 * count is 0 is idle and may be taken over by another thread. Records live
 * until the lock is destroyed. */
typedef struct zul_rwrlock_reader {
	zul_task r_thread;
	uint32_t r_count;
	struct zul_rwrlock_reader *r_next;
} zul_rwrlock_reader;

typedef struct zul_rwrlock {
	zul_rwrlock_reader *rwr_readers; /* head of the record list */
	zul_task rwr_writer;             /* write holder, 0 when none */
	int32_t rwr_nreader;             /* threads holding read locks */
	zul_rwlock rwr_lock;             /* the underlying lock */
	zul_mutex rwr_mutex;             /* guards the fields above */
} zul_rwrlock;

KORVANE_API int zul_rwrlock_init(zul_rwrlock *lock);
KORVANE_API int zul_rwrlock_destroy(zul_rwrlock *lock);
KORVANE_API int zul_rwrlock_rdlock(zul_rwrlock *lock);
KORVANE_API int zul_rwrlock_wrlock(zul_rwrlock *lock);
KORVANE_API int zul_rwrlock_unlock(zul_rwrlock *lock);
KORVANE_API int32_t zul_rwrlock_getreadercount(zul_rwrlock *lock);
KORVANE_API uint32_t zul_rwrlock_getreaderholdcount(zul_rwrlock *lock, zul_task thread);

/* ---------------------------------------------------------------------- */
/* Tracked lock                                                           */

/* ml_flags bits. */
#define ZUL_TLOCK_HELD 0x00000100u    /* held */
#define ZUL_TLOCK_RDHELD 0x00000200u  /* held for reading (reader-writer kind) */
#define ZUL_TLOCK_WAITING 0x00000400u /* holder waits on a condition */
#define ZUL_TLOCK_RWLOCK 0x10000000u  /* reader-writer kind; creation flag */

typedef struct zul_tlock zul_tlock;

/* `flags` is 0 (mutex kind) or ZUL_TLOCK_RWLOCK. Never fails. */
KORVANE_API zul_tlock *_zul_tlock_create(int32_t id, uint32_t flags, const char *file, const char *function, int line);
/* Frees the lock (which must not be held) and sets *lockp to null. */
KORVANE_API void _zul_tlock_destroy(zul_tlock **lockp, const char *file, const char *function);
/* Exclusive acquisition (the write lock of the reader-writer kind). A null
 * file keeps the file text recorded earlier. Not recursive. */
KORVANE_API int _zul_tlock_lock(zul_tlock *lock, const char *file, int line, const char *function);
/* Read acquisition: re-entrant read hold for the reader-writer kind, the
 * mutex for the mutex kind. */
KORVANE_API int _zul_tlock_rlock(zul_tlock *lock, const char *file, int line, const char *function);
/* 0, 9 when busy, 1 for the reader-writer kind (refused without trying). */
KORVANE_API int _zul_tlock_trylock(zul_tlock *lock, const char *file, int line, const char *function);
KORVANE_API int _zul_tlock_unlock(zul_tlock *lock, const char *file, int line, const char *function);

/* Condition waits with a held mutex-kind tracked lock: 0, or 3 (timed). */
KORVANE_API int zul_tlock_wait(zul_cond *cond, zul_tlock *lock);
KORVANE_API int zul_tlock_timedwait(zul_cond *cond, zul_tlock *lock, uint64_t timeout_ns);

KORVANE_API int zul_tlock_islocked(zul_tlock *lock);
KORVANE_API int zul_tlock_isrdlocked(zul_tlock *lock);
KORVANE_API int zul_tlock_hasreader(zul_tlock *lock, zul_task thread);
KORVANE_API int zul_tlock_haswriter(zul_tlock *lock, zul_task thread);
KORVANE_API int32_t zul_tlock_getid(zul_tlock *lock);
KORVANE_API int zul_tlock_setid(zul_tlock *lock, int32_t id);
/* Owner record: "" / -1 / "<unlocked>" while free. */
KORVANE_API const char *zul_tlock_getfile(zul_tlock *lock);
KORVANE_API int zul_tlock_getline(zul_tlock *lock);
KORVANE_API const char *zul_tlock_getfunction(zul_tlock *lock);

/* Call-site forms: the caller's file, line and function are recorded. */
#define zul_tlock_create(id, flags) _zul_tlock_create((id), (flags), __FILE__, __func__, __LINE__)
#define zul_tlock_destroy(lockp) _zul_tlock_destroy((lockp), __FILE__, __func__)
#define zul_tlock_lock(lock) _zul_tlock_lock((lock), __FILE__, __LINE__, __func__)
#define zul_tlock_rlock(lock) _zul_tlock_rlock((lock), __FILE__, __LINE__, __func__)
#define zul_tlock_trylock(lock) _zul_tlock_trylock((lock), __FILE__, __LINE__, __func__)
#define zul_tlock_unlock(lock) _zul_tlock_unlock((lock), __FILE__, __LINE__, __func__)

/* ---------------------------------------------------------------------- */
/* Named lock (a named semaphore shared between processes)                */

typedef struct zul_namedlock zul_namedlock;

/* Opens (creating when needed) the semaphore "/name" ("name" when it already
 * starts with "/"), cut to 127 characters: 0; 8 for a null out pointer or
 * name; the mapped platform error otherwise. `flags` is not used. */
KORVANE_API int zul_namedlock_init(zul_namedlock **lockp, const char *name, uint32_t flags);
/* Closes the handle (the semaphore stays in the system) and sets *lockp to
 * null: 0; 8 for a null lockp. */
KORVANE_API int zul_namedlock_fini(zul_namedlock **lockp);
/* timeout_ns 0 waits without limit; otherwise polls every 25 ms and answers
 * 3 when the time is up. */
KORVANE_API int zul_namedlock_lock(zul_namedlock *lock, uint64_t timeout_ns);
KORVANE_API int zul_namedlock_unlock(zul_namedlock *lock);

/* ---------------------------------------------------------------------- */
/* Tasks (detached threads)                                               */

#define ZUL_TASK_STACKSIZE 0x400000 /* 4 MiB, the stack of zul_task_create */

/* Starts a detached thread with a 4 MiB stack. 0; 1, 13, 22 or 28. */
KORVANE_API int zul_task_create(zul_task *task, zul_task_fn fn, void *arg);
/* As zul_task_create with the given stack size: 0 keeps the platform
 * default; a smaller size than the platform accepts is raised to it. */
KORVANE_API int zul_task_create2(zul_task *task, int32_t stacksize, zul_task_fn fn, void *arg);
/* Ends the calling thread; the code is not used. */
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noreturn))
#endif
KORVANE_API void
zul_task_exit(int code);
KORVANE_API zul_task zul_self(void);
KORVANE_API int zul_task_equal(zul_task a, zul_task b);

KORVANE_END_DECLS

#endif /* ZUL_LOCK_H */
