// The IR, LCD and RFID classes of the binding against channels served by the
// library's own device server on 127.0.0.1. LCD: the font cells and
// capacities, the bitmap length checks made before any C call, the int32
// narrowing of the drawing coordinates, and the completion forms'
// immediate refusals. RFID: the tag events with the tag's presence inside
// their handlers, the last tag, the antenna and tag writes. IR: the code,
// repeat, learn and raw-data events with the last codes as seen from their
// handlers, and the transmit forms with the code description's size checks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding_fixture.h"
#include "bridge/bridgepacket.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/ir.hpp"
#include "korvane22/rfid.hpp"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::Seen;
using binding_test::thrownCode;
using binding_test::throwsKorvaneError;
using korvane_test::eventually;

// These uids pick the channel that each fixture's SetUp hands to serve(). Display size, supported
// fonts and refused getters in the tests below follow from the uid, so changing one means
// revisiting the expected values of its fixture.
constexpr uint32_t kGraphicDisplayUid = 205;
constexpr uint32_t kTextDisplayUid = 143;
constexpr uint32_t kRFIDUid = 43; // EM4100 tags only
constexpr uint32_t kIRUid = 98;
constexpr int kSerial = 6701;

// The last tag and the last learned code are stored once their handlers
// have returned, on the client's network thread: a test that has seen the
// handler waits for the getter to answer what the event carried.
template <class Getter, class Value>
bool becomes(Getter get, const Value &want) {
	// Polls until the getter returns the wanted value. A false result means it did not do so
	// before eventually gave up, so callers wrap the call in EXPECT_TRUE.
	return eventually([&] {
		try {
			return get() == want;
		} catch (const KorvaneError &) {
			// An error counts as "not yet": getLastTag, for one, throws unknownValue until a first
			// tag is stored. A getter that keeps failing thus ends as a false result, not as an
			// exception leaving the test.
			return false;
		}
	});
}

// What completions were called with, and on which thread.
struct Completions {
	// Guards both vectors, since a completion may run on another thread while the test reads them.
	std::mutex mu;
	std::vector<ErrorCode> codes;
	std::vector<std::thread::id> threads;
	AsyncCallback::Completion handler() {
		// The completion captures this, so the struct must outlive every call it was handed to.
		// Tests wait for the expected size before they let it go out of scope.
		return [this](ErrorCode c) {
			std::lock_guard<std::mutex> g(mu);
			// Code and thread id are appended under one lock, so index i describes the same
			// completion in both vectors.
			codes.push_back(c);
			threads.push_back(std::this_thread::get_id());
		};
	}
	size_t size() {
		std::lock_guard<std::mutex> g(mu);
		return codes.size();
	}
	ErrorCode code(size_t i) {
		std::lock_guard<std::mutex> g(mu);
		return codes.at(i);
	}
	// True when completion i ran on the thread asking now. Together with a size checked straight
	// after the call, this shows that the completion ran inside the call itself.
	bool onThisThread(size_t i) {
		std::lock_guard<std::mutex> g(mu);
		return threads.at(i) == std::this_thread::get_id();
	}
};

// Fixture for one binding class X. A derived SetUp calls serve() with its uid, and the tests then
// drive object_ as the client and pair_ as the device end. Both are built anew for each test, so
// packet counts start from zero.
template <class X>
class ServedTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void serve(uint32_t uid) {
		pair_ = std::make_unique<korvane_test::ServedPair>(uid, kSerial);
		// A fatal failure here returns from serve() only, but as serve() runs within SetUp,
		// GoogleTest then skips the test body. TearDown still runs and copes with a null object_.
		ASSERT_TRUE(pair_->start());
		object_ = X::create();
		binding_test::openRemote(*object_, *pair_);
	}
	void TearDown() override {
		// The client object is released first, while the pair it was opened through still exists.
		object_.reset();
		pair_.reset();
	}
	// Counts the packets of one type the device has recorded so far, without waiting. A test first
	// waits for the packets it expects, or the count could be read too early.
	size_t packets(uint32_t type) {
		size_t n = 0;
		for (const auto &p : pair_->device().packets())
			n += p.type == type ? 1 : 0;
		return n;
	}

	// The device sends an event of the served channel.
	template <class... A>
	int report(uint32_t packet, const char *fmt, A... args) {
		// The arguments go on as variadic ones, so their types must match fmt exactly. The result
		// tells whether the event was injected; its handler may run later, which is why tests then
		// wait on what the handler recorded.
		return pair_->device().injectEvent(pair_->servedIndex(), packet, fmt, args...);
	}

	std::unique_ptr<korvane_test::ServedPair> pair_;
	std::shared_ptr<X> object_;
};

