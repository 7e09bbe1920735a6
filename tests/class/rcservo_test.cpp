// The RC servo class: every channel definition's constants and refusals in
// the user scale, the conversions both ways (reversed scales, the low-end
// clamp), the pulse-width bounds, the moving flag, the unlogged converting
// functions and the status with the user scale.
#include <cmath>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

constexpr double R = -999;  // the getter answers 20
constexpr double U = 1e300; // the getter answers 51 with this value

// The order is a contract: it indexes the want array of each row and the function table in get(),
// so an enumerator added or moved needs the same change in both. NGETTERS has to stay last to give
// the array size.
enum Getter {
	ISMOVING,
	DI,
	MINPW,
	MAXPW,
	MINPWL,
	MAXPWL,
	TORQUE,
	MAXTORQUE,
	VOLTAGE,
	VEL,
	VELLIMIT,
	MAXVELLIMIT,
	ACC,
	MINACC,
	POS,
	TARGET,
	ENGAGED,
	RAMPING,
	NGETTERS
};

// Brings getters of different output types to one double so that a table can describe them all: R
// for unsupported, U for unknown, otherwise the value. The double getters write straight to out,
// so for them R also shows that an unsupported getter leaves its output untouched.
KorvaneReturnCode get(KorvaneChannel *ch, int which, double *out) {
	using DGet = KorvaneReturnCode (*)(KorvaneRCServoHandle, double *);
	using IGet = KorvaneReturnCode (*)(KorvaneRCServoHandle, int *);
	*out = R;
	switch (which) {
	case DI: {
		uint32_t v = 7;
		const KorvaneReturnCode res = KorvaneRCServo_getDataInterval(ch, &v);
		// The integer getters mark an unknown value in their own way, all bits set here and 2 for
		// the flags below, and both are mapped to U. The starting value 7 is expected by no row,
		// so an unwritten output is noticed.
		if (res != EKORVANE_UNSUPPORTED)
			*out = v == 0xFFFFFFFFu ? U : v;
		return res;
	}
	case VOLTAGE: {
		Korvane_RCServoVoltage v = RCSERVO_VOLTAGE_6V;
		const KorvaneReturnCode res = KorvaneRCServo_getVoltage(ch, &v);
		if (res != EKORVANE_UNSUPPORTED)
			*out = v;
		return res;
	}
	case ISMOVING:
	case ENGAGED:
	case RAMPING: {
		const IGet g = which == ISMOVING  ? KorvaneRCServo_getIsMoving
		               : which == ENGAGED ? KorvaneRCServo_getEngaged
		                                  : KorvaneRCServo_getSpeedRampingState;
		int v = 7;
		const KorvaneReturnCode res = g(ch, &v);
		if (res != EKORVANE_UNSUPPORTED)
			*out = v == 2 ? U : v;
		return res;
	}
	default: {
		// Indexed by Getter. The null entries are the ones handled by the cases above; ENGAGED and
		// RAMPING come after the last initializer and are null as well, so they must never reach
		// this branch.
		static const DGet doubles[NGETTERS] = {nullptr, nullptr, KorvaneRCServo_getMinPulseWidth,
		    KorvaneRCServo_getMaxPulseWidth, KorvaneRCServo_getMinPulseWidthLimit, KorvaneRCServo_getMaxPulseWidthLimit,
		    KorvaneRCServo_getTorque, KorvaneRCServo_getMaxTorque, nullptr, KorvaneRCServo_getVelocity,
		    KorvaneRCServo_getVelocityLimit, KorvaneRCServo_getMaxVelocityLimit, KorvaneRCServo_getAcceleration,
		    KorvaneRCServo_getMinAcceleration, KorvaneRCServo_getPosition, KorvaneRCServo_getTargetPosition};
		return doubles[which](ch, out);
	}
	}
}

// The expected state of one channel definition right after its attach: a value per Getter, with R
// or U where there is none, and the setting packets in the order they are sent.
struct UidRow {
	uint32_t uid;
	double want[NGETTERS];
	std::vector<uint32_t> defaults;
};

