// The requests that take several packets: text runs, bitmaps and user-font
// glyphs on the graphic display, and the magnetometer's correction
// parameters, each encoded into the packets it takes in send order.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/multipacket.h"
#include "util/packing.h"

namespace {

using korvane_test::Bytes;
using korvane_test::hex;

// A graphic display of width x height with the built-in fonts, user font 1
// of 5 x 8 and user font 2 of 6 x 8 cells, and frame buffer 0 active.
HubPortCodecChannel display(int width = 128, int height = 64, int frameBuffer = 0) {
	HubPortCodecChannel ch = korvane_test::codecChannel(205);
	ch.display.screenWidth = width;
	ch.display.screenHeight = height;
	ch.display.frameBuffer = frameBuffer;
	// Index 0 is no font and has no size; the other five hold the cell sizes in pixels.
	const int w[6] = {0, 5, 6, 6, 5, 6};
	const int h[6] = {0, 8, 8, 10, 8, 12};
	for (int i = 0; i < 6; i++) {
		ch.display.fontWidth[i] = w[i];
		ch.display.fontHeight[i] = h[i];
	}
	// Whole cells only, as the integer divisions drop a partial column or row: 128 x 64 holds 25 *
	// 8 = 200 cells of user font 1 and 21 * 8 = 168 of user font 2.
	ch.display.maxCharacters[FONT_User1] = (width / 5) * (height / 8);
	ch.display.maxCharacters[FONT_User2] = (width / 6) * (height / 8);
	return ch;
}

// The packets as type and payload bytes.
std::vector<Bytes> packetsOf(const HubPortPackets &out) {
	std::vector<Bytes> v;
	for (size_t i = 0; i < out.count; i++) {
		// The braces make a vector holding this one byte; with parentheses the type would be taken
		// as a length.
		Bytes b{out.packet[i].type};
		b.insert(b.end(), out.packet[i].payload, out.packet[i].payload + out.packet[i].length);
		v.push_back(b);
	}
	return v;
}

using Encoder = KorvaneReturnCode (*)(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *);

int encode(Encoder enc, const HubPortCodecChannel &ch, BridgePacket *bp, std::vector<Bytes> *packets) {
	HubPortPackets out = {};
	const int res = enc(&ch, bp, &out);
	// The request belongs to this function once passed in, so a caller must not use its pointer
	// again. It is released whether or not the encoder accepted it.
	destroyBridgePacket(&bp);
	*packets = packetsOf(out);
	return res;
}

BridgePacket *text(int font, int x, int y, const std::string &s) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, BP_WRITETEXT, "%d%d%d%s", font, x, y, s.c_str()), 0);
	return bp;
}

BridgePacket *bitmap(int x, int y, int w, int h, const Bytes &pixels) {
	BridgePacket *bp = nullptr;
	// The byte count goes before the data pointer and is cast to int, because an argument passed
	// through "..." is not converted to the type the format expects.
	EXPECT_EQ(createBridgePacket(
	              &bp, BP_WRITEBITMAP, "%d%d%d%d%*R", x, y, w, h, static_cast<int>(pixels.size()), pixels.data()),
	    0);
	return bp;
}

BridgePacket *glyph(int font, const std::string &character, const Bytes &pixels) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, BP_SETCHARACTERBITMAP, "%d%s%*R", font, character.c_str(),
	              static_cast<int>(pixels.size()), pixels.data()),
	    0);
	return bp;
}

std::string letters(size_t n) {
	std::string s;
	// The alphabet repeats, so a shorter text is a prefix of a longer one, and a run that starts
	// at the wrong character shows: character 42 is Q.
	for (size_t i = 0; i < n; i++)
		s += static_cast<char>('A' + i % 26);
	return s;
}

Bytes textRun(int font, int w, int h, int x, int y, const std::string &chars) {
	// Six bytes come before the characters, so the longest run of 42 fills 48 payload bytes. The
	// position is in pixels and the count is that of this run, not of the whole text.
	Bytes b{0x25, static_cast<uint8_t>(font), static_cast<uint8_t>(w), static_cast<uint8_t>(h), static_cast<uint8_t>(x),
	    static_cast<uint8_t>(y), static_cast<uint8_t>(chars.size())};
	for (char c : chars)
		b.push_back(static_cast<uint8_t>(c));
	return b;
}

