// Analog sensor conversions and the units table.
//
// Each formula is evaluated in double precision in the order it is written
// (this file is built without floating-point contraction); a division by a
// constant stays a division.  Rounding is half away from zero
// (round_double), which leaves a non-finite or out-of-range value as it is:
// such a value always falls outside the type's valid range.

#include "class/analogsensor.h"

#include <math.h>
#include <stddef.h>

#include "bridge/bridgepacket.h"
#include "core/errors.h"

namespace {

// Marks an unknown reading or value. It is compared with ==, so only this exact double counts:
// once a formula or a rounding has changed it, it is an ordinary large number.
constexpr double kUnknown = 1e300;
// Stands in the decimals column and is tested in convert() before round_double is called, so it
// never reaches the rounding as a digit count.
constexpr int kNoRounding = -1;

// One sensor type's formula, rounding, valid range and unit. The tables fill it by position, so a
// field added or moved here has to be added or moved in every row as well. The formulas capture
// nothing, which is what lets the lambdas convert to a plain function pointer.
struct SensorRow {
	int type;
	double (*convert)(double x);
	int decimals;  // kNoRounding: the result as computed
	// When false, inRange() never looks at lower and upper; such rows carry 0, 0 as filler.
	bool hasRange; // false: always in range
	double lower;  // both bounds excluded
	double upper;
	// Also the index into Korvane_Units when a unit getter answers for this type.
	Korvane_Unit unit;
};

// The formula of rows that pass the reading through. convert() calls the pointer without a null
// check, so a row needs a function even when there is nothing to compute.
double same(double x) { return x; }

// x is a voltage here, and every row both rounds and has a range. For example, QZ561 at 2.5 V
// gives 2.5 / 0.02 - 50 = 75, inside -40 to 125; at 3.5 V it gives 125, which is the excluded
// bound and so out of range. QZ580 at 0 V takes the logarithm of 0, and the resulting minus
// infinity fails the lower bound of 50, so the formula needs no guard of its own.
const SensorRow kVoltageRows[] = {
    {SENSOR_TYPE_QZ561, [](double V) { return V / 0.02 - 50; }, 3, true, -40, 125, KORVUNIT_DEGREE_CELCIUS},
    {SENSOR_TYPE_QZ564, [](double V) { return 12 * V - 30; }, 3, true, -30, 30, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ570, [](double V) { return 12 * V - 30; }, 3, true, -30, 30, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ574, [](double V) { return 200 * V; }, 2, true, 0, 1000, KORVUNIT_LUX},
    {SENSOR_TYPE_QZ577_PH, [](double V) { return 3.56 * V - 1.889; }, 4, true, 0, 14, KORVUNIT_PH},
    {SENSOR_TYPE_QZ577_ORP, [](double V) { return (2.5 - V) / 1.037; }, 5, true, -2, 2, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ579, [](double V) { return V / 0.225; }, 4, true, 4, 20, KORVUNIT_MILLIAMPERE},
    {SENSOR_TYPE_QZ580, [](double V) { return 16.801 * log(200 * V) + 9.872; }, 4, true, 50, 100, KORVUNIT_DECIBEL},
    {SENSOR_TYPE_QZ582, [](double V) { return (V - 2.5) / 0.0681; }, 3, true, -30, 30, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ589, [](double V) { return 295.7554 * V + 33.67076; }, 2, true, 0, 1000, KORVUNIT_LUX},
    {SENSOR_TYPE_QZ590, [](double V) { return exp(4.77 * V - 0.56905); }, 4, true, 0, 70000, KORVUNIT_LUX},
    {SENSOR_TYPE_QZ608, [](double V) { return V / 0.5; }, 4, true, 0, 10, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ609, [](double V) { return V / 0.2; }, 4, true, 0, 25, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ610, [](double V) { return V / 0.1; }, 4, true, 0, 50, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ611, [](double V) { return V / 0.05; }, 3, true, 0, 100, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ612, [](double V) { return 50 * V; }, 3, true, 0, 250, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ613, [](double V) { return 50 * V; }, 3, true, 0, 250, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ614, [](double V) { return 40 * V; }, 3, true, 0, 200, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ615, [](double V) { return 15 * V; }, 4, true, 0, 75, KORVUNIT_VOLT},
    {SENSOR_TYPE_QZ616, [](double V) { return 2 * V; }, 4, true, 0, 10, KORVUNIT_MILLIAMPERE},
    {SENSOR_TYPE_QZ617, [](double V) { return 20 * V; }, 3, true, 0, 100, KORVUNIT_MILLIAMPERE},
    {SENSOR_TYPE_QZ618, [](double V) { return 200 * V; }, 2, true, 0, 1000, KORVUNIT_MILLIAMPERE},
    {SENSOR_TYPE_QZ619, [](double V) { return 1500 * V; }, 1, true, 0, 7500, KORVUNIT_WATT},
    {SENSOR_TYPE_QZ620, [](double V) { return 1500 * V; }, 1, true, 0, 7500, KORVUNIT_WATT},
    {SENSOR_TYPE_QZ621, [](double V) { return 250 * V; }, 2, true, 0, 1250, KORVUNIT_WATT},
    {SENSOR_TYPE_QZ622, [](double V) { return 250 * V; }, 2, true, 0, 1250, KORVUNIT_WATT},
    {SENSOR_TYPE_QZ623, [](double V) { return 110 * V; }, 3, true, 0, 550, KORVUNIT_WATT},
    {SENSOR_TYPE_QZ624, [](double V) { return 330 * V; }, 2, true, 0, 1650, KORVUNIT_WATT},
    {SENSOR_TYPE_QZ628, [](double V) { return 10 * V; }, 4, true, 0, 50, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ629, [](double V) { return 20 * V; }, 3, true, 0, 100, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ630, [](double V) { return 50 * V; }, 3, true, 0, 250, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ631, [](double V) { return 20 * V - 50; }, 3, true, -50, 50, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ632, [](double V) { return 40 * V - 100; }, 3, true, -100, 100, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ633, [](double V) { return 100 * V - 250; }, 3, true, -250, 250, KORVUNIT_AMPERE},
};

// x is a voltage ratio here. For example, QZ625 at 0.1 gives 2.076 / 0.089 = 23.33 after rounding,
// inside 4 to 30. At exactly 0.011 the divisor is 0 and the infinite result falls out of range;
// below that the distance is negative and falls out too. The boolean rows compare strictly, so a
// ratio of exactly 0.5 gives 0 for both QZ557 and QZ576. A row of same, kNoRounding, no range and
// KORVUNIT_NONE answers just as an unlisted type would.
const SensorRow kRatioRows[] = {
    {SENSOR_TYPE_QZ548_SHARP_2D120X, [](double R) { return 2.076 / (R - 0.011); }, 2, true, 4, 30, KORVUNIT_CENTIMETER},
    {SENSOR_TYPE_QZ548_SHARP_2Y0A21, [](double R) { return 4.8 / (R - 0.02); }, 2, true, 10, 80, KORVUNIT_CENTIMETER},
    {SENSOR_TYPE_QZ548_SHARP_2Y0A02, [](double R) { return 9.462 / (R - 0.01692); }, 2, true, 20, 150,
        KORVUNIT_CENTIMETER},
    {SENSOR_TYPE_QZ549, [](double R) { return R < 0.4 ? 1.0 : 0.0; }, kNoRounding, false, 0, 0, KORVUNIT_BOOLEAN},
    {SENSOR_TYPE_QZ550, [](double R) { return R < 0.1 ? 1.0 : 0.0; }, kNoRounding, false, 0, 0, KORVUNIT_BOOLEAN},
    {SENSOR_TYPE_QZ551, [](double R) { return 2 * R - 1; }, 5, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ552, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ553, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ554, [](double R) { return 190.6 * R - 40.2; }, 3, true, 0, 100, KORVUNIT_PERCENT},
    {SENSOR_TYPE_QZ555, [](double R) { return (0.5 - R) * 1000; }, 2, true, 0, 1000, KORVUNIT_GAUSS},
    {SENSOR_TYPE_QZ556, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ557, [](double R) { return R < 0.5 ? 1.0 : 0.0; }, kNoRounding, false, 0, 0, KORVUNIT_BOOLEAN},
    {SENSOR_TYPE_QZ558, [](double R) { return 2 * R - 1; }, 5, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ559, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ560, [](double R) { return 2 * R - 1; }, 5, true, -1, 1, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ562, [](double R) { return R / 0.004 + 10; }, 3, true, 20, 250, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ563, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ565_AC, [](double R) { return 69.38 * R; }, 3, true, 0, 50, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ565_DC, [](double R) { return R / 0.008 - 62.5; }, 3, true, -50, 50, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ566_AC, [](double R) { return 27.75 * R; }, 4, true, 0, 20, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ566_DC, [](double R) { return R / 0.02 - 25; }, 4, true, -20, 20, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ567, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ568, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ569_AC, [](double R) { return 42.04 * R; }, 3, true, 0, 30, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ569_DC, [](double R) { return R / 0.0132 - 37.8787; }, 3, true, -30, 30, KORVUNIT_AMPERE},
    {SENSOR_TYPE_QZ571, [](double R) { return 222.2 * R - 61.111; }, 3, true, -30, 80, KORVUNIT_DEGREE_CELCIUS},
    {SENSOR_TYPE_QZ572_HUMIDITY, [](double R) { return 190.6 * R - 40.2; }, 3, true, 0, 100, KORVUNIT_PERCENT},
    {SENSOR_TYPE_QZ572_TEMPERATURE, [](double R) { return 222.2 * R - 61.111; }, 3, true, -30, 80,
        KORVUNIT_DEGREE_CELCIUS},
    {SENSOR_TYPE_QZ573, [](double R) { return R / 0.018 - 27.7777; }, 3, true, -25, 25, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ575, [](double R) { return 1296 * R; }, 2, true, 15.24, 6500, KORVUNIT_CENTIMETER},
    {SENSOR_TYPE_QZ576, [](double R) { return R > 0.5 ? 1.0 : 0.0; }, kNoRounding, false, 0, 0, KORVUNIT_BOOLEAN},
    {SENSOR_TYPE_QZ578, [](double R) { return 15.311 * exp(5.199 * R); }, 2, true, 0, 2000, KORVUNIT_GRAM},
    {SENSOR_TYPE_QZ581, same, kNoRounding, false, 0, 0, KORVUNIT_NONE},
    {SENSOR_TYPE_QZ583, [](double R) { return R / 0.2 - 2.5; }, 4, true, -2, 2, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ584, [](double R) { return R / 0.057143 - 8.75; }, 4, true, -7, 7, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ585, [](double R) { return R / 0.018 - 2.222; }, 3, true, 0, 50, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ586, [](double R) { return R / 0.009 - 4.444; }, 3, true, 0, 100, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ587, [](double R) { return R / 0.002421 + 3.478; }, 2, true, 20, 400, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ588, [](double R) { return R / 0.0092 + 10.652; }, 2, true, 15, 115, KORVUNIT_KILOPASCAL},
    {SENSOR_TYPE_QZ591, [](double R) { return 1.3927 * exp(1.967 * R); }, 2, true, 1.5, 4, KORVUNIT_MILLIMETER},
    {SENSOR_TYPE_QZ603, [](double R) { return R / 0.15432 - 0.647989; }, 4, true, 0, 4.5, KORVUNIT_KILOGRAM},
    {SENSOR_TYPE_QZ604, [](double R) { return R / 0.0617295 - 1.619971; }, 4, true, 0, 11.3, KORVUNIT_KILOGRAM},
    {SENSOR_TYPE_QZ605, [](double R) { return R / 0.0308647 - 3.239943; }, 3, true, 0, 22.7, KORVUNIT_KILOGRAM},
    {SENSOR_TYPE_QZ606, [](double R) { return R / 0.0154324 - 6.479886; }, 3, true, 0, 45.3, KORVUNIT_KILOGRAM},
    {SENSOR_TYPE_QZ607, [](double R) { return 190.6 * R - 40.2; }, 3, true, 0, 100, KORVUNIT_PERCENT},
    {SENSOR_TYPE_QZ625, [](double R) { return 2.076 / (R - 0.011); }, 2, true, 4, 30, KORVUNIT_CENTIMETER},
    {SENSOR_TYPE_QZ626, [](double R) { return 4.8 / (R - 0.02); }, 2, true, 10, 80, KORVUNIT_CENTIMETER},
    {SENSOR_TYPE_QZ627, [](double R) { return 9.462 / (R - 0.01692); }, 2, true, 20, 150, KORVUNIT_CENTIMETER},
};

// Takes the table by reference so that its length is deduced and a new row needs no count changed.
// The answer points into a constant table and stays valid for the life of the program.
template <size_t N>
const SensorRow *findRow(const SensorRow (&rows)[N], int type) {
	// A linear scan, so row order does not matter as long as a type appears once; with a
	// duplicate, the first row would win.
	for (const SensorRow &r : rows)
		if (r.type == type)
			return &r;
	// Not an error: convert(), inRange() and the unit getters each have a fallback for a type
	// without a row.
	return nullptr;
}

// Turns a raw reading into the sensor's value: formula first, then rounding. QZ565_AC at a ratio
// of 0.123 computes 69.38 * 0.123 = 8.53374 and answers 8.534.
double convert(const SensorRow *row, double reading) {
	// Must come before the formula. A row such as 50 * V would turn the marker into 5e301, which
	// inRange() and the caller could no longer recognise as unknown.
	if (reading == kUnknown)
		return kUnknown;
	// A type without a row gets its reading back unrounded.
	if (row == nullptr)
		return reading;
	const double v = row->convert(reading);
	return row->decimals == kNoRounding ? v : round_double(v, row->decimals);
}

int inRange(const SensorRow *row, double value) {
	// Tested before the no-range case, which would otherwise report an unknown value as in range.
	if (value == kUnknown)
		return 0;
	if (row == nullptr || !row->hasRange)
		return 1;
	// Both comparisons are false for NaN, so a formula without a defined result answers 0 here.
	return row->lower < value && value < row->upper ? 1 : 0;
}

} // namespace

