// Values a broken board can send that are no reading, across every
// hub-port codec that decodes an IEEE single from the device: a single
// that is not a number, or infinite, raises the channel's saturation event
// and never a value change. The harness also feeds every shorter prefix of
// each report, which is refused as short.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/sensor_rows.h"

extern const HubPortCodec tarnCodec_QZ636;
extern const HubPortCodec tarnCodec_QZ662;
extern const HubPortCodec tarnCodec_QZ673;
extern const HubPortCodec tarnCodec_QZ677;
extern const HubPortCodec tarnCodec_QZ678;
extern const HubPortCodec tarnCodec_QZ679;
extern const HubPortCodec tarnCodec_QZ680;

namespace {

using korvane_test::Bytes;
using korvane_test::DecodeRow;
using korvane_test::ExpectedPacket;

// The singles that are no number: 7F FF FF FF as the board sends it (a
// NaN), a quiet NaN in host order, and both infinities.
struct NonFinite {
	const char *name;
	uint8_t bytes[4];
};
constexpr NonFinite kNonFinite[] = {
    {"7F FF FF FF", {0x7F, 0xFF, 0xFF, 0xFF}},
    {"quiet NaN", {0x00, 0x00, 0xC0, 0x7F}},
    {"infinity", {0x00, 0x00, 0x80, 0x7F}},
    {"minus infinity", {0x00, 0x00, 0x80, 0xFF}},
};

// The bytes before, the single, the bytes after.
Bytes withSingle(const Bytes &before, const uint8_t single[4], const Bytes &after = {}) {
	Bytes b = before;
	b.insert(b.end(), single, single + 4);
	b.insert(b.end(), after.begin(), after.end());
	return b;
}

// A value report of a channel: its packet type, then the single.
struct Channel {
	const HubPortCodec *codec;
	uint32_t uid;
	uint8_t valueType;
};

const Channel kSingleChannels[] = {
    {&tarnCodec_QZ636, 161, 0x1B}, // voltage ratio inputs
    {&tarnCodec_QZ636, 162, 0x11}, // voltage inputs
    {&tarnCodec_QZ677, 230, 0x3B}, // thermocouple
    {&tarnCodec_QZ677, 231, 0x3B}, // IC temperature
    {&tarnCodec_QZ677, 232, 0x11}, // voltage input
    {&tarnCodec_QZ678, 233, 0x3B},
    {&tarnCodec_QZ678, 234, 0x3B},
    {&tarnCodec_QZ678, 235, 0x11},
    {&tarnCodec_QZ679, 236, 0x3B}, // RTD
    {&tarnCodec_QZ679, 237, 0x9A}, // resistance input
    {&tarnCodec_QZ680, 238, 0x3B}, // infrared
    {&tarnCodec_QZ680, 239, 0x3B},
    {&tarnCodec_QZ680, 240, 0x11},
};

TEST(NonFiniteSingles, AreTheChannelsSaturationNotAReading) {
	for (const Channel &c : kSingleChannels) {
		SCOPED_TRACE(std::string(c.codec->name) + " channel " + std::to_string(c.uid));
		std::vector<DecodeRow> rows;
		for (const NonFinite &n : kNonFinite)
			rows.push_back({n.name, c.uid, withSingle({c.valueType}, n.bytes), 0, {korvane_test::kSaturation}});
		korvane_test::expectDecodes(*c.codec, rows);
	}
}

// The gyroscope's sample: three rates and a timestamp; the spatial sample:
// three field and three acceleration axes, three rates, a timestamp.
TEST(NonFiniteSingles, AreAGyroscopesSaturation) {
	// Before the middle rate: the type and a rate of 0 (the spatial sample
	// also its six axes at 0); after it: a rate of 0 and the timestamp.
	const Bytes gyroBefore = {0xC5, 0, 0, 0, 0};
	Bytes spatialBefore(1 + 12 + 4, 0x00);
	spatialBefore[0] = 0xC4;
	const Bytes after = {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x0A};
	const std::string gyroSat = "d:4105 s:Gyroscope Saturation Detected.";
	std::vector<DecodeRow> rows;
	for (const NonFinite &n : kNonFinite) {
		rows.push_back({n.name, 211, withSingle(gyroBefore, n.bytes, after), 0, {korvane_test::kSaturation}});
		rows.push_back({n.name, 213, withSingle(spatialBefore, n.bytes, after), 0, {{BP_ERROREVENT, gyroSat}}});
	}
	korvane_test::expectDecodes(tarnCodec_QZ662, rows);
}

// The sound sensor's band powers: one power that is no number, infinite or
// below 0 makes the report saturated, whatever the other bands say.
TEST(NonFiniteSingles, AreTheSoundSensorsSaturation) {
	const float one = 1.0f;
	uint8_t oneBytes[4];
	memcpy(oneBytes, &one, sizeof oneBytes);
	const float negative = -1.0f;
	std::vector<NonFinite> powers(std::begin(kNonFinite), std::end(kNonFinite));
	NonFinite below = {"a power below 0", {}};
	memcpy(below.bytes, &negative, sizeof below.bytes);
	powers.push_back(below);
	HubPortCodecChannel ch = korvane_test::codecChannel(226);
	ch.sound.lastDB = 1e300;
	std::vector<DecodeRow> rows;
	for (const NonFinite &p : powers) {
		Bytes report = {0x92};
		for (int band = 0; band < 10; band++)
			report.insert(report.end(), band == 3 ? p.bytes : oneBytes, (band == 3 ? p.bytes : oneBytes) + 4);
		report.push_back(1); // 102 dB range
		report.push_back(0); // not saturated
		rows.push_back({p.name, 226, report, 0, {korvane_test::kSaturation}});
	}
	korvane_test::expectDecodesWith(tarnCodec_QZ673, ch, rows, korvane_test::describeEntries);
}

} // namespace
