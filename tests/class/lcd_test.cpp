// The LCD class: the values and refusals of each channel definition, the
// user fonts' cell sizes kept on the host, the largest character count, the
// geometry that follows a screen size, bitmaps checked against the display,
// the graphic display's defaults, and the status carrying the font sizes.
#include "sensor_fixture.h"

#include <string.h>

#include <atomic>

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using class_test::Waiter;
using sensor_test::deliver;

namespace {

// The byte arrays of the bitmap packets that reached a device.
std::mutex gMu;
// Shared by all devices of a test and guarded by gMu. The fixture's SetUp empties it, which lets
// the tests compare its size with the number of accepted bitmaps.
std::vector<std::vector<uint8_t>> gBitmaps;

// Installed as a fake device's input function. It copies the bytes out of the bitmap packets and
// then hands every packet on to recordingSlot, so class_test::sent() still sees the traffic and
// the answer is still the one recordingSlot gives.
KorvaneReturnCode bitmapSlot(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp->packetType == BP_WRITEBITMAP || bp->packetType == BP_SETCHARACTERBITMAP) {
		// Both packet kinds end with their byte array: it follows four integers in a bitmap packet
		// (index 4) and the font and text in a character packet (index 2).
		const int last = bp->entrycnt - 1;
		const uint8_t *p = getBridgePacketUInt8Array(bp, last);
		std::lock_guard<std::mutex> g(gMu);
		// The bytes are copied, so the tests can compare them without regard to how long the
		// packet lives.
		gBitmaps.emplace_back(p, p + getBridgePacketArrayCnt(bp, last));
	}
	return class_test::recordingSlot(ch, bp);
}

// Handed to Attached as the setup step for its fake device.
void useBitmapSlot(korvane_test::FakeDevice &dev) { dev.device()->bridgeInput = bitmapSlot; }

// Returns a copy made under the lock, so callers can index and compare it while a device may still
// be adding bitmaps.
std::vector<std::vector<uint8_t>> bitmaps() {
	std::lock_guard<std::mutex> g(gMu);
	return gBitmaps;
}

// What a completion callback reported. The starting values differ from any expected outcome: ch
// begins as a non-null dummy, so a callback that passes a null channel can be told from one that
// has not run.
struct AsyncResult {
	Waiter w;
	int calls = 0;
	KorvaneHandle ch = reinterpret_cast<KorvaneHandle>(1);
	KorvaneReturnCode code = EKORVANE_UNEXPECTED;
};

// Completion callback for the async forms; ctx is the caller's AsyncResult. The fields are written
// under the waiter's mutex and before notify, so whoever is woken finds the count, channel and
// code already filled in.
void onDone(KorvaneHandle ch, void *ctx, KorvaneReturnCode code) {
	auto *r = static_cast<AsyncResult *>(ctx);
	std::lock_guard<std::mutex> g(r->w.mu);
	r->calls++;
	r->ch = ch;
	r->code = code;
	r->w.notify();
}

class LCDTest : public ClassTest {
  protected:
	// The base fixture is set up first; then the bitmaps left by an earlier test are dropped,
	// since gBitmaps outlives each fixture object.
	void SetUp() override {
		ClassTest::SetUp();
		std::lock_guard<std::mutex> g(gMu);
		gBitmaps.clear();
	}
};

// What the screen size getter writes along with EKORVANE_UNKNOWNVAL. The variable starts at -1 in
// the test, so this shows that an unknown value is written out, unlike an unsupported one.
constexpr int32_t kUnknown = 0x7FFFFFFF;

