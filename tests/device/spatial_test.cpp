// The spatial boards end to end on the scripted platform, through the C
// API: samples of every report family into averaged (or, below the
// minimum interval, grouped) events with their times across the 16-bit
// device clock's wrap; the factory calibration a board sends at the open;
// gyroscope zeroing and compass correction in the driver and, through the
// general packet protocol, in the board; reports that count more samples
// than they carry; and a board unplugged while its reports stream.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/spatial.h"
#include "device/usb_board.h"
#include "korvane22/accelerometer.h"
#include "korvane22/gyroscope.h"
#include "korvane22/magnetometer.h"
#include "korvane22/spatial.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

void be16(Bytes &b, int v) {
	b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
	b.push_back(static_cast<uint8_t>(v & 0xFF));
}

std::string vec(const double v[3]) {
	std::string out;
	for (int j = 0; j < 3; j++) {
		char buf[40];
		if (v[j] == 1e300)
			snprintf(buf, sizeof buf, "unknown");
		else
			snprintf(buf, sizeof buf, "%.5f", v[j]);
		out += (j > 0 ? " " : "") + std::string(buf);
	}
	return out;
}

void onAcceleration(KorvaneAccelerometerHandle, void *ctx, const double a[3], double t) {
	static_cast<EventLog *>(ctx)->addf("acc %s t=%g", vec(a).c_str(), t);
}
void onRate(KorvaneGyroscopeHandle, void *ctx, const double g[3], double t) {
	static_cast<EventLog *>(ctx)->addf("gyro %s t=%g", vec(g).c_str(), t);
}
void onField(KorvaneMagnetometerHandle, void *ctx, const double f[3], double t) {
	static_cast<EventLog *>(ctx)->addf("mag %s t=%g", vec(f).c_str(), t);
}
void onSpatial(KorvaneSpatialHandle, void *ctx, const double a[3], const double g[3], const double f[3], double t) {
	static_cast<EventLog *>(ctx)->addf("spatial %s | %s | %s t=%g", vec(a).c_str(), vec(g).c_str(), vec(f).c_str(), t);
}

// Family A report: n samples of acceleration (raw, wide range), time t.
Bytes familyA(int t, const std::vector<std::array<int, 3>> &samples) {
	Bytes b{static_cast<uint8_t>(samples.size()), 0xFF, 0xFF};
	be16(b, t);
	for (const auto &s : samples)
		for (int v : s)
			be16(b, v);
	return b;
}

// Family D: a calibration with unit gains, no cross terms, gyroscope
// offset 0 and compass gain 4000 with offset 0 on every axis.
Bytes familyDCalibration() {
	Bytes b(64, 0);
	b[0] = 0x80;
	for (int g = 0; g < 6; g++) {
		uint8_t *p = &b[7 * g + 1];
		p[0] = 0x80;
		p[1] = 0x08;
		p[2] = 0x00;
		p[3] = g < 3 ? 0x7F : 0x00;
		p[4] = g < 3 ? 0xFF : 0x00;
		p[5] = 0x80;
		p[6] = 0x80;
	}
	for (int k = 0; k < 3; k++) {
		b[51 + 4 * k] = 0x0F;
		b[52 + 4 * k] = 0xA0;
	}
	return b;
}

// Family C: the accelerometer groups of the calibration above.
Bytes familyCCalibration() {
	Bytes b = familyDCalibration();
	b[0] = 0x80; // kind 10: calibration
	b.resize(22);
	return b;
}

struct DSample {
	int acc[3], gyro[3], field[3];
	bool compass;
};

Bytes familyD(int t, const std::vector<DSample> &samples) {
	uint8_t flags = static_cast<uint8_t>(9 * samples.size());
	for (size_t i = 0; i < samples.size(); i++)
		if (samples[i].compass)
			flags |= static_cast<uint8_t>(0x80 >> i);
	Bytes b{0x00, flags};
	be16(b, t);
	for (const DSample &s : samples) {
		for (int v : s.acc)
			be16(b, v);
		for (int v : s.gyro)
			be16(b, v);
		for (int v : s.field)
			be16(b, v);
	}
	return b;
}

