// The stepper class: every channel definition's constants, refusals and
// defaults, the rescale factor and position offset in both directions with
// their rounding, the control mode's minimum velocity limit, the holding
// current, the moving flag and the status with the scaling.
#include <cmath>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// get() stores this value in the output before it calls a getter. A double getter that answers
// EKORVANE_UNSUPPORTED must therefore leave its output untouched for the comparison with the row
// to hold.
constexpr double R = -999;  // the getter answers 20
// Unlike R, the getter has to write this value itself. get() also returns it where an int getter
// gives 2, so one marker covers the double and the flag getters.
constexpr double U = 1e300; // the getter answers 51 with this value

// The order is a contract: UidRow::want and the function table in get() are both indexed by these
// values. A getter added here needs an entry at the same position in the table and in each row,
// and NGETTERS has to stay last because it sizes both arrays.
enum Getter {
	CL,
	MINCL,
	MAXCL,
	HOLD,
	DI,
	MINDI,
	MODE,
	ENGAGED,
	MOVING,
	FACTOR,
	ACC,
	MINACC,
	MAXACC,
	VL,
	MINVL,
	MAXVL,
	VEL,
	POS,
	MINPOS,
	MAXPOS,
	TARGET,
	NGETTERS
};

// Reads one property by its Getter index and widens the result to double, so that the test can
// loop over getters of different types and compare each with one table cell. The getter's return
// code is passed on unchanged.
KorvaneReturnCode get(KorvaneChannel *ch, int which, double *out) {
	using DGet = KorvaneReturnCode (*)(KorvaneStepperHandle, double *);
	*out = R;
	switch (which) {
	case DI:
	case MINDI: {
		// The start value 7 matches no interval in the rows, so a getter that returned OK without
		// writing would be noticed.
		uint32_t v = 7;
		const KorvaneReturnCode res =
		    which == DI ? KorvaneStepper_getDataInterval(ch, &v) : KorvaneStepper_getMinDataInterval(ch, &v);
		*out = v;
		return res;
	}
	case MODE: {
		Korvane_ControlMode v = CONTROL_MODE_RUN;
		const KorvaneReturnCode res = KorvaneStepper_getControlMode(ch, &v);
		*out = v;
		return res;
	}
	case ENGAGED:
	case MOVING: {
		// The flag getters report unknown as 2. It becomes U below, so MOVING can be written as U
		// in the rows while ENGAGED is a plain 0.
		int v = 7;
		const KorvaneReturnCode res =
		    which == ENGAGED ? KorvaneStepper_getEngaged(ch, &v) : KorvaneStepper_getIsMoving(ch, &v);
		*out = v == 2 ? U : v;
		return res;
	}
	default: {
		// The five null entries sit at DI, MINDI, MODE, ENGAGED and MOVING, whose outputs are not
		// doubles. The cases above must catch those indices, because a call through a null entry
		// would be undefined behaviour.
		static const DGet doubles[NGETTERS] = {KorvaneStepper_getCurrentLimit, KorvaneStepper_getMinCurrentLimit,
		    KorvaneStepper_getMaxCurrentLimit, KorvaneStepper_getHoldingCurrentLimit, nullptr, nullptr, nullptr,
		    nullptr, nullptr, KorvaneStepper_getRescaleFactor, KorvaneStepper_getAcceleration,
		    KorvaneStepper_getMinAcceleration, KorvaneStepper_getMaxAcceleration, KorvaneStepper_getVelocityLimit,
		    KorvaneStepper_getMinVelocityLimit, KorvaneStepper_getMaxVelocityLimit, KorvaneStepper_getVelocity,
		    KorvaneStepper_getPosition, KorvaneStepper_getMinPosition, KorvaneStepper_getMaxPosition,
		    KorvaneStepper_getTargetPosition};
		return doubles[which](ch, out);
	}
	}
}

// The expected state of one channel definition straight after attach. A want cell holds R for a
// refused getter, U for an unknown value, or else the exact number; sendsCurrent tells whether the
// attach also sends a default current limit.
struct UidRow {
	uint32_t uid;
	double want[NGETTERS];
	bool sendsCurrent;
};

