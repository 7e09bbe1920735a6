// The infrared board end to end on the scripted platform, through the IR
// channel class: captured durations reported raw, frames of each encoding
// decoded into codes with the repeat rule, held buttons learned, and codes,
// repeats and raw lists transmitted as the board's header and data reports.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/korvane.h"
#include "core/object.h"
#include "device/ir.h"
#include "korvane22/handle.h"
#include "korvane22/ir.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"
#include "zul/zul_time.h"

using korvane_test::eventually;
using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

namespace {

using Bytes = std::vector<uint8_t>;
using Durations = std::vector<uint32_t>;

// Row of the device table handed to ScriptedDeviceSpec::fromRow, which makes the plugged board an
// infrared one.
constexpr uint32_t kIrRow = 52;
// Stands for a duration too long to measure. Raw data delivers it for the wire code 0x7FFF, and
// the tests feed it as the silence before a first frame and after a last one.
constexpr uint32_t kMarker = 0xFFFFFFFFu;

using korvane_test::waitMs;

// A clock the test moves by hand.
std::atomic<uint64_t> fakeNow{1000000000};
// Installed as irNowUsec in SetUp. The value is atomic because device code can read it on another
// thread while a test moves it.
uint64_t fakeClock() { return fakeNow.load(); }

// One call of the code handler, with the text copied so that it can be checked after the handler
// has returned.
struct Code {
	std::string text;
	uint32_t bitCount;
	int repeat;
};

// Everything the three handlers received, shared between the library's thread that calls them and
// the test's thread. Read the vectors only under mu; the count methods take the lock themselves,
// so calling one while holding mu would deadlock.
struct Seen {
	std::mutex mu;
	std::vector<Code> codes;
	std::vector<Durations> raw;
	std::vector<std::pair<std::string, KorvaneIR_CodeInfo>> learned;
	size_t codeCount() {
		std::lock_guard<std::mutex> g(mu);
		return codes.size();
	}
	size_t rawCount() {
		std::lock_guard<std::mutex> g(mu);
		return raw.size();
	}
	size_t learnCount() {
		std::lock_guard<std::mutex> g(mu);
		return learned.size();
	}
};

void onCode(KorvaneIRHandle, void *ctx, const char *code, uint32_t bitCount, int32_t isRepeat) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->codes.push_back({code, bitCount, isRepeat});
}

// Appends one entry per call, so the raw list keeps the split into reports that the device
// delivered.
void onRaw(KorvaneIRHandle, void *ctx, const uint32_t *data, size_t n) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->raw.emplace_back(data, data + n);
}

void onLearn(KorvaneIRHandle, void *ctx, const char *code, KorvaneIR_CodeInfo *info) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->learned.emplace_back(code, *info);
}

// Durations into input reports of up to 6 durations, levels alternating
// (a marker is the longest code, 0x7FFF). The decoder takes one frame per
// report, as a board sends a few durations at a time.
std::vector<Bytes> toReports(const Durations &d, uint8_t *level) {
	// The caller's level is updated in place and carries over, so the next report, or the next
	// call given the same variable, goes on alternating where this one stopped.
	std::vector<Bytes> out;
	for (size_t at = 0; at < d.size(); at += 6) {
		const size_t n = std::min<size_t>(6, d.size() - at);
		Bytes r{static_cast<uint8_t>(n)};
		for (size_t k = 0; k < n; k++) {
			// The wire counts in units of 10 microseconds and drops the remainder: 560 becomes 56,
			// while 444 becomes 44 and is read back as 440.
			const uint32_t code = d[at + k] == kMarker ? 0x7FFF : d[at + k] / 10;
			// The top bit holds the level and the other 15 bits the time, high byte first. At
			// level 0x80, 9000 is 900 or 0x0384 and goes out as 0x83 0x84.
			r.push_back(static_cast<uint8_t>(*level | ((code >> 8) & 0x7F)));
			r.push_back(static_cast<uint8_t>(code & 0xFF));
			*level ^= 0x80;
		}
		out.push_back(r);
	}
	return out;
}

// A space-encoded frame: header, pulse and long or short space per bit,
// the trailing pulse.
Durations spaceFrame(uint64_t code, int bits, bool header = true) {
	Durations d;
	if (header) {
		d.push_back(9000);
		d.push_back(4500);
	}
	// Highest bit first. With a header, 32 bits give 2 + 64 + 1 = 67 durations; the count is odd,
	// so a frame starts and ends with a pulse and the caller adds the gap that follows.
	for (int b = bits - 1; b >= 0; b--) {
		d.push_back(560);
		d.push_back(((code >> b) & 1) != 0 ? 1680 : 560);
	}
	d.push_back(560);
	return d;
}