// In the user scale 0..180 for 550..2450 (a factor of 180/1900 for rates);
// the embedded servo motors have no pulse-width range and pass values
// through.
const std::vector<uint32_t> kServoDefaults = {BP_SETMAXPULSEWIDTH, BP_SETMINPULSEWIDTH};
const std::vector<uint32_t> kAdvancedDefaults = {BP_SETMAXPULSEWIDTH, BP_SETMINPULSEWIDTH, BP_SETVELOCITYLIMIT,
    BP_SETACCELERATION, BP_SETSPEEDRAMPINGSTATE, BP_SETDATAINTERVAL};
const std::vector<uint32_t> kEmbeddedDefaults = {
    BP_SETVELOCITYLIMIT, BP_SETACCELERATION, BP_SETENGAGED, BP_SETSPEEDRAMPINGSTATE, BP_SETDATAINTERVAL};
// For the plain controllers only the pulse-width limit varies; rates, torque and the data interval
// are unsupported.
#define SERVO(uid, limit)                                                                                              \
	{ uid, {R, R, 550, 2450, 1, limit, R, R, 1, R, R, R, R, R, U, U, 0, 0}, kServoDefaults }
// Rates are kept as pulse widths and read in the user scale, so the largest velocity limit is
// 68266.666 * 180 / 1900, about 6467.37, and the smallest acceleration 208.334 * 180 / 1900, about
// 19.74.
#define ADVANCED(uid)                                                                                                  \
	{                                                                                                                  \
		uid,                                                                                                           \
		    {U, 256, 550, 2450, 0.083, 2730.666, R, R, 1, U, 180, 68266.666 * 180 / 1900, 360, 208.334 * 180 / 1900,   \
		        U, U, 0, 1},                                                                                           \
		    kAdvancedDefaults                                                                                          \
	}
// Rates stand here unscaled because there is no pulse-width range to convert with; torque is
// supported but unknown until it is set.
#define EMBEDDED(uid)                                                                                                  \
	{ uid, {U, 250, R, R, R, R, U, 1, R, U, 222605, 261888000, 445210, 10000, U, U, 0, 1}, kEmbeddedDefaults }

// Uid 215 is written out because it fits no macro: it has no data interval or velocity, and its
// empty list means that none of the watched settings may be sent at its attach.
const UidRow kRows[] = {
    SERVO(4, 2550),
    SERVO(5, 2550),
    SERVO(8, 2550),
    SERVO(9, 2550),
    SERVO(6, 4095),
    SERVO(7, 4095),
    SERVO(10, 4095),
    SERVO(11, 4095),
    ADVANCED(113),
    ADVANCED(115),
    ADVANCED(117),
    ADVANCED(132),
    {215, {U, R, 550, 2450, 0.063, 4000, R, R, 1, R, 180, 781250.0 * 180 / 1900, 360, 156.25 * 180 / 1900, U, U, 0, 1},
        {}},
    EMBEDDED(216),
    EMBEDDED(217),
    EMBEDDED(218),
};

