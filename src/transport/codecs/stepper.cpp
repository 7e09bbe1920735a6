// Codecs of the hub-port bipolar stepper controllers QZ674 and QZ675: the
// stepper class's motion settings as fixed point, and the controller's
// state packet as position, velocity and stopped events. The two are the
// same but for their channel definition and QZ675's over-current report.
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "util/packing.h"

namespace {

using namespace korvane::codecs;

enum class Model { QZ674, QZ675 };

uint32_t uidOf(Model model) { return model == Model::QZ674 ? 227 : 228; }

KorvaneReturnCode encode(Model model, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != uidOf(model))
		return hubPortInvalidChannel();
	switch (bp->packetType) {
	case BP_SETACCELERATION: // steps/s^2, 7 fractional bits
		return sendScaledI32(out, 0x5A, bp, 128.0);
	case BP_SETCONTROLMODE:
		return sendByteEntry(out, 0x77, bp);
	case BP_SETCURRENTLIMIT: // amperes, 8 fractional bits in 16
		return sendScaledU16(out, 0x7F, bp, 256.0);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETENGAGED:
		return sendFlag(out, 0x78, bp, 0xFF, 0x00);
	case BP_SETHOLDINGCURRENTLIMIT:
		return sendScaledU16(out, 0x7A, bp, 256.0);
	case BP_SETTARGETPOSITION:
		return sendI64Entry(out, 0x58, bp);
	case BP_SETVELOCITYLIMIT: // whole steps per second
		return sendScaledI32(out, 0x59, bp, 1.0);
	default:
		return hubPortUnexpectedType();
	}
}

// The state packet: position, velocity and the controller's stop
// indication. The motor has stopped when the controller says so while the
// class still holds it moving (the class sets moving when it accepts a
// move); a stopped motor that the class already holds stopped, or one whose
// state the class does not know yet, raises no stopped event.
KorvaneReturnCode decodeState(const HubPortCodecChannel *ch, ByteReader *r, HubPortEvents *out) {
	const int64_t position = readI64(r);
	const double velocity = read32xS(r, 8);
	const bool stopIndicated = readU8(r) != 0;
	if (!byteReaderOk(r))
		return hubPortShortPacket(0x7B);
	KorvaneReturnCode res = hubPortEmit(out, BP_POSITIONCHANGE, "%l", position);
	if (res != EKORVANE_OK)
		return res;
	res = hubPortEmit(out, BP_VELOCITYCHANGE, "%g", velocity);
	if (res != EKORVANE_OK)
		return res;
	if (stopIndicated && ch->last.isMoving == 1)
		return hubPortEmit(out, BP_STOPPED, nullptr);
	return res;
}

KorvaneReturnCode decode(
    Model model, const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != uidOf(model))
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	switch (type) {
	case 0x7B:
		return decodeState(ch, &r, out);
	case 0x5D:
		return emitError(out, EEKORVANE_FAILSAFE, "Failsafe procedure initiated.");
	case 0x76:
		if (model == Model::QZ675)
			return emitError(out, EEKORVANE_BADPOWER, "Over current error detected. Device has been reset.");
		return hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

} // namespace

extern const HubPortCodec tarnCodec_QZ674 = {"QZ674", encodeAs<encode, Model::QZ674>, decodeAs<decode, Model::QZ674>};
extern const HubPortCodec tarnCodec_QZ675 = {"QZ675", encodeAs<encode, Model::QZ675>, decodeAs<decode, Model::QZ675>};
