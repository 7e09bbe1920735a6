// The frequency counter class: per-uid limits, refusals and defaults, the
// frequency measured from pulse reports (first report, rounding, cut-off,
// time-out), the cache-only cut-off and reset, and the status.
#include <math.h>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Both events in one list, in the order they came: {0, frequency} and
// {1, counts, timeChange}.
void onFrequency(KorvaneFrequencyCounterHandle, void *ctx, double f) { static_cast<Calls *>(ctx)->add({0, f}); }

// Counts arrive as a 64-bit integer but the rows hold doubles. The small counts used here convert
// exactly, so rows can be compared with ==.
void onCount(KorvaneFrequencyCounterHandle, void *ctx, uint64_t counts, double timeChange) {
	static_cast<Calls *>(ctx)->add({1, double(counts), timeChange});
}

// Both handlers get the same ctx, so frequency and count rows land in one list and the order
// between the two events can be checked. Tests pass this to Attached as the installer.
void installBoth(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneFrequencyCounter_setOnFrequencyChangeHandler(ch, onFrequency, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneFrequencyCounter_setOnCountChangeHandler(ch, onCount, ctx), EKORVANE_OK);
}

// Delivers one pulse report: t is the length of the report in ms, n the pulses in it, and l the
// time of the last pulse, counted from the start of the report. The remainder t - l carries over
// into the next measurement. The format must stay "%g,%u,%g", because a signed count or a
// whole-number time is refused as an invalid packet.
int report(KorvaneChannel *ch, double t, uint32_t n, double l) {
	return deliver(ch, BP_FREQUENCYDATA, "%g,%u,%g", t, n, l);
}

// Starts at -1 so that a getter that wrote nothing can't pass for a frequency of 0. It expects
// EKORVANE_OK, so tests that want the unknown state call the getter directly.
double frequency(KorvaneChannel *ch) {
	double f = -1;
	EXPECT_EQ(KorvaneFrequencyCounter_getFrequency(ch, &f), EKORVANE_OK);
	return f;
}

uint64_t count(KorvaneChannel *ch) {
	uint64_t c = 0;
	EXPECT_EQ(KorvaneFrequencyCounter_getCount(ch, &c), EKORVANE_OK);
	return c;
}

// Gives the sum of the report lengths t, not of the pulse times: two reports of 256 ms give 512,
// wherever their last pulses were.
double elapsed(KorvaneChannel *ch) {
	double t = -1;
	EXPECT_EQ(KorvaneFrequencyCounter_getTimeElapsed(ch, &t), EKORVANE_OK);
	return t;
}

// A status value that no getter shows.
uint32_t precision(KorvaneChannel *ch) {
	// Reads the value by name out of a status packet, which the caller has to destroy. If no
	// packet came, the result is 0, a precision that no test expects, so the comparison fails as
	// well.
	BridgePacket *bp = nullptr;
	EXPECT_EQ(ch->getStatus(ch, &bp), EKORVANE_OK);
	const uint32_t p = bp != nullptr ? getBridgePacketUInt32ByName(bp, "frequencyPrecision") : 0;
	destroyBridgePacket(&bp);
	return p;
}

// Keeps just the five setting packets, in the order they were sent, so that other traffic doesn't
// disturb the comparison with the expected defaults.
std::vector<uint32_t> settingsSent() {
	std::vector<uint32_t> out;
	for (uint32_t t : class_test::sentTypes())
		if (t == BP_SETDATAINTERVAL || t == BP_SETENABLED || t == BP_SETFILTERTYPE || t == BP_SETINPUTMODE ||
		    t == BP_SETPOWERSUPPLY)
			out.push_back(t);
	return out;
}

