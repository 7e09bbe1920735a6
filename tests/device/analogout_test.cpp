// The analog output board end to end: every change sends one report with
// all four outputs, outputs never opened stay off, a closed output goes off
// at 0 V, and the board's flags become error events.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "device/usb_board.h"
#include "korvane22/voltageoutput.h"

namespace {

using namespace usb_board;

constexpr uint32_t kRow = 10;
constexpr int kSerial = 4310;

class AnalogOut : public UsbBoardTest {
  protected:
	// This board takes output reports of 8 bytes.
	AnalogOut() { outputLength_ = 8; }
	KorvaneVoltageOutputHandle output(int index, Recorder *r = nullptr) {
		return reinterpret_cast<KorvaneVoltageOutputHandle>(open(KORVCHCLASS_VOLTAGEOUTPUT, kSerial, index, r));
	}
};

// The 12-bit code of each output in the report: bits 0-3 in the high nibble
// of byte 2i, bits 4-11 in byte 2i + 1.
int codeOf(const Bytes &report, int i) {
	int v = ((report[2 * i] >> 4) & 0x0F) | (report[2 * i + 1] << 4);
	return v >= 2048 ? v - 4096 : v;
}

TEST_F(AnalogOut, VoltagesAreCodedAsTwelveBitsOfTenVolts) {
	const ScriptedId id = plug(kRow, kSerial);
	KorvaneVoltageOutputHandle out = output(1);
	ASSERT_NE(out, nullptr);
	struct Case {
		double volts;
		int code;
		uint8_t low, high; // bytes 2 and 3
	};
	const Case cases[] = {
	    {-10.0, -2047, 0x10, 0x80},
	    {10.0, 2047, 0xF0, 0x7F},
	    {2.5, 512, 0x00, 0x20},
	    {0.0, 0, 0x00, 0x00},
	    {-0.0049, -1, 0xF0, 0xFF},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.volts);
		platform_->clearSent(id);
		ASSERT_EQ(KorvaneVoltageOutput_setVoltage(out, c.volts), EKORVANE_OK);
		const auto reports = sent(id);
		ASSERT_EQ(reports.size(), 1u);
		EXPECT_EQ(codeOf(reports[0], 1), c.code);
		EXPECT_EQ(reports[0][2], c.low);
		EXPECT_EQ(reports[0][3], c.high);
		EXPECT_EQ(reports[0][0] & 0x0F, 0x02) << "only the opened output is on";
	}
}

// Outputs whose channel never opened are left off: a write to another
// output does not switch them on.
TEST_F(AnalogOut, AWriteDoesNotSwitchOnOutputsNeverOpened) {
	const ScriptedId id = plug(kRow, kSerial);
	KorvaneVoltageOutputHandle out = output(0);
	ASSERT_NE(out, nullptr);
	platform_->clearSent(id);
	ASSERT_EQ(KorvaneVoltageOutput_setVoltage(out, 2.5), EKORVANE_OK);
	const Bytes report = lastSent(id);
	ASSERT_EQ(report.size(), 8u);
	EXPECT_EQ(report[0] & 0x0F, 0x01);
	EXPECT_EQ(codeOf(report, 0), 512);
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(codeOf(report, i), 0) << i;
}

TEST_F(AnalogOut, ClosingAnOutputSendsItOffAtZeroAndKeepsTheOthers) {
	const ScriptedId id = plug(kRow, kSerial);
	KorvaneVoltageOutputHandle a = output(0);
	KorvaneVoltageOutputHandle b = output(3);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(KorvaneVoltageOutput_setVoltage(a, 5.0), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageOutput_setVoltage(b, -5.0), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageOutput_setEnabled(b, 0), EKORVANE_OK);
	EXPECT_EQ(lastSent(id)[0] & 0x0F, 0x01);
	ASSERT_EQ(KorvaneVoltageOutput_setEnabled(b, 1), EKORVANE_OK);
	EXPECT_EQ(lastSent(id)[0] & 0x0F, 0x09);
	platform_->clearSent(id);
	close(reinterpret_cast<KorvaneChannel *>(a));
	const Bytes report = lastSent(id);
	ASSERT_FALSE(report.empty());
	EXPECT_EQ(report[0] & 0x0F, 0x08);
	EXPECT_EQ(codeOf(report, 0), 0);
	EXPECT_EQ(codeOf(report, 3), -1024);
}

TEST_F(AnalogOut, AFailedReportIsTheSettersAnswerAndTheNextReportCarriesTheValue) {
	const ScriptedId id = plug(kRow, kSerial);
	KorvaneVoltageOutputHandle out = output(2);
	ASSERT_NE(out, nullptr);
	platform_->failSends(id, EKORVANE_IO);
	EXPECT_NE(KorvaneVoltageOutput_setVoltage(out, 1.0), EKORVANE_OK);
	platform_->clearSent(id);
	ASSERT_EQ(KorvaneVoltageOutput_setEnabled(out, 1), EKORVANE_OK);
	EXPECT_EQ(codeOf(lastSent(id), 2), 205);
}

TEST_F(AnalogOut, FlagsBecomeErrorEventsOnEveryReport) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r0 = recorder(), &r2 = recorder();
	ASSERT_NE(output(0, &r0), nullptr);
	ASSERT_NE(output(2, &r2), nullptr);
	struct Case {
		Bytes report;
		std::vector<int> codes0, codes2;
	};
	const Case cases[] = {
	    {{0x00, 0x00}, {}, {}}, {{0x10, 0x00}, {EEKORVANE_OVERCURRENT}, {}},
	    {{0x40, 0x00}, {}, {EEKORVANE_OVERCURRENT}}, {{0x00, 0x01}, {EEKORVANE_OVERTEMP}, {EEKORVANE_OVERTEMP}},
	    {{0x50, 0x80}, {EEKORVANE_OVERCURRENT, EEKORVANE_OVERTEMP}, {EEKORVANE_OVERCURRENT, EEKORVANE_OVERTEMP}},
	    {{0x0F}, {}, {}}, // short: dropped
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.report));
		push(id, {c.report});
		// A report that raises on both ends the case: wait for it.
		push(id, {{0x50, 0x00}});
		ASSERT_TRUE(r0.waitErrors(c.codes0.size() + 1));
		ASSERT_TRUE(r2.waitErrors(c.codes2.size() + 1));
		std::vector<int> got0, got2;
		for (const auto &e : r0.takeErrors())
			got0.push_back(e.first);
		for (const auto &e : r2.takeErrors())
			got2.push_back(e.first);
		std::vector<int> want0 = c.codes0, want2 = c.codes2;
		want0.push_back(EEKORVANE_OVERCURRENT);
		want2.push_back(EEKORVANE_OVERCURRENT);
		EXPECT_EQ(got0, want0);
		EXPECT_EQ(got2, want2);
	}
	push(id, {{0x10, 0x00}});
	ASSERT_TRUE(r0.waitErrors(1));
	EXPECT_EQ(r0.takeErrors()[0].second, "Output is trying to draw > 20mA - possible short circuit.");
	push(id, {{0x00, 0x02}});
	ASSERT_TRUE(r2.waitErrors(1));
	EXPECT_EQ(r2.takeErrors()[0].second, "Thermal shutdown detected. All outputs have been disabled.");
}

} // namespace
