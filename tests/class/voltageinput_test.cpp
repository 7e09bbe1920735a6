// The voltage input class: what its description gives every channel
// definition (limits, refused getters, defaults), the voltage ranges that
// set the limits, the setters' checks, and the sensor types: conversion,
// SensorChange events, the change trigger, out-of-range errors, the answer
// of a served channel, units, initial events and the status copy.
#include <math.h>
#include <string.h>

#include <string>

#include "class_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

constexpr double U = 1e300; // unknown
// The int compares equal to the double in minVoltage because -99 is exact in both types. No row
// may use -99 as a real limit, supply or range, since the test would then expect a refusal.
constexpr int NA = -99;     // the getter answers 20

// The packets a definition sends while attaching, in order.
enum Def : uint32_t {
	DI = BP_SETDATAINTERVAL,
	ST = BP_SETSENSORTYPE,
	CT = BP_SETCHANGETRIGGER,
	SVT = BP_SETSENSORVALUECHANGETRIGGER,
	VR = BP_SETVOLTAGERANGE,
	PS = BP_SETPOWERSUPPLY,
};

// One row for each channel definition. The rows are filled by position, so a new field has to be
// added to each row at the same place. Doubles are compared without a tolerance, so a limit must
// be written with the same digits the class ends up with.
struct Uid {
	uint32_t uid;
	uint32_t interval, minInterval, maxInterval;
	// A definition with a voltage range already has the limits of its default range here: uid 159
	// starts in the 400 mV range with -0.4 to 0.4, while its largest trigger is 4.
	double minVoltage, maxVoltage, maxTrigger; // after the attach
	bool sensor;                               // the sensor getters answer
	int powerSupply;                           // NA: refused
	int range;                                 // NA: refused
	// Compared as a whole list, so the order counts as well as the content. Uid 159 sends its
	// range between the two triggers, uid 170 its power supply before the change trigger.
	std::vector<uint32_t> defaults;
};

