// The light and pressure sensor classes: one cached reading with its limits,
// a data interval and a change trigger. For each: its constants and
// defaults, the limits of its two setters, the reading's event, a
// saturation making the reading unknown until the next one, and set packets
// from a peer raising their property names.
#include "class_fixture.h"
#include "peer_packets.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

using GetDouble = KorvaneReturnCode (*)(KorvaneChannelHandle, double *);
using GetUInt = KorvaneReturnCode (*)(KorvaneChannelHandle, uint32_t *);
using ReadingHandler = void (*)(KorvaneChannelHandle, void *, double);

// What a class gives and what its uid holds.
struct Sensor {
	const char *name;
	uint32_t uid;
	int serial; // three serial numbers from here on are used
	uint32_t eventPacket;
	const char *triggerProperty;
	// The rows store these without a cast, so the functions of both classes must have exactly
	// these signatures. That is what lets one test body run for light and pressure.
	GetDouble getValue, getMin, getMax, getTrigger, getMinTrigger, getMaxTrigger;
	GetUInt getInterval, getMinInterval, getMaxInterval;
	KorvaneReturnCode (*setInterval)(KorvaneChannelHandle, uint32_t);
	KorvaneReturnCode (*setTrigger)(KorvaneChannelHandle, double);
	KorvaneReturnCode (*setHandler)(KorvaneChannelHandle, ReadingHandler, void *);
	// The largest trigger need not equal max: pressure runs from 50 to 110 and has a maxTrigger of
	// 60, while for light both are 131072.
	double min, max, maxTrigger;
	// The interval in force after the attach. It differs from minInterval in both rows (250
	// against 125 and 100), so the tests can tell which of the two was sent.
	uint32_t interval, minInterval;
	double reading;      // a reading inside the limits
	double belowTrigger; // a trigger just below 0
	double aboveTrigger; // a trigger just above the maximum
};

const Sensor kSensors[] = {
    {"light", 207, 7901, BP_ILLUMINANCECHANGE, "IlluminanceChangeTrigger", KorvaneLightSensor_getIlluminance,
        KorvaneLightSensor_getMinIlluminance, KorvaneLightSensor_getMaxIlluminance,
        KorvaneLightSensor_getIlluminanceChangeTrigger, KorvaneLightSensor_getMinIlluminanceChangeTrigger,
        KorvaneLightSensor_getMaxIlluminanceChangeTrigger, KorvaneLightSensor_getDataInterval,
        KorvaneLightSensor_getMinDataInterval, KorvaneLightSensor_getMaxDataInterval,
        KorvaneLightSensor_setDataInterval, KorvaneLightSensor_setIlluminanceChangeTrigger,
        KorvaneLightSensor_setOnIlluminanceChangeHandler, 0, 131072, 131072, 250, 125, 512.25, -0.5, 131072.5},
    {"pressure", 214, 8101, BP_PRESSURECHANGE, "PressureChangeTrigger", KorvanePressureSensor_getPressure,
        KorvanePressureSensor_getMinPressure, KorvanePressureSensor_getMaxPressure,
        KorvanePressureSensor_getPressureChangeTrigger, KorvanePressureSensor_getMinPressureChangeTrigger,
        KorvanePressureSensor_getMaxPressureChangeTrigger, KorvanePressureSensor_getDataInterval,
        KorvanePressureSensor_getMinDataInterval, KorvanePressureSensor_getMaxDataInterval,
        KorvanePressureSensor_setDataInterval, KorvanePressureSensor_setPressureChangeTrigger,
        KorvanePressureSensor_setOnPressureChangeHandler, 50, 110, 60, 250, 100, 95.5, -0.001, 60.5},
};

// Filled by the two callbacks and read by the test, with w.mu as the lock. It is the handlers'
// context, so it has to outlive the channel they are installed on.
struct Seen {
	Waiter w;
	std::vector<double> values;
	int errors = 0;
};

void onReading(KorvaneChannelHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	// Held over the push and the notify, so a waiter that wakes up finds the new value in the
	// vector.
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

// Counts errors whatever their code, so a test waits for a running total and not for a particular
// error.
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->errors++;
	s->w.notify();
}

