// The power guard, temperature board and voltage input codecs through the
// byte-table harness: QZ672, QZ676, QZ677, QZ678, QZ679, QZ680, QZ681,
// QZ682 and QZ683.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codec_harness.h"
#include "transport/codecs/sensor_rows.h"
#include "transport/codecs/shell.h"

// Checks nine device codecs against tables of device bytes and requests, then feeds one codec's
// packets through hubPortReceive to an error handler. The tables share one packet framing, but the
// number format depends on the model: fixed point with the high byte first on QZ672, QZ676 and
// QZ681 to QZ683, single-precision floats with the low byte first on QZ677 to QZ680. Rounding and
// signedness also differ by model, so expected values cannot be copied from one table to another.
// The handler test depends on order: the channel is opened and the handler set before packets go
// in.
extern const HubPortCodec tarnCodec_QZ672;
extern const HubPortCodec tarnCodec_QZ676;
extern const HubPortCodec tarnCodec_QZ677;
extern const HubPortCodec tarnCodec_QZ678;
extern const HubPortCodec tarnCodec_QZ679;
extern const HubPortCodec tarnCodec_QZ680;
extern const HubPortCodec tarnCodec_QZ681;
extern const HubPortCodec tarnCodec_QZ682;
extern const HubPortCodec tarnCodec_QZ683;