// Runs the same checks on two channel definitions that complement each other: uid 97 takes enabled
// and filter type but refuses input mode and power supply, and uid 173 does the reverse.
TEST_F(ClassTest, FrequencyCounterLimitsRefusalsAndDefaultsPerChannelDefinition) {
	struct Uid {
		uint32_t uid;
		uint32_t interval, minInterval;
		bool usb;
		std::vector<uint32_t> defaults;
	} uids[] = {
	    {97, 256, 32, true, {BP_SETDATAINTERVAL, BP_SETFILTERTYPE, BP_SETENABLED}},
	    {173, 250, 20, false, {BP_SETDATAINTERVAL, BP_SETPOWERSUPPLY, BP_SETINPUTMODE}},
	};
	int serial = 9700;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Has to come before the attach, since the attach itself sends the defaults. Without it
		// the second uid would also see the packets of the first.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		EXPECT_EQ(settingsSent(), c.defaults);

		uint32_t u = 0;
		double d = -1;
		int enabled = -1;
		// 0 is not an accepted filter type (a peer sending it gets EKORVANE_INVALIDARG), so
		// reading FILTER_TYPE_LOGIC_LEVEL below shows that the getter wrote the value.
		Korvane_FilterType filter = static_cast<Korvane_FilterType>(0);
		EXPECT_EQ(KorvaneFrequencyCounter_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneFrequencyCounter_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneFrequencyCounter_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 60000u);
		// The enabled and filter getters answer on both uids, even on 173, where the matching
		// setters are unsupported.
		EXPECT_EQ(KorvaneFrequencyCounter_getEnabled(a.ch, &enabled), EKORVANE_OK);
		EXPECT_EQ(enabled, 1);
		EXPECT_EQ(KorvaneFrequencyCounter_getFilterType(a.ch, &filter), EKORVANE_OK);
		EXPECT_EQ(filter, FILTER_TYPE_LOGIC_LEVEL);
		EXPECT_EQ(frequency(a.ch), 0);
		EXPECT_EQ(KorvaneFrequencyCounter_getMaxFrequency(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 1000000);
		EXPECT_EQ(KorvaneFrequencyCounter_getFrequencyCutoff(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 1);
		EXPECT_EQ(KorvaneFrequencyCounter_getMinFrequencyCutoff(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0.01);
		EXPECT_EQ(KorvaneFrequencyCounter_getMaxFrequencyCutoff(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 10);
		EXPECT_EQ(count(a.ch), 0u);
		EXPECT_EQ(elapsed(a.ch), 0);
		// The precision is 1 until a cut-off is set. Setting the cut-off to 1, the value it
		// already has, raises it to 2.
		EXPECT_EQ(precision(a.ch), 1u);
		Korvane_InputMode mode = static_cast<Korvane_InputMode>(0);
		Korvane_PowerSupply supply = static_cast<Korvane_PowerSupply>(0);
		EXPECT_EQ(KorvaneFrequencyCounter_getInputMode(a.ch, &mode), c.usb ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		// A refused getter leaves the caller's variable alone, so on uid 97 the mode is still the
		// 0 it started with.
		EXPECT_EQ(mode, c.usb ? static_cast<Korvane_InputMode>(0) : INPUT_MODE_NPN);
		EXPECT_EQ(KorvaneFrequencyCounter_getPowerSupply(a.ch, &supply), c.usb ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		EXPECT_EQ(supply, c.usb ? static_cast<Korvane_PowerSupply>(0) : POWER_SUPPLY_12V);

		const KorvaneReturnCode usbOnly = c.usb ? EKORVANE_OK : EKORVANE_UNSUPPORTED;
		const KorvaneReturnCode hubOnly = c.usb ? EKORVANE_UNSUPPORTED : EKORVANE_OK;
		// The setters run while this table is being initialized, from top to bottom, so the
		// channel has been through all of them before the first result is compared. The order
		// matters: the refused filter 3 follows the accepted zero crossing, and the getter after
		// the loop shows that the refusal didn't undo it. An out-of-range value on a channel
		// without the property gives EKORVANE_UNSUPPORTED, so support is decided before the range.
		struct Set {
			const char *what;
			KorvaneReturnCode got, want;
		} sets[] = {
		    {"enabled 2", KorvaneFrequencyCounter_setEnabled(a.ch, 2),
		        c.usb ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED},
		    {"enabled 1", KorvaneFrequencyCounter_setEnabled(a.ch, 1), usbOnly},
		    {"filter zero crossing", KorvaneFrequencyCounter_setFilterType(a.ch, FILTER_TYPE_ZERO_CROSSING), usbOnly},
		    {"filter 3", KorvaneFrequencyCounter_setFilterType(a.ch, static_cast<Korvane_FilterType>(3)),
		        c.usb ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED},
		    {"input PNP", KorvaneFrequencyCounter_setInputMode(a.ch, INPUT_MODE_PNP), hubOnly},
		    {"input 3", KorvaneFrequencyCounter_setInputMode(a.ch, static_cast<Korvane_InputMode>(3)),
		        c.usb ? EKORVANE_UNSUPPORTED : EKORVANE_INVALIDARG},
		    {"supply 24V", KorvaneFrequencyCounter_setPowerSupply(a.ch, POWER_SUPPLY_24V), hubOnly},
		    {"supply 4", KorvaneFrequencyCounter_setPowerSupply(a.ch, static_cast<Korvane_PowerSupply>(4)),
		        c.usb ? EKORVANE_UNSUPPORTED : EKORVANE_INVALIDARG},
		    {"interval min-1", KorvaneFrequencyCounter_setDataInterval(a.ch, c.minInterval - 1), EKORVANE_INVALIDARG},
		    {"interval max", KorvaneFrequencyCounter_setDataInterval(a.ch, 60000), EKORVANE_OK},
		    {"interval max+1", KorvaneFrequencyCounter_setDataInterval(a.ch, 60001), EKORVANE_INVALIDARG},
		};
		for (const Set &s : sets)
			EXPECT_EQ(s.got, s.want) << s.what;
		EXPECT_EQ(KorvaneFrequencyCounter_getFilterType(a.ch, &filter), EKORVANE_OK);
		// On uid 173 the filter setter was refused, so the default is still there.
		EXPECT_EQ(filter, c.usb ? FILTER_TYPE_ZERO_CROSSING : FILTER_TYPE_LOGIC_LEVEL);
		if (!c.usb) {
			EXPECT_EQ(KorvaneFrequencyCounter_getPowerSupply(a.ch, &supply), EKORVANE_OK);
			EXPECT_EQ(supply, POWER_SUPPLY_24V);
			EXPECT_EQ(KorvaneFrequencyCounter_getInputMode(a.ch, &mode), EKORVANE_OK);
			EXPECT_EQ(mode, INPUT_MODE_PNP);
		}
		// The count and frequency events are not the class's to take.
		EXPECT_EQ(deliver(a.ch, BP_COUNTCHANGE, "%u,%g", 1u, 1.0), EKORVANE_UNSUPPORTED);
		EXPECT_EQ(deliver(a.ch, BP_FREQUENCYCHANGE, "%g", 1.0), EKORVANE_UNSUPPORTED);
	}
}

// The two reports of a measurement, from attach on, with and without the
// cut-off set to 1 Hz first (one decimal place, then two).
TEST_F(ClassTest, FrequencyCounterMeasuresBetweenLastPulses) {
	// Both cases get the same reports: 10 pulses over 306 ms is 32.6797... Hz, which rounds to
	// 32.7 with one decimal and to 32.68 with two.
	struct Case {
		bool setCutoff;
		double frequency;
	} cases[] = {{false, 32.7}, {true, 32.68}};
	int serial = 9800;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "cut-off set " << c.setCutoff);
		Calls calls;
		// Each case needs a fresh channel, because the first report after an attach is handled
		// differently from later ones.
		Attached a(97, serial++, nullptr, installBoth, &calls);
		ASSERT_NE(a.ch, nullptr);
		if (c.setCutoff) {
			ASSERT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(a.ch, 1), EKORVANE_OK);
		}
		// The first pulses since attach: only a count, over the last-pulse time.
		ASSERT_EQ(report(a.ch, 256, 5, 200), EKORVANE_OK);
		// A single row: with no earlier pulse there is no interval to measure, so no frequency
		// event is raised and the frequency stays 0.
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls.row(0), (std::vector<double>{1, 5, 200}));
		EXPECT_EQ(count(a.ch), 5u);
		// The elapsed time takes the full 256 ms of the report, while the count event above
		// carried the 200 ms up to the last pulse.
		EXPECT_EQ(elapsed(a.ch), 256);
		EXPECT_EQ(frequency(a.ch), 0);
		// 56 ms after the last pulse, then 250 more: 10 pulses over 306 ms.
		ASSERT_EQ(report(a.ch, 256, 10, 250), EKORVANE_OK);
		// A report that can be measured raises two events, the frequency first and then the count.
		ASSERT_EQ(calls.size(), 3u);
		EXPECT_EQ(calls.row(1), (std::vector<double>{0, c.frequency}));
		// The time change is the span between last pulses: 256 - 200 = 56 ms left from the first
		// report plus 250 ms in this one.
		EXPECT_EQ(calls.row(2), (std::vector<double>{1, 10, 306}));
		EXPECT_EQ(frequency(a.ch), c.frequency);
		EXPECT_EQ(count(a.ch), 15u);
		EXPECT_EQ(elapsed(a.ch), 512);
		// The same frequency again is reported again: 6 + 300 ms.
		ASSERT_EQ(report(a.ch, 306, 10, 300), EKORVANE_OK);
		// The second report ended 6 ms after its last pulse (256 - 250), so this span is again 306
		// ms and the result the same. Both events are still raised, which takes the list from 3
		// rows to 5.
		ASSERT_EQ(calls.size(), 5u);
		EXPECT_EQ(calls.row(3), (std::vector<double>{0, c.frequency}));
	}
}

TEST_F(ClassTest, FrequencyCounterTimesOutAndDropsToZeroOnce) {
	// The time-out is 1000 / cut-off with the fraction dropped: 0.3 Hz gives 3333.3, so 3333 ms. A
	// smaller cut-off also asks for more decimals, hence precision 3 for 0.3 against 2 for 1 and
	// 10.
	struct Case {
		double cutoff;
		double timeout; // 1000 / cut-off, whole ms
		uint32_t precision;
	} cases[] = {{1, 1000, 2}, {0.3, 3333, 3}, {10, 100, 2}};
	int serial = 9900;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "cut-off " << c.cutoff);
		Calls calls;
		Attached a(97, serial++, nullptr, installBoth, &calls);
		ASSERT_NE(a.ch, nullptr);
		ASSERT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(a.ch, c.cutoff), EKORVANE_OK);
		EXPECT_EQ(precision(a.ch), c.precision);
		// Reports without pulses before the first pulse change nothing.
		ASSERT_EQ(report(a.ch, 5000, 0, 0), EKORVANE_OK);
		// 20 pulses per second, each report ending on its last pulse.
		ASSERT_EQ(report(a.ch, 1000, 20, 1000), EKORVANE_OK);
		// The first of the two reports gives just a count. This one has nothing left over from it
		// (1000 - 1000 = 0), so it measures 20 pulses over 1000 ms, which is 20 Hz.
		ASSERT_EQ(report(a.ch, 1000, 20, 1000), EKORVANE_OK);
		ASSERT_EQ(frequency(a.ch), 20);
		const size_t before = calls.size();
		// Up to the time-out the frequency stays.
		ASSERT_EQ(report(a.ch, c.timeout - 1, 0, 0), EKORVANE_OK);
		// Brings the time without pulses to exactly the time-out, for example 999 + 1 = 1000 ms.
		// The limit has to be exceeded, not just reached, so the frequency is still 20.
		ASSERT_EQ(report(a.ch, 1, 0, 0), EKORVANE_OK);
		EXPECT_EQ(calls.size(), before) << "a report without pulses raises no count";
		EXPECT_EQ(frequency(a.ch), 20);
		// Past it: one drop to 0, then nothing.
		ASSERT_EQ(report(a.ch, 1, 0, 0), EKORVANE_OK);
		// One ms past the limit, 1001 ms for a cut-off of 1 Hz, adds one row. It is a frequency
		// row, as a report without pulses raises no count.
		ASSERT_EQ(calls.size(), before + 1);
		EXPECT_EQ(calls.row(before), (std::vector<double>{0, 0}));
		EXPECT_EQ(frequency(a.ch), 0);
		ASSERT_EQ(report(a.ch, 5000, 0, 0), EKORVANE_OK);
		EXPECT_EQ(calls.size(), before + 1);
		// A frequency below the cut-off while it is 0 raises only the count.
		ASSERT_EQ(report(a.ch, 1000, 0, 0), EKORVANE_OK);
		// The pulse comes at the very start of this report. For the 1 Hz case that is 1001 + 5000
		// + 1000 = 7001 ms after the last one, about 0.14 Hz and well below the cut-off. The
		// 100000 ms after it exceed the time-out too, but the frequency is already 0, so there is
		// nothing to drop.
		ASSERT_EQ(report(a.ch, 100000, 1, 0), EKORVANE_OK);
		ASSERT_EQ(calls.size(), before + 2);
		EXPECT_EQ(calls.row(before + 1)[0], 1);
		EXPECT_EQ(frequency(a.ch), 0);
	}
}

