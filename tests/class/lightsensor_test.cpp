// The light sensor class: its constants and defaults, the limits of its two
// setters, the illuminance event and a saturation making the illuminance
// unknown until the next reading.
#include "class_fixture.h"
#include "peer_packets.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// The handlers fill this under w.mu and notify while still holding it, so the count and the
// notification change together. The test declares it before Attached; locals are destroyed in
// reverse order, so the context the handlers were given outlives the channel they are set on.
struct Seen {
	Waiter w;
	std::vector<double> values;
	int errors = 0;
};

void onIlluminance(KorvaneLightSensorHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->errors++;
	s->w.notify();
}

// Passed to Attached as its callback instead of being called after it. Handlers set only once the
// attach was over would miss an initial event, and the later check that none came would prove
// nothing.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneLightSensor_setOnIlluminanceChangeHandler(ch, onIlluminance, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, onError, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, LightSensorConstantsDefaultsAndSaturation) {
	Seen seen;
	Attached a(207, 7901, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The code is part of each row because the illuminance has no reading yet: its getter answers
	// EKORVANE_UNKNOWNVAL and still writes 1e300, while the limits and the trigger are known from
	// the attach.
	struct DCase {
		KorvaneReturnCode (*get)(KorvaneLightSensorHandle, double *);
		double value;
		KorvaneReturnCode code;
	} doubles[] = {
	    {KorvaneLightSensor_getIlluminance, 1e300, EKORVANE_UNKNOWNVAL},
	    {KorvaneLightSensor_getMinIlluminance, 0, EKORVANE_OK},
	    {KorvaneLightSensor_getMaxIlluminance, 131072, EKORVANE_OK},
	    {KorvaneLightSensor_getIlluminanceChangeTrigger, 0, EKORVANE_OK},
	    {KorvaneLightSensor_getMinIlluminanceChangeTrigger, 0, EKORVANE_OK},
	    {KorvaneLightSensor_getMaxIlluminanceChangeTrigger, 131072, EKORVANE_OK},
	};
	for (const DCase &c : doubles) {
		// Starts at -1 because several expected values are 0; a getter that wrote nothing would
		// otherwise pass.
		double d = -1;
		EXPECT_EQ(c.get(a.ch, &d), c.code);
		EXPECT_EQ(d, c.value);
	}
	struct UCase {
		KorvaneReturnCode (*get)(KorvaneLightSensorHandle, uint32_t *);
		uint32_t value;
	} ints[] = {
	    {KorvaneLightSensor_getDataInterval, 250},
	    {KorvaneLightSensor_getMinDataInterval, 125},
	    {KorvaneLightSensor_getMaxDataInterval, 60000},
	};
	for (const UCase &c : ints) {
		uint32_t u = 0;
		EXPECT_EQ(c.get(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.value);
	}
	// The defaults: the interval of the attach (not its minimum), then the
	// trigger.
	std::vector<uint32_t> defaults;
	// BP_OPENRESET and BP_ENABLE belong to opening the channel and are left out. What remains is
	// compared as a whole vector, so an extra default, a missing one or a swapped order fails.
	for (uint32_t t : class_test::sentTypes())
		if (t != BP_OPENRESET && t != BP_ENABLE)
			defaults.push_back(t);
	EXPECT_EQ(defaults, (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER}));
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, 250);
	EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].number, 0);

	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_ILLUMINANCECHANGE, "%g", 512.25), EKORVANE_OK);
	// An initial event carrying the unknown value would have come first, as values[0] == 1e300,
	// and failed the next check. 512.25 is exact in binary, so it can be compared without a
	// tolerance.
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	EXPECT_EQ(seen.values[0], 512.25) << "no initial event for the unknown illuminance";
	double d = 0;
	EXPECT_EQ(KorvaneLightSensor_getIlluminance(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 512.25);

	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.errors == 1; }));
	// Read as soon as the handler has counted the error, so the class must have dropped the
	// illuminance before it raises the event. d still holds 512.25 here, which makes the written
	// 1e300 visible.
	EXPECT_EQ(KorvaneLightSensor_getIlluminance(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(d, 1e300);
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_ILLUMINANCECHANGE, "%g", 3.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 2; }));
	EXPECT_EQ(KorvaneLightSensor_getIlluminance(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 3.0);
	// Another error leaves a known illuminance alone.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
	// The count is 3 because of the saturation, the out-of-range error sent while the illuminance
	// was unknown, and the one just above. Waiting for the last one makes sure it has been handled
	// before the value is read again.
	ASSERT_TRUE(seen.w.until([&] { return seen.errors == 3; }));
	EXPECT_EQ(KorvaneLightSensor_getIlluminance(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 3.0);
}

TEST_F(ClassTest, LightSensorSettersKeepToTheirLimits) {
	Attached a(207, 8001);
	ASSERT_NE(a.ch, nullptr);
	// Drops the defaults sent by the attach. They use the same two packet types that are counted
	// below, so keeping them would give 6 packets instead of 4.
	class_test::clearSent();
	// Both ends of each range are tried on the limit and just outside it, for example 125 and 124.
	// One double holds both kinds of value; the intervals are whole numbers, so the cast to
	// uint32_t loses nothing.
	struct Case {
		bool interval;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {true, 124, EKORVANE_INVALIDARG},
	    {true, 125, EKORVANE_OK},
	    {true, 60000, EKORVANE_OK},
	    {true, 60001, EKORVANE_INVALIDARG},
	    {false, -0.5, EKORVANE_INVALIDARG},
	    {false, 0, EKORVANE_OK},
	    {false, 131072, EKORVANE_OK},
	    {false, 131072.5, EKORVANE_INVALIDARG},
	};
	size_t accepted = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.interval ? "interval " : "trigger ") << c.value);
		if (c.interval)
			EXPECT_EQ(KorvaneLightSensor_setDataInterval(a.ch, static_cast<uint32_t>(c.value)), c.code);
		else
			EXPECT_EQ(KorvaneLightSensor_setIlluminanceChangeTrigger(a.ch, c.value), c.code);
		if (c.code == EKORVANE_OK)
			accepted++;
	}
	// Four of the eight cases are accepted, and four packets went out: a refused value is stopped
	// before it reaches the device.
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL).size() + class_test::sent(BP_SETCHANGETRIGGER).size(), accepted);
	uint32_t u = 0;
	double d = 0;
	EXPECT_EQ(KorvaneLightSensor_getDataInterval(a.ch, &u), EKORVANE_OK);
	// The refused 60001 came after 60000, and 131072.5 after 131072, so these reads also show that
	// a refusal leaves the stored setting alone.
	EXPECT_EQ(u, 60000u);
	EXPECT_EQ(KorvaneLightSensor_getIlluminanceChangeTrigger(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 131072);
}

// Set packets from a peer: the accepted ones raise the property change with
// their names, refused and malformed ones raise nothing.
TEST_F(ClassTest, LightSensorPacketsFromAPeerRaiseTheirPropertyNames) {
	Attached a(207, 8051);
	ASSERT_NE(a.ch, nullptr);
	// The fourth row fails on its format, not its value: the trigger must come as a double, so
	// "%u" is refused although 1 is within the limits. The last row is accepted but names no
	// property, since a reading is not a setting.
	const class_test::PeerCase cases[] = {
	    {BP_SETCHANGETRIGGER, "%g", 100, EKORVANE_OK, "IlluminanceChangeTrigger"},
	    {BP_SETDATAINTERVAL, "%u", 1000, EKORVANE_OK, "DataInterval"},
	    {BP_SETDATAINTERVAL, "%u", 124, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETCHANGETRIGGER, "%u", 1, EKORVANE_INVALIDPACKET, nullptr},
	    {BP_ILLUMINANCECHANGE, "%g", 7, EKORVANE_OK, nullptr},
	};
	class_test::expectPeerCases(a.ch, cases, sizeof cases / sizeof cases[0]);
}

} // namespace
