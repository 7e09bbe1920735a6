// The RFID readers end to end on the scripted platform, through the RFID
// and digital output channel classes: tag reports of the older readers,
// the tag timer's tag and tag-lost rules on a clock the test moves, the
// reader/writer's pulses decoded into EM4100, FDX-B and KORVANES_TAG
// frames, the antenna and outputs in the output reports, and T5577 writes
// confirmed by a simulated tag that reads back what was written.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/korvane.h"
#include "core/object.h"
#include "device/rfid.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/rfid.h"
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
using Bits = std::vector<uint8_t>;

using korvane_test::waitMs;

std::atomic<uint64_t> fakeNow{5000000000};
uint64_t fakeClock() { return fakeNow.load(); }

struct TagEvent {
	bool lost;
	std::string text;
	int protocol;
};

struct Seen {
	std::mutex mu;
	std::vector<TagEvent> events;
	size_t count() {
		std::lock_guard<std::mutex> g(mu);
		return events.size();
	}
	std::vector<TagEvent> copy() {
		std::lock_guard<std::mutex> g(mu);
		return events;
	}
};

void onTag(KorvaneRFIDHandle, void *ctx, const char *tag, KorvaneRFID_Protocol protocol) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->events.push_back({false, tag, protocol});
}

void onTagLost(KorvaneRFIDHandle, void *ctx, const char *tag, KorvaneRFID_Protocol protocol) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->events.push_back({true, tag, protocol});
}

// --- Frames, as a tag sends them (first bit first)

void pushBits(Bits *b, uint64_t value, int width) {
	for (int i = width - 1; i >= 0; i--)
		b->push_back(static_cast<uint8_t>((value >> i) & 1));
}

uint16_t crc16(const uint8_t *bytes, size_t n) {
	uint16_t crc = 0;
	for (size_t i = 0; i < n; i++) {
		crc ^= static_cast<uint16_t>(bytes[i] << 8);
		for (int k = 0; k < 8; k++)
			crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
	}
	return crc;
}

Bits em4100Frame(uint64_t data, int flipBit = -1) {
	Bits b;
	pushBits(&b, 0x1FF, 9);
	int col[4] = {};
	for (int row = 0; row < 10; row++) {
		const int nibble = static_cast<int>((data >> (36 - 4 * row)) & 0xF);
		pushBits(&b, static_cast<uint64_t>(nibble), 4);
		pushBits(&b, static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(nibble)) & 1), 1);
		for (int c = 0; c < 4; c++)
			col[c] ^= (nibble >> (3 - c)) & 1;
	}
	for (int c = 0; c < 4; c++)
		pushBits(&b, static_cast<uint64_t>(col[c]), 1);
	pushBits(&b, 0, 1);
	if (flipBit >= 0)
		b[static_cast<size_t>(flipBit)] ^= 1;
	return b;
}

