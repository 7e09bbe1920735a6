// Locks, conditions, tracked locks, named locks and tasks.
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Waits (bounded, scaled) until `pred` holds.
template <class P>
bool eventually(P pred, int ms = 5000) {
	return korvane_test::eventually(pred, std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------------------
// Mutex and condition

TEST(ZulMutex, TrylockAnswersBusyWhileHeld) {
	zul_mutex m;
	ASSERT_EQ(zul_mutex_init(&m), 0);
	EXPECT_EQ(zul_mutex_trylock(&m), 0);
	int other = -1;
	std::thread([&] { other = zul_mutex_trylock(&m); }).join();
	EXPECT_EQ(other, 9);
	EXPECT_EQ(zul_mutex_unlock(&m), 0);
	std::thread([&] {
		other = zul_mutex_trylock(&m);
		zul_mutex_unlock(&m);
	}).join();
	EXPECT_EQ(other, 0);
	EXPECT_EQ(zul_mutex_lockedbyme(), 1);
	EXPECT_EQ(zul_mutex_destroy(&m), 0);
}

// With error-checking attributes the platform reports misuse, and the
// runtime turns it into a fatal report with the platform's error number.
TEST(ZulMutexDeathTest, PlatformFailuresAreFatal) {
#if defined(__SANITIZE_THREAD__)
	// ThreadSanitizer reports this very misuse itself before the platform
	// call returns its error; the normal and address builds cover it.
	GTEST_SKIP() << "misuse is reported by ThreadSanitizer first";
#endif
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
	zul_default_mutexattrp = &attr;
	zul_mutex m;
	ASSERT_EQ(zul_mutex_init(&m), 0);
	zul_default_mutexattrp = nullptr;

	std::string relock =
	    "lock 0x[0-9a-f]+ failed with " + std::to_string(EDEADLK) + " \\(" + strerrordesc_np(EDEADLK) + "\\)";
	EXPECT_DEATH(
	    {
		    zul_mutex_lock(&m);
		    zul_mutex_lock(&m);
	    },
	    relock);
	EXPECT_DEATH(zul_mutex_unlock(&m), "unlock 0x[0-9a-f]+ failed with " + std::to_string(EPERM));
	EXPECT_DEATH(
	    {
		    zul_mutex_lock(&m);
		    zul_mutex_destroy(&m);
	    },
	    "zul_mutex_destroy\\(\\) failed " + std::to_string(EBUSY));
	zul_mutex_destroy(&m);
	pthread_mutexattr_destroy(&attr);
}

TEST(ZulCond, TimedWaitExpiresAfterTheRelativeTimeout) {
	zul_mutex m;
	zul_cond c;
	ASSERT_EQ(zul_mutex_init(&m), 0);
	ASSERT_EQ(zul_cond_init(&c), 0);
	struct Case {
		uint64_t ns;
		double min_ms, max_ms;
	} cases[] = {
	    {0, 0, 500},
	    {250000000ull, 245, 2000},
	    // The nanosecond field of the deadline must carry into the seconds.
	    {999999999ull, 990, 3000},
	};
	for (const Case &tc : cases) {
		SCOPED_TRACE(tc.ns);
		zul_mutex_lock(&m);
		auto t0 = Clock::now();
		int res = zul_cond_timedwait(&c, &m, tc.ns);
		double ms = ms_since(t0);
		zul_mutex_unlock(&m);
		EXPECT_EQ(res, 3);
		EXPECT_GE(ms, tc.min_ms);
		EXPECT_LE(ms, tc.max_ms);
	}
	zul_cond_destroy(&c);
	zul_mutex_destroy(&m);
}

TEST(ZulCond, SignalledWaitsAnswerZeroEvenWithTheLargestTimeout) {
	zul_mutex m;
	zul_cond c;
	ASSERT_EQ(zul_mutex_init(&m), 0);
	ASSERT_EQ(zul_cond_init(&c), 0);
	for (uint64_t timeout : {uint64_t{5000000000ull}, UINT64_MAX}) {
		SCOPED_TRACE(timeout);
		bool flag = false;
		std::thread t([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
			zul_mutex_lock(&m);
			flag = true;
			zul_cond_broadcast(&c);
			zul_mutex_unlock(&m);
		});
		zul_mutex_lock(&m);
		int res = 0;
		while (!flag && res == 0)
			res = zul_cond_timedwait(&c, &m, timeout);
		zul_mutex_unlock(&m);
		t.join();
		EXPECT_EQ(res, 0);
		EXPECT_TRUE(flag);
	}
	zul_cond_destroy(&c);
	zul_mutex_destroy(&m);
}

TEST(ZulRwlock, TryLocksAnswerBusy) {
	zul_rwlock l;
	ASSERT_EQ(zul_rwlock_init(&l), 0);
	ASSERT_EQ(zul_rwlock_rdlock(&l), 0);
	int rd = -1, wr = -1;
	std::thread([&] {
		rd = zul_rwlock_tryrdlock(&l);
		if (rd == 0)
			zul_rwlock_unlock(&l);
		wr = zul_rwlock_trywrlock(&l);
	}).join();
	EXPECT_EQ(rd, 0);
	EXPECT_EQ(wr, 9);
	zul_rwlock_unlock(&l);
	ASSERT_EQ(zul_rwlock_wrlock(&l), 0);
	std::thread([&] { rd = zul_rwlock_tryrdlock(&l); }).join();
	EXPECT_EQ(rd, 9);
	zul_rwlock_unlock(&l);
	zul_rwlock_destroy(&l);
}

// ---------------------------------------------------------------------------
// Re-entrant reader-writer lock

int trywrite_from_other_thread(zul_rwrlock *l) {
	int res = -1;
	std::thread([&] {
		res = zul_rwlock_trywrlock(&l->rwr_lock);
		if (res == 0)
			zul_rwlock_unlock(&l->rwr_lock);
	}).join();
	return res;
}

size_t record_count(const zul_rwrlock *l) {
	size_t n = 0;
	for (const zul_rwrlock_reader *r = l->rwr_readers; r != nullptr; r = r->r_next)
		n++;
	return n;
}

TEST(ZulRwrlock, RepeatedReadHoldsTakeTheUnderlyingLockOnce) {
	zul_rwrlock l;
	ASSERT_EQ(zul_rwrlock_init(&l), 0);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(zul_rwrlock_rdlock(&l), 0);
	EXPECT_EQ(zul_rwrlock_getreaderholdcount(&l, zul_self()), 3u);
	EXPECT_EQ(zul_rwrlock_getreadercount(&l), 1);
	for (int i = 0; i < 2; i++) {
		zul_rwrlock_unlock(&l);
		EXPECT_EQ(trywrite_from_other_thread(&l), 9) << "released after " << i + 1;
	}
	zul_rwrlock_unlock(&l);
	EXPECT_EQ(trywrite_from_other_thread(&l), 0);
	EXPECT_EQ(zul_rwrlock_getreaderholdcount(&l, zul_self()), 0u);
	EXPECT_EQ(zul_rwrlock_getreadercount(&l), 0);

	// The write lock, then a read hold again on the same thread.
	ASSERT_EQ(zul_rwrlock_wrlock(&l), 0);
	EXPECT_EQ(trywrite_from_other_thread(&l), 9);
	zul_rwrlock_unlock(&l);
	EXPECT_EQ(l.rwr_writer, pthread_t{});
	ASSERT_EQ(zul_rwrlock_rdlock(&l), 0);
	zul_rwrlock_unlock(&l);
	EXPECT_EQ(trywrite_from_other_thread(&l), 0);
	zul_rwrlock_destroy(&l);
}

TEST(ZulRwrlock, IdleRecordsAreReused) {
	zul_rwrlock l;
	ASSERT_EQ(zul_rwrlock_init(&l), 0);
	auto read_once = [&] {
		zul_rwrlock_rdlock(&l);
		zul_rwrlock_unlock(&l);
	};
	// Two simultaneous readers need two records.
	std::atomic<int> holding{0};
	std::atomic<bool> release{false};
	std::vector<std::thread> pair;
	for (int i = 0; i < 2; i++) {
		pair.emplace_back([&] {
			zul_rwrlock_rdlock(&l);
			holding++;
			while (!release)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			zul_rwrlock_unlock(&l);
		});
	}
	ASSERT_TRUE(eventually([&] { return holding == 2; }));
	EXPECT_EQ(zul_rwrlock_getreadercount(&l), 2);
	release = true;
	for (auto &t : pair)
		t.join();
	EXPECT_EQ(record_count(&l), 2u);
	// Later readers, one at a time, take over the idle records.
	for (int i = 0; i < 5; i++)
		std::thread(read_once).join();
	read_once();
	EXPECT_EQ(record_count(&l), 2u);
	EXPECT_EQ(zul_rwrlock_getreadercount(&l), 0);
	zul_rwrlock_destroy(&l);
}

// Writers and nested readers over one counter: the lock must keep writers
// exclusive (the race detector and the invariant both watch it).
TEST(ZulRwrlock, WritersExcludeNestedReaders) {
	zul_rwrlock l;
	ASSERT_EQ(zul_rwrlock_init(&l), 0);
	long value = 0, shadow = 0;
	std::atomic<bool> bad{false};
	std::vector<std::thread> threads;
	for (int w = 0; w < 2; w++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 500; i++) {
				zul_rwrlock_wrlock(&l);
				value++;
				shadow++;
				zul_rwrlock_unlock(&l);
			}
		});
	}
	for (int r = 0; r < 4; r++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 500; i++) {
				zul_rwrlock_rdlock(&l);
				zul_rwrlock_rdlock(&l);
				if (value != shadow)
					bad = true;
				zul_rwrlock_unlock(&l);
				if (value != shadow)
					bad = true;
				zul_rwrlock_unlock(&l);
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_FALSE(bad);
	EXPECT_EQ(value, 1000);
	EXPECT_EQ(zul_rwrlock_getreadercount(&l), 0);
	EXPECT_LE(record_count(&l), 4u);
	zul_rwrlock_destroy(&l);
}

