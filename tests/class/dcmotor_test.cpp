// The DC motor class: every channel definition's constants, refused
// getters and accepted setters, the +-maxVelocity check, the last braking
// strength, the initial events, the defaults and the status.
#include <cmath>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// The marker is written to the output before the call, so finding it there afterwards shows that a
// refused getter left its output alone.
constexpr double R = -999;  // the getter answers 20
constexpr double U = 1e300; // the getter answers 51 with this value

// The order is shared: these values index both the function table in get() and UidRow::want. ACC
// to MAXVEL are the getters that write a double. From BEMFSS on they write integers and are
// handled one by one, so a new double getter belongs before BEMFSS.
enum Getter {
	ACC,
	MINACC,
	MAXACC,
	BEMF,
	BS,
	MINBS,
	MAXBS,
	CL,
	MINCL,
	MAXCL,
	CRG,
	MINCRG,
	MAXCRG,
	TBS,
	TV,
	VEL,
	MINVEL,
	MAXVEL,
	BEMFSS,
	DI,
	MINDI,
	MAXDI,
	FAN,
	NGETTERS
};

// One getter's answer as a double (20 leaves the marker untouched).
KorvaneReturnCode get(KorvaneChannel *ch, int which, double *out) {
	using DGet = KorvaneReturnCode (*)(KorvaneDCMotorHandle, double *);
	// The 18 entries stand in the order of ACC to MAXVEL, because get() indexes the table with the
	// enum value. An entry out of place would compare one getter's answer with another's expected
	// value.
	static const DGet doubles[] = {KorvaneDCMotor_getAcceleration, KorvaneDCMotor_getMinAcceleration,
	    KorvaneDCMotor_getMaxAcceleration, KorvaneDCMotor_getBackEMF, KorvaneDCMotor_getBrakingStrength,
	    KorvaneDCMotor_getMinBrakingStrength, KorvaneDCMotor_getMaxBrakingStrength, KorvaneDCMotor_getCurrentLimit,
	    KorvaneDCMotor_getMinCurrentLimit, KorvaneDCMotor_getMaxCurrentLimit, KorvaneDCMotor_getCurrentRegulatorGain,
	    KorvaneDCMotor_getMinCurrentRegulatorGain, KorvaneDCMotor_getMaxCurrentRegulatorGain,
	    KorvaneDCMotor_getTargetBrakingStrength, KorvaneDCMotor_getTargetVelocity, KorvaneDCMotor_getVelocity,
	    KorvaneDCMotor_getMinVelocity, KorvaneDCMotor_getMaxVelocity};
	if (which < BEMFSS) {
		*out = R;
		return doubles[which](ch, out);
	}
	KorvaneReturnCode res;
	// The integer getters write through their own types, so the marker is converted into that type
	// first and the answer is widened to double afterwards.
	if (which == BEMFSS) {
		int v = static_cast<int>(R);
		res = KorvaneDCMotor_getBackEMFSensingState(ch, &v);
		*out = v;
	} else if (which == FAN) {
		// The marker -999 is no fan mode, so the value is held in an int32_t and passed by a cast
		// pointer instead of being declared as the enum.
		int32_t v = static_cast<int32_t>(R);
		res = KorvaneDCMotor_getFanMode(ch, reinterpret_cast<Korvane_FanMode *>(&v));
		*out = v;
	} else {
		// The marker goes through int32_t because converting a negative double straight to
		// uint32_t is undefined. It becomes 4294966297 here, and the cast back to int32_t below
		// recognises it as -999 again. An answer of 0xFFFFFFFF is the unknown interval and becomes
		// U.
		uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(R));
		res = which == DI      ? KorvaneDCMotor_getDataInterval(ch, &v)
		      : which == MINDI ? KorvaneDCMotor_getMinDataInterval(ch, &v)
		                       : KorvaneDCMotor_getMaxDataInterval(ch, &v);
		*out = v == 0xFFFFFFFFu ? U : static_cast<double>(static_cast<int32_t>(v) == -999 ? R : v);
	}
	// The sensing state and the fan mode have unknown values of their own, 2 and 0x7FFFFFFF.
	// Mapping both to U lets kRows use one marker for unknown, whatever the getter's type.
	if (which == BEMFSS && *out == 2)
		*out = U;
	if (which == FAN && *out == 0x7FFFFFFF)
		*out = U;
	return res;
}

