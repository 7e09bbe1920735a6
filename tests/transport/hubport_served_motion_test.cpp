// One hub-port model of each of the motor, input, motion, display, LED,
// servo and stepper families served to a client in another process:
// device_server_tool runs a simulated smart hub with the model on a port
// and serves it; a client in this process opens the model's channel over
// the network by the hub's serial number, port and channel index. Packets
// the server's port pushes (script `packet` lines) reach the client as the
// class's events, and the client's setters reach the port as the model's
// bus bytes (script `sent` lines).
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/korvane.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/scripted_server.h"
#include "support/served_pair.h"
#include "transport/hubport_motion_probes.h"

namespace {

using namespace hubport_motion;
using korvane_test::eventually;
using korvane_test::ScriptedServer;

constexpr int kHub = 6420;
constexpr int kPort = 3;

// A device packet with its header for a slot of the device (the short
// form for slot 0, the long form with the slot for the others), in hex.
std::string framedHex(int slot, const Bytes &packet) {
	Bytes out;
	if (slot == 0) {
		out.push_back(static_cast<uint8_t>(packet.size()));
	} else {
		out.push_back(static_cast<uint8_t>(0x40 | (packet.size() + 1)));
		out.push_back(static_cast<uint8_t>(slot));
	}
	out.insert(out.end(), packet.begin(), packet.end());
	std::string hex;
	char buf[3];
	for (uint8_t b : out) {
		snprintf(buf, sizeof buf, "%02x", b);
		hex += buf;
	}
	return hex;
}

// The packets of a `sent` answer ("ok" and the packets in hex).
std::vector<std::string> sentPackets(const std::string &answer) {
	std::istringstream in(answer);
	std::vector<std::string> out;
	std::string word;
	in >> word; // "ok"
	while (in >> word)
		out.push_back(word);
	return out;
}

bool endsWith(const std::vector<std::string> &list, const std::vector<std::string> &tail) {
	return list.size() >= tail.size() &&
	       std::equal(tail.begin(), tail.end(), list.end() - static_cast<long>(tail.size()));
}

struct ServedRow {
	const char *name; // also the test's name
	uint32_t rowUid;
	const Probe *probe;
	int index;
	int slot;
	std::vector<Report> reports;
	std::vector<Setter> setters;
};

const std::vector<uint8_t> kAllOn400(400, 1);

const ServedRow kRows[] = {
    {"MotorQZ643", 95, &kDCMotor, 0, 0,
        {{"duty 0.5, full braking", {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x03, 0xAC},
             {"braking 1", "velocity 0.5"}},
            {"braking unchanged", {0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xAC}, {"velocity 0"}}},
        {{"target velocity 0.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetVelocity(ch, 0.5)),
             {{0x64, 0x00, 0x0F, 0xFF, 0xFF}}},
            {"current limit 2 A as a single", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setCurrentLimit(ch, 2.0)),
                {{0x62, 0x00, 0x00, 0x00, 0x40}}}}},
    {"EncoderQZ647", 99, &kEncoder, 0, 0,
        {{"5 counts in 1 ms", {0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x3E, 0x80, 0x00}, {"position 5 1 0"}}},
        {{"disabled", SET(KorvaneEncoderHandle, KorvaneEncoder_setEnabled(ch, 0)), {{0x33, 0x00}}},
            {"change trigger", SET(KorvaneEncoderHandle, KorvaneEncoder_setPositionChangeTrigger(ch, 10)),
                {{0x30, 0x00, 0x00, 0x00, 0x0A}}}}},
    {"SpatialQZ662", 110, &kSpatial, 0, 3,
        {{"a sample",
             {0xC4, 0x08, 0x00, 0xF8, 0x00, 0x00, 0x00, 0x10, 0x00, 0xF0, 0x00, 0x00, 0x00, 0xCD, 0xCC, 0xCC, 0x3D,
                 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4},
             {"spatial 1 -1 0 0.1 12.5 0 0.5 -0.5 0 500"}},
            {"saturated", {0xC6}, {"error 4105 Saturation Detected."}}},
        {{"zero the gyroscope", SET(KorvaneSpatialHandle, KorvaneSpatial_zeroGyro(ch)), {{0x33}}},
            {"correction parameters in two packets",
                SET(KorvaneSpatialHandle,
                    KorvaneSpatial_setMagnetometerCorrectionParameters(ch, 0.5, 1, 2, 3, 1, 1, 1, 1, 0, 0, 0, 1, 0)),
                {{0x4E, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40,
                     0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F},
                    {0x4E, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00}}}}},
    // The display reports nothing; its text is clipped at the right edge
    // and its bitmaps packed by columns, 384 pixels a packet.
    {"DisplayQZ658", 105, &kLCD, 0, 0, {},
        {{"text clipped to 21 cells",
             SET(KorvaneLCDHandle, KorvaneLCD_writeText(ch, FONT_6x10, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")),
             {{0x25, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x15, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U'}}},
            {"a 20 x 20 bitmap", SET(KorvaneLCDHandle, KorvaneLCD_writeBitmap(ch, 0, 0, 20, 20, kAllOn400.data())),
                {{0x26, 0x00, 0x00, 0x14, 0x14},
                    [] {
	                    Bytes b = {0x27};
	                    b.insert(b.end(), 48, 0xFF);
	                    return b;
                    }(),
                    {0x27, 0xFF, 0xFF}}},
            {"backlight 0.25", SET(KorvaneLCDHandle, KorvaneLCD_setBacklight(ch, 0.25)), {{0x20, 0x40}}}}},
    {"LEDDriverQZ659", 106, &kDigitalOutput, 5, 5, {},
        {{"duty 0.5", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setDutyCycle(ch, 0.5)),
             {{0x0A, 0x40, 0x00}}},
            {"current limit 0.02 A", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setLEDCurrentLimit(ch, 0.02)),
                {{0x0B, 0x00, 0x00, 0x05, 0x1E}}}}},
    {"ServoControllerQZ668", 112, &kRCServo, 3, 3,
        {{"target reached at 1500 us", {0x70, 0x5D, 0xC0}, {"reached 90"}},
            {"bad power", {0x74},
                {"error 4104 Servo motors are drawing too much power or the power supply is not providing enough "
                 "voltage or current"}}},
        {{"target 90 as 1500000 ns", SET(KorvaneRCServoHandle, KorvaneRCServo_setTargetPosition(ch, 90)),
             {{0x58, 0x00, 0x16, 0xE3, 0x60}}},
            {"engaged", SET(KorvaneRCServoHandle, KorvaneRCServo_setEngaged(ch, 1)), {{0x71, 0xFF}}}}},
    {"StepperQZ674", 122, &kStepper, 0, 0,
        {{"state", {0x7B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x80, 0x01},
             {"position 256", "velocity -0.5"}},
            {"failsafe", {0x5D}, {"error 4108 Failsafe procedure initiated."}}},
        {{"target -1", SET(KorvaneStepperHandle, KorvaneStepper_setTargetPosition(ch, -1)),
             {{0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
            {"current limit 1.25 A", SET(KorvaneStepperHandle, KorvaneStepper_setCurrentLimit(ch, 1.25)),
                {{0x7F, 0x01, 0x40}}}}},
};

// A row is shown by its name (in test names and failures).
void PrintTo(const ServedRow &row, std::ostream *os) { *os << row.name; }

class HubPortServedMotion : public ::testing::TestWithParam<ServedRow> {};

bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

TEST_P(HubPortServedMotion, ReportsAndSettersCrossTheNetwork) {
	const ServedRow &row = GetParam();
	Korvane22Initialize();
	const int netPort = korvane_test::freePort();
	const std::string at = "serial=" + std::to_string(kHub) + " port=" + std::to_string(kPort);
	ScriptedServer server(
	    netPort, "hub serial=" + std::to_string(kHub) + "\nport " + at + " row=" + std::to_string(row.rowUid) + "\n");
	ASSERT_EQ(server.line(), "ready");
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", netPort, "pw", 0), 0);

	Events events;
	KorvaneHandle ch = row.probe->create(&events);
	ASSERT_NE(ch, nullptr);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kHub), EKORVANE_OK);
	ASSERT_EQ(Korvane_setHubPort(ch, kPort), EKORVANE_OK);
	ASSERT_EQ(Korvane_setChannel(ch, row.index), EKORVANE_OK);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), EKORVANE_OK);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), EKORVANE_OK);
	ASSERT_TRUE(isAttached(ch));

