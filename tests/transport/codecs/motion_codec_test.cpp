// The codecs of the hub-port accelerometer (both firmware ranges) and the
// motion board, as byte tables: settings to packets, samples to events.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_rows.h"
#include "transport/codecs/multipacket.h"

// Checks the bytes and events of three codecs by running tables of rows through a shared harness.
// A settings row pairs a channel uid, a request and its arguments with the result code and packets
// they must give; a decode row pairs a received packet with its events in order. The uid decides
// which requests and packets are accepted, and refused rows expect no output at all. Integers
// travel high byte first, singles low byte first.
extern const HubPortCodec tarnCodec_QZ661_OLD;
extern const HubPortCodec tarnCodec_QZ661;
extern const HubPortCodec tarnCodec_QZ662;

namespace {

using korvane_test::Bytes;
using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::SetRow;
using korvane_test::u32;

// Seventeen significant digits tell any two different doubles apart, so a value that was not
// rounded as expected fails the text comparison: 0.1 prints as 0.10000000000000001.
std::string g(double v) {
	char buf[40];
	snprintf(buf, sizeof buf, "%.17g", v);
	return buf;
}

std::string arr(std::initializer_list<double> values) {
	std::string out = "G:[";
	// The opening "G:[" is three characters long, so only later values get a comma: 1, -1, 0
	// becomes G:[1,-1,0].
	for (double v : values)
		out += (out.size() > 3 ? "," : "") + g(v);
	return out + "]";
}

TEST(MotionCodecQZ661, OldFirmware) {
	// The fraction is cut, not rounded: 0.1 * 4096 is 409.6 and goes out as 409, 0x0199. The
	// signed field ends at -32768, exactly -8 g, so that value is still taken.
	const SetRow sets[] = {
	    {"trigger 0.1 g in 12 fractional bits", 208, BP_SETCHANGETRIGGER, {dbl(0.1)}, 0, {{0xC3, 0x01, 0x99}}},
	    {"trigger -8 g, the field's end", 208, BP_SETCHANGETRIGGER, {dbl(-8.0)}, 0, {{0xC3, 0x80, 0x00}}},
	    {"data interval", 208, BP_SETDATAINTERVAL, {u32(16)}, 0, {{0xFC, 0x00, 0x10}}},
	    {"the newer firmware's channel", 209, BP_SETDATAINTERVAL, {u32(16)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ661_OLD, {}, sets);
	// Each axis is a signed 16-bit count of 1/4096 g: 0x1000 is 1, and 0xF000 is -4096, so -1. The
	// last four bytes are the time, 0x01F4 being 500.
	const DecodeRow samples[] = {
	    {"acceleration (1, -1, 0) at 500 ms", 208, {0xC4, 0x10, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4},
	        0, {{BP_ACCELERATIONCHANGE, arr({1, -1, 0}) + " g:500"}}},
	    {"saturation", 208, {0xC6}, 0, {{BP_ERROREVENT, "d:4105 s:Acceleration Saturation"}}},
	    {"a gyroscope sample", 208, {0xC5, 0, 0, 0, 0}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ661_OLD, {}, samples);
}

TEST(MotionCodecQZ661, NewerFirmware) {
	// A single leaves room for the 8 g that the 16-bit field cannot hold: 8.0 is 0x41000000, sent
	// as 00 00 00 41.
	const SetRow sets[] = {
	    {"trigger 0.1 g as a single", 209, BP_SETCHANGETRIGGER, {dbl(0.1)}, 0, {{0xC3, 0xCD, 0xCC, 0xCC, 0x3D}}},
	    {"trigger 8 g fits a single", 209, BP_SETCHANGETRIGGER, {dbl(8.0)}, 0, {{0xC3, 0x00, 0x00, 0x00, 0x41}}},
	    {"data interval", 209, BP_SETDATAINTERVAL, {u32(16)}, 0, {{0xFC, 0x00, 0x10}}},
	    {"no zeroing on an accelerometer", 209, BP_ZERO, {}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ661, {}, sets);
	// Samples are still 16-bit counts although the trigger is a single: one count is 0.000244 g
	// and rounds to 0.0002, and 2048 counts are 0.5.
	const DecodeRow samples[] = {
	    {"rounded to 4 decimals", 209, {0xC4, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, 0,
	        {{BP_ACCELERATIONCHANGE, arr({0.0002, 0, 0.5}) + " g:0"}}},
	    {"saturation", 209, {0xC6}, 0, {{BP_ERROREVENT, "d:4105 s:Acceleration Saturation"}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ661, {}, samples);
}

TEST(MotionCodecQZ662, Settings) {
	// Triggers are taken on 210 and 212 but refused on 211 and 213. Zeroing is taken on 211 and
	// 213 but refused on 212, and the correction requests are taken on 212 and 213 but refused on
	// 210.
	const SetRow sets[] = {
	    {"accelerometer trigger", 210, BP_SETCHANGETRIGGER, {dbl(0.1)}, 0, {{0xC3, 0xCD, 0xCC, 0xCC, 0x3D}}},
	    {"magnetometer trigger", 212, BP_SETCHANGETRIGGER, {dbl(0.1)}, 0, {{0xC3, 0xCD, 0xCC, 0xCC, 0x3D}}},
	    {"gyroscope data interval", 211, BP_SETDATAINTERVAL, {u32(4)}, 0, {{0xFC, 0x00, 0x04}}},
	    {"spatial data interval", 213, BP_SETDATAINTERVAL, {u32(4)}, 0, {{0xFC, 0x00, 0x04}}},
	    {"gyroscope zero", 211, BP_ZERO, {}, 0, {{0x33}}},
	    {"spatial zero", 213, BP_ZERO, {}, 0, {{0x33}}},
	    {"magnetometer reset correction", 212, BP_RESETCORRECTIONPARAMETERS, {}, 0, {{0x4D}}},
	    {"magnetometer save correction", 212, BP_SAVECORRECTIONPARAMETERS, {}, 0, {{0x4F}}},
	    {"spatial reset correction", 213, BP_RESETCORRECTIONPARAMETERS, {}, 0, {{0x4D}}},
	    {"spatial save correction", 213, BP_SAVECORRECTIONPARAMETERS, {}, 0, {{0x4F}}},
	    {"no trigger on the gyroscope", 211, BP_SETCHANGETRIGGER, {dbl(1.0)}, EKORVANE_UNEXPECTED, {}},
	    {"no trigger on the spatial channel", 213, BP_SETCHANGETRIGGER, {dbl(1.0)}, EKORVANE_UNEXPECTED, {}},
	    {"no correction on the accelerometer", 210, BP_RESETCORRECTIONPARAMETERS, {}, EKORVANE_UNEXPECTED, {}},
	    {"no zero on the magnetometer", 212, BP_ZERO, {}, EKORVANE_UNEXPECTED, {}},
	    {"the QZ661's channel", 209, BP_ZERO, {}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ662, {}, sets);
}

// The correction parameters go to the multi-packet sender: the codec
// answers what it answers, with the packets it made.
TEST(MotionCodecQZ662, CorrectionParametersGoToTheirSender) {
	std::vector<korvane_test::Arg> args;
	// Thirteen different values from 0 to 6, each exact as a single, so a swapped or dropped
	// parameter changes the bytes.
	for (int i = 0; i < 13; i++)
		args.push_back(dbl(i * 0.5));
	for (uint32_t uid : {212u, 213u}) {
		SCOPED_TRACE(uid);
		BridgePacket *bp = korvane_test::buildRequest(BP_SETCORRECTIONPARAMETERS, args);
		HubPortCodecChannel ch = {};
		ch.channelUid = uid;
		// Both outputs start zeroed, so payload bytes that an encoder leaves unwritten match as
		// well and whole packets can be compared with memcmp.
		HubPortPackets viaCodec = {}, direct = {};
		const int expected = hubPortEncodeSetCorrectionParameters(&ch, bp, &direct);
		EXPECT_EQ(tarnCodec_QZ662.encode(&ch, bp, &viaCodec), expected);
		ASSERT_EQ(viaCodec.count, direct.count);
		for (size_t i = 0; i < direct.count; i++)
			EXPECT_EQ(memcmp(&viaCodec.packet[i], &direct.packet[i], sizeof direct.packet[i]), 0);
		destroyBridgePacket(&bp);
	}
}

void putFloat(Bytes &b, float v) {
	uint8_t raw[4];
	memcpy(raw, &v, 4); // the host's byte order, as the device sends it
	b.insert(b.end(), raw, raw + 4);
}

// A spatial sample: field, acceleration (raw 16-bit), rates, timestamp.
Bytes spatial(std::initializer_list<uint16_t> field, std::initializer_list<uint16_t> accel,
    std::initializer_list<float> rates, uint32_t timestamp) {
	// Callers give three values per sensor, which makes 1 + 6 + 6 + 12 + 4 = 29 bytes.
	Bytes b = {0xC4};
	for (uint16_t v : field)
		b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
	for (uint16_t v : accel)
		b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
	for (float v : rates)
		putFloat(b, v);
	b.insert(b.end(), {static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
	                      static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp)});
	return b;
}

TEST(MotionCodecQZ662, Samples) {
	// CD CC CC 3D is the single nearest to 0.1 and 00 00 48 41 is 12.5. Widened to a double the
	// first is about 0.1000000015, so the expected 0.1 depends on the rounding.
	Bytes gyro = {0xC5, 0xCD, 0xCC, 0xCC, 0x3D, 0x00, 0x00, 0x48, 0x41};
	putFloat(gyro, -2.0f);
	gyro.insert(gyro.end(), {0x00, 0x00, 0x00, 0x0A});
	// These texts name the sensor and come from spatial samples. A bare 0xC6 packet gives a
	// general text instead.
	const std::string accelSat = "d:4105 s:Accelerometer Saturation Detected.";
	const std::string gyroSat = "d:4105 s:Gyroscope Saturation Detected.";
	const std::string magSat = "d:4105 s:Magnetometer Saturation Detected.";
	// The spatial packet holds field, acceleration, rates, but its event lists acceleration,
	// rates, field. On 213 a raw 0x7FFF or 0x8000, or a rate of 1e30 either way, replaces the data
	// event with one error per affected sensor, in the order accelerometer, gyroscope,
	// magnetometer. On 210 the same 0x7FFF is an ordinary reading: 32767 / 4096 rounds to 7.9998.
	const DecodeRow samples[] = {
	    {"accelerometer", 210, {0xC4, 0x10, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4}, 0,
	        {{BP_ACCELERATIONCHANGE, arr({1, -1, 0}) + " g:500"}}},
	    {"accelerometer saturation", 210, {0xC6}, 0, {{BP_ERROREVENT, "d:4105 s:Acceleration Saturation"}}},
	    {"gyroscope rates rounded to 5 decimals", 211, gyro, 0,
	        {{BP_ANGULARRATEUPDATE, arr({0.1, 12.5, -2}) + " g:10"}}},
	    {"gyroscope saturation", 211, {0xC6}, 0, {{BP_ERROREVENT, "d:4105 s:Saturation Detected."}}},
	    {"a single axis takes no saturation marks", 210,
	        {0xC4, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0,
	        {{BP_ACCELERATIONCHANGE, arr({7.9998, 0, 0}) + " g:0"}}},
	    {"magnetometer", 212, {0xC4, 0x08, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x00, 0x07}, 0,
	        {{BP_FIELDSTRENGTHCHANGE, arr({0.5, 0, -0.25}) + " g:7"}}},
	    {"magnetometer saturation", 212, {0xC6}, 0, {{BP_ERROREVENT, "d:4105 s:Saturation Detected."}}},
	    {"spatial sample in the event's order", 213,
	        spatial({0x0800, 0x0000, 0xF800}, {0x1000, 0x0000, 0x0001}, {0.5f, -1.0f, 0.0f}, 1000), 0,
	        {{BP_SPATIALDATA, arr({1, 0, 0.00024}) + " " + arr({0.5, -1, 0}) + " " + arr({0.5, 0, -0.5}) + " g:1000"}}},
	    {"spatial: field x saturated", 213, spatial({0x7FFF, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1), 0,
	        {{BP_ERROREVENT, magSat}}},
	    {"spatial: field x and acceleration z saturated", 213, spatial({0x7FFF, 0, 0}, {0, 0, 0x8000}, {0, 0, 0}, 1), 0,
	        {{BP_ERROREVENT, accelSat}, {BP_ERROREVENT, magSat}}},
	    {"spatial: rate y at -1e30", 213, spatial({0, 0, 0}, {0, 0, 0}, {0, -1e30f, 0}, 1), 0,
	        {{BP_ERROREVENT, gyroSat}}},
	    {"spatial: every sensor saturated", 213, spatial({0, 0x8000, 0}, {0x7FFF, 0, 0}, {1e30f, 0, 0}, 1), 0,
	        {{BP_ERROREVENT, accelSat}, {BP_ERROREVENT, gyroSat}, {BP_ERROREVENT, magSat}}},
	    {"spatial saturation report", 213, {0xC6}, 0, {{BP_ERROREVENT, "d:4105 s:Saturation Detected."}}},
	    {"a gyroscope sample on the accelerometer", 210, gyro, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ662, {}, samples);
}

TEST(MotionCodecFaults, TriggersThatDoNotFitAreRefused) {
	// 8 * 4096 is 32768, one past the largest signed 16-bit value; cut to 16 bits it would read as
	// -8 g. NaN compares false with both limits, so a test for "too small or too large" alone
	// would let it through.
	const SetRow old[] = {
	    {"8 g is past the 16-bit field", 208, BP_SETCHANGETRIGGER, {dbl(8.0)}, EKORVANE_INVALIDARG, {}},
	    {"NaN", 208, BP_SETCHANGETRIGGER, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ661_OLD, {}, old);
	// The largest finite single is about 3.4e38, so 1e300 has no single to be sent as.
	const SetRow newer[] = {
	    {"beyond a single", 209, BP_SETCHANGETRIGGER, {dbl(1e300)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ661, {}, newer);
}

} // namespace