const std::vector<Uid> &uids() {
	// Built on the first call and kept until the program ends, so the returned reference stays
	// valid and the rows with their vectors are made once.
	static const std::vector<Uid> k = {
	    {14, 256, 1, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {24, 256, 16, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {28, 256, 16, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {37, 256, 1, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {77, 256, 32, 60000, -0.01001, 0.07741, 0.08742, false, NA, NA, {DI, CT}},
	    {83, 256, 32, 60000, -0.01001, 0.07741, 0.08742, false, NA, NA, {DI, CT}},
	    {86, 256, 32, 60000, -0.01001, 0.07741, 0.08742, false, NA, NA, {DI, CT}},
	    {89, 256, 32, 60000, -0.01001, 0.07741, 0.08742, false, NA, NA, {DI, CT}},
	    {108, 256, 80, 60000, -0.52711, 0.52687, 0.1054, false, NA, NA, {DI, CT}},
	    {128, 256, 8, 60000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {129, 256, 8, 60000, 0, 80, 80, false, NA, NA, {DI, CT}},
	    {135, 256, 16, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {139, 256, 16, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {144, 256, 1, 1000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {156, 250, 1, 60000, 0, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {159, 250, 50, 60000, -0.4, 0.4, 4, true, NA, VOLTAGE_RANGE_400mV, {DI, ST, CT, VR, SVT}},
	    {162, 250, 20, 60000, NA, 5, 5, true, NA, NA, {DI, ST, CT, SVT}},
	    {170, 250, 20, 60000, 0, 5, 5, false, POWER_SUPPLY_12V, NA, {DI, PS, CT}},
	    {224, 250, 100, 60000, 8, 40, 32, false, NA, NA, {DI, CT}},
	    {232, 250, 20, 60000, -0.011, 0.079, 0.09, false, NA, NA, {DI, CT}},
	    {235, 250, 20, 60000, -0.011, 0.079, 0.09, false, NA, NA, {DI, CT}},
	    {240, 250, 20, 60000, -0.00043, 0.00318, 0.09, false, NA, NA, {DI, CT}},
	    {241, 250, 100, 60000, -40, 40, 80, false, NA, VOLTAGE_RANGE_40V, {DI, CT, VR}},
	    {242, 250, 40, 60000, -40, 40, 80, false, NA, VOLTAGE_RANGE_AUTO, {DI, CT, VR}},
	    {243, 250, 40, 60000, -1, 1, 2, false, NA, VOLTAGE_RANGE_AUTO, {DI, CT, VR}},
	};
	return k;
}

// The class's own set packets, in the order they reached the device.
std::vector<uint32_t> classPackets() {
	std::vector<uint32_t> out;
	// Types outside Def are dropped, so any other packet recorded during the attach does not
	// disturb the comparison with Uid::defaults. The order of the remaining ones is kept, and a
	// packet sent twice shows up twice.
	for (uint32_t t : class_test::sentTypes())
		if (t == DI || t == ST || t == CT || t == SVT || t == VR || t == PS)
			out.push_back(t);
	return out;
}

TEST_F(ClassTest, VoltageInputDefinitionsGetTheirLimitsRefusalsAndDefaults) {
	// Each row attaches a channel of its own under the next serial number, here and in the other
	// table tests, so no row meets settings left by the one before.
	int serial = 24000;
	for (const Uid &c : uids()) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// This has to come before the attach, because the defaults are sent while attaching.
		// Clearing afterwards would leave classPackets() empty.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		// A failed ASSERT leaves the whole test function, so the remaining rows are not run. The
		// EXPECT checks below let the row and the loop go on.
		ASSERT_NE(a.ch, nullptr);
		EXPECT_EQ(classPackets(), c.defaults);

		uint32_t u = 0;
		EXPECT_EQ(KorvaneVoltageInput_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneVoltageInput_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneVoltageInput_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);

		// -7 is a marker that no row uses as an answer. It is put back before a getter that may
		// refuse, so that a value left alone can be told from one that was written.
		double d = -7;
		EXPECT_EQ(KorvaneVoltageInput_getVoltage(a.ch, &d), EKORVANE_UNKNOWNVAL);
		d = -7;
		EXPECT_EQ(KorvaneVoltageInput_getMinVoltage(a.ch, &d), c.minVoltage == NA ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		// Uid 162 is the row with a refused minimum: its getter must return EKORVANE_UNSUPPORTED
		// and leave d at -7. The other rows overwrite d with their limit.
		EXPECT_EQ(d, c.minVoltage == NA ? -7 : c.minVoltage);
		EXPECT_EQ(KorvaneVoltageInput_getMaxVoltage(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxVoltage);
		EXPECT_EQ(KorvaneVoltageInput_getVoltageChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneVoltageInput_getMinVoltageChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneVoltageInput_getMaxVoltageChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);

		// The sensor getters answer on sensor ports only; the voltage is not
		// known yet, so neither is the sensor value.
		const KorvaneReturnCode sensor = c.sensor ? EKORVANE_OK : EKORVANE_UNSUPPORTED;
		// An int32_t instead of the enum, so that the marker -7 can be stored and compared. The
		// casts rely on the enums being as wide as an int32_t.
		int32_t type = -7;
		EXPECT_EQ(
		    KorvaneVoltageInput_getSensorType(a.ch, reinterpret_cast<Korvane_VoltageSensorType *>(&type)), sensor);
		EXPECT_EQ(type, c.sensor ? 0 : -7);
		d = -7;
		EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), c.sensor ? EKORVANE_UNKNOWNVAL : EKORVANE_UNSUPPORTED);
		// The two refusals treat the output differently. An unknown value is still written, as
		// 1e300, next to EKORVANE_UNKNOWNVAL; an unsupported getter writes nothing, so -7 remains.
		EXPECT_EQ(d, c.sensor ? U : -7);
		EXPECT_EQ(KorvaneVoltageInput_getSensorValueChangeTrigger(a.ch, &d), sensor);
		Korvane_UnitInfo unit{};
		EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), sensor);
		if (c.sensor) {
			EXPECT_EQ(unit.unit, KORVUNIT_VOLT);
			EXPECT_STREQ(unit.symbol, "V");
		}

		int32_t v = -7;
		EXPECT_EQ(KorvaneVoltageInput_getPowerSupply(a.ch, reinterpret_cast<Korvane_PowerSupply *>(&v)),
		    c.powerSupply == NA ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		EXPECT_EQ(v, c.powerSupply == NA ? -7 : c.powerSupply);
		v = -7;
		EXPECT_EQ(KorvaneVoltageInput_getVoltageRange(a.ch, reinterpret_cast<Korvane_VoltageRange *>(&v)),
		    c.range == NA ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		EXPECT_EQ(v, c.range == NA ? -7 : c.range);
	}
}

TEST_F(ClassTest, VoltageInputSettersCheckTheirValues) {
	// The table tells two refusals apart: EKORVANE_UNSUPPORTED when the definition lacks the
	// property, whatever the value, and EKORVANE_INVALIDARG when it has the property but not this
	// value. Uid 77 refuses sensor type 0 with the first, although 0 is a valid type on a sensor
	// port.
	struct Case {
		uint32_t uid;
		const char *what;
		// All setters are brought to one signature with a double, so that one table can hold them.
		// The lambdas below capture nothing, which is what lets them convert to this plain
		// function pointer.
		KorvaneReturnCode (*set)(KorvaneChannel *, double);
		double value;
		KorvaneReturnCode code;
	};
	// The value goes from double to int and then to the enum, because the table stores enumerators
	// as doubles. This also lets a row pass a number that is no accepted supply, such as 4.
	auto power = [](KorvaneChannel *ch, double v) {
		return KorvaneVoltageInput_setPowerSupply(ch, static_cast<Korvane_PowerSupply>(static_cast<int>(v)));
	};
	auto range = [](KorvaneChannel *ch, double v) {
		return KorvaneVoltageInput_setVoltageRange(ch, static_cast<Korvane_VoltageRange>(static_cast<int>(v)));
	};
	auto type = [](KorvaneChannel *ch, double v) {
		return KorvaneVoltageInput_setSensorType(ch, static_cast<Korvane_VoltageSensorType>(static_cast<int>(v)));
	};
	// Needs no cast, so NaN and negative numbers arrive unchanged. NaN is a case of its own
	// because each ordered comparison with it is false: a check written as v < 0 would let it
	// through.
	auto trigger = [](KorvaneChannel *ch, double v) { return KorvaneVoltageInput_setSensorValueChangeTrigger(ch, v); };
	auto vtrigger = [](KorvaneChannel *ch, double v) { return KorvaneVoltageInput_setVoltageChangeTrigger(ch, v); };
	auto interval = [](KorvaneChannel *ch, double v) {
		return KorvaneVoltageInput_setDataInterval(ch, static_cast<uint32_t>(v));
	};
	// Limits are inclusive: uid 108 takes a trigger of exactly 0.1054 and refuses 0.1055, and uid
	// 24 takes an interval of 1000, its maximum, and refuses 15, one below its minimum of 16.
	const Case cases[] = {
	    {170, "supply off", power, POWER_SUPPLY_OFF, EKORVANE_OK},
	    {170, "supply 24 V", power, POWER_SUPPLY_24V, EKORVANE_OK},
	    {170, "supply 4", power, 4, EKORVANE_INVALIDARG},
	    {24, "supply on a board without one", power, POWER_SUPPLY_12V, EKORVANE_UNSUPPORTED},
	    {159, "range 2 V", range, VOLTAGE_RANGE_2V, EKORVANE_OK},
	    {159, "range 5 V", range, VOLTAGE_RANGE_5V, EKORVANE_INVALIDARG},
	    {241, "range 312.5 mV", range, VOLTAGE_RANGE_312_5mV, EKORVANE_OK},
	    {24, "range on a board without one", range, VOLTAGE_RANGE_2V, EKORVANE_UNSUPPORTED},
	    {24, "sensor type QZ561", type, SENSOR_TYPE_QZ561, EKORVANE_OK},
	    {24, "sensor type of a ratio sensor", type, SENSOR_TYPE_QZ549, EKORVANE_INVALIDARG},
	    {159, "a model type where only 0 is accepted", type, SENSOR_TYPE_QZ561, EKORVANE_INVALIDARG},
	    {77, "sensor type without a sensor port", type, 0, EKORVANE_UNSUPPORTED},
	    {24, "sensor trigger below 0", trigger, -0.001, EKORVANE_INVALIDARG},
	    {24, "sensor trigger NaN", trigger, NAN, EKORVANE_INVALIDARG},
	    {24, "large sensor trigger", trigger, 1e9, EKORVANE_OK},
	    {77, "sensor trigger without a sensor port", trigger, 1, EKORVANE_UNSUPPORTED},
	    {108, "voltage trigger at its maximum", vtrigger, 0.1054, EKORVANE_OK},
	    {108, "voltage trigger above it", vtrigger, 0.1055, EKORVANE_INVALIDARG},
	    {24, "interval below the minimum", interval, 15, EKORVANE_INVALIDARG},
	    {24, "interval at the maximum", interval, 1000, EKORVANE_OK},
	};
	int serial = 25000;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid << ": " << c.what);
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// Done after the attach this time, so that the defaults are not counted and what is left
		// comes from the one setter call.
		class_test::clearSent();
		EXPECT_EQ(c.set(a.ch, c.value), c.code);
		// The list is not filtered by classPackets(), so an accepted value must lead to exactly
		// one packet of any type. A range change, for example, may not send its new limits as
		// further packets.
		EXPECT_EQ(class_test::sentTypes().size(), c.code == EKORVANE_OK ? 1u : 0u)
		    << "only accepted values reach the device";
	}
}

TEST_F(ClassTest, VoltageRangesSetTheLimits) {
	// The rows with two ranges show that limits follow the last one set and do not stay narrowed.
	// Uid 243 goes to ±0.01 with the 10 mV range and back to ±1 with the automatic one. The
	// largest trigger belongs to the definition and stays at 2 throughout.
	struct Case {
		uint32_t uid;
		std::vector<int> ranges; // set in order
		double min, max, maxTrigger;
	} cases[] = {
	    {159, {VOLTAGE_RANGE_2V}, -2, 2, 4},
	    {159, {VOLTAGE_RANGE_2V, VOLTAGE_RANGE_400mV}, -0.4, 0.4, 4},
	    {241, {VOLTAGE_RANGE_312_5mV}, -0.3125, 0.3125, 80},
	    {242, {VOLTAGE_RANGE_15V}, -15, 15, 80},
	    {242, {VOLTAGE_RANGE_15V, VOLTAGE_RANGE_AUTO}, -40, 40, 80},
	    {243, {VOLTAGE_RANGE_10mV}, -0.01, 0.01, 2},
	    {243, {VOLTAGE_RANGE_10mV, VOLTAGE_RANGE_AUTO}, -1, 1, 2},
	};
	int serial = 26000;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid << " last range " << c.ranges.back());
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// Each range has to be accepted before the next is set; otherwise the limits read below
		// would belong to an earlier range than the one named in the trace.
		for (int range : c.ranges)
			ASSERT_EQ(KorvaneVoltageInput_setVoltageRange(a.ch, static_cast<Korvane_VoltageRange>(range)), EKORVANE_OK);
		double d = 0;
		EXPECT_EQ(KorvaneVoltageInput_getMinVoltage(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.min);
		EXPECT_EQ(KorvaneVoltageInput_getMaxVoltage(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.max);
		EXPECT_EQ(KorvaneVoltageInput_getMaxVoltageChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
	}
}

// What the application heard, in order.
struct Seen {
	// w.mu guards all the vectors below. The handlers append and notify while holding it. It is
	// not recursive, so a test must not hold it while calling something that runs a handler on the
	// same thread, such as fireInitialEvents or bridgeInput.
	Waiter w;
	std::vector<double> raw;
	struct Sensor {
		double value;
		int unit;
		// A copy of the text, so it can still be compared after the callback has returned and the
		// packet it came from is gone.
		std::string symbol;
		const char *symbolPtr;
	};
	std::vector<Sensor> sensor;
	std::vector<int> errors;
	std::vector<std::string> errorTexts;
	std::vector<std::string> properties;

	size_t count(const std::vector<double> &v) {
		std::lock_guard<std::mutex> g(w.mu);
		return v.size();
	}
};

// The ctx of this and the other handlers is the Seen given to Attached. The entry is added before
// notify(), so a woken waiter finds the vector already grown.
void onVoltage(KorvaneVoltageInputHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->raw.push_back(v);
	s->w.notify();
}

void onSensor(KorvaneVoltageInputHandle, void *ctx, double v, const Korvane_UnitInfo *unit) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->sensor.push_back({v, unit->unit, unit->symbol, unit->symbol});
	s->w.notify();
}

void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->errors.push_back(code);
	s->errorTexts.push_back(text);
	s->w.notify();
}

void onProperty(KorvaneHandle, void *ctx, const char *name) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->properties.push_back(name);
	s->w.notify();
}

// Has the form Attached takes as its callback, with the same ctx handed on to all four handlers.
// The error and property handlers are set on the channel's header because they belong to the
// generic API and not to this class.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(ch, onVoltage, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneVoltageInput_setOnSensorChangeHandler(ch, onSensor, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, onError, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnPropertyChangeHandler(&ch->header, onProperty, ctx), EKORVANE_OK);
}

// A reading from the device, and the wait until the application has heard
// of it in one of the three ways.
struct Reader {
	// Both are references, so a Reader must not outlive the channel and the Seen it was made from.
	Attached &a;
	Seen &seen;
	// Events run in order: once the application has heard of expectHeard
	// things in all, every reading before this one was handled too.
	void read(double v, size_t expectHeard) {
		// A failed ASSERT here leaves read() only, and the calling test goes on with its next
		// line. expectHeard is a running total over raw, sensor and error events, not the number
		// this reading adds.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", v), EKORVANE_OK);
		ASSERT_TRUE(
		    seen.w.until([&] { return seen.raw.size() + seen.sensor.size() + seen.errors.size() >= expectHeard; }));
	}
};

TEST_F(ClassTest, SensorTypesConvertReadingsWithTheirTriggerAndRange) {
	// Declared before the channel here and in the other tests with handlers. Locals are destroyed
	// in reverse order, so the Seen is still there if a handler runs while Attached is being torn
	// down.
	Seen seen;
	Attached a(156, 27001, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	Reader r{a, seen};
	double d = 0;
	Korvane_UnitInfo unit{};

	// Type 0: the raw event, the reading as the value, the volt unit.
	r.read(2.5, 1);
	{
		std::lock_guard<std::mutex> g(seen.w.mu);
		ASSERT_EQ(seen.raw.size(), 1u);
		EXPECT_EQ(seen.raw[0], 2.5);
		EXPECT_TRUE(seen.sensor.empty());
	}
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 2.5);
	EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), EKORVANE_OK);
	EXPECT_EQ(unit.unit, KORVUNIT_VOLT);

	// A model type converts the current reading at once: 2.5 V is 75 °C.
	ASSERT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_QZ561), EKORVANE_OK);
	// The event comes from the type change itself, without a new reading: the class converts the
	// 2.5 V it already holds.
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 1; }));
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 75);
	EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), EKORVANE_OK);
	EXPECT_EQ(unit.unit, KORVUNIT_DEGREE_CELCIUS);
	EXPECT_STREQ(unit.symbol, "\xC2\xB0"
	                          "C");

	// The pairs 2.0 V to 50, 2.5 V to 75 and 2.7 V to 85 lie on 50 × V - 50. So 2.6 V is 80, a
	// change of 5 and below the trigger of 10. 2.7 V is 85, just 5 above that reading but 10 above
	// the last reported 75, so it is reported: the trigger measures from the last event, not from
	// the last reading.
	struct Step {
		const char *what;
		// A negative value keeps what an earlier step set, so the trigger of 10 also holds for the
		// 2.7 V step, and the 1000 stays in force until the end of the test.
		double trigger; // set before the reading; < 0: left
		double reading;
		// Each reading out of range raises an error again, not just the first one. The first good
		// reading after it is reported whatever the trigger: 2.0 V gives an event although the
		// trigger is 1000, because there is no known value to measure a change from.
		int sensorEvents, errors; // heard in total after the reading
		double value;             // the sensor value then
	} steps[] = {
	    {"the same value again, trigger 0", -1, 2.5, 2, 0, 75},
	    {"a change below the trigger", 10, 2.6, 2, 0, 75},
	    {"a change of the trigger", -1, 2.7, 3, 0, 85},
	    {"out of range", -1, 4, 3, 1, U},
	    {"still out of range", -1, 3.6, 3, 2, U},
	    {"back in range after unknown, below the trigger", 1000, 2.0, 4, 2, 50},
	    {"an unknown reading", -1, U, 4, 3, U},
	};
	size_t heard = 2; // the raw event and the first sensor change
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.trigger >= 0) {
			ASSERT_EQ(KorvaneVoltageInput_setSensorValueChangeTrigger(a.ch, s.trigger), EKORVANE_OK);
		}
		// The 1 is the raw event from before the type change; no more may come while converting.
		// For the 2.7 V step this is 1 + 3 + 0 = 4, one more than the 3 heard so far.
		const size_t want = 1 + s.sensorEvents + s.errors;
		if (want == heard) {
			// Nothing to wait for: a later reading that is heard shows that
			// this one was handled.  Read it, then the same again below.
			ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", s.reading), EKORVANE_OK);
		} else {
			r.read(s.reading, want);
		}
		heard = want;
		// Taken only after the reading was injected and waited for, since the handlers need the
		// same mutex to record it. The guard ends with each pass of the loop.
		std::lock_guard<std::mutex> g(seen.w.mu);
		EXPECT_EQ(seen.sensor.size(), static_cast<size_t>(s.sensorEvents));
		EXPECT_EQ(seen.errors.size(), static_cast<size_t>(s.errors));
		EXPECT_EQ(seen.raw.size(), 1u) << "no raw event while converting";
	}
	{
		std::lock_guard<std::mutex> g(seen.w.mu);
		// Index 0 is the event from the type change. Index 2 settles the step that could not be
		// waited for: had 2.6 V raised an event, it would stand here with 80 in place of 85.
		EXPECT_EQ(seen.sensor[1].value, 75);
		EXPECT_EQ(seen.sensor[2].value, 85) << "2.6 V raised nothing";
		EXPECT_EQ(seen.sensor[3].value, 50);
		for (const auto &e : seen.sensor)
			EXPECT_EQ(e.unit, KORVUNIT_DEGREE_CELCIUS);
		EXPECT_EQ(seen.errors[0], EEKORVANE_OUTOFRANGE);
		EXPECT_EQ(seen.errorTexts[0], "Sensor value is ouside the valid range for this sensor.");
	}
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_UNKNOWNVAL);

	// Back to type 0: value and unit stay until the next reading, which
	// raises the raw event again.
	r.read(2.5, 9);
	// Changing the type back raises no event of its own: the counts at the end of the test leave
	// room only for the two readings around it.
	ASSERT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_VOLTAGE), EKORVANE_OK);
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 75);
	EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), EKORVANE_OK);
	EXPECT_EQ(unit.unit, KORVUNIT_DEGREE_CELCIUS);
	// Ten things in all: two raw events, five sensor changes and three errors.
	r.read(1.25, 10);
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 1.25);
	EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), EKORVANE_OK);
	EXPECT_EQ(unit.unit, KORVUNIT_VOLT);
	std::lock_guard<std::mutex> g(seen.w.mu);
	ASSERT_EQ(seen.raw.size(), 2u);
	EXPECT_EQ(seen.raw[1], 1.25);
	// The fifth is the 2.5 V read just before the change back to type 0. It was reported despite
	// the trigger of 1000 because the reading before it was unknown.
	EXPECT_EQ(seen.sensor.size(), 5u);
}

