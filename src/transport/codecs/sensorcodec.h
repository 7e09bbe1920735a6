/*
 * Pieces shared by the codecs of the measuring and simple output models on
 * hub ports (analog, digital, environment, sound and power boards): reading
 * a request's value, writing it in its wire form, and turning a value
 * report into its change event.
 *
 * A value that does not fit its wire form is refused with
 * EKORVANE_INVALIDARG and nothing is sent: the device would otherwise get
 * a wrapped or clipped setting that nobody asked for. A report shorter
 * than its layout is refused with EKORVANE_INVALIDPACKET and raises
 * nothing.
 *
 * Everything here is pure apart from the log lines of refused packets.
 */
#ifndef KORVANE_TRANSPORT_CODECS_SENSORCODEC_H
#define KORVANE_TRANSPORT_CODECS_SENSORCODEC_H

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "util/log_internal.h"
#include "util/packing.h"
#include "zul/zul_base.h"

namespace hubport_sensor {

// Packet types every model here shares.
constexpr uint8_t kDataIntervalType = 0xFC;

// No rounding of a decoded value.
constexpr int kNoRounding = -1;

inline const char *const kSaturationText = "Saturation Detected.";

// ---------------------------------------------------------------------------
// The refusals of the codec conventions

inline KorvaneReturnCode invalidChannel() {
	zul_log_err("Invalid Channel UID");
	return EKORVANE_UNEXPECTED;
}

inline KorvaneReturnCode unexpectedType() {
	zul_log_err("Unexpected packet type");
	return EKORVANE_UNEXPECTED;
}

// A model that takes no request at all.
inline KorvaneReturnCode unexpectedCommand() {
	zul_log_err("Unexpected command recieved.");
	return EKORVANE_UNEXPECTED;
}

// A model that sends nothing.
inline KorvaneReturnCode unexpectedPacket() {
	zul_log_err("Unexpected packet recieved.");
	return EKORVANE_UNEXPECTED;
}

// A report that ended before its layout did.
inline KorvaneReturnCode shortPacket(const uint8_t *data, size_t length) {
	if (length == 0)
		logerr("Empty packet from a hub-port device");
	else
		logerr("Packet of type 0x%02x from a hub-port device is too short: %u bytes", data[0],
		    static_cast<unsigned>(length));
	return EKORVANE_INVALIDPACKET;
}

// ---------------------------------------------------------------------------
// Reading a request's value (entry 0)

inline bool entryIs(const BridgePacket *bp, uint32_t type) { return bp->entrycnt >= 1 && bp->entry[0].type == type; }

inline KorvaneReturnCode argDouble(const BridgePacket *bp, double *out) {
	if (!entryIs(bp, BPE_DBL))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketDouble(bp, 0);
	return EKORVANE_OK;
}

inline KorvaneReturnCode argInt32(const BridgePacket *bp, int32_t *out) {
	if (!entryIs(bp, BPE_I32))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketInt32(bp, 0);
	return EKORVANE_OK;
}

inline KorvaneReturnCode argUInt32(const BridgePacket *bp, uint32_t *out) {
	if (!entryIs(bp, BPE_UI32))
		return EKORVANE_INVALIDARG;
	*out = getBridgePacketUInt32(bp, 0);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Wire forms of a request

// value * 2^shift / divisor truncated toward zero, when the result lies
// in [lowest, highest]; false for NaN and everything outside.
inline bool scaledInteger(double value, int shift, double divisor, double lowest, double highest, int64_t *out) {
	const double scaled = trunc(ldexp(value / divisor, shift));
	if (!(scaled >= lowest && scaled <= highest))
		return false;
	*out = static_cast<int64_t>(scaled);
	return true;
}

// A signed 32-bit fixed-point field with `shift` fractional bits, of
// value / divisor.
inline KorvaneReturnCode addFixed32(HubPortPackets *out, uint8_t type, double value, int shift, double divisor = 1.0) {
	int64_t n = 0;
	if (!scaledInteger(value, shift, divisor, -2147483648.0, 2147483647.0, &n))
		return EKORVANE_INVALIDARG;
	uint8_t payload[4];
	pack32(payload, static_cast<uint32_t>(static_cast<int32_t>(n)));
	return hubPortAddPacket(out, type, payload, sizeof payload);
}

// An unsigned 32-bit fixed-point field (a value that is never negative
// and may reach 2^(32 - shift), as a ratio of 1.0 with 31 fractional bits).
inline KorvaneReturnCode addUFixed32(HubPortPackets *out, uint8_t type, double value, int shift) {
	int64_t n = 0;
	if (!scaledInteger(value, shift, 1.0, 0.0, 4294967295.0, &n))
		return EKORVANE_INVALIDARG;
	uint8_t payload[4];
	pack32(payload, static_cast<uint32_t>(n));
	return hubPortAddPacket(out, type, payload, sizeof payload);
}

// A signed 16-bit field of value * scale.
inline KorvaneReturnCode addScaled16(HubPortPackets *out, uint8_t type, double value, double scale) {
	const double scaled = trunc(value * scale);
	if (!(scaled >= -32768.0 && scaled <= 32767.0))
		return EKORVANE_INVALIDARG;
	uint8_t payload[2];
	pack16(payload, static_cast<uint16_t>(static_cast<int16_t>(scaled)));
	return hubPortAddPacket(out, type, payload, sizeof payload);
}

// An unsigned 16-bit field of value * 2^15 (a level where 1.0 is 0x8000).
inline KorvaneReturnCode addLevel16(HubPortPackets *out, uint8_t type, double value) {
	int64_t n = 0;
	if (!scaledInteger(value, 15, 1.0, 0.0, 65535.0, &n))
		return EKORVANE_INVALIDARG;
	uint8_t payload[2];
	pack16(payload, static_cast<uint16_t>(n));
	return hubPortAddPacket(out, type, payload, sizeof payload);
}

// An IEEE single in the host's byte order.
inline KorvaneReturnCode addSingle(HubPortPackets *out, uint8_t type, double value) {
	if (!(value >= -FLT_MAX && value <= FLT_MAX))
		return EKORVANE_INVALIDARG;
	uint8_t payload[4];
	packfloat(payload, static_cast<float>(value));
	return hubPortAddPacket(out, type, payload, sizeof payload);
}

// One byte: an enumeration's value.
inline KorvaneReturnCode addByte(HubPortPackets *out, uint8_t type, int32_t value) {
	if (value < 0 || value > 0xFF)
		return EKORVANE_INVALIDARG;
	const uint8_t payload = static_cast<uint8_t>(value);
	return hubPortAddPacket(out, type, &payload, 1);
}

// One byte: a switch, 0xFF for on and 0x00 for off.
inline KorvaneReturnCode addSwitch(HubPortPackets *out, uint8_t type, int32_t value) {
	const uint8_t payload = value != 0 ? 0xFF : 0x00;
	return hubPortAddPacket(out, type, &payload, 1);
}

// The data interval in milliseconds, a 16-bit field.
inline KorvaneReturnCode addDataInterval(HubPortPackets *out, const BridgePacket *bp) {
	uint32_t ms = 0;
	KorvaneReturnCode res = argUInt32(bp, &ms);
	if (res != EKORVANE_OK)
		return res;
	if (ms > 0xFFFF)
		return EKORVANE_INVALIDARG;
	uint8_t payload[2];
	pack16(payload, static_cast<uint16_t>(ms));
	return hubPortAddPacket(out, kDataIntervalType, payload, sizeof payload);
}

// The request's double in a signed 32-bit fixed-point field.
inline KorvaneReturnCode encodeFixed32(HubPortPackets *out, const BridgePacket *bp, uint8_t type, int shift) {
	double v = 0;
	const KorvaneReturnCode res = argDouble(bp, &v);
	return res != EKORVANE_OK ? res : addFixed32(out, type, v, shift);
}

// The request's double as a single.
inline KorvaneReturnCode encodeSingle(HubPortPackets *out, const BridgePacket *bp, uint8_t type) {
	double v = 0;
	const KorvaneReturnCode res = argDouble(bp, &v);
	return res != EKORVANE_OK ? res : addSingle(out, type, v);
}

// The request's int32 as one byte.
inline KorvaneReturnCode encodeByte(HubPortPackets *out, const BridgePacket *bp, uint8_t type) {
	int32_t v = 0;
	const KorvaneReturnCode res = argInt32(bp, &v);
	return res != EKORVANE_OK ? res : addByte(out, type, v);
}

// The request's int32 as a switch byte.
inline KorvaneReturnCode encodeSwitch(HubPortPackets *out, const BridgePacket *bp, uint8_t type) {
	int32_t v = 0;
	const KorvaneReturnCode res = argInt32(bp, &v);
	return res != EKORVANE_OK ? res : addSwitch(out, type, v);
}

// The request's int32 as one byte, when it is one of `accepted` (a list
// ending in 0); any other value is refused and nothing is sent.
inline KorvaneReturnCode encodeChoice(
    HubPortPackets *out, const BridgePacket *bp, uint8_t type, const int32_t *accepted) {
	int32_t v = 0;
	const KorvaneReturnCode res = argInt32(bp, &v);
	if (res != EKORVANE_OK)
		return res;
	for (const int32_t *a = accepted; *a != 0; a++)
		if (*a == v)
			return addByte(out, type, v);
	return EKORVANE_INVALIDARG;
}

// ---------------------------------------------------------------------------
// Reports

// The wire forms of a reported value, read at offset 1 (after the type).
enum class InForm {
	S8_24,  // signed 32-bit / 2^24
	U8_24,  // unsigned 32-bit / 2^24
	S16_16, // signed 32-bit / 2^16
	S18_14, // signed 32-bit / 2^14
	S1_31,  // signed 32-bit / (2^31 - 1)
	Single, // IEEE single, host byte order
};

inline double readValue(ByteReader *r, InForm form) {
	switch (form) {
	case InForm::S8_24:
		return read32xS(r, 24);
	case InForm::U8_24:
		return readu32xS(r, 24);
	case InForm::S16_16:
		return read32xS(r, 16);
	case InForm::S18_14:
		return read32xS(r, 14);
	case InForm::S1_31:
		return static_cast<double>(readI32(r)) / 2147483647.0;
	case InForm::Single:
		return static_cast<double>(readFloat(r));
	}
	return 0;
}

inline double roundTo(double value, int decimals) {
	return decimals == kNoRounding ? value : round_double(value, decimals);
}

// Reads the value after the type byte; false (and nothing read) when the
// report is too short.
inline bool decodeValue(const uint8_t *data, size_t length, InForm form, double *value) {
	ByteReader r = byteReader(data, length);
	skipBytes(&r, 1);
	const double v = readValue(&r, form);
	if (!byteReaderOk(&r))
		return false;
	*value = v;
	return true;
}

// A value report: the value after the type byte, rounded, as the "%g"
// change event `event`.
inline KorvaneReturnCode emitValue(
    const uint8_t *data, size_t length, InForm form, int decimals, uint32_t event, HubPortEvents *out) {
	double v = 0;
	if (!decodeValue(data, length, form, &v))
		return shortPacket(data, length);
	return hubPortEmit(out, event, "%g", roundTo(v, decimals));
}

inline KorvaneReturnCode emitError(HubPortEvents *out, int code, const char *text) {
	return hubPortEmit(out, BP_ERROREVENT, "%d%s", code, text);
}

inline KorvaneReturnCode emitSaturation(HubPortEvents *out) {
	return emitError(out, EEKORVANE_SATURATION, kSaturationText);
}

// A digital input's state report: bit 0 of the byte after the type.
inline KorvaneReturnCode emitState(const uint8_t *data, size_t length, HubPortEvents *out) {
	ByteReader r = byteReader(data, length);
	skipBytes(&r, 1);
	const uint8_t state = readU8(&r);
	if (!byteReaderOk(&r))
		return shortPacket(data, length);
	return hubPortEmit(out, BP_STATECHANGE, "%d", state & 1);
}

} // namespace hubport_sensor

#endif /* KORVANE_TRANSPORT_CODECS_SENSORCODEC_H */