Bits fdxbFrame(uint64_t country, uint64_t national) {
	const uint64_t n = country << 38 | national | 1ull << 63;
	uint8_t id[8] = {};
	for (int bit = 0; bit < 64; bit++)
		if ((n >> bit) & 1)
			id[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
	Bits b;
	pushBits(&b, 1, 11);
	for (uint8_t v : id) {
		pushBits(&b, v, 8);
		pushBits(&b, 1, 1);
	}
	const uint16_t crc = crc16(id, 8);
	pushBits(&b, crc >> 8, 8);
	pushBits(&b, 1, 1);
	pushBits(&b, crc & 0xFF, 8);
	pushBits(&b, 1, 1);
	for (int i = 0; i < 3; i++) {
		pushBits(&b, 0, 8);
		pushBits(&b, 1, 1);
	}
	return b;
}

Bits korvanesFrame(const std::string &text) {
	uint8_t chars[24] = {};
	memcpy(chars, text.data(), std::min<size_t>(24, text.size()));
	const uint16_t crc = crc16(chars, 24);
	Bits b;
	pushBits(&b, 1, 14);
	pushBits(&b, crc >> 8, 8);
	pushBits(&b, 1, 1);
	pushBits(&b, crc & 0xFF, 8);
	pushBits(&b, 1, 1);
	for (uint8_t c : chars) {
		pushBits(&b, c & 0x7F, 7);
		pushBits(&b, 1, 1);
	}
	return b;
}

// --- Modulation into pulse bytes: a short phase lasts 32 (class 0x20), a
// long one 64 (class 0x40); bit 7 is the level.

constexpr uint8_t kShort = 16, kLong = 32;

Bytes runsToPulses(const std::vector<std::pair<int, int>> &runs) {
	Bytes out;
	for (auto &r : runs)
		out.push_back(static_cast<uint8_t>((r.first ? 0x80 : 0) | (r.second == 1 ? kShort : kLong)));
	return out;
}

void addHalf(std::vector<std::pair<int, int>> *runs, int level) {
	if (!runs->empty() && runs->back().first == level && runs->back().second == 1)
		runs->back().second = 2;
	else
		runs->push_back({level, 1});
}

// Manchester: a bit's first half has its value, the second the other.
Bytes manchester(const Bits &bits, int repeats) {
	std::vector<std::pair<int, int>> runs;
	for (int r = 0; r < repeats; r++)
		for (uint8_t b : bits) {
			addHalf(&runs, b);
			addHalf(&runs, !b);
		}
	return runsToPulses(runs);
}

// Biphase: the level changes at every bit boundary, and in the middle of a 0.
Bytes biphase(const Bits &bits, int repeats) {
	std::vector<std::pair<int, int>> runs;
	int level = 0;
	for (int r = 0; r < repeats; r++)
		for (uint8_t b : bits) {
			level ^= 1;
			if (b) {
				addHalf(&runs, level);
				addHalf(&runs, level);
			} else {
				addHalf(&runs, level);
				level ^= 1;
				addHalf(&runs, level);
			}
		}
	return runsToPulses(runs);
}

// Pulse bytes into reader/writer reports of up to 63 pulses.
std::vector<Bytes> pulseReports(const Bytes &pulses) {
	std::vector<Bytes> out;
	for (size_t at = 0; at < pulses.size(); at += 63) {
		const size_t n = std::min<size_t>(63, pulses.size() - at);
		Bytes r{static_cast<uint8_t>(n)};
		r.insert(r.end(), pulses.begin() + static_cast<long>(at), pulses.begin() + static_cast<long>(at + n));
		out.push_back(r);
	}
	return out;
}

// A status block: timings A..G as the reader reports them, outputs and
// antenna in byte 9.
Bytes statusReport(uint8_t states) { return Bytes{0x40, 0, 30, 15, 24, 56, 15, 160, 100, states, 0}; }

// --- Fixture

class RfidReader : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		fakeNow = 5000000000;
		rfidNowUsec = fakeClock;
	}
	void TearDown() override {
		korvane_test::closeChannel(&reader_);
		for (auto &o : outputs_)
			korvane_test::closeChannel(&o);
		platform_.reset();
		Korvane_resetLibrary();
		rfidNowUsec = zul_gettime_usec;
	}

	// Plugs the row's reader and opens it; the early reports are what the
	// reader sends as it opens. They reach it once the open has set the
	// driver's images to unknown and waits for them (the timing echo is
	// zero before that): one read sooner would be overwritten by the open.
	void open(uint32_t row, const std::vector<Bytes> &early = {}, bool withOutputs = false) {
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(row, serial_);
		spec.inputReportLength = 64;
		spec.outputReportLength = 8;
		id_ = platform_->plug(spec);
		std::thread board;
		if (!early.empty())
			board = std::thread([this, early] {
				EXPECT_TRUE(eventually([&] {
					return withImages([](KorvaneRFIDDevice *r) { return r->timingEcho.B == USB_UNKNOWN_INT32; });
				}));
				for (const Bytes &r : early)
					platform_->pushReport(id_, r);
			});
		reader_ = korvane_test::openChannel(KORVCHCLASS_RFID, serial_, 0);
		if (board.joinable())
			board.join();
		ASSERT_NE(reader_, nullptr);
		ASSERT_EQ(KorvaneRFID_setOnTagHandler(rfid(), onTag, &seen_), EKORVANE_OK);
		ASSERT_EQ(KorvaneRFID_setOnTagLostHandler(rfid(), onTagLost, &seen_), EKORVANE_OK);
		if (withOutputs)
			for (int i = 0; i < 3; i++) {
				outputs_[i] = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, serial_, i);
				ASSERT_NE(outputs_[i], nullptr);
			}
		ASSERT_TRUE(platform_->waitIdle(id_, waitMs(5000)));
	}
	KorvaneRFIDHandle rfid() { return reinterpret_cast<KorvaneRFIDHandle>(reader_); }
	void push(const std::vector<Bytes> &reports) {
		for (const Bytes &r : reports)
			platform_->pushReport(id_, r);
		ASSERT_TRUE(platform_->waitIdle(id_, waitMs(5000)));
	}
	// Runs f on the driver's record under its tag lock.
	template <class F>
	auto withRecord(F f) {
		KorvaneDevice *device = platform_->device(id_);
		auto *rec = reinterpret_cast<KorvaneRFIDDevice *>(device);
		zul_mutex_lock(&rec->tagLock);
		auto v = f(rec);
		zul_mutex_unlock(&rec->tagLock);
		KorvaneRelease(&device);
		return v;
	}
	// Runs f on the record under the driver's lock (the images).
	template <class F>
	auto withImages(F f) -> decltype(f(nullptr)) {
		KorvaneDevice *device = platform_->device(id_);
		auto *rec = reinterpret_cast<KorvaneRFIDDevice *>(device);
		usbDriverLock(&rec->lock);
		auto v = f(rec);
		usbDriverUnlock(&rec->lock);
		KorvaneRelease(&device);
		return v;
	}
	// Waits until the timer has woken twice more: it has seen the clock.
	void timerSees() {
		const uint64_t t0 = withRecord([](KorvaneRFIDDevice *r) { return r->timerTicks; });
		ASSERT_TRUE(
		    eventually([&] { return withRecord([](KorvaneRFIDDevice *r) { return r->timerTicks; }) >= t0 + 2; }));
	}
	uint8_t tagState() {
		return withRecord([](KorvaneRFIDDevice *r) { return r->tagState; });
	}

	const int serial_ = 45201;
	std::unique_ptr<ScriptedPlatform> platform_ = std::make_unique<ScriptedPlatform>();
	ScriptedId id_ = 0;
	KorvaneChannel *reader_ = nullptr;
	KorvaneChannel *outputs_[3] = {nullptr, nullptr, nullptr};
	Seen seen_;
};

