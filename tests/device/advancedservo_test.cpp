// The advanced servo boards end to end on the scripted platform layer,
// through the RC servo and current input classes: the motion and pulse
// range reports as bytes, the engage rule, a move with its reports up to
// the target-reached event, the currents of each model, the starting
// values a channel copies, and the power and range faults.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/currentinput.h"
#include "korvane22/rcservo.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

constexpr int kSerial = 4602;
constexpr uint32_t kQZ541v100 = 59;
constexpr uint32_t kQZ541v200 = 60;
constexpr uint32_t kQZ541v300 = 61;
constexpr uint32_t kQZ546 = 66;

// One motor's 7-byte block of an input report.
struct Block {
	uint8_t flags; // echo in bits 0-3, 0x20 stopped, 0x40 not engaged
	uint16_t pulses;
	int16_t velocity;
	uint16_t current;
};

// An input report: the blocks from motor 0 on, byte 56 the supply flag.
Bytes input(std::initializer_list<Block> blocks, uint8_t power = 0x01) {
	Bytes b(64, 0);
	size_t off = 0;
	for (const Block &k : blocks) {
		b[off] = k.flags;
		b[off + 1] = static_cast<uint8_t>(k.pulses >> 8);
		b[off + 2] = static_cast<uint8_t>(k.pulses);
		b[off + 3] = static_cast<uint8_t>(static_cast<uint16_t>(k.velocity) >> 8);
		b[off + 4] = static_cast<uint8_t>(k.velocity);
		b[off + 5] = static_cast<uint8_t>(k.current >> 8);
		b[off + 6] = static_cast<uint8_t>(k.current);
		off += 7;
	}
	b[56] = power;
	return b;
}

void onPosition(KorvaneRCServoHandle, void *ctx, double position) {
	static_cast<EventLog *>(ctx)->addf("position %g", position);
}
void onVelocity(KorvaneRCServoHandle, void *ctx, double velocity) {
	static_cast<EventLog *>(ctx)->addf("velocity %g", velocity);
}
void onReached(KorvaneRCServoHandle, void *ctx, double position) {
	static_cast<EventLog *>(ctx)->addf("reached %g", position);
}
void onCurrent(KorvaneCurrentInputHandle, void *ctx, double current) {
	static_cast<EventLog *>(ctx)->addf("current %g", current);
}

