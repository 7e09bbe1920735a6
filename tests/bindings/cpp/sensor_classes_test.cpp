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
using korvane_test::eventually;

// What an event handler saw, readable from the test's thread.
struct Seen {
	std::mutex mu;
	std::vector<std::string> values;
	void add(std::string v) {
		std::lock_guard<std::mutex> g(mu);
		values.push_back(std::move(v));
	}
	bool has(const std::string &v) {
		std::lock_guard<std::mutex> g(mu);
		for (const auto &x : values)
			if (x == v)
				return true;
		return false;
	}
};

// The error code f throws, or success when it throws nothing.
ErrorCode thrownCode(const std::function<void()> &f) {
	try {
		f();
	} catch (const KorvaneError &e) {
		return e.errorCode();
	}
	return ErrorCode::success;
}

struct Row {
	const char *name;
	uint32_t uid;
	ChannelClass cls;
	std::function<std::shared_ptr<Korvane>()> create;
	// The getter: what it answers right after the attach.
	std::function<std::string(Korvane &)> get;
	std::string getExpected;
	// The setter: the packet it sends, and what the getter then answers.
	std::function<void(Korvane &)> set;
	uint32_t setPacket;
	std::function<std::string(Korvane &)> afterSet;
	std::string afterSetExpected;
	// The event: a handler that reports what it got, and the device's report.
	std::function<void(Korvane &, Seen &)> listen;
	uint32_t eventPacket;
	double eventValue;
	std::string eventExpected;
	// The refusal and its code.
	std::function<void(Korvane &)> refused;
	ErrorCode refusedCode;
};

// Test names and failure messages show the row's class.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

template <class X>
X &as(Korvane &k) {
	return dynamic_cast<X &>(k);
}

std::string num(double v) { return std::to_string(v); }

const std::vector<Row> &rows() {
	static const std::vector<Row> k = {
	    {"VoltageInput", 159, ChannelClass::voltageInput, [] { return VoltageInput::create(); },
	        [](Korvane &k) { return num(as<VoltageInput>(k).getMinDataInterval()); }, num(50),
	        [](Korvane &k) { as<VoltageInput>(k).setDataInterval(500); }, BP_SETDATAINTERVAL,
	        [](Korvane &k) { return num(as<VoltageInput>(k).getDataInterval()); }, num(500),
	        [](Korvane &k, Seen &s) {
		        as<VoltageInput>(k).voltageChange.addHandler([&s](VoltageInput &, const double &v) { s.add(num(v)); });
	        },
	        BP_VOLTAGECHANGE, 1.25, num(1.25), [](Korvane &k) { (void)as<VoltageInput>(k).getPowerSupply(); },
	        ErrorCode::unsupported},
	    {"VoltageRatioInput", 174, ChannelClass::voltageRatioInput, [] { return VoltageRatioInput::create(); },
	        [](Korvane &k) { return num(rawValue(as<VoltageRatioInput>(k).getBridgeGain())); },
	        num(rawValue(BridgeGain::gain_128x)), [](Korvane &k) { as<VoltageRatioInput>(k).setBridgeEnabled(false); },
	        BP_SETENABLED,
	        [](Korvane &k) { return std::string(as<VoltageRatioInput>(k).getBridgeEnabled() ? "on" : "off"); }, "off",
	        [](Korvane &k, Seen &s) {
		        as<VoltageRatioInput>(k).voltageRatioChange.addHandler(
		            [&s](VoltageRatioInput &, const double &v) { s.add(num(v)); });
	        },
	        BP_VOLTAGERATIOCHANGE, 0.25, num(0.25), [](Korvane &k) { (void)as<VoltageRatioInput>(k).getSensorType(); },
	        ErrorCode::unsupported},
	    {"DigitalInput", 172, ChannelClass::digitalInput, [] { return DigitalInput::create(); },
	        [](Korvane &k) { return num(rawValue(as<DigitalInput>(k).getInputMode())); }, num(rawValue(InputMode::NPN)),
	        [](Korvane &k) { as<DigitalInput>(k).setPowerSupply(PowerSupply::volts_24); }, BP_SETPOWERSUPPLY,
	        [](Korvane &k) { return num(rawValue(as<DigitalInput>(k).getPowerSupply())); },
	        num(rawValue(PowerSupply::volts_24)),
	        [](Korvane &k, Seen &s) {
		        as<DigitalInput>(k).stateChange.addHandler(
		            [&s](DigitalInput &, const bool &v) { s.add(v ? "true" : "false"); });
	        },
	        BP_STATECHANGE, 1, "true",
	        // A raw value without a case reaches the C library, which refuses it.
	        [](Korvane &k) { as<DigitalInput>(k).setInputMode(static_cast<InputMode>(99)); },
	        ErrorCode::invalidArgument},
	    {"TemperatureSensor", 75, ChannelClass::temperatureSensor, [] { return TemperatureSensor::create(); },
	        [](Korvane &k) { return num(rawValue(as<TemperatureSensor>(k).getThermocoupleType())); },
	        num(rawValue(ThermocoupleType::K)),
	        [](Korvane &k) { as<TemperatureSensor>(k).setTemperatureChangeTrigger(5); }, BP_SETCHANGETRIGGER,
	        [](Korvane &k) { return num(as<TemperatureSensor>(k).getTemperatureChangeTrigger()); }, num(5),
	        [](Korvane &k, Seen &s) {
		        as<TemperatureSensor>(k).temperatureChange.addHandler(
		            [&s](TemperatureSensor &, const double &v) { s.add(num(v)); });
	        },
	        BP_TEMPERATURECHANGE, 21.5, num(21.5), [](Korvane &k) { (void)as<TemperatureSensor>(k).getRTDType(); },
	        ErrorCode::unsupported},
	};
	return k;
}