TEST(ZulRwrlockDeathTest, MisuseIsFatal) {
	EXPECT_DEATH(
	    {
		    zul_rwrlock l;
		    zul_rwrlock_init(&l);
		    zul_rwrlock_unlock(&l);
	    },
	    "\\(r != \\(\\(void\\*\\)0\\)\\)");
	EXPECT_DEATH(
	    {
		    zul_rwrlock l;
		    zul_rwrlock_init(&l);
		    zul_rwrlock_rdlock(&l);
		    zul_rwrlock_unlock(&l);
		    zul_rwrlock_unlock(&l);
	    },
	    "\\(r->r_count > 0\\)");
}

// ---------------------------------------------------------------------------
// Tracked lock

struct Owner {
	const char *file;
	int line;
	const char *function;
};

Owner owner_of(zul_tlock *t) { return {zul_tlock_getfile(t), zul_tlock_getline(t), zul_tlock_getfunction(t)}; }

void expect_free(zul_tlock *t) {
	Owner o = owner_of(t);
	EXPECT_STREQ(o.file, "");
	EXPECT_EQ(o.line, -1);
	EXPECT_STREQ(o.function, "<unlocked>");
	EXPECT_EQ(zul_tlock_islocked(t), 0);
	EXPECT_EQ(zul_tlock_isrdlocked(t), 0);
}

