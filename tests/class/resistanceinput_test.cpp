// The resistance input class: its constants and defaults, the limits of its
// setters, the property change of a wiring from the peer, saturation and
// the status.
#include "class_fixture.h"

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// Checks one resistance channel from two sides: through its public getters and setters, and
// through events and packets that reach it from the device or a peer. The first test reads the
// defaults before it changes anything, then tries values on and just past each limit and reads
// back what stuck. The second attaches two channels so that the status of one can be loaded into
// the other. Both callbacks write into one Seen passed as their context, and the test waits on its
// waiter for readings that arrive later.
struct Seen {
	Waiter w;
	std::vector<double> values;
	std::vector<std::string> properties;
};

void onResistance(KorvaneResistanceInputHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

// Stores the name as a std::string, so the list does not depend on the pointer once the callback
// has returned.
void onProperty(KorvaneHandle, void *ctx, const char *name) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->properties.push_back(name);
	s->w.notify();
}

TEST_F(ClassTest, ResistanceInputConstantsDefaultsAndLimits) {
	Attached a(237, 9501);
	ASSERT_NE(a.ch, nullptr);
	// No getter below is expected to yield -7, so finding 1e300 proves that the getter writes its
	// output even when it answers unknown.
	double d = -7;
	uint32_t u = 0;
	EXPECT_EQ(KorvaneResistanceInput_getResistance(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(d, 1e300);
	struct DCase {
		KorvaneReturnCode (*get)(KorvaneResistanceInputHandle, double *);
		double value;
	} doubles[] = {
	    {KorvaneResistanceInput_getMinResistance, 0},
	    {KorvaneResistanceInput_getMaxResistance, 50000},
	    {KorvaneResistanceInput_getResistanceChangeTrigger, 0},
	    {KorvaneResistanceInput_getMinResistanceChangeTrigger, 0},
	    {KorvaneResistanceInput_getMaxResistanceChangeTrigger, 19000},
	};
	for (const DCase &g : doubles) {
		EXPECT_EQ(g.get(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, g.value);
	}
	struct UCase {
		KorvaneReturnCode (*get)(KorvaneResistanceInputHandle, uint32_t *);
		uint32_t value;
	} ints[] = {
	    {KorvaneResistanceInput_getDataInterval, 250},
	    {KorvaneResistanceInput_getMinDataInterval, 250},
	    {KorvaneResistanceInput_getMaxDataInterval, 60000},
	};
	for (const UCase &g : ints) {
		EXPECT_EQ(g.get(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, g.value);
	}
	// Starts at a setup other than the expected default, so a getter that wrote nothing would fail
	// here.
	Korvane_RTDWireSetup wires = RTD_WIRE_SETUP_2WIRE;
	EXPECT_EQ(KorvaneResistanceInput_getRTDWireSetup(a.ch, &wires), EKORVANE_OK);
	EXPECT_EQ(wires, RTD_WIRE_SETUP_4WIRE);

	// Must run before the setters below, which would add packets of these types. Comparing whole
	// vectors checks the order and also that each of the three was sent exactly once.
	std::vector<uint32_t> got;
	for (uint32_t t : class_test::sentTypes())
		if (t == BP_SETDATAINTERVAL || t == BP_SETCHANGETRIGGER || t == BP_SETRTDWIRESETUP)
			got.push_back(t);
	EXPECT_EQ(got, (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETRTDWIRESETUP}));
	EXPECT_EQ(class_test::sent(BP_SETRTDWIRESETUP)[0].number, RTD_WIRE_SETUP_4WIRE);

	enum What { INTERVAL, TRIGGER, WIRES };
	// One double column serves all three setters: 19000.5 needs the fraction, while the interval
	// and wiring values are whole and survive their casts. Row order matters, because the last
	// accepted value of each kind is what gets read back afterwards.
	struct Case {
		What what;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {INTERVAL, 249, EKORVANE_INVALIDARG},
	    {INTERVAL, 60001, EKORVANE_INVALIDARG},
	    {INTERVAL, 250, EKORVANE_OK},
	    {INTERVAL, 60000, EKORVANE_OK},
	    {TRIGGER, 0, EKORVANE_OK},
	    {TRIGGER, 19000, EKORVANE_OK},
	    {TRIGGER, 19000.5, EKORVANE_INVALIDARG},
	    {TRIGGER, -1, EKORVANE_INVALIDARG},
	    {WIRES, 0, EKORVANE_INVALIDARG},
	    {WIRES, 4, EKORVANE_INVALIDARG},
	    {WIRES, 1, EKORVANE_OK},
	    {WIRES, 3, EKORVANE_OK},
	    {WIRES, 2, EKORVANE_OK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.what << " " << c.value);
		KorvaneReturnCode res;
		if (c.what == INTERVAL)
			res = KorvaneResistanceInput_setDataInterval(a.ch, static_cast<uint32_t>(c.value));
		else if (c.what == TRIGGER)
			res = KorvaneResistanceInput_setResistanceChangeTrigger(a.ch, c.value);
		else
			res = KorvaneResistanceInput_setRTDWireSetup(a.ch, static_cast<Korvane_RTDWireSetup>(c.value));
		EXPECT_EQ(res, c.code);
	}
	// The refused 19000.5 and -1 come after the accepted 19000, so reading 19000 shows that a
	// refusal leaves the old value. The last accepted wiring was 2, which reads back as the 3-wire
	// setup.
	EXPECT_EQ(KorvaneResistanceInput_getDataInterval(a.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 60000u);
	EXPECT_EQ(KorvaneResistanceInput_getResistanceChangeTrigger(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 19000);
	EXPECT_EQ(KorvaneResistanceInput_getRTDWireSetup(a.ch, &wires), EKORVANE_OK);
	EXPECT_EQ(wires, RTD_WIRE_SETUP_3WIRE);
}

TEST_F(ClassTest, ResistanceEventsSaturationWiringFromThePeerAndStatus) {
	Seen seen;
	Attached a(237, 9601);
	Attached b(237, 9602);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneResistanceInput_setOnResistanceChangeHandler(a.ch, onResistance, &seen), EKORVANE_OK);
	ASSERT_EQ(Korvane_setOnPropertyChangeHandler(&a.ch->header, onProperty, &seen), EKORVANE_OK);

	// The application's own setter raises no property change; the peer's
	// wiring does, and leaves the resistance alone.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_RESISTANCECHANGE, "%g", 1000.5), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	// 2-wire differs from both the 4-wire default and the peer's 3-wire, so each of the two steps
	// is a real change.
	ASSERT_EQ(KorvaneResistanceInput_setRTDWireSetup(a.ch, RTD_WIRE_SETUP_2WIRE), EKORVANE_OK);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETRTDWIRESETUP, "%d", static_cast<int>(RTD_WIRE_SETUP_3WIRE)), 0);
	// This mark makes the packet count as the peer's and has to be set before the packet is handed
	// over.
	bridgePacketSetIsFromNet(bp, nullptr);
	EXPECT_EQ(KorvaneChannel_bridgeInput(a.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	{
		// Nothing waits here, so the handler must have run before bridgeInput returned. A second
		// entry would mean that the application's own setter had raised one too.
		std::lock_guard<std::mutex> g(seen.w.mu);
		EXPECT_EQ(seen.properties, (std::vector<std::string>{"RTDWireSetup"}));
	}
	double d = 0;
	EXPECT_EQ(KorvaneResistanceInput_getResistance(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 1000.5);

	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,resistance=%g,"
	              "minResistance=%g,maxResistance=%g,resistanceChangeTrigger=%g,minResistanceChangeTrigger=%g,"
	              "maxResistanceChangeTrigger=%g,RTDWireSetup=%d"),
	    EKORVANE_OK);
	EXPECT_EQ(status->entrycnt, 11);
	// The second channel has had no reading and no wiring change of its own, so 1000.5 and 3-wire
	// can only come from this status.
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	EXPECT_EQ(KorvaneResistanceInput_getResistance(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 1000.5);
	Korvane_RTDWireSetup wires = RTD_WIRE_SETUP_4WIRE;
	EXPECT_EQ(KorvaneResistanceInput_getRTDWireSetup(b.ch, &wires), EKORVANE_OK);
	EXPECT_EQ(wires, RTD_WIRE_SETUP_3WIRE);

	// Saturation: unknown until the next reading; a malformed reading is
	// refused and changes nothing.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	// No handler is registered for the error, so the test polls the getter until the value turns
	// unknown.
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneResistanceInput_getResistance(a.ch, &d) == EKORVANE_UNKNOWNVAL; }));
	EXPECT_EQ(d, 1e300);
	// Success here only means that the event was injected. The valid 12.0 sent next serves as the
	// marker: it must be the second recorded value, so "many" never reached the handler.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_RESISTANCECHANGE, "%s", "many"), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_RESISTANCECHANGE, "%g", 12.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 2; }));
	EXPECT_EQ(seen.values[1], 12.0);
	EXPECT_EQ(KorvaneResistanceInput_getResistance(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 12.0);
}

} // namespace