// A pulse-encoded frame: header 2400/600, long or short pulse per bit, no
// space after the last.
Durations pulseFrame(uint64_t code, int bits) {
	Durations d{2400, 600};
	for (int b = bits - 1; b >= 0; b--) {
		d.push_back(((code >> b) & 1) != 0 ? 1200 : 600);
		d.push_back(600);
	}
	// Removes the space after the last bit, since the gap the caller appends takes its place. Left
	// in, two spaces would stand side by side and every later level would be off by one.
	d.pop_back();
	return d;
}

// Bi-phase halves as levels (1 pulse): a 1 is space then pulse, a 0 pulse
// then space; in RC6 the reverse, with the fifth bit's halves doubled.
Durations biphaseFrame(const std::string &bits, uint32_t half, bool rc6) {
	std::vector<std::pair<int, uint32_t>> halves;
	for (size_t i = 0; i < bits.size(); i++) {
		const int one = bits[i] == '1';
		// Index 4 is the fifth bit, whose halves last 888 each when half is 444.
		const uint32_t t = rc6 && i == 4 ? 2 * half : half;
		const int first = rc6 ? one : !one;
		halves.push_back({first, t});
		halves.push_back({!first, t});
	}
	Durations d;
	int current = -1;
	// Neighbouring halves of one level merge into a single duration, as a receiver would see them.
	// In the RC6 case the fifth bit, a 0, ends in a pulse of 888 and the next bit, a 1, starts
	// with one of 444, giving one pulse of 1332.
	for (auto &h : halves) {
		if (h.first == current)
			d.back() += h.second;
		else {
			// The skipped space leaves current at -1, so the pulse after it is pushed as the first
			// duration. RC5 frames starting with a 1 take this path.
			if (d.empty() && h.first == 0)
				continue; // a frame starts with a pulse
			d.push_back(h.second);
			current = h.first;
		}
	}
	// A closing space belongs to the gap after the frame, which the caller adds.
	if (current == 0)
		d.pop_back();
	// The header is a pulse and a space, so the bits after it must open with a pulse. The frame
	// used here does, because its first bit is a 1.
	if (rc6) {
		d.insert(d.begin(), {2666, 889});
	}
	return d;
}

// Plugs a scripted infrared board, opens its channel and records all handler calls in seen_. Tests
// push input reports or call the transmit functions, then check seen_ or the reports the platform
// received.
class IrBoard : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		fakeNow = 1000000000;
		// The fake clock is in place before the board is plugged in, so time-outs depend only on
		// how far a test moves fakeNow.
		irNowUsec = fakeClock;
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kIrRow, serial_);
		spec.inputReportLength = 64;
		spec.outputReportLength = 8;
		id_ = platform_->plug(spec);
		channel_ = korvane_test::openChannel(KORVCHCLASS_IR, serial_, 0);
		ASSERT_NE(channel_, nullptr);
		ASSERT_EQ(KorvaneIR_setOnCodeHandler(ir(), onCode, &seen_), EKORVANE_OK);
		ASSERT_EQ(KorvaneIR_setOnRawDataHandler(ir(), onRaw, &seen_), EKORVANE_OK);
		ASSERT_EQ(KorvaneIR_setOnLearnHandler(ir(), onLearn, &seen_), EKORVANE_OK);
	}
	// The channel closes first, while seen_, which the handlers write to, still exists. The real
	// clock comes back last, once the channel and the platform are gone.
	void TearDown() override {
		korvane_test::closeChannel(&channel_);
		platform_.reset();
		Korvane_resetLibrary();
		irNowUsec = zul_gettime_usec;
	}
	KorvaneIRHandle ir() { return reinterpret_cast<KorvaneIRHandle>(channel_); }

	// Durations reported now, then the board's idle reports once the clock
	// passed the decode time-out.
	void feed(const Durations &d) {
		// level_ persists between calls, so a second feed continues the alternation of the first
		// instead of producing two equal levels in a row.
		for (const Bytes &r : toReports(d, &level_))
			platform_->pushReport(id_, r);
		// Waiting here lets a test look at device state such as pending() right after feeding. A
		// failed assertion ends only this helper, and the test body carries on.
		ASSERT_TRUE(platform_->waitIdle(id_, waitMs(5000)));
	}
	void idleAfter(uint64_t usec) {
		// The clock moves before the empty report goes out, because the device compares times
		// while handling a report; the other way round it would still see the old time.
		fakeNow += usec;
		platform_->pushReport(id_, {0});
		ASSERT_TRUE(platform_->waitIdle(id_, waitMs(5000)));
	}
	std::vector<Code> codes() {
		std::lock_guard<std::mutex> g(seen_.mu);
		return seen_.codes;
	}
	// Reads the device's own flag for a frame that has arrived but is not decoded yet. The lock
	// lives inside the device record, so it must be released before the reference is given up.
	uint8_t pending() {
		KorvaneDevice *device = platform_->device(id_);
		auto *rec = reinterpret_cast<KorvaneIRDevice *>(device);
		usbDriverLock(&rec->lock);
		const uint8_t p = rec->decodePending;
		usbDriverUnlock(&rec->lock);
		KorvaneRelease(&device);
		return p;
	}

	const int serial_ = 45101;
	std::unique_ptr<ScriptedPlatform> platform_ = std::make_unique<ScriptedPlatform>();
	ScriptedId id_ = 0;
	KorvaneChannel *channel_ = nullptr;
	Seen seen_;
	// Level of the next duration to send. Frames decode from either start: fed alone the first
	// pulse goes out at 0x80, after a leading marker at 0x00.
	uint8_t level_ = 0x80;
};