TEST(ZulTlock, RecordsTheHolderAndResetsOnRelease) {
	for (uint32_t kind : {0u, ZUL_TLOCK_RWLOCK}) {
		SCOPED_TRACE(kind);
		zul_tlock *t = zul_tlock_create(11002, kind);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(zul_tlock_getid(t), 11002);
		expect_free(t);

		const int line = __LINE__ + 1;
		EXPECT_EQ(zul_tlock_lock(t), 0);
		Owner o = owner_of(t);
		EXPECT_STREQ(o.file, __FILE__);
		EXPECT_EQ(o.line, line);
		EXPECT_STREQ(o.function, "TestBody");
		EXPECT_EQ(zul_tlock_islocked(t), 1);
		EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 1);
		EXPECT_EQ(zul_tlock_unlock(t), 0);
		expect_free(t);
		EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 0);

		// After a release the file is "", and a null file keeps that.
		_zul_tlock_lock(t, "first.c", 10, "f1");
		_zul_tlock_unlock(t, nullptr, 0, nullptr);
		_zul_tlock_lock(t, nullptr, 20, "f2");
		o = owner_of(t);
		EXPECT_STREQ(o.file, "");
		EXPECT_EQ(o.line, 20);
		EXPECT_STREQ(o.function, "f2");
		_zul_tlock_unlock(t, nullptr, 0, nullptr);

		EXPECT_EQ(zul_tlock_setid(t, 42), 0);
		EXPECT_EQ(zul_tlock_getid(t), 42);
		zul_tlock_destroy(&t);
		EXPECT_EQ(t, nullptr);
	}
}

