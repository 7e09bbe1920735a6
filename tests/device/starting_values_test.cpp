// Channels that attach to a board which has already reported: the board's
// reports reach the driver while the device is open for the test alone,
// and only then does the channel attach. It starts from what the driver
// holds (getters answer the values, not 51) and raises its initial events
// for the values that are known.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/devicereg.h"
#include "device/rfid.h"
#include "device/usb_board.h"
#include "korvane22/accelerometer.h"
#include "korvane22/capacitivetouch.h"
#include "korvane22/gps.h"
#include "korvane22/gyroscope.h"
#include "korvane22/magnetometer.h"
#include "korvane22/phsensor.h"
#include "korvane22/rfid.h"
#include "korvane22/temperaturesensor.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageratioinput.h"
#include "zul/zul_time.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

class StartingValues : public usb_board::UsbBoardTest {
  protected:
	void TearDown() override {
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		if (device_ != nullptr) {
			closeDevice(device_, 0);
			KorvaneRelease(&device_);
		}
		UsbBoardTest::TearDown();
	}

	// Plugs the board and opens its device for the test's own use; once
	// the open has set the driver up, the board sends the reports (with
	// atStartUp, in answer to the first output report the open sends).
	// Answers once the driver has handled them all. No channel is
	// attached yet.
	korvane_test::ScriptedId reportFirst(
	    uint32_t row, int serial, const std::vector<Bytes> &reports, bool atStartUp = false) {
		korvane_test::ScriptedDeviceSpec spec = korvane_test::ScriptedDeviceSpec::fromRow(row, serial);
		spec.inputReportLength = 64;
		spec.outputReportLength = outputLength_;
		const korvane_test::ScriptedId id = platform_->plug(spec);
		if (atStartUp) {
			auto sent = std::make_shared<std::atomic<bool>>(false);
			platform_->setResponder(
			    id, [this, reports, sent](korvane_test::ScriptedId who, const std::vector<uint8_t> &) {
				    if (!sent->exchange(true))
					    for (const Bytes &r : reports)
						    platform_->pushReport(who, r);
			    });
		}
		device_ = platform_->device(id);
		EXPECT_NE(device_, nullptr);
		if (device_ == nullptr)
			return id;
		EXPECT_EQ(openDevice(device_), EKORVANE_OK);
		if (!atStartUp)
			for (const Bytes &r : reports)
				platform_->pushReport(id, r);
		EXPECT_TRUE(platform_->waitIdle(id, usb_board::waitMs(5000)));
		return id;
	}

	// Attaches the channel of the class and index with the handlers that
	// install() sets, and answers once its attach handler ran: the
	// channel's initialisation is done and its initial events follow.
	KorvaneChannel *attachLater(
	    Korvane_ChannelClass cls, int serial, int index, const std::function<void(KorvaneChannel *)> &install) {
		KorvaneChannel *ch = create(cls, serial, index);
		if (ch == nullptr)
			return nullptr;
		EXPECT_EQ(Korvane_setOnAttachHandler(&ch->header, onAttach, &attached_), EKORVANE_OK);
		if (install)
			install(ch);
		if (attach(ch) == nullptr)
			return nullptr;
		EXPECT_TRUE(korvane_test::eventually([&] { return attached_.load() > 0; }));
		return ch;
	}

	static void onAttach(KorvaneHandle, void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); }

	KorvaneDevice *device_ = nullptr;
	std::atomic<int> attached_{0};
};

// --- The GPS receiver

std::string sentence(const std::string &body) {
	unsigned sum = 0;
	for (char c : body)
		sum ^= static_cast<unsigned char>(c);
	char tail[8];
	snprintf(tail, sizeof tail, "*%02X\r\n", sum);
	return "$" + body + tail;
}

// The receiver's text as reports of a count and at most 63 bytes.
std::vector<Bytes> gpsReports(const std::string &text) {
	std::vector<Bytes> reports;
	for (size_t at = 0; at < text.size(); at += 63) {
		const std::string part = text.substr(at, 63);
		Bytes r{static_cast<uint8_t>(part.size())};
		r.insert(r.end(), part.begin(), part.end());
		reports.push_back(r);
	}
	return reports;
}