// --- Tag reports and the timer

TEST_F(RfidReader, TagReportsOfEachOlderModelGiveTheTagOnce) {
	struct Case {
		uint32_t row;
		Bytes report;
	};
	const Case cases[] = {
	    {24, {0, 0x01, 0x02, 0x03, 0x04, 0xAB}},
	    {25, {0, 0x01, 0x02, 0x03, 0x04, 0xAB}},
	    {26, {0, 0x01, 0x02, 0x03, 0x04, 0xAB}},
	    {27, {0, 0x01, 0x02, 0x03, 0x04, 0xAB}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.row);
		open(c.row, c.row == 27 ? std::vector<Bytes>{{1, 0x08}} : std::vector<Bytes>{});
		// The first model gets its one-byte start-up report at open.
		const auto sent = platform_->sent(id_);
		if (c.row == 24) {
			ASSERT_FALSE(sent.empty());
			EXPECT_EQ(sent[0].bytes, Bytes{0});
		}
		// No tag: five zero bytes change nothing.
		push({{0, 0, 0, 0, 0, 0}});
		push({c.report});
		ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
		fakeNow += 100000;
		push({c.report});
		timerSees();
		EXPECT_EQ(seen_.count(), 1u);
		const TagEvent e = seen_.copy()[0];
		EXPECT_FALSE(e.lost);
		EXPECT_EQ(e.text, "01020304ab");
		EXPECT_EQ(e.protocol, PROTOCOL_EM4100);
		korvane_test::closeChannel(&reader_);
		platform_->unplug(id_);
		std::lock_guard<std::mutex> g(seen_.mu);
		seen_.events.clear();
	}
}

