// The voltage-ratio input class: what its description gives every channel
// definition (limits, refused getters, defaults), the bridge settings, the
// thumbstick axis, a ratio sensor type and the status copy.  The sensor
// machinery it shares with the voltage input is tested there.
#include <string>

#include "class_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// Also the value put into an output before a getter that may refuse, to show that a refusal writes
// nothing.
constexpr int NA = -99; // the getter answers 20

// Short names for the packet types a default can use, which keep the table below readable. The
// fixed uint32_t base lets them be compared with the recorded types directly.
enum Def : uint32_t {
	DI = BP_SETDATAINTERVAL,
	ST = BP_SETSENSORTYPE,
	CT = BP_SETCHANGETRIGGER,
	SVT = BP_SETSENSORVALUECHANGETRIGGER,
	EN = BP_SETENABLED,
	BG = BP_SETBRIDGEGAIN,
};

// Decides which getters answer. Bridge settings belong to BRIDGE and sensor values to SENSOR; AXIS
// has neither, yet it still answers the sensor type getter with 0.
enum Kind { SENSOR, BRIDGE, AXIS };

struct Uid {
	uint32_t uid;
	Kind kind;
	uint32_t interval, minInterval, maxInterval;
	// maxTrigger has its own column because it does not follow from the ratio limits: with -1 to 1
	// it is 1 on uid 71 but 2 on uid 201.
	double minRatio, maxRatio, maxTrigger;
	// In the order of sending; the whole list is compared, so a missing, extra or swapped packet
	// fails.
	std::vector<uint32_t> defaults;
};

