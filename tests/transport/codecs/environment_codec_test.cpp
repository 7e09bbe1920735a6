// The environment sensors' codecs through the byte-table harness: humidity
// with temperature (QZ657), light (QZ660) and pressure (QZ667).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/channel.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "korvane22/humiditysensor.h"
#include "korvane22/library.h"
#include "korvane22/temperaturesensor.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codec_harness.h"
#include "transport/codecs/sensor_rows.h"
#include "transport/codecs/shell.h"

// Checks the sensor codecs by table, then follows humidity and temperature reports through an
// attached fake device to their handlers. Readings arrive as four-byte big-endian fixed-point
// numbers after a type byte and are rounded before they are compared. Change triggers go out in
// fixed point too, and data intervals as 16-bit milliseconds. A report type is accepted only on
// the channel it belongs to, so the humidity and temperature channels refuse each other's reports
// though they share a codec.
extern const HubPortCodec tarnCodec_QZ657;
extern const HubPortCodec tarnCodec_QZ660;
extern const HubPortCodec tarnCodec_QZ667;

namespace {

using korvane_test::Bytes;
using korvane_test::DecodeRow;
using korvane_test::EncodeRow;
using korvane_test::g;
using korvane_test::kSaturation;
using korvane_test::reqD;
using korvane_test::reqI;
using korvane_test::reqU;

// ---------------------------------------------------------------------------
// QZ657: humidity 203, temperature 204

const DecodeRow kQZ657Decodes[] = {
    {"humidity", 203, {0x45, 0x00, 0x2D, 0x80, 0x00}, 0, {{BP_HUMIDITYCHANGE, g(45.5)}}},
    {"humidity rounded to 2 decimals", 203, {0x45, 0x00, 0x2D, 0x14, 0x7B}, 0, {{BP_HUMIDITYCHANGE, g(45.08)}}},
    {"humidity saturated", 203, {0x46}, 0, {kSaturation}},
    {"a negative temperature", 204, {0x3B, 0xFF, 0xF6, 0x00, 0x00}, 0, {{BP_TEMPERATURECHANGE, g(-10.0)}}},
    {"temperature saturated", 204, {0x3C}, 0, {kSaturation}},
    {"a humidity report on the temperature channel", 204, {0x45, 0x00, 0x2D, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a temperature report on the humidity channel", 203, {0x3B, 0xFF, 0xF6, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a trigger type coming in", 203, {0x44, 0x00, 0x00, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 207, {0x45, 0x00, 0x2D, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Triggers are s16.16: 0.5 is 0x00008000 and 2.5 is 0x00028000, and 32768 is the first positive
// value that does not fit. The trigger type follows the channel, 0x44 for humidity and 0x3A for
// temperature, while the interval type 0xFC serves both; 500 ms is 0x01F4.
const EncodeRow kQZ657Encodes[] = {
    {"humidity trigger", 203, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0x44, 0x00, 0x00, 0x80, 0x00}}},
    {"temperature trigger", 204, 1, reqD<BP_SETCHANGETRIGGER, 2.5>, 0, {{0x46, 0x01, 0x3A, 0x00, 0x02, 0x80, 0x00}}},
    {"a trigger beyond s16.16", 203, 0, reqD<BP_SETCHANGETRIGGER, 32768.0>, EKORVANE_INVALIDARG, {}},
    {"humidity data interval", 203, 0, reqU<BP_SETDATAINTERVAL, 500u>, 0, {{0x03, 0xFC, 0x01, 0xF4}}},
    {"temperature data interval", 204, 1, reqU<BP_SETDATAINTERVAL, 500u>, 0, {{0x44, 0x01, 0xFC, 0x01, 0xF4}}},
    {"a setting the sensor has not", 204, 1, reqI<BP_SETTHERMOCOUPLETYPE, 1>, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 214, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, EKORVANE_UNEXPECTED, {}},
};

// Readings are s16.16, so 0x002D8000 is 45.5 and 0xFFF60000 is -10. 0x002D147B is slightly more
// than 45.08 and must come out as exactly that after rounding. Type 0x44 is the outgoing humidity
// trigger, so it is refused as a report.
TEST(QZ657Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ657, kQZ657Decodes); }
TEST(QZ657Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ657, kQZ657Encodes); }

// Through the shell: each channel of the humidity sensor gets its own
// reports in its own unit.
struct Values {
	// Held by the handler while it appends and by the test while it reads.
	std::mutex mu;
	std::vector<double> values;
};
// Serves both sensors: ctx selects the list, so a value's place shows which handler was called.
void onValue(KorvaneChannelHandle, void *ctx, double v) {
	auto *s = static_cast<Values *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->values.push_back(v);
}

// Puts the bus header in front of a packet. Five bytes for slot 0 get just 0x05, and for slot 1
// they get 0x46 0x01.
Bytes framedFor(int slot, const Bytes &data) {
	Bytes b;
	if (slot == 0) {
		b.push_back(static_cast<uint8_t>(data.size()));
	} else {
		// The count includes the slot byte, hence the 1. It must stay below 0x40, or it would run
		// into the flag bit.
		b.push_back(static_cast<uint8_t>((data.size() + 1) | 0x40));
		b.push_back(static_cast<uint8_t>(slot));
	}
	for (uint8_t x : data)
		b.push_back(x);
	return b;
}

TEST(QZ657Codec, ReportsReachTheirChannels) {
	// Clears what earlier tests may have left in the library before the device attaches.
	Korvane_resetLibrary();
	{
		constexpr int kSerial = 77304;
		korvane_test::FakeDevice dev(104, kSerial);
		ASSERT_EQ(dev.attach(), 0);
		KorvaneChannel *humidity = korvane_test::openChannel(KORVCHCLASS_HUMIDITYSENSOR, kSerial, 0);
		// Index 0 again, because the index counts within a channel class. On the bus the two
		// channels differ by uniqueIndex, which the frames below use.
		KorvaneChannel *temperature = korvane_test::openChannel(KORVCHCLASS_TEMPERATURESENSOR, kSerial, 0);
		ASSERT_NE(humidity, nullptr);
		ASSERT_NE(temperature, nullptr);
		Values humidities, temperatures;
		ASSERT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(humidity, onValue, &humidities), 0);
		ASSERT_EQ(KorvaneTemperatureSensor_setOnTemperatureChangeHandler(temperature, onValue, &temperatures), 0);

		const Bytes reports[] = {
		    framedFor(humidity->uniqueIndex, {0x45, 0x00, 0x2D, 0x80, 0x00}),
		    framedFor(temperature->uniqueIndex, {0x3B, 0xFF, 0xF6, 0x00, 0x00}),
		};
		for (const Bytes &r : reports)
			EXPECT_EQ(hubPortReceive(&tarnCodec_QZ657, dev.device(), r.data(), r.size()), 0);
		// A humidity report sent to the temperature channel reaches nobody.
		const Bytes misplaced = framedFor(temperature->uniqueIndex, {0x45, 0x00, 0x2D, 0x80, 0x00});
		// The address is valid but the type does not suit the channel, so the codec's error comes
		// back through hubPortReceive.
		EXPECT_EQ(
		    hubPortReceive(&tarnCodec_QZ657, dev.device(), misplaced.data(), misplaced.size()), EKORVANE_UNEXPECTED);
		// A good report after the refused one shows that the channel still works. It also gives
		// the wait below something to wait for: had the misplaced value been delivered, it would
		// stand between the two temperatures.
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ657, dev.device(), reports[1].data(), reports[1].size()), 0);

		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(humidities.mu);
			return humidities.values.size() == 1;
		}));
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(temperatures.mu);
			return temperatures.values.size() == 2;
		}));
		{
			std::lock_guard<std::mutex> g(humidities.mu);
			EXPECT_EQ(humidities.values, std::vector<double>{45.5});
		}
		{
			std::lock_guard<std::mutex> g(temperatures.mu);
			// The extra parentheses keep the macro from splitting its argument at the comma inside
			// the braces.
			EXPECT_EQ(temperatures.values, (std::vector<double>{-10.0, -10.0}));
		}
		// Both channels close before the Values their handlers point to go out of scope.
		korvane_test::closeChannel(&temperature);
		korvane_test::closeChannel(&humidity);
		dev.detach();
	}
	Korvane_resetLibrary();
}

