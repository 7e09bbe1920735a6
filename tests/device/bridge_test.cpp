// The bridge board end to end: gains, enables and the shared data rate in
// the output report, 24-bit samples in volts per volt with their range
// events, the dropped first sample and the gain resend of the oldest
// firmware, and the value a channel starts from when it attaches.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/usb_board.h"
#include "korvane22/voltageratioinput.h"

namespace {

using namespace usb_board;

constexpr uint32_t kRowEarly = 38; // firmware that may miss a gain change
constexpr uint32_t kRow = 39;
constexpr int kSerial = 4339;

// An input report: enable bits, new-sample bits, over-range flags, the
// gain nibbles of inputs 0 to 3 and their raw samples.
Bytes report(uint8_t enabled, uint8_t fresh, uint8_t overRange, const uint8_t nibbles[4], const uint32_t raw[4]) {
	Bytes r(18, 0);
	r[0] = static_cast<uint8_t>((enabled & 0x0F) | (fresh << 4));
	r[1] = overRange;
	r[2] = static_cast<uint8_t>(nibbles[0] << 4 | nibbles[1]);
	r[3] = static_cast<uint8_t>(nibbles[2] << 4 | nibbles[3]);
	for (int i = 0; i < 4; i++) {
		r[6 + 3 * i] = static_cast<uint8_t>(raw[i] >> 16);
		r[7 + 3 * i] = static_cast<uint8_t>(raw[i] >> 8);
		r[8 + 3 * i] = static_cast<uint8_t>(raw[i]);
	}
	return r;
}

// Input 0 enabled with a new sample at the gain's nibble.
Bytes sample0(uint32_t raw, uint8_t nibble, uint8_t overRange = 0) {
	const uint8_t nibbles[4] = {nibble, 0, 0, 0};
	const uint32_t raws[4] = {raw, 0x800000, 0x800000, 0x800000};
	return report(0x01, 0x01, overRange, nibbles, raws);
}

class Bridge : public UsbBoardTest {
  protected:
	// This board takes output reports of 8 bytes.
	Bridge() { outputLength_ = 8; }
	KorvaneVoltageRatioInputHandle input(int index, Recorder *r = nullptr) {
		return reinterpret_cast<KorvaneVoltageRatioInputHandle>(open(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, index, r));
	}
};

TEST_F(Bridge, GainsEnablesAndTheDataRateMakeTheOutputReport) {
	const ScriptedId id = plug(kRow, kSerial);
	KorvaneVoltageRatioInputHandle in0 = input(0);
	ASSERT_NE(in0, nullptr);
	// The open reset went out before any rate was set: code 1.
	const auto first = sent(id);
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(first[0], (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0, 0, 0}));
	// The class then enabled the input at gain 128 and a 256 ms interval.
	EXPECT_EQ(lastSent(id), (Bytes{0x01, 0x70, 0x00, 32, 0x00, 0, 0, 0}));
	KorvaneVoltageRatioInputHandle in3 = input(3);
	ASSERT_NE(in3, nullptr);
	struct Step {
		const char *name;
		KorvaneVoltageRatioInputHandle ch;
		int gain;          // 0: leave
		int enabled;       // -1: leave
		uint32_t interval; // 0: leave
		KorvaneReturnCode result;
		Bytes head; // bytes 0 to 4
	};
	const Step steps[] = {
	    {"input 3 at gain 128", in3, 0, -1, 0, EKORVANE_OK, {0x09, 0x70, 0x07, 32, 0}},
	    {"input 0 at gain 8", in0, BRIDGE_GAIN_8, -1, 0, EKORVANE_OK, {0x09, 0x30, 0x07, 32, 0}},
	    {"input 3 at gain 1", in3, BRIDGE_GAIN_1, -1, 0, EKORVANE_OK, {0x09, 0x30, 0x00, 32, 0}},
	    {"gain 2 is refused", in3, BRIDGE_GAIN_2, -1, 0, EKORVANE_INVALIDARG, {0x09, 0x30, 0x00, 32, 0}},
	    {"gain 4 is refused", in0, BRIDGE_GAIN_4, -1, 0, EKORVANE_INVALIDARG, {0x09, 0x30, 0x00, 32, 0}},
	    {"input 0 off", in0, 0, 0, 0, EKORVANE_OK, {0x08, 0x30, 0x00, 32, 0}},
	    {"100 ms is code 12", in0, 0, -1, 100, EKORVANE_OK, {0x08, 0x30, 0x00, 12, 0}},
	    {"1000 ms is code 125", in3, 0, -1, 1000, EKORVANE_OK, {0x08, 0x30, 0x00, 125, 0}},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		KorvaneReturnCode res = EKORVANE_OK;
		if (s.gain != 0)
			res = KorvaneVoltageRatioInput_setBridgeGain(s.ch, static_cast<Korvane_BridgeGain>(s.gain));
		if (s.enabled >= 0)
			res = KorvaneVoltageRatioInput_setBridgeEnabled(s.ch, s.enabled);
		if (s.interval != 0)
			res = KorvaneVoltageRatioInput_setDataInterval(s.ch, s.interval);
		EXPECT_EQ(res, s.result);
		const Bytes last = lastSent(id);
		ASSERT_GE(last.size(), 5u);
		EXPECT_EQ(Bytes(last.begin(), last.begin() + 5), s.head);
	}
	// The rate is the board's: the other input's channel took it too.
	EXPECT_TRUE(eventually([&] {
		uint32_t interval = 0;
		return KorvaneVoltageRatioInput_getDataInterval(in0, &interval) == EKORVANE_OK && interval == 1000;
	}));
}