TEST_F(ClassTest, FrequencyCounterCutoffAndResetActOnTheCacheOnly) {
	Calls calls;
	Attached a(97, 10001, nullptr, installBoth, &calls);
	ASSERT_NE(a.ch, nullptr);
	// Forgets the defaults sent by the attach, so that the check for no sent packets further down
	// covers the calls made from here on.
	class_test::clearSent();
	// The accepted rows show how the precision follows the cut-off: 2 decimals for 1 and 10, 3 for
	// 0.1 and 0.5, 4 for 0.01 and 0.05. A refused row repeats the precision of the row before it.
	// NAN has a row of its own because it compares false with both limits, so a plain
	// below-minimum or above-maximum test would let it through.
	struct Cutoff {
		double value;
		KorvaneReturnCode code;
		uint32_t precision; // after the call
	} cutoffs[] = {
	    {0.005, EKORVANE_INVALIDARG, 1},
	    {10, EKORVANE_OK, 2},
	    {0.5, EKORVANE_OK, 3},
	    {0.05, EKORVANE_OK, 4},
	    {0.01, EKORVANE_OK, 4},
	    {0.1, EKORVANE_OK, 3},
	    {10.5, EKORVANE_INVALIDARG, 3},
	    {NAN, EKORVANE_INVALIDARG, 3},
	    {1, EKORVANE_OK, 2},
	};
	// Starts at the default of 1 because the first row is refused and must read that value back.
	// From then on it moves with accepted values alone.
	double last = 1;
	for (const Cutoff &c : cutoffs) {
		SCOPED_TRACE(testing::Message() << "cut-off " << c.value);
		EXPECT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(a.ch, c.value), c.code);
		if (c.code == EKORVANE_OK)
			last = c.value;
		double d = -1;
		EXPECT_EQ(KorvaneFrequencyCounter_getFrequencyCutoff(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, last);
		EXPECT_EQ(precision(a.ch), c.precision);
	}

	// The table ended on a cut-off of 1, so the precision is 2 and 10 pulses over 306 ms read as
	// 32.68.
	ASSERT_EQ(report(a.ch, 256, 5, 200), EKORVANE_OK);
	ASSERT_EQ(report(a.ch, 256, 10, 250), EKORVANE_OK);
	ASSERT_EQ(frequency(a.ch), 32.68);
	ASSERT_EQ(KorvaneFrequencyCounter_reset(a.ch), EKORVANE_OK);
	EXPECT_EQ(count(a.ch), 0u);
	EXPECT_EQ(elapsed(a.ch), 0);
	double f = 0;
	// After a reset the frequency is unknown rather than 0, so the getter is called directly
	// instead of through frequency().
	EXPECT_EQ(KorvaneFrequencyCounter_getFrequency(a.ch, &f), EKORVANE_UNKNOWNVAL);
	const size_t before = calls.size();
	// The time since the last pulse was kept: 6 + 250 ms.
	ASSERT_EQ(report(a.ch, 256, 8, 250), EKORVANE_OK);
	// Had the reset forgotten the last pulse, this report would count as the first one and raise a
	// count event alone. Instead it measures 8 pulses over 256 ms, 31.25 Hz. The count restarts
	// from the reset, so it reads 8 and not 23.
	ASSERT_EQ(calls.size(), before + 2);
	EXPECT_EQ(calls.row(before), (std::vector<double>{0, 31.25}));
	EXPECT_EQ(calls.row(before + 1), (std::vector<double>{1, 8, 256}));
	EXPECT_EQ(count(a.ch), 8u);
	EXPECT_TRUE(class_test::sentTypes().empty()) << "the cut-off and reset send nothing";

	// Their checks are not logged.
	KorvaneFrequencyCounterHandle detached = nullptr;
	// A handle of another class. The compiler accepts it where a frequency counter is expected, so
	// the class has to be checked at run time.
	KorvaneHumiditySensorHandle other = nullptr;
	ASSERT_EQ(KorvaneFrequencyCounter_create(&detached), EKORVANE_OK);
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	{
		LogFile log;
		// Taken before the refused calls. The number of lines must be the same after them.
		const size_t lines = log.count();
		EXPECT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(nullptr, 1), EKORVANE_FAULT);
		EXPECT_EQ(KorvaneFrequencyCounter_reset(nullptr), EKORVANE_FAULT);
		// This sensor isn't attached either, yet the answer is EKORVANE_WRONGDEVICE: the class of
		// the handle is checked before its attachment.
		EXPECT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(other, 1), EKORVANE_WRONGDEVICE);
		EXPECT_EQ(KorvaneFrequencyCounter_reset(other), EKORVANE_WRONGDEVICE);
		EXPECT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(detached, 1), EKORVANE_NOTATTACHED);
		EXPECT_EQ(KorvaneFrequencyCounter_reset(detached), EKORVANE_NOTATTACHED);
		EXPECT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(a.ch, 100), EKORVANE_INVALIDARG);
		EXPECT_EQ(log.count(), lines);
	}
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
	EXPECT_EQ(KorvaneFrequencyCounter_delete(&detached), EKORVANE_OK);
}

