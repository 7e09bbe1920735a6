// The two-motor DC motor controller boards end to end on the scripted
// platform layer, through the DC motor, digital input and current input
// classes: the output report as bytes, duty cycle and input events, the
// over-current and fault events, the one-motor-per-report board's current,
// and a report naming a motor the board does not have.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/currentinput.h"
#include "korvane22/dcmotor.h"
#include "korvane22/digitalinput.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

constexpr int kSerial = 4604;
constexpr uint32_t kQZ540 = 58;
constexpr uint32_t kQZ544 = 64;

Bytes report(std::initializer_list<uint8_t> head) {
	Bytes b(head);
	b.resize(64, 0);
	return b;
}

void onVelocity(KorvaneDCMotorHandle, void *ctx, double v) { static_cast<EventLog *>(ctx)->addf("velocity %g", v); }
void onState(KorvaneDigitalInputHandle, void *ctx, int state) { static_cast<EventLog *>(ctx)->addf("state %d", state); }
void onCurrent(KorvaneCurrentInputHandle, void *ctx, double current) {
	static_cast<EventLog *>(ctx)->addf("current %.4f", current);
}

class MotorControlBoard : public usb_board::UsbBoardTest {
  protected:
	KorvaneDCMotorHandle openMotor(int motor) {
		KorvaneChannel *ch = open(KORVCHCLASS_DCMOTOR, kSerial, motor, &log_);
		EXPECT_NE(ch, nullptr);
		KorvaneDCMotorHandle h = reinterpret_cast<KorvaneDCMotorHandle>(ch);
		if (ch != nullptr) {
			EXPECT_EQ(KorvaneDCMotor_setOnVelocityUpdateHandler(h, onVelocity, &log_), EKORVANE_OK);
		}
		return h;
	}
	korvane_test::ScriptedId id_ = 0;
};

struct OutputCase {
	const char *name;
	double acceleration;
	double velocity;
	Bytes report;
};

TEST_F(MotorControlBoard, OutputReportCarriesDutyCycleAndAcceleration) {
	id_ = plug(kQZ540, kSerial);
	KorvaneDCMotorHandle h = openMotor(1);
	const std::vector<OutputCase> cases = {
	    {"full acceleration, half forward (63.5 rounds away)", 12.45, 0.5, report({1, 64, 0x03, 0xFF})},
	    {"full reverse", 12.45, -1, report({1, 0x81, 0x03, 0xFF})},
	    {"half acceleration, stopped", 6.225, 0, report({1, 0, 0x02, 0x00})},
	};
	for (const OutputCase &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(KorvaneDCMotor_setAcceleration(h, c.acceleration), EKORVANE_OK);
		platform_->clearSent(id_);
		ASSERT_EQ(KorvaneDCMotor_setTargetVelocity(h, c.velocity), EKORVANE_OK);
		EXPECT_EQ(sentBytes(id_), std::vector<Bytes>{c.report});
	}
}

TEST_F(MotorControlBoard, TwoMotorBoardReportsDutyCyclesInputsAndOverCurrent) {
	id_ = plug(kQZ540, kSerial);
	KorvaneDCMotorHandle m0 = openMotor(0);
	ASSERT_EQ(KorvaneDCMotor_setDataInterval(m0, 128), EKORVANE_OK);
	KorvaneChannel *in = open(KORVCHCLASS_DIGITALINPUT, kSerial, 3, &log_);
	ASSERT_NE(in, nullptr);
	ASSERT_EQ(
	    KorvaneDigitalInput_setOnStateChangeHandler(reinterpret_cast<KorvaneDigitalInputHandle>(in), onState, &log_),
	    EKORVANE_OK);
	push(id_, {report({0x00, 0x00, 0, 0, 0, 0})});
	ASSERT_TRUE(log_.waitForLine("state 0"));
	ASSERT_TRUE(log_.waitForLine("velocity 0"));
	log_.clear();
	// Velocity 127 is full forward; input 3 on; motor 0 over current. With
	// a 128 ms interval every second report is due: the flag of a report
	// that is not due raises nothing.
	push(id_, {report({0x08, 0x01, 0, 0, 127, 0}), report({0x08, 0x01, 0, 0, 127, 0})});
	ASSERT_TRUE(log_.waitFor(3));
	const std::vector<std::string> expected = {
	    "velocity 1", "error 4102 Motor exceeded 1.5 Amp current limit.", "state 1"};
	std::vector<std::string> got = log_.lines();
	EXPECT_EQ(got.size(), 3u);
	std::sort(got.begin(), got.end());
	std::vector<std::string> want = expected;
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);
}