// Built on the first call and shared afterwards. Uids 178 and 183 expect no data interval or
// change trigger packet, although the getters still report values for both.
const std::vector<Uid> &uids() {
	static const std::vector<Uid> k = {
	    {1, SENSOR, 256, 16, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {15, SENSOR, 256, 1, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {25, SENSOR, 256, 16, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {29, SENSOR, 256, 16, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {38, SENSOR, 256, 1, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {71, BRIDGE, 256, 8, 1000, -1, 1, 1, {EN, BG, DI, CT}},
	    {72, BRIDGE, 256, 8, 1000, -1, 1, 1, {EN, BG, DI, CT}},
	    {130, SENSOR, 256, 8, 60000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {136, SENSOR, 256, 16, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {140, SENSOR, 256, 16, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {145, SENSOR, 256, 1, 1000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {157, SENSOR, 250, 1, 60000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {161, SENSOR, 250, 20, 60000, 0, 1, 1, {DI, ST, CT, SVT}},
	    {174, BRIDGE, 250, 20, 60000, -0.5, 0.5, 0.5, {EN, BG, DI, CT}},
	    {178, SENSOR, 250, 100, 60000, 0, 1, 1, {ST, SVT}},
	    {183, SENSOR, 250, 100, 60000, 0, 1, 1, {ST, SVT}},
	    {201, AXIS, 100, 20, 1000, -1, 1, 2, {DI, CT}},
	};
	return k;
}

// Reduces the record to the six types of Def and keeps their order, so other packets sent during
// an attach do not disturb the comparison with a row's defaults.
std::vector<uint32_t> classPackets() {
	std::vector<uint32_t> out;
	for (uint32_t t : class_test::sentTypes())
		if (t == DI || t == ST || t == CT || t == SVT || t == EN || t == BG)
			out.push_back(t);
	return out;
}

TEST_F(ClassTest, VoltageRatioDefinitionsGetTheirLimitsRefusalsAndDefaults) {
	int serial = 31000;
	for (const Uid &c : uids()) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Must come before the attach, which sends the defaults, and it drops what the previous
		// row left behind.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		EXPECT_EQ(classPackets(), c.defaults);
		if (c.kind == BRIDGE) {
			// The count is asserted first because the next line reads element 0.
			ASSERT_EQ(class_test::sent(EN).size(), 1u);
			EXPECT_EQ(class_test::sent(EN)[0].number, 1);
			EXPECT_EQ(class_test::sent(BG)[0].number, BRIDGE_GAIN_128);
		}

		uint32_t u = 0;
		EXPECT_EQ(KorvaneVoltageRatioInput_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneVoltageRatioInput_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneVoltageRatioInput_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		double d = 0;
		// No ratio event has been injected, so the value is supported but unknown. The limits and
		// triggers below are known from the attach alone.
		EXPECT_EQ(KorvaneVoltageRatioInput_getVoltageRatio(a.ch, &d), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(KorvaneVoltageRatioInput_getMinVoltageRatio(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.minRatio);
		EXPECT_EQ(KorvaneVoltageRatioInput_getMaxVoltageRatio(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxRatio);
		EXPECT_EQ(KorvaneVoltageRatioInput_getVoltageRatioChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneVoltageRatioInput_getMinVoltageRatioChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneVoltageRatioInput_getMaxVoltageRatioChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);

		const bool bridge = c.kind == BRIDGE;
		// A plain integer can hold NA, which is no enum value, and is passed to the enum getters
		// through a cast. It is reset before each getter because the one before may have written
		// it.
		int32_t v = NA;
		EXPECT_EQ(KorvaneVoltageRatioInput_getBridgeEnabled(a.ch, reinterpret_cast<int *>(&v)),
		    bridge ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(v, bridge ? 1 : NA);
		v = NA;
		EXPECT_EQ(KorvaneVoltageRatioInput_getBridgeGain(a.ch, reinterpret_cast<Korvane_BridgeGain *>(&v)),
		    bridge ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(v, bridge ? BRIDGE_GAIN_128 : NA);
		v = NA;
		// The test is the other way round here: only a bridge refuses, so an axis answers 0 just
		// as a sensor port does.
		EXPECT_EQ(KorvaneVoltageRatioInput_getSensorType(a.ch, reinterpret_cast<Korvane_VoltageRatioSensorType *>(&v)),
		    bridge ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
		EXPECT_EQ(v, bridge ? NA : 0);
		const bool sensor = c.kind == SENSOR;
		// Two different failures: a sensor port has no value yet, while a bridge or an axis will
		// never have one.
		EXPECT_EQ(
		    KorvaneVoltageRatioInput_getSensorValue(a.ch, &d), sensor ? EKORVANE_UNKNOWNVAL : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(KorvaneVoltageRatioInput_getSensorValueChangeTrigger(a.ch, &d),
		    sensor ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		Korvane_UnitInfo unit{};
		EXPECT_EQ(KorvaneVoltageRatioInput_getSensorUnit(a.ch, &unit), sensor ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		if (sensor) {
			EXPECT_EQ(unit.unit, KORVUNIT_NONE);
		}
	}
}

// Each case gets a freshly attached channel, so no setting carries over from one case to the next.
TEST_F(ClassTest, VoltageRatioSettersCheckTheirValues) {
	struct Case {
		uint32_t uid;
		const char *what;
		// The lambdas below capture nothing and so convert to this one pointer type. Taking an int
		// lets a case pass values that the typed setter must refuse.
		KorvaneReturnCode (*set)(KorvaneChannel *, int);
		int value;
		KorvaneReturnCode code;
	};
	auto gain = [](KorvaneChannel *ch, int v) {
		return KorvaneVoltageRatioInput_setBridgeGain(ch, static_cast<Korvane_BridgeGain>(v));
	};
	auto enabled = [](KorvaneChannel *ch, int v) { return KorvaneVoltageRatioInput_setBridgeEnabled(ch, v); };
	auto type = [](KorvaneChannel *ch, int v) {
		return KorvaneVoltageRatioInput_setSensorType(ch, static_cast<Korvane_VoltageRatioSensorType>(v));
	};
	// The accepted gains depend on the definition: 174 takes 2 but not 8, 71 refuses 2, and 72
	// takes 8. Each refusal must tell a bad value from a setting the channel does not have.
	const Case cases[] = {
	    {174, "gain 2", gain, BRIDGE_GAIN_2, EKORVANE_OK},
	    {174, "gain 8", gain, BRIDGE_GAIN_8, EKORVANE_INVALIDARG},
	    {174, "gain 64", gain, BRIDGE_GAIN_64, EKORVANE_OK},
	    {71, "gain 2", gain, BRIDGE_GAIN_2, EKORVANE_INVALIDARG},
	    {72, "gain 8", gain, BRIDGE_GAIN_8, EKORVANE_OK},
	    {1, "gain on a sensor port", gain, BRIDGE_GAIN_1, EKORVANE_UNSUPPORTED},
	    {71, "disabled", enabled, 0, EKORVANE_OK},
	    {71, "enabled 2", enabled, 2, EKORVANE_INVALIDARG},
	    {71, "a sensor type on a bridge", type, 0, EKORVANE_UNSUPPORTED},
	    {201, "a sensor type on an axis", type, 0, EKORVANE_UNSUPPORTED},
	    {157, "a ratio sensor type", type, SENSOR_TYPE_QZ549, EKORVANE_OK},
	    {157, "a voltage sensor type", type, SENSOR_TYPE_QZ561, EKORVANE_INVALIDARG},
	};
	int serial = 32000;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid << ": " << c.what);
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// Cleared after the attach this time, so the defaults are not counted with the setter's
		// own packet.
		class_test::clearSent();
		EXPECT_EQ(c.set(a.ch, c.value), c.code);
		// An accepted value sends exactly one packet; a refused one must not reach the device at
		// all.
		EXPECT_EQ(class_test::sentTypes().size(), c.code == EKORVANE_OK ? 1u : 0u);
	}
}

// What the two handlers have received, in order of arrival. Both lists are guarded by the mutex in
// w, and each sensor entry pairs the value with its unit.
struct Seen {
	Waiter w;
	std::vector<double> raw;
	std::vector<std::pair<double, int>> sensor;
};

void onRatio(KorvaneVoltageRatioInputHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->raw.push_back(v);
	s->w.notify();
}

// Only the unit number is kept, so nothing here depends on how long the unit structure lives after
// the handler returns.
void onSensor(KorvaneVoltageRatioInputHandle, void *ctx, double v, const Korvane_UnitInfo *unit) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->sensor.emplace_back(v, unit->unit);
	s->w.notify();
}

// Both handlers get the same context, which must be a Seen. The tests declare it before the
// Attached, so it outlives the channel that reports into it.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(ch, onRatio, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneVoltageRatioInput_setOnSensorChangeHandler(ch, onSensor, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, ThumbstickAxisAlwaysReportsRatios) {
	Seen seen;
	Attached a(201, 33001, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	// The repeated -0.5 is the point: an equal value is still reported, so three events must give
	// three entries.
	for (double v : {-0.5, -0.5, 0.75}) {
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGERATIOCHANGE, "%g", v), EKORVANE_OK);
	}
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 3; }));
	std::lock_guard<std::mutex> g(seen.w.mu);
	EXPECT_EQ(seen.raw, (std::vector<double>{-0.5, -0.5, 0.75}));
	// An axis has no sensor values, so the second handler stays silent.
	EXPECT_TRUE(seen.sensor.empty());
}

// Follows one ratio through both paths: with the default type it reaches the ratio handler, and
// once a sensor type is set the input goes to the sensor handler instead.
TEST_F(ClassTest, RatioSensorTypeConvertsWithItsUnit) {
	Seen seen;
	Attached a(157, 33101, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGERATIOCHANGE, "%g", 0.3), EKORVANE_OK);
	// Wait for the raw report before changing the type, or the 0.3 might still be on its way when
	// the conversion starts.
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 1; }));
	// A threshold type: below 0.4 is 1, a boolean without range.
	ASSERT_EQ(KorvaneVoltageRatioInput_setSensorType(a.ch, SENSOR_TYPE_QZ549), EKORVANE_OK);
	// No new input was injected: setting the type converts the last ratio, 0.3, at once. It is
	// below 0.4 and gives 1.
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 1; }));
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGERATIOCHANGE, "%g", 0.9), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.sensor.size() == 2; }));
	std::lock_guard<std::mutex> g(seen.w.mu);
	EXPECT_EQ(seen.sensor[0], std::make_pair(1.0, static_cast<int>(KORVUNIT_BOOLEAN)));
	// 0.9 is not below 0.4, so it converts to 0.
	EXPECT_EQ(seen.sensor[1], std::make_pair(0.0, static_cast<int>(KORVUNIT_BOOLEAN)));
	// Still only the 0.3: the 0.9 was reported as a sensor value and not as a ratio too.
	EXPECT_EQ(seen.raw.size(), 1u);
}

