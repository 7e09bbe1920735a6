// Clocks of the zul runtime: the monotonic clock behind every time-out and
// interval of the library, the sleep, the system time derived from it and
// the local zone's bias.
#include <time.h>

#include <cstdint>

#include "zul/zul_time.h"

namespace {

// Calendar time in whole seconds, from the platform's time of day.
int64_t calendar_seconds() {
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		return 0;
	return static_cast<int64_t>(ts.tv_sec);
}

} // namespace

extern "C" {

uint64_t gettime_nsec(void) {
	// The monotonic clock stands in for a tick counter with a timebase:
	// it already counts nanoseconds.
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return static_cast<uint64_t>(ts.tv_sec) * UINT64_C(1000000000) +
	    static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t zul_gettime_usec(void) {
	return gettime_nsec() / 1000;
}

int64_t zul_getsystime_usec(void) {
	// Fixed on first use: later changes of the system clock do not move it.
	static const int64_t epoch = static_cast<int64_t>(zul_gettime_usec()) -
	    calendar_seconds() * INT64_C(1000000);
	return static_cast<int64_t>(zul_gettime_usec()) - epoch;
}

int zul_usleep(uint64_t usec) {
	struct timespec req;
	req.tv_sec = static_cast<time_t>(usec / 1000000);
	req.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
	return nanosleep(&req, nullptr) == 0 ? 0 : -1;
}

int zul_gettzbias(int32_t *minutes) {
	time_t now = time(nullptr);
	struct tm utc {}, local {};
	gmtime_r(&now, &utc);
	localtime_r(&now, &local);
	// The two breakdowns may fall on different calendar days (at most one
	// apart): count that day too, so the bias is right all day long.
	int day = 0;
	if (utc.tm_year != local.tm_year)
		day = utc.tm_year > local.tm_year ? 1 : -1;
	else if (utc.tm_yday != local.tm_yday)
		day = utc.tm_yday > local.tm_yday ? 1 : -1;
	int64_t diff = static_cast<int64_t>(day) * 24 * 60 +
	    (utc.tm_hour - local.tm_hour) * 60 + (utc.tm_min - local.tm_min);
	if (minutes != nullptr)
		*minutes = static_cast<int32_t>(diff);
	return 0;
}

} // extern "C"