// --- Capture

TEST_F(IrBoard, RawDataCarriesEachReportsDurationsAndTheLongestCodeAsTooLong) {
	// A count of three, then two bytes for each duration: 56 is 560 microseconds, 168 is 1680, and
	// 0xFF 0xFF is the longest code with its level bit set.
	platform_->pushReport(id_, {3, 0x80, 56, 0x00, 168, 0xFF, 0xFF});
	ASSERT_TRUE(eventually([&] { return seen_.rawCount() == 1; }));
	{
		std::lock_guard<std::mutex> g(seen_.mu);
		EXPECT_EQ(seen_.raw[0], (Durations{560, 1680, kMarker}));
	}
	// The ring opens with a too-long marker before the first duration.
	KorvaneDevice *device = platform_->device(id_);
	auto *rec = reinterpret_cast<KorvaneIRDevice *>(device);
	usbDriverLock(&rec->lock);
	EXPECT_EQ(rec->rawRing[0], kMarker);
	EXPECT_EQ(rec->rawRing[1], 560u);
	// The opening marker and the three durations of the report.
	EXPECT_EQ(rec->writeIndex, 4u);
	usbDriverUnlock(&rec->lock);
	KorvaneRelease(&device);
}

TEST_F(IrBoard, CountByteBeyondTheReportTakesOnlyTheDurationsCarried) {
	// 30 announced, two carried.
	platform_->pushReport(id_, {30, 0x80, 56, 0x00, 56});
	ASSERT_TRUE(eventually([&] { return seen_.rawCount() == 1; }));
	std::lock_guard<std::mutex> g(seen_.mu);
	// Thirty durations would need 60 bytes after the count, but four are there, enough for two.
	EXPECT_EQ(seen_.raw[0], (Durations{560, 560}));
}

// --- Decoding

struct DecodeCase {
	const char *name;
	Durations frame;
	// Lower-case hex in whole bytes, so the 12 bits of A90 read as 0a90 and the 14 bits of the RC5
	// frame as 31ab.
	const char *text;
	uint32_t bits;
};

TEST_F(IrBoard, FramesOfEachEncodingDecodeIntoTheirCodes) {
	const DecodeCase cases[] = {
	    {"space with header", spaceFrame(0x00FF10EF, 32), "00ff10ef", 32},
	    {"pulse with header", pulseFrame(0xA90, 12), "0a90", 12},
	    {"rc5", biphaseFrame("11000110101011", 889, false), "31ab", 14},
	    {"bi-phase at another half-bit time", biphaseFrame("11000110101011", 500, false), "31ab", 14},
	    {"rc6 mode 0",
	        biphaseFrame("1000"
	                     "0"
	                     "1100101000001111",
	            444, true),
	        "10ca0f", 21},
	};
	// Ends each frame and is longer than the 100 ms repeat limit. Two neighbouring cases both give
	// 31ab, and a shorter gap would flag the second as a repeat.
	uint64_t gap = 200000;
	for (const DecodeCase &c : cases) {
		SCOPED_TRACE(c.name);
		const size_t before = seen_.codeCount();
		Durations d = c.frame;
		d.push_back(static_cast<uint32_t>(gap));
		feed(d);
		ASSERT_TRUE(eventually([&] { return seen_.codeCount() == before + 1; }));
		// Taken by value, since codes() returns a temporary copy that is gone after this
		// statement.
		const Code got = codes().back();
		EXPECT_EQ(got.text, c.text);
		EXPECT_EQ(got.bitCount, c.bits);
		EXPECT_EQ(got.repeat, 0);
	}
	char text[40];
	uint32_t bits = 0;
	ASSERT_EQ(KorvaneIR_getLastCode(ir(), text, sizeof text, &bits), EKORVANE_OK);
	EXPECT_STREQ(text, "10ca0f");
}

