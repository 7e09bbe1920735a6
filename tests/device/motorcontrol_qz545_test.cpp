// The one-motor DC motor controller board end to end on the scripted
// platform layer, through the DC motor, digital input, encoder, voltage
// input, voltage-ratio input and current input classes: its report as
// events, its output report as bytes, a run and a stop, the power and
// fault events, the switching of its sensor reference, and the values the
// channels start from.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/currentinput.h"
#include "korvane22/dcmotor.h"
#include "korvane22/digitalinput.h"
#include "korvane22/encoder.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageratioinput.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

constexpr int kSerial = 4645;
constexpr uint32_t kQZ545 = 65;

// Status bits of the report's byte 1.
constexpr uint8_t kOverTemp = 0x01;
constexpr uint8_t kLockout = 0x02;
constexpr uint8_t kNewBackEMF = 0x04;
constexpr uint8_t kForward = 0x08;
constexpr uint8_t kRatio = 0x10;
constexpr uint8_t kSensing = 0x20;
constexpr uint8_t kTargetForward = 0x40;

// One input report, big-endian fields.
struct Report {
	uint8_t inputs = 0;
	uint8_t status = kRatio;
	uint16_t current = 0;
	uint16_t sensor[2] = {0, 0};
	uint16_t supply = 320; // 12.5 V
	uint16_t emfA = 0, emfB = 0;
	uint32_t position = 0;
	uint16_t stamp = 0;
	uint8_t velocity = 0, target = 0, acceleration = 0, braking = 0;

	Bytes bytes() const {
		Bytes b(64, 0);
		auto put16 = [&](int at, uint16_t v) {
			b[at] = static_cast<uint8_t>(v >> 8);
			b[at + 1] = static_cast<uint8_t>(v);
		};
		b[0] = inputs;
		b[1] = status;
		put16(2, current);
		put16(4, sensor[0]);
		put16(6, sensor[1]);
		put16(8, supply);
		put16(10, emfA);
		put16(12, emfB);
		put16(14, static_cast<uint16_t>(position >> 16));
		put16(16, static_cast<uint16_t>(position));
		put16(18, stamp);
		b[20] = velocity;
		b[21] = target;
		b[22] = acceleration;
		b[23] = braking;
		return b;
	}
};

Bytes output(uint8_t flags, uint8_t velocity, uint8_t acceleration, uint8_t braking) {
	Bytes b(64, 0);
	b[0] = flags;
	b[1] = velocity;
	b[2] = acceleration;
	b[3] = braking;
	return b;
}

EventLog *logOf(void *ctx) { return static_cast<EventLog *>(ctx); }

void onVelocity(KorvaneDCMotorHandle, void *ctx, double v) { logOf(ctx)->addf("velocity %g", v); }
void onBackEMF(KorvaneDCMotorHandle, void *ctx, double v) { logOf(ctx)->addf("backEMF %g", v); }
void onState(KorvaneDigitalInputHandle h, void *ctx, int state) {
	logOf(ctx)->addf("state%d %d", reinterpret_cast<KorvaneChannel *>(h)->index, state);
}
void onCurrent(KorvaneCurrentInputHandle, void *ctx, double v) { logOf(ctx)->addf("current %g", v); }
void onPosition(KorvaneEncoderHandle, void *ctx, int32_t change, double t, int32_t index) {
	logOf(ctx)->addf("position %d %g %d", change, t, index);
}
void onVoltage(KorvaneVoltageInputHandle h, void *ctx, double v) {
	logOf(ctx)->addf("voltage%d %g", reinterpret_cast<KorvaneChannel *>(h)->index, v);
}
void onRatio(KorvaneVoltageRatioInputHandle h, void *ctx, double v) {
	logOf(ctx)->addf("ratio%d %g", reinterpret_cast<KorvaneChannel *>(h)->index, v);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
	std::sort(v.begin(), v.end());
	return v;
}

class QZ545Board : public usb_board::UsbBoardTest {
  protected:
	template <typename H>
	H as(KorvaneChannel *ch) {
		return reinterpret_cast<H>(ch);
	}

