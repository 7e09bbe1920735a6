// The accelerometer boards end to end on the scripted platform, through the
// C API: report bytes of every model in, acceleration events and saturation
// errors out; the data interval rounded to the report period; the change
// trigger judged against the last value sent.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/accelerometer.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

void onAcceleration(KorvaneAccelerometerHandle, void *ctx, const double a[3], double timestamp) {
	static_cast<EventLog *>(ctx)->addf("accel %.5f %.5f %.5f t=%g", a[0], a[1], a[2], timestamp);
}

class Accelerometer : public usb_board::UsbBoardTest {
  protected:
	// Plugs the row, opens its channel with every due sample sent.
	KorvaneAccelerometerHandle openBoard(uint32_t row, int serial, korvane_test::ScriptedId *id) {
		*id = plug(row, serial);
		KorvaneChannel *ch = open(KORVCHCLASS_ACCELEROMETER, serial, 0, &log_);
		if (ch == nullptr)
			return nullptr;
		auto *acc = reinterpret_cast<KorvaneAccelerometerHandle>(ch);
		EXPECT_EQ(KorvaneAccelerometer_setAccelerationChangeTrigger(acc, 0), EKORVANE_OK);
		uint32_t min = 0;
		EXPECT_EQ(KorvaneAccelerometer_getMinDataInterval(acc, &min), EKORVANE_OK);
		EXPECT_EQ(KorvaneAccelerometer_setDataInterval(acc, min), EKORVANE_OK);
		EXPECT_EQ(KorvaneAccelerometer_setOnAccelerationChangeHandler(acc, onAcceleration, &log_), EKORVANE_OK);
		return acc;
	}
};

Bytes le16(std::vector<int> words) {
	Bytes b;
	for (int w : words) {
		b.push_back(static_cast<uint8_t>(w & 0xFF));
		b.push_back(static_cast<uint8_t>((w >> 8) & 0xFF));
	}
	return b;
}

struct ReportCase {
	const char *name;
	uint32_t row;
	Bytes report;
	std::string event; // the line the report gives, the time left out
};

// Each model's scale, rounding and range, on its first report after the
// settings (the timestamp is checked separately).
TEST_F(Accelerometer, ReportsOfEveryModelGiveAccelerationOrSaturation) {
	const ReportCase cases[] = {
	    {"QZ504: 20384 is 2.0, still in range", 11, le16({20384, 16384}), "accel 2.00000 0.00000 0.00000"},
	    {"QZ504: 20386 is 2.001, saturated", 11, le16({20386, 16384}), "error 4105 Saturation Detected."},
	    {"QZ504: signed raw below the zero", 11, le16({12384, 16385}), "accel -2.00000 0.00050 0.00000"},
	    {"QZ533: unsigned raw around 32768", 50, le16({32768 + 4000, 32768 - 6000}), "accel 1.00000 -1.50000 0.00000"},
	    {"QZ533: beyond 5 g saturates", 50, le16({32768 + 20004, 32768}), "error 4105 Saturation Detected."},
	    {"QZ539: three axes", 57, le16({32768 + 6554, 32768, 32768 - 13107}), "accel 1.00006 0.00000 -1.99997"},
	    {"QZ539: the third axis beyond 3 g saturates", 57, le16({32768, 32768, 32768 - 19700}),
	        "error 4105 Saturation Detected."},
	};
	int serial = 7100;
	for (const ReportCase &c : cases) {
		SCOPED_TRACE(c.name);
		korvane_test::ScriptedId id;
		KorvaneAccelerometerHandle acc = openBoard(c.row, ++serial, &id);
		ASSERT_NE(acc, nullptr);
		log_.clear();
		push(id, {c.report});
		ASSERT_TRUE(log_.waitFor(1));
		std::string line = log_.lines()[0];
		line = line.substr(0, line.find(" t="));
		EXPECT_EQ(line, c.event);
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_->unplug(id);
	}
}

