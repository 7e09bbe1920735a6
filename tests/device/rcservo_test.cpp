// The RC servo boards end to end on the scripted platform layer, through
// the RC servo class: each layout's output report as bytes, the engage
// rules, the echo of targets on the boards without position reports, the
// position reports of the newest boards, and a board unplugged while its
// reports stream.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/rcservo.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

constexpr int kSerial = 4601;

// Output reports are the board's 64 bytes: the given head, zeros after.
Bytes report(std::initializer_list<uint8_t> head) {
	Bytes b(head);
	b.resize(64, 0);
	return b;
}

void onPosition(KorvaneRCServoHandle, void *ctx, double position) {
	static_cast<EventLog *>(ctx)->addf("position %g", position);
}

class RCServoBoard : public usb_board::UsbBoardTest {
  protected:
	// Plugs the row and opens the servos with positions in microseconds;
	// what opening sent is cleared.
	void plugAndOpen(uint32_t row, std::initializer_list<int> motors) {
		id_ = plug(row, kSerial);
		for (int m : motors) {
			KorvaneChannel *ch = open(KORVCHCLASS_RCSERVO, kSerial, m, nullptr);
			ASSERT_NE(ch, nullptr);
			KorvaneRCServoHandle h = reinterpret_cast<KorvaneRCServoHandle>(ch);
			ASSERT_EQ(KorvaneRCServo_setMinPulseWidth(h, 1000), EKORVANE_OK);
			ASSERT_EQ(KorvaneRCServo_setMaxPulseWidth(h, 2000), EKORVANE_OK);
			ASSERT_EQ(KorvaneRCServo_setMinPosition(h, 1000), EKORVANE_OK);
			ASSERT_EQ(KorvaneRCServo_setMaxPosition(h, 2000), EKORVANE_OK);
			ASSERT_EQ(KorvaneRCServo_setOnPositionChangeHandler(h, onPosition, &log_), EKORVANE_OK);
			servos_.push_back(h);
		}
		platform_->clearSent(id_);
	}
	std::vector<Bytes> takeSent() {
		std::vector<Bytes> out = sentBytes(id_);
		platform_->clearSent(id_);
		return out;
	}
	KorvaneRCServoHandle servo(size_t i) { return servos_.at(i); }

	korvane_test::ScriptedId id_ = 0;
	std::vector<KorvaneRCServoHandle> servos_;
};

struct LayoutCase {
	const char *name;
	uint32_t row;
	int motor;
	double target;
	Bytes report;
};

TEST_F(RCServoBoard, EachLayoutCarriesAnEngagedTarget) {
	const std::vector<LayoutCase> cases = {
	    {"first generation, older vendor: 10-microsecond steps in byte 1", 2, 0, 1500, report({0, 150})},
	    {"first generation: rounded half away from zero", 3, 0, 1505, report({0, 151})},
	    {"second generation: 16 bits, low byte first", 4, 0, 1500, report({0xDC, 0x05})},
	    {"third generation: 16 bits", 5, 0, 1999, report({0xCF, 0x07})},
	    {"four motors, first generation: motor 0 selects 2", 6, 0, 1500, report({2, 150})},
	    {"four motors, first generation: motor 1 selects 3", 7, 1, 1200, report({3, 120})},
	    {"four motors, first generation: motor 2 selects 0", 7, 2, 1500, report({0, 150})},
	    {"four motors, first generation: motor 3 selects 1", 6, 3, 2000, report({1, 200})},
	    {"four motors packed: motor 0", 8, 0, 1200, report({0xB0, 0x04, 0, 0, 0, 0})},
	    {"four motors packed: motor 3", 9, 3, 2000, report({0, 0, 0, 0, 0x70, 0xD0})},
	};
	for (const LayoutCase &c : cases) {
		SCOPED_TRACE(c.name);
		plugAndOpen(c.row, {c.motor});
		EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), c.target), EKORVANE_OK);
		EXPECT_EQ(KorvaneRCServo_setEngaged(servo(0), 1), EKORVANE_OK);
		EXPECT_EQ(takeSent(), std::vector<Bytes>{c.report});
		TearDown();
		servos_.clear();
		channels_.clear();
		platform_ = std::make_unique<korvane_test::ScriptedPlatform>();
		SetUp();
	}
}

TEST_F(RCServoBoard, PackedLayoutResendsEveryMotorAndDisengagedMotorsAreZero) {
	plugAndOpen(8, {0, 1, 2});
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1200), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setEngaged(servo(0), 1), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(1), 2000), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setEngaged(servo(1), 1), EKORVANE_OK);
	// A target for disengaged motor 2 is only stored.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(2), 1500), EKORVANE_OK);
	const std::vector<Bytes> expected = {
	    report({0xB0, 0x04, 0, 0, 0, 0}),
	    report({0xB0, 0x74, 0xD0, 0, 0, 0}),
	};
	EXPECT_EQ(takeSent(), expected);
	// Disengaging motor 0 sends its code as 0 and keeps motor 1's.
	EXPECT_EQ(KorvaneRCServo_setEngaged(servo(0), 0), EKORVANE_OK);
	EXPECT_EQ(takeSent(), std::vector<Bytes>{report({0, 0x70, 0xD0, 0, 0, 0})});
}

TEST_F(RCServoBoard, EngagingBeforeAnyTargetIsRefused) {
	plugAndOpen(4, {0});
	EXPECT_EQ(KorvaneRCServo_setEngaged(servo(0), 1), EKORVANE_NOTCONFIGURED);
	EXPECT_TRUE(takeSent().empty());
}