TEST_F(IrBoard, SameCodeWithinAGapOfTwentyToHundredMsIsARepeat) {
	const Durations frame = spaceFrame(0x10EF, 16);
	struct Step {
		uint32_t gapBefore;
		int repeat;
	};
	// The first follows the opening marker; then 40 ms, 100 ms, 150 ms.
	const Step steps[] = {{kMarker, 0}, {40000, 1}, {100000, 1}, {150000, 0}};
	Durations d;
	for (const Step &s : steps) {
		d.push_back(s.gapBefore);
		d.insert(d.end(), frame.begin(), frame.end());
	}
	// Closes the fourth frame; without it that frame would stay open until the decode time-out,
	// and the clock does not move here.
	d.push_back(kMarker);
	feed(d);
	ASSERT_TRUE(eventually([&] { return seen_.codeCount() == 4; }));
	const std::vector<Code> got = codes();
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(got[i].text, "10ef");
		EXPECT_EQ(got[i].repeat, steps[i].repeat) << i;
	}
}

TEST_F(IrBoard, HeaderAndSinglePulseAfterACodeIsARepeatOfIt) {
	Durations d{kMarker};
	const Durations frame = spaceFrame(0x00FF10EF, 32);
	d.insert(d.end(), frame.begin(), frame.end());
	// After 40 ms comes a header with a space of 2250 instead of 4500 and one pulse, with no bits
	// at all. The text and bit count reported for it are therefore those of the code before.
	d.insert(d.end(), {40000, 9000, 2250, 560, 95000});
	feed(d);
	// The code, then the repeat frame: the handler again with flag 1.
	ASSERT_TRUE(eventually([&] { return seen_.codeCount() == 2; }));
	const std::vector<Code> got = codes();
	EXPECT_EQ(got[1].text, "00ff10ef");
	EXPECT_EQ(got[1].bitCount, 32u);
	EXPECT_EQ(got[1].repeat, 1);
}

TEST_F(IrBoard, FrameOfFewerThanFourBitsSendsNothing) {
	Durations d{kMarker};
	// Three bits without a header, closed by its own 200 ms gap so that it cannot run into the
	// good frame.
	const Durations tiny = spaceFrame(0x5, 3, false);
	d.insert(d.end(), tiny.begin(), tiny.end());
	d.push_back(200000);
	const Durations good = spaceFrame(0xA5, 8, false);
	d.insert(d.end(), good.begin(), good.end());
	d.push_back(200000);
	feed(d);
	ASSERT_TRUE(eventually([&] { return seen_.codeCount() >= 1; }));
	EXPECT_EQ(codes().size(), 1u);
	// The short frame was sent first, so a code made from it would stand here in place of a5.
	EXPECT_EQ(codes()[0].text, "a5");
}

TEST_F(IrBoard, OpenFrameIsDecodedOnlyOnceTheDecodeTimeOutHasPassed) {
	Durations d{kMarker};
	const Durations frame = spaceFrame(0xC3, 8, false);
	d.insert(d.end(), frame.begin(), frame.end());
	// No gap follows the last pulse, so the device cannot yet tell that the frame is over.
	feed(d);
	EXPECT_EQ(pending(), 1);
	idleAfter(100000); // not more than 100 ms yet
	EXPECT_EQ(pending(), 1);
	// 100001 microseconds in all since the frame: the limit must be exceeded, not just reached.
	idleAfter(1);
	EXPECT_EQ(pending(), 0);
	ASSERT_TRUE(eventually([&] { return seen_.codeCount() == 1; }));
	EXPECT_EQ(codes()[0].text, "c3");
}

