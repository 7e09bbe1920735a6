// The interface kits end to end: every model's output and input layouts,
// the start-up reports, analog samples as voltage ratios and voltages with
// the switching between the two reference modes and its settle reports,
// data rates within the sample budget, the data-rate boards' error events,
// sample counts checked against the report, and touch events.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/capacitivetouch.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageratioinput.h"

namespace {

using namespace usb_board;

using Events = std::vector<std::vector<double>>;

constexpr int kSerial = 4301;

class InterfaceKit : public UsbBoardTest {
  protected:
	// This board takes output reports of 8 bytes.
	InterfaceKit() { outputLength_ = 8; }
	template <class H>
	H as(KorvaneChannel *ch) {
		return reinterpret_cast<H>(ch);
	}
	Bytes head(const Bytes &b, size_t n) {
		return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
	}
};

// A data-rate board's report: sequence, overcurrent, the mode the samples
// were taken in, no overruns unless given, the sample counts and samples
// by sensor (packed by slot, two to three bytes).
Bytes dataRateReport(int sequence, int mode, const std::vector<std::vector<uint16_t>> &samples, uint8_t inputs = 0xFF,
    bool overcurrent = false, const std::vector<uint8_t> &overruns = {}, uint8_t overrunFlags = 0) {
	Bytes r = {static_cast<uint8_t>(sequence << 6 | (overcurrent ? 0x20 : 0) | mode << 4 | overrunFlags), inputs, 0x00};
	for (uint8_t o : overruns)
		r.push_back(o);
	for (size_t s = 0; s < samples.size(); s += 2)
		r.push_back(
		    static_cast<uint8_t>(samples[s].size() << 4 | (s + 1 < samples.size() ? samples[s + 1].size() : 0)));
	std::vector<uint16_t> order;
	for (size_t slot = 0;; slot++) {
		bool any = false;
		for (const auto &s : samples)
			if (slot < s.size()) {
				order.push_back(s[slot]);
				any = true;
			}
		if (!any)
			break;
	}
	for (size_t i = 0; i < order.size(); i += 2) {
		const uint16_t a = order[i];
		const uint16_t b = i + 1 < order.size() ? order[i + 1] : 0;
		r.push_back(static_cast<uint8_t>(a & 0xFF));
		r.push_back(static_cast<uint8_t>((a >> 8) << 4 | (b >> 8)));
		if (i + 1 < order.size())
			r.push_back(static_cast<uint8_t>(b & 0xFF));
	}
	return r;
}

TEST_F(InterfaceKit, OutputsAreWrittenInEachModelsLayout) {
	struct Case {
		const char *name;
		uint32_t row;
		int output;
		Bytes head; // the report after the output is set on
	};
	const Case cases[] = {
	    {"QZ685: one output per report by its address", 1, 5, {0x0E}},
	    {"QZ685: output 4 has address 7", 1, 4, {0x0F}},
	    {"QZ507: sixteen outputs", 13, 9, {0x00, 0x02}},
	    {"QZ507 601", 14, 15, {0x00, 0x80}},
	    {"QZ507 602", 15, 3, {0x08, 0x00}},
	    {"QZ509 power relays", 18, 2, {0x04}},
	    {"QZ509 704", 19, 3, {0x08}},
	    {"QZ512 signal relays", 22, 7, {0x80}},
	    {"QZ692 USB switch", 142, 20, {0x00, 0x00, 0x10}},
	    {"QZ508: the reference mode in byte 3", 16, 1, {0x02, 0x00, 0x00, 0x01}},
	    {"QZ592 echo firmware", 69, 0, {0x01, 0x00, 0x00, 0x01}},
	    {"QZ506: data-rate nibbles and the mode", 12, 1, {0x02, 0x77, 0x01}},
	    {"QZ505", 23, 7, {0x80, 0x77, 0x77, 0x77, 0x77, 0x01}},
	    {"QZ592 data-rate firmware", 71, 6, {0x40, 0x77, 0x77, 0x77, 0x77, 0x01}},
	};
	int serial = kSerial;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		serial++;
		const ScriptedId id = plug(c.row, serial);
		auto out = as<KorvaneDigitalOutputHandle>(open(KORVCHCLASS_DIGITALOUTPUT, serial, c.output));
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(KorvaneDigitalOutput_setState(out, 1), EKORVANE_OK);
		EXPECT_EQ(head(lastSent(id), c.head.size()), c.head);
		ASSERT_EQ(KorvaneDigitalOutput_setState(out, 0), EKORVANE_OK);
		EXPECT_EQ(lastSent(id)[0] & (c.row == 1 ? 0x08 : 0xFF), 0) << "off again";
		close(reinterpret_cast<KorvaneChannel *>(out));
		platform_->unplug(id);
	}
}

