// zul locks: mutexes, conditions, plain and re-entrant reader-writer locks,
// tracked locks and named locks.
#include "ext/zul/zul_fatal.h"
#include "ext/zul/zul_modules.h"
#include "zul/zul_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_time.h"
#include "core/lockorder.h"


pthread_mutexattr_t *zul_default_mutexattrp = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Diagnostics of fatal lock failures. They are built without the platform's
// printf, so no locale is consulted; the error text is the plain English
// description of the error number.

void append_dec(std::string &s, long long v) {
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof buf, v);
	s.append(buf, r.ptr);
}

void append_ptr(std::string &s, const void *p) {
	if (p == nullptr) {
		s += "(nil)";
		return;
	}
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(p), 16);
	s += "0x";
	s.append(buf, r.ptr);
}

const char *error_text(int err) {
	const char *t = strerrordesc_np(err);
	return t != nullptr ? t : "Unknown error";
}

void write_stderr(const std::string &s) {
	fwrite(s.data(), 1, s.size(), stderr);
	fflush(stderr);
}

// ---------------------------------------------------------------------------
// Tracked-lock module state.

zul_mutex g_tlock_module_lock;

} // namespace

// A tracked lock: the lock itself, its flags and the owner record. The
// texts are the callers' string constants and are not copied.
//
// The flags and the owner record are written only by the thread that holds
// the lock (while it holds it) and are read with atomic loads, so taking and
// releasing an exclusive lock costs the one mutex. The reader-writer kind
// has many holders at once: its writes to them stay under the state mutex,
// and so do its queries.
struct zul_tlock {
	uint32_t ml_flags;
	int32_t id;
	union {
		zul_mutex mutex;
		zul_rwrlock rwr;
	} lk;
	zul_mutex state; // reader-writer kind: guards the flags and the owner record
	int line;
	const char *file;
	const char *function;
	zul_task thread;
	bool rw; // the kind, fixed at creation; readable without the state mutex
};

struct zul_namedlock {
	sem_t *sem;
	char *name;
	uint32_t locked;
};

