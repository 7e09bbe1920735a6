// The analog input boards' codecs through the byte-table harness: the pH
// adapter (QZ634), the voltage and voltage-ratio board (QZ636), the
// versatile input (QZ640), the bridge input (QZ641) and the current sensor
// (QZ684).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/channel.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageratioinput.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codec_harness.h"
#include "transport/codecs/sensor_rows.h"
#include "transport/codecs/shell.h"

// Feeds fixed byte sequences and bridge requests to five analog codecs and compares the resulting
// events, packets and return codes. Decode rows give a channel uid, a report and the expected
// events; encode rows give a uid, a slot, a request and the framed bytes expected. In both
// directions the uid and the type are judged together, so a known type on the wrong channel is
// EKORVANE_UNEXPECTED, while a value that does not fit its field is EKORVANE_INVALIDARG. One
// further test sends framed packets through the receive step to opened channels and checks which
// handler gets each value.
extern const HubPortCodec tarnCodec_QZ634;
extern const HubPortCodec tarnCodec_QZ636;
extern const HubPortCodec tarnCodec_QZ640;
extern const HubPortCodec tarnCodec_QZ641;
extern const HubPortCodec tarnCodec_QZ684;

namespace {

using korvane_test::DecodeRow;
using korvane_test::EncodeRow;
using korvane_test::g;
using korvane_test::kSaturation;
using korvane_test::reqD;
using korvane_test::reqI;
using korvane_test::reqU;

// ---------------------------------------------------------------------------
// QZ634: pH 158, voltage 159

const DecodeRow kQZ634Decodes[] = {
    {"pH 7", 158, {0xB9, 0x07, 0x00, 0x00, 0x00}, 0, {{BP_PHCHANGE, g(7)}}},
    {"pH rounded to 5 decimals", 158, {0xB9, 0x07, 0x12, 0x34, 0x56}, 0, {{BP_PHCHANGE, g(7.07111)}}},
    {"pH saturated", 158, {0xBA}, 0, {kSaturation}},
    {"volts", 159, {0x11, 0x00, 0x80, 0x00, 0x00}, 0, {{BP_VOLTAGECHANGE, g(0.5)}}},
    {"negative volts", 159, {0x11, 0xFF, 0x80, 0x00, 0x00}, 0, {{BP_VOLTAGECHANGE, g(-0.5)}}},
    {"voltage saturated", 159, {0x12}, 0, {kSaturation}},
    {"a voltage report on the pH channel", 158, {0x11, 0x00, 0x80, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a pH report on the voltage channel", 159, {0xB9, 0x07, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"an unknown type", 158, {0x7E}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 162, {0x11, 0x00, 0x80, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Expected packets include their frame. Slot 0 starts with the plain data length, as in 0x05 for a
// type and four bytes; other slots start with 0x40 plus a length that also counts the slot byte,
// as in 0x46 0x01. Triggers are scaled by 2^24 and cut, not rounded: 0.1 gives 1677721.6 and goes
// out as 0x00199999. The correction temperature is in eighths: 25.3 gives 202.4, sent as 0x00CA,
// and 4096 would need 32768, one more than a signed 16-bit field holds.
const EncodeRow kQZ634Encodes[] = {
    {"pH trigger", 158, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0xBB, 0x00, 0x80, 0x00, 0x00}}},
    {"pH trigger beyond s8.24", 158, 0, reqD<BP_SETCHANGETRIGGER, 128.0>, EKORVANE_INVALIDARG, {}},
    {"correction temperature truncated", 158, 0, reqD<BP_SETCORRECTIONTEMPERATURE, 25.3>, 0,
        {{0x03, 0xBC, 0x00, 0xCA}}},
    {"negative correction temperature", 158, 0, reqD<BP_SETCORRECTIONTEMPERATURE, -10.0>, 0,
        {{0x03, 0xBC, 0xFF, 0xB0}}},
    {"correction temperature beyond 16 bits", 158, 0, reqD<BP_SETCORRECTIONTEMPERATURE, 4096.0>, EKORVANE_INVALIDARG,
        {}},
    {"pH data interval", 158, 0, reqU<BP_SETDATAINTERVAL, 250u>, 0, {{0x03, 0xFC, 0x00, 0xFA}}},
    {"data interval beyond 16 bits", 158, 0, reqU<BP_SETDATAINTERVAL, 70000u>, EKORVANE_INVALIDARG, {}},
    {"voltage trigger", 159, 1, reqD<BP_SETCHANGETRIGGER, 0.1>, 0, {{0x46, 0x01, 0x10, 0x00, 0x19, 0x99, 0x99}}},
    {"range 2 V", 159, 1, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_2V>, 0, {{0x43, 0x01, 0x16, 0x07}}},
    {"range 400 mV", 159, 1, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_400mV>, 0, {{0x43, 0x01, 0x16, 0x05}}},
    {"range 5 V is not the adapter's", 159, 1, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_5V>, EKORVANE_INVALIDARG, {}},
    {"voltage data interval", 159, 1, reqU<BP_SETDATAINTERVAL, 100u>, 0, {{0x44, 0x01, 0xFC, 0x00, 0x64}}},
    {"no sensor type", 159, 1, reqI<BP_SETSENSORTYPE, 0>, 0, {}},
    {"a sensor type the adapter has not", 159, 1, reqI<BP_SETSENSORTYPE, 5610>, EKORVANE_INVALIDARG, {}},
    {"sensor value trigger stays here", 159, 1, reqD<BP_SETSENSORVALUECHANGETRIGGER, 1.0>, 0, {}},
    {"a voltage range on the pH channel", 158, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_2V>, EKORVANE_UNEXPECTED, {}},
    {"a correction temperature on the voltage channel", 159, 1, reqD<BP_SETCORRECTIONTEMPERATURE, 25.0>,
        EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 170, 0, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
};

// Both value types are big-endian signed numbers with 24 fraction bits: 0x07123456 is 7 +
// 1193046/16777216, which rounds to 7.07111, and 0xFF800000 is -0.5. A saturation report is its
// type byte alone. The last four rows keep the codec from decoding a report by its type without
// looking at the channel.
TEST(QZ634Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ634, kQZ634Decodes); }
// A result of 0 with no packets is a distinct outcome: the request is accepted but nothing goes to
// the board. Sensor type 0 and the sensor value trigger must stay that way, whereas sensor type
// 5610 is refused here although the QZ636 voltage inputs take it.
TEST(QZ634Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ634, kQZ634Encodes); }

// ---------------------------------------------------------------------------
// QZ636: ratio 161 x8 (slots 0-7), voltage 162 x8 (slots 8-15)

const DecodeRow kQZ636Decodes[] = {
    {"ratio", 161, {0x1B, 0x00, 0x00, 0x00, 0x3F}, 0, {{BP_VOLTAGERATIOCHANGE, g(0.5)}}},
    {"ratio rounded to 4 decimals", 161, {0x1B, 0x5B, 0xD3, 0xFC, 0x3D}, 0, {{BP_VOLTAGERATIOCHANGE, g(0.1235)}}},
    {"ratio saturated", 161, {0x1C}, 0, {kSaturation}},
    {"volts rounded to 3 decimals", 162, {0x11, 0x10, 0x06, 0x9E, 0x3F}, 0, {{BP_VOLTAGECHANGE, g(1.235)}}},
    {"voltage saturated", 162, {0x12}, 0, {kSaturation}},
    {"a voltage report on a ratio input", 161, {0x11, 0x10, 0x06, 0x9E, 0x3F}, EKORVANE_UNEXPECTED, {}},
    {"a ratio report on a voltage input", 162, {0x1B, 0x00, 0x00, 0x00, 0x3F}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 159, {0x11, 0x10, 0x06, 0x9E, 0x3F}, EKORVANE_UNEXPECTED, {}},
};

const EncodeRow kQZ636Encodes[] = {
    {"ratio trigger as a single", 161, 3, reqD<BP_SETCHANGETRIGGER, 0.1>, 0,
        {{0x46, 0x03, 0x1A, 0xCD, 0xCC, 0xCC, 0x3D}}},
    {"voltage trigger as a single", 162, 9, reqD<BP_SETCHANGETRIGGER, 0.1>, 0,
        {{0x46, 0x09, 0x10, 0xCD, 0xCC, 0xCC, 0x3D}}},
    {"voltage trigger on the first input", 162, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0,
        {{0x05, 0x10, 0x00, 0x00, 0x00, 0x3F}}},
    {"a trigger beyond a single", 162, 9, reqD<BP_SETCHANGETRIGGER, 1e39>, EKORVANE_INVALIDARG, {}},
    {"data interval", 161, 3, reqU<BP_SETDATAINTERVAL, 32u>, 0, {{0x44, 0x03, 0xFC, 0x00, 0x20}}},
    {"a ratio sensor type", 161, 3, reqI<BP_SETSENSORTYPE, 5481>, 0, {}},
    {"a voltage sensor type on a ratio input", 161, 3, reqI<BP_SETSENSORTYPE, 5610>, EKORVANE_INVALIDARG, {}},
    {"a voltage sensor type", 162, 9, reqI<BP_SETSENSORTYPE, 5610>, 0, {}},
    {"sensor value trigger stays here", 162, 9, reqD<BP_SETSENSORVALUECHANGETRIGGER, 0.5>, 0, {}},
    {"a voltage range", 162, 9, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_5V>, EKORVANE_UNEXPECTED, {}},
};

// Rounding depends on the kind of input: ratios keep 4 decimals and volts 3. The bytes 10 06 9E 3F
// are the single 1.23456, which becomes 1.235 on a voltage input.
TEST(QZ636Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ636, kQZ636Decodes); }
// Sensor types are checked against the kind of input, 5481 for ratio and 5610 for voltage, and an
// accepted one produces no packet. A voltage range is EKORVANE_UNEXPECTED even for 5 V, because
// this board's voltage inputs do not take that request at all.
TEST(QZ636Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ636, kQZ636Encodes); }