namespace {

using korvane_test::DecodeRow;
using korvane_test::EncodeRow;
using korvane_test::errorEntries;
using korvane_test::g;
using korvane_test::kSaturation;
using korvane_test::reqD;
using korvane_test::reqI;
using korvane_test::reqU;

// The event for a cleared condition. It stands above the tables because namespace-scope objects in
// one file are initialized from top to bottom, and the rows use it.
const std::string kResolved = errorEntries(EEKORVANE_OK, "All error conditions have been resolved.");

// ---------------------------------------------------------------------------
// QZ672: power guard 223, supply voltage 224, temperature 225

const DecodeRow kQZ672Decodes[] = {
    {"the supply voltage is unsigned", 224, {0x11, 0xFF, 0x00, 0x00, 0x00}, 0, {{BP_VOLTAGECHANGE, g(255.0)}}},
    {"supply voltage rounded to 7 decimals", 224, {0x11, 0x00, 0x00, 0x00, 0x01}, 0, {{BP_VOLTAGECHANGE, g(1e-07)}}},
    {"supply voltage saturated", 224, {0x12}, 0, {kSaturation}},
    {"temperature", 225, {0x3B, 0x00, 0x19, 0x80, 0x00}, 0, {{BP_TEMPERATURECHANGE, g(25.5)}}},
    {"temperature saturated", 225, {0x3C}, 0, {kSaturation}},
    {"all resolved", 223, {0xA0}, 0, {{BP_ERROREVENT, kResolved}}},
    {"over-voltage", 223, {0xA3, 0x01}, 0,
        {{BP_ERROREVENT, errorEntries(EEKORVANE_OVERVOLTAGE, "Overvoltage Condition Detected.")}}},
    {"over-voltage gone", 223, {0xA3, 0x00}, 0, {{BP_ERROREVENT, kResolved}}},
    {"energy dump", 223, {0xA4}, 0, {{BP_ERROREVENT, errorEntries(EEKORVANE_ENERGYDUMP, "Energy Dump in Progress.")}}},
    {"over-temperature", 223, {0xA5, 0x01}, 0,
        {{BP_ERROREVENT, errorEntries(EEKORVANE_OVERTEMP, "Overtemperature Condition Detected.")}}},
    {"over-temperature gone", 223, {0xA5, 0x00}, 0, {{BP_ERROREVENT, kResolved}}},
    {"0xA1 is not a report", 223, {0xA1}, EKORVANE_UNEXPECTED, {}},
    {"0xA2 is not a report", 223, {0xA2, 0x1E, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a guard report on the voltage channel", 224, {0xA0}, EKORVANE_UNEXPECTED, {}},
    {"a voltage report on the guard channel", 223, {0x11, 0xFF, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a temperature report on the voltage channel", 224, {0x3B, 0x00, 0x19, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 229, {0x3B, 0x00, 0x19, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Index 0 gets the short header, one byte that counts the bytes after it. A nonzero index sets
// 0x40 in that count and adds a byte for the index: the voltage trigger at index 1 starts 0x46,
// 0x01, and six bytes follow the first. Scale follows the channel: 0.5 is 0x00800000 for volts (x
// 2^24) and 0x00008000 for degrees (x 2^16). Signed 8.24 ends just under 128, so an over-voltage
// of 500 is refused instead of wrapping.
const EncodeRow kQZ672Encodes[] = {
    {"output on", 223, 0, reqI<BP_SETENABLED, 1>, 0, {{0x02, 0xA6, 0xFF}}},
    {"output off", 223, 0, reqI<BP_SETENABLED, 0>, 0, {{0x02, 0xA6, 0x00}}},
    {"fan auto", 223, 0, reqI<BP_SETFANMODE, FAN_MODE_AUTO>, 0, {{0x02, 0x9F, 0x03}}},
    {"over-voltage 30 V", 223, 0, reqD<BP_SETOVERVOLTAGE, 30.0>, 0, {{0x05, 0xA2, 0x1E, 0x00, 0x00, 0x00}}},
    {"an over-voltage beyond s8.24", 223, 0, reqD<BP_SETOVERVOLTAGE, 500.0>, EKORVANE_INVALIDARG, {}},
    {"the guard has no data interval", 223, 0, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
    {"voltage trigger", 224, 1, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x46, 0x01, 0x10, 0x00, 0x80, 0x00, 0x00}}},
    {"voltage data interval", 224, 1, reqU<BP_SETDATAINTERVAL, 250u>, 0, {{0x44, 0x01, 0xFC, 0x00, 0xFA}}},
    {"no sensor type on this voltage input", 224, 1, reqI<BP_SETSENSORTYPE, 0>, EKORVANE_UNEXPECTED, {}},
    {"no range on this voltage input", 224, 1, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_40V>, EKORVANE_UNEXPECTED, {}},
    {"temperature trigger", 225, 2, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x46, 0x02, 0x3A, 0x00, 0x00, 0x80, 0x00}}},
    {"fan mode on the temperature channel", 225, 2, reqI<BP_SETFANMODE, FAN_MODE_ON>, EKORVANE_UNEXPECTED, {}},
};

// On the voltage channel 0xFF000000 / 2^24 is 255, and the smallest step, about 0.00000006, rounds
// up to 1e-07. Temperature divides by 2^16, so 0x00198000 is 25.5. The condition reports 0xA3 and
// 0xA5 carry a flag byte, and a flag of 0 gives the same resolved event as 0xA0; 0xA4 has no flag.
// 0xA2 is the type of the outgoing over-voltage setting, so it is refused when it comes in.
TEST(QZ672Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ672, kQZ672Decodes); }
// Requests are checked per channel as well as per model: a fan mode is accepted on the guard and
// refused on the temperature channel. Output on is sent as 0xFF, not as 1.
TEST(QZ672Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ672, kQZ672Encodes); }

// Through the shell: the guard's conditions reach the power guard
// channel's error handler, code and text, in order.
struct Conditions {
	// Guards seen, which the handler appends to while the test polls it.
	std::mutex mu;
	std::vector<std::pair<int, std::string>> seen;
};
// Finds its recorder through the ctx pointer given at registration, so that object has to outlive
// the calls. A null text is stored as an empty string, because a std::string must not be built
// from a null pointer.
void onCondition(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	auto *c = static_cast<Conditions *>(ctx);
	std::lock_guard<std::mutex> g(c->mu);
	c->seen.emplace_back(code, text != nullptr ? text : "");
}

// The table rows stop at the decoded bridge packet; this test follows the same conditions on to
// the user's handler.
TEST(QZ672Codec, ConditionsReachThePowerGuard) {
	Korvane_resetLibrary();
	{
		constexpr int kSerial = 77302;
		korvane_test::FakeDevice dev(120, kSerial);
		ASSERT_EQ(dev.attach(), 0);
		KorvaneChannel *guard = korvane_test::openChannel(KORVCHCLASS_POWERGUARD, kSerial, 0);
		ASSERT_NE(guard, nullptr);
		Conditions conditions;
		ASSERT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(guard), onCondition, &conditions), 0);
		// The header form depends on the channel's index, so the index is read from the open
		// channel instead of being assumed to be 0.
		const int slot = guard->uniqueIndex;
		// Builds either header form around the payload. For {0xA5, 0x01}, slot 0 gives 02 A5 01,
		// and a slot of 3 would give 43 03 A5 01. The long form counts the slot byte too, hence
		// size + 1. Combining with 0x40 by OR works while the count stays below 64.
		auto packet = [slot](std::initializer_list<uint8_t> data) {
			korvane_test::Bytes b;
			if (slot == 0) {
				b.push_back(static_cast<uint8_t>(data.size()));
			} else {
				b.push_back(static_cast<uint8_t>((data.size() + 1) | 0x40));
				b.push_back(static_cast<uint8_t>(slot));
			}
			for (uint8_t x : data)
				b.push_back(x);
			return b;
		};
		// Over-temperature is raised, an energy dump follows, then over-temperature clears. The
		// last packet differs from the first in its flag alone and has to arrive as EEKORVANE_OK.
		const korvane_test::Bytes packets[] = {packet({0xA5, 0x01}), packet({0xA4}), packet({0xA5, 0x00})};
		for (const korvane_test::Bytes &p : packets)
			EXPECT_EQ(hubPortReceive(&tarnCodec_QZ672, dev.device(), p.data(), p.size()), 0);
		// The handler may run after hubPortReceive has returned, so the test waits for the third
		// entry. The lock is held for one look at a time, which leaves the handler free to append
		// between looks.
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(conditions.mu);
			return conditions.seen.size() == 3;
		}));
		{
			std::lock_guard<std::mutex> g(conditions.mu);
			// This check has to stop the test: a failed wait above does not, and indexing a
			// shorter vector would be out of bounds.
			ASSERT_EQ(conditions.seen.size(), 3u);
			// The cast makes this a pair of int and string, the element type of seen, instead of a
			// pair with the enum type.
			EXPECT_EQ(conditions.seen[0], std::make_pair(static_cast<int>(EEKORVANE_OVERTEMP),
			                                  std::string("Overtemperature Condition Detected.")));
			EXPECT_EQ(conditions.seen[1],
			    std::make_pair(static_cast<int>(EEKORVANE_ENERGYDUMP), std::string("Energy Dump in Progress.")));
			EXPECT_EQ(conditions.seen[2], std::make_pair(static_cast<int>(EEKORVANE_OK),
			                                  std::string("All error conditions have been resolved.")));
		}
		// The channel is closed before its device is detached and while the recorder its handler
		// writes to still exists.
		korvane_test::closeChannel(&guard);
		dev.detach();
	}
	// Runs after the inner block has ended, so the fake device and the recorder are already
	// destroyed.
	Korvane_resetLibrary();
}

