// The events of the measuring and simple output classes, recorded for the
// hub-port end-to-end tests: a recorder that every handler of a channel
// appends to, events compared with a rounding of the last bit, and the
// channel classes with their creation, deletion and handlers (every class
// handle is a channel handle, so one row type holds them all).
#ifndef KORVANE_TESTS_TRANSPORT_HUBPORT_SENSOR_EVENTS_H
#define KORVANE_TESTS_TRANSPORT_HUBPORT_SENSOR_EVENTS_H

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/channel.h"
#include "korvane22/currentinput.h"
#include "korvane22/dataadapter.h"
#include "korvane22/digitalinput.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/enums.h"
#include "korvane22/frequencycounter.h"
#include "korvane22/handle.h"
#include "korvane22/humiditysensor.h"
#include "korvane22/lightsensor.h"
#include "korvane22/phsensor.h"
#include "korvane22/powerguard.h"
#include "korvane22/pressuresensor.h"
#include "korvane22/resistanceinput.h"
#include "korvane22/soundsensor.h"
#include "korvane22/temperaturesensor.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageoutput.h"
#include "korvane22/voltageratioinput.h"

namespace hubport_sensor_events {

// ---------------------------------------------------------------------------
// The events a channel raised

enum class Kind {
	Value,     // the class's change event: its one value
	Sensor,    // a sensor change: the value, the unit code
	Error,     // an error event: the code (its text in Event::text)
	Count,     // a frequency counter's count change: counts, time change
	Frequency, // a frequency change
	Data,      // a data adapter's packet: the bytes, then the overrun flag
	Level,     // a sound level change: dB, dBA, dBC, the ten octaves
};

// Both expected and recorded events use this type. The kind decides how many values v holds and
// what they mean, and the aggregate order kind, v, text is what the braced initialisers below
// depend on.
struct Event {
	Kind kind;
	std::vector<double> v;
	std::string text; // an error's description, a sensor unit's symbol
};

// Text for failure messages. A sensor event with the values 21.5 and 3 and the symbol "C" is shown
// as sensor(21.5, 3, "C").
inline std::string describe(const Event &e) {
	// Indexed by the numeric value of Kind, so the names must stay in the order of the
	// enumerators, and a new kind needs its name at the same place.
	static const char *const names[] = {"value", "sensor", "error", "count", "frequency", "data", "level"};
	std::ostringstream out;
	// Seventeen significant digits tell any two different doubles apart. With the default of six,
	// two values that failed the comparison could be printed alike.
	out.precision(17);
	out << names[static_cast<int>(e.kind)] << "(";
	for (size_t i = 0; i < e.v.size(); i++)
		out << (i ? ", " : "") << e.v[i];
	if (!e.text.empty())
		out << ", \"" << e.text << "\"";
	out << ")";
	return out.str();
}

// Equal as events: the same kind and text, and values equal to within
// `relative` of their size (infinities exactly).
inline ::testing::AssertionResult sameEvent(const Event &want, const Event &got, double relative = 1e-12) {
	// Comparing the sizes first is what allows the loop to index both vectors by the length of
	// want.v.
	bool same = want.kind == got.kind && want.text == got.text && want.v.size() == got.v.size();
	for (size_t i = 0; same && i < want.v.size(); i++) {
		const double a = want.v[i], b = got.v[i];
		// Two infinities are compared directly because their difference is NaN, which would fail
		// the test. Otherwise the tolerance scales with the expected value but not below 1: at
		// 1e-12, an expected 2000 may be off by 2e-9 and an expected 0.001 by 1e-12. A NaN on
		// either side does not match.
		same = isinf(a) ? a == b : fabs(a - b) <= relative * std::max(1.0, fabs(a));
	}
	if (same)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "expected " << describe(want) << ", got " << describe(got);
}

// The events expected.
inline Event value(double v) { return {Kind::Value, {v}, {}}; }
// Builds what onSensor records: the unit's code as the second value and its symbol as the text, so
// both must agree for a match.
inline Event sensor(double v, Korvane_Unit unit, const char *symbol) {
	return {Kind::Sensor, {v, double(unit)}, symbol};
}
// The text is compared exactly. For an error reported with a null description, expect an empty
// string here, as listenForErrors stores it that way.
inline Event error(Korvane_ErrorEventCode code, const char *text) { return {Kind::Error, {double(code)}, text}; }
inline Event saturation() { return error(EEKORVANE_SATURATION, "Saturation Detected."); }
// The count is held as a double, which is exact for whole numbers up to 2 to the 53rd.
inline Event count(double n, double t) { return {Kind::Count, {n, t}, {}}; }
inline Event frequency(double f) { return {Kind::Frequency, {f}, {}}; }
// Every band at the same level: dB, dBA, dBC, then ten equal octaves.
inline Event flatLevel(double dB, double dBA, double dBC, double band) {
	// Starts with three values and the loop adds ten, giving the thirteen that the kSoundSensor
	// handler records; sameEvent refuses any other length.
	Event e{Kind::Level, {dB, dBA, dBC}, {}};
	for (int i = 0; i < 10; i++)
		e.v.push_back(band);
	return e;
}

// Collects the events of a channel's handlers behind a lock. A test notes size() before an action
// and later passes it to since() for the events that came after.
class Recorder {
  public:
	void add(Event e) {
		std::lock_guard<std::mutex> lock(mu_);
		events_.push_back(std::move(e));
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mu_);
		return events_.size();
	}
	// A copy taken under the lock, so later events do not disturb it. A start beyond the end is
	// clamped and gives an empty list.
	std::vector<Event> since(size_t from) {
		std::lock_guard<std::mutex> lock(mu_);
		return std::vector<Event>(
		    events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end());
	}

