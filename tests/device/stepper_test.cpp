// The stepper boards end to end on the scripted platform layer, through
// the stepper, digital input and current input classes: the reset, target
// and settings reports as bytes, the engage rule, a move up to its stopped
// event, a one-count move, run mode, and the inputs and current of the
// first bipolar board.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/currentinput.h"
#include "korvane22/digitalinput.h"
#include "korvane22/stepper.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

constexpr int kSerial = 4603;
constexpr uint32_t kQZ542 = 62;
constexpr uint32_t kQZ543 = 63;
constexpr uint32_t kQZ547 = 67;

// Writes the low bytes of v with the most significant first, filling from the last byte backwards.
// Bits above the field are dropped, so a negative number cast to unsigned arrives as two's
// complement of the field's width.
void putBig(Bytes &b, size_t at, int bytes, uint64_t v) {
	for (int i = bytes - 1; i >= 0; i--, v >>= 8)
		b[at + i] = static_cast<uint8_t>(v);
}

// A unipolar board's report of motor 0 (other motors zero): raw velocity
// and a position.
Bytes unipolar(uint8_t flags, int16_t velocity, int64_t position) {
	// The position travels in 64ths with half a count added: 400 goes out as 400 x 64 + 32 =
	// 25632, or 0x6420, in the 48 bits from byte 3.
	Bytes b(64, 0);
	b[0] = flags;
	putBig(b, 1, 2, static_cast<uint16_t>(velocity));
	putBig(b, 3, 6, static_cast<uint64_t>(position * 64 + 32));
	return b;
}

// The newer bipolar board's report: velocity in 256ths.
Bytes bipolarNew(uint8_t flags, int32_t velocity256, int64_t position) {
	// This layout carries the position as a plain 64-bit count from byte 5, with no scale or half
	// count, and its velocity field is 32 bits wide.
	Bytes b(64, 0);
	b[0] = flags;
	putBig(b, 1, 4, static_cast<uint32_t>(velocity256));
	putBig(b, 5, 8, static_cast<uint64_t>(position));
	return b;
}

// The first bipolar board's report: the position is in eighths plus half a count, so 777 becomes
// 777 x 8 + 4 = 6220. The digital inputs and the raw current follow it in bytes 9 and 10.
Bytes bipolar(uint8_t flags, int16_t velocity, int64_t position, uint8_t inputs, uint8_t current) {
	Bytes b(64, 0);
	b[0] = flags;
	putBig(b, 1, 2, static_cast<uint16_t>(velocity));
	putBig(b, 3, 6, static_cast<uint64_t>(position * 8 + 4));
	b[9] = inputs;
	b[10] = current;
	return b;
}

// The handlers turn events into text lines in one shared log, so a test can compare the order of
// different events as well as their values.
void onPosition(KorvaneStepperHandle, void *ctx, double position) {
	static_cast<EventLog *>(ctx)->addf("position %g", position);
}
void onVelocity(KorvaneStepperHandle, void *ctx, double velocity) {
	static_cast<EventLog *>(ctx)->addf("velocity %g", velocity);
}
void onStopped(KorvaneStepperHandle, void *ctx) { static_cast<EventLog *>(ctx)->add("stopped"); }
void onState(KorvaneDigitalInputHandle, void *ctx, int state) { static_cast<EventLog *>(ctx)->addf("state %d", state); }
void onCurrent(KorvaneCurrentInputHandle, void *ctx, double current) {
	static_cast<EventLog *>(ctx)->addf("current %g", current);
}