class GraphicLCDTest : public ServedTest<LCD> {
  protected:
	void SetUp() override { serve(kGraphicDisplayUid); }
};

TEST_F(GraphicLCDTest, FontCellsAreFixedForTheBuiltInFontsAndSetForTheUserFonts) {
	EXPECT_EQ(object_->getFontSize(LCDFont::dimensions_5x8), (LCDBase::FontSize{5, 8}));
	EXPECT_EQ(object_->getFontSize(LCDFont::user1), (LCDBase::FontSize{0, 0}));
	// Each user font keeps its own cell: setting user1 leaves user2 at 0 x 0.
	object_->setFontSize(LCDFont::user1, 8, 8);
	EXPECT_EQ(object_->getFontSize(LCDFont::user1), (LCDBase::FontSize{8, 8}));
	EXPECT_EQ(object_->getFontSize(LCDFont::user2), (LCDBase::FontSize{0, 0}));
	// Only a user font has a size to set, and within the display.
	EXPECT_EQ(thrownCode([&] { object_->setFontSize(LCDFont::dimensions_6x10, 8, 8); }), ErrorCode::invalidArgument);
	// The width of 129 is one more than the display's 128 pixels.
	EXPECT_EQ(thrownCode([&] { object_->setFontSize(LCDFont::user2, 129, 8); }), ErrorCode::invalidArgument);
}

TEST_F(GraphicLCDTest, TheCapacityFollowsTheFontsCell) {
	EXPECT_EQ(object_->getWidth(), 128);
	EXPECT_EQ(object_->getHeight(), 64);
	// Capacity is whole columns times whole rows on 128 x 64. For 6 x 10 that is 21 x 6 = 126, for
	// 5 x 8 it is 25 x 8 = 200, and for 6 x 12 it is 21 x 5 = 105; partial cells at the edges do
	// not count.
	EXPECT_EQ(object_->getMaxCharacters(LCDFont::dimensions_6x10), 126);
	EXPECT_EQ(object_->getMaxCharacters(LCDFont::dimensions_5x8), 200);
	EXPECT_EQ(object_->getMaxCharacters(LCDFont::dimensions_6x12), 105);
	// A user font without a cell.
	EXPECT_EQ(thrownCode([&] { (void)object_->getMaxCharacters(LCDFont::user2); }), ErrorCode::invalidArgument);
	EXPECT_EQ(thrownCode([&] { (void)object_->getCursorBlink(); }), ErrorCode::unsupported);
}