TEST_F(InterfaceKit, InputsAreReadInEachModelsLayout) {
	struct Case {
		const char *name;
		uint32_t row;
		int input;
		Bytes report; // the input on, the others off
	};
	const Case cases[] = {
	    {"QZ685: inverted, input 4 at bit 0", 1, 4, {0xFE, 0, 0, 0, 0, 0, 0}},
	    {"QZ685: input 0 at bit 7", 1, 0, {0x7F, 0, 0, 0, 0, 0, 0}},
	    {"QZ507: sixteen inputs", 13, 9, {0x00, 0x02}},
	    {"QZ507 602", 15, 0, {0x01, 0x00, 0x00, 0x00}},
	    {"QZ508: inverted byte 1", 16, 3, {0x00, 0xF7, 0, 0, 0, 0, 0, 0}},
	    {"QZ506: inverted byte 1", 12, 1, dataRateReport(0, 1, {{}, {}}, 0xFD)},
	    {"QZ505", 23, 7, dataRateReport(0, 1, {{}, {}, {}, {}, {}, {}, {}, {}}, 0x7F)},
	};
	int serial = kSerial + 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		serial++;
		const ScriptedId id = plug(c.row, serial);
		Recorder &r = recorder();
		ASSERT_NE(open(KORVCHCLASS_DIGITALINPUT, serial, c.input, &r), nullptr);
		push(id, {c.report});
		ASSERT_TRUE(r.waitValues(1));
		EXPECT_EQ(r.takeValues(), (Events{{1}}));
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_->unplug(id);
	}
}

TEST_F(InterfaceKit, EchoedOutputsSeedTheImageAndOthersGoOutOff) {
	const ScriptedId id = plug(14, kSerial);
	ASSERT_NE(open(KORVCHCLASS_DIGITALINPUT, kSerial, 0), nullptr);
	// Byte 3 echoes outputs 8 to 15 in reverse: 0x01 is output 15 on.
	push(id, {{0x00, 0x00, 0x00, 0x01}});
	ASSERT_NE(open(KORVCHCLASS_DIGITALOUTPUT, kSerial, 0), nullptr);
	EXPECT_EQ(head(lastSent(id), 2), (Bytes{0x00, 0x80}));
}

TEST_F(InterfaceKit, StartUpReportsAreOneByteLong) {
	struct Case {
		uint32_t row;
		Korvane_ChannelClass cls;
		std::vector<Bytes> first;
	};
	const Case cases[] = {
	    {1, KORVCHCLASS_DIGITALINPUT, {{0x00}}},
	    {20, KORVCHCLASS_CAPACITIVETOUCH, {{0x01}, {0x02}}},
	    {21, KORVCHCLASS_CAPACITIVETOUCH, {{0x01}}},
	};
	int serial = kSerial + 200;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.row);
		serial++;
		const ScriptedId id = plug(c.row, serial);
		ASSERT_NE(open(c.cls, serial, 0), nullptr);
		const auto out = sent(id);
		ASSERT_GE(out.size(), c.first.size());
		EXPECT_EQ(std::vector<Bytes>(out.begin(), out.begin() + static_cast<long>(c.first.size())), c.first);
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_->unplug(id);
	}
}