TEST_F(ClassTest, ModelTypeOnAnUnknownReadingRaisesOneRangeError) {
	Seen seen;
	Attached a(162, 27101, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// No reading has arrived yet, so the conversion at the type change works on the unknown
	// voltage. That counts as out of range: one error, no sensor change.
	ASSERT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_QZ574), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.errors.size() == 1; }));
	double d = 0;
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_UNKNOWNVAL);
	// The next reading converts: 1 V is 200 lx.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", 1.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 1; }));
	std::lock_guard<std::mutex> g(seen.w.mu);
	// Still the one error from the type change; the good reading added none.
	EXPECT_EQ(seen.errors.size(), 1u);
	EXPECT_EQ(seen.sensor[0].value, 200);
	EXPECT_EQ(seen.sensor[0].unit, KORVUNIT_LUX);
	EXPECT_TRUE(seen.raw.empty());
}

TEST_F(ClassTest, ADefinitionWithoutSensorTypesAlwaysReportsVoltages) {
	// Uid 240 accepts sensor changes but no sensor type: it stays at 0.
	Seen seen;
	Attached a(240, 27201, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The refusal must also leave the stored type alone. Otherwise the reading below would be
	// converted, and the raw event waited for would not come.
	EXPECT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_QZ561), EKORVANE_UNSUPPORTED);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", 0.001), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 1; }));
	EXPECT_EQ(seen.raw[0], 0.001);
}

