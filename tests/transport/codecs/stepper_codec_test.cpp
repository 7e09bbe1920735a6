// The codecs of the hub-port stepper controllers, as byte tables, and the
// rule by which a state packet ends a motion.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <vector>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_rows.h"

// Holds both codecs to one table of settings and keeps separate report tables where the models
// differ. The uid in a row picks the model, 227 for QZ674 and 228 for QZ675, and each codec
// refuses the other's. Most rows need no channel state and pass {}; the stop test sets
// last.isMoving, because the same state packet raises a different list of events depending on it.
extern const HubPortCodec tarnCodec_QZ674;
extern const HubPortCodec tarnCodec_QZ675;

namespace {

using korvane_test::Bytes;
using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::i32;
using korvane_test::i64;
using korvane_test::SetRow;
using korvane_test::u32;

// Values go out high byte first, with a scale per setting. Position is a signed 64-bit integer.
// The velocity limit is unscaled and cut toward zero, so -2.5 becomes -2 (0xFFFFFFFE).
// Acceleration is scaled by 128 (1.5 gives 192, 0xC0) and the currents by 256 (1.25 gives 320,
// 0x0140). Those scales set the limits: 256 A would be 65536, past 16 bits, and 1e8 * 128 is past
// 32.
std::vector<SetRow> settings(uint32_t uid) {
	return {
	    {"target -1", uid, BP_SETTARGETPOSITION, {i64(-1)}, 0,
	        {{0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
	    {"target 2^33", uid, BP_SETTARGETPOSITION, {i64(int64_t{1} << 33)}, 0,
	        {{0x58, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}}},
	    {"velocity limit, fraction dropped", uid, BP_SETVELOCITYLIMIT, {dbl(1000.9)}, 0,
	        {{0x59, 0x00, 0x00, 0x03, 0xE8}}},
	    {"negative velocity limit", uid, BP_SETVELOCITYLIMIT, {dbl(-2.5)}, 0, {{0x59, 0xFF, 0xFF, 0xFF, 0xFE}}},
	    {"acceleration 1.5", uid, BP_SETACCELERATION, {dbl(1.5)}, 0, {{0x5A, 0x00, 0x00, 0x00, 0xC0}}},
	    {"current limit 1.25 A", uid, BP_SETCURRENTLIMIT, {dbl(1.25)}, 0, {{0x7F, 0x01, 0x40}}},
	    {"holding current 0.5 A", uid, BP_SETHOLDINGCURRENTLIMIT, {dbl(0.5)}, 0, {{0x7A, 0x00, 0x80}}},
	    {"engaged 5", uid, BP_SETENGAGED, {i32(5)}, 0, {{0x78, 0xFF}}},
	    {"disengaged", uid, BP_SETENGAGED, {i32(0)}, 0, {{0x78, 0x00}}},
	    {"control mode run", uid, BP_SETCONTROLMODE, {i32(1)}, 0, {{0x77, 0x01}}},
	    {"data interval", uid, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
	    {"not a stepper request", uid, BP_SETDUTYCYCLE, {dbl(0.5)}, EKORVANE_UNEXPECTED, {}},
	    {"current limit past 16 bits", uid, BP_SETCURRENTLIMIT, {dbl(256.0)}, EKORVANE_INVALIDARG, {}},
	    {"negative holding current", uid, BP_SETHOLDINGCURRENTLIMIT, {dbl(-1.0)}, EKORVANE_INVALIDARG, {}},
	    {"acceleration past 32 bits", uid, BP_SETACCELERATION, {dbl(1e8)}, EKORVANE_INVALIDARG, {}},
	    {"velocity limit NaN", uid, BP_SETVELOCITYLIMIT, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	    {"control mode 256", uid, BP_SETCONTROLMODE, {i32(256)}, EKORVANE_INVALIDARG, {}},
	};
}

TEST(StepperCodecQZ674, SettingsToPackets) {
	korvane_test::expectSetsOn(tarnCodec_QZ674, {}, settings(227));
	const SetRow other[] = {{"QZ675's channel", 228, BP_SETENGAGED, {i32(1)}, EKORVANE_UNEXPECTED, {}}};
	korvane_test::expectSetsOn(tarnCodec_QZ674, {}, other);
}

TEST(StepperCodecQZ675, SettingsToPackets) { korvane_test::expectSetsOn(tarnCodec_QZ675, {}, settings(228)); }

// A state packet of 14 bytes: type, 64-bit position (256), 32-bit velocity and the stop byte.
// Velocity is reported in 256ths, unlike the unscaled limit: 0xFFFFFF80 is -128, and -128 / 256 =
// -0.5.
const Bytes kStopped256 = {0x7B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x80, 0x01};
const Bytes kRunning256 = {0x7B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x80, 0x00};

TEST(StepperCodecQZ675, Reports) {
	// The codes tell two failures apart: a type the codec does not know is unexpected, while a
	// known type cut short, here 13 of 14 bytes, is an invalid packet.
	const DecodeRow rows[] = {
	    {"failsafe", 228, {0x5D}, 0, {{BP_ERROREVENT, "d:4108 s:Failsafe procedure initiated."}}},
	    {"over current", 228, {0x76}, 0,
	        {{BP_ERROREVENT, "d:4104 s:Over current error detected. Device has been reset."}}},
	    {"an unknown type", 228, {0x7C, 0x00}, EKORVANE_UNEXPECTED, {}},
	    {"a state packet without its stop byte", 228, Bytes(kStopped256.begin(), kStopped256.end() - 1),
	        EKORVANE_INVALIDPACKET, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ675, {}, rows);
}

TEST(StepperCodecQZ674, Reports) {
	// 0x76 is an over-current error on QZ675 but an unknown type here.
	const DecodeRow rows[] = {
	    {"failsafe", 227, {0x5D}, 0, {{BP_ERROREVENT, "d:4108 s:Failsafe procedure initiated."}}},
	    {"no over-current report on QZ674", 227, {0x76}, EKORVANE_UNEXPECTED, {}},
	    {"QZ675's channel", 228, {0x5D}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ674, {}, rows);
}

// Position and velocity come with every state packet; the stopped event
// only when the controller indicates a stop while the class holds the motor
// moving. A motor the class already holds stopped does not get a stopped
// event with every packet, and one whose moving state is unknown gets none.
TEST(StepperCodecStopped, StopIndicationAgainstTheMovingState) {
	const std::vector<korvane_test::ExpectedPacket> moved = {
	    {BP_POSITIONCHANGE, "l:256"}, {BP_VELOCITYCHANGE, "g:-0.5"}};
	std::vector<korvane_test::ExpectedPacket> movedAndStopped = moved;
	movedAndStopped.push_back({BP_STOPPED, ""});
	struct Case {
		const char *name;
		// 1 is moving, 0 stopped and 2 unknown. Testing for nonzero would take unknown as moving
		// and raise a stopped event too many.
		int isMoving;
		// References, so the packets and event lists must outlive the cases; both lists are
		// declared above for that reason.
		const Bytes &packet;
		const std::vector<korvane_test::ExpectedPacket> &events;
	};
	const Case cases[] = {
	    {"stop indicated while moving: stopped", 1, kStopped256, movedAndStopped},
	    {"stop indicated while stopped: nothing more", 0, kStopped256, moved},
	    {"stop indicated while unknown: nothing more", 2, kStopped256, moved},
	    {"running while moving: nothing more", 1, kRunning256, moved},
	    {"running while stopped: nothing more", 0, kRunning256, moved},
	    {"running while unknown: nothing more", 2, kRunning256, moved},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		HubPortCodecChannel ch = {};
		ch.last.isMoving = c.isMoving;
		// The same packet under both uids. Each codec then gets only its own row, a span of one,
		// because it would refuse the other.
		const DecodeRow rows[] = {{c.name, 227, c.packet, 0, c.events}, {c.name, 228, c.packet, 0, c.events}};
		korvane_test::expectDecodesOn(tarnCodec_QZ674, ch, std::span<const DecodeRow>(rows, 1));
		korvane_test::expectDecodesOn(tarnCodec_QZ675, ch, std::span<const DecodeRow>(rows + 1, 1));
	}
}

} // namespace