TEST_F(InterfaceKit, TouchEventsFollowTheTouchAndItsTrigger) {
	const ScriptedId id = plug(21, kSerial);
	Recorder &r = recorder();
	auto touch = as<KorvaneCapacitiveTouchHandle>(open(KORVCHCLASS_CAPACITIVETOUCH, kSerial, 0, &r));
	ASSERT_NE(touch, nullptr);
	ASSERT_EQ(KorvaneCapacitiveTouch_setTouchValueChangeTrigger(touch, 0.02), EKORVANE_OK);
	auto touched = [](int at) { return Bytes{static_cast<uint8_t>(0x80 | at)}; };
	push(id, {touched(64), touched(64), touched(65), touched(70), {0x00}, touched(70), touched(80)});
	ASSERT_TRUE(r.waitValues(4));
	EXPECT_EQ(r.takeValues(), (Events{{64 / 127.0}, {70 / 127.0}, {-1}, {80 / 127.0}}));
}

// The boards without data rates: one sample per sensor and report, sent
// as ratios (the first QZ685 measures only so; the others switch to it
// once every sensor has a value, and use the next report).
TEST_F(InterfaceKit, SensorSamplesOfTheOtherBoardsBecomeRatios) {
	// Sample 2048 at sensor 1 (QZ685: byte 1 and the high nibble of byte
	// 2) or at sensor 2 (QZ508 and QZ592: byte 5 and the low nibble of
	// byte 6, in the first half's report).
	const Bytes qz685 = {0xFF, 0x00, 0x80, 0, 0, 0, 0};
	const Bytes firstHalf = {0x00, 0xFF, 0, 0, 0, 0x00, 0x08, 0};
	const Bytes secondHalf = {0x01, 0xFF, 0, 0, 0, 0, 0, 0};
	struct Case {
		uint32_t row;
		int sensor;
		std::vector<Bytes> reports;
		Events values;
	};
	const Case cases[] = {
	    {1, 1, {qz685}, {{0.5001}}},
	    {16, 2, {firstHalf, secondHalf, firstHalf}, {{0.5001}}},
	    {17, 2, {firstHalf, secondHalf, firstHalf}, {{0.5001}}},
	    {68, 2, {firstHalf, secondHalf, firstHalf}, {{0.5001}}},
	    {69, 2, {firstHalf, secondHalf, firstHalf}, {{0.5001}}},
	};
	int serial = kSerial + 300;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.row);
		serial++;
		const ScriptedId id = plug(c.row, serial);
		Recorder &r = recorder();
		auto in = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, serial, c.sensor, &r));
		ASSERT_NE(in, nullptr);
		ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in, 16), EKORVANE_OK);
		push(id, c.reports);
		ASSERT_TRUE(r.waitValues(c.values.size()));
		EXPECT_EQ(r.takeValues(), c.values);
		if (c.row != 1) {
			// The switch went out in byte 3.
			EXPECT_EQ(lastSent(id)[3], 0x01);
		}
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_->unplug(id);
	}
}

// The board measures ratiometrically while only ratio channels are
// attached; with a voltage channel too it turns about at each complete set
// of values, ignoring reports still taken in the old mode and discarding
// the first taken in the new one.
TEST_F(InterfaceKit, TheReferenceModeSwitchesAndSettles) {
	const ScriptedId id = plug(12, kSerial);
	Recorder &ratioRec = recorder(), &voltsRec = recorder();
	auto ratio = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 0, &ratioRec));
	ASSERT_NE(ratio, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(ratio, 8), EKORVANE_OK);
	push(id, {dataRateReport(0, 1, {{1000, 2000}, {3000}})});
	ASSERT_TRUE(ratioRec.waitValues(2));
	EXPECT_EQ(ratioRec.takeValues(), (Events{{0.2444}, {0.4889}}));

	auto volts = as<KorvaneVoltageInputHandle>(open(KORVCHCLASS_VOLTAGEINPUT, kSerial, 0, &voltsRec));
	ASSERT_NE(volts, nullptr);
	// Both kinds attached: every interval below 32 ms was raised to it.
	uint32_t interval = 0, minInterval = 0;
	EXPECT_TRUE(eventually([&] {
		return KorvaneVoltageRatioInput_getMinDataInterval(ratio, &minInterval) == EKORVANE_OK && minInterval == 32 &&
		       KorvaneVoltageRatioInput_getDataInterval(ratio, &interval) == EKORVANE_OK && interval == 32;
	}));
	ASSERT_EQ(KorvaneVoltageInput_setDataInterval(volts, 32), EKORVANE_OK);
	platform_->clearSent(id);
	// A complete set in ratiometric mode: the board turns to voltages.
	push(id, {dataRateReport(1, 1, {{1000}, {1000}})});
	ASSERT_FALSE(sent(id).empty());
	EXPECT_EQ(lastSent(id)[2], 0x00);
	platform_->clearSent(id);
	// Old mode: ignored. New mode: the first discarded, the second used
	// (its mean over the 32 ms interval is its own value).
	push(id, {dataRateReport(2, 1, {{3000}, {3000}}), dataRateReport(3, 0, {{2000}, {2000}}),
	             dataRateReport(0, 0, {{4000}, {4000}})});
	ASSERT_TRUE(voltsRec.waitValues(1));
	EXPECT_EQ(voltsRec.takeValues(), (Events{{4.8889}}));
	EXPECT_TRUE(ratioRec.takeValues().empty());
	// And then back to ratios.
	ASSERT_FALSE(sent(id).empty());
	EXPECT_EQ(lastSent(id)[2], 0x01);
}