	// The motor with its handlers installed before the open, so that its
	// initial velocity event comes (and is taken from the log) before the
	// test goes on.
	KorvaneDCMotorHandle openMotor(bool handlers = true) {
		KorvaneChannel *ch = create(KORVCHCLASS_DCMOTOR, kSerial, 0);
		auto h = as<KorvaneDCMotorHandle>(ch);
		if (ch != nullptr) {
			EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, usb_board::logError, &log_), EKORVANE_OK);
			if (handlers) {
				EXPECT_EQ(KorvaneDCMotor_setOnVelocityUpdateHandler(h, onVelocity, &log_), EKORVANE_OK);
				EXPECT_EQ(KorvaneDCMotor_setOnBackEMFChangeHandler(h, onBackEMF, &log_), EKORVANE_OK);
			}
		}
		ch = attach(ch);
		EXPECT_NE(ch, nullptr);
		if (ch != nullptr && handlers) {
			EXPECT_TRUE(log_.waitForLine("velocity 0"));
			log_.clear();
		}
		return as<KorvaneDCMotorHandle>(ch);
	}
	KorvaneVoltageInputHandle openVoltage(int index) {
		auto h = as<KorvaneVoltageInputHandle>(open(KORVCHCLASS_VOLTAGEINPUT, kSerial, index, &log_));
		EXPECT_NE(h, nullptr);
		if (h != nullptr) {
			EXPECT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(h, onVoltage, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneVoltageInput_setDataInterval(h, 8), EKORVANE_OK);
			EXPECT_EQ(KorvaneVoltageInput_setVoltageChangeTrigger(h, 0), EKORVANE_OK);
		}
		return h;
	}
	KorvaneVoltageRatioInputHandle openRatio(int index) {
		auto h = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, index, &log_));
		EXPECT_NE(h, nullptr);
		if (h != nullptr) {
			EXPECT_EQ(KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(h, onRatio, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneVoltageRatioInput_setDataInterval(h, 8), EKORVANE_OK);
			EXPECT_EQ(KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(h, 0), EKORVANE_OK);
		}
		return h;
	}
	// Every channel but the sensor inputs, every report due.
	void openMotionChannels() {
		auto motor = openMotor();
		ASSERT_EQ(KorvaneDCMotor_setDataInterval(motor, 8), EKORVANE_OK);
		auto current = as<KorvaneCurrentInputHandle>(open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, &log_));
		ASSERT_NE(current, nullptr);
		ASSERT_EQ(KorvaneCurrentInput_setOnCurrentChangeHandler(current, onCurrent, &log_), EKORVANE_OK);
		ASSERT_EQ(KorvaneCurrentInput_setDataInterval(current, 8), EKORVANE_OK);
		ASSERT_EQ(KorvaneCurrentInput_setCurrentChangeTrigger(current, 0.001), EKORVANE_OK);
		for (int i = 0; i < 2; i++) {
			auto in = as<KorvaneDigitalInputHandle>(open(KORVCHCLASS_DIGITALINPUT, kSerial, i, &log_));
			ASSERT_NE(in, nullptr);
			ASSERT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(in, onState, &log_), EKORVANE_OK);
		}
		encoder_ = as<KorvaneEncoderHandle>(open(KORVCHCLASS_ENCODER, kSerial, 0, &log_));
		ASSERT_NE(encoder_, nullptr);
		ASSERT_EQ(KorvaneEncoder_setOnPositionChangeHandler(encoder_, onPosition, &log_), EKORVANE_OK);
		ASSERT_EQ(KorvaneEncoder_setDataInterval(encoder_, 8), EKORVANE_OK);
		ASSERT_EQ(KorvaneEncoder_setPositionChangeTrigger(encoder_, 1), EKORVANE_OK);
	}
	// Pushes the report and waits for that many events; answers them sorted
	// (events of different channels arrive in no fixed order).
	std::vector<std::string> eventsOf(const Bytes &report, size_t count) {
		log_.clear();
		push(id_, {report});
		EXPECT_TRUE(log_.waitFor(count));
		return sorted(log_.lines());
	}

	korvane_test::ScriptedId id_ = 0;
	KorvaneEncoderHandle encoder_ = nullptr;
};

struct ReportCase {
	const char *name;
	Report report;
	std::vector<std::string> events;
};

Report with(std::function<void(Report &)> f) {
	Report r;
	f(r);
	return r;
}