// Through the shell: the channel byte picks the input, and the input's own
// kind decides what its reports mean.
struct Readings {
	// Guards values, which the handler appends to while the test body may be polling it.
	std::mutex mu;
	// Kept in order of arrival, so a comparison of the whole vector checks order and count as well
	// as the numbers.
	std::vector<double> values;
};
// Serves both the ratio and the voltage handler, since the two share this signature. It ignores
// the channel handle; the context pointer registered with each channel decides which Readings gets
// the value.
void onReading(KorvaneChannelHandle, void *ctx, double v) {
	auto *r = static_cast<Readings *>(ctx);
	std::lock_guard<std::mutex> g(r->mu);
	r->values.push_back(v);
}

// Sends four packets: a ratio, a voltage, a voltage report misdirected to the ratio input, and the
// ratio again. The expected outcome is two readings of 1.2346 on one channel and a single 1.235 on
// the other.
TEST(QZ636Codec, ReportsReachTheInputOfTheirChannelByte) {
	// Library state is global to the process, so it is reset before and after to keep this test
	// apart from its neighbours.
	Korvane_resetLibrary();
	{
		// The serial number ties both openChannel calls to the fake device attached below. The
		// enclosing block makes that device go out of scope before the final reset.
		constexpr int kSerial = 77301;
		korvane_test::FakeDevice dev(82, kSerial);
		ASSERT_EQ(dev.attach(), 0);
		// Index 2 counts within the ratio class and index 3 below within the voltage class.
		// Neither is the channel byte, which the packets take from uniqueIndex.
		KorvaneChannel *ratio = korvane_test::openChannel(KORVCHCLASS_VOLTAGERATIOINPUT, kSerial, 2);
		KorvaneChannel *volts = korvane_test::openChannel(KORVCHCLASS_VOLTAGEINPUT, kSerial, 3);
		ASSERT_NE(ratio, nullptr);
		ASSERT_NE(volts, nullptr);
		// If both channels had the same uniqueIndex, the channel byte could not tell them apart
		// and the routing checks below would prove nothing.
		ASSERT_NE(ratio->uniqueIndex, volts->uniqueIndex);
		// The channels hold pointers to these two locals as handler contexts, so they have to stay
		// alive until the channels are closed at the end of the block.
		Readings ratios, voltages;
		ASSERT_EQ(KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(ratio, onReading, &ratios), 0);
		ASSERT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(volts, onReading, &voltages), 0);

		// The same single, 1.23456, as a ratio (4 decimals) and as volts (3).
		const korvane_test::Bytes toRatio = {
		    0x46, static_cast<uint8_t>(ratio->uniqueIndex), 0x1B, 0x10, 0x06, 0x9E, 0x3F};
		// 0x46 is the 0x40 flag plus a length of 6: the channel byte, the type and the four bytes
		// of the single.
		const korvane_test::Bytes toVolts = {
		    0x46, static_cast<uint8_t>(volts->uniqueIndex), 0x11, 0x10, 0x06, 0x9E, 0x3F};
		// A return of 0 says that the packet was accepted; whether the handler ran is checked
		// separately, further down.
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ636, dev.device(), toRatio.data(), toRatio.size()), 0);
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ636, dev.device(), toVolts.data(), toVolts.size()), 0);
		// A voltage report on the ratio input is refused and reaches nobody.
		const korvane_test::Bytes wrong = {
		    0x46, static_cast<uint8_t>(ratio->uniqueIndex), 0x11, 0x10, 0x06, 0x9E, 0x3F};
		// The frame and the length are valid here, so the refusal can only come from type 0x11 not
		// belonging to a ratio input.
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ636, dev.device(), wrong.data(), wrong.size()), EKORVANE_UNEXPECTED);
		// Shows that the input still works after a refusal. A value leaked by the refused packet
		// would also stand between the two good readings and spoil the comparison below.
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ636, dev.device(), toRatio.data(), toRatio.size()), 0);

		// Events may arrive after hubPortReceive has returned, so the counts are polled, with the
		// lock taken afresh on each try. EXPECT is used instead of ASSERT so that a timeout still
		// reaches the closing calls.
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(ratios.mu);
			return ratios.values.size() == 2;
		}));
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(voltages.mu);
			return voltages.values.size() == 1;
		}));
		{
			std::lock_guard<std::mutex> g(ratios.mu);
			// The doubles are compared exactly, which works only if the codec rounds to the double
			// nearest 1.2346; an unrounded single would differ.
			EXPECT_EQ(ratios.values, (std::vector<double>{1.2346, 1.2346}));
		}
		{
			std::lock_guard<std::mutex> g(voltages.mu);
			EXPECT_EQ(voltages.values, (std::vector<double>{1.235}));
		}
		// Both channels close while the device is still attached and before the Readings they
		// point to are destroyed.
		korvane_test::closeChannel(&volts);
		korvane_test::closeChannel(&ratio);
		dev.detach();
	}
	Korvane_resetLibrary();
}