// ---------------------------------------------------------------------------
// QZ676: temperature IC 229

const DecodeRow kQZ676Decodes[] = {
    {"25.5 degrees", 229, {0x3B, 0x00, 0x19, 0x80, 0x00}, 0, {{BP_TEMPERATURECHANGE, g(25.5)}}},
    {"rounded to 2 decimals", 229, {0x3B, 0xFF, 0xD7, 0xBE, 0x77}, 0, {{BP_TEMPERATURECHANGE, g(-40.26)}}},
    {"saturated", 229, {0x3C}, 0, {kSaturation}},
    {"an unknown type", 229, {0x11, 0x00, 0x00, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// Same framing and 2^16 scale as the temperature channel of QZ672. The last row sends a request
// that is valid here on UID 225, which is accepted by QZ672 but not by this codec.
const EncodeRow kQZ676Encodes[] = {
    {"trigger 0.5", 229, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0x3A, 0x00, 0x00, 0x80, 0x00}}},
    {"data interval", 229, 0, reqU<BP_SETDATAINTERVAL, 250u>, 0, {{0x03, 0xFC, 0x00, 0xFA}}},
    {"no thermocouple type", 229, 0, reqI<BP_SETTHERMOCOUPLETYPE, 1>, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 225, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, EKORVANE_UNEXPECTED, {}},
};

// 0xFFD7BE77 is negative in two's complement: its magnitude is 0x00284189, and 2638217 / 65536 is
// about 40.256, so the result rounds to -40.26.
TEST(QZ676Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ676, kQZ676Decodes); }
TEST(QZ676Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ676, kQZ676Encodes); }

