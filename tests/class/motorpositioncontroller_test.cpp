// The motor position controller class: every channel definition's
// constants, refusals and defaults, the scaling of positions, rates and the
// dead band, the velocity limit in the duty-cycle packet, the stall, the
// last raw position and the status with the scaling.
#include <cmath>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

using Handle = KorvaneMotorPositionControllerHandle;
// Both values mark cells in the want table. R is also what each output starts with, so a getter
// that answers EKORVANE_UNSUPPORTED passes only if it leaves the output untouched.
constexpr double R = -999;  // the getter answers 20
constexpr double U = 1e300; // the getter answers 51 with this value

using DGet = KorvaneReturnCode (*)(Handle, double *);
// The order is the column order of UidRow::want: a getter added, removed or moved here needs the
// same change in every row. A row that is too short still compiles, and its missing cells are 0.
const DGet kGetters[] = {
    KorvaneMotorPositionController_getCurrentLimit,
    KorvaneMotorPositionController_getMinCurrentLimit,
    KorvaneMotorPositionController_getCurrentRegulatorGain,
    KorvaneMotorPositionController_getDutyCycle,
    KorvaneMotorPositionController_getKp,
    KorvaneMotorPositionController_getKd,
    KorvaneMotorPositionController_getKi,
    KorvaneMotorPositionController_getVelocityLimit,
    KorvaneMotorPositionController_getMaxVelocityLimit,
    KorvaneMotorPositionController_getAcceleration,
    KorvaneMotorPositionController_getMaxAcceleration,
    KorvaneMotorPositionController_getStallVelocity,
    KorvaneMotorPositionController_getMaxStallVelocity,
    KorvaneMotorPositionController_getDeadBand,
    KorvaneMotorPositionController_getPosition,
    KorvaneMotorPositionController_getMinPosition,
    KorvaneMotorPositionController_getTargetPosition,
    KorvaneMotorPositionController_getRescaleFactor,
};
constexpr size_t kNGetters = std::size(kGetters);

// fanSet is also the expected answer for setting the IO mode, and stallSet the one for setting a
// stall velocity within the limits. defaults lists the setting packets of the attach in the order
// they are sent.
struct UidRow {
	uint32_t uid;
	double want[kNGetters];
	KorvaneReturnCode fanGet, fanSet, stallSet;
	std::vector<uint32_t> defaults;
};

// An R marks what a definition lacks: uid 189 has no current regulator gain, and uid 192 none of
// the three current values. The empty list of uid 186 means that its attach sends no setting at
// all. The stall velocity can be read on all three but set only on uid 192.
const UidRow kRows[] = {
    {186, {2, 2, 10, U, 2000, 25000, 5, 20000, 250000, 10000, 10000000, 0, 0, 0, U, -1e15, 0, 1}, EKORVANE_OK,
        EKORVANE_OK, EKORVANE_UNSUPPORTED, {}},
    {189, {1, 0, R, U, 2000, 25000, 5, 20000, 250000, 10000, 10000000, 0, 0, 0, U, -1e15, 0, 1}, EKORVANE_UNSUPPORTED,
        EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED,
        {BP_SETDATAINTERVAL, BP_SETCURRENTLIMIT, BP_SETENGAGED, BP_SETDUTYCYCLE, BP_SETACCELERATION,
            BP_SETTARGETPOSITION, BP_SETDEADBAND, BP_SETKP, BP_SETKD, BP_SETKI}},
    {192, {R, R, R, U, 20000, 40000, 2, 1000, 10000, 100, 100000, 1000, 2000, 0, U, -1e15, 0, 1}, EKORVANE_UNSUPPORTED,
        EKORVANE_UNSUPPORTED, EKORVANE_OK,
        {BP_SETDATAINTERVAL, BP_SETENGAGED, BP_SETDUTYCYCLE, BP_SETACCELERATION, BP_SETTARGETPOSITION, BP_SETDEADBAND,
            BP_SETKP, BP_SETKD, BP_SETKI, BP_SETSTALLVELOCITY}},
};

