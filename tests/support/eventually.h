// Waiting in tests: a condition is polled until it holds or its deadline
// passes, never slept on for a fixed time. Every deadline is multiplied by
// the time scale, KORVANE_TEST_TIME_SCALE in the environment (a positive
// number, 1 when unset), which the sanitizer builds raise because their code
// runs several times slower.
#ifndef KORVANE_TEST_SUPPORT_EVENTUALLY_H
#define KORVANE_TEST_SUPPORT_EVENTUALLY_H

#include <stdlib.h>

#include <chrono>
#include <thread>

namespace korvane_test {

// The factor of every deadline and time bound.
inline double timeScale() {
	static const double scale = [] {
		const char *s = getenv("KORVANE_TEST_TIME_SCALE");
		const double v = s != nullptr ? strtod(s, nullptr) : 1.0;
		return v > 0 ? v : 1.0;
	}();
	return scale;
}

// A duration multiplied by the time scale.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
	return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * timeScale()));
}

// A wait of ms milliseconds, scaled, for the C functions that take their
// time-outs in milliseconds.
inline int waitMs(int ms) { return static_cast<int>(scaled(std::chrono::milliseconds(ms)).count()); }

// Polls `condition` until it holds (true) or the time `end` has passed
// (false, after one last look).
template <class Condition>
bool pollUntil(Condition condition, std::chrono::steady_clock::time_point end) {
	for (;;) {
		if (condition())
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return condition();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

// Polls `condition` until it holds (true) or the scaled deadline has passed
// (false, after one last look).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
	return pollUntil(condition, std::chrono::steady_clock::now() + scaled(deadline));
}

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_EVENTUALLY_H