extern "C" {

// Indexed directly by unit code, so the entries must stand in the order of the enumeration; a
// misplaced one would give a wrong name and symbol without any error. The degree sign is written
// as its two UTF-8 bytes, and the C after it is a separate literal because C is a hex digit and
// would otherwise be read as part of the \xB0 escape.
const Korvane_UnitInfo Korvane_Units[KORVANE_UNIT_COUNT] = {
    {KORVUNIT_NONE, "none", ""},
    {KORVUNIT_BOOLEAN, "boolean", ""},
    {KORVUNIT_PERCENT, "percent", "%"},
    {KORVUNIT_DECIBEL, "decibel", "dB"},
    {KORVUNIT_MILLIMETER, "millimeter", "mm"},
    {KORVUNIT_CENTIMETER, "centimeter", "cm"},
    {KORVUNIT_METER, "meter", "m"},
    {KORVUNIT_GRAM, "gram", "g"},
    {KORVUNIT_KILOGRAM, "kilogram", "kg"},
    {KORVUNIT_MILLIAMPERE, "milliampere", "mA"},
    {KORVUNIT_AMPERE, "ampere", "A"},
    {KORVUNIT_KILOPASCAL, "kilopascal", "kPa"},
    {KORVUNIT_VOLT, "volt", "V"},
    {KORVUNIT_DEGREE_CELCIUS, "degree Celsius",
        "\xC2\xB0"
        "C"},
    {KORVUNIT_LUX, "lux", "lx"},
    {KORVUNIT_GAUSS, "gauss", "G"},
    {KORVUNIT_PH, "pH", ""},
    {KORVUNIT_WATT, "watt", "W"},
};

double KorvaneAnalogSensor_getVoltageSensorValue(double voltage, Korvane_VoltageSensorType sensorType) {
	return convert(findRow(kVoltageRows, sensorType), voltage);
}

// value is what KorvaneAnalogSensor_getVoltageSensorValue answered for the same sensorType; a raw
// voltage would be held against bounds in the sensor's own unit.
int KorvaneAnalogSensor_getVoltageSensorValueInRange(double value, Korvane_VoltageSensorType sensorType) {
	return inRange(findRow(kVoltageRows, sensorType), value);
}

Korvane_UnitInfo KorvaneAnalogSensor_getVoltageSensorUnit(Korvane_VoltageSensorType sensorType) {
	const SensorRow *row = findRow(kVoltageRows, sensorType);
	// Without a row the value is still the plain voltage, so its unit is the volt.
	return Korvane_Units[row != nullptr ? row->unit : KORVUNIT_VOLT];
}

double KorvaneAnalogSensor_getVoltageRatioSensorValue(double voltageRatio, Korvane_VoltageRatioSensorType sensorType) {
	return convert(findRow(kRatioRows, sensorType), voltageRatio);
}

int KorvaneAnalogSensor_getVoltageRatioSensorValueInRange(double value, Korvane_VoltageRatioSensorType sensorType) {
	return inRange(findRow(kRatioRows, sensorType), value);
}

Korvane_UnitInfo KorvaneAnalogSensor_getVoltageRatioSensorUnit(Korvane_VoltageRatioSensorType sensorType) {
	const SensorRow *row = findRow(kRatioRows, sensorType);
	// An unconverted ratio has no unit, hence KORVUNIT_NONE where the voltage getter falls back to
	// the volt.
	return Korvane_Units[row != nullptr ? row->unit : KORVUNIT_NONE];
}

} // extern "C"

// Reads a unit from a packet and answers the matching entry of Korvane_Units. *info is written
// only on success; on any failure it keeps what the caller had in it.
int readCheckedUnitInfo(const BridgePacket *bp, Korvane_UnitInfo *info) {
	if (bp == nullptr || info == nullptr)
		return EKORVANE_FAULT;
	// Used only to learn whether the packet holds a readable unit info. What lands in it is
	// dropped, and the caller gets the table's own entry, whose strings are literals and do not
	// depend on the packet's lifetime.
	Korvane_UnitInfo got;
	const int res = tryReadUnitInfo(bp, &got);
	if (res != EKORVANE_OK)
		return res;
	// The code indexes the table: one from outside it is refused.  It is
	// read as the integer the packet holds, not through the enumeration.
	const int32_t code = getBridgePacketInt32ByName(bp, "UnitInfo.unit");
	// Valid codes run from 0 to KORVANE_UNIT_COUNT - 1. The lower test is needed because the code
	// is signed: -1 would pass the upper test and read in front of the table.
	if (code < 0 || code >= KORVANE_UNIT_COUNT)
		return EKORVANE_INVALIDPACKET;
	*info = Korvane_Units[code];
	return EKORVANE_OK;
}
