// The sound sensor's codec (QZ673): band powers to levels, the change
// trigger applied to the reports, saturation, short reports, and its
// requests through the byte-table harness.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "korvane22/library.h"
#include "korvane22/soundsensor.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codecs/shell.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/sensor_rows.h"

// Tests the codec alone, then behind the shell. The table tests build report bytes with
// bandReport, decode them against a last level and a trigger set on the channel, and compare the
// raised packet with precomputed Levels. Decode takes the channel as const, so it hands a new
// level back in the events through storeLastDB and lastDB instead of storing it. The final test
// sends three framed reports in order through hubPortReceive to a fake device, where the outcome
// of a later report depends on the level kept from an earlier one.
extern const HubPortCodec tarnCodec_QZ673;

namespace {

using korvane_test::Bytes;
using korvane_test::EncodeRow;
using korvane_test::reqD;
using korvane_test::reqI;
using korvane_test::reqU;

constexpr uint32_t kSound = 226;
// Marks a last level or a trigger that is not known yet. As the last level it is far from any real
// one, so a report with sound in it is raised.
constexpr double kUnknown = 1e300;
const double kMinusInf = -INFINITY;

// A band report: ten powers (16 kHz first) as host-order singles, the
// range byte and the saturation byte.
Bytes bandReport(const std::vector<float> &power, uint8_t range, uint8_t saturated) {
	// The type byte comes first, and decode expects the whole layout: 1 + 10 * 4 + 1 + 1 = 43
	// bytes. power must therefore hold ten values; nothing here checks that. memcpy keeps the
	// host's byte order within each float.
	Bytes b = {0x92};
	for (float p : power) {
		uint8_t raw[4];
		memcpy(raw, &p, 4);
		for (uint8_t x : raw)
			b.push_back(x);
	}
	b.push_back(range);
	b.push_back(saturated);
	return b;
}

const std::vector<float> kFlat(10, 1.0f);
// The powers add up to 511.5, so the total is 36.2125 + 10 * log10(511.5) = 63.30 dB. The first,
// 0.5 at 16 kHz, is 3.01 dB under a band of power 1 and comes last among the octaves, at 33.20.
const std::vector<float> kRising = {0.5f, 1, 2, 4, 8, 16, 32, 64, 128, 256};
// A power of 100 adds 20 dB to 36.2125, so the one band and the total both read 56.2125.
const std::vector<float> kOnlyLowest = {0, 0, 0, 0, 0, 0, 0, 0, 0, 100};

// What a report must decode to, in the order of the packet's entries: the three totals, then the
// octaves, which run opposite to the bands in the report.
struct Levels {
	double dB, dBA, dBC;
	double octaves[10]; // 31.5 Hz first
};

// Every band at power 1 in the 102 dB range: each band 36.2125 dB, and
// ten equal bands add 10 dB.
const Levels kFlat102 = {46.212496783678006, 43.37967904094106, 45.08667515103224,
    {36.212496783678006, 36.212496783678006, 36.212496783678006, 36.212496783678006, 36.212496783678006,
        36.212496783678006, 36.212496783678006, 36.212496783678006, 36.212496783678006, 36.212496783678006}};
// The same powers in the 82 dB range read 20 dB lower.
const Levels kFlat82 = {26.212496783678006, 23.379679040941056, 25.086675151032246,
    {16.212496783678006, 16.212496783678006, 16.212496783678006, 16.212496783678006, 16.212496783678006,
        16.212496783678006, 16.212496783678006, 16.212496783678006, 16.212496783678006, 16.212496783678006}};
// Powers doubling from 16 kHz down: the octaves list 31.5 Hz (the loudest,
// sent last) first.
const Levels kRising102 = {63.30095316415979, 51.11548093296609, 61.74008505393122,
    {60.294896436796506, 57.284596480156694, 54.27429652351688, 51.26399656687707, 48.253696610237256,
        45.24339665359744, 42.23309669695763, 39.22279674031782, 36.212496783678006, 33.20219682703819}};
// Silent bands are minus infinity and add nothing.
const Levels kLowestOnly102 = {56.212496783678006, 16.683432783678008, 53.18170178367801,
    {56.212496783678006, kMinusInf, kMinusInf, kMinusInf, kMinusInf, kMinusInf, kMinusInf, kMinusInf, kMinusInf,
        kMinusInf}};

void expectLevel(double got, double want, const char *what) {
	// Minus infinity needs an exact comparison: the difference of two equal infinities is NaN,
	// which EXPECT_NEAR would fail.
	if (isinf(want))
		EXPECT_EQ(got, want) << what;
	else
		EXPECT_NEAR(got, want, 1e-9) << what;
}

TEST(QZ673Codec, BandReports) {
	struct Case {
		const char *name;
		Bytes data;
		// The channel's state before the report. The flat report reads 46.2125 dB, so with a
		// trigger of 6 a last level of 40 is 6.2125 away and raises, 42 is 4.2125 away and does
		// not, and 53 is 6.7875 away and raises. The comparison is strict: at trigger 0 an
		// identical level raises nothing.
		double lastDB, trigger;
		int result;
		enum { None, Level, Saturation } raised;
		// Null unless raised is Level; the checks below read it only in that case.
		const Levels *levels;
	} const cases[] = {
	    {"flat, 102 dB range", bandReport(kFlat, 1, 0), kUnknown, 0, 0, Case::Level, &kFlat102},
	    {"flat, 82 dB range", bandReport(kFlat, 2, 0), kUnknown, 0, 0, Case::Level, &kFlat82},
	    {"any range byte but 1 is the 82 dB range", bandReport(kFlat, 0, 0), kUnknown, 0, 0, Case::Level, &kFlat82},
	    {"octaves lowest first", bandReport(kRising, 1, 0), kUnknown, 0, 0, Case::Level, &kRising102},
	    {"silent bands", bandReport(kOnlyLowest, 1, 0), kUnknown, 0, 0, Case::Level, &kLowestOnly102},
	    {"every band silent: no level to raise", bandReport(std::vector<float>(10, 0.0f), 1, 0), kUnknown, 0, 0,
	        Case::None, nullptr},
	    {"saturation replaces the levels", bandReport(kFlat, 1, 1), kUnknown, 0, 0, Case::Saturation, nullptr},
	    {"a saturation byte other than 1 is not saturation", bandReport(kFlat, 1, 2), kUnknown, 0, 0, Case::Level,
	        &kFlat102},
	    // The trigger: the level must move by more than it.
	    {"moved by more than the trigger", bandReport(kFlat, 1, 0), 40.0, 6.0, 0, Case::Level, &kFlat102},
	    {"moved by less than the trigger", bandReport(kFlat, 1, 0), 42.0, 6.0, 0, Case::None, nullptr},
	    {"moved downwards by more", bandReport(kFlat, 1, 0), 53.0, 6.0, 0, Case::Level, &kFlat102},
	    {"a trigger of 0 raises a change", bandReport(kFlat, 1, 0), 46.2, 0.0, 0, Case::Level, &kFlat102},
	    {"a trigger of 0 raises no identical level", bandReport(kFlat, 1, 0), 46.212496783678006, 0.0, 0, Case::None,
	        nullptr},
	    {"an unknown trigger raises nothing", bandReport(kFlat, 1, 0), kUnknown, kUnknown, 0, Case::None, nullptr},
	    {"saturation is raised within the trigger", bandReport(kFlat, 1, 1), 46.2, 6.0, 0, Case::Saturation, nullptr},
	    {"an unknown type", {0x91, 0x00}, kUnknown, 0, EKORVANE_UNEXPECTED, Case::None, nullptr},
	    {"the range request coming in", {0x93, 0x01}, kUnknown, 0, EKORVANE_UNEXPECTED, Case::None, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new channel for each case, so no level from an earlier case can affect the trigger.
		HubPortCodecChannel ch = korvane_test::codecChannel(kSound);
		ch.sound.lastDB = c.lastDB;
		ch.sound.changeTrigger = c.trigger;
		HubPortEvents out = {};
		EXPECT_EQ(tarnCodec_QZ673.decode(&ch, c.data.data(), c.data.size(), &out), c.result);
		// Only a raised level is kept as the last one (by the shell).
		EXPECT_EQ(out.sound.storeLastDB, c.raised == Case::Level ? 1 : 0);
		if (c.raised == Case::Level) {
			EXPECT_NEAR(out.sound.lastDB, c.levels->dB, 1e-9);
		}
		if (c.raised == Case::None) {
			EXPECT_EQ(out.count, 0u);
			hubPortEventsClear(&out);
			continue;
		}
		// ASSERT rather than EXPECT, because packet[0] is read next; the same goes for the entry
		// and array counts further down.
		ASSERT_EQ(out.count, 1u);
		const BridgePacket *bp = out.packet[0];
		if (c.raised == Case::Saturation) {
			EXPECT_EQ(bp->packetType, static_cast<uint32_t>(BP_ERROREVENT));
			EXPECT_EQ(korvane_test::describeEntries(bp), korvane_test::kSaturation.entries);
			hubPortEventsClear(&out);
			continue;
		}
		ASSERT_EQ(bp->packetType, static_cast<uint32_t>(BP_DBCHANGE));
		ASSERT_EQ(bp->entrycnt, 4);
		expectLevel(getBridgePacketDouble(bp, 0), c.levels->dB, "dB");
		expectLevel(getBridgePacketDouble(bp, 1), c.levels->dBA, "dBA");
		expectLevel(getBridgePacketDouble(bp, 2), c.levels->dBC, "dBC");
		ASSERT_EQ(getBridgePacketArrayCnt(bp, 3), 10);
		const double *octaves = getBridgePacketDoubleArray(bp, 3);
		for (int j = 0; j < 10; j++) {
			SCOPED_TRACE(j);
			expectLevel(octaves[j], c.levels->octaves[j], "octave");
		}
		// Cleared last, since bp was taken from out and is read up to here.
		hubPortEventsClear(&out);
	}
}

TEST(QZ673Codec, ShortAndForeignReports) {
	// The loop stops one short of the full size, so the complete report is not among the refused
	// ones. An empty report is passed as a null pointer with length 0.
	const Bytes full = bandReport(kFlat, 1, 1);
	HubPortCodecChannel ch = korvane_test::codecChannel(kSound);
	ch.sound.lastDB = kUnknown;
	// Every prefix of the 43-byte report, the type byte alone included, is
	// refused and raises nothing (not even the saturation it would carry).
	for (size_t n = 0; n < full.size(); n++) {
		SCOPED_TRACE(n);
		HubPortEvents out = {};
		EXPECT_EQ(tarnCodec_QZ673.decode(&ch, n == 0 ? nullptr : full.data(), n, &out), EKORVANE_INVALIDPACKET);
		EXPECT_EQ(out.count, 0u);
		hubPortEventsClear(&out);
	}
	// The report is complete this time, so the channel's uid is the one reason left to refuse it,
	// and the code differs from that of a short report.
	const HubPortCodecChannel other = korvane_test::codecChannel(225);
	HubPortEvents out = {};
	EXPECT_EQ(tarnCodec_QZ673.decode(&other, full.data(), full.size(), &out), EKORVANE_UNEXPECTED);
	EXPECT_EQ(out.count, 0u);
}

// Encoded packets start with the count of bytes that follow: 0x02 for type and range, 0x03 for
// type and a 16-bit interval. The trigger succeeds with no packet, as decode applies it on this
// side. 257 must be refused because its low byte is 1, the 102 dB range.
const EncodeRow kQZ673Encodes[] = {
    {"the trigger stays here", kSound, 0, reqD<BP_SETCHANGETRIGGER, 3.0>, 0, {}},
    {"range 82 dB", kSound, 0, reqI<BP_SETSPLRANGE, SPL_RANGE_82dB>, 0, {{0x02, 0x93, 0x02}}},
    {"range 102 dB", kSound, 0, reqI<BP_SETSPLRANGE, SPL_RANGE_102dB>, 0, {{0x02, 0x93, 0x01}}},
    {"a range beyond a byte", kSound, 0, reqI<BP_SETSPLRANGE, 257>, EKORVANE_INVALIDARG, {}},
    {"data interval", kSound, 0, reqU<BP_SETDATAINTERVAL, 100u>, 0, {{0x03, 0xFC, 0x00, 0x64}}},
    {"a setting the sensor has not", kSound, 0, reqI<BP_SETENABLED, 1>, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 225, 0, reqU<BP_SETDATAINTERVAL, 100u>, EKORVANE_UNEXPECTED, {}},
};

TEST(QZ673Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ673, kQZ673Encodes); }

// Through the shell on a sound channel: the codec sees the level it raised
// last, which the shell keeps on the channel, and the class's trigger, so a
// report within the trigger of that level raises nothing.
struct Heard {
	std::mutex mu;
	std::vector<double> dB;
};
// ctx is the test's Heard. The lock is needed because the handler may run on another thread while
// the test polls the list.
void onSPL(KorvaneSoundSensorHandle, void *ctx, double dB, double, double, const double *) {
	auto *h = static_cast<Heard *>(ctx);
	std::lock_guard<std::mutex> g(h->mu);
	h->dB.push_back(dB);
}

// Adds the length byte that hubPortReceive takes and decode does not: a band report gets 43, 0x2B.
// The length is one byte, so data may not exceed 255 bytes.
Bytes framed(const Bytes &data) {
	Bytes b;
	b.reserve(data.size() + 1);
	b.push_back(static_cast<uint8_t>(data.size()));
	for (uint8_t x : data)
		b.push_back(x);
	return b;
}

TEST(QZ673Codec, TriggerAppliedToTheChannelsLevel) {
	Korvane_resetLibrary();
	{
		// The inner block ends the fake device's life before the library is reset below.
		constexpr int kSerial = 77300;
		korvane_test::FakeDevice dev(121, kSerial);
		ASSERT_EQ(dev.attach(), 0);
		KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_SOUNDSENSOR, kSerial, 0);
		ASSERT_NE(ch, nullptr);
		ASSERT_EQ(ch->uniqueIndex, 0);
		auto *sound = reinterpret_cast<KorvaneSoundSensorHandle>(ch);
		Heard heard;
		ASSERT_EQ(KorvaneSoundSensor_setOnSPLChangeHandler(sound, onSPL, &heard), 0);
		ASSERT_EQ(KorvaneSoundSensor_setSPLChangeTrigger(sound, 6.0), 0);

		// The first level is always raised.
		Bytes b = framed(bandReport(kFlat, 1, 0));
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ673, dev.device(), b.data(), b.size()), 0);
		ASSERT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(heard.mu);
			return heard.dB.size() == 1;
		}));
		// 0.8 dB louder: within the trigger.
		b = framed(bandReport(std::vector<float>(10, 1.2f), 1, 0));
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ673, dev.device(), b.data(), b.size()), 0);
		// 17 dB louder: raised.
		b = framed(bandReport(kRising, 1, 0));
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ673, dev.device(), b.data(), b.size()), 0);
		// A report that raises nothing leaves nothing to wait for, so the loud report after it
		// serves as the mark. Waiting for two or more, not exactly two, lets a wrongly raised
		// quiet report end the wait and fail the size check with its message.
		ASSERT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(heard.mu);
			return heard.dB.size() >= 2;
		}));
		{
			std::lock_guard<std::mutex> g(heard.mu);
			ASSERT_EQ(heard.dB.size(), 2u) << "the report within the trigger was raised";
			EXPECT_NEAR(heard.dB[0], kFlat102.dB, 1e-9);
			EXPECT_NEAR(heard.dB[1], kRising102.dB, 1e-9);
		}
		double last = 0;
		EXPECT_EQ(KorvaneSoundSensor_getdB(sound, &last), 0);
		EXPECT_NEAR(last, kRising102.dB, 1e-9);
		// Set back to 0 so that the value from getdB cannot pass for the answer of getLastDB.
		last = 0;
		KorvaneSoundSensor_getLastDB(sound, &last);
		EXPECT_NEAR(last, kRising102.dB, 1e-9) << "the level raised last is kept";
		korvane_test::closeChannel(&ch);
		dev.detach();
	}
	Korvane_resetLibrary();
}

} // namespace
