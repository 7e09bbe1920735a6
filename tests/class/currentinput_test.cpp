// The current input class: constants, limits, refusals and defaults per
// channel definition, the current a USB controller's driver holds at attach,
// events, saturation and the status.
#include "class_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// A row holds what one channel definition is expected to report; usb decides whether a current is
// already known right after the attach.
struct Uid {
	uint32_t uid;
	bool usb;
	uint32_t interval, minInterval;
	double minCurrent, maxCurrent, maxTrigger;
	int defaults; // 0 none, 2 interval and trigger, 3 also the supply
};

// Only 171 has a supply to choose, so only it lists three defaults. For 180 and 185 no default
// packet is expected, yet their interval must still read 250.
const Uid kUids[] = {
    {114, true, 256, 32, 0, 5.0, 1.0, 2},
    {116, true, 256, 32, 0, 5.0, 1.0, 2},
    {118, true, 256, 32, 0, 5.0, 1.0, 2},
    {133, true, 256, 32, 0, 5.0, 1.0, 2},
    {122, true, 256, 8, 0, 2.492, 1.0, 2},
    {124, true, 256, 32, 0, 37.9, 1.0, 2},
    {131, true, 256, 8, 0, 80.0, 1.0, 2},
    {171, false, 250, 20, 0.0005, 0.02, 0.016, 3},
    {175, false, 250, 20, -30.0, 30.0, 60.0, 2},
    {180, false, 250, 100, 0, 25.0, 25.0, 0},
    {185, false, 250, 100, 0, 25.0, 25.0, 0},
};

// The mutex in w guards values. Both tests declare a Seen before the Attached that uses it, so the
// channel goes away first and the handler never holds a dangling context.
struct Seen {
	Waiter w;
	std::vector<double> values;
};

// The push and the wake-up happen under one lock, so a waiter that checks the size sees the
// finished vector.
void onCurrent(KorvaneCurrentInputHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

// Passed to Attached rather than called after it, because the value reported at attach would
// otherwise come before any handler was set.
void installHandler(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneCurrentInput_setOnCurrentChangeHandler(ch, onCurrent, ctx), EKORVANE_OK);
}

// A controller's driver that has read 0.75 A on every channel.
double driverCurrent(KorvaneDevice *, KorvaneDeviceReading reading, int32_t) {
	// 1e300 is the value that stands for an unknown current, so any other reading asked of this
	// driver gives no usable number.
	return reading == KORVANE_READING_CURRENT ? 0.75 : 1e300;
}

