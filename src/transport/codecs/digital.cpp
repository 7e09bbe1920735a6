// Codecs of the simple digital and output models on hub ports: the serial
// data adapter (QZ635), the voltage outputs (QZ663 with an enable switch,
// QZ664 and QZ665 with a range), the digital input boards (QZ637, QZ638,
// QZ639) and the digital output board (QZ666).

#include <stddef.h>
#include <stdint.h>

#include "transport/codecs/codec.h"
#include "transport/codecs/sensorcodec.h"

using namespace hubport_sensor;

namespace {

// ---------------------------------------------------------------------------
// QZ635: data adapter

constexpr uint32_t kQZ635Data = 160;

constexpr uint8_t kDataOut = 0x94;
constexpr uint8_t kDataIn = 0x93;
constexpr uint8_t kDataInAfterLoss = 0x95; // data were lost before these

KorvaneReturnCode encodeQZ635(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kQZ635Data)
		return hubPortInvalidChannel();
	if (bp->packetType != BP_DATAOUT)
		return hubPortUnexpectedType();
	if (!hubPortEntryIs(bp, 0, BPE_UI8ARRAY))
		return EKORVANE_INVALIDARG;
	// One packet of at most 48 bytes; a longer one is refused, not split.
	const uint16_t count = getBridgePacketArrayCnt(bp, 0);
	return hubPortAddPacket(out, kDataOut, count > 0 ? getBridgePacketUInt8Array(bp, 0) : nullptr, count);
}

KorvaneReturnCode decodeQZ635(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kQZ635Data)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	if (data[0] != kDataIn && data[0] != kDataInAfterLoss)
		return hubPortUnexpectedType();
	const uint32_t overrun = data[0] == kDataInAfterLoss ? 1 : 0;
	return hubPortEmit(out, BP_DATAIN, "%*R%u", static_cast<int>(length - 1), data + 1, overrun);
}

// ---------------------------------------------------------------------------
// QZ663, QZ664, QZ665: voltage outputs

constexpr uint32_t kQZ663Output = 163;
constexpr uint32_t kQZ664Output = 164;
constexpr uint32_t kQZ665Output = 165;

constexpr uint8_t kOutputEnable = 4;
constexpr uint8_t kOutputVoltage = 5;
constexpr uint8_t kOutputFault = 6;
constexpr uint8_t kOutputRange = 7;

// A voltage output's requests: the voltage on every model, then the enable
// switch or the range, whichever the model has.
KorvaneReturnCode encodeVoltageOutput(const BridgePacket *bp, bool hasEnable, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETVOLTAGE:
		return sendFixed32(out, kOutputVoltage, bp, 24);
	case BP_SETENABLED:
		return hasEnable ? sendFlag(out, kOutputEnable, bp, 0xFF, 0x00) : hubPortUnexpectedType();
	case BP_SETVOLTAGERANGE:
		// The class checks the range; its value goes out unchanged.
		return !hasEnable ? sendByteEntry(out, kOutputRange, bp) : hubPortUnexpectedType();
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeVoltageOutput(const uint8_t *data, size_t length, HubPortEvents *out) {
	if (length < 1)
		return hubPortShortReport(data, length);
	if (data[0] != kOutputFault)
		return hubPortUnexpectedType();
	return emitError(out, EEKORVANE_VOLTAGEERROR, "Voltage Error Detected");
}

KorvaneReturnCode encodeQZ663(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	return ch->channelUid == kQZ663Output ? encodeVoltageOutput(bp, true, out) : hubPortInvalidChannel();
}

KorvaneReturnCode decodeQZ663(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return ch->channelUid == kQZ663Output ? decodeVoltageOutput(data, length, out) : hubPortInvalidChannel();
}

KorvaneReturnCode encodeQZ664(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	return ch->channelUid == kQZ664Output ? encodeVoltageOutput(bp, false, out) : hubPortInvalidChannel();
}

KorvaneReturnCode decodeQZ664(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return ch->channelUid == kQZ664Output ? decodeVoltageOutput(data, length, out) : hubPortInvalidChannel();
}

KorvaneReturnCode encodeQZ665(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	return ch->channelUid == kQZ665Output ? encodeVoltageOutput(bp, false, out) : hubPortInvalidChannel();
}

KorvaneReturnCode decodeQZ665(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return ch->channelUid == kQZ665Output ? decodeVoltageOutput(data, length, out) : hubPortInvalidChannel();
}

// ---------------------------------------------------------------------------
// QZ637, QZ638, QZ639: digital inputs, one state packet per input

constexpr uint8_t kInputState = 8;

KorvaneReturnCode encodeInputsOnly(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return hubPortNoCommands();
}

KorvaneReturnCode decodeDigitalInput(
    uint32_t uid, const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != uid)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	return data[0] == kInputState ? emitState(data, length, out) : hubPortUnexpectedType();
}

KorvaneReturnCode decodeQZ637(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return decodeDigitalInput(166, ch, data, length, out);
}

KorvaneReturnCode decodeQZ638(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return decodeDigitalInput(168, ch, data, length, out);
}

KorvaneReturnCode decodeQZ639(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return decodeDigitalInput(169, ch, data, length, out);
}

// ---------------------------------------------------------------------------
// QZ666: digital outputs; state and duty cycle share one packet, where on
// is full scale (0x8000)

constexpr uint32_t kQZ666Output = 167;
constexpr uint8_t kOutputLevel = 10;

KorvaneReturnCode encodeQZ666(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kQZ666Output)
		return hubPortInvalidChannel();
	return encodeOutputLevel(out, kOutputLevel, bp);
}

KorvaneReturnCode decodeOutputsOnly(const HubPortCodecChannel *, const uint8_t *, size_t, HubPortEvents *) {
	return hubPortNoPackets();
}

} // namespace

extern const HubPortCodec tarnCodec_QZ635 = {"QZ635", encodeQZ635, decodeQZ635};
extern const HubPortCodec tarnCodec_QZ663 = {"QZ663", encodeQZ663, decodeQZ663};
extern const HubPortCodec tarnCodec_QZ664 = {"QZ664", encodeQZ664, decodeQZ664};
extern const HubPortCodec tarnCodec_QZ665 = {"QZ665", encodeQZ665, decodeQZ665};
extern const HubPortCodec tarnCodec_QZ637 = {"QZ637", encodeInputsOnly, decodeQZ637};
extern const HubPortCodec tarnCodec_QZ666 = {"QZ666", encodeQZ666, decodeOutputsOnly};
extern const HubPortCodec tarnCodec_QZ638 = {"QZ638", encodeInputsOnly, decodeQZ638};
extern const HubPortCodec tarnCodec_QZ639 = {"QZ639", encodeInputsOnly, decodeQZ639};
