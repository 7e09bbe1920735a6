// A watchdog for tests whose failure may be a hang: while it is armed, a
// thread of its own waits for the deadline; when the deadline passes before
// it is disarmed, it prints what was running, every thread's backtrace
// (each thread of the process writes its own stack from a signal handler;
// then gdb, when it is installed and may attach, prints them again with
// symbols and arguments) and aborts the process. Nothing is printed while
// every armed step finishes in time.
//
//   korvane_test::Watchdog dog;
//   dog.arm("scenario x, iteration 3", korvane_test::scaled(20s));
//   ... the step that might hang ...
//   dog.disarm();
//
// KORVANE_TEST_GDB=0 in the environment leaves gdb out.
#ifndef KORVANE_TEST_SUPPORT_WATCHDOG_H
#define KORVANE_TEST_SUPPORT_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvane_test {

// Writes every thread's backtrace to stderr (see above), then gdb's.
void dumpAllThreads();

class Watchdog {
  public:
	Watchdog();
	~Watchdog();
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

	// Starts (or restarts) the count: what is printed when the deadline
	// (not scaled here) passes before disarm().
	void arm(std::string what, std::chrono::milliseconds deadline);
	void disarm();

  private:
	void run();

	std::mutex mu_;
	std::condition_variable cv_;
	bool stop_ = false;
	bool armed_ = false;
	std::string what_;
	std::chrono::steady_clock::time_point deadline_;
	std::chrono::milliseconds length_{0};
	std::thread thread_;
};

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_WATCHDOG_H
