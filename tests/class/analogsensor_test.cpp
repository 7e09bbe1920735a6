// Analog sensor conversions: values worked out by hand from each type's
// formula and rounding, the excluded bounds of the ranges, the unknown
// reading, readings that leave a formula without a finite value, and units.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "class/analogsensor.h"
#include "korvane22.h"

namespace {

// Tests the conversion of raw sensor readings into physical values, their range answers and their
// units, all through plain functions that need no channel. Each VCase row is one reading: the test
// converts it, compares the result, then hands that converted value, not the reading, to the range
// function. The voltage and the voltage ratio tables share this struct, so the type is a plain int
// that is cast to the right enum, which also lets unlisted numbers be tried. Further tests cover
// the unknown reading, the unit table and units received in a packet.
struct VCase {
	int type;
	double reading;
	double value; // NAN: not finite, only the range answer is checked
	int inRange;
	Korvane_Unit unit;
};

// Covers rounding, excluded bounds and results that are not finite. A range answer of 1 means
// inside, and a value lying exactly on a bound counts as outside.
TEST(AnalogSensor, VoltageTypes) {
	const VCase cases[] = {
	    {SENSOR_TYPE_QZ561, 1.5, 25, 1, KORVUNIT_DEGREE_CELCIUS},
	    {SENSOR_TYPE_QZ561, 3.5, 125, 0, KORVUNIT_DEGREE_CELCIUS}, // upper bound excluded
	    {SENSOR_TYPE_QZ574, 5, 1000, 0, KORVUNIT_LUX},
	    {SENSOR_TYPE_QZ631, 0, -50, 0, KORVUNIT_AMPERE}, // lower bound excluded
	    {SENSOR_TYPE_QZ631, 2.5, 0, 1, KORVUNIT_AMPERE}, {SENSOR_TYPE_QZ577_PH, 2.5, 7.011, 1, KORVUNIT_PH},
	    {SENSOR_TYPE_QZ577_ORP, 1.463, 1, 1, KORVUNIT_VOLT},       // (2.5 - 1.463) / 1.037
	    {SENSOR_TYPE_QZ608, 1.23456, 2.4691, 1, KORVUNIT_AMPERE},  // 2.46912 to 4 places
	    {SENSOR_TYPE_QZ611, 0.0123456, 0.247, 1, KORVUNIT_AMPERE}, // 0.246912 to 3 places
	    {SENSOR_TYPE_QZ619, 0.00123, 1.8, 1, KORVUNIT_WATT},       // 1.845 to 1 place
	    {SENSOR_TYPE_QZ612, 1e20, 5e21, 0, KORVUNIT_VOLT},         // too large to round: kept
	    {SENSOR_TYPE_VOLTAGE, 1.23456789, 1.23456789, 1, KORVUNIT_VOLT},
	    {12345, 1.23456789, 1.23456789, 1, KORVUNIT_VOLT}, // unlisted: unchanged
	    {SENSOR_TYPE_QZ580, 0, NAN, 0, KORVUNIT_DECIBEL},  // ln(0)
	    {SENSOR_TYPE_QZ580, -1, NAN, 0, KORVUNIT_DECIBEL}, // ln of a negative number
	};
	for (const VCase &c : cases) {
		SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.reading);
		const auto t = static_cast<Korvane_VoltageSensorType>(c.type);
		const double v = KorvaneAnalogSensor_getVoltageSensorValue(c.reading, t);
		// NAN equals nothing, itself included, so these rows skip the comparison and rely on the
		// range answer being 0.
		if (!isnan(c.value)) {
			EXPECT_DOUBLE_EQ(v, c.value);
		}
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageSensorValueInRange(v, t), c.inRange);
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageSensorUnit(t).unit, c.unit);
	}
	// QZ590 at 2.5 V: exp(11.35595) is about 85331 lux, above 70000.
	const double lux = KorvaneAnalogSensor_getVoltageSensorValue(2.5, SENSOR_TYPE_QZ590);
	// Only compared with the upper limit, since the exponential makes an exact expected value
	// awkward to work out by hand.
	EXPECT_GT(lux, 70000);
	EXPECT_EQ(KorvaneAnalogSensor_getVoltageSensorValueInRange(lux, SENSOR_TYPE_QZ590), 0);
}

