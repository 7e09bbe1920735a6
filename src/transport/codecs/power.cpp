// Codecs of the power guard (QZ672, with its supply-voltage and temperature
// inputs), the temperature boards (QZ676 on-board IC, QZ677 and QZ678
// thermocouple boards, QZ679 RTD board with its resistance input, QZ680
// infrared thermometer) and the voltage inputs QZ681, QZ682 and QZ683.
//
// Every measuring channel takes a change trigger and a data interval,
// reports one value and a saturation condition; some take an enumeration
// setting or two. The models differ in packet types, number forms,
// rounding and the values they accept, which the rows below hold.

#include <stddef.h>
#include <stdint.h>

#include "transport/codecs/codec.h"
#include "transport/codecs/sensorcodec.h"

using namespace hubport_sensor;

namespace {

// How a change trigger goes to the device.
enum class OutForm { S8_24, S16_16, Single };

// One enumeration setting of a channel: one byte of the value, when it is
// among `accepted` (null: any value the class let through).
struct Setting {
	uint32_t packetType; // 0: no setting
	uint8_t type;
	const int32_t *accepted;
};

struct Measure {
	uint32_t channelUid;
	uint8_t triggerType;
	uint8_t valueType;
	uint8_t saturationType;
	OutForm out;
	InForm in;
	uint32_t event;
	int decimals;
	Setting settings[2];
};

constexpr uint8_t kVoltageTrigger = 0x10;
constexpr uint8_t kVoltageValue = 0x11;
constexpr uint8_t kVoltageSaturation = 0x12;
constexpr uint8_t kTemperatureTrigger = 0x3A;
constexpr uint8_t kTemperatureValue = 0x3B;
constexpr uint8_t kTemperatureSaturation = 0x3C;

constexpr Setting kNone = {0, 0, nullptr};
constexpr Setting kThermocoupleType = {BP_SETTHERMOCOUPLETYPE, 0x3E, nullptr};
constexpr Setting kRTDType = {BP_SETRTDTYPE, 0x3F, nullptr};
constexpr Setting kRTDWireSetup = {BP_SETRTDWIRESETUP, 0xC0, nullptr};

constexpr int32_t kQZ681Ranges[] = {VOLTAGE_RANGE_312_5mV, VOLTAGE_RANGE_40V, 0};
constexpr int32_t kQZ682Ranges[] = {VOLTAGE_RANGE_5V, VOLTAGE_RANGE_15V, VOLTAGE_RANGE_40V, VOLTAGE_RANGE_AUTO, 0};
constexpr int32_t kQZ683Ranges[] = {
    VOLTAGE_RANGE_10mV, VOLTAGE_RANGE_40mV, VOLTAGE_RANGE_200mV, VOLTAGE_RANGE_1000mV, VOLTAGE_RANGE_AUTO, 0};

// A voltage input, a temperature channel.
constexpr Measure voltage(uint32_t uid, OutForm out, InForm in, int decimals, Setting s = kNone) {
	return {uid, kVoltageTrigger, kVoltageValue, kVoltageSaturation, out, in, BP_VOLTAGECHANGE, decimals, {s, kNone}};
}

constexpr Measure temperature(
    uint32_t uid, OutForm out, InForm in, int decimals, Setting a = kNone, Setting b = kNone) {
	return {uid, kTemperatureTrigger, kTemperatureValue, kTemperatureSaturation, out, in, BP_TEMPERATURECHANGE,
	    decimals, {a, b}};
}

// The supply voltage of the power guard is reported unsigned.
constexpr Measure kQZ672[] = {
    voltage(224, OutForm::S8_24, InForm::U8_24, 7),
    temperature(225, OutForm::S16_16, InForm::S16_16, 2),
};
constexpr Measure kQZ676[] = {temperature(229, OutForm::S16_16, InForm::S16_16, 2)};
constexpr Measure kQZ677[] = {
    temperature(230, OutForm::Single, InForm::Single, 2, kThermocoupleType),
    temperature(231, OutForm::Single, InForm::Single, 2),
    voltage(232, OutForm::Single, InForm::Single, 6),
};
constexpr Measure kQZ678[] = {
    temperature(233, OutForm::Single, InForm::Single, 2, kThermocoupleType),
    temperature(234, OutForm::Single, InForm::Single, 2),
    voltage(235, OutForm::Single, InForm::Single, 6),
};
constexpr Measure kQZ679[] = {
    temperature(236, OutForm::Single, InForm::Single, 3, kRTDType, kRTDWireSetup),
    // The resistance input's types do not follow the usual order.
    {237, 0x9B, 0x9A, 0x9C, OutForm::Single, InForm::Single, BP_RESISTANCECHANGE, 3, {kRTDWireSetup, kNone}},
};
constexpr Measure kQZ680[] = {
    temperature(238, OutForm::Single, InForm::Single, kNoRounding),
    temperature(239, OutForm::Single, InForm::Single, kNoRounding),
    voltage(240, OutForm::Single, InForm::Single, kNoRounding),
};
constexpr Measure kQZ681[] = {voltage(241, OutForm::S8_24, InForm::S8_24, 7, {BP_SETVOLTAGERANGE, 0x15, kQZ681Ranges})};
constexpr Measure kQZ682[] = {voltage(242, OutForm::S8_24, InForm::S8_24, 4, {BP_SETVOLTAGERANGE, 0x13, kQZ682Ranges})};
constexpr Measure kQZ683[] = {voltage(243, OutForm::S8_24, InForm::S8_24, 7, {BP_SETVOLTAGERANGE, 0x14, kQZ683Ranges})};

KorvaneReturnCode encodeTrigger(const Measure &m, const BridgePacket *bp, HubPortPackets *out) {
	switch (m.out) {
	case OutForm::S8_24:
		return sendFixed32(out, m.triggerType, bp, 24);
	case OutForm::S16_16:
		return sendFixed32(out, m.triggerType, bp, 16);
	case OutForm::Single:
		return sendSingle(out, m.triggerType, bp, SingleRange::WithinMax);
	}
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode encodeMeasure(const Measure &m, const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		return encodeTrigger(m, bp, out);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	default:
		for (const Setting &s : m.settings) {
			if (s.packetType == 0 || s.packetType != bp->packetType)
				continue;
			return s.accepted != nullptr ? encodeChoice(out, bp, s.type, s.accepted) : sendByteEntry(out, s.type, bp);
		}
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeMeasure(const Measure &m, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (length < 1)
		return hubPortShortReport(data, length);
	if (data[0] == m.valueType)
		return emitValue(data, length, m.in, m.decimals, m.event, out);
	if (data[0] == m.saturationType)
		return emitSaturation(out);
	return hubPortUnexpectedType();
}

template <const auto &Measures>
KorvaneReturnCode encodeModel(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	return encodeMeasured<Measures, encodeMeasure>(ch, bp, out);
}

template <const auto &Measures>
KorvaneReturnCode decodeModel(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	return decodeMeasured<Measures, decodeMeasure>(ch, data, length, out);
}

// ---------------------------------------------------------------------------
// QZ672: the power guard channel

constexpr uint32_t kPowerGuard = 223;

constexpr uint8_t kGuardResolved = 0xA0;
constexpr uint8_t kGuardOverVoltage = 0xA3;
constexpr uint8_t kGuardEnergyDump = 0xA4;
constexpr uint8_t kGuardOverTemperature = 0xA5;

constexpr const char *kResolvedText = "All error conditions have been resolved.";

KorvaneReturnCode encodeQZ672(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kPowerGuard)
		return encodeModel<kQZ672>(ch, bp, out);
	switch (bp->packetType) {
	case BP_SETENABLED:
		return sendFlag(out, 0xA6, bp, 0xFF, 0x00);
	case BP_SETFANMODE:
		return sendByteEntry(out, 0x9F, bp);
	case BP_SETOVERVOLTAGE:
		return sendFixed32(out, 0xA2, bp, 24);
	default:
		return hubPortUnexpectedType();
	}
}

// A condition report: its state byte says whether the condition is on.
KorvaneReturnCode emitCondition(const uint8_t *data, size_t length, int code, const char *text, HubPortEvents *out) {
	ByteReader r = byteReader(data, length);
	skipBytes(&r, 1);
	const uint8_t on = readU8(&r);
	if (!byteReaderOk(&r))
		return hubPortShortReport(data, length);
	return on != 0 ? emitError(out, code, text) : emitError(out, EEKORVANE_OK, kResolvedText);
}

KorvaneReturnCode decodeQZ672(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kPowerGuard)
		return decodeModel<kQZ672>(ch, data, length, out);
	if (length < 1)
		return hubPortShortReport(data, length);
	switch (data[0]) {
	case kGuardResolved:
		return emitError(out, EEKORVANE_OK, kResolvedText);
	case kGuardOverVoltage:
		return emitCondition(data, length, EEKORVANE_OVERVOLTAGE, "Overvoltage Condition Detected.", out);
	case kGuardEnergyDump:
		return emitError(out, EEKORVANE_ENERGYDUMP, "Energy Dump in Progress.");
	case kGuardOverTemperature:
		return emitCondition(data, length, EEKORVANE_OVERTEMP, "Overtemperature Condition Detected.", out);
	default:
		return hubPortUnexpectedType();
	}
}

} // namespace

extern const HubPortCodec tarnCodec_QZ672 = {"QZ672", encodeQZ672, decodeQZ672};
extern const HubPortCodec tarnCodec_QZ676 = {"QZ676", encodeModel<kQZ676>, decodeModel<kQZ676>};
extern const HubPortCodec tarnCodec_QZ677 = {"QZ677", encodeModel<kQZ677>, decodeModel<kQZ677>};
extern const HubPortCodec tarnCodec_QZ678 = {"QZ678", encodeModel<kQZ678>, decodeModel<kQZ678>};
extern const HubPortCodec tarnCodec_QZ679 = {"QZ679", encodeModel<kQZ679>, decodeModel<kQZ679>};
extern const HubPortCodec tarnCodec_QZ680 = {"QZ680", encodeModel<kQZ680>, decodeModel<kQZ680>};
extern const HubPortCodec tarnCodec_QZ681 = {"QZ681", encodeModel<kQZ681>, decodeModel<kQZ681>};
extern const HubPortCodec tarnCodec_QZ682 = {"QZ682", encodeModel<kQZ682>, decodeModel<kQZ682>};
extern const HubPortCodec tarnCodec_QZ683 = {"QZ683", encodeModel<kQZ683>, decodeModel<kQZ683>};
