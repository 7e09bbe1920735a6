// The sensor and input channel classes of the binding against channels
// served by the library's own device server on 127.0.0.1: per class one
// getter, one setter, one event and one refusal, as rows of one table; the
// factory's class table; events of an owned object from before its open.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "binding_fixture.h"
#include "core/korvane.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::as;
using binding_test::Seen;
using binding_test::thrownCode;
using korvane_test::eventually;

using Row = binding_test::ClassRow;

// std::to_string writes six digits after the point, so seen and expected values compare as text
// once both pass through here: 1.25 becomes "1.250000" and 1000 becomes "1000.000000". A
// difference below the sixth digit does not show.
std::string num(double v) { return std::to_string(v); }

// A device report of one number.
std::function<int(korvane_test::FakeDevice &, int)> value(uint32_t packet, double v) {
	// The packet type and the number are captured by copy because the function is stored in a row
	// and runs long after this call has returned. The int handed back is injectEvent's own result
	// code.
	return [packet, v](korvane_test::FakeDevice &dev, int index) { return dev.injectEvent(index, packet, "%g", v); };
}

// Three different values, one of them negative, so that two swapped axes or a lost sign change the
// text a row expects.
const double kSample[3] = {0.5, -0.25, 1.0};
// The last band breaks the run of whole numbers, so reading index 9 cannot be mistaken for a
// neighbour that simply continues the count.
const double kOctaves[10] = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49.5};

// A row of a class with a data interval: the getter is its minimum, the
// setter sets it to 1000 ms, and one below the minimum is refused by the
// C library (invalidArgument).
template <class X, class B, class P>
Row intervalRow(const char *name, uint32_t uid, ChannelClass cls, uint32_t minInterval, Event<X, P> B::*event,
    std::function<int(korvane_test::FakeDevice &, int)> inject, std::function<std::string(const P &)> show,
    std::string expected) {
	// X is deduced from the sender type inside the event member's type and B from the class that
	// declares the member, so a call names no template arguments. P is also deduced from show,
	// which is why callers wrap theirs in a std::function: a bare lambda would stop the deduction.
	// The inject parameter depends on no template argument and takes a lambda as it is.
	// minInterval must be at least 1, since 0 - 1 would wrap around in uint32_t; with 60 the
	// refused value is 59.
	return Row{name, uid, cls, [] { return X::create(); },
	    [](Korvane &k) { return num(as<X>(k).getMinDataInterval()); }, num(minInterval),
	    [](Korvane &k) { as<X>(k).setDataInterval(1000); }, BP_SETDATAINTERVAL,
	    [](Korvane &k) { return num(as<X>(k).getDataInterval()); }, num(1000),
	    [event, show](
	        Korvane &k, Seen &s) { (as<X>(k).*event).addHandler([&s, show](X &, const P &p) { s.add(show(p)); }); },
	    std::move(inject), std::move(expected),
	    [minInterval](Korvane &k) { as<X>(k).setDataInterval(minInterval - 1); }, ErrorCode::invalidArgument};
}

// Takes a const reference to match the show signature of intervalRow with P = double.
std::string showDouble(const double &v) { return num(v); }