// A row holds one expected answer per getter, in Getter order: R stands for a refusal with the
// output untouched, U for an unknown value, and a plain number for success with exactly that
// number.
struct UidRow {
	uint32_t uid;
	double want[NGETTERS];
};

// Each row needs all 23 entries, since a shorter one would be filled up with zeros and silently
// expect 0 with success. For example, 219 expects its acceleration to be unknown (U) while its
// limits 0.1 and 100 are known, and its data interval to be refused (R).
const UidRow kRows[] = {
    {111, {1, 0.0122, 12.45, R, R, R, R, R, R, R, R, R, R, 0, 0, 0, 0, 1, R, 256, 64, 60000, R}},
    {123, {1, 0.019, 19.4, R, R, R, R, R, R, R, R, R, R, 0, 0, 0, 0, 1, R, 256, 32, 60000, R}},
    {125, {1, 0.2778, 62.5, U, R, R, R, R, R, R, R, R, R, 0, 0, 0, 0, 1, 0, 256, 8, 60000, R}},
    {176, {1, 0.1, 100, R, U, 0, 1, 2, 2, 25, 10, 1, 100, 0, U, 0, 0, 1, R, 250, 100, 60000, FAN_MODE_AUTO}},
    {181, {1, 0.1, 100, R, U, 0, 1, 2, 2, 25, 10, 1, 100, 0, U, 0, 0, 1, R, 250, 100, 60000, FAN_MODE_AUTO}},
    {187, {1, 0.1, 100, R, U, 0, 1, 2, 0, 3.5, R, R, R, 0, U, 0, 0, 1, R, 250, 100, 60000, R}},
    {219, {U, 0.1, 100, R, R, 0, 1, R, 0, 3.5, R, R, R, U, U, R, -1, 1, R, R, R, R, R}},
};