// 1 g on x, -1 g on z; 100.0 deg/s on x (raw offset 4965 at 49.6477 per
// deg/s); 1 G on x, -2 G on z.
const DSample kSampleD = {
    {32767 + 4369, 32767, 32767 - 4369}, {24427 - 4965, 24427, 24427}, {32767 - 4000, 32767, 32767 + 8000}, true};

class Spatial : public usb_board::UsbBoardTest {
  protected:
	// Plugs the row (family D boards answer the calibration request) and
	// opens its channels with their handlers; every change is sent.
	korvane_test::ScriptedId openBoard(uint32_t row, int serial, bool allChannels, uint32_t interval) {
		korvane_test::ScriptedDeviceSpec spec = korvane_test::ScriptedDeviceSpec::fromRow(row, serial);
		spec.inputReportLength = 64;
		spec.outputReportLength = 64;
		const korvane_test::ScriptedId id = platform_->plug(spec, false);
		if (row == 42 || row == 53 || row == 54) {
			const Bytes calibration = row == 42 ? familyCCalibration() : familyDCalibration();
			platform_->setResponder(
			    id, [this, calibration](korvane_test::ScriptedId who, const std::vector<uint8_t> &r) {
				    if (!r.empty() && r[0] == 0x01)
					    platform_->pushReport(who, calibration);
			    });
		}
		platform_->scan();
		KorvaneChannel *acc = open(KORVCHCLASS_ACCELEROMETER, serial, 0, &log_);
		if (acc == nullptr)
			return id;
		acc_ = reinterpret_cast<KorvaneAccelerometerHandle>(acc);
		EXPECT_EQ(KorvaneAccelerometer_setAccelerationChangeTrigger(acc_, 0), EKORVANE_OK);
		EXPECT_EQ(KorvaneAccelerometer_setOnAccelerationChangeHandler(acc_, onAcceleration, &log_), EKORVANE_OK);
		if (allChannels) {
			gyro_ = reinterpret_cast<KorvaneGyroscopeHandle>(open(KORVCHCLASS_GYROSCOPE, serial, 0, &log_));
			mag_ = reinterpret_cast<KorvaneMagnetometerHandle>(open(KORVCHCLASS_MAGNETOMETER, serial, 0, &log_));
			spatial_ = reinterpret_cast<KorvaneSpatialHandle>(open(KORVCHCLASS_SPATIAL, serial, 0, &log_));
			if (gyro_ == nullptr || mag_ == nullptr || spatial_ == nullptr)
				return id;
			EXPECT_EQ(KorvaneMagnetometer_setMagneticFieldChangeTrigger(mag_, 0), EKORVANE_OK);
			EXPECT_EQ(KorvaneGyroscope_setOnAngularRateUpdateHandler(gyro_, onRate, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneMagnetometer_setOnMagneticFieldChangeHandler(mag_, onField, &log_), EKORVANE_OK);
			EXPECT_EQ(KorvaneSpatial_setOnSpatialDataHandler(spatial_, onSpatial, &log_), EKORVANE_OK);
		}
		EXPECT_EQ(KorvaneAccelerometer_setDataInterval(acc_, interval), EKORVANE_OK);
		return id;
	}
	std::vector<std::string> linesStarting(const std::string &prefix) {
		std::vector<std::string> out;
		for (const std::string &l : log_.lines())
			if (l.rfind(prefix, 0) == 0)
				out.push_back(l);
		return out;
	}
	bool waitLines(const std::string &prefix, size_t n) {
		return korvane_test::eventually([&] { return linesStarting(prefix).size() >= n; });
	}

	KorvaneAccelerometerHandle acc_ = nullptr;
	KorvaneGyroscopeHandle gyro_ = nullptr;
	KorvaneMagnetometerHandle mag_ = nullptr;
	KorvaneSpatialHandle spatial_ = nullptr;
};

// An interval of 2 ms on a board sampling every 1 ms with an 8 ms minimum:
// a report of 8 samples gives 4 outputs of two samples each, stamped with
// the time of their first sample.
TEST_F(Spatial, BelowTheMinimumIntervalSamplesAreGrouped) {
	const korvane_test::ScriptedId id = openBoard(33, 6101, false, 2);
	ASSERT_NE(acc_, nullptr);
	log_.clear();
	std::vector<std::array<int, 3>> samples;
	for (int i = 1; i <= 8; i++)
		samples.push_back({1024 * i, 0, -1024});
	push(id, {familyA(100, samples)});
	ASSERT_TRUE(waitLines("acc", 4));
	EXPECT_EQ(linesStarting("acc"),
	    (std::vector<std::string>{"acc 1.50000 0.00000 -1.00000 t=1", "acc 3.50000 0.00000 -1.00000 t=3",
	        "acc 5.50000 0.00000 -1.00000 t=5", "acc 7.50000 0.00000 -1.00000 t=7"}));
}

// The device's 16-bit time going from 65530 to 4 is 10 ms later.
TEST_F(Spatial, TheDeviceTimeWrapsAt16Bits) {
	const korvane_test::ScriptedId id = openBoard(33, 6102, false, 1);
	ASSERT_NE(acc_, nullptr);
	log_.clear();
	push(id, {familyA(65530, {{1024, 0, 0}}), familyA(4, {{2048, 0, 0}}), familyA(20, {{1024, 0, 0}})});
	ASSERT_TRUE(waitLines("acc", 3));
	EXPECT_EQ(linesStarting("acc"), (std::vector<std::string>{"acc 1.00000 0.00000 0.00000 t=1",
	                                    "acc 2.00000 0.00000 0.00000 t=11", "acc 1.00000 0.00000 0.00000 t=27"}));
}

// At or above the minimum all waiting samples make one output once the
// interval has passed; reports before that raise nothing.
TEST_F(Spatial, AtTheMinimumIntervalWaitingSamplesAreAveraged) {
	const korvane_test::ScriptedId id = openBoard(35, 6103, false, 16);
	ASSERT_NE(acc_, nullptr);
	uint32_t interval = 0;
	EXPECT_EQ(KorvaneAccelerometer_getDataInterval(acc_, &interval), EKORVANE_OK);
	EXPECT_EQ(interval, 16u); // the rounded interval is not written back
	log_.clear();
	// Samples at 1..5 ms, then 6..10, then 11..16: the third report reaches 16.
	std::vector<std::array<int, 3>> five(5, {1024, 0, 0});
	push(id, {familyA(0, five), familyA(5, five)});
	std::vector<std::array<int, 3>> six(6, {3072, 0, 0});
	push(id, {familyA(10, six)});
	ASSERT_TRUE(waitLines("acc", 1));
	EXPECT_EQ(linesStarting("acc"), (std::vector<std::string>{"acc 1.75000 0.00000 0.00000 t=1"}));
}

TEST_F(Spatial, SampleCountsBeyondTheReportAreDropped) {
	const korvane_test::ScriptedId id = openBoard(33, 6104, false, 1);
	ASSERT_NE(acc_, nullptr);
	log_.clear();
	Bytes overlong = familyA(0, std::vector<std::array<int, 3>>(9, {1024, 0, 0}));
	overlong[0] = 10; // ten samples counted, nine there
	push(id, {overlong, {0x01, 0xFF}, familyA(5, {{4096, 0, 0}})});
	ASSERT_TRUE(waitLines("acc", 1));
	EXPECT_EQ(linesStarting("acc"), (std::vector<std::string>{"acc 4.00000 0.00000 0.00000 t=1"}));
}

// Family B: the board's scaled values; a sample without the compass gives
// an unknown field, which the magnetometer does not get.
TEST_F(Spatial, FamilyBGivesEveryChannelItsValues) {
	const korvane_test::ScriptedId id = openBoard(34, 6105, true, 4);
	ASSERT_NE(spatial_, nullptr);
	log_.clear();
	auto report = [](int t, bool compass) {
		Bytes b{1, static_cast<uint8_t>(0x02 | 0x08 | (compass ? 0x20 : 0))};
		be16(b, t);
		for (int v : {1024, -2048, 512})
			be16(b, v);
		for (int v : {1000, 0, -500})
			be16(b, v);
		for (int v : {330, 0, -660})
			be16(b, v);
		return b;
	};
	push(id, {report(0, true)});
	ASSERT_TRUE(waitLines("mag", 1) && waitLines("spatial", 1) && waitLines("gyro", 1) && waitLines("acc", 1));
	EXPECT_EQ(linesStarting("acc")[0], "acc 1.00000 -2.00000 0.50000 t=4");
	EXPECT_EQ(linesStarting("gyro")[0], "gyro 70.00000 0.00000 -35.00000 t=4");
	EXPECT_EQ(linesStarting("mag")[0], "mag 0.99990 0.00000 -1.99980 t=4");
	push(id, {report(4, false)});
	ASSERT_TRUE(waitLines("spatial", 2) && waitLines("gyro", 2));
	EXPECT_EQ(linesStarting("mag").size(), 1u);
	EXPECT_EQ(linesStarting("spatial")[1],
	    "spatial 1.00000 -2.00000 0.50000 | 70.00000 0.00000 -35.00000 | unknown unknown unknown t=8");
}

// Family D: the calibration the board sends at the open, the driver's
// field correction and its checks, and a save the board cannot do.
TEST_F(Spatial, FamilyDIsCalibratedAndCorrectedByTheDriver) {
	const korvane_test::ScriptedId id = openBoard(53, 6106, true, 4);
	ASSERT_NE(spatial_, nullptr);
	log_.clear();
	push(id, {familyD(0, {kSampleD})});
	ASSERT_TRUE(waitLines("acc", 1) && waitLines("gyro", 1) && waitLines("mag", 1));
	EXPECT_EQ(linesStarting("acc")[0], "acc 1.00001 0.00001 -0.99999 t=4");
	char gyro[64];
	snprintf(gyro, sizeof gyro, "gyro %.5f 0.00000 0.00000 t=4", 4965 / 49.6477);
	EXPECT_EQ(linesStarting("gyro")[0], gyro);
	EXPECT_EQ(linesStarting("mag")[0], "mag 1.00000 0.00000 -2.00000 t=4");

	struct Refusal {
		const char *name;
		double v[13];
		KorvaneReturnCode result;
	};
	const Refusal refusals[] = {
	    {"a gain of 15.5", {1, 0, 0, 0, 15.5, 1, 1, 0, 0, 0, 0, 0, 0}, EKORVANE_INVALIDARG},
	    {"an offset of -5.1", {1, -5.1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}, EKORVANE_INVALIDARG},
	    {"a field of 0.05", {0.05, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}, EKORVANE_INVALIDARG},
	    {"a T of 5.5", {1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 5.5}, EKORVANE_INVALIDARG},
	    {"a gain of 0 and a field of 1000", {1000, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}, EKORVANE_OK},
	    {"field 2, offset 0.5 on x, T0 0.25", {2, 0.5, 0, 0, 1, 1, 1, 0.25, 0, 0, 0, 0, 0}, EKORVANE_OK},
	};
	for (const Refusal &r : refusals) {
		SCOPED_TRACE(r.name);
		const double *v = r.v;
		EXPECT_EQ(KorvaneMagnetometer_setCorrectionParameters(
		              mag_, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]),
		    r.result);
	}
	// x = 2 * ((1 - 0.5) + 0.25 * 0), y = 2 * 0, z = 2 * -2.
	log_.clear();
	push(id, {familyD(8, {kSampleD})});
	ASSERT_TRUE(waitLines("mag", 1));
	EXPECT_EQ(linesStarting("mag")[0], "mag 1.00000 0.00000 -4.00000 t=12");
	EXPECT_EQ(KorvaneMagnetometer_saveCorrectionParameters(mag_), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneSpatial_resetMagnetometerCorrectionParameters(spatial_), EKORVANE_OK);
	log_.clear();
	push(id, {familyD(16, {kSampleD})});
	ASSERT_TRUE(waitLines("mag", 1));
	EXPECT_EQ(linesStarting("mag")[0], "mag 1.00000 0.00000 -2.00000 t=20");
}

