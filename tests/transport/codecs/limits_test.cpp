// The values that do not fit their wire form and the lengths that do not
// match what they claim, across the hub-port codecs, as one table: each is
// refused with its code and nothing goes out, instead of being cut to its
// low bits or read past its end.
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/multipacket.h"

// Collects refusals from many hub-port codecs and checks the exact code of each. Small helpers
// build a request, run it through a codec's encode or decode, free what was created and check that
// a refused call left no packets or events. The first test runs a table of functions covering
// oversized values, mismatched array lengths and short device packets. The second gives each
// setting a value entry of the wrong type, or too few entries. Channels and packet types fit the
// codecs throughout, so the bad value or length is the one thing left to refuse.
extern const HubPortCodec tarnCodec_DIGITALINPUT_PORT;
extern const HubPortCodec tarnCodec_DIGITALOUTPUT_PORT;
extern const HubPortCodec tarnCodec_VOLTAGEINPUT_PORT;
extern const HubPortCodec tarnCodec_VOLTAGERATIOINPUT_PORT;
extern const HubPortCodec tarnCodec_FIRMWARE_UPGRADE_STM32F0;
extern const HubPortCodec tarnCodec_GENERICTARN;
extern const HubPortCodec tarnCodec_QZ642;
extern const HubPortCodec tarnCodec_QZ645;
extern const HubPortCodec tarnCodec_QZ658;
extern const HubPortCodec tarnCodec_QZ659;
extern const HubPortCodec tarnCodec_QZ662;
extern const HubPortCodec tarnCodec_QZ668;
extern const HubPortCodec tarnCodec_QZ674;

namespace {

using korvane_test::Bytes;

// Encodes the request with the codec for the channel; answers the codec's
// result, and fails the test when a refusal left packets behind.
int encode(const HubPortCodec &codec, uint32_t channelUid, BridgePacket *bp) {
	// Takes ownership of the request: it is destroyed below whatever the result, so a caller must
	// not use it again.
	const HubPortCodecChannel ch = korvane_test::codecChannel(channelUid);
	HubPortPackets out = {};
	const int res = codec.encode(&ch, bp, &out);
	destroyBridgePacket(&bp);
	if (res != 0) {
		EXPECT_EQ(out.count, 0u);
	}
	return res;
}

// Calls one display encoder directly, since bitmaps depend on screen and font sizes that the
// channel has to carry. It frees the request just as encode does.
int encodeDisplay(
    KorvaneReturnCode (*enc)(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *), BridgePacket *bp) {
	HubPortCodecChannel ch = korvane_test::codecChannel(205);
	// A 128 x 64 screen and a 5 x 8 cell for the user font. With sizes left at zero, a bitmap
	// could be refused for the missing geometry and the cases below would prove nothing about
	// their arrays.
	ch.display.screenWidth = 128;
	ch.display.screenHeight = 64;
	ch.display.fontWidth[FONT_User1] = 5;
	ch.display.fontHeight[FONT_User1] = 8;
	ch.display.maxCharacters[FONT_User1] = 200;
	HubPortPackets out = {};
	const int res = enc(&ch, bp, &out);
	destroyBridgePacket(&bp);
	if (res != 0) {
		EXPECT_EQ(out.count, 0u);
	}
	return res;
}

// For refusals only: it expects no events whatever the result, so a report that decodes properly
// would fail here.
int decode(const HubPortCodec &codec, uint32_t channelUid, const Bytes &data) {
	const HubPortCodecChannel ch = korvane_test::codecChannel(channelUid);
	HubPortEvents out = {};
	// An empty packet is passed as a null pointer with length 0, so a codec that read the type
	// byte before checking the length would fault.
	const int res = codec.decode(&ch, data.empty() ? nullptr : data.data(), data.size(), &out);
	EXPECT_EQ(out.count, 0u);
	hubPortEventsClear(&out);
	return res;
}

// Builds a packet from a format and matching arguments; the caller owns it until it hands it to
// one of the encode helpers. The arguments are untyped, so each must have exactly the type its
// format letter reads, hence the unsigned suffixes in the calls below. A null format makes a
// packet without entries.
BridgePacket *request(uint32_t type, const char *fmt, ...) {
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, fmt);
	EXPECT_EQ(createBridgePacketv(&bp, type, fmt, va), 0);
	va_end(va);
	return bp;
}