class StepperBoard : public usb_board::UsbBoardTest {
  protected:
	// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A
	// failed open therefore comes back as a null handle, with no handlers set on it.
	KorvaneStepperHandle openStepper(int motor) {
		KorvaneChannel *ch = open(KORVCHCLASS_STEPPER, kSerial, motor, &log_);
		EXPECT_NE(ch, nullptr);
		KorvaneStepperHandle h = reinterpret_cast<KorvaneStepperHandle>(ch);
		if (ch != nullptr) {
			EXPECT_EQ(KorvaneStepper_setOnPositionChangeHandler(h, onPosition, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneStepper_setOnVelocityChangeHandler(h, onVelocity, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneStepper_setOnStoppedHandler(h, onStopped, &log_), EKORVANE_OK);
		}
		return h;
	}
	// Copies what was sent and then clears it, so the next call gives just the reports sent after
	// this one.
	std::vector<Bytes> takeSent() {
		std::vector<Bytes> out = sentBytes(id_);
		platform_->clearSent(id_);
		return out;
	}
	// The low four bits of a report's first byte are its sequence number. This looks at the newest
	// report without clearing the list, and answers 0 after a failed expectation when nothing was
	// sent.
	uint8_t lastSequence() {
		const std::vector<Bytes> s = sentBytes(id_);
		EXPECT_FALSE(s.empty());
		return s.empty() ? 0 : static_cast<uint8_t>(s.back()[0] & 0x0F);
	}
	// Velocity limit, acceleration and (bipolar) current limit, engaged,
	// every report due.
	void configure(KorvaneStepperHandle h, double velocity, double acceleration, bool current) {
		// A failed ASSERT here leaves configure but not the test that called it. The limits are
		// set before the motor is engaged, and the current limit is skipped for the unipolar
		// board.
		ASSERT_EQ(KorvaneStepper_setVelocityLimit(h, velocity), EKORVANE_OK);
		ASSERT_EQ(KorvaneStepper_setAcceleration(h, acceleration), EKORVANE_OK);
		if (current) {
			ASSERT_EQ(KorvaneStepper_setCurrentLimit(h, 1), EKORVANE_OK);
		}
		ASSERT_EQ(KorvaneStepper_setEngaged(h, 1), EKORVANE_OK);
		ASSERT_EQ(KorvaneStepper_setDataInterval(h, 16), EKORVANE_OK);
	}

	// Set by each test when it plugs its board; takeSent and lastSequence read the reports of this
	// device, so they belong after the plug.
	korvane_test::ScriptedId id_ = 0;
};

TEST_F(StepperBoard, OpenResetSendsSettingsResetAndTargetInTurn) {
	id_ = plug(kQZ543, kSerial);
	openStepper(0);
	const std::vector<Bytes> sent = takeSent();
	ASSERT_GE(sent.size(), 3u);
	// The starting sequence number is taken from the first report and not assumed; the next two
	// must follow it by one and two, wrapping from 15 to 0.
	const uint8_t n = sent[0][0] & 0x0F;
	// Settings: not engaged, acceleration 128, velocity 2048, current 8.
	EXPECT_EQ(sent[0][0] & 0xF0, 0x10);
	EXPECT_EQ(Bytes(sent[0].begin() + 1, sent[0].begin() + 6), (Bytes{0x20, 0x80, 0x08, 0x00, 0x08}));
	// Position reset, then target, both at 0 (sent as 0 x 8 + 4).
	const Bytes zero = {0x20, 0, 0, 0, 0, 0, 4};
	// The high bits tell the kinds of report apart: 0x10 is settings, 0x20 a position reset and
	// 0x00 a target.
	EXPECT_EQ(sent[1][0], 0x20 | ((n + 1) % 16));
	EXPECT_EQ(Bytes(sent[1].begin() + 1, sent[1].begin() + 8), zero);
	EXPECT_EQ(sent[2][0], 0x00 | ((n + 2) % 16));
	EXPECT_EQ(Bytes(sent[2].begin() + 1, sent[2].begin() + 8), zero);
}

TEST_F(StepperBoard, UnipolarMoveReportsPositionsAndStopsOnce) {
	id_ = plug(kQZ542, kSerial);
	KorvaneStepperHandle h = openStepper(0);
	configure(h, 383.25, 8859.375, false);
	ASSERT_EQ(KorvaneStepper_setTargetPosition(h, 1000), EKORVANE_OK);
	// The target is the newest report, after those that configure caused. 1000 x 64 + 32 = 64032,
	// which is 0xFA20.
	const Bytes target = takeSent().back();
	// Target 1000 as 1000 x 64 + 32, 48 bits.
	EXPECT_EQ(Bytes(target.begin() + 1, target.begin() + 8), (Bytes{0x00, 0, 0, 0, 0x00, 0xFA, 0x20}));
	const uint8_t seq = target[0] & 0x0F;
	// Drops what opening and configuring logged, since the whole log is compared at the end.
	log_.clear();
	// Adding 15 modulo 16 steps back by one, so the report echoes the number before the target's:
	// with seq 3 it carries 2, and the board has not yet seen the move. Raw 511 is 383.25, or 0.75
	// for each raw step.
	push(id_, {unipolar(static_cast<uint8_t>((seq + 15) % 16), 511, 400)});
	ASSERT_TRUE(log_.waitForLine("velocity 383.25"));
	// Starts at 2, which is neither answer, so a getter that wrote nothing would be noticed.
	int moving = 2;
	EXPECT_EQ(KorvaneStepper_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 1);
	// Now the echo matches the target's number and bit 0x10, the stopped flag, is set with
	// velocity 0 at the target, which ends the move.
	push(id_, {unipolar(static_cast<uint8_t>(seq | 0x10), 0, 1000)});
	ASSERT_TRUE(log_.waitForLine("stopped"));
	// The same report again must add no second stopped event, nor repeat the position and
	// velocity.
	push(id_, {unipolar(static_cast<uint8_t>(seq | 0x10), 0, 1000)});
	const std::vector<std::string> expected = {
	    "position 400", "velocity 383.25", "position 1000", "velocity 0", "stopped"};
	EXPECT_EQ(log_.lines(), expected);
	EXPECT_EQ(KorvaneStepper_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 0);
}

TEST_F(StepperBoard, OutOfRangeVelocityIsDropped) {
	id_ = plug(kQZ542, kSerial);
	KorvaneStepperHandle h = openStepper(0);
	configure(h, 100, 1000, false);
	log_.clear();
	// 534 / 511 x 383.25 is above the maximum.
	push(id_, {unipolar(0, 534, 5)});
	push(id_, {unipolar(0, 100, 6)});
	ASSERT_TRUE(log_.waitForLine("velocity 75"));
	// The first report's 534 x 0.75 = 400.5 gives no velocity event, yet its position 5 still
	// counts. The second report's 100 x 0.75 = 75 shows that later velocities get through.
	const std::vector<std::string> expected = {"position 5", "position 6", "velocity 75"};
	EXPECT_EQ(log_.lines(), expected);
}

TEST_F(StepperBoard, OneCountMoveStopsBeforeTheBoardsFlag) {
	id_ = plug(kQZ547, kSerial);
	KorvaneStepperHandle h = openStepper(0);
	configure(h, 1000, 10000, true);
	ASSERT_EQ(KorvaneStepper_setTargetPosition(h, 1), EKORVANE_OK);
	// Read straight after the target is set, so it is the target report's number and the board's
	// report below can acknowledge it.
	const uint8_t seq = lastSequence();
	log_.clear();
	// Settled at the target, caught up, the stopped flag still clear.
	push(id_, {bipolarNew(seq, 0, 1)});
	ASSERT_TRUE(log_.waitForLine("stopped"));
	int moving = 2;
	EXPECT_EQ(KorvaneStepper_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 0);
}

TEST_F(StepperBoard, RunModeVelocitySignPicksTheEndOfTravel) {
	id_ = plug(kQZ547, kSerial);
	KorvaneStepperHandle h = openStepper(0);
	// Run mode comes first, because there the sign of the velocity limit chooses a direction. The
	// clear that follows leaves the two reports of the limit itself.
	ASSERT_EQ(KorvaneStepper_setControlMode(h, CONTROL_MODE_RUN), EKORVANE_OK);
	platform_->clearSent(id_);
	ASSERT_EQ(KorvaneStepper_setVelocityLimit(h, -500), EKORVANE_OK);
	const std::vector<Bytes> sent = takeSent();
	ASSERT_EQ(sent.size(), 2u);
	// The target: -10^15, 64 bits.
	Bytes target(8, 0);
	// As two's complement this is FF FC 72 81 5B 39 80 00. The sign lives here, in the target; the
	// settings report below carries the bare magnitude, 500 = 0x01F4.
	putBig(target, 0, 8, static_cast<uint64_t>(-1000000000000000LL));
	// The mask leaves out the sequence number, which this test does not fix.
	EXPECT_EQ(sent[0][0] & 0x30, 0x00);
	EXPECT_EQ(Bytes(sent[0].begin() + 2, sent[0].begin() + 10), target);
	// The settings: velocity 500 in bytes 5 to 7.
	EXPECT_EQ(sent[1][0] & 0x30, 0x10);
	EXPECT_EQ(Bytes(sent[1].begin() + 5, sent[1].begin() + 8), (Bytes{0x00, 0x01, 0xF4}));
}

TEST_F(StepperBoard, BipolarInputsAndCurrent) {
	id_ = plug(kQZ543, kSerial);
	KorvaneChannel *in = open(KORVCHCLASS_DIGITALINPUT, kSerial, 2, &log_);
	ASSERT_NE(in, nullptr);
	ASSERT_EQ(
	    KorvaneDigitalInput_setOnStateChangeHandler(reinterpret_cast<KorvaneDigitalInputHandle>(in), onState, &log_),
	    EKORVANE_OK);
	KorvaneChannel *cur = open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, &log_);
	ASSERT_NE(cur, nullptr);
	ASSERT_EQ(KorvaneCurrentInput_setOnCurrentChangeHandler(
	              reinterpret_cast<KorvaneCurrentInputHandle>(cur), onCurrent, &log_),
	    EKORVANE_OK);
	// Starts the log afresh, so the lines waited for below come from the pushed reports and not
	// from opening the channels.
	log_.clear();
	// Inputs are active low: bit 2 clear is input 2 on. 200 x 4.16 / 255 /
	// 1.275 = 2.559 A.
	push(id_, {bipolar(0x30, 0, 0, 0xFB, 200)});
	ASSERT_TRUE(log_.waitForLine("state 1"));
	ASSERT_TRUE(log_.waitForLine("current 2.559"));
	push(id_, {bipolar(0x30, 0, 0, 0xFF, 200)});
	ASSERT_TRUE(log_.waitForLine("state 0"));
}

TEST_F(StepperBoard, ChannelStartsFromTheLastReport) {
	id_ = plug(kQZ543, kSerial);
	// Another channel of the board is open before the stepper is, so the report below arrives
	// while no stepper or digital input channel exists to take it.
	ASSERT_NE(open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, nullptr), nullptr);
	// Velocity 2048 with the stopped flag clear means moving, and 0xFE has bit 0 clear, which is
	// input 0 on. The channels opened later must show these values without a further report.
	push(id_, {bipolar(0x00, 2048, 777, 0xFE, 0)});
	KorvaneStepperHandle h = openStepper(0);
	double p = 0;
	int moving = 2;
	EXPECT_EQ(KorvaneStepper_getPosition(h, &p), EKORVANE_OK);
	EXPECT_EQ(p, 777);
	EXPECT_EQ(KorvaneStepper_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 1);
	KorvaneChannel *in = open(KORVCHCLASS_DIGITALINPUT, kSerial, 0, nullptr);
	ASSERT_NE(in, nullptr);
	int state = 2;
	EXPECT_EQ(KorvaneDigitalInput_getState(reinterpret_cast<KorvaneDigitalInputHandle>(in), &state), EKORVANE_OK);
	EXPECT_EQ(state, 1);
}