TEST_F(IrBoard, TwoDurationsOfOneLevelDropTheUndecodedCapture) {
	// A frame cut by a level fault, then a whole frame.
	Bytes bad{2, 0x80, 56, 0x80, 56};
	platform_->pushReport(id_, {1, 0x7F, 0xFF});
	level_ = 0x00;
	platform_->pushReport(id_, bad);
	// The faulty report ended at level 0x80, so the gap that follows starts at 0x00 and only the
	// fault itself breaks the alternation.
	level_ = 0x00;
	Durations d{200000};
	const Durations frame = spaceFrame(0x96, 8, false);
	d.insert(d.end(), frame.begin(), frame.end());
	d.push_back(200000);
	feed(d);
	ASSERT_TRUE(eventually([&] { return seen_.codeCount() == 1; }));
	EXPECT_EQ(codes()[0].text, "96");
}

// --- Learning

// A held button: the code's frame, then repeat frames, each frame lasting
// 110 ms with its gap, then the release.
Durations heldButton(const Durations &first, const Durations &repeatFrame, int repeats) {
	// The gap is what remains of 110 ms: 42180 after a first frame of 67820, and 98190 after a
	// repeat frame of 11810. The subtraction is unsigned, so a frame must not last longer than
	// 110000.
	auto sum = [](const Durations &d) {
		uint32_t t = 0;
		for (uint32_t v : d)
			t += v;
		return t;
	};
	Durations d{kMarker};
	d.insert(d.end(), first.begin(), first.end());
	d.push_back(110000 - sum(first));
	for (int i = 0; i < repeats; i++) {
		d.insert(d.end(), repeatFrame.begin(), repeatFrame.end());
		d.push_back(i + 1 < repeats ? 110000 - sum(repeatFrame) : kMarker);
	}
	return d;
}

TEST_F(IrBoard, HeldButtonWithHeaderAndRepeatFrameIsLearnedWhole) {
	// Six repeat frames after the first make seven frames in the press.
	feed(heldButton(spaceFrame(0x00FF10EF, 32), {9000, 2250, 560}, 6));
	ASSERT_TRUE(eventually([&] { return seen_.learnCount() == 1; }));
	std::pair<std::string, KorvaneIR_CodeInfo> got;
	{
		std::lock_guard<std::mutex> g(seen_.mu);
		got = seen_.learned[0];
	}
	const KorvaneIR_CodeInfo &info = got.second;
	EXPECT_EQ(got.first, "00ff10ef");
	EXPECT_EQ(info.bitCount, 32u);
	EXPECT_EQ(info.encoding, IR_ENCODING_SPACE);
	EXPECT_EQ(info.length, IR_LENGTH_CONSTANT);
	// With constant length the gap is the whole period from one frame's start to the next, not the
	// 42180 of silence after the code.
	EXPECT_EQ(info.gap, 110000u);
	EXPECT_EQ(info.header[0], 9000u);
	EXPECT_EQ(info.header[1], 4500u);
	EXPECT_EQ(info.one[0], 560u);
	EXPECT_EQ(info.one[1], 1680u);
	EXPECT_EQ(info.zero[1], 560u);
	EXPECT_EQ(info.trail, 560u);
	EXPECT_EQ(info.repeat[0], 9000u);
	EXPECT_EQ(info.repeat[1], 2250u);
	EXPECT_EQ(info.repeat[2], 560u);
	// A zero follows the three durations of the repeat frame and ends the list.
	EXPECT_EQ(info.repeat[3], 0u);
	EXPECT_EQ(info.minRepeat, 1u);
	// The code becomes the last learned one once the handler has returned,
	// on the device's read thread.
	char text[40];
	KorvaneIR_CodeInfo last{};
	ASSERT_TRUE(
	    eventually([&] { return KorvaneIR_getLastLearnedCode(ir(), text, sizeof text, &last) == EKORVANE_OK; }));
	EXPECT_STREQ(text, "00ff10ef");
}

