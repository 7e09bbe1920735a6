// The voltage output class: constants, refusals and defaults per channel
// definition, the limits that follow the output range, and the limits that
// stay unknown until the range default has been accepted.
#include "class_fixture.h"

#include "class/classengine.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using class_test::Waiter;

namespace {

// What one channel definition must show once its attach is done. In the four rows exactly one of
// enable and setRange is true, and that choice decides both which default packets are expected and
// which setters are refused.
struct Uid {
	uint32_t uid;
	double minV, maxV; // after a completed attach
	int range;         // -1: the getter answers 20
	bool enable;       // BP_SETENABLED passes the front door
	bool setRange;     // BP_SETVOLTAGERANGE passes the front door
};

// Uid 163 is the one without a readable range, and its limits of 0 to 4.2 differ from the others,
// so minV and maxV are listed in each row and not derived from the range.
const Uid kUids[] = {
    {12, -10, 10, VOLTAGE_OUTPUT_RANGE_10V, true, false},
    {163, 0, 4.2, -1, true, false},
    {164, -10, 10, VOLTAGE_OUTPUT_RANGE_10V, false, true},
    {165, -10, 10, VOLTAGE_OUTPUT_RANGE_10V, false, true},
};

TEST_F(ClassTest, VoltageOutputDefinitionsGetTheirConstantsDefaultsAndRefusals) {
	int serial = 8000;
	for (const Uid &c : kUids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// The defaults go out during the attach, so the record is emptied before it. Without this
		// the row for 164 would still see the BP_SETENABLED of 163 and fail its empty() check.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		int enabled = -1;
		// -7 is no expected result in the table, so a getter that answers OK without writing its
		// value is noticed.
		double v = -7, lo = -7, hi = -7;
		EXPECT_EQ(KorvaneVoltageOutput_getEnabled(a.ch, &enabled), EKORVANE_OK);
		// Enabled reads 1 on each row, also on 164 and 165, where no BP_SETENABLED is sent and the
		// setter is refused.
		EXPECT_EQ(enabled, 1);
		EXPECT_EQ(KorvaneVoltageOutput_getVoltage(a.ch, &v), EKORVANE_OK);
		EXPECT_EQ(v, 0);
		EXPECT_EQ(KorvaneVoltageOutput_getMinVoltage(a.ch, &lo), EKORVANE_OK);
		EXPECT_EQ(lo, c.minV);
		EXPECT_EQ(KorvaneVoltageOutput_getMaxVoltage(a.ch, &hi), EKORVANE_OK);
		EXPECT_EQ(hi, c.maxV);
		int32_t range = -7;
		// An int32_t stands in for the enum so that it can hold -7; a refused getter must leave
		// that value untouched.
		auto *rangeOut = reinterpret_cast<Korvane_VoltageOutputRange *>(&range);
		EXPECT_EQ(KorvaneVoltageOutput_getVoltageOutputRange(a.ch, rangeOut),
		    c.range < 0 ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		EXPECT_EQ(range, c.range < 0 ? -7 : c.range);

		// Defaults: enabled then voltage, or the range alone.
		const auto types = class_test::sentTypes();
		if (c.enable) {
			const auto en = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETENABLED));
			const auto vo = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETVOLTAGE));
			// Both must be present before their positions are compared and before element 0 of
			// each packet list is read below.
			ASSERT_NE(en, types.end());
			ASSERT_NE(vo, types.end());
			EXPECT_LT(en, vo);
			EXPECT_EQ(class_test::sent(BP_SETENABLED)[0].number, 1);
			EXPECT_EQ(class_test::sent(BP_SETVOLTAGE)[0].number, 0);
			EXPECT_EQ(class_test::sent(BP_SETVOLTAGE)[0].entryType, static_cast<uint32_t>(BPE_DBL));
			EXPECT_TRUE(class_test::sent(BP_SETVOLTAGERANGE).empty());
		} else {
			ASSERT_EQ(class_test::sent(BP_SETVOLTAGERANGE).size(), 1u);
			EXPECT_EQ(class_test::sent(BP_SETVOLTAGERANGE)[0].number, VOLTAGE_OUTPUT_RANGE_10V);
			EXPECT_TRUE(class_test::sent(BP_SETENABLED).empty());
			EXPECT_TRUE(class_test::sent(BP_SETVOLTAGE).empty());
		}

		// Setters: the limits, both ends allowed; the front door's refusals.
		EXPECT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, c.maxV), EKORVANE_OK);
		EXPECT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, c.minV), EKORVANE_OK);
		// For uid 163 these two are 4.7 and -0.001, for the others 10.5 and -10.001.
		EXPECT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, c.maxV + 0.5), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, c.minV - 0.001), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneVoltageOutput_getVoltage(a.ch, &v), EKORVANE_OK);
		// The two refused values changed nothing: the last accepted one, the minimum, is still
		// reported.
		EXPECT_EQ(v, c.minV);
		EXPECT_EQ(KorvaneVoltageOutput_setEnabled(a.ch, 0), c.enable ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		// The value 2 is bad everywhere, but on 164 and 165 the answer is still unsupported: that
		// refusal comes ahead of the value check.
		EXPECT_EQ(KorvaneVoltageOutput_setEnabled(a.ch, 2), c.enable ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneVoltageOutput_getEnabled(a.ch, &enabled), EKORVANE_OK);
		// Where the setter works, the accepted 0 survives the refused 2; elsewhere the default 1
		// remains.
		EXPECT_EQ(enabled, c.enable ? 0 : 1);
		EXPECT_EQ(KorvaneVoltageOutput_setVoltageOutputRange(a.ch, VOLTAGE_OUTPUT_RANGE_10V),
		    c.setRange ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneVoltageOutput_setVoltageOutputRange(a.ch, static_cast<Korvane_VoltageOutputRange>(3)),
		    c.setRange ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED);
	}
}