TEST_F(ClassTest, RCServoConstantsRefusalsAndDefaultsPerChannelDefinition) {
	// Only these types are compared, which leaves out the attach's own packets. The voltage and
	// duty cycle are listed although no row expects them, so that sending either one fails.
	const uint32_t settings[] = {BP_SETMAXPULSEWIDTH, BP_SETMINPULSEWIDTH, BP_SETVELOCITYLIMIT, BP_SETACCELERATION,
	    BP_SETSPEEDRAMPINGSTATE, BP_SETDATAINTERVAL, BP_SETENGAGED, BP_SETVOLTAGE, BP_SETDUTYCYCLE};
	int serial = 2200;
	for (const UidRow &row : kRows) {
		SCOPED_TRACE(testing::Message() << "uid " << row.uid);
		class_test::clearSent();
		Attached a(row.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		for (int g = 0; g < NGETTERS; g++) {
			SCOPED_TRACE(testing::Message() << "getter " << g);
			double v = 0;
			const KorvaneReturnCode res = get(a.ch, g, &v);
			const double w = row.want[g];
			// The sentinel in the row decides the expected code, so value and code cannot
			// contradict each other in the table.
			EXPECT_EQ(res, w == R ? EKORVANE_UNSUPPORTED : w == U ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
			// Allows a few units in the last place, which the scaled rates need; the sentinels
			// come through unchanged.
			EXPECT_DOUBLE_EQ(v, w);
		}
		std::vector<uint32_t> got;
		for (uint32_t t : class_test::sentTypes())
			if (std::find(std::begin(settings), std::end(settings), t) != std::end(settings))
				got.push_back(t);
		EXPECT_EQ(got, row.defaults) << "the voltage is never sent";
	}
}

// The device works in pulse widths and the user in minPosition..maxPosition. A target becomes 550
// + (target - min) / (max - min) * 1900: 90 on 0..180 gives 1500, and 45 on 180..0 gives 550 +
// 0.75 * 1900 = 1975. Readings take the same line backwards.
TEST_F(ClassTest, RCServoScaleConversions) {
	Calls positions, reached, velocities;
	Attached a(113, 2301);
	ASSERT_NE(a.ch, nullptr);
	// One lambda serves all three events, and the ctx decides which Calls it fills. It captures
	// nothing, as it must to convert to a plain function pointer.
	auto onPos = [](KorvaneRCServoHandle, void *c, double p) { static_cast<Calls *>(c)->add({p}); };
	ASSERT_EQ(KorvaneRCServo_setOnPositionChangeHandler(a.ch, onPos, &positions), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setOnTargetPositionReachedHandler(a.ch, onPos, &reached), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setOnVelocityChangeHandler(a.ch, onPos, &velocities), EKORVANE_OK);

	// A reported 400 lies below 550 and reads as the minimum position, while 2640 on -90..90 runs
	// on past the end: -90 + 2090 / 1900 * 180 = 108. Rates use only the width of the scale: 190 *
	// 180 / 1900 = 18, or 0.1 on 0..1.
	struct Case {
		double minPos, maxPos;
		double target;   // user scale
		double pulse;    // what reaches the device
		double reported; // a position the device reports
		double reads;    // as the handler and the getter give it
		double velocity; // a reported rate: 190 pulse widths per second
	} cases[] = {
	    {0, 180, 90, 1500, 1500, 90, 18},
	    {180, 0, 45, 550 + 0.75 * 1900, 550 + 0.75 * 1900, 45, 18}, // reversed: rates stay positive
	    {0, 180, 0, 550, 550, 0, 18},
	    {0, 180, 180, 2450, 400, 0, 18},          // below the low end: minPosition
	    {-90, 90, 90, 2450, 2450 + 190, 108, 18}, // past the high end: the same line
	    {0, 1, 0.5, 1500, 550, 0, 0.1},
	};
	size_t n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "scale " << c.minPos << ".." << c.maxPos << " target " << c.target);
		// The ends are set one at a time, so the scale can be empty in between: going from 0..180
		// to 180..0 passes through 180..180. Both setters have to accept that.
		ASSERT_EQ(KorvaneRCServo_setMinPosition(a.ch, c.minPos), EKORVANE_OK);
		ASSERT_EQ(KorvaneRCServo_setMaxPosition(a.ch, c.maxPos), EKORVANE_OK);
		// Cleared in every round, so that exactly one target packet is expected below.
		class_test::clearSent();
		ASSERT_EQ(KorvaneRCServo_setTargetPosition(a.ch, c.target), EKORVANE_OK);
		const auto sent = class_test::sent(BP_SETTARGETPOSITION);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_DOUBLE_EQ(sent[0].number, c.pulse);
		double v = 0;
		EXPECT_EQ(KorvaneRCServo_getTargetPosition(a.ch, &v), EKORVANE_OK);
		// The target is converted to a pulse width and back, so it is compared with a tolerance
		// and not for equality.
		EXPECT_NEAR(v, c.target, 1e-9);

		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%g", c.reported), EKORVANE_OK);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TARGETPOSITIONREACHED, "%g", c.reported), EKORVANE_OK);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VELOCITYCHANGE, "%g", 190.0), EKORVANE_OK);
		n++;
		// Each round adds one row per handler. Waiting for the nth row makes sure that the rows
		// and the cache below belong to this round and not to the one before.
		ASSERT_TRUE(positions.waitFor(n));
		ASSERT_TRUE(reached.waitFor(n));
		ASSERT_TRUE(velocities.waitFor(n));
		EXPECT_NEAR(positions.row(n - 1)[0], c.reads, 1e-9);
		EXPECT_NEAR(reached.row(n - 1)[0], c.reads, 1e-9);
		EXPECT_NEAR(velocities.row(n - 1)[0], c.velocity, 1e-9);
		EXPECT_EQ(KorvaneRCServo_getPosition(a.ch, &v), EKORVANE_OK);
		EXPECT_NEAR(v, c.reads, 1e-9);
		EXPECT_EQ(KorvaneRCServo_getVelocity(a.ch, &v), EKORVANE_OK);
		EXPECT_NEAR(v, c.velocity, 1e-9);
	}

	// Rates set in the user scale reach the device as pulse widths.
	ASSERT_EQ(KorvaneRCServo_setMinPosition(a.ch, 180), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setMaxPosition(a.ch, 0), EKORVANE_OK);
	class_test::clearSent();
	// On the reversed scale 18 * 1900 / 180 = 190 and 36 becomes 380, both positive: the direction
	// of the scale does not change the sign of a rate.
	EXPECT_EQ(KorvaneRCServo_setVelocityLimit(a.ch, 18), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setAcceleration(a.ch, 36), EKORVANE_OK);
	ASSERT_EQ(class_test::sent(BP_SETVELOCITYLIMIT).size(), 1u);
	EXPECT_DOUBLE_EQ(class_test::sent(BP_SETVELOCITYLIMIT)[0].number, 190);
	EXPECT_DOUBLE_EQ(class_test::sent(BP_SETACCELERATION)[0].number, 380);
	// 1 in the user scale is about 10.6 pulse widths, under the minimum of 208.334.
	EXPECT_EQ(KorvaneRCServo_setAcceleration(a.ch, 1), EKORVANE_INVALIDARG) << "below minAcceleration";

	// An empty user scale cannot be converted to pulse widths.
	ASSERT_EQ(KorvaneRCServo_setMaxPosition(a.ch, 180), EKORVANE_OK);
	// Both ends are now 180. The conversion to pulse widths would divide by a width of zero, so
	// the setters refuse.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(a.ch, 10), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneRCServo_setVelocityLimit(a.ch, 10), EKORVANE_INVALIDARG);
	double v = 0;
	EXPECT_EQ(KorvaneRCServo_getVelocityLimit(a.ch, &v), EKORVANE_OK);
	// The opposite conversion multiplies by the width of the scale, so it still works and gives
	// 190 * 0 / 1900 = 0.
	EXPECT_EQ(v, 0) << "rates read as 0 on an empty scale";

	// Malformed events are refused and change nothing.
	EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d", 1), EKORVANE_INVALIDPACKET);
	// A packet needs an entry of the right kind: the integers in the lines around this one are
	// refused where a double is required.
	EXPECT_EQ(deliver(a.ch, BP_VELOCITYCHANGE, ""), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_SETTARGETPOSITION, "%u", 1500u), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(positions.size(), n);
	EXPECT_EQ(velocities.size(), n);
}