TEST(AnalogSensor, VoltageRatioTypes) {
	// The two boolean types switch in opposite directions: QZ549 gives 1 at 0.39 and 0 at 0.4,
	// while QZ576 gives 0 at 0.5 and 1 at 0.51. The three QZ555 rows lie on a falling line, 100 at
	// 0.4, 0 at 0.5 and -100 at 0.6, of which only the first is in range.
	const VCase cases[] = {
	    {SENSOR_TYPE_QZ549, 0.4, 0, 1, KORVUNIT_BOOLEAN},
	    {SENSOR_TYPE_QZ549, 0.39, 1, 1, KORVUNIT_BOOLEAN},
	    {SENSOR_TYPE_QZ576, 0.5, 0, 1, KORVUNIT_BOOLEAN},
	    {SENSOR_TYPE_QZ576, 0.51, 1, 1, KORVUNIT_BOOLEAN},
	    {SENSOR_TYPE_QZ548_SHARP_2D120X, 0.1, 23.33, 1, KORVUNIT_CENTIMETER},
	    {SENSOR_TYPE_QZ548_SHARP_2D120X, 0.5, 4.25, 1, KORVUNIT_CENTIMETER},
	    {SENSOR_TYPE_QZ548_SHARP_2D120X, 0.011, NAN, 0, KORVUNIT_CENTIMETER}, // the pole
	    {SENSOR_TYPE_QZ625, 0.011, NAN, 0, KORVUNIT_CENTIMETER},
	    {SENSOR_TYPE_QZ627, 0.01692, NAN, 0, KORVUNIT_CENTIMETER},
	    {SENSOR_TYPE_QZ555, 0.4, 100, 1, KORVUNIT_GAUSS},
	    {SENSOR_TYPE_QZ555, 0.6, -100, 0, KORVUNIT_GAUSS},
	    {SENSOR_TYPE_QZ555, 0.5, 0, 0, KORVUNIT_GAUSS},              // lower bound 0 excluded
	    {SENSOR_TYPE_QZ551, 0.75, 0.5, 1, KORVUNIT_NONE},            // no range
	    {SENSOR_TYPE_QZ560, 1.0, 1, 0, KORVUNIT_NONE},               // same formula, with a range
	    {SENSOR_TYPE_QZ575, 0.01176, 15.24, 0, KORVUNIT_CENTIMETER}, // 15.24096 rounds to the bound
	    {SENSOR_TYPE_QZ552, 0.123456789, 0.123456789, 1, KORVUNIT_NONE},
	    {SENSOR_TYPE_VOLTAGERATIO, 0.123456789, 0.123456789, 1, KORVUNIT_NONE},
	    {4242, 0.123456789, 0.123456789, 1, KORVUNIT_NONE},
	};
	for (const VCase &c : cases) {
		SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.reading);
		const auto t = static_cast<Korvane_VoltageRatioSensorType>(c.type);
		const double v = KorvaneAnalogSensor_getVoltageRatioSensorValue(c.reading, t);
		// At a pole the divisor is zero or nearly so, and the quotient has no value worth
		// comparing; the range function must still answer 0.
		if (!isnan(c.value)) {
			EXPECT_DOUBLE_EQ(v, c.value);
		}
		// The range is tested on the rounded value, so 15.24 for QZ575 sits on its bound and is
		// refused.
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageRatioSensorValueInRange(v, t), c.inRange);
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageRatioSensorUnit(t).unit, c.unit);
	}
}

TEST(AnalogSensor, UnknownReadingPassesThroughAndIsNeverInRange) {
	// Type 12345 is unlisted and has no range, so an ordinary reading is in range for it, as the
	// voltage table shows. The unknown reading 1e300 must be refused even there.
	for (int t : {0, 5610, 5800, 12345}) {
		const auto vt = static_cast<Korvane_VoltageSensorType>(t);
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageSensorValue(1e300, vt), 1e300);
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageSensorValueInRange(1e300, vt), 0);
	}
	for (int t : {0, 5481, 5490, 5520}) {
		const auto rt = static_cast<Korvane_VoltageRatioSensorType>(t);
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageRatioSensorValue(1e300, rt), 1e300);
		EXPECT_EQ(KorvaneAnalogSensor_getVoltageRatioSensorValueInRange(1e300, rt), 0);
	}
}