// A velocity byte of -128, beyond full reverse, is no duty cycle below -1.
TEST_F(MotorControlBoard, AVelocityByteBeyondFullReverseReadsFullReverse) {
	id_ = plug(kQZ540, kSerial);
	openMotor(0);
	push(id_, {report({0x00, 0x00, 0, 0, 0x80, 0})});
	ASSERT_TRUE(log_.waitForLine("velocity -1"));
}

struct FaultCase {
	const char *name;
	Bytes report;
	std::vector<std::string> events;
};

TEST_F(MotorControlBoard, CurrentBoardReportsOneMotorPerReportAndFaults) {
	id_ = plug(kQZ544, kSerial);
	openMotor(1);
	KorvaneChannel *m0 = open(KORVCHCLASS_DCMOTOR, kSerial, 0, &log_);
	ASSERT_NE(m0, nullptr);
	KorvaneChannel *cur = open(KORVCHCLASS_CURRENTINPUT, kSerial, 1, &log_);
	ASSERT_NE(cur, nullptr);
	ASSERT_EQ(KorvaneCurrentInput_setOnCurrentChangeHandler(
	              reinterpret_cast<KorvaneCurrentInputHandle>(cur), onCurrent, &log_),
	    EKORVANE_OK);
	const std::string fault = "error 4101 Motor overtemperature or short detected.";
	// Byte 1: fault flags, active low; byte 3 the motor; 4 its velocity;
	// 6-7 its raw current: max(r - 5, 0) / 51.2 x 7.58 A.
	const std::vector<FaultCase> cases = {
	    {"motor 1 with its current", report({0, 0xF0, 0, 1, 0xC1, 0, 0x00, 0x38}), {"current 7.5504"}},
	    {"a raw current of 5 or less reads 0", report({0, 0xF0, 0, 1, 0xC1, 0, 0x00, 0x05}), {"current 0.0000"}},
	    {"faults of both motors from one report", report({0, 0x00, 0, 1, 0xC1, 0, 0x00, 0x05}), {fault, fault}},
	    {"a motor the board does not have: dropped", report({0, 0x00, 0, 7, 0x7F, 0, 0xFF, 0xFF}), {}},
	};
	ASSERT_EQ(KorvaneCurrentInput_setDataInterval(reinterpret_cast<KorvaneCurrentInputHandle>(cur), 64), EKORVANE_OK);
	// An unchanged current is held back by the trigger.
	ASSERT_EQ(KorvaneCurrentInput_setCurrentChangeTrigger(reinterpret_cast<KorvaneCurrentInputHandle>(cur), 0.001),
	    EKORVANE_OK);
	// The lines of the case: duty cycles (and the motors' initial velocity
	// events, which may come late) are on their own interval.
	const auto caseLines = [&] {
		std::vector<std::string> got;
		for (const std::string &l : log_.lines())
			if (l.rfind("velocity", 0) != 0)
				got.push_back(l);
		return got;
	};
	for (const FaultCase &c : cases) {
		SCOPED_TRACE(c.name);
		push(id_, {report({0, 0xF0, 0, 0, 0, 0, 0, 0})}); // motor 0, no change
		log_.clear();
		push(id_, {c.report});
		ASSERT_TRUE(korvane_test::eventually([&] { return caseLines().size() >= c.events.size(); }));
		// A clean report of motor 0 marks the end of the case's events.
		push(id_, {report({0, 0xF0, 0, 0, 0, 0, 0, 0})});
		EXPECT_EQ(caseLines(), c.events);
	}
}

// A board unplugged while its reports stream and a setter runs: the read
// thread, the setter and the detach race for the driver's state.
TEST_F(MotorControlBoard, UnpluggedWhileReportsStream) {
	id_ = plug(kQZ544, kSerial);
	KorvaneDCMotorHandle m0 = openMotor(0);
	KorvaneChannel *cur = open(KORVCHCLASS_CURRENTINPUT, kSerial, 1, &log_);
	ASSERT_NE(cur, nullptr);
	ASSERT_EQ(KorvaneDCMotor_setAcceleration(m0, 10), EKORVANE_OK);
	// Both motors in turn, some reports faulted, one naming a motor the
	// board does not have.
	unplugWhileStreaming(
	    id_, 4,
	    [&](int i) {
		    return report({0, static_cast<uint8_t>(i % 7 == 0 ? 0x00 : 0xF0), 0,
		        static_cast<uint8_t>(i % 5 == 0 ? 9 : i % 2), static_cast<uint8_t>(i), 0, 0, static_cast<uint8_t>(i)});
	    },
	    [&](int i) { (void)KorvaneDCMotor_setTargetVelocity(m0, (i % 2) != 0 ? 0.5 : -0.5); },
	    [&] {
		    double v = 0;
		    return KorvaneDCMotor_getVelocity(m0, &v) != EKORVANE_OK;
	    });
}

} // namespace