// Family C: no data before the calibration the open asks for; then
// unsigned samples around 4095 at 546.07 counts per g, y negated.
TEST_F(Spatial, FamilyCIsCalibratedFromTheBoardsReport) {
	const korvane_test::ScriptedId id = openBoard(42, 6110, false, 1);
	ASSERT_NE(acc_, nullptr);
	log_.clear();
	Bytes data{6};
	be16(data, 0);
	for (int i = 0; i < 2; i++)
		for (int v : {4095 + 546, 4095 + 1092, 4095 - 1092})
			be16(data, v);
	Bytes nothing = data;
	nothing[0] = 0x40 | 6; // kind 01 carries nothing
	push(id, {nothing, data});
	ASSERT_TRUE(waitLines("acc", 2));
	EXPECT_EQ(linesStarting("acc"),
	    (std::vector<std::string>{"acc 0.99989 -1.99975 -1.99975 t=1", "acc 0.99989 -1.99975 -1.99975 t=2"}));
}

// A field axis below the sensor's range reads its limit less 0.1: the
// spatial channel gets the error instead of its data, the magnetometer the
// error and, as the value moved, the value.
TEST_F(Spatial, ASaturatedFieldGivesErrorsAndTheValueWhereItMoved) {
	const korvane_test::ScriptedId id = openBoard(53, 6111, true, 4);
	ASSERT_NE(spatial_, nullptr);
	log_.clear();
	DSample low = kSampleD;
	low.field[0] = 1000;
	push(id, {familyD(0, {low})});
	ASSERT_TRUE(waitLines("mag", 1) && waitLines("gyro", 1) && waitLines("acc", 1));
	ASSERT_TRUE(korvane_test::eventually([&] { return linesStarting("error").size() >= 2; }));
	EXPECT_EQ(linesStarting("error"), (std::vector<std::string>{"error 4105 Magnetometer Saturation Detected.",
	                                      "error 4105 Magnetometer Saturation Detected."}));
	EXPECT_EQ(linesStarting("mag")[0], "mag -4.10000 0.00000 -2.00000 t=4");
	EXPECT_TRUE(linesStarting("spatial").empty());
}