// Text that lies past the right or bottom edge is dropped and still succeeds, while a bad font or
// a negative position is refused. At x 125 only 3 pixels are left for a 6-pixel cell. At y 54 a
// 10-pixel font ends exactly at 64. On 256 pixels all 50 characters fit, so only the run length
// splits them, and the second run starts at 42 * 5 = 210.
TEST(DisplayText, RunsClippedAtTheRightEdge) {
	struct Case {
		const char *name;
		HubPortCodecChannel ch;
		int font, x, y;
		std::string text;
		int result;
		std::vector<Bytes> packets;
	} const cases[] = {
	    // 21 cells of 6 pixels fit 128: one run of 21.
	    {"100 characters, 6x10 at 0", display(), FONT_6x10, 0, 0, letters(100), 0,
	        {textRun(FONT_6x10, 6, 10, 0, 0, letters(21))}},
	    {"at x 125 nothing fits", display(), FONT_6x10, 125, 0, letters(100), 0, {}},
	    {"50 characters, 5x8 on 256 wide: 42 and 8", display(256, 64), FONT_5x8, 0, 0, letters(50), 0,
	        {textRun(FONT_5x8, 5, 8, 0, 0, letters(42)), textRun(FONT_5x8, 5, 8, 210, 0, letters(50).substr(42))}},
	    {"at y 60 a 10-pixel font does not fit", display(), FONT_6x10, 0, 60, letters(3), 0, {}},
	    {"at y 54 it just fits", display(), FONT_6x10, 0, 54, "AB", 0, {textRun(FONT_6x10, 6, 10, 0, 54, "AB")}},
	    {"empty text", display(), FONT_6x10, 0, 0, "", 0, {}},
	    {"user font 1 while frame buffer 1 is active", display(128, 64, 1), FONT_User1, 0, 0, "A", EKORVANE_INVALIDARG,
	        {}},
	    {"a user font without a size",
	        [] {
		        HubPortCodecChannel c = display();
		        c.display.fontWidth[FONT_User2] = 0;
		        return c;
	        }(),
	        FONT_User2, 0, 0, "A", EKORVANE_INVALIDARG, {}},
	    {"no such font", display(), 9, 0, 0, "A", EKORVANE_INVALIDARG, {}},
	    {"a negative position", display(), FONT_6x10, -6, 0, "AB", EKORVANE_INVALIDARG, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Bytes> got;
		EXPECT_EQ(encode(hubPortEncodeWriteText, c.ch, text(c.font, c.x, c.y, c.text), &got), c.result);
		// A different count ends the test here, before the loop could index past the shorter list.
		ASSERT_EQ(got.size(), c.packets.size());
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(hex(got[i]), hex(c.packets[i])) << "packet " << i;
	}
}

TEST(DisplayBitmap, PixelsColumnByColumn) {
	// 10 x 3: the pixels go column by column; mark (0,0), (1,0) and (9,2).
	Bytes pixels(30, 0);
	// The input is row by row, so a pixel is at y * 10 + x. Any nonzero byte is a set pixel, which
	// the 0xFF below checks.
	pixels[0 * 10 + 0] = 1;
	pixels[0 * 10 + 1] = 1;
	pixels[2 * 10 + 9] = 0xFF;
	std::vector<Bytes> got;
	ASSERT_EQ(encode(hubPortEncodeWriteBitmap, display(), bitmap(4, 5, 10, 3, pixels), &got), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(hex(got[0]), "26 04 05 0A 03");
	// Pixel order (x, y): (0,0) is bit 0, (1,0) bit 3, (9,2) bit 29; 30
	// pixels take 4 bytes, the last 2 bits 0.
	EXPECT_EQ(hex(got[1]), "27 90 00 00 04");
}

TEST(DisplayBitmap, SplitIntoPacketsOf384Pixels) {
	std::vector<Bytes> got;
	// 400 pixels are 384 in a full 48-byte packet and 16 in a second of 2 bytes, after the packet
	// with position and size.
	ASSERT_EQ(encode(hubPortEncodeWriteBitmap, display(), bitmap(0, 0, 20, 20, Bytes(400, 1)), &got), 0);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(hex(got[0]), "26 00 00 14 14");
	EXPECT_EQ(got[1].size(), 1u + 48u);
	EXPECT_EQ(got[2], (Bytes{0x27, 0xFF, 0xFF}));

	// The whole display fits one request.
	ASSERT_EQ(encode(hubPortEncodeWriteBitmap, display(), bitmap(0, 0, 128, 64, Bytes(128 * 64, 0)), &got), 0);
	// 8192 pixels are 21 full packets and 128 pixels more, which take 16 bytes.
	EXPECT_EQ(got.size(), 1u + 22u);
	EXPECT_EQ(got.back().size(), 1u + 16u);
}

// A character's index is its code less one, and the glyph is drawn as a bitmap into the frame
// buffer with the font's number: 0x17 is index 22, 21 + 1, so x 6 and y 8. The 2B packets switch
// to that buffer and back to the active one, and are left out when it is already active. Index 19
// of 20 is taken, at x 54, 0x36; index 20 is refused.
TEST(DisplayGlyph, UserFontCellsAndFrameBuffers) {
	struct Case {
		const char *name;
		HubPortCodecChannel ch;
		int font;
		std::string character;
		size_t pixels;
		int result;
		std::vector<std::string> packets; // hex, data packets as "data"
	} const cases[] = {
	    // 6 x 8 cells on 128 pixels: 21 a row; index 22 is column 1, row 1.
	    {"code 0x17 in user font 2", display(), FONT_User2, "\x17", 48, 0,
	        {"2B 02", "26 06 08 06 08", "data", "2B 00"}},
	    {"font 2 already active", display(128, 64, 2), FONT_User2, "\x17", 48, 0, {"26 06 08 06 08", "data"}},
	    {"the first cell", display(), FONT_User1, "\x01", 40, 0, {"2B 01", "26 00 00 05 08", "data", "2B 00"}},
	    // 60 x 16 holds 10 x 2 cells of 6 x 8: index 19 is the last.
	    {"the last cell", display(60, 16), FONT_User2, "\x14", 48, 0, {"2B 02", "26 36 08 06 08", "data", "2B 00"}},
	    {"an index equal to the cell count", display(60, 16), FONT_User2, "\x15", 48, EKORVANE_INVALIDARG, {}},
	    {"code 0 has no index", display(), FONT_User2, std::string(1, '\0'), 48, EKORVANE_INVALIDARG, {}},
	    {"a code above 0x80 is negative", display(), FONT_User2, "\x90", 48, EKORVANE_INVALIDARG, {}},
	    {"two bytes", display(), FONT_User2, "ab", 48, EKORVANE_INVALIDARG, {}},
	    {"a built-in font", display(), FONT_6x10, "a", 60, EKORVANE_INVALIDARG, {}},
	    {"pixels for another cell size", display(), FONT_User2, "\x17", 47, EKORVANE_INVALIDARG, {}},
	    {"a font without a size",
	        [] {
		        // With no width the cell has 0 pixels, which matches the 0 pixels passed, so the
		        // pixel count cannot be what refuses this row.
		        HubPortCodecChannel c = display();
		        c.display.fontWidth[FONT_User1] = 0;
		        c.display.maxCharacters[FONT_User1] = 0;
		        return c;
	        }(),
	        FONT_User1, "\x01", 0, EKORVANE_INVALIDARG, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Bytes> got;
		EXPECT_EQ(encode(hubPortEncodeSetCharacterBitmap, c.ch, glyph(c.font, c.character, Bytes(c.pixels, 1)), &got),
		    c.result);
		ASSERT_EQ(got.size(), c.packets.size());
		for (size_t i = 0; i < got.size(); i++) {
			if (c.packets[i] == "data") {
				// Only the type is compared, since the bitmap tests above check the pixel bits.
				EXPECT_EQ(got[i][0], 0x27) << "packet " << i;
			} else {
				EXPECT_EQ(hex(got[i]), c.packets[i]) << "packet " << i;
			}
		}
	}
}

TEST(MagnetometerCorrection, TwoPacketsOfSingles) {
	BridgePacket *bp = nullptr;
	// Thirteen singles take 52 bytes, more than one packet holds, so seven go in the first and six
	// in the second. The values differ, which lets the checks below find the split: 6 is the last
	// of the first packet, at payload offset 24, and 7 opens the second.
	ASSERT_EQ(createBridgePacket(&bp, BP_SETCORRECTIONPARAMETERS, "%g%g%g%g%g%g%g%g%g%g%g%g%g", 0.5, 1.0, 2.0, 3.0, 4.0,
	              5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, -12.0),
	    0);
	std::vector<Bytes> got;
	ASSERT_EQ(encode(hubPortEncodeSetCorrectionParameters, korvane_test::codecChannel(212), bp, &got), 0);
	ASSERT_EQ(got.size(), 2u);
	ASSERT_EQ(got[0].size(), 1u + 28u);
	ASSERT_EQ(got[1].size(), 1u + 24u);
	EXPECT_EQ(got[0][0], 0x4E);
	EXPECT_EQ(got[1][0], 0x4E);
	// Little-endian singles: 0.5 is 00 00 00 3F, -12 is 00 00 40 C1.
	EXPECT_EQ(hex(Bytes(got[0].begin() + 1, got[0].begin() + 5)), "00 00 00 3F");
	EXPECT_EQ(unpackfloat(got[0].data() + 1 + 24), 6.0f);
	EXPECT_EQ(unpackfloat(got[1].data() + 1), 7.0f);
	EXPECT_EQ(hex(Bytes(got[1].begin() + 21, got[1].end())), "00 00 40 C1");

	// Twelve values are not a request of this kind.
	ASSERT_EQ(createBridgePacket(&bp, BP_SETCORRECTIONPARAMETERS, "%g%g%g%g%g%g%g%g%g%g%g%g", 0.5, 1.0, 2.0, 3.0, 4.0,
	              5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0),
	    0);
	EXPECT_EQ(
	    encode(hubPortEncodeSetCorrectionParameters, korvane_test::codecChannel(212), bp, &got), EKORVANE_INVALIDARG);
	// A refused request also replaces the two packets left from the first call with an empty list.
	EXPECT_TRUE(got.empty());
}

} // namespace