// Rows 119 and 120 expect this as the maximum position and its negative as the minimum; the other
// rows use kLimit in the same way.
constexpr double kUsbLimit = 549755813887.0;
constexpr double kLimit = 1e15;

// The numbers follow the Getter order. In the row of uid 119 the first four cells are R, so it has
// no current getters; then come the interval 256 with its minimum 16, mode 0, engaged 0, moving
// unknown and the rescale factor 1.
const UidRow kRows[] = {
    {119, {R, R, R, R, 256, 16, 0, 0, U, 1, 200, 140.625, 8859.375, 200, 0, 383.25, U, U, -kUsbLimit, kUsbLimit, 0},
        false},
    {120,
        {1, 0.0542, 2.492, R, 256, 8, 0, 0, U, 1, 10000, 4000, 1020000, 10000, 0, 32768, U, U, -kUsbLimit, kUsbLimit,
            0},
        true},
    {134, {1, 0, 4, R, 256, 8, 0, 0, U, 1, 10000, 2, 10000000, 10000, 0, 250000, U, U, -kLimit, kLimit, 0}, true},
    {227, {1, 0, 4, U, 250, 100, 0, 0, U, 1, 10000, 2, 10000000, 10000, 0, 115000, U, U, -kLimit, kLimit, 0}, true},
    {228, {1, 0, 2.5, U, 250, 100, 0, 0, U, 1, 10000, 2, 10000000, 10000, 0, 115000, U, U, -kLimit, kLimit, 0}, true},
};