// A software zeroing: the angular rate reads 0 until the ring spans two
// seconds from the request; a second request meanwhile changes nothing;
// after it the mean rate of the window is the zero.
TEST_F(Spatial, SoftwareZeroingReadsZeroForTwoSecondsThenSubtractsTheMean) {
	const korvane_test::ScriptedId id = openBoard(54, 6107, true, 4);
	ASSERT_NE(gyro_, nullptr);
	push(id, {familyD(0, {kSampleD})});
	ASSERT_TRUE(waitLines("gyro", 1));
	ASSERT_EQ(KorvaneGyroscope_zero(gyro_), EKORVANE_OK);
	log_.clear();
	// One sample every 4 ms: 2 s are 500 reports. They go in batches the
	// channel's event queue can hold.
	int t = 4;
	size_t sent = 0;
	auto run = [&](int reports) {
		while (reports > 0) {
			std::vector<Bytes> batch;
			for (int i = 0; i < 50 && reports > 0; i++, reports--, t += 4)
				batch.push_back(familyD(t, {kSampleD}));
			push(id, batch);
			sent += batch.size();
			ASSERT_TRUE(waitLines("gyro", sent));
		}
	};
	run(250);
	ASSERT_EQ(KorvaneSpatial_zeroGyro(spatial_), EKORVANE_OK);
	run(260);
	DSample moved = kSampleD;
	moved.gyro[0] -= 497; // about 10 deg/s more
	push(id, {familyD(t, {moved})});
	ASSERT_TRUE(waitLines("gyro", 511));
	const std::vector<std::string> rates = linesStarting("gyro");
	ASSERT_EQ(rates.size(), 511u);
	for (size_t i = 0; i + 1 < rates.size(); i++)
		ASSERT_EQ(rates[i].substr(0, 29), "gyro 0.00000 0.00000 0.00000 ") << "report " << i;
	char movedLine[64];
	// On this model the calibration's gain fields of 0x800 are signed: -2048,
	// a gain of -2048 / 10240 - 0.9 = -1.1.
	snprintf(movedLine, sizeof movedLine, "gyro %.5f 0.00000 0.00000 ", -1.1 * 497 / 49.6477);
	EXPECT_EQ(rates.back().substr(0, strlen(movedLine)), movedLine);
}