// A second reader records itself as the owner; passing no file keeps the
// file text of the first reader while line and function change.
TEST(ZulTlock, NullFileKeepsTheTextWhileLineAndFunctionChange) {
	zul_tlock *t = zul_tlock_create(1, ZUL_TLOCK_RWLOCK);
	_zul_tlock_rlock(t, "kept.c", 10, "f1");
	std::thread([&] {
		_zul_tlock_rlock(t, nullptr, 11, "f2");
		Owner o = owner_of(t);
		EXPECT_STREQ(o.file, "kept.c");
		EXPECT_EQ(o.line, 11);
		EXPECT_STREQ(o.function, "f2");
		_zul_tlock_unlock(t, "ignored.c", 12, "ignored");
	}).join();
	// The call site of a release is not recorded; one reader remains.
	EXPECT_EQ(zul_tlock_getline(t), 11);
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	_zul_tlock_unlock(t, nullptr, 0, nullptr);
	expect_free(t);
	zul_tlock_destroy(&t);
}

TEST(ZulTlock, TrylockAnswers) {
	zul_tlock *rw = zul_tlock_create(5, ZUL_TLOCK_RWLOCK);
	EXPECT_EQ(zul_tlock_trylock(rw), 1);
	expect_free(rw);
	// Untouched: another thread can still take it for writing.
	std::thread([&] {
		zul_tlock_lock(rw);
		zul_tlock_unlock(rw);
	}).join();
	zul_tlock_destroy(&rw);

	zul_tlock *m = zul_tlock_create(6, 0);
	const int line = __LINE__ + 1;
	EXPECT_EQ(zul_tlock_trylock(m), 0);
	EXPECT_EQ(zul_tlock_getline(m), line);
	int other = -1;
	std::thread([&] { other = zul_tlock_trylock(m); }).join();
	EXPECT_EQ(other, 9);
	EXPECT_EQ(zul_tlock_getline(m), line); // the refused try recorded nothing
	zul_tlock_unlock(m);
	expect_free(m);
	zul_tlock_destroy(&m);
}

