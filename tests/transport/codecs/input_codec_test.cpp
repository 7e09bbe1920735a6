// The codecs of the hub-port distance sensors, encoders, touch pads, dial
// and thumbstick, as byte tables: settings to packets, reports to events.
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

// Checks seven hub-port input codecs in both directions against tables of exact bytes. A set row
// gives a channel, a setting with its values, the result code and the packets that must come out;
// a decode row gives a channel, raw bytes, the result and the expected events in text form. Each
// test hands its tables and the codec to the shared harness. A request or report that does not
// belong to the channel must give EKORVANE_UNEXPECTED, a value that does not fit its field
// EKORVANE_INVALIDARG, and a packet too short for its echo count EKORVANE_INVALIDPACKET.
extern const HubPortCodec tarnCodec_QZ645;
extern const HubPortCodec tarnCodec_QZ646;
extern const HubPortCodec tarnCodec_QZ647;
extern const HubPortCodec tarnCodec_QZ651;
extern const HubPortCodec tarnCodec_QZ648;
extern const HubPortCodec tarnCodec_QZ649;
extern const HubPortCodec tarnCodec_QZ650;

namespace {

using korvane_test::Bytes;
using korvane_test::dbl;
using korvane_test::DecodeRow;
using korvane_test::i32;
using korvane_test::SetRow;
using korvane_test::u32;

using korvane_test::g;

// Expected events are written as text with one letter per entry type, here an error code followed
// by its message. Both distance sensors must raise this same event for a report that is the type
// byte 0x97 alone.
const std::string kSaturation = "d:4105 s:Saturation Detected.";
// Eight slots of 0xFFFFFFFF, the value a list holds where there is no echo. A sonar report with a
// count of 0 must still deliver two full lists of these.
const std::string kNone8 =
    "U:[4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295]";

// ---------------------------------------------------------------------------
// Distance sensors

TEST(InputCodecQZ645, SettingsAndReports) {
	// The trigger travels as one byte here, so 255 mm is the largest that fits, while the data
	// interval takes two bytes, high byte first (50 is 0x00 0x32). The last row uses a valid
	// setting on channel 194, which shows that the channel is checked as well as the setting.
	const SetRow sets[] = {
	    {"trigger 200 mm", 193, BP_SETCHANGETRIGGER, {u32(200)}, 0, {{0x95, 0xC8}}},
	    {"trigger 255 mm", 193, BP_SETCHANGETRIGGER, {u32(255)}, 0, {{0x95, 0xFF}}},
	    {"data interval", 193, BP_SETDATAINTERVAL, {u32(50)}, 0, {{0xFC, 0x00, 0x32}}},
	    {"no quiet mode on the infrared sensor", 193, BP_SETSONARQUIETMODE, {i32(1)}, EKORVANE_UNEXPECTED, {}},
	    {"the sonar's channel", 194, BP_SETDATAINTERVAL, {u32(50)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ645, {}, sets);
	// The distance is one byte, 0x50 being 80 mm. The 0x98 report is refused on this codec
	// although the sonar codec accepts the very same two bytes.
	const DecodeRow reports[] = {
	    {"distance 80 mm", 193, {0x96, 0x50}, 0, {{BP_DISTANCECHANGE, "u:80"}}},
	    {"saturation", 193, {0x97}, 0, {{BP_ERROREVENT, kSaturation}}},
	    {"no sonar on the infrared sensor", 193, {0x98, 0x00}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ645, {}, reports);
}

TEST(InputCodecQZ646, SettingsAndReports) {
	// The sonar's trigger has two bytes, high byte first: 300 is 0x012C. Quiet mode is reduced to
	// 0 or 1 before it goes out, which is why the request carries 7 and the packet 0x01.
	const SetRow sets[] = {
	    {"trigger 300 mm", 194, BP_SETCHANGETRIGGER, {u32(300)}, 0, {{0x95, 0x01, 0x2C}}},
	    {"quiet mode on", 194, BP_SETSONARQUIETMODE, {i32(7)}, 0, {{0x99, 0x01}}},
	    {"quiet mode off", 194, BP_SETSONARQUIETMODE, {i32(0)}, 0, {{0x99, 0x00}}},
	    {"data interval", 194, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ646, {}, sets);
	// A plain distance has four bytes here, 0x00000FA0 being 4000. In a 0x98 report the count
	// comes first, then all distances, then all amplitudes, two bytes each. 0x7FFF means unknown
	// only among the amplitudes: as a distance it stays 32767. The first distance is also raised
	// as a distance change of its own, and with no echoes that second event must be absent.
	const DecodeRow reports[] = {
	    {"distance 4000 mm", 194, {0x96, 0x00, 0x00, 0x0F, 0xA0}, 0, {{BP_DISTANCECHANGE, "u:4000"}}},
	    {"saturation", 194, {0x97}, 0, {{BP_ERROREVENT, kSaturation}}},
	    {"no reflection", 194, {0x98, 0x00}, 0, {{BP_SONARUPDATE, kNone8 + " " + kNone8 + " u:0"}}},
	    {"two reflections, one amplitude unknown", 194, {0x98, 0x02, 0x01, 0x2C, 0x7F, 0xFF, 0x00, 0x10, 0x7F, 0xFF}, 0,
	        {{BP_SONARUPDATE,
	             "U:[300,32767,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295] "
	             "U:[16,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295] u:2"},
	            {BP_DISTANCECHANGE, "u:300"}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ646, {}, reports);
}

// Ten reflections: 2 + 40 bytes after the type; the first eight of each
// list are kept and the amplitudes still start after all ten distances.
TEST(InputCodecQZ646, MoreThanEightReflectionsKeepEight) {
	Bytes packet = {0x98, 10};
	// Distances run from 1 to 10 and amplitudes from 256 upwards, so the two ranges cannot be
	// confused. A decoder that looked for amplitudes right after the eighth distance would deliver
	// 9 and 10 at the head of the second list.
	for (int i = 0; i < 10; i++)
		packet.insert(packet.end(), {0x00, static_cast<uint8_t>(i + 1)});
	for (int i = 0; i < 10; i++)
		packet.insert(packet.end(), {0x01, static_cast<uint8_t>(i)});
	// The count in the event stays 10 although each list has only eight slots, so a consumer must
	// not use it as an index limit.
	const DecodeRow rows[] = {
	    {"ten reflections", 194, packet, 0,
	        {{BP_SONARUPDATE, "U:[1,2,3,4,5,6,7,8] U:[256,257,258,259,260,261,262,263] u:10"},
	            {BP_DISTANCECHANGE, "u:1"}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ646, {}, rows);
}

// ---------------------------------------------------------------------------
// Encoders and the dial

const SetRow kEncoderSets[] = {
    {"change trigger", 0, BP_SETCHANGETRIGGER, {u32(4)}, 0, {{0x30, 0x00, 0x00, 0x00, 0x04}}},
    {"enabled", 0, BP_SETENABLED, {i32(1)}, 0, {{0x33, 0x01}}},
    {"disabled", 0, BP_SETENABLED, {i32(0)}, 0, {{0x33, 0x00}}},
    {"IO mode open collector 10k", 0, BP_SETIOMODE, {i32(5)}, 0, {{0x32, 0x05}}},
    {"data interval", 0, BP_SETDATAINTERVAL, {u32(8)}, 0, {{0xFC, 0x00, 0x08}}},
};

// After the type come the signed position change and the elapsed time, four bytes each, then a
// flag byte and, when it is set, a signed index position. Time counts sixteenths of a microsecond
// and is delivered in milliseconds: 0x3E80 is 16000, or 1000 microseconds, or 1. A single
// sixteenth is 62.5 ns and loses its half. With the flag at 0, the four bytes behind it must not
// leak into the event, whose index position then reads 0.
const DecodeRow kEncoderReports[] = {
    {"16000 sixteenths are 1 ms", 0, {0x31, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3E, 0x80, 0x00}, 0,
        {{BP_POSITIONCHANGE, "d:3 g:1 c:0 d:0"}}},
    {"one sixteenth is 62 ns", 0, {0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00}, 0,
        {{BP_POSITIONCHANGE, "d:-1 " + g(0.000062) + " c:0 d:0"}}},
    {"index triggered at -2", 0, {0x31, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFE},
        0, {{BP_POSITIONCHANGE, "d:1 g:0 c:1 d:-2"}}},
    {"not triggered: bytes after it are not the index", 0,
        {0x31, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}, 0,
        {{BP_POSITIONCHANGE, "d:1 g:0 c:0 d:0"}}, false},
    {"an unknown type", 0, {0x30, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// The encoder tables carry 0 as their channel and cannot be run as they stand. This copies a table
// and stamps the given channel on each row, so that two boards share one set of expectations.
// Taking the array by reference lets the compiler deduce its length.
template <size_t N>
std::vector<SetRow> withUid(const SetRow (&rows)[N], uint32_t uid) {
	std::vector<SetRow> out(rows, rows + N);
	// Iterating by reference matters: with a copy the stamp would be lost and the rows would keep
	// channel 0.
	for (SetRow &r : out)
		r.channelUid = uid;
	return out;
}

// The same stamping for decode rows, as a separate overload because the row types differ.
template <size_t N>
std::vector<DecodeRow> withUid(const DecodeRow (&rows)[N], uint32_t uid) {
	std::vector<DecodeRow> out(rows, rows + N);
	for (DecodeRow &r : out)
		r.channelUid = uid;
	return out;
}

TEST(InputCodecQZ647, EncoderSettingsAndReports) {
	korvane_test::expectSetsOn(tarnCodec_QZ647, {}, withUid(kEncoderSets, 195));
	korvane_test::expectDecodesOn(tarnCodec_QZ647, {}, withUid(kEncoderReports, 195));
	// A well-formed encoder report, so that only its channel can be the reason for the refusal.
	const DecodeRow other[] = {{"the dial's encoder", 196, {0x31, 0, 0, 0, 1, 0, 0, 0, 0, 0}, EKORVANE_UNEXPECTED, {}}};
	korvane_test::expectDecodesOn(tarnCodec_QZ647, {}, other);
}

TEST(InputCodecQZ651, EncoderAndButton) {
	// The same expectations as for QZ647, which ties the two encoders to one wire format on
	// different channels.
	korvane_test::expectSetsOn(tarnCodec_QZ651, {}, withUid(kEncoderSets, 196));
	korvane_test::expectDecodesOn(tarnCodec_QZ651, {}, withUid(kEncoderReports, 196));
	const SetRow button[] = {
	    {"the button takes no setting", 197, BP_SETDATAINTERVAL, {u32(100)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ651, {}, button);
	// 0xFE has every bit set except bit 0 and still reads as released, so testing the byte for
	// non-zero would be wrong.
	const DecodeRow presses[] = {
	    {"pressed", 197, {0x08, 0x01}, 0, {{BP_STATECHANGE, "d:1"}}},
	    {"released", 197, {0x08, 0x00}, 0, {{BP_STATECHANGE, "d:0"}}},
	    {"only bit 0 counts", 197, {0x08, 0xFE}, 0, {{BP_STATECHANGE, "d:0"}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ651, {}, presses);
}

// ---------------------------------------------------------------------------
// Touch pads

TEST(InputCodecQZ648, SevenKeys) {
	// A higher sensitivity gives a lower byte: 0 is 100, 0.5 is 60 and 1 is 20, which is 100 minus
	// 80 times the value. The change trigger succeeds with no packet at all, so an empty packet
	// list does not by itself mean a refusal.
	const SetRow sets[] = {
	    {"sensitivity 0.5", 198, BP_SETSENSITIVITY, {dbl(0.5)}, 0, {{0x36, 0x3C}}},
	    {"sensitivity 1", 198, BP_SETSENSITIVITY, {dbl(1.0)}, 0, {{0x36, 0x14}}},
	    {"sensitivity 0", 198, BP_SETSENSITIVITY, {dbl(0.0)}, 0, {{0x36, 0x64}}},
	    {"change trigger stays on the host", 198, BP_SETCHANGETRIGGER, {dbl(0.1)}, 0, {}},
	    {"data interval", 198, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ648, {}, sets);
	const DecodeRow reports[] = {
	    {"touched", 198, {0x35, 0x01}, 0, {{BP_TOUCHINPUTVALUECHANGE, "g:1"}}},
	    {"released", 198, {0x35, 0x00}, 0, {{BP_TOUCHINPUTEND, ""}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ648, {}, reports);
}

TEST(InputCodecQZ649, KeysAndWheel) {
	// Keys and wheel share packet types but scale sensitivity differently, so the channel has to
	// pick the formula: 0.5 is 33 on the keys and 17 on the wheel. The wheel's trigger is
	// multiplied by 32768, which makes 0.5 come out as 0x4000.
	const SetRow sets[] = {
	    {"key sensitivity 0.5", 199, BP_SETSENSITIVITY, {dbl(0.5)}, 0, {{0x36, 0x21}}},
	    {"wheel sensitivity 0.5", 200, BP_SETSENSITIVITY, {dbl(0.5)}, 0, {{0x36, 0x11}}},
	    {"key sensitivity 0", 199, BP_SETSENSITIVITY, {dbl(0.0)}, 0, {{0x36, 0x41}}},
	    {"wheel sensitivity 1", 200, BP_SETSENSITIVITY, {dbl(1.0)}, 0, {{0x36, 0x01}}},
	    {"change trigger 0.5", 200, BP_SETCHANGETRIGGER, {dbl(0.5)}, 0, {{0x37, 0x40, 0x00}}},
	    {"data interval", 199, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ649, {}, sets);
	// The wheel reads the two bytes after the touch flag as its position, 0x8000 being half. A key
	// ignores them and reports 1 for any touch shown here. Note that 0.5 is 0x8000 in a report but
	// 0x4000 in the trigger setting.
	const DecodeRow reports[] = {
	    {"wheel at half", 200, {0x35, 0x01, 0x80, 0x00}, 0, {{BP_TOUCHINPUTVALUECHANGE, "g:0.5"}}},
	    {"the same bytes on a key", 199, {0x35, 0x01, 0x80, 0x00}, 0, {{BP_TOUCHINPUTVALUECHANGE, "g:1"}}, false},
	    {"wheel released", 200, {0x35, 0x00}, 0, {{BP_TOUCHINPUTEND, ""}}},
	    {"the QZ648's channel", 198, {0x35, 0x01}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ649, {}, reports);
}

// ---------------------------------------------------------------------------
// Thumbstick

TEST(InputCodecQZ650, AxesAndButton) {
	// One full deflection is 16384 on the wire. The trigger 0.01 gives 163.84, which is cut to
	// 163, or 0x00A3.
	const SetRow sets[] = {
	    {"axis trigger 0.01", 201, BP_SETCHANGETRIGGER, {dbl(0.01)}, 0, {{0x1A, 0x00, 0xA3}}},
	    {"axis data interval", 201, BP_SETDATAINTERVAL, {u32(100)}, 0, {{0xFC, 0x00, 0x64}}},
	    {"the button takes no setting", 202, BP_SETDATAINTERVAL, {u32(100)}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ650, {}, sets);
	// The axis is a signed 16-bit value over 16384: 0xC000 is -16384 and gives -1, 0x2000 is 8192
	// and gives 0.5. One step is about 0.00006 and rounds up to 0.0001. The button sits in bit 2
	// here, not in bit 0 as on QZ651.
	const DecodeRow reports[] = {
	    {"full left", 201, {0x1B, 0xC0, 0x00}, 0, {{BP_VOLTAGERATIOCHANGE, "g:-1"}}},
	    {"half right", 201, {0x1B, 0x20, 0x00}, 0, {{BP_VOLTAGERATIOCHANGE, "g:0.5"}}},
	    {"rounded to 4 decimals", 201, {0x1B, 0x00, 0x01}, 0, {{BP_VOLTAGERATIOCHANGE, g(0.0001)}}},
	    {"pressed", 202, {0x08, 0x04}, 0, {{BP_STATECHANGE, "d:1"}}},
	    {"released", 202, {0x08, 0x00}, 0, {{BP_STATECHANGE, "d:0"}}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ650, {}, reports);
}

// ---------------------------------------------------------------------------
// Faults: triggers that do not fit their field, and echo counts that the
// packet does not hold.

TEST(InputCodecFaults, TriggersThatDoNotFitAreRefused) {
	// Cut to one byte, 300 would become 44 and 256 would become 0, both plausible triggers that
	// the caller did not ask for.
	const SetRow ir[] = {
	    {"infrared trigger 300 mm", 193, BP_SETCHANGETRIGGER, {u32(300)}, EKORVANE_INVALIDARG, {}},
	    {"infrared trigger 256 mm", 193, BP_SETCHANGETRIGGER, {u32(256)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ645, {}, ir);
	// 65536 is one more than two bytes hold and would otherwise go out as 0.
	const SetRow sonar[] = {
	    {"sonar trigger 65536 mm", 194, BP_SETCHANGETRIGGER, {u32(65536)}, EKORVANE_INVALIDARG, {}},
	    {"sonar data interval 65536 ms", 194, BP_SETDATAINTERVAL, {u32(65536)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ646, {}, sonar);
	// 2.0 times 32768 is 65536, just past the field. By the key scale of 65 at 0 and 33 at 0.5, a
	// sensitivity of -4 would come to 321, whose low byte 0x41 is the valid setting for 0.
	const SetRow pads[] = {
	    {"wheel trigger 2.0", 200, BP_SETCHANGETRIGGER, {dbl(2.0)}, EKORVANE_INVALIDARG, {}},
	    {"negative wheel trigger", 200, BP_SETCHANGETRIGGER, {dbl(-0.1)}, EKORVANE_INVALIDARG, {}},
	    {"key sensitivity NaN", 199, BP_SETSENSITIVITY, {dbl(NAN)}, EKORVANE_INVALIDARG, {}},
	    {"key sensitivity -4", 199, BP_SETSENSITIVITY, {dbl(-4.0)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ649, {}, pads);
	// The low byte of 257 is 1, so a truncated request would select another mode without any
	// error.
	const SetRow encoder[] = {
	    {"IO mode 257", 195, BP_SETIOMODE, {i32(257)}, EKORVANE_INVALIDARG, {}},
	};
	korvane_test::expectSetsOn(tarnCodec_QZ647, {}, encoder);
}

TEST(InputCodecFaults, EchoCountsBeyondThePacketAreRefused) {
	// Each count asks for 4 bytes per echo that the packet does not hold.
	Bytes full48 = {0x98, 11};
	full48.resize(1 + 1 + 44, 0x00); // 11 echoes fit exactly...
	// A count of 255 needs 1020 bytes of echoes, and only 4 follow.
	Bytes one255 = {0x98, 255, 0x00, 0x10, 0x00, 0x20};
	Bytes nine = {0x98, 9};
	nine.resize(2 + 32, 0x01); // 8 echoes' worth for a count of 9
	const DecodeRow rows[] = {
	    {"255 echoes in 4 bytes", 194, one255, EKORVANE_INVALIDPACKET, {}},
	    {"9 echoes in 32 bytes", 194, nine, EKORVANE_INVALIDPACKET, {}},
	    {"1 echo without its amplitude", 194, {0x98, 0x01, 0x00, 0x10}, EKORVANE_INVALIDPACKET, {}},
	    {"no count", 194, {0x98}, EKORVANE_INVALIDPACKET, {}},
	};
	korvane_test::expectDecodesOn(tarnCodec_QZ646, {}, rows);
	// ...and are accepted.
	HubPortCodecChannel ch = {};
	// This call goes to the codec directly instead of through a table, with nothing but the
	// channel filled in.
	ch.channelUid = 194;
	HubPortEvents out = {};
	EXPECT_EQ(tarnCodec_QZ646.decode(&ch, full48.data(), full48.size(), &out), 0);
	// The echo lists and the change for the first distance. That distance is 0 here and still
	// counts as a reading.
	EXPECT_EQ(out.count, 2u);
	hubPortEventsClear(&out);
}

} // namespace
