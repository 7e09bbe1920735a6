/*
 * Pieces that only the codecs of the measuring and simple output models on
 * hub ports (analog, digital, environment, sound and power boards) use:
 * a choice among listed values, and turning a value report into its change
 * event. The number forms and request readers they share with every other
 * codec are codec_forms.h's.
 *
 * A report shorter than its layout is refused with EKORVANE_INVALIDPACKET
 * and raises nothing.
 *
 * Everything here is pure apart from the log lines of refused packets.
 */
#ifndef KORVANE_TRANSPORT_CODECS_SENSORCODEC_H
#define KORVANE_TRANSPORT_CODECS_SENSORCODEC_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "util/packing.h"

namespace hubport_sensor {

using namespace korvane::codecs;

// No rounding of a decoded value.
constexpr int kNoRounding = -1;

// ---------------------------------------------------------------------------
// Wire forms of a request that only these models use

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
			return sendByteEntry(out, type, bp);
	return EKORVANE_INVALIDARG;
}

// ---------------------------------------------------------------------------
// Models whose channels are rows of measures (a record with the channel's
// definition uid and how it is encoded and decoded)

// The row of the channel's definition; null for another model's channel.
template <typename Measure, size_t N>
const Measure *measureOf(const HubPortCodecChannel *ch, const Measure (&measures)[N]) {
	for (const Measure &m : measures)
		if (m.channelUid == ch->channelUid)
			return &m;
	return nullptr;
}

// A model's codec pair over its rows: the channel's row to `Encode` or
// `Decode`, or the refusal of a channel that is not the model's.
template <const auto &Measures, auto Encode>
KorvaneReturnCode encodeMeasured(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	const auto *m = measureOf(ch, Measures);
	return m != nullptr ? Encode(*m, bp, out) : hubPortInvalidChannel();
}

template <const auto &Measures, auto Decode>
KorvaneReturnCode decodeMeasured(
    const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	const auto *m = measureOf(ch, Measures);
	return m != nullptr ? Decode(*m, data, length, out) : hubPortInvalidChannel();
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
// change event `event`. A single that is not a number or infinite (what a
// broken board may send) is no reading: it is the channel's saturation
// event, as a value beyond the channel's range is. Every channel that
// reports singles has that event.
inline KorvaneReturnCode emitValue(
    const uint8_t *data, size_t length, InForm form, int decimals, uint32_t event, HubPortEvents *out) {
	double v = 0;
	if (!decodeValue(data, length, form, &v))
		return hubPortShortReport(data, length);
	if (!isfinite(v))
		return emitSaturation(out);
	return hubPortEmit(out, event, "%g", roundTo(v, decimals));
}

// A digital input's state report: bit 0 of the byte after the type.
inline KorvaneReturnCode emitState(const uint8_t *data, size_t length, HubPortEvents *out) {
	ByteReader r = byteReader(data, length);
	skipBytes(&r, 1);
	const uint8_t state = readU8(&r);
	if (!byteReaderOk(&r))
		return hubPortShortReport(data, length);
	return hubPortEmit(out, BP_STATECHANGE, "%d", state & 1);
}

} // namespace hubport_sensor

#endif /* KORVANE_TRANSPORT_CODECS_SENSORCODEC_H */