TEST_F(RfidReader, TagIsLostOnlyAfterMoreThanTwoHundredMsWithoutARead) {
	open(26);
	push({{0, 1, 2, 3, 4, 5}});
	ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
	fakeNow += 200000; // exactly 200 ms: still present
	timerSees();
	EXPECT_EQ(tagState(), 1);
	EXPECT_EQ(seen_.count(), 1u);
	fakeNow += 1;
	ASSERT_TRUE(eventually([&] { return seen_.count() == 2; }));
	const TagEvent lost = seen_.copy()[1];
	EXPECT_TRUE(lost.lost);
	EXPECT_EQ(lost.text, "0102030405");
	int present = 1;
	EXPECT_EQ(KorvaneRFID_getTagPresent(rfid(), &present), EKORVANE_OK);
	EXPECT_EQ(present, 0);
	// The same tag again is a new arrival.
	push({{0, 1, 2, 3, 4, 5}});
	ASSERT_TRUE(eventually([&] { return seen_.count() == 3; }));
	EXPECT_FALSE(seen_.copy()[2].lost);
}

TEST_F(RfidReader, SecondTagOfTheSameProtocolIsReportedWithoutALoss) {
	open(26);
	push({{0, 1, 2, 3, 4, 5}});
	ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
	push({{0, 9, 8, 7, 6, 5}});
	ASSERT_TRUE(eventually([&] { return seen_.count() == 2; }));
	const TagEvent second = seen_.copy()[1];
	EXPECT_FALSE(second.lost);
	EXPECT_EQ(second.text, "0908070605");
	// The tag becomes the last one once its handler has returned, on the
	// device's read thread.
	char text[30];
	KorvaneRFID_Protocol protocol{};
	EXPECT_TRUE(eventually([&] {
		return KorvaneRFID_getLastTag(rfid(), text, sizeof text, &protocol) == EKORVANE_OK &&
		       strcmp(text, "0908070605") == 0;
	}));
}

TEST_F(RfidReader, UnknownReportKindIsRefusedAndTheReaderKeepsWorking) {
	open(26);
	push({{7, 1, 2, 3, 4, 5}, {0}});
	push({{0, 1, 2, 3, 4, 5}});
	ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
	EXPECT_TRUE(platform_->attached(id_));
}

// --- Outputs and antenna

TEST_F(RfidReader, OutputsAndAntennaGoOutInOneReport) {
	open(26, {}, true);
	ASSERT_EQ(KorvaneRFID_setAntennaEnabled(rfid(), 0), EKORVANE_OK);
	platform_->clearSent(id_);
	auto *out1 = reinterpret_cast<KorvaneDigitalOutputHandle>(outputs_[1]);
	ASSERT_EQ(KorvaneDigitalOutput_setState(out1, 1), EKORVANE_OK);
	ASSERT_EQ(KorvaneRFID_setAntennaEnabled(rfid(), 1), EKORVANE_OK);
	const auto sent = platform_->sent(id_);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].bytes, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(sent[1].bytes, (Bytes{0x0A, 0, 0, 0, 0, 0, 0, 0}));
	// No state echo on this model: the requested values stand as the echo.
	EXPECT_EQ(withImages([](KorvaneRFIDDevice *r) { return r->outputStateEcho[1] * 10 + r->antennaEcho; }), 11);
}

TEST_F(RfidReader, EchoingModelTakesItsStatesFromItsReports) {
	open(27, {{1, 0x09}});
	EXPECT_EQ(withImages([](KorvaneRFIDDevice *r) { return r->outputStateEcho[0] * 10 + r->antennaEcho; }), 11);
	ASSERT_EQ(KorvaneRFID_setAntennaEnabled(rfid(), 0), EKORVANE_OK);
	EXPECT_EQ(withImages([](KorvaneRFIDDevice *r) { return static_cast<int>(r->antennaEcho); }), 1);
}