TEST_F(GraphicLCDTest, ABitmapShorterThanItsRegionIsRefusedBeforeAnyCall) {
	// One byte stands for one pixel, so the full display takes 128 x 64 = 8192 bytes.
	object_->writeBitmap(0, 0, 128, 64, std::vector<uint8_t>(8192, 1));
	EXPECT_TRUE(pair_->device().waitForPackets(BP_WRITEBITMAP, 1, 5000));
	// Wider than the display: refused by the library.
	EXPECT_EQ(thrownCode([&] { object_->writeBitmap(0, 0, 129, 64, std::vector<uint8_t>(129 * 64)); }),
	    ErrorCode::invalidArgument);

	struct Case {
		int64_t xSize, ySize;
		size_t length;
	};
	// Each list is exactly one byte short: 15 of 16, 8191 of 8192 and 0 of 1. This pins the
	// boundary of the check as well as its existence.
	for (const Case &c : {Case{4, 4, 15}, Case{128, 64, 8191}, Case{1, 1, 0}}) {
		const std::string text = "bitmap has " + std::to_string(c.length) + " bytes, xSize x ySize needs " +
		                         std::to_string(c.xSize * c.ySize);
		EXPECT_TRUE(
		    throwsKorvaneError([&] { object_->writeBitmap(0, 0, c.xSize, c.ySize, std::vector<uint8_t>(c.length)); },
		        ErrorCode::invalidArgument, text))
		    << c.xSize << "x" << c.ySize;
		Completions done;
		// The completion form does not throw for a short bitmap. It passes the error to the
		// completion on the calling thread before returning, so the size can be asserted without
		// waiting.
		object_->writeBitmap(0, 0, c.xSize, c.ySize, std::vector<uint8_t>(c.length), done.handler());
		ASSERT_EQ(done.size(), 1U);
		EXPECT_EQ(done.code(0), ErrorCode::invalidArgument);
		EXPECT_TRUE(done.onThisThread(0));
	}
	// A size that is not positive needs no bytes: the library's own check
	// answers, with an empty list too.
	EXPECT_EQ(thrownCode([&] { object_->writeBitmap(0, 0, 0, 4, {}); }), ErrorCode::invalidArgument);
	// Only the first, full-size bitmap got through; none of the refused calls left a packet.
	EXPECT_EQ(packets(BP_WRITEBITMAP), 1U);
}

TEST_F(GraphicLCDTest, ACharacterBitmapIsCheckedAgainstTheFontsCell) {
	// 5 x 8: exactly 40 bytes are read, more are ignored.
	object_->setCharacterBitmap(LCDFont::dimensions_5x8, "A", std::vector<uint8_t>(40, 1));
	object_->setCharacterBitmap(LCDFont::dimensions_5x8, "B", std::vector<uint8_t>(41, 1));
	// Both the exact and the longer bitmap must arrive, which shows that a surplus byte does not
	// cause a refusal.
	EXPECT_TRUE(pair_->device().waitForPackets(BP_SETCHARACTERBITMAP, 2, 5000));
	EXPECT_TRUE(
	    throwsKorvaneError([&] { object_->setCharacterBitmap(LCDFont::dimensions_5x8, "C", std::vector<uint8_t>(39)); },
	        ErrorCode::invalidArgument, "bitmap has 39 bytes, the font's cell needs 40"));
	// A user font whose cell was never set: refused by the library.
	EXPECT_EQ(thrownCode([&] { object_->setCharacterBitmap(LCDFont::user1, "D", {}); }), ErrorCode::invalidArgument);
	// A 3 x 2 cell needs 6 bytes, so the 5 bytes for "E" are refused at once and the 6 bytes for
	// "F" are accepted.
	object_->setFontSize(LCDFont::user1, 3, 2);
	Completions done;
	object_->setCharacterBitmap(LCDFont::user1, "E", std::vector<uint8_t>(5), done.handler());
	ASSERT_EQ(done.size(), 1U);
	EXPECT_EQ(done.code(0), ErrorCode::invalidArgument);
	object_->setCharacterBitmap(LCDFont::user1, "F", std::vector<uint8_t>(6), done.handler());
	// Unlike the refusal before it, an accepted call may complete later and on another thread, so
	// this one has to be waited for.
	ASSERT_TRUE(eventually([&] { return done.size() == 2; }));
	EXPECT_EQ(done.code(1), ErrorCode::success);
	// The three packets are "A", "B" and "F".
	EXPECT_EQ(packets(BP_SETCHARACTERBITMAP), 3U);
}