// The time of an event is the report period times the reports since the
// open; saturation repeats with every report while it lasts.
TEST_F(Accelerometer, TimestampAdvancesByTheReportPeriodAndSaturationRepeats) {
	korvane_test::ScriptedId id;
	KorvaneAccelerometerHandle acc = openBoard(50, 7201, &id);
	ASSERT_NE(acc, nullptr);
	log_.clear();
	const Bytes good = le16({32768, 32768});
	const Bytes bad = le16({65535, 32768});
	push(id, {good, bad, bad, good});
	ASSERT_TRUE(log_.waitFor(4));
	const std::vector<std::string> lines = log_.lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[1], "error 4105 Saturation Detected.");
	EXPECT_EQ(lines[2], "error 4105 Saturation Detected.");
	// Two events 48 ms apart on the board's 16 ms clock.
	const double t0 = std::stod(lines[0].substr(lines[0].find("t=") + 2));
	const double t3 = std::stod(lines[3].substr(lines[3].find("t=") + 2));
	EXPECT_EQ(t3 - t0, 48.0);
	double timestamp = 0;
	EXPECT_EQ(KorvaneAccelerometer_getTimestamp(acc, &timestamp), EKORVANE_OK);
	EXPECT_EQ(timestamp, t3);
}

TEST_F(Accelerometer, DataIntervalIsRoundedUpToTheReportPeriod) {
	struct Case {
		uint32_t row;
		uint32_t requested;
		uint32_t cached;
	};
	const Case cases[] = {{50, 50, 64}, {11, 100, 117}, {11, 117, 117}, {57, 16, 16}};
	int serial = 7300;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "row " << c.row << " interval " << c.requested);
		korvane_test::ScriptedId id;
		KorvaneAccelerometerHandle acc = openBoard(c.row, ++serial, &id);
		ASSERT_NE(acc, nullptr);
		EXPECT_EQ(KorvaneAccelerometer_setDataInterval(acc, c.requested), EKORVANE_OK);
		uint32_t interval = 0;
		EXPECT_EQ(KorvaneAccelerometer_getDataInterval(acc, &interval), EKORVANE_OK);
		EXPECT_EQ(interval, c.cached);
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_->unplug(id);
	}
}

// A due sample that does not pass the trigger leaves the channel due, so
// the first one that passes goes out at once, whatever the interval; the
// interval then holds the next ones back.
TEST_F(Accelerometer, ChangeTriggerLeavesTheChannelDue) {
	korvane_test::ScriptedId id;
	KorvaneAccelerometerHandle acc = openBoard(50, 7401, &id);
	ASSERT_NE(acc, nullptr);
	ASSERT_EQ(KorvaneAccelerometer_setAccelerationChangeTrigger(acc, 0.5), EKORVANE_OK);
	ASSERT_EQ(KorvaneAccelerometer_setDataInterval(acc, 32), EKORVANE_OK);
	log_.clear();
	push(id, {le16({32768, 32768}),             // sent: the first after the interval was set
	             le16({32768 + 4000, 32768}),   // not due yet
	             le16({32768 + 400, 32768}),    // due, below the trigger
	             le16({32768 + 400, 32768}),    // due, below the trigger
	             le16({32768 + 2400, 32768}),   // due and passes: sent
	             le16({32768 + 8000, 32768})}); // passes, not due
	ASSERT_TRUE(log_.waitFor(2));
	push(id, {le16({32768, 32768}), le16({32768, 32768})}); // due again and passes
	ASSERT_TRUE(log_.waitFor(3));
	std::vector<std::string> lines = log_.lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].substr(0, 30), "accel 0.00000 0.00000 0.00000 ");
	EXPECT_EQ(lines[1].substr(0, 30), "accel 0.60000 0.00000 0.00000 ");
	EXPECT_EQ(lines[2].substr(0, 30), "accel 0.00000 0.00000 0.00000 ");
}

} // namespace