// What each channel definition holds after attach; a code of 20 leaves the
// out-variable alone.
TEST_F(LCDTest, ValuesAndRefusalsPerUid) {
	// One row per channel definition. cursorCode covers both the blink and the on getter.
	// Definition 149 has no screen size until one is set, hence its 0 by 0 geometry; 205 supports
	// the frame buffer and sleeping but no cursor, the reverse of the others.
	struct Case {
		uint32_t uid;
		double contrast;
		KorvaneReturnCode cursorCode, frameBufferCode, sleepingCode, screenSizeCode;
		int32_t width, height, screenSize;
	} cases[] = {
	    {143, 0.502, EKORVANE_OK, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_OK, 20, 2, SCREEN_SIZE_2x20},
	    {148, 0.491, EKORVANE_OK, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_OK, 20, 2, SCREEN_SIZE_2x20},
	    {149, 0.785, EKORVANE_OK, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_UNKNOWNVAL, 0, 0, kUnknown},
	    {150, 0.5, EKORVANE_OK, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_OK, 20, 2, SCREEN_SIZE_2x20},
	    {151, 0.5, EKORVANE_OK, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_OK, 20, 2, SCREEN_SIZE_2x20},
	    {205, 0.25, EKORVANE_UNSUPPORTED, EKORVANE_OK, EKORVANE_UNKNOWNVAL, EKORVANE_OK, 128, 64, SCREEN_SIZE_64x128},
	};
	// Each row's device gets its own serial number, 9300 for the first row up to 9305 for the
	// last.
	int serial = 9300;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		double d = -1;
		EXPECT_EQ(KorvaneLCD_getBacklight(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneLCD_getMinBacklight(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneLCD_getMaxBacklight(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 1);
		EXPECT_EQ(KorvaneLCD_getContrast(a.ch, &d), EKORVANE_OK);
		// Compared without a tolerance: the contrast must come back as exactly the double in the
		// table.
		EXPECT_EQ(d, c.contrast);
		EXPECT_EQ(KorvaneLCD_getMinContrast(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneLCD_getMaxContrast(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 1);
		int v = -1;
		EXPECT_EQ(KorvaneLCD_getCursorBlink(a.ch, &v), c.cursorCode);
		// The -1 stored before the call is the marker: a supported getter replaces it with 0, a
		// refused one must leave it.
		EXPECT_EQ(v, c.cursorCode == EKORVANE_OK ? 0 : -1);
		v = -1;
		EXPECT_EQ(KorvaneLCD_getCursorOn(a.ch, &v), c.cursorCode);
		EXPECT_EQ(v, c.cursorCode == EKORVANE_OK ? 0 : -1);
		int32_t i = -1;
		EXPECT_EQ(KorvaneLCD_getFrameBuffer(a.ch, &i), c.frameBufferCode);
		EXPECT_EQ(i, c.frameBufferCode == EKORVANE_OK ? 0 : -1);
		v = -1;
		EXPECT_EQ(KorvaneLCD_getSleeping(a.ch, &v), c.sleepingCode);
		// Sleeping has its own unknown value, 2, written with EKORVANE_UNKNOWNVAL on the graphic
		// display. The text displays refuse the getter, so -1 remains.
		EXPECT_EQ(v, c.sleepingCode == EKORVANE_UNKNOWNVAL ? 2 : -1);
		Korvane_LCDScreenSize size = static_cast<Korvane_LCDScreenSize>(-1);
		EXPECT_EQ(KorvaneLCD_getScreenSize(a.ch, &size), c.screenSizeCode);
		EXPECT_EQ(size, c.screenSize);
		// The width and height getters succeed even where the screen size is unknown. For 149, i
		// still holds -1 from the refused frame buffer call, so the expected 0 proves that the
		// width was written.
		EXPECT_EQ(KorvaneLCD_getWidth(a.ch, &i), EKORVANE_OK);
		EXPECT_EQ(i, c.width);
		EXPECT_EQ(KorvaneLCD_getHeight(a.ch, &i), EKORVANE_OK);
		EXPECT_EQ(i, c.height);
		// Every user font starts without a cell.
		int w = -1, h = -1;
		// The getter answers on text displays too, although setting a font size is refused there.
		EXPECT_EQ(KorvaneLCD_getFontSize(a.ch, FONT_User2, &w, &h), EKORVANE_OK);
		EXPECT_EQ(w, 0);
		EXPECT_EQ(h, 0);
	}
}

// Operations by channel definition: what the definition does not take is
// refused with 20 before the class sees it, values outside their limits
// with 21; what it takes reaches the device.
TEST_F(LCDTest, OperationsPerUidAndTheirLimits) {
	// Three kinds of display with different operations: a text display of fixed size, a board
	// whose screen size can be set, and a graphic display. All three use the bitmap slot, so
	// bitmaps() gathers what reached any of them.
	Attached text(143, 9320, useBitmapSlot);
	Attached board(149, 9321, useBitmapSlot);
	Attached graphic(205, 9322, useBitmapSlot);
	ASSERT_NE(text.ch, nullptr);
	ASSERT_NE(board.ch, nullptr);
	ASSERT_NE(graphic.ch, nullptr);
	// One byte per pixel: 5 x 8 = 40.
	const uint8_t cell40[40] = {1};
	const uint8_t pixel[1] = {1};
	KorvaneChannel *t = text.ch;
	KorvaneChannel *b = board.ch;
	KorvaneChannel *g = graphic.ch;
	// The calls run while this array is being initialized, from top to bottom, and the results
	// wait in got for the loop below. The order of rows matters to the checks after the loop,
	// which read back the last accepted values.
	struct Case {
		const char *what;
		KorvaneReturnCode got, want;
	} cases[] = {
	    {"text: font size", KorvaneLCD_setFontSize(t, FONT_User1, 5, 2), EKORVANE_UNSUPPORTED},
	    {"text: sleep", KorvaneLCD_setSleeping(t, 1), EKORVANE_UNSUPPORTED},
	    {"text: frame buffer", KorvaneLCD_setFrameBuffer(t, 1), EKORVANE_UNSUPPORTED},
	    {"text: screen size", KorvaneLCD_setScreenSize(t, SCREEN_SIZE_2x20), EKORVANE_UNSUPPORTED},
	    {"text: initialize", KorvaneLCD_initialize(t), EKORVANE_UNSUPPORTED},
	    {"text: line", KorvaneLCD_drawLine(t, 0, 0, 1, 1), EKORVANE_UNSUPPORTED},
	    {"text: bitmap", KorvaneLCD_writeBitmap(t, 0, 0, 1, 1, pixel), EKORVANE_UNSUPPORTED},
	    {"text: cursor on", KorvaneLCD_setCursorOn(t, 1), EKORVANE_OK},
	    {"text: cursor blink 2", KorvaneLCD_setCursorBlink(t, 2), EKORVANE_INVALIDARG},
	    {"text: backlight 1", KorvaneLCD_setBacklight(t, 1), EKORVANE_OK},
	    {"text: backlight above 1", KorvaneLCD_setBacklight(t, 1.01), EKORVANE_INVALIDARG},
	    {"text: contrast below 0", KorvaneLCD_setContrast(t, -0.01), EKORVANE_INVALIDARG},
	    {"text: contrast", KorvaneLCD_setContrast(t, 0.75), EKORVANE_OK},
	    {"text: clear", KorvaneLCD_clear(t), EKORVANE_OK},
	    {"text: flush", KorvaneLCD_flush(t), EKORVANE_OK},
	    {"text: write", KorvaneLCD_writeText(t, FONT_5x8, 0, 1, "hello"), EKORVANE_OK},
	    {"text: write no text", KorvaneLCD_writeText(t, FONT_5x8, 0, 1, nullptr), EKORVANE_FAULT},
	    {"text: character 5x8", KorvaneLCD_setCharacterBitmap(t, FONT_5x8, "a", cell40), EKORVANE_OK},
	    {"text: character of a user font", KorvaneLCD_setCharacterBitmap(t, FONT_User1, "a", cell40),
	        EKORVANE_INVALIDARG},
	    {"text: character no bitmap", KorvaneLCD_setCharacterBitmap(t, FONT_5x8, "a", nullptr), EKORVANE_FAULT},
	    {"text: character no text", KorvaneLCD_setCharacterBitmap(t, FONT_5x8, nullptr, cell40), EKORVANE_FAULT},
	    {"board: initialize", KorvaneLCD_initialize(b), EKORVANE_OK},
	    {"board: 64x128", KorvaneLCD_setScreenSize(b, SCREEN_SIZE_64x128), EKORVANE_INVALIDARG},
	    {"board: size 0", KorvaneLCD_setScreenSize(b, static_cast<Korvane_LCDScreenSize>(0)), EKORVANE_INVALIDARG},
	    {"graphic: cursor", KorvaneLCD_setCursorOn(g, 1), EKORVANE_UNSUPPORTED},
	    {"graphic: screen size", KorvaneLCD_setScreenSize(g, SCREEN_SIZE_64x128), EKORVANE_UNSUPPORTED},
	    {"graphic: initialize", KorvaneLCD_initialize(g), EKORVANE_UNSUPPORTED},
	    {"graphic: sleep 2", KorvaneLCD_setSleeping(g, 2), EKORVANE_INVALIDARG},
	    {"graphic: sleep", KorvaneLCD_setSleeping(g, 1), EKORVANE_OK},
	    {"graphic: frame buffer", KorvaneLCD_setFrameBuffer(g, 2), EKORVANE_OK},
	    {"graphic: save", KorvaneLCD_saveFrameBuffer(g, 1), EKORVANE_OK},
	    {"graphic: line", KorvaneLCD_drawLine(g, 0, 0, 127, 63), EKORVANE_OK},
	    {"graphic: pixel", KorvaneLCD_drawPixel(g, 3, 4, PIXEL_STATE_INVERT), EKORVANE_OK},
	    {"graphic: rect", KorvaneLCD_drawRect(g, 0, 0, 10, 10, 1, 0), EKORVANE_OK},
	    {"graphic: copy", KorvaneLCD_copy(g, 0, 1, 0, 0, 10, 10, 5, 5, 1), EKORVANE_OK},
	    {"graphic: write 6x12", KorvaneLCD_writeText(g, FONT_6x12, 0, 0, "x"), EKORVANE_OK},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// The setters' effects are read back from the channels. The contrast, for instance, was first
	// refused at -0.01 and then accepted at 0.75.
	int v = -1;
	EXPECT_EQ(KorvaneLCD_getSleeping(g, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	int32_t fb = -1;
	EXPECT_EQ(KorvaneLCD_getFrameBuffer(g, &fb), EKORVANE_OK);
	EXPECT_EQ(fb, 2);
	double contrast = -1;
	EXPECT_EQ(KorvaneLCD_getContrast(t, &contrast), EKORVANE_OK);
	EXPECT_EQ(contrast, 0.75);
	EXPECT_EQ(KorvaneLCD_getCursorOn(t, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	// The drawing packets carry their arguments in order.
	ASSERT_EQ(class_test::sent(BP_COPY).size(), 1u);
	// One entry for each of the nine arguments of the copy call, from the source frame buffer 0 to
	// the final 1.
	EXPECT_EQ(class_test::sent(BP_COPY)[0].entries, 9);
	ASSERT_EQ(class_test::sent(BP_DRAWPIXEL).size(), 1u);
	// The pixel was drawn at (3, 4), so the recorded number is its x, the leading argument.
	EXPECT_EQ(class_test::sent(BP_DRAWPIXEL)[0].number, 3);
	const std::vector<std::vector<uint8_t>> got = bitmaps();
	// Four character bitmaps were tried on the text display and three refused, for a user font, a
	// missing bitmap and a missing text. Its plain bitmap was refused as unsupported.
	ASSERT_EQ(got.size(), 1u) << "only the accepted character bitmap";
	EXPECT_EQ(got[0].size(), 40u) << "one byte per pixel of the 5x8 cell";
}

// The user fonts' cells live on the host: the packet never reaches the
// device; the cell must lie within the display; the largest character
// count follows the cell and is capped.
TEST_F(LCDTest, FontSizesAndMaxCharacters) {
	// The graphic display, 128 by 64, is where cells can be set; the text display serves to
	// compare the getters.
	Attached g(205, 9340);
	Attached t(143, 9341);
	ASSERT_NE(g.ch, nullptr);
	ASSERT_NE(t.ch, nullptr);
	LogFile log;
	// Taken before the first font call, so an equal count at the end means that none of the calls
	// in between, refused ones included, added a log line.
	const size_t lines = log.count();
	// Each row sets a cell and then asks for the largest count of the same font, so rows of one
	// font build on each other. The count is whole columns times whole rows: 6x10 gives 128/6 = 21
	// by 64/10 = 6, or 126. A 1x1 cell would give 8192 and is capped at 255. Built-in fonts refuse
	// a new cell and count with their own: 6x12 gives 21 x 5 = 105 although the row tries 6x10. A
	// side of 0 is accepted as a cell but has no count.
	struct Font {
		Korvane_LCDFont font;
		int width, height;
		KorvaneReturnCode setCode;
		KorvaneReturnCode maxCode;
		int max;
	} fonts[] = {
	    {FONT_6x10, 6, 10, EKORVANE_INVALIDARG, EKORVANE_OK, 126},
	    {FONT_5x8, 6, 10, EKORVANE_INVALIDARG, EKORVANE_OK, 200},
	    {FONT_6x12, 6, 10, EKORVANE_INVALIDARG, EKORVANE_OK, 105},
	    {FONT_User1, 129, 8, EKORVANE_INVALIDARG, EKORVANE_INVALIDARG, 0},
	    {FONT_User1, 8, 65, EKORVANE_INVALIDARG, EKORVANE_INVALIDARG, 0},
	    {FONT_User1, -1, 8, EKORVANE_INVALIDARG, EKORVANE_INVALIDARG, 0},
	    {FONT_User1, 0, 0, EKORVANE_OK, EKORVANE_INVALIDARG, 0},
	    {FONT_User1, 128, 0, EKORVANE_OK, EKORVANE_INVALIDARG, 0},
	    {FONT_User1, 1, 1, EKORVANE_OK, EKORVANE_OK, 255},
	    {FONT_User2, 6, 9, EKORVANE_OK, EKORVANE_OK, 21 * 7},
	    {FONT_User2, 128, 64, EKORVANE_OK, EKORVANE_OK, 1},
	};
	for (const Font &f : fonts) {
		SCOPED_TRACE(testing::Message() << "font " << f.font << " " << f.width << "x" << f.height);
		EXPECT_EQ(KorvaneLCD_setFontSize(g.ch, f.font, f.width, f.height), f.setCode);
		int max = -1;
		EXPECT_EQ(KorvaneLCD_getMaxCharacters(g.ch, f.font, &max), f.maxCode);
		// For refused rows the max in the table is only a filler and is not compared.
		if (f.maxCode == EKORVANE_OK) {
			EXPECT_EQ(max, f.max);
		}
	}
	// Five of the sizes above were accepted, yet no packet was recorded for them.
	EXPECT_TRUE(class_test::sent(BP_SETFONTSIZE).empty()) << "the cell sizes never reach the device";
	// Each user font keeps its own last accepted cell: 1x1 for the first, 128x64 for the second.
	int w = -1, h = -1;
	EXPECT_EQ(KorvaneLCD_getFontSize(g.ch, FONT_User1, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 1);
	EXPECT_EQ(h, 1);
	EXPECT_EQ(KorvaneLCD_getFontSize(g.ch, FONT_User2, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 128);
	EXPECT_EQ(h, 64);
	EXPECT_EQ(KorvaneLCD_getFontSize(t.ch, FONT_6x12, &w, &h), EKORVANE_OK) << "built-in cells on every display";
	EXPECT_EQ(w, 6);
	EXPECT_EQ(h, 12);
	// Clears the 1x1 cell set above. With a cell of 0 there is no bitmap size to match, so a
	// character bitmap is refused even though a byte is supplied.
	ASSERT_EQ(KorvaneLCD_setFontSize(g.ch, FONT_User1, 0, 0), EKORVANE_OK);
	const uint8_t cell[1] = {1};
	EXPECT_EQ(KorvaneLCD_setCharacterBitmap(g.ch, FONT_User1, "a", cell), EKORVANE_INVALIDARG) << "a cell of 0";

	// Text displays report 255 whatever the font; the graphic display
	// refuses a value that names no font.
	KorvaneLCDHandle detached = nullptr;
	// Created but not opened, so it is a valid LCD channel with no device behind it.
	ASSERT_EQ(KorvaneLCD_create(&detached), EKORVANE_OK);
	KorvaneChannel *other = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	// The font is a plain int so that values outside the named fonts, such as 0, 6 and 9, can be
	// passed through a cast. When out is false a null pointer is passed instead of the result
	// variable.
	struct Max {
		const char *what;
		KorvaneChannel *ch;
		int font;
		bool out;
		KorvaneReturnCode code;
		int max;
	} maxes[] = {
	    {"text, font 0", t.ch, 0, true, EKORVANE_OK, 255},
	    {"text, font 9", t.ch, 9, true, EKORVANE_OK, 255},
	    {"graphic, font 0", g.ch, 0, true, EKORVANE_INVALIDARG, -1},
	    {"graphic, font 6", g.ch, 6, true, EKORVANE_INVALIDARG, -1},
	    {"no out", g.ch, FONT_5x8, false, EKORVANE_FAULT, -1},
	    {"no channel", nullptr, FONT_5x8, true, EKORVANE_FAULT, -1},
	    {"another class", other, FONT_5x8, true, EKORVANE_WRONGDEVICE, -1},
	    {"not attached", detached, FONT_5x8, true, EKORVANE_NOTATTACHED, -1},
	};
	for (const Max &m : maxes) {
		SCOPED_TRACE(m.what);
		int max = -1;
		EXPECT_EQ(
		    KorvaneLCD_getMaxCharacters(m.ch, static_cast<Korvane_LCDFont>(m.font), m.out ? &max : nullptr), m.code);
		// A refused call must leave the -1 in place.
		EXPECT_EQ(max, m.max);
		w = h = -1;
		// The font size getter gets the same bad arguments. h is a valid pointer throughout, so
		// the row without an out pointer tests a null width alone.
		const KorvaneReturnCode sizeCode =
		    KorvaneLCD_getFontSize(m.ch, static_cast<Korvane_LCDFont>(m.font), m.out ? &w : nullptr, &h);
		// The text display is left out because its success for an unknown font holds for the
		// largest count; the rows state nothing about its font size answer.
		if (m.ch != t.ch) {
			EXPECT_EQ(sizeCode, m.code);
			EXPECT_EQ(w, -1);
		}
	}
	// The complement of the row without an out pointer above: a valid width pointer with a null
	// height.
	EXPECT_EQ(KorvaneLCD_getFontSize(g.ch, FONT_5x8, &w, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(log.count(), lines) << "the font operations log nothing";
	// These two channels were created directly and belong to no Attached, so the test deletes them
	// itself.
	EXPECT_EQ(KorvaneLCD_delete(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
}

// Collects the property changes seen by onProperty. Both vectors are guarded by w.mu and grow
// together, so equal indexes describe the same change.
struct Geometry {
	Waiter w;
	std::vector<std::string> properties;
	std::vector<int32_t> widths; // the width when each property change ran
};

// Property change handler; ctx is the Geometry given at registration. It asks the channel for its
// width from inside the event, which shows whether the geometry had already been updated. The
// width is read before the lock is taken, so the library is not called with the test's mutex held.
void onProperty(KorvaneHandle ch, void *ctx, const char *name) {
	auto *g = static_cast<Geometry *>(ctx);
	int32_t width = -1;
	(void)KorvaneLCD_getWidth(reinterpret_cast<KorvaneChannel *>(ch), &width);
	std::lock_guard<std::mutex> l(g->w.mu);
	g->properties.push_back(name);
	g->widths.push_back(width);
	g->w.notify();
}

// The board whose screen size the application sets: the geometry follows an
// accepted size, after the property change of a size from the network.
TEST_F(LCDTest, ScreenSizeSetsTheGeometry) {
	Attached a(149, 9360);
	ASSERT_NE(a.ch, nullptr);
	// The names give rows before columns, so 4x40 means width 40 and height 4. The rows run on one
	// channel: the refused 64x128 must leave the 8 by 1 of the row before it, and SCREEN_SIZE_NONE
	// is accepted and sets both sides to 0.
	struct Case {
		Korvane_LCDScreenSize size;
		KorvaneReturnCode code;
		int32_t width, height;
	} cases[] = {
	    {SCREEN_SIZE_4x40, EKORVANE_OK, 40, 4},
	    {SCREEN_SIZE_1x8, EKORVANE_OK, 8, 1},
	    {SCREEN_SIZE_64x128, EKORVANE_INVALIDARG, 8, 1},
	    {SCREEN_SIZE_2x24, EKORVANE_OK, 24, 2},
	    {SCREEN_SIZE_NONE, EKORVANE_OK, 0, 0},
	    {SCREEN_SIZE_2x16, EKORVANE_OK, 16, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size);
		EXPECT_EQ(KorvaneLCD_setScreenSize(a.ch, c.size), c.code);
		int32_t w = -1, h = -1;
		EXPECT_EQ(KorvaneLCD_getWidth(a.ch, &w), EKORVANE_OK);
		EXPECT_EQ(KorvaneLCD_getHeight(a.ch, &h), EKORVANE_OK);
		EXPECT_EQ(w, c.width);
		EXPECT_EQ(h, c.height);
	}
	// Starts at a value other than the expected one, so the check fails if the getter writes
	// nothing.
	Korvane_LCDScreenSize size = SCREEN_SIZE_NONE;
	EXPECT_EQ(KorvaneLCD_getScreenSize(a.ch, &size), EKORVANE_OK);
	EXPECT_EQ(size, SCREEN_SIZE_2x16);

	Geometry seen;
	// Registered only after the loop, so the sizes set there do not count and exactly one change
	// is expected below.
	ASSERT_EQ(Korvane_setOnPropertyChangeHandler(&a.ch->header, onProperty, &seen), EKORVANE_OK);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSCREENSIZE, "%d", static_cast<int>(SCREEN_SIZE_4x20)), 0);
	// Marks the packet as coming from the network, which makes the channel treat it as a size
	// reported by a peer and not as a request of the application.
	bridgePacketSetIsFromNet(bp, nullptr);
	EXPECT_EQ(KorvaneChannel_bridgeInput(a.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	// There is no wait before this check: the handler must have run by the time
	// KorvaneChannel_bridgeInput returned.
	std::lock_guard<std::mutex> l(seen.w.mu);
	ASSERT_EQ(seen.properties.size(), 1u);
	EXPECT_EQ(seen.properties[0], "ScreenSize");
	// 16 is the width of the 2x16 size set last in the loop; the 20 of the new size is visible
	// only after the event.
	EXPECT_EQ(seen.widths[0], 16) << "the geometry changes after the property change";
	int32_t w = -1;
	EXPECT_EQ(KorvaneLCD_getWidth(a.ch, &w), EKORVANE_OK);
	EXPECT_EQ(w, 20);
}

// Bitmaps must start on the display and fit it; one from a peer must hold
// one byte per pixel, or it is refused before the device sees it.
TEST_F(LCDTest, BitmapsAreCheckedAgainstTheDisplay) {
	Attached a(205, 9380, useBitmapSlot);
	ASSERT_NE(a.ch, nullptr);
	// One row more than the display's 64, so even the refused 128 by 65 request is backed by
	// enough bytes. The rising values make a shifted or shortened copy show up in the comparison.
	std::vector<uint8_t> screen(128 * 65);
	for (size_t i = 0; i < screen.size(); i++)
		screen[i] = static_cast<uint8_t>(i);
	LogFile log;
	const size_t lines = log.count();
	// The corner must lie within 0..127 and 0..63, the sizes within 1..128 and 1..64. The -2 by -2
	// row matters because its product is a plausible 4, so each side has to be checked by itself.
	struct Case {
		int x, y, xSize, ySize;
		KorvaneReturnCode code;
	} cases[] = {
	    {127, 63, 1, 1, EKORVANE_OK}, {128, 0, 1, 1, EKORVANE_INVALIDARG}, {0, 64, 1, 1, EKORVANE_INVALIDARG},
	    {-1, 0, 1, 1, EKORVANE_INVALIDARG}, {0, 0, 129, 1, EKORVANE_INVALIDARG}, {0, 0, 0, 1, EKORVANE_INVALIDARG},
	    {0, 0, 1, 0, EKORVANE_INVALIDARG}, {0, 0, -2, -2, EKORVANE_INVALIDARG}, {0, 0, 128, 64, EKORVANE_OK},
	    {0, 0, 128, 65, EKORVANE_INVALIDARG},
	    {100, 50, 128, 64, EKORVANE_OK}, // the sizes are checked against the display, not the corner
	};
	// Reaches 3 after the loop and is the base for the counts further down.
	size_t accepted = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.xSize << "x" << c.ySize);
		EXPECT_EQ(KorvaneLCD_writeBitmap(a.ch, c.x, c.y, c.xSize, c.ySize, screen.data()), c.code);
		if (c.code == EKORVANE_OK) {
			accepted++;
			// Confirms that this call added exactly one bitmap, so back() below is its own and not
			// that of an earlier row.
			ASSERT_EQ(bitmaps().size(), accepted);
			// Only the first xSize * ySize bytes may arrive: 8192 of the 8320 in the buffer for a
			// full screen.
			EXPECT_EQ(bitmaps().back(),
			    std::vector<uint8_t>(screen.begin(), screen.begin() + static_cast<ptrdiff_t>(c.xSize * c.ySize)));
		}
	}
	EXPECT_EQ(bitmaps().size(), accepted);
	EXPECT_EQ(KorvaneLCD_writeBitmap(a.ch, 0, 0, 1, 1, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(log.count(), lines) << "the bitmap operations log nothing";

	// From a peer: the byte count must match the size, the entries be there.
	const uint8_t four[4] = {1, 2, 3, 4};
	// A peer's packet states its own byte count, here 4, beside the sizes. 2 x 2 matches; 2 x 3
	// needs 6 and 1 x 1 needs 1, so too few and too many bytes are both refused.
	EXPECT_EQ(deliver(a.ch, BP_WRITEBITMAP, "%d%d%d%d%*R", 0, 0, 2, 2, 4, four), EKORVANE_OK);
	EXPECT_EQ(deliver(a.ch, BP_WRITEBITMAP, "%d%d%d%d%*R", 0, 0, 2, 3, 4, four), EKORVANE_INVALIDARG);
	EXPECT_EQ(deliver(a.ch, BP_WRITEBITMAP, "%d%d%d%d%*R", 0, 0, 1, 1, 4, four), EKORVANE_INVALIDARG);
	// Without the byte array the packet itself is malformed, which is reported with a different
	// code than a value that does not fit.
	EXPECT_EQ(deliver(a.ch, BP_WRITEBITMAP, "%d%d%d%d", 0, 0, 1, 1), EKORVANE_INVALIDPACKET);
	// The 5x8 cell needs 40 bytes and gets 4; the next packet names no known font, and the ones
	// after it lack the text and the cell height.
	EXPECT_EQ(deliver(a.ch, BP_SETCHARACTERBITMAP, "%d%s%*R", FONT_5x8, "a", 4, four), EKORVANE_INVALIDARG);
	EXPECT_EQ(deliver(a.ch, BP_SETCHARACTERBITMAP, "%d%s%*R", 9, "a", 4, four), EKORVANE_INVALIDARG);
	EXPECT_EQ(deliver(a.ch, BP_SETCHARACTERBITMAP, "%d%*R", FONT_5x8, 4, four), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_SETFONTSIZE, "%d%d", FONT_User1, 4), EKORVANE_INVALIDPACKET);
	// Of the packets so far only the 2 by 2 bitmap got through to the device.
	EXPECT_EQ(bitmaps().size(), accepted + 1);
	// Exactly the 5 x 8 bytes of the cell, so this is the one character packet that is passed on.
	std::vector<uint8_t> cell(40, 7);
	EXPECT_EQ(deliver(a.ch, BP_SETCHARACTERBITMAP, "%d%s%*R", FONT_5x8, "a", 40, cell.data()), EKORVANE_OK);
	EXPECT_EQ(bitmaps().size(), accepted + 2);
}

// The completion forms: the bitmap forms report a null channel as 8, the
// generated forms as 21; an accepted request completes with the device's
// answer.
TEST_F(LCDTest, AsyncFormsReportThroughTheCallback) {
	// The fake device answers a flush with EKORVANE_IO, so that row's code can only come from the
	// device.
	Attached a(205, 9390, [](korvane_test::FakeDevice &d) { d.setResult(BP_FLUSH, EKORVANE_IO); });
	ASSERT_NE(a.ch, nullptr);
	const uint8_t cell[60] = {}; // a 6x10 cell
	// Each row starts one async call. The lambdas capture nothing, so they convert to plain
	// function pointers and receive the channel, the bytes and the result object as arguments.
	// nullChannel marks the rows that ignore the channel and pass null.
	struct Case {
		const char *what;
		void (*call)(KorvaneChannel *ch, const uint8_t *bytes, AsyncResult *r);
		bool nullChannel;
		KorvaneReturnCode code;
	} cases[] = {
	    {"bitmap, no channel",
	        [](KorvaneChannel *, const uint8_t *p, AsyncResult *r) {
		        KorvaneLCD_writeBitmap_async(nullptr, 0, 0, 1, 1, p, onDone, r);
	        },
	        true, EKORVANE_FAULT},
	    {"character, no channel",
	        [](KorvaneChannel *, const uint8_t *p, AsyncResult *r) {
		        KorvaneLCD_setCharacterBitmap_async(nullptr, FONT_5x8, "a", p, onDone, r);
	        },
	        true, EKORVANE_FAULT},
	    {"clear, no channel",
	        [](KorvaneChannel *, const uint8_t *, AsyncResult *r) { KorvaneLCD_clear_async(nullptr, onDone, r); }, true,
	        EKORVANE_INVALIDARG},
	    {"text, no text",
	        [](KorvaneChannel *ch, const uint8_t *, AsyncResult *r) {
		        KorvaneLCD_writeText_async(ch, FONT_5x8, 0, 0, nullptr, onDone, r);
	        },
	        false, EKORVANE_FAULT},
	    {"bitmap off the display",
	        [](KorvaneChannel *ch, const uint8_t *p, AsyncResult *r) {
		        KorvaneLCD_writeBitmap_async(ch, 128, 0, 1, 1, p, onDone, r);
	        },
	        false, EKORVANE_INVALIDARG},
	    {"character 6x10",
	        [](KorvaneChannel *ch, const uint8_t *p, AsyncResult *r) {
		        KorvaneLCD_setCharacterBitmap_async(ch, FONT_6x10, "b", p, onDone, r);
	        },
	        false, EKORVANE_OK},
	    {"flush the device refuses",
	        [](KorvaneChannel *ch, const uint8_t *, AsyncResult *r) { KorvaneLCD_flush_async(ch, onDone, r); }, false,
	        EKORVANE_IO},
	    {"pixel",
	        [](KorvaneChannel *ch, const uint8_t *, AsyncResult *r) {
		        KorvaneLCD_drawPixel_async(ch, 1, 1, PIXEL_STATE_ON, onDone, r);
	        },
	        false, EKORVANE_OK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		AsyncResult r;
		c.call(a.ch, cell, &r);
		// r lives on this iteration's stack and the library holds a pointer to it, so the callback
		// has to arrive before the loop goes on. Refusals found before the device is reached
		// arrive this way too.
		ASSERT_TRUE(r.w.until([&] { return r.calls == 1; }));
		EXPECT_EQ(r.code, c.code);
		// The callback gets the channel the call was made with, including null.
		EXPECT_EQ(r.ch, c.nullChannel ? nullptr : &a.ch->header);
	}
}

// The graphic display's defaults: the contrast, then the frame buffer only
// when the contrast was taken.
TEST_F(LCDTest, GraphicDefaultsStopAtTheFirstFailure) {
	{
		// The inner scope ends this attachment before the failing one is prepared.
		Attached a(205, 9400);
		ASSERT_NE(a.ch, nullptr);
		// Keeps just the two default settings in the order they were sent; other packets of the
		// attach do not matter here.
		std::vector<uint32_t> settings;
		for (uint32_t t : class_test::sentTypes())
			if (t == BP_SETCONTRAST || t == BP_SETFRAMEBUFFER)
				settings.push_back(t);
		EXPECT_EQ(settings, (std::vector<uint32_t>{BP_SETCONTRAST, BP_SETFRAMEBUFFER}));
		ASSERT_EQ(class_test::sent(BP_SETCONTRAST).size(), 1u);
		EXPECT_EQ(class_test::sent(BP_SETCONTRAST)[0].number, 0.25);
	}
	// Drops the packets of the successful attach, so the emptiness checks below concern the second
	// device alone.
	class_test::clearSent();
	LogFile log;
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(205, &ucd);
	ASSERT_NE(row, nullptr);
	korvane_test::FakeDevice dev(row->uid, 9401);
	dev.device()->bridgeInput = class_test::recordingSlot;
	// Must be in place before the channel is opened, because the defaults are sent as part of
	// attaching.
	dev.setResult(BP_SETCONTRAST, EKORVANE_IO);
	ASSERT_EQ(dev.attach(), 0);
	KorvaneLCDHandle ch = nullptr;
	ASSERT_EQ(KorvaneLCD_create(&ch), EKORVANE_OK);
	// Ties the channel to the device made above by its serial number.
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&ch->header, 9401), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	// Attaching goes on in the background, so the log is polled. The message ends with the code
	// the device gave, 5 for EKORVANE_IO. Waiting for it first also gives the checks for sent
	// packets a definite point in time.
	ASSERT_TRUE(class_test::eventually([&] { return log.find(": failed to set [contrast] default: 5") != ""; }));
	EXPECT_FALSE(class_test::sent(BP_SETCONTRAST).empty());
	EXPECT_TRUE(class_test::sent(BP_SETFRAMEBUFFER).empty()) << "nothing after the failure";
	EXPECT_TRUE(class_test::eventually([&] { return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG) == 0; }))
	    << "the attach was undone";
	// The channel and the device were set up by hand, so they are also taken down by hand, the
	// channel first.
	korvane_test::closeChannel(&ch);
	dev.detach();
}

// The status carries every value, the user fonts' three cell bytes each
// included, to another channel.
TEST_F(LCDTest, StatusCarriesTheFontSizes) {
	Attached a(205, 9420);
	Attached b(205, 9421);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// Different width and height, so swapped arrays would be noticed. The 128 of the next font
	// does not fit a signed byte, so it also checks that the cell bytes are read as unsigned.
	ASSERT_EQ(KorvaneLCD_setFontSize(a.ch, FONT_User1, 7, 9), EKORVANE_OK);
	ASSERT_EQ(KorvaneLCD_setFontSize(a.ch, FONT_User2, 128, 64), EKORVANE_OK);
	ASSERT_EQ(KorvaneLCD_setBacklight(a.ch, 0.5), EKORVANE_OK);
	ASSERT_EQ(KorvaneLCD_setSleeping(a.ch, 1), EKORVANE_OK);
	ASSERT_EQ(KorvaneLCD_setFrameBuffer(a.ch, 3), EKORVANE_OK);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
	// Checks names and types together: each font array is three raw bytes. The cursor entries are
	// present although this display refuses the cursor calls, so the layout does not depend on the
	// channel definition.
	EXPECT_EQ(validateBridgePacket(bp,
	              "_class_version_=%u,fontWidth=%3R,fontHeight=%3R,backlight=%g,minBacklight=%g,maxBacklight=%g,"
	              "contrast=%g,minContrast=%g,maxContrast=%g,cursorBlink=%d,cursorOn=%d,frameBuffer=%d,height=%d,"
	              "screenSize=%d,sleeping=%d,width=%d"),
	    EKORVANE_OK);
	EXPECT_EQ(bp->entrycnt, 16);
	EXPECT_EQ(getBridgePacketArrayCntByName(bp, "fontWidth"), 3);
	EXPECT_EQ(getBridgePacketUInt32ByName(bp, "_class_version_"), 2u);
	destroyBridgePacket(&bp);

	// No setter was called on b, so whatever it reports below came through the status.
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	int w = -1, h = -1;
	EXPECT_EQ(KorvaneLCD_getFontSize(b.ch, FONT_User1, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 7);
	EXPECT_EQ(h, 9);
	EXPECT_EQ(KorvaneLCD_getFontSize(b.ch, FONT_User2, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 128);
	EXPECT_EQ(h, 64);
	double d = -1;
	EXPECT_EQ(KorvaneLCD_getBacklight(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 0.5);
	int v = -1;
	EXPECT_EQ(KorvaneLCD_getSleeping(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	int32_t fb = -1;
	EXPECT_EQ(KorvaneLCD_getFrameBuffer(b.ch, &fb), EKORVANE_OK);
	EXPECT_EQ(fb, 3);

	LogFile log;
	// The same status with a version other than the class's 2: it must be refused and both
	// versions logged.
	bp = sensor_test::statusWithVersion(a.ch, 3);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
	EXPECT_NE(log.find(": bad version 3 != 2"), "");
}

} // namespace

namespace {

// The graphic display's codec reads the cell sizes on the device's thread
// while the application sets them: every read is a size that was set.
TEST_F(LCDTest, CellSizesReadWhileTheyAreSet) {
	Attached a(205, 9440);
	ASSERT_NE(a.ch, nullptr);
	// Tells the reader to stop; atomic because the two threads share it without a lock.
	std::atomic<bool> done{false};
	// Reads in a tight loop while the main thread writes. A width of 0 is allowed because the
	// reader may start before the first size is set; after that only 8 and 16 are valid.
	std::thread reader([&] {
		while (!done) {
			int w = -1, h = -1, max = -1;
			EXPECT_EQ(KorvaneLCD_getFontSize(a.ch, FONT_User1, &w, &h), EKORVANE_OK);
			EXPECT_TRUE(w == 0 || w == 8 || w == 16) << w;
			const KorvaneReturnCode res = KorvaneLCD_getMaxCharacters(a.ch, FONT_User1, &max);
			// With no cell set yet the count is refused, so a failure here is no error. Once set,
			// the count is 16 x 8 = 128 for the 8x8 cell or 8 x 8 = 64 for the 16x8 one.
			if (res == EKORVANE_OK) {
				EXPECT_GE(max, 1);
			}
		}
	});
	// Even rounds set a width of 8, odd rounds 16, with the height fixed at 8. The last round is
	// 49, which leaves 16 by 8 for the final check.
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(KorvaneLCD_setFontSize(a.ch, FONT_User1, i % 2 == 0 ? 8 : 16, 8), EKORVANE_OK);
	// Must come before the join, since the reader leaves its loop only when it sees the flag.
	done = true;
	reader.join();
	int w = -1, h = -1;
	EXPECT_EQ(KorvaneLCD_getFontSize(a.ch, FONT_User1, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 16);
	EXPECT_EQ(h, 8);
}

} // namespace