TEST_F(ClassTest, RCServoPulseWidthBoundsAndTheMovingFlag) {
	Attached a(113, 2401);
	ASSERT_NE(a.ch, nullptr);
	int moving = 7;
	double v = 0;
	// The steps build on each other. The flag stays unknown while the motor is released or the
	// velocity limit is 0, and becomes 1 once an engaged motor with a non-zero limit has a target
	// to go to. The reached event clears it, and target 90 is pulse width 1500 again, so nothing
	// moves. A new target while released changes nothing until the motor is engaged, and releasing
	// it in motion leaves the flag at 1.
	struct Step {
		const char *what;
		int op; // 0 target (user), 1 min pulse, 2 max pulse, 3 engaged, 4 velocity limit (user), 5 reached
		double value;
		KorvaneReturnCode code;
		int moving; // 2: unknown
	} steps[] = {
	    {"target outside the scale", 0, 181, EKORVANE_INVALIDARG, 2},
	    {"target below the scale", 0, -1, EKORVANE_INVALIDARG, 2},
	    {"max pulse below min", 2, 549, EKORVANE_INVALIDARG, 2},
	    {"max pulse above limit", 2, 2731, EKORVANE_INVALIDARG, 2},
	    {"min pulse above max", 1, 2451, EKORVANE_INVALIDARG, 2},
	    {"min pulse below limit", 1, 0.08, EKORVANE_INVALIDARG, 2},
	    {"min pulse at limit", 1, 0.083, EKORVANE_OK, 2},
	    {"min pulse back", 1, 550, EKORVANE_OK, 2},
	    {"target while released", 0, 90, EKORVANE_OK, 2},
	    {"velocity limit 0", 4, 0, EKORVANE_OK, 2},
	    {"engaged with limit 0", 3, 1, EKORVANE_OK, 2},
	    {"velocity limit non-zero", 4, 10, EKORVANE_OK, 1},
	    {"reached", 5, 1500, EKORVANE_OK, 0},
	    {"target equal to position", 0, 90, EKORVANE_OK, 0},
	    {"released", 3, 0, EKORVANE_OK, 0},
	    {"new target while released", 0, 10, EKORVANE_OK, 0},
	    {"engaged again", 3, 1, EKORVANE_OK, 1},
	    {"released while moving", 3, 0, EKORVANE_OK, 1},
	};
	size_t reachedEvents = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		// The target may still be unknown in the early steps, so the getter's code is not checked;
		// the value it writes is enough to compare before and after.
		double targetBefore = 0;
		KorvaneRCServo_getTargetPosition(a.ch, &targetBefore);
		// Starts as OK because the reached step calls no setter, and its row expects that code.
		KorvaneReturnCode res = EKORVANE_OK;
		switch (s.op) {
		case 0:
			res = KorvaneRCServo_setTargetPosition(a.ch, s.value);
			break;
		case 1:
			res = KorvaneRCServo_setMinPulseWidth(a.ch, s.value);
			break;
		case 2:
			res = KorvaneRCServo_setMaxPulseWidth(a.ch, s.value);
			break;
		case 3:
			res = KorvaneRCServo_setEngaged(a.ch, static_cast<int>(s.value));
			break;
		case 4:
			res = KorvaneRCServo_setVelocityLimit(a.ch, s.value);
			break;
		default:
			// Without a handler: the flag clears all the same.
			ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TARGETPOSITIONREACHED, "%g", s.value), EKORVANE_OK);
			reachedEvents++;
			// The event is handled with a delay, so the flag is polled here before the common
			// checks below read it once.
			ASSERT_TRUE(class_test::eventually(
			    [&] { return KorvaneRCServo_getIsMoving(a.ch, &moving) == EKORVANE_OK && moving == 0; }));
			break;
		}
		EXPECT_EQ(res, s.code);
		const KorvaneReturnCode mc = KorvaneRCServo_getIsMoving(a.ch, &moving);
		// An unknown flag gives its code and also writes 2, so both are compared.
		EXPECT_EQ(mc, s.moving == 2 ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
		EXPECT_EQ(moving, s.moving);
		if (res != EKORVANE_OK) {
			double after = 0;
			KorvaneRCServo_getTargetPosition(a.ch, &after);
			EXPECT_EQ(after, targetBefore) << "a refused target changes nothing";
		}
	}
	// The minimum was moved to 0.083 and back. It has to be 550 again for the later steps, where
	// 90 must mean 1500.
	EXPECT_EQ(KorvaneRCServo_getMinPulseWidth(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 550);
}