TEST(HubPortCodecLimits, RefusedNotTruncated) {
	// Thirty pixels of value 1. Static storage lets the functions below name it without a capture,
	// and only a lambda without captures converts to the plain function pointer in the table.
	static const Bytes kPixels(30, 1);
	struct Case {
		const char *name;
		// Storing a function delays building the packet until the loop runs it, so a failed check
		// inside a helper is reported under the name of its case.
		int (*run)();
		int result;
	} const cases[] = {
	    {"data interval 70000 ms",
	        [] { return encode(tarnCodec_VOLTAGEINPUT_PORT, 156, request(BP_SETDATAINTERVAL, "%u", 70000u)); },
	        EKORVANE_INVALIDARG},
	    {"data interval 65536 ms",
	        [] { return encode(tarnCodec_VOLTAGERATIOINPUT_PORT, 157, request(BP_SETDATAINTERVAL, "%u", 65536u)); },
	        EKORVANE_INVALIDARG},
	    {"voltage trigger of 10 V (twice full scale)",
	        [] { return encode(tarnCodec_VOLTAGEINPUT_PORT, 156, request(BP_SETCHANGETRIGGER, "%g", 10.0)); },
	        EKORVANE_INVALIDARG},
	    {"negative voltage trigger",
	        [] { return encode(tarnCodec_VOLTAGEINPUT_PORT, 156, request(BP_SETCHANGETRIGGER, "%g", -1.0)); },
	        EKORVANE_INVALIDARG},
	    {"ratio trigger of 2",
	        [] { return encode(tarnCodec_VOLTAGERATIOINPUT_PORT, 157, request(BP_SETCHANGETRIGGER, "%g", 2.0)); },
	        EKORVANE_INVALIDARG},
	    {"duty cycle NaN",
	        [] { return encode(tarnCodec_DIGITALOUTPUT_PORT, 155, request(BP_SETDUTYCYCLE, "%g", nan(""))); },
	        EKORVANE_INVALIDARG},
	    {"duty cycle of 3",
	        [] { return encode(tarnCodec_DIGITALOUTPUT_PORT, 155, request(BP_SETDUTYCYCLE, "%g", 3.0)); },
	        EKORVANE_INVALIDARG},
	    {"duty cycle as an integer",
	        [] { return encode(tarnCodec_DIGITALOUTPUT_PORT, 155, request(BP_SETDUTYCYCLE, "%d", 1)); },
	        EKORVANE_INVALIDARG},
	    {"generic packet over the payload limit",
	        [] {
		        // Only the length is at fault here; the next case takes the other end, an empty
		        // payload that has no room even for the type.
		        const Bytes b(50, 0);
		        return encode(tarnCodec_GENERICTARN, 262, request(BP_SENDPACKET, "%*R", 50, b.data()));
	        },
	        EKORVANE_INVALIDARG},
	    {"generic packet without a type byte",
	        [] { return encode(tarnCodec_GENERICTARN, 262, request(BP_SENDPACKET, "%*R", 0, nullptr)); },
	        EKORVANE_INVALIDARG},
	    {"bitmap array shorter than 10 x 3",
	        [] {
		        // 10 x 3 needs 30 pixels and 29 are claimed, so an encoder trusting the dimensions
		        // would read one past the claimed length.
		        return encodeDisplay(
		            hubPortEncodeWriteBitmap, request(BP_WRITEBITMAP, "%d%d%d%d%*R", 0, 0, 10, 3, 29, kPixels.data()));
	        },
	        EKORVANE_INVALIDARG},
	    {"bitmap array longer than 5 x 5",
	        [] {
		        // The opposite mismatch: 5 x 5 needs 25 and 30 are given. Surplus pixels are
		        // refused too, not dropped.
		        return encodeDisplay(
		            hubPortEncodeWriteBitmap, request(BP_WRITEBITMAP, "%d%d%d%d%*R", 0, 0, 5, 5, 30, kPixels.data()));
	        },
	        EKORVANE_INVALIDARG},
	    {"bitmap at x 300",
	        [] {
		        // The array matches its 10 x 3 size, which leaves the position as the cause. Cut
		        // to a byte, 300 would be 44, a column that exists on this screen.
		        return encodeDisplay(hubPortEncodeWriteBitmap,
		            request(BP_WRITEBITMAP, "%d%d%d%d%*R", 300, 0, 10, 3, 30, kPixels.data()));
	        },
	        EKORVANE_INVALIDARG},
	    {"bitmap of negative width",
	        [] {
		        // The product of -10 and -3 is 30 and agrees with the array, so comparing the
		        // length with the product is not enough: the sign of each side has to be checked.
		        return encodeDisplay(hubPortEncodeWriteBitmap,
		            request(BP_WRITEBITMAP, "%d%d%d%d%*R", 0, 0, -10, -3, 30, kPixels.data()));
	        },
	        EKORVANE_INVALIDARG},
	    {"glyph array for another cell",
	        [] {
		        // The cell set up above has 5 x 8, or 40 pixels, and the array has 30.
		        return encodeDisplay(hubPortEncodeSetCharacterBitmap,
		            request(BP_SETCHARACTERBITMAP, "%d%s%*R", FONT_User1, "\x01", 30, kPixels.data()));
	        },
	        EKORVANE_INVALIDARG},
	    {"an empty firmware image",
	        [] {
		        // Firmware goes through transfer instead of encode, so this case makes and frees
		        // its own packet.
		        BridgePacket *bp = request(BP_SENDFIRMWARE, nullptr);
		        EXPECT_EQ(bridgePacketBase64Encode(bp, "", 0), 0);
		        const HubPortCodecChannel ch = korvane_test::codecChannel(250);
		        // With all callbacks null, an upload that tried to send or report anything would
		        // crash instead of returning a code.
		        const HubPortLink link = {nullptr, nullptr, nullptr, nullptr}; // never used
		        const int res = tarnCodec_FIRMWARE_UPGRADE_STM32F0.transfer(&ch, bp, &link);
		        destroyBridgePacket(&bp);
		        return res;
	        },
	        EKORVANE_INVALIDARG},
	    // From the device: every receive codec checks the length it reads.
	    {"voltage reading without its payload", [] { return decode(tarnCodec_VOLTAGEINPUT_PORT, 156, {0x11}); },
	        EKORVANE_INVALIDPACKET},
	    {"voltage reading one byte short",
	        [] {
		        // A reading is the type and two bytes. One byte missing must be noticed just like
		        // a missing payload, not filled in with zero.
		        return decode(tarnCodec_VOLTAGEINPUT_PORT, 156, {0x11, 0x80});
	        },
	        EKORVANE_INVALIDPACKET},
	    {"ratio reading one byte short",
	        [] {
		        return decode(tarnCodec_VOLTAGERATIOINPUT_PORT, 157, {0x1B, 0x80});
	        },
	        EKORVANE_INVALIDPACKET},
	    {"digital input, no type byte", [] { return decode(tarnCodec_DIGITALINPUT_PORT, 154, {}); },
	        EKORVANE_INVALIDPACKET},
	    {"loader device info one byte short",
	        [] {
		        // Device info is four bytes in all, type included.
		        return decode(tarnCodec_FIRMWARE_UPGRADE_STM32F0, 250, {0x01, 0x03, 0x21});
	        },
	        EKORVANE_INVALIDPACKET},
	    {"generic, nothing at all", [] { return decode(tarnCodec_GENERICTARN, 262, {}); }, EKORVANE_INVALIDPACKET},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.run(), c.result);
	}
}