TEST_F(IrBoard, ToggleCodeIsLearnedWithItsMaskAndTwoFrames) {
	// Frames alternate between two codes that differ in one bit.
	const Durations a = spaceFrame(0x1234, 16), b = spaceFrame(0x1A34, 16);
	// The two codes differ only in 0x1234 ^ 0x1A34 = 0x0800, which is the mask expected below, and
	// the first frame's code is the one learned.
	Durations d{kMarker};
	for (int i = 0; i < 6; i++) {
		const Durations &f = i % 2 == 0 ? a : b;
		d.insert(d.end(), f.begin(), f.end());
		d.push_back(i < 5 ? 60000 : kMarker);
	}
	feed(d);
	ASSERT_TRUE(eventually([&] { return seen_.learnCount() == 1; }));
	std::lock_guard<std::mutex> g(seen_.mu);
	EXPECT_EQ(seen_.learned[0].first, "1234");
	EXPECT_STREQ(seen_.learned[0].second.toggleMask, "0800");
	EXPECT_EQ(seen_.learned[0].second.minRepeat, 2u);
}

TEST_F(IrBoard, PressOfMoreFramesThanTheFrameTableHoldsIsLearnedFromItsFirst) {
	// 80 short frames within the 2 s window.
	Durations d{kMarker};
	const Durations f = spaceFrame(0x9, 4, false);
	for (int i = 0; i < 80; i++) {
		d.insert(d.end(), f.begin(), f.end());
		d.push_back(i < 79 ? 20000 : kMarker);
	}
	feed(d);
	ASSERT_TRUE(eventually([&] { return seen_.learnCount() >= 1; }));
	std::lock_guard<std::mutex> g(seen_.mu);
	// Only the first learned entry is checked; the wait above accepts more than one.
	EXPECT_EQ(seen_.learned[0].first, "09");
	EXPECT_EQ(seen_.learned[0].second.bitCount, 4u);
}

TEST_F(IrBoard, PressOfFewerThanFiveFramesLearnsNothing) {
	// The first frame and three repeats make four frames, one short of what learning needs.
	feed(heldButton(spaceFrame(0x00FF10EF, 32), {9000, 2250, 560}, 3));
	// Decoded, but not learned: the next press is learned on its own.
	feed(heldButton(spaceFrame(0x20DF, 16), {9000, 2250, 560}, 6));
	ASSERT_TRUE(eventually([&] { return seen_.learnCount() == 1; }));
	std::lock_guard<std::mutex> g(seen_.mu);
	EXPECT_EQ(seen_.learned[0].first, "20df");
}

// --- Transmitting

// One transmit as the board receives it: header fields and the durations.
struct Sent {
	// Bytes of duration data, not durations: 67 durations can take 85 bytes.
	uint32_t count;
	uint8_t period, duty;
	uint32_t gap;
	Durations durations;
};

// Splits the received reports into transmits: an 8-byte header, then as many data reports as its
// byte count asks for. Checks inside it are non-fatal, so parsing goes on after a mismatch.
std::vector<Sent> parseSent(const std::vector<korvane_test::ScriptedReport> &reports) {
	std::vector<Sent> out;
	size_t i = 0;
	while (i < reports.size()) {
		const Bytes &h = reports[i].bytes;
		EXPECT_EQ(h.size(), 8u);
		EXPECT_EQ(h[7], 1);
		// The count and the gap are sent high byte first, the gap in units of 10 microseconds:
		// 0x13 0x88 is 5000, or 50000 microseconds.
		Sent s{static_cast<uint32_t>(h[1] << 8 | h[2]), h[3], h[4], static_cast<uint32_t>(h[5] << 8 | h[6]) * 10u, {}};
		i++;
		Bytes raw;
		// Data bytes are joined before decoding because a two-byte duration may be split between
		// two reports.
		while (raw.size() < s.count && i < reports.size()) {
			raw.insert(raw.end(), reports[i].bytes.begin(), reports[i].bytes.end());
			i++;
		}
		EXPECT_EQ(raw.size(), s.count);
		for (size_t k = 0; k < raw.size(); k++) {
			// A set top bit announces a second byte: 0x83 0x84 is 0x0384, or 9000 microseconds. A
			// byte without it is a whole duration of up to 1270.
			if (raw[k] & 0x80) {
				s.durations.push_back(((raw[k] & 0x7F) << 8 | raw[k + 1]) * 10u);
				k++;
			} else
				s.durations.push_back(raw[k] * 10u);
		}
		out.push_back(s);
	}
	return out;
}