namespace {

const char kFreeFile[] = "";
const char kFreeFunction[] = "<unlocked>";

// Fields that other threads read while the holder writes them.
template <typename T> inline T tload(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> inline void tstore(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

inline uint32_t tlock_flags(const zul_tlock *t) { return tload(&t->ml_flags); }
inline void tlock_set_flags(zul_tlock *t, uint32_t flags) { tstore(&t->ml_flags, flags); }

void tlock_record_owner(zul_tlock *t, const char *file, int line, const char *function) {
	if (file != nullptr)
		tstore(&t->file, file);
	tstore(&t->line, line);
	tstore(&t->function, function);
	tstore(&t->thread, pthread_self());
}

void tlock_reset_owner(zul_tlock *t) {
	tstore(&t->thread, static_cast<zul_task>(0));
	tstore(&t->file, kFreeFile);
	tstore(&t->line, -1);
	tstore(&t->function, kFreeFunction);
}

// Tracked locks of the library's classes report every acquisition to the
// lock-order check of the test builds (core/lockorder.h).
#ifdef KORVANE_LOCK_ORDER_CHECK
// The class is read atomically: it is set at creation and changed only by
// zul_tlock_setid, so no hold of the state mutex is needed for it.
void tlock_order_acquire(zul_tlock *t, int how, const char *file, int line, const char *function) {
	const int32_t id = __atomic_load_n(&t->id, __ATOMIC_RELAXED);
	korvane_lockorder_acquire(t, korvane_lockrank(id), id, korvane_lockclass_name(id), how, file, line,
	    function);
}
#define TLOCK_ORDER_ACQUIRE(t, how, file, line, function) tlock_order_acquire((t), (how), (file), (line), (function))
#else
#define TLOCK_ORDER_ACQUIRE(t, how, file, line, function) ((void)0)
#endif

// The mutex of a tracked lock of the mutex kind. Its holds are short and
// two threads often meet on one (a thread that queues work and the
// dispatcher that takes it off), so a thread that finds it taken spins a
// little before it sleeps: sleeping and being woken cost far more than the
// hold. Attributes set through zul_default_mutexattrp are used instead
// when given.
void tlock_mutex_init(zul_mutex *mutex) {
	if (zul_default_mutexattrp != nullptr) {
		zul_mutex_init(mutex);
		return;
	}
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
	pthread_mutex_init(mutex, &attr);
	pthread_mutexattr_destroy(&attr);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Module hooks

void _zul_lock_init(void) {}
void _zul_lock_fini(void) {}
void _zul_tlock_init(void) { zul_mutex_init(&g_tlock_module_lock); }
void _zul_tlock_fini(void) { zul_mutex_destroy(&g_tlock_module_lock); }

// ---------------------------------------------------------------------------
// Mutex

int zul_mutex_init(zul_mutex *mutex) {
	return pthread_mutex_init(mutex, zul_default_mutexattrp) == 0 ? 0 : ZULN_ERR;
}

int zul_mutex_destroy(zul_mutex *mutex) {
	int res = pthread_mutex_destroy(mutex);
	if (res != 0) {
		std::string s = "zul_mutex_destroy() failed ";
		append_dec(s, res);
		s += "\n";
		write_stderr(s);
		ZUL_ASSERT(res == 0);
	}
	return 0;
}

int zul_mutex_lock(zul_mutex *mutex) {
	int res = pthread_mutex_lock(mutex);
	if (res != 0) {
		std::string s = "lock ";
		append_ptr(s, mutex);
		s += " failed with ";
		append_dec(s, res);
		s += " (";
		s += error_text(res);
		s += ")\n";
		write_stderr(s);
		ZUL_ASSERT(res == 0);
	}
	return 0;
}

int zul_mutex_trylock(zul_mutex *mutex) {
	int res = pthread_mutex_trylock(mutex);
	if (res == 0)
		return 0;
	if (res == EBUSY)
		return ZULN_BUSY;
	zul_fatal("pthread_mutex_trylock() failed");
}

int zul_mutex_unlock(zul_mutex *mutex) {
	int res = pthread_mutex_unlock(mutex);
	if (res != 0) {
		std::string s = "unlock ";
		append_ptr(s, mutex);
		s += " failed with ";
		append_dec(s, res);
		s += "\n";
		write_stderr(s);
		ZUL_ASSERT(res == 0);
	}
	return 0;
}

int zul_mutex_lockedbyme(void) { return 1; }

// ---------------------------------------------------------------------------
// Condition

int zul_cond_init(zul_cond *cond) { return pthread_cond_init(cond, nullptr) == 0 ? 0 : ZULN_ERR; }

int zul_cond_destroy(zul_cond *cond) {
	int res = pthread_cond_destroy(cond);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_cond_signal(zul_cond *cond) {
	int res = pthread_cond_signal(cond);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_cond_broadcast(zul_cond *cond) {
	int res = pthread_cond_broadcast(cond);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_cond_wait(zul_cond *cond, zul_mutex *mutex) { return pthread_cond_wait(cond, mutex); }

int zul_cond_timedwait(zul_cond *cond, zul_mutex *mutex, uint64_t timeout_ns) {
	// The deadline is the wall-clock time of day plus the time-out. Whole
	// seconds and the remainder are added separately, so any time-out, even
	// the largest, gives a deadline in the future instead of wrapping.
	struct timeval now;
	gettimeofday(&now, nullptr);
	const uint64_t ns = static_cast<uint64_t>(now.tv_usec) * 1000u + timeout_ns % 1000000000u;
	struct timespec deadline;
	deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeout_ns / 1000000000u) +
	                  static_cast<time_t>(ns / 1000000000u);
	deadline.tv_nsec = static_cast<long>(ns % 1000000000u);
	int res = pthread_cond_timedwait(cond, mutex, &deadline);
	if (res == 0)
		return 0;
	if (res == ETIMEDOUT)
		return ZULN_TIMEDOUT;
	zul_fatal("pthread_cond_timedwait failed");
}

// ---------------------------------------------------------------------------
// Plain reader-writer lock

int zul_rwlock_init(zul_rwlock *lock) {
	return pthread_rwlock_init(lock, nullptr) == 0 ? 0 : ZULN_ERR;
}

int zul_rwlock_destroy(zul_rwlock *lock) {
	int res = pthread_rwlock_destroy(lock);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_rwlock_rdlock(zul_rwlock *lock) {
	int res = pthread_rwlock_rdlock(lock);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_rwlock_wrlock(zul_rwlock *lock) {
	int res = pthread_rwlock_wrlock(lock);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_rwlock_unlock(zul_rwlock *lock) {
	int res = pthread_rwlock_unlock(lock);
	ZUL_ASSERT(res == 0);
	return 0;
}

int zul_rwlock_tryrdlock(zul_rwlock *lock) {
	int res = pthread_rwlock_tryrdlock(lock);
	if (res == 0)
		return 0;
	if (res == EBUSY)
		return ZULN_BUSY;
	zul_fatal("pthread_rwlock_tryrdlock() failed");
}

int zul_rwlock_trywrlock(zul_rwlock *lock) {
	int res = pthread_rwlock_trywrlock(lock);
	if (res == 0)
		return 0;
	if (res == EBUSY)
		return ZULN_BUSY;
	zul_fatal("pthread_rwlock_trywrlock() failed");
}

void zul_yield(void) { sched_yield(); }

// ---------------------------------------------------------------------------
// Re-entrant reader-writer lock

int zul_rwrlock_init(zul_rwrlock *rwr) {
	rwr->rwr_readers = nullptr;
	rwr->rwr_writer = 0;
	rwr->rwr_nreader = 0;
	int res = zul_rwlock_init(&rwr->rwr_lock);
	if (res != 0)
		return res;
	res = zul_mutex_init(&rwr->rwr_mutex);
	if (res != 0) {
		zul_rwlock_destroy(&rwr->rwr_lock);
		return res;
	}
	return 0;
}

int zul_rwrlock_destroy(zul_rwrlock *rwr) {
	zul_rwrlock_reader *r = rwr->rwr_readers;
	while (r != nullptr) {
		zul_rwrlock_reader *next = r->r_next;
		zul_free(r, sizeof *r);
		r = next;
	}
	rwr->rwr_readers = nullptr;
	zul_rwlock_destroy(&rwr->rwr_lock);
	zul_mutex_destroy(&rwr->rwr_mutex);
	return 0;
}

int zul_rwrlock_rdlock(zul_rwrlock *rwr) {
	const zul_task self = pthread_self();
	zul_mutex_lock(&rwr->rwr_mutex);
	zul_rwrlock_reader *own = nullptr;
	zul_rwrlock_reader *idle = nullptr;
	for (zul_rwrlock_reader *r = rwr->rwr_readers; r != nullptr; r = r->r_next) {
		if (pthread_equal(r->r_thread, self)) {
			own = r;
			break;
		}
		if (r->r_count == 0)
			idle = r;
	}
	if (own != nullptr) {
		if (++own->r_count > 1) {
			// Already read-held by this thread: no second underlying hold.
			zul_mutex_unlock(&rwr->rwr_mutex);
			return 0;
		}
	} else {
		zul_rwrlock_reader *r = idle;
		if (r == nullptr) {
			r = static_cast<zul_rwrlock_reader *>(zul_alloc(sizeof *r, ZULM_SLEEP | ZULM_ZERO));
			r->r_next = rwr->rwr_readers;
			rwr->rwr_readers = r;
		}
		r->r_thread = self;
		r->r_count = 1;
	}
	zul_mutex_unlock(&rwr->rwr_mutex);
	zul_rwlock_rdlock(&rwr->rwr_lock);
	zul_mutex_lock(&rwr->rwr_mutex);
	rwr->rwr_nreader++;
	zul_mutex_unlock(&rwr->rwr_mutex);
	return 0;
}

int zul_rwrlock_wrlock(zul_rwrlock *rwr) {
	zul_rwlock_wrlock(&rwr->rwr_lock);
	zul_mutex_lock(&rwr->rwr_mutex);
	ZUL_ASSERT_TEXT(rwr->rwr_writer == 0, "(rwr->rwr_writer == ((void*)0))");
	rwr->rwr_writer = pthread_self();
	zul_mutex_unlock(&rwr->rwr_mutex);
	return 0;
}

int zul_rwrlock_unlock(zul_rwrlock *rwr) {
	const zul_task self = pthread_self();
	zul_mutex_lock(&rwr->rwr_mutex);
	if (rwr->rwr_writer != 0 && pthread_equal(rwr->rwr_writer, self)) {
		rwr->rwr_writer = 0;
		zul_mutex_unlock(&rwr->rwr_mutex);
		zul_rwlock_unlock(&rwr->rwr_lock);
		return 0;
	}
	zul_rwrlock_reader *r = rwr->rwr_readers;
	while (r != nullptr && !pthread_equal(r->r_thread, self))
		r = r->r_next;
	ZUL_ASSERT_TEXT(r != nullptr, "(r != ((void*)0))");
	ZUL_ASSERT_TEXT(r->r_count > 0, "(r->r_count > 0)");
	if (--r->r_count == 0) {
		ZUL_ASSERT_TEXT(rwr->rwr_nreader > 0, "(rwr->rwr_nreader > 0)");
		rwr->rwr_nreader--;
		zul_rwlock_unlock(&rwr->rwr_lock);
	}
	zul_mutex_unlock(&rwr->rwr_mutex);
	return 0;
}

int32_t zul_rwrlock_getreadercount(zul_rwrlock *rwr) {
	zul_mutex_lock(&rwr->rwr_mutex);
	int32_t n = rwr->rwr_nreader;
	zul_mutex_unlock(&rwr->rwr_mutex);
	return n;
}

uint32_t zul_rwrlock_getreaderholdcount(zul_rwrlock *rwr, zul_task thread) {
	uint32_t n = 0;
	zul_mutex_lock(&rwr->rwr_mutex);
	for (zul_rwrlock_reader *r = rwr->rwr_readers; r != nullptr; r = r->r_next) {
		if (pthread_equal(r->r_thread, thread)) {
			n = r->r_count;
			break;
		}
	}
	zul_mutex_unlock(&rwr->rwr_mutex);
	return n;
}

// ---------------------------------------------------------------------------
// Tracked lock

zul_tlock *_zul_tlock_create(int32_t id, uint32_t flags, const char *file, const char *function,
                             int line) {
	auto *t = static_cast<zul_tlock *>(
	    _zul_alloc(sizeof(zul_tlock), ZULM_SLEEP | ZULM_ZERO, file, function, line));
	t->rw = (flags & ZUL_TLOCK_RWLOCK) != 0;
	t->ml_flags = t->rw ? ZUL_TLOCK_RWLOCK : 0;
	t->id = id;
	tlock_reset_owner(t);
	zul_mutex_init(&t->state);
	if (t->rw)
		zul_rwrlock_init(&t->lk.rwr);
	else
		tlock_mutex_init(&t->lk.mutex);
	return t;
}

void _zul_tlock_destroy(zul_tlock **lockp, const char *file, const char *function) {
	if (lockp == nullptr || *lockp == nullptr)
		return;
	zul_tlock *t = *lockp;
	KORVANE_LOCKORDER_FORGET(t);
	zul_mutex_destroy(&t->state);
	if (t->rw)
		zul_rwrlock_destroy(&t->lk.rwr);
	else
		zul_mutex_destroy(&t->lk.mutex);
	_zul_free(t, sizeof *t, file, function, 0);
	*lockp = nullptr;
}

int _zul_tlock_lock(zul_tlock *t, const char *file, int line, const char *function) {
	TLOCK_ORDER_ACQUIRE(t, KORVANE_LOCKORDER_EXCLUSIVE, file, line, function);
	if (!t->rw) {
		zul_mutex_lock(&t->lk.mutex);
		const uint32_t flags = tlock_flags(t);
		ZUL_ASSERT_TEXT((flags & ZUL_TLOCK_HELD) == 0, "((this->ml_flags & 0x00000100) == 0)");
		tlock_set_flags(t, flags | ZUL_TLOCK_HELD);
		tlock_record_owner(t, file, line, function);
		return 0;
	}
	zul_rwrlock_wrlock(&t->lk.rwr);
	zul_mutex_lock(&t->state);
	const uint32_t flags = tlock_flags(t);
	ZUL_ASSERT_TEXT((flags & ZUL_TLOCK_HELD) == 0, "((this->ml_flags & 0x00000100) == 0)");
	tlock_set_flags(t, flags | ZUL_TLOCK_HELD);
	tlock_record_owner(t, file, line, function);
	zul_mutex_unlock(&t->state);
	return 0;
}

int _zul_tlock_rlock(zul_tlock *t, const char *file, int line, const char *function) {
	TLOCK_ORDER_ACQUIRE(t, t->rw ? KORVANE_LOCKORDER_SHARED : KORVANE_LOCKORDER_EXCLUSIVE, file, line,
	    function);
	if (!t->rw) {
		// The mutex kind: a read hold is the mutex.
		zul_mutex_lock(&t->lk.mutex);
		tlock_set_flags(t, tlock_flags(t) | ZUL_TLOCK_HELD);
		tlock_record_owner(t, file, line, function);
		return 0;
	}
	zul_rwrlock_rdlock(&t->lk.rwr);
	zul_mutex_lock(&t->state);
	const uint32_t flags = tlock_flags(t);
	const bool rdheld = (flags & ZUL_TLOCK_RDHELD) != 0;
	if (!rdheld || zul_rwrlock_getreaderholdcount(&t->lk.rwr, pthread_self()) < 2) {
		tlock_set_flags(t, flags | ZUL_TLOCK_HELD | ZUL_TLOCK_RDHELD);
		tlock_record_owner(t, file, line, function);
	} else {
		// A repeated read hold of the same thread.
		ZUL_ASSERT_TEXT(flags & ZUL_TLOCK_HELD, "(this->ml_flags & 0x00000100)");
	}
	zul_mutex_unlock(&t->state);
	return 0;
}

int _zul_tlock_trylock(zul_tlock *t, const char *file, int line, const char *function) {
	if (t->rw)
		return ZULN_PERM;
	if (zul_mutex_trylock(&t->lk.mutex) != 0)
		return ZULN_BUSY;
	TLOCK_ORDER_ACQUIRE(t, KORVANE_LOCKORDER_TRY, file, line, function);
	const uint32_t flags = tlock_flags(t);
	ZUL_ASSERT_TEXT((flags & ZUL_TLOCK_HELD) == 0, "((this->ml_flags & 0x00000100) == 0)");
	tlock_set_flags(t, flags | ZUL_TLOCK_HELD);
	tlock_record_owner(t, file, line, function);
	return 0;
}

int _zul_tlock_unlock(zul_tlock *t, const char *, int, const char *) {
	KORVANE_LOCKORDER_RELEASE(t);
	if (!t->rw) {
		// The record is reset before the mutex is left: the next holder
		// writes its own after it has taken the mutex.
		const uint32_t flags = tlock_flags(t);
		ZUL_ASSERT_TEXT(flags & ZUL_TLOCK_HELD, "(this->ml_flags & 0x00000100)");
		tlock_reset_owner(t);
		tlock_set_flags(t, flags & ~(ZUL_TLOCK_HELD | ZUL_TLOCK_RDHELD));
		zul_mutex_unlock(&t->lk.mutex);
		return 0;
	}
	zul_mutex_lock(&t->state);
	const uint32_t flags = tlock_flags(t);
	ZUL_ASSERT_TEXT(flags & ZUL_TLOCK_HELD, "(this->ml_flags & 0x00000100)");
	const bool rdheld = (flags & ZUL_TLOCK_RDHELD) != 0;
	if (rdheld && zul_rwrlock_getreaderholdcount(&t->lk.rwr, pthread_self()) > 1) {
		zul_mutex_unlock(&t->state);
		zul_rwrlock_unlock(&t->lk.rwr);
		return 0;
	}
	if (!rdheld || zul_rwrlock_getreadercount(&t->lk.rwr) <= 1) {
		tlock_reset_owner(t);
		tlock_set_flags(t, flags & ~(ZUL_TLOCK_HELD | ZUL_TLOCK_RDHELD));
	}
	zul_rwrlock_unlock(&t->lk.rwr);
	zul_mutex_unlock(&t->state);
	return 0;
}

// Waits are for the mutex kind: the holder marks itself waiting before the
// condition wait leaves the mutex and held again after it has retaken it.
static void tlock_wait_begin(zul_tlock *t) {
	ZUL_ASSERT_TEXT(!t->rw, "(!((this)->ml_flags & 0x10000000))");
	tlock_set_flags(t, (tlock_flags(t) & ~ZUL_TLOCK_HELD) | ZUL_TLOCK_WAITING);
}

static void tlock_wait_end(zul_tlock *t) { tlock_set_flags(t, (tlock_flags(t) & ~ZUL_TLOCK_WAITING) | ZUL_TLOCK_HELD); }

int zul_tlock_wait(zul_cond *cond, zul_tlock *t) {
	tlock_wait_begin(t);
	int res = zul_cond_wait(cond, &t->lk.mutex);
	tlock_wait_end(t);
	return res;
}

int zul_tlock_timedwait(zul_cond *cond, zul_tlock *t, uint64_t timeout_ns) {
	tlock_wait_begin(t);
	int res = zul_cond_timedwait(cond, &t->lk.mutex, timeout_ns);
	tlock_wait_end(t);
	return res;
}

// The queries read the atomic fields; for the reader-writer kind they do so
// under the state mutex, so that they never see one reader's record halfway
// through another's release.

int zul_tlock_islocked(zul_tlock *t) {
	if (!t->rw)
		return (tlock_flags(t) & ZUL_TLOCK_HELD) ? 1 : 0;
	zul_mutex_lock(&t->state);
	int res = (tlock_flags(t) & ZUL_TLOCK_HELD) ? 1 : 0;
	zul_mutex_unlock(&t->state);
	return res;
}

int zul_tlock_isrdlocked(zul_tlock *t) {
	if (!t->rw)
		return 0;
	zul_mutex_lock(&t->state);
	int res = static_cast<int>(tlock_flags(t) & ZUL_TLOCK_RDHELD);
	zul_mutex_unlock(&t->state);
	return res;
}

int zul_tlock_hasreader(zul_tlock *t, zul_task thread) {
	if (!t->rw)
		return 0;
	return zul_rwrlock_getreaderholdcount(&t->lk.rwr, thread) > 0 ? 1 : 0;
}

int zul_tlock_haswriter(zul_tlock *t, zul_task thread) {
	if (!t->rw) {
		// Only the holder writes the record, so the calling thread always
		// sees its own hold exactly; another thread's is a snapshot.
		const zul_task owner = tload(&t->thread);
		if (owner == 0 || !pthread_equal(owner, thread))
			return 0;
		if (pthread_equal(thread, pthread_self())) {
			ZUL_ASSERT_TEXT(tlock_flags(t) & ZUL_TLOCK_HELD, "(this->ml_flags & 0x00000100)");
			return 1;
		}
		return (tlock_flags(t) & ZUL_TLOCK_HELD) ? 1 : 0;
	}
	int res = 0;
	zul_mutex_lock(&t->state);
	const zul_task owner = tload(&t->thread);
	const uint32_t flags = tlock_flags(t);
	if (!(flags & ZUL_TLOCK_RDHELD) && owner != 0 && pthread_equal(owner, thread)) {
		ZUL_ASSERT_TEXT(flags & ZUL_TLOCK_HELD, "(this->ml_flags & 0x00000100)");
		res = 1;
	}
	zul_mutex_unlock(&t->state);
	return res;
}

int32_t zul_tlock_getid(zul_tlock *t) { return tload(&t->id); }

int zul_tlock_setid(zul_tlock *t, int32_t id) {
	tstore(&t->id, id);
	return 0;
}

const char *zul_tlock_getfile(zul_tlock *t) { return tload(&t->file); }

int zul_tlock_getline(zul_tlock *t) { return tload(&t->line); }

const char *zul_tlock_getfunction(zul_tlock *t) { return tload(&t->function); }

// ---------------------------------------------------------------------------
// Named lock

int zul_namedlock_init(zul_namedlock **lockp, const char *name, uint32_t) {
	if (lockp == nullptr || name == nullptr)
		return ZULN_FAULT;
	// "/name", or the name as given when it already starts with "/"; either
	// form is cut to 127 characters.
	char path[128];
	const char *src = name;
	size_t len = 0;
	if (name[0] != '/')
		path[len++] = '/';
	while (*src != '\0' && len < sizeof path - 1)
		path[len++] = *src++;
	path[len] = '\0';

	sem_t *sem = sem_open(path, O_CREAT, 0666, 1);
	if (sem == SEM_FAILED)
		return zul_fromerrno(errno);

	auto *lk = static_cast<zul_namedlock *>(zul_alloc(sizeof(zul_namedlock), ZULM_SLEEP | ZULM_ZERO));
	lk->name = static_cast<char *>(zul_alloc(len + 1, ZULM_SLEEP));
	memcpy(lk->name, path, len + 1);
	lk->sem = sem;
	lk->locked = 0;
	*lockp = lk;
	return 0;
}

int zul_namedlock_fini(zul_namedlock **lockp) {
	if (lockp == nullptr)
		return ZULN_FAULT;
	zul_namedlock *lk = *lockp;
	if (lk == nullptr)
		return 0;
	ZUL_ASSERT(lk->locked == 0);
	zul_free(lk->name, strlen(lk->name) + 1);
	sem_close(lk->sem);
	zul_free(lk, sizeof *lk);
	*lockp = nullptr;
	return 0;
}

int zul_namedlock_lock(zul_namedlock *lk, uint64_t timeout_ns) {
	if (lk == nullptr)
		return ZULN_FAULT;
	ZUL_ASSERT(lk->locked == 0);
	if (timeout_ns == 0) {
		while (sem_wait(lk->sem) != 0) {
			const int e = errno;
			if (e != EINTR && e != EAGAIN)
				return zul_fromerrno(e);
		}
	} else {
		const uint64_t deadline = zul_gettime_usec() + timeout_ns / 1000u;
		for (;;) {
			if (sem_trywait(lk->sem) == 0)
				break;
			const int e = errno;
			if (e != EINTR && e != EAGAIN)
				return zul_fromerrno(e);
			if (zul_gettime_usec() >= deadline)
				return ZULN_TIMEDOUT;
			zul_usleep(25000);
		}
	}
	lk->locked = 1;
	return 0;
}

int zul_namedlock_unlock(zul_namedlock *lk) {
	if (lk == nullptr)
		return ZULN_FAULT;
	ZUL_ASSERT(lk->locked == 1);
	sem_post(lk->sem);
	lk->locked = 0;
	return 0;
}

} // extern "C"
