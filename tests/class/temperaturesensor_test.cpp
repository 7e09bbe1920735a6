// The temperature sensor class: constants, refusals and defaults per
// channel definition, the readings of the USB boards' driver at attach, the
// rule that a type change makes the temperature unknown (and a
// thermocouple type sets the limits), its order against the property change
// and the run lock, the errors that make the temperature unknown, and the
// status.
#include "class_fixture.h"

#include <thread>

#include "bridge/channel_bridge.h"
#include "core/object.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// Groups the definitions by the sensor types they handle. IC has none, USBTC and HUBTC have a
// thermocouple type that can be read and set, USB79 has one that can only be read, and RTD has the
// RTD type and wire setup instead.
enum Kind { IC, USBTC, USB79, HUBTC, RTD };

// One channel definition with the values expected after attach. The usb flag marks the boards
// whose driver supplies a first temperature, and the kind decides which types are readable,
// settable and sent as defaults.
struct Uid {
	uint32_t uid;
	Kind kind;
	bool usb;
	uint32_t interval, minInterval;
	double minT, maxT, maxTrigger; // after a completed attach
	bool defaults;                 // interval and trigger sent
};

// The USB boards' driver here has read 21.5 degrees, and gives a
// thermocouple input the limits -100 and 900.
double boardReading(KorvaneDevice *, KorvaneDeviceReading reading, int32_t) {
	// The limits -100 and 900 show who has the last word on each board. Uid 79 keeps them, the
	// USBTC rows end at -200 and 1250 because their default type K replaces them, and the IC rows
	// keep the limits of their definition. Any other reading answers 1e300, the value for unknown.
	switch (reading) {
	case KORVANE_READING_TEMPERATURE:
		return 21.5;
	case KORVANE_READING_MINTEMPERATURE:
		return -100;
	case KORVANE_READING_MAXTEMPERATURE:
		return 900;
	default:
		return 1e300;
	}
}

// The rows 179, 184 and 229 have false in the last column: their attach must send neither an
// interval nor a trigger, although the getters still answer 500 and 0.
const Uid kUids[] = {
    {69, IC, true, 256, 32, -70, 380, 1000, true},
    {70, IC, true, 256, 32, -40, 125, 100, true},
    {75, USBTC, true, 256, 32, -200, 1250, 1000, true},
    {81, USBTC, true, 256, 32, -200, 1250, 1000, true},
    {84, USBTC, true, 256, 32, -200, 1250, 1000, true},
    {87, USBTC, true, 256, 32, -200, 1250, 1000, true},
    {79, USB79, true, 256, 32, -100, 900, 1000, true},
    {76, IC, true, 256, 32, -55, 150, 100, true},
    {80, IC, true, 256, 32, -55, 150, 100, true},
    {82, IC, true, 256, 32, -55, 150, 100, true},
    {85, IC, true, 256, 32, -55, 150, 100, true},
    {88, IC, true, 256, 32, -55, 150, 100, true},
    {179, IC, false, 500, 500, -40, 125, 165, false},
    {184, IC, false, 500, 500, -40, 125, 165, false},
    {191, IC, false, 250, 100, -40, 125, 165, true},
    {225, IC, false, 250, 100, -40, 125, 165, true},
    {204, IC, false, 500, 500, -40, 85, 125, true},
    {229, IC, false, 500, 500, -40, 85, 125, false},
    {230, HUBTC, false, 250, 20, -200, 1250, 1640, true},
    {233, HUBTC, false, 250, 20, -200, 1250, 1640, true},
    {231, IC, false, 500, 300, -40, 85, 125, true},
    {234, IC, false, 500, 300, -40, 85, 125, true},
    {236, RTD, false, 250, 250, -200, 850, 1050, true},
    {238, IC, false, 250, 20, 0, 100, 100, true},
    {239, IC, false, 250, 20, 0, 85, 500, true},
};

// Collects the values passed to a handler. The list is guarded by w.mu, because handlers may run
// on another thread than the test that waits for them.
struct Seen {
	Waiter w;
	std::vector<double> values;
};

void onTemperature(KorvaneTemperatureSensorHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

// Stores the code as a double so that errors can use the same collector as temperatures. The text
// of the error is ignored.
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(code);
	s->w.notify();
}

// Given to Attached as a callback instead of being called afterwards, because the reading made
// during the attach must reach the handler too. The context is the Seen object, which has to
// outlive the channel's events.
void installHandler(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneTemperatureSensor_setOnTemperatureChangeHandler(ch, onTemperature, ctx), EKORVANE_OK);
}

// Prepares the fake device before the channel attaches, as the driver's values are read during the
// attach.
void withBoardReadings(korvane_test::FakeDevice &d) { d.device()->reading = boardReading; }

TEST_F(ClassTest, TemperatureDefinitionsGetTheirConstantsDefaultsAndRefusals) {
	// Guards the table against a row that is lost or added unnoticed.
	ASSERT_EQ(std::size(kUids), 25u);
	int serial = 10000;
	for (const Uid &c : kUids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		class_test::clearSent();
		Seen seen;
		Attached a(c.uid, serial++, withBoardReadings, installHandler, &seen);
		ASSERT_NE(a.ch, nullptr);
		// The two flags differ only for USB79, which reports a thermocouple type but neither gets
		// one as a default nor accepts one.
		const bool tc = c.kind == USBTC || c.kind == USB79 || c.kind == HUBTC;
		const bool typeSent = c.kind == USBTC || c.kind == HUBTC;

		// The driver's temperature on the USB boards, unless the
		// thermocouple-type default made it unknown again.
		const bool known = c.usb && !typeSent;
		double d = -7;
		EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(a.ch, &d), known ? EKORVANE_OK : EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(d, known ? 21.5 : 1e300);
		// A reading that stays known must also have been announced exactly once. No event is
		// expected here for the other rows, so waiting for one would run into the timeout.
		if (known) {
			ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
			EXPECT_EQ(seen.values[0], 21.5);
		}
		struct DCase {
			KorvaneReturnCode (*get)(KorvaneTemperatureSensorHandle, double *);
			double value;
		} doubles[] = {
		    {KorvaneTemperatureSensor_getMinTemperature, c.minT},
		    {KorvaneTemperatureSensor_getMaxTemperature, c.maxT},
		    {KorvaneTemperatureSensor_getTemperatureChangeTrigger, 0},
		    {KorvaneTemperatureSensor_getMinTemperatureChangeTrigger, 0},
		    {KorvaneTemperatureSensor_getMaxTemperatureChangeTrigger, c.maxTrigger},
		};
		for (const DCase &g : doubles) {
			EXPECT_EQ(g.get(a.ch, &d), EKORVANE_OK);
			EXPECT_EQ(d, g.value);
		}
		uint32_t u = 0;
		EXPECT_EQ(KorvaneTemperatureSensor_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneTemperatureSensor_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneTemperatureSensor_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 60000u);

		// The enum getters write through a cast pointer into a plain integer, so that -7, which is
		// no valid type, can serve as the start value. It must still be there after
		// EKORVANE_UNSUPPORTED.
		int32_t v = -7;
		EXPECT_EQ(KorvaneTemperatureSensor_getThermocoupleType(a.ch, reinterpret_cast<Korvane_ThermocoupleType *>(&v)),
		    tc ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(v, tc ? THERMOCOUPLE_TYPE_K : -7);
		v = -7;
		const bool rtd = c.kind == RTD;
		EXPECT_EQ(KorvaneTemperatureSensor_getRTDType(a.ch, reinterpret_cast<Korvane_RTDType *>(&v)),
		    rtd ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(v, rtd ? RTD_TYPE_PT1000_3850 : -7);
		v = -7;
		EXPECT_EQ(KorvaneTemperatureSensor_getRTDWireSetup(a.ch, reinterpret_cast<Korvane_RTDWireSetup *>(&v)),
		    rtd ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(v, rtd ? RTD_WIRE_SETUP_4WIRE : -7);

		// The expected order is the interval, the trigger and then the types, with the RTD type
		// before its wire setup. For uid 229 the list stays empty.
		std::vector<uint32_t> want;
		if (c.defaults)
			want = {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER};
		if (typeSent)
			want.push_back(BP_SETTHERMOCOUPLETYPE);
		if (rtd) {
			want.push_back(BP_SETRTDTYPE);
			want.push_back(BP_SETRTDWIRESETUP);
		}
		std::vector<uint32_t> got;
		for (uint32_t t : class_test::sentTypes())
			if (t == BP_SETDATAINTERVAL || t == BP_SETCHANGETRIGGER || t == BP_SETTHERMOCOUPLETYPE ||
			    t == BP_SETRTDTYPE || t == BP_SETRTDWIRESETUP)
				got.push_back(t);
		EXPECT_EQ(got, want);

		// Setters: the trigger's limits, and the types where they pass the
		// front door.
		EXPECT_EQ(KorvaneTemperatureSensor_setTemperatureChangeTrigger(a.ch, c.maxTrigger), EKORVANE_OK);
		EXPECT_EQ(KorvaneTemperatureSensor_setTemperatureChangeTrigger(a.ch, c.maxTrigger + 1), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneTemperatureSensor_setTemperatureChangeTrigger(a.ch, -0.1), EKORVANE_INVALIDARG);
		// The smallest minimum in the table is 20, so the unsigned subtraction cannot wrap around.
		EXPECT_EQ(KorvaneTemperatureSensor_setDataInterval(a.ch, c.minInterval - 1), EKORVANE_INVALIDARG);
		// 0 and 5 lie just outside the valid types. Type T has to stay last, because the limits
		// checked further down are the ones it sets. Where the type cannot be set, all three give
		// EKORVANE_UNSUPPORTED, even the invalid ones.
		struct Tc {
			int type;
			KorvaneReturnCode code;
		} tcs[] = {{0, EKORVANE_INVALIDARG}, {5, EKORVANE_INVALIDARG}, {THERMOCOUPLE_TYPE_T, EKORVANE_OK}};
		for (const Tc &t : tcs)
			EXPECT_EQ(KorvaneTemperatureSensor_setThermocoupleType(a.ch, static_cast<Korvane_ThermocoupleType>(t.type)),
			    typeSent ? t.code : EKORVANE_UNSUPPORTED)
			    << "type " << t.type;
		EXPECT_EQ(
		    KorvaneTemperatureSensor_setRTDType(a.ch, RTD_TYPE_PT100_3920), rtd ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneTemperatureSensor_setRTDType(a.ch, static_cast<Korvane_RTDType>(5)),
		    rtd ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneTemperatureSensor_setRTDWireSetup(a.ch, RTD_WIRE_SETUP_2WIRE),
		    rtd ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		if (typeSent) {
			EXPECT_EQ(KorvaneTemperatureSensor_getMinTemperature(a.ch, &d), EKORVANE_OK);
			EXPECT_EQ(d, -200);
			EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(a.ch, &d), EKORVANE_OK);
			EXPECT_EQ(d, 350) << "the limits of type T";
		}
		// The setter was refused above, so the type must still be K.
		if (c.uid == 79) {
			EXPECT_EQ(
			    KorvaneTemperatureSensor_getThermocoupleType(a.ch, reinterpret_cast<Korvane_ThermocoupleType *>(&v)),
			    EKORVANE_OK);
			EXPECT_EQ(v, THERMOCOUPLE_TYPE_K);
		}
	}
}

// Channel a has a settable thermocouple type and channel r an RTD type, so both forms of the rule
// are covered: one replaces the limits, the other leaves them alone.
TEST_F(ClassTest, TypeChangesMakeTheTemperatureUnknownAndSetTheLimits) {
	Seen seen;
	Attached a(233, 10101, nullptr, installHandler, &seen);
	Attached r(236, 10102);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(r.ch, nullptr);
	// The limits are those in force after the step. The refused type 6 keeps the -200 and 900 of
	// type E, and setting E again still makes the temperature unknown, so the rule depends on the
	// request being accepted and not on the type being different.
	struct Step {
		int type;
		KorvaneReturnCode code;
		double minT, maxT;
	} steps[] = {
	    {THERMOCOUPLE_TYPE_J, EKORVANE_OK, 0, 750},
	    {THERMOCOUPLE_TYPE_E, EKORVANE_OK, -200, 900},
	    {6, EKORVANE_INVALIDARG, -200, 900},
	    {THERMOCOUPLE_TYPE_E, EKORVANE_OK, -200, 900}, // the same type once more
	    {THERMOCOUPLE_TYPE_K, EKORVANE_OK, -200, 1250},
	};
	double d = 0;
	size_t events = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(testing::Message() << "type " << s.type);
		// Each round starts with a fresh reading, 100 plus the type, because the previous type
		// change may have left the temperature unknown. Without it an unknown result would prove
		// nothing.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TEMPERATURECHANGE, "%g", 100.0 + s.type), EKORVANE_OK);
		// The report has to be handled before the type is set. If it came in afterwards, it would
		// make the temperature known again.
		ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == events + 1; }));
		events++;
		EXPECT_EQ(
		    KorvaneTemperatureSensor_setThermocoupleType(a.ch, static_cast<Korvane_ThermocoupleType>(s.type)), s.code);
		const bool unknown = s.code == EKORVANE_OK;
		EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(a.ch, &d), unknown ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
		EXPECT_EQ(d, unknown ? 1e300 : 100.0 + s.type);
		EXPECT_EQ(KorvaneTemperatureSensor_getMinTemperature(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, s.minT);
		EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, s.maxT);
	}
	// A refused type on the device's side changes nothing.
	a.dev->setResult(BP_SETTHERMOCOUPLETYPE, EKORVANE_UNEXPECTED);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TEMPERATURECHANGE, "%g", 55.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == events + 1; }));
	// The device's error is returned to the caller. The reading of 55 and the maximum of 1250
	// remain, whereas an accepted type J would have brought the maximum to 750.
	EXPECT_EQ(KorvaneTemperatureSensor_setThermocoupleType(a.ch, THERMOCOUPLE_TYPE_J), EKORVANE_UNEXPECTED);
	EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 55.0);
	EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 1250);

	// An RTD type makes the temperature unknown and keeps the limits; the
	// wiring keeps the temperature.
	ASSERT_EQ(r.dev->injectEvent(r.uniqueIndex, BP_TEMPERATURECHANGE, "%g", 20.0), EKORVANE_OK);
	// Channel r has no temperature handler, so the arrival is found by polling.
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneTemperatureSensor_getTemperature(r.ch, &d) == EKORVANE_OK; }));
	// The wiring is changed first, while the temperature is still known; after the RTD type there
	// would be no reading left to show that it was kept.
	EXPECT_EQ(KorvaneTemperatureSensor_setRTDWireSetup(r.ch, RTD_WIRE_SETUP_3WIRE), EKORVANE_OK);
	EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(r.ch, &d), EKORVANE_OK);
	EXPECT_EQ(KorvaneTemperatureSensor_setRTDType(r.ch, RTD_TYPE_PT100_3850), EKORVANE_OK);
	EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(r.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneTemperatureSensor_getMinTemperature(r.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, -200);
	EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(r.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 850);
}

