// The frequency counter end to end: enable and filter bits in the output
// report, edge counts and times summed per input over the data interval,
// and lost reports told by their sequence numbers.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "device/usb_board.h"
#include "korvane22/frequencycounter.h"

namespace {

using namespace usb_board;

constexpr uint32_t kRow = 51;
constexpr int kSerial = 4351;

// A report: the time it covers, then each input's edges and last-edge
// time (10 us units), the counting bits and the sequence number.
Bytes report(uint16_t time, uint32_t count0, uint16_t edge0, uint32_t count1, uint16_t edge1, uint8_t counting,
    uint8_t sequence) {
	return {static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(count0),
	    static_cast<uint8_t>(count0 >> 8), static_cast<uint8_t>(count0 >> 16), static_cast<uint8_t>(edge0),
	    static_cast<uint8_t>(edge0 >> 8), static_cast<uint8_t>(count1), static_cast<uint8_t>(count1 >> 8),
	    static_cast<uint8_t>(count1 >> 16), static_cast<uint8_t>(edge1), static_cast<uint8_t>(edge1 >> 8),
	    static_cast<uint8_t>(counting | (sequence << 4))};
}

constexpr uint8_t kBoth = 0x0C;

class FrequencyCounter : public UsbBoardTest {
  protected:
	// This board takes output reports of 8 bytes.
	FrequencyCounter() { outputLength_ = 8; }
	KorvaneFrequencyCounterHandle input(int index, Recorder *r) {
		return reinterpret_cast<KorvaneFrequencyCounterHandle>(open(KORVCHCLASS_FREQUENCYCOUNTER, kSerial, index, r));
	}
};

TEST_F(FrequencyCounter, EnableAndFilterBitsMakeTheOutputByte) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r0 = recorder(), &r1 = recorder();
	KorvaneFrequencyCounterHandle in0 = input(0, &r0);
	ASSERT_NE(in0, nullptr);
	// The class opens an input enabled, with the logic-level filter.
	EXPECT_EQ(lastSent(id), (Bytes{0x0A, 0, 0, 0, 0, 0, 0, 0}));
	KorvaneFrequencyCounterHandle in1 = input(1, &r1);
	ASSERT_NE(in1, nullptr);
	struct Step {
		const char *name;
		KorvaneFrequencyCounterHandle ch;
		int enabled;               // -1: leave
		Korvane_FilterType filter; // 0: leave
		uint8_t byte;
	};
	const Step steps[] = {
	    {"both open, enabled, logic level", in1, -1, static_cast<Korvane_FilterType>(0), 0x0F},
	    {"input 0 zero crossing", in0, -1, FILTER_TYPE_ZERO_CROSSING, 0x0D},
	    {"input 1 zero crossing", in1, -1, FILTER_TYPE_ZERO_CROSSING, 0x0C},
	    {"input 1 off", in1, 0, static_cast<Korvane_FilterType>(0), 0x08},
	    {"input 0 logic level", in0, -1, FILTER_TYPE_LOGIC_LEVEL, 0x0A},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		if (s.enabled >= 0) {
			ASSERT_EQ(KorvaneFrequencyCounter_setEnabled(s.ch, s.enabled), EKORVANE_OK);
		}
		if (s.filter != 0) {
			ASSERT_EQ(KorvaneFrequencyCounter_setFilterType(s.ch, s.filter), EKORVANE_OK);
		}
		EXPECT_EQ(lastSent(id)[0], s.byte);
	}
	// Closing an input clears both of its bits.
	close(reinterpret_cast<KorvaneChannel *>(in0));
	EXPECT_EQ(lastSent(id)[0], 0x00);
}

TEST_F(FrequencyCounter, CountsAndTimesAreSummedOverTheDataInterval) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r0 = recorder(), &r1 = recorder();
	KorvaneFrequencyCounterHandle in0 = input(0, &r0);
	KorvaneFrequencyCounterHandle in1 = input(1, &r1);
	ASSERT_NE(in0, nullptr);
	ASSERT_NE(in1, nullptr);
	ASSERT_EQ(KorvaneFrequencyCounter_setDataInterval(in0, 32), EKORVANE_OK);
	ASSERT_EQ(KorvaneFrequencyCounter_setDataInterval(in1, 100), EKORVANE_OK);
	uint32_t interval = 0;
	ASSERT_EQ(KorvaneFrequencyCounter_getDataInterval(in1, &interval), EKORVANE_OK);
	EXPECT_EQ(interval, 128u);
	// Input 0 due at every report; input 1 at once, then every fourth.
	push(id, {report(3200, 5, 3000, 2, 1000, kBoth, 0), report(3200, 4, 2000, 3, 3100, kBoth, 1),
	             report(3200, 0, 0, 1, 500, kBoth, 2), report(3200, 6, 1500, 0, 0, kBoth, 3),
	             report(3200, 3, 3200, 0, 0, kBoth, 4)});
	// The first pulses give the count and the last-edge time; later ones
	// the time since the previous last edge.
	ASSERT_TRUE(r0.waitValues(4));
	EXPECT_EQ(r0.takeValues(), (std::vector<std::vector<double>>{{5, 30}, {4, 22}, {6, 12 + 32 + 15}, {3, 17 + 32}}));
	ASSERT_TRUE(r1.waitValues(2));
	// Reports 2 to 5 make one sum: 4 edges over 128 ms, the last one at
	// 32 + 5 ms, in report 3: the reports after it, without edges, do not
	// move it. The class counts from the first report's last edge (22 ms
	// before its end).
	EXPECT_EQ(r1.takeValues(), (std::vector<std::vector<double>>{{2, 10}, {4, 22 + 37}}));
	uint64_t count = 0;
	double elapsed = 0;
	ASSERT_EQ(KorvaneFrequencyCounter_getCount(in1, &count), EKORVANE_OK);
	ASSERT_EQ(KorvaneFrequencyCounter_getTimeElapsed(in1, &elapsed), EKORVANE_OK);
	EXPECT_EQ(count, 6u);
	EXPECT_DOUBLE_EQ(elapsed, 160.0);
}

