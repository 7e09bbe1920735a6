// The codecs of the hub-port DC, BLDC and position-controller boards
// (QZ642 in both firmware ranges, QZ643, QZ644): settings to packets and
// status reports to events, as byte tables.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_rows.h"

// Checks how four motor-board codecs turn settings into packets and status reports into events,
// through tables of rows given to a shared harness. Each codec answers only for its own channel
// uids, and a packet type has its meaning per channel: 0x33 enables the encoder on 177 but sets
// the dead band on 186. Reports are compared with the last values held in the channel state, so an
// unchanged braking strength or position raises no event. A test that passes an empty state
// therefore starts with both at 0.
extern const HubPortCodec tarnCodec_QZ642;
extern const HubPortCodec tarnCodec_QZ642_POSITIONCONTROL;
extern const HubPortCodec tarnCodec_QZ643;
extern const HubPortCodec tarnCodec_QZ644;

namespace {

using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::i32;
using korvane_test::i64;
using korvane_test::SetRow;
using korvane_test::u32;

using korvane_test::g;

// The text follows the event's argument layout, a number and then a string. It has to be defined
// above the report tables: objects in one source file are initialised in order of definition, and
// the tables copy this string while they are built.
const std::string kSaturation = "d:4105 s:Saturation Detected.";

// ---------------------------------------------------------------------------
// QZ642, firmware 100..200: DC motor 176, encoder 177, voltage ratio 178,
// temperature 179, current 180.

const SetRow kQZ642Sets[] = {
    {"duty cycle 0.5", 176, BP_SETDUTYCYCLE, {dbl(0.5)}, 0, {{0x64, 0x00, 0x0F, 0xFF, 0xFF}}},
    {"duty cycle -1", 176, BP_SETDUTYCYCLE, {dbl(-1.0)}, 0, {{0x64, 0xFF, 0xE0, 0x00, 0x01}}},
    {"braking 0.25", 176, BP_SETBRAKINGDUTYCYCLE, {dbl(0.25)}, 0, {{0x65, 0x00, 0x07, 0xFF, 0xFF}}},
    {"acceleration 1.5", 176, BP_SETACCELERATION, {dbl(1.5)}, 0, {{0x5A, 0x00, 0x00, 0x30, 0x00}}},
    {"current limit 2 A as sensor counts", 176, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x08, 0x6F}}},
    {"regulator gain 1", 176, BP_SETCURRENTREGULATORGAIN, {dbl(1.0)}, 0, {{0x66, 0x00, 0x00, 0x03, 0x81}}},
    {"regulator gain 10", 176, BP_SETCURRENTREGULATORGAIN, {dbl(10.0)}, 0, {{0x66, 0x00, 0x00, 0x42, 0xED}}},
    {"fan mode", 176, BP_SETFANMODE, {i32(2)}, 0, {{0x5E, 0x02}}},
    {"data interval 250 ms", 176, BP_SETDATAINTERVAL, {u32(250)}, 0, {{0xFC, 0x00, 0xFA}}},
    {"motor takes no target position", 176, BP_SETTARGETPOSITION, {i64(5)}, EKORVANE_UNEXPECTED, {}},
    {"encoder enabled", 177, BP_SETENABLED, {i32(1)}, 0, {{0x33, 0x01}}},
    {"encoder disabled", 177, BP_SETENABLED, {i32(0)}, 0, {{0x33, 0x00}}},
    {"encoder IO mode line driver 10k", 177, BP_SETIOMODE, {i32(3)}, 0, {{0x32, 0x03}}},
    {"encoder change trigger", 177, BP_SETCHANGETRIGGER, {u32(70000)}, 0, {{0x30, 0x00, 0x01, 0x11, 0x70}}},
    {"encoder data interval", 177, BP_SETDATAINTERVAL, {u32(8)}, 0, {{0xFC, 0x00, 0x08}}},
    {"voltage ratio trigger 0.5", 178, BP_SETCHANGETRIGGER, {dbl(0.5)}, 0, {{0x1A, 0x00, 0x00, 0x80, 0x00}}},
    {"voltage ratio sensor type stays on the host", 178, BP_SETSENSORTYPE, {i32(0)}, 0, {}},
    {"an unknown sensor type", 178, BP_SETSENSORTYPE, {i32(12345)}, EKORVANE_INVALIDARG, {}},
    {"sensor value trigger stays on the host", 178, BP_SETSENSORVALUECHANGETRIGGER, {dbl(1.0)}, 0, {}},
    {"temperature trigger 0.5 C", 179, BP_SETCHANGETRIGGER, {dbl(0.5)}, 0, {{0x3A, 0x00, 0x80}}},
    {"current trigger 1 A", 180, BP_SETCHANGETRIGGER, {dbl(1.0)}, 0, {{0x53, 0x00, 0x37}}},
    {"current data interval", 180, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
    {"a channel of the newer firmware", 181, BP_SETDUTYCYCLE, {dbl(0.5)}, EKORVANE_UNEXPECTED, {}},
};