// The caller owns the packet and frees it with destroyBridgePacket. EXPECT is used because an
// ASSERT cannot stand in a function that returns a value.
BridgePacket *reading(double v) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, BP_VOLTAGECHANGE, "%g", v), 0);
	return bp;
}

TEST_F(ClassTest, ServedChannelKeepsConvertedReadingsFromItsClients) {
	Seen seen;
	Attached a(24, 27301, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The hook's answer decides whether the dispatcher forwards the reading
	// to the channel's network clients.
	KorvaneSetFlags(a.ch, KORVANE_SERVERCHANNEL_FLAG);
	BridgePacket *bp = reading(1.0);
	// The hook is called directly because its return value is what the test is after; an injected
	// event would not show it.
	EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_OK) << "type 0: forwarded";
	destroyBridgePacket(&bp);
	ASSERT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_QZ612), EKORVANE_OK);
	// The type change converts the 1.0 V from above at once, which gives the first value of 50.
	// Waiting here keeps it ahead of the values that follow.
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 1; }));
	// In range, the same again (trigger 0: an event each) and out of range:
	// all kept from the clients.
	for (double v : {2.0, 2.0, 6.0}) {
		SCOPED_TRACE(v);
		// 2.0 V gives 100 both times. 6.0 V is out of range and gives an error instead of a value,
		// yet the answer is the same, so clients do not see that raw reading either.
		bp = reading(v);
		EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_UNSUPPORTED) << "converted: kept";
		destroyBridgePacket(&bp);
	}
	ASSERT_TRUE(seen.w.until([&] { return seen.errors.size() == 1; }));
	KorvaneCLRFlags(a.ch, KORVANE_SERVERCHANNEL_FLAG);
	bp = reading(2.5);
	// The type is still the converting one, so the answer depends on the flag as well as the type.
	// The reading is converted all the same: 2.5 V gives 125.
	EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_OK) << "a local channel answers 0";
	destroyBridgePacket(&bp);
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 4; }));
	std::lock_guard<std::mutex> g(seen.w.mu);
	EXPECT_EQ(seen.sensor[0].value, 50);
	EXPECT_EQ(seen.sensor[1].value, 100);
	EXPECT_EQ(seen.sensor[2].value, 100);
	EXPECT_EQ(seen.sensor[3].value, 125);
	// This model measures volts itself, so the unit is the same as for type 0 although the value
	// was multiplied by 50.
	EXPECT_EQ(seen.sensor[3].unit, KORVUNIT_VOLT);
	EXPECT_EQ(seen.raw.size(), 1u) << "only the reading at type 0 raised the raw event";
}