TEST_F(IrBoard, SpaceCodeWithoutTimingsIsSentWithTheDefaultsAndItsRepeatFrame) {
	platform_->clearSent(id_);
	KorvaneIR_CodeInfo info{};
	info.bitCount = 32;
	info.encoding = IR_ENCODING_SPACE;
	ASSERT_EQ(KorvaneIR_transmit(ir(), "00ff10ef", &info), EKORVANE_OK);
	ASSERT_EQ(KorvaneIR_transmitRepeat(ir()), EKORVANE_OK);
	const std::vector<Sent> sent = parseSent(platform_->sent(id_));
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].durations, spaceFrame(0x00FF10EF, 32));
	// Of the 67 durations the two of the header and the 16 long spaces need two bytes each: 67 +
	// 18 = 85.
	EXPECT_EQ(sent[0].count, 85u);
	// The same period and duty bytes as the raw list test gets for 38000 and 0.33.
	EXPECT_EQ(sent[0].period, 41);
	EXPECT_EQ(sent[0].duty, 14);
	// The frame itself lasts 67820, so the header carries only the silence left of the 110 ms
	// period.
	EXPECT_EQ(sent[0].gap, 110000u - 67820u);
	EXPECT_EQ(sent[1].durations, (Durations{9000, 2250, 560}));
	EXPECT_EQ(sent[1].gap, 110000u - 11810u);
	// Data reports of 8 bytes, the last one shorter.
	const auto reports = platform_->sent(id_);
	EXPECT_EQ(reports[1].bytes, (Bytes{0x83, 0x84, 0x81, 0xC2, 56, 56, 56, 56}));
	// The header is report 0; 85 bytes fill ten data reports and leave five for the eleventh.
	EXPECT_EQ(reports[11].bytes.size(), 5u);
}

TEST_F(IrBoard, ToggleMaskFlipsEachFrameAndTheRepeatAfterIt) {
	platform_->clearSent(id_);
	KorvaneIR_CodeInfo info{};
	info.bitCount = 8;
	info.encoding = IR_ENCODING_SPACE;
	// One transmit call sends two frames, and the repeat call below adds the third.
	info.minRepeat = 2;
	info.repeat[0] = 0;
	strcpy(info.toggleMask, "81");
	// Without a repeat frame of its own: the defaults give one unless set,
	// so give explicit timings.
	info.one[0] = 560;
	info.one[1] = 1680;
	info.zero[0] = 560;
	info.zero[1] = 560;
	info.trail = 560;
	info.gap = 60000;
	ASSERT_EQ(KorvaneIR_transmit(ir(), "3c", &info), EKORVANE_OK);
	ASSERT_EQ(KorvaneIR_transmitRepeat(ir()), EKORVANE_OK);
	const std::vector<Sent> sent = parseSent(platform_->sent(id_));
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0].durations, spaceFrame(0x3C, 8, false));
	// 0x3C ^ 0x81 = 0xBD. The third frame flips back to 0x3C, so the toggle state is kept from
	// transmit to transmitRepeat.
	EXPECT_EQ(sent[1].durations, spaceFrame(0xBD, 8, false));
	EXPECT_EQ(sent[2].durations, spaceFrame(0x3C, 8, false));
}

TEST_F(IrBoard, RepeatBeforeAnyTransmitIsRefused) {
	EXPECT_EQ(KorvaneIR_transmitRepeat(ir()), EKORVANE_UNKNOWNVAL);
	// Nothing was cleared beforehand, so this also shows that opening the channel sends no report.
	EXPECT_TRUE(platform_->sent(id_).empty());
}