void installGps(KorvaneChannel *ch, EventLog *log) {
	auto *gps = reinterpret_cast<KorvaneGPSHandle>(ch);
	EXPECT_EQ(KorvaneGPS_setOnHeadingChangeHandler(
	              gps,
	              [](KorvaneGPSHandle, void *ctx, double h, double v) {
		              static_cast<EventLog *>(ctx)->addf("heading %.1f %.4f", h, v);
	              },
	              log),
	    EKORVANE_OK);
	EXPECT_EQ(KorvaneGPS_setOnPositionChangeHandler(
	              gps,
	              [](KorvaneGPSHandle, void *ctx, double lat, double lon, double alt) {
		              static_cast<EventLog *>(ctx)->addf("position %.4f %.6f %.1f", lat, lon, alt);
	              },
	              log),
	    EKORVANE_OK);
	EXPECT_EQ(
	    KorvaneGPS_setOnPositionFixStateChangeHandler(
	        gps, [](KorvaneGPSHandle, void *ctx, int s) { static_cast<EventLog *>(ctx)->addf("fix %d", s); }, log),
	    EKORVANE_OK);
}

constexpr uint32_t kGpsRow = 32;

TEST_F(StartingValues, GpsChannelStartsFromTheFixTimeDatePositionAndHeadingAlreadyReported) {
	const std::string text = sentence("GPGGA,123519.25,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
	                         sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,A");
	reportFirst(kGpsRow, 9101, gpsReports(text), true);
	KorvaneChannel *ch = attachLater(KORVCHCLASS_GPS, 9101, 0, [&](KorvaneChannel *c) { installGps(c, &log_); });
	ASSERT_NE(ch, nullptr);
	auto *gps = reinterpret_cast<KorvaneGPSHandle>(ch);

	int fix = 0;
	EXPECT_EQ(KorvaneGPS_getPositionFixState(gps, &fix), EKORVANE_OK);
	EXPECT_EQ(fix, 1);
	double v = 0;
	EXPECT_EQ(KorvaneGPS_getLatitude(gps, &v), EKORVANE_OK);
	EXPECT_NEAR(v, 48.1173, 1e-12);
	EXPECT_EQ(KorvaneGPS_getLongitude(gps, &v), EKORVANE_OK);
	EXPECT_NEAR(v, 11.516666666666667, 1e-12);
	EXPECT_EQ(KorvaneGPS_getAltitude(gps, &v), EKORVANE_OK);
	EXPECT_EQ(v, 545.4);
	EXPECT_EQ(KorvaneGPS_getHeading(gps, &v), EKORVANE_OK);
	EXPECT_EQ(v, 84.4);
	EXPECT_EQ(KorvaneGPS_getVelocity(gps, &v), EKORVANE_OK);
	EXPECT_NEAR(v, 22.4 * 1.852, 1e-12);
	KorvaneGPS_Time time{};
	EXPECT_EQ(KorvaneGPS_getTime(gps, &time), EKORVANE_OK);
	EXPECT_EQ(time.tm_hour, 12);
	EXPECT_EQ(time.tm_min, 35);
	EXPECT_EQ(time.tm_sec, 19);
	EXPECT_EQ(time.tm_ms, 250);
	KorvaneGPS_Date date{};
	EXPECT_EQ(KorvaneGPS_getDate(gps, &date), EKORVANE_OK);
	EXPECT_EQ(date.tm_mday, 23);
	EXPECT_EQ(date.tm_mon, 3);
	EXPECT_EQ(date.tm_year, 2094);
	KorvaneGPS_NMEAData data{};
	EXPECT_EQ(KorvaneGPS_getNMEAData(gps, &data), EKORVANE_OK);
	EXPECT_EQ(data.GGA.numSatellites, 8);
	EXPECT_EQ(data.RMC.status, 'A');

	// Heading, position and fix state, in that order, once each.
	ASSERT_TRUE(log_.waitFor(3));
	EXPECT_EQ(
	    log_.lines(), (std::vector<std::string>{"heading 84.4 41.4848", "position 48.1173 11.516667 545.4", "fix 1"}));
}

// Without a fix the position and heading stay unknown: the attach reports
// the fix state alone; the time and date the receiver sent are known.
TEST_F(StartingValues, GpsChannelWithoutAFixStartsWithTheFixStateAlone) {
	const std::string text = sentence("GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,") +
	                         sentence("GPRMC,123520,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,N");
	const korvane_test::ScriptedId id = reportFirst(kGpsRow, 9102, gpsReports(text), true);
	KorvaneChannel *ch = attachLater(KORVCHCLASS_GPS, 9102, 0, [&](KorvaneChannel *c) { installGps(c, &log_); });
	ASSERT_NE(ch, nullptr);
	auto *gps = reinterpret_cast<KorvaneGPSHandle>(ch);
	int fix = 5;
	EXPECT_EQ(KorvaneGPS_getPositionFixState(gps, &fix), EKORVANE_OK);
	EXPECT_EQ(fix, 0);
	double v = 0;
	EXPECT_EQ(KorvaneGPS_getLatitude(gps, &v), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneGPS_getHeading(gps, &v), EKORVANE_UNKNOWNVAL);
	KorvaneGPS_Time time{};
	EXPECT_EQ(KorvaneGPS_getTime(gps, &time), EKORVANE_OK);
	EXPECT_EQ(time.tm_sec, 20);
	KorvaneGPS_Date date{};
	EXPECT_EQ(KorvaneGPS_getDate(gps, &date), EKORVANE_OK);
	KorvaneGPS_NMEAData data{};
	EXPECT_EQ(KorvaneGPS_getNMEAData(gps, &data), EKORVANE_OK);
	EXPECT_EQ(data.RMC.status, 'V');
	// A fix found later gives its events after the initial one: the
	// attach raised nothing but the fix state.
	push(id, gpsReports(sentence("GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")));
	ASSERT_TRUE(log_.waitFor(3));
	EXPECT_EQ(log_.lines(), (std::vector<std::string>{"fix 0", "fix 1", "position 48.1173 11.516667 545.4"}));
}

// --- The RFID reader

std::atomic<uint64_t> frozenNow{5000000000};
uint64_t frozenClock() { return frozenNow.load(); }

class StartingRfid : public StartingValues {
  protected:
	// The tag timer's clock stands still: a tag once read stays present.
	void SetUp() override {
		StartingValues::SetUp();
		rfidNowUsec = frozenClock;
	}
	void TearDown() override {
		StartingValues::TearDown();
		rfidNowUsec = zul_gettime_usec;
	}
	// Whether the tag timer has taken the tag the read thread handed over.
	bool tagTaken() {
		auto *rec = reinterpret_cast<KorvaneRFIDDevice *>(device_);
		zul_mutex_lock(&rec->tagLock);
		const bool taken = rec->pendingTagReady == 0;
		zul_mutex_unlock(&rec->tagLock);
		return taken;
	}
};

TEST_F(StartingRfid, ReaderChannelStartsWithTheTagStateTheDriverDecided) {
	struct Case {
		const char *name;
		std::vector<Bytes> reports;
		int tagPresent;
	};
	const Case cases[] = {
	    {"a tag in the field", {{0, 0x01, 0x02, 0x03, 0x04, 0xAB}}, 1},
	    {"no tag", {}, 0},
	};
	int serial = 45300;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const korvane_test::ScriptedId id = reportFirst(25, ++serial, c.reports);
		ASSERT_NE(device_, nullptr);
		ASSERT_TRUE(korvane_test::eventually([&] { return tagTaken(); }));
		KorvaneChannel *ch = attachLater(KORVCHCLASS_RFID, serial, 0, nullptr);
		ASSERT_NE(ch, nullptr);
		int present = -1;
		EXPECT_EQ(KorvaneRFID_getTagPresent(reinterpret_cast<KorvaneRFIDHandle>(ch), &present), EKORVANE_OK);
		EXPECT_EQ(present, c.tagPresent);
		close(ch);
		channels_.clear();
		closeDevice(device_, 0);
		KorvaneRelease(&device_);
		platform_->unplug(id);
		attached_ = 0;
	}
}

