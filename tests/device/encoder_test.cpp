// The encoder boards end to end: each model's report layout, steps and
// time summed until the channel is due and the steps reach the trigger,
// index pulses and enable states on the four-encoder board, and digital
// input states.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "device/usb_board.h"
#include "korvane22/digitalinput.h"
#include "korvane22/encoder.h"

namespace {

using namespace usb_board;

using Events = std::vector<std::vector<double>>;

constexpr int kSerial = 4340;

// One report per layout: steps of encoder 0, its time value (ms; the block
// layout's T1 and T2 ticks instead), digital input 0 on, and the block
// layout's index pulse.
struct Step {
	int steps;
	uint32_t time; // A, B, C: ms; blocks: T1
	uint32_t t2;   // blocks only
	bool input;
	bool index = false;
	int indexAt = 0;
};

Bytes layoutA(const Step &s) {
	return {0, static_cast<uint8_t>(s.input ? 0x00 : 0x04), static_cast<uint8_t>(static_cast<int8_t>(s.steps)),
	    static_cast<uint8_t>(s.time), static_cast<uint8_t>(s.time >> 8)};
}
Bytes layoutB(const Step &s) {
	return {0, static_cast<uint8_t>(s.input ? 0x00 : 0x01), static_cast<uint8_t>(s.time),
	    static_cast<uint8_t>(s.time >> 8), static_cast<uint8_t>(static_cast<int8_t>(s.steps))};
}
Bytes layoutC(const Step &s) {
	const uint16_t steps = static_cast<uint16_t>(static_cast<int16_t>(s.steps));
	return {0, 0, static_cast<uint8_t>(s.time), static_cast<uint8_t>(s.time >> 8), static_cast<uint8_t>(steps),
	    static_cast<uint8_t>(steps >> 8)};
}
// Block 0 carries the step; blocks 1 to 3 are idle and disabled.
Bytes blocks(const Step &s, bool enabled = true) {
	Bytes r(40, 0);
	for (int k = 0; k < 4; k++) {
		r[10 * k] = 0x7F;
		r[10 * k + 1] = 0xFF;
		r[10 * k + 2] = 0x7F;
		r[10 * k + 3] = 0xFF;
		r[10 * k + 9] = 0x04;
	}
	const uint16_t steps = static_cast<uint16_t>(s.steps + 32767);
	const uint16_t index = static_cast<uint16_t>(s.indexAt + 32767);
	r[0] = static_cast<uint8_t>(steps >> 8);
	r[1] = static_cast<uint8_t>(steps);
	r[2] = static_cast<uint8_t>(index >> 8);
	r[3] = static_cast<uint8_t>(index);
	r[4] = static_cast<uint8_t>(s.time >> 16);
	r[5] = static_cast<uint8_t>(s.time >> 8);
	r[6] = static_cast<uint8_t>(s.time);
	r[7] = static_cast<uint8_t>(s.t2 >> 8);
	r[8] = static_cast<uint8_t>(s.t2);
	r[9] = static_cast<uint8_t>((s.index ? 0x01 : 0) | (enabled ? 0x02 : 0) | (s.input ? 0 : 0x04));
	return r;
}

struct Model {
	const char *name;
	uint32_t row;
	Bytes (*layout)(const Step &);
	uint32_t period;
	bool hasInput;
};

Bytes blocksEnabled(const Step &s) { return blocks(s); }

const Model kModels[] = {
    {"four encoders", 40, blocksEnabled, 8, true},
    {"one encoder, first firmware", 47, layoutA, 16, true},
    {"one encoder, layout A", 48, layoutA, 16, true},
    {"one encoder, layout B", 49, layoutB, 16, true},
    {"one encoder without inputs", 55, layoutC, 8, false},
};

class Encoder : public UsbBoardTest {
  protected:
	// This board takes output reports of 8 bytes.
	Encoder() { outputLength_ = 8; }
	KorvaneEncoderHandle encoder(int serial, Recorder *r) {
		return reinterpret_cast<KorvaneEncoderHandle>(open(KORVCHCLASS_ENCODER, serial, 0, r));
	}
	// Pushes the steps, then one that is sent for sure, and answers the
	// events before it.
	Events run(ScriptedId id, const Model &m, Recorder *r, const std::vector<Step> &steps, Step marker) {
		std::vector<Bytes> reports;
		for (const Step &s : steps)
			reports.push_back(m.layout(s));
		reports.push_back(m.layout(marker));
		push(id, reports);
		EXPECT_TRUE(eventually([&] {
			std::lock_guard<std::mutex> lock(r->mu);
			return !r->values.empty() && r->values.back()[0] == marker.steps;
		}));
		Events got = r->takeValues();
		if (!got.empty())
			got.pop_back();
		return got;
	}
};

TEST_F(Encoder, EveryModelsReportsBecomePositionAndStateEvents) {
	int serial = kSerial;
	for (const Model &m : kModels) {
		SCOPED_TRACE(m.name);
		serial++;
		const ScriptedId id = plug(m.row, serial);
		Recorder &r = recorder(), &inputRec = recorder();
		KorvaneEncoderHandle enc = encoder(serial, &r);
		ASSERT_NE(enc, nullptr);
		ASSERT_EQ(KorvaneEncoder_setDataInterval(enc, m.period), EKORVANE_OK);
		if (m.hasInput) {
			ASSERT_NE(open(KORVCHCLASS_DIGITALINPUT, serial, 0, &inputRec), nullptr);
		}
		const bool blocksLayout = m.row == 40;
		// 12 ticks of the block layout's clock are one microsecond.
		const uint32_t tick = blocksLayout ? 12000 : 1;
		const std::vector<Step> steps = {
		    {5, 100 * tick, 0, true},
		    {-3, blocksLayout ? 16 * tick : 116, 0, false},
		    {0, blocksLayout ? 8 * tick : 124, 0, false},
		};
		// The first report after an open covers no time on the single
		// encoders (no earlier stamp); the block layout counts from 0.
		const Events want = {{5, blocksLayout ? 100.0 : 0.0, 0}, {-3, 16, 0}, {0, 8, 0}};
		EXPECT_EQ(run(id, m, &r, steps, {7, blocksLayout ? 8 * tick : 132, 0, false}), want);
		if (m.hasInput) {
			ASSERT_TRUE(inputRec.waitValues(2));
			EXPECT_EQ(inputRec.takeValues(), (Events{{1}, {0}}));
		}
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_->unplug(id);
	}
}

TEST_F(Encoder, TheFirstFirmwareGetsAOneByteReportAtOpen) {
	const ScriptedId id = plug(47, kSerial);
	Recorder &r = recorder();
	ASSERT_NE(encoder(kSerial, &r), nullptr);
	const auto out = sent(id);
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out[0], Bytes{0x00});
}

