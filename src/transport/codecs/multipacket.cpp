// The requests of hub-port devices that take several packets, encoded into
// the packets they take (the shell sends them as one transaction): text,
// bitmaps and user-font glyphs on the graphic display, and the
// magnetometer's correction parameters.
//
// Every display field on the bus is one byte; a position or size that does
// not fit one is refused rather than cut to its low bits, and a pixel array
// must hold exactly the pixels its width and height claim.

#include "transport/codecs/multipacket.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "util/packing.h"

namespace {

constexpr uint8_t kTextRun = 0x25;
constexpr uint8_t kBitmapHeader = 0x26;
constexpr uint8_t kBitmapData = 0x27;
constexpr uint8_t kFrameBufferSelect = 0x2B;
constexpr uint8_t kCorrectionParameters = 0x4E;

constexpr size_t kMaxRun = 42;                               // characters of one text run
constexpr size_t kPixelsPerPacket = HUBPORT_MAX_PAYLOAD * 8; // 384

bool fitsByte(int32_t v) { return v >= 0 && v <= 0xFF; }

// The cell of a font (FONT_User1 .. FONT_6x12); false for a value that
// names no font.
bool fontCell(const HubPortCodecChannel *ch, int32_t font, int32_t *w, int32_t *h) {
	if (font < FONT_User1 || font > FONT_6x12)
		return false;
	*w = ch->display.fontWidth[font];
	*h = ch->display.fontHeight[font];
	return true;
}

// The header of a W x H bitmap at (x, y) and its pixels, column by column
// from the row-ordered source, 8 to a byte with the first in bit 7.
KorvaneReturnCode addBitmap(
    HubPortPackets *out, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t *pixels) {
	if (!fitsByte(x) || !fitsByte(y) || width < 1 || height < 1 || !fitsByte(width) || !fitsByte(height))
		return EKORVANE_INVALIDARG;
	const uint8_t header[4] = {
	    static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(width), static_cast<uint8_t>(height)};
	KorvaneReturnCode res = hubPortAddPacket(out, kBitmapHeader, header, sizeof header);
	const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
	uint8_t data[HUBPORT_MAX_PAYLOAD];
	size_t inPacket = 0;
	for (size_t i = 0; i < total && res == EKORVANE_OK; i++) {
		if (inPacket == 0)
			memset(data, 0, sizeof data);
		const size_t px = i / static_cast<size_t>(height);
		const size_t py = i % static_cast<size_t>(height);
		if (pixels[py * static_cast<size_t>(width) + px] != 0)
			data[inPacket / 8] |= static_cast<uint8_t>(0x80u >> (inPacket % 8));
		inPacket++;
		if (inPacket == kPixelsPerPacket || i + 1 == total) {
			res = hubPortAddPacket(out, kBitmapData, data, (inPacket + 7) / 8);
			inPacket = 0;
		}
	}
	return res;
}

KorvaneReturnCode addFrameBuffer(HubPortPackets *out, int32_t frameBuffer) {
	const uint8_t b = static_cast<uint8_t>(frameBuffer);
	return hubPortAddPacket(out, kFrameBufferSelect, &b, 1);
}

} // namespace

