// The temperature boards attached over USB, through the C API on the
// scripted platform: the reference tables at the temperatures the ITS-90
// tables publish, the lookups at and beyond their ends, every model's
// report bytes turned into compensated temperatures and potentials, the
// limits a board's potential range cuts, and the out-of-range errors.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/object.h"
#include "device/thermocouple.h"
#include "device/usb_board.h"
#include "korvane22/temperaturesensor.h"
#include "korvane22/voltageinput.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

// --- Tables and lookups

struct ReferencePoint {
	// The types are numbered from 1, so 0 can stand for no type here and in the fixture below.
	int32_t type;
	double celsius;
	double millivolts; // as the published reference tables give it
};

// Every point is a whole degree, so the lookup has no fraction to interpolate and must give back
// the table entry itself.
TEST(ThermocoupleTables, MatchThePublishedReferenceValues) {
	const ReferencePoint points[] = {
	    {THERMOCOUPLE_TYPE_J, -210, -8.095},
	    {THERMOCOUPLE_TYPE_J, -100, -4.633},
	    {THERMOCOUPLE_TYPE_J, 0, 0.000},
	    {THERMOCOUPLE_TYPE_J, 100, 5.269},
	    {THERMOCOUPLE_TYPE_J, 500, 27.393},
	    {THERMOCOUPLE_TYPE_J, 750, 42.281},
	    {THERMOCOUPLE_TYPE_J, 760, 42.919},
	    {THERMOCOUPLE_TYPE_J, 1000, 57.953},
	    {THERMOCOUPLE_TYPE_K, -270, -6.458},
	    {THERMOCOUPLE_TYPE_K, -200, -5.891},
	    {THERMOCOUPLE_TYPE_K, -100, -3.554},
	    {THERMOCOUPLE_TYPE_K, 25, 1.000},
	    {THERMOCOUPLE_TYPE_K, 100, 4.096},
	    {THERMOCOUPLE_TYPE_K, 500, 20.644},
	    {THERMOCOUPLE_TYPE_K, 1000, 41.276},
	    {THERMOCOUPLE_TYPE_K, 1250, 50.644},
	    {THERMOCOUPLE_TYPE_E, -270, -9.835},
	    {THERMOCOUPLE_TYPE_E, -200, -8.825},
	    {THERMOCOUPLE_TYPE_E, -100, -5.237},
	    {THERMOCOUPLE_TYPE_E, 100, 6.319},
	    {THERMOCOUPLE_TYPE_E, 500, 37.005},
	    {THERMOCOUPLE_TYPE_E, 900, 68.787},
	    {THERMOCOUPLE_TYPE_T, -270, -6.258},
	    {THERMOCOUPLE_TYPE_T, -200, -5.603},
	    {THERMOCOUPLE_TYPE_T, -100, -3.379},
	    {THERMOCOUPLE_TYPE_T, 100, 4.279},
	    {THERMOCOUPLE_TYPE_T, 200, 9.288},
	    {THERMOCOUPLE_TYPE_T, 350, 17.819},
	};
	for (const ReferencePoint &p : points) {
		SCOPED_TRACE(testing::Message() << "type " << p.type << " at " << p.celsius);
		// The lookup answers in volts and the points are in millivolts, hence the factor of 1e3.
		// The tolerance only absorbs floating-point rounding and is far below the tables' step of
		// 0.001 mV.
		EXPECT_NEAR(lookup_voltage(p.type, p.celsius) * 1e3, p.millivolts, 1e-9);
	}
	// The last degree of each table, which has no successor for a lookup.
	EXPECT_EQ(thermocouple_table_j_type[KORVANE_THERMOCOUPLE_J_ENTRIES - 1], 69.553);
	// The arrays are read directly and hold millivolts, so no scaling is needed and the comparison
	// can be exact.
	EXPECT_EQ(thermocouple_table_k_type[KORVANE_THERMOCOUPLE_K_ENTRIES - 1], 54.886);
	EXPECT_EQ(thermocouple_table_e_type[KORVANE_THERMOCOUPLE_E_ENTRIES - 1], 76.373);
	EXPECT_EQ(thermocouple_table_t_type[KORVANE_THERMOCOUPLE_T_ENTRIES - 1], 20.872);
}