TEST_F(ClassTest, DCMotorConstantsAndRefusalsPerChannelDefinition) {
	// Each row attaches a device with a serial number of its own.
	int serial = 1110;
	for (const UidRow &row : kRows) {
		SCOPED_TRACE(testing::Message() << "uid " << row.uid);
		Attached a(row.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		for (int g = 0; g < NGETTERS; g++) {
			SCOPED_TRACE(testing::Message() << "getter " << g);
			double v = 0;
			const KorvaneReturnCode res = get(a.ch, g, &v);
			const double w = row.want[g];
			// The code follows from the marker: for 125 the back EMF entry is U, so UNKNOWNVAL is
			// expected, while its braking strength entry is R and expects UNSUPPORTED.
			EXPECT_EQ(res, w == R ? EKORVANE_UNSUPPORTED : w == U ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
			// The output is compared after failures too: it must still be the marker after a
			// refusal and must be 1e300 for an unknown value.
			EXPECT_EQ(v, w);
		}
	}
}

// Setters: which channel definitions take each, a value every one of them
// accepts and one every one of them refuses.
enum Setter { S_ACC, S_BEMFSS, S_CL, S_CRG, S_DI, S_FAN, S_TBS, S_TV, NSETTERS };

// Every value travels as a double and is converted for the integer setters. The data interval is
// cast to uint32_t, so its test values must not be negative. The sensing state goes through int,
// which lets -1 reach the setter as it is.
KorvaneReturnCode set(KorvaneChannel *ch, int which, double v) {
	switch (which) {
	case S_ACC:
		return KorvaneDCMotor_setAcceleration(ch, v);
	case S_BEMFSS:
		return KorvaneDCMotor_setBackEMFSensingState(ch, static_cast<int>(v));
	case S_CL:
		return KorvaneDCMotor_setCurrentLimit(ch, v);
	case S_CRG:
		return KorvaneDCMotor_setCurrentRegulatorGain(ch, v);
	case S_DI:
		return KorvaneDCMotor_setDataInterval(ch, static_cast<uint32_t>(v));
	case S_FAN:
		return KorvaneDCMotor_setFanMode(ch, static_cast<Korvane_FanMode>(static_cast<int>(v)));
	case S_TBS:
		return KorvaneDCMotor_setTargetBrakingStrength(ch, v);
	default:
		return KorvaneDCMotor_setTargetVelocity(ch, v);
	}
}

// Runs every setter against every channel definition. The refused values come first and the good
// one last, so the value read back at the end can only be the good one.
TEST_F(ClassTest, DCMotorSettersPerChannelDefinition) {
	// The good values lie inside the range of every listed definition: acceleration 5 fits even
	// 111's 0.0122 to 12.45. The bad ones lie outside all ranges: interval 7 is below the smallest
	// minimum, 125's 8. NAN is included because it compares false with any bound, so a check for
	// "too small or too large" alone would let it through. Velocity -1 is good although most
	// minimum velocities in kRows are 0, since the limit applies to the magnitude.
	struct SetterCase {
		int which;
		double good;
		std::vector<double> bad;
		int readBack; // the getter that shows the accepted value
		std::vector<uint32_t> uids;
	} setters[] = {
	    {S_ACC, 5, {0.001, 101}, ACC, {111, 123, 125, 176, 181, 187, 219}},
	    {S_BEMFSS, 1, {2, -1}, BEMFSS, {125}},
	    {S_CL, 2.5, {1.9, 25.5}, CL, {176, 181, 187}},
	    {S_CRG, 50, {0.5, 100.5}, CRG, {176, 181}},
	    {S_DI, 1000, {7, 60001}, DI, {111, 123, 125, 176, 181, 187}},
	    {S_FAN, FAN_MODE_ON, {4, 0}, FAN, {176, 181}},
	    {S_TBS, -0.5, {1.5, -1.0001, NAN}, TBS, {125, 176, 181, 187, 219}},
	    {S_TV, -1, {1.0001, -1.0001, NAN}, TV, {111, 123, 125, 176, 181, 187, 219}},
	};
	int serial = 1180;
	for (const UidRow &row : kRows) {
		SCOPED_TRACE(testing::Message() << "uid " << row.uid);
		Attached a(row.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		for (const SetterCase &s : setters) {
			SCOPED_TRACE(testing::Message() << "setter " << s.which);
			// Having a getter does not imply having the setter: 111 and 123 answer the target
			// braking strength with 0 in kRows but are not listed for S_TBS.
			const bool takes = std::find(s.uids.begin(), s.uids.end(), row.uid) != s.uids.end();
			// 187's current limit starts at 0: 1.9 passes there.
			for (double bad : s.bad) {
				// Only 1.9 is let through. The other bad limit, 25.5, is still above 187's maximum
				// of 3.5.
				const bool passes187 = s.which == S_CL && row.uid == 187 && bad < 2;
				// UNSUPPORTED wins over INVALIDARG: a definition without the setter refuses a bad
				// value in the same way as a good one.
				EXPECT_EQ(set(a.ch, s.which, bad), !takes      ? EKORVANE_UNSUPPORTED
				                                   : passes187 ? EKORVANE_OK
				                                               : EKORVANE_INVALIDARG)
				    << "value " << bad;
			}
			EXPECT_EQ(set(a.ch, s.which, s.good), takes ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
			if (takes) {
				double v = 0;
				EXPECT_EQ(get(a.ch, s.readBack, &v), EKORVANE_OK);
				EXPECT_EQ(v, s.good);
			}
		}
	}
}

TEST_F(ClassTest, DCMotorVelocityAndBrakingBounds) {
	Attached a(176, 1761);
	ASSERT_NE(a.ch, nullptr);
	// Drops the packets sent during the attach, so the counts below cover the setters alone.
	class_test::clearSent();
	struct Case {
		int which;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {S_TV, 1.0, EKORVANE_OK},
	    {S_TV, 1.0001, EKORVANE_INVALIDARG},
	    {S_TV, -1.0, EKORVANE_OK},
	    {S_TBS, -0.5, EKORVANE_OK},
	    {S_TBS, 1.5, EKORVANE_INVALIDARG},
	    {S_TBS, 1.0, EKORVANE_OK},
	    {S_DI, 99, EKORVANE_INVALIDARG},
	    {S_DI, 100, EKORVANE_OK},
	    {S_DI, 60000, EKORVANE_OK},
	    {S_DI, 60001, EKORVANE_INVALIDARG},
	    {S_ACC, 100, EKORVANE_OK},
	    {S_ACC, 0.1, EKORVANE_OK},
	};
	size_t accepted = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "setter " << c.which << " value " << c.value);
		EXPECT_EQ(set(a.ch, c.which, c.value), c.code);
		// Counts the expected successes, not the returned ones. Eight of the twelve cases are
		// accepted, two for each of the four setters.
		accepted += c.code == EKORVANE_OK;
	}
	// Only the accepted values reached the device; -0.5 among them.
	const auto braking = class_test::sent(BP_SETBRAKINGDUTYCYCLE);
	// Stops the test here if the count is wrong, because braking[0] is read next.
	ASSERT_EQ(braking.size(), 2u);
	EXPECT_EQ(braking[0].number, -0.5);
	// The four packet types together must add up to the eight accepted values, so a refused value
	// that was sent anyway would show as a ninth.
	EXPECT_EQ(class_test::sent(BP_SETDUTYCYCLE).size() + braking.size() + class_test::sent(BP_SETDATAINTERVAL).size() +
	              class_test::sent(BP_SETACCELERATION).size(),
	    accepted);

	// A malformed duty cycle from a peer is refused and changes nothing.
	EXPECT_EQ(deliver(a.ch, BP_SETDUTYCYCLE, "%d", 1), EKORVANE_INVALIDPACKET);
	// A packet without any entry gets the same code as one whose entry has the wrong type.
	EXPECT_EQ(deliver(a.ch, BP_SETBRAKINGDUTYCYCLE, ""), EKORVANE_INVALIDPACKET);
	double v = 0;
	EXPECT_EQ(KorvaneDCMotor_getTargetVelocity(a.ch, &v), EKORVANE_OK);
	// -1.0 is the last target velocity accepted in the loop above, and both malformed packets have
	// left it in place.
	EXPECT_EQ(v, -1.0);

	// From a peer: the bounds hold too, and only accepted packets raise
	// their property.
	const class_test::PeerCase peer[] = {
	    {BP_SETDUTYCYCLE, "%g", 0.25, EKORVANE_OK, "TargetVelocity"},
	    {BP_SETDUTYCYCLE, "%g", 2, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETBRAKINGDUTYCYCLE, "%g", 0.5, EKORVANE_OK, "TargetBrakingStrength"},
	    {BP_SETACCELERATION, "%g", 100, EKORVANE_OK, "Acceleration"},
	    {BP_SETFANMODE, "%d", 4, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETFANMODE, "%d", FAN_MODE_OFF, EKORVANE_OK, "FanMode"},
	    {BP_SETCURRENTREGULATORGAIN, "%g", 1, EKORVANE_OK, "CurrentRegulatorGain"},
	};
	class_test::expectPeerCases(a.ch, peer, std::size(peer));
}

// All three handlers append to one list, so the order between different kinds of events is checked
// as well. The first number tells them apart: 0 is back EMF, 1 braking strength and 2 velocity.
struct Events {
	Calls all; // row: {which, value}
};

void onBackEMF(KorvaneDCMotorHandle, void *ctx, double v) { static_cast<Events *>(ctx)->all.add({0, v}); }
void onBraking(KorvaneDCMotorHandle, void *ctx, double v) { static_cast<Events *>(ctx)->all.add({1, v}); }
void onVelocity(KorvaneDCMotorHandle, void *ctx, double v) { static_cast<Events *>(ctx)->all.add({2, v}); }

// The context must point to an Events that outlives the channel, because the handlers cast it and
// write to it without a check.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneDCMotor_setOnBackEMFChangeHandler(ch, onBackEMF, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneDCMotor_setOnBrakingStrengthChangeHandler(ch, onBraking, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneDCMotor_setOnVelocityUpdateHandler(ch, onVelocity, ctx), EKORVANE_OK);
}

// An event is left out only where the value is unknown: 176 has no braking strength row and 125 no
// back EMF row, matching the U entries in kRows. A value whose getter is refused still raises its
// event, as 111's back EMF shows.
TEST_F(ClassTest, DCMotorInitialEventsSkipUnknownValues) {
	struct Case {
		uint32_t uid;
		std::vector<std::vector<double>> rows;
	} cases[] = {
	    {111, {{0, 0}, {1, 0}, {2, 0}}},
	    {176, {{0, 0}, {2, 0}}},
	    {125, {{1, 0}, {2, 0}}},
	};
	int serial = 1300;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Declared before the Attached, so it is destroyed after the channel whose handlers write
		// to it.
		Events ev;
		Attached a(c.uid, serial++, nullptr, installHandlers, &ev);
		ASSERT_NE(a.ch, nullptr);
		ASSERT_TRUE(ev.all.waitFor(c.rows.size()));
		// The initial events run before the attach returns; none follows.
		EXPECT_EQ(ev.all.rows, c.rows);
	}
}