TEST(ZulTlock, ReaderWriterKindTracksReaders) {
	zul_tlock *t = zul_tlock_create(7, ZUL_TLOCK_RWLOCK);
	// Repeated read holds of one thread: the owner is the first hold.
	_zul_tlock_rlock(t, "a.c", 1, "first");
	_zul_tlock_rlock(t, "b.c", 2, "second");
	_zul_tlock_rlock(t, "c.c", 3, "third");
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	EXPECT_EQ(zul_tlock_isrdlocked(t), 0x200);
	EXPECT_EQ(zul_tlock_hasreader(t, zul_self()), 1);
	EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 0);
	Owner o = owner_of(t);
	EXPECT_EQ(o.line, 1); // repeated holds leave the owner record alone
	EXPECT_STREQ(o.function, "first");
	zul_tlock_unlock(t);
	zul_tlock_unlock(t);
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	// A second reader thread joins while this one still reads.
	std::atomic<int> step{0};
	std::thread reader([&] {
		_zul_tlock_rlock(t, "r.c", 50, "reader");
		step = 1;
		while (step != 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		zul_tlock_unlock(t); // the last reader frees it
		step = 3;
	});
	ASSERT_TRUE(eventually([&] { return step == 1; }));
	EXPECT_EQ(zul_tlock_getline(t), 50);
	zul_tlock_unlock(t); // another reader remains: still held
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	EXPECT_EQ(zul_tlock_isrdlocked(t), 0x200);
	EXPECT_EQ(zul_tlock_hasreader(t, zul_self()), 0);
	step = 2;
	reader.join();
	expect_free(t);

	// Readers keep a writer out until the last one leaves.
	zul_tlock_rlock(t);
	std::atomic<bool> wrote{false};
	std::thread writer([&] {
		zul_tlock_lock(t);
		wrote = true;
		zul_tlock_unlock(t);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(wrote);
	zul_tlock_unlock(t);
	writer.join();
	EXPECT_TRUE(wrote);
	expect_free(t);
	zul_tlock_destroy(&t);
}

TEST(ZulTlock, MutexKindReadLockIsExclusive) {
	zul_tlock *t = zul_tlock_create(8, 0);
	zul_tlock_rlock(t);
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	EXPECT_EQ(zul_tlock_isrdlocked(t), 0);
	EXPECT_EQ(zul_tlock_hasreader(t, zul_self()), 0);
	int other = -1;
	std::thread([&] { other = zul_tlock_trylock(t); }).join();
	EXPECT_EQ(other, 9);
	zul_tlock_unlock(t);
	expect_free(t);
	zul_tlock_destroy(&t);
}

TEST(ZulTlock, WaitsReleaseTheLockAndKeepTheOwner) {
	zul_tlock *t = zul_tlock_create(13000, 0);
	zul_cond c;
	ASSERT_EQ(zul_cond_init(&c), 0);
	bool ready = false;

	zul_tlock_lock(t);
	// The other thread gets the lock only while this one waits; it would die
	// on the held-bit assertion if the wait left the lock marked held.
	std::thread t2([&] {
		zul_tlock_lock(t);
		ready = true;
		zul_cond_signal(&c);
		zul_tlock_unlock(t);
	});
	int res = 0;
	while (!ready && res == 0)
		res = zul_tlock_wait(&c, t);
	EXPECT_EQ(res, 0);
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	// The wait does not touch the owner record: t2's release freed it.
	EXPECT_EQ(zul_tlock_getline(t), -1);
	EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 0);
	zul_tlock_unlock(t);
	t2.join();

	// A timed wait that nobody signals answers 3 and leaves the lock held,
	// with the owner record untouched.
	const int wait_line = __LINE__ + 1;
	zul_tlock_lock(t);
	auto t0 = Clock::now();
	EXPECT_EQ(zul_tlock_timedwait(&c, t, 20000000ull), 3);
	EXPECT_GE(ms_since(t0), 19.0);
	EXPECT_EQ(zul_tlock_islocked(t), 1);
	EXPECT_EQ(zul_tlock_getline(t), wait_line);
	EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 1);
	zul_tlock_unlock(t);
	expect_free(t);
	zul_cond_destroy(&c);
	zul_tlock_destroy(&t);
}