// The table is a function-local static: it is built on the first call, and the returned reference
// stays good for later calls.
const std::vector<Row> &rows() {
	// An entry reads in this order: name, device id, class, maker; getter and its text; setter,
	// the packet type that goes with it, the read-back and its text; listener, device report and
	// the event's text; refused call and its error code. A new row has to keep that order, because
	// the fields are given by position.
	static const std::vector<Row> k = {
	    {"VoltageInput", 159, ChannelClass::voltageInput, [] { return VoltageInput::create(); },
	        [](Korvane &k) { return num(as<VoltageInput>(k).getMinDataInterval()); }, num(50),
	        [](Korvane &k) { as<VoltageInput>(k).setDataInterval(500); }, BP_SETDATAINTERVAL,
	        [](Korvane &k) { return num(as<VoltageInput>(k).getDataInterval()); }, num(500),
	        [](Korvane &k, Seen &s) {
		        // Written out rather than made by intervalRow because its refusal is of another
		        // kind: the power supply is a property this channel does not support, so the
		        // answer is unsupported and not invalidArgument.
		        as<VoltageInput>(k).voltageChange.addHandler([&s](VoltageInput &, const double &v) { s.add(num(v)); });
	        },
	        value(BP_VOLTAGECHANGE, 1.25), num(1.25), [](Korvane &k) { (void)as<VoltageInput>(k).getPowerSupply(); },
	        ErrorCode::unsupported},
	    {"VoltageRatioInput", 174, ChannelClass::voltageRatioInput, [] { return VoltageRatioInput::create(); },
	        [](Korvane &k) { return num(rawValue(as<VoltageRatioInput>(k).getBridgeGain())); },
	        num(rawValue(BridgeGain::gain_128x)), [](Korvane &k) { as<VoltageRatioInput>(k).setBridgeEnabled(false); },
	        BP_SETENABLED,
	        [](Korvane &k) { return std::string(as<VoltageRatioInput>(k).getBridgeEnabled() ? "on" : "off"); }, "off",
	        [](Korvane &k, Seen &s) {
		        // The getter of this row reads an enum through rawValue and the setter's effect is
		        // read back as a bool, spelled "on" or "off" to fit the row's text fields.
		        as<VoltageRatioInput>(k).voltageRatioChange.addHandler(
		            [&s](VoltageRatioInput &, const double &v) { s.add(num(v)); });
	        },
	        value(BP_VOLTAGERATIOCHANGE, 0.25), num(0.25),
	        [](Korvane &k) { (void)as<VoltageRatioInput>(k).getSensorType(); }, ErrorCode::unsupported},
	    {"DigitalInput", 172, ChannelClass::digitalInput, [] { return DigitalInput::create(); },
	        [](Korvane &k) { return num(rawValue(as<DigitalInput>(k).getInputMode())); }, num(rawValue(InputMode::NPN)),
	        [](Korvane &k) { as<DigitalInput>(k).setPowerSupply(PowerSupply::volts_24); }, BP_SETPOWERSUPPLY,
	        [](Korvane &k) { return num(rawValue(as<DigitalInput>(k).getPowerSupply())); },
	        num(rawValue(PowerSupply::volts_24)),
	        [](Korvane &k, Seen &s) {
		        // The device reports the state as the integer 1 and the handler receives a bool,
		        // so the expected text is "true" and not a number.
		        as<DigitalInput>(k).stateChange.addHandler(
		            [&s](DigitalInput &, const bool &v) { s.add(v ? "true" : "false"); });
	        },
	        [](korvane_test::FakeDevice &dev, int index) { return dev.injectEvent(index, BP_STATECHANGE, "%d", 1); },
	        "true",
	        // A raw value without a case reaches the C library, which refuses it.
	        [](Korvane &k) { as<DigitalInput>(k).setInputMode(static_cast<InputMode>(99)); },
	        ErrorCode::invalidArgument},
	    {"TemperatureSensor", 75, ChannelClass::temperatureSensor, [] { return TemperatureSensor::create(); },
	        [](Korvane &k) { return num(rawValue(as<TemperatureSensor>(k).getThermocoupleType())); },
	        num(rawValue(ThermocoupleType::K)),
	        [](Korvane &k) { as<TemperatureSensor>(k).setTemperatureChangeTrigger(5); }, BP_SETCHANGETRIGGER,
	        [](Korvane &k) { return num(as<TemperatureSensor>(k).getTemperatureChangeTrigger()); }, num(5),
	        [](Korvane &k, Seen &s) {
		        // Getter and refusal ask the same channel for two related settings: the
		        // thermocouple type is known, K, while the RTD type is unsupported on this device.
		        as<TemperatureSensor>(k).temperatureChange.addHandler(
		            [&s](TemperatureSensor &, const double &v) { s.add(num(v)); });
	        },
	        value(BP_TEMPERATURECHANGE, 21.5), num(21.5),
	        [](Korvane &k) { (void)as<TemperatureSensor>(k).getRTDType(); }, ErrorCode::unsupported},
	    // The GPS has no setter of its own.
	    {"GPS", 58, ChannelClass::GPS, [] { return GPS::create(); },
	        [](Korvane &k) { return std::string(as<GPS>(k).getPositionFixState() ? "fix" : "none"); }, "none", nullptr,
	        0, nullptr, "",
	        [](Korvane &k, Seen &s) {
		        // The handler takes one struct, not three arguments, so the three numbers of the
		        // packet have to be joined into a single text for the comparison.
		        as<GPS>(k).positionChange.addHandler([&s](GPS &, const GPS::PositionChangeData &p) {
			        // No separator stands between the parts; the expected text is joined the same
			        // way, as "45.500000-73.250000120.000000". Three different numbers make a
			        // swapped field visible.
			        s.add(num(p.latitude) + num(p.longitude) + num(p.altitude));
		        });
	        },
	        [](korvane_test::FakeDevice &dev, int index) {
		        // The order in the packet is latitude, longitude, altitude. The arguments must
		        // stay doubles to agree with "%g".
		        return dev.injectEvent(index, BP_POSITIONCHANGE, "%g,%g,%g", 45.5, -73.25, 120.0);
	        },
	        num(45.5) + num(-73.25) + num(120.0),
	        // No fix yet: the heading is not known.
	        [](Korvane &k) { (void)as<GPS>(k).getHeading(); }, ErrorCode::unknownValue},
	    intervalRow("CapacitiveTouch", 34, ChannelClass::capacitiveTouch, 60, &CapacitiveTouchBase::touch,
	        value(BP_TOUCHINPUTVALUECHANGE, 0.4), std::function<std::string(const double &)>(showDouble), num(0.4)),
	    intervalRow(
	        "Encoder", 73, ChannelClass::encoder, 8, &EncoderBase::positionChange,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // The packet holds the position change, the time change, the index flag and one
		        // more integer. That last value, 2, is not part of the text the row compares.
		        return dev.injectEvent(index, BP_POSITIONCHANGE, "%d,%g,%c,%d", -5, 8.5, 1, 2);
	        },
	        std::function<std::string(const EncoderBase::PositionChangeData &)>(
	            [](const EncoderBase::PositionChangeData &p) {
		            // With this packet the text is "-5 8.500000 index"; had the flag been 0 it
		            // would end in "-" instead.
		            return std::to_string(p.positionChange) + " " + num(p.timeChange) + " " +
		                   (p.indexTriggered ? "index" : "-");
	            }),
	        "-5 " + num(8.5) + " index"),
	    intervalRow(
	        "FrequencyCounter", 97, ChannelClass::frequencyCounter, 32, &FrequencyCounterBase::countChange,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // The first number, 256.0, does not appear in the compared text. The count, 5, and
		        // the time change, 200.0, come second and third, so the handler must not take the
		        // packet's fields from the front.
		        return dev.injectEvent(index, BP_FREQUENCYDATA, "%g,%u,%g", 256.0, 5u, 200.0);
	        },
	        std::function<std::string(const FrequencyCounterBase::CountChangeData &)>(
	            [](const FrequencyCounterBase::CountChangeData &p) {
		            // The count is an integer and printed without decimals, the time through num:
		            // "5 200.000000".
		            return std::to_string(p.counts) + " " + num(p.timeChange);
	            }),
	        "5 " + num(200.0)),
	    intervalRow(
	        "Accelerometer", 13, ChannelClass::accelerometer, 39, &AccelerometerBase::accelerationChange,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // "%3G" reads three doubles through the array's pointer, so the length comes from
		        // the format and not from the argument: the array must hold at least that many.
		        // The timestamp follows as a plain double.
		        return dev.injectEvent(index, BP_ACCELERATIONCHANGE, "%3G,%g", kSample, 5.0);
	        },
	        std::function<std::string(const AccelerometerBase::AccelerationChangeData &)>(
	            [](const AccelerometerBase::AccelerationChangeData &p) {
		            // All three axes and the timestamp are joined in order, so a shifted element
		            // or a timestamp taken from the wrong place changes the text.
		            return num(p.acceleration[0]) + num(p.acceleration[1]) + num(p.acceleration[2]) + num(p.timestamp);
	            }),
	        num(0.5) + num(-0.25) + num(1.0) + num(5.0)),
	    intervalRow(
	        "Gyroscope", 61, ChannelClass::gyroscope, 4, &GyroscopeBase::angularRateUpdate,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // Same layout as the accelerometer's packet, but with timestamp 6.0 instead of
		        // 5.0, which keeps the expected texts of the two rows apart.
		        return dev.injectEvent(index, BP_ANGULARRATEUPDATE, "%3G,%g", kSample, 6.0);
	        },
	        std::function<std::string(const GyroscopeBase::AngularRateUpdateData &)>(
	            [](const GyroscopeBase::AngularRateUpdateData &p) {
		            // Joins the three rates and the timestamp to
		            // "0.500000-0.2500001.0000006.000000".
		            return num(p.angularRate[0]) + num(p.angularRate[1]) + num(p.angularRate[2]) + num(p.timestamp);
	            }),
	        num(0.5) + num(-0.25) + num(1.0) + num(6.0)),
	    intervalRow(
	        "Magnetometer", 62, ChannelClass::magnetometer, 4, &MagnetometerBase::magneticFieldChange,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // The packet type here is the field strength change, while the event it raises is
		        // called magneticFieldChange.
		        return dev.injectEvent(index, BP_FIELDSTRENGTHCHANGE, "%3G,%g", kSample, 7.0);
	        },
	        std::function<std::string(const MagnetometerBase::MagneticFieldChangeData &)>(
	            [](const MagnetometerBase::MagneticFieldChangeData &p) {
		            // The text is made of the first and third axis and the timestamp:
		            // "0.5000001.0000007.000000".
		            return num(p.magneticField[0]) + num(p.magneticField[2]) + num(p.timestamp);
	            }),
	        num(0.5) + num(1.0) + num(7.0)),
	    intervalRow(
	        "Spatial", 63, ChannelClass::spatial, 4, &SpatialBase::spatialData,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // Three arrays of three doubles come before the timestamp, and the same sample
		        // fills them all.
		        return dev.injectEvent(index, BP_SPATIALDATA, "%3G,%3G,%3G,%g", kSample, kSample, kSample, 8.0);
	        },
	        std::function<std::string(const SpatialBase::SpatialDataData &)>([](const SpatialBase::SpatialDataData &p) {
		        // Takes the middle element of each array, the negative one, so the text holds
		        // -0.25 three times and then 8.0.
		        return num(p.acceleration[1]) + num(p.angularRate[1]) + num(p.magneticField[1]) + num(p.timestamp);
	        }),
	        num(-0.25) + num(-0.25) + num(-0.25) + num(8.0)),
	    intervalRow(
	        "DistanceSensor", 193, ChannelClass::distanceSensor, 100, &DistanceSensorBase::distanceChange,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // This value is an unsigned integer, hence "%u" and the 123u argument.
		        return dev.injectEvent(index, BP_DISTANCECHANGE, "%u", 123u);
	        },
	        std::function<std::string(const uint32_t &)>([](const uint32_t &v) { return std::to_string(v); }), "123"),
	    intervalRow(
	        "SoundSensor", 226, ChannelClass::soundSensor, 100, &SoundSensorBase::SPLChange,
	        [](korvane_test::FakeDevice &dev, int index) {
		        // Three single levels are followed by ten doubles read through the array's
		        // pointer; kOctaves has exactly the ten that "%10G" takes.
		        return dev.injectEvent(index, BP_DBCHANGE, "%g,%g,%g,%10G", 60.5, 58.0, 61.0, kOctaves);
	        },
	        std::function<std::string(const SoundSensorBase::SPLChangeData &)>(
	            [](const SoundSensorBase::SPLChangeData &p) {
		            // First and last band stand for the whole array: 40 shows that it starts in
		            // the right place and 49.5 that it was carried to its end.
		            return num(p.dB) + num(p.dBA) + num(p.dBC) + num(p.octaves[0]) + num(p.octaves[9]);
	            }),
	        num(60.5) + num(58.0) + num(61.0) + num(40) + num(49.5)),
	    intervalRow("CurrentInput", 114, ChannelClass::currentInput, 32, &CurrentInputBase::currentChange,
	        value(BP_CURRENTCHANGE, 1.5), std::function<std::string(const double &)>(showDouble), num(1.5)),
	    intervalRow("HumiditySensor", 203, ChannelClass::humiditySensor, 500, &HumiditySensorBase::humidityChange,
	        value(BP_HUMIDITYCHANGE, 33.0), std::function<std::string(const double &)>(showDouble), num(33.0)),
	    intervalRow("LightSensor", 207, ChannelClass::lightSensor, 125, &LightSensorBase::illuminanceChange,
	        value(BP_ILLUMINANCECHANGE, 812.5), std::function<std::string(const double &)>(showDouble), num(812.5)),
	    intervalRow("PressureSensor", 214, ChannelClass::pressureSensor, 100, &PressureSensorBase::pressureChange,
	        value(BP_PRESSURECHANGE, 101.25), std::function<std::string(const double &)>(showDouble), num(101.25)),
	    intervalRow("ResistanceInput", 237, ChannelClass::resistanceInput, 250, &ResistanceInputBase::resistanceChange,
	        value(BP_RESISTANCECHANGE, 1000.5), std::function<std::string(const double &)>(showDouble), num(1000.5)),
	    intervalRow("PHSensor", 109, ChannelClass::PHSensor, 80, &PHSensorBase::PHChange, value(BP_PHCHANGE, 6.75),
	        std::function<std::string(const double &)>(showDouble), num(6.75)),
	};
	return k;
}