TEST_F(ClassTest, DCMotorLastBrakingStrengthFollowsTheDevice) {
	Events ev;
	Attached a(187, 1871, nullptr, installHandlers, &ev);
	ASSERT_NE(a.ch, nullptr);
	// This getter returns the value itself instead of a code, so unknown shows as 1e300.
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(a.ch), 1e300);
	EXPECT_EQ(KorvaneDCMotor_setTargetBrakingStrength(a.ch, 0.75), EKORVANE_OK);
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(a.ch), 1e300) << "the setter writes the target only";
	// The initial events are already in the list, so the first injected one lands at index before.
	const size_t before = ev.all.size();
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_BRAKINGSTRENGTHCHANGE, "%g", 0.25), EKORVANE_OK);
	ASSERT_TRUE(ev.all.waitFor(before + 1));
	EXPECT_EQ(ev.all.row(before), (std::vector<double>{1, 0.25}));
	// Holds straight after the event because the value is stored before the handler runs.
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(a.ch), 0.25);

	// Read on another thread while events arrive: no data race.
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		while (!stop.load()) {
			const double v = KorvaneDCMotor_getLastBrakingStrength(a.ch);
			// Only the old and the new value may be seen. Anything else would be a half-written
			// double.
			EXPECT_TRUE(v == 0.25 || v == 0.5) << v;
		}
	});
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_BRAKINGSTRENGTHCHANGE, "%g", 0.5), EKORVANE_OK);
	ASSERT_TRUE(ev.all.waitFor(before + 2));
	stop = true;
	reader.join();
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(a.ch), 0.5);

	// A malformed event is refused and the value stays.
	EXPECT_EQ(deliver(a.ch, BP_BRAKINGSTRENGTHCHANGE, "%d", 1), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(a.ch), 0.5);
	// The count is unchanged, so the refused event did not reach the handler.
	EXPECT_EQ(ev.all.size(), before + 2);

	// A new local attach makes it unknown again.
	KorvaneChannel *ch = a.ch;
	// Runs the channel's initialisation directly, without closing and opening it again.
	EXPECT_EQ(ch->initAfterOpen(ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(ch), 1e300);
	double v = 0;
	EXPECT_EQ(KorvaneDCMotor_getTargetVelocity(ch, &v), EKORVANE_UNKNOWNVAL);
}

