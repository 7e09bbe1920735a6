// Codecs of the hub-port motion sensors: the accelerometer QZ661 in its two
// firmware ranges, and the motion board QZ662 with an accelerometer, a
// gyroscope, a magnetometer and a spatial channel that carries all three in
// one sample.
//
// Acceleration and field strength travel as 16-bit fixed point with 12
// fractional bits, angular rates and the newer change triggers as singles in
// the host's byte order, timestamps as 32-bit milliseconds.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "transport/codecs/multipacket.h"
#include "util/packing.h"

namespace {

using namespace korvane::codecs;

enum class Model { QZ661Old, QZ661, QZ662 };

enum class Kind { None, Accelerometer, Gyroscope, Magnetometer, Spatial };

constexpr ChannelOf<Kind> kQZ662Channels[] = {
    {210, Kind::Accelerometer}, {211, Kind::Gyroscope}, {212, Kind::Magnetometer}, {213, Kind::Spatial}};

Kind kindOf(Model model, uint32_t uid) {
	switch (model) {
	case Model::QZ661Old:
		return uid == 208 ? Kind::Accelerometer : Kind::None;
	case Model::QZ661:
		return uid == 209 ? Kind::Accelerometer : Kind::None;
	case Model::QZ662:
		return channelKind(kQZ662Channels, uid, Kind::None);
	}
	return Kind::None;
}

// The older accelerometer's trigger: narrowed to a single, times 4096 in
// single precision, truncated to a signed 16-bit field. A trigger of 8 g
// or more does not fit and is refused.
KorvaneReturnCode sendOldTrigger(const BridgePacket *bp, HubPortPackets *out) {
	double g;
	const KorvaneReturnCode res = argDouble(bp, &g);
	if (res != EKORVANE_OK)
		return res;
	const float product = static_cast<float>(g) * 4096.0f;
	const float t = truncf(product);
	if (!(t >= -32768.0f && t <= 32767.0f))
		return EKORVANE_INVALIDARG;
	return sendU16(out, 0xC3, static_cast<uint16_t>(static_cast<int16_t>(t)));
}

KorvaneReturnCode encode(Model model, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	const Kind kind = kindOf(model, ch->channelUid);
	if (kind == Kind::None)
		return hubPortInvalidChannel();
	const bool trigger = kind == Kind::Accelerometer || kind == Kind::Magnetometer;
	const bool gyro = kind == Kind::Gyroscope || kind == Kind::Spatial;
	const bool correction = kind == Kind::Magnetometer || kind == Kind::Spatial;
	switch (bp->packetType) {
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETCHANGETRIGGER:
		if (!trigger)
			return hubPortUnexpectedType();
		return model == Model::QZ661Old ? sendOldTrigger(bp, out) : sendSingle(out, 0xC3, bp);
	case BP_ZERO:
		return gyro ? sendEmpty(out, 0x33) : hubPortUnexpectedType();
	case BP_RESETCORRECTIONPARAMETERS:
		return correction ? sendEmpty(out, 0x4D) : hubPortUnexpectedType();
	case BP_SAVECORRECTIONPARAMETERS:
		return correction ? sendEmpty(out, 0x4F) : hubPortUnexpectedType();
	case BP_SETCORRECTIONPARAMETERS:
		return correction ? hubPortEncodeSetCorrectionParameters(ch, bp, out) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// Samples

// Three 16-bit values with 12 fractional bits, rounded.
void readQ312(ByteReader *r, double v[3], int places) {
	for (int i = 0; i < 3; i++)
		v[i] = round_double(read16xS(r, 12), places);
}

KorvaneReturnCode decodeAxes(Kind kind, uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type == 0xC6)
		return emitError(out, EEKORVANE_SATURATION,
		    kind == Kind::Accelerometer ? "Acceleration Saturation" : "Saturation Detected.");
	double v[3];
	// A rate that is not a finite single is beyond what the gyroscope
	// measures: the sample is its saturation.
	bool finite = true;
	if (kind == Kind::Gyroscope) {
		if (type != 0xC5)
			return hubPortUnexpectedType();
		for (double &rate : v) {
			rate = static_cast<double>(readFloat(r));
			finite = finite && isfinite(rate);
			rate = round_double(rate, 5);
		}
	} else {
		if (type != 0xC4)
			return hubPortUnexpectedType();
		readQ312(r, v, 4);
	}
	const uint32_t timestamp = readU32(r);
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	if (!finite)
		return emitSaturation(out);
	const uint32_t event = kind == Kind::Accelerometer ? BP_ACCELERATIONCHANGE
	                       : kind == Kind::Gyroscope   ? BP_ANGULARRATEUPDATE
	                                                   : BP_FIELDSTRENGTHCHANGE;
	return hubPortEmit(out, event, "%3G%g", v, static_cast<double>(timestamp));
}

constexpr unsigned kAccelSaturated = 1, kGyroSaturated = 2, kMagSaturated = 4;

// A 16-bit axis of the spatial sample; 7F FF and 80 00 mark saturation.
double spatialAxis(ByteReader *r, unsigned flag, unsigned *saturated) {
	const int16_t raw = readI16(r);
	if (raw == INT16_MAX || raw == INT16_MIN) {
		*saturated |= flag;
		return 0;
	}
	return round_double(raw / 4096.0, 5);
}

// The spatial sample: every axis is examined first; one saturated axis
// drops the whole sample, and each saturated sensor is reported instead.
KorvaneReturnCode decodeSpatial(uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type == 0xC6)
		return emitSaturation(out);
	if (type != 0xC4)
		return hubPortUnexpectedType();
	unsigned saturated = 0;
	double field[3], accel[3], rate[3];
	for (double &f : field)
		f = spatialAxis(r, kMagSaturated, &saturated);
	for (double &a : accel)
		a = spatialAxis(r, kAccelSaturated, &saturated);
	for (double &g : rate) {
		const float raw = readFloat(r);
		// Besides the marks, a rate that is not a finite single is no
		// reading either.
		if (raw == 1e30f || raw == -1e30f || !isfinite(raw)) {
			saturated |= kGyroSaturated;
			g = 0;
		} else {
			g = round_double(static_cast<double>(raw), 5);
		}
	}
	const uint32_t timestamp = readU32(r);
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	if (saturated == 0)
		return hubPortEmit(out, BP_SPATIALDATA, "%3G%3G%3G%g", accel, rate, field, static_cast<double>(timestamp));
	KorvaneReturnCode res = EKORVANE_OK;
	if ((saturated & kAccelSaturated) != 0)
		res = emitError(out, EEKORVANE_SATURATION, "Accelerometer Saturation Detected.");
	if (res == EKORVANE_OK && (saturated & kGyroSaturated) != 0)
		res = emitError(out, EEKORVANE_SATURATION, "Gyroscope Saturation Detected.");
	if (res == EKORVANE_OK && (saturated & kMagSaturated) != 0)
		res = emitError(out, EEKORVANE_SATURATION, "Magnetometer Saturation Detected.");
	return res;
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
	return kind == Kind::Spatial ? decodeSpatial(type, &r, out) : decodeAxes(kind, type, &r, out);
}

} // namespace

extern const HubPortCodec tarnCodec_QZ661_OLD = {
    "QZ661_OLD", encodeAs<encode, Model::QZ661Old>, decodeAs<decode, Model::QZ661Old>};
extern const HubPortCodec tarnCodec_QZ661 = {"QZ661", encodeAs<encode, Model::QZ661>, decodeAs<decode, Model::QZ661>};
extern const HubPortCodec tarnCodec_QZ662 = {"QZ662", encodeAs<encode, Model::QZ662>, decodeAs<decode, Model::QZ662>};