// object_, checkRow, openRemote and report come from the shared fixture. The derived class gives
// this file a suite name of its own to instantiate with its table.
class SensorClassTest : public binding_test::ClassRowTest<6301> {};

// The steps are in the shared checkRow; what differs between classes belongs in the row, not here.
TEST_P(SensorClassTest, GetterSetterEventAndRefusalReachTheServedChannel) { checkRow(); }

// The order is the point of this test: wrap, listen, open, report. The handler is added while the
// object is still a retained one, and must go on working after the open.
TEST_P(SensorClassTest, TheFactoryGivesTheClassAndItsEventsStartWithTheOpen) {
	const Row &row = GetParam();
	// A channel of the class made in C, wrapped as the Manager's events do.
	object_ = binding_test::madeByTheFactory(row.create());
	// Fatal, because the lines below dereference the object.
	ASSERT_NE(object_, nullptr);
	EXPECT_EQ(object_->getChannelClass(), row.cls);
	// The right class: its own methods and events are reachable.
	Seen seen;
	row.listen(*object_, seen);
	// Before the open the wrapper counts as retained, and adding a handler does not change that.
	// The open does: the same query answers false right after it.
	EXPECT_TRUE(object_->retained());
	openRemote(*object_);
	EXPECT_FALSE(object_->retained());
	// Success here means that the device side accepted the report, not that the handler has run;
	// the wait below covers that.
	ASSERT_EQ(report(row), EKORVANE_OK);
	// Looks for the expected text among those seen, so further events do not fail the test. On a
	// timeout the message lists what did arrive.
	EXPECT_TRUE(eventually([&] { return seen.has(row.eventExpected); })) << "seen: " << seen.joined();
}

// ValuesIn copies the rows, and classRowName builds the name of the test from its row, so a
// failure names the class.
INSTANTIATE_TEST_SUITE_P(Classes, SensorClassTest, ::testing::ValuesIn(rows()), binding_test::classRowName);

} // namespace