// Compares which setting packets an attach sends and in what order. For 187 the current limit
// comes between the interval and the acceleration; 176 and 219 send none.
TEST_F(ClassTest, DCMotorDefaultsStopAtTheFirstRefusal) {
	struct Case {
		uint32_t uid;
		std::vector<uint32_t> sent;
	} cases[] = {
	    {111, {BP_SETDATAINTERVAL, BP_SETACCELERATION}},
	    {125, {BP_SETDATAINTERVAL, BP_SETACCELERATION, BP_SETBRAKINGDUTYCYCLE, BP_SETBACKEMFSENSINGSTATE}},
	    {187, {BP_SETDATAINTERVAL, BP_SETCURRENTLIMIT, BP_SETACCELERATION, BP_SETBRAKINGDUTYCYCLE}},
	    {176, {}},
	    {219, {}},
	};
	// The list also names settings that no case expects, such as the duty cycle, so sending one of
	// them would fail the comparison. Packets of other types are ignored.
	const uint32_t settings[] = {BP_SETDATAINTERVAL, BP_SETACCELERATION, BP_SETBRAKINGDUTYCYCLE,
	    BP_SETBACKEMFSENSINGSTATE, BP_SETCURRENTLIMIT, BP_SETDUTYCYCLE, BP_SETFANMODE, BP_SETCURRENTREGULATORGAIN};
	int serial = 1400;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// The record is shared between the cases, so it is emptied before each attach.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		std::vector<uint32_t> got;
		for (uint32_t t : class_test::sentTypes())
			if (std::find(std::begin(settings), std::end(settings), t) != std::end(settings))
				got.push_back(t);
		EXPECT_EQ(got, c.sent);
	}
}