TEST_F(ClassTest, StepperConstantsRefusalsAndDefaultsPerChannelDefinition) {
	// Attaching may send other packets too, so the record is filtered down to these types. The
	// engaged state, the target and the holding current are listed although no row expects them: a
	// default sent for one of them would make the comparison fail.
	const uint32_t settings[] = {BP_SETDATAINTERVAL, BP_SETCONTROLMODE, BP_SETVELOCITYLIMIT, BP_SETACCELERATION,
	    BP_SETCURRENTLIMIT, BP_SETENGAGED, BP_SETTARGETPOSITION, BP_SETHOLDINGCURRENTLIMIT};
	int serial = 2700;
	for (const UidRow &row : kRows) {
		SCOPED_TRACE(testing::Message() << "uid " << row.uid);
		// Must come before the attach, since the packets examined below are the ones the attach
		// itself sends.
		class_test::clearSent();
		Attached a(row.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		for (int g = 0; g < NGETTERS; g++) {
			SCOPED_TRACE(testing::Message() << "getter " << g);
			double v = 0;
			const KorvaneReturnCode res = get(a.ch, g, &v);
			const double w = row.want[g];
			// The cell alone decides the expected code: R means unsupported, U means unknown, and
			// any other number means OK.
			EXPECT_EQ(res, w == R ? EKORVANE_UNSUPPORTED : w == U ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
			EXPECT_EQ(v, w);
		}
		// The vectors are compared element by element, so the order of the defaults is checked as
		// well as their presence. The current limit comes last, and only for the definitions that
		// have one.
		std::vector<uint32_t> want = {BP_SETDATAINTERVAL, BP_SETCONTROLMODE, BP_SETVELOCITYLIMIT, BP_SETACCELERATION};
		if (row.sendsCurrent)
			want.push_back(BP_SETCURRENTLIMIT);
		std::vector<uint32_t> got;
		for (uint32_t t : class_test::sentTypes())
			if (std::find(std::begin(settings), std::end(settings), t) != std::end(settings))
				got.push_back(t);
		EXPECT_EQ(got, want);

		// Setters the definition lacks stop at the front door; the holding
		// current shares the current limit's bounds.
		const bool hub = row.uid >= 227;
		// 1.5 lies inside the current range of each row that has one, the narrowest being 0.0542
		// to 2.492.
		EXPECT_EQ(KorvaneStepper_setCurrentLimit(a.ch, 1.5), row.uid == 119 ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		// 3 fits the maximum of 4 for uid 227 but exceeds the 2.5 of uid 228, which shows that the
		// bound comes from the definition.
		EXPECT_EQ(KorvaneStepper_setHoldingCurrentLimit(a.ch, 3), !hub             ? EKORVANE_UNSUPPORTED
		                                                          : row.uid == 228 ? EKORVANE_INVALIDARG
		                                                                           : EKORVANE_OK);
		EXPECT_EQ(KorvaneStepper_setHoldingCurrentLimit(a.ch, -0.1), hub ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneStepper_setControlMode(a.ch, static_cast<Korvane_ControlMode>(2)), EKORVANE_INVALIDARG);
		EXPECT_EQ(KorvaneStepper_setEngaged(a.ch, 2), EKORVANE_INVALIDARG);
	}
}

// A position reads as (raw + offset) * factor, and a target is sent as target / factor - offset,
// rounded to a whole number. The offset is kept in raw units, so a later change of the factor does
// not alter it.
TEST_F(ClassTest, StepperScalingAndRounding) {
	Calls positions, velocities;
	Attached a(120, 2801);
	ASSERT_NE(a.ch, nullptr);
	// One handler serves both events. It captures nothing, so it converts to a plain function
	// pointer, and the context pointer selects the list that receives the value.
	auto onValue = [](KorvaneStepperHandle, void *c, double p) { static_cast<Calls *>(c)->add({p}); };
	ASSERT_EQ(KorvaneStepper_setOnPositionChangeHandler(a.ch, onValue, &positions), EKORVANE_OK);
	ASSERT_EQ(KorvaneStepper_setOnVelocityChangeHandler(a.ch, onValue, &velocities), EKORVANE_OK);

	// Each step: a factor, an offset added in user units, a raw report, the
	// position read, and a target with the raw value it sends.
	struct Step {
		double factor;
		double addOffset;
		int64_t raw;
		double reads;
		double target;
		int64_t sends;
	} steps[] = {
	    {0.5, 0, 1200, 600, 600, 1200},
	    {2, 10, 1200, 2410, 2410, 1200}, // +5 raw
	    {2, 3, 1200, 2414, 2414, 1200},  // +2: 1.5 rounds away from zero
	    {2, -3, 1200, 2410, 2410, 1200}, // -2
	    {1, -5, 0, 0, -2.5, -3},         // offset back to 0; -2.5 rounds to -3
	    {1, 0, 0, 0, 2.4, 2},
	    {-1, 0, 1200, -1200, -1200, 1200}, // a negative factor flips the sign
	    {1, 0, INT64_MAX - 1, double(INT64_MAX - 1), 1e6, 1000000},
	};
	// Counts the position events so far. Each report adds one row to the list, so the newest is at
	// n - 1.
	size_t n = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(testing::Message() << "factor " << s.factor << " add " << s.addOffset << " raw " << s.raw);
		ASSERT_EQ(KorvaneStepper_setRescaleFactor(a.ch, s.factor), EKORVANE_OK);
		ASSERT_EQ(KorvaneStepper_addPositionOffset(a.ch, s.addOffset), EKORVANE_OK);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", s.raw), EKORVANE_OK);
		// Waiting for the handler first makes sure that the getter below reads this report and not
		// the previous one.
		ASSERT_TRUE(positions.waitFor(++n));
		EXPECT_EQ(positions.row(n - 1)[0], s.reads);
		double v = 0;
		EXPECT_EQ(KorvaneStepper_getPosition(a.ch, &v), EKORVANE_OK);
		EXPECT_EQ(v, s.reads);
		class_test::clearSent();
		EXPECT_EQ(KorvaneStepper_setTargetPosition(a.ch, s.target), EKORVANE_OK);
		int64_t target = 0;
		EXPECT_EQ(class_test::sent(BP_SETTARGETPOSITION).size(), 1u);
		// The raw target is taken from the channel's status as a 64-bit integer. The test owns the
		// returned packet and has to destroy it.
		BridgePacket *bp = nullptr;
		ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
		target = getBridgePacketInt64ByName(bp, "targetPosition");
		destroyBridgePacket(&bp);
		EXPECT_EQ(target, s.sends);
	}
	// Velocities are multiplied by the factor on the way in, so a report of 400 arrives as 400 *
	// 0.25 = 100. The limit getters scale in the same way.
	ASSERT_EQ(KorvaneStepper_setRescaleFactor(a.ch, 0.25), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VELOCITYCHANGE, "%g", 400.0), EKORVANE_OK);
	ASSERT_TRUE(velocities.waitFor(1));
	EXPECT_EQ(velocities.row(0)[0], 100);
	double v = 0;
	EXPECT_EQ(KorvaneStepper_getMaxVelocityLimit(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 32768 * 0.25);
	class_test::clearSent();
	// Setters divide by the factor: 100 / 0.25 goes out as 400, and 2500 / 0.25 as 10000.
	EXPECT_EQ(KorvaneStepper_setVelocityLimit(a.ch, 100), EKORVANE_OK);
	EXPECT_EQ(KorvaneStepper_setAcceleration(a.ch, 2500), EKORVANE_OK);
	ASSERT_EQ(class_test::sent(BP_SETVELOCITYLIMIT).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETVELOCITYLIMIT)[0].number, 400);
	EXPECT_EQ(class_test::sent(BP_SETACCELERATION)[0].number, 10000);

	// A factor of 0 is refused and the old one stays; values beyond 64 bits
	// are refused and nothing is sent.
	EXPECT_EQ(KorvaneStepper_setRescaleFactor(a.ch, 0), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneStepper_getRescaleFactor(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 0.25);
	class_test::clearSent();
	EXPECT_EQ(KorvaneStepper_setTargetPosition(a.ch, 1e30), EKORVANE_INVALIDARG);
	// NaN compares false with any bound, so a check that only looks for values outside a range
	// would let it through.
	EXPECT_EQ(KorvaneStepper_setTargetPosition(a.ch, NAN), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneStepper_addPositionOffset(a.ch, INFINITY), EKORVANE_INVALIDARG);
	// At a factor of 0.25 this adds 8e18 raw, which still fits below about 9.22e18. The same
	// amount again would make 1.6e19, so it is refused and the offset stays at 8e18.
	EXPECT_EQ(KorvaneStepper_addPositionOffset(a.ch, 2e18), EKORVANE_OK);
	EXPECT_EQ(KorvaneStepper_addPositionOffset(a.ch, 2e18), EKORVANE_INVALIDARG) << "the sum leaves 64 bits";
	EXPECT_TRUE(class_test::sent(BP_SETTARGETPOSITION).empty());
	// A position far out, with the offset summed past 64 bits, still reads.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", INT64_MAX - 1), EKORVANE_OK);
	ASSERT_TRUE(positions.waitFor(++n));
	// The raw value plus the offset is about 1.7e19. A sum that wrapped in 64 bits would come out
	// negative, so testing the sign is enough.
	EXPECT_GT(positions.row(n - 1)[0], 0);
	// A target far beyond the position limits is forwarded.
	ASSERT_EQ(KorvaneStepper_setRescaleFactor(a.ch, 1), EKORVANE_OK);
	// At factor 1 this takes the raw offset from 8e18 back to 0, so the target below stands for
	// about -7.1e18 raw, which fits in 64 bits.
	ASSERT_EQ(KorvaneStepper_addPositionOffset(a.ch, -8e18), EKORVANE_OK);
	EXPECT_EQ(KorvaneStepper_setTargetPosition(a.ch, 9e17 - 8e18), EKORVANE_OK);

	// Malformed reports are refused and change nothing.
	EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%g", 1.0), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_VELOCITYCHANGE, "%l", int64_t{1}), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(positions.size(), n);
	EXPECT_EQ(velocities.size(), 1u);
}

// The moving flag stays unknown until a move can be expected, which takes an engaged motor, a
// velocity limit other than 0 and a target that differs from the position. Only a stopped report
// sets it to 0.
TEST_F(ClassTest, StepperControlModeMovingFlagAndStopped) {
	Calls stopped;
	Attached a(120, 2901);
	ASSERT_NE(a.ch, nullptr);
	auto onStopped = [](KorvaneStepperHandle, void *c) { static_cast<Calls *>(c)->add({}); };
	ASSERT_EQ(KorvaneStepper_setOnStoppedHandler(a.ch, onStopped, &stopped), EKORVANE_OK);
	double v = 0;
	int moving = 7;
	// The steps run in sequence on one channel, and minLimit and moving give the state after each.
	// A moving value of 2 means unknown. The lower velocity limit is 0 in step mode and the
	// negated maximum, -32768, in run mode.
	struct Step {
		const char *what;
		int op; // 0 mode, 1 velocity limit, 2 engaged, 3 target, 4 position report, 5 stopped
		double value;
		KorvaneReturnCode code;
		double minLimit;
		int moving;
	} steps[] = {
	    {"negative limit in step mode", 1, -100, EKORVANE_INVALIDARG, 0, 2},
	    {"run mode", 0, CONTROL_MODE_RUN, EKORVANE_OK, -32768, 2},
	    {"negative limit in run mode", 1, -100, EKORVANE_OK, -32768, 2},
	    {"step mode keeps the limit", 0, CONTROL_MODE_STEP, EKORVANE_OK, 0, 2},
	    {"limit 0", 1, 0, EKORVANE_OK, 0, 2},
	    {"position 5", 4, 5, EKORVANE_OK, 0, 2},
	    {"engaged with limit 0", 2, 1, EKORVANE_OK, 0, 2},
	    {"target equal to position", 3, 5, EKORVANE_OK, 0, 2},
	    {"limit 10000 at the target", 1, 10000, EKORVANE_OK, 0, 2},
	    {"new target", 3, 50, EKORVANE_OK, 0, 1},
	    {"stopped", 5, 0, EKORVANE_OK, 0, 0},
	    {"engaged again off target", 2, 1, EKORVANE_OK, 0, 1},
	    {"released", 2, 0, EKORVANE_OK, 0, 1},
	    {"stopped again", 5, 0, EKORVANE_OK, 0, 0},
	};
	size_t stops = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		KorvaneReturnCode res = EKORVANE_OK;
		switch (s.op) {
		case 0:
			res = KorvaneStepper_setControlMode(a.ch, static_cast<Korvane_ControlMode>(s.value));
			break;
		case 1:
			res = KorvaneStepper_setVelocityLimit(a.ch, s.value);
			break;
		case 2:
			res = KorvaneStepper_setEngaged(a.ch, static_cast<int>(s.value));
			break;
		case 3:
			res = KorvaneStepper_setTargetPosition(a.ch, s.value);
			break;
		case 4:
			// No position handler is installed, so the test polls the getter. The position must
			// have arrived before the later step that sets a target equal to it.
			ASSERT_EQ(
			    a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", static_cast<int64_t>(s.value)), EKORVANE_OK);
			ASSERT_TRUE(class_test::eventually(
			    [&] { return KorvaneStepper_getPosition(a.ch, &v) == EKORVANE_OK && v == s.value; }));
			break;
		default:
			ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_STOPPED, nullptr), EKORVANE_OK);
			// The wait keeps the check of the flag below from running before the stopped report
			// has been handled.
			ASSERT_TRUE(stopped.waitFor(++stops));
			break;
		}
		EXPECT_EQ(res, s.code);
		EXPECT_EQ(KorvaneStepper_getMinVelocityLimit(a.ch, &v), EKORVANE_OK);
		EXPECT_EQ(v, s.minLimit);
		EXPECT_EQ(KorvaneStepper_getIsMoving(a.ch, &moving), s.moving == 2 ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
		EXPECT_EQ(moving, s.moving);
	}
	EXPECT_EQ(KorvaneStepper_getVelocityLimit(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 10000);
	// Two reports were injected and two events counted, so releasing the motor raised no stopped
	// event of its own.
	EXPECT_EQ(stopped.size(), 2u);
}

// These functions convert units before they pass a request on, so they check their arguments
// themselves. The null output is tried on a detached channel and gives EKORVANE_FAULT, which shows
// that the pointer is checked before the attachment.
TEST_F(ClassTest, StepperConvertingFunctionsCheckWithoutLogging) {
	class_test::LogFile log;
	KorvaneStepperHandle detached = nullptr;
	KorvaneDCMotorHandle other = nullptr;
	ASSERT_EQ(KorvaneStepper_create(&detached), EKORVANE_OK);
	ASSERT_EQ(KorvaneDCMotor_create(&other), EKORVANE_OK);
	double v = 0;
	// Taken after both channels are created, so that anything logged by the creation is not
	// counted.
	const size_t before = log.count();
	struct Case {
		KorvaneStepperHandle ch;
		double *out;
		KorvaneReturnCode code;
	} cases[] = {
	    {nullptr, &v, EKORVANE_FAULT},
	    {detached, nullptr, EKORVANE_FAULT},
	    {reinterpret_cast<KorvaneStepperHandle>(other), &v, EKORVANE_WRONGDEVICE},
	    {detached, &v, EKORVANE_NOTATTACHED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "code " << c.code);
		EXPECT_EQ(KorvaneStepper_getPosition(c.ch, c.out), c.code);
		EXPECT_EQ(KorvaneStepper_getVelocity(c.ch, c.out), c.code);
		// The setters have no output pointer, so the row with a null output does not apply to
		// them.
		if (c.out != nullptr) {
			EXPECT_EQ(KorvaneStepper_setTargetPosition(c.ch, 1), c.code);
			EXPECT_EQ(KorvaneStepper_setRescaleFactor(c.ch, 2), c.code);
			EXPECT_EQ(KorvaneStepper_addPositionOffset(c.ch, 2), c.code);
		}
	}
	EXPECT_EQ(log.count(), before);
	EXPECT_EQ(KorvaneStepper_delete(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneDCMotor_delete(&other), EKORVANE_OK);
}

TEST_F(ClassTest, StepperStatusCarriesTheScaling) {
	Attached a(227, 3001);
	Attached b(227, 3002);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneStepper_setRescaleFactor(a.ch, 0.5), EKORVANE_OK);
	ASSERT_EQ(KorvaneStepper_addPositionOffset(a.ch, 50), EKORVANE_OK); // +100 raw
	ASSERT_EQ(KorvaneStepper_setHoldingCurrentLimit(a.ch, 0.5), EKORVANE_OK);
	// The value needs more than 32 bits, so a status that narrowed the position would be caught.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%l", int64_t{-4000000000000}), EKORVANE_OK);
	double v = 0;
	ASSERT_TRUE(class_test::eventually([&] { return KorvaneStepper_getPosition(a.ch, &v) == EKORVANE_OK; }));
	// Channel b has had no report and no scaling of its own, so what it reads below comes from the
	// status of a. The position is (-4000000000000 + 100) * 0.5 = -1999999999950, which needs the
	// raw value, the offset and the factor.
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneStepper_getPosition(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, (-4000000000000.0 + 100) * 0.5);
	EXPECT_EQ(KorvaneStepper_getHoldingCurrentLimit(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 0.5);

	// A new local attach starts the scaling over.
	ASSERT_EQ(b.ch->initAfterOpen(b.ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneStepper_getRescaleFactor(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	EXPECT_EQ(KorvaneStepper_getMaxPosition(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1e15) << "offset 0 again";

	// The order matters: run mode has to come first, because a velocity limit of -5 is below the
	// minimum of 0 in step mode. A holding current of 5 exceeds the maximum of 4, so that row is
	// refused and names no property.
	const class_test::PeerCase peer[] = {
	    {BP_SETCONTROLMODE, "%d", CONTROL_MODE_RUN, EKORVANE_OK, "ControlMode"},
	    {BP_SETHOLDINGCURRENTLIMIT, "%g", 5, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETHOLDINGCURRENTLIMIT, "%g", 2, EKORVANE_OK, "HoldingCurrentLimit"},
	    {BP_SETVELOCITYLIMIT, "%g", -5, EKORVANE_OK, "VelocityLimit"},
	};
	class_test::expectPeerCases(b.ch, peer, std::size(peer));

	// The packet is a status of channel a marked with class version 1. The refusal does not take
	// over the packet, so the test still destroys it.
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
}

} // namespace
