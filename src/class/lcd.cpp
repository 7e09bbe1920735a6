// The LCD class: its seven hooks around the generated statics, the user
// fonts' cell sizes kept on the host, the geometry that follows a screen
// size, the bitmap checks, and the font, character and bitmap operations
// that the graphic display's codec and the application use.  Cached values
// are read and written with relaxed accesses (the codec reads them on the
// device's thread).

#include "class/lcd.gen.inc"

#include "core/devices.h"
#include "device/textlcd.h"

namespace {

const KorvaneClassDef *const kDef = &KorvaneLCD_def;

bool isTextDisplay(uint32_t uid) { return uid == 143 || (uid >= 148 && uid <= 151); }

constexpr uint32_t kGraphicDisplay = 205;

// The most characters a layout reports.
constexpr int kMaxCharacters = 255;

// The cell size of a font: the built-in fonts' fixed sizes, the user fonts'
// sizes as set (0 x 0 until then); false for a value that names no font.
bool fontCell(KorvaneChannel *ch, int32_t font, int *width, int *height) {
	switch (font) {
	case FONT_User1:
	case FONT_User2:
		*width = kcGetUInt8(ch, kDef, kF_fontWidth, static_cast<uint16_t>(font));
		*height = kcGetUInt8(ch, kDef, kF_fontHeight, static_cast<uint16_t>(font));
		return true;
	case FONT_6x10:
		*width = 6;
		*height = 10;
		return true;
	case FONT_5x8:
		*width = 5;
		*height = 8;
		return true;
	case FONT_6x12:
		*width = 6;
		*height = 12;
		return true;
	default:
		return false;
	}
}

// A user font's cell size, kept on the host for the codec: the font must be
// a user font and the cell lie within the display (both bounds allowed).
// Neither the device nor the property-change handler sees it here; a
// network channel's accepted packet travels on to the server.
KorvaneReturnCode onSetFontSize(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%d,%d,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t font = getBridgePacketInt32(bp, 0);
	const int32_t width = getBridgePacketInt32(bp, 1);
	const int32_t height = getBridgePacketInt32(bp, 2);
	if (font != FONT_User1 && font != FONT_User2)
		return EKORVANE_INVALIDARG;
	if (height < 0 || height > kcGetInt32(ch, kDef, kF_height))
		return EKORVANE_INVALIDARG;
	if (width < 0 || width > kcGetInt32(ch, kDef, kF_width))
		return EKORVANE_INVALIDARG;
	// A cell within the display fits a byte (the widest display is 128).
	if (width > 0xFF || height > 0xFF)
		return EKORVANE_INVALIDARG;
	kcSetUInt8(ch, kDef, kF_fontWidth, static_cast<uint16_t>(font), static_cast<uint8_t>(width));
	kcSetUInt8(ch, kDef, kF_fontHeight, static_cast<uint16_t>(font), static_cast<uint8_t>(height));
	return EKORVANE_OK;
}

// A screen size accepted by the generated step sets the geometry after it.
KorvaneReturnCode onSetScreenSize(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _bridgeInput(ch, bp);
	if (res != EKORVANE_OK)
		return res;
	int columns = 0;
	int rows = 0;
	const auto size = static_cast<Korvane_LCDScreenSize>(getBridgePacketInt32(bp, 0));
	if (KorvaneTextLCDDevice_setWidthHeightFromScreenSize(size, &columns, &rows)) {
		kcSetInt32(ch, kDef, kF_width, columns);
		kcSetInt32(ch, kDef, kF_height, rows);
	}
	return EKORVANE_OK;
}

// A bitmap must start on the display and fit its size; its bytes must be
// exactly one per pixel, so that a bitmap from a peer never makes the codec
// read past its array.
KorvaneReturnCode onWriteBitmap(KorvaneChannel *ch, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%d,%d,%d,%d,%*R") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t x = getBridgePacketInt32(bp, 0);
	const int32_t y = getBridgePacketInt32(bp, 1);
	const int32_t xSize = getBridgePacketInt32(bp, 2);
	const int32_t ySize = getBridgePacketInt32(bp, 3);
	const int32_t width = kcGetInt32(ch, kDef, kF_width);
	const int32_t height = kcGetInt32(ch, kDef, kF_height);
	if (x < 0 || static_cast<int64_t>(x) > static_cast<int64_t>(width) - 1)
		return EKORVANE_INVALIDARG;
	if (y < 0 || static_cast<int64_t>(y) > static_cast<int64_t>(height) - 1)
		return EKORVANE_INVALIDARG;
	if (xSize < 1 || xSize > width)
		return EKORVANE_INVALIDARG;
	if (ySize < 1 || ySize > height)
		return EKORVANE_INVALIDARG;
	if (getBridgePacketArrayCnt(bp, 4) != static_cast<int64_t>(xSize) * ySize)
		return EKORVANE_INVALIDARG;
	return deviceBridgeInput(ch, bp, 0);
}

// A character bitmap holds one byte per pixel of its font's cell, as this
// channel knows the cell, so that one from a peer never makes the codec
// read past its array.
KorvaneReturnCode onSetCharacterBitmap(KorvaneChannel *ch, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%d,%s,%*R") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	int w = 0;
	int h = 0;
	if (!fontCell(ch, getBridgePacketInt32(bp, 0), &w, &h) || w <= 0 || h <= 0)
		return EKORVANE_INVALIDARG;
	if (getBridgePacketString(bp, 1) == nullptr || getBridgePacketArrayCnt(bp, 2) != w * h)
		return EKORVANE_INVALIDARG;
	return deviceBridgeInput(ch, bp, 0);
}

KorvaneReturnCode KorvaneLCD_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_SETFONTSIZE:
		return onSetFontSize(ch, bp);
	case BP_SETSCREENSIZE:
		return onSetScreenSize(ch, bp);
	case BP_WRITEBITMAP:
		return onWriteBitmap(ch, bp);
	case BP_SETCHARACTERBITMAP:
		return onSetCharacterBitmap(ch, bp);
	default:
		return _bridgeInput(ch, bp);
	}
}

