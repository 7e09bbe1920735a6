// The pressure sensor class: its constants and defaults, the limits of its two
// setters, the pressure event and a saturation making the pressure
// unknown until the next reading.
#include "class_fixture.h"
#include "peer_packets.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// Keeps the readings and the number of errors apart, so the test can wait for either one while
// both kinds of event arrive. Both fields are written under w.mu.
struct Seen {
	Waiter w;
	std::vector<double> values;
	int errors = 0;
};

void onPressure(KorvanePressureSensorHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

// Every error counts, whatever its code, so the expected number in the test below is a running
// total over all injected errors.
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->errors++;
	s->w.notify();
}

void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvanePressureSensor_setOnPressureChangeHandler(ch, onPressure, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, onError, ctx), EKORVANE_OK);
}

// Runs as one sequence on one channel: constants while nothing has been reported, then a first
// reading, a saturation, a new reading and an unrelated error. Later steps depend on the cache
// left by earlier ones.
TEST_F(ClassTest, PressureSensorConstantsDefaultsAndSaturation) {
	// Must outlive the channel, whose handlers keep its address; declaring it first ensures that.
	Seen seen;
	Attached a(214, 8101, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The largest trigger, 60, is the width of the pressure range from 50 to 110.
	struct DCase {
		KorvaneReturnCode (*get)(KorvanePressureSensorHandle, double *);
		double value;
		KorvaneReturnCode code;
	} doubles[] = {
	    {KorvanePressureSensor_getPressure, 1e300, EKORVANE_UNKNOWNVAL},
	    {KorvanePressureSensor_getMinPressure, 50, EKORVANE_OK},
	    {KorvanePressureSensor_getMaxPressure, 110, EKORVANE_OK},
	    {KorvanePressureSensor_getPressureChangeTrigger, 0, EKORVANE_OK},
	    {KorvanePressureSensor_getMinPressureChangeTrigger, 0, EKORVANE_OK},
	    {KorvanePressureSensor_getMaxPressureChangeTrigger, 60, EKORVANE_OK},
	};
	for (const DCase &c : doubles) {
		// -1 appears in no row, so an output that was not written cannot match.
		double d = -1;
		EXPECT_EQ(c.get(a.ch, &d), c.code);
		EXPECT_EQ(d, c.value);
	}
	struct UCase {
		KorvaneReturnCode (*get)(KorvanePressureSensorHandle, uint32_t *);
		uint32_t value;
	} ints[] = {
	    {KorvanePressureSensor_getDataInterval, 250},
	    {KorvanePressureSensor_getMinDataInterval, 100},
	    {KorvanePressureSensor_getMaxDataInterval, 60000},
	};
	for (const UCase &c : ints) {
		uint32_t u = 0;
		EXPECT_EQ(c.get(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.value);
	}
	// The defaults: the interval, then the trigger.
	std::vector<uint32_t> defaults;
	for (uint32_t t : class_test::sentTypes())
		if (t != BP_OPENRESET && t != BP_ENABLE)
			defaults.push_back(t);
	// Comparing whole lists also shows that nothing else was sent as a setting.
	EXPECT_EQ(defaults, (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER}));
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, 250);
	EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].number, 0);

	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PRESSURECHANGE, "%g", 95.5), EKORVANE_OK);
	// Exactly one value is expected, so an extra event raised at the attach would make the count
	// or the first value wrong.
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	EXPECT_EQ(seen.values[0], 95.5) << "no initial event for the unknown pressure";
	double d = 0;
	EXPECT_EQ(KorvanePressureSensor_getPressure(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 95.5);

	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.errors == 1; }));
	// The getter is read as soon as the handler has counted the error, without polling, so the
	// pressure has to become unknown before the handler runs. The pH sensor differs here: it keeps
	// its last value on saturation.
	EXPECT_EQ(KorvanePressureSensor_getPressure(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(d, 1e300);
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
	// 3.0 lies below the minimum pressure of 50 and is still taken over: the limits do not filter
	// what the device reports.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PRESSURECHANGE, "%g", 3.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 2; }));
	EXPECT_EQ(KorvanePressureSensor_getPressure(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 3.0);
	// Another error leaves a known pressure alone.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
	// The total is three: the saturation, the error sent while the pressure was unknown and this
	// one. Waiting for it makes sure the read below comes after the error was handled.
	ASSERT_TRUE(seen.w.until([&] { return seen.errors == 3; }));
	EXPECT_EQ(KorvanePressureSensor_getPressure(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 3.0);
}

TEST_F(ClassTest, PressureSensorSettersKeepToTheirLimits) {
	Attached a(214, 8201);
	ASSERT_NE(a.ch, nullptr);
	// The attach sends both packet types as defaults, so they are removed before counting.
	class_test::clearSent();
	// The flag selects the setter: true for the data interval, false for the change trigger.
	struct Case {
		bool interval;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {true, 99, EKORVANE_INVALIDARG},
	    {true, 100, EKORVANE_OK},
	    {true, 60000, EKORVANE_OK},
	    {true, 60001, EKORVANE_INVALIDARG},
	    {false, -0.001, EKORVANE_INVALIDARG},
	    {false, 0, EKORVANE_OK},
	    {false, 60, EKORVANE_OK},
	    {false, 60.5, EKORVANE_INVALIDARG},
	};
	size_t accepted = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.interval ? "interval " : "trigger ") << c.value);
		if (c.interval)
			EXPECT_EQ(KorvanePressureSensor_setDataInterval(a.ch, static_cast<uint32_t>(c.value)), c.code);
		else
			EXPECT_EQ(KorvanePressureSensor_setPressureChangeTrigger(a.ch, c.value), c.code);
		if (c.code == EKORVANE_OK)
			accepted++;
	}
	// Four rows are accepted: 100, 60000, 0 and 60. The trigger 0 equals the default already in
	// place, so the sum is right only if an unchanged value is sent as well.
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL).size() + class_test::sent(BP_SETCHANGETRIGGER).size(), accepted);
	uint32_t u = 0;
	double d = 0;
	// Each property ends with a refused row, 60001 and 60.5, so reading 60000 and 60 shows that
	// the refused values left the cache alone.
	EXPECT_EQ(KorvanePressureSensor_getDataInterval(a.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 60000u);
	EXPECT_EQ(KorvanePressureSensor_getPressureChangeTrigger(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 60);

	// Without a handler a pressure event updates the cache only.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PRESSURECHANGE, "%g", 101.25), EKORVANE_OK);
	// With no handler there is nothing to notify the test, so it polls until the reading appears.
	EXPECT_TRUE(class_test::eventually([&] {
		double p = 0;
		return KorvanePressureSensor_getPressure(a.ch, &p) == EKORVANE_OK && p == 101.25;
	}));
}

// Set packets from a peer: the accepted ones raise the property change with
// their names, refused and malformed ones raise nothing.
TEST_F(ClassTest, PressureSensorPacketsFromAPeerRaiseTheirPropertyNames) {
	Attached a(214, 8251);
	ASSERT_NE(a.ch, nullptr);
	// 60.5 is refused for its value and the interval for its format, since 1000 itself would be
	// valid. The pressure reading is accepted but is no property change, so no name is expected
	// for it.
	const class_test::PeerCase cases[] = {
	    {BP_SETCHANGETRIGGER, "%g", 5, EKORVANE_OK, "PressureChangeTrigger"},
	    {BP_SETDATAINTERVAL, "%u", 1000, EKORVANE_OK, "DataInterval"},
	    {BP_SETCHANGETRIGGER, "%g", 60.5, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETDATAINTERVAL, "%g", 1000, EKORVANE_INVALIDPACKET, nullptr},
	    {BP_PRESSURECHANGE, "%g", 90, EKORVANE_OK, nullptr},
	};
	class_test::expectPeerCases(a.ch, cases, sizeof cases / sizeof cases[0]);
}

} // namespace