TEST_F(ClassTest, CurrentInputDefinitionsGetTheirConstantsDefaultsAndLimits) {
	int serial = 9000;
	for (const Uid &c : kUids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// The record of sent packets outlives a channel. Without this, the defaults check below
		// would also count the packets of earlier rows.
		class_test::clearSent();
		Seen seen;
		// The driver reading is installed for the hub-port rows too; that their current stays
		// unknown shows it is not consulted there.
		Attached a(
		    c.uid, serial++, [](korvane_test::FakeDevice &d) { d.device()->reading = driverCurrent; }, installHandler,
		    &seen);
		ASSERT_NE(a.ch, nullptr);

		// The current: the driver's reading on USB, reported once; unknown
		// on the hub ports, whose readings the class does not look for.
		double d = -7;
		// The getter writes its output even when it returns the unknown code: d goes from -7 to
		// 1e300.
		EXPECT_EQ(KorvaneCurrentInput_getCurrent(a.ch, &d), c.usb ? EKORVANE_OK : EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(d, c.usb ? 0.75 : 1e300);
		if (c.usb) {
			ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
			EXPECT_EQ(seen.values[0], 0.75);
		}

		struct DCase {
			KorvaneReturnCode (*get)(KorvaneCurrentInputHandle, double *);
			double value;
		} doubles[] = {
		    {KorvaneCurrentInput_getMinCurrent, c.minCurrent},
		    {KorvaneCurrentInput_getMaxCurrent, c.maxCurrent},
		    {KorvaneCurrentInput_getCurrentChangeTrigger, 0},
		    {KorvaneCurrentInput_getMinCurrentChangeTrigger, 0},
		    {KorvaneCurrentInput_getMaxCurrentChangeTrigger, c.maxTrigger},
		};
		for (const DCase &g : doubles) {
			EXPECT_EQ(g.get(a.ch, &d), EKORVANE_OK);
			EXPECT_EQ(d, g.value);
		}
		uint32_t u = 0;
		EXPECT_EQ(KorvaneCurrentInput_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneCurrentInput_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneCurrentInput_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 60000u);
		// -7 is no supply value, so finding it again proves that an unsupported call leaves the
		// output alone. The plain integer is needed to hold such a value.
		int32_t supply = -7;
		auto *supplyOut = reinterpret_cast<Korvane_PowerSupply *>(&supply);
		EXPECT_EQ(
		    KorvaneCurrentInput_getPowerSupply(a.ch, supplyOut), c.uid == 171 ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(supply, c.uid == 171 ? POWER_SUPPLY_12V : -7);

		// Defaults, in order.
		std::vector<uint32_t> want;
		if (c.defaults >= 2)
			want = {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER};
		if (c.defaults == 3)
			want.push_back(BP_SETPOWERSUPPLY);
		// Other packets sent at attach are skipped. Comparing whole vectors then checks order and
		// count together, so a default sent twice fails.
		std::vector<uint32_t> got;
		for (uint32_t t : class_test::sentTypes())
			if (t == BP_SETDATAINTERVAL || t == BP_SETCHANGETRIGGER || t == BP_SETPOWERSUPPLY)
				got.push_back(t);
		EXPECT_EQ(got, want);
		if (c.defaults >= 2) {
			EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, c.interval);
			EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].number, 0);
		}
		if (c.defaults == 3) {
			EXPECT_EQ(class_test::sent(BP_SETPOWERSUPPLY)[0].number, POWER_SUPPLY_12V);
		}

		// Setters at and beyond their limits.
		EXPECT_EQ(KorvaneCurrentInput_setCurrentChangeTrigger(a.ch, c.maxTrigger), EKORVANE_OK);
		// With uid 122, 1.0 is accepted, 1.5 and -0.001 are refused, and the getter must still
		// return 1.0: a refused value does not replace the stored one.
		EXPECT_EQ(KorvaneCurrentInput_setCurrentChangeTrigger(a.ch, c.maxTrigger + 0.5), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneCurrentInput_setCurrentChangeTrigger(a.ch, -0.001), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneCurrentInput_getCurrentChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
		EXPECT_EQ(KorvaneCurrentInput_setDataInterval(a.ch, c.minInterval), EKORVANE_OK);
		// For uid 122 this tries 7 after 8 was accepted; the interval read back must be 8.
		EXPECT_EQ(KorvaneCurrentInput_setDataInterval(a.ch, c.minInterval - 1), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneCurrentInput_setDataInterval(a.ch, 60001), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneCurrentInput_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		const bool supplied = c.uid == 171;
		EXPECT_EQ(
		    KorvaneCurrentInput_setPowerSupply(a.ch, POWER_SUPPLY_24V), supplied ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		// 4 and 0 lie just outside the accepted values. Where there is no supply, the unsupported
		// code wins over the complaint about the argument.
		EXPECT_EQ(KorvaneCurrentInput_setPowerSupply(a.ch, static_cast<Korvane_PowerSupply>(4)),
		    supplied ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneCurrentInput_setPowerSupply(a.ch, static_cast<Korvane_PowerSupply>(0)),
		    supplied ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED);
		if (supplied) {
			EXPECT_EQ(KorvaneCurrentInput_getPowerSupply(a.ch, supplyOut), EKORVANE_OK);
			// Still 24 V after the two refusals.
			EXPECT_EQ(supply, POWER_SUPPLY_24V);
		}
	}
}

TEST_F(ClassTest, CurrentEventsSaturationAndStatus) {
	Seen seen;
	Attached a(175, 9101, nullptr, installHandler, &seen);
	Attached b(175, 9102);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// Below the minimum: stored and delivered unchanged.  A malformed event
	// is refused and changes nothing.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_CURRENTCHANGE, "%g", -31.0), EKORVANE_OK);
	// An integer stands where a double is expected. The injection itself returns OK, so the
	// refusal shows only in what the handler receives. The valid event that follows acts as a
	// fence: once it has arrived, exactly two values mean this one was dropped. It also shows that
	// an unchanged current is delivered again.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_CURRENTCHANGE, "%d", 3), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_CURRENTCHANGE, "%g", -31.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 2; }));
	EXPECT_EQ(seen.values, (std::vector<double>{-31.0, -31.0}));
	double d = 0;
	EXPECT_EQ(KorvaneCurrentInput_getCurrent(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, -31.0);

	// 400 differs from the default of 250, so b can only get it from the copied status.
	ASSERT_EQ(KorvaneCurrentInput_setDataInterval(a.ch, 400), EKORVANE_OK);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,current=%g,minCurrent=%g,maxCurrent=%g,currentChangeTrigger=%g,"
	              "minCurrentChangeTrigger=%g,maxCurrentChangeTrigger=%g,dataInterval=%u,minDataInterval=%u,"
	              "maxDataInterval=%u,powerSupply=%d"),
	    EKORVANE_OK);
	// The count catches entries beyond the named ones. powerSupply is among the eleven even though
	// this channel does not support it.
	EXPECT_EQ(status->entrycnt, 11);
	// b has had no event, so its current can only come from here, and -31.0 is taken although it
	// is below the minimum of -30. The packet is destroyed before b is read, so b must keep its
	// own values.
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	EXPECT_EQ(KorvaneCurrentInput_getCurrent(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, -31.0);
	uint32_t u = 0;
	EXPECT_EQ(KorvaneCurrentInput_getDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 400u);

	// Saturation makes the current unknown; other errors do not.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "out"), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneCurrentInput_getCurrent(a.ch, &d) == EKORVANE_UNKNOWNVAL; }));
	EXPECT_EQ(d, 1e300);
	// A new reading ends the unknown state. The count goes from two to three, so the saturation
	// itself delivered no value to the current handler.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_CURRENTCHANGE, "%g", 2.5), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 3; }));
	EXPECT_EQ(KorvaneCurrentInput_getCurrent(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 2.5);
}

} // namespace