TEST_F(QZ545Board, ReportsBecomeEvents) {
	id_ = plug(kQZ545, kSerial);
	openMotionChannels();
	// Current r x 5 / 4096 / 150 / 0.0024 A; back EMF (a - b) x 80 / 4096 V;
	// the encoder's stamp in thirds of a millisecond; magnitudes of 255.
	const std::vector<ReportCase> cases = {
	    {"a run forward with back EMF, input 0 on", with([](Report &r) {
		     r.inputs = 0x01;
		     r.status = kRatio | kNewBackEMF | kSensing | kForward | kTargetForward;
		     r.current = 1000;
		     r.emfA = 3000;
		     r.emfB = 1000;
		     r.position = 100;
		     r.stamp = 300;
		     r.velocity = 51;
		     r.target = 255;
	     }),
	        {"backEMF 39.063", "current 3.391", "position 100 100 0", "state0 1", "state1 0", "velocity 0.2"}},
	    {"reverse with sensing off: no back EMF; the same current held back by the trigger", with([](Report &r) {
		     r.inputs = 0x01;
		     r.current = 1000;
		     r.position = 90;
		     r.stamp = 330;
		     r.velocity = 51;
	     }),
	        {"position -10 10 0", "velocity -0.2"}},
	    {"a back-EMF term below the other, inputs swap", with([](Report &r) {
		     r.inputs = 0x02;
		     r.status = kRatio | kNewBackEMF | kSensing;
		     r.current = 1001;
		     r.emfA = 1000;
		     r.emfB = 1512;
		     r.position = 90;
		     r.stamp = 333;
	     }),
	        {"backEMF -10", "current 3.394", "state0 0", "state1 1", "velocity 0"}},
	    {"a stamp that runs back over 60000 ticks counts no time; no move, no position event", with([](Report &r) {
		     r.inputs = 0x02;
		     r.current = 1001;
		     r.position = 90;
		     r.stamp = 65530;
	     }),
	        {"velocity 0"}},
	    {"the stamp wraps to a short interval; the time of the reports without a move counts", with([](Report &r) {
		     r.inputs = 0x02;
		     r.current = 1001;
		     r.position = 95;
		     r.stamp = 24;
	     }),
	        {"position 5 11 0", "velocity 0"}},
	    {"the position wraps the 32-bit counter", with([](Report &r) {
		     r.inputs = 0x02;
		     r.current = 1001;
		     r.position = 0xFFFFFFFEu; // -2
		     r.stamp = 27;
	     }),
	        {"position -97 1 0", "velocity 0"}},
	};
	for (const ReportCase &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(eventsOf(c.report.bytes(), c.events.size()), sorted(c.events));
	}
	// A position trigger of 0 sends every due report, a standing motor too.
	ASSERT_EQ(KorvaneEncoder_setPositionChangeTrigger(encoder_, 0), EKORVANE_OK);
	const Report still = with([](Report &r) {
		r.inputs = 0x02;
		r.current = 1001;
		r.position = 0xFFFFFFFEu;
		r.stamp = 30;
	});
	EXPECT_EQ(eventsOf(still.bytes(), 2), sorted({"position 0 1 0", "velocity 0"}));
	int64_t position = 0;
	EXPECT_EQ(KorvaneEncoder_getPosition(encoder_, &position), EKORVANE_OK);
	EXPECT_EQ(position, -2);
}

TEST_F(QZ545Board, ShortReportIsDropped) {
	id_ = plug(kQZ545, kSerial);
	openMotionChannels();
	Report r;
	r.position = 50;
	Bytes cut = r.bytes();
	cut.resize(23);
	log_.clear();
	push(id_, {cut});
	r.position = 100;
	r.stamp = 3;
	// Only the full report counts: its position change is from 0.
	const std::vector<std::string> got = eventsOf(r.bytes(), 5);
	EXPECT_EQ(got, sorted({"current 0", "position 100 1 0", "state0 0", "state1 0", "velocity 0"}));
}

struct OutputCase {
	const char *name;
	std::function<KorvaneReturnCode(KorvaneDCMotorHandle)> call;
	Bytes report;
};