// The mutex kind's record is written by its holder alone and read by
// anyone: another thread sees the holder's record while it holds the lock,
// and the free record after it let go.
TEST(ZulTlock, OtherThreadsReadTheHoldersRecord) {
	zul_tlock *t = zul_tlock_create(13001, 0);
	const zul_task holder = zul_self();
	_zul_tlock_lock(t, "held.c", 31, "holder");
	Owner seen{};
	int locked = -1, writerHolder = -1, writerSelf = -1;
	std::thread([&] {
		seen = owner_of(t);
		locked = zul_tlock_islocked(t);
		writerHolder = zul_tlock_haswriter(t, holder);
		writerSelf = zul_tlock_haswriter(t, zul_self());
	}).join();
	EXPECT_STREQ(seen.file, "held.c");
	EXPECT_EQ(seen.line, 31);
	EXPECT_STREQ(seen.function, "holder");
	EXPECT_EQ(locked, 1);
	EXPECT_EQ(writerHolder, 1);
	EXPECT_EQ(writerSelf, 0);
	_zul_tlock_unlock(t, nullptr, 0, nullptr);
	std::thread([&] {
		expect_free(t);
		EXPECT_EQ(zul_tlock_haswriter(t, holder), 0);
	}).join();
	zul_tlock_destroy(&t);
}

// Two threads take turns on a mutex-kind lock while a third reads its
// record: every field read is the free record's or a holder's, and the
// count the lock guards is exact. The thread sanitizer build checks that
// the reads race with nothing.
TEST(ZulTlock, RecordReadsWhileTwoThreadsTakeTurns) {
	zul_tlock *t = zul_tlock_create(13002, 0);
	constexpr int kRounds = 20000;
	long count = 0;
	std::atomic<int> running{2};
	auto worker = [&](const char *function, int line) {
		for (int i = 0; i < kRounds; i++) {
			_zul_tlock_lock(t, "turns.c", line, function);
			EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 1);
			count++;
			_zul_tlock_unlock(t, nullptr, 0, nullptr);
			EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 0);
		}
		running--;
	};
	std::thread a(worker, "first", 1), b(worker, "second", 2);
	long reads = 0;
	while (running.load() > 0 || reads == 0) {
		const char *function = zul_tlock_getfunction(t);
		const int line = zul_tlock_getline(t);
		ASSERT_TRUE(
		    strcmp(function, "<unlocked>") == 0 || strcmp(function, "first") == 0 || strcmp(function, "second") == 0)
		    << function;
		ASSERT_TRUE(line == -1 || line == 1 || line == 2) << line;
		EXPECT_EQ(zul_tlock_haswriter(t, zul_self()), 0);
		reads++;
	}
	a.join();
	b.join();
	EXPECT_EQ(count, 2L * kRounds);
	expect_free(t);
	zul_tlock_destroy(&t);
}

TEST(ZulTlockDeathTest, MisuseIsFatal) {
	EXPECT_DEATH(
	    {
		    zul_tlock *t = zul_tlock_create(1, 0);
		    zul_tlock_unlock(t);
	    },
	    "\\(this->ml_flags & 0x00000100\\)");
	EXPECT_DEATH(
	    {
		    zul_tlock *t = zul_tlock_create(1, ZUL_TLOCK_RWLOCK);
		    zul_cond c;
		    zul_cond_init(&c);
		    zul_tlock_lock(t);
		    zul_tlock_wait(&c, t);
	    },
	    "\\(!\\(\\(this\\)->ml_flags & 0x10000000\\)\\)");
	EXPECT_DEATH(
	    {
		    zul_tlock *t = zul_tlock_create(1, ZUL_TLOCK_RWLOCK);
		    zul_cond c;
		    zul_cond_init(&c);
		    zul_tlock_lock(t);
		    zul_tlock_timedwait(&c, t, 1000);
	    },
	    "\\(!\\(\\(this\\)->ml_flags & 0x10000000\\)\\)");
}

// ---------------------------------------------------------------------------
// Named lock

std::string unique_name(const char *tag) { return std::string("korvtest_") + tag + "_" + std::to_string(getpid()); }

bool sem_exists(const std::string &opened) {
	struct stat st;
	return stat(("/dev/shm/sem." + opened.substr(1)).c_str(), &st) == 0;
}