class AdvancedServoBoard : public usb_board::UsbBoardTest {
  protected:
	KorvaneRCServoHandle openServo(int motor, bool handlers = true) {
		KorvaneChannel *ch = open(KORVCHCLASS_RCSERVO, kSerial, motor, &log_);
		EXPECT_NE(ch, nullptr);
		KorvaneRCServoHandle h = reinterpret_cast<KorvaneRCServoHandle>(ch);
		if (ch != nullptr && handlers) {
			EXPECT_EQ(KorvaneRCServo_setOnPositionChangeHandler(h, onPosition, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneRCServo_setOnVelocityChangeHandler(h, onVelocity, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneRCServo_setOnTargetPositionReachedHandler(h, onReached, &log_), EKORVANE_OK);
		}
		return h;
	}
	// Positions in microseconds: the user scale equals the pulse range.
	void identityScale(KorvaneRCServoHandle h) {
		ASSERT_EQ(KorvaneRCServo_setMinPulseWidth(h, 1000), EKORVANE_OK);
		ASSERT_EQ(KorvaneRCServo_setMaxPulseWidth(h, 2000), EKORVANE_OK);
		ASSERT_EQ(KorvaneRCServo_setMinPosition(h, 1000), EKORVANE_OK);
		ASSERT_EQ(KorvaneRCServo_setMaxPosition(h, 2000), EKORVANE_OK);
	}
	std::vector<Bytes> takeSent() {
		std::vector<Bytes> out = sentBytes(id_);
		platform_->clearSent(id_);
		return out;
	}
	// The sequence number of the last report sent.
	uint8_t lastSequence() {
		const std::vector<Bytes> s = sentBytes(id_);
		EXPECT_FALSE(s.empty());
		return s.empty() ? 0 : static_cast<uint8_t>(s.back()[0] & 0x0F);
	}

	korvane_test::ScriptedId id_ = 0;
};

TEST_F(AdvancedServoBoard, OpeningSendsTheResetPulseRangeInverted) {
	id_ = plug(kQZ541v200, kSerial);
	openServo(3, false);
	const std::vector<Bytes> sent = takeSent();
	ASSERT_FALSE(sent.empty());
	// Motor 3, pulse-range kind, not engaged with ramping on, max code 1,
	// min code 32768.
	const Bytes &r = sent.front();
	EXPECT_EQ(r[0] & 0xF0, 0x70);
	const Bytes tail(r.begin() + 1, r.begin() + 8);
	EXPECT_EQ(tail, (Bytes{0x40, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00}));
}

TEST_F(AdvancedServoBoard, EngagingNeedsEverySettingSinceTheReset) {
	id_ = plug(kQZ546, kSerial);
	KorvaneRCServoHandle h = openServo(0, false);
	EXPECT_EQ(KorvaneRCServo_setEngaged(h, 0), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_NOTCONFIGURED);
	identityScale(h);
	ASSERT_EQ(KorvaneRCServo_setVelocityLimit(h, 1000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setAcceleration(h, 5000), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_NOTCONFIGURED);
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(h, 1500), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_OK);
}

struct MotionCase {
	const char *name;
	void (*call)(KorvaneRCServoHandle h);
	Bytes bytes; // bytes 1 to 7 of the motion report
};

TEST_F(AdvancedServoBoard, MotionReportsCarryTargetVelocityAndAcceleration) {
	id_ = plug(kQZ541v300, kSerial);
	KorvaneRCServoHandle h = openServo(1, false);
	identityScale(h);
	// The class sent its own defaults on open; these give known codes.
	platform_->clearSent(id_);
	ASSERT_EQ(KorvaneRCServo_setVelocityLimit(h, 34133.333333333336), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setAcceleration(h, 853333.3333333334), EKORVANE_OK);
	{
		const std::vector<Bytes> sent = takeSent();
		ASSERT_EQ(sent.size(), 2u);
		// No target yet: 900 microseconds, code 10800.
		EXPECT_EQ(
		    Bytes(sent.back().begin() + 1, sent.back().begin() + 8), (Bytes{0x40, 0x2A, 0x30, 0x20, 0x00, 0x10, 0x00}));
	}
	const std::vector<MotionCase> cases = {
	    {"a target of 1500 is code 18000",
	        [](KorvaneRCServoHandle s) { EXPECT_EQ(KorvaneRCServo_setTargetPosition(s, 1500), EKORVANE_OK); },
	        {0x40, 0x46, 0x50, 0x20, 0x00, 0x10, 0x00}},
	    {"velocity limit as a fraction of the maximum in 16384ths",
	        [](KorvaneRCServoHandle s) {
		        EXPECT_EQ(KorvaneRCServo_setVelocityLimit(s, 17066.666666666668), EKORVANE_OK);
	        },
	        {0x40, 0x46, 0x50, 0x10, 0x00, 0x10, 0x00}},
	    {"acceleration likewise",
	        [](KorvaneRCServoHandle s) {
		        EXPECT_EQ(KorvaneRCServo_setAcceleration(s, 1706666.6666666667), EKORVANE_OK);
	        },
	        {0x40, 0x46, 0x50, 0x10, 0x00, 0x20, 0x00}},
	    {"ramping off sets bit 7",
	        [](KorvaneRCServoHandle s) { EXPECT_EQ(KorvaneRCServo_setSpeedRampingState(s, 0), EKORVANE_OK); },
	        {0xC0, 0x46, 0x50, 0x10, 0x00, 0x20, 0x00}},
	    {"engaged clears bit 6",
	        [](KorvaneRCServoHandle s) { EXPECT_EQ(KorvaneRCServo_setEngaged(s, 1), EKORVANE_OK); },
	        {0x80, 0x46, 0x50, 0x10, 0x00, 0x20, 0x00}},
	};
	for (const MotionCase &c : cases) {
		SCOPED_TRACE(c.name);
		platform_->clearSent(id_);
		c.call(h);
		const std::vector<Bytes> sent = takeSent();
		ASSERT_FALSE(sent.empty());
		const Bytes &r = sent.back();
		EXPECT_EQ(r[0] & 0xF0, 0x20); // motor 1, motion kind
		EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 8), c.bytes);
	}
}