TEST_F(Bridge, SamplesAreVoltsPerVoltWithinTheGainsRange) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r = recorder();
	KorvaneVoltageRatioInputHandle in0 = input(0, &r);
	ASSERT_NE(in0, nullptr);
	struct Case {
		const char *name;
		int gain;
		Bytes report;
		std::vector<double> values;
		std::vector<std::string> errors;
	};
	const char *over = "Overrange condition detected on input, try lowering the gain.";
	const char *under = "Underrange condition detected on input, try lowering the gain.";
	const Case cases[] = {
	    {"the middle reads 0", BRIDGE_GAIN_1, sample0(0x800000, 0), {0.0}, {}},
	    {"full scale at gain 1", BRIDGE_GAIN_1, sample0(0xFFFFFF, 0), {0.999999881}, {}},
	    {"a quarter at gain 1", BRIDGE_GAIN_1, sample0(0x400000, 0), {-0.5}, {}},
	    {"full scale at gain 8 is over the range", BRIDGE_GAIN_8, sample0(0xFFFFFF, 3), {}, {over}},
	    {"zero at gain 8 is under the range", BRIDGE_GAIN_8, sample0(0x000000, 3), {}, {under}},
	    {"the gain read from the report counts", BRIDGE_GAIN_8, sample0(0x810000, 7), {0.000061035156}, {}},
	    {"a flagged in-range sample is dropped quietly", BRIDGE_GAIN_1, sample0(0x900000, 0, 0x01), {}, {}},
	    {"without a new sample nothing is sent", BRIDGE_GAIN_1,
	        report(0x01, 0x00, 0, (const uint8_t[4]){0, 0, 0, 0}, (const uint32_t[4]){0x900000, 0, 0, 0}), {}, {}},
	    {"a disabled input sends nothing", BRIDGE_GAIN_1,
	        report(0x00, 0x01, 0, (const uint8_t[4]){0, 0, 0, 0}, (const uint32_t[4]){0x900000, 0, 0, 0}), {}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeGain(in0, static_cast<Korvane_BridgeGain>(c.gain)), EKORVANE_OK);
		// A different value at gain 1 ends each case.
		push(id, {c.report, sample0(0xC00000, 0)});
		ASSERT_TRUE(eventually([&] {
			std::lock_guard<std::mutex> lock(r.mu);
			return !r.values.empty() && r.values.back()[0] == 0.5;
		}));
		std::vector<double> values;
		for (const auto &v : r.takeValues())
			values.push_back(v[0]);
		values.pop_back();
		std::vector<std::string> errors;
		for (const auto &e : r.takeErrors()) {
			EXPECT_EQ(e.first, EEKORVANE_OUTOFRANGE);
			errors.push_back(e.second);
		}
		ASSERT_EQ(values.size(), c.values.size());
		for (size_t k = 0; k < values.size(); k++)
			EXPECT_NEAR(values[k], c.values[k], 1e-12);
		EXPECT_EQ(errors, c.errors);
	}
}

