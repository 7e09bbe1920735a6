// Settings and pacing shared by the seeded stress tests.
//
// Environment: KORVANE_STRESS_SEED (the seed of every case; the clock's
// when unset), KORVANE_STRESS_ITERATIONS (iterations or rounds of every
// case; each case has its own modest default when unset),
// KORVANE_STRESS_SECONDS (a case starts no new iteration after this many
// seconds; 15 when unset).
#ifndef KORVANE_TEST_SUPPORT_STRESS_H
#define KORVANE_TEST_SUPPORT_STRESS_H

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

namespace korvane_test {

struct StressSettings {
	uint64_t seed;
	int iterations; // 0: each case's own default
	double seconds;

	int iterationsOr(int fallback) const { return iterations > 0 ? iterations : fallback; }
};

inline const StressSettings &stressSettings() {
	static const StressSettings s = [] {
		StressSettings v{};
		const char *seed = getenv("KORVANE_STRESS_SEED");
		v.seed = seed != nullptr && *seed != '\0'
		             ? strtoull(seed, nullptr, 0)
		             : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
		const char *n = getenv("KORVANE_STRESS_ITERATIONS");
		v.iterations = n != nullptr ? atoi(n) : 0;
		const char *t = getenv("KORVANE_STRESS_SECONDS");
		v.seconds = t != nullptr ? strtod(t, nullptr) : 0;
		if (v.seconds <= 0)
			v.seconds = 15;
		return v;
	}();
	return s;
}

// A pause that spreads the threads of a race over its window: busy for
// short ones (a sleep lasts far longer than asked), asleep for longer ones.
// Nothing waits on it: what a race leaves behind is awaited with a deadline.
inline void pauseFor(int us) {
	if (us <= 0)
		return;
	if (us < 200) {
		const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
		while (std::chrono::steady_clock::now() < end) {
		}
		return;
	}
	std::this_thread::sleep_for(std::chrono::microseconds(us));
}

} // namespace korvane_test

#endif