// Uses uid 97 because uid 173 doesn't support setting enabled. The frequency may become unknown
// only once the device has accepted the disable, so the refused attempts come first and each must
// leave 20 Hz in place.
TEST_F(ClassTest, FrequencyCounterDisablingMakesTheFrequencyUnknown) {
	Attached a(97, 10101);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_EQ(report(a.ch, 1000, 20, 1000), EKORVANE_OK);
	ASSERT_EQ(report(a.ch, 1000, 20, 1000), EKORVANE_OK);
	ASSERT_EQ(frequency(a.ch), 20);
	EXPECT_EQ(KorvaneFrequencyCounter_setEnabled(a.ch, 2), EKORVANE_INVALIDARG);
	EXPECT_EQ(frequency(a.ch), 20);
	// Makes the fake device answer this packet with an I/O error, which the setter hands back to
	// its caller.
	a.dev->setResult(BP_SETENABLED, EKORVANE_IO);
	EXPECT_EQ(KorvaneFrequencyCounter_setEnabled(a.ch, 0), EKORVANE_IO);
	EXPECT_EQ(frequency(a.ch), 20) << "a refused disable keeps the frequency";
	a.dev->setResult(BP_SETENABLED, EKORVANE_OK);
	// Enabling a channel that is already enabled must not clear the frequency.
	EXPECT_EQ(KorvaneFrequencyCounter_setEnabled(a.ch, 1), EKORVANE_OK);
	EXPECT_EQ(frequency(a.ch), 20);
	EXPECT_EQ(KorvaneFrequencyCounter_setEnabled(a.ch, 0), EKORVANE_OK);
	double f = 0;
	EXPECT_EQ(KorvaneFrequencyCounter_getFrequency(a.ch, &f), EKORVANE_UNKNOWNVAL);
	// The next measurement sets it again.
	ASSERT_EQ(report(a.ch, 1000, 10, 1000), EKORVANE_OK);
	// One report is enough to measure again, 10 pulses over 1000 ms, so disabling kept the time of
	// the last pulse.
	EXPECT_EQ(frequency(a.ch), 10);
}

