// The codecs of a bare hub port in its four port modes, through the
// byte-table harness: the packets the hub sends for the port to bridge
// packets, and the channel's requests to the port's bus bytes.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <string>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/log_capture.h"

// Runs four hub port codecs on table rows in both directions and compares the results with exact
// expected values. A decode row pairs a channel UID and raw device bytes with a return code and
// the bridge packets that should come out; an encode row pairs a channel UID, an index and a
// request with a return code and the bus packets. A refused row expects an empty list beside its
// error code. The last test calls the codecs directly, because its refusals share one return code
// and just the log tells them apart.
extern const HubPortCodec tarnCodec_DIGITALINPUT_PORT;
extern const HubPortCodec tarnCodec_DIGITALOUTPUT_PORT;
extern const HubPortCodec tarnCodec_VOLTAGEINPUT_PORT;
extern const HubPortCodec tarnCodec_VOLTAGERATIOINPUT_PORT;

namespace {

using korvane_test::DecodeRow;
using korvane_test::EncodeRow;

// One channel UID per port mode. The "another channel" rows send a neighbour's UID with bytes or a
// request that the codec would otherwise accept, so the UID alone causes the refusal.
constexpr uint32_t kDigitalInput = 154;
constexpr uint32_t kDigitalOutput = 155;
constexpr uint32_t kVoltageInput = 156;
constexpr uint32_t kVoltageRatioInput = 157;

// The expected arguments of an error event in text form: a type letter, a colon and the value,
// with a space between arguments. The code is an integer (d) and the message a string (s).
const std::string kSaturation = "d:" + std::to_string(EEKORVANE_SATURATION) + " s:Saturation Detected.";

TEST(DigitalInputPort, DeviceBytesToBridgePackets) {
	// The state sits in the type byte itself, with no payload, and the lower number means on. The
	// 0x11 row is a well-formed voltage reading and must still be refused in this mode.
	const DecodeRow rows[] = {
	    {"on", kDigitalInput, {0x08}, 0, {{BP_STATECHANGE, "d:1"}}},
	    {"off", kDigitalInput, {0x09}, 0, {{BP_STATECHANGE, "d:0"}}},
	    {"a voltage reading is another mode's", kDigitalInput, {0x11, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
	    {"another channel", kDigitalOutput, {0x08}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodes(tarnCodec_DIGITALINPUT_PORT, rows);
}

TEST(DigitalInputPort, TakesNoRequests) {
	// Both requests use the port's own UID and ordinary values, so the refusal comes from the
	// request type.
	const EncodeRow rows[] = {
	    {"state", kDigitalInput, 0, KORVANE_TEST_REQUEST(BP_SETSTATE, "%d", 1), EKORVANE_UNEXPECTED, {}},
	    {"data interval", kDigitalInput, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 250u), EKORVANE_UNEXPECTED,
	        {}},
	};
	korvane_test::expectEncodes(tarnCodec_DIGITALINPUT_PORT, rows);
}

TEST(DigitalOutputPort, RequestsToBusBytes) {
	// The first byte of a packet counts the bytes after it; then come the type 0x0A and a 16-bit
	// duty cycle, high byte first. 1.0 becomes 32768, 0x8000, so the field is unsigned. State 7 is
	// treated as on instead of being scaled, since 7 x 32768 would not fit in 16 bits.
	const EncodeRow rows[] = {
	    // State on and a full duty cycle are the same packet, and so are
	    // state off and duty cycle 0.
	    {"state on", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETSTATE, "%d", 1), 0, {{0x03, 0x0A, 0x80, 0x00}}},
	    {"state 7 is on", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETSTATE, "%d", 7), 0, {{0x03, 0x0A, 0x80, 0x00}}},
	    {"state off", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETSTATE, "%d", 0), 0, {{0x03, 0x0A, 0x00, 0x00}}},
	    {"duty cycle 1", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETDUTYCYCLE, "%g", 1.0), 0,
	        {{0x03, 0x0A, 0x80, 0x00}}},
	    {"duty cycle 0", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETDUTYCYCLE, "%g", 0.0), 0,
	        {{0x03, 0x0A, 0x00, 0x00}}},
	    // 0.3 x 32768 = 9830.4, truncated.
	    {"duty cycle 0.3", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETDUTYCYCLE, "%g", 0.3), 0,
	        {{0x03, 0x0A, 0x26, 0x66}}},
	    {"data interval", kDigitalOutput, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 250u), EKORVANE_UNEXPECTED,
	        {}},
	    {"another channel", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETSTATE, "%d", 1), EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectEncodes(tarnCodec_DIGITALOUTPUT_PORT, rows);
}