class SensorClassTest : public ::testing::TestWithParam<Row> {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		pair_ = std::make_unique<korvane_test::ServedPair>(GetParam().uid, kSerial);
		ASSERT_TRUE(pair_->start());
	}
	void TearDown() override {
		object_.reset();
		pair_.reset();
	}
	// Points an object at the served channel and opens it remotely.
	void openRemote(Korvane &k) {
		k.setDeviceSerialNumber(kSerial);
		k.setChannel(pair_->definition()->index);
		k.setIsRemote(true);
		k.open(10000);
	}

	// The device reports the row's event value (a state as an integer).
	int report(const Row &row) {
		if (row.eventPacket == BP_STATECHANGE)
			return pair_->device().injectEvent(
			    pair_->servedIndex(), row.eventPacket, "%d", static_cast<int>(row.eventValue));
		return pair_->device().injectEvent(pair_->servedIndex(), row.eventPacket, "%g", row.eventValue);
	}

	static constexpr int kSerial = 6301;
	std::unique_ptr<korvane_test::ServedPair> pair_;
	std::shared_ptr<Korvane> object_;
};

TEST_P(SensorClassTest, GetterSetterEventAndRefusalReachTheServedChannel) {
	const Row &row = GetParam();
	object_ = row.create();
	ASSERT_NE(object_, nullptr);
	Seen seen;
	// Added before the open: an object made by create() has its handlers
	// installed from its construction.
	row.listen(*object_, seen);
	openRemote(*object_);
	ASSERT_TRUE(object_->getAttached());
	EXPECT_EQ(object_->getChannelClass(), row.cls);

	EXPECT_EQ(row.get(*object_), row.getExpected);

	row.set(*object_);
	EXPECT_TRUE(pair_->device().waitForPackets(row.setPacket, 1, 5000));
	EXPECT_EQ(row.afterSet(*object_), row.afterSetExpected);

	ASSERT_EQ(report(row), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return seen.has(row.eventExpected); }));

	EXPECT_EQ(thrownCode([&] { row.refused(*object_); }), row.refusedCode);
}

TEST_P(SensorClassTest, TheFactoryGivesTheClassAndItsEventsStartWithTheOpen) {
	const Row &row = GetParam();
	KorvaneHandle handle = nullptr;
	// A channel of the class made in C, wrapped as the Manager's events do.
	{
		auto made = row.create();
		handle = made->chandle();
		ASSERT_EQ(Korvane_retain(handle), EKORVANE_OK);
	}
	object_ = ManagerBase::createRetainedTypedKorvane(handle);
	ASSERT_EQ(Korvane_release(&handle), EKORVANE_OK);
	ASSERT_NE(object_, nullptr);
	EXPECT_EQ(object_->getChannelClass(), row.cls);
	// The right class: its own methods and events are reachable.
	Seen seen;
	row.listen(*object_, seen);
	EXPECT_TRUE(object_->retained());
	openRemote(*object_);
	EXPECT_FALSE(object_->retained());
	ASSERT_EQ(report(row), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return seen.has(row.eventExpected); }));
}

INSTANTIATE_TEST_SUITE_P(Classes, SensorClassTest, ::testing::ValuesIn(rows()),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