// A request whose value entry is of another type than the setting takes
// (or missing) is refused before anything is read from it, by every codec
// family: the value is not reinterpreted, and the library does not stop.
TEST(HubPortCodecLimits, AnEntryOfAnotherTypeIsRefused) {
	// The packets are described by format and value instead of by a function, because here only
	// the kind of entry varies. The values themselves are harmless, such as a trigger of 3 or a
	// duty of 1, so the type alone must cause the refusal. Even a signed integer where an unsigned
	// one belongs counts as another type.
	struct Case {
		const char *name;
		const HubPortCodec *codec;
		uint32_t channelUid;
		uint32_t packetType;
		const char *format; // null: no entry at all
		double value;
	} const cases[] = {
	    {"motor duty cycle as an integer", &tarnCodec_QZ642, 176, BP_SETDUTYCYCLE, "%d", 1},
	    {"motor data interval as a double", &tarnCodec_QZ642, 176, BP_SETDATAINTERVAL, "%g", 250},
	    {"motor fan mode as a double", &tarnCodec_QZ642, 176, BP_SETFANMODE, "%g", 1},
	    {"encoder change trigger as a signed integer", &tarnCodec_QZ642, 177, BP_SETCHANGETRIGGER, "%d", 3},
	    {"sensor type without a value", &tarnCodec_QZ642, 178, BP_SETSENSORTYPE, nullptr, 0},
	    {"distance trigger as a signed integer", &tarnCodec_QZ645, 193, BP_SETCHANGETRIGGER, "%d", 10},
	    {"accelerometer trigger as an integer", &tarnCodec_QZ662, 210, BP_SETCHANGETRIGGER, "%d", 1},
	    {"display pixel without its entries", &tarnCodec_QZ658, 205, BP_DRAWPIXEL, "%d", 1},
	    {"display backlight as an integer", &tarnCodec_QZ658, 205, BP_SETBACKLIGHT, "%d", 1},
	    {"LED duty cycle as an integer", &tarnCodec_QZ659, 206, BP_SETDUTYCYCLE, "%d", 1},
	    {"LED state as a double", &tarnCodec_QZ659, 206, BP_SETSTATE, "%g", 1},
	    {"servo position as an integer", &tarnCodec_QZ668, 215, BP_SETTARGETPOSITION, "%d", 1500},
	    {"stepper position as a double", &tarnCodec_QZ674, 227, BP_SETTARGETPOSITION, "%g", 100},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BridgePacket *bp = nullptr;
		// The letter after the percent sign decides how the value is passed. A "%d" entry reads an
		// int, so handing it the double from the table would be undefined behaviour.
		if (c.format == nullptr)
			bp = request(c.packetType, nullptr);
		else if (c.format[1] == 'd')
			bp = request(c.packetType, c.format, static_cast<int>(c.value));
		else
			bp = request(c.packetType, c.format, c.value);
		// The code must be the one for a bad argument: the channel does take this setting, so
		// "unexpected" would be the wrong answer. The packet is freed inside encode.
		EXPECT_EQ(encode(*c.codec, c.channelUid, bp), EKORVANE_INVALIDARG);
	}
}

} // namespace
