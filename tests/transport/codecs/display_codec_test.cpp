// The codec of the hub-port graphic display, as byte tables: each drawing
// and setup request to its packet; the multi-packet requests go to their
// senders; the display reports nothing.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_rows.h"
#include "transport/codecs/multipacket.h"

// Checks how the display codec turns requests into packets, with the expected bytes starting at
// the type byte and no length in front. Simple requests are compared with literal bytes. Text,
// bitmap and glyph requests are compared with what their sender functions produce for the same
// request and channel. Further tables pin down that values too large for their field are refused
// and that no incoming packet is accepted.
extern const HubPortCodec tarnCodec_QZ658;

namespace {

using korvane_test::Arg;
using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::i32;
using korvane_test::SetRow;
using korvane_test::text;

// Turns plain numbers into request entries in the given order, which matters because a request's
// entries are told apart by position.
std::vector<Arg> ints(std::initializer_list<int32_t> values) {
	std::vector<Arg> out;
	for (int32_t v : values)
		out.push_back(i32(v));
	return out;
}

TEST(DisplayCodecQZ658, RequestsToPackets) {
	// Coordinates take one byte each. The pixel state 2 is sent as it is, but the on/off flags
	// become 0xFF or 0x00: the rectangle's 1 and the copy's final 5 both give 0xFF. Backlight and
	// contrast fill one byte, with 0.25 as 0x40 and 0.5 as 0x80, and full brightness stays at 0xFF
	// instead of wrapping to 0. Frame buffer 2 can be saved, but 3 is refused.
	const SetRow rows[] = {
	    {"clear", 205, BP_CLEAR, {}, 0, {{0x29}}},
	    {"flush", 205, BP_FLUSH, {}, 0, {{0x28}}},
	    {"initialize", 205, BP_INITIALIZE, {}, 0, {{0x2F}}},
	    {"pixel inverted", 205, BP_DRAWPIXEL, ints({5, 6, 2}), 0, {{0x22, 0x05, 0x06, 0x02}}},
	    {"line", 205, BP_DRAWLINE, ints({0, 0, 127, 63}), 0, {{0x23, 0x00, 0x00, 0x7F, 0x3F}}},
	    {"filled rectangle", 205, BP_DRAWRECT, ints({10, 20, 30, 40, 1, 0}), 0,
	        {{0x24, 0x0A, 0x14, 0x1E, 0x28, 0xFF, 0x00}}},
	    {"inverted copy", 205, BP_COPY, ints({0, 1, 0, 0, 127, 63, 0, 0, 5}), 0,
	        {{0x2D, 0x00, 0x01, 0x00, 0x00, 0x7F, 0x3F, 0x00, 0x00, 0xFF}}},
	    {"save frame buffer 2", 205, BP_SAVEFRAMEBUFFER, ints({2}), 0, {{0x2C, 0x02}}},
	    {"save frame buffer 3", 205, BP_SAVEFRAMEBUFFER, ints({3}), EKORVANE_INVALIDARG, {}},
	    {"select frame buffer", 205, BP_SETFRAMEBUFFER, ints({1}), 0, {{0x2B, 0x01}}},
	    {"backlight 0.25", 205, BP_SETBACKLIGHT, {dbl(0.25)}, 0, {{0x20, 0x40}}},
	    {"backlight 0.5", 205, BP_SETBACKLIGHT, {dbl(0.5)}, 0, {{0x20, 0x80}}},
	    {"backlight 0.999", 205, BP_SETBACKLIGHT, {dbl(0.999)}, 0, {{0x20, 0xFF}}},
	    {"backlight 1", 205, BP_SETBACKLIGHT, {dbl(1.0)}, 0, {{0x20, 0xFF}}},
	    {"contrast 0.5", 205, BP_SETCONTRAST, {dbl(0.5)}, 0, {{0x21, 0x80}}},
	    {"contrast 0", 205, BP_SETCONTRAST, {dbl(0.0)}, 0, {{0x21, 0x00}}},
	    {"sleep", 205, BP_SETSLEEP, ints({1}), 0, {{0x2A, 0xFF}}},
	    {"wake", 205, BP_SETSLEEP, ints({0}), 0, {{0x2A, 0x00}}},
	    {"font size stays on the host", 205, BP_SETFONTSIZE, ints({1, 6, 8}), EKORVANE_UNEXPECTED, {}},
	    {"screen size is not a device packet", 205, BP_SETSCREENSIZE, ints({1}), EKORVANE_UNEXPECTED, {}},
	    {"another model's channel", 206, BP_CLEAR, {}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ658, {}, rows);
}

// Text, bitmaps and glyphs go to the multi-packet senders: the codec
// answers what the sender answers, with the packets it made.
TEST(DisplayCodecQZ658, MultiPacketRequestsGoToTheirSenders) {
	// Filled in by hand because the senders get the screen and font sizes from the channel. Index
	// 3 matches the first entry of the text request below; the other font sizes stay zero.
	HubPortCodecChannel ch = {};
	ch.channelUid = 205;
	ch.display.screenWidth = 128;
	ch.display.screenHeight = 64;
	ch.display.fontWidth[3] = 6;
	ch.display.fontHeight[3] = 10;
	struct Case {
		uint32_t type;
		std::vector<Arg> args;
		// The function whose return code and packets serve as the expected result, so no bytes are
		// spelled out here.
		KorvaneReturnCode (*sender)(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *);
	};
	// The bitmap string is given its length of 2 explicitly, because a plain literal would end at
	// its zero byte.
	const Case cases[] = {
	    {BP_WRITETEXT, {i32(3), i32(0), i32(0), text("hello")}, hubPortEncodeWriteText},
	    {BP_WRITEBITMAP, {i32(0), i32(0), i32(2), i32(1), Arg{Arg::Bytes8, 0, 0, std::string("\x01\x00", 2)}},
	        hubPortEncodeWriteBitmap},
	    {BP_SETCHARACTERBITMAP, {i32(1), text("A"), Arg{Arg::Bytes8, 0, 0, std::string(48, '\x01')}},
	        hubPortEncodeSetCharacterBitmap},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		BridgePacket *bp = korvane_test::buildRequest(c.type, c.args);
		// Both start zeroed because the comparison below covers whole packet entries, including
		// bytes that neither call has written.
		HubPortPackets viaCodec = {}, direct = {};
		const int expected = c.sender(&ch, bp, &direct);
		// Errors count as well: if the sender refuses a request, the codec must return the same
		// code.
		EXPECT_EQ(tarnCodec_QZ658.encode(&ch, bp, &viaCodec), expected);
		// Must hold before the loop, which uses one index for both packet lists.
		ASSERT_EQ(viaCodec.count, direct.count);
		for (size_t i = 0; i < direct.count; i++)
			EXPECT_EQ(memcmp(&viaCodec.packet[i], &direct.packet[i], sizeof direct.packet[i]), 0);
		// The test built the request and frees it itself, after both encoders have used it.
		destroyBridgePacket(&bp);
	}
}

TEST(DisplayCodecQZ658, TheDisplayReportsNothing) {
	// 0x29 is the display's own clear request, refused when it comes in. An empty packet gets the
	// same answer here, not EKORVANE_INVALIDPACKET as in codecs that look for a type byte.
	const DecodeRow rows[] = {
	    {"any packet", 205, {0x29}, EKORVANE_UNEXPECTED, {}},
	    {"an empty packet", 205, {}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ658, {}, rows);
}

// Numbers outside a byte would draw elsewhere with their low 8 bits.
TEST(DisplayCodecFaults, ValuesThatDoNotFitAreRefused) {
	// Cut to 8 bits, 256 would become 0, 300 would become 44, and frame buffer 258 would become 2,
	// a number that can be saved. NaN needs its own row because it compares false with any bound,
	// so a range test written the wrong way round would let it through.
	const SetRow rows[] = {
	    {"pixel at x -1", 205, BP_DRAWPIXEL, ints({-1, 0, 1}), EKORVANE_INVALIDARG, {}},
	    {"line to x 256", 205, BP_DRAWLINE, ints({0, 0, 256, 0}), EKORVANE_INVALIDARG, {}},
	    {"copy from y 300", 205, BP_COPY, ints({0, 1, 0, 300, 1, 1, 0, 0, 0}), EKORVANE_INVALIDARG, {}},
	    {"save frame buffer 258", 205, BP_SAVEFRAMEBUFFER, ints({258}), EKORVANE_INVALIDARG, {}},
	    {"select frame buffer -1", 205, BP_SETFRAMEBUFFER, ints({-1}), EKORVANE_INVALIDARG, {}},
	    {"negative backlight", 205, BP_SETBACKLIGHT, {dbl(-0.5)}, EKORVANE_INVALIDARG, {}},
	    {"backlight NaN", 205, BP_SETBACKLIGHT, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ658, {}, rows);
}

} // namespace
