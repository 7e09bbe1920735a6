// The binding's enumerations: raw values against the C header (checked at
// compile time by the generated table), the values the C library names,
// and the conversion rule.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "enum_values.gen.h"
#include "korvane22/enumutil.h"
#include "korvane22/korvane22.hpp"

namespace {

using namespace korvane22;

// The conversion rule's edge cases, at compile time.
static_assert(fromRaw<ErrorCode>(58) == ErrorCode::keepAlive);
static_assert(!fromRaw<ErrorCode>(23) && !fromRaw<ErrorCode>(59));
static_assert(fromRaw<ErrorCode>(0) == ErrorCode::success);
static_assert(fromRaw<ErrorEventCode>(4096) == ErrorEventCode::success);
static_assert(!fromRaw<ErrorEventCode>(0) && !fromRaw<ErrorEventCode>(4097) && !fromRaw<ErrorEventCode>(4106));
static_assert(fromRaw<ChannelClass>(37) == ChannelClass::PHSensor);
static_assert(!fromRaw<ChannelClass>(0) && !fromRaw<ChannelClass>(32) && !fromRaw<ChannelClass>(33));
static_assert(fromRaw<DeviceClass>(21) == DeviceClass::TARN && fromRaw<DeviceClass>(24) == DeviceClass::dictionary);
static_assert(!fromRaw<DeviceClass>(22));
static_assert(fromRaw<DeviceID>(6) == DeviceID::PN_QZ505_QZ508_QZ513_QZ514);
static_assert(!fromRaw<DeviceID>(50) && !fromRaw<DeviceID>(107));
static_assert(rawValue(DeviceID::PN_QZ634) == 49 && rawValue(DeviceID::PN_QZ636) == 51);
static_assert(!fromRaw<ChannelSubclass>(0) && fromRaw<ChannelSubclass>(1) == ChannelSubclass::none);
static_assert(fromRaw<Unit>(0) == Unit::none && fromRaw<Unit>(17) == Unit::watt && !fromRaw<Unit>(18));
static_assert(fromRaw<HubPortMode>(0) == HubPortMode::TARN && fromRaw<LCDPixelState>(0) == LCDPixelState::off);
static_assert(fromRaw<StepperControlMode>(0) == StepperControlMode::step);
static_assert(!fromRaw<PowerSupply>(0) && !fromRaw<FanMode>(0));
static_assert(rawValue(VoltageRange::milliVolts_312_5) == 4 && rawValue(VoltageRange::milliVolts_1000) == 6);
static_assert(rawValue(VoltageRange::auto_) == 11 && rawValue(FanMode::auto_) == 3);
static_assert(rawValue(BridgeGain::gain_128x) == 8);
static_assert(fromRaw<LCDScreenSize>(13) == LCDScreenSize::dimensions_64x128 && fromRaw<LCDFont>(1) == LCDFont::user1);
static_assert(fromRaw<RFIDProtocol>(3) == RFIDProtocol::korvaneTAG);
static_assert(fromRaw<VoltageSensorType>(0) == VoltageSensorType::voltage);
static_assert(fromRaw<VoltageRatioSensorType>(0) == VoltageRatioSensorType::voltageRatio);
static_assert(fromRaw<VoltageSensorType>(5771) == VoltageSensorType::PN_QZ577_pH && !fromRaw<VoltageSensorType>(5770));
static_assert(fromRaw<VoltageRatioSensorType>(5483) == VoltageRatioSensorType::PN_QZ548_Sharp2Y0A02);
static_assert(!fromRaw<VoltageRatioSensorType>(5480));
static_assert(
    !fromRaw<VoltageSensorType>(5490) && fromRaw<VoltageRatioSensorType>(5490) == VoltageRatioSensorType::PN_QZ549);
static_assert(fromRaw<ServerType>(7) == ServerType::SBC && !fromRaw<ServerType>(4));
static_assert(casePosition(ErrorCode::keepAlive) == 4 && casePosition(ErrorCode::interrupted) == 5);
// A value without a case keeps its raw value and matches no case.
static_assert(rawValue(static_cast<DeviceID>(50)) == 50 && !hasCase(static_cast<DeviceID>(50)));

// Every value the C library names in each C enumeration is a case of the
// binding enumeration or one of those listed without a case, and every
// case's raw value is a value the C library names.
TEST(BindingEnums, EveryValueTheCLibraryNamesIsACaseOrListedWithoutOne) {
	for (const auto &t : enum_values::tables()) {
		SCOPED_TRACE(t.bindingName);
		const std::set<uint32_t> cases(t.cases.begin(), t.cases.end());
		const std::set<uint32_t> without(t.withoutCase.begin(), t.withoutCase.end());
		std::set<uint32_t> named;
		for (int32_t v = 0; v <= 70000; v++) {
			if (Korvane_enumString(t.cName, v)[0] != '\0')
				named.insert(static_cast<uint32_t>(v));
		}
		for (uint32_t v : named)
			EXPECT_TRUE(cases.count(v) == 1 || without.count(v) == 1) << "C value " << v << " has no case";
		for (uint32_t v : cases)
			EXPECT_EQ(named.count(v), 1U) << "case raw value " << v << " is not a C value";
		for (uint32_t v : without)
			EXPECT_EQ(named.count(v), 1U) << "C value without a case " << v << " is not a C value";
	}
}

TEST(BindingEnums, EveryCaseConvertsBackToItself) {
	auto roundTrip = [](auto e) { return fromRaw<decltype(e)>(rawValue(e)) == e; };
	for (auto e : EnumCases<ErrorCode>::cases)
		EXPECT_TRUE(roundTrip(e));
	for (auto e : EnumCases<DeviceID>::cases)
		EXPECT_TRUE(roundTrip(e));
	for (auto e : EnumCases<VoltageRatioSensorType>::cases)
		EXPECT_TRUE(roundTrip(e));
}

TEST(BindingEnums, SensorTypesAreTenTimesTheModelNumberPlusTheVariant) {
	// Raw value / 10 is the model number and model numbers rise with the
	// declaration order; the plain case is first with 0.
	uint32_t last = 0;
	for (auto e : EnumCases<VoltageSensorType>::cases) {
		EXPECT_TRUE(rawValue(e) == 0 || rawValue(e) > last);
		last = rawValue(e);
	}
	EXPECT_EQ(rawValue(VoltageSensorType::PN_QZ633), 6330U);
	EXPECT_EQ(rawValue(VoltageRatioSensorType::PN_QZ627), 6270U);
	EXPECT_EQ(rawValue(VoltageSensorType::PN_QZ577_ORP), 5772U);
}

TEST(BindingEnums, HashIsByPositionAndSameRawValuesOfTwoTypesAreUnrelated) {
	EXPECT_EQ(std::hash<ErrorCode>{}(ErrorCode::keepAlive), std::hash<uint64_t>{}(4));
	EXPECT_EQ(std::hash<ErrorCode>{}(ErrorCode::interrupted), std::hash<uint64_t>{}(5));
	EXPECT_EQ(rawValue(LogLevel::critical), rawValue(ErrorCode::notPermitted));
	EXPECT_EQ(rawValue(PowerSupply::off), rawValue(FanMode::off));
	std::unordered_set<DeviceID> ids;
	for (auto e : EnumCases<DeviceID>::cases)
		ids.insert(e);
	ids.insert(static_cast<DeviceID>(50));
	EXPECT_EQ(ids.size(), EnumCases<DeviceID>::cases.size() + 1);
}

} // namespace
