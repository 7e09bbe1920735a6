// Codecs of the environment sensors on hub ports: the humidity sensor with
// its temperature channel (QZ657), the light sensor (QZ660) and the
// barometric pressure sensor (QZ667). Each channel's packet types are three
// consecutive numbers: the change trigger T, the value report T + 1 and the
// saturation report T + 2.

#include <stddef.h>
#include <stdint.h>

#include "transport/codecs/codec.h"
#include "transport/codecs/sensorcodec.h"

using namespace hubport_sensor;

namespace {

// One measuring channel: its trigger type, the fractional bits of its
// values, its change event and its decimals.
struct Measure {
	uint32_t channelUid;
	uint8_t triggerType;
	int shift;
	uint32_t event;
	int decimals;
};

constexpr Measure kHumidity = {203, 0x44, 16, BP_HUMIDITYCHANGE, 2};
constexpr Measure kTemperature = {204, 0x3A, 16, BP_TEMPERATURECHANGE, 2};
constexpr Measure kLight = {207, 0x50, 14, BP_ILLUMINANCECHANGE, 2};
constexpr Measure kPressure = {214, 0x40, 16, BP_PRESSURECHANGE, 3};

// Illuminance keeps 4 decimals below 100 lux, 2 from 100 lux on.
constexpr double kFineLightBelow = 100.0;
constexpr int kFineLightDecimals = 4;

KorvaneReturnCode encodeMeasure(const Measure &m, const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		return sendFixed32(out, m.triggerType, bp, m.shift);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeMeasure(const Measure &m, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (length < 1)
		return hubPortShortReport(data, length);
	if (data[0] == m.triggerType + 2)
		return emitSaturation(out);
	if (data[0] != m.triggerType + 1)
		return hubPortUnexpectedType();
	double v = 0;
	if (!decodeValue(data, length, m.shift == 14 ? InForm::S18_14 : InForm::S16_16, &v))
		return hubPortShortReport(data, length);
	int decimals = m.decimals;
	if (m.event == BP_ILLUMINANCECHANGE && v < kFineLightBelow)
		decimals = kFineLightDecimals;
	return hubPortEmit(out, m.event, "%g", roundTo(v, decimals));
}

constexpr Measure kQZ657Measures[] = {kHumidity, kTemperature};
constexpr Measure kQZ660Measures[] = {kLight};
constexpr Measure kQZ667Measures[] = {kPressure};

template <const auto &Measures>
constexpr HubPortCodec codecOf(const char *name) {
	return {name, encodeMeasured<Measures, encodeMeasure>, decodeMeasured<Measures, decodeMeasure>};
}

} // namespace

extern const HubPortCodec tarnCodec_QZ657 = codecOf<kQZ657Measures>("QZ657");
extern const HubPortCodec tarnCodec_QZ660 = codecOf<kQZ660Measures>("QZ660");
extern const HubPortCodec tarnCodec_QZ667 = codecOf<kQZ667Measures>("QZ667");