TEST_F(ClassTest, MotorPositionControllerConstantsRefusalsAndDefaults) {
	// Only these types are picked from what the attach sent. The fan mode, IO mode and regulator
	// gain appear in no row's defaults, so listing them here makes the test fail if one is ever
	// sent.
	const uint32_t settings[] = {BP_SETDATAINTERVAL, BP_SETCURRENTLIMIT, BP_SETENGAGED, BP_SETDUTYCYCLE,
	    BP_SETACCELERATION, BP_SETTARGETPOSITION, BP_SETDEADBAND, BP_SETKP, BP_SETKD, BP_SETKI, BP_SETSTALLVELOCITY,
	    BP_SETFANMODE, BP_SETIOMODE, BP_SETCURRENTREGULATORGAIN};
	int serial = 1860;
	for (const UidRow &row : kRows) {
		SCOPED_TRACE(testing::Message() << "uid " << row.uid);
		class_test::clearSent();
		Attached a(row.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		for (size_t g = 0; g < kNGetters; g++) {
			SCOPED_TRACE(testing::Message() << "getter " << g);
			double v = R;
			const double w = row.want[g];
			// The marker in the cell chooses the expected code, and the value is then compared
			// with the same cell. For U that means the getter writes 1e300 along with
			// EKORVANE_UNKNOWNVAL.
			EXPECT_EQ(kGetters[g](a.ch, &v), w == R   ? EKORVANE_UNSUPPORTED
			                                 : w == U ? EKORVANE_UNKNOWNVAL
			                                          : EKORVANE_OK);
			EXPECT_EQ(v, w);
		}
		std::vector<uint32_t> got;
		for (uint32_t t : class_test::sentTypes())
			if (std::find(std::begin(settings), std::end(settings), t) != std::end(settings))
				got.push_back(t);
		EXPECT_EQ(got, row.defaults);
		// INT64_MAX stands for no position reported yet; this getter returns the raw count itself
		// and has no separate return code.
		EXPECT_EQ(KorvaneMotorPositionController_getLastPosition(a.ch), INT64_MAX);

		// Starts at a mode other than the default, so FAN_MODE_AUTO proves that the getter wrote
		// it, and FAN_MODE_OFF that a refused getter did not.
		Korvane_FanMode fan = FAN_MODE_OFF;
		EXPECT_EQ(KorvaneMotorPositionController_getFanMode(a.ch, &fan), row.fanGet);
		EXPECT_EQ(fan, row.fanGet == EKORVANE_OK ? FAN_MODE_AUTO : FAN_MODE_OFF);
		EXPECT_EQ(KorvaneMotorPositionController_setFanMode(a.ch, FAN_MODE_ON), row.fanSet);
		EXPECT_EQ(KorvaneMotorPositionController_setIOMode(a.ch, ENCODER_IO_MODE_LINE_DRIVER_10K), row.fanSet);
		EXPECT_EQ(KorvaneMotorPositionController_setStallVelocity(a.ch, 1500), row.stallSet);
		// One above the limit of 2000 that uid 192 has. On the other two the missing support is
		// reported before the range is looked at.
		EXPECT_EQ(KorvaneMotorPositionController_setStallVelocity(a.ch, 2001),
		    row.stallSet == EKORVANE_OK ? EKORVANE_INVALIDARG : row.stallSet);
		EXPECT_EQ(KorvaneMotorPositionController_setEngaged(a.ch, 2), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneMotorPositionController_setKp(a.ch, -5), EKORVANE_OK) << "the gains are not checked";
	}
}

TEST_F(ClassTest, MotorPositionControllerScaling) {
	Calls positions, duty;
	Attached a(192, 1921);
	ASSERT_NE(a.ch, nullptr);
	// A lambda without captures converts to the plain function pointer the setters take. The
	// context decides which Calls object gets the value, so one handler serves both events.
	auto onValue = [](Handle, void *c, double p) { static_cast<Calls *>(c)->add({p}); };
	ASSERT_EQ(KorvaneMotorPositionController_setOnPositionChangeHandler(a.ch, onValue, &positions), EKORVANE_OK);
	ASSERT_EQ(KorvaneMotorPositionController_setOnDutyCycleUpdateHandler(a.ch, onValue, &duty), EKORVANE_OK);
	// A position reads as (raw + offset) * factor, with the offset kept in whole raw counts and
	// added to by each step. At factor 2, adding 10 gives 5 counts: (1200 + 5) * 2 = 2410. Adding
	// 3 is 1.5 counts, rounded to 2: (1200 + 7) * 2 = 2414. Adding -3 takes those 2 back, and -5
	// at factor 1 removes the rest.
	struct Step {
		double factor, addOffset;
		int64_t raw;
		double reads, target;
		int64_t sends;
	} steps[] = {
	    {0.5, 0, 1200, 600, 600, 1200}, {2, 10, 1200, 2410, 2410, 1200}, {2, 3, 1200, 2414, 2414, 1200},
	    {2, -3, 1200, 2410, 2410, 1200}, {1, -5, 0, 0, -2.5, -3},
	    {1, 0, 7, 7, 5e17, 500000000000000000}, // far beyond the position limits
	};
	size_t n = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(testing::Message() << "factor " << s.factor << " add " << s.addOffset);
		ASSERT_EQ(KorvaneMotorPositionController_setRescaleFactor(a.ch, s.factor), EKORVANE_OK);
		ASSERT_EQ(KorvaneMotorPositionController_addPositionOffset(a.ch, s.addOffset), EKORVANE_OK);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", s.raw), EKORVANE_OK);
		// Each step raises exactly one position event. n keeps the total, which the refused
		// reports at the end of the test must not change.
		ASSERT_TRUE(positions.waitFor(++n));
		EXPECT_EQ(positions.row(n - 1)[0], s.reads);
		EXPECT_EQ(KorvaneMotorPositionController_getLastPosition(a.ch), s.raw);
		double v = 0;
		EXPECT_EQ(KorvaneMotorPositionController_getPosition(a.ch, &v), EKORVANE_OK);
		EXPECT_EQ(v, s.reads);
		EXPECT_EQ(KorvaneMotorPositionController_setTargetPosition(a.ch, s.target), EKORVANE_OK);
		BridgePacket *bp = nullptr;
		ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
		// The status holds the target in raw counts, which the getter would scale back. The
		// conversion undoes the reading: 2414 / 2 - 7 = 1200. Halves round away from zero, so -2.5
		// becomes -3.
		EXPECT_EQ(getBridgePacketInt64ByName(bp, "targetPosition"), s.sends);
		destroyBridgePacket(&bp);
	}

	// Dead band: the quotient plus 0.5, truncated; out of 32 bits refused.
	struct Band {
		double factor, value;
		KorvaneReturnCode code;
		double sent;
	} bands[] = {{1, 2.4, EKORVANE_OK, 2}, {1, 2.5, EKORVANE_OK, 3}, {0.5, 2, EKORVANE_OK, 4},
	    {1, -2, EKORVANE_INVALIDARG, 0}, {1, 5e9, EKORVANE_INVALIDARG, 0}, {1, NAN, EKORVANE_INVALIDARG, 0}};
	// 2.4 + 0.5 is cut to 2 and 2.5 + 0.5 gives 3, while 2 / 0.5 + 0.5 = 4.5 is cut to 4. A
	// negative value, NAN and 5e9, which is above 4294967295, have no place in an unsigned 32-bit
	// count.
	for (const Band &b : bands) {
		SCOPED_TRACE(testing::Message() << "dead band " << b.value);
		ASSERT_EQ(KorvaneMotorPositionController_setRescaleFactor(a.ch, b.factor), EKORVANE_OK);
		class_test::clearSent();
		EXPECT_EQ(KorvaneMotorPositionController_setDeadBand(a.ch, b.value), b.code);
		const auto sent = class_test::sent(BP_SETDEADBAND);
		// A refused dead band must send nothing, so the list is empty for it and sent[0] is read
		// only when there is one.
		ASSERT_EQ(sent.size(), b.code == EKORVANE_OK ? 1u : 0u);
		if (!sent.empty()) {
			EXPECT_EQ(sent[0].number, b.sent);
		}
	}
	double v = 0;
	// The third case stored 4 counts for a dead band of 2 at factor 0.5. The refused cases after
	// it kept those counts but set the factor to 1, so the same counts now read as 4.
	EXPECT_EQ(KorvaneMotorPositionController_getDeadBand(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 4) << "4 raw counts at the factor of the last case, 1";

	// The velocity limit goes out as a duty cycle, within its raw limits.
	ASSERT_EQ(KorvaneMotorPositionController_setRescaleFactor(a.ch, 0.5), EKORVANE_OK);
	class_test::clearSent();
	// At factor 0.5 this is 5000 / 0.5 = 10000, exactly the raw maximum of uid 192. The next value
	// would be 10001 and is refused, so one packet is sent and the limit stays at 5000.
	EXPECT_EQ(KorvaneMotorPositionController_setVelocityLimit(a.ch, 5000), EKORVANE_OK);
	EXPECT_EQ(KorvaneMotorPositionController_setVelocityLimit(a.ch, 5000.5), EKORVANE_INVALIDARG);
	ASSERT_EQ(class_test::sent(BP_SETDUTYCYCLE).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETDUTYCYCLE)[0].number, 10000);
	EXPECT_EQ(KorvaneMotorPositionController_getVelocityLimit(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 5000);
	EXPECT_TRUE(class_test::sent(BP_SETVELOCITYLIMIT).empty());
	// Positions are divided by the factor, so 0 cannot be used. The target of 1e300 does not fit a
	// 64-bit count, unlike the 5e17 accepted above: targets are held to what the count can carry.
	EXPECT_EQ(KorvaneMotorPositionController_setRescaleFactor(a.ch, 0), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneMotorPositionController_addPositionOffset(a.ch, INFINITY), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneMotorPositionController_setTargetPosition(a.ch, 1e300), EKORVANE_INVALIDARG);

	// The duty cycle event, and malformed reports refused without harm.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DUTYCYCLECHANGE, "%g", 0.3), EKORVANE_OK);
	ASSERT_TRUE(duty.waitFor(1));
	EXPECT_EQ(duty.row(0)[0], 0.3);
	// The position has to come as a 64-bit integer and the duty cycle as a double; each report
	// here uses the other's type. The raw position stays at the 7 of the last step.
	EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%g", 1.0), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_DUTYCYCLECHANGE, "%l", int64_t{1}), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(KorvaneMotorPositionController_getLastPosition(a.ch), 7);
	EXPECT_EQ(positions.size(), n);
	EXPECT_EQ(duty.size(), 1u);
}

TEST_F(ClassTest, MotorPositionControllerStallStatusAndUnloggedChecks) {
	Calls duty;
	Attached a(186, 1861);
	Attached b(186, 1862);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneMotorPositionController_setEngaged(a.ch, 1), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_MOTORSTALL, "Motor stall"), EKORVANE_OK);
	// Starts at a value that is neither on nor off. The motor was engaged first, so reading 0
	// shows that the stall released it; with no error handler installed, the getter is polled.
	int engaged = 7;
	ASSERT_TRUE(class_test::eventually(
	    [&] { return KorvaneMotorPositionController_getEngaged(a.ch, &engaged) == EKORVANE_OK && engaged == 0; }));

	ASSERT_EQ(KorvaneMotorPositionController_setRescaleFactor(a.ch, 4), EKORVANE_OK);
	// Comes after the factor because the offset is divided by the factor in force: 40 / 4 = 10
	// counts. Added at factor 1 it would have been 40 counts.
	ASSERT_EQ(KorvaneMotorPositionController_addPositionOffset(a.ch, 40), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DUTYCYCLECHANGE, "%g", -0.25), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", int64_t{90}), EKORVANE_OK);
	// Waits for the position, which was injected after the duty cycle. The status copied next has
	// to hold both, so the events must arrive in the order they were injected.
	ASSERT_TRUE(class_test::eventually([&] { return KorvaneMotorPositionController_getLastPosition(a.ch) == 90; }));
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	double v = 0;
	EXPECT_EQ(KorvaneMotorPositionController_getPosition(b.ch, &v), EKORVANE_OK);
	// b never had a factor or an offset of its own, so it would read 90 without those carried by
	// the status.
	EXPECT_EQ(v, (90 + 10) * 4);
	EXPECT_EQ(KorvaneMotorPositionController_getLastPosition(b.ch), 90);
	auto onValue = [](Handle, void *c, double p) { static_cast<Calls *>(c)->add({p}); };
	ASSERT_EQ(KorvaneMotorPositionController_setOnDutyCycleUpdateHandler(b.ch, onValue, &duty), EKORVANE_OK);
	// The handler was set after the copy. The duty cycle that came with the status is known, so
	// the initial events report it although b's device never sent one.
	b.ch->fireInitialEvents(b.ch);
	ASSERT_TRUE(duty.waitFor(1));
	EXPECT_EQ(duty.row(0)[0], -0.25);

	// A duty-cycle packet carries the velocity limit in raw units, which is why it raises that
	// property name. The factor of 4 copied to b does not widen the range: 250001 is one above the
	// raw maximum of uid 186.
	const class_test::PeerCase peer[] = {
	    {BP_SETDUTYCYCLE, "%g", 250001, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETDUTYCYCLE, "%g", 100, EKORVANE_OK, "VelocityLimit"},
	    {BP_SETIOMODE, "%d", 6, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETIOMODE, "%d", ENCODER_IO_MODE_OPEN_COLLECTOR_10K, EKORVANE_OK, "IOMode"},
	    {BP_SETDEADBAND, "%u", 3, EKORVANE_OK, "DeadBand"},
	    {BP_SETKI, "%g", 1, EKORVANE_OK, "Ki"},
	};
	class_test::expectPeerCases(b.ch, peer, std::size(peer));

	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);

	class_test::LogFile log;
	Handle detached = nullptr;
	ASSERT_EQ(KorvaneMotorPositionController_create(&detached), EKORVANE_OK);
	// Counted after the create, so that only the four refused calls below are measured: two on a
	// channel not attached, one with a null output on an attached channel, and one on a null
	// handle. None may add a line to the log.
	const size_t before = log.count();
	EXPECT_EQ(KorvaneMotorPositionController_setRescaleFactor(detached, 2), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneMotorPositionController_getDeadBand(detached, &v), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneMotorPositionController_getPosition(a.ch, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneMotorPositionController_setDeadBand(nullptr, 1), EKORVANE_FAULT);
	EXPECT_EQ(log.count(), before);
	EXPECT_EQ(KorvaneMotorPositionController_delete(&detached), EKORVANE_OK);
}

} // namespace