// ---------------------------------------------------------------------------
// QZ677 (230 thermocouple, 231 IC, 232 voltage) and QZ678 (233 x4, 234,
// 235 x4): one pair of codecs apart from the channel definitions

struct ThermocoupleBoard {
	const HubPortCodec *codec;
	// UIDs of the three kinds of input. Where a board has several inputs of one kind they share a
	// UID, and the index in the request tells them apart.
	uint32_t thermocouple, ic, voltage;
	uint32_t other; // a channel definition of the other board
};

const ThermocoupleBoard kThermocoupleBoards[] = {
    {&tarnCodec_QZ677, 230, 231, 232, 233},
    {&tarnCodec_QZ678, 233, 234, 235, 230},
};

TEST(ThermocoupleCodecs, Reports) {
	for (const ThermocoupleBoard &b : kThermocoupleBoards) {
		// Both boards run the same rows, so a failure needs the codec's name to show which one
		// broke.
		SCOPED_TRACE(b.codec->name);
		// Floats arrive low byte first: 3D 0A AB 41 is 0x41AB0A3D, about 21.38, and B9 FC C8 41 is
		// about 25.1234, which rounds to 25.12. The report on b.other is well formed, so the UID
		// alone makes it fail.
		const DecodeRow rows[] = {
		    {"thermocouple rounded to 2 decimals", b.thermocouple, {0x3B, 0x3D, 0x0A, 0xAB, 0x41}, 0,
		        {{BP_TEMPERATURECHANGE, g(21.38)}}},
		    {"thermocouple saturated", b.thermocouple, {0x3C}, 0, {kSaturation}},
		    {"IC temperature", b.ic, {0x3B, 0xB9, 0xFC, 0xC8, 0x41}, 0, {{BP_TEMPERATURECHANGE, g(25.12)}}},
		    {"IC saturated", b.ic, {0x3C}, 0, {kSaturation}},
		    {"volts rounded to 6 decimals", b.voltage, {0x11, 0x10, 0x06, 0x9E, 0x3F}, 0,
		        {{BP_VOLTAGECHANGE, g(1.23456)}}},
		    {"voltage saturated", b.voltage, {0x12}, 0, {kSaturation}},
		    {"a voltage report on a thermocouple", b.thermocouple, {0x11, 0x10, 0x06, 0x9E, 0x3F}, EKORVANE_UNEXPECTED,
		        {}},
		    {"the other board's channel", b.other, {0x3B, 0x3D, 0x0A, 0xAB, 0x41}, EKORVANE_UNEXPECTED, {}},
		};
		korvane_test::expectDecodes(*b.codec, rows);
	}
}