TEST(ThermocoupleTables, LookupsAtAndBeyondTheTableEnds) {
	// An expected value of 1e300 stands for unknown, the marker the lookups return when they have
	// no answer.
	struct Case {
		const char *name;
		double got;
		double expected;
	};
	// Three results come from interpolation. At -0.5 C the fraction is applied to the step from 0
	// to 1 C, 0.039 mV, giving -0.0195 mV. At 1371.5 C the result lies halfway between 54.852 and
	// 54.886 mV. For 4.000 mV the entry at 97 C is 3.972 and the next is 0.041 higher, giving 97 +
	// 0.028 / 0.041. A missing type differs by direction: the voltage lookup gives 0, the
	// temperature lookup 1e300.
	const Case cases[] = {
	    {"voltage at the last degree has no successor", lookup_voltage(THERMOCOUPLE_TYPE_K, 1372), 1e300},
	    {"voltage half a degree below it interpolates", lookup_voltage(THERMOCOUPLE_TYPE_K, 1371.5), 0.054869},
	    {"voltage below the first degree", lookup_voltage(THERMOCOUPLE_TYPE_K, -271), 1e300},
	    {"a negative fraction extends with the slope above", lookup_voltage(THERMOCOUPLE_TYPE_K, -0.5), -0.0000195},
	    {"voltage of no type", lookup_voltage(0, 25), 0.0},
	    {"voltage of a value past the types", lookup_voltage(5, 25), 0.0},
	    {"voltage of a temperature that is not a number", lookup_voltage(THERMOCOUPLE_TYPE_K, 0.0 / 0.0), 1e300},
	    {"temperature below the first value", lookup_temperature(THERMOCOUPLE_TYPE_T, -0.006259), 1e300},
	    {"temperature at the first value", lookup_temperature(THERMOCOUPLE_TYPE_T, -0.006258), -270},
	    {"temperature at the last value", lookup_temperature(THERMOCOUPLE_TYPE_T, 0.020872), 1e300},
	    {"temperature of no type", lookup_temperature(0, 0.001), 1e300},
	    {"temperature interpolates", lookup_temperature(THERMOCOUPLE_TYPE_K, 0.004), 97 + 0.028 / 0.041},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The marker is not a measurement, so it has to match exactly; only real results get a
		// tolerance.
		if (c.expected == 1e300)
			EXPECT_EQ(c.got, 1e300);
		else
			EXPECT_NEAR(c.got, c.expected, 1e-9);
	}
}

// --- The boards

// A channel's name in the log: "t0".. for temperature channels, "v0".. for
// voltage inputs.
struct Tag {
	// Points at the fixture's log, which the tag does not own.
	EventLog *log;
	std::string name;
};

// Six significant digits decide the text the tests compare: 97.682926... is logged as "97.6829".
void onTemperature(KorvaneTemperatureSensorHandle, void *ctx, double t) {
	auto *tag = static_cast<Tag *>(ctx);
	tag->log->addf("%s %.6g", tag->name.c_str(), t);
}
void onVoltage(KorvaneVoltageInputHandle, void *ctx, double v) {
	auto *tag = static_cast<Tag *>(ctx);
	tag->log->addf("%s %.6g", tag->name.c_str(), v);
}
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	auto *tag = static_cast<Tag *>(ctx);
	tag->log->addf("%s error %d %s", tag->name.c_str(), static_cast<int>(code), text);
}