TEST(AnalogSensor, UnitsTable) {
	// Listed in the order of the unit values, one name for each unit. A unit added to the table
	// needs its name added here, because the loop runs to KORVANE_UNIT_COUNT.
	const char *names[] = {"none", "boolean", "percent", "decibel", "millimeter", "centimeter", "meter", "gram",
	    "kilogram", "milliampere", "ampere", "kilopascal", "volt", "degree Celsius", "lux", "gauss", "pH", "watt"};
	for (int i = 0; i < KORVANE_UNIT_COUNT; i++) {
		EXPECT_EQ(Korvane_Units[i].unit, i);
		EXPECT_STREQ(Korvane_Units[i].name, names[i]);
	}
	// The literal is split because a hex escape takes in every hex digit that follows, and C is
	// one. The two bytes are the UTF-8 form of the degree sign.
	EXPECT_STREQ(Korvane_Units[KORVUNIT_DEGREE_CELCIUS].symbol, "\xC2\xB0"
	                                                            "C");
	const Korvane_UnitInfo ph = KorvaneAnalogSensor_getVoltageSensorUnit(SENSOR_TYPE_QZ577_PH);
	EXPECT_STREQ(ph.name, "pH");
	EXPECT_STREQ(ph.symbol, "");
	const Korvane_UnitInfo v = KorvaneAnalogSensor_getVoltageSensorUnit(static_cast<Korvane_VoltageSensorType>(12345));
	EXPECT_STREQ(v.name, "volt");
	EXPECT_STREQ(v.symbol, "V");
	const Korvane_UnitInfo none =
	    KorvaneAnalogSensor_getVoltageRatioSensorUnit(static_cast<Korvane_VoltageRatioSensorType>(12345));
	EXPECT_STREQ(none.name, "none");
	EXPECT_STREQ(none.symbol, "");
}

// A unit number from a peer is accepted from 0 to 17, the indexes of the table; 18 and -1 are the
// nearest values outside.
TEST(AnalogSensor, UnitFromAPeerIsCheckedAgainstTheTable) {
	struct Case {
		const char *fmt;
		int unit;
		int res;
	} cases[] = {
	    {"UnitInfo.unit=%d,UnitInfo.name=%s,UnitInfo.symbol=%s", KORVUNIT_WATT, 0},
	    {"UnitInfo.unit=%d,UnitInfo.name=%s,UnitInfo.symbol=%s", 0, 0},
	    {"UnitInfo.unit=%d,UnitInfo.name=%s,UnitInfo.symbol=%s", 18, EKORVANE_INVALIDPACKET},
	    {"UnitInfo.unit=%d,UnitInfo.name=%s,UnitInfo.symbol=%s", -1, EKORVANE_INVALIDPACKET},
	    {"UnitInfo.unit=%d,UnitInfo.name=%s", KORVUNIT_WATT, EKORVANE_INVALIDPACKET},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.unit);
		BridgePacket *bp = nullptr;
		// The format without a symbol leaves the last argument unused, so that packet lacks a
		// field and must be refused.
		ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATUS, c.fmt, c.unit, "peer name", "peer symbol"), 0);
		// Preset text that shows whether a refused packet changed the caller's struct.
		Korvane_UnitInfo info = {KORVUNIT_METER, "untouched", "u"};
		EXPECT_EQ(readCheckedUnitInfo(bp, &info), c.res);
		// Destroyed before the checks below, so the name read there cannot be text owned by the
		// packet.
		destroyBridgePacket(&bp);
		if (c.res == 0) {
			EXPECT_EQ(info.unit, c.unit);
			// EXPECT_EQ on two char pointers compares addresses, not characters: the name must be
			// the table's own string, although the packet carried "peer name".
			EXPECT_EQ(info.name, Korvane_Units[c.unit].name) << "the table's own text";
		} else {
			EXPECT_STREQ(info.name, "untouched");
		}
	}
}

} // namespace
