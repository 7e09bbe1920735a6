// Clocks: the monotonic microsecond clock, the sleep, the system time built
// on it and the local zone's bias.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>

#include "zul/zul_time.h"

namespace {

TEST(Clock, MonotonicAndSleep) {
	uint64_t a = zul_gettime_usec();
	uint64_t n = gettime_nsec();
	uint64_t b = zul_gettime_usec();
	EXPECT_LE(a, n / 1000);
	EXPECT_LE(n / 1000, b);
	for (uint64_t us : {UINT64_C(0), UINT64_C(1000), UINT64_C(20000)}) {
		uint64_t start = zul_gettime_usec();
		ASSERT_EQ(zul_usleep(us), 0);
		uint64_t took = zul_gettime_usec() - start;
		EXPECT_GE(took, us);
		EXPECT_LT(took, us + 2000000);
	}
	// More than one second in one call.
	uint64_t start = zul_gettime_usec();
	ASSERT_EQ(zul_usleep(1100000), 0);
	EXPECT_GE(zul_gettime_usec() - start, UINT64_C(1100000));
}

TEST(Clock, SystemTimeFollowsCalendarAndMonotonicClock) {
	int64_t first = zul_getsystime_usec();
	int64_t wall = static_cast<int64_t>(time(nullptr)) * 1000000;
	// The calendar time of the first call to the second; time() reads a
	// coarse clock that may lag the precise one by a tick.
	EXPECT_LE(first, wall + 1000000 + 100000);
	EXPECT_GE(first, wall - 2000000);
	uint64_t m0 = zul_gettime_usec();
	int64_t s0 = zul_getsystime_usec();
	ASSERT_EQ(zul_usleep(10000), 0);
	int64_t s1 = zul_getsystime_usec();
	uint64_t m1 = zul_gettime_usec();
	EXPECT_GE(s1 - s0, 10000);
	EXPECT_LE(s1 - s0, static_cast<int64_t>(m1 - m0));
}

TEST(Clock, TimeZoneBias) {
	// Far-off zones put UTC and local time on different calendar days for
	// most of the day; the bias holds all the same.
	const struct {
		const char *tz;
		int32_t minutes;
	} cases[] = {
	    {"UTC0", 0},
	    {"UTC-14", -14 * 60},
	    {"UTC+12", 12 * 60},
	    {"UTC-5:30", -330},
	    {"UTC+9:45", 585},
	};
	for (const auto &c : cases) {
		setenv("TZ", c.tz, 1);
		tzset();
		int32_t bias = 12345;
		ASSERT_EQ(zul_gettzbias(&bias), 0);
		EXPECT_EQ(bias, c.minutes) << c.tz;
	}
}

} // namespace