TEST_F(ClassTest, SensorChangeFromAPeerIsCheckedAndKeepsTheTablesUnit) {
	Seen seen;
	Attached a(24, 27401, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	struct Case {
		const char *what;
		double value;
		// The valid codes run from 0 to KORVANE_UNIT_COUNT - 1, as the code is an index into
		// Korvane_Units. The two bad rows sit just past the table and below 0.
		int code; // the unit code in the packet
		const char *symbol;
		KorvaneReturnCode result;
	} cases[] = {
	    {"a unit of the table", 12.5, KORVUNIT_LUX, "lux!", EKORVANE_OK},
	    {"a unit code past the table", 13.5, KORVANE_UNIT_COUNT, "?", EKORVANE_INVALIDPACKET},
	    {"a negative unit code", 14.5, -1, "?", EKORVANE_INVALIDPACKET},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		BridgePacket *bp = nullptr;
		ASSERT_EQ(createBridgePacket(&bp, BP_SENSORCHANGE, "%g", c.value), 0);
		ASSERT_EQ(addBridgePacketInt32(bp, c.code, "UnitInfo.unit"), 0);
		ASSERT_EQ(addBridgePacketString(bp, "packet name", "UnitInfo.name"), 0);
		ASSERT_EQ(addBridgePacketString(bp, c.symbol, "UnitInfo.symbol"), 0);
		EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), c.result);
		if (c.result == EKORVANE_OK) {
			// No wait is needed: the handler has run by the time bridgeInput returns. The lock is
			// taken only now because the handler needs it during that call.
			std::lock_guard<std::mutex> g(seen.w.mu);
			ASSERT_EQ(seen.sensor.size(), 1u);
			EXPECT_EQ(seen.sensor[0].value, c.value);
			EXPECT_EQ(seen.sensor[0].symbol, c.symbol) << "the handler gets the packet's unit";
		}
		destroyBridgePacket(&bp);
		double d = 0;
		EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_OK);
		// Also holds after the refused packets: 13.5 and 14.5 must not be stored, so the unit code
		// has to be checked before the value is taken over.
		EXPECT_EQ(d, 12.5);
		Korvane_UnitInfo unit{};
		EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), EKORVANE_OK);
		EXPECT_EQ(unit.unit, KORVUNIT_LUX);
		// This compares pointers, not text. The packet was destroyed above, so a unit that still
		// pointed into it would dangle; the stored one has to point into the static table instead
		// of at "lux!".
		EXPECT_EQ(unit.symbol, Korvane_Units[KORVUNIT_LUX].symbol) << "the table's texts are kept";
	}
	// Malformed packets change nothing; the channel keeps working.
	BridgePacket *bp = nullptr;
	// A string where the double belongs, and no unit entries after it.
	ASSERT_EQ(createBridgePacket(&bp, BP_SENSORCHANGE, "%s", "x"), 0);
	EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_INVALIDPACKET);
	destroyBridgePacket(&bp);
	// Injecting succeeds because the contents are checked only when the event is handled. Events
	// run in order, so a first raw event of 3.0 shows that this one was dropped.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%s", "high"), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", 3.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 1; }));
	EXPECT_EQ(seen.raw[0], 3.0);
}