// ---------------------------------------------------------------------------
// QZ640: voltage 170, current 171, digital 172, frequency 173

const DecodeRow kQZ640Decodes[] = {
    {"volts", 170, {0x11, 0x00, 0x80, 0x00, 0x00}, 0, {{BP_VOLTAGECHANGE, g(0.5)}}},
    {"volts rounded to 8 decimals", 170, {0x11, 0x00, 0x00, 0x00, 0x01}, 0, {{BP_VOLTAGECHANGE, g(6e-08)}}},
    {"voltage saturated", 170, {0x12}, 0, {kSaturation}},
    // The current window: below 0.5 mA nothing, above 20 mA saturation.
    {"0.4 mA: no loop", 171, {0x54, 0x00, 0x00, 0x1A, 0x37}, 0, {}},
    {"4 mA", 171, {0x54, 0x00, 0x01, 0x06, 0x25}, 0, {{BP_CURRENTCHANGE, g(0.004)}}},
    {"20 mA after rounding", 171, {0x54, 0x00, 0x05, 0x1E, 0xB8}, 0, {{BP_CURRENTCHANGE, g(0.02)}}},
    {"20.01 mA saturates", 171, {0x54, 0x00, 0x05, 0x1F, 0x60}, 0, {kSaturation}},
    {"a negative current", 171, {0x54, 0xFF, 0xFF, 0xFF, 0x00}, 0, {}},
    {"current saturated", 171, {0x55}, 0, {kSaturation}},
    {"input on", 172, {0x08, 0x01}, 0, {{BP_STATECHANGE, "d:1"}}},
    {"only bit 0 counts", 172, {0x08, 0x02}, 0, {{BP_STATECHANGE, "d:0"}}},
    {"frequency data", 173, {0x84, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x64, 0x00, 0x0F, 0x40, 0x00}, 0,
        {{BP_FREQUENCYDATA, g(1000) + " u:100 " + g(999.424)}}},
    {"a frequency report on the voltage channel", 170,
        {0x84, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x64, 0x00, 0x0F, 0x40, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a state on the frequency channel", 173, {0x08, 0x01}, EKORVANE_UNEXPECTED, {}},
    {"a current report on the voltage channel", 170, {0x54, 0x00, 0x01, 0x06, 0x25}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 174, {0x11, 0x00, 0x80, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Current triggers are a fraction of 1.25 A scaled by 2^30: 0.01/1.25 is 0.008, giving 8589934.59,
// cut to 0x0083126E. With 2.5 A the result is 2^31, too big for a signed 32-bit field. The supply
// value 258 is 0x102; cut to one byte it would become 0x02, the code for 12 V, so it must be
// refused.
const EncodeRow kQZ640Encodes[] = {
    {"voltage trigger", 170, 0, reqD<BP_SETCHANGETRIGGER, 1.0>, 0, {{0x05, 0x10, 0x01, 0x00, 0x00, 0x00}}},
    {"current trigger over 1.25 A", 171, 1, reqD<BP_SETCHANGETRIGGER, 0.01>, 0,
        {{0x46, 0x01, 0x53, 0x00, 0x83, 0x12, 0x6E}}},
    {"current trigger beyond its field", 171, 1, reqD<BP_SETCHANGETRIGGER, 2.5>, EKORVANE_INVALIDARG, {}},
    {"sensor supply on the voltage channel", 170, 0, reqI<BP_SETPOWERSUPPLY, POWER_SUPPLY_12V>, 0,
        {{0x02, 0xC1, 0x02}}},
    {"sensor supply on the current channel", 171, 1, reqI<BP_SETPOWERSUPPLY, POWER_SUPPLY_24V>, 0,
        {{0x43, 0x01, 0xC1, 0x03}}},
    {"sensor supply on the digital channel", 172, 2, reqI<BP_SETPOWERSUPPLY, POWER_SUPPLY_OFF>, 0,
        {{0x43, 0x02, 0xC1, 0x01}}},
    {"sensor supply on the frequency channel", 173, 3, reqI<BP_SETPOWERSUPPLY, POWER_SUPPLY_12V>, 0,
        {{0x43, 0x03, 0xC1, 0x02}}},
    {"a supply value beyond a byte", 170, 0, reqI<BP_SETPOWERSUPPLY, 258>, EKORVANE_INVALIDARG, {}},
    {"input mode of the digital channel", 172, 2, reqI<BP_SETINPUTMODE, INPUT_MODE_PNP>, 0, {{0x43, 0x02, 0xC2, 0x02}}},
    {"input mode of the frequency channel", 173, 3, reqI<BP_SETINPUTMODE, INPUT_MODE_NPN>, 0,
        {{0x43, 0x03, 0xC2, 0x01}}},
    {"input mode of the voltage channel", 170, 0, reqI<BP_SETINPUTMODE, INPUT_MODE_NPN>, EKORVANE_UNEXPECTED, {}},
    {"data interval of the frequency channel", 173, 3, reqU<BP_SETDATAINTERVAL, 1000u>, 0,
        {{0x44, 0x03, 0xFC, 0x03, 0xE8}}},
    {"data interval of the current channel", 171, 1, reqU<BP_SETDATAINTERVAL, 250u>, 0,
        {{0x44, 0x01, 0xFC, 0x00, 0xFA}}},
    {"the digital channel has no data interval", 172, 2, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
    {"the frequency channel has no trigger", 173, 3, reqD<BP_SETCHANGETRIGGER, 1.0>, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 175, 0, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
};

// Currents have 24 fraction bits: 0x00051EB8 is about 0.01999998 A and rounds to a valid 0.02,
// while 0x00051F60 is about 0.02001 A and saturates. Readings below the window, negative ones
// included, return 0 with no event, so silence there is not an error. The frequency report carries
// thousandths: 1000000 becomes 1000 and 999424 becomes 999.424, with a plain count of 100 between
// them.
TEST(QZ640Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ640, kQZ640Decodes); }
// All four channels take the sensor supply, but only digital and frequency take an input mode, the
// digital one has no data interval, and the frequency one has no trigger. Each gap is
// EKORVANE_UNEXPECTED.
TEST(QZ640Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ640, kQZ640Encodes); }

// ---------------------------------------------------------------------------
// QZ641: two bridge inputs 174

const DecodeRow kQZ641Decodes[] = {
    {"full scale", 174, {0x1B, 0x7F, 0xFF, 0xFF, 0xFF}, 0, {{BP_VOLTAGERATIOCHANGE, g(1.0)}}},
    {"the most negative reading is not rounded", 174, {0x1B, 0x80, 0x00, 0x00, 0x00}, 0,
        {{BP_VOLTAGERATIOCHANGE, g(-2147483648.0 / 2147483647.0)}}},
    {"zero", 174, {0x1B, 0x00, 0x00, 0x00, 0x00}, 0, {{BP_VOLTAGERATIOCHANGE, g(0)}}},
    {"saturated", 174, {0x1C}, 0, {kSaturation}},
    {"an unknown type", 174, {0x11, 0x00, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 161, {0x1B, 0x00, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// The trigger is an unsigned 32-bit field scaled by 2^31, so 1.0 is 0x80000000 and fits, 2.0 would
// need 2^32, and negative values have no encoding. Enabling sends 0xFF for whatever non-zero value
// is given, -7 as well as 1.
const EncodeRow kQZ641Encodes[] = {
    {"trigger 0.5", 174, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0x1A, 0x40, 0x00, 0x00, 0x00}}},
    {"trigger 1.0", 174, 1, reqD<BP_SETCHANGETRIGGER, 1.0>, 0, {{0x46, 0x01, 0x1A, 0x80, 0x00, 0x00, 0x00}}},
    {"trigger beyond 32 bits", 174, 0, reqD<BP_SETCHANGETRIGGER, 2.0>, EKORVANE_INVALIDARG, {}},
    {"a negative trigger", 174, 0, reqD<BP_SETCHANGETRIGGER, -0.1>, EKORVANE_INVALIDARG, {}},
    {"gain 128", 174, 1, reqI<BP_SETBRIDGEGAIN, BRIDGE_GAIN_128>, 0, {{0x43, 0x01, 0x1D, 0x08}}},
    {"enabled", 174, 0, reqI<BP_SETENABLED, 1>, 0, {{0x02, 0x1E, 0xFF}}},
    {"any non-zero enables", 174, 0, reqI<BP_SETENABLED, -7>, 0, {{0x02, 0x1E, 0xFF}}},
    {"disabled", 174, 0, reqI<BP_SETENABLED, 0>, 0, {{0x02, 0x1E, 0x00}}},
    {"data interval", 174, 1, reqU<BP_SETDATAINTERVAL, 8u>, 0, {{0x44, 0x01, 0xFC, 0x00, 0x08}}},
    {"a sensor type", 174, 0, reqI<BP_SETSENSORTYPE, 0>, EKORVANE_UNEXPECTED, {}},
};

// Type 0x1B is a big-endian signed integer here, not the little-endian single of QZ636. It is
// divided by 2147483647, which makes 0x7FFFFFFF exactly 1.0 and leaves 0x80000000 slightly below
// -1; the result is passed on without rounding or clamping.
TEST(QZ641Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ641, kQZ641Decodes); }
// Sensor type 0 is EKORVANE_UNEXPECTED on a bridge input, although the pH adapter's voltage
// channel accepts the same request.
TEST(QZ641Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ641, kQZ641Encodes); }

// ---------------------------------------------------------------------------
// QZ684: current 175

const DecodeRow kQZ684Decodes[] = {
    {"a negative current, not rounded", 175, {0x54, 0xFF, 0xFF, 0x80, 0x00}, 0, {{BP_CURRENTCHANGE, g(-0.5)}}},
    {"a small current", 175, {0x54, 0x00, 0x00, 0x00, 0x01}, 0, {{BP_CURRENTCHANGE, g(1.0 / 65536)}}},
    {"saturated", 175, {0x55}, 0, {kSaturation}},
    {"an unknown type", 175, {0x11, 0x00, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 171, {0x54, 0xFF, 0xFF, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Triggers here have 16 fraction bits: 0.25 A is 16384, or 0x00004000, and 40000 is past the
// largest whole part of 32767. The same packet type 0x53 on QZ640 uses another scale, so the two
// encoders cannot be shared as they stand.
const EncodeRow kQZ684Encodes[] = {
    {"trigger 0.25 A", 175, 0, reqD<BP_SETCHANGETRIGGER, 0.25>, 0, {{0x05, 0x53, 0x00, 0x00, 0x40, 0x00}}},
    {"trigger beyond s16.16", 175, 0, reqD<BP_SETCHANGETRIGGER, 40000.0>, EKORVANE_INVALIDARG, {}},
    {"data interval", 175, 0, reqU<BP_SETDATAINTERVAL, 20u>, 0, {{0x03, 0xFC, 0x00, 0x14}}},
    {"a setting the sensor has not", 175, 0, reqI<BP_SETENABLED, 1>, EKORVANE_UNEXPECTED, {}},
};

// Reports also have 16 fraction bits, where type 0x54 on QZ640 has 24. Negative currents are real
// readings and there is no window: 0xFFFF8000 gives -0.5 A, and a lone lowest bit gives 1/65536 A,
// which rounding to a few decimals would lose.
TEST(QZ684Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ684, kQZ684Decodes); }
// The sensor accepts a trigger and a data interval in these rows, while an enable request, which
// the bridge input takes, is EKORVANE_UNEXPECTED.
TEST(QZ684Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ684, kQZ684Encodes); }

} // namespace