// A board unplugged while its reports stream and a setter runs: the read
// thread, the setter and the detach race for the driver's state.
TEST_F(StepperBoard, UnpluggedWhileReportsStream) {
	id_ = plug(kQZ543, kSerial);
	KorvaneStepperHandle h = openStepper(0);
	KorvaneChannel *in = open(KORVCHCLASS_DIGITALINPUT, kSerial, 2, &log_);
	KorvaneChannel *cur = open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, &log_);
	ASSERT_NE(in, nullptr);
	ASSERT_NE(cur, nullptr);
	ASSERT_EQ(
	    KorvaneDigitalInput_setOnStateChangeHandler(reinterpret_cast<KorvaneDigitalInputHandle>(in), onState, &log_),
	    EKORVANE_OK);
	configure(h, 1000, 10000, true);
	// The generated reports change sequence, position, inputs and current together: i = 17 gives
	// sequence 1, position 17, input byte 1 and current 17. The setter's result is ignored since
	// it may fail once the board has gone, and the last callback sees the detach as a getter that
	// stops answering EKORVANE_OK.
	unplugWhileStreaming(
	    id_, 4,
	    [](int i) {
		    return bipolar(
		        static_cast<uint8_t>(i % 16), 100, i % 200, static_cast<uint8_t>(i % 16), static_cast<uint8_t>(i));
	    },
	    [&](int i) { (void)KorvaneStepper_setTargetPosition(h, (i % 2) != 0 ? 100 : -100); },
	    [&] {
		    double p = 0;
		    return KorvaneStepper_getPosition(h, &p) != EKORVANE_OK;
	    });
}

} // namespace