TEST_F(ClassTest, DCMotorRefusedBrakingDefaultEndsTheAttach) {
	class_test::LogFile log;
	Attached a; // built by hand: the open does not attach
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(125, &ucd);
	ASSERT_NE(row, nullptr);
	a.dev = std::make_unique<korvane_test::FakeDevice>(row->uid, 1451);
	// The recording slot and the refusal must be in place before the device attaches, or the first
	// defaults would be neither recorded nor refused.
	a.dev->device()->bridgeInput = class_test::recordingSlot;
	a.dev->setResult(BP_SETBRAKINGDUTYCYCLE, EKORVANE_UNEXPECTED);
	ASSERT_EQ(a.dev->attach(), 0);
	ASSERT_EQ(KorvaneDCMotor_create(&a.ch), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&a.ch->header, 1451), EKORVANE_OK);
	ASSERT_EQ(Korvane_setChannel(&a.ch->header, static_cast<int>(ucd->index)), EKORVANE_OK);
	// The open succeeds although the attach fails later, so the outcome has to be awaited through
	// the packets and the log.
	ASSERT_EQ(Korvane_open(&a.ch->header), EKORVANE_OK);
	ASSERT_TRUE(a.dev->waitForPackets(BP_SETBRAKINGDUTYCYCLE, 1, 5000));
	// Waits for the closing message, which follows the one about the braking strength. That one
	// can then be looked up without waiting.
	ASSERT_TRUE(class_test::eventually([&] { return log.find("failed to set defaults for") != ""; }));
	EXPECT_NE(log.find(": failed to set [targetBrakingStrength] default: 28"), "");
	// Each attempt (the next matching step tries the open channel again)
	// sends the interval, the acceleration and the refused braking strength,
	// in that order, and stops there.
	const std::vector<uint32_t> cycle = {BP_SETDATAINTERVAL, BP_SETACCELERATION, BP_SETBRAKINGDUTYCYCLE};
	std::vector<uint32_t> defaults;
	for (uint32_t t : class_test::sentTypes())
		if (t != BP_OPENRESET && t != BP_ENABLE && t != BP_CLOSERESET)
			defaults.push_back(t);
	ASSERT_GE(defaults.size(), cycle.size());
	// Several attempts may have been recorded, the last perhaps only in part. Packet 4, for
	// example, must be the acceleration, since 4 % 3 is 1.
	for (size_t i = 0; i < defaults.size(); i++)
		EXPECT_EQ(defaults[i], cycle[i % cycle.size()]) << "packet " << i;
	EXPECT_TRUE(class_test::sent(BP_SETBACKEMFSENSINGSTATE).empty()) << "the defaults stop at the refusal";
}

TEST_F(ClassTest, DCMotorStatusRoundTrip) {
	Events ev;
	// The source gets values that a fresh 125 does not have: back EMF 3.5 instead of unknown,
	// target velocity -0.5 and sensing state 1 instead of 0. Finding them in b proves that they
	// came with the status.
	Attached a(125, 1251);
	Attached b(125, 1252, nullptr, installHandlers, &ev);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_BACKEMFCHANGE, "%g", 3.5), EKORVANE_OK);
	// The injected event arrives asynchronously, and the status must not be taken before the
	// channel holds it.
	ASSERT_TRUE(class_test::eventually([&] {
		double v = 0;
		return KorvaneDCMotor_getBackEMF(a.ch, &v) == EKORVANE_OK && v == 3.5;
	}));
	ASSERT_EQ(KorvaneDCMotor_setTargetVelocity(a.ch, -0.5), EKORVANE_OK);
	ASSERT_EQ(KorvaneDCMotor_setBackEMFSensingState(a.ch, 1), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	double v = 0;
	EXPECT_EQ(KorvaneDCMotor_getBackEMF(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 3.5);
	EXPECT_EQ(KorvaneDCMotor_getTargetVelocity(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, -0.5);
	EXPECT_EQ(KorvaneDCMotor_getMinAcceleration(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 0.2778);
	int s = 0;
	EXPECT_EQ(KorvaneDCMotor_getBackEMFSensingState(b.ch, &s), EKORVANE_OK);
	EXPECT_EQ(s, 1);

	// The same channel's status under version 1 is refused. The packet stays the test's to destroy
	// after setStatus.
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
	EXPECT_EQ(KorvaneDCMotor_getLastBrakingStrength(b.ch), 0.0) << "125 never writes the braking strength";
}

} // namespace