TEST_F(ClassTest, IntervalChangesFromTheDriverRaiseThePropertyChange) {
	Seen seen;
	Attached a(24, 27501, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The format sets the type of the packet's entry, and the type has to match: 65 sent as a
	// signed %d is refused, even though the number itself would be a possible interval.
	struct Case {
		uint32_t type;
		const char *fmt;
		uint32_t value;
		KorvaneReturnCode code;
		const char *property;
	} cases[] = {
	    {BP_DATAINTERVALCHANGE, "%u", 64, EKORVANE_OK, "DataInterval"},
	    {BP_MINDATAINTERVALCHANGE, "%u", 32, EKORVANE_OK, "MinDataInterval"},
	    {BP_DATAINTERVALCHANGE, "%d", 65, EKORVANE_INVALIDPACKET, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.property != nullptr ? c.property : "malformed");
		BridgePacket *bp = nullptr;
		ASSERT_EQ(createBridgePacket(&bp, c.type, c.fmt, c.value), 0);
		EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), c.code);
		destroyBridgePacket(&bp);
	}
	uint32_t u = 0;
	EXPECT_EQ(KorvaneVoltageInput_getDataInterval(a.ch, &u), EKORVANE_OK);
	// 64 from the first row, not 65 from the malformed one, which may neither change the interval
	// nor add a third property event below.
	EXPECT_EQ(u, 64u);
	EXPECT_EQ(KorvaneVoltageInput_getMinDataInterval(a.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 32u);
	std::lock_guard<std::mutex> g(seen.w.mu);
	EXPECT_EQ(seen.properties, (std::vector<std::string>{"DataInterval", "MinDataInterval"}));
	EXPECT_EQ(class_test::sent(BP_DATAINTERVALCHANGE).size(), 0u) << "nothing goes to the device";
}