// The install callback has no parameter for the sensor, so it travels through this global. It must
// be set before Attached is constructed; otherwise installHandlers would dereference null or use
// the previous sensor.
const Sensor *installing = nullptr; // the sensor whose channel the fixture attaches

void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(installing->setHandler(ch, onReading, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, onError, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, SingleValueSensorsConstantsDefaultsAndSaturation) {
	for (const Sensor &s : kSensors) {
		SCOPED_TRACE(s.name);
		// Declared before the channel and so destroyed after it, as locals go in reverse order: a
		// callback during the teardown still finds a live context.
		Seen seen;
		installing = &s;
		// Cleared before the attach because the packets the attach sends are checked below. The
		// setter test clears afterwards for the opposite reason.
		class_test::clearSent();
		Attached a(s.uid, s.serial, nullptr, installHandlers, &seen);
		ASSERT_NE(a.ch, nullptr);
		// The reading is the entry that differs: nothing has been received yet, so its getter
		// returns EKORVANE_UNKNOWNVAL and still writes, with 1e300 as the unknown value.
		const struct {
			GetDouble get;
			double value;
			KorvaneReturnCode code;
		} doubles[] = {
		    {s.getValue, 1e300, EKORVANE_UNKNOWNVAL},
		    {s.getMin, s.min, EKORVANE_OK},
		    {s.getMax, s.max, EKORVANE_OK},
		    {s.getTrigger, 0, EKORVANE_OK},
		    {s.getMinTrigger, 0, EKORVANE_OK},
		    {s.getMaxTrigger, s.maxTrigger, EKORVANE_OK},
		};
		for (const auto &c : doubles) {
			// No expected value is -1, so a getter that leaves its output untouched is noticed
			// even if its code is right.
			double d = -1;
			EXPECT_EQ(c.get(a.ch, &d), c.code);
			EXPECT_EQ(d, c.value);
		}
		const struct {
			GetUInt get;
			uint32_t value;
		} ints[] = {{s.getInterval, s.interval}, {s.getMinInterval, s.minInterval}, {s.getMaxInterval, 60000}};
		for (const auto &c : ints) {
			uint32_t u = 0;
			EXPECT_EQ(c.get(a.ch, &u), EKORVANE_OK);
			EXPECT_EQ(u, c.value);
		}
		// The defaults: the interval of the attach (not its minimum), then
		// the trigger.
		std::vector<uint32_t> defaults;
		// With the open and enable packets left out, the rest is compared as a whole, so an extra
		// packet or another order fails as well as a missing one.
		for (uint32_t t : class_test::sentTypes())
			if (t != BP_OPENRESET && t != BP_ENABLE)
				defaults.push_back(t);
		EXPECT_EQ(defaults, (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER}));
		EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, s.interval);
		EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].number, 0);

		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, s.eventPacket, "%g", s.reading), EKORVANE_OK);
		ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
		EXPECT_EQ(seen.values[0], s.reading) << "no initial event for the unknown reading";
		double d = 0;
		EXPECT_EQ(s.getValue(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, s.reading);

		ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
		ASSERT_TRUE(seen.w.until([&] { return seen.errors == 1; }));
		// d still holds the earlier reading, so finding 1e300 in it shows that the getter
		// overwrote it.
		EXPECT_EQ(s.getValue(a.ch, &d), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(d, 1e300);
		// Sent while the reading is unknown; the next reading must become known in spite of it. It
		// is the second error, which is why the wait further down is for 3.
		ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
		// 3.0 lies below the pressure sensor's minimum of 50 and is cached all the same: the
		// limits are not applied to incoming readings.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, s.eventPacket, "%g", 3.0), EKORVANE_OK);
		ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 2; }));
		EXPECT_EQ(s.getValue(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 3.0);
		// Another error leaves a known reading alone.
		ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
		// Without this wait the getter could run before the error was handled, and the check would
		// prove nothing.
		ASSERT_TRUE(seen.w.until([&] { return seen.errors == 3; }));
		EXPECT_EQ(s.getValue(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 3.0);
	}
}