// An interval of two report periods: every second report sends the mean
// of the two per-report values; an interval below the period sends every
// sample.
TEST_F(InterfaceKit, DataIntervalsAverageOrSendEverySample) {
	const ScriptedId id = plug(12, kSerial);
	Recorder &r0 = recorder(), &r1 = recorder();
	auto in0 = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 0, &r0));
	auto in1 = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 1, &r1));
	ASSERT_NE(in0, nullptr);
	ASSERT_NE(in1, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in0, 16), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in1, 4), EKORVANE_OK);
	push(id, {dataRateReport(0, 1, {{1000}, {1000, 3000}}), dataRateReport(1, 1, {{1999}, {1999, 1000}}),
	             dataRateReport(2, 1, {{3000}, {}}), dataRateReport(3, 1, {{3000}, {}})});
	ASSERT_TRUE(r0.waitValues(2));
	EXPECT_EQ(r0.takeValues(), (Events{{0.3665}, {0.7333}}));
	ASSERT_TRUE(r1.waitValues(4));
	EXPECT_EQ(r1.takeValues(), (Events{{0.2444}, {0.7333}, {0.4886}, {0.2444}}));
}

TEST_F(InterfaceKit, DataRatesStayWithinTheSampleBudget) {
	const ScriptedId id = plug(23, kSerial);
	std::vector<KorvaneVoltageRatioInputHandle> in;
	for (int s = 0; s < 5; s++) {
		in.push_back(as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, s)));
		ASSERT_NE(in.back(), nullptr);
	}
	struct Step {
		int input;
		uint32_t interval;
		KorvaneReturnCode result;
	};
	// Four inputs at 1 ms (8 samples each) and four at 8 ms use all 36.
	const Step steps[] = {{0, 1, EKORVANE_OK}, {1, 1, EKORVANE_OK}, {2, 1, EKORVANE_OK}, {3, 1, EKORVANE_OK},
	    {4, 8, EKORVANE_OK}, {4, 2, EKORVANE_UNSUPPORTED}};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.input);
		EXPECT_EQ(KorvaneVoltageRatioInput_setDataInterval(in[s.input], s.interval), s.result);
	}
	EXPECT_EQ(head(lastSent(id), 6), (Bytes{0x00, 0x00, 0x00, 0x77, 0x77, 0x01}));
	// 3 ms is sent as 4 (nibble 3), 12 ms as 16; the channels keep what
	// they asked for.
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in[0], 3), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in[1], 12), EKORVANE_OK);
	EXPECT_EQ(head(lastSent(id), 2), (Bytes{0x00, 0x73}));
	uint32_t interval = 0;
	ASSERT_EQ(KorvaneVoltageRatioInput_getDataInterval(in[0], &interval), EKORVANE_OK);
	EXPECT_EQ(interval, 3u);
}

