// Codecs of the analog input boards on hub ports: the pH adapter with its
// voltage input (QZ634), the eight-by-eight voltage and voltage-ratio board
// (QZ636), the versatile input with voltage, 4-20 mA current, digital and
// frequency channels (QZ640), the two-channel bridge input (QZ641) and the
// current sensor (QZ684).

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "core/enumutil.gen.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/sensorcodec.h"

using namespace hubport_sensor;

namespace {

// A voltage or voltage-ratio input's sensor type: checked, never sent.
KorvaneReturnCode voltageSensorType(const HubPortCodecChannel *ch, const BridgePacket *bp) {
	// The request's packet record is not passed on to the check, so an accepted sensor type adds
	// nothing to it. The shell takes an OK with no packets as nothing to send.
	return checkSensorType(ch, bp, korvane::enums::supportedVoltageSensorTypeByUid);
}

KorvaneReturnCode ratioSensorType(const HubPortCodecChannel *ch, const BridgePacket *bp) {
	return checkSensorType(ch, bp, korvane::enums::supportedVoltageRatioSensorTypeByUid);
}

// ---------------------------------------------------------------------------
// QZ634: pH adapter

constexpr uint32_t kQZ634PH = 158;
constexpr uint32_t kQZ634Voltage = 159;

// The voltage ranges the adapter's input has.
constexpr int32_t kQZ634Ranges[] = {VOLTAGE_RANGE_400mV, VOLTAGE_RANGE_2V, 0};

// The channel is chosen before the request because both channels take a change trigger but under
// different packet types, 0xBB for pH and 0x10 for voltage. Results are only appended to out; the
// shell frames and sends them.
KorvaneReturnCode encodeQZ634(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	switch (ch->channelUid) {
	case kQZ634PH:
		switch (bp->packetType) {
		case BP_SETCHANGETRIGGER:
			return sendFixed32(out, 0xBB, bp, 24);
		case BP_SETCORRECTIONTEMPERATURE: {
			// Eighths of a degree Celsius.
			double t = 0;
			const KorvaneReturnCode res = argDouble(bp, &t);
			// A temperature of 25.5 degrees is 204 eighths. When the argument cannot be read, its
			// error is returned and no packet is added, so the initial 0 never goes out as a
			// temperature.
			return res != EKORVANE_OK ? res : sendI16Of(out, 0xBC, t, 8.0);
		}
		case BP_SETDATAINTERVAL:
			return hubPortAddDataInterval(out, bp);
		default:
			return hubPortUnexpectedType();
		}
	case kQZ634Voltage:
		switch (bp->packetType) {
		case BP_SETCHANGETRIGGER:
			return sendFixed32(out, 0x10, bp, 24);
		case BP_SETVOLTAGERANGE:
			return encodeChoice(out, bp, 0x16, kQZ634Ranges);
		case BP_SETDATAINTERVAL:
			return hubPortAddDataInterval(out, bp);
		case BP_SETSENSORTYPE:
			return voltageSensorType(ch, bp);
		case BP_SETSENSORVALUECHANGETRIGGER:
			// Accepted without a packet. Without this case the request would reach the default
			// branch, which logs it and refuses it.
			return EKORVANE_OK;
		default:
			return hubPortUnexpectedType();
		}
	// A channel without a definition has channelUid 0 in the shell's view, so it ends up here too.
	default:
		return hubPortInvalidChannel();
	}
}

// A report must suit the channel it arrived on: a pH report on the voltage channel is logged and
// refused, and so is the reverse, rather than raised as the wrong kind of change.
KorvaneReturnCode decodeQZ634(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kQZ634PH && ch->channelUid != kQZ634Voltage)
		return hubPortInvalidChannel();
	// The shell's parser already refuses a packet with no type byte. This check keeps the read of
	// data[0] within bounds for a caller that hands bytes straight to the codec.
	if (length < 1)
		return hubPortShortReport(data, length);
	const bool ph = ch->channelUid == kQZ634PH;
	switch (data[0]) {
	case 0xB9:
		return ph ? emitValue(data, length, InForm::S8_24, 5, BP_PHCHANGE, out) : hubPortUnexpectedType();
	case 0xBA:
		return ph ? emitSaturation(out) : hubPortUnexpectedType();
	case 0x11:
		return !ph ? emitValue(data, length, InForm::S8_24, 5, BP_VOLTAGECHANGE, out) : hubPortUnexpectedType();
	case 0x12:
		return !ph ? emitSaturation(out) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// QZ636: eight voltage-ratio and eight voltage inputs, told apart by the
// channel byte

constexpr uint32_t kQZ636Ratio = 161;
constexpr uint32_t kQZ636Voltage = 162;

KorvaneReturnCode encodeQZ636(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kQZ636Ratio && ch->channelUid != kQZ636Voltage)
		return hubPortInvalidChannel();
	const bool ratio = ch->channelUid == kQZ636Ratio;
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		// The trigger travels as a single-precision float here, while QZ634 uses fixed point under
		// the same type 0x10 and QZ641 under the same type 0x1A. A packet type therefore does not
		// settle the number format, and these encoders cannot be swapped between models.
		return sendSingle(out, ratio ? 0x1A : 0x10, bp, SingleRange::WithinMax);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETSENSORTYPE:
		return ratio ? ratioSensorType(ch, bp) : voltageSensorType(ch, bp);
	case BP_SETSENSORVALUECHANGETRIGGER:
		return EKORVANE_OK;
	default:
		return hubPortUnexpectedType();
	}
}