TEST_F(RfidReader, WriterSendsItsTimingDefaultsWhenTheReaderNeverReportedThem) {
	open(28);
	platform_->clearSent(id_);
	ASSERT_EQ(KorvaneRFID_setAntennaEnabled(rfid(), 1), EKORVANE_OK);
	const auto sent = platform_->sent(id_);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].bytes, (Bytes{0x48, 0x1D, 0x3E, 0x2E, 0x6F, 0xA0, 0x64, 0x52}));
}

TEST_F(RfidReader, OldestReadersAttachWithoutAnOutputReport) {
	open(25);
	EXPECT_TRUE(platform_->sent(id_).empty());
	EXPECT_EQ(KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 0), EKORVANE_UNSUPPORTED);
}

// --- Pulse decoding (reader/writer)

TEST_F(RfidReader, PulsesDecodeIntoTheTagsOfEachProtocol) {
	struct Case {
		const char *name;
		Bytes pulses;
		const char *text;
		int protocol;
	};
	const Case cases[] = {
	    {"EM4100", manchester(em4100Frame(0x1A2B3C4D5Eull), 3), "1a2b3c4d5e", PROTOCOL_EM4100},
	    {"FDX-B", biphase(fdxbFrame(999, 12345), 3), "999000000012345", PROTOCOL_ISO11785_FDX_B},
	    {"KORVANES_TAG", biphase(korvanesFrame("hello"), 3), "hello", PROTOCOL_KORVANES},
	};
	open(28, {statusReport(0x08)});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const size_t before = seen_.count();
		push(pulseReports(c.pulses));
		ASSERT_TRUE(eventually([&] { return seen_.count() == before + 1; }));
		const TagEvent e = seen_.copy().back();
		EXPECT_FALSE(e.lost);
		EXPECT_EQ(e.text, c.text);
		EXPECT_EQ(e.protocol, c.protocol);
		// Lost before the next tag, so that each is a new arrival.
		fakeNow += 300000;
		ASSERT_TRUE(eventually([&] { return seen_.count() == before + 2; }));
	}
}

TEST_F(RfidReader, FramesFailingAParityOrStopCheckAreNotReported) {
	open(28, {statusReport(0x08)});
	struct Case {
		const char *name;
		int flip;
	};
	// Bit 9 is the first row's first data bit (breaks its row and column
	// parity), 13 a row parity bit, 59 a column parity bit, 63 the stop bit.
	const Case cases[] = {{"row parity", 13}, {"column parity", 59}, {"stop bit", 63}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bits bad = em4100Frame(0x0102030405ull, c.flip);
		push(pulseReports(manchester(bad, 3)));
		timerSees();
		EXPECT_EQ(seen_.count(), 0u);
	}
	// A break, then the correct frame.
	push({{1, 0x7F}});
	push(pulseReports(manchester(em4100Frame(0x0102030405ull), 3)));
	ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
	EXPECT_EQ(seen_.copy()[0].text, "0102030405");
}

TEST_F(RfidReader, PulsesOfClassesThatDoNotPairDecodeNothing) {
	open(28, {statusReport(0x08)});
	// 0x20 and 0x80 never pair; all of one class waits for more.
	Bytes pulses = manchester(em4100Frame(0x0102030405ull), 3);
	for (uint8_t &p : pulses)
		if ((p & 0x7F) == kLong)
			p = static_cast<uint8_t>((p & 0x80) | 64);
	push(pulseReports(pulses));
	push({{10, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}});
	timerSees();
	EXPECT_EQ(seen_.count(), 0u);
	// A count byte beyond the report takes only what it carries.
	push({{63, 16, 32}});
	EXPECT_TRUE(platform_->attached(id_));
}

TEST_F(RfidReader, TagOfAnotherProtocolWhileOneIsPresentGivesNoEvent) {
	open(28, {statusReport(0x08)});
	push(pulseReports(manchester(em4100Frame(0x1A2B3C4D5Eull), 3)));
	ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
	push({{1, 0x7F}});
	push(pulseReports(biphase(korvanesFrame("other"), 3)));
	timerSees();
	EXPECT_EQ(seen_.count(), 1u);
}