// The handlers get pointers into tags_, and through them reach log_. The base TearDown closes the
// channels before any member is destroyed, so those pointers stay valid for as long as a handler
// can run.
class ThermocoupleBoard : public usb_board::UsbBoardTest {
  protected:
	// Plugs the row and opens every channel of it (temps temperature
	// channels, the last the ambient one, and volts voltage inputs), each
	// sending every due value at the report period; types[k] (0: none) is
	// set on thermocouple input k.
	korvane_test::ScriptedId openBoard(uint32_t row, int serial, int temps, int volts, const std::vector<int> &types) {
		// The board has to be plugged first, because open() waits for a channel to attach and
		// records a failure if none does.
		const korvane_test::ScriptedId id = plug(row, serial);
		for (int i = 0; i < temps; i++) {
			// The nullptr picks the overload that installs no handlers, so events raised before
			// the handlers are set further down do not reach the log.
			KorvaneChannel *ch = open(KORVCHCLASS_TEMPERATURESENSOR, serial, i, nullptr);
			EXPECT_NE(ch, nullptr);
			// A function that returns a value cannot use ASSERT, so a failed open returns early
			// and the callers check the number of channels themselves.
			if (ch == nullptr)
				return id;
			auto *t = reinterpret_cast<KorvaneTemperatureSensorHandle>(ch);
			// tags_ is a deque because push_back leaves its existing elements in place. A vector
			// could move them and leave earlier handlers with dangling pointers.
			tags_.push_back({&log_, "t" + std::to_string(i)});
			EXPECT_EQ(KorvaneTemperatureSensor_setDataInterval(t, 32), EKORVANE_OK);
			EXPECT_EQ(KorvaneTemperatureSensor_setTemperatureChangeTrigger(t, 0), EKORVANE_OK);
			// The list may be shorter than the number of channels. With {K} and two channels,
			// input 0 gets type K and the ambient channel 1 gets none.
			if (i < static_cast<int>(types.size()) && types[i] != 0) {
				EXPECT_EQ(
				    KorvaneTemperatureSensor_setThermocoupleType(t, static_cast<Korvane_ThermocoupleType>(types[i])),
				    EKORVANE_OK);
			}
			EXPECT_EQ(
			    KorvaneTemperatureSensor_setOnTemperatureChangeHandler(t, onTemperature, &tags_.back()), EKORVANE_OK);
			EXPECT_EQ(
			    Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(ch), onError, &tags_.back()), EKORVANE_OK);
			temps_.push_back(t);
		}
		for (int i = 0; i < volts; i++) {
			KorvaneChannel *ch = open(KORVCHCLASS_VOLTAGEINPUT, serial, i, nullptr);
			EXPECT_NE(ch, nullptr);
			if (ch == nullptr)
				return id;
			auto *v = reinterpret_cast<KorvaneVoltageInputHandle>(ch);
			tags_.push_back({&log_, "v" + std::to_string(i)});
			EXPECT_EQ(KorvaneVoltageInput_setDataInterval(v, 32), EKORVANE_OK);
			EXPECT_EQ(KorvaneVoltageInput_setVoltageChangeTrigger(v, 0), EKORVANE_OK);
			EXPECT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(v, onVoltage, &tags_.back()), EKORVANE_OK);
			EXPECT_EQ(
			    Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(ch), onError, &tags_.back()), EKORVANE_OK);
		}
		return id;
	}
	// The channels are closed while the board is still plugged in. channels_ is then emptied so
	// that TearDown does not close them again, and temps_ with it because it holds the same
	// channels under another type.
	void closeAll(korvane_test::ScriptedId id) {
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		temps_.clear();
		platform_->unplug(id);
	}
	// Sorting makes the comparison independent of the order in which different channels report.
	std::vector<std::string> sortedLines() {
		std::vector<std::string> lines = log_.lines();
		std::sort(lines.begin(), lines.end());
		return lines;
	}

	std::deque<Tag> tags_;
	// Indexed like the board's temperature channels, so the ambient one is last. The channels are
	// owned through channels_, not here.
	std::vector<KorvaneTemperatureSensorHandle> temps_;
};

struct BoardCase {
	const char *name;
	uint32_t row;
	// temps includes the ambient channel, so a board with one thermocouple input has 2.
	int temps, volts;
	std::vector<int> types;
	Bytes report;
	std::vector<std::string> events; // sorted
};

constexpr int J = THERMOCOUPLE_TYPE_J, K = THERMOCOUPLE_TYPE_K, T = THERMOCOUPLE_TYPE_T;