// The shell has already removed the channel byte and used it to find the channel, so data[0] is
// the packet type for both kinds of input.
KorvaneReturnCode decodeQZ636(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kQZ636Ratio && ch->channelUid != kQZ636Voltage)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	const bool ratio = ch->channelUid == kQZ636Ratio;
	switch (data[0]) {
	case 0x1B:
		// Ratios are rounded with 4 and voltages, below, with 3.
		return ratio ? emitValue(data, length, InForm::Single, 4, BP_VOLTAGERATIOCHANGE, out) : hubPortUnexpectedType();
	case 0x1C:
		return ratio ? emitSaturation(out) : hubPortUnexpectedType();
	case 0x11:
		return !ratio ? emitValue(data, length, InForm::Single, 3, BP_VOLTAGECHANGE, out) : hubPortUnexpectedType();
	case 0x12:
		return !ratio ? emitSaturation(out) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// QZ640: versatile input

constexpr uint32_t kQZ640Voltage = 170;
constexpr uint32_t kQZ640Current = 171;
constexpr uint32_t kQZ640Digital = 172;
constexpr uint32_t kQZ640Frequency = 173;

constexpr uint8_t kQZ640PowerSupply = 0xC1;
constexpr uint8_t kQZ640InputMode = 0xC2;

// The current loop's measuring window, in amperes: readings below it mean
// no loop is connected, readings above it a saturated input.
constexpr double kQZ640LowestCurrent = 0.0005;
constexpr double kQZ640HighestCurrent = 0.02;

KorvaneReturnCode encodeQZ640(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	const uint32_t uid = ch->channelUid;
	// The range test relies on the four uids being consecutive, 170 to 173. A uid added outside
	// that run would be refused here and in decodeQZ640 until both tests are changed.
	if (uid < kQZ640Voltage || uid > kQZ640Frequency)
		return hubPortInvalidChannel();
	switch (bp->packetType) {
	case BP_SETPOWERSUPPLY:
		// There is no uid test here, so a request on any of the four channels can set the power
		// supply.
		return sendByteEntry(out, kQZ640PowerSupply, bp);
	case BP_SETCHANGETRIGGER:
		if (uid == kQZ640Voltage)
			return sendFixed32(out, 0x10, bp, 24);
		if (uid == kQZ640Current) {
			// Amperes over 1.25, with 30 fractional bits.
			double a = 0;
			const KorvaneReturnCode res = argDouble(bp, &a);
			// A trigger of 0.02 A becomes 0.016 after the division, and times 2^30 that is about
			// 17,179,869.
			return res != EKORVANE_OK ? res : sendI32Of(out, 0x53, a / 1.25, ldexp(1.0, 30));
		}
		// The digital and frequency channels have no change trigger.
		return hubPortUnexpectedType();
	case BP_SETDATAINTERVAL:
		return uid != kQZ640Digital ? hubPortAddDataInterval(out, bp) : hubPortUnexpectedType();
	case BP_SETINPUTMODE:
		return uid == kQZ640Digital || uid == kQZ640Frequency ? sendByteEntry(out, kQZ640InputMode, bp)
		                                                      : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// Reads the value itself instead of using emitValue, because the measuring window has to be tested
// between decoding and raising the change.
KorvaneReturnCode decodeQZ640Current(const uint8_t *data, size_t length, HubPortEvents *out) {
	double a = 0;
	if (!decodeValue(data, length, InForm::S8_24, &a))
		return hubPortShortReport(data, length);
	// Rounding comes before both comparisons, so the limits apply to the value that would be
	// reported: 0.020004 A rounds to 0.02, which is not above the upper limit, and goes out as a
	// reading.
	a = round_double(a, 5);
	// Returning OK with no event means the shell queues nothing and reports no error for an open
	// loop.
	if (a < kQZ640LowestCurrent)
		return EKORVANE_OK;
	if (a > kQZ640HighestCurrent)
		return emitSaturation(out);
	return hubPortEmit(out, BP_CURRENTCHANGE, "%g", a);
}

// The layout is the type byte and three 32-bit numbers, 13 bytes in all. The reader is checked
// once, after the last read, and none of the numbers is used before that check.
KorvaneReturnCode decodeQZ640Frequency(const uint8_t *data, size_t length, HubPortEvents *out) {
	ByteReader r = byteReader(data, length);
	skipBytes(&r, 1);
	const uint32_t coveredUs = readU32(&r);
	const uint32_t edges = readU32(&r);
	const uint32_t lastEdgeUs = readU32(&r);
	if (!byteReaderOk(&r))
		return hubPortShortReport(data, length);
	// The two times are divided by 1000, so 250000 microseconds go out as 250 milliseconds, while
	// the edge count stays an integer. The arguments are variadic, so their types and order must
	// match the format string.
	return hubPortEmit(out, BP_FREQUENCYDATA, "%g%u%g", coveredUs / 1000.0, edges, lastEdgeUs / 1000.0);
}

KorvaneReturnCode decodeQZ640(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	const uint32_t uid = ch->channelUid;
	if (uid < kQZ640Voltage || uid > kQZ640Frequency)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	switch (data[0]) {
	case 0x11:
		// Rounded with 8, where the QZ634 voltage input uses 5 for the same packet type and number
		// format.
		return uid == kQZ640Voltage ? emitValue(data, length, InForm::S8_24, 8, BP_VOLTAGECHANGE, out)
		                            : hubPortUnexpectedType();
	case 0x12:
		return uid == kQZ640Voltage ? emitSaturation(out) : hubPortUnexpectedType();
	case 0x54:
		return uid == kQZ640Current ? decodeQZ640Current(data, length, out) : hubPortUnexpectedType();
	case 0x55:
		return uid == kQZ640Current ? emitSaturation(out) : hubPortUnexpectedType();
	case 0x08:
		return uid == kQZ640Digital ? emitState(data, length, out) : hubPortUnexpectedType();
	case 0x84:
		return uid == kQZ640Frequency ? decodeQZ640Frequency(data, length, out) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// QZ641: two bridge inputs

constexpr uint32_t kQZ641Bridge = 174;

// Both bridge inputs share one uid, so this function cannot tell them apart. The shell does that
// when it frames the packet, adding a channel byte for a nonzero slot.
KorvaneReturnCode encodeQZ641(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kQZ641Bridge)
		return hubPortInvalidChannel();
	switch (bp->packetType) {
	case BP_SETBRIDGEGAIN:
		return sendByteEntry(out, 0x1D, bp);
	case BP_SETCHANGETRIGGER: {
		// A ratio trigger of 0 to 1, where 1.0 is 80 00 00 00.
		double t = 0;
		const KorvaneReturnCode res = argDouble(bp, &t);
		// The conversion is unsigned because 1.0 scales to 2^31, one more than a signed 32-bit
		// number can hold. A trigger of 0.5 becomes 40 00 00 00.
		return res != EKORVANE_OK ? res : sendU32Of(out, 0x1A, t, ldexp(1.0, 31));
	}
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETENABLED:
		return sendFlag(out, 0x1E, bp, 0xFF, 0x00);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeQZ641(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kQZ641Bridge)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	switch (data[0]) {
	case 0x1B:
		// The ratio is passed on unrounded, unlike the QZ636 ratio.
		return emitValue(data, length, InForm::S1_31, kNoRounding, BP_VOLTAGERATIOCHANGE, out);
	case 0x1C:
		return emitSaturation(out);
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// QZ684: current sensor

constexpr uint32_t kQZ684Current = 175;

KorvaneReturnCode encodeQZ684(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kQZ684Current)
		return hubPortInvalidChannel();
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		// The type is the one QZ640 uses for its current trigger, but the scale differs: 16
		// fractional bits and no division by 1.25. One ampere is 65536 here and about 858,993,459
		// there.
		return sendFixed32(out, 0x53, bp, 16);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeQZ684(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kQZ684Current)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	switch (data[0]) {
	case 0x54:
		// The report has 16 fractional bits, like the change trigger above.
		return emitValue(data, length, InForm::S16_16, kNoRounding, BP_CURRENTCHANGE, out);
	case 0x55:
		return emitSaturation(out);
	default:
		return hubPortUnexpectedType();
	}
}

} // namespace

// The extern is needed because a const object at namespace scope otherwise has internal linkage in
// C++, and other source files could not link to these records. The transfer member is left at its
// null default, so the shell sends requests for these models through encode.
extern const HubPortCodec tarnCodec_QZ634 = {"QZ634", encodeQZ634, decodeQZ634};
extern const HubPortCodec tarnCodec_QZ636 = {"QZ636", encodeQZ636, decodeQZ636};
extern const HubPortCodec tarnCodec_QZ640 = {"QZ640", encodeQZ640, decodeQZ640};
extern const HubPortCodec tarnCodec_QZ641 = {"QZ641", encodeQZ641, decodeQZ641};
extern const HubPortCodec tarnCodec_QZ684 = {"QZ684", encodeQZ684, decodeQZ684};