TEST_F(RCServoBoard, BoardWithoutReportsEchoesTargetsSentAsPositions) {
	plugAndOpen(4, {0});
	// Disengaged: stored, nothing sent, no position.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1500), EKORVANE_OK);
	EXPECT_TRUE(takeSent().empty());
	// Engaging sends the stored target without a position event.
	EXPECT_EQ(KorvaneRCServo_setEngaged(servo(0), 1), EKORVANE_OK);
	EXPECT_EQ(takeSent(), std::vector<Bytes>{report({0xDC, 0x05})});
	// A new target while engaged is echoed at once.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1600), EKORVANE_OK);
	ASSERT_TRUE(log_.waitForLine("position 1600"));
	double p = 0;
	EXPECT_EQ(KorvaneRCServo_getPosition(servo(0), &p), EKORVANE_OK);
	EXPECT_EQ(p, 1600);
	// The same target again is sent but not echoed.
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1600), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1700), EKORVANE_OK);
	ASSERT_TRUE(log_.waitForLine("position 1700"));
	const std::vector<std::string> expected = {"position 1600", "position 1700"};
	EXPECT_EQ(log_.lines(), expected);
	EXPECT_EQ(takeSent().size(), 3u);
}

TEST_F(RCServoBoard, FailedSendIsReturnedAndNotEchoed) {
	plugAndOpen(4, {0});
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1500), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setEngaged(servo(0), 1), EKORVANE_OK);
	platform_->failSends(id_, static_cast<KorvaneReturnCode>(5));
	EXPECT_NE(KorvaneRCServo_setTargetPosition(servo(0), 1800), EKORVANE_OK);
	EXPECT_EQ(KorvaneRCServo_setTargetPosition(servo(0), 1900), EKORVANE_OK);
	ASSERT_TRUE(log_.waitForLine("position 1900"));
	EXPECT_EQ(log_.lines(), std::vector<std::string>{"position 1900"});
}

struct PositionCase {
	const char *name;
	Bytes input;
	std::vector<std::string> events;
};

TEST_F(RCServoBoard, FourMotorReportsGiveChangedValidPositions) {
	plugAndOpen(9, {0, 1, 2, 3});
	// Pulse width = b[2k] * 32 + b[2k+1].
	const std::vector<PositionCase> cases = {
	    {"all four positions", {46, 28, 37, 16, 62, 16, 50, 0},
	        {"position 1500", "position 1200", "position 2000", "position 1600"}},
	    {"only motor 1 changed", {46, 28, 37, 17, 62, 16, 50, 0}, {"position 1201"}},
	    {"a width of 0 makes motor 0 unknown, no event", {0, 0, 37, 17, 62, 16, 50, 0}, {}},
	    {"above the maximum: unknown too", {200, 0, 37, 17, 62, 16, 50, 0}, {}},
	    {"the next valid width is a change", {46, 28, 37, 17, 62, 16, 50, 0}, {"position 1500"}},
	};
	for (const PositionCase &c : cases) {
		SCOPED_TRACE(c.name);
		log_.clear();
		push(id_, {c.input});
		if (!c.events.empty()) {
			ASSERT_TRUE(log_.waitFor(c.events.size()));
		}
		std::vector<std::string> got = log_.lines();
		std::sort(got.begin(), got.end());
		std::vector<std::string> want = c.events;
		std::sort(want.begin(), want.end());
		EXPECT_EQ(got, want);
	}
}

TEST_F(RCServoBoard, ShortReportIsDroppedAndTheBoardKeepsWorking) {
	plugAndOpen(9, {0});
	push(id_, {Bytes{46, 28, 37}});
	push(id_, {Bytes{46, 28, 37, 16, 62, 16, 50, 0}});
	ASSERT_TRUE(log_.waitForLine("position 1500"));
	EXPECT_EQ(log_.lines(), std::vector<std::string>{"position 1500"});
}

TEST_F(RCServoBoard, ChannelStartsAtThePositionTheDriverLastSaw) {
	// Motor 1 stays open so that the board stays open while motor 0's
	// channel is closed and opened again.
	id_ = plug(9, kSerial);
	ASSERT_NE(open(KORVCHCLASS_RCSERVO, kSerial, 1, nullptr), nullptr);
	ASSERT_NE(open(KORVCHCLASS_RCSERVO, kSerial, 0, nullptr), nullptr);
	push(id_, {Bytes{46, 28, 37, 16, 0, 0, 0, 0}});
	korvane_test::closeChannel(&channels_.back());
	channels_.pop_back();
	KorvaneChannel *ch = open(KORVCHCLASS_RCSERVO, kSerial, 0, nullptr);
	ASSERT_NE(ch, nullptr);
	// On the default scale, 550 to 2450 microseconds as 0 to 180.
	double p = 0;
	EXPECT_EQ(KorvaneRCServo_getPosition(reinterpret_cast<KorvaneRCServoHandle>(ch), &p), EKORVANE_OK);
	EXPECT_DOUBLE_EQ(p, 90);
}

TEST_F(RCServoBoard, UnpluggedWhileReportsStream) {
	plugAndOpen(9, {0, 1});
	unplugWhileStreaming(
	    id_, 2,
	    [](int i) {
		    return Bytes{46, static_cast<uint8_t>(i % 32), 37, 16, 0, 0, 0, 0};
	    },
	    nullptr,
	    [&] {
		    double p = 0;
		    return KorvaneRCServo_getPosition(servo(0), &p) != EKORVANE_OK;
	    });
}

} // namespace