TEST(ThermocoupleCodecs, Requests) {
	for (const ThermocoupleBoard &b : kThermocoupleBoards) {
		SCOPED_TRACE(b.codec->name);
		// The index shapes the header and does not change the value, so both boards expect the
		// same bytes. Type 258 is 0x102; cut to one byte it would become 0x02, the byte sent for
		// type K, so it has to be refused. Triggers are singles, low byte first: 2.0 is 0x40000000
		// and goes out as 00 00 00 40.
		const EncodeRow rows[] = {
		    {"thermocouple type K", b.thermocouple, 0, reqI<BP_SETTHERMOCOUPLETYPE, THERMOCOUPLE_TYPE_K>, 0,
		        {{0x02, 0x3E, 0x02}}},
		    {"thermocouple type T on a later input", b.thermocouple, 2,
		        reqI<BP_SETTHERMOCOUPLETYPE, THERMOCOUPLE_TYPE_T>, 0, {{0x43, 0x02, 0x3E, 0x04}}},
		    {"a type beyond a byte", b.thermocouple, 0, reqI<BP_SETTHERMOCOUPLETYPE, 258>, EKORVANE_INVALIDARG, {}},
		    {"thermocouple trigger as a single", b.thermocouple, 0, reqD<BP_SETCHANGETRIGGER, 2.0>, 0,
		        {{0x05, 0x3A, 0x00, 0x00, 0x00, 0x40}}},
		    {"IC trigger", b.ic, 4, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x46, 0x04, 0x3A, 0x00, 0x00, 0x00, 0x3F}}},
		    {"no thermocouple type on the IC", b.ic, 4, reqI<BP_SETTHERMOCOUPLETYPE, THERMOCOUPLE_TYPE_J>,
		        EKORVANE_UNEXPECTED, {}},
		    {"voltage trigger", b.voltage, 5, reqD<BP_SETCHANGETRIGGER, 0.5>, 0,
		        {{0x46, 0x05, 0x10, 0x00, 0x00, 0x00, 0x3F}}},
		    {"voltage data interval", b.voltage, 5, reqU<BP_SETDATAINTERVAL, 100u>, 0,
		        {{0x44, 0x05, 0xFC, 0x00, 0x64}}},
		    {"no range on this voltage input", b.voltage, 5, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_AUTO>,
		        EKORVANE_UNEXPECTED, {}},
		    {"no sensor value trigger", b.voltage, 5, reqD<BP_SETSENSORVALUECHANGETRIGGER, 1.0>, EKORVANE_UNEXPECTED,
		        {}},
		};
		korvane_test::expectEncodes(*b.codec, rows);
	}
}

// ---------------------------------------------------------------------------
// QZ679: RTD 236, resistance 237

const DecodeRow kQZ679Decodes[] = {
    {"RTD temperature rounded to 3 decimals", 236, {0x3B, 0xB9, 0xFC, 0xC8, 0x41}, 0,
        {{BP_TEMPERATURECHANGE, g(25.123)}}},
    {"RTD saturated", 236, {0x3C}, 0, {kSaturation}},
    {"resistance rounded to 3 decimals", 237, {0x9A, 0x36, 0x3F, 0xC8, 0x42}, 0, {{BP_RESISTANCECHANGE, g(100.123)}}},
    {"resistance saturated", 237, {0x9C}, 0, {kSaturation}},
    {"a resistance report on the RTD channel", 236, {0x9A, 0x36, 0x3F, 0xC8, 0x42}, EKORVANE_UNEXPECTED, {}},
    {"a resistance trigger coming in", 237, {0x9B, 0x36, 0x3F, 0xC8, 0x42}, EKORVANE_UNEXPECTED, {}},
    {"a temperature report on the resistance channel", 237, {0x3B, 0xB9, 0xFC, 0xC8, 0x41}, EKORVANE_UNEXPECTED, {}},
};

// The wire setup is accepted on both kinds of input, the RTD type on 236 but not on 237. A trigger
// of 1e40 is above the largest single, about 3.4e38, so it is an invalid argument and no packet is
// built.
const EncodeRow kQZ679Encodes[] = {
    {"RTD type", 236, 0, reqI<BP_SETRTDTYPE, RTD_TYPE_PT100_3920>, 0, {{0x02, 0x3F, 0x03}}},
    {"RTD wire setup", 236, 0, reqI<BP_SETRTDWIRESETUP, RTD_WIRE_SETUP_4WIRE>, 0, {{0x02, 0xC0, 0x03}}},
    {"RTD trigger", 236, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0x3A, 0x00, 0x00, 0x00, 0x3F}}},
    {"resistance wire setup", 237, 1, reqI<BP_SETRTDWIRESETUP, RTD_WIRE_SETUP_2WIRE>, 0, {{0x43, 0x01, 0xC0, 0x01}}},
    {"resistance trigger", 237, 1, reqD<BP_SETCHANGETRIGGER, 2.0>, 0, {{0x46, 0x01, 0x9B, 0x00, 0x00, 0x00, 0x40}}},
    {"resistance data interval", 237, 1, reqU<BP_SETDATAINTERVAL, 250u>, 0, {{0x44, 0x01, 0xFC, 0x00, 0xFA}}},
    {"no RTD type on the resistance input", 237, 1, reqI<BP_SETRTDTYPE, RTD_TYPE_PT100_3850>, EKORVANE_UNEXPECTED, {}},
    {"a trigger beyond a single", 237, 1, reqD<BP_SETCHANGETRIGGER, 1e40>, EKORVANE_INVALIDARG, {}},
};

