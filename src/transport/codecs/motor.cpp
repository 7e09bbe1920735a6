// Codecs of the hub-port motor controllers: the brushed DC controller QZ642
// in its two firmware ranges (the newer adds a position controller), the
// brushed DC controller QZ643 and the brushless DC controller QZ644, each
// with its encoder, sensor and position-controller channels.
//
// Motor settings go out as fixed point (duty cycles times 2^21 - 1,
// accelerations times 8192), the position controllers' tuning as singles in
// the host's byte order. Status reports carry the duty cycle and braking
// strength, and on the BLDC motor and position controllers the position; a
// braking strength or position that equals what the class last reported is
// not raised again.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/enumutil.gen.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "transport/codecs/encoder.h"
#include "util/packing.h"

namespace {

using namespace korvane::codecs;

// The model is fixed at compile time for each codec. QZ642 and QZ642PC are one controller in two
// firmware ranges: they take the same motor settings but differ in channel uids and in the layout
// of the status report.
enum class Model { QZ642, QZ642PC, QZ643, QZ644 };

// None marks a uid that is not one of the model's channels; encode and decode both answer it as an
// invalid channel.
enum class Kind { None, DCMotor, BLDCMotor, PositionController, Encoder, VoltageRatio, Temperature, Current };

// The channel definitions of each model.
constexpr ChannelOf<Kind> kQZ642Channels[] = {{176, Kind::DCMotor}, {177, Kind::Encoder}, {178, Kind::VoltageRatio},
    {179, Kind::Temperature}, {180, Kind::Current}};
// The newer firmware gives its motor, encoder and sensors uids of their own, so 177 is an encoder
// for QZ642 but None for QZ642PC, where the encoder is 182.
constexpr ChannelOf<Kind> kQZ642PCChannels[] = {{181, Kind::DCMotor}, {182, Kind::Encoder}, {183, Kind::VoltageRatio},
    {184, Kind::Temperature}, {185, Kind::Current}, {186, Kind::PositionController}};
constexpr ChannelOf<Kind> kQZ643Channels[] = {
    {187, Kind::DCMotor}, {188, Kind::Encoder}, {189, Kind::PositionController}};
constexpr ChannelOf<Kind> kQZ644Channels[] = {
    {190, Kind::BLDCMotor}, {191, Kind::Temperature}, {192, Kind::PositionController}};

// Which of the model's channels a channel-definition uid is.
Kind kindOf(Model model, uint32_t uid) {
	switch (model) {
	case Model::QZ642:
		return channelKind(kQZ642Channels, uid, Kind::None);
	case Model::QZ642PC:
		return channelKind(kQZ642PCChannels, uid, Kind::None);
	case Model::QZ643:
		return channelKind(kQZ643Channels, uid, Kind::None);
	case Model::QZ644:
		return channelKind(kQZ644Channels, uid, Kind::None);
	}
	return Kind::None;
}

// Duty cycles and braking strengths: a fraction of 2^21 - 1.
constexpr double kDutyScale = 2097151.0;
// Accelerations of the motor channels, in duty cycle per second.
constexpr double kAccelScale = 8192.0;
// Counts per ampere of the current input's trigger.
constexpr double kCurrentTriggerScale = 55.84090909090909;

// A current limit as a count of the controller's current sensor.
KorvaneReturnCode sendAmpsCounts(HubPortPackets *out, const BridgePacket *bp) {
	double amps;
	const KorvaneReturnCode res = argDouble(bp, &amps);
	// The sensor's midpoint, 2048, stands for zero current and each ampere adds about 55.84
	// counts, so 10 A gives about 2606.4. The result is already in counts, hence the scale of 1.
	// decodeSensor turns current readings back with the same midpoint and slope.
	return res != EKORVANE_OK ? res : sendI32Of(out, 0x62, amps * 0.045 * 4095 / 3.3 + 2048, 1.0);
}

// A current-regulator gain as the controller's count.
KorvaneReturnCode sendGainCounts(HubPortPackets *out, const BridgePacket *bp) {
	double gain;
	const KorvaneReturnCode res = argDouble(bp, &gain);
	// A gain of 1 gives 897 counts and a gain of 2 about 2701.07; the scale is 1 because the
	// formula already yields counts.
	return res != EKORVANE_OK ? res : sendI32Of(out, 0x66, (gain - 1) * 1804.070707 + 897, 1.0);
}

// Both QZ642 firmware ranges share the fan mode, the regulator gain and a current limit in sensor
// counts; QZ643 refuses the first two and takes its current limit as a single in the caller's own
// unit.
KorvaneReturnCode encodeDCMotor(Model model, const BridgePacket *bp, HubPortPackets *out) {
	const bool qz642 = model == Model::QZ642 || model == Model::QZ642PC;
	switch (bp->packetType) {
	case BP_SETACCELERATION:
		return sendScaledI32(out, 0x5A, bp, kAccelScale);
	case BP_SETBRAKINGDUTYCYCLE:
		return sendScaledI32(out, 0x65, bp, kDutyScale);
	case BP_SETCURRENTLIMIT:
		return qz642 ? sendAmpsCounts(out, bp) : sendSingle(out, 0x62, bp);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETDUTYCYCLE:
		// Full duty, 1.0, goes out as 2097151 and -0.5 as half of that, negative. Status reports
		// count in another unit, so a value read back is not the number sent.
		return sendScaledI32(out, 0x64, bp, kDutyScale);
	case BP_SETFANMODE:
		return qz642 ? sendByteEntry(out, 0x5E, bp) : hubPortUnexpectedType();
	case BP_SETCURRENTREGULATORGAIN:
		return qz642 ? sendGainCounts(out, bp) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// The brushless motor has its own packet types for acceleration, braking, duty cycle and stall
// velocity, but shares type 0x62 and the count formula for the current limit.
KorvaneReturnCode encodeBLDCMotor(const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETACCELERATION:
		return sendScaledI32(out, 0x23, bp, kAccelScale);
	case BP_SETBRAKINGDUTYCYCLE:
		return sendScaledI32(out, 0x24, bp, kDutyScale);
	case BP_SETCURRENTLIMIT:
		return sendAmpsCounts(out, bp);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETDUTYCYCLE:
		return sendScaledI32(out, 0x22, bp, kDutyScale);
	case BP_SETSTALLVELOCITY:
		return sendScaledI32(out, 0x25, bp, 1.0);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode encodePositionController(Model model, const BridgePacket *bp, HubPortPackets *out) {
	const bool bldc = model == Model::QZ644;
	// The older QZ642 firmware has no position controller in its channel table, so testing for
	// QZ642PC alone is enough here.
	const bool qz642 = model == Model::QZ642PC;
	switch (bp->packetType) {
	case BP_SETACCELERATION:
		// Acceleration and the velocity limit go out as unscaled singles, unlike the motor
		// channels' fixed point. The brushless packet types also differ from those of its own
		// motor channel, 0x36 against 0x23.
		return sendSingle(out, bldc ? 0x36 : 0x5A, bp);
	case BP_SETBRAKINGDUTYCYCLE:
		return sendScaledI32(out, bldc ? 0x24 : 0x65, bp, kDutyScale);
	case BP_SETCURRENTLIMIT:
		// On QZ644 the current limit is set through the motor channel; the position controller
		// refuses it.
		if (bldc)
			return hubPortUnexpectedType();
		return qz642 ? sendAmpsCounts(out, bp) : sendSingle(out, 0x62, bp);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETDUTYCYCLE: // the velocity limit
		return sendSingle(out, bldc ? 0x37 : 0x64, bp);
	case BP_SETENGAGED:
		return sendByteEntry(out, 0x39, bp);
	case BP_SETFANMODE:
		return qz642 ? sendByteEntry(out, 0x5E, bp) : hubPortUnexpectedType();
	case BP_SETIOMODE:
		return qz642 ? sendByteEntry(out, 0x38, bp) : hubPortUnexpectedType();
	case BP_SETTARGETPOSITION:
		// The target is a 64-bit integer, the same width as the position in the status reports.
		return sendI64Entry(out, 0x34, bp);
	case BP_SETCURRENTREGULATORGAIN:
		return qz642 ? sendGainCounts(out, bp) : hubPortUnexpectedType();
	case BP_SETDEADBAND:
		return sendU32Entry(out, 0x33, bp);
	case BP_SETKP:
		return sendSingle(out, 0x30, bp);
	case BP_SETKD:
		return sendSingle(out, 0x31, bp);
	case BP_SETKI:
		return sendSingle(out, 0x32, bp);
	case BP_SETSTALLVELOCITY:
		return bldc ? sendScaledI32(out, 0x3A, bp, 1.0) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode encodeSensor(Kind kind, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	// The interval is handled before the kinds are told apart because all three sensors take it in
	// the same form.
	if (bp->packetType == BP_SETDATAINTERVAL)
		return hubPortAddDataInterval(out, bp);
	switch (kind) {
	case Kind::VoltageRatio:
		switch (bp->packetType) {
		case BP_SETCHANGETRIGGER:
			// 16 fractional bits, as in the readings: a trigger of 0.5 goes out as 32768.
			return sendScaledI32(out, 0x1A, bp, 65536.0);
		case BP_SETSENSORTYPE:
			// The sensor type is checked on the host; the call is given no packet list, so no
			// packet goes to the device for it.
			return checkSensorType(ch, bp, korvane::enums::supportedVoltageRatioSensorTypeByUid);
		case BP_SETSENSORVALUECHANGETRIGGER:
			// Accepted without a packet, so the device is not told of this trigger.
			return EKORVANE_OK;
		default:
			return hubPortUnexpectedType();
		}
	case Kind::Temperature:
		// The trigger has 8 fractional bits in a 16-bit field, so 0.5 goes out as 128, while the
		// readings carry 16 fractional bits.
		return bp->packetType == BP_SETCHANGETRIGGER ? sendScaledU16(out, 0x3A, bp, 256.0) : hubPortUnexpectedType();
	case Kind::Current:
		// A trigger is a difference between two currents, so the 2048 midpoint is not added: 1 A
		// is about 55.84 counts.
		return bp->packetType == BP_SETCHANGETRIGGER ? sendScaledU16(out, 0x53, bp, kCurrentTriggerScale)
		                                             : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// Routes a request by channel kind before looking at its packet type, since one request can need a
// different packet type or number format on each kind of channel.
KorvaneReturnCode encode(Model model, const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	const Kind kind = kindOf(model, ch->channelUid);
	switch (kind) {
	case Kind::DCMotor:
		return encodeDCMotor(model, bp, out);
	case Kind::BLDCMotor:
		return encodeBLDCMotor(bp, out);
	case Kind::PositionController:
		return encodePositionController(model, bp, out);
	case Kind::Encoder:
		return encodeEncoder(bp, out);
	case Kind::VoltageRatio:
	case Kind::Temperature:
	case Kind::Current:
		return encodeSensor(kind, ch, bp, out);
	case Kind::None:
		break;
	}
	return hubPortInvalidChannel();
}

// ---------------------------------------------------------------------------
// Reports

// The braking strength event, unless the class already reports that value.
KorvaneReturnCode emitBraking(const HubPortCodecChannel *ch, double braking, HubPortEvents *out) {
	const double last = ch->last.brakingStrength;
	// A NaN on either side does not count as equal, so the event goes out. A skipped event still
	// answers OK, which lets the caller go on to the events that follow.
	if (braking == last && !isnan(braking) && !isnan(last))
		return EKORVANE_OK;
	return hubPortEmit(out, BP_BRAKINGSTRENGTHCHANGE, "%g", braking);
}

// The position event, unless it equals the class's last raw position.
KorvaneReturnCode emitPosition(const HubPortCodecChannel *ch, int64_t position, HubPortEvents *out) {
	// The comparison is on whole raw counts, so a change of a single count raises the event. The
	// last position is only read here, not updated.
	if (position == ch->last.position)
		return EKORVANE_OK;
	return hubPortEmit(out, BP_POSITIONCHANGE, "%l", position);
}

// Status reports count duty cycle and braking in 940ths: 940 gives 1, 470 gives 0.5 and 313 gives
// 0.333. The sign of the raw value carries the direction.
double per940(int32_t raw) { return round_double(raw / 940.0, 3); }

KorvaneReturnCode decodeDCMotor(
    Model model, const HubPortCodecChannel *ch, uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type != 0x60)
		return hubPortUnexpectedType();
	double duty, braking;
	if (model == Model::QZ642) {
		// The older firmware sends two unsigned 16-bit fractions of 65535, a byte that is skipped,
		// and then the sign of the duty cycle in its own byte. A magnitude of 32768 with a nonzero
		// sign byte gives -0.5. The reads must keep this order.
		const uint16_t magnitude = readU16(r);
		const uint16_t brakingRaw = readU16(r);
		skipBytes(r, 1);
		const uint8_t sign = readU8(r);
		duty = round_double(magnitude / 65535.0, 3);
		if (sign != 0)
			duty = -duty;
		braking = round_double(brakingRaw / 65535.0, 3);
	} else {
		// The newer firmware and QZ643 send two signed 32-bit values, so no sign byte is needed.
		duty = per940(readI32(r));
		braking = per940(readI32(r));
	}
	// All fields are read before this check and no event is raised until it passes, so a short
	// packet leaves no partial report.
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	// Braking goes out before the duty cycle, and if it cannot be added the duty cycle is not
	// raised either.
	const KorvaneReturnCode res = emitBraking(ch, braking, out);
	if (res != EKORVANE_OK)
		return res;
	// Unlike braking, the duty cycle is raised for every report, even when it has not changed.
	return hubPortEmit(out, BP_DUTYCYCLECHANGE, "%g", duty);
}

// The motor channel reports a stall as a reduced velocity and the position controller as a
// disengaged motor, so the two texts are not interchangeable.
constexpr const char *kStallReduced =
    "Dangerous motor stall detected. Velocity has been reduced in order to prevent damage.";
constexpr const char *kStallDisengaged =
    "Dangerous motor stall detected. Motor has been disengaged in order to prevent damage.";

KorvaneReturnCode decodeBLDCMotor(const HubPortCodecChannel *ch, uint8_t type, ByteReader *r, HubPortEvents *out) {
	switch (type) {
	case 0x20: {
		// The fields arrive as duty cycle, braking, then position, but the events go out with the
		// duty cycle last. The first event that fails ends the sequence.
		const double duty = per940(readI32(r));
		const double braking = per940(readI32(r));
		const int64_t position = readI64(r);
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		KorvaneReturnCode res = emitBraking(ch, braking, out);
		if (res == EKORVANE_OK)
			res = emitPosition(ch, position, out);
		if (res != EKORVANE_OK)
			return res;
		return hubPortEmit(out, BP_DUTYCYCLECHANGE, "%g", duty);
	}
	case 0x26:
		// A stall packet needs nothing beyond its type byte; any payload is left unread.
		return emitError(out, EEKORVANE_MOTORSTALL, kStallReduced);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodePositionController(
    Model model, const HubPortCodecChannel *ch, uint8_t type, ByteReader *r, HubPortEvents *out) {
	if (type == 0x35) {
		// This report has no braking field: a 32-bit duty cycle is followed directly by the 64-bit
		// position, in the same layout for every model.
		const double duty = per940(readI32(r));
		const int64_t position = readI64(r);
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		const KorvaneReturnCode res = emitPosition(ch, position, out);
		if (res != EKORVANE_OK)
			return res;
		return hubPortEmit(out, BP_DUTYCYCLECHANGE, "%g", duty);
	}
	// The stall report is accepted from QZ644 alone; from the brushed controllers the same type is
	// unexpected.
	if (type == 0x26 && model == Model::QZ644)
		return emitError(out, EEKORVANE_MOTORSTALL, kStallDisengaged);
	return hubPortUnexpectedType();
}

KorvaneReturnCode decodeSensor(Kind kind, uint8_t type, ByteReader *r, HubPortEvents *out) {
	uint8_t valueType, saturationType;
	// Each sensor has one type for readings and the next one up for saturation. The default branch
	// here and below is the current input, so the caller must pass no kind other than the three
	// sensors.
	switch (kind) {
	case Kind::VoltageRatio:
		valueType = 0x1B, saturationType = 0x1C;
		break;
	case Kind::Temperature:
		valueType = 0x3B, saturationType = 0x3C;
		break;
	default:
		valueType = 0x54, saturationType = 0x55;
		break;
	}
	if (type == saturationType)
		return emitSaturation(out);
	if (type != valueType)
		return hubPortUnexpectedType();
	switch (kind) {
	case Kind::VoltageRatio: {
		// Signed 32-bit fixed point with 16 fractional bits: a raw 32768 is a ratio of 0.5.
		const double ratio = read32xS(r, 16);
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		return hubPortEmit(out, BP_VOLTAGERATIOCHANGE, "%g", round_double(ratio, 5));
	}
	case Kind::Temperature: {
		// The same format as the voltage ratio, so a raw 1671168 is 25.5 degrees; rounding to two
		// places follows.
		const double celsius = read32xS(r, 16);
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		return hubPortEmit(out, BP_TEMPERATURECHANGE, "%g", round_double(celsius, 2));
	}
	default: {
		const uint16_t counts = readU16(r);
		if (!byteReaderOk(r))
			return hubPortShortPacket(type);
		// The factor is the inverse of 55.84 counts per ampere. 2048 counts give 0 A, 2606 give
		// 9.9927 A and 0 gives -36.6756 A, so the subtraction has to be signed.
		const double amps = 0.017908017 * (static_cast<int32_t>(counts) - 2048);
		return hubPortEmit(out, BP_CURRENTCHANGE, "%g", round_double(amps, 4));
	}
	}
}

KorvaneReturnCode decode(
    Model model, const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	const Kind kind = kindOf(model, ch->channelUid);
	// Refused before the packet is looked at, which also keeps None out of the default branch
	// below.
	if (kind == Kind::None)
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	// This takes the type byte off and leaves the reader at the payload, where each decoder starts
	// reading; a packet without a type is refused.
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	switch (kind) {
	case Kind::DCMotor:
		return decodeDCMotor(model, ch, type, &r, out);
	case Kind::BLDCMotor:
		return decodeBLDCMotor(ch, type, &r, out);
	case Kind::PositionController:
		return decodePositionController(model, ch, type, &r, out);
	case Kind::Encoder:
		// 1000/48 is the length of one tick in nanoseconds, about 20.83.
		return decodeEncoder(type, &r, out, 1000, 48); // ticks of 1/48 microsecond
	default:
		// What remains is the voltage ratio, temperature and current kinds, as decodeSensor
		// requires.
		return decodeSensor(kind, type, &r, out);
	}
}

} // namespace

// The extern is needed because a const object at namespace scope is otherwise local to its source
// file in C++. Each codec binds its model into the shared encode and decode, and both must name
// the same model or the channel tables would disagree.
extern const HubPortCodec tarnCodec_QZ642 = {"QZ642", encodeAs<encode, Model::QZ642>, decodeAs<decode, Model::QZ642>};
extern const HubPortCodec tarnCodec_QZ642_POSITIONCONTROL = {
    "QZ642_POSITIONCONTROL", encodeAs<encode, Model::QZ642PC>, decodeAs<decode, Model::QZ642PC>};
extern const HubPortCodec tarnCodec_QZ643 = {"QZ643", encodeAs<encode, Model::QZ643>, decodeAs<decode, Model::QZ643>};
extern const HubPortCodec tarnCodec_QZ644 = {"QZ644", encodeAs<encode, Model::QZ644>, decodeAs<decode, Model::QZ644>};