// A thermocouple potential is relative to the ambient end, so the ambient's own potential is added
// before the lookup. In the first case 25 C is 1.000 mV for type K; with the measured 3 mV that
// makes 4.000 mV, which is 97.6829 C.
TEST_F(ThermocoupleBoard, ReportsOfEveryModelGiveTemperaturesPotentialsAndErrors) {
	// Word layouts differ by row. Row 46 sends the high byte first with 128 counts per degree:
	// 0x0C80 is 3200, or 25 C, and 0xD000 is -12288, or -96 C. Row 44 sends the low byte first
	// with 64 counts per degree: 0x0640 is 1600, or 25 C, and 0x7F00 gets its top bit back as
	// 0xFF00, which is -256, or -4 C. Row 37 counts 0.02 K: 0x3A9B is 15003, or 300.06 K.
	const BoardCase cases[] = {
	    {"QZ531 v4, type K at 25 C: 3 mV is 97.6829 C", 46, 2, 1, {K}, {0x30, 0x02, 0x0C, 0x80},
	        {"t0 97.6829", "t1 25", "v0 0.003"}},
	    {"QZ525 infrared: 300.06 K", 37, 2, 0, {}, {0x9B, 0x3A, 0x9B, 0x3A}, {"t0 26.91", "t1 26.91"}},
	    {"QZ531 v1: the board's own temperature", 43, 2, 0, {}, {0x64, 0x00, 0x19}, {"t0 100", "t1 25"}},
	    {"QZ531 v1: a negative temperature", 43, 2, 0, {}, {0x9C, 0xFF, 0x19}, {"t0 -100", "t1 25"}},
	    {"QZ531 v2, type K", 44, 2, 1, {K}, {0xF4, 0xDA, 0x40, 0x06}, {"t0 73.585", "t1 25", "v0 0.002"}},
	    {"QZ531 v2: the ambient word's sign repair", 44, 2, 1, {K}, {0xF4, 0xDA, 0x00, 0x7F},
	        {"t0 45.634", "t1 -4", "v0 0.002"}},
	    {"QZ531 v3, type J", 45, 2, 1, {J}, {0xA1, 0xD3, 0x2D, 0x63}, {"t0 44.1509", "t1 25", "v0 0.001"}},
	    {"QZ528: four inputs of two types", 41, 5, 4, {K, T, K, K},
	        {0x30, 0x02, 0x30, 0x02, 0x2A, 0x00, 0x30, 0x02, 0x0C, 0x80},
	        {"t0 97.6829", "t1 93.8478", "t2 41.6585", "t3 97.6829", "t4 25", "v0 0.003", "v1 0.003", "v2 0.00068",
	            "v3 0.003"}},
	    {"an ambient over its maximum leaves the inputs without temperature", 46, 2, 1, {K}, {0x30, 0x02, 0x64, 0x00},
	        {"t0 error 4103 Temperature cannot be calculated because the ambient temperature is unknown.",
	            "t1 error 4103 Ambient sensor reported a temperature of 200.0000C which is over the maximum of "
	            "150.0000C.",
	            "v0 0.003"}},
	    {"an ambient below its minimum", 46, 2, 1, {K}, {0x30, 0x02, 0xD0, 0x00},
	        {"t0 error 4103 Temperature cannot be calculated because the ambient temperature is unknown.",
	            "t1 error 4103 Ambient sensor reported a temperature of -96.0000C which is below the minimum of "
	            "-55.0000C.",
	            "v0 0.003"}},
	    {"a potential above the board's range", 46, 2, 1, {K}, {0xFF, 0xFF, 0x0C, 0x80},
	        {"t0 error 4103 Input reported an undefined temperature. Probably there is no thermocouple plugged in.",
	            "t1 25",
	            "v0 error 4103 Input reported a potential of 83.4500mV which is above the maximum of 77.4100mV."}},
	    {"a temperature above the type's range", 46, 2, 1, {K}, {0xAC, 0x19, 0x0C, 0x80},
	        {"t0 error 4103 Input reported a temperature of 1288.2857C which is above the maximum of 1250.0000C.",
	            "t1 25", "v0 0.051"}},
	    {"a temperature below the type's range", 46, 2, 1, {J}, {0x1E, 0x00, 0x0C, 0x80},
	        {"t0 error 4103 Input reported a temperature of -55.6522C which is below the minimum of 0.0000C.", "t1 25",
	            "v0 -0.00397"}},
	};
	int serial = 8100;
	for (const BoardCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case takes a new serial number, so its channels can only match the board plugged
		// for it.
		const korvane_test::ScriptedId id = openBoard(c.row, ++serial, c.temps, c.volts, c.types);
		ASSERT_EQ(channels_.size(), static_cast<size_t>(c.temps + c.volts));
		// Whatever opening the channels logged is dropped, so only the events of the one report
		// are compared.
		log_.clear();
		push(id, {c.report});
		// push() returns once the driver has handled the report, but the handlers may still be
		// running, hence the wait for the expected number of lines.
		ASSERT_TRUE(log_.waitFor(c.events.size()));
		EXPECT_EQ(sortedLines(), c.events);
		// Closing comes before the second clear, so a late event of this board does not end up in
		// the next case's log.
		closeAll(id);
		log_.clear();
	}
}