// Gives a settings that differ from the defaults, copies its status to b and reads them back
// there. The fractions used are exact in binary and short in %g, so they can be compared for
// equality.
TEST_F(ClassTest, VoltageRatioStatusCopiesEveryKey) {
	Seen seen;
	Attached a(174, 33201, nullptr, installHandlers, &seen);
	Attached b(174, 33202);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeEnabled(a.ch, 0), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeGain(a.ch, BRIDGE_GAIN_2), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(a.ch, 0.125), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(a.ch, 1000), EKORVANE_OK);
	// Smaller than the trigger of 0.125 but still expected to be reported, as no ratio came before
	// it.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_VOLTAGERATIOCHANGE, "%g", 0.0625), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.raw.size() == 1; }));

	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,bridgeEnabled=%d,bridgeGain=%d,dataInterval=%u,minDataInterval=%u,"
	              "maxDataInterval=%u,sensorType=%d,sensorValue=%g,sensorValueChangeTrigger=%g,voltageRatio=%g,"
	              "minVoltageRatio=%g,maxVoltageRatio=%g,voltageRatioChangeTrigger=%g,"
	              "minVoltageRatioChangeTrigger=%g,maxVoltageRatioChangeTrigger=%g"),
	    EKORVANE_OK);
	// Fourteen values and _class_version_. The sensor keys are in the status although a bridge
	// refuses their getters.
	EXPECT_EQ(status->entrycnt, 15);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);

	int enabled = -1;
	EXPECT_EQ(KorvaneVoltageRatioInput_getBridgeEnabled(b.ch, &enabled), EKORVANE_OK);
	// b was enabled by its attach, so the 0 comes from a.
	EXPECT_EQ(enabled, 0);
	Korvane_BridgeGain gain{};
	EXPECT_EQ(KorvaneVoltageRatioInput_getBridgeGain(b.ch, &gain), EKORVANE_OK);
	EXPECT_EQ(gain, BRIDGE_GAIN_2);
	uint32_t u = 0;
	EXPECT_EQ(KorvaneVoltageRatioInput_getDataInterval(b.ch, &u), EKORVANE_OK);
	// The default for this uid is 250.
	EXPECT_EQ(u, 1000u);
	// The getters share one signature, so a table can drive them. Before the copy b had no known
	// ratio and a trigger of 0, so 0.0625 and 0.125 show that the values came across; the limits
	// must come out as -0.5 and 0.5.
	struct D {
		KorvaneReturnCode (*get)(KorvaneVoltageRatioInputHandle, double *);
		double value;
	} doubles[] = {
	    {KorvaneVoltageRatioInput_getVoltageRatio, 0.0625},
	    {KorvaneVoltageRatioInput_getMinVoltageRatio, -0.5},
	    {KorvaneVoltageRatioInput_getMaxVoltageRatio, 0.5},
	    {KorvaneVoltageRatioInput_getVoltageRatioChangeTrigger, 0.125},
	    {KorvaneVoltageRatioInput_getMaxVoltageRatioChangeTrigger, 0.5},
	};
	for (const D &c : doubles) {
		double d = 0;
		EXPECT_EQ(c.get(b.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.value);
	}
}

} // namespace
