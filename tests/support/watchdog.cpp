// The watchdog of tests that may hang, and the dump of every thread's
// backtrace it prints before it aborts.
#include "support/watchdog.h"

#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "support/eventually.h"

extern char **environ;

namespace korvane_test {

namespace {

// The thread that last wrote its stack from the handler.
std::atomic<long> answered{0};

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

// A real-time signal that neither the C library nor the sanitizers use.
int dumpSignal() { return SIGRTMIN + 5; }

// Writes its own stack to stderr: only calls that are safe in a signal
// handler once backtrace() has been called once (it loads its unwinder on
// its first call).
void onDumpSignal(int) {
	const int saved = errno;
	void *frames[64];
	const int n = backtrace(frames, 64);
	backtrace_symbols_fd(frames, n, STDERR_FILENO);
	answered.store(threadId(), std::memory_order_release);
	errno = saved;
}

// The threads of this process, from /proc/self/task.
std::vector<long> threadIds() {
	std::vector<long> ids;
	DIR *dir = opendir("/proc/self/task");
	if (dir == nullptr)
		return ids;
	while (const dirent *entry = readdir(dir)) {
		char *end = nullptr;
		const long id = strtol(entry->d_name, &end, 10);
		if (end != entry->d_name && *end == '\0')
			ids.push_back(id);
	}
	closedir(dir);
	return ids;
}

// The thread's name (its comm), or "".
std::string threadName(long id) {
	char path[64];
	snprintf(path, sizeof path, "/proc/self/task/%ld/comm", id);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return "";
	char name[64] = "";
	if (fgets(name, sizeof name, f) == nullptr)
		name[0] = '\0';
	fclose(f);
	name[strcspn(name, "\n")] = '\0';
	return name;
}

// Every other thread writes its stack from the handler, one at a time.
void dumpBySignals() {
	void *warm[4];
	(void)backtrace(warm, 4);
	struct sigaction action = {};
	action.sa_handler = onDumpSignal;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	struct sigaction previous = {};
	if (sigaction(dumpSignal(), &action, &previous) != 0) {
		fprintf(stderr, "watchdog: no handler for the dump signal: %s\n", strerror(errno));
		return;
	}
	const long me = threadId();
	for (long id : threadIds()) {
		fprintf(stderr, "--- thread %ld (%s)%s ---\n", id, threadName(id).c_str(), id == me ? ", the watchdog" : "");
		fflush(stderr);
		if (id == me)
			continue;
		answered.store(0, std::memory_order_release);
		if (syscall(SYS_tgkill, static_cast<long>(getpid()), id, dumpSignal()) != 0) {
			fprintf(stderr, "(gone)\n");
			continue;
		}
		// Not scaled, like the other waits here: the dump must end before
		// the test's own time-out.
		if (!pollUntil([id] { return answered.load(std::memory_order_acquire) == id; },
		        std::chrono::steady_clock::now() + std::chrono::seconds(1)))
			fprintf(stderr, "(no answer)\n");
	}
	fprintf(stderr, "--- (addresses: addr2line -f -C -e <binary> <offset>) ---\n");
	fflush(stderr);
}

// gdb prints the threads again, symbolised, unless it is missing, may not
// attach, or is turned off by KORVANE_TEST_GDB=0.
void dumpByGdb() {
	const char *use = getenv("KORVANE_TEST_GDB");
	if (use != nullptr && strcmp(use, "0") == 0)
		return;
	// With the Yama module, let any process of ours attach.
	(void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
	char pid[24];
	snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
	const char *argv[] = {"gdb", "-nx", "-batch", "-p", pid, "-ex", "set pagination off", "-ex", "info threads", "-ex",
	    "thread apply all bt", nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
	pid_t child = -1;
	fprintf(stderr, "--- gdb ---\n");
	fflush(stderr);
	const int res = posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char **>(argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (res != 0) {
		fprintf(stderr, "watchdog: gdb did not start: %s\n", strerror(res));
		return;
	}
	int status = 0;
	const bool ended = pollUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
	    std::chrono::steady_clock::now() + std::chrono::seconds(20));
	if (!ended) {
		kill(child, SIGKILL);
		(void)waitpid(child, &status, 0);
		fprintf(stderr, "watchdog: gdb did not finish\n");
	}
	fflush(stderr);
}

} // namespace

void dumpAllThreads() {
	dumpBySignals();
	dumpByGdb();
}

Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
	{
		std::lock_guard<std::mutex> lock(mu_);
		stop_ = true;
	}
	cv_.notify_all();
	thread_.join();
}

void Watchdog::arm(std::string what, std::chrono::milliseconds deadline) {
	{
		std::lock_guard<std::mutex> lock(mu_);
		what_ = std::move(what);
		length_ = deadline;
		deadline_ = std::chrono::steady_clock::now() + deadline;
		armed_ = true;
	}
	cv_.notify_all();
}

void Watchdog::disarm() {
	{
		std::lock_guard<std::mutex> lock(mu_);
		armed_ = false;
	}
	cv_.notify_all();
}

void Watchdog::run() {
	std::unique_lock<std::mutex> lock(mu_);
	while (!stop_) {
		if (!armed_) {
			cv_.wait(lock);
			continue;
		}
		if (std::chrono::steady_clock::now() < deadline_) {
			cv_.wait_until(lock, deadline_);
			continue;
		}
		const std::string what = what_;
		const long long ms = static_cast<long long>(length_.count());
		lock.unlock();
		fflush(stdout);
		fprintf(stderr, "\n*** watchdog: %s did not finish within %lld ms; every thread's stack follows\n",
		    what.c_str(), ms);
		fflush(stderr);
		dumpAllThreads();
		fprintf(stderr, "*** watchdog: %s did not finish within %lld ms; aborting\n", what.c_str(), ms);
		fflush(stderr);
		abort();
	}
}

} // namespace korvane_test