TEST_F(QZ545Board, SettersSendTheOutputReport) {
	id_ = plug(kQZ545, kSerial);
	KorvaneDCMotorHandle h = openMotor(false);
	// Byte 0: forward, back-EMF sensing, ratiometric reference (the board
	// reported none: ratiometric); 1: |duty| of 255; 2: acceleration of
	// 255 at 62.5; 3: braking of 255.
	const std::vector<OutputCase> cases = {
	    {"full acceleration", [](auto m) { return KorvaneDCMotor_setAcceleration(m, 62.5); }, output(0x05, 0, 255, 0)},
	    {"half forward: 127.5 rounds away", [](auto m) { return KorvaneDCMotor_setTargetVelocity(m, 0.5); },
	        output(0x05, 128, 255, 0)},
	    {"a quarter in reverse", [](auto m) { return KorvaneDCMotor_setTargetVelocity(m, -0.25); },
	        output(0x04, 64, 255, 0)},
	    {"back-EMF sensing on", [](auto m) { return KorvaneDCMotor_setBackEMFSensingState(m, 1); },
	        output(0x06, 64, 255, 0)},
	    {"full braking", [](auto m) { return KorvaneDCMotor_setTargetBrakingStrength(m, 1); },
	        output(0x06, 64, 255, 255)},
	    {"acceleration of 1", [](auto m) { return KorvaneDCMotor_setAcceleration(m, 1); }, output(0x06, 64, 4, 255)},
	};
	for (const OutputCase &c : cases) {
		SCOPED_TRACE(c.name);
		platform_->clearSent(id_);
		ASSERT_EQ(c.call(h), EKORVANE_OK);
		EXPECT_EQ(sentBytes(id_), std::vector<Bytes>{c.report});
	}
}

// A run: the target goes out, the board reports its ramp up and the
// handlers see it; then a stop, and the ramp down to a standstill.
TEST_F(QZ545Board, RunAndStop) {
	id_ = plug(kQZ545, kSerial);
	KorvaneDCMotorHandle h = openMotor();
	ASSERT_EQ(KorvaneDCMotor_setDataInterval(h, 8), EKORVANE_OK);
	ASSERT_EQ(KorvaneDCMotor_setAcceleration(h, 62.5), EKORVANE_OK);
	platform_->clearSent(id_);
	ASSERT_EQ(KorvaneDCMotor_setTargetVelocity(h, 1), EKORVANE_OK);
	EXPECT_EQ(sentBytes(id_), std::vector<Bytes>{output(0x05, 255, 255, 0)});
	auto ramp = [](std::initializer_list<uint8_t> steps, uint8_t target) {
		std::vector<Bytes> out;
		for (uint8_t v : steps) {
			Report r;
			r.status = kRatio | kForward | kTargetForward;
			r.velocity = v;
			r.target = target;
			r.acceleration = 255;
			out.push_back(r.bytes());
		}
		return out;
	};
	log_.clear();
	push(id_, ramp({51, 153, 255}, 255));
	ASSERT_TRUE(log_.waitFor(3));
	EXPECT_EQ(log_.lines(), (std::vector<std::string>{"velocity 0.2", "velocity 0.6", "velocity 1"}));
	platform_->clearSent(id_);
	ASSERT_EQ(KorvaneDCMotor_setTargetVelocity(h, 0), EKORVANE_OK);
	EXPECT_EQ(sentBytes(id_), std::vector<Bytes>{output(0x05, 0, 255, 0)});
	log_.clear();
	push(id_, ramp({102, 0}, 0));
	ASSERT_TRUE(log_.waitFor(2));
	EXPECT_EQ(log_.lines(), (std::vector<std::string>{"velocity 0.4", "velocity 0"}));
	double v = -1;
	EXPECT_EQ(KorvaneDCMotor_getVelocity(h, &v), EKORVANE_OK);
	EXPECT_EQ(v, 0);
}

struct PowerCase {
	const char *name;
	uint8_t status;
	uint16_t supply; // 80 x r / 2048 V
	std::vector<std::string> events;
};

