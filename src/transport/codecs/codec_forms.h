// The number forms, request readers and answers that every hub-port codec
// shares (header only, internal). The refusals of the codec conventions and
// the data-interval packet are codec.h's.
//
// A setting goes to a device as a fixed-point or integer field: the double
// times its scale, truncated toward zero. A value whose field cannot hold
// it (NaN, or outside the field's range after truncation) is refused with
// EKORVANE_INVALIDARG and nothing is sent, instead of losing its high bits
// on the wire. A request whose entry 0 is missing or of another type than
// the setting takes is refused the same way, not read as something else.
#ifndef KORVANE_TRANSPORT_CODECS_CODEC_FORMS_H
#define KORVANE_TRANSPORT_CODECS_CODEC_FORMS_H

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "util/packing.h"

namespace korvane::codecs {

// ---------------------------------------------------------------------------
// The codec row of one model of a family whose encode and decode take the
// model as their first argument:
//   extern const HubPortCodec tarnCodec_X = {"X", encodeAs<encode, Model::X>, decodeAs<decode, Model::X>};

template <auto Encode, auto M>
KorvaneReturnCode encodeAs(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	return Encode(M, ch, bp, out);
}

template <auto Decode, auto M>
KorvaneReturnCode decodeAs(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return Decode(M, ch, data, length, out);
}

// Which of a model's channels a channel-definition uid is: one row per
// channel definition; `none` for a uid that is not the model's.
template <typename Kind>
struct ChannelOf {
	uint32_t uid;
	Kind kind;
};

template <typename Kind, size_t N>
Kind channelKind(const ChannelOf<Kind> (&channels)[N], uint32_t uid, Kind none) {
	for (const ChannelOf<Kind> &c : channels)
		if (c.uid == uid)
			return c.kind;
	return none;
}

// Starts reading a device packet: its type byte into *type, the payload
// left in *r. False for a packet without even a type byte.
inline bool readPacketType(const uint8_t *data, size_t length, ByteReader *r, uint8_t *type) {
	*r = byteReader(data, length);
	*type = readU8(r);
	return byteReaderOk(r) != 0;
}

// ---------------------------------------------------------------------------
// A request's value (entry 0), checked for its type

inline KorvaneReturnCode argDouble(const BridgePacket *bp, double *out) {
	if (!hubPortEntryIs(bp, 0, BPE_DBL))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketDouble(bp, 0);
	return EKORVANE_OK;
}

inline KorvaneReturnCode argInt32(const BridgePacket *bp, int32_t *out) {
	if (!hubPortEntryIs(bp, 0, BPE_I32))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketInt32(bp, 0);
	return EKORVANE_OK;
}

inline KorvaneReturnCode argUInt32(const BridgePacket *bp, uint32_t *out) {
	if (!hubPortEntryIs(bp, 0, BPE_UI32))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketUInt32(bp, 0);
	return EKORVANE_OK;
}

inline KorvaneReturnCode argInt64(const BridgePacket *bp, int64_t *out) {
	if (!hubPortEntryIs(bp, 0, BPE_I64))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketInt64(bp, 0);
	return EKORVANE_OK;
}

// A voltage or voltage-ratio input's sensor type: checked against the types
// the channel offers, never sent.
inline KorvaneReturnCode checkSensorType(
    const HubPortCodecChannel *ch, const BridgePacket *bp, int (*supported)(uint32_t uid, int32_t value)) {
	int32_t v = 0;
	const KorvaneReturnCode res = argInt32(bp, &v);
	if (res != EKORVANE_OK)
		return res;
	return supported(ch->channelUid, v) ? EKORVANE_OK : EKORVANE_INVALIDARG;
}

// ---------------------------------------------------------------------------
// Values to fields

// A signed 32-bit field of trunc(value * scale + offset).
inline bool toI32(double value, double scale, double offset, int32_t *out) {
	const double t = trunc(value * scale + offset);
	if (!(t >= -2147483648.0 && t <= 2147483647.0))
		return false;
	*out = static_cast<int32_t>(t);
	return true;
}

// An unsigned field of `bits` bits (8, 16 or 32) of trunc(value * scale +
// offset).
inline bool toUnsigned(double value, double scale, double offset, int bits, uint32_t *out) {
	const double t = trunc(value * scale + offset);
	const double max = bits >= 32 ? 4294967295.0 : static_cast<double>((1u << bits) - 1u);
	if (!(t >= 0.0 && t <= max))
		return false;
	*out = static_cast<uint32_t>(t);
	return true;
}

// A signed 16-bit field of trunc(value * scale + offset).
inline bool toI16(double value, double scale, double offset, int16_t *out) {
	const double t = trunc(value * scale + offset);
	if (!(t >= -32768.0 && t <= 32767.0))
		return false;
	*out = static_cast<int16_t>(t);
	return true;
}

// An integer entry that must fit one byte (an enumeration, a boolean sent
// as its value, a coordinate): 0 to 255.
inline bool toByte(int64_t value, uint8_t *out) {
	if (value < 0 || value > 255)
		return false;
	*out = static_cast<uint8_t>(value);
	return true;
}

// Which doubles a single-precision field takes. The motor, motion and servo
// codecs take every value that rounds to a finite single (so one just
// beyond FLT_MAX goes as FLT_MAX); the measuring boards take only values
// within +-FLT_MAX. NaN and the infinities are refused by both.
enum class SingleRange { RoundsFinite, WithinMax };

inline bool toSingle(double value, SingleRange range, float *out) {
	if (range == SingleRange::WithinMax ? !(value >= -FLT_MAX && value <= FLT_MAX)
	                                    : !isfinite(static_cast<float>(value)))
		return false;
	*out = static_cast<float>(value);
	return true;
}

// ---------------------------------------------------------------------------
// Packets

inline KorvaneReturnCode sendEmpty(HubPortPackets *out, uint8_t type) {
	return hubPortAddPacket(out, type, nullptr, 0);
}

inline KorvaneReturnCode sendU8(HubPortPackets *out, uint8_t type, uint8_t value) {
	return hubPortAddPacket(out, type, &value, 1);
}

inline KorvaneReturnCode sendU16(HubPortPackets *out, uint8_t type, uint16_t value) {
	uint8_t payload[2];
	pack16(payload, value);
	return hubPortAddPacket(out, type, payload, 2);
}

inline KorvaneReturnCode sendU32(HubPortPackets *out, uint8_t type, uint32_t value) {
	uint8_t payload[4];
	pack32(payload, value);
	return hubPortAddPacket(out, type, payload, 4);
}

inline KorvaneReturnCode sendI64(HubPortPackets *out, uint8_t type, int64_t value) {
	uint8_t payload[8];
	pack64(payload, static_cast<uint64_t>(value));
	return hubPortAddPacket(out, type, payload, 8);
}

// A single-precision float in the host's byte order.
inline KorvaneReturnCode sendFloat(HubPortPackets *out, uint8_t type, float value) {
	uint8_t payload[4];
	packfloat(payload, value);
	return hubPortAddPacket(out, type, payload, 4);
}

// A double as a field: trunc(value * scale + offset), refused when the
// field cannot hold it.

inline KorvaneReturnCode sendI32Of(HubPortPackets *out, uint8_t type, double value, double scale, double offset = 0.0) {
	int32_t v;
	if (!toI32(value, scale, offset, &v))
		return EKORVANE_INVALIDARG;
	return sendU32(out, type, static_cast<uint32_t>(v));
}

inline KorvaneReturnCode sendU32Of(HubPortPackets *out, uint8_t type, double value, double scale = 1.0) {
	uint32_t v;
	if (!toUnsigned(value, scale, 0.0, 32, &v))
		return EKORVANE_INVALIDARG;
	return sendU32(out, type, v);
}

inline KorvaneReturnCode sendI16Of(HubPortPackets *out, uint8_t type, double value, double scale) {
	int16_t v;
	if (!toI16(value, scale, 0.0, &v))
		return EKORVANE_INVALIDARG;
	return sendU16(out, type, static_cast<uint16_t>(v));
}

inline KorvaneReturnCode sendU16Of(HubPortPackets *out, uint8_t type, double value, double scale, double offset = 0.0) {
	uint32_t v;
	if (!toUnsigned(value, scale, offset, 16, &v))
		return EKORVANE_INVALIDARG;
	return sendU16(out, type, static_cast<uint16_t>(v));
}

inline KorvaneReturnCode sendU8Of(HubPortPackets *out, uint8_t type, double value, double scale = 1.0) {
	uint32_t v;
	if (!toUnsigned(value, scale, 0.0, 8, &v))
		return EKORVANE_INVALIDARG;
	return sendU8(out, type, static_cast<uint8_t>(v));
}

inline KorvaneReturnCode sendSingleOf(HubPortPackets *out, uint8_t type, double value, SingleRange range) {
	float v;
	if (!toSingle(value, range, &v))
		return EKORVANE_INVALIDARG;
	return sendFloat(out, type, v);
}

// The request's entry 0 in its wire form.

// A double times scale plus offset, as a signed 32-bit field.
inline KorvaneReturnCode sendScaledI32(
    HubPortPackets *out, uint8_t type, const BridgePacket *bp, double scale, double offset = 0.0) {
	double v;
	const KorvaneReturnCode res = argDouble(bp, &v);
	return res != EKORVANE_OK ? res : sendI32Of(out, type, v, scale, offset);
}

// A double as a signed 32-bit fixed-point field with `shift` fractional
// bits.
inline KorvaneReturnCode sendFixed32(HubPortPackets *out, uint8_t type, const BridgePacket *bp, int shift) {
	return sendScaledI32(out, type, bp, ldexp(1.0, shift));
}

// A double times scale plus offset, as an unsigned 16-bit field.
inline KorvaneReturnCode sendScaledU16(
    HubPortPackets *out, uint8_t type, const BridgePacket *bp, double scale, double offset = 0.0) {
	double v;
	const KorvaneReturnCode res = argDouble(bp, &v);
	return res != EKORVANE_OK ? res : sendU16Of(out, type, v, scale, offset);
}

// A double as a single in the host's byte order.
inline KorvaneReturnCode sendSingle(
    HubPortPackets *out, uint8_t type, const BridgePacket *bp, SingleRange range = SingleRange::RoundsFinite) {
	double v;
	const KorvaneReturnCode res = argDouble(bp, &v);
	return res != EKORVANE_OK ? res : sendSingleOf(out, type, v, range);
}

// An int32 as one byte: refused when it does not fit.
inline KorvaneReturnCode sendByteEntry(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	int32_t v;
	KorvaneReturnCode res = argInt32(bp, &v);
	if (res != EKORVANE_OK)
		return res;
	uint8_t byte;
	return toByte(v, &byte) ? sendU8(out, type, byte) : EKORVANE_INVALIDARG;
}

// An int32 as a flag byte: `on` when not 0, else `off`.
inline KorvaneReturnCode sendFlag(HubPortPackets *out, uint8_t type, const BridgePacket *bp, uint8_t on, uint8_t off) {
	int32_t v;
	const KorvaneReturnCode res = argInt32(bp, &v);
	return res != EKORVANE_OK ? res : sendU8(out, type, v != 0 ? on : off);
}

// A uint32 as a 32-bit field.
inline KorvaneReturnCode sendU32Entry(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	uint32_t v;
	const KorvaneReturnCode res = argUInt32(bp, &v);
	return res != EKORVANE_OK ? res : sendU32(out, type, v);
}

// An int64 as a 64-bit field.
inline KorvaneReturnCode sendI64Entry(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	int64_t v;
	const KorvaneReturnCode res = argInt64(bp, &v);
	return res != EKORVANE_OK ? res : sendI64(out, type, v);
}

// A digital output's level packet, where full scale (1.0) is 0x8000: a
// duty cycle (a double) as it is, a state (an int32) as full scale or 0.
inline KorvaneReturnCode sendDutyLevel(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	return sendScaledU16(out, type, bp, 32768.0);
}

inline KorvaneReturnCode sendStateLevel(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	int32_t v;
	const KorvaneReturnCode res = argInt32(bp, &v);
	return res != EKORVANE_OK ? res : sendU16(out, type, v != 0 ? 0x8000 : 0x0000);
}

// The requests of such an output that takes nothing else: its duty cycle and
// its state, both as the level packet of packet type `type`.
inline KorvaneReturnCode encodeOutputLevel(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		return sendDutyLevel(out, type, bp);
	case BP_SETSTATE:
		return sendStateLevel(out, type, bp);
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// Events

inline KorvaneReturnCode emitError(HubPortEvents *out, int code, const char *text) {
	return hubPortEmit(out, BP_ERROREVENT, "%d%s", code, text);
}

inline KorvaneReturnCode emitSaturation(HubPortEvents *out) {
	return emitError(out, EEKORVANE_SATURATION, "Saturation Detected.");
}

} // namespace korvane::codecs

#endif // KORVANE_TRANSPORT_CODECS_CODEC_FORMS_H
