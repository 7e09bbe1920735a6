// Codecs of the hub-port distance sensors (infrared QZ645, sonar QZ646),
// the encoder input QZ647, the rotary dial with button QZ651, the touch pads
// QZ648 and QZ649 (keys and a scroll wheel) and the thumbstick QZ650 (two
// axes and a button).
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "transport/codecs/encoder.h"
#include "util/packing.h"

namespace {

using namespace korvane::codecs;

enum class Model { QZ645, QZ646, QZ647, QZ651, QZ648, QZ649, QZ650 };

enum class Kind { None, Distance, Encoder, Button, TouchKey, TouchWheel, Axis };

Kind kindOf(Model model, uint32_t uid) {
	switch (model) {
	case Model::QZ645:
		return uid == 193 ? Kind::Distance : Kind::None;
	case Model::QZ646:
		return uid == 194 ? Kind::Distance : Kind::None;
	case Model::QZ647:
		return uid == 195 ? Kind::Encoder : Kind::None;
	case Model::QZ651:
		return uid == 196 ? Kind::Encoder : uid == 197 ? Kind::Button : Kind::None;
	case Model::QZ648:
		return uid == 198 ? Kind::TouchKey : Kind::None;
	case Model::QZ649:
		return uid == 199 ? Kind::TouchKey : uid == 200 ? Kind::TouchWheel : Kind::None;
	case Model::QZ650:
		return uid == 201 ? Kind::Axis : uid == 202 ? Kind::Button : Kind::None;
	}
	return Kind::None;
}

// The distance sensors' change trigger: a byte on the infrared sensor, 16
// bits on the sonar; a trigger the field cannot hold is refused.
KorvaneReturnCode sendDistanceTrigger(Model model, const BridgePacket *bp, HubPortPackets *out) {
	uint32_t mm;
	const KorvaneReturnCode res = argUInt32(bp, &mm);
	if (res != EKORVANE_OK)
		return res;
	if (model == Model::QZ645)
		return mm <= 0xFFu ? sendU8(out, 0x95, static_cast<uint8_t>(mm)) : EKORVANE_INVALIDARG;
	return mm <= 0xFFFFu ? sendU16(out, 0x95, static_cast<uint16_t>(mm)) : EKORVANE_INVALIDARG;
}

// Sensitivity s (0 to 1) to the pad's threshold byte: trunc((1 - s) * span)
// plus the offset; a higher sensitivity gives a smaller byte.
KorvaneReturnCode sendSensitivity(const BridgePacket *bp, double span, double offset, HubPortPackets *out) {
	double s;
	const KorvaneReturnCode res = argDouble(bp, &s);
	// trunc((1 - s) * span) + offset: the offset is whole, so adding it
	// before truncating changes nothing for the values that fit.
	return res != EKORVANE_OK ? res : sendU8Of(out, 0x36, trunc((1 - s) * span) + offset);
}

KorvaneReturnCode encode(Model model, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	const Kind kind = kindOf(model, ch->channelUid);
	if (kind == Kind::None || kind == Kind::Button)
		return hubPortInvalidChannel(); // the buttons take no setting
	if (bp->packetType == BP_SETDATAINTERVAL)
		return hubPortAddDataInterval(out, bp);
	switch (kind) {
	case Kind::Distance:
		if (bp->packetType == BP_SETCHANGETRIGGER)
			return sendDistanceTrigger(model, bp, out);
		if (bp->packetType == BP_SETSONARQUIETMODE && model == Model::QZ646)
			return sendFlag(out, 0x99, bp, 1, 0);
		return hubPortUnexpectedType();
	case Kind::Encoder:
		return encodeEncoder(bp, out);
	case Kind::TouchKey:
	case Kind::TouchWheel:
		if (model == Model::QZ648) {
			if (bp->packetType == BP_SETCHANGETRIGGER)
				return EKORVANE_OK; // the pad reports every touch
			if (bp->packetType == BP_SETSENSITIVITY)
				return sendSensitivity(bp, 80, 20, out);
			return hubPortUnexpectedType();
		}
		if (bp->packetType == BP_SETCHANGETRIGGER)
			return sendScaledU16(out, 0x37, bp, 32768.0);
		if (bp->packetType == BP_SETSENSITIVITY)
			return kind == Kind::TouchWheel ? sendSensitivity(bp, 32, 1, out) : sendSensitivity(bp, 64, 1, out);
		return hubPortUnexpectedType();
	case Kind::Axis:
		return bp->packetType == BP_SETCHANGETRIGGER ? sendScaledU16(out, 0x1A, bp, 16384.0) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// Reports

constexpr int kEchoSlots = 8;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// The sonar's reflections: n distances, then n amplitudes. The count is the
// device's word: a packet that does not hold 2 x n values is refused
// before anything is read from it. Of more than 8 reflections the first 8
// of each list are kept.
KorvaneReturnCode decodeSonar(ByteReader *r, HubPortEvents *out) {
	const uint8_t n = readU8(r);
	if (!byteReaderOk(r) || byteReaderRemaining(r) < 4u * n)
		return hubPortShortPacket(0x98);
	uint32_t distances[kEchoSlots], amplitudes[kEchoSlots];
	for (int i = 0; i < kEchoSlots; i++)
		distances[i] = amplitudes[i] = kUnknown;
	for (int i = 0; i < n; i++) {
		const uint16_t d = readU16(r);
		if (i < kEchoSlots)
			distances[i] = d;
	}
	for (int i = 0; i < n; i++) {
		const uint16_t a = readU16(r);
		if (i < kEchoSlots)
			amplitudes[i] = a == 0x7FFF ? kUnknown : a;
	}
	if (!byteReaderOk(r))
		return hubPortShortPacket(0x98);
	const KorvaneReturnCode res =
	    hubPortEmit(out, BP_SONARUPDATE, "%*U%*U%u", kEchoSlots, distances, kEchoSlots, amplitudes, unsigned{n});
	if (res != EKORVANE_OK || n == 0)
		return res;
	return hubPortEmit(out, BP_DISTANCECHANGE, "%u", distances[0]);
}

KorvaneReturnCode decodeDistance(Model model, uint8_t type, ByteReader *r, HubPortEvents *out) {
	switch (type) {
	case 0x96: {
		const uint32_t mm = model == Model::QZ645 ? readU8(r) : readU32(r);
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		return hubPortEmit(out, BP_DISTANCECHANGE, "%u", mm);
	}
	case 0x97:
		return emitSaturation(out);
	case 0x98:
		if (model == Model::QZ646)
			return decodeSonar(r, out);
		return hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeButton(Model model, uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type != 0x08)
		return hubPortUnexpectedType();
	const uint8_t b = readU8(r);
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	const int state = model == Model::QZ651 ? (b & 1) : (b != 0 ? 1 : 0);
	return hubPortEmit(out, BP_STATECHANGE, "%d", state);
}

KorvaneReturnCode decodeTouch(Kind kind, uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type != 0x35)
		return hubPortUnexpectedType();
	const bool touched = readU8(r) != 0;
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	if (!touched)
		return hubPortEmit(out, BP_TOUCHINPUTEND, nullptr);
	double value = 1.0;
	if (kind == Kind::TouchWheel) {
		value = readU16(r) / 65536.0;
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
	}
	return hubPortEmit(out, BP_TOUCHINPUTVALUECHANGE, "%g", value);
}

KorvaneReturnCode decodeAxis(uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type != 0x1B)
		return hubPortUnexpectedType();
	const double ratio = read16xS(r, 14);
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	return hubPortEmit(out, BP_VOLTAGERATIOCHANGE, "%g", round_double(ratio, 4));
}

KorvaneReturnCode decode(
    Model model, const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	const Kind kind = kindOf(model, ch->channelUid);
	if (kind == Kind::None)
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	switch (kind) {
	case Kind::Distance:
		return decodeDistance(model, type, &r, out);
	case Kind::Encoder:
		return decodeEncoder(type, &r, out, 125, 2); // ticks of 1/16 microsecond
	case Kind::Button:
		return decodeButton(model, type, &r, out);
	case Kind::TouchKey:
	case Kind::TouchWheel:
		return decodeTouch(kind, type, &r, out);
	case Kind::Axis:
		return decodeAxis(type, &r, out);
	case Kind::None:
		break;
	}
	return hubPortInvalidChannel();
}

} // namespace

extern const HubPortCodec tarnCodec_QZ645 = {"QZ645", encodeAs<encode, Model::QZ645>, decodeAs<decode, Model::QZ645>};
extern const HubPortCodec tarnCodec_QZ646 = {"QZ646", encodeAs<encode, Model::QZ646>, decodeAs<decode, Model::QZ646>};
extern const HubPortCodec tarnCodec_QZ647 = {"QZ647", encodeAs<encode, Model::QZ647>, decodeAs<decode, Model::QZ647>};
extern const HubPortCodec tarnCodec_QZ651 = {"QZ651", encodeAs<encode, Model::QZ651>, decodeAs<decode, Model::QZ651>};
extern const HubPortCodec tarnCodec_QZ648 = {"QZ648", encodeAs<encode, Model::QZ648>, decodeAs<decode, Model::QZ648>};
extern const HubPortCodec tarnCodec_QZ649 = {"QZ649", encodeAs<encode, Model::QZ649>, decodeAs<decode, Model::QZ649>};
extern const HubPortCodec tarnCodec_QZ650 = {"QZ650", encodeAs<encode, Model::QZ650>, decodeAs<decode, Model::QZ650>};