TEST_F(AdvancedServoBoard, MoveReportsPositionsAndReachesTheTargetOnce) {
	id_ = plug(kQZ546, kSerial);
	KorvaneRCServoHandle h = openServo(0);
	identityScale(h);
	ASSERT_EQ(KorvaneRCServo_setVelocityLimit(h, 1000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setAcceleration(h, 5000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(h, 1500), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_OK);
	// Every report is due.
	ASSERT_EQ(KorvaneRCServo_setDataInterval(h, 32), EKORVANE_OK);
	const uint8_t seq = lastSequence();
	int moving = 2;
	log_.clear();
	// On the way: the board has not caught up with the last command.
	push(id_, {input({{static_cast<uint8_t>((seq + 15) % 16), 14400, 240, 0}})});
	ASSERT_TRUE(log_.waitForLine("velocity 1000"));
	EXPECT_EQ(KorvaneRCServo_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 1);
	// Arrived and stopped with the last command processed.
	push(id_, {input({{static_cast<uint8_t>(seq | 0x20), 18000, 0, 0}})});
	ASSERT_TRUE(log_.waitForLine("velocity 0"));
	// The same report again: no second target-reached event. The channel's
	// events arrive in order, so the next position marks the end.
	push(id_, {input({{static_cast<uint8_t>(seq | 0x20), 18000, 0, 0}})});
	push(id_, {input({{static_cast<uint8_t>(seq | 0x20), 18012, 0, 0}})});
	ASSERT_TRUE(log_.waitForLine("position 1501"));
	const std::vector<std::string> expected = {
	    "position 1200", "velocity 1000", "reached 1500", "position 1500", "velocity 0", "position 1501"};
	EXPECT_EQ(log_.lines(), expected);
	EXPECT_EQ(KorvaneRCServo_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 0);
}

TEST_F(AdvancedServoBoard, DisengagedWhileMovingStopsAwayFromTheTarget) {
	id_ = plug(kQZ546, kSerial);
	KorvaneRCServoHandle h = openServo(0);
	identityScale(h);
	ASSERT_EQ(KorvaneRCServo_setVelocityLimit(h, 1000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setAcceleration(h, 5000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(h, 1500), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_OK);
	push(id_, {input({{0, 14400, 240, 0}})});
	ASSERT_EQ(KorvaneRCServo_setEngaged(h, 0), EKORVANE_OK);
	const uint8_t seq = lastSequence();
	log_.clear();
	push(id_, {input({{static_cast<uint8_t>(seq | 0x60), 14400, 0, 0}})});
	ASSERT_TRUE(log_.waitForLine("reached 1200"));
	int moving = 2;
	EXPECT_EQ(KorvaneRCServo_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 0);
}

struct CurrentCase {
	const char *name;
	uint32_t row;
	uint16_t raw;
	const char *event;
};

TEST_F(AdvancedServoBoard, CurrentsAreScaledPerModel) {
	const std::vector<CurrentCase> cases = {
	    {"first generation", kQZ541v100, 8192, "current 2.2727"},
	    {"third generation", kQZ541v300, 8192, "current 10.3306"},
	    {"one-motor model", kQZ546, 1034, "current 0.5"},
	};
	for (const CurrentCase &c : cases) {
		SCOPED_TRACE(c.name);
		id_ = plug(c.row, kSerial);
		KorvaneChannel *ch = open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, &log_);
		ASSERT_NE(ch, nullptr);
		ASSERT_EQ(KorvaneCurrentInput_setOnCurrentChangeHandler(
		              reinterpret_cast<KorvaneCurrentInputHandle>(ch), onCurrent, &log_),
		    EKORVANE_OK);
		log_.clear();
		push(id_, {input({{0x20, 18000, 0, c.raw}})});
		EXPECT_TRUE(log_.waitForLine(c.event));
		korvane_test::closeChannel(&channels_.back());
		channels_.pop_back();
		platform_->unplug(id_);
	}
}

TEST_F(AdvancedServoBoard, ChannelsStartFromTheLastReport) {
	id_ = plug(kQZ546, kSerial);
	// The current input keeps the board open while the servo's channel is
	// opened after the report.
	ASSERT_NE(open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, nullptr), nullptr);
	push(id_, {input({{0x00, 18000, 240, 1034}})});
	KorvaneRCServoHandle h = openServo(0, false);
	double v = 0;
	int moving = 2;
	EXPECT_EQ(KorvaneRCServo_getVelocity(h, &v), EKORVANE_OK);
	EXPECT_NE(v, 0);
	EXPECT_EQ(KorvaneRCServo_getIsMoving(h, &moving), EKORVANE_OK);
	EXPECT_EQ(moving, 1);
	double p = 0;
	EXPECT_EQ(KorvaneRCServo_getPosition(h, &p), EKORVANE_OK);
	EXPECT_DOUBLE_EQ(p, 90); // 1500 on the default 550 to 2450 scale
	double a = 0;
	EXPECT_EQ(KorvaneCurrentInput_getCurrent(reinterpret_cast<KorvaneCurrentInputHandle>(channels_.front()), &a),
	    EKORVANE_OK);
	EXPECT_DOUBLE_EQ(a, 0.5);
}

struct FaultCase {
	const char *name;
	uint32_t row;
	Bytes report;
	std::vector<std::string> events;
};

TEST_F(AdvancedServoBoard, FaultReports) {
	const std::string bad = "error 4104 Bad power supply detected - undervoltage or overcurrent.";
	const std::vector<FaultCase> cases = {
	    {"second generation reports a bad supply", kQZ541v200, input({{0x20, 18000, 0, 0}}, 0x00), {bad}},
	    {"third generation too", kQZ541v300, input({{0x20, 18000, 0, 0}}, 0x00), {bad}},
	    {"first generation has no supply flag", kQZ541v100, input({{0x20, 18000, 0, 0}}, 0x00), {}},
	    {"the one-motor model ignores byte 56", kQZ546, input({{0x20, 18000, 0, 0}}, 0x00), {}},
	};
	for (const FaultCase &c : cases) {
		SCOPED_TRACE(c.name);
		id_ = plug(c.row, kSerial);
		KorvaneChannel *ch = open(KORVCHCLASS_RCSERVO, kSerial, 0, &log_);
		ASSERT_NE(ch, nullptr);
		log_.clear();
		push(id_, {c.report, c.report});
		// A second, clean report marks where the events of the first end.
		std::vector<std::string> want;
		for (const std::string &e : c.events) {
			want.push_back(e);
			want.push_back(e);
		}
		if (!want.empty()) {
			ASSERT_TRUE(log_.waitFor(want.size()));
		}
		EXPECT_EQ(log_.lines(), want);
		korvane_test::closeChannel(&channels_.back());
		channels_.pop_back();
		platform_->unplug(id_);
	}
}

TEST_F(AdvancedServoBoard, OutOfRangeValuesAndShortReportsAreDropped) {
	id_ = plug(kQZ541v100, kSerial);
	KorvaneRCServoHandle h = openServo(0);
	identityScale(h);
	ASSERT_EQ(KorvaneRCServo_setVelocityLimit(h, 1000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setAcceleration(h, 5000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(h, 1500), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setDataInterval(h, 32), EKORVANE_OK);
	log_.clear();
	push(id_, {Bytes(30, 0)});                    // too short: dropped
	push(id_, {input({{0x00, 0xFFFF, 240, 0}})}); // above the pulse limit: position unknown
	ASSERT_TRUE(log_.waitForLine("velocity 1000"));
	push(id_, {input({{0x00, 14400, 240, 0}})});
	ASSERT_TRUE(log_.waitForLine("position 1200"));
	const std::vector<std::string> expected = {"velocity 1000", "position 1200"};
	EXPECT_EQ(log_.lines(), expected);
}

// A board unplugged while its reports stream and a setter runs: the read
// thread, the setter and the detach race for the driver's state.
TEST_F(AdvancedServoBoard, UnpluggedWhileReportsStream) {
	id_ = plug(kQZ541v300, kSerial);
	KorvaneRCServoHandle h = openServo(0);
	KorvaneChannel *cur = open(KORVCHCLASS_CURRENTINPUT, kSerial, 0, &log_);
	ASSERT_NE(cur, nullptr);
	identityScale(h);
	ASSERT_EQ(KorvaneRCServo_setVelocityLimit(h, 1000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setAcceleration(h, 5000), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(h, 1500), EKORVANE_OK);
	ASSERT_EQ(KorvaneRCServo_setEngaged(h, 1), EKORVANE_OK);
	unplugWhileStreaming(
	    id_, 4,
	    [&](int i) {
		    return input({{0x00, static_cast<uint16_t>(12000 + 10 * (i % 100)), 100, static_cast<uint16_t>(i)}});
	    },
	    [&](int i) { (void)KorvaneRCServo_setTargetPosition(h, (i % 2) != 0 ? 1200 : 1800); },
	    [&] {
		    double p = 0;
		    return KorvaneRCServo_getPosition(h, &p) != EKORVANE_OK;
	    });
}

} // namespace