// Uses an unattached servo channel and a channel of another class to reach each refusal, and then
// the asynchronous setter with the same channels.
TEST_F(ClassTest, RCServoConvertingFunctionsCheckWithoutLogging) {
	class_test::LogFile log;
	KorvaneRCServoHandle detached = nullptr;
	KorvaneDCMotorHandle other = nullptr;
	ASSERT_EQ(KorvaneRCServo_create(&detached), EKORVANE_OK);
	ASSERT_EQ(KorvaneDCMotor_create(&other), EKORVANE_OK);
	double v = 0;
	// The rows fix the order of the checks. A null output on an unattached channel gives FAULT,
	// not NOTATTACHED, and the motor channel gives WRONGDEVICE although it is not attached either.
	struct Case {
		KorvaneRCServoHandle ch;
		bool nullOut;
		KorvaneReturnCode code;
	} cases[] = {
	    {nullptr, false, EKORVANE_FAULT},
	    {detached, true, EKORVANE_FAULT},
	    {reinterpret_cast<KorvaneRCServoHandle>(other), false, EKORVANE_WRONGDEVICE},
	    {detached, false, EKORVANE_NOTATTACHED},
	};
	// Taken after both channels were created, so that only the calls in the loop are measured.
	const size_t linesBefore = log.count();
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "code " << c.code);
		double *out = c.nullOut ? nullptr : &v;
		EXPECT_EQ(KorvaneRCServo_getPosition(c.ch, out), c.code);
		EXPECT_EQ(KorvaneRCServo_getAcceleration(c.ch, out), c.code);
		// The setters take no output pointer, so the row about a null output does not apply to
		// them.
		if (!c.nullOut) {
			EXPECT_EQ(KorvaneRCServo_setMinPosition(c.ch, 1), c.code);
			EXPECT_EQ(KorvaneRCServo_setTargetPosition(c.ch, 1), c.code);
			EXPECT_EQ(KorvaneRCServo_setVelocityLimit(c.ch, 1), c.code);
		}
	}
	EXPECT_EQ(log.count(), linesBefore) << "the converting functions log nothing";

	// The _async twin reports through its callback only, a null channel as 21.
	struct Result {
		class_test::Waiter w;
		std::vector<int> codes;
	} r;
	auto cb = [](KorvaneHandle, void *ctx, KorvaneReturnCode code) {
		auto *p = static_cast<Result *>(ctx);
		std::lock_guard<std::mutex> g(p->w.mu);
		p->codes.push_back(code);
		p->w.notify();
	};
	// The synchronous setter answers FAULT for a null channel; this one reports
	// EKORVANE_INVALIDARG to the callback.
	KorvaneRCServo_setTargetPosition_async(nullptr, 1, cb, &r);
	KorvaneRCServo_setTargetPosition_async(reinterpret_cast<KorvaneRCServoHandle>(other), 1, cb, &r);
	KorvaneRCServo_setTargetPosition_async(detached, 1, cb, &r);
	// Without a callback there is nobody to report to; the call has to be harmless and add no
	// fourth code.
	KorvaneRCServo_setTargetPosition_async(detached, 1, nullptr, nullptr);
	{
		std::lock_guard<std::mutex> g(r.w.mu);
		// There is no wait before this, so refusals of this kind must reach the callback before
		// the call returns, in the order of the calls.
		EXPECT_EQ(r.codes, (std::vector<int>{EKORVANE_INVALIDARG, EKORVANE_WRONGDEVICE, EKORVANE_NOTATTACHED}));
	}
	EXPECT_EQ(KorvaneRCServo_delete(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneDCMotor_delete(&other), EKORVANE_OK);

	Attached a(215, 2501);
	ASSERT_NE(a.ch, nullptr);
	r.codes.clear();
	KorvaneRCServo_setTargetPosition_async(a.ch, 90, cb, &r);
	KorvaneRCServo_setTargetPosition_async(a.ch, 200, cb, &r);
	// On an attached channel the answers may come later, so this part waits for both.
	ASSERT_TRUE(r.w.until([&] { return r.codes.size() == 2; }));
	{
		std::lock_guard<std::mutex> g(r.w.mu);
		// The order of arrival is not part of the expectation. After sorting, EKORVANE_OK comes
		// first because it has the lower number.
		std::sort(r.codes.begin(), r.codes.end());
		EXPECT_EQ(r.codes, (std::vector<int>{EKORVANE_OK, EKORVANE_INVALIDARG}));
	}
	EXPECT_EQ(KorvaneRCServo_getTargetPosition(a.ch, &v), EKORVANE_OK);
	// 200 lies outside the scale 0..180, so whichever call finishes first, the target ends at 90.
	EXPECT_NEAR(v, 90, 1e-9);
}