// 36 3F C8 42 is about 100.1235 and rounds to 100.123. Type 0x9B is the outgoing resistance
// trigger and is refused when it comes in. The RTD row uses the bytes that QZ677 rounds to 25.12;
// this model keeps a third decimal, 25.123.
TEST(QZ679Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ679, kQZ679Decodes); }
TEST(QZ679Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ679, kQZ679Encodes); }

// ---------------------------------------------------------------------------
// QZ680: infrared 238, IC 239, voltage 240; values are not rounded

const DecodeRow kQZ680Decodes[] = {
    {"infrared not rounded", 238, {0x3B, 0x3D, 0x0A, 0xAB, 0x41}, 0,
        {{BP_TEMPERATURECHANGE, g(static_cast<double>(21.38f))}}},
    {"IC not rounded", 239, {0x3B, 0xB9, 0xFC, 0xC8, 0x41}, 0,
        {{BP_TEMPERATURECHANGE, g(static_cast<double>(25.1234f))}}},
    {"volts not rounded", 240, {0x11, 0x10, 0x06, 0x9E, 0x3F}, 0,
        {{BP_VOLTAGECHANGE, g(static_cast<double>(1.23456f))}}},
    {"infrared saturated", 238, {0x3C}, 0, {kSaturation}},
    {"voltage saturated", 240, {0x12}, 0, {kSaturation}},
    {"another model's channel", 230, {0x3B, 0x3D, 0x0A, 0xAB, 0x41}, EKORVANE_UNEXPECTED, {}},
};

// The three inputs differ in UID and index, and triggers are singles as on QZ677.
const EncodeRow kQZ680Encodes[] = {
    {"infrared trigger", 238, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0x3A, 0x00, 0x00, 0x00, 0x3F}}},
    {"voltage trigger", 240, 2, reqD<BP_SETCHANGETRIGGER, 2.0>, 0, {{0x46, 0x02, 0x10, 0x00, 0x00, 0x00, 0x40}}},
    {"IC data interval", 239, 1, reqU<BP_SETDATAINTERVAL, 250u>, 0, {{0x44, 0x01, 0xFC, 0x00, 0xFA}}},
};

// Expected values are floats widened to double, because 21.38f is not equal to the double 21.38. A
// codec that rounded to 2 decimals would produce the latter and fail.
TEST(QZ680Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ680, kQZ680Decodes); }
TEST(QZ680Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ680, kQZ680Encodes); }

// ---------------------------------------------------------------------------
// QZ681 241, QZ682 242, QZ683 243: voltage inputs with their own ranges

const DecodeRow kQZ681Decodes[] = {
    {"the voltage is signed", 241, {0x11, 0xFF, 0x00, 0x00, 0x00}, 0, {{BP_VOLTAGECHANGE, g(-1.0)}}},
    {"rounded to 7 decimals", 241, {0x11, 0x00, 0x00, 0x00, 0x01}, 0, {{BP_VOLTAGECHANGE, g(1e-07)}}},
    {"saturated", 241, {0x12}, 0, {kSaturation}},
};
// 0x00012345 is 74565, and 74565 / 2^24 is about 0.00444442, so four decimals leave 0.0044. The
// QZ683 table sends the same bytes and keeps seven decimals.
const DecodeRow kQZ682Decodes[] = {
    {"rounded to 4 decimals", 242, {0x11, 0x00, 0x01, 0x23, 0x45}, 0, {{BP_VOLTAGECHANGE, g(0.0044)}}},
    {"saturated", 242, {0x12}, 0, {kSaturation}},
    {"another model's channel", 241, {0x11, 0x00, 0x01, 0x23, 0x45}, EKORVANE_UNEXPECTED, {}},
};
// Type 0x13 is what QZ682 uses for its outgoing range setting; here it is not a report and is
// refused.
const DecodeRow kQZ683Decodes[] = {
    {"rounded to 7 decimals", 243, {0x11, 0x00, 0x01, 0x23, 0x45}, 0, {{BP_VOLTAGECHANGE, g(0.0044444)}}},
    {"saturated", 243, {0x12}, 0, {kSaturation}},
    {"an unknown type", 243, {0x13, 0x01}, EKORVANE_UNEXPECTED, {}},
};