TEST(ZulNamedlock, NamesGetALeadingSlashAndAreCut) {
	const std::string base = unique_name("n");
	struct Case {
		std::string given, opened;
	} cases[] = {
	    {base, "/" + base},
	    {"/" + base + "s", "/" + base + "s"},
	    {base + std::string(200, 'a'), ("/" + base + std::string(200, 'a')).substr(0, 127)},
	    {"/" + base + std::string(200, 'b'), ("/" + base + std::string(200, 'b')).substr(0, 127)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.given);
		sem_unlink(c.opened.c_str());
		zul_namedlock *lk = nullptr;
		ASSERT_EQ(zul_namedlock_init(&lk, c.given.c_str(), 0), 0);
		ASSERT_NE(lk, nullptr);
		EXPECT_TRUE(sem_exists(c.opened));
		EXPECT_EQ(zul_namedlock_fini(&lk), 0);
		EXPECT_EQ(lk, nullptr);
		EXPECT_TRUE(sem_exists(c.opened)); // closing keeps the semaphore
		EXPECT_EQ(sem_unlink(c.opened.c_str()), 0);
	}
}

TEST(ZulNamedlock, ArgumentErrors) {
	zul_namedlock *lk = reinterpret_cast<zul_namedlock *>(0x1);
	EXPECT_EQ(zul_namedlock_init(nullptr, "x", 0), 8);
	EXPECT_EQ(zul_namedlock_init(&lk, nullptr, 0), 8);
	EXPECT_EQ(lk, reinterpret_cast<zul_namedlock *>(0x1));
	// A name the platform refuses (a second slash) leaves the out pointer.
	EXPECT_NE(zul_namedlock_init(&lk, "a/b", 0), 0);
	EXPECT_EQ(lk, reinterpret_cast<zul_namedlock *>(0x1));
	EXPECT_EQ(zul_namedlock_fini(nullptr), 8);
	lk = nullptr;
	EXPECT_EQ(zul_namedlock_fini(&lk), 0);
}

TEST(ZulNamedlock, ExcludesOtherHandlesAndTimesOut) {
	const std::string name = unique_name("x");
	sem_unlink(("/" + name).c_str());
	zul_namedlock *a = nullptr, *b = nullptr;
	ASSERT_EQ(zul_namedlock_init(&a, name.c_str(), 0), 0);
	ASSERT_EQ(zul_namedlock_init(&b, ("/" + name).c_str(), 0), 0);

	EXPECT_EQ(zul_namedlock_lock(a, 0), 0);
	auto t0 = Clock::now();
	EXPECT_EQ(zul_namedlock_lock(b, 120000000ull), 3);
	double ms = ms_since(t0);
	EXPECT_GE(ms, 115.0);
	EXPECT_LT(ms, 2000.0);

	// A waiter with a time-out gets the lock once the holder lets go.
	std::atomic<int> res{-1};
	std::thread waiter([&] { res = zul_namedlock_lock(b, 5000000000ull); });
	std::this_thread::sleep_for(std::chrono::milliseconds(40));
	EXPECT_EQ(res, -1);
	EXPECT_EQ(zul_namedlock_unlock(a), 0);
	waiter.join();
	EXPECT_EQ(res, 0);
	EXPECT_EQ(zul_namedlock_unlock(b), 0);

	EXPECT_EQ(zul_namedlock_fini(&a), 0);
	EXPECT_EQ(zul_namedlock_fini(&b), 0);
	sem_unlink(("/" + name).c_str());
}