// The board's potential range cuts the usable range of a type at the
// ambient temperature: the limits the driver holds (and a channel that
// attaches starts with).
TEST_F(ThermocoupleBoard, ThePotentialRangeCutsTheLimitsAtTheAmbientTemperature) {
	struct Case {
		int type;
		double min, max;
	};
	const Case cases[] = {
	    {THERMOCOUPLE_TYPE_E, -100, 710}, {THERMOCOUPLE_TYPE_J, 0, 750}, {THERMOCOUPLE_TYPE_K, -200, 1250}};
	const korvane_test::ScriptedId id = openBoard(44, 8201, 2, 1, {});
	ASSERT_EQ(temps_.size(), 2u);
	// An ambient of 25 C.
	push(id, {{0x00, 0x80, 0x40, 0x06}});
	// The limits depend on the ambient temperature, so they are read only after it is known.
	ASSERT_TRUE(log_.waitForLine("t1 25"));
	// This reference is given back by KorvaneRelease at the end of the test.
	KorvaneDevice *device = platform_->device(id);
	ASSERT_NE(device, nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		// No report follows the change of type: the driver has to work out the new limits at once
		// from the ambient it already holds.
		ASSERT_EQ(
		    KorvaneTemperatureSensor_setThermocoupleType(temps_[0], static_cast<Korvane_ThermocoupleType>(c.type)),
		    EKORVANE_OK);
		EXPECT_EQ(device->reading(device, KORVANE_READING_MINTEMPERATURE, 0), c.min);
		EXPECT_EQ(device->reading(device, KORVANE_READING_MAXTEMPERATURE, 0), c.max);
	}
	// A colder board measures less of the high end: at -40 C type E reaches
	// 650 C; a report at 25 C raises the limit again.
	ASSERT_EQ(KorvaneTemperatureSensor_setThermocoupleType(temps_[0], THERMOCOUPLE_TYPE_E), EKORVANE_OK);
	// The ambient word is 0xF600, which is -2560 as a signed value, or -40 C at 64 counts per
	// degree.
	push(id, {{0x00, 0x80, 0x00, 0xF6}});
	// Can be read without waiting for an event, since push() returns only after the driver has
	// handled the report.
	EXPECT_EQ(device->reading(device, KORVANE_READING_MAXTEMPERATURE, 0), 650);
	push(id, {{0x00, 0x80, 0x40, 0x06}});
	EXPECT_EQ(device->reading(device, KORVANE_READING_MAXTEMPERATURE, 0), 710);
	KorvaneRelease(&device);
}

// Closing a thermocouple input forgets its type, so the board reports no
// temperature for it until a type is set again; the ambient channel keeps
// its fixed limits.
TEST_F(ThermocoupleBoard, ClosingAnInputForgetsItsType) {
	const korvane_test::ScriptedId id = openBoard(46, 8601, 2, 0, {K});
	ASSERT_EQ(temps_.size(), 2u);
	KorvaneDevice *device = platform_->device(id);
	ASSERT_NE(device, nullptr);
	// Holds before any report has arrived, so setting the type alone is enough to give the input
	// its limits.
	EXPECT_EQ(device->reading(device, KORVANE_READING_MAXTEMPERATURE, 0), 1250);
	// temps_[0] still names the closed channel, so from here on the test looks at input 0 only
	// through the device.
	korvane_test::closeChannel(&channels_[0]);
	EXPECT_EQ(device->reading(device, KORVANE_READING_MAXTEMPERATURE, 0), 1e300);
	EXPECT_EQ(device->reading(device, KORVANE_READING_MINTEMPERATURE, 0), 1e300);
	EXPECT_EQ(device->reading(device, KORVANE_READING_MAXTEMPERATURE, 1), 150);
	log_.clear();
	push(id, {{0x30, 0x02, 0x0C, 0x80}});
	// The ambient event shows that the report was processed. With type K the same bytes would have
	// given 97.6829 C on input 0, so the unknown reading below comes from the missing type.
	ASSERT_TRUE(log_.waitForLine("t1 25"));
	EXPECT_EQ(device->reading(device, KORVANE_READING_TEMPERATURE, 0), 1e300);
	KorvaneRelease(&device);
}