TEST_F(ClassTest, SingleValueSensorSettersKeepToTheirLimits) {
	for (const Sensor &s : kSensors) {
		SCOPED_TRACE(s.name);
		Attached a(s.uid, s.serial + 1);
		ASSERT_NE(a.ch, nullptr);
		class_test::clearSent();
		// Values on both sides of each limit; minInterval - 1.0 is 124 for light and 99 for
		// pressure. The value above the maximum comes after the maximum itself, so the getters at
		// the end also show that a refused value does not replace the stored one.
		const struct {
			bool interval;
			double value;
			KorvaneReturnCode code;
		} cases[] = {
		    {true, s.minInterval - 1.0, EKORVANE_INVALIDARG},
		    {true, static_cast<double>(s.minInterval), EKORVANE_OK},
		    {true, 60000, EKORVANE_OK},
		    {true, 60001, EKORVANE_INVALIDARG},
		    {false, s.belowTrigger, EKORVANE_INVALIDARG},
		    {false, 0, EKORVANE_OK},
		    {false, s.maxTrigger, EKORVANE_OK},
		    {false, s.aboveTrigger, EKORVANE_INVALIDARG},
		};
		size_t accepted = 0;
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << (c.interval ? "interval " : "trigger ") << c.value);
			if (c.interval)
				EXPECT_EQ(s.setInterval(a.ch, static_cast<uint32_t>(c.value)), c.code);
			else
				EXPECT_EQ(s.setTrigger(a.ch, c.value), c.code);
			if (c.code == EKORVANE_OK)
				accepted++;
		}
		// Four of the eight cases are accepted, and together they must have sent four packets. A
		// refused value that reached the device would make the sum too large.
		EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL).size() + class_test::sent(BP_SETCHANGETRIGGER).size(), accepted);
		uint32_t u = 0;
		double d = 0;
		EXPECT_EQ(s.getInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 60000u);
		EXPECT_EQ(s.getTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, s.maxTrigger);

		// Without a handler a reading updates the cache only.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, s.eventPacket, "%g", s.reading + 1), EKORVANE_OK);
		// With no handler there is nothing to wake the test, so it polls. Until the event arrives
		// the reading is unknown and the lambda gives false.
		EXPECT_TRUE(class_test::eventually([&] {
			double v = 0;
			return s.getValue(a.ch, &v) == EKORVANE_OK && v == s.reading + 1;
		}));
	}
}

// Set packets from a peer: the accepted ones raise the property change with
// their names, refused and malformed ones raise nothing.
TEST_F(ClassTest, SingleValueSensorPacketsFromAPeerRaiseTheirPropertyNames) {
	for (const Sensor &s : kSensors) {
		SCOPED_TRACE(s.name);
		Attached a(s.uid, s.serial + 2);
		ASSERT_NE(a.ch, nullptr);
		// A case has the packet, its format, the value, the result and the property name, null if
		// none is raised. maxTrigger / 2 is 65536 for light and 30 for pressure. The two
		// EKORVANE_INVALIDPACKET cases have values within the limits and fail by type alone: the
		// trigger must come as %g and the interval as %u. The reading's event is accepted but is
		// no property change.
		const class_test::PeerCase cases[] = {
		    {BP_SETCHANGETRIGGER, "%g", s.maxTrigger / 2, EKORVANE_OK, s.triggerProperty},
		    {BP_SETDATAINTERVAL, "%u", 1000, EKORVANE_OK, "DataInterval"},
		    {BP_SETDATAINTERVAL, "%u", s.minInterval - 1.0, EKORVANE_INVALIDARG, nullptr},
		    {BP_SETCHANGETRIGGER, "%g", s.aboveTrigger, EKORVANE_INVALIDARG, nullptr},
		    {BP_SETCHANGETRIGGER, "%u", 1, EKORVANE_INVALIDPACKET, nullptr},
		    {BP_SETDATAINTERVAL, "%g", 1000, EKORVANE_INVALIDPACKET, nullptr},
		    {s.eventPacket, "%g", s.reading, EKORVANE_OK, nullptr},
		};
		class_test::expectPeerCases(a.ch, cases, sizeof cases / sizeof cases[0]);
	}
}

} // namespace
