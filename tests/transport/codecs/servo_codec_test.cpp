// The codecs of the hub-port RC servo controller, the servo motors and the
// continuous-rotation servo, as byte tables.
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

// Runs each codec both ways against tables: a set row pairs a request with the bytes it must
// become, a decode row pairs report bytes with the events they must raise. The uid in a row picks
// the device: 215 the controller, 216 to 218 the servo motors, 219 the continuous-rotation servo.
// The servo motors share two table builders, which vary only in uid and torque packet. A refused
// row carries its return code and expects nothing to come out.
extern const HubPortCodec tarnCodec_QZ668;
extern const HubPortCodec tarnCodec_TARNSERVO_QZ693;
extern const HubPortCodec tarnCodec_TARNSERVO_QZ694;
extern const HubPortCodec tarnCodec_TARNSERVO_QZ695;
extern const HubPortCodec tarnCodec_TARNSERVO_QZ696;

namespace {

using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::i32;
using korvane_test::SetRow;
using korvane_test::u32;

TEST(ServoCodecQZ668, ControllerSettingsAndReports) {
	// Numbers follow the type byte, high byte first. Pulse widths go out in nanoseconds, so half a
	// microsecond survives: 544.5 becomes 544500 (0x00084EF4). The limits have factors of their
	// own: velocity 5000 * 0.32 = 1600 (0x640), acceleration 50000 * 0.0064 = 320 (0x140).
	const SetRow sets[] = {
	    {"target 1500 us in ns", 215, BP_SETTARGETPOSITION, {dbl(1500.0)}, 0, {{0x58, 0x00, 0x16, 0xE3, 0x60}}},
	    {"min pulse width", 215, BP_SETMINPULSEWIDTH, {dbl(544.5)}, 0, {{0x72, 0x00, 0x08, 0x4E, 0xF4}}},
	    {"max pulse width", 215, BP_SETMAXPULSEWIDTH, {dbl(2400.0)}, 0, {{0x73, 0x00, 0x24, 0x9F, 0x00}}},
	    {"velocity limit 5000 us/s", 215, BP_SETVELOCITYLIMIT, {dbl(5000.0)}, 0, {{0x59, 0x00, 0x00, 0x06, 0x40}}},
	    {"acceleration 50000 us/s^2", 215, BP_SETACCELERATION, {dbl(50000.0)}, 0, {{0x5A, 0x00, 0x00, 0x01, 0x40}}},
	    {"engaged", 215, BP_SETENGAGED, {i32(1)}, 0, {{0x71, 0xFF}}},
	    {"disengaged", 215, BP_SETENGAGED, {i32(0)}, 0, {{0x71, 0x00}}},
	    {"speed ramping on, four bytes", 215, BP_SETSPEEDRAMPINGSTATE, {i32(1)}, 0, {{0x77, 0x00, 0x00, 0x00, 0x01}}},
	    {"servo voltage 7.4 V", 215, BP_SETVOLTAGE, {i32(3)}, 0, {{0x76, 0x03}}},
	    {"no data interval on the controller", 215, BP_SETDATAINTERVAL, {u32(100)}, EKORVANE_UNEXPECTED, {}},
	    {"a servo motor's channel", 216, BP_SETENGAGED, {i32(1)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ668, {}, sets);
	// Positions come back in 16ths of a microsecond, not in the nanoseconds of the requests:
	// 0x5DC0 is 24000, and 24000 / 16 = 1500.
	const DecodeRow reports[] = {
	    {"target reached at 1500 us", 215, {0x70, 0x5D, 0xC0}, 0, {{BP_TARGETPOSITIONREACHED, "g:1500"}}},
	    {"a 16th of a us", 215, {0x70, 0x00, 0x01}, 0, {{BP_TARGETPOSITIONREACHED, "g:0.0625"}}},
	    {"bad power", 215, {0x74}, 0,
	        {{BP_ERROREVENT, "d:4104 s:Servo motors are drawing too much power or the power supply is not "
	                         "providing enough voltage or current"}}},
	    {"a servo motor's position report", 215, {0x60, 0x00, 0x00, 0x05, 0xDC}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ668, {}, reports);
}

std::vector<SetRow> servoMotorSets(uint32_t uid, std::vector<uint8_t> quarterTorque) {
	return {
	    {"target 1500 us", uid, BP_SETTARGETPOSITION, {dbl(1500.9)}, 0, {{0x58, 0x00, 0x00, 0x05, 0xDC}}},
	    {"velocity limit", uid, BP_SETVELOCITYLIMIT, {dbl(5000.0)}, 0, {{0x59, 0x00, 0x00, 0x13, 0x88}}},
	    {"acceleration", uid, BP_SETACCELERATION, {dbl(50000.0)}, 0, {{0x5A, 0x00, 0x00, 0xC3, 0x50}}},
	    {"torque 0.25", uid, BP_SETDUTYCYCLE, {dbl(0.25)}, 0, {quarterTorque}},
	    {"engaged", uid, BP_SETENGAGED, {i32(5)}, 0, {{0x71, 0xFF}}},
	    {"speed ramping on, one byte", uid, BP_SETSPEEDRAMPINGSTATE, {i32(1)}, 0, {{0x77, 0x01}}},
	    {"speed ramping off", uid, BP_SETSPEEDRAMPINGSTATE, {i32(0)}, 0, {{0x77, 0x00}}},
	    {"data interval", uid, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
	    {"no servo voltage on a servo motor", uid, BP_SETVOLTAGE, {i32(1)}, EKORVANE_UNEXPECTED, {}},
	    {"the controller's channel", 215, BP_SETENGAGED, {i32(1)}, EKORVANE_UNEXPECTED, {}},
	};
}

// A single 0x70 report raises two events from one value (0x7D0 = 2000), the position change ahead
// of the target event.
std::vector<DecodeRow> servoMotorReports(uint32_t uid) {
	return {
	    {"position 1500 us", uid, {0x60, 0x00, 0x00, 0x05, 0xDC}, 0, {{BP_POSITIONCHANGE, "g:1500"}}},
	    {"target reached: position first", uid, {0x70, 0x00, 0x00, 0x07, 0xD0}, 0,
	        {{BP_POSITIONCHANGE, "g:2000"}, {BP_TARGETPOSITIONREACHED, "g:2000"}}},
	    {"the controller's power report", uid, {0x74}, EKORVANE_UNEXPECTED, {}},
	};
}

TEST(ServoCodecServoMotors, QZ693) {
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ693, {}, servoMotorSets(216, {0x78, 0x01, 0x00}));
	korvane_test::expectDecodesOn(tarnCodec_TARNSERVO_QZ693, {}, servoMotorReports(216));
}

TEST(ServoCodecServoMotors, QZ694) {
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ694, {}, servoMotorSets(217, {0x78, 0x01, 0x80}));
	korvane_test::expectDecodesOn(tarnCodec_TARNSERVO_QZ694, {}, servoMotorReports(217));
	// Torque on this model starts at 256, not at zero: 256 + torque * 512. The shared row's 0.25
	// gives 384 (0x0180); these two rows pin the ends, since one point alone would not tell an
	// offset from a scale.
	const SetRow torque[] = {
	    {"no torque is 256", 217, BP_SETDUTYCYCLE, {dbl(0.0)}, 0, {{0x78, 0x01, 0x00}}},
	    {"full torque is 768", 217, BP_SETDUTYCYCLE, {dbl(1.0)}, 0, {{0x78, 0x03, 0x00}}},
	};
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ694, {}, torque);
}

TEST(ServoCodecServoMotors, QZ695) {
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ695, {}, servoMotorSets(218, {0x78, 0x01, 0x00}));
	korvane_test::expectDecodesOn(tarnCodec_TARNSERVO_QZ695, {}, servoMotorReports(218));
}

TEST(ServoCodecQZ696, ContinuousRotation) {
	// Duty cycles are scaled by 2097151 (0x1FFFFF) and cut toward zero: -0.5 gives -1048575.5,
	// sent as -1048575 (0xFFF00001). Acceleration is scaled by 8192, so 0.25 is 2048 (0x800). The
	// current limit is a float with its low byte first, the reverse of the other fields.
	const SetRow sets[] = {
	    {"duty -0.5", 219, BP_SETDUTYCYCLE, {dbl(-0.5)}, 0, {{0x64, 0xFF, 0xF0, 0x00, 0x01}}},
	    {"braking 1", 219, BP_SETBRAKINGDUTYCYCLE, {dbl(1.0)}, 0, {{0x65, 0x00, 0x1F, 0xFF, 0xFF}}},
	    {"acceleration 0.25", 219, BP_SETACCELERATION, {dbl(0.25)}, 0, {{0x5A, 0x00, 0x00, 0x08, 0x00}}},
	    {"current limit as a single", 219, BP_SETCURRENTLIMIT, {dbl(2.0)}, 0, {{0x62, 0x00, 0x00, 0x00, 0x40}}},
	    {"no data interval", 219, BP_SETDATAINTERVAL, {u32(100)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ696, {}, sets);
	const DecodeRow reports[] = {
	    {"reverse half", 219, {0x60, 0x40, 0x00, 0x80, 0x00}, 0, {{BP_DUTYCYCLECHANGE, "g:-0.5"}}},
	    {"forward full, low flag bits unused", 219, {0x60, 0x3F, 0xFF, 0xFF, 0xFF}, 0, {{BP_DUTYCYCLECHANGE, "g:1"}}},
	    {"a target report", 219, {0x70, 0x00, 0x00, 0x05, 0xDC}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_TARNSERVO_QZ696, {}, reports);
}

TEST(ServoCodecFaults, ValuesThatDoNotFitAreRefused) {
	// A value that does not fit must be refused, not wrapped: 259 is 0x103, whose low byte 3 is
	// what the 7.4 V row sends. A target of 5e6 us is 5e9 ns, above 4294967295.
	const SetRow controller[] = {
	    {"negative target", 215, BP_SETTARGETPOSITION, {dbl(-1.0)}, EKORVANE_INVALIDARG, {}},
	    {"target past 32 bits of ns", 215, BP_SETTARGETPOSITION, {dbl(5e6)}, EKORVANE_INVALIDARG, {}},
	    {"voltage 259", 215, BP_SETVOLTAGE, {i32(259)}, EKORVANE_INVALIDARG, {}},
	    {"negative speed ramping", 215, BP_SETSPEEDRAMPINGSTATE, {i32(-1)}, EKORVANE_INVALIDARG, {}},
	    {"velocity NaN", 215, BP_SETVELOCITYLIMIT, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ668, {}, controller);
	// This model's 0.25 is sent as 256, a scale of 1024, so 64.0 would be 65536, one more than 16
	// bits hold.
	const SetRow motor[] = {
	    {"torque past 16 bits", 216, BP_SETDUTYCYCLE, {dbl(64.0)}, EKORVANE_INVALIDARG, {}},
	    {"negative torque", 216, BP_SETDUTYCYCLE, {dbl(-0.5)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ693, {}, motor);
	const SetRow continuous[] = {
	    {"duty past 32 bits", 219, BP_SETDUTYCYCLE, {dbl(-5000.0)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_TARNSERVO_QZ696, {}, continuous);
}

} // namespace
