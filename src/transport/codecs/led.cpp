// Codecs of the hub-port LED driver QZ659, the relay board QZ669 and the
// isolated digital-output boards QZ670 and QZ671. Each channel's level is
// one packet type, 0x0A, for both the on/off state and the duty cycle; the
// LED driver also takes a current limit and a forward voltage. None of
// these boards reports anything.
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"

namespace {

using namespace korvane::codecs;

enum class Model { QZ659, QZ669, QZ670, QZ671 };

uint32_t uidOf(Model model) {
	switch (model) {
	case Model::QZ659:
		return 206;
	case Model::QZ669:
		return 220;
	case Model::QZ670:
		return 221;
	case Model::QZ671:
		return 222;
	}
	return 0;
}

// The forward voltages the LED driver offers (LEDForwardVoltage values).
bool offeredForwardVoltage(int32_t v) { return v == 3 || v == 5 || v == 6 || v == 8; }

KorvaneReturnCode encode(Model model, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != uidOf(model))
		return invalidChannel();
	// QZ671 takes a byte of 255ths, the others 16 bits of 32768ths.
	const bool byteLevel = model == Model::QZ671;
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		if (byteLevel) {
			uint32_t v;
			if (!toUnsigned(getBridgePacketDouble(bp, 0), 255.0, 0.0, 8, &v))
				return EKORVANE_INVALIDARG;
			return sendU8(out, 0x0A, static_cast<uint8_t>(v));
		}
		return sendScaledU16(out, 0x0A, bp, 32768.0);
	case BP_SETSTATE:
		if (byteLevel)
			return sendFlag(out, 0x0A, bp, 0xFF, 0x00);
		return sendU16(out, 0x0A, getBridgePacketInt32(bp, 0) != 0 ? 0x8000 : 0x0000);
	case BP_SETLEDCURRENTLIMIT:
		return model == Model::QZ659 ? sendScaledI32(out, 0x0B, bp, 65536.0) : unexpectedType();
	case BP_SETLEDFORWARDVOLTAGE: {
		if (model != Model::QZ659)
			return unexpectedType();
		const int32_t v = getBridgePacketInt32(bp, 0);
		if (!offeredForwardVoltage(v))
			return EKORVANE_INVALIDARG;
		return sendU8(out, 0x0C, static_cast<uint8_t>(v));
	}
	default:
		return unexpectedType();
	}
}

KorvaneReturnCode decodeNothing(const HubPortCodecChannel *, const uint8_t *, size_t, HubPortEvents *) {
	return unexpectedPacket();
}

template <Model M>
KorvaneReturnCode encodeAs(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	return encode(M, ch, bp, out);
}

} // namespace

extern const HubPortCodec tarnCodec_QZ659 = {"QZ659", encodeAs<Model::QZ659>, decodeNothing};
extern const HubPortCodec tarnCodec_QZ669 = {"QZ669", encodeAs<Model::QZ669>, decodeNothing};
extern const HubPortCodec tarnCodec_QZ670 = {"QZ670", encodeAs<Model::QZ670>, decodeNothing};
extern const HubPortCodec tarnCodec_QZ671 = {"QZ671", encodeAs<Model::QZ671>, decodeNothing};