TEST_F(ClassTest, VoltageOutputRangeSetsTheLimitsAndKeepsTheVoltage) {
	Attached a(164, 8101);
	ASSERT_NE(a.ch, nullptr);
	// 8 lies inside -10 to 10 but outside 0 to 5, which the first step needs to show that a
	// narrower range leaves the voltage alone.
	ASSERT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, 8), EKORVANE_OK);
	// The steps build on each other, so their order matters. The refused range 0 must leave the
	// limits at 0 to 5, hence 5.01 is still too high; the return to 10V then admits -10, which the
	// 5V range would refuse.
	struct Step {
		int range;
		KorvaneReturnCode code;
		double minV, maxV;
		double accepted, refused; // a voltage at the new maximum and one just above
	} steps[] = {
	    {VOLTAGE_OUTPUT_RANGE_5V, EKORVANE_OK, 0, 5, 5, 5.5},
	    {0, EKORVANE_INVALIDARG, 0, 5, 0, 5.01},
	    {VOLTAGE_OUTPUT_RANGE_10V, EKORVANE_OK, -10, 10, -10, 10.5},
	};
	bool first = true;
	for (const Step &s : steps) {
		SCOPED_TRACE(testing::Message() << "range " << s.range);
		EXPECT_EQ(
		    KorvaneVoltageOutput_setVoltageOutputRange(a.ch, static_cast<Korvane_VoltageOutputRange>(s.range)), s.code);
		double lo = 0, hi = 0, v = 0;
		EXPECT_EQ(KorvaneVoltageOutput_getMinVoltage(a.ch, &lo), EKORVANE_OK);
		EXPECT_EQ(lo, s.minV);
		EXPECT_EQ(KorvaneVoltageOutput_getMaxVoltage(a.ch, &hi), EKORVANE_OK);
		EXPECT_EQ(hi, s.maxV);
		// Checked in the first step only, because the setVoltage at the end of each step replaces
		// the 8.
		if (first) {
			// The voltage set before stays, although the limits exclude it.
			EXPECT_EQ(KorvaneVoltageOutput_getVoltage(a.ch, &v), EKORVANE_OK);
			EXPECT_EQ(v, 8);
			first = false;
		}
		EXPECT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, s.refused), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, s.accepted), EKORVANE_OK);
	}
}

// The context pairs a Waiter with the list of return codes. The list is changed under the Waiter's
// mutex, and the notify lets the waiting test look at its size again.
void onAsync(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
	auto *r = static_cast<std::pair<Waiter, std::vector<int>> *>(ctx);
	std::lock_guard<std::mutex> g(r->first.mu);
	r->second.push_back(code);
	r->first.notify();
}