// --- Writing

// A T5577 on the reader/writer: takes block writes, and on the reset sends
// its frame as its configuration block says, three times over.
struct SimulatedTag {
	std::mutex mu;
	std::map<int, uint32_t> blocks;
	std::vector<int> lockBits;
	bool answer = true;
	Bytes pending; // bytes of the raw packet being assembled
};

std::vector<Bytes> tagReadBack(SimulatedTag &tag) {
	std::lock_guard<std::mutex> g(tag.mu);
	const uint32_t config = tag.blocks.count(0) ? tag.blocks[0] : 0;
	const int count = config == 0x00148040 ? 2 : config == 0x603F8080 ? 4 : config == 0x603F80E0 ? 7 : 0;
	Bits frame;
	for (int b = 1; b <= count; b++)
		pushBits(&frame, tag.blocks[b], 32);
	if (count == 0)
		return {};
	return pulseReports(config == 0x00148040 ? manchester(frame, 3) : biphase(frame, 3));
}

class RfidWriter : public RfidReader {
  protected:
	void SetUp() override {
		RfidReader::SetUp();
		open(28, {statusReport(0x08)});
		platform_->setResponder(id_, [this](ScriptedId id, const Bytes &r) {
			if (r.empty() || (r[0] & 0x40) != 0)
				return; // the output report
			if (r[0] == 38 && r.size() == 6) {
				const uint32_t data = static_cast<uint32_t>(r[1] & 0x1F) << 27 | static_cast<uint32_t>(r[2]) << 19 |
				                      static_cast<uint32_t>(r[3]) << 11 | static_cast<uint32_t>(r[4]) << 3 |
				                      static_cast<uint32_t>(r[5] >> 5);
				std::lock_guard<std::mutex> g(tag_.mu);
				tag_.blocks[(r[5] >> 2) & 7] = data;
				tag_.lockBits.push_back((r[1] >> 5) & 1);
			} else if (r == Bytes{2, 0}) {
				bool answer;
				{
					std::lock_guard<std::mutex> g(tag_.mu);
					answer = tag_.answer;
				}
				if (answer) {
					// A break first, as the tag restarts.
					platform_->pushReport(id, {1, 0x7F});
					for (const Bytes &p : tagReadBack(tag_))
						platform_->pushReport(id, p);
				}
			}
		});
	}
	void TearDown() override {
		if (platform_)
			platform_->setResponder(id_, nullptr);
		RfidReader::TearDown();
	}
	SimulatedTag tag_;
};

TEST_F(RfidWriter, TagsOfEachProtocolAreWrittenAndReadBack) {
	struct Case {
		const char *text;
		KorvaneRFID_Protocol protocol;
		const char *readBack;
		size_t blocks;
	};
	const Case cases[] = {
	    {"1a2b3c4d5e", PROTOCOL_EM4100, "1a2b3c4d5e", 3},
	    {"0x0A0B0C0D0E", PROTOCOL_EM4100, "0a0b0c0d0e", 3},
	    {"999274877906943", PROTOCOL_ISO11785_FDX_B, "999274877906943", 5},
	    {"a tag of 24 characters!!", PROTOCOL_KORVANES, "a tag of 24 characters!!", 8},
	    {"", PROTOCOL_KORVANES, "", 8},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		{
			std::lock_guard<std::mutex> g(tag_.mu);
			tag_.blocks.clear();
			tag_.lockBits.clear();
		}
		EXPECT_EQ(KorvaneRFID_write(rfid(), c.text, c.protocol, 0), EKORVANE_OK);
		std::lock_guard<std::mutex> g(tag_.mu);
		EXPECT_EQ(tag_.blocks.size(), c.blocks);
		EXPECT_EQ(tag_.lockBits, std::vector<int>(c.blocks, 0));
	}
	// The last tag read is the last one written (an empty text reads as
	// none), and the reports end with block 0 and the reset.
	const auto sent = platform_->sent(id_);
	ASSERT_GE(sent.size(), 2u);
	EXPECT_EQ(sent.back().bytes, (Bytes{2, 0}));
	EXPECT_EQ(sent[sent.size() - 3].bytes[0], 38);
	EXPECT_EQ((sent[sent.size() - 3].bytes[5] >> 2) & 7, 0);
}