const DecodeRow kQZ642Reports[] = {
    // Last braking strength 0: an unchanged braking strength is not raised.
    {"status: reverse half duty, no braking", 176, {0x60, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01}, 0,
        {{BP_DUTYCYCLECHANGE, g(-0.5)}}},
    {"status: full braking", 176, {0x60, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}, 0,
        {{BP_BRAKINGSTRENGTHCHANGE, g(1.0)}, {BP_DUTYCYCLECHANGE, g(0.0)}}},
    {"encoder: 48000 ticks are 1 ms, no index", 177, {0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xBB, 0x80, 0x00}, 0,
        {{BP_POSITIONCHANGE, "d:5 g:1 c:0 d:0"}}},
    {"encoder: one tick, index at 256", 177,
        {0x31, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00}, 0,
        {{BP_POSITIONCHANGE, "d:-2 " + g(0.00002) + " c:1 d:256"}}},
    {"encoder: no index flag, index bytes ignored", 177,
        {0x31, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}, 0,
        {{BP_POSITIONCHANGE, "d:1 g:0 c:0 d:0"}}, false},
    {"voltage ratio 0.5", 178, {0x1B, 0x00, 0x00, 0x80, 0x00}, 0, {{BP_VOLTAGERATIOCHANGE, g(0.5)}}},
    {"voltage ratio rounded to 5 decimals", 178, {0x1B, 0x00, 0x00, 0x00, 0x01}, 0,
        {{BP_VOLTAGERATIOCHANGE, g(0.00002)}}},
    {"voltage ratio saturated", 178, {0x1C}, 0, {{BP_ERROREVENT, kSaturation}}},
    {"temperature 25.5 C", 179, {0x3B, 0x00, 0x19, 0x80, 0x00}, 0, {{BP_TEMPERATURECHANGE, g(25.5)}}},
    {"temperature saturated", 179, {0x3C}, 0, {{BP_ERROREVENT, kSaturation}}},
    {"current 0 A at count 2048", 180, {0x54, 0x08, 0x00}, 0, {{BP_CURRENTCHANGE, g(0.0)}}},
    {"current 4.5845 A", 180, {0x54, 0x09, 0x00}, 0, {{BP_CURRENTCHANGE, g(4.5845)}}},
    {"current -36.6756 A", 180, {0x54, 0x00, 0x00}, 0, {{BP_CURRENTCHANGE, g(-36.6756)}}},
    {"current saturated", 180, {0x55}, 0, {{BP_ERROREVENT, kSaturation}}},
    {"an unknown type on the motor", 176, {0x77, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"the current's type on the temperature channel", 179, {0x54, 0x08, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a channel of another model", 187, {0x60, 0, 0, 0, 0, 0, 0, 0, 0}, EKORVANE_UNEXPECTED, {}},
};

// Duty and braking are multiplied by 2097151 (0x1FFFFF) and cut: 0.5 gives 1048575.5, sent as
// 0x000FFFFF. Acceleration is multiplied by 8192, so 1.5 is 0x3000. A current limit is a sensor
// reading, offset by 2048: 2 A is 111 counts more, 2159 or 0x086F. A current trigger is a
// difference and has no offset, so 1 A is 55, 0x37. The regulator gain is not a plain factor, as 1
// gives 897 and 10 gives 17133. Success without a packet means the setting stays on the host.
TEST(MotorCodecQZ642, SettingsToPackets) { korvane_test::expectSetsOn(tarnCodec_QZ642, {}, kQZ642Sets); }

// Voltage ratio and temperature reports have 16 fractional bits: 0x00198000 is 25 and a half, and
// a ratio of one unit, 0.0000153, rounds to 0.00002. The temperature trigger has only 8, so 0.5 C
// is sent as 0x0080. A packet type known on one channel is still refused on another.
TEST(MotorCodecQZ642, ReportsToEvents) { korvane_test::expectDecodesOn(tarnCodec_QZ642, {}, kQZ642Reports); }

// ---------------------------------------------------------------------------
// QZ642, firmware 200..300: the same channels as 181..185 and the position
// controller 186.

const SetRow kQZ642PCSets[] = {
    {"motor duty cycle", 181, BP_SETDUTYCYCLE, {dbl(0.5)}, 0, {{0x64, 0x00, 0x0F, 0xFF, 0xFF}}},
    {"motor current limit as counts", 181, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x08, 0x6F}}},
    {"controller acceleration as a single", 186, BP_SETACCELERATION, {dbl(2.0)}, 0, {{0x5A, 0x00, 0x00, 0x00, 0x40}}},
    {"controller velocity limit as a single", 186, BP_SETDUTYCYCLE, {dbl(1.0)}, 0, {{0x64, 0x00, 0x00, 0x80, 0x3F}}},
    {"controller braking", 186, BP_SETBRAKINGDUTYCYCLE, {dbl(0.5)}, 0, {{0x65, 0x00, 0x0F, 0xFF, 0xFF}}},
    {"controller current limit as counts", 186, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x08, 0x6F}}},
    {"controller target position -1", 186, BP_SETTARGETPOSITION, {i64(-1)}, 0,
        {{0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
    {"controller target position 2^40", 186, BP_SETTARGETPOSITION, {i64(int64_t{1} << 40)}, 0,
        {{0x34, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    {"controller dead band", 186, BP_SETDEADBAND, {u32(5)}, 0, {{0x33, 0x00, 0x00, 0x00, 0x05}}},
    {"controller Kp", 186, BP_SETKP, {dbl(0.5)}, 0, {{0x30, 0x00, 0x00, 0x00, 0x3F}}},
    {"controller Kd", 186, BP_SETKD, {dbl(2.0)}, 0, {{0x31, 0x00, 0x00, 0x00, 0x40}}},
    {"controller Ki", 186, BP_SETKI, {dbl(-2.0)}, 0, {{0x32, 0x00, 0x00, 0x00, 0xC0}}},
    {"controller engaged", 186, BP_SETENGAGED, {i32(1)}, 0, {{0x39, 0x01}}},
    {"controller IO mode", 186, BP_SETIOMODE, {i32(2)}, 0, {{0x38, 0x02}}},
    {"controller fan mode", 186, BP_SETFANMODE, {i32(1)}, 0, {{0x5E, 0x01}}},
    {"controller regulator gain", 186, BP_SETCURRENTREGULATORGAIN, {dbl(1.0)}, 0, {{0x66, 0x00, 0x00, 0x03, 0x81}}},
    {"controller takes no stall velocity", 186, BP_SETSTALLVELOCITY, {dbl(1.0)}, EKORVANE_UNEXPECTED, {}},
    {"a channel of the older firmware", 176, BP_SETDUTYCYCLE, {dbl(0.5)}, EKORVANE_UNEXPECTED, {}},
};

// Duty here is a signed 32-bit count of 940ths, so the sign is in the number and no direction byte
// is needed: 0x01D6 is 470, or 0.5, and 0xFFFFFC54 is -940, or -1. The controller's status adds a
// 64-bit position, and its position event comes before the duty event.
const DecodeRow kQZ642PCReports[] = {
    {"motor status in 940ths", 181, {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00}, 0,
        {{BP_DUTYCYCLECHANGE, g(0.5)}}},
    {"controller status, position moved", 186,
        {0x35, 0xFF, 0xFF, 0xFC, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0,
        {{BP_POSITIONCHANGE, "l:256"}, {BP_DUTYCYCLECHANGE, g(-1.0)}}},
    {"controller has no stall report on QZ642", 186, {0x26}, EKORVANE_UNEXPECTED, {}},
    {"encoder", 182, {0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xBB, 0x80, 0x00}, 0,
        {{BP_POSITIONCHANGE, "d:5 g:1 c:0 d:0"}}},
    {"current", 185, {0x54, 0x09, 0x00}, 0, {{BP_CURRENTCHANGE, g(4.5845)}}},
};

// One request is encoded by channel: on motor 181 a duty cycle is the scaled integer, on
// controller 186 it is a single, so 1.0 goes out as 00 00 80 3F. The controller mixes both forms,
// since its acceleration and gains are singles while its braking keeps the 0x1FFFFF scale and its
// current limit the counts around 2048. The target position has all 64 bits, high byte first; 2^40
// would be lost in a 32-bit field.
TEST(MotorCodecQZ642PositionControl, SettingsToPackets) {
	korvane_test::expectSetsOn(tarnCodec_QZ642_POSITIONCONTROL, {}, kQZ642PCSets);
}

TEST(MotorCodecQZ642PositionControl, ReportsToEvents) {
	korvane_test::expectDecodesOn(tarnCodec_QZ642_POSITIONCONTROL, {}, kQZ642PCReports);
}

// ---------------------------------------------------------------------------
// QZ643: DC motor 187, encoder 188, position controller 189.

const SetRow kQZ643Sets[] = {
    {"current limit 2 A as a single", 187, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x00, 0x40}}},
    {"acceleration", 187, BP_SETACCELERATION, {dbl(1.5)}, 0, {{0x5A, 0x00, 0x00, 0x30, 0x00}}},
    {"no fan on QZ643", 187, BP_SETFANMODE, {i32(1)}, EKORVANE_UNEXPECTED, {}},
    {"no regulator gain on QZ643", 187, BP_SETCURRENTREGULATORGAIN, {dbl(1.0)}, EKORVANE_UNEXPECTED, {}},
    {"controller current limit as a single", 189, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x00, 0x40}}},
    {"controller has no IO mode", 189, BP_SETIOMODE, {i32(1)}, EKORVANE_UNEXPECTED, {}},
    {"controller target position", 189, BP_SETTARGETPOSITION, {i64(1000)}, 0,
        {{0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}}},
    {"encoder change trigger", 188, BP_SETCHANGETRIGGER, {u32(1)}, 0, {{0x30, 0x00, 0x00, 0x00, 0x01}}},
};

// Braking is the second 32-bit field, also in 940ths: 0x03AC is 940, or 1.0. Its event comes
// before the duty event. The duty event is expected in every status row, and one count, 0.00106,
// rounds to 0.001.
const DecodeRow kQZ643Reports[] = {
    // The class's last braking strength is 0 here.
    {"status with unchanged braking raises the duty only", 187, {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00},
        0, {{BP_DUTYCYCLECHANGE, g(0.5)}}},
    {"status with braking 940 raises braking, then duty", 187, {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x03, 0xAC},
        0, {{BP_BRAKINGSTRENGTHCHANGE, g(1.0)}, {BP_DUTYCYCLECHANGE, g(0.5)}}},
    {"status rounds to 3 decimals", 187, {0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 0,
        {{BP_DUTYCYCLECHANGE, g(0.001)}}},
    // The class's last position is 0 here.
    {"controller status at the last position raises the duty only", 189,
        {0x35, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0,
        {{BP_DUTYCYCLECHANGE, g(0.5)}}},
    {"no stall report on QZ643", 189, {0x26}, EKORVANE_UNEXPECTED, {}},
};

// The current limit is a single on this board, so 2 A is 00 00 00 40 and not the reading 0x086F
// that QZ642 takes. The motor's acceleration keeps its factor of 8192.
TEST(MotorCodecQZ643, SettingsToPackets) { korvane_test::expectSetsOn(tarnCodec_QZ643, {}, kQZ643Sets); }

TEST(MotorCodecQZ643, ReportsToEvents) { korvane_test::expectDecodesOn(tarnCodec_QZ643, {}, kQZ643Reports); }

// While the class knows no braking strength yet, every status raises it.
TEST(MotorCodecQZ643, UnknownLastBrakingIsRaised) {
	HubPortCodecChannel ch = {};
	// A value no real braking strength can equal, so the comparison with the last one finds a
	// change even when the report says 0. With the usual starting value of 0 the same packet
	// raises the duty event alone.
	ch.last.brakingStrength = 1e300;
	const DecodeRow rows[] = {
	    {"braking 0 after none known", 187, {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00}, 0,
	        {{BP_BRAKINGSTRENGTHCHANGE, g(0.0)}, {BP_DUTYCYCLECHANGE, g(0.5)}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ643, ch, rows);
}

// ---------------------------------------------------------------------------
// QZ644: BLDC motor 190, temperature 191, position controller 192.

const SetRow kQZ644Sets[] = {
    {"duty cycle", 190, BP_SETDUTYCYCLE, {dbl(0.5)}, 0, {{0x22, 0x00, 0x0F, 0xFF, 0xFF}}},
    {"acceleration", 190, BP_SETACCELERATION, {dbl(1.5)}, 0, {{0x23, 0x00, 0x00, 0x30, 0x00}}},
    {"braking", 190, BP_SETBRAKINGDUTYCYCLE, {dbl(0.5)}, 0, {{0x24, 0x00, 0x0F, 0xFF, 0xFF}}},
    {"current limit as counts", 190, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x08, 0x6F}}},
    {"stall velocity, fraction dropped", 190, BP_SETSTALLVELOCITY, {dbl(1000.7)}, 0, {{0x25, 0x00, 0x00, 0x03, 0xE8}}},
    {"motor data interval", 190, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
    {"temperature trigger", 191, BP_SETCHANGETRIGGER, {dbl(2.0)}, 0, {{0x3A, 0x02, 0x00}}},
    {"controller acceleration", 192, BP_SETACCELERATION, {dbl(2.0)}, 0, {{0x36, 0x00, 0x00, 0x00, 0x40}}},
    {"controller velocity limit", 192, BP_SETDUTYCYCLE, {dbl(1.0)}, 0, {{0x37, 0x00, 0x00, 0x80, 0x3F}}},
    {"controller braking", 192, BP_SETBRAKINGDUTYCYCLE, {dbl(0.5)}, 0, {{0x24, 0x00, 0x0F, 0xFF, 0xFF}}},
    {"controller stall velocity", 192, BP_SETSTALLVELOCITY, {dbl(3.0)}, 0, {{0x3A, 0x00, 0x00, 0x00, 0x03}}},
    {"controller has no current limit", 192, BP_SETCURRENTLIMIT, {dbl(1.0)}, EKORVANE_UNEXPECTED, {}},
    {"controller engaged", 192, BP_SETENGAGED, {i32(0)}, 0, {{0x39, 0x00}}},
};

// The BLDC status holds duty, braking and a 64-bit position, 17 bytes with its type. When all
// three are raised the order is braking, position, duty. The same 0x26 packet gives a different
// text by channel: the motor's velocity is reduced, while the controller is disengaged.
// Temperature is signed, so 0xFFFF8000 is -0.5.
const DecodeRow kQZ644Reports[] = {
    {"status: position moved from 0", 190,
        {0x20, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, 0,
        {{BP_POSITIONCHANGE, "l:5"}, {BP_DUTYCYCLECHANGE, g(0.5)}}},
    {"status: braking changed too", 190,
        {0x20, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x01, 0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0,
        {{BP_BRAKINGSTRENGTHCHANGE, g(0.5)}, {BP_POSITIONCHANGE, "l:-1"}, {BP_DUTYCYCLECHANGE, g(0.5)}}},
    {"motor stall", 190, {0x26}, 0,
        {{BP_ERROREVENT,
            "d:4111 s:Dangerous motor stall detected. Velocity has been reduced in order to prevent damage."}}},
    {"controller stall", 192, {0x26}, 0,
        {{BP_ERROREVENT,
            "d:4111 s:Dangerous motor stall detected. Motor has been disengaged in order to prevent damage."}}},
    {"temperature", 191, {0x3B, 0xFF, 0xFF, 0x80, 0x00}, 0, {{BP_TEMPERATURECHANGE, g(-0.5)}}},
};

// The packet types differ from those of QZ642 although the scales agree: duty is 0x22 here and
// 0x64 there, both with 0x000FFFFF for 0.5. Type 0x3A is the temperature trigger on 191, with two
// bytes, and the stall velocity on 192, with four. A stall velocity is sent in whole units, so
// 1000.7 becomes 1000, 0x03E8.
TEST(MotorCodecQZ644, SettingsToPackets) { korvane_test::expectSetsOn(tarnCodec_QZ644, {}, kQZ644Sets); }

TEST(MotorCodecQZ644, ReportsToEvents) { korvane_test::expectDecodesOn(tarnCodec_QZ644, {}, kQZ644Reports); }

// A status at the class's last position raises no position event.
TEST(MotorCodecQZ644, UnchangedPositionIsNotRaised) {
	HubPortCodecChannel ch = {};
	// Both reports below carry position 5, so only the duty event is left. From an empty state the
	// same BLDC packet counts as a move away from 0 and raises a position event as well.
	ch.last.position = 5;
	const DecodeRow rows[] = {
	    {"BLDC at position 5", 190,
	        {0x20, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, 0,
	        {{BP_DUTYCYCLECHANGE, g(0.5)}}},
	    {"controller at position 5", 192,
	        {0x35, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, 0,
	        {{BP_DUTYCYCLECHANGE, g(0.5)}}},
	};
	// The state passed here is the starting point for the rows, in place of the empty one the
	// tables above use.
	korvane_test::expectDecodesOn(tarnCodec_QZ644, ch, rows);
}

// ---------------------------------------------------------------------------
// Values that do not fit their field are refused, not sent with their high
// bits cut off.

TEST(MotorCodecFaults, ValuesThatDoNotFitAreRefused) {
	// A cut value would still look like a valid setting: 256 in one byte is 0 and would disable
	// the encoder, 300 would become fan mode 44, and 70000 in two bytes would become an interval
	// of 4464 ms. Duty 2000 * 2097151 is about 4.19e9, past the signed 32-bit limit of 2147483647.
	// A trigger of 2000 A is about 111700 counts, past 65535. The temperature trigger has no
	// negative values.
	const SetRow rows[] = {
	    {"duty cycle beyond the 32-bit field", 176, BP_SETDUTYCYCLE, {dbl(2000.0)}, EKORVANE_INVALIDARG, {}},
	    {"duty cycle NaN", 176, BP_SETDUTYCYCLE, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	    {"data interval of 70000 ms", 176, BP_SETDATAINTERVAL, {u32(70000)}, EKORVANE_INVALIDARG, {}},
	    {"fan mode 300", 176, BP_SETFANMODE, {i32(300)}, EKORVANE_INVALIDARG, {}},
	    {"encoder enabled 256", 177, BP_SETENABLED, {i32(256)}, EKORVANE_INVALIDARG, {}},
	    {"negative temperature trigger", 179, BP_SETCHANGETRIGGER, {dbl(-1.0)}, EKORVANE_INVALIDARG, {}},
	    {"current trigger past 16 bits", 180, BP_SETCHANGETRIGGER, {dbl(2000.0)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ642, {}, rows);
	// The controller's singles need their own check: 1e300 is past the largest finite single, and
	// NaN is refused even though a single could hold it.
	const SetRow singles[] = {
	    {"Kp beyond a single", 186, BP_SETKP, {dbl(1e300)}, EKORVANE_INVALIDARG, {}},
	    {"velocity limit NaN", 186, BP_SETDUTYCYCLE, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ642_POSITIONCONTROL, {}, singles);
}

} // namespace