// What the property-change handler saw when the peer's type arrived.
struct Before {
	KorvaneChannel *ch = nullptr;
	std::string property;
	KorvaneReturnCode tempCode = EKORVANE_OK;
	double temp = 0, maxT = 0;
};

// Queries the channel from inside the event, which records its state at that very moment. A check
// after the request has returned would only see the final state.
void onPropertyBefore(KorvaneHandle, void *ctx, const char *name) {
	auto *b = static_cast<Before *>(ctx);
	b->property = name;
	b->tempCode = KorvaneTemperatureSensor_getTemperature(b->ch, &b->temp);
	KorvaneTemperatureSensor_getMaxTemperature(b->ch, &b->maxT);
}

TEST_F(ClassTest, PeerTypeChangeRaisesThePropertyChangeBeforeTheRule) {
	Seen seen;
	Attached a(230, 10201, nullptr, installHandler, &seen);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TEMPERATURECHANGE, "%g", 300.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	Before before;
	before.ch = a.ch;
	ASSERT_EQ(Korvane_setOnPropertyChangeHandler(&a.ch->header, onPropertyBefore, &before), EKORVANE_OK);
	// The request is built by hand and marked as coming from the network, which makes it a peer's
	// request and not a local setter call. It is processed on this thread, so the handler has run
	// by the time KorvaneChannel_bridgeInput returns.
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETTHERMOCOUPLETYPE, "%d", static_cast<int>(THERMOCOUPLE_TYPE_T)), 0);
	bridgePacketSetIsFromNet(bp, nullptr);
	EXPECT_EQ(KorvaneChannel_bridgeInput(a.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	EXPECT_EQ(before.property, "ThermocoupleType");
	// Inside the handler the reading of 300 was still known and the maximum was still the 1250 of
	// type K. Only the checks after these show the result of the rule, an unknown temperature and
	// the 350 of type T.
	EXPECT_EQ(before.tempCode, EKORVANE_OK);
	EXPECT_EQ(before.temp, 300.0);
	EXPECT_EQ(before.maxT, 1250);
	double d = 0;
	EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 350);
}