// --- Classes whose channels take readings of the driver

// The value a getter shows, as doubles (an array or a record as several).
using Getter = std::function<KorvaneReturnCode(KorvaneChannel *, std::vector<double> *)>;
// Sets the channel's handler of the event the attach raises for a known
// value; the handler writes one line to the log.
using Installer = std::function<void(KorvaneChannel *, EventLog *)>;

struct ReadingCase {
	const char *name;
	uint32_t row;
	uint16_t outputLength;
	std::vector<Bytes> reports;
	Korvane_ChannelClass cls;
	int index;
	Getter get;
	std::vector<double> expected;
	Installer install;
	std::string initialEvent; // empty: the value is unknown, the getter answers 51
};

void be16(Bytes &b, int v) {
	b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
	b.push_back(static_cast<uint8_t>(v & 0xFF));
}

// A spatial board's report of one sample of every sensor at device time t.
Bytes spatialReport(int t) {
	Bytes b{1, 0x02 | 0x08 | 0x20};
	be16(b, t);
	for (int v : {1024, -2048, 512, 1000, 0, -500, 330, 0, -660})
		be16(b, v);
	return b;
}

template <class H, class F>
Getter one(F get) {
	return [get](KorvaneChannel *ch, std::vector<double> *out) {
		double v = 0;
		const KorvaneReturnCode res = get(reinterpret_cast<H>(ch), &v);
		*out = {v};
		return res;
	};
}