TEST_F(ClassTest, SaturationAndInitialEvents) {
	Seen seen;
	Attached a(24, 27601, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// Nothing is known at attach: no initial event.
	a.ch->fireInitialEvents(a.ch);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", 1.5), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 1; }));
	// Runs the handler before it returns, so the test thread must not hold w.mu here. It repeats
	// the last value without regard to the trigger.
	a.ch->fireInitialEvents(a.ch); // the raw reading, once more
	ASSERT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_QZ615), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 1; }));
	a.ch->fireInitialEvents(a.ch); // now the sensor value with its unit
	{
		std::lock_guard<std::mutex> g(seen.w.mu);
		ASSERT_EQ(seen.raw.size(), 2u);
		EXPECT_EQ(seen.raw[1], 1.5);
		ASSERT_EQ(seen.sensor.size(), 2u);
		// 1.5 V times 15 for this model. Which event is repeated depends on the type: after the
		// change it is the sensor event, and the raw count stays at 2.
		EXPECT_EQ(seen.sensor[1].value, 22.5);
		EXPECT_EQ(seen.sensor[1].unit, KORVUNIT_VOLT);
	}
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.errors.size() == 1; }));
	double d = 0;
	// The saturation error makes the voltage and the converted value unknown together; the 1.5 V
	// and 22.5 from before must not be handed out any longer.
	EXPECT_EQ(KorvaneVoltageInput_getVoltage(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_UNKNOWNVAL);
	a.ch->fireInitialEvents(a.ch); // nothing for unknown values
	std::lock_guard<std::mutex> g(seen.w.mu);
	EXPECT_EQ(seen.sensor.size(), 2u);
	EXPECT_EQ(seen.raw.size(), 2u);
}