// Steps below the trigger add up across reports (time values wrapping
// from 65535 to 0 on the way) until their sum reaches it.
TEST_F(Encoder, ASumReachingTheTriggerCarriesAllStepsAndTime) {
	const Model &m = kModels[3];
	const ScriptedId id = plug(m.row, kSerial);
	Recorder &r = recorder();
	KorvaneEncoderHandle enc = encoder(kSerial, &r);
	ASSERT_NE(enc, nullptr);
	ASSERT_EQ(KorvaneEncoder_setDataInterval(enc, 16), EKORVANE_OK);
	ASSERT_EQ(KorvaneEncoder_setPositionChangeTrigger(enc, 10), EKORVANE_OK);
	push(id, {layoutB({0, 65530, 0, true}), layoutB({4, 65534, 0, true}), layoutB({3, 4, 0, true}),
	             layoutB({3, 20, 0, true})});
	ASSERT_TRUE(r.waitValues(1));
	EXPECT_EQ(r.takeValues(), (Events{{10, 26, 0}}));
}

TEST_F(Encoder, ADataIntervalIsRoundedUpToTheReportPeriod) {
	const Model &m = kModels[3];
	const ScriptedId id = plug(m.row, kSerial);
	Recorder &r = recorder();
	KorvaneEncoderHandle enc = encoder(kSerial, &r);
	ASSERT_NE(enc, nullptr);
	ASSERT_EQ(KorvaneEncoder_setDataInterval(enc, 20), EKORVANE_OK);
	uint32_t interval = 0;
	ASSERT_EQ(KorvaneEncoder_getDataInterval(enc, &interval), EKORVANE_OK);
	EXPECT_EQ(interval, 32u);
	// Due at once, then every second report; the sums carry over.
	push(id, {layoutB({1, 100, 0, true}), layoutB({2, 116, 0, true}), layoutB({3, 132, 0, true}),
	             layoutB({4, 148, 0, true}), layoutB({5, 164, 0, true})});
	ASSERT_TRUE(r.waitValues(3));
	EXPECT_EQ(r.takeValues(), (Events{{1, 0, 0}, {5, 32, 0}, {9, 32, 0}}));
}