// A sensor's three axes, then 1 for a known time stamp.
template <class H, class F, class T>
Getter axes(F get, T stamp) {
	return [get, stamp](KorvaneChannel *ch, std::vector<double> *out) {
		double a[3] = {0, 0, 0};
		double t = 0;
		KorvaneReturnCode res = get(reinterpret_cast<H>(ch), a);
		if (res == EKORVANE_OK)
			res = stamp(reinterpret_cast<H>(ch), &t);
		*out = {a[0], a[1], a[2], t > 0 ? 1.0 : 0.0};
		return res;
	};
}

Getter touch() {
	return [](KorvaneChannel *ch, std::vector<double> *out) {
		auto *t = reinterpret_cast<KorvaneCapacitiveTouchHandle>(ch);
		double v = 0;
		int touched = 0;
		KorvaneReturnCode res = KorvaneCapacitiveTouch_getTouchValue(t, &v);
		if (res == EKORVANE_OK)
			res = KorvaneCapacitiveTouch_getIsTouched(t, &touched);
		*out = {v, static_cast<double>(touched)};
		return res;
	};
}

EventLog *logOf(void *ctx) { return static_cast<EventLog *>(ctx); }

template <class H>
H as(KorvaneChannel *ch) {
	return reinterpret_cast<H>(ch);
}

// The handlers of the events, each writing its kind and values.
void onValue(const char *kind, void *ctx, double v) { logOf(ctx)->addf("%s %.5f", kind, v); }
void onAxes(const char *kind, void *ctx, const double v[3]) {
	logOf(ctx)->addf("%s %.5f %.5f %.5f", kind, v[0], v[1], v[2]);
}