TEST_F(IrBoard, RawListsAreCheckedAndSentAsOneOrTwoBytes) {
	struct Case {
		const char *name;
		Durations durations;
		KorvaneReturnCode result;
	};
	// A list starts and ends with a pulse, so its count must be odd; 201 is odd and fails on
	// length alone. 327670 is 32767 units, the most 15 bits hold.
	const Case cases[] = {
	    {"even count", {560, 560}, EKORVANE_INVALIDARG},
	    {"too long", {327680}, EKORVANE_INVALIDARG},
	    {"longest", {327670}, EKORVANE_OK},
	    {"201 durations", Durations(201, 560), EKORVANE_INVALIDARG},
	    {"1270 and 1280", {1270, 600, 1280}, EKORVANE_OK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		platform_->clearSent(id_);
		EXPECT_EQ(KorvaneIR_transmitRaw(ir(), c.durations.data(), c.durations.size(), 38000, 0.33, 50000), c.result);
		if (c.result != EKORVANE_OK) {
			EXPECT_TRUE(platform_->sent(id_).empty());
		}
	}
	// Each case clears the sent reports, so these belong to the last one: 1270 fits in one byte as
	// 127, 1280 becomes 0x80 0x80, and the count is 1 + 1 + 2 = 4.
	const auto reports = platform_->sent(id_);
	ASSERT_EQ(reports.size(), 2u);
	EXPECT_EQ(reports[0].bytes, (Bytes{0, 0, 4, 41, 14, 0x13, 0x88, 1}));
	EXPECT_EQ(reports[1].bytes, (Bytes{127, 60, 0x80, 0x80}));
}

TEST_F(IrBoard, TransmitArgumentsOutsideTheirRangesAreRefused) {
	struct Case {
		const char *name;
		const char *text;
		void (*edit)(KorvaneIR_CodeInfo *);
	};
	const Case cases[] = {
	    {"no bits", "", [](KorvaneIR_CodeInfo *i) { i->bitCount = 0; }},
	    {"text length", "0ff", [](KorvaneIR_CodeInfo *) {}},
	    {"carrier", "ff", [](KorvaneIR_CodeInfo *i) { i->carrierFrequency = 9999; }},
	    {"duty", "ff", [](KorvaneIR_CodeInfo *i) { i->dutyCycle = 0.6; }},
	    {"unknown encoding", "ff", [](KorvaneIR_CodeInfo *i) { i->encoding = IR_ENCODING_UNKNOWN; }},
	    {"mask length", "ff", [](KorvaneIR_CodeInfo *i) { strcpy(i->toggleMask, "0001"); }},
	    {"not hex", "fg", [](KorvaneIR_CodeInfo *) {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		KorvaneIR_CodeInfo info{};
		info.bitCount = 8;
		info.encoding = IR_ENCODING_SPACE;
		// Starts from a valid 8-bit space code and spoils one thing, so a refusal can be traced to
		// the case's own change.
		c.edit(&info);
		platform_->clearSent(id_);
		EXPECT_EQ(KorvaneIR_transmit(ir(), c.text, &info), EKORVANE_INVALIDARG);
		EXPECT_TRUE(platform_->sent(id_).empty());
	}
}

TEST_F(IrBoard, FramesBuiltForEachEncodingDecodeBackToTheirCodes) {
	struct Case {
		KorvaneIR_Encoding encoding;
		const char *text;
		uint32_t bits;
	};
	const Case cases[] = {
	    {IR_ENCODING_SPACE, "00ff10ef", 32},
	    {IR_ENCODING_PULSE, "0a90", 12},
	    {IR_ENCODING_RC5, "31ab", 14},
	    {IR_ENCODING_RC6, "10ca0f", 21},
	};
	feed({kMarker});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		KorvaneIR_CodeInfo info{};
		info.bitCount = c.bits;
		info.encoding = c.encoding;
		platform_->clearSent(id_);
		ASSERT_EQ(KorvaneIR_transmit(ir(), c.text, &info), EKORVANE_OK);
		const std::vector<Sent> sent = parseSent(platform_->sent(id_));
		ASSERT_EQ(sent.size(), 1u);
		const size_t before = seen_.codeCount();
		// The transmitted durations go back in as received ones, so the encoder and the decoder
		// are checked against each other rather than against the frame builders above.
		Durations d = sent[0].durations;
		d.push_back(300000);
		feed(d);
		ASSERT_TRUE(eventually([&] { return seen_.codeCount() == before + 1; }));
		EXPECT_EQ(codes().back().text, c.text);
		EXPECT_EQ(codes().back().bitCount, c.bits);
	}
}

// --- Unplug

TEST_F(IrBoard, UnplugWhileReportsStreamLeavesNothingBehind) {
	std::atomic<bool> stop{false};
	std::thread feeder([&] {
		// The thread keeps its own level, leaving level_ to the test's thread.
		uint8_t level = 0x80;
		const Durations frame = spaceFrame(0x00FF10EF, 32);
		while (!stop.load()) {
			Durations d{40000};
			d.insert(d.end(), frame.begin(), frame.end());
			for (const Bytes &r : toReports(d, &level))
				platform_->pushReport(id_, r);
			std::this_thread::yield();
		}
	});
	// Two decoded codes prove that the stream is running before the board is pulled.
	ASSERT_TRUE(eventually([&] { return seen_.codeCount() >= 2; }));
	platform_->unplug(id_);
	// Set only after the unplug, so reports are still being pushed while the board goes away. The
	// join must come before TearDown destroys the platform the thread uses.
	stop = true;
	feeder.join();
	EXPECT_FALSE(platform_->attached(id_));
}

} // namespace