// Sensor type requests (request queue) and readings (event queue) run on
// two dispatchers at once; once both stop, the last reading converts with
// the last type.
TEST_F(ClassTest, SensorTypeRequestsRacingReadingsEndConsistent) {
	Seen seen;
	Attached a(24, 27651, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The type flips on this thread while the test thread injects readings. EXPECT is used inside
	// because a failed ASSERT would leave only the lambda.
	std::thread setter([&] {
		for (int i = 0; i < 50; i++) {
			// The last pass has i = 49, which is odd, so the loop ends at type 0. The final type
			// is set again after the join.
			const auto type = i % 2 == 0 ? SENSOR_TYPE_QZ612 : SENSOR_TYPE_VOLTAGE;
			EXPECT_EQ(KorvaneVoltageInput_setSensorType(a.ch, type), EKORVANE_OK);
		}
	});
	// Fewer than the event queue's 200 in all, sensor changes included.
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", 1.0 + (i % 3)), EKORVANE_OK);
	setter.join();
	// The join above makes this the last type request, and the 4.5 V is injected only once it has
	// been accepted, so no earlier type can be applied to it.
	ASSERT_EQ(KorvaneVoltageInput_setSensorType(a.ch, SENSOR_TYPE_QZ612), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", 4.5), EKORVANE_OK);
	ASSERT_TRUE(class_test::eventually([&] {
		double d = 0;
		return KorvaneVoltageInput_getVoltage(a.ch, &d) == EKORVANE_OK && d == 4.5;
	}));
	// 4.5 V times 50 is 225. The loop's readings are 1, 2 and 3 V and give at most 150, so 225 can
	// come only from the last reading with the last type.
	ASSERT_TRUE(seen.w.until([&] { return !seen.sensor.empty() && seen.sensor.back().value == 225; }));
	double d = 0;
	EXPECT_EQ(KorvaneVoltageInput_getSensorValue(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 225);
	Korvane_UnitInfo unit{};
	EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(a.ch, &unit), EKORVANE_OK);
	EXPECT_EQ(unit.unit, KORVUNIT_VOLT);
}

TEST_F(ClassTest, VoltageInputStatusCopiesEveryKeyButNotTheUnit) {
	Seen seen;
	Attached a(159, 27701, nullptr, installHandlers, &seen);
	// Without handlers, so what happens on this channel is seen by polling its getters.
	Attached b(159, 27702);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// The range is changed first so that the source differs from a fresh channel: limits of ±2
	// instead of ±0.4, which also makes room for the -1.25 V below.
	ASSERT_EQ(KorvaneVoltageInput_setVoltageRange(a.ch, VOLTAGE_RANGE_2V), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_setSensorValueChangeTrigger(a.ch, 0.25), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_setVoltageChangeTrigger(a.ch, 0.5), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_setDataInterval(a.ch, 500), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGECHANGE, "%g", -1.25), EKORVANE_OK);
	// The status is taken only after the reading was handled; before that it could still hold an
	// unknown voltage.
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 1; }));

	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,powerSupply=%d,"
	              "sensorType=%d,sensorValue=%g,sensorValueChangeTrigger=%g,voltage=%g,minVoltage=%g,maxVoltage=%g,"
	              "voltageChangeTrigger=%g,minVoltageChangeTrigger=%g,maxVoltageChangeTrigger=%g,voltageRange=%d"),
	    EKORVANE_OK);
	// The format above names 15 keys, so the count shows there is no further entry. The power
	// supply is among them although uid 159 refuses its getter.
	EXPECT_EQ(status->entrycnt, 15);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);

	// The source is at type 0, so the copied sensor value equals the voltage. The last two rows
	// have the same values a fresh channel has; the others differ from it and show that the copy
	// took place.
	struct D {
		KorvaneReturnCode (*get)(KorvaneVoltageInputHandle, double *);
		double value;
	} doubles[] = {
	    {KorvaneVoltageInput_getVoltage, -1.25},
	    {KorvaneVoltageInput_getMinVoltage, -2},
	    {KorvaneVoltageInput_getMaxVoltage, 2},
	    {KorvaneVoltageInput_getSensorValue, -1.25},
	    {KorvaneVoltageInput_getSensorValueChangeTrigger, 0.25},
	    {KorvaneVoltageInput_getVoltageChangeTrigger, 0.5},
	    {KorvaneVoltageInput_getMinVoltageChangeTrigger, 0},
	    {KorvaneVoltageInput_getMaxVoltageChangeTrigger, 4},
	};
	for (const D &c : doubles) {
		double d = 0;
		EXPECT_EQ(c.get(b.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.value);
	}
	uint32_t u = 0;
	EXPECT_EQ(KorvaneVoltageInput_getDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 500u);
	EXPECT_EQ(KorvaneVoltageInput_getMinDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 50u);
	Korvane_VoltageRange range{};
	EXPECT_EQ(KorvaneVoltageInput_getVoltageRange(b.ch, &range), EKORVANE_OK);
	EXPECT_EQ(range, VOLTAGE_RANGE_2V);
	Korvane_UnitInfo unit{};
	// A freshly attached channel answers volts here, so the unknown unit is an effect of
	// setStatus, even though the sensor value itself is known.
	EXPECT_EQ(KorvaneVoltageInput_getSensorUnit(b.ch, &unit), EKORVANE_UNKNOWNVAL)
	    << "the unit does not travel in the status";
	// At type 0 the next reading sets the volt unit again, which is how the receiving channel
	// recovers it.
	ASSERT_EQ(b.dev->injectEvent(b.uniqueIndex, BP_VOLTAGECHANGE, "%g", 1.0), EKORVANE_OK);
	ASSERT_TRUE(class_test::eventually([&] { return KorvaneVoltageInput_getSensorUnit(b.ch, &unit) == EKORVANE_OK; }));
	EXPECT_EQ(unit.unit, KORVUNIT_VOLT);
}

} // namespace