TEST_F(ClassTest, FrequencyCounterRefusesMalformedAndUnmeasurableReports) {
	Calls calls;
	Attached a(173, 10201, nullptr, installBoth, &calls);
	ASSERT_NE(a.ch, nullptr);
	// The deliveries run while the table is being built, so the checks after the loop see the
	// effect of all three together.
	struct Bad {
		const char *what;
		int res;
	} bad[] = {
	    {"two entries", deliver(a.ch, BP_FREQUENCYDATA, "%g,%u", 256.0, 5u)},
	    {"signed count", deliver(a.ch, BP_FREQUENCYDATA, "%g,%d,%g", 256.0, 5, 200.0)},
	    {"whole time", deliver(a.ch, BP_FREQUENCYDATA, "%u,%u,%g", 256u, 5u, 200.0)},
	};
	for (const Bad &b : bad)
		EXPECT_EQ(b.res, EKORVANE_INVALIDPACKET) << b.what;
	// A refused report must not be applied in part: a leading time that was readable mustn't reach
	// the elapsed time, nor a readable count the total.
	EXPECT_EQ(calls.size(), 0u);
	EXPECT_EQ(count(a.ch), 0u);
	EXPECT_EQ(elapsed(a.ch), 0);

	// Pulses over no time measure nothing: the frequency stays, the count
	// is still reported.
	ASSERT_EQ(report(a.ch, 1000, 20, 1000), EKORVANE_OK);
	ASSERT_EQ(report(a.ch, 1000, 20, 1000), EKORVANE_OK);
	ASSERT_EQ(frequency(a.ch), 20);
	const size_t before = calls.size();
	// The report before ended on its last pulse and this one puts its last pulse at 0, so the span
	// is 0 + 0 ms and there is nothing to divide by.
	ASSERT_EQ(report(a.ch, 256, 3, 0), EKORVANE_OK);
	ASSERT_EQ(calls.size(), before + 1);
	EXPECT_EQ(calls.row(before), (std::vector<double>{1, 3, 0}));
	EXPECT_EQ(frequency(a.ch), 20);
	// 20 + 20 + 3: pulses that can't be measured still count.
	EXPECT_EQ(count(a.ch), 43u);
}