  private:
	std::mutex mu_;
	std::vector<Event> events_;
};

// Unchecked cast: the context registered with every handler here must be a Recorder that outlives
// the channel's events.
inline Recorder *rec(void *ctx) { return static_cast<Recorder *>(ctx); }

// Shared by the classes whose change event is a single double. The event does not tell which
// channel raised it, so channels sharing a recorder could not be told apart.
inline void onValue(KorvaneChannelHandle, void *ctx, double v) { rec(ctx)->add({Kind::Value, {v}, {}}); }

// Reads the unit information during the callback and copies the symbol into the event, so the
// recorder keeps no pointer into the library's data.
inline void onSensor(KorvaneChannelHandle, void *ctx, double v, const Korvane_UnitInfo *unit) {
	rec(ctx)->add({Kind::Sensor, {v, static_cast<double>(unit->unit)}, unit->symbol});
}

// Every error event of the channel into the recorder.
inline KorvaneReturnCode listenForErrors(KorvaneChannelHandle ch, Recorder *r) {
	// Separate from ChannelClass::listen because classes without events of their own can still
	// raise errors. The result is returned for the caller to check.
	return Korvane_setOnErrorHandler(
	    &ch->header,
	    [](KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
		    // A std::string must not be built from a null pointer, so a missing description
		    // becomes an empty one.
		    static_cast<Recorder *>(ctx)->add({Kind::Error, {double(code)}, text != nullptr ? text : ""});
	    },
	    r);
}

// ---------------------------------------------------------------------------
// The channel classes: creation, deletion and their handlers

struct ChannelClass {
	// Create and destroy fit these pointers without casts because the class handles are all the
	// same channel handle type.
	KorvaneReturnCode (*create)(KorvaneChannelHandle *);
	KorvaneReturnCode (*destroy)(KorvaneChannelHandle *);
	// Test for null before calling. The function checks each registration with EXPECT_EQ, so a
	// refusal fails the test but does not stop the remaining registrations.
	void (*listen)(KorvaneChannelHandle, Recorder *); // null: no events of its own
};

// Registers two handlers on one recorder; Kind::Value and Kind::Sensor keep the plain voltage and
// the converted sensor value apart.
inline const ChannelClass kVoltageInput = {
    KorvaneVoltageInput_create, KorvaneVoltageInput_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(h, onValue, r), EKORVANE_OK);
	    EXPECT_EQ(KorvaneVoltageInput_setOnSensorChangeHandler(h, onSensor, r), EKORVANE_OK);
    }};
inline const ChannelClass kVoltageRatioInput = {
    KorvaneVoltageRatioInput_create, KorvaneVoltageRatioInput_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(h, onValue, r), EKORVANE_OK);
	    EXPECT_EQ(KorvaneVoltageRatioInput_setOnSensorChangeHandler(h, onSensor, r), EKORVANE_OK);
    }};