// A driver slot that, on a thermocouple type, lets the test take the
// channel's run lock before the request returns to the class.
struct TypeGate {
	Waiter w;
	bool arrived = false;
	bool go = false;
};
// The slot is a plain function without a context argument, so the gate has to be reachable from
// here. It points to a local of the test and is cleared before that local goes away.
TypeGate *gTypeGate = nullptr;

// (The fake device's own slot takes the run lock, so it runs first.)
KorvaneReturnCode pauseOnType(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = korvane_test::FakeDevice::slotBridgeInput(ch, bp);
	// Other packets pass straight through, as does everything while no gate is set.
	if (bp->packetType == BP_SETTHERMOCOUPLETYPE && gTypeGate != nullptr) {
		std::unique_lock<std::mutex> l(gTypeGate->w.mu);
		gTypeGate->arrived = true;
		gTypeGate->w.notify();
		// Waiting releases the mutex, so the test can set go. After 30 seconds the slot carries on
		// anyway, so a failing test ends instead of hanging.
		gTypeGate->w.cv.wait_for(l, std::chrono::seconds(30), [] { return gTypeGate->go; });
	}
	return res;
}

// The rule waits for the channel's run lock: while the test holds it, the
// accepted type has been cached, but the reading and the limits are still
// the old ones.
TEST_F(ClassTest, TypeChangeRuleRunsUnderTheRunLock) {
	Seen seen;
	Attached a(233, 10301, nullptr, installHandler, &seen);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TEMPERATURECHANGE, "%g", 42.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	TypeGate gate;
	// The gate must be in place before the slot is installed, and the slot before the setter
	// thread starts.
	gTypeGate = &gate;
	a.dev->device()->bridgeInput = pauseOnType;
	KorvaneReturnCode res = EKORVANE_UNEXPECTED;
	// The setter blocks inside pauseOnType, so it needs a thread of its own. Its result may only
	// be read after the join.
	std::thread setter([&] { res = KorvaneTemperatureSensor_setThermocoupleType(a.ch, THERMOCOUPLE_TYPE_J); });
	// The result is kept and asserted later. An ASSERT here would leave the test with the thread
	// still joinable, and destroying such a thread terminates the program.
	const bool arrived = gate.w.until([&] { return gate.arrived; });
	// Taken while the setter is parked in the slot and only then is the setter let go, so the test
	// is sure to own the lock before the rule tries to take it.
	KorvaneRunLock(a.ch);
	{
		std::lock_guard<std::mutex> g(gate.w.mu);
		gate.go = true;
		gate.w.notify();
	}
	// Polling succeeds while the lock is held, which shows that the type is cached without it. The
	// setter has then got past the slot, and only the rule is left to run.
	const bool cached = arrived && class_test::eventually([&] {
		Korvane_ThermocoupleType t = THERMOCOUPLE_TYPE_K;
		return KorvaneTemperatureSensor_getThermocoupleType(a.ch, &t) == EKORVANE_OK && t == THERMOCOUPLE_TYPE_J;
	});
	// Read before the unlock, as the rule may run at once afterwards. The check in between is an
	// EXPECT, which does not return and so cannot leave the lock held.
	double temp = 0, maxT = 0;
	const KorvaneReturnCode tempCode = KorvaneTemperatureSensor_getTemperature(a.ch, &temp);
	EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(a.ch, &maxT), EKORVANE_OK);
	KorvaneRunUnlock(a.ch);
	// After the join the rule has finished, the result can be read, and no slot call from the
	// setter can still use the gate.
	setter.join();
	gTypeGate = nullptr;
	ASSERT_TRUE(arrived);
	ASSERT_TRUE(cached);
	EXPECT_EQ(tempCode, EKORVANE_OK);
	EXPECT_EQ(temp, 42.0);
	EXPECT_EQ(maxT, 1250);
	EXPECT_EQ(res, EKORVANE_OK);
	// With the lock free the rule has been applied: the reading of 42 is gone and the maximum is
	// the 750 of type J.
	double d = 0;
	EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 750);
}