// These motors have no pulse-width range to map to, so user values and device values are the same
// numbers in both directions.
TEST_F(ClassTest, RCServoEmbeddedMotorsPassValuesThrough) {
	Calls positions;
	Attached a(216, 2601);
	ASSERT_NE(a.ch, nullptr);
	auto onPos = [](KorvaneRCServoHandle, void *c, double p) { static_cast<Calls *>(c)->add({p}); };
	ASSERT_EQ(KorvaneRCServo_setOnPositionChangeHandler(a.ch, onPos, &positions), EKORVANE_OK);
	class_test::clearSent();
	// Far outside 0..180, and still accepted: the default scale of the other definitions is no
	// limit here.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(a.ch, 1234.5), EKORVANE_OK);
	ASSERT_EQ(class_test::sent(BP_SETTARGETPOSITION).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETTARGETPOSITION)[0].number, 1234.5);
	// NaN compares false with any bound, so it takes more than a plain range comparison to refuse
	// it.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(a.ch, NAN), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneRCServo_setMinPulseWidth(a.ch, 600), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneRCServo_setTorque(a.ch, 0.5), EKORVANE_OK);
	// The maximum torque of this definition is 1, as its row in the table above says.
	EXPECT_EQ(KorvaneRCServo_setTorque(a.ch, 1.5), EKORVANE_INVALIDARG);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%g", 77.0), EKORVANE_OK);
	ASSERT_TRUE(positions.waitFor(1));
	EXPECT_EQ(positions.row(0)[0], 77.0);
	double v = 0;
	EXPECT_EQ(KorvaneRCServo_getVelocityLimit(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 222605);
}