// The firmware boards zero and correct themselves: a zeroing command, and
// the correction table written as device-specific table 4 through the
// general packet protocol, flashed on a save.
TEST_F(Spatial, FirmwareBoardsGetTheirCommandsAndCorrectionTable) {
	const korvane_test::ScriptedId id = openBoard(36, 6108, true, 4);
	ASSERT_NE(spatial_, nullptr);
	platform_->clearSent(id);
	ASSERT_EQ(KorvaneSpatial_zeroGyro(spatial_), EKORVANE_OK);
	ASSERT_EQ(
	    KorvaneMagnetometer_setCorrectionParameters(mag_, 1, 0.5, 0, 0, 1, 1, 1, -0.25, 0, 0, 0, 0, 0), EKORVANE_OK);
	ASSERT_EQ(KorvaneMagnetometer_saveCorrectionParameters(mag_), EKORVANE_OK);
	const std::vector<Bytes> sent = sentBytes(id);
	ASSERT_GE(sent.size(), 3u);
	EXPECT_EQ(sent[0][0], 0x03);
	EXPECT_EQ(sent[1][0], 0x87);
	EXPECT_EQ(sent[1][1], 4);
	EXPECT_EQ(sent.back()[0], 0x85);
	// The table's bytes follow the command's two in its packets.
	Bytes table;
	for (size_t i = 1; i + 1 < sent.size(); i++)
		table.insert(table.end(), sent[i].begin() + (i == 1 ? 2 : 1), sent[i].end());
	ASSERT_GE(table.size(), 56u);
	const Bytes expected = {0x38, 0x00, 0xA0, 0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
	    0x00, 0x00, 0x00, 0x01, 0x00, 0xA5, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xC0, 0xFF, 0xFF};
	EXPECT_EQ(Bytes(table.begin(), table.begin() + 36), expected);
	EXPECT_EQ(KorvaneAccelerometer_setDataInterval(acc_, 4), EKORVANE_OK);
	// An accelerometer-only board has none of these.
	EXPECT_EQ(KorvaneMagnetometer_resetCorrectionParameters(mag_), EKORVANE_OK);
}