// ---------------------------------------------------------------------------
// QZ660: light 207

const DecodeRow kQZ660Decodes[] = {
    {"45.125 lux", 207, {0x51, 0x00, 0x0B, 0x48, 0x00}, 0, {{BP_ILLUMINANCECHANGE, g(45.125)}}},
    {"4 decimals below 100 lux", 207, {0x51, 0x00, 0x0B, 0x47, 0xE6}, 0, {{BP_ILLUMINANCECHANGE, g(45.1234)}}},
    {"just below 100 lux", 207, {0x51, 0x00, 0x18, 0xFF, 0xFF}, 0, {{BP_ILLUMINANCECHANGE, g(99.9999)}}},
    {"exactly 100 lux takes 2 decimals", 207, {0x51, 0x00, 0x19, 0x00, 0x00}, 0, {{BP_ILLUMINANCECHANGE, g(100)}}},
    {"2 decimals above 100 lux", 207, {0x51, 0x00, 0x25, 0x87, 0xDF}, 0, {{BP_ILLUMINANCECHANGE, g(150.12)}}},
    {"saturated", 207, {0x52}, 0, {kSaturation}},
    {"an unknown type", 207, {0x45, 0x00, 0x2D, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 203, {0x51, 0x00, 0x0B, 0x48, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Light uses 14 fractional bits instead of 16: 1.5 * 16384 is 0x6000. A trigger of 131072 would be
// 2^31, one past the largest signed 32-bit value.
const EncodeRow kQZ660Encodes[] = {
    {"trigger 1.5 lux", 207, 0, reqD<BP_SETCHANGETRIGGER, 1.5>, 0, {{0x05, 0x50, 0x00, 0x00, 0x60, 0x00}}},
    {"a trigger beyond 14 fractional bits' range", 207, 0, reqD<BP_SETCHANGETRIGGER, 131072.0>, EKORVANE_INVALIDARG,
        {}},
    {"data interval", 207, 0, reqU<BP_SETDATAINTERVAL, 125u>, 0, {{0x03, 0xFC, 0x00, 0x7D}}},
    {"a setting the sensor has not", 207, 0, reqI<BP_SETENABLED, 1>, EKORVANE_UNEXPECTED, {}},
};

// The rounding changes at 100 lux. 0x0018FFFF is about 99.99994 and keeps four decimals as
// 99.9999, whereas 0x002587DF is about 150.123 and becomes 150.12. Reading these bytes with 16
// fractional bits would give a quarter of the value.
TEST(QZ660Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ660, kQZ660Decodes); }
TEST(QZ660Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ660, kQZ660Encodes); }

// ---------------------------------------------------------------------------
// QZ667: pressure 214

const DecodeRow kQZ667Decodes[] = {
    {"101.325 kPa", 214, {0x41, 0x00, 0x65, 0x53, 0x33}, 0, {{BP_PRESSURECHANGE, g(101.325)}}},
    {"saturated", 214, {0x42}, 0, {kSaturation}},
    {"an unknown type", 214, {0x51, 0x00, 0x0B, 0x48, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 207, {0x41, 0x00, 0x65, 0x53, 0x33}, EKORVANE_UNEXPECTED, {}},
};

// Pressure is back to 16 fractional bits, so 0.25 is 0x00004000. The interval field holds 65535 at
// most; 65536 cut to 16 bits would ask for an interval of 0.
const EncodeRow kQZ667Encodes[] = {
    {"trigger 0.25 kPa", 214, 0, reqD<BP_SETCHANGETRIGGER, 0.25>, 0, {{0x05, 0x40, 0x00, 0x00, 0x40, 0x00}}},
    {"data interval", 214, 0, reqU<BP_SETDATAINTERVAL, 1000u>, 0, {{0x03, 0xFC, 0x03, 0xE8}}},
    {"a data interval beyond 16 bits", 214, 0, reqU<BP_SETDATAINTERVAL, 65536u>, EKORVANE_INVALIDARG, {}},
};

// 0x00655333 is about 101.324997, which the report must give as 101.325.
TEST(QZ667Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ667, kQZ667Decodes); }
TEST(QZ667Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ667, kQZ667Encodes); }

} // namespace