TEST_F(ClassTest, RCServoStatusCarriesTheUserScale) {
	Attached a(117, 2701);
	Attached b(117, 2702);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneRCServo_setMinPosition(a.ch, -1), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setMaxPosition(a.ch, 1), EKORVANE_OK);
	// On -1..1 this is 550 + 0.75 * 1900 = 1975 pulse widths. If the status left b on its own
	// 0..180, the same pulse width would read as 135 there.
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(a.ch, 0.5), EKORVANE_OK);
	// The velocity limit is non-zero after the attach and a target is set, so engaging starts the
	// motion whose flag is checked on b.
	ASSERT_EQ(KorvaneRCServo_setEngaged(a.ch, 1), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	double v = 0;
	EXPECT_EQ(KorvaneRCServo_getMinPosition(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, -1);
	EXPECT_EQ(KorvaneRCServo_getTargetPosition(b.ch, &v), EKORVANE_OK);
	EXPECT_NEAR(v, 0.5, 1e-9);
	int moving = 0;
	EXPECT_EQ(KorvaneRCServo_getIsMoving(b.ch, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 1);

	// From a peer: the pulse-width bounds hold and accepted sets raise
	// their property.
	const class_test::PeerCase peer[] = {
	    {BP_SETTARGETPOSITION, "%g", 3000, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETTARGETPOSITION, "%g", 1000, EKORVANE_OK, "TargetPosition"},
	    {BP_SETMAXPULSEWIDTH, "%g", 2000, EKORVANE_OK, "MaxPulseWidth"},
	    {BP_SETVELOCITYLIMIT, "%g", 100, EKORVANE_OK, "VelocityLimit"},
	    {BP_SETENGAGED, "%d", 2, EKORVANE_INVALIDARG, nullptr},
	};
	// Packets from a peer carry pulse widths, not user positions: 3000 is above the maximum of
	// 2450, while 1000 is accepted although the user scale of b is only -1..1. An engaged value of
	// 2 is refused because it is no valid flag.
	class_test::expectPeerCases(b.ch, peer, std::size(peer));

	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 2);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	// A refused status still belongs to the caller, so it is freed here as an accepted one would
	// be.
	destroyBridgePacket(&bp);
}

} // namespace