extern "C" {

KorvaneReturnCode hubPortEncodeWriteText(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (!hubPortEntryIs(bp, 0, BPE_I32) || !hubPortEntryIs(bp, 1, BPE_I32) || !hubPortEntryIs(bp, 2, BPE_I32) ||
	    !hubPortEntryIs(bp, 3, BPE_STR))
		return EKORVANE_INVALIDARG;
	const int32_t font = getBridgePacketInt32(bp, 0);
	int32_t x = getBridgePacketInt32(bp, 1);
	const int32_t y = getBridgePacketInt32(bp, 2);
	const char *text = getBridgePacketString(bp, 3);
	int32_t w = 0;
	int32_t h = 0;
	if (text == nullptr || !fontCell(ch, font, &w, &h) || w <= 0 || h <= 0)
		return EKORVANE_INVALIDARG;
	if (font == ch->display.frameBuffer)
		return EKORVANE_INVALIDARG;
	if (x < 0 || y < 0)
		return EKORVANE_INVALIDARG;
	const size_t length = strlen(text);
	// Characters that would cross the right edge are dropped whole.
	const int64_t room = static_cast<int64_t>(ch->display.screenWidth) - x;
	const int64_t wanted = static_cast<int64_t>(w) * static_cast<int64_t>(length);
	int64_t count = (room < wanted ? room : wanted) / w;
	if (static_cast<int64_t>(y) + h > ch->display.screenHeight)
		count = 0;
	if (count <= 0)
		return EKORVANE_OK;
	if (!fitsByte(x) || !fitsByte(y) || !fitsByte(w) || !fitsByte(h))
		return EKORVANE_INVALIDARG;

	size_t sent = 0;
	while (sent < static_cast<size_t>(count)) {
		const size_t n = static_cast<size_t>(count) - sent < kMaxRun ? static_cast<size_t>(count) - sent : kMaxRun;
		uint8_t payload[6 + kMaxRun];
		payload[0] = static_cast<uint8_t>(font);
		payload[1] = static_cast<uint8_t>(w);
		payload[2] = static_cast<uint8_t>(h);
		payload[3] = static_cast<uint8_t>(x);
		payload[4] = static_cast<uint8_t>(y);
		payload[5] = static_cast<uint8_t>(n);
		memcpy(payload + 6, text + sent, n);
		const KorvaneReturnCode res = hubPortAddPacket(out, kTextRun, payload, 6 + n);
		if (res != EKORVANE_OK)
			return res;
		sent += n;
		x += static_cast<int32_t>(n) * w;
	}
	return EKORVANE_OK;
}

KorvaneReturnCode hubPortEncodeWriteBitmap(const HubPortCodecChannel *, const BridgePacket *bp, HubPortPackets *out) {
	for (int i = 0; i < 4; i++)
		if (!hubPortEntryIs(bp, i, BPE_I32))
			return EKORVANE_INVALIDARG;
	if (!hubPortEntryIs(bp, 4, BPE_UI8ARRAY))
		return EKORVANE_INVALIDARG;
	const int32_t width = getBridgePacketInt32(bp, 2);
	const int32_t height = getBridgePacketInt32(bp, 3);
	if (width < 1 || height < 1 ||
	    getBridgePacketArrayCnt(bp, 4) != static_cast<int64_t>(width) * static_cast<int64_t>(height))
		return EKORVANE_INVALIDARG;
	return addBitmap(
	    out, getBridgePacketInt32(bp, 0), getBridgePacketInt32(bp, 1), width, height, getBridgePacketUInt8Array(bp, 4));
}

KorvaneReturnCode hubPortEncodeSetCharacterBitmap(
    const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (!hubPortEntryIs(bp, 0, BPE_I32) || !hubPortEntryIs(bp, 1, BPE_STR) || !hubPortEntryIs(bp, 2, BPE_UI8ARRAY))
		return EKORVANE_INVALIDARG;
	const int32_t font = getBridgePacketInt32(bp, 0);
	if (font != FONT_User1 && font != FONT_User2)
		return EKORVANE_INVALIDARG;
	const int32_t frameBuffer = ch->display.frameBuffer;
	const int32_t cells = ch->display.maxCharacters[font];
	const int32_t w = ch->display.fontWidth[font];
	const int32_t h = ch->display.fontHeight[font];
	if (cells <= 0 || w <= 0 || h <= 0)
		return EKORVANE_INVALIDARG;
	const char *character = getBridgePacketString(bp, 1);
	if (character == nullptr || strlen(character) != 1)
		return EKORVANE_INVALIDARG;
	const int index = static_cast<int8_t>(static_cast<uint8_t>(character[0]) - 1);
	if (index < 0 || index >= cells)
		return EKORVANE_INVALIDARG;
	if (getBridgePacketArrayCnt(bp, 2) != static_cast<int64_t>(w) * static_cast<int64_t>(h))
		return EKORVANE_INVALIDARG;
	const int32_t perRow = ch->display.screenWidth / w;
	if (perRow <= 0)
		return EKORVANE_INVALIDARG;

	KorvaneReturnCode res = EKORVANE_OK;
	if (frameBuffer != font)
		res = addFrameBuffer(out, font);
	if (res == EKORVANE_OK)
		res = addBitmap(out, (index % perRow) * w, (index / perRow) * h, w, h, getBridgePacketUInt8Array(bp, 2));
	if (res == EKORVANE_OK && frameBuffer != font)
		res = addFrameBuffer(out, frameBuffer);
	return res;
}

KorvaneReturnCode hubPortEncodeSetCorrectionParameters(
    const HubPortCodecChannel *, const BridgePacket *bp, HubPortPackets *out) {
	constexpr int kValues = 13;
	constexpr int kFirst = 7; // field, offsets x y z, gains x y z
	for (int i = 0; i < kValues; i++)
		if (!hubPortEntryIs(bp, i, BPE_DBL))
			return EKORVANE_INVALIDARG;
	uint8_t first[kFirst * 4];
	uint8_t second[(kValues - kFirst) * 4];
	for (int i = 0; i < kValues; i++) {
		const float v = static_cast<float>(getBridgePacketDouble(bp, i));
		packfloat(i < kFirst ? first + 4 * i : second + 4 * (i - kFirst), v);
	}
	const KorvaneReturnCode res = hubPortAddPacket(out, kCorrectionParameters, first, sizeof first);
	return res != EKORVANE_OK ? res : hubPortAddPacket(out, kCorrectionParameters, second, sizeof second);
}

} // extern "C"
