// The codecs of the hub-port LED driver, relay board and isolated output
// boards, as byte tables: the level, LED current and forward voltage
// settings to packets; the boards report nothing.
#include <gtest/gtest.h>

#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_rows.h"

// Checks four output codecs, which turn a duty cycle or an on/off state into one level packet of
// type 0x0A. Three of them share a 16-bit level and therefore one table, built for the channel in
// question, while QZ671 has a byte-wide level and a table of its own. Further rows pin down which
// board takes LED current and forward voltage. The last test feeds packets in the other direction
// and expects each board to refuse them.
extern const HubPortCodec tarnCodec_QZ659;
extern const HubPortCodec tarnCodec_QZ669;
extern const HubPortCodec tarnCodec_QZ670;
extern const HubPortCodec tarnCodec_QZ671;

namespace {

using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::i32;
using korvane_test::SetRow;

// The 16-bit level of the LED driver, the relays and QZ670.
std::vector<SetRow> levels16(uint32_t uid) {
	// Full duty is 0x8000 rather than 0xFFFF, so 0.5 is exactly 0x4000. Duty 2 would scale to
	// 65536 and wrap to 0, switching the output off instead of failing. A state is sent as the
	// duty 0 or 1 in the same packet, and adding 100 to the channel gives one that the codec does
	// not own.
	return {
	    {"duty 0.5", uid, BP_SETDUTYCYCLE, {dbl(0.5)}, 0, {{0x0A, 0x40, 0x00}}},
	    {"duty 1", uid, BP_SETDUTYCYCLE, {dbl(1.0)}, 0, {{0x0A, 0x80, 0x00}}},
	    {"duty 0", uid, BP_SETDUTYCYCLE, {dbl(0.0)}, 0, {{0x0A, 0x00, 0x00}}},
	    {"state on is full duty", uid, BP_SETSTATE, {i32(1)}, 0, {{0x0A, 0x80, 0x00}}},
	    {"state off is no duty", uid, BP_SETSTATE, {i32(0)}, 0, {{0x0A, 0x00, 0x00}}},
	    {"duty 2 does not fit", uid, BP_SETDUTYCYCLE, {dbl(2.0)}, EKORVANE_INVALIDARG, {}},
	    {"negative duty", uid, BP_SETDUTYCYCLE, {dbl(-0.5)}, EKORVANE_INVALIDARG, {}},
	    {"no data interval", uid, BP_SETDATAINTERVAL, {korvane_test::u32(100)}, EKORVANE_UNEXPECTED, {}},
	    {"another board's channel", uid + 100, BP_SETSTATE, {i32(1)}, EKORVANE_UNEXPECTED, {}},
	};
}

TEST(LEDCodecQZ659, LevelsAndLEDSettings) {
	korvane_test::expectSetsOn(tarnCodec_QZ659, {}, levels16(206));
	// The current limit is a 32-bit count of 1/65536 A: 0.02 gives 1310.72, cut to 1310, or
	// 0x051E. The forward voltage goes out as the number of the setting, not as volts, and 1 and 4
	// are refused although they would fit the byte. 259 has the low byte 3, so it has to be
	// compared before it is narrowed.
	const SetRow rows[] = {
	    {"current limit 20 mA", 206, BP_SETLEDCURRENTLIMIT, {dbl(0.02)}, 0, {{0x0B, 0x00, 0x00, 0x05, 0x1E}}},
	    {"forward voltage 3.2 V", 206, BP_SETLEDFORWARDVOLTAGE, {i32(3)}, 0, {{0x0C, 0x03}}},
	    {"forward voltage 4.0 V", 206, BP_SETLEDFORWARDVOLTAGE, {i32(5)}, 0, {{0x0C, 0x05}}},
	    {"forward voltage 4.8 V", 206, BP_SETLEDFORWARDVOLTAGE, {i32(6)}, 0, {{0x0C, 0x06}}},
	    {"forward voltage 5.6 V", 206, BP_SETLEDFORWARDVOLTAGE, {i32(8)}, 0, {{0x0C, 0x08}}},
	    {"forward voltage 3.9 V is not offered", 206, BP_SETLEDFORWARDVOLTAGE, {i32(4)}, EKORVANE_INVALIDARG, {}},
	    {"forward voltage 1.7 V is not offered", 206, BP_SETLEDFORWARDVOLTAGE, {i32(1)}, EKORVANE_INVALIDARG, {}},
	    {"259 is not 3", 206, BP_SETLEDFORWARDVOLTAGE, {i32(259)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ659, {}, rows);
}

TEST(LEDCodecQZ669, RelayLevels) {
	korvane_test::expectSetsOn(tarnCodec_QZ669, {}, levels16(220));
	// Both settings are valid on QZ659 with these very values. The code must therefore be the one
	// for a request the board does not know, not the one for a bad value.
	const SetRow rows[] = {
	    {"relays take no LED current", 220, BP_SETLEDCURRENTLIMIT, {dbl(0.02)}, EKORVANE_UNEXPECTED, {}},
	    {"relays take no forward voltage", 220, BP_SETLEDFORWARDVOLTAGE, {i32(3)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ669, {}, rows);
}

TEST(LEDCodecQZ670, OutputLevels) {
	korvane_test::expectSetsOn(tarnCodec_QZ670, {}, levels16(221));
	const SetRow rows[] = {
	    {"no LED current", 221, BP_SETLEDCURRENTLIMIT, {dbl(0.02)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ670, {}, rows);
}

TEST(LEDCodecQZ671, ByteLevels) {
	// Full duty is 255 here, so 0.5 gives 127.5 and is cut to 0x7F. Duty 1.5 would give 382,
	// beyond one byte. The channel of QZ670 is refused although both boards use the same packet
	// type.
	const SetRow rows[] = {
	    {"duty 0.5", 222, BP_SETDUTYCYCLE, {dbl(0.5)}, 0, {{0x0A, 0x7F}}},
	    {"duty 1", 222, BP_SETDUTYCYCLE, {dbl(1.0)}, 0, {{0x0A, 0xFF}}},
	    {"state on", 222, BP_SETSTATE, {i32(1)}, 0, {{0x0A, 0xFF}}},
	    {"state off", 222, BP_SETSTATE, {i32(0)}, 0, {{0x0A, 0x00}}},
	    {"duty 1.5 does not fit a byte", 222, BP_SETDUTYCYCLE, {dbl(1.5)}, EKORVANE_INVALIDARG, {}},
	    {"no forward voltage", 222, BP_SETLEDFORWARDVOLTAGE, {i32(3)}, EKORVANE_UNEXPECTED, {}},
	    {"QZ670's channel", 221, BP_SETSTATE, {i32(1)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ671, {}, rows);
}

TEST(LEDCodecAll, TheBoardsReportNothing) {
	// The codecs and their channels are parallel arrays, so a board added to one needs its channel
	// at the same position in the other, and the loop bound raised.
	const HubPortCodec *codecs[] = {&tarnCodec_QZ659, &tarnCodec_QZ669, &tarnCodec_QZ670, &tarnCodec_QZ671};
	const uint32_t uids[] = {206, 220, 221, 222};
	for (size_t i = 0; i < 4; i++) {
		// The first packet has the form of QZ671's own "off" packet and is still not accepted as a
		// report. An empty packet gives the same code, not the one for a bad length, because there
		// is no report whose length could be wrong.
		const DecodeRow rows[] = {
		    {"a packet", uids[i], {0x0A, 0x00}, EKORVANE_UNEXPECTED, {}},
		    {"an empty packet", uids[i], {}, EKORVANE_UNEXPECTED, {}},
		};
		korvane_test::expectDecodesOn(*codecs[i], {}, rows);
	}
}

} // namespace
