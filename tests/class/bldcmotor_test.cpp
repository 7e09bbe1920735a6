// The brushless DC motor class: its constants and defaults, the position
// and stall velocity through the rescale factor and offset with their
// rounding, the +-maxVelocity check, the last braking strength and
// position, the initial events and the status with the scaling.
#include <cmath>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Tests the brushless motor class: limits, scaling between device counts and application units,
// change events and status transfer. The three handlers append to one shared record, tagged by
// kind, so the order between different kinds of event can be checked as well. Positions are kept
// as raw counts with a raw offset, and the getters return (position + offset) * factor, so
// changing the factor rescales values already received. As in the other channel tests, 1e300
// stands for an unknown value.
struct Events {
	Calls all; // {which, value}: 0 braking, 1 position, 2 velocity
};

void onBraking(KorvaneBLDCMotorHandle, void *c, double v) { static_cast<Events *>(c)->all.add({0, v}); }
void onPosition(KorvaneBLDCMotorHandle, void *c, double v) { static_cast<Events *>(c)->all.add({1, v}); }
void onVelocity(KorvaneBLDCMotorHandle, void *c, double v) { static_cast<Events *>(c)->all.add({2, v}); }

// Used in two ways: given to Attached, or called later on an open channel whose earlier events
// should not be recorded.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneBLDCMotor_setOnBrakingStrengthChangeHandler(ch, onBraking, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneBLDCMotor_setOnPositionChangeHandler(ch, onPosition, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneBLDCMotor_setOnVelocityUpdateHandler(ch, onVelocity, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, BLDCMotorConstantsDefaultsAndLimits) {
	Events ev;
	Attached a(190, 1901, nullptr, installHandlers, &ev);
	ASSERT_NE(a.ch, nullptr);
	// Each row pairs a getter with its expected code and value. Unknown values are returned as
	// 1e300 with EKORVANE_UNKNOWNVAL, whereas the position is already known as 0 right after the
	// attach.
	struct Get {
		KorvaneReturnCode (*get)(KorvaneBLDCMotorHandle, double *);
		KorvaneReturnCode code;
		double value;
	} gets[] = {
	    {KorvaneBLDCMotor_getAcceleration, EKORVANE_OK, 1},
	    {KorvaneBLDCMotor_getMinAcceleration, EKORVANE_OK, 0.1},
	    {KorvaneBLDCMotor_getMaxAcceleration, EKORVANE_OK, 100},
	    {KorvaneBLDCMotor_getBrakingStrength, EKORVANE_UNKNOWNVAL, 1e300},
	    {KorvaneBLDCMotor_getMaxBrakingStrength, EKORVANE_OK, 1},
	    {KorvaneBLDCMotor_getRescaleFactor, EKORVANE_OK, 1},
	    {KorvaneBLDCMotor_getTargetBrakingStrength, EKORVANE_OK, 0},
	    {KorvaneBLDCMotor_getTargetVelocity, EKORVANE_UNKNOWNVAL, 1e300},
	    {KorvaneBLDCMotor_getVelocity, EKORVANE_UNKNOWNVAL, 1e300},
	    {KorvaneBLDCMotor_getMaxVelocity, EKORVANE_OK, 1},
	    {KorvaneBLDCMotor_getPosition, EKORVANE_OK, 0},
	    {KorvaneBLDCMotor_getMinPosition, EKORVANE_OK, -1e15},
	    {KorvaneBLDCMotor_getMaxPosition, EKORVANE_OK, 1e15},
	    {KorvaneBLDCMotor_getStallVelocity, EKORVANE_OK, 1000},
	    {KorvaneBLDCMotor_getMaxStallVelocity, EKORVANE_OK, 2000},
	};
	for (const Get &g : gets) {
		// Starts at 7, which no row expects, so a getter that wrote nothing would be noticed.
		double v = 7;
		EXPECT_EQ(g.get(a.ch, &v), g.code);
		EXPECT_EQ(v, g.value);
	}
	std::vector<uint32_t> got;
	// Keeps just the four default packets, so the comparison checks their relative order and that
	// each was sent once, whatever else was sent between them.
	for (uint32_t t : class_test::sentTypes())
		if (t == BP_SETDATAINTERVAL || t == BP_SETACCELERATION || t == BP_SETBRAKINGDUTYCYCLE ||
		    t == BP_SETSTALLVELOCITY)
			got.push_back(t);
	EXPECT_EQ(got,
	    (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETACCELERATION, BP_SETBRAKINGDUTYCYCLE, BP_SETSTALLVELOCITY}));
	EXPECT_EQ(ev.all.size(), 0u) << "velocity and braking strength are unknown at attach";

	// Pairs values at or inside a limit with values just beyond it. Braking accepts -0.5, so its
	// lower limit is not 0, and a rescale factor of 0 is refused because values are divided by it.
	struct Set {
		const char *what;
		KorvaneReturnCode (*set)(KorvaneBLDCMotorHandle, double);
		double value;
		KorvaneReturnCode code;
	} sets[] = {
	    {"velocity -1", KorvaneBLDCMotor_setTargetVelocity, -1, EKORVANE_OK},
	    {"velocity 1.01", KorvaneBLDCMotor_setTargetVelocity, 1.01, EKORVANE_INVALIDARG},
	    {"braking -0.5", KorvaneBLDCMotor_setTargetBrakingStrength, -0.5, EKORVANE_OK},
	    {"braking 1.5", KorvaneBLDCMotor_setTargetBrakingStrength, 1.5, EKORVANE_INVALIDARG},
	    {"acceleration 100", KorvaneBLDCMotor_setAcceleration, 100, EKORVANE_OK},
	    {"acceleration 0.09", KorvaneBLDCMotor_setAcceleration, 0.09, EKORVANE_INVALIDARG},
	    {"stall 2000", KorvaneBLDCMotor_setStallVelocity, 2000, EKORVANE_OK},
	    {"stall 2000.5", KorvaneBLDCMotor_setStallVelocity, 2000.5, EKORVANE_INVALIDARG},
	    {"factor 0", KorvaneBLDCMotor_setRescaleFactor, 0, EKORVANE_INVALIDARG},
	};
	for (const Set &s : sets)
		EXPECT_EQ(s.set(a.ch, s.value), s.code) << s.what;
	EXPECT_EQ(KorvaneBLDCMotor_setDataInterval(a.ch, 99), EKORVANE_INVALIDARG);
	double v = 0;
	// The refused calls must leave the stored values alone: the factor is still 1, and the target
	// braking strength is the accepted -0.5, not 1.5.
	EXPECT_EQ(KorvaneBLDCMotor_getRescaleFactor(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	EXPECT_EQ(KorvaneBLDCMotor_getTargetBrakingStrength(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, -0.5);
}

TEST_F(ClassTest, BLDCMotorPositionScalingAndRounding) {
	Events ev;
	Attached a(190, 1911, nullptr, installHandlers, &ev);
	ASSERT_NE(a.ch, nullptr);
	// Offsets added in application units: the raw counts they add.
	struct Add {
		double factor;
		double value;
		int64_t adds;
	} adds[] = {{1, 2.5, 3}, {1, -2.5, -3}, {1, 2.4, 2}, {0.4, 1, 3}, {1, -8, -8}};
	int64_t offset = 0;
	BridgePacket *bp = nullptr;
	// An offset is divided by the factor and rounded to a whole count, halves away from zero: 1 /
	// 0.4 is 2.5 and adds 3. The offsets accumulate as 3, 0, 2, 5 and -3, and changing the factor
	// does not convert what was added before.
	for (const Add &s : adds) {
		SCOPED_TRACE(testing::Message() << "factor " << s.factor << " add " << s.value);
		ASSERT_EQ(KorvaneBLDCMotor_setRescaleFactor(a.ch, s.factor), EKORVANE_OK);
		ASSERT_EQ(KorvaneBLDCMotor_addPositionOffset(a.ch, s.value), EKORVANE_OK);
		offset += s.adds;
		// The status exposes the raw offset, which the position getter shows only in scaled form.
		ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
		EXPECT_EQ(getBridgePacketInt64ByName(bp, "positionOffset"), offset);
		destroyBridgePacket(&bp);
	}
	ASSERT_EQ(offset, -3);
	ASSERT_EQ(KorvaneBLDCMotor_setRescaleFactor(a.ch, 0.5), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", int64_t{4003}), EKORVANE_OK);
	ASSERT_TRUE(ev.all.waitFor(1));
	// (4003 - 3) * 0.5 is 2000. The handler receives the scaled position, while getLastPosition
	// below returns the raw 4003.
	EXPECT_EQ(ev.all.row(0), (std::vector<double>{1, 2000}));
	double v = 0;
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 2000);
	EXPECT_EQ(KorvaneBLDCMotor_getLastPosition(a.ch), 4003);
	EXPECT_EQ(KorvaneBLDCMotor_getMinPosition(a.ch, &v), EKORVANE_OK);
	// The limits go through the same offset and factor as the position.
	EXPECT_EQ(v, (-1e15 - 3) * 0.5);

	// Stall velocity at factor 0.25: 500 is 2000 device units, 501 too many.
	ASSERT_EQ(KorvaneBLDCMotor_setRescaleFactor(a.ch, 0.25), EKORVANE_OK);
	// Cleared so that the single packet found below proves the refused 501, which is 2004 device
	// units, was never sent.
	class_test::clearSent();
	EXPECT_EQ(KorvaneBLDCMotor_setStallVelocity(a.ch, 500), EKORVANE_OK);
	EXPECT_EQ(KorvaneBLDCMotor_setStallVelocity(a.ch, 501), EKORVANE_INVALIDARG);
	ASSERT_EQ(class_test::sent(BP_SETSTALLVELOCITY).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETSTALLVELOCITY)[0].number, 2000);
	EXPECT_EQ(KorvaneBLDCMotor_getMaxStallVelocity(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 500);

	// A negative factor flips the sign; offsets beyond 64 bits are refused.
	ASSERT_EQ(KorvaneBLDCMotor_setRescaleFactor(a.ch, -1), EKORVANE_OK);
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(a.ch, &v), EKORVANE_OK);
	// (4003 - 3) * -1, from the position received earlier; no new event is needed.
	EXPECT_EQ(v, -4000);
	// 1e19 is above the largest signed 64-bit value, about 9.22e18, so it cannot be stored as a
	// count.
	EXPECT_EQ(KorvaneBLDCMotor_addPositionOffset(a.ch, 1e19), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneBLDCMotor_addPositionOffset(a.ch, NAN), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, -4000) << "the refused offsets changed nothing";

	// A malformed position is refused and changes nothing.
	EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%g", 1.0), EKORVANE_INVALIDPACKET);
	// The velocity arrives as a double, so an integer field is refused too.
	EXPECT_EQ(deliver(a.ch, BP_SETDUTYCYCLE, "%d", 1), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(KorvaneBLDCMotor_getLastPosition(a.ch), 4003);
	EXPECT_EQ(ev.all.size(), 1u);

	// A new local attach starts the scaling over.
	ASSERT_EQ(a.ch->initAfterOpen(a.ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneBLDCMotor_getRescaleFactor(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 0);
}

TEST_F(ClassTest, BLDCMotorLastValuesEventsAndStatus) {
	Events ev;
	Attached a(190, 1921, nullptr, installHandlers, &ev);
	// Declared before b, so it is destroyed after the channel whose handlers point to it.
	Events evb;
	Attached b(190, 1922);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// This getter returns the value itself without a code, so unknown shows only as 1e300.
	EXPECT_EQ(KorvaneBLDCMotor_getLastBrakingStrength(a.ch), 1e300);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_BRAKINGSTRENGTHCHANGE, "%g", 0.25), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DUTYCYCLECHANGE, "%g", -0.5), EKORVANE_OK);
	ASSERT_TRUE(ev.all.waitFor(2));
	EXPECT_EQ(KorvaneBLDCMotor_getLastBrakingStrength(a.ch), 0.25);

	// Read on another thread while positions arrive: no data race.
	std::atomic<bool> stop{false};
	// Only the old value 0 and the new value 77 are legal here; anything else would mean a
	// half-written position was seen.
	std::thread reader([&] {
		while (!stop.load()) {
			const int64_t p = KorvaneBLDCMotor_getLastPosition(a.ch);
			EXPECT_TRUE(p == 0 || p == 77) << p;
		}
	});
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", int64_t{77}), EKORVANE_OK);
	ASSERT_TRUE(ev.all.waitFor(3));
	// Set before join, since the reader loops until it sees the flag.
	stop = true;
	reader.join();

	ASSERT_EQ(KorvaneBLDCMotor_setRescaleFactor(a.ch, 2), EKORVANE_OK);
	// 6 / 2 adds 3 counts, which gives (77 + 3) * 2 = 160 on b once the status has carried over
	// position, offset and factor.
	ASSERT_EQ(KorvaneBLDCMotor_addPositionOffset(a.ch, 6), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	double v = 0;
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, (77 + 3) * 2);
	EXPECT_EQ(KorvaneBLDCMotor_getLastPosition(b.ch), 77);
	// The initial events of a channel with known values: braking, velocity.
	installHandlers(b.ch, &evb);
	b.ch->fireInitialEvents(b.ch);
	ASSERT_TRUE(evb.all.waitFor(2));
	EXPECT_EQ(evb.all.row(0), (std::vector<double>{0, 0.25}));
	EXPECT_EQ(evb.all.row(1), (std::vector<double>{2, -0.5}));
	EXPECT_EQ(evb.all.size(), 2u) << "no initial position";

	// Packets from a peer are in device units. The copied factor is 2, yet 2001 is checked
	// directly against the limit of 2000 and refused.
	const class_test::PeerCase peer[] = {
	    {BP_SETSTALLVELOCITY, "%g", 2001, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETSTALLVELOCITY, "%g", 1500, EKORVANE_OK, "StallVelocity"},
	    {BP_SETDUTYCYCLE, "%g", 1, EKORVANE_OK, "TargetVelocity"},
	    {BP_SETBRAKINGDUTYCYCLE, "%g", -1.5, EKORVANE_INVALIDARG, nullptr},
	};
	class_test::expectPeerCases(b.ch, peer, std::size(peer));

	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);

	// The unlogged checks of the converting functions.
	class_test::LogFile log;
	KorvaneBLDCMotorHandle detached = nullptr;
	ASSERT_EQ(KorvaneBLDCMotor_create(&detached), EKORVANE_OK);
	// Counted after the create call, so only the failing calls below could raise the number. None
	// of them may write to the log.
	const size_t before = log.count();
	EXPECT_EQ(KorvaneBLDCMotor_setRescaleFactor(detached, 2), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(detached, &v), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneBLDCMotor_getPosition(a.ch, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneBLDCMotor_addPositionOffset(nullptr, 1), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneBLDCMotor_setStallVelocity(nullptr, 1), EKORVANE_FAULT);
	EXPECT_EQ(log.count(), before);
	EXPECT_EQ(KorvaneBLDCMotor_delete(&detached), EKORVANE_OK);
}

} // namespace