TEST(SpatialCorrectionTable, ScalesRoundHalfAwayFromZero) {
	const double v[13] = {1, 0.5, -0.5, 0, 1, 0, 15, -0.25, 0.25, 0, 0, 0, 5};
	uint8_t t[SPATIAL_CORRECTION_TABLE];
	spatialCorrectionTable(v, t);
	auto at = [&](int o) { return Bytes(t + o, t + o + 4); };
	EXPECT_EQ(Bytes(t, t + 4), (Bytes{0x38, 0x00, 0xA0, 0x3E}));
	EXPECT_EQ(at(4), (Bytes{0x00, 0x00, 0x01, 0x00}));  // field 1
	EXPECT_EQ(at(20), (Bytes{0xA5, 0x00, 0x00, 0x00})); // offset 0.5: 165
	EXPECT_EQ(at(24), (Bytes{0x5B, 0xFF, 0xFF, 0xFF})); // offset -0.5: -165
	EXPECT_EQ(at(12), (Bytes{0x00, 0x00, 0x00, 0x00})); // gain 0
	EXPECT_EQ(at(16), (Bytes{0x00, 0x00, 0x0F, 0x00})); // gain 15
	EXPECT_EQ(at(32), (Bytes{0x00, 0xC0, 0xFF, 0xFF})); // T0 -0.25
	EXPECT_EQ(at(52), (Bytes{0x00, 0x00, 0x05, 0x00})); // T5 5
}

// A board unplugged while its reports stream: the read thread, the
// dispatchers and the detach meet without a race.
TEST_F(Spatial, UnpluggedWhileReportsStream) {
	const korvane_test::ScriptedId id = openBoard(53, 6109, true, 4);
	ASSERT_NE(spatial_, nullptr);
	std::atomic<bool> stop{false};
	std::thread feeder([&] {
		for (int t = 0; !stop.load(); t += 4)
			platform_->pushReport(id, familyD(t & 0xFFFF, {kSampleD}));
	});
	ASSERT_TRUE(waitLines("spatial", 20));
	platform_->unplug(id);
	stop.store(true);
	feeder.join();
	EXPECT_FALSE(platform_->attached(id));
}

} // namespace