TEST_F(GraphicLCDTest, ACoordinateOutsideTheInt32RangeReachesNoCall) {
	// The sum is done in 64 bits, because adding 1 to the largest int32 value in 32 bits would
	// overflow.
	const int64_t tooFar = int64_t{2147483647} + 1;
	EXPECT_TRUE(throwsKorvaneError([&] { object_->drawPixel(tooFar, 0, LCDPixelState::on); },
	    ErrorCode::invalidArgument, "x is outside the range of a 32-bit integer (-2147483648 to 2147483647)"));
	Completions done;
	// This is -2147483649, one below the smallest int32 value. With tooFar in the next two calls,
	// both ends of the range are covered, each time in a different argument position.
	object_->drawLine(0, 0, 10, int64_t{-2147483647} - 2, done.handler());
	object_->copy(0, 1, 0, 0, 10, 10, tooFar, 0, false, done.handler());
	object_->writeText(LCDFont::dimensions_5x8, 0, tooFar, "x", done.handler());
	ASSERT_EQ(done.size(), 3U);
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(done.code(i), ErrorCode::invalidArgument);
		EXPECT_TRUE(done.onThisThread(i));
	}
	// The sum is zero only if none of the four calls sent anything, the throwing drawPixel
	// included.
	EXPECT_EQ(packets(BP_DRAWPIXEL) + packets(BP_DRAWLINE) + packets(BP_COPY) + packets(BP_WRITETEXT), 0U);

	// In range, the same calls reach the display, in order.
	object_->drawPixel(1, 2, LCDPixelState::invert, done.handler());
	object_->writeText(LCDFont::dimensions_5x8, 0, 0, "h\xc3\xa9llo", done.handler());
	object_->flush(done.handler());
	// The three refusals are already in done, so the accepted calls fill indexes 3 to 5.
	ASSERT_TRUE(eventually([&] { return done.size() == 6; }));
	for (size_t i = 3; i < 6; i++)
		EXPECT_EQ(done.code(i), ErrorCode::success);
	EXPECT_EQ(packets(BP_DRAWPIXEL), 1U);
	EXPECT_EQ(packets(BP_WRITETEXT), 1U);
}

TEST_F(GraphicLCDTest, TheCompletionFormsOfAnUnattachedDisplayCompleteInsideTheCall) {
	// Created but never opened. The arguments below are valid, such as 1 byte for 1 x 1 and 40 for
	// a 5 x 8 cell, so the missing attachment is what refuses the calls and not a length check.
	auto unattached = LCD::create();
	Completions done;
	unattached->clear(done.handler());
	unattached->writeBitmap(0, 0, 1, 1, {1}, done.handler());
	unattached->setCharacterBitmap(LCDFont::dimensions_5x8, "A", std::vector<uint8_t>(40), done.handler());
	unattached->saveFrameBuffer(0, done.handler());
	ASSERT_EQ(done.size(), 4U);
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(done.code(i), ErrorCode::notAttached) << i;
		EXPECT_TRUE(done.onThisThread(i));
	}
}

class TextLCDTest : public ServedTest<LCD> {
  protected:
	void SetUp() override { serve(kTextDisplayUid); }
};

TEST_F(TextLCDTest, ACharacterDisplayHoldsTheMostCharactersWhateverTheFont) {
	// Goes through every font the enum lists, so user fonts without a cell are covered too. On the
	// graphic display those make the same getter throw.
	for (LCDFont f : EnumCases<LCDFont>::cases)
		EXPECT_EQ(object_->getMaxCharacters(f), 255) << rawValue(f);
	EXPECT_EQ(thrownCode([&] { (void)object_->getFrameBuffer(); }), ErrorCode::unsupported);
	EXPECT_EQ(thrownCode([&] { (void)object_->getSleeping(); }), ErrorCode::unsupported);
	object_->setCursorOn(true);
	EXPECT_TRUE(object_->getCursorOn());
}

class RFIDTest : public ServedTest<RFID> {
  protected:
	void SetUp() override { serve(kRFIDUid); }
};

// Puts an event and the presence read in its handler into one string, such as
// "0a1b2c3d4e/2/present", so that a single list comparison checks content and order together.
std::string shown(const RFIDBase::TagData &t, bool present) {
	return t.tag + "/" + std::to_string(rawValue(t.proto)) + (present ? "/present" : "/absent");
}