	// A class raises the values it knows once attached, which may reach
	// the client after the first report was pushed; that report's events
	// come after them, and every later report's events exactly after the
	// one before.
	size_t before = 0;
	bool first = true;
	for (const Report &r : row.reports) {
		SCOPED_TRACE(r.name);
		ASSERT_EQ(server.run("packet " + at + " bytes=" + framedHex(row.slot, r.packet)), "ok");
		EXPECT_TRUE(eventually(
		    [&] {
			    const auto got = events.since(first ? 0 : before);
			    return first ? endsWith(got, r.events) : got.size() >= r.events.size();
		    },
		    std::chrono::seconds(20)))
		    << ::testing::PrintToString(events.since(0));
		if (!first) {
			EXPECT_EQ(events.since(before), r.events);
		}
		first = false;
		before = events.size();
	}

	for (const Setter &s : row.setters) {
		SCOPED_TRACE(s.name);
		ASSERT_EQ(s.set(ch), s.result);
		std::vector<std::string> want;
		for (const Bytes &p : s.packets)
			want.push_back(framedHex(row.slot, p));
		// The setter answers once the port answered its packets: they are
		// the last the port received.
		std::vector<std::string> sent;
		EXPECT_TRUE(eventually(
		    [&] {
			    sent = sentPackets(server.run("sent " + at));
			    return endsWith(sent, want);
		    },
		    std::chrono::seconds(20)))
		    << ::testing::PrintToString(sent);
	}

	EXPECT_EQ(Korvane_close(ch), EKORVANE_OK);
	row.probe->destroy(ch);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

INSTANTIATE_TEST_SUITE_P(OneModelOfEachFamily, HubPortServedMotion, ::testing::ValuesIn(kRows),
    [](const ::testing::TestParamInfo<ServedRow> &info) { return std::string(info.param.name); });

} // namespace