TEST_F(QZ545Board, PowerAndFaultEventsOnEveryReport) {
	id_ = plug(kQZ545, kSerial);
	openMotor(false);
	const std::string lockout = "error 4104 Under-voltage Lockout condition detected. Supply voltage is ";
	const std::string unplugged = "error 4104 Power supply is unplugged or non-functional. Supply voltage is ";
	const std::string low = "error 4104 Power supply voltage is too low. Supply voltage is ";
	const std::string high = "error 4104 Power supply voltage is too high. Supply voltage is ";
	const std::string over = "error 4104 DANGER: Over-voltage condition, braking motor. Supply voltage is ";
	const std::vector<PowerCase> cases = {
	    {"12.5 V: nothing", kRatio, 320, {}},
	    {"the lockout flag at 12.5 V: nothing", kRatio | kLockout, 320, {}},
	    {"over-temperature", kRatio | kOverTemp, 320,
	        {"error 4101 Over-temperature / Short-circuit condition detected."}},
	    {"36 V: too high", kRatio, 922, {high + "36.02 V"}},
	    {"40 V: over-voltage only", kRatio, 1024, {over + "40.00 V"}},
	    {"45 V: over-voltage", kRatio, 1152, {over + "45.00 V"}},
	    {"7 V at most: too low", kRatio, 179, {low + "6.99 V"}},
	    {"4 V with the lockout flag: lockout and too low", kRatio | kLockout, 102,
	        {lockout + "3.98 V", low + "3.98 V"}},
	    {"0.5 V: unplugged only", kRatio, 13, {unplugged + "0.51 V"}},
	    {"0.5 V with the lockout flag", kRatio | kLockout, 13, {lockout + "0.51 V", unplugged + "0.51 V"}},
	    {"over-temperature at 45 V", kRatio | kOverTemp, 1152,
	        {"error 4101 Over-temperature / Short-circuit condition detected.", over + "45.00 V"}},
	};
	Report clean;
	for (const PowerCase &c : cases) {
		SCOPED_TRACE(c.name);
		Report r;
		r.status = c.status;
		r.supply = c.supply;
		log_.clear();
		// Twice: the events come with every report while the condition
		// holds. A clean report after them marks their end.
		push(id_, {r.bytes(), r.bytes(), clean.bytes()});
		std::vector<std::string> want = c.events;
		want.insert(want.end(), c.events.begin(), c.events.end());
		if (!want.empty()) {
			ASSERT_TRUE(log_.waitFor(want.size()));
		}
		EXPECT_EQ(log_.lines(), want);
	}
}

// Only the supply voltage attached: the sensors are read as voltages. The
// switch discards three reports and uses the fourth.
TEST_F(QZ545Board, VoltageChannelsSwitchTheReferenceToVoltages) {
	id_ = plug(kQZ545, kSerial);
	openVoltage(2);
	Report r;
	r.status = kRatio;
	platform_->clearSent(id_);
	log_.clear();
	push(id_, {r.bytes()});
	ASSERT_TRUE(platform_->waitSent(id_, 1, usb_board::waitMs(5000)));
	EXPECT_EQ(sentBytes(id_), std::vector<Bytes>{output(0x01, 0, 128, 0)});
	r.status = 0;
	push(id_, {r.bytes(), r.bytes(), r.bytes()});
	r.supply = 640;
	push(id_, {r.bytes()});
	ASSERT_TRUE(log_.waitFor(1));
	EXPECT_EQ(log_.lines(), std::vector<std::string>{"voltage2 25"});
	EXPECT_EQ(sentBytes(id_).size(), 1u);
}

TEST_F(QZ545Board, NoSensorChannelSwitchesTheReferenceToRatiometric) {
	id_ = plug(kQZ545, kSerial);
	// An input, not the motor: the motor's settings at its open would send
	// the output report, and with it the ratiometric reference, first.
	ASSERT_NE(open(KORVCHCLASS_DIGITALINPUT, kSerial, 0, nullptr), nullptr);
	Report r;
	r.status = 0;
	platform_->clearSent(id_);
	push(id_, {r.bytes()});
	ASSERT_TRUE(platform_->waitSent(id_, 1, usb_board::waitMs(5000)));
	EXPECT_EQ(sentBytes(id_), std::vector<Bytes>{output(0x05, 0, 128, 0)});
}

// Both kinds attached: the reference alternates, and each kind's events
// come only from the reports used under its reference (one in eight).
TEST_F(QZ545Board, BothKindsAttachedAlternateTheReference) {
	id_ = plug(kQZ545, kSerial);
	openVoltage(0);
	openRatio(0);
	// Sensor 0 per report; a code is r x 1.001, at most 4095. Only reports
	// 1, 5, 9 and 13 are used: 1 and 9 as ratios, 5 and 13 as voltages.
	std::vector<Bytes> reports;
	for (int k = 1; k <= 16; k++) {
		Report r;
		r.status = (k - 1) / 4 % 2 == 0 ? kRatio : 0;
		r.sensor[0] = static_cast<uint16_t>(k == 1 ? 1000 : k == 5 ? 2000 : k == 9 ? 3000 : k == 13 ? 4095 : 100 * k);
		reports.push_back(r.bytes());
	}
	log_.clear();
	push(id_, reports);
	ASSERT_TRUE(log_.waitFor(4));
	EXPECT_EQ(sorted(log_.lines()), sorted({"ratio0 0.2444", "voltage0 2.4444", "ratio0 0.7333", "voltage0 5"}));
	// Reference bits of the four switches: voltages, ratios, voltages,
	// ratios.
	std::vector<int> references;
	for (const Bytes &b : sentBytes(id_))
		references.push_back((b[0] >> 2) & 1);
	EXPECT_EQ(references, (std::vector<int>{0, 1, 0, 1}));
}