void installPH(KorvaneChannel *ch, EventLog *log) {
	KorvanePHSensor_setOnPHChangeHandler(
	    as<KorvanePHSensorHandle>(ch), [](KorvanePHSensorHandle, void *ctx, double v) { onValue("ph", ctx, v); }, log);
}
void installVoltage(KorvaneChannel *ch, EventLog *log) {
	KorvaneVoltageInput_setOnVoltageChangeHandler(
	    as<KorvaneVoltageInputHandle>(ch),
	    [](KorvaneVoltageInputHandle, void *ctx, double v) { onValue("voltage", ctx, v); }, log);
}
void installRatio(KorvaneChannel *ch, EventLog *log) {
	KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(
	    as<KorvaneVoltageRatioInputHandle>(ch),
	    [](KorvaneVoltageRatioInputHandle, void *ctx, double v) { onValue("ratio", ctx, v); }, log);
}
void installTemperature(KorvaneChannel *ch, EventLog *log) {
	KorvaneTemperatureSensor_setOnTemperatureChangeHandler(
	    as<KorvaneTemperatureSensorHandle>(ch),
	    [](KorvaneTemperatureSensorHandle, void *ctx, double v) { onValue("temperature", ctx, v); }, log);
}
void installTouch(KorvaneChannel *ch, EventLog *log) {
	KorvaneCapacitiveTouch_setOnTouchHandler(
	    as<KorvaneCapacitiveTouchHandle>(ch),
	    [](KorvaneCapacitiveTouchHandle, void *ctx, double v) { onValue("touch", ctx, v); }, log);
}
void installAcceleration(KorvaneChannel *ch, EventLog *log) {
	KorvaneAccelerometer_setOnAccelerationChangeHandler(
	    as<KorvaneAccelerometerHandle>(ch),
	    [](KorvaneAccelerometerHandle, void *ctx, const double a[3], double) { onAxes("acc", ctx, a); }, log);
}
void installAngularRate(KorvaneChannel *ch, EventLog *log) {
	KorvaneGyroscope_setOnAngularRateUpdateHandler(
	    as<KorvaneGyroscopeHandle>(ch),
	    [](KorvaneGyroscopeHandle, void *ctx, const double a[3], double) { onAxes("gyro", ctx, a); }, log);
}
void installField(KorvaneChannel *ch, EventLog *log) {
	KorvaneMagnetometer_setOnMagneticFieldChangeHandler(
	    as<KorvaneMagnetometerHandle>(ch),
	    [](KorvaneMagnetometerHandle, void *ctx, const double a[3], double) { onAxes("mag", ctx, a); }, log);
}

// 2.5 V at the pH board's input (raw 32760, little-endian): 0 V and pH 7.
const Bytes kPHReport = {0xF8, 0x7F};
// A type K input at 3 mV, and the board at 25 degrees.
const Bytes kThermocoupleReport = {0x30, 0x02, 0x0C, 0x80};
// The accelerometer's raw words 32768 + 6554, 32768, 32768 - 13107.
const Bytes kAccelerometerReport = {0x9A, 0x99, 0x00, 0x80, 0xCD, 0x4C};
// A data-rate interface kit's sample 4000 at sensor 0 against its
// reference (4.8889 V), and 2000 against the supply (0.4889).
const Bytes kVoltageModeReport = {0x00, 0xFF, 0x00, 0x10, 0xA0, 0xF0};
const Bytes kRatioModeReport = {0x10, 0xFF, 0x00, 0x10, 0xD0, 0x70};
// Enough samples for the board's first output at its default interval.
const std::vector<Bytes> kSpatialReports = {spatialReport(0), spatialReport(4), spatialReport(8)};