TEST_F(FrequencyCounter, AnInputNotCountingOrNotEnabledSumsNothing) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r0 = recorder();
	KorvaneFrequencyCounterHandle in0 = input(0, &r0);
	ASSERT_NE(in0, nullptr);
	ASSERT_EQ(KorvaneFrequencyCounter_setDataInterval(in0, 32), EKORVANE_OK);
	push(id, {report(3200, 7, 100, 0, 0, 0x04, 0)}); // input 0's counting bit clear
	ASSERT_EQ(KorvaneFrequencyCounter_setEnabled(in0, 0), EKORVANE_OK);
	push(id, {report(3200, 9, 100, 0, 0, kBoth, 1)});
	ASSERT_EQ(KorvaneFrequencyCounter_setEnabled(in0, 1), EKORVANE_OK);
	push(id, {report(3200, 5, 3000, 0, 0, kBoth, 2)});
	ASSERT_TRUE(r0.waitValues(1));
	EXPECT_EQ(r0.takeValues(), (std::vector<std::vector<double>>{{5, 30}}));
}

TEST_F(FrequencyCounter, ASequenceGapIsAPacketLostEventOnEveryInput) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r0 = recorder(), &r1 = recorder();
	ASSERT_NE(input(0, &r0), nullptr);
	ASSERT_NE(input(1, &r1), nullptr);
	struct Case {
		const char *name;
		std::vector<uint8_t> sequences;
		size_t lost;
	};
	const Case cases[] = {
	    {"the first report after the open, whatever its number", {9}, 0},
	    {"14, 15, 0, 1 wrap without a gap", {13, 14, 15, 0, 1}, 0},
	    {"14 then 1", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1}, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Bytes> reports;
		for (uint8_t s : c.sequences)
			reports.push_back(report(3200, 0, 0, 0, 0, kBoth, s));
		push(id, reports);
		// Each case goes on from the last one's numbers; a gap after its
		// last report marks its end.
		const uint8_t next = static_cast<uint8_t>((c.sequences.back() + 2) % 16);
		push(id, {report(3200, 0, 0, 0, 0, kBoth, next), report(3200, 0, 0, 0, 0, kBoth, (next + 1) % 16)});
		ASSERT_TRUE(r0.waitErrors(c.lost + 1));
		ASSERT_TRUE(r1.waitErrors(c.lost + 1));
		const auto e0 = r0.takeErrors();
		const auto e1 = r1.takeErrors();
		EXPECT_EQ(e0.size(), c.lost + 1);
		EXPECT_EQ(e1.size(), c.lost + 1);
		for (const auto &e : e0) {
			EXPECT_EQ(e.first, EEKORVANE_PACKETLOST);
			EXPECT_EQ(e.second, "One or more data packets were lost");
		}
	}
}

} // namespace

// Values of a board that the report itself bounds, or that would wrap the
// sums: a last edge after the report's end counts as its end, and an input
// not due for long sums up to the largest count instead of wrapping.
TEST_F(FrequencyCounter, BoardValuesBeyondTheirBoundsAreCut) {
	const ScriptedId id = plug(kRow, kSerial);
	Recorder &r0 = recorder();
	KorvaneFrequencyCounterHandle in0 = input(0, &r0);
	ASSERT_NE(in0, nullptr);
	ASSERT_EQ(KorvaneFrequencyCounter_setDataInterval(in0, 10000), EKORVANE_OK);
	// Due at once: the last edge at 40 ms of a 32 ms report.
	push(id, {report(3200, 5, 4000, 0, 0, kBoth, 0)});
	ASSERT_TRUE(r0.waitValues(1));
	EXPECT_EQ(r0.takeValues(), (std::vector<std::vector<double>>{{5, 32}}));
	// 313 reports of the most edges a report carries reach the next due
	// time (10016 ms); their sum passes 32 bits after 257 of them.
	std::vector<Bytes> many;
	for (int i = 0; i < 313; i++)
		many.push_back(report(3200, 0xFFFFFF, 3200, 0, 0, kBoth, static_cast<uint8_t>((i + 1) % 16)));
	push(id, many);
	ASSERT_TRUE(r0.waitValues(1));
	const auto values = r0.takeValues();
	ASSERT_EQ(values.size(), 1u);
	EXPECT_EQ(values[0][0], 4294967295.0);
}