TEST_F(Bridge, AnAttachingChannelStartsFromTheInputsLastValue) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r = recorder();
	KorvaneVoltageRatioInputHandle in0 = input(0, &r);
	ASSERT_NE(in0, nullptr);
	// Another input keeps the board open while input 0 closes and opens.
	ASSERT_NE(input(1), nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeGain(in0, BRIDGE_GAIN_1), EKORVANE_OK);
	push(id, {sample0(0xC00000, 0)});
	ASSERT_TRUE(r.waitValues(1));
	close(reinterpret_cast<KorvaneChannel *>(in0));
	KorvaneVoltageRatioInputHandle again = input(0);
	ASSERT_NE(again, nullptr);
	double value = 0;
	ASSERT_EQ(KorvaneVoltageRatioInput_getVoltageRatio(again, &value), EKORVANE_OK);
	EXPECT_EQ(value, 0.5);
}

TEST_F(Bridge, TheOldestFirmwareDropsTheFirstSampleAfterAnEnable) {
	const ScriptedId id = plug(kRowEarly, kSerial);
	Recorder &r = recorder();
	KorvaneVoltageRatioInputHandle in0 = input(0, &r);
	ASSERT_NE(in0, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeGain(in0, BRIDGE_GAIN_1), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeEnabled(in0, 0), EKORVANE_OK);
	// The board reports the input off; enabling it now drops its next sample.
	push(id, {report(0x00, 0x00, 0, (const uint8_t[4]){0, 0, 0, 0}, (const uint32_t[4]){0, 0, 0, 0})});
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeEnabled(in0, 1), EKORVANE_OK);
	push(id, {sample0(0x900000, 0), sample0(0xC00000, 0)});
	ASSERT_TRUE(r.waitValues(1));
	EXPECT_EQ(r.takeValues(), (std::vector<std::vector<double>>{{0.5}}));
}

TEST_F(Bridge, TheOldestFirmwareIsSentAGainChangeAgainUntilItReportsIt) {
	const ScriptedId id = plug(kRowEarly, kSerial);
	KorvaneVoltageRatioInputHandle in0 = input(0);
	ASSERT_NE(in0, nullptr);
	ASSERT_EQ(KorvaneVoltageRatioInput_setBridgeGain(in0, BRIDGE_GAIN_8), EKORVANE_OK);
	platform_->clearSent(id);
	const uint8_t nibbles[4] = {0, 0, 0, 0};
	const uint32_t raws[4] = {0x800000, 0x800000, 0x800000, 0x800000};
	const Bytes missed = report(0x01, 0x00, 0, nibbles, raws); // gain 1 still
	const Bytes taken = sample0(0x800000, 3);                  // gain 8
	struct Step {
		Bytes report;
		int count;
		size_t resends;
	};
	const Step steps[] = {
	    {missed, 7, 0}, {missed, 1, 1}, // eighth report: sent again, with bit 0 of byte 0 set
	    {taken, 7, 0}, {taken, 1, 1},   // the countdown armed by the resend runs out once more
	    {taken, 8, 0},                  // then the gains agree and nothing more is sent
	};
	for (const Step &s : steps) {
		platform_->clearSent(id);
		push(id, std::vector<Bytes>(static_cast<size_t>(s.count), s.report));
		const auto out = sent(id);
		ASSERT_EQ(out.size(), s.resends);
		if (!out.empty()) {
			EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 4), (Bytes{0x01, 0x30, 0x00, 32}));
		}
	}
}

// Reports stream while a setter runs on another thread and the board is
// unplugged.
TEST_F(Bridge, UnpluggedWhileReportsStream) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r = recorder();
	KorvaneVoltageRatioInputHandle in0 = input(0, &r);
	ASSERT_NE(in0, nullptr);
	std::atomic<bool> stop{false};
	std::thread setter([&] {
		int i = 0;
		while (!stop.load())
			(void)KorvaneVoltageRatioInput_setBridgeGain(in0, (i++ % 2) != 0 ? BRIDGE_GAIN_1 : BRIDGE_GAIN_8);
	});
	for (uint32_t k = 0; k < 200; k++)
		platform_->pushReport(id, sample0(0x800000 + k * 16, 0));
	ASSERT_TRUE(r.waitValues(1));
	platform_->unplug(id);
	stop.store(true);
	setter.join();
	EXPECT_TRUE(eventually([&] { return !platform_->attached(id); }));
}

} // namespace