// Reports and resets on two threads: each report adds 1 ms and 1 pulse
// together, and a reset clears both together, so they stay equal.  A reset
// that met half a report would part them.
TEST_F(ClassTest, FrequencyCounterResetNeverMeetsHalfAReport) {
	Attached a(97, 10301);
	ASSERT_NE(a.ch, nullptr);
	constexpr int kRounds = 2000;
	std::thread reports([&] {
		for (int i = 0; i < kRounds; i++)
			EXPECT_EQ(report(a.ch, 1, 1, 1), EKORVANE_OK);
	});
	for (int i = 0; i < kRounds; i++)
		ASSERT_EQ(KorvaneFrequencyCounter_reset(a.ch), EKORVANE_OK);
	// The join has to come before the two getters, otherwise a report could land between them and
	// make the values differ.
	reports.join();
	// How much is left after the last reset depends on the timing of the threads, so equality is
	// the one thing that can be checked. Sums of 1 are exact in a double.
	EXPECT_EQ(double(count(a.ch)), elapsed(a.ch));
}

// The sender and the receiver have different channel definitions on purpose, to show which values
// travel with the status and which answers stay with the receiver.
TEST_F(ClassTest, FrequencyCounterStatusCopiesTheBookkeeping) {
	Attached a(173, 10401);
	Attached b(97, 10402);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// Moves cut-off and precision away from their defaults of 1 and 1, so that finding 0.05 and 4
	// on the receiver proves they were copied.
	ASSERT_EQ(KorvaneFrequencyCounter_setFrequencyCutoff(a.ch, 0.05), EKORVANE_OK);
	ASSERT_EQ(report(a.ch, 256, 5, 200), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	EXPECT_EQ(count(b.ch), 5u);
	EXPECT_EQ(elapsed(b.ch), 256);
	EXPECT_EQ(precision(b.ch), 4u);
	double d = 0;
	EXPECT_EQ(KorvaneFrequencyCounter_getFrequencyCutoff(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 0.05);
	Korvane_PowerSupply supply = static_cast<Korvane_PowerSupply>(0);
	EXPECT_EQ(KorvaneFrequencyCounter_getPowerSupply(b.ch, &supply), EKORVANE_UNSUPPORTED)
	    << "the refusal follows the receiver's channel definition";
	// The time since the last pulse came along: the next report measures.
	ASSERT_EQ(report(b.ch, 256, 10, 250), EKORVANE_OK);
	// 56 ms came over with the status, so the span is 306 ms, and the copied precision of 4 rounds
	// 32.67973... to 32.6797.
	EXPECT_EQ(frequency(b.ch), 32.6797);

	// Version 1 stands for a peer with a status layout this class doesn't accept. The log line
	// names the received version and the expected 2.
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	{
		LogFile log;
		EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
		EXPECT_NE(log.find("bad version 1 != 2"), "");
	}
	destroyBridgePacket(&bp);
	// The sender still has 5 pulses and the receiver 5 + 10, so applying the refused status would
	// have shown as 5.
	EXPECT_EQ(count(b.ch), 15u) << "the refused status changed nothing";
}

TEST_F(ClassTest, FrequencyCounterSettingsFromAPeerRaiseTheirPropertyNames) {
	Attached usb(97, 10501);
	Attached hub(173, 10502);
	ASSERT_NE(usb.ch, nullptr);
	ASSERT_NE(hub.ch, nullptr);
	// Accepted settings name the property that is raised, refused ones have nullptr. 32 is the
	// smallest data interval this uid accepts.
	const class_test::PeerCase usbCases[] = {
	    {BP_SETENABLED, "%d", 1, EKORVANE_OK, "Enabled"},
	    {BP_SETDATAINTERVAL, "%u", 32, EKORVANE_OK, "DataInterval"},
	    {BP_SETFILTERTYPE, "%d", 1, EKORVANE_OK, "FilterType"},
	    {BP_SETFILTERTYPE, "%d", 0, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETINPUTMODE, "%d", 1, EKORVANE_UNSUPPORTED, nullptr},
	};
	class_test::expectPeerCases(usb.ch, usbCases, sizeof usbCases / sizeof usbCases[0]);
	// The mirror of the USB table: input mode and power supply are accepted here, and enabled,
	// which is fine on uid 97, is unsupported.
	const class_test::PeerCase hubCases[] = {
	    {BP_SETINPUTMODE, "%d", 2, EKORVANE_OK, "InputMode"},
	    {BP_SETPOWERSUPPLY, "%d", 1, EKORVANE_OK, "PowerSupply"},
	    {BP_SETPOWERSUPPLY, "%d", 4, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETENABLED, "%d", 1, EKORVANE_UNSUPPORTED, nullptr},
	};
	class_test::expectPeerCases(hub.ch, hubCases, sizeof hubCases / sizeof hubCases[0]);
}

} // namespace
