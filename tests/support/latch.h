// Where a test holds a library thread until it lets it go: the held thread
// calls enterAndWait(), the test waits until it has entered, checks what it
// needs and releases it. Every wait is bounded (scaled), so a fault shows
// as a failed check rather than a hang.
#ifndef KORVANE_TEST_SUPPORT_LATCH_H
#define KORVANE_TEST_SUPPORT_LATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/eventually.h"

namespace korvane_test {

struct Latch {
	std::mutex mu;
	std::condition_variable cv;
	bool entered = false;
	bool released = false;

	void enterAndWait() {
		std::unique_lock<std::mutex> lock(mu);
		entered = true;
		cv.notify_all();
		cv.wait_for(lock, scaled(std::chrono::seconds(30)), [this] { return released; });
	}
	bool waitEntered() {
		std::unique_lock<std::mutex> lock(mu);
		return cv.wait_for(lock, scaled(std::chrono::seconds(10)), [this] { return entered; });
	}
	bool isEntered() {
		std::lock_guard<std::mutex> lock(mu);
		return entered;
	}
	void release() {
		std::lock_guard<std::mutex> lock(mu);
		released = true;
		cv.notify_all();
	}
};

} // namespace korvane_test

#endif
