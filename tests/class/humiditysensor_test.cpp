// The humidity sensor class: values before and after the first event, the
// defaults it sends, the limits of its two setters, events, initial events
// and the saturation error.
#include "class_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

struct Seen {
	Waiter w;
	std::vector<double> values;
	std::vector<int> errors;
};

void onHumidity(KorvaneHumiditySensorHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->errors.push_back(code);
	s->w.notify();
}

void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(ch, onHumidity, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, onError, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, HumidityValuesEventsAndSaturation) {
	Seen seen;
	// The handlers are installed before the open, so the initial events of
	// the attach find them.
	Attached a(203, 5001, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);

	// Every getter right after the attach.
	double d = 0;
	uint32_t u = 0;
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(d, 1e300);
	struct DCase {
		KorvaneReturnCode (*get)(KorvaneHumiditySensorHandle, double *);
		double value;
	} doubles[] = {
	    {KorvaneHumiditySensor_getMinHumidity, 0},
	    {KorvaneHumiditySensor_getMaxHumidity, 100},
	    {KorvaneHumiditySensor_getHumidityChangeTrigger, 0},
	    {KorvaneHumiditySensor_getMinHumidityChangeTrigger, 0},
	    {KorvaneHumiditySensor_getMaxHumidityChangeTrigger, 100},
	};
	for (const DCase &c : doubles) {
		EXPECT_EQ(c.get(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.value);
	}
	struct UCase {
		KorvaneReturnCode (*get)(KorvaneHumiditySensorHandle, uint32_t *);
		uint32_t value;
	} ints[] = {
	    {KorvaneHumiditySensor_getDataInterval, 500},
	    {KorvaneHumiditySensor_getMinDataInterval, 500},
	    {KorvaneHumiditySensor_getMaxDataInterval, 60000},
	};
	for (const UCase &c : ints) {
		EXPECT_EQ(c.get(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.value);
	}

	// The defaults went out in order with the values the attach set.
	const auto types = class_test::sentTypes();
	const auto interval = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETDATAINTERVAL));
	const auto trigger = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETCHANGETRIGGER));
	ASSERT_NE(interval, types.end());
	ASSERT_NE(trigger, types.end());
	EXPECT_LT(interval, trigger);
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, 500);
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].entryType, static_cast<uint32_t>(BPE_UI32));
	EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].number, 0);
	EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].entryType, static_cast<uint32_t>(BPE_DBL));

	// An event above the maximum is stored and delivered unchanged.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_HUMIDITYCHANGE, "%g", 104.5), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return !seen.values.empty(); }));
	// The event is queued after the attach's initial events, which called
	// nothing for the unknown humidity.
	EXPECT_EQ(seen.values[0], 104.5);
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 104.5);

	// The initial events report a known value once more.
	a.ch->fireInitialEvents(a.ch);
	{
		std::lock_guard<std::mutex> g(seen.w.mu);
		ASSERT_EQ(seen.values.size(), 2u);
		EXPECT_EQ(seen.values[1], 104.5);
	}

	// Saturation: unknown until the next reading; the application still
	// hears of the error.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.errors.size() == 1; }));
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(a.ch, &d), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(d, 1e300);
	a.ch->fireInitialEvents(a.ch); // nothing for an unknown value
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "other"), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_HUMIDITYCHANGE, "%g", 33.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 3; }));
	EXPECT_EQ(seen.values[2], 33.0);
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 33.0);
	{
		std::lock_guard<std::mutex> g(seen.w.mu);
		EXPECT_EQ(seen.errors.size(), 2u);
	}

	// A malformed event from the device changes nothing.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_HUMIDITYCHANGE, "%s", "wet"), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_HUMIDITYCHANGE, "%g", 34.0), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 4; }));
	EXPECT_EQ(seen.values[3], 34.0) << "the malformed event raised nothing";
}

TEST_F(ClassTest, HumiditySettersKeepToTheirLimits) {
	Attached a(203, 5101);
	ASSERT_NE(a.ch, nullptr);
	class_test::clearSent();
	struct Case {
		bool interval;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {true, 499, EKORVANE_INVALIDARG},
	    {true, 500, EKORVANE_OK},
	    {true, 60000, EKORVANE_OK},
	    {true, 60001, EKORVANE_INVALIDARG},
	    {false, -0.1, EKORVANE_INVALIDARG},
	    {false, 0, EKORVANE_OK},
	    {false, 100, EKORVANE_OK},
	    {false, 100.1, EKORVANE_INVALIDARG},
	};
	uint32_t lastInterval = 500;
	double lastTrigger = 0;
	size_t accepted = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.interval ? "interval " : "trigger ") << c.value);
		if (c.interval) {
			EXPECT_EQ(KorvaneHumiditySensor_setDataInterval(a.ch, static_cast<uint32_t>(c.value)), c.code);
			if (c.code == EKORVANE_OK)
				lastInterval = static_cast<uint32_t>(c.value);
		} else {
			EXPECT_EQ(KorvaneHumiditySensor_setHumidityChangeTrigger(a.ch, c.value), c.code);
			if (c.code == EKORVANE_OK)
				lastTrigger = c.value;
		}
		if (c.code == EKORVANE_OK)
			accepted++;
		uint32_t u = 0;
		double d = -1;
		EXPECT_EQ(KorvaneHumiditySensor_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, lastInterval);
		EXPECT_EQ(KorvaneHumiditySensor_getHumidityChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, lastTrigger);
	}
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL).size() + class_test::sent(BP_SETCHANGETRIGGER).size(), accepted);
	EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL).back().number, 60000);
	// A packet type the definition does not accept never reaches the class.
	EXPECT_EQ(KorvaneDigitalOutput_setState(a.ch, 1), EKORVANE_WRONGDEVICE);
}

} // namespace