TEST_F(ClassTest, VoltageOutputAsyncVoltageKeepsToTheLimits) {
	Attached a(12, 8201);
	ASSERT_NE(a.ch, nullptr);
	std::pair<Waiter, std::vector<int>> r;
	KorvaneVoltageOutput_setVoltage_async(a.ch, 10.5, onAsync, &r);
	KorvaneVoltageOutput_setVoltage_async(a.ch, -9.5, onAsync, &r);
	ASSERT_TRUE(r.first.until([&] { return r.second.size() == 2; }));
	// The codes are compared in order: the refusal of 10.5 is reported before the success of -9.5.
	// Both callbacks have run by now, so the list no longer changes.
	EXPECT_EQ(r.second, (std::vector<int>{EKORVANE_INVALIDARG, EKORVANE_OK}));
	double v = 0;
	EXPECT_EQ(KorvaneVoltageOutput_getVoltage(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, -9.5);
}

// A driver slot that holds the output range request until the test lets
// it go; every other request passes.
struct RangeGate {
	// Its mutex guards held and open: the driver slot sets held, the test sets open.
	Waiter w;
	bool held = false;
	bool open = false;
};
// The driver slot takes no context argument, so it reaches the gate through this pointer. It must
// be set before the slot can run and stay valid until the device is detached.
RangeGate *gRangeGate = nullptr;

// The lock ends with the if block, so the request is passed on to the fake device without the
// gate's mutex held.
KorvaneReturnCode holdRange(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp->packetType == BP_SETVOLTAGERANGE) {
		std::unique_lock<std::mutex> l(gRangeGate->w.mu);
		gRangeGate->held = true;
		gRangeGate->w.notify();
		// Bounded, so a test that never opens the gate delays the request by 30 seconds at most
		// and does not hang for good.
		gRangeGate->w.cv.wait_for(l, std::chrono::seconds(30), [] { return gRangeGate->open; });
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

// Until the range default is accepted, the limits of uids 164 and 165 are
// unknown and every voltage is refused.
TEST_F(ClassTest, VoltageOutputLimitsStayUnknownUntilTheRangeDefaultSucceeds) {
	// Declared before the device, so it is destroyed after it.
	RangeGate gate;
	gRangeGate = &gate;
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(165, &ucd);
	ASSERT_NE(row, nullptr);
	korvane_test::FakeDevice dev(row->uid, 8301);
	// Replaced before the attach, so that the range default sent for the opened channel already
	// meets the gate.
	dev.device()->bridgeInput = holdRange;
	ASSERT_EQ(dev.attach(), 0);
	KorvaneVoltageOutputHandle ch = nullptr;
	ASSERT_EQ(KorvaneVoltageOutput_create(&ch), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&ch->header, 8301), EKORVANE_OK);
	ASSERT_EQ(Korvane_setIsHubPortDevice(&ch->header, row->tarnID < 0x010 ? 1 : 0), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	// From here the range default is stuck in the driver slot, which makes the state checked below
	// stable and not a matter of timing.
	ASSERT_TRUE(gate.w.until([&] { return gate.held; }));
	// The channel is not attached yet; its record holds unknown limits.
	const KorvaneClassDef *def = korvaneClassDef(KORVCHCLASS_VOLTAGEOUTPUT);
	// 2 and 3 are the zero-based places of the two limits among the five values listed in the
	// status test's format.
	EXPECT_TRUE(kcIsUnknown(ch, def, 2, 0)) << "minVoltage";
	EXPECT_TRUE(kcIsUnknown(ch, def, 3, 0)) << "maxVoltage";
	{
		// Set under the mutex, so the slot cannot miss the change between testing open and going
		// to sleep.
		std::lock_guard<std::mutex> g(gate.w.mu);
		gate.open = true;
		gate.w.notify();
	}
	double lo = 0;
	// The getter does not answer OK until the default has been accepted, so it is polled.
	ASSERT_TRUE(class_test::eventually([&] { return KorvaneVoltageOutput_getMinVoltage(ch, &lo) == EKORVANE_OK; }));
	EXPECT_EQ(lo, -10);
	korvane_test::closeChannel(&ch);
	dev.detach();
	// Cleared last, since holdRange dereferences it for a range request.
	gRangeGate = nullptr;
}

TEST_F(ClassTest, VoltageOutputStatusCarriesItsFiveValues) {
	// Only a is changed. b keeps its defaults of 0 V and a maximum of 10, so the 3.5 and 5 read
	// from it later must come from the status.
	Attached a(164, 8401);
	Attached b(164, 8402);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneVoltageOutput_setVoltageOutputRange(a.ch, VOLTAGE_OUTPUT_RANGE_5V), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageOutput_setVoltage(a.ch, 3.5), EKORVANE_OK);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(
	              status, "_class_version_=%u,enabled=%d,voltage=%g,minVoltage=%g,maxVoltage=%g,voltageOutputRange=%d"),
	    EKORVANE_OK);
	// The five values and _class_version_.
	EXPECT_EQ(status->entrycnt, 6);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	double v = 0, hi = 0;
	EXPECT_EQ(KorvaneVoltageOutput_getVoltage(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 3.5);
	EXPECT_EQ(KorvaneVoltageOutput_getMaxVoltage(b.ch, &hi), EKORVANE_OK);
	EXPECT_EQ(hi, 5);
	// Starts at the other range, so an output left unwritten would fail the comparison.
	Korvane_VoltageOutputRange range = VOLTAGE_OUTPUT_RANGE_10V;
	EXPECT_EQ(KorvaneVoltageOutput_getVoltageOutputRange(b.ch, &range), EKORVANE_OK);
	EXPECT_EQ(range, VOLTAGE_OUTPUT_RANGE_5V);
}

} // namespace