TEST_F(RfidWriter, LockFlagIsCarriedByEveryBlockWrite) {
	EXPECT_EQ(KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 1), EKORVANE_OK);
	std::lock_guard<std::mutex> g(tag_.mu);
	EXPECT_EQ(tag_.lockBits, (std::vector<int>{1, 1, 1}));
}

TEST_F(RfidWriter, TextsThatCannotBeWrittenAreRefusedBeforeAnythingIsSent) {
	struct Case {
		const char *text;
		KorvaneRFID_Protocol protocol;
	};
	const Case cases[] = {
	    {"0102030405a", PROTOCOL_EM4100},
	    {"120102030405", PROTOCOL_EM4100},
	    {"01020304zz", PROTOCOL_EM4100},
	    {"999274877906944", PROTOCOL_ISO11785_FDX_B},
	    {"99900000001234", PROTOCOL_ISO11785_FDX_B},
	    {"a tag of 25 characters!!!", PROTOCOL_KORVANES},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		platform_->clearSent(id_);
		EXPECT_EQ(KorvaneRFID_write(rfid(), c.text, c.protocol, 0), EKORVANE_INVALIDARG);
		EXPECT_TRUE(platform_->sent(id_).empty());
	}
	EXPECT_EQ(KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 2), EKORVANE_INVALIDARG);
}

TEST_F(RfidWriter, WriteIsConfirmedOnlyByAReadAfterIt) {
	// The tag is read with the text before the write, then no longer
	// answers: the earlier read does not confirm the write.
	push(pulseReports(manchester(em4100Frame(0x0102030405ull), 3)));
	ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }));
	{
		std::lock_guard<std::mutex> g(tag_.mu);
		tag_.answer = false;
	}
	EXPECT_EQ(KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 0), EKORVANE_TIMEOUT);
	// Answering again, the write of the same text is confirmed.
	{
		std::lock_guard<std::mutex> g(tag_.mu);
		tag_.answer = true;
	}
	EXPECT_EQ(KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 0), EKORVANE_OK);
}

TEST_F(RfidWriter, FailedBlockWriteEndsTheWriteBeforeTheConfiguration) {
	platform_->clearSent(id_);
	// The output report of block 1 goes, its command fails.
	platform_->failSends(id_, EKORVANE_IO, 1);
	EXPECT_EQ(KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 0), EKORVANE_IO);
	std::lock_guard<std::mutex> g(tag_.mu);
	EXPECT_EQ(tag_.blocks.count(0), 0u);
}

// --- Unplug

TEST_F(RfidReader, UnplugWhileATagIsPresentStopsTheTimerFirst) {
	open(26);
	std::atomic<bool> stop{false};
	std::thread feeder([&] {
		while (!stop.load()) {
			platform_->pushReport(id_, {0, 1, 2, 3, 4, 5});
			std::this_thread::yield();
		}
	});
	ASSERT_TRUE(eventually([&] { return seen_.count() >= 1; }));
	platform_->unplug(id_);
	stop = true;
	feeder.join();
	EXPECT_FALSE(platform_->attached(id_));
	korvane_test::closeChannel(&reader_);
	platform_.reset();
}

TEST_F(RfidWriter, UnplugDuringAWriteEndsIt) {
	{
		std::lock_guard<std::mutex> g(tag_.mu);
		tag_.answer = false;
	}
	std::atomic<int> result{-1};
	std::thread writer([&] { result = KorvaneRFID_write(rfid(), "0102030405", PROTOCOL_EM4100, 0); });
	ASSERT_TRUE(platform_->waitSent(id_, 2, waitMs(5000)));
	platform_->unplug(id_);
	writer.join();
	EXPECT_NE(result.load(), EKORVANE_OK);
}

} // namespace