TEST_F(RFIDTest, ATagArrivingAndLeavingRaisesItsEventsWithThePresenceAlreadyKnown) {
	// Before the first tag there is no value to give, and the getter throws instead of returning
	// an empty tag.
	EXPECT_EQ(thrownCode([&] { (void)object_->getLastTag(); }), ErrorCode::unknownValue);
	Seen seen;
	// Presence is read inside the handler, because a later read from the test could not show what
	// the handler itself would see.
	object_->tag.addHandler(
	    [&](RFID &r, const RFIDBase::TagData &t) { seen.add("tag " + shown(t, r.getTagPresent())); });
	object_->tagLost.addHandler(
	    [&](RFID &r, const RFIDBase::TagData &t) { seen.add("lost " + shown(t, r.getTagPresent())); });

	ASSERT_EQ(report(BP_TAG, "%s,%d", "0a1b2c3d4e", 2), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
	EXPECT_TRUE(
	    becomes([&] { return object_->getLastTag(); }, RFIDBase::LastTag{"0a1b2c3d4e", RFIDProtocol::ISO11785_FDX_B}));
	// The loss is sent only after the last tag has been seen as stored, so the two events cannot
	// blur the check above.
	ASSERT_EQ(report(BP_TAGLOST, "%s,%d", "0a1b2c3d4e", 2), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
	EXPECT_EQ(seen.list(), (std::vector<std::string>{"tag 0a1b2c3d4e/2/present", "lost 0a1b2c3d4e/2/absent"}));
	// The last tag stays after it has gone; the longest text comes whole.
	EXPECT_EQ(object_->getLastTag().tagString, "0a1b2c3d4e");
	// 24 characters, to show that neither the event nor the stored last tag shortens the text.
	const std::string longest(24, '7');
	ASSERT_EQ(report(BP_TAG, "%s,%d", longest.c_str(), 3), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 3; }));
	EXPECT_TRUE(becomes([&] { return object_->getLastTag(); }, RFIDBase::LastTag{longest, RFIDProtocol::korvaneTAG}));
}

TEST_F(RFIDTest, TheAntennaAndATagWriteReachTheReader) {
	EXPECT_TRUE(object_->getAntennaEnabled());
	object_->setAntennaEnabled(false);
	EXPECT_TRUE(pair_->device().waitForPackets(BP_SETANTENNAON, 1, 5000));
	EXPECT_FALSE(object_->getAntennaEnabled());

	object_->write("0123456789", RFIDProtocol::EM4100, false);
	EXPECT_TRUE(pair_->device().waitForPackets(BP_WRITE, 1, 5000));
	// A protocol this reader lacks: refused by the library.
	EXPECT_EQ(thrownCode([&] { object_->write("0123456789", RFIDProtocol::ISO11785_FDX_B, true); }),
	    ErrorCode::invalidArgument);
	// A text the C library would cut at its 0 byte: refused before the call.
	EXPECT_TRUE(throwsKorvaneError(
	    [&] {
		    // The explicit length of 11 counts five digits, the 0 byte and five more digits;
		    // without it the string would end at the 0 byte. The literal is split because "\056"
		    // in one piece would be read as a single octal escape.
		    object_->write(std::string("01234\0"
		                               "56789",
		                       11),
		        RFIDProtocol::EM4100, true);
	    },
	    ErrorCode::invalidArgument, "tagString must not contain a 0 byte"));
	// Just the EM4100 write with plain text was sent; the two refused ones left no packet.
	EXPECT_EQ(packets(BP_WRITE), 1U);
}

TEST_F(RFIDTest, AnUnattachedReaderThrowsNotAttached) {
	// Never opened, so both the getter and the write must report the missing attachment.
	auto unattached = RFID::create();
	EXPECT_EQ(thrownCode([&] { (void)unattached->getLastTag(); }), ErrorCode::notAttached);
	EXPECT_EQ(thrownCode([&] { unattached->write("01", RFIDProtocol::EM4100, false); }), ErrorCode::notAttached);
}

