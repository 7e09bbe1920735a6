// The pH adapter end to end: each raw reading becomes the electrode voltage
// and a temperature-corrected pH, values out of range are not sent, and
// the data intervals are rounded up to the report period.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "device/usb_board.h"
#include "korvane22/phsensor.h"
#include "korvane22/voltageinput.h"

namespace {

using namespace usb_board;

constexpr uint32_t kRow = 56;
constexpr int kSerial = 4356;
constexpr uint16_t kMarkerRaw = 32760; // 2.5 V at the input: 0 V and pH 7

Bytes report(uint16_t raw) { return {static_cast<uint8_t>(raw & 0xFF), static_cast<uint8_t>(raw >> 8)}; }

class PHSensor : public UsbBoardTest {
  protected:
	// This board takes output reports of 8 bytes.
	PHSensor() { outputLength_ = 8; }
	void SetUp() override {
		UsbBoardTest::SetUp();
		id_ = plug(kRow, kSerial);
		volts_ = reinterpret_cast<KorvaneVoltageInputHandle>(open(KORVCHCLASS_VOLTAGEINPUT, kSerial, 0, &voltsRec_));
		ph_ = reinterpret_cast<KorvanePHSensorHandle>(open(KORVCHCLASS_PHSENSOR, kSerial, 0, &phRec_));
		ASSERT_NE(volts_, nullptr);
		ASSERT_NE(ph_, nullptr);
		ASSERT_EQ(KorvaneVoltageInput_setDataInterval(volts_, 80), EKORVANE_OK);
		ASSERT_EQ(KorvanePHSensor_setDataInterval(ph_, 80), EKORVANE_OK);
	}
	// Pushes the reports and then a marker that both channels send, waits
	// for the number of events expected before the marker and the
	// marker's, and answers what each channel received before it.
	void pushAndCollect(const std::vector<Bytes> &reports, size_t voltsExpected, size_t phExpected,
	    std::vector<double> *volts, std::vector<double> *ph) {
		std::vector<Bytes> all = reports;
		all.push_back(report(kMarkerRaw));
		push(id_, all);
		volts->clear();
		ph->clear();
		ASSERT_TRUE(voltsRec_.waitValues(voltsExpected + 1));
		ASSERT_TRUE(phRec_.waitValues(phExpected + 1));
		for (const auto &v : voltsRec_.takeValues())
			volts->push_back(v[0]);
		for (const auto &v : phRec_.takeValues())
			ph->push_back(v[0]);
		ASSERT_FALSE(volts->empty());
		ASSERT_FALSE(ph->empty());
		EXPECT_EQ(volts->back(), 0.0);
		EXPECT_EQ(ph->back(), 7.0);
		volts->pop_back();
		ph->pop_back();
	}

	ScriptedId id_ = 0;
	Recorder &voltsRec_ = recorder(), &phRec_ = recorder();
	KorvaneVoltageInputHandle volts_ = nullptr;
	KorvanePHSensorHandle ph_ = nullptr;
};

TEST_F(PHSensor, ReadingsBecomeElectrodeVoltageAndPH) {
	struct Case {
		const char *name;
		uint16_t raw;
		std::vector<double> volts, ph;
	};
	const Case cases[] = {
	    {"2.5 V at the input is 0 V and pH 7", kMarkerRaw, {0.0}, {7.0}},
	    {"a reading below the middle is an acid", 30000, {0.044388}, {6.2488}},
	    {"a reading above the middle is a base", 36000, {-0.052108}, {7.8818}},
	    {"raw 0: the top of the voltage range, a pH below 0 is not sent", 0, {0.52687}, {}},
	    {"raw 65535: exactly the bottom of the range is valid, pH above 14 is not sent", 65535, {-0.527112}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<double> volts, ph;
		pushAndCollect({report(c.raw)}, c.volts.size(), c.ph.size(), &volts, &ph);
		EXPECT_EQ(volts, c.volts);
		EXPECT_EQ(ph, c.ph);
	}
}

TEST_F(PHSensor, TheCorrectionTemperatureChangesTheSlope) {
	std::vector<double> volts, ph;
	ASSERT_EQ(KorvanePHSensor_setCorrectionTemperature(ph_, 50), EKORVANE_OK);
	pushAndCollect({report(30000)}, 1, 1, &volts, &ph);
	EXPECT_EQ(ph, std::vector<double>{6.307});
	ASSERT_EQ(KorvanePHSensor_setCorrectionTemperature(ph_, 25), EKORVANE_OK);
	pushAndCollect({report(30000)}, 1, 1, &volts, &ph);
	EXPECT_EQ(ph, std::vector<double>{6.2488});
}

TEST_F(PHSensor, ChangeTriggersHoldBackSmallMoves) {
	ASSERT_EQ(KorvanePHSensor_setPHChangeTrigger(ph_, 0.5), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_setVoltageChangeTrigger(volts_, 0.03), EKORVANE_OK);
	std::vector<double> volts, ph;
	// 7.3375 (-0.019943 V) is within both triggers of the marker's 7 (0 V);
	// 7.8818 (-0.052108 V) is not.
	pushAndCollect({}, 0, 0, &volts, &ph);
	push(id_, {report(34000), report(36000)});
	ASSERT_TRUE(phRec_.waitValues(1));
	ASSERT_TRUE(voltsRec_.waitValues(1));
	EXPECT_EQ(phRec_.takeValues(), (std::vector<std::vector<double>>{{7.8818}}));
	EXPECT_EQ(voltsRec_.takeValues(), (std::vector<std::vector<double>>{{-0.052108}}));
}

TEST_F(PHSensor, DataIntervalsAreRoundedUpToTheReportPeriod) {
	ASSERT_EQ(KorvanePHSensor_setDataInterval(ph_, 100), EKORVANE_OK);
	uint32_t interval = 0;
	ASSERT_EQ(KorvanePHSensor_getDataInterval(ph_, &interval), EKORVANE_OK);
	EXPECT_EQ(interval, 160u);
	ASSERT_EQ(KorvaneVoltageInput_setDataInterval(volts_, 240), EKORVANE_OK);
	// Due at once, then every second (pH) and third (voltage) report: the
	// fifth report is due for both.
	push(id_, {report(30000), report(30010), report(30020), report(30030), report(30040)});
	ASSERT_TRUE(phRec_.waitValues(3));
	ASSERT_TRUE(voltsRec_.waitValues(2));
	EXPECT_EQ(phRec_.takeValues().size(), 3u);
	EXPECT_EQ(voltsRec_.takeValues().size(), 2u);
}

TEST_F(PHSensor, AShortReportIsDroppedAndTheBoardKeepsWorking) {
	std::vector<double> volts, ph;
	pushAndCollect({{0x10}, {}}, 0, 0, &volts, &ph);
	EXPECT_TRUE(volts.empty());
	EXPECT_TRUE(ph.empty());
	EXPECT_TRUE(platform_->attached(id_));
}

} // namespace
