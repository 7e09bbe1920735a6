// The number forms and answers that the motor, servo, stepper, input,
// motion, display and LED codecs share (header only, internal).
//
// A setting goes to a device as a fixed-point or integer field: the double
// times its scale, truncated toward zero. A value whose field cannot hold
// it (NaN, or outside the field's range after truncation) is refused with
// EKORVANE_INVALIDARG and nothing is sent, instead of losing its high bits
// on the wire. A report shorter than its layout is refused with
// EKORVANE_INVALIDPACKET before any event is raised.
#ifndef KORVANE_TRANSPORT_CODECS_CODEC_FORMS_H
#define KORVANE_TRANSPORT_CODECS_CODEC_FORMS_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "util/log_internal.h"
#include "util/packing.h"
#include "zul/zul_base.h"

namespace korvane::codecs {

// ---------------------------------------------------------------------------
// Answers

inline KorvaneReturnCode invalidChannel() {
	zul_log_err("Invalid Channel UID");
	return EKORVANE_UNEXPECTED;
}

inline KorvaneReturnCode unexpectedType() {
	zul_log_err("Unexpected packet type");
	return EKORVANE_UNEXPECTED;
}

// The answer of a model that sends nothing to the host.
inline KorvaneReturnCode unexpectedPacket() {
	zul_log_err("Unexpected packet recieved.");
	return EKORVANE_UNEXPECTED;
}

inline KorvaneReturnCode shortPacket(uint8_t type) {
	logerr("Packet of type 0x%02x is shorter than its layout", type);
	return EKORVANE_INVALIDPACKET;
}

inline bool isOneOf(uint32_t uid, std::initializer_list<uint32_t> uids) {
	for (uint32_t u : uids)
		if (u == uid)
			return true;
	return false;
}

// ---------------------------------------------------------------------------
// Values to fields

// trunc(value * scale) when it lies in [lo, hi]; false for NaN and for a
// result outside the range.
inline bool truncIn(double value, double scale, double lo, double hi, int64_t *out) {
	const double t = trunc(value * scale);
	if (!(t >= lo && t <= hi))
		return false;
	*out = static_cast<int64_t>(t);
	return true;
}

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
inline KorvaneReturnCode sendFloat(HubPortPackets *out, uint8_t type, double value) {
	uint8_t payload[4];
	packfloat(payload, static_cast<float>(value));
	return hubPortAddPacket(out, type, payload, 4);
}

// Entry 0 (a double) times scale plus offset, as a signed 32-bit field.
inline KorvaneReturnCode sendScaledI32(
    HubPortPackets *out, uint8_t type, const BridgePacket *bp, double scale, double offset = 0.0) {
	int32_t v;
	if (!toI32(getBridgePacketDouble(bp, 0), scale, offset, &v))
		return EKORVANE_INVALIDARG;
	return sendU32(out, type, static_cast<uint32_t>(v));
}

// Entry 0 (a double) times scale plus offset, as an unsigned 16-bit field.
inline KorvaneReturnCode sendScaledU16(
    HubPortPackets *out, uint8_t type, const BridgePacket *bp, double scale, double offset = 0.0) {
	uint32_t v;
	if (!toUnsigned(getBridgePacketDouble(bp, 0), scale, offset, 16, &v))
		return EKORVANE_INVALIDARG;
	return sendU16(out, type, static_cast<uint16_t>(v));
}

// Entry 0 (a double) times scale, as an unsigned 32-bit field.
inline KorvaneReturnCode sendScaledU32(HubPortPackets *out, uint8_t type, const BridgePacket *bp, double scale) {
	uint32_t v;
	if (!toUnsigned(getBridgePacketDouble(bp, 0), scale, 0.0, 32, &v))
		return EKORVANE_INVALIDARG;
	return sendU32(out, type, v);
}

// Entry 0 (an int32) as one byte: refused when it does not fit.
inline KorvaneReturnCode sendByteEntry(HubPortPackets *out, uint8_t type, const BridgePacket *bp) {
	uint8_t v;
	if (!toByte(getBridgePacketInt32(bp, 0), &v))
		return EKORVANE_INVALIDARG;
	return sendU8(out, type, v);
}

// Entry 0 (an int32) as a flag byte: `on` when not 0, else `off`.
inline KorvaneReturnCode sendFlag(HubPortPackets *out, uint8_t type, const BridgePacket *bp, uint8_t on, uint8_t off) {
	return sendU8(out, type, getBridgePacketInt32(bp, 0) != 0 ? on : off);
}

// The data interval: entry 0 (uint32, ms) as a 16-bit field; an interval
// beyond 65535 ms does not fit and is refused.
inline KorvaneReturnCode sendDataInterval(HubPortPackets *out, const BridgePacket *bp) {
	const uint32_t ms = getBridgePacketUInt32(bp, 0);
	if (ms > 0xFFFFu)
		return EKORVANE_INVALIDARG;
	return sendU16(out, 0xFC, static_cast<uint16_t>(ms));
}

// ---------------------------------------------------------------------------
// Events

inline KorvaneReturnCode emitError(HubPortEvents *out, Korvane_ErrorEventCode code, const char *text) {
	return hubPortEmit(out, BP_ERROREVENT, "%d%s", static_cast<int>(code), text);
}

inline KorvaneReturnCode emitSaturation(HubPortEvents *out) {
	return emitError(out, EEKORVANE_SATURATION, "Saturation Detected.");
}

} // namespace korvane::codecs

#endif // KORVANE_TRANSPORT_CODECS_CODEC_FORMS_H