class IRTest : public ServedTest<IR> {
  protected:
	void SetUp() override { serve(kIRUid); }
	// The device reports a learned code with its description.
	int reportLearned(const char *text, const KorvaneIR_CodeInfo &info) {
		KorvaneChannel *served = pair_->served();
		if (served == nullptr)
			return EKORVANE_NOTATTACHED;
		// The packet is built by hand because the code description is a struct: the text goes in
		// first and writeCodeInfo appends the description after it.
		BridgePacket *bp = nullptr;
		if (createBridgePacket(&bp, BP_LEARN, "%s", text) != 0)
			return -1;
		if (writeCodeInfo(&info, bp) != 0) {
			// A packet that was not dispatched is still owned here and must be destroyed. The -1
			// differs from EKORVANE_OK, so the caller's assertion fails.
			destroyBridgePacket(&bp);
			return -1;
		}
		// Must be set before dispatch, so that the packet goes out as an event of the channel.
		bridgePacketSetIsEvent(bp);
		return dispatchChannelBridgePacket(served, bp);
	}
};

// A valid description with every list within its limit, for example 3 of 26 repeatCode elements
// and 4 of 32 toggleMask bytes. Tests use it as it is or spoil a single field of a copy.
IRCodeInfo necCode() {
	IRCodeInfo i;
	i.bitCount = 32;
	i.encoding = IRCodeEncoding::space;
	i.length = IRCodeLength::constant;
	i.gap = 108000;
	i.trail = 560;
	i.header = {9000, 4500};
	i.one = {560, 1690};
	i.zero = {560, 560};
	i.repeatCode = {9000, 2250, 560};
	i.minRepeat = 1;
	i.dutyCycle = 0.33;
	i.carrierFrequency = 38000;
	i.toggleMask = "00ff";
	return i;
}

