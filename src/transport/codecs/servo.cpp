// Codecs of the hub-port servo products: the 16-channel RC servo controller
// QZ668, the servo motors QZ693, QZ694 and QZ695 (one RC servo channel
// each) and the continuous-rotation servo QZ696 (one DC motor channel).
//
// The RC servo class hands over pulse widths in microseconds, velocities in
// microseconds per second and accelerations in microseconds per second
// squared; the controller takes them in nanoseconds and its own 16ths,
// the servo motors in whole units.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "util/packing.h"

namespace {

using namespace korvane::codecs;

// Translates bridge requests into device packets and device reports into change events for five
// servo models. Both directions start alike: encode and decode refuse a channel whose uid is not
// the model's, then pass the work to the controller, the continuous servo or, by default, the
// servo-motor functions. No state is kept here: requests end up in the caller's packets, reports
// in its events, and a refusal comes back as a return code. The tables at the end bind each model
// to the shared pair.
enum class Model { QZ668, QZ693, QZ694, QZ695, QZ696 };

// The gate of both directions: a model added to the enum without a case here falls through to 0,
// so its channels with a nonzero uid would be refused.
uint32_t uidOf(Model model) {
	switch (model) {
	case Model::QZ668:
		return 215;
	case Model::QZ693:
		return 216;
	case Model::QZ694:
		return 217;
	case Model::QZ695:
		return 218;
	case Model::QZ696:
		return 219;
	}
	return 0;
}

// The request's double times `times` over `per` as an unsigned 32-bit
// field; refused when it does not fit.
KorvaneReturnCode sendU32Ratio(HubPortPackets *out, uint8_t type, const BridgePacket *bp, double times, double per) {
	// Left unset on purpose: v is read only once argDouble has answered EKORVANE_OK.
	double v;
	const KorvaneReturnCode res = argDouble(bp, &v);
	return res != EKORVANE_OK ? res : sendU32Of(out, type, v * times / per);
}

KorvaneReturnCode encodeController(const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETTARGETPOSITION:
		// A pulse of 1500 us goes out as 1500 * 1000 / 1 = 1500000 ns.
		return sendU32Ratio(out, 0x58, bp, 1000, 1);
	case BP_SETMINPULSEWIDTH:
		return sendU32Ratio(out, 0x72, bp, 1000, 1);
	case BP_SETMAXPULSEWIDTH:
		return sendU32Ratio(out, 0x73, bp, 1000, 1);
	case BP_SETVELOCITYLIMIT:
		// A limit of 1000 us/s becomes 1000 * 16 / 50 = 320. The acceleration below divides by 50
		// squared instead, so 5000 us/s^2 becomes 32.
		return sendU32Ratio(out, 0x59, bp, 16, 50);
	case BP_SETACCELERATION:
		return sendU32Ratio(out, 0x5A, bp, 16, 2500);
	case BP_SETENGAGED:
		return sendFlag(out, 0x71, bp, 0xFF, 0x00);
	case BP_SETSPEEDRAMPINGSTATE: {
		int32_t v;
		const KorvaneReturnCode res = argInt32(bp, &v);
		if (res != EKORVANE_OK)
			return res;
		// Checked before the cast, which would turn -1 into 4294967295.
		if (v < 0)
			return EKORVANE_INVALIDARG;
		return sendU32(out, 0x77, static_cast<uint32_t>(v));
	}
	case BP_SETVOLTAGE:
		return sendByteEntry(out, 0x76, bp);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode encodeServoMotor(Model model, const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETTARGETPOSITION:
		return sendU32Ratio(out, 0x58, bp, 1, 1);
	case BP_SETVELOCITYLIMIT:
		return sendU32Ratio(out, 0x59, bp, 1, 1);
	case BP_SETACCELERATION:
		return sendU32Ratio(out, 0x5A, bp, 1, 1);
	case BP_SETDUTYCYCLE: // the torque: full torque is 2^10, or 768 from 256 on QZ694
		// Scale 512 on a base of 256: torque 0 gives 256, 0.5 gives 512 and 1 gives 768. The other
		// motors start from 0, so only at 0.5 do both forms agree.
		if (model == Model::QZ694)
			return sendScaledU16(out, 0x78, bp, 512.0, 256.0);
		return sendScaledU16(out, 0x78, bp, 1024.0);
	case BP_SETENGAGED:
		return sendFlag(out, 0x71, bp, 0xFF, 0x00);
	// Sent as a 1 or 0 flag here, whereas the controller takes the same request as a 32-bit
	// number.
	case BP_SETSPEEDRAMPINGSTATE:
		return sendFlag(out, 0x77, bp, 1, 0);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode encodeContinuous(const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		// Full duty, 1.0, is 2097151 (2^21 - 1), one short of the power of two; the acceleration
		// below uses a plain 2^13, so 0.5 becomes 4096.
		return sendScaledI32(out, 0x64, bp, 2097151.0);
	case BP_SETBRAKINGDUTYCYCLE:
		return sendScaledI32(out, 0x65, bp, 2097151.0);
	case BP_SETACCELERATION:
		return sendScaledI32(out, 0x5A, bp, 8192.0);
	case BP_SETCURRENTLIMIT:
		return sendSingle(out, 0x62, bp);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode encode(Model model, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	// Comes before any encoding, so a foreign channel's request adds no packet.
	if (ch->channelUid != uidOf(model))
		return hubPortInvalidChannel();
	switch (model) {
	case Model::QZ668:
		return encodeController(bp, out);
	case Model::QZ696:
		return encodeContinuous(bp, out);
	// QZ693, QZ694 and QZ695 share this path; the model goes along because QZ694 scales its torque
	// differently.
	default:
		return encodeServoMotor(model, bp, out);
	}
}

// ---------------------------------------------------------------------------
// Reports

KorvaneReturnCode decodeController(uint8_t type, ByteReader *r, HubPortEvents *out) {
	switch (type) {
	case 0x70: {
		// The report counts sixteenths of a microsecond: 24000 is 1500 us, and the field tops out
		// at 4095.9375. The value is used only after the reader check below.
		const double us = readU16(r) / 16.0;
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		return hubPortEmit(out, BP_TARGETPOSITIONREACHED, "%g", us);
	}
	case 0x74:
		return emitError(out, EEKORVANE_BADPOWER,
		    "Servo motors are drawing too much power or the power supply is not providing enough voltage or current");
	default:
		return hubPortUnexpectedType();
	}
}

// Type 0x60 reports a position alone; 0x70 has the same layout but also says that the target was
// reached, so it raises two events, the position first.
KorvaneReturnCode decodeServoMotor(uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type != 0x60 && type != 0x70)
		return hubPortUnexpectedType();
	const double us = readU32(r);
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	const KorvaneReturnCode res = hubPortEmit(out, BP_POSITIONCHANGE, "%g", us);
	// A failed position event also ends a 0x70 report, so the reached event is not raised without
	// its position.
	if (res != EKORVANE_OK || type == 0x60)
		return res;
	return hubPortEmit(out, BP_TARGETPOSITIONREACHED, "%g", us);
}

KorvaneReturnCode decodeContinuous(uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type != 0x60)
		return hubPortUnexpectedType();
	const uint16_t flags = readU16(r);
	const uint16_t magnitude = readU16(r);
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	// Sign and size travel apart: magnitude 32768 gives 0.500008, rounded to 0.5, and bit 0x4000
	// in the flags makes it -0.5.
	double duty = round_double(magnitude / 65535.0, 3);
	if ((flags & 0x4000) != 0)
		duty = -duty;
	return hubPortEmit(out, BP_DUTYCYCLECHANGE, "%g", duty);
}

KorvaneReturnCode decode(
    Model model, const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != uidOf(model))
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	// On success r stands at the payload, which is where the decoders below start reading.
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	switch (model) {
	case Model::QZ668:
		return decodeController(type, &r, out);
	case Model::QZ696:
		return decodeContinuous(type, &r, out);
	default:
		return decodeServoMotor(type, &r, out);
	}
}

} // namespace

// extern is needed because a const object at namespace scope is otherwise local to its source file
// in C++.
extern const HubPortCodec tarnCodec_QZ668 = {"QZ668", encodeAs<encode, Model::QZ668>, decodeAs<decode, Model::QZ668>};
extern const HubPortCodec tarnCodec_TARNSERVO_QZ693 = {
    "TARNSERVO_QZ693", encodeAs<encode, Model::QZ693>, decodeAs<decode, Model::QZ693>};
extern const HubPortCodec tarnCodec_TARNSERVO_QZ694 = {
    "TARNSERVO_QZ694", encodeAs<encode, Model::QZ694>, decodeAs<decode, Model::QZ694>};
extern const HubPortCodec tarnCodec_TARNSERVO_QZ695 = {
    "TARNSERVO_QZ695", encodeAs<encode, Model::QZ695>, decodeAs<decode, Model::QZ695>};
extern const HubPortCodec tarnCodec_TARNSERVO_QZ696 = {
    "TARNSERVO_QZ696", encodeAs<encode, Model::QZ696>, decodeAs<decode, Model::QZ696>};