TEST_F(Encoder, AnIndexPulseIsCountedFromTheLastEvent) {
	const ScriptedId id = plug(40, kSerial);
	Recorder &r = recorder();
	KorvaneEncoderHandle enc = encoder(kSerial, &r);
	ASSERT_NE(enc, nullptr);
	ASSERT_EQ(KorvaneEncoder_setDataInterval(enc, 8), EKORVANE_OK);
	ASSERT_EQ(KorvaneEncoder_setPositionChangeTrigger(enc, 20), EKORVANE_OK);
	Step pulse{8, 96000, 0, true, true, 3};
	push(id, {blocks({10, 96000, 0, true}), blocks(pulse), blocks({5, 96000, 0, true})});
	ASSERT_TRUE(r.waitValues(1));
	EXPECT_EQ(r.takeValues(), (Events{{23, 24, 1}}));
	int64_t indexPosition = 0;
	ASSERT_EQ(KorvaneEncoder_getIndexPosition(enc, &indexPosition), EKORVANE_OK);
	EXPECT_EQ(indexPosition, 13);
}

TEST_F(Encoder, TheFourEncoderBoardCarriesEnableStates) {
	const ScriptedId id = plug(40, kSerial);
	Recorder &r = recorder();
	KorvaneEncoderHandle enc = encoder(kSerial, &r);
	ASSERT_NE(enc, nullptr);
	// The class switched the encoder on after the open reset had it off.
	EXPECT_EQ(lastSent(id)[0], 0x01);
	ASSERT_EQ(KorvaneEncoder_setDataInterval(enc, 8), EKORVANE_OK);
	ASSERT_EQ(KorvaneEncoder_setEnabled(enc, 0), EKORVANE_OK);
	EXPECT_EQ(lastSent(id)[0], 0x00);
	// The board reports it off: no events, the steps add up meanwhile.
	push(id, {blocks({4, 96000, 0, true}, false), blocks({4, 96000, 0, true}, false)});
	ASSERT_EQ(KorvaneEncoder_setEnabled(enc, 1), EKORVANE_OK);
	EXPECT_EQ(lastSent(id)[0], 0x01);
	push(id, {blocks({1, 96000, 0, true})});
	ASSERT_TRUE(r.waitValues(1));
	EXPECT_EQ(r.takeValues(), (Events{{9, 24, 0}}));
}

TEST_F(Encoder, ADigitalInputStartsFromTheStateTheBoardReported) {
	const ScriptedId id = plug(49, kSerial);
	Recorder &r = recorder();
	ASSERT_NE(encoder(kSerial, &r), nullptr);
	push(id, {layoutB({0, 100, 0, true})});
	auto *input = reinterpret_cast<KorvaneDigitalInputHandle>(open(KORVCHCLASS_DIGITALINPUT, kSerial, 0));
	ASSERT_NE(input, nullptr);
	int state = -1;
	ASSERT_EQ(KorvaneDigitalInput_getState(input, &state), EKORVANE_OK);
	EXPECT_EQ(state, 1);
}

TEST_F(Encoder, AShortReportIsDropped) {
	const ScriptedId id = plug(40, kSerial);
	Recorder &r = recorder();
	KorvaneEncoderHandle enc = encoder(kSerial, &r);
	ASSERT_NE(enc, nullptr);
	ASSERT_EQ(KorvaneEncoder_setDataInterval(enc, 8), EKORVANE_OK);
	Bytes cut = blocks({9, 96000, 0, true});
	cut.resize(39);
	push(id, {cut, blocks({2, 96000, 0, true})});
	ASSERT_TRUE(r.waitValues(1));
	EXPECT_EQ(r.takeValues(), (Events{{2, 8, 0}}));
	EXPECT_TRUE(platform_->attached(id));
}

} // namespace
