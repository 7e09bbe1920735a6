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
		return hubPortInvalidChannel();
	// QZ671 takes a byte of 255ths, the others 16 bits of 32768ths.
	const bool byteLevel = model == Model::QZ671;
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		if (byteLevel) {
			double duty;
			const KorvaneReturnCode res = argDouble(bp, &duty);
			return res != EKORVANE_OK ? res : sendU8Of(out, 0x0A, duty, 255.0);
		}
		return sendDutyLevel(out, 0x0A, bp);
	case BP_SETSTATE:
		if (byteLevel)
			return sendFlag(out, 0x0A, bp, 0xFF, 0x00);
		return sendStateLevel(out, 0x0A, bp);
	case BP_SETLEDCURRENTLIMIT:
		return model == Model::QZ659 ? sendScaledI32(out, 0x0B, bp, 65536.0) : hubPortUnexpectedType();
	case BP_SETLEDFORWARDVOLTAGE: {
		if (model != Model::QZ659)
			return hubPortUnexpectedType();
		int32_t v;
		const KorvaneReturnCode res = argInt32(bp, &v);
		if (res != EKORVANE_OK)
			return res;
		if (!offeredForwardVoltage(v))
			return EKORVANE_INVALIDARG;
		return sendU8(out, 0x0C, static_cast<uint8_t>(v));
	}
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeNothing(const HubPortCodecChannel *, const uint8_t *, size_t, HubPortEvents *) {
	return hubPortNoPackets();
}

} // namespace

extern const HubPortCodec tarnCodec_QZ659 = {"QZ659", encodeAs<encode, Model::QZ659>, decodeNothing};
extern const HubPortCodec tarnCodec_QZ669 = {"QZ669", encodeAs<encode, Model::QZ669>, decodeNothing};
extern const HubPortCodec tarnCodec_QZ670 = {"QZ670", encodeAs<encode, Model::QZ670>, decodeNothing};
extern const HubPortCodec tarnCodec_QZ671 = {"QZ671", encodeAs<encode, Model::QZ671>, decodeNothing};