TEST_F(ClassTest, TemperatureErrorsAndStatus) {
	Seen seen;
	Attached a(75, 10401, withBoardReadings, installHandler, &seen);
	Attached b(75, 10402);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// The order matters for the status check below: the power error comes last and keeps the
	// temperature, so the channel ends with a known 30.
	struct Case {
		Korvane_ErrorEventCode code;
		bool unknown;
	} cases[] = {
	    {EEKORVANE_OUTOFRANGE, true},
	    {EEKORVANE_SATURATION, true},
	    {EEKORVANE_BADPOWER, false},
	};
	Seen errors;
	ASSERT_EQ(Korvane_setOnErrorHandler(&a.ch->header, onError, &errors), EKORVANE_OK);
	double d = 0;
	size_t k = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "error " << c.code);
		const size_t n = k++;
		// Restores a known temperature for each round, since the error of the round before may
		// have removed it. The count of n + 1 relies on the attach of uid 75 raising no
		// temperature event.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TEMPERATURECHANGE, "%g", 30.0), EKORVANE_OK);
		ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == n + 1; }));
		ASSERT_EQ(a.dev->injectError(a.uniqueIndex, c.code, "error"), EKORVANE_OK);
		// The application hears of the error after the class handled it.
		ASSERT_TRUE(errors.w.until([&] { return errors.values.size() == n + 1; }));
		EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(a.ch, &d), c.unknown ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
	}

	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,RTDType=%d,"
	              "RTDWireSetup=%d,temperature=%g,minTemperature=%g,maxTemperature=%g,temperatureChangeTrigger=%g,"
	              "minTemperatureChangeTrigger=%g,maxTemperatureChangeTrigger=%g,thermocoupleType=%d"),
	    EKORVANE_OK);
	// The format above names 13 keys, and the count makes sure that the status holds no further
	// ones.
	EXPECT_EQ(status->entrycnt, 13);
	// A thermocouple channel carries 0 for the RTD keys.
	EXPECT_EQ(getBridgePacketInt32ByName(status, "RTDType"), 0);
	EXPECT_EQ(getBridgePacketInt32ByName(status, "RTDWireSetup"), 0);
	// Channel b was attached without the driver's readings and got no report, so the 30 it reads
	// below can only come from this status. The packet still belongs to the test afterwards.
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	EXPECT_EQ(KorvaneTemperatureSensor_getTemperature(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 30.0);
	EXPECT_EQ(KorvaneTemperatureSensor_getMinTemperature(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, -200);
}

} // namespace
