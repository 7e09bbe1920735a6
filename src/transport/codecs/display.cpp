// Codec of the hub-port graphic display QZ658: one packet per drawing or
// setup request; text, bitmaps and user-font glyphs take several packets
// and go to the multi-packet senders. The display reports nothing.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "transport/codecs/multipacket.h"

namespace {

using namespace korvane::codecs;

constexpr uint32_t kLCDUid = 205;

// Integer entries first..first+count-1 as one byte each, then `flags`
// entries as 0xFF (not 0) or 0x00. A coordinate or number outside a byte
// is refused: its low 8 bits would draw somewhere else.
KorvaneReturnCode sendBytes(HubPortPackets *out, uint8_t type, const BridgePacket *bp, int count, int flags = 0) {
	uint8_t payload[16];
	for (int i = 0; i < count + flags; i++)
		if (!hubPortEntryIs(bp, i, BPE_I32))
			return EKORVANE_INVALIDARG;
	for (int i = 0; i < count; i++)
		if (!toByte(getBridgePacketInt32(bp, i), &payload[i]))
			return EKORVANE_INVALIDARG;
	for (int i = count; i < count + flags; i++)
		payload[i] = getBridgePacketInt32(bp, i) != 0 ? 0xFF : 0x00;
	return hubPortAddPacket(out, type, payload, static_cast<size_t>(count + flags));
}

// Backlight and contrast, 0 to 1: 255 from 1.0 on, else trunc(v x 256).
KorvaneReturnCode sendLevel(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	double v;
	const KorvaneReturnCode res = argDouble(bp, &v);
	if (res != EKORVANE_OK)
		return res;
	return v >= 1.0 ? sendU8(out, type, 0xFF) : sendU8Of(out, type, v, 256.0);
}

KorvaneReturnCode encodeQZ658(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kLCDUid)
		return hubPortInvalidChannel();
	switch (bp->packetType) {
	case BP_CLEAR:
		return sendEmpty(out, 0x29);
	case BP_FLUSH:
		return sendEmpty(out, 0x28);
	case BP_INITIALIZE:
		return sendEmpty(out, 0x2F);
	case BP_DRAWPIXEL:
		return sendBytes(out, 0x22, bp, 3);
	case BP_DRAWLINE:
		return sendBytes(out, 0x23, bp, 4);
	case BP_DRAWRECT:
		return sendBytes(out, 0x24, bp, 4, 2);
	case BP_COPY:
		return sendBytes(out, 0x2D, bp, 8, 1);
	case BP_SAVEFRAMEBUFFER: {
		int32_t buffer;
		const KorvaneReturnCode res = argInt32(bp, &buffer);
		if (res != EKORVANE_OK)
			return res;
		if (buffer < 0 || buffer > 2)
			return EKORVANE_INVALIDARG;
		return sendU8(out, 0x2C, static_cast<uint8_t>(buffer));
	}
	case BP_SETFRAMEBUFFER:
		return sendByteEntry(out, 0x2B, bp);
	case BP_SETBACKLIGHT:
		return sendLevel(out, 0x20, bp);
	case BP_SETCONTRAST:
		return sendLevel(out, 0x21, bp);
	case BP_SETSLEEP:
		return sendFlag(out, 0x2A, bp, 0xFF, 0x00);
	case BP_WRITETEXT:
		return hubPortEncodeWriteText(ch, bp, out);
	case BP_WRITEBITMAP:
		return hubPortEncodeWriteBitmap(ch, bp, out);
	case BP_SETCHARACTERBITMAP:
		return hubPortEncodeSetCharacterBitmap(ch, bp, out);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeQZ658(const HubPortCodecChannel *, const uint8_t *, size_t, HubPortEvents *) {
	return hubPortNoPackets();
}

} // namespace

extern const HubPortCodec tarnCodec_QZ658 = {"QZ658", encodeQZ658, decodeQZ658};