const ReadingCase kReadingCases[] = {
    {"pH board: the pH", 56, 8, {kPHReport}, KORVCHCLASS_PHSENSOR, 0, one<KorvanePHSensorHandle>(KorvanePHSensor_getPH),
        {7.0}, installPH, "ph 7.00000"},
    {"pH board: the electrode voltage", 56, 8, {kPHReport}, KORVCHCLASS_VOLTAGEINPUT, 0,
        one<KorvaneVoltageInputHandle>(KorvaneVoltageInput_getVoltage), {0.0}, installVoltage, "voltage 0.00000"},
    {"thermocouple board: the potential", 46, 64, {kThermocoupleReport}, KORVCHCLASS_VOLTAGEINPUT, 0,
        one<KorvaneVoltageInputHandle>(KorvaneVoltageInput_getVoltage), {0.003}, installVoltage, "voltage 0.00300"},
    {"thermocouple board: the ambient temperature", 46, 64, {kThermocoupleReport}, KORVCHCLASS_TEMPERATURESENSOR, 1,
        one<KorvaneTemperatureSensorHandle>(KorvaneTemperatureSensor_getTemperature), {25.0}, installTemperature,
        "temperature 25.00000"},
    {"interface kit: the touch input's value", 21, 8, {{0x80 | 64}}, KORVCHCLASS_CAPACITIVETOUCH, 0, touch(),
        {64 / 127.0, 1}, installTouch, "touch 0.50394"},
    {"interface kit: a sensor's ratio", 1, 8, {{0xFF, 0x00, 0x80, 0, 0, 0, 0}}, KORVCHCLASS_VOLTAGERATIOINPUT, 1,
        one<KorvaneVoltageRatioInputHandle>(KorvaneVoltageRatioInput_getVoltageRatio), {0.5001}, installRatio,
        "ratio 0.50010"},
    {"interface kit: a sensor's voltage", 12, 8, {kVoltageModeReport}, KORVCHCLASS_VOLTAGEINPUT, 0,
        one<KorvaneVoltageInputHandle>(KorvaneVoltageInput_getVoltage), {4.8889}, installVoltage, "voltage 4.88890"},
    {"interface kit: a ratio measured against the supply", 12, 8, {kRatioModeReport}, KORVCHCLASS_VOLTAGERATIOINPUT, 0,
        one<KorvaneVoltageRatioInputHandle>(KorvaneVoltageRatioInput_getVoltageRatio), {0.4889}, installRatio,
        "ratio 0.48890"},
    {"interface kit: a ratio is no voltage", 12, 8, {kRatioModeReport}, KORVCHCLASS_VOLTAGEINPUT, 0,
        one<KorvaneVoltageInputHandle>(KorvaneVoltageInput_getVoltage), {1e300}, installVoltage, ""},
    {"accelerometer: the last sample", 57, 64, {kAccelerometerReport}, KORVCHCLASS_ACCELEROMETER, 0,
        axes<KorvaneAccelerometerHandle>(KorvaneAccelerometer_getAcceleration, KorvaneAccelerometer_getTimestamp),
        {1.00006, 0, -1.99997, 1}, installAcceleration, "acc 1.00006 0.00000 -1.99997"},
    {"spatial board: the accelerometer", 34, 64, kSpatialReports, KORVCHCLASS_ACCELEROMETER, 0,
        axes<KorvaneAccelerometerHandle>(KorvaneAccelerometer_getAcceleration, KorvaneAccelerometer_getTimestamp),
        {1, -2, 0.5, 1}, installAcceleration, "acc 1.00000 -2.00000 0.50000"},
    {"spatial board: the gyroscope", 34, 64, kSpatialReports, KORVCHCLASS_GYROSCOPE, 0,
        axes<KorvaneGyroscopeHandle>(KorvaneGyroscope_getAngularRate, KorvaneGyroscope_getTimestamp), {70, 0, -35, 1},
        installAngularRate, "gyro 70.00000 0.00000 -35.00000"},
    {"spatial board: the compass", 34, 64, kSpatialReports, KORVCHCLASS_MAGNETOMETER, 0,
        axes<KorvaneMagnetometerHandle>(KorvaneMagnetometer_getMagneticField, KorvaneMagnetometer_getTimestamp),
        {0.9999, 0, -1.9998, 1}, installField, "mag 0.99990 0.00000 -1.99980"},
};

class StartingReadings : public StartingValues {
  protected:
	// One case on a board of its own, which goes again afterwards.
	void check(const ReadingCase &c, int serial) {
		outputLength_ = c.outputLength;
		const korvane_test::ScriptedId id = reportFirst(c.row, serial, c.reports);
		KorvaneChannel *ch = device_ != nullptr
		                         ? attachLater(c.cls, serial, c.index, [&](KorvaneChannel *h) { c.install(h, &log_); })
		                         : nullptr;
		if (ch != nullptr) {
			std::vector<double> got;
			EXPECT_EQ(c.get(ch, &got), c.initialEvent.empty() ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
			EXPECT_EQ(got.size(), c.expected.size());
			for (size_t i = 0; i < got.size() && i < c.expected.size(); i++) {
				EXPECT_NEAR(got[i], c.expected[i], 1e-9) << "value " << i;
			}
			if (!c.initialEvent.empty()) {
				EXPECT_TRUE(log_.waitFor(1)) << "no initial event";
			}
			if (log_.size() > 0) {
				EXPECT_EQ(log_.lines()[0], c.initialEvent);
			}
			close(ch);
		}
		channels_.clear();
		if (device_ != nullptr) {
			closeDevice(device_, 0);
			KorvaneRelease(&device_);
		}
		platform_->unplug(id);
		attached_ = 0;
		log_.clear();
	}
};

TEST_F(StartingReadings, ChannelsStartFromTheReadingsTheirDriverHolds) {
	int serial = 9200;
	for (const ReadingCase &c : kReadingCases) {
		SCOPED_TRACE(c.name);
		check(c, ++serial);
	}
}

} // namespace