// Each case opens its own semaphore in the dying child and removes its name
// at once, so neither a taken count nor the name outlives the child.
TEST(ZulNamedlockDeathTest, RelockAndStrayUnlockAreFatal) {
	const std::string names[] = {unique_name("d1"), unique_name("d2"), unique_name("d3")};
	auto open = [](const std::string &n) {
		zul_namedlock *lk = nullptr;
		if (zul_namedlock_init(&lk, n.c_str(), 0) != 0)
			abort();
		sem_unlink(("/" + n).c_str());
		return lk;
	};
	EXPECT_DEATH(zul_namedlock_unlock(open(names[0])), "\\(lk->locked == 1\\)");
	EXPECT_DEATH(
	    {
		    zul_namedlock *lk = open(names[1]);
		    zul_namedlock_lock(lk, 0);
		    zul_namedlock_lock(lk, 1000);
	    },
	    "\\(lk->locked == 0\\)");
	EXPECT_DEATH(
	    {
		    zul_namedlock *lk = open(names[2]);
		    zul_namedlock_lock(lk, 0);
		    zul_namedlock_fini(&lk);
	    },
	    "\\(lk->locked == 0\\)");
}

// ---------------------------------------------------------------------------
// Tasks

struct TaskProbe {
	std::atomic<bool> done{false};
	size_t stacksize = 0;
	int detachstate = -1;
	zul_task self = 0;
	bool after_exit = false;
};

void probe_body(void *arg) {
	auto *p = static_cast<TaskProbe *>(arg);
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) == 0) {
		pthread_attr_getstacksize(&attr, &p->stacksize);
		pthread_attr_getdetachstate(&attr, &p->detachstate);
		pthread_attr_destroy(&attr);
	}
	p->self = zul_self();
	p->done = true;
	zul_task_exiting();
	zul_task_exit(0);
	p->after_exit = true; // never reached
}

size_t default_stack_size() {
	pthread_attr_t attr;
	size_t size = 0;
	pthread_getattr_default_np(&attr);
	pthread_attr_getstacksize(&attr, &size);
	pthread_attr_destroy(&attr);
	return size;
}

// The platform keeps the stacks of ended threads and hands a cached one to a
// new thread when it is at most four times the size asked for, so a large
// request may get a larger stack; small requests are checked tightly.
TEST(ZulTask, StackSizesAndDetachedStart) {
	const size_t min = std::max<size_t>(8192, static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN)));
	const size_t dflt = default_stack_size();
	struct Case {
		int32_t request; // -1: zul_task_create
		size_t lo, hi;
	} cases[] = {
	    {100, min, min + 65536},
	    {-5, min, min + 65536},
	    {8192, min, min + 65536},
	    {1 << 20, 1 << 20, 4u << 20},
	    {-1, ZUL_TASK_STACKSIZE, 4u * ZUL_TASK_STACKSIZE},
	    {0, dflt, 4 * dflt},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.request);
		TaskProbe p;
		zul_task id = 0;
		int res =
		    c.request == -1 ? zul_task_create(&id, probe_body, &p) : zul_task_create2(&id, c.request, probe_body, &p);
		ASSERT_EQ(res, 0);
		ASSERT_TRUE(eventually([&] { return p.done.load(); }));
		EXPECT_GE(p.stacksize, c.lo);
#if !defined(__SANITIZE_THREAD__)
		// The thread sanitizer enlarges small stacks on its own.
		EXPECT_LE(p.stacksize, c.hi);
#endif
		EXPECT_EQ(p.detachstate, PTHREAD_CREATE_DETACHED);
		EXPECT_NE(zul_task_equal(id, p.self), 0);
		EXPECT_EQ(zul_task_equal(id, zul_self()), 0);
	}
}

std::atomic<int> g_exits{0};
void count_exit(void *ctx) { g_exits += *static_cast<int *>(ctx); }

TEST(ZulTask, ExitEndsTheThreadAfterTheExitHook) {
	int weight = 1;
	g_exits = 0;
	zul_task_set_thread_exit_handler(count_exit, &weight);
	TaskProbe p;
	ASSERT_EQ(zul_task_create(nullptr, probe_body, &p), 0); // no out pointer
	ASSERT_TRUE(eventually([&] { return g_exits.load() == 1; }));
	EXPECT_TRUE(p.done);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(p.after_exit);
	zul_task_set_thread_exit_handler(nullptr, nullptr);
}

} // namespace