TEST(DigitalOutputPort, SendsNothingBack) {
	// 0x08 is a good packet on the digital input, and it is refused here even with the output's
	// own UID.
	const DecodeRow rows[] = {
	    {"any packet", kDigitalOutput, {0x08}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodes(tarnCodec_DIGITALOUTPUT_PORT, rows);
}

TEST(VoltageInputPort, DeviceBytesToBridgePackets) {
	// A reading is value x 5 / 32768, high byte first: 0x4000 is 16384 and gives 2.5 V. The
	// one-step row expects 0.00015 printed with 17 significant digits, so a codec that skipped the
	// rounding would fail it. Saturation has its own type without payload and becomes an error
	// event, not a voltage.
	const DecodeRow rows[] = {
	    {"full scale", kVoltageInput, {0x11, 0x80, 0x00}, 0, {{BP_VOLTAGECHANGE, "g:5"}}},
	    {"half scale", kVoltageInput, {0x11, 0x40, 0x00}, 0, {{BP_VOLTAGECHANGE, "g:2.5"}}},
	    // 5 / 32768 = 0.000152..., to 5 decimals.
	    {"one step", kVoltageInput, {0x11, 0x00, 0x01}, 0, {{BP_VOLTAGECHANGE, "g:0.00014999999999999999"}}},
	    {"saturation", kVoltageInput, {0x12}, 0, {{BP_ERROREVENT, kSaturation}}},
	    {"a ratio reading is another mode's", kVoltageInput, {0x1B, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
	    {"another channel", kVoltageRatioInput, {0x11, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodes(tarnCodec_VOLTAGEINPUT_PORT, rows);
}

TEST(VoltageInputPort, RequestsToBusBytes) {
	// Three outcomes must stay distinct: 0 with a packet, 0 with no packet for a setting that is
	// accepted but not sent, and an error. A known request with a bad value gives
	// EKORVANE_INVALIDARG, while a request the mode does not have gives EKORVANE_UNEXPECTED.
	const EncodeRow rows[] = {
	    // 0.5 / 5 x 32768 = 3276.8, truncated to 0x0CCC.
	    {"trigger 0.5 V", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETCHANGETRIGGER, "%g", 0.5), 0,
	        {{0x03, 0x10, 0x0C, 0xCC}}},
	    {"trigger 0", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETCHANGETRIGGER, "%g", 0.0), 0,
	        {{0x03, 0x10, 0x00, 0x00}}},
	    {"data interval 250 ms", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 250u), 0,
	        {{0x03, 0xFC, 0x00, 0xFA}}},
	    {"data interval 65535 ms", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 65535u), 0,
	        {{0x03, 0xFC, 0xFF, 0xFF}}},
	    // The sensor settings stay with the channel class: nothing is sent.
	    {"sensor type voltage", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETSENSORTYPE, "%d", SENSOR_TYPE_VOLTAGE), 0,
	        {}},
	    {"a sensor type the port does not take", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETSENSORTYPE, "%d", 0x7FFF),
	        EKORVANE_INVALIDARG, {}},
	    {"sensor value trigger", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETSENSORVALUECHANGETRIGGER, "%g", 1.0), 0,
	        {}},
	    {"state", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETSTATE, "%d", 1), EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectEncodes(tarnCodec_VOLTAGEINPUT_PORT, rows);
}

TEST(VoltageRatioInputPort, DeviceBytesToBridgePackets) {
	// The ratio is value / 32768, unsigned: 0xFFFF is 65535 and gives 1.99997 after rounding to 5
	// decimals, where a signed reading would land just below zero.
	const DecodeRow rows[] = {
	    {"just under 1", kVoltageRatioInput, {0x1B, 0x7F, 0xFF}, 0, {{BP_VOLTAGERATIOCHANGE, "g:0.99997000000000003"}}},
	    {"just under 2", kVoltageRatioInput, {0x1B, 0xFF, 0xFF}, 0, {{BP_VOLTAGERATIOCHANGE, "g:1.99997"}}},
	    {"zero", kVoltageRatioInput, {0x1B, 0x00, 0x00}, 0, {{BP_VOLTAGERATIOCHANGE, "g:0"}}},
	    {"saturation", kVoltageRatioInput, {0x1C}, 0, {{BP_ERROREVENT, kSaturation}}},
	    {"a voltage reading is another mode's", kVoltageRatioInput, {0x11, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodes(tarnCodec_VOLTAGERATIOINPUT_PORT, rows);
}

TEST(VoltageRatioInputPort, RequestsToBusBytes) {
	// Triggers scale by 32768 without the voltage mode's division by 5: 0.25 becomes 8192, 0x2000.
	// The trigger type differs from that mode, but the data interval type 0xFC is the same.
	const EncodeRow rows[] = {
	    {"trigger 1.0", kVoltageRatioInput, 0, KORVANE_TEST_REQUEST(BP_SETCHANGETRIGGER, "%g", 1.0), 0,
	        {{0x03, 0x1A, 0x80, 0x00}}},
	    {"trigger 0.25", kVoltageRatioInput, 0, KORVANE_TEST_REQUEST(BP_SETCHANGETRIGGER, "%g", 0.25), 0,
	        {{0x03, 0x1A, 0x20, 0x00}}},
	    {"data interval", kVoltageRatioInput, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 100u), 0,
	        {{0x03, 0xFC, 0x00, 0x64}}},
	    {"sensor type voltage ratio", kVoltageRatioInput, 0,
	        KORVANE_TEST_REQUEST(BP_SETSENSORTYPE, "%d", SENSOR_TYPE_VOLTAGERATIO), 0, {}},
	    {"a voltage sensor type", kVoltageRatioInput, 0, KORVANE_TEST_REQUEST(BP_SETSENSORTYPE, "%d", 0x7FFF),
	        EKORVANE_INVALIDARG, {}},
	    {"sensor value trigger", kVoltageRatioInput, 0, KORVANE_TEST_REQUEST(BP_SETSENSORVALUECHANGETRIGGER, "%g", 0.5),
	        0, {}},
	    {"another channel", kVoltageInput, 0, KORVANE_TEST_REQUEST(BP_SETCHANGETRIGGER, "%g", 0.5), EKORVANE_UNEXPECTED,
	        {}},
	};
	korvane_test::expectEncodes(tarnCodec_VOLTAGERATIOINPUT_PORT, rows);
}

// Each refusal names its reason in the log.
TEST(PortModeRefusals, LogTheirReason) {
	struct Case {
		const char *name;
		const HubPortCodec *codec;
		uint32_t channelUid;
		bool encode;
		// The message that has to be logged exactly once. The digital input UID case also carries
		// a request the voltage input refuses, so its text shows that the UID mismatch is what
		// gets reported.
		const char *log;
	} const cases[] = {
	    {"a request to the digital input", &tarnCodec_DIGITALINPUT_PORT, kDigitalInput, true,
	        "Unexpected command recieved."},
	    {"a packet from the digital output", &tarnCodec_DIGITALOUTPUT_PORT, kDigitalOutput, false,
	        "Unexpected packet recieved."},
	    {"a request of another channel", &tarnCodec_VOLTAGEINPUT_PORT, kDigitalInput, true, "Invalid Channel UID"},
	    {"a packet of another channel", &tarnCodec_VOLTAGERATIOINPUT_PORT, kVoltageInput, false, "Invalid Channel UID"},
	    {"a request the voltage input does not take", &tarnCodec_VOLTAGEINPUT_PORT, kVoltageInput, true,
	        "Unexpected packet type"},
	    {"a packet type the voltage input does not send", &tarnCodec_VOLTAGEINPUT_PORT, kVoltageInput, false,
	        "Unexpected packet type"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new capture for each case, created before the codec runs, keeps messages of earlier
		// cases out of the count.
		korvane_test::LogCapture log;
		const HubPortCodecChannel ch = korvane_test::codecChannel(c.channelUid);
		if (c.encode) {
			BridgePacket *bp = nullptr;
			ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATE, "%d", 1), 0);
			HubPortPackets out = {};
			EXPECT_EQ(c.codec->encode(&ch, bp, &out), EKORVANE_UNEXPECTED);
			// The packet stays with the caller even when encode fails, so it is freed here.
			destroyBridgePacket(&bp);
		} else {
			const uint8_t data[] = {0x08};
			HubPortEvents out = {};
			EXPECT_EQ(c.codec->decode(&ch, data, sizeof data, &out), EKORVANE_UNEXPECTED);
			EXPECT_EQ(out.count, 0u);
		}
		EXPECT_EQ(log.count(c.log), 1);
	}
}

} // namespace
