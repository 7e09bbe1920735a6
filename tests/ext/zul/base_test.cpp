// Runtime base: allocator flags and fill, global locks, clean-up table,
// thread-exit hook, atomics, and start/stop of the runtime.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zul/zul_base.h"
#include "zul/zul_lock.h"

// Impossible allocations must come back as null instead of ending the
// process, also under the sanitizers' allocators.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
	// The AddressSanitizer runtime finds this function by its plain C name, hence the C linkage
	// and default visibility; the used attribute keeps it although nothing here calls it.
	return "allocator_may_return_null=1";
}
// The same hook for the ThreadSanitizer runtime, which looks for its own name.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options() {
	return "allocator_may_return_null=1";
}

namespace {

// 2^62 bytes is more than an address space can supply, so the request fails whatever memory the
// machine has.
constexpr uint64_t kHugeSize = uint64_t{1} << 62;

// The message is a regular expression matched against what the dying process writes to standard
// error, so literal parentheses and bars need escaping.
struct BadFlags {
	uint32_t flags;
	const char *message;
};

TEST(ZulAllocDeathTest, InvalidFlagsAreFatalWithTheirMessage) {
	// 0x03 sets both sleep bits, 0x01 and 0x02; 0x0d sets one of them plus both page bits, 0x04
	// and 0x08. 0x17 shows that the sleep conflict is still reported with other bits present.
	const BadFlags cases[] = {
	    {0x00, "alloc flags are 0"},
	    {0x03, "sleep and nosleep alloc flags set"},
	    {0x17, "sleep and nosleep alloc flags set"},
	    {0x0d, "page and nonpage alloc flags set"},
	    {0x0e, "page and nonpage alloc flags set"},
	    // Neither sleep mode: the back end's assertion, not a null result.
	    {0x10, "\\(flags & \\(0x01 \\| 0x02\\)\\)"},
	    {0x04, "\\(flags & \\(0x01 \\| 0x02\\)\\)"},
	};
	for (const BadFlags &c : cases) {
		SCOPED_TRACE(c.flags);
		// The call runs in a child process, so its death leaves this loop free to test the next
		// row.
		EXPECT_DEATH((void)zul_alloc(16, c.flags), c.message);
	}
}

TEST(ZulAlloc, ValidFlagsAllocateAndZeroFillOnRequest) {
	// Each value has exactly one of 0x01 and 0x02, and at most one of 0x04 and 0x08.
	const uint32_t valid[] = {0x01, 0x02, 0x05, 0x06, 0x09, 0x0a, 0x11, 0x12, 0x15, 0x16, 0x19};
	constexpr size_t kSize = 3000;
	for (uint32_t flags : valid) {
		SCOPED_TRACE(flags);
		// Dirty a block of the same size first, so a reused chunk would
		// show through when the zero fill were missing.
		auto *dirty = static_cast<unsigned char *>(zul_alloc(kSize, flags & ~ZULM_ZERO));
		ASSERT_NE(dirty, nullptr);
		memset(dirty, 0xa5, kSize);
		zul_free(dirty, kSize);

		auto *p = static_cast<unsigned char *>(zul_alloc(kSize, flags));
		ASSERT_NE(p, nullptr);
		if (flags & ZULM_ZERO) {
			// Counting first gives one failure with a total rather than up to 3000 separate ones.
			size_t nonzero = 0;
			for (size_t i = 0; i < kSize; i++)
				nonzero += p[i] != 0;
			EXPECT_EQ(nonzero, 0u);
		}
		memset(p, 0x5a, kSize); // the whole block is writable
		zul_free(p, kSize);
	}
}

TEST(ZulAlloc, ZeroSizeGivesAFreeableBlock) {
	// A null result can mean failure only if an empty request gets a real block. Freeing null is
	// accepted as well, even with an unknown size.
	void *p = zul_alloc(0, ZULM_SLEEP | ZULM_PAGE);
	EXPECT_NE(p, nullptr);
	zul_free(p, 0);
	zul_free(nullptr, ZUL_UNKNOWN_SIZE);
}

TEST(ZulAlloc, NoSleepFailsFast) {
	EXPECT_EQ(zul_alloc(kHugeSize, ZULM_NOSLEEP), nullptr);
	EXPECT_EQ(zul_alloc(kHugeSize, ZULM_NOSLEEP | ZULM_PAGE | ZULM_ZERO), nullptr);
}

// A blocking allocation that cannot be met never answers null: it reports
// on standard output and keeps retrying.
TEST(ZulAlloc, SleepRetriesInsteadOfFailing) {
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// The allocation is expected never to return, so it runs in a child that can be killed from
	// outside.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(fds[1], STDOUT_FILENO);
		close(fds[0]);
		void *p = zul_alloc(kHugeSize, ZULM_SLEEP | ZULM_PAGE);
		// _exit ends the child without running the exit handlers and buffer flushes inherited from
		// the test process.
		_exit(p == nullptr ? 3 : 4); // reached only when the contract is broken
	}
	// While the parent held its own write end open, read could not report the end of the pipe
	// after the child had gone.
	close(fds[1]);
	std::string out;
	const std::string line = "malloc failure; retrying\n";
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	// Two lines prove the retry; they come one second apart.
	while (out.size() < 2 * line.size() && std::chrono::steady_clock::now() < deadline) {
		// The 200 ms limit brings control back to the deadline check; a bare read would block for
		// as long as the child stays silent.
		struct pollfd pfd = {fds[0], POLLIN, 0};
		if (poll(&pfd, 1, 200) <= 0)
			continue;
		char buf[128];
		ssize_t n = read(fds[0], buf, sizeof buf);
		if (n <= 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	// The kill comes before the wait, which would otherwise hang on a child still retrying. A
	// child whose allocation returned has left through _exit, so WIFSIGNALED is false for it.
	kill(pid, SIGKILL);
	int status = 0;
	waitpid(pid, &status, 0);
	close(fds[0]);
	EXPECT_EQ(out, line + line);
	EXPECT_TRUE(WIFSIGNALED(status)) << "the allocation returned";
}

int g_printed = 0;
// Stands in for a printer and only counts its calls, so a dump that prints anything through it
// shows up.
int count_print(void *, const char *, ...) { return ++g_printed; }

TEST(ZulAlloc, TrackingAnswersAreFixed) {
	// The getter still answers 0 after 7 is set, so callers cannot read the set back.
	zul_mallocset_set(7);
	EXPECT_EQ(zul_mallocset_get(), 0u);
	EXPECT_EQ(zul_allocated_bytes(), 0u);
	EXPECT_EQ(zul_print_allocated_bytes(), 0u);
	g_printed = 0;
	zul_dump_allocation_set(7, nullptr, count_print);
	zul_dump_allocations();
	EXPECT_EQ(g_printed, 0);
}

// ---------------------------------------------------------------------------
// Global locks

// True when a second thread taking `other` stays blocked while this thread
// holds `held`.
bool glock_blocks(uint64_t held, uint64_t other) {
	std::atomic<bool> got{false};
	// Taken before the thread starts; otherwise the thread could win the lock first and the answer
	// would depend on timing.
	zul_glock(held);
	std::thread t([&] {
		zul_glock(other);
		got = true;
		zul_gunlock(other);
	});
	bool blocked = true;
	// Different locks end the loop as soon as got is set; a shared lock costs the full 150 ms.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
	while (std::chrono::steady_clock::now() < deadline) {
		if (got) {
			blocked = false;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	// Release must come before the join, because on a shared lock the thread finishes only after
	// getting it.
	zul_gunlock(held);
	t.join();
	// After the join got must be true, which shows that the thread was waiting for this lock and
	// obtained it once released.
	return blocked && got;
}

TEST(ZulGlock, KeysSelectTheLockModuloEight) {
	struct Case {
		uint64_t a, b;
		bool same;
	} cases[] = {
	    {0, 8, true},
	    {1, 4, false},
	    {4, 12, true},
	    {7, 0xffffffffffffffffull, true},
	    {3, 0x100000003ull, true},
	    {2, 3, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
		EXPECT_EQ(glock_blocks(c.a, c.b), c.same);
	}
	// 5 and 13 both select lock 5, so the unlock releases what the first call took.
	EXPECT_EQ(zul_glock(5), 0);
	EXPECT_EQ(zul_gunlock(13), 0);
}

// ---------------------------------------------------------------------------
// Clean-up table and thread-exit hook

std::vector<int> g_calls;
void cb0() { g_calls.push_back(0); }
void cb1() { g_calls.push_back(1); }
void cb2() { g_calls.push_back(2); }

TEST(ZulCleanup, EightSlotsRunInSlotOrderAndEmpty) {
	zul_cleanup(); // start from an empty table
	g_calls.clear();
	// Repeated functions are deliberate: each registration takes its own slot and is called once
	// for it.
	zul_cleanup_fn order[] = {cb2, cb0, cb1, cb1, cb0, cb2, cb2, cb1};
	for (zul_cleanup_fn f : order)
		EXPECT_EQ(zul_register_cleanup(f), 0);
	// The ninth registration is refused with a nonzero code, and the run below shows that it left
	// the eight entries alone.
	EXPECT_EQ(zul_register_cleanup(cb0), 16);
	zul_cleanup();
	EXPECT_EQ(g_calls, (std::vector<int>{2, 0, 1, 1, 0, 2, 2, 1}));

	// Every slot is free again, and a second run calls nothing.
	g_calls.clear();
	zul_cleanup();
	EXPECT_TRUE(g_calls.empty());
	for (int i = 0; i < ZUL_CLEANUP_SLOTS; i++)
		EXPECT_EQ(zul_register_cleanup(cb0), 0);
	EXPECT_EQ(zul_register_cleanup(cb0), 16);
	zul_cleanup();
	EXPECT_EQ(g_calls.size(), 8u);
}

// Atomic because the hook can run on a thread other than the one checking the result.
std::atomic<int> g_exit_calls{0};
std::atomic<void *> g_exit_ctx{nullptr};
void on_exit_hook(void *ctx) {
	g_exit_calls++;
	g_exit_ctx = ctx;
}

TEST(ZulTaskExitHook, CalledWithItsContextOnlyWhenSet) {
	g_exit_calls = 0;
	zul_task_set_thread_exit_handler(nullptr, nullptr);
	zul_task_exiting();
	EXPECT_EQ(g_exit_calls, 0);

	int a = 0, b = 0;
	zul_task_set_thread_exit_handler(on_exit_hook, &a);
	zul_task_set_thread_exit_handler(on_exit_hook, &b); // replaces
	// Set on this thread and triggered on another: the handler belongs to the process, not to the
	// thread that installed it.
	std::thread([] { zul_task_exiting(); }).join();
	EXPECT_EQ(g_exit_calls, 1);
	EXPECT_EQ(g_exit_ctx, &b);
	// The context points at a local variable, so the hook must be removed before the test returns.
	zul_task_set_thread_exit_handler(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Atomics

TEST(ZulAtomic, ResultsAndWrapAround) {
	// Starting at the maximum makes adding 1 wrap to 0, and adding -1 wrap back.
	uint32_t u32 = 0xffffffffu;
	EXPECT_EQ(zul_atomic_add_32_nv(&u32, 1), 0u);
	EXPECT_EQ(zul_atomic_add_32_nv(&u32, -1), 0xffffffffu);
	EXPECT_EQ(zul_atomic_get_32(&u32), 0xffffffffu);
	EXPECT_EQ(zul_atomic_swap_32(&u32, 42), 0xffffffffu);
	EXPECT_EQ(u32, 42u);

	int32_t s32 = INT32_MAX;
	zul_atomic_add_32(&s32, 1); // wraps, no overflow
	EXPECT_EQ(s32, INT32_MIN);
	zul_atomic_add_32(&s32, -1);
	EXPECT_EQ(s32, INT32_MAX);

	uint64_t u64 = 0xffffffffffffffffull;
	// The maximum plus 2 wraps to 1; taking 2 away again returns to the maximum.
	EXPECT_EQ(zul_atomic_add_64_nv(&u64, 2), 1u);
	zul_atomic_add_64(&u64, -2);
	EXPECT_EQ(zul_atomic_get_64(&u64), 0xffffffffffffffffull);
	EXPECT_EQ(zul_atomic_swap_64(&u64, 0x123456789abcdefull), 0xffffffffffffffffull);
	EXPECT_EQ(u64, 0x123456789abcdefull);
}

TEST(ZulAtomic, ConcurrentUpdatesAreNotLost) {
	int32_t live = 0;
	uint32_t u32 = 0;
	uint64_t u64 = 0;
	constexpr int kThreads = 8, kRounds = 5000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < kRounds; i++) {
				zul_atomic_add_32(&live, 1);
				zul_atomic_add_32_nv(&u32, 2);
				zul_atomic_add_64(&u64, 3);
				(void)zul_atomic_get_64(&u64);
			}
		});
	}
	for (auto &t : threads)
		t.join();
	// Plain reads are enough once the threads are joined. 8 threads of 5000 rounds give 40000,
	// 80000 and 120000; a lost update would leave a smaller total.
	EXPECT_EQ(live, kThreads * kRounds);
	EXPECT_EQ(u32, 2u * kThreads * kRounds);
	EXPECT_EQ(u64, 3u * kThreads * kRounds);
}

// ---------------------------------------------------------------------------
// Start and stop

TEST(ZulInit, FiniClearsThePointersAndTheTableInitRestores) {
	ASSERT_NE(zul_global_iop_id_lock, nullptr);
	ASSERT_NE(zul_error_walker_released_cv, nullptr);
	zul_cleanup();
	g_calls.clear();
	// Gives zul_fini one entry to run, so g_calls can show that stopping the runtime also runs the
	// clean-up table.
	ASSERT_EQ(zul_register_cleanup(cb1), 0);
	g_exit_calls = 0;
	zul_task_set_thread_exit_handler(on_exit_hook, nullptr);

	zul_fini();
	EXPECT_EQ(zul_global_iop_id_lock, nullptr);
	EXPECT_EQ(zul_error_walker_released_cv, nullptr);
	EXPECT_EQ(g_calls, std::vector<int>{1});

	// Starting again also matters to whatever runs later in this process, since the runtime was
	// stopped above.
	ASSERT_EQ(zul_init(), 0);
	ASSERT_NE(zul_global_iop_id_lock, nullptr);
	ASSERT_NE(zul_error_walker_released_cv, nullptr);
	// The objects are usable again.
	zul_mutex_lock(zul_global_iop_id_lock);
	// The mutex is held as the wait requires, and nothing signals the condition, so the call has
	// to end by itself with 3.
	EXPECT_EQ(zul_cond_timedwait(zul_error_walker_released_cv, zul_global_iop_id_lock, 0), 3);
	zul_mutex_unlock(zul_global_iop_id_lock);
	EXPECT_EQ(zul_glock(0), 0);
	EXPECT_EQ(zul_gunlock(0), 0);
	// The table started empty; the exit hook survived.
	g_calls.clear();
	zul_cleanup();
	EXPECT_TRUE(g_calls.empty());
	zul_task_exiting();
	// The counter was cleared before zul_fini, so 1 means that only the explicit call ran the
	// hook, not the stop or the start.
	EXPECT_EQ(g_exit_calls, 1);
	zul_task_set_thread_exit_handler(nullptr, nullptr);
}

} // namespace
