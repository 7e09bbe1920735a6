// Codec of the sound pressure sensor on hub ports (QZ673). The device
// reports the raw signal power of ten octave bands; the codec turns them
// into the level of each band, the overall level and the A- and
// C-weighted levels, and raises them when the overall level has moved by
// more than the channel's change trigger. The trigger never goes to the
// device.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "transport/codecs/codec.h"
#include "transport/codecs/sensorcodec.h"
#include "util/log_internal.h"

using namespace hubport_sensor;

namespace {

constexpr uint32_t kSoundChannel = 226;

constexpr uint8_t kBandReport = 0x92;
constexpr uint8_t kSetRange = 0x93;

constexpr int kBands = 10;

// The band weightings in dB, by the device's band order: band 0 is the
// 16 kHz octave, band 9 the 31.5 Hz one.
constexpr double kAWeighting[kBands] = {
    -6.700912, -1.144507, 0.964229, 1.201699, 0.0, -3.098969, -8.456546, -16.189851, -26.223024, -39.529064};
constexpr double kCWeighting[kBands] = {
    -8.629442, -3.044882, -0.825242, -0.169422, 0.0, 0.032513, 0.001962, -0.171818, -0.820698, -3.030795};

// The level of a band power: the converter's full scale (220/273) over the
// microphone's sensitivity (10^0.8), referred to 94 dB at 1 Pa, less the
// range's offset; the 82 dB range sits 20 dB above the 102 dB one.
constexpr double kFullScale = 0.8058608058608059;
constexpr double kSensitivity = 6.309573444801932;
constexpr double kPascalLevel = 94.0;
constexpr double kOffset102dB = 39.912703891951;
constexpr double kOffset82dB = 59.912703891951;

KorvaneReturnCode encodeQZ673(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kSoundChannel)
		return hubPortInvalidChannel();
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		// Applied to the reports here; nothing goes to the device.
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETSPLRANGE:
		return sendByteEntry(out, kSetRange, bp);
	default:
		return hubPortUnexpectedType();
	}
}

KorvaneReturnCode decodeBands(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	ByteReader r = byteReader(data, length);
	skipBytes(&r, 1);
	float power[kBands];
	for (float &p : power)
		p = readFloat(&r);
	const uint8_t range = readU8(&r);
	const uint8_t saturated = readU8(&r);
	if (!byteReaderOk(&r))
		return hubPortShortReport(data, length);

	if (saturated == 1)
		return emitSaturation(out);
	// A power that is not a finite single, or below 0, is not a measure
	// (a broken board): beyond the sensor's range, so saturation, which
	// leaves the last level alone.
	for (const float p : power)
		if (!(p >= 0.0f) || isinf(p))
			return emitSaturation(out);

	const double offset = range == 1 ? kOffset102dB : kOffset82dB;
	double level[kBands];
	double sum = 0, sumA = 0, sumC = 0;
	for (int i = 0; i < kBands; i++) {
		// A band without power has a level of minus infinity and adds
		// nothing to the sums.
		level[i] =
		    20.0 * log10(sqrt(static_cast<double>(power[i])) * kFullScale / kSensitivity) + kPascalLevel - offset;
		sum += pow(10.0, level[i] / 10.0);
		sumA += pow(10.0, (level[i] + kAWeighting[i]) / 10.0);
		sumC += pow(10.0, (level[i] + kCWeighting[i]) / 10.0);
	}
	const double dB = 10.0 * log10(sum);
	const double dBA = 10.0 * log10(sumA);
	const double dBC = 10.0 * log10(sumC);
	// Every band without power has no level at all (minus infinity): no
	// reading to raise, and the last level stays.
	if (!isfinite(dB)) {
		logwarn("A sound level report without power in any band: no level raised");
		return EKORVANE_OK;
	}

	// Raised only when the level moved by more than the trigger from the
	// level raised last: always while that is unknown (1e300), never while
	// the trigger is. The raised level is stored as the last one (by the
	// shell, before the event is queued), so a report that arrives before
	// the event is delivered is compared with it.
	if (!(fabs(ch->sound.lastDB - dB) > ch->sound.changeTrigger))
		return EKORVANE_OK;
	// The event lists the octaves from the lowest band up.
	double octaves[kBands];
	for (int j = 0; j < kBands; j++)
		octaves[j] = level[kBands - 1 - j];
	const KorvaneReturnCode res = hubPortEmit(out, BP_DBCHANGE, "%g%g%g%10G", dB, dBA, dBC, octaves);
	if (res == EKORVANE_OK) {
		out->sound.storeLastDB = 1;
		out->sound.lastDB = dB;
	}
	return res;
}

KorvaneReturnCode decodeQZ673(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kSoundChannel)
		return hubPortInvalidChannel();
	if (length < 1)
		return hubPortShortReport(data, length);
	return data[0] == kBandReport ? decodeBands(ch, data, length, out) : hubPortUnexpectedType();
}

} // namespace

extern const HubPortCodec tarnCodec_QZ673 = {"QZ673", encodeQZ673, decodeQZ673};