TEST_F(IRTest, ACodeAndItsRepeatRaiseCodeWithTheLastCodeAlreadyKept) {
	EXPECT_EQ(thrownCode([&] { (void)object_->getLastCode(); }), ErrorCode::unknownValue);
	Seen seen;
	object_->code.addHandler([&](IR &ir, const IRBase::CodeData &c) {
		// Read without a try block: the code must already be stored when the handler runs, in
		// contrast to a learned code, which is stored afterwards.
		const auto last = ir.getLastCode();
		seen.add(c.code + "/" + std::to_string(c.bitCount) + (c.isRepeat ? "/repeat" : "/first") +
		         (last == IRBase::LastCode{c.code, c.bitCount} ? "/kept" : "/not kept"));
	});
	const std::string longest(32, 'A');
	ASSERT_EQ(report(BP_CODE, "%s,%d,%d,%d", longest.c_str(), 128, 0, 2), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
	EXPECT_EQ(object_->getLastCode(), (IRBase::LastCode{longest, 128}));
	// The repeat event carries no code of its own. The handler is given the kept code and bit
	// count again, with isRepeat set.
	ASSERT_EQ(report(BP_REPEAT, ""), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
	EXPECT_EQ(seen.list(), (std::vector<std::string>{longest + "/128/first/kept", longest + "/128/repeat/kept"}));
}

TEST_F(IRTest, ALearnedCodeBecomesTheLastLearnedOneAfterItsHandler) {
	// A description read from its C form has full-length lists.
	const KorvaneIR_CodeInfo info = necCode().cstruct();
	// Converting there and back brings the lists to full length. The short lists of necCode()
	// would not compare equal to what the event delivers.
	const IRCodeInfo expected(info);
	Seen seen;
	object_->learn.addHandler([&](IR &ir, const IRBase::LearnData &l) {
		std::string before;
		// For the first learned code nothing is stored yet and the getter throws; the error number
		// is recorded as the state before.
		try {
			before = ir.getLastLearnedCode().code;
		} catch (const KorvaneError &e) {
			before = "error " + std::to_string(rawValue(e.errorCode()));
		}
		seen.add(l.code + " after " + before + (l.codeInfo == expected ? "" : " (another description)"));
	});
	ASSERT_EQ(reportLearned("20DF10EF", info), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
	// This wait also orders the test: the second event must not be sent until the first code is
	// stored, or its handler might not find 20DF10EF as the previous one.
	EXPECT_TRUE(becomes([&] { return object_->getLastLearnedCode(); }, IRBase::LastLearnedCode{"20DF10EF", expected}));
	ASSERT_EQ(reportLearned("10EF20DF", info), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
	EXPECT_EQ(seen.list(),
	    (std::vector<std::string>{
	        "20DF10EF after error " + std::to_string(rawValue(ErrorCode::unknownValue)), "10EF20DF after 20DF10EF"}));
}

TEST_F(IRTest, RawDataArrivesAsAListOfExactlyTheDevicesValues) {
	Seen seen;
	object_->rawData.addHandler([&](IR &, const std::vector<uint32_t> &v) {
		std::string out = std::to_string(v.size()) + ":";
		for (uint32_t x : v)
			out += x == IRBase::rawDataLongSpace ? " long" : " " + std::to_string(x);
		seen.add(out);
	});
	const uint32_t timings[] = {9000, 4500, 560, IRBase::rawDataLongSpace, 560};
	ASSERT_EQ(report(BP_RAWDATA, "%*U", 5, timings), EKORVANE_OK);
	// The same array with a count of 1. A list that kept values from the longer event before it
	// would show here.
	ASSERT_EQ(report(BP_RAWDATA, "%*U", 1, timings), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
	EXPECT_EQ(seen.list(), (std::vector<std::string>{"5: 9000 4500 560 long 560", "1: 9000"}));
}

TEST_F(IRTest, ATransmitReachesTheDeviceAndAnOversizedDescriptionReachesNoCall) {
	object_->transmit("20DF10EF", necCode());
	// The text is passed as it is, non-ASCII bytes included.
	object_->transmit("\xc3\xa9", necCode());
	EXPECT_TRUE(pair_->device().waitForPackets(BP_TRANSMIT, 2, 5000));

	struct Case {
		const char *what;
		// Breaks one field of an otherwise valid description, so the message can be tied to that
		// field.
		std::function<void(IRCodeInfo &)> spoil;
		std::string text;
	};
	// Every case is one element or byte over its limit: 27 for 26, 3 for 2 and 33 for 32.
	const std::vector<Case> cases = {
	    {"repeat", [](IRCodeInfo &i) { i.repeatCode.assign(27, 560); },
	        "repeatCode array must have at most 26 elements"},
	    {"header",
	        [](IRCodeInfo &i) {
		        i.header = {1, 2, 3};
	        },
	        "header array must have at most 2 elements"},
	    {"toggle", [](IRCodeInfo &i) { i.toggleMask = std::string(33, 'f'); }, "toggleMask must have at most 32 bytes"},
	};
	for (const Case &c : cases) {
		// A fresh description for each case, so that an earlier spoiled field cannot cause a later
		// refusal.
		IRCodeInfo info = necCode();
		c.spoil(info);
		EXPECT_TRUE(
		    throwsKorvaneError([&] { object_->transmit("20DF10EF", info); }, ErrorCode::invalidArgument, c.text))
		    << c.what;
	}
	EXPECT_EQ(packets(BP_TRANSMIT), 2U);

	object_->transmitRaw({9000, 4500, 560}, 38000, 0.33, 108000);
	object_->transmitRepeat();
	EXPECT_TRUE(pair_->device().waitForPackets(BP_TRANSMITRAW, 1, 5000));
	EXPECT_TRUE(pair_->device().waitForPackets(BP_TRANSMITREPEAT, 1, 5000));
}

TEST_F(IRTest, AnEmptyRawTransmitPassesAValidAddress) {
	// The C library refuses a null address (fault); an empty list is not
	// one.
	EXPECT_NE(thrownCode([&] { object_->transmitRaw({}, 38000, 0.5, 0); }), ErrorCode::fault);
	// With no channel attached, the empty list must still get as far as the attachment check and
	// yield notAttached.
	auto unattached = IR::create();
	EXPECT_EQ(thrownCode([&] { unattached->transmitRaw({}, 38000, 0.5, 0); }), ErrorCode::notAttached);
	EXPECT_EQ(thrownCode([&] { (void)unattached->getLastLearnedCode(); }), ErrorCode::notAttached);
}

} // namespace
