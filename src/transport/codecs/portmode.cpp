// The codecs of a bare hub port used as a simple input or output: digital
// input, digital output, voltage input and voltage-ratio input. The hub's
// own firmware speaks these packets for the port; each mode has one
// channel, in slot 0.
//
// Levels, triggers and readings travel as unsigned 16-bit fixed point with
// 15 fractional bits (0x8000 is 1.0), voltages as a fraction of 5 V.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/enumutil.gen.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "util/packing.h"

namespace {

using namespace korvane::codecs;

// Channel definitions of the four modes.
constexpr uint32_t kDigitalInputChannel = 154;
constexpr uint32_t kDigitalOutputChannel = 155;
constexpr uint32_t kVoltageInputChannel = 156;
constexpr uint32_t kVoltageRatioInputChannel = 157;

// Packet types.
constexpr uint8_t kInputOn = 8;
constexpr uint8_t kInputOff = 9;
constexpr uint8_t kOutputLevel = 10;
constexpr uint8_t kVoltageTrigger = 16;
constexpr uint8_t kVoltageReading = 17;
constexpr uint8_t kVoltageSaturated = 18;
constexpr uint8_t kRatioTrigger = 26;
constexpr uint8_t kRatioReading = 27;
constexpr uint8_t kRatioSaturated = 28;

constexpr double kOne = 32768.0; // 1.0 in u1.15
constexpr double kFullScaleVolts = 5.0;
constexpr int kDecimals = 5;

// A reading: its u1.15 payload times scale, to 5 decimals. The payload must
// be there; bytes after it are the device's and are left alone.
KorvaneReturnCode reading(ByteReader *r, uint32_t packetType, double scale, HubPortEvents *out) {
	const double fraction = readu16xS(r, 15);
	if (!byteReaderOk(r))
		return EKORVANE_INVALIDPACKET;
	return hubPortEmit(out, packetType, "%g", round_double(fraction * scale, kDecimals));
}

// The settings both analog modes share: the data interval, and the sensor
// settings that stay with the channel class.
KorvaneReturnCode analogSetting(const HubPortCodecChannel *ch, const BridgePacket *bp,
    int (*supportedSensorType)(uint32_t uid, int32_t value), HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETSENSORTYPE:
		return checkSensorType(ch, bp, supportedSensorType);
	case BP_SETSENSORVALUECHANGETRIGGER:
		return EKORVANE_OK;
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// Digital input

KorvaneReturnCode encodeDigitalInput(const HubPortCodecChannel *ch, const BridgePacket *, HubPortPackets *) {
	if (ch->channelUid != kDigitalInputChannel)
		return hubPortInvalidChannel();
	return hubPortNoCommands();
}

KorvaneReturnCode decodeDigitalInput(
    const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kDigitalInputChannel)
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	switch (type) {
	case kInputOn:
		return hubPortEmit(out, BP_STATECHANGE, "%d", 1);
	case kInputOff:
		return hubPortEmit(out, BP_STATECHANGE, "%d", 0);
	default:
		return hubPortUnexpectedType();
	}
}

// ---------------------------------------------------------------------------
// Digital output

KorvaneReturnCode encodeDigitalOutput(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kDigitalOutputChannel)
		return hubPortInvalidChannel();
	return encodeOutputLevel(out, kOutputLevel, bp);
}

KorvaneReturnCode decodeDigitalOutput(const HubPortCodecChannel *ch, const uint8_t *, size_t, HubPortEvents *) {
	if (ch->channelUid != kDigitalOutputChannel)
		return hubPortInvalidChannel();
	return hubPortNoPackets();
}

// ---------------------------------------------------------------------------
// Voltage input and voltage-ratio input: one layout, with their own packet
// types, scale (a voltage is a fraction of 5 V, a ratio the fraction itself)
// and sensor types.

struct AnalogMode {
	uint32_t channelUid;
	uint8_t trigger, reading, saturated;
	uint32_t changePacket;
	double scale;
	int (*supportedSensorType)(uint32_t uid, int32_t value);
};

constexpr AnalogMode kVoltageMode = {kVoltageInputChannel, kVoltageTrigger, kVoltageReading, kVoltageSaturated,
    BP_VOLTAGECHANGE, kFullScaleVolts, korvane::enums::supportedVoltageSensorTypeByUid};
constexpr AnalogMode kRatioMode = {kVoltageRatioInputChannel, kRatioTrigger, kRatioReading, kRatioSaturated,
    BP_VOLTAGERATIOCHANGE, 1.0, korvane::enums::supportedVoltageRatioSensorTypeByUid};

template <const AnalogMode &M>
KorvaneReturnCode encodeAnalog(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != M.channelUid)
		return hubPortInvalidChannel();
	if (bp->packetType == BP_SETCHANGETRIGGER) {
		double trigger;
		const KorvaneReturnCode res = argDouble(bp, &trigger);
		return res != EKORVANE_OK ? res : sendU16Of(out, M.trigger, trigger / M.scale, kOne);
	}
	return analogSetting(ch, bp, M.supportedSensorType, out);
}

template <const AnalogMode &M>
KorvaneReturnCode decodeAnalog(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != M.channelUid)
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	if (type == M.reading)
		return reading(&r, M.changePacket, M.scale, out);
	if (type == M.saturated)
		return emitSaturation(out);
	return hubPortUnexpectedType();
}

} // namespace

extern const HubPortCodec tarnCodec_DIGITALINPUT_PORT = {"DIGITALINPUT_PORT", encodeDigitalInput, decodeDigitalInput};
extern const HubPortCodec tarnCodec_DIGITALOUTPUT_PORT = {
    "DIGITALOUTPUT_PORT", encodeDigitalOutput, decodeDigitalOutput};
extern const HubPortCodec tarnCodec_VOLTAGEINPUT_PORT = {
    "VOLTAGEINPUT_PORT", encodeAnalog<kVoltageMode>, decodeAnalog<kVoltageMode>};
extern const HubPortCodec tarnCodec_VOLTAGERATIOINPUT_PORT = {
    "VOLTAGERATIOINPUT_PORT", encodeAnalog<kRatioMode>, decodeAnalog<kRatioMode>};