// Channels opened after a report start from the values it carried.
TEST_F(QZ545Board, ChannelsStartFromTheLastReport) {
	id_ = plug(kQZ545, kSerial);
	// An input keeps the board open while the others attach.
	ASSERT_NE(open(KORVCHCLASS_DIGITALINPUT, kSerial, 0, nullptr), nullptr);
	Report r;
	r.inputs = 0x02;
	r.status = kRatio | kNewBackEMF | kSensing;
	r.current = 1000;
	r.emfA = 3000;
	r.emfB = 1000;
	r.sensor[1] = 2000;
	r.supply = 640;
	push(id_, {r.bytes()});
	KorvaneDCMotorHandle motor = openMotor(false);
	auto in1 = as<KorvaneDigitalInputHandle>(open(KORVCHCLASS_DIGITALINPUT, kSerial, 1, nullptr));
	auto current = as<KorvaneCurrentInputHandle>(open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, nullptr));
	ASSERT_NE(current, nullptr);
	auto supply = as<KorvaneVoltageInputHandle>(open(KORVCHCLASS_VOLTAGEINPUT, kSerial, 2, nullptr));
	auto ratio = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 1, nullptr));
	ASSERT_NE(in1, nullptr);
	ASSERT_NE(supply, nullptr);
	ASSERT_NE(ratio, nullptr);
	double v = 0;
	EXPECT_EQ(KorvaneDCMotor_getBackEMF(motor, &v), EKORVANE_OK);
	EXPECT_DOUBLE_EQ(v, 39.063);
	int state = 0;
	EXPECT_EQ(KorvaneDigitalInput_getState(in1, &state), EKORVANE_OK);
	EXPECT_EQ(state, 1);
	EXPECT_EQ(KorvaneCurrentInput_getCurrent(current, &v), EKORVANE_OK);
	EXPECT_DOUBLE_EQ(v, 3.391);
	EXPECT_EQ(KorvaneVoltageInput_getVoltage(supply, &v), EKORVANE_OK);
	EXPECT_DOUBLE_EQ(v, 25);
	EXPECT_EQ(KorvaneVoltageRatioInput_getVoltageRatio(ratio, &v), EKORVANE_OK);
	EXPECT_DOUBLE_EQ(v, 0.4889); // 2002 / 4095
}

// A board unplugged while its reports stream and a setter runs, with both
// sensor kinds attached so that the read thread switches the reference
// (and sends output reports) while the setter sends its own.
TEST_F(QZ545Board, UnpluggedWhileReportsStream) {
	id_ = plug(kQZ545, kSerial);
	openMotionChannels();
	openVoltage(0);
	openRatio(1);
	KorvaneDCMotorHandle motor = reinterpret_cast<KorvaneDCMotorHandle>(channels_.front());
	unplugWhileStreaming(
	    id_, 8,
	    [&](int i) {
		    Report r;
		    r.inputs = static_cast<uint8_t>(i % 4);
		    r.status = static_cast<uint8_t>(i);
		    r.current = static_cast<uint16_t>(i);
		    r.sensor[0] = r.sensor[1] = static_cast<uint16_t>(i % 4096);
		    r.supply = static_cast<uint16_t>(i % 1200);
		    r.position = static_cast<uint32_t>(i * 7);
		    r.stamp = static_cast<uint16_t>(i * 24);
		    r.velocity = static_cast<uint8_t>(i);
		    return r.bytes();
	    },
	    [&](int i) { (void)KorvaneDCMotor_setTargetVelocity(motor, (i % 2) != 0 ? 0.5 : -0.5); },
	    [&] {
		    double v = 0;
		    return KorvaneDCMotor_getVelocity(motor, &v) != EKORVANE_OK;
	    });
}

} // namespace