TEST_F(ThermocoupleBoard, DataIntervalIsRoundedUpToTheReportPeriod) {
	openBoard(46, 8301, 2, 1, {K});
	ASSERT_EQ(temps_.size(), 2u);
	// Two report periods of 32 ms are the shortest multiple that covers 50 ms, hence 64.
	EXPECT_EQ(KorvaneTemperatureSensor_setDataInterval(temps_[0], 50), EKORVANE_OK);
	uint32_t interval = 0;
	EXPECT_EQ(KorvaneTemperatureSensor_getDataInterval(temps_[0], &interval), EKORVANE_OK);
	EXPECT_EQ(interval, 64u);
}

// A due value that moved less than the trigger stays due; the first one
// after a data interval change goes out whatever the trigger.
TEST_F(ThermocoupleBoard, ChangeTriggerAndIntervalPaceTheAmbientChannel) {
	const korvane_test::ScriptedId id = openBoard(46, 8401, 2, 0, {K});
	ASSERT_EQ(temps_.size(), 2u);
	ASSERT_EQ(KorvaneTemperatureSensor_setTemperatureChangeTrigger(temps_[1], 1.0), EKORVANE_OK);
	// 64 ms is two report periods, so after a value is sent the next report is not due and the one
	// after it is.
	ASSERT_EQ(KorvaneTemperatureSensor_setDataInterval(temps_[1], 64), EKORVANE_OK);
	log_.clear();
	// Builds a row 46 report with a constant 3 mV on the input and the ambient at 128 counts per
	// degree, high byte first: 3264 is 25.5 C. The step from 25 to 26 C equals the trigger exactly
	// and is still sent.
	auto ambient = [](int raw) { return Bytes{0x30, 0x02, static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw)}; };
	// 25 C, then 25.5 (not due), 25.5 (due, below the trigger), 26 (sent),
	// 30 (not due), 30 (sent).
	push(id, {ambient(3200), ambient(3264), ambient(3264), ambient(3328), ambient(3840), ambient(3840)});
	// Input 0 has a trigger of 0 and logs too, so only lines that start with "t1 " are counted.
	ASSERT_TRUE(korvane_test::eventually([&] {
		size_t n = 0;
		for (const std::string &l : log_.lines())
			n += l.rfind("t1 ", 0) == 0;
		return n >= 3;
	}));
	// Kept in arrival order rather than sorted, because the sequence is what is being tested.
	std::vector<std::string> ambientLines;
	for (const std::string &l : log_.lines())
		if (l.rfind("t1 ", 0) == 0)
			ambientLines.push_back(l);
	EXPECT_EQ(ambientLines, (std::vector<std::string>{"t1 25", "t1 26", "t1 30"}));
}

// A report shorter than the model's layout is dropped; the board keeps
// working.
TEST_F(ThermocoupleBoard, AShortReportIsDropped) {
	const korvane_test::ScriptedId id = openBoard(41, 8501, 5, 0, {K, K, K, K});
	ASSERT_EQ(temps_.size(), 5u);
	log_.clear();
	// Row 41 needs ten bytes, four input words and the ambient word. The first report has only
	// two, enough for input 0 alone.
	push(id, {{0x30, 0x02}, {0x30, 0x02, 0x30, 0x02, 0x30, 0x02, 0x30, 0x02, 0x0C, 0x80}});
	// Five lines are one full report. Had the short one been used for input 0, an extra t0 line
	// would break the comparison.
	ASSERT_TRUE(log_.waitFor(5));
	EXPECT_EQ(
	    sortedLines(), (std::vector<std::string>{"t0 97.6829", "t1 97.6829", "t2 97.6829", "t3 97.6829", "t4 25"}));
}

} // namespace