// The checks and send of both character bitmap forms, unlogged: a null
// handle 8, another class 50, not attached 52, a null character or bitmap
// 8, a value that names no font or a font without a cell 21; then the
// packet with the cell's bytes.
KorvaneReturnCode sendCharacterBitmap(KorvaneChannel *ch, Korvane_LCDFont font, const char *character,
    const uint8_t *bitmap, Korvane_AsyncCallback cb, void *ctx) {
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	if (character == nullptr || bitmap == nullptr)
		return EKORVANE_FAULT;
	int w = 0;
	int h = 0;
	if (!fontCell(ch, font, &w, &h) || w <= 0 || h <= 0)
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETCHARACTERBITMAP, cb, ctx, "%d%s%*R",
	    static_cast<int>(font), character, kcByteCount(static_cast<size_t>(w) * static_cast<size_t>(h)), bitmap));
}

// The checks and send of both bitmap forms, unlogged: a null handle 8,
// another class 50, not attached 52, a null bitmap 8; then the packet with
// xSize x ySize bytes, which the packet builder refuses with 21 beyond what
// a packet carries (a negative size carries nothing either).
KorvaneReturnCode sendBitmap(KorvaneChannel *ch, int x, int y, int xSize, int ySize, const uint8_t *bitmap,
    Korvane_AsyncCallback cb, void *ctx) {
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	if (bitmap == nullptr)
		return EKORVANE_FAULT;
	const int count = xSize < 0 || ySize < 0
	                      ? -1
	                      : kcByteCount(static_cast<size_t>(xSize) * static_cast<size_t>(static_cast<unsigned>(ySize)));
	return static_cast<KorvaneReturnCode>(
	    bridgeSendToDevice(ch, BP_WRITEBITMAP, cb, ctx, "%d%d%d%d%*R", x, y, xSize, ySize, count, bitmap));
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneLCD_getFontSize(KorvaneLCDHandle ch, Korvane_LCDFont font, int *width, int *height) {
	if (ch == nullptr || width == nullptr || height == nullptr)
		return EKORVANE_FAULT;
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	int w = 0;
	int h = 0;
	if (!fontCell(ch, font, &w, &h))
		return EKORVANE_INVALIDARG;
	*width = w;
	*height = h;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneLCD_getMaxCharacters(KorvaneLCDHandle ch, Korvane_LCDFont font, int *maxCharacters) {
	if (ch == nullptr || maxCharacters == nullptr)
		return EKORVANE_FAULT;
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	const uint32_t uid = kcUid(ch);
	if (isTextDisplay(uid)) {
		*maxCharacters = kMaxCharacters;
		return EKORVANE_OK;
	}
	if (uid != kGraphicDisplay)
		return EKORVANE_UNEXPECTED;
	int w = 0;
	int h = 0;
	const KorvaneReturnCode cell = KorvaneLCD_getFontSize(ch, font, &w, &h);
	if (cell != EKORVANE_OK)
		return cell;
	if (w <= 0 || h <= 0)
		return EKORVANE_INVALIDARG;
	const int64_t n = static_cast<int64_t>(kcGetInt32(ch, kDef, kF_width) / w) * (kcGetInt32(ch, kDef, kF_height) / h);
	*maxCharacters = n > kMaxCharacters ? kMaxCharacters : static_cast<int>(n);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneLCD_setCharacterBitmap(
    KorvaneLCDHandle ch, Korvane_LCDFont font, const char *character, const uint8_t *bitmap) {
	return sendCharacterBitmap(ch, font, character, bitmap, nullptr, nullptr);
}

void KorvaneLCD_setCharacterBitmap_async(KorvaneLCDHandle ch, Korvane_LCDFont font, const char *character,
    const uint8_t *bitmap, Korvane_AsyncCallback fptr, void *ctx) {
	const KorvaneReturnCode res = sendCharacterBitmap(ch, font, character, bitmap, fptr, ctx);
	if (res != EKORVANE_OK && fptr != nullptr)
		fptr(ch != nullptr ? &ch->header : nullptr, ctx, res);
}

KorvaneReturnCode KorvaneLCD_writeBitmap(
    KorvaneLCDHandle ch, int xPosition, int yPosition, int xSize, int ySize, const uint8_t *bitmap) {
	return sendBitmap(ch, xPosition, yPosition, xSize, ySize, bitmap, nullptr, nullptr);
}

void KorvaneLCD_writeBitmap_async(KorvaneLCDHandle ch, int xPosition, int yPosition, int xSize, int ySize,
    const uint8_t *bitmap, Korvane_AsyncCallback fptr, void *ctx) {
	const KorvaneReturnCode res = sendBitmap(ch, xPosition, yPosition, xSize, ySize, bitmap, fptr, ctx);
	if (res != EKORVANE_OK && fptr != nullptr)
		fptr(ch != nullptr ? &ch->header : nullptr, ctx, res);
}

} // extern "C"