inline const ChannelClass kPHSensor = {
    KorvanePHSensor_create, KorvanePHSensor_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvanePHSensor_setOnPHChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
inline const ChannelClass kCurrentInput = {
    KorvaneCurrentInput_create, KorvaneCurrentInput_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneCurrentInput_setOnCurrentChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
inline const ChannelClass kDigitalInput = {
    KorvaneDigitalInput_create, KorvaneDigitalInput_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    // The state arrives as an int, so onValue does not fit. It is still stored as Kind::Value,
	    // and value(1) matches a state of 1.
	    EXPECT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(
	                  h,
	                  [](KorvaneChannelHandle, void *ctx, int s) {
		                  rec(ctx)->add({Kind::Value, {double(s)}, {}});
	                  },
	                  r),
	        EKORVANE_OK);
    }};
inline const ChannelClass kFrequencyCounter = {
    KorvaneFrequencyCounter_create, KorvaneFrequencyCounter_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    // Count and frequency get kinds of their own, so a test can check the order in which the
	    // two events arrive.
	    EXPECT_EQ(KorvaneFrequencyCounter_setOnCountChangeHandler(
	                  h,
	                  [](KorvaneChannelHandle, void *ctx, uint64_t n, double t) {
		                  rec(ctx)->add({Kind::Count, {double(n), t}, {}});
	                  },
	                  r),
	        EKORVANE_OK);
	    EXPECT_EQ(KorvaneFrequencyCounter_setOnFrequencyChangeHandler(
	                  h,
	                  [](KorvaneChannelHandle, void *ctx, double f) {
		                  rec(ctx)->add({Kind::Frequency, {f}, {}});
	                  },
	                  r),
	        EKORVANE_OK);
    }};
inline const ChannelClass kDataAdapter = {
    KorvaneDataAdapter_create, KorvaneDataAdapter_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneDataAdapter_setOnPacketHandler(
	                  h,
	                  [](KorvaneChannelHandle, void *ctx, const uint8_t *data, size_t length, int32_t overrun) {
		                  // The bytes 1 and 2 without an overrun are stored as {1, 2, 0}, and an
		                  // empty packet as {0}.
		                  Event e{Kind::Data, {}, {}};
		                  for (size_t i = 0; i < length; i++)
			                  e.v.push_back(data[i]);
		                  // Added last, after all bytes, so the flag is the final element whatever
		                  // the packet's length.
		                  e.v.push_back(overrun);
		                  rec(ctx)->add(std::move(e));
	                  },
	                  r),
	        EKORVANE_OK);
    }};
// Null listen: the output classes from here to kPowerGuard register no handler of their own, so
// only listenForErrors can bring them events.
inline const ChannelClass kVoltageOutput = {KorvaneVoltageOutput_create, KorvaneVoltageOutput_delete, nullptr};
inline const ChannelClass kDigitalOutput = {KorvaneDigitalOutput_create, KorvaneDigitalOutput_delete, nullptr};
inline const ChannelClass kPowerGuard = {KorvanePowerGuard_create, KorvanePowerGuard_delete, nullptr};
inline const ChannelClass kHumiditySensor = {
    KorvaneHumiditySensor_create, KorvaneHumiditySensor_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
inline const ChannelClass kTemperatureSensor = {
    KorvaneTemperatureSensor_create, KorvaneTemperatureSensor_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneTemperatureSensor_setOnTemperatureChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
inline const ChannelClass kLightSensor = {
    KorvaneLightSensor_create, KorvaneLightSensor_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneLightSensor_setOnIlluminanceChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
inline const ChannelClass kPressureSensor = {
    KorvanePressureSensor_create, KorvanePressureSensor_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvanePressureSensor_setOnPressureChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
inline const ChannelClass kResistanceInput = {
    KorvaneResistanceInput_create, KorvaneResistanceInput_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneResistanceInput_setOnResistanceChangeHandler(h, onValue, r), EKORVANE_OK);
    }};
// Stores the levels in the order flatLevel uses, so its result can be compared directly with a
// recorded event.
inline const ChannelClass kSoundSensor = {
    KorvaneSoundSensor_create, KorvaneSoundSensor_delete, [](KorvaneChannelHandle h, Recorder *r) {
	    EXPECT_EQ(KorvaneSoundSensor_setOnSPLChangeHandler(
	                  h,
	                  [](KorvaneChannelHandle, void *ctx, double dB, double dBA, double dBC, const double octaves[10]) {
		                  Event e{Kind::Level, {dB, dBA, dBC}, {}};
		                  // The handler's array parameter is really a pointer, so the ten entries
		                  // are copied here, before the callback returns.
		                  for (int i = 0; i < 10; i++)
			                  e.v.push_back(octaves[i]);
		                  rec(ctx)->add(std::move(e));
	                  },
	                  r),
	        EKORVANE_OK);
    }};

} // namespace hubport_sensor_events

#endif