TEST_F(InterfaceKit, DataRateBoardsReportLostPacketsOverrunsAndOvercurrent) {
	const ScriptedId id = plug(12, kSerial);
	Recorder &ratioRec = recorder(), &inputRec = recorder();
	ASSERT_NE(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 1, &ratioRec), nullptr);
	ASSERT_NE(open(KORVCHCLASS_DIGITALINPUT, kSerial, 0, &inputRec), nullptr);
	const std::vector<std::vector<uint16_t>> none = {{}, {}};
	// Sequence 1 then 3: one lost packet; 3 then 0 wraps.
	push(id, {dataRateReport(1, 1, none), dataRateReport(3, 1, none), dataRateReport(0, 1, none),
	             dataRateReport(1, 1, none, 0xFF, true)});
	ASSERT_TRUE(ratioRec.waitErrors(2));
	ASSERT_TRUE(inputRec.waitErrors(1));
	std::vector<int> codes;
	for (const auto &e : ratioRec.takeErrors())
		codes.push_back(e.first);
	EXPECT_EQ(codes, (std::vector<int>{EEKORVANE_PACKETLOST, EEKORVANE_OVERCURRENT}));
	EXPECT_EQ(inputRec.takeErrors()[0].second, "One or more data packets were lost");
	// Overruns count from the tenth report since the open on: reports 5
	// to 9 raise none.
	for (int k = 2; k < 7; k++)
		push(id, {dataRateReport(k % 4, 1, none, 0xFF, false, {0x03}, 0x01)});
	push(id, {dataRateReport(3, 1, none, 0xFF, false, {0x03}, 0x01)});
	// A gap in the sequence marks the end.
	push(id, {dataRateReport(2, 1, none)});
	ASSERT_TRUE(ratioRec.waitErrors(2));
	const auto e = ratioRec.takeErrors();
	ASSERT_EQ(e.size(), 2u);
	EXPECT_EQ(e[0].first, EEKORVANE_OVERRUN);
	EXPECT_EQ(e[0].second, "3 sample overrun detected.");
	EXPECT_EQ(e[1].first, EEKORVANE_PACKETLOST);
}

// Sample counts come from the board: a report whose counts ask for more
// samples than it holds is dropped, and the board goes on.
TEST_F(InterfaceKit, SampleCountsAreCheckedAgainstTheReport) {
	const ScriptedId id = plug(23, kSerial);
	Recorder &r = recorder();
	auto in = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 0, &r));
	ASSERT_NE(in, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in, 8), EKORVANE_OK);
	const std::vector<std::vector<uint16_t>> eight(8, std::vector<uint16_t>{2000});
	Bytes cut = dataRateReport(0, 1, eight);
	cut.resize(cut.size() - 1);
	Bytes overcounted = dataRateReport(0, 1, eight);
	overcounted[3] = 0xF1; // sensor 0 claims 15 samples
	push(id, {cut, overcounted, {0x00, 0xFF}, dataRateReport(0, 1, {{1000}, {}, {}, {}, {}, {}, {}, {}})});
	ASSERT_TRUE(r.waitValues(1));
	EXPECT_EQ(r.takeValues(), (Events{{0.2444}}));
	EXPECT_TRUE(platform_->attached(id));
}

// A board unplugged while reports stream and a setter runs.
TEST_F(InterfaceKit, UnpluggedWhileReportsStream) {
	const ScriptedId id = plug(23, kSerial);
	Recorder &r = recorder();
	auto in = as<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 0, &r));
	auto out = as<KorvaneDigitalOutputHandle>(open(KORVCHCLASS_DIGITALOUTPUT, kSerial, 3));
	ASSERT_NE(in, nullptr);
	ASSERT_NE(out, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in, 8), EKORVANE_OK);
	std::atomic<bool> stop{false};
	std::thread setter([&] {
		int i = 0;
		while (!stop.load()) {
			(void)KorvaneDigitalOutput_setState(out, i % 2);
			(void)KorvaneVoltageRatioInput_setDataInterval(in, (i++ % 2) != 0 ? 8 : 16);
		}
	});
	for (int k = 0; k < 200; k++)
		platform_->pushReport(id, dataRateReport(k % 4, 1, std::vector<std::vector<uint16_t>>(8, {uint16_t(k * 10)})));
	ASSERT_TRUE(r.waitValues(1));
	platform_->unplug(id);
	stop.store(true);
	setter.join();
	EXPECT_FALSE(platform_->attached(id));
}

} // namespace
