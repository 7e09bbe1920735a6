// The reported-value rule every USB driver shares: a sample goes out when
// its data interval has passed on the driver's clock and it moved by at
// least the change trigger, and always first after a reset.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "device/usbdriver.h"

namespace {

// One reading fed to usbValueDue; sent is the answer expected for it, 1 when true and 0 when
// false.
struct Sample {
	uint64_t clock;
	double value;
	bool sent;
};

// The samples of a case all go through one UsbReportedValue in order, so each expectation depends
// on what earlier rows sent. Changing a row can change the right answer for those after it.
struct DueCase {
	const char *name;
	uint32_t interval;
	double trigger;
	std::vector<Sample> samples;
};

TEST(UsbReportedValue, SamplesGoOutWhenDueAndMovedByTheTrigger) {
	// With interval 32 the value sent at clock 8 holds back clock 32, as only 24 has passed, and
	// lets clock 40 through at exactly 32.
	const DueCase cases[] = {
	    {"trigger 0 sends every due sample", 0, 0.0, {{8, 1.0, true}, {16, 1.0, true}, {24, 1.0, true}}},
	    {"the first sample goes out whatever the trigger", 0, 100.0, {{8, 1.0, true}, {16, 50.0, false}}},
	    {"a move of exactly the trigger is sent", 0, 0.5, {{8, 1.0, true}, {16, 1.4, false}, {24, 1.5, true}}},
	    {"a move is judged against the last value sent, not the last sample", 0, 0.5,
	        {{8, 1.0, true}, {16, 1.3, false}, {24, 1.6, true}, {32, 1.2, false}, {40, 1.1, true}}},
	    {"the interval holds samples back until it has passed", 32, 0.0,
	        {{8, 1.0, true}, {16, 2.0, false}, {32, 3.0, false}, {40, 4.0, true}, {48, 5.0, false}, {72, 6.0, true}}},
	    {"a sample held by the trigger does not restart the interval", 16, 1.0,
	        {{0, 1.0, true}, {16, 1.2, false}, {24, 2.0, true}, {32, 9.0, false}, {40, 9.0, true}}},
	};
	for (const DueCase &c : cases) {
		SCOPED_TRACE(c.name);
		UsbReportedValue v;
		usbValueReset(&v, c.interval, c.trigger);
		for (const Sample &s : c.samples)
			EXPECT_EQ(usbValueDue(&v, s.clock, s.value), s.sent ? 1 : 0) << "at clock " << s.clock;
	}
}

TEST(UsbReportedValue, ANewIntervalMakesTheValueDueAtOnce) {
	UsbReportedValue v;
	usbValueReset(&v, 1000, 0.0);
	ASSERT_EQ(usbValueDue(&v, 8, 1.0), 1);
	EXPECT_EQ(usbValueDue(&v, 16, 2.0), 0);
	// The third argument is the current clock. Only 8 of the 1000 have passed since the last send,
	// yet the next sample goes out and the interval then counts from 16.
	usbValueSetInterval(&v, 1000, 16);
	EXPECT_EQ(usbValueDue(&v, 16, 2.0), 1);
	EXPECT_EQ(usbValueDue(&v, 24, 3.0), 0);
}

TEST(UsbReportedValue, AResetStartsFromUnknownSoTheFirstSampleGoesOut) {
	UsbReportedValue v;
	usbValueReset(&v, 0, 10.0);
	ASSERT_EQ(usbValueDue(&v, 8, 1.0), 1);
	// A move of 0 is below the trigger of 10. After the reset below, the same sample at the same
	// clock is sent.
	EXPECT_EQ(usbValueDue(&v, 16, 1.0), 0);
	usbValueReset(&v, 0, 10.0);
	EXPECT_EQ(v.lastSent, USB_UNKNOWN_DOUBLE);
	EXPECT_EQ(usbValueDue(&v, 16, 1.0), 1);
}

} // namespace