// The three voltage inputs each send the range under a type of their own: 0x15 here, 0x13 on QZ682
// and 0x14 on QZ683. The byte after it is a code for the range, not a voltage. The trigger is
// signed, so -1 x 2^24 goes out as 0xFF000000.
const EncodeRow kQZ681Encodes[] = {
    {"range 40 V", 241, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_40V>, 0, {{0x02, 0x15, 0x0A}}},
    {"range 312.5 mV", 241, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_312_5mV>, 0, {{0x02, 0x15, 0x04}}},
    {"auto is not this input's", 241, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_AUTO>, EKORVANE_INVALIDARG, {}},
    {"trigger", 241, 0, reqD<BP_SETCHANGETRIGGER, -1.0>, 0, {{0x05, 0x10, 0xFF, 0x00, 0x00, 0x00}}},
    {"no sensor type", 241, 0, reqI<BP_SETSENSORTYPE, 0>, EKORVANE_UNEXPECTED, {}},
};
// Auto is accepted here although QZ681 refuses it. A range the input does not have is an invalid
// argument, not an unexpected request, because the request type itself is known.
const EncodeRow kQZ682Encodes[] = {
    {"range auto", 242, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_AUTO>, 0, {{0x02, 0x13, 0x0B}}},
    {"range 5 V", 242, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_5V>, 0, {{0x02, 0x13, 0x08}}},
    {"range 15 V", 242, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_15V>, 0, {{0x02, 0x13, 0x09}}},
    {"range 2 V is not this input's", 242, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_2V>, EKORVANE_INVALIDARG, {}},
    {"data interval", 242, 0, reqU<BP_SETDATAINTERVAL, 250u>, 0, {{0x03, 0xFC, 0x00, 0xFA}}},
};
// 0.001 x 2^24 is 16777.2, sent as 16777, 0x4189. The 312.5 mV range refused here is one that
// QZ681 takes.
const EncodeRow kQZ683Encodes[] = {
    {"range 1000 mV", 243, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_1000mV>, 0, {{0x02, 0x14, 0x06}}},
    {"range 10 mV", 243, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_10mV>, 0, {{0x02, 0x14, 0x01}}},
    {"range 312.5 mV is not this input's", 243, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_RANGE_312_5mV>, EKORVANE_INVALIDARG,
        {}},
    {"trigger", 243, 0, reqD<BP_SETCHANGETRIGGER, 0.001>, 0, {{0x05, 0x10, 0x00, 0x00, 0x41, 0x89}}},
};

TEST(VoltageInputCodecs, Reports) {
	// These codecs read the voltage as signed: 0xFF000000 is -1 on QZ681, while the same bytes are
	// 255 on the supply input of QZ672.
	korvane_test::expectDecodes(tarnCodec_QZ681, kQZ681Decodes);
	korvane_test::expectDecodes(tarnCodec_QZ682, kQZ682Decodes);
	korvane_test::expectDecodes(tarnCodec_QZ683, kQZ683Decodes);
}

TEST(VoltageInputCodecs, Requests) {
	korvane_test::expectEncodes(tarnCodec_QZ681, kQZ681Encodes);
	korvane_test::expectEncodes(tarnCodec_QZ682, kQZ682Encodes);
	korvane_test::expectEncodes(tarnCodec_QZ683, kQZ683Encodes);
}

} // namespace
