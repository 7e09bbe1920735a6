// The hub-port motor, distance, encoder, human-input, motion, display, LED,
// relay, servo and stepper models end to end on a simulated smart hub
// (tests/support/hub_simulator.h): each model plugged on a port, each of its
// channel classes opened through the C API by the hub's serial number, port
// and channel index, reports pushed by the port arriving as the class's
// events (in order, with their values), and setters reaching the port as
// the model's bus bytes in the channel's slot framing. The bytes are the
// ones the codecs' byte tables assert; here they go through the hub driver,
// the hub-port bus, the hub-port device driver, the codec and the class.
#include <stdio.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "transport/hubport_fixture.h"
#include "transport/hubport_motion_probes.h"

using namespace hubport_e2e;
using namespace hubport_motion;

namespace {

// One channel of a model together with its expected traffic. The channel is opened by class index,
// while its bytes travel by slot, and the two often differ: QZ642's voltage ratio is index 0 of
// its class but sits in slot 2, and QZ650's button is index 0 in slot 2. A wrong slot here frames
// the pushed reports, and the expected packets, for another channel.
struct ChannelRow {
	const char *name;
	// Not owned. The probe creates the class's handle, hooks its events up to an Events log and
	// destroys the handle again.
	const Probe *probe;
	int index; // the class's channel index on the device
	int slot;  // the channel's slot on the device
	// Played in order on one open channel, so a row's expected events depend on the rows before
	// it: a braking strength or position that repeats the previous report's raises no event of its
	// own. A row with an empty event list is a report that must raise nothing.
	std::vector<Report> reports;
	// Run in order after all the reports, on the same channel. Some rows rely on state left by
	// earlier ones, such as a font size set before its glyph or pulse width limits set before a
	// velocity, so reordering them can change the expected bytes.
	std::vector<Setter> setters;
	// The events the class raises once attached, for the values it knows
	// already; they come before any report's.
	std::vector<std::string> initial = {};
};

// One device to plug, with the channels to try on it. Two rows may describe the same model with
// different firmware ranges, because the range can change both the channels offered and the
// encoding of a setting.
struct ModelRow {
	const char *name;
	// Identifies the device row the simulated hub plugs. It is distinct for each firmware range:
	// QZ642 is 93 for one range and 94 for the other.
	uint32_t rowUid;
	int version; // -1: the lowest of the row's range
	// Opened one at a time in this order, each closed before the next is opened, while the device
	// stays plugged.
	std::vector<ChannelRow> channels;
};

// The generic saturation text, shared by the voltage ratio, temperature, current, distance,
// gyroscope, magnetometer and spatial channels. The accelerometer words its own differently, and a
// spatial sample with a saturated axis names the sensor instead, so those rows spell their text
// out.
const std::string kSaturation = "error 4105 Saturation Detected.";

// Drives the tables below. runModels plugs a device and hands each of its channels to runChannel,
// which plays the reports and then the setters. The simulated hub, hub_, comes from the base
// fixture.
class HubPortMotionE2E : public HubPortE2E {
  protected:
	// The tests share this one port, so a device has to be taken off it before the next is
	// plugged.
	static constexpr int kPort = 2;

	// Whether the packets `want` were sent to the port back to back among
	// `sent`.
	static bool containsRun(const std::vector<Bytes> &sent, const std::vector<Bytes> &want) {
		// std::search yields end() when the run is not found. An empty `want` would match at
		// begin(), which equals end() when nothing was sent; runChannel never gets here with one,
		// since it checks the "nothing sent" case by equality.
		return std::search(sent.begin(), sent.end(), want.begin(), want.end()) != sent.end();
	}

	// Opens the channel, checks its initial events, plays the reports, tries the setters, then
	// closes it. A failed ASSERT returns from this function alone, so runModels still goes on to
	// the next channel, while the EXPECT checks let the remaining rows run.
	void runChannel(const ChannelRow &c) {
		SCOPED_TRACE(c.name);
		// The channel's callbacks write into this log through the pointer given to create, so it
		// has to outlive the handle. It does: destroy runs before the function returns.
		Events events;
		KorvaneHandle ch = c.probe->create(&events);
		ASSERT_NE(ch, nullptr);
		// The index has to be chosen before the open, because a device can have several channels
		// of one class: QZ659's LED 5 and LED 31 differ only in this number.
		ASSERT_EQ(Korvane_setChannel(ch, c.index), EKORVANE_OK);
		ASSERT_TRUE(openOnPort(ch, kPort, false));
		// Events arrive asynchronously, so the check is in two steps. The wait ends once enough
		// events have come, then the comparison of the whole log catches a wrong value, a wrong
		// order or an extra event. With no initial events expected the wait ends at once.
		EXPECT_TRUE(eventually([&] { return events.size() >= c.initial.size(); }));
		EXPECT_EQ(events.since(0), c.initial);
		for (const Report &r : c.reports) {
			SCOPED_TRACE(r.name);
			// Marks where this report's events begin, so that those of earlier rows stay out of
			// the comparison.
			const size_t before = events.size();
			// The slot in the frame routes the report to the channel. The packet's id alone could
			// not: on QZ644 id 0x3A is the temperature trigger in slot 1 and the stall velocity in
			// slot 2.
			hub_->pushPacket(kPort, framed(c.slot, r.packet));
			EXPECT_TRUE(eventually([&] { return events.size() >= before + r.events.size(); }))
			    << ::testing::PrintToString(events.since(before));
			// Compares the full list, order included: a DC motor report that changes the braking
			// has to raise the braking event before the velocity event. For a refused report the
			// list is empty, and a good report placed after it shows that the channel still works.
			EXPECT_EQ(events.since(before), r.events);
		}
		for (const Setter &s : c.setters) {
			SCOPED_TRACE(s.name);
			// Counted anew for each setter, which leaves out the packets of the open and of the
			// earlier setters.
			const size_t before = hub_->sentToPort(kPort).size();
			EXPECT_EQ(s.set(ch), s.result);
			// Read as soon as the setter has returned, with no waiting: a setter is expected to
			// have its packets at the port by the time it answers.
			const auto sent = sentSince(kPort, before);
			// Two kinds of row must put nothing on the wire: a setter the class refuses, such as a
			// distance trigger of 300 mm in a one-byte field, and one that succeeds on the host
			// alone, such as a user font's size. Here the comparison is exact, so one stray packet
			// fails it.
			if (s.result != EKORVANE_OK || s.packets.empty()) {
				EXPECT_EQ(sent, std::vector<Bytes>{});
				continue;
			}
			// The tables hold bare packets. Each is framed for the channel's slot by itself, so a
			// setting that takes two packets, such as the correction parameters, is expected as
			// two frames.
			std::vector<Bytes> want;
			for (const Bytes &p : s.packets)
				want.push_back(framed(c.slot, p));
			// A model may send packets of its own after its open (the class's
			// settings); the setter's packets are among them, back to back.
			EXPECT_TRUE(containsRun(sent, want)) << ::testing::PrintToString(sent);
		}
		// The close is checked while the device is still plugged, and comes before destroy frees
		// the handle.
		EXPECT_EQ(Korvane_close(ch), EKORVANE_OK);
		c.probe->destroy(ch);
	}

	// Runs the models one after the other on the same port. The nested traces put the model,
	// channel and row names into a failure message, which matters because many rows expect the
	// same bytes.
	void runModels(const std::vector<ModelRow> &models) {
		for (const ModelRow &m : models) {
			SCOPED_TRACE(m.name);
			// The version picks the firmware the device reports. With -1 the lowest of the row's
			// range is used; 250 and 215 in the tables place a device inside a 200..300 range
			// instead.
			hub_->plugDevice(kPort, m.rowUid, m.version);
			for (const ChannelRow &c : m.channels)
				runChannel(c);
			// Every channel of the model is closed by now. Emptying the port lets the next model
			// be plugged on it.
			hub_->emptyPort(kPort);
		}
	}
};

// Joins two byte strings. The first is taken by value, so the caller's copy is unchanged and a
// constant such as kRate can be passed.
Bytes concat(Bytes a, const Bytes &b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// ---------------------------------------------------------------------------
// DC and brushless DC motor controllers

// The channels that QZ642 has in both firmware ranges: encoder, voltage
// ratio, temperature and current (slots 1 to 4).
std::vector<ChannelRow> qz642Sensors() {
	// Encoder times are in 1/48000 ms: 0xBB80 is 48000 ticks, or 1 ms. One tick is 0.0000208 ms,
	// expected as 2e-05, in line with a cut at six decimals. Four more bytes follow the index flag
	// when it is 1. Ratio and temperature are 16.16 fixed point: 0x198000 / 65536 = 25.5. Current
	// is in counts around 2048, at about 0.0179 A each: 0x0900 is 2304, so 256 counts above zero
	// give 4.5845 A, and a 1 A trigger is 55.8 counts, cut to 0x37.
	return {
	    {"encoder", &kEncoder, 0, 1,
	        {{"48000 ticks are 1 ms", {0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xBB, 0x80, 0x00}, {"position 5 1 0"}},
	            {"one tick, index triggered",
	                {0x31, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00},
	                {"position -2 2e-05 1"}}},
	        {// The class offers the enabled state only on the encoder boards.
	            {"enabled is not offered", SET(KorvaneEncoderHandle, KorvaneEncoder_setEnabled(ch, 1)), {},
	                EKORVANE_UNSUPPORTED},
	            {"IO mode line driver 10k",
	                SET(KorvaneEncoderHandle, KorvaneEncoder_setIOMode(ch, ENCODER_IO_MODE_LINE_DRIVER_10K)),
	                {{0x32, 0x03}}},
	            {"change trigger", SET(KorvaneEncoderHandle, KorvaneEncoder_setPositionChangeTrigger(ch, 10)),
	                {{0x30, 0x00, 0x00, 0x00, 0x0A}}}}},
	    {"voltage ratio", &kVoltageRatio, 0, 2,
	        {{"0.5", {0x1B, 0x00, 0x00, 0x80, 0x00}, {"ratio 0.5"}}, {"saturated", {0x1C}, {kSaturation}}},
	        {{"trigger 0.5",
	            SET(KorvaneVoltageRatioInputHandle, KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(ch, 0.5)),
	            {{0x1A, 0x00, 0x00, 0x80, 0x00}}}}},
	    {"temperature", &kTemperature, 0, 3,
	        {{"25.5 C", {0x3B, 0x00, 0x19, 0x80, 0x00}, {"temperature 25.5"}}, {"saturated", {0x3C}, {kSaturation}}},
	        {{"trigger 0.5 C",
	            SET(KorvaneTemperatureSensorHandle, KorvaneTemperatureSensor_setTemperatureChangeTrigger(ch, 0.5)),
	            {{0x3A, 0x00, 0x80}}}}},
	    {"current", &kCurrent, 0, 4,
	        {{"4.5845 A", {0x54, 0x09, 0x00}, {"current 4.5845"}},
	            {"-36.6756 A", {0x54, 0x00, 0x00}, {"current -36.6756"}}, {"saturated", {0x55}, {kSaturation}}},
	        {{"trigger 1 A", SET(KorvaneCurrentInputHandle, KorvaneCurrentInput_setCurrentChangeTrigger(ch, 1.0)),
	            {{0x53, 0x00, 0x37}}}}},
	};
}

// The BLDC motor channel's text for packet 0x26. QZ644's position controller receives the same
// packet and code but raises the text below, so the two must not be swapped.
const std::string kStallReduced =
    "error 4111 Dangerous motor stall detected. Velocity has been reduced in order to prevent damage.";
// For the position controller, whose stall ends with the motor disengaged and not just slowed.
const std::string kStallDisengaged =
    "error 4111 Dangerous motor stall detected. Motor has been disengaged in order to prevent damage.";

// The controllers encode the same quantities differently: duty as a 16-bit fraction or in 940ths,
// and a current limit as sensor counts or as a single. The rows pin down which model and firmware
// range uses which.
TEST_F(HubPortMotionE2E, MotorControllers) {
	// A report holds the duty, the braking and a direction: 0x8000 of 0xFFFF with a final 1 is
	// -0.5. Velocity is raised for each report, braking when it changes or was unknown. Target
	// velocity and braking scale by 2^21 - 1 and are cut: 0.5 gives 1048575, or 0x0FFFFF, and -1
	// gives 0xFFE00001. Acceleration scales by 8192: 1.5 is 12288, or 0x3000. The current limit
	// uses the current sensor's counts: 2048 + 2 / 0.0179 = 2159, or 0x086F.
	std::vector<ChannelRow> qz642 = {
	    {"DC motor", &kDCMotor, 0, 0,
	        {// The braking strength is unknown at first, then unchanged.
	            {"reverse half duty, no braking", {0x60, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01},
	                {"braking 0", "velocity -0.5"}},
	            {"the same braking again", {0x60, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, {"velocity 0.25"}},
	            {"full braking", {0x60, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}, {"braking 1", "velocity 0"}}},
	        {{"target velocity 0.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetVelocity(ch, 0.5)),
	             {{0x64, 0x00, 0x0F, 0xFF, 0xFF}}},
	            {"target velocity -1", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetVelocity(ch, -1.0)),
	                {{0x64, 0xFF, 0xE0, 0x00, 0x01}}},
	            {"braking 0.25", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetBrakingStrength(ch, 0.25)),
	                {{0x65, 0x00, 0x07, 0xFF, 0xFF}}},
	            {"acceleration 1.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setAcceleration(ch, 1.5)),
	                {{0x5A, 0x00, 0x00, 0x30, 0x00}}},
	            {"current limit 2 A as sensor counts",
	                SET(KorvaneDCMotorHandle, KorvaneDCMotor_setCurrentLimit(ch, 2.0)),
	                {{0x62, 0x00, 0x00, 0x08, 0x6F}}},
	            {"regulator gain 10", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setCurrentRegulatorGain(ch, 10.0)),
	                {{0x66, 0x00, 0x00, 0x42, 0xED}}},
	            {"fan mode on", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setFanMode(ch, FAN_MODE_ON)), {{0x5E, 0x02}}},
	            {"data interval 250 ms", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setDataInterval(ch, 250)),
	                {{0xFC, 0x00, 0xFA}}}},
	        {"velocity 0"}},
	};
	// Adds slots 1 to 4 after the motor's slot 0. Both firmware ranges take the same rows, so a
	// change to qz642Sensors applies to both.
	for (const ChannelRow &c : qz642Sensors())
		qz642.push_back(c);

	// In this range duty comes as a signed number of 940ths: 0x01D6 is 470, or 0.5, and 0xFFFFFC54
	// is -940, or -1. The position is 64 bits and raises an event when it changes, while duty is
	// raised for both reports. Byte order depends on the type: integers go high byte first, so a
	// dead band of 5 ends in 0x05, but singles go low byte first, so 2.0 (0x40000000) is 00 00 00
	// 40.
	std::vector<ChannelRow> qz642pc = {
	    {"DC motor", &kDCMotor, 0, 0,
	        {{"status in 940ths", {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00},
	            {"braking 0", "velocity 0.5"}}},
	        {{"target velocity 0.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetVelocity(ch, 0.5)),
	             {{0x64, 0x00, 0x0F, 0xFF, 0xFF}}},
	            {"current limit 2 A as sensor counts",
	                SET(KorvaneDCMotorHandle, KorvaneDCMotor_setCurrentLimit(ch, 2.0)),
	                {{0x62, 0x00, 0x00, 0x08, 0x6F}}}},
	        {"velocity 0"}},
	    {"position controller", &kPositionController, 0, 5,
	        {{"position moved", {0x35, 0xFF, 0xFF, 0xFC, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
	             {"position 256", "duty -1"}},
	            {"position unchanged", {0x35, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
	                {"duty 0.5"}}},
	        {{"acceleration as a single",
	             SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setAcceleration(ch, 2.0)),
	             {{0x5A, 0x00, 0x00, 0x00, 0x40}}},
	            {"velocity limit as a single",
	                SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setVelocityLimit(ch, 1.0)),
	                {{0x64, 0x00, 0x00, 0x80, 0x3F}}},
	            {"current limit as counts",
	                SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setCurrentLimit(ch, 2.0)),
	                {{0x62, 0x00, 0x00, 0x08, 0x6F}}},
	            {"Kp", SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setKp(ch, 0.5)),
	                {{0x30, 0x00, 0x00, 0x00, 0x3F}}},
	            {"dead band",
	                SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setDeadBand(ch, 5)),
	                {{0x33, 0x00, 0x00, 0x00, 0x05}}},
	            {"IO mode",
	                SET(KorvaneMotorPositionControllerHandle,
	                    KorvaneMotorPositionController_setIOMode(ch, ENCODER_IO_MODE_LINE_DRIVER_2K2)),
	                {{0x38, 0x02}}},
	            {"target position -1",
	                SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setTargetPosition(ch, -1)),
	                {{0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
	            {"engaged", SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setEngaged(ch, 1)),
	                {{0x39, 0x01}}}}},
	};
	// The position controller's slot 5 follows the sensors' slots 1 to 4. Each row carries its own
	// slot, so its place in the list only sets when the channel is opened.
	for (const ChannelRow &c : qz642Sensors())
		qz642pc.push_back(c);

	// QZ643 differs from QZ642 in its current limit, which is a single and not counts: 2 A is 00
	// 00 00 40. It reports braking in 940ths too, so 0x03AC is full braking. A target of 2^40 puts
	// its one set bit in the third of eight bytes, which shows that the upper half of the 64-bit
	// field is used. An encoder trigger of 70000 is 0x00011170, beyond 16 bits.
	const std::vector<ModelRow> models = {
	    {"QZ642, firmware 100..200", 93, -1, qz642},
	    {"QZ642, firmware 200..300", 94, 250, qz642pc},
	    {"QZ643", 95, -1,
	        {{"DC motor", &kDCMotor, 0, 0,
	             {{"duty 470, braking unknown before", {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00},
	                  {"braking 0", "velocity 0.5"}},
	                 {"braking unchanged", {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00}, {"velocity 0.5"}},
	                 {"braking 940", {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x03, 0xAC},
	                     {"braking 1", "velocity 0.5"}}},
	             {{"current limit 2 A as a single", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setCurrentLimit(ch, 2.0)),
	                  {{0x62, 0x00, 0x00, 0x00, 0x40}}},
	                 {"acceleration 1.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setAcceleration(ch, 1.5)),
	                     {{0x5A, 0x00, 0x00, 0x30, 0x00}}},
	                 {"target velocity -1", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetVelocity(ch, -1.0)),
	                     {{0x64, 0xFF, 0xE0, 0x00, 0x01}}}},
	             {"velocity 0"}},
	            {"encoder", &kEncoder, 0, 1,
	                {{"5 counts in 1 ms", {0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xBB, 0x80, 0x00},
	                    {"position 5 1 0"}}},
	                {{"change trigger", SET(KorvaneEncoderHandle, KorvaneEncoder_setPositionChangeTrigger(ch, 70000)),
	                    {{0x30, 0x00, 0x01, 0x11, 0x70}}}}},
	            {"position controller", &kPositionController, 0, 2,
	                {{"status", {0x35, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20},
	                     {"position 32", "duty 0.5"}},
	                    {"no stall report on QZ643", {0x26}, {}},
	                    {"position unchanged",
	                        {0x35, 0x00, 0x00, 0x03, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20},
	                        {"duty 1"}}},
	                {{"current limit as a single",
	                     SET(KorvaneMotorPositionControllerHandle,
	                         KorvaneMotorPositionController_setCurrentLimit(ch, 2.0)),
	                     {{0x62, 0x00, 0x00, 0x00, 0x40}}},
	                    {"Kd", SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setKd(ch, 2.0)),
	                        {{0x31, 0x00, 0x00, 0x00, 0x40}}},
	                    {"Ki",
	                        SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setKi(ch, -2.0)),
	                        {{0x32, 0x00, 0x00, 0x00, 0xC0}}},
	                    {"target position 2^40",
	                        SET(KorvaneMotorPositionControllerHandle,
	                            KorvaneMotorPositionController_setTargetPosition(ch, 1099511627776.0)),
	                        {{0x34, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}}}}}}},
	    {"QZ644", 96, -1,
	        {{"BLDC motor", &kBLDCMotor, 0, 0,
	             {{"status with a position",
	                  {0x20, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
	                      0x00},
	                  {"braking 0", "position 256", "velocity 0.5"}},
	                 {"braking and position unchanged",
	                     {0x20, 0xFF, 0xFF, 0xFE, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	                         0x01, 0x00},
	                     {"velocity -0.5"}},
	                 {"stall", {0x26}, {kStallReduced}}},
	             {{"target velocity 0.5", SET(KorvaneBLDCMotorHandle, KorvaneBLDCMotor_setTargetVelocity(ch, 0.5)),
	                  {{0x22, 0x00, 0x0F, 0xFF, 0xFF}}},
	                 {"acceleration 1.5", SET(KorvaneBLDCMotorHandle, KorvaneBLDCMotor_setAcceleration(ch, 1.5)),
	                     {{0x23, 0x00, 0x00, 0x30, 0x00}}},
	                 {"braking 0.5", SET(KorvaneBLDCMotorHandle, KorvaneBLDCMotor_setTargetBrakingStrength(ch, 0.5)),
	                     {{0x24, 0x00, 0x0F, 0xFF, 0xFF}}},
	                 {"stall velocity 100", SET(KorvaneBLDCMotorHandle, KorvaneBLDCMotor_setStallVelocity(ch, 100)),
	                     {{0x25, 0x00, 0x00, 0x00, 0x64}}}}},
	            {"temperature", &kTemperature, 0, 1, {{"25.5 C", {0x3B, 0x00, 0x19, 0x80, 0x00}, {"temperature 25.5"}}},
	                {{"trigger 0.5 C",
	                    SET(KorvaneTemperatureSensorHandle,
	                        KorvaneTemperatureSensor_setTemperatureChangeTrigger(ch, 0.5)),
	                    {{0x3A, 0x00, 0x80}}}}},
	            {"position controller", &kPositionController, 0, 2,
	                {{"stall disengages", {0x26}, {kStallDisengaged}},
	                    {"status", {0x35, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
	                        {"position 256", "duty 0.5"}}},
	                {{"acceleration",
	                     SET(KorvaneMotorPositionControllerHandle,
	                         KorvaneMotorPositionController_setAcceleration(ch, 2.0)),
	                     {{0x36, 0x00, 0x00, 0x00, 0x40}}},
	                    {"velocity limit",
	                        SET(KorvaneMotorPositionControllerHandle,
	                            KorvaneMotorPositionController_setVelocityLimit(ch, 1.0)),
	                        {{0x37, 0x00, 0x00, 0x80, 0x3F}}},
	                    {"stall velocity",
	                        SET(KorvaneMotorPositionControllerHandle,
	                            KorvaneMotorPositionController_setStallVelocity(ch, 100)),
	                        {{0x3A, 0x00, 0x00, 0x00, 0x64}}},
	                    {"engaged",
	                        SET(KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_setEngaged(ch, 1)),
	                        {{0x39, 0x01}}}}}}},
	};
	// Packet 0x26 shows that a report's meaning belongs to the model and the channel: QZ643's
	// position controller ignores it, QZ644's motor reports a reduced velocity and QZ644's
	// position controller a disengaged motor. QZ644's motor report also carries a position, and
	// its events come in the order braking, position, velocity, with the first two left out when
	// they are unchanged.
	runModels(models);
}

// ---------------------------------------------------------------------------
// Distance, encoder and human-input boards

TEST_F(HubPortMotionE2E, DistanceEncoderAndInputBoards) {
	// QZ645 reports distance in one byte and QZ646 in four, so a trigger of 300 mm (0x012C) fits
	// just the latter's 16-bit field. A sonar report gives a count, then all the distances, then
	// all the amplitudes: with count 2, 0x0190 and 0x7FFF are 400 and 32767, then 0x0064 is 100
	// and 0x7FFF becomes 4294967295. The first distance is also raised as a distance event, and a
	// count of 0 raises none. A count of 255 would need 1020 bytes after it, but four follow.
	const std::vector<ModelRow> models = {
	    {"QZ645", 97, -1,
	        {{"distance", &kDistance, 0, 0,
	            {{"80 mm", {0x96, 0x50}, {"distance 80"}}, {"saturated", {0x97}, {kSaturation}},
	                {"a report without its byte is refused", {0x96}, {}}, {"200 mm", {0x96, 0xC8}, {"distance 200"}}},
	            {{"trigger 200 mm",
	                 SET(KorvaneDistanceSensorHandle, KorvaneDistanceSensor_setDistanceChangeTrigger(ch, 200)),
	                 {{0x95, 0xC8}}},
	                // The trigger's field is one byte: 300 mm is refused, not cut to
	                // 0x2C.
	                {"trigger 300 mm does not fit",
	                    SET(KorvaneDistanceSensorHandle, KorvaneDistanceSensor_setDistanceChangeTrigger(ch, 300)), {},
	                    EKORVANE_INVALIDARG},
	                {"data interval 100 ms",
	                    SET(KorvaneDistanceSensorHandle, KorvaneDistanceSensor_setDataInterval(ch, 100)),
	                    {{0xFC, 0x00, 0x64}}}}}}},
	    {"QZ646", 98, -1,
	        {{"sonar", &kDistance, 0, 0,
	            {{"300 mm", {0x96, 0x00, 0x00, 0x01, 0x2C}, {"distance 300"}},
	                {"two reflections", {0x98, 0x02, 0x01, 0x90, 0x7F, 0xFF, 0x00, 0x64, 0x7F, 0xFF},
	                    {sonarLine({400, 32767}, {100, 4294967295.0}, 2), "distance 400"}},
	                {"no reflection", {0x98, 0x00}, {sonarLine({}, {}, 0)}},
	                // The count is the board's word: 255 echoes do not fit the
	                // report, which is refused without reading past it.
	                {"255 reflections claimed in a short report", {0x98, 0xFF, 0x00, 0x01, 0x00, 0x02}, {}},
	                {"saturated", {0x97}, {kSaturation}}},
	            {{"trigger 300 mm in 16 bits",
	                 SET(KorvaneDistanceSensorHandle, KorvaneDistanceSensor_setDistanceChangeTrigger(ch, 300)),
	                 {{0x95, 0x01, 0x2C}}},
	                {"quiet mode", SET(KorvaneDistanceSensorHandle, KorvaneDistanceSensor_setSonarQuietMode(ch, 1)),
	                    {{0x99, 0x01}}},
	                {"data interval 100 ms",
	                    SET(KorvaneDistanceSensorHandle, KorvaneDistanceSensor_setDataInterval(ch, 100)),
	                    {{0xFC, 0x00, 0x64}}}}}}},
	    {"QZ647", 99, -1,
	        {{"encoder", &kEncoder, 0, 0,
	            {{"16000 sixteenths are 1 ms", {0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x3E, 0x80, 0x00},
	                 {"position 5 1 0"}},
	                {"a short report is refused", {0x31, 0x00, 0x00, 0x00, 0x05}, {}},
	                {"index triggered",
	                    {0x31, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00},
	                    {"position -2 6.2e-05 1"}}},
	            {{"disabled", SET(KorvaneEncoderHandle, KorvaneEncoder_setEnabled(ch, 0)), {{0x33, 0x00}}},
	                {"enabled", SET(KorvaneEncoderHandle, KorvaneEncoder_setEnabled(ch, 1)), {{0x33, 0x01}}},
	                {"IO mode line driver 10k",
	                    SET(KorvaneEncoderHandle, KorvaneEncoder_setIOMode(ch, ENCODER_IO_MODE_LINE_DRIVER_10K)),
	                    {{0x32, 0x03}}},
	                {"change trigger", SET(KorvaneEncoderHandle, KorvaneEncoder_setPositionChangeTrigger(ch, 10)),
	                    {{0x30, 0x00, 0x00, 0x00, 0x0A}}},
	                {"data interval 100 ms", SET(KorvaneEncoderHandle, KorvaneEncoder_setDataInterval(ch, 100)),
	                    {{0xFC, 0x00, 0x64}}}}}}},
	    {"QZ651", 100, -1,
	        {{"dial", &kEncoder, 0, 0,
	             {{"one detent", {0x31, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x3E, 0x80, 0x00}, {"position 1 1 0"}}},
	             {{"enabled", SET(KorvaneEncoderHandle, KorvaneEncoder_setEnabled(ch, 1)), {{0x33, 0x01}}},
	                 {"change trigger", SET(KorvaneEncoderHandle, KorvaneEncoder_setPositionChangeTrigger(ch, 2)),
	                     {{0x30, 0x00, 0x00, 0x00, 0x02}}}}},
	            {"button", &kDigitalInput, 0, 1,
	                {{"pressed", {0x08, 0x01}, {"state 1"}}, {"bit 0 only: released", {0x08, 0x02}, {"state 0"}},
	                    {"pressed again", {0x08, 0x03}, {"state 1"}}},
	                {}}}},
	    {"QZ648", 101, -1,
	        {{"key 3", &kTouch, 3, 3,
	            {{"touched", {0x35, 0x01}, {"touch 1"}}, {"released", {0x35, 0x00}, {"touch end"}}},
	            {{"sensitivity 0.5", SET(KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_setSensitivity(ch, 0.5)),
	                 {{0x36, 0x3C}}},
	                {"sensitivity 1", SET(KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_setSensitivity(ch, 1.0)),
	                    {{0x36, 0x14}}},
	                {"the change trigger stays on the host",
	                    SET(KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_setTouchValueChangeTrigger(ch, 0.5)),
	                    {}}}}}},
	    {"QZ649", 102, -1,
	        {{"key 1", &kTouch, 1, 1,
	             {{"touched, the wheel bytes ignored", {0x35, 0x01, 0x80, 0x00}, {"touch 1"}},
	                 {"released", {0x35, 0x00}, {"touch end"}}},
	             {{"sensitivity 0.5", SET(KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_setSensitivity(ch, 0.5)),
	                  {{0x36, 0x21}}},
	                 {"trigger 0.5",
	                     SET(KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_setTouchValueChangeTrigger(ch, 0.5)),
	                     {{0x37, 0x40, 0x00}}}}},
	            {"scroll wheel", &kTouch, 4, 4,
	                {{"half way", {0x35, 0x01, 0x80, 0x00}, {"touch 0.5"}},
	                    {"a quarter", {0x35, 0x01, 0x40, 0x00}, {"touch 0.25"}},
	                    {"a wheel report without its position is refused", {0x35, 0x01}, {}},
	                    {"released", {0x35, 0x00}, {"touch end"}}},
	                {{"sensitivity 0.5",
	                    SET(KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_setSensitivity(ch, 0.5)),
	                    {{0x36, 0x11}}}}}}},
	    {"QZ650", 103, -1,
	        {{"x axis", &kVoltageRatio, 0, 0,
	             {{"full left", {0x1B, 0xC0, 0x00}, {"ratio -1"}}, {"half right", {0x1B, 0x20, 0x00}, {"ratio 0.5"}}},
	             {{"trigger 0.01",
	                  SET(KorvaneVoltageRatioInputHandle,
	                      KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(ch, 0.01)),
	                  {{0x1A, 0x00, 0xA3}}},
	                 {"data interval 100 ms",
	                     SET(KorvaneVoltageRatioInputHandle, KorvaneVoltageRatioInput_setDataInterval(ch, 100)),
	                     {{0xFC, 0x00, 0x64}}}}},
	            {"y axis", &kVoltageRatio, 1, 1, {{"a quarter", {0x1B, 0x10, 0x00}, {"ratio 0.25"}}}, {}},
	            {"button", &kDigitalInput, 0, 2,
	                {{"pressed", {0x08, 0x01}, {"state 1"}}, {"released", {0x08, 0x00}, {"state 0"}}}, {}}}},
	};
	// A higher touch sensitivity is sent as a smaller number: on QZ648 0.5 is 60 and 1 is 20. On
	// QZ649 the key and the wheel share report 0x35: the key ignores the two position bytes, while
	// the wheel needs them when touched (0x4000 of 0x10000 is 0.25) but not when released. QZ650's
	// axes are signed 16-bit values with 16384 as 1: 0xC000 is -1, 0x1000 is 0.25, and a trigger
	// of 0.01 is 163.84, cut to 0xA3.
	runModels(models);
}

// ---------------------------------------------------------------------------
// Motion sensors

// A spatial sample: field, acceleration, angular rate (type byte first),
// then the timestamp 500.
Bytes spatialSample(Bytes field, Bytes accel, Bytes rate) {
	// The packet's order is field, acceleration, rate, whereas the event lists acceleration, rate,
	// field. The lengths are not checked here: 6, 6 and 12 bytes are expected, which with the type
	// and the four timestamp bytes make 29.
	Bytes out = {0xC4};
	out.insert(out.end(), field.begin(), field.end());
	out.insert(out.end(), accel.begin(), accel.end());
	out.insert(out.end(), rate.begin(), rate.end());
	// 0x000001F4 is 500, high byte first, unlike the singles of the rate just before it.
	for (uint8_t b : {0x00, 0x00, 0x01, 0xF4})
		out.push_back(b);
	return out;
}

// Three signed 16-bit values, high byte first, with 4096 as 1: 0x0800 is 2048, or 0.5, and 0xF800
// is -2048.
const Bytes kField = {0x08, 0x00, 0xF8, 0x00, 0x00, 0x00};                                    // 0.5, -0.5, 0
// The same scale as the field: 0x1000 is 4096, or 1, and 0xF000 is -4096.
const Bytes kAccel = {0x10, 0x00, 0xF0, 0x00, 0x00, 0x00};                                    // 1, -1, 0
// Singles with the low byte first: 0.1 is 0x3DCCCCCD and 12.5 is 0x41480000.
const Bytes kRate = {0xCD, 0xCC, 0xCC, 0x3D, 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x00, 0x00}; // 0.1, 12.5, 0

// The correction parameters 0.5; offsets 1, 2, 3; gains 1, 1, 1; transform
// 1, 0, 0, 0, 1, 0, as the two packets they take.
const std::vector<Bytes> kCorrection = {
    {0x4E, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00,
        0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F},
    {0x4E, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x80, 0x3F, 0x00, 0x00, 0x00, 0x00},
};

TEST_F(HubPortMotionE2E, MotionSensors) {
	// Shared by the accelerometer rows of both models. It is also sent again after the refused
	// short sample, where it has to raise the full event once more.
	const Report acceleration = {"1, -1, 0 g at 500 ms",
	    {0xC4, 0x10, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4}, {"acceleration 1 -1 0 500"}};
	// The change trigger as a single, 0.1 being 0x3DCCCCCD with the low byte first. The
	// accelerometers of the newer QZ661 range and of QZ662 take it, and so does QZ662's
	// magnetometer.
	const Bytes floatTrigger = {0xC3, 0xCD, 0xCC, 0xCC, 0x3D};
	// QZ661 is plugged once for each range because its trigger's encoding changed: the lower range
	// takes 0.1 * 4096 = 409.6, cut to 0x0199 in two bytes, and the upper one the four bytes of
	// floatTrigger. The samples themselves are alike in both.
	const std::vector<ModelRow> models = {
	    {"QZ661, firmware 100..200", 108, -1,
	        {{"accelerometer", &kAccelerometer, 0, 0,
	            {acceleration, {"saturated", {0xC6}, {"error 4105 Acceleration Saturation"}},
	                {"a short sample is refused", {0xC4, 0x10, 0x00, 0xF0, 0x00}, {}}, acceleration},
	            {{"trigger 0.1 g in 12 fractional bits",
	                 SET(KorvaneAccelerometerHandle, KorvaneAccelerometer_setAccelerationChangeTrigger(ch, 0.1)),
	                 {{0xC3, 0x01, 0x99}}},
	                {"data interval 100 ms",
	                    SET(KorvaneAccelerometerHandle, KorvaneAccelerometer_setDataInterval(ch, 100)),
	                    {{0xFC, 0x00, 0x64}}}}}}},
	    {"QZ661, firmware 200..300", 109, 215,
	        {{"accelerometer", &kAccelerometer, 0, 0, {acceleration},
	            {{"trigger 0.1 g as a single",
	                SET(KorvaneAccelerometerHandle, KorvaneAccelerometer_setAccelerationChangeTrigger(ch, 0.1)),
	                {floatTrigger}}}}}},
	    {"QZ662", 110, -1,
	        {{"accelerometer", &kAccelerometer, 0, 0, {acceleration},
	             {{"trigger 0.1 g",
	                 SET(KorvaneAccelerometerHandle, KorvaneAccelerometer_setAccelerationChangeTrigger(ch, 0.1)),
	                 {floatTrigger}}}},
	            {"gyroscope", &kGyroscope, 0, 1,
	                {{"rates as singles", concat({0xC5}, concat(kRate, {0x00, 0x00, 0x01, 0xF4})),
	                     {"rate 0.1 12.5 0 500"}},
	                    {"saturated", {0xC6}, {kSaturation}}},
	                {{"zero", SET(KorvaneGyroscopeHandle, KorvaneGyroscope_zero(ch)), {{0x33}}},
	                    {"data interval 100 ms", SET(KorvaneGyroscopeHandle, KorvaneGyroscope_setDataInterval(ch, 100)),
	                        {{0xFC, 0x00, 0x64}}}}},
	            {"magnetometer", &kMagnetometer, 0, 2,
	                {{"0.5, -0.5, 0 G at 1000 ms", {0xC4, 0x08, 0x00, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8},
	                     {"field 0.5 -0.5 0 1000"}},
	                    {"saturated", {0xC6}, {kSaturation}}},
	                {{"trigger 0.1 G",
	                     SET(KorvaneMagnetometerHandle, KorvaneMagnetometer_setMagneticFieldChangeTrigger(ch, 0.1)),
	                     {floatTrigger}},
	                    {"reset correction",
	                        SET(KorvaneMagnetometerHandle, KorvaneMagnetometer_resetCorrectionParameters(ch)),
	                        {{0x4D}}},
	                    {"save correction",
	                        SET(KorvaneMagnetometerHandle, KorvaneMagnetometer_saveCorrectionParameters(ch)), {{0x4F}}},
	                    {"correction parameters in two packets",
	                        SET(KorvaneMagnetometerHandle, KorvaneMagnetometer_setCorrectionParameters(
	                                                           ch, 0.5, 1, 2, 3, 1, 1, 1, 1, 0, 0, 0, 1, 0)),
	                        kCorrection}}},
	            {"spatial", &kSpatial, 0, 3,
	                {{"a sample in the event's order", spatialSample(kField, kAccel, kRate),
	                     {"spatial 1 -1 0 0.1 12.5 0 0.5 -0.5 0 500"}},
	                    {"field x saturated", spatialSample({0x7F, 0xFF, 0xF8, 0x00, 0x00, 0x00}, kAccel, kRate),
	                        {"error 4105 Magnetometer Saturation Detected."}},
	                    {"field x and acceleration z saturated",
	                        spatialSample(
	                            {0x7F, 0xFF, 0xF8, 0x00, 0x00, 0x00}, {0x10, 0x00, 0xF0, 0x00, 0x80, 0x00}, kRate),
	                        {"error 4105 Accelerometer Saturation Detected.",
	                            "error 4105 Magnetometer Saturation Detected."}},
	                    {"rate y at -1e30",
	                        spatialSample(kField, kAccel,
	                            {0xCD, 0xCC, 0xCC, 0x3D, 0xCA, 0xF2, 0x49, 0xF1, 0x00, 0x00, 0x00, 0x00}),
	                        {"error 4105 Gyroscope Saturation Detected."}},
	                    {"saturated", {0xC6}, {kSaturation}}},
	                {{"zero the gyroscope", SET(KorvaneSpatialHandle, KorvaneSpatial_zeroGyro(ch)), {{0x33}}},
	                    {"reset correction",
	                        SET(KorvaneSpatialHandle, KorvaneSpatial_resetMagnetometerCorrectionParameters(ch)),
	                        {{0x4D}}},
	                    {"save correction",
	                        SET(KorvaneSpatialHandle, KorvaneSpatial_saveMagnetometerCorrectionParameters(ch)),
	                        {{0x4F}}},
	                    {"correction parameters in two packets",
	                        SET(KorvaneSpatialHandle, KorvaneSpatial_setMagnetometerCorrectionParameters(
	                                                      ch, 0.5, 1, 2, 3, 1, 1, 1, 1, 0, 0, 0, 1, 0)),
	                        kCorrection},
	                    {"data interval 100 ms", SET(KorvaneSpatialHandle, KorvaneSpatial_setDataInterval(ch, 100)),
	                        {{0xFC, 0x00, 0x64}}}}}}},
	};
	// A spatial sample with a saturated axis raises errors in place of the spatial event, one for
	// each sensor concerned. With field x at 0x7FFF and acceleration z at 0x8000 the
	// accelerometer's error comes first, although the field is first in the packet. A rate of
	// -1e30 counts as a saturated gyroscope. Packet 0xC6 has no values and gets the generic text.
	runModels(models);
}

// ---------------------------------------------------------------------------
// Graphic display

// A text run of the display: the font, its cell, the position, the count
// and the characters.
Bytes textRun(uint8_t font, uint8_t w, uint8_t h, uint8_t x, uint8_t y, const std::string &chars) {
	// Seven header bytes, then one byte for each character. The count is a single byte, so `chars`
	// must stay below 256; the longest run used here has 42, which makes a packet of 49 bytes, the
	// same as a full bitmap data packet.
	Bytes out = {0x25, font, w, h, x, y, static_cast<uint8_t>(chars.size())};
	for (char c : chars)
		out.push_back(static_cast<uint8_t>(c));
	return out;
}

// 100 characters, more than any row of the display takes in these tests, so each use is clipped.
// Neighbouring letters differ, so a run that starts or ends one character off shows in the
// comparison.
const std::string kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";

// A 10 x 3 bitmap whose top row is on: taken column by column, 1 0 0 ten
// times.
const std::vector<uint8_t> kTopRow = [] {
	// Pixels are given row by row, one byte each, so the top row is the first ten entries. The
	// packed form goes column by column: ten times 100 is 30 bits, and two zero bits fill the last
	// byte, which gives 92 49 24 90.
	std::vector<uint8_t> px(30, 0);
	for (int x = 0; x < 10; x++)
		px[static_cast<size_t>(x)] = 1;
	return px;
}();
// A 20 x 20 bitmap: 400 pixels pack into 50 bytes, two more than one data packet of 48 carries.
const std::vector<uint8_t> kAllOn400(400, 1);
// One 6 x 8 glyph, which packs into 6 bytes.
const std::vector<uint8_t> kAllOn48(48, 1);

TEST_F(HubPortMotionE2E, GraphicDisplay) {
	// A full data packet: the id and 48 bytes of set pixels. The two bytes left of the 20 x 20
	// bitmap follow in a packet of their own.
	Bytes full48 = {0x27};
	full48.insert(full48.end(), 48, 0xFF);
	// Backlight and contrast are rounded to a byte, not cut: 0.25 * 255 = 63.75 gives 0x40 and 0.5
	// gives 0x80. Flags are normalised to 0xFF, so an inverted argument of 5 is sent as 0xFF as
	// well. The font size row has to come before the glyph rows, since the cell size it leaves on
	// the host decides where a glyph goes.
	const std::vector<ModelRow> models = {
	    {"QZ658", 105, -1,
	        {{"display", &kLCD, 0, 0,
	            // The display reports nothing: a packet from it is refused.
	            {{"a packet from the display", {0x20, 0x01}, {}}},
	            {{"backlight 0.25", SET(KorvaneLCDHandle, KorvaneLCD_setBacklight(ch, 0.25)), {{0x20, 0x40}}},
	                {"backlight 1", SET(KorvaneLCDHandle, KorvaneLCD_setBacklight(ch, 1.0)), {{0x20, 0xFF}}},
	                {"contrast 0.5", SET(KorvaneLCDHandle, KorvaneLCD_setContrast(ch, 0.5)), {{0x21, 0x80}}},
	                {"pixel", SET(KorvaneLCDHandle, KorvaneLCD_drawPixel(ch, 1, 2, PIXEL_STATE_INVERT)),
	                    {{0x22, 0x01, 0x02, 0x02}}},
	                {"line", SET(KorvaneLCDHandle, KorvaneLCD_drawLine(ch, 0, 0, 127, 63)),
	                    {{0x23, 0x00, 0x00, 0x7F, 0x3F}}},
	                {"filled rectangle", SET(KorvaneLCDHandle, KorvaneLCD_drawRect(ch, 10, 20, 30, 40, 1, 0)),
	                    {{0x24, 0x0A, 0x14, 0x1E, 0x28, 0xFF, 0x00}}},
	                {"copy, inverted", SET(KorvaneLCDHandle, KorvaneLCD_copy(ch, 0, 1, 0, 0, 127, 63, 0, 0, 5)),
	                    {{0x2D, 0x00, 0x01, 0x00, 0x00, 0x7F, 0x3F, 0x00, 0x00, 0xFF}}},
	                {"save frame buffer 2", SET(KorvaneLCDHandle, KorvaneLCD_saveFrameBuffer(ch, 2)), {{0x2C, 0x02}}},
	                {"frame buffer 1", SET(KorvaneLCDHandle, KorvaneLCD_setFrameBuffer(ch, 1)), {{0x2B, 0x01}}},
	                {"frame buffer 0", SET(KorvaneLCDHandle, KorvaneLCD_setFrameBuffer(ch, 0)), {{0x2B, 0x00}}},
	                {"sleeping", SET(KorvaneLCDHandle, KorvaneLCD_setSleeping(ch, 1)), {{0x2A, 0xFF}}},
	                {"awake", SET(KorvaneLCDHandle, KorvaneLCD_setSleeping(ch, 0)), {{0x2A, 0x00}}},
	                {"clear", SET(KorvaneLCDHandle, KorvaneLCD_clear(ch)), {{0x29}}},
	                {"flush", SET(KorvaneLCDHandle, KorvaneLCD_flush(ch)), {{0x28}}},
	                // The graphic display's channel does not take the text
	                // displays' initialize.
	                {"initialize is not offered", SET(KorvaneLCDHandle, KorvaneLCD_initialize(ch)), {},
	                    EKORVANE_UNSUPPORTED},
	                // Text is clipped at the right edge, whole characters only:
	                // 21 cells of 6 pixels fit 128.
	                {"100 characters of 6 x 10 clipped to 21",
	                    SET(KorvaneLCDHandle, KorvaneLCD_writeText(ch, FONT_6x10, 0, 0, kLetters.c_str())),
	                    {textRun(FONT_6x10, 6, 10, 0, 0, kLetters.substr(0, 21))}},
	                {"5 x 8 text at x = 100 clipped to 5",
	                    SET(KorvaneLCDHandle, KorvaneLCD_writeText(ch, FONT_5x8, 100, 8, kLetters.c_str())),
	                    {textRun(FONT_5x8, 5, 8, 100, 8, kLetters.substr(0, 5))}},
	                {"text at x = 125 draws nothing",
	                    SET(KorvaneLCDHandle, KorvaneLCD_writeText(ch, FONT_6x10, 125, 0, "AB")), {}},
	                {"text at y = 60 draws nothing",
	                    SET(KorvaneLCDHandle, KorvaneLCD_writeText(ch, FONT_6x10, 0, 60, "AB")), {}},
	                {"a 10 x 3 bitmap packed by columns",
	                    SET(KorvaneLCDHandle, KorvaneLCD_writeBitmap(ch, 4, 5, 10, 3, kTopRow.data())),
	                    {{0x26, 0x04, 0x05, 0x0A, 0x03}, {0x27, 0x92, 0x49, 0x24, 0x90}}},
	                {"a 20 x 20 bitmap in two data packets",
	                    SET(KorvaneLCDHandle, KorvaneLCD_writeBitmap(ch, 0, 0, 20, 20, kAllOn400.data())),
	                    {{0x26, 0x00, 0x00, 0x14, 0x14}, full48, {0x27, 0xFF, 0xFF}}},
	                {"user font 2 of 6 x 8 cells stays on the host",
	                    SET(KorvaneLCDHandle, KorvaneLCD_setFontSize(ch, FONT_User2, 6, 8)), {}},
	                // Index 22 of 21 cells a row: the second row, second cell;
	                // the glyph goes to frame buffer 2 and the display back to 0.
	                {"glyph of character 0x17",
	                    SET(KorvaneLCDHandle, KorvaneLCD_setCharacterBitmap(ch, FONT_User2, "\x17", kAllOn48.data())),
	                    {{0x2B, 0x02}, {0x26, 0x06, 0x08, 0x06, 0x08}, {0x27, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
	                        {0x2B, 0x00}}},
	                {"a character past the font's cells",
	                    SET(KorvaneLCDHandle, KorvaneLCD_setCharacterBitmap(ch, FONT_User2, "\xA9", kAllOn48.data())),
	                    {}, EKORVANE_INVALIDARG}}}}},
	};
	// The clipping works on whole cells: 5 x 8 text at x = 100 has 28 pixels left, enough for 5
	// characters, and at x = 125 not even one of 6 fits, so the call succeeds without a packet.
	// Glyph cells count from character 1: 0x17 is index 22, and with 21 cells a row that is x = 6,
	// y = 8. Eight rows of 21 make 168 cells, so 0xA8 is the last character and 0xA9 is refused.
	runModels(models);
}

// Text that takes two runs is one transaction: both packets reach the port
// before it answers either, and the request ends when the port answers
// both in one report; a port that refuses them fails the request.
TEST_F(HubPortMotionE2E, DisplayTextIsOneTransactionAnsweredOnce) {
	hub_->plugDevice(kPort, 105);
	Events events;
	KorvaneHandle h = kLCD.create(&events);
	ASSERT_NE(h, nullptr);
	// The probe returns the generic handle. Both names stand for the same channel: `h` for the
	// calls common to all classes and `lcd` for the display's own.
	auto *lcd = reinterpret_cast<KorvaneLCDHandle>(h);
	ASSERT_TRUE(openOnPort(h, kPort, false));
	// Cells of 2 x 8: 64 fit the width, in runs of 42 and 22.
	ASSERT_EQ(KorvaneLCD_setFontSize(lcd, FONT_User1, 2, 8), EKORVANE_OK);

	// Taken after the open and the font size, so that only the text packets are counted.
	const size_t before = hub_->sentToPort(kPort).size();
	// Has to be in place before the text is written. Otherwise the port could answer the first
	// packet before the second arrives, and the test could not tell one transaction from two.
	hub_->holdAnswers(kPort);
	// writeText blocks until the port answers, and this thread is the one that releases the
	// answers, so the call needs its own thread. std::launch::async forces one; a deferred call
	// would not start until get().
	auto request =
	    std::async(std::launch::async, [&] { return KorvaneLCD_writeText(lcd, FONT_User1, 0, 16, kLetters.c_str()); });
	// Both packets must arrive while neither has been answered. If the driver waited for the first
	// answer before sending the second run, this wait would time out.
	EXPECT_TRUE(hub_->waitSentToPort(kPort, before + 2, waitMs(5000)));
	EXPECT_EQ(hub_->heldAnswers(kPort), 2u);
	// A wait of zero just polls. The timeout status means the call is still running, so it did not
	// return on the strength of having sent its packets.
	EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before the port";
	hub_->releaseAnswers(kPort);
	// Blocks until the call ends, so the packets compared next are complete.
	EXPECT_EQ(request.get(), EKORVANE_OK);
	// The second run starts at x = 84, which is 42 cells of 2 pixels. It takes the 22 characters
	// after the first 42, and the remaining 36 of the 100 lie past the right edge. The comparison
	// is exact: no other packet may come between or after the two.
	EXPECT_EQ(sentSince(kPort, before),
	    (std::vector<Bytes>{framed(0, textRun(FONT_User1, 2, 8, 0, 16, kLetters.substr(0, 42))),
	        framed(0, textRun(FONT_User1, 2, 8, 84, 16, kLetters.substr(42, 22)))}));

	// The port refusing the packets fails the request with the port's code.
	hub_->setStatus(kPort, 0xE3);
	EXPECT_EQ(KorvaneLCD_writeText(lcd, FONT_User1, 0, 24, kLetters.c_str()), EKORVANE_INVALIDPACKET);
	// The normal status is put back, and the short text that follows shows that a refused request
	// leaves the channel usable.
	hub_->setStatus(kPort, 0xE0);
	EXPECT_EQ(KorvaneLCD_writeText(lcd, FONT_User1, 0, 24, "AB"), EKORVANE_OK);

	EXPECT_EQ(Korvane_close(h), EKORVANE_OK);
	kLCD.destroy(h);
}

// ---------------------------------------------------------------------------
// LED driver, relays and isolated outputs (none of them reports anything)

TEST_F(HubPortMotionE2E, LEDDriverAndRelays) {
	// Reused by four boards. It has the id that their duty setter sends, so the row shows that an
	// id valid towards the board is not accepted from it.
	const Report refused = {"a packet from the board is refused", {0x0A, 0x00}, {}};
	// On QZ659, QZ669 and QZ670 a duty is 16 bits with 0x8000 as 1, and setState is sent as the
	// same packet with duty 0 or 1. The LED current limit is 16.16 fixed point: 0.02 * 65536 =
	// 1310.72, cut to 0x051E. QZ659 offers 5.6 V but not 3.9 V as a forward voltage, and the
	// refused value must not reach the port.
	const std::vector<ModelRow> models = {
	    {"QZ659", 106, -1,
	        {{"LED 5", &kDigitalOutput, 5, 5, {refused},
	             {{"duty 0.5", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setDutyCycle(ch, 0.5)),
	                  {{0x0A, 0x40, 0x00}}},
	                 {"duty 1", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setDutyCycle(ch, 1.0)),
	                     {{0x0A, 0x80, 0x00}}},
	                 {"off", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 0)),
	                     {{0x0A, 0x00, 0x00}}},
	                 {"on", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 1)),
	                     {{0x0A, 0x80, 0x00}}},
	                 {"current limit 0.02 A",
	                     SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setLEDCurrentLimit(ch, 0.02)),
	                     {{0x0B, 0x00, 0x00, 0x05, 0x1E}}},
	                 {"forward voltage 5.6 V",
	                     SET(KorvaneDigitalOutputHandle,
	                         KorvaneDigitalOutput_setLEDForwardVoltage(ch, LED_FORWARD_VOLTAGE_5_6V)),
	                     {{0x0C, 0x08}}},
	                 {"forward voltage 3.9 V is not offered",
	                     SET(KorvaneDigitalOutputHandle,
	                         KorvaneDigitalOutput_setLEDForwardVoltage(ch, LED_FORWARD_VOLTAGE_3_9V)),
	                     {}, EKORVANE_INVALIDARG}}},
	            {"LED 31", &kDigitalOutput, 31, 31, {},
	                {{"on", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 1)),
	                    {{0x0A, 0x80, 0x00}}}}}}},
	    {"QZ669", 117, -1,
	        {{"relay 2", &kDigitalOutput, 2, 2, {refused},
	            {{"on", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 1)), {{0x0A, 0x80, 0x00}}},
	                {"off", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 0)),
	                    {{0x0A, 0x00, 0x00}}}}}}},
	    {"QZ670", 118, -1,
	        {{"output 1", &kDigitalOutput, 1, 1, {refused},
	            {{"duty 0.5", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setDutyCycle(ch, 0.5)),
	                 {{0x0A, 0x40, 0x00}}},
	                {"on", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 1)),
	                    {{0x0A, 0x80, 0x00}}}}}}},
	    {"QZ671", 119, -1,
	        {{"output 15", &kDigitalOutput, 15, 15, {refused},
	            {{"duty 0.5 in a byte", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setDutyCycle(ch, 0.5)),
	                 {{0x0A, 0x7F}}},
	                {"duty 1", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setDutyCycle(ch, 1.0)),
	                    {{0x0A, 0xFF}}},
	                {"off", SET(KorvaneDigitalOutputHandle, KorvaneDigitalOutput_setState(ch, 0)), {{0x0A, 0x00}}}}}}},
	};
	// QZ671 differs from the other three in sending the duty in one byte, cut and not rounded: 0.5
	// * 255 = 127.5 gives 0x7F, and 1 gives 0xFF. LED 31 and output 15 show that the slot framing
	// also works for high slot numbers.
	runModels(models);
}

// ---------------------------------------------------------------------------
// RC servo controller and servo motors

const std::string kBadPower = "error 4104 Servo motors are drawing too much power or the power supply is not "
                              "providing enough voltage or current";

// The rows every servo motor shares; the torque's bytes differ by model.
ChannelRow servoMotor(Bytes torqueQuarter) {
	// Positions are the pulse width in whole microseconds, without scaling: 0x05DC is 1500 and
	// 0x0640 is 1600. Report 0x70 raises the position event first and then the target reached
	// event. Engaging sends 0xFF, where the motor position controllers send 0x01. The caller gives
	// the full torque packet, id included, because 0.25 is 0x0100 on two of the models and 0x0180
	// on the third.
	return {"servo", &kRCServo, 0, 0,
	    {{"position 1500 us", {0x60, 0x00, 0x00, 0x05, 0xDC}, {"position 1500"}},
	        {"target reached at 1600 us", {0x70, 0x00, 0x00, 0x06, 0x40}, {"position 1600", "reached 1600"}},
	        {"a short report is refused", {0x60, 0x00, 0x00}, {}},
	        {"position 1400 us", {0x60, 0x00, 0x00, 0x05, 0x78}, {"position 1400"}}},
	    {{"target 1500 us in whole us", SET(KorvaneRCServoHandle, KorvaneRCServo_setTargetPosition(ch, 1500)),
	         {{0x58, 0x00, 0x00, 0x05, 0xDC}}},
	        {"velocity limit 5000 us/s", SET(KorvaneRCServoHandle, KorvaneRCServo_setVelocityLimit(ch, 5000)),
	            {{0x59, 0x00, 0x00, 0x13, 0x88}}},
	        {"acceleration 50000 us/s^2", SET(KorvaneRCServoHandle, KorvaneRCServo_setAcceleration(ch, 50000)),
	            {{0x5A, 0x00, 0x00, 0xC3, 0x50}}},
	        {"torque 0.25", SET(KorvaneRCServoHandle, KorvaneRCServo_setTorque(ch, 0.25)), {torqueQuarter}},
	        {"speed ramping in one byte", SET(KorvaneRCServoHandle, KorvaneRCServo_setSpeedRampingState(ch, 1)),
	            {{0x77, 0x01}}},
	        {"engaged", SET(KorvaneRCServoHandle, KorvaneRCServo_setEngaged(ch, 1)), {{0x71, 0xFF}}},
	        {"data interval 100 ms", SET(KorvaneRCServoHandle, KorvaneRCServo_setDataInterval(ch, 100)),
	            {{0xFC, 0x00, 0x64}}}}};
}

TEST_F(HubPortMotionE2E, ServoControllerAndServoMotors) {
	// QZ668 maps its position range to the pulse width: (1500 - 550) / 1900 * 180 = 90. It reports
	// in 16ths of a microsecond (1500 * 16 = 24000, or 0x5DC0) but takes targets and limits in
	// nanoseconds. The pulse width rows must precede the velocity: with 1000 us for 180 positions
	// 900/s is 5000 us/s, sent as 5000 * 16 / 50 = 1600, while the initial 1900 us would make it
	// 9500 us/s. Acceleration is 50000 * 16 / 2500 = 320, or 0x0140.
	const std::vector<ModelRow> models = {
	    {"QZ668", 112, -1,
	        {{"servo 3", &kRCServo, 3, 3,
	            // Positions 0 to 180 over pulse widths 550 to 2450 us: 1500 us is
	            // 90.
	            {{"target reached at 1500 us in 16ths", {0x70, 0x5D, 0xC0}, {"reached 90"}},
	                {"bad power", {0x74}, {kBadPower}}},
	            {{"target 90 as 1500000 ns", SET(KorvaneRCServoHandle, KorvaneRCServo_setTargetPosition(ch, 90)),
	                 {{0x58, 0x00, 0x16, 0xE3, 0x60}}},
	                {"engaged", SET(KorvaneRCServoHandle, KorvaneRCServo_setEngaged(ch, 1)), {{0x71, 0xFF}}},
	                {"voltage 6 V", SET(KorvaneRCServoHandle, KorvaneRCServo_setVoltage(ch, RCSERVO_VOLTAGE_6V)),
	                    {{0x76, 0x02}}},
	                {"speed ramping off in four bytes",
	                    SET(KorvaneRCServoHandle, KorvaneRCServo_setSpeedRampingState(ch, 0)),
	                    {{0x77, 0x00, 0x00, 0x00, 0x00}}},
	                {"min pulse width 1000 us", SET(KorvaneRCServoHandle, KorvaneRCServo_setMinPulseWidth(ch, 1000)),
	                    {{0x72, 0x00, 0x0F, 0x42, 0x40}}},
	                {"max pulse width 2000 us", SET(KorvaneRCServoHandle, KorvaneRCServo_setMaxPulseWidth(ch, 2000)),
	                    {{0x73, 0x00, 0x1E, 0x84, 0x80}}},
	                // Now 180 positions are 1000 us: 900/s is 5000 us/s, 9000/s^2
	                // 50000 us/s^2.
	                {"velocity limit 5000 us/s in 16ths per 50",
	                    SET(KorvaneRCServoHandle, KorvaneRCServo_setVelocityLimit(ch, 900)),
	                    {{0x59, 0x00, 0x00, 0x06, 0x40}}},
	                {"acceleration 50000 us/s^2 in 16ths per 2500",
	                    SET(KorvaneRCServoHandle, KorvaneRCServo_setAcceleration(ch, 9000)),
	                    {{0x5A, 0x00, 0x00, 0x01, 0x40}}}}}}},
	    {"QZ693", 113, -1, {servoMotor({0x78, 0x01, 0x00})}},
	    {"QZ694", 114, -1, {servoMotor({0x78, 0x01, 0x80})}},
	    {"QZ695", 115, -1, {servoMotor({0x78, 0x01, 0x00})}},
	    {"QZ696", 116, -1,
	        {{"continuous rotation", &kDCMotor, 0, 0,
	            {{"reverse half speed", {0x60, 0x40, 0x00, 0x80, 0x00}, {"velocity -0.5"}},
	                {"forward, the low flag bits ignored", {0x60, 0x3F, 0xFF, 0xFF, 0xFF}, {"velocity 1"}}},
	            {{"target velocity -0.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetVelocity(ch, -0.5)),
	                 {{0x64, 0xFF, 0xF0, 0x00, 0x01}}},
	                {"acceleration 0.25", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setAcceleration(ch, 0.25)),
	                    {{0x5A, 0x00, 0x00, 0x08, 0x00}}},
	                {"braking 0.5", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setTargetBrakingStrength(ch, 0.5)),
	                    {{0x65, 0x00, 0x0F, 0xFF, 0xFF}}},
	                // The class offers no current limit on this servo.
	                {"current limit is not offered", SET(KorvaneDCMotorHandle, KorvaneDCMotor_setCurrentLimit(ch, 2.0)),
	                    {}, EKORVANE_UNSUPPORTED}},
	            {"braking 0", "velocity 0"}}}},
	};
	// QZ696 goes through the DC motor class, but its report is laid out differently: a flag word
	// whose bit 0x4000 means reverse, then the speed with 0xFFFF as 1. So 0x4000, 0x8000 is -0.5,
	// and 0x3FFF, 0xFFFF is 1 with the other flags ignored. Braking is already known as 0 at
	// attach, so the reports raise velocity alone.
	runModels(models);
}

// ---------------------------------------------------------------------------
// Stepper controllers

// The state packet: position, velocity in 256ths, the stop indication.
Bytes stepperState(int64_t position, int32_t velocity256, uint8_t stopped) {
	// Builds 14 bytes: the id, 8 of position, 4 of velocity and the stop byte, with the high byte
	// first in both numbers.
	Bytes out = {0x7B};
	// The cast to unsigned comes before the shift, so a negative position is split as its two's
	// complement bits, and -1 becomes eight 0xFF bytes.
	for (int i = 7; i >= 0; i--)
		out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(position) >> (8 * i)));
	// The caller passes the velocity already multiplied by 256: -128 stands for -0.5 and goes out
	// as FF FF FF 80.
	for (int i = 3; i >= 0; i--)
		out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(velocity256) >> (8 * i)));
	out.push_back(stopped);
	return out;
}

std::vector<Setter> stepperSetters() {
	// Each setting has its own scale, and fractions are cut: the velocity limit is in whole steps,
	// so 1000.9 is sent as 1000 (0x03E8). Acceleration times 128 and current times 256 both give
	// 320 here (2.5 * 128 and 1.25 * 256), so the two packets share the value 0x0140 under
	// different ids and field widths.
	return {
	    {"target -1", SET(KorvaneStepperHandle, KorvaneStepper_setTargetPosition(ch, -1)),
	        {{0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
	    {"velocity limit 1000.9 in whole steps", SET(KorvaneStepperHandle, KorvaneStepper_setVelocityLimit(ch, 1000.9)),
	        {{0x59, 0x00, 0x00, 0x03, 0xE8}}},
	    {"acceleration 2.5 in 128ths", SET(KorvaneStepperHandle, KorvaneStepper_setAcceleration(ch, 2.5)),
	        {{0x5A, 0x00, 0x00, 0x01, 0x40}}},
	    {"current limit 1.25 A", SET(KorvaneStepperHandle, KorvaneStepper_setCurrentLimit(ch, 1.25)),
	        {{0x7F, 0x01, 0x40}}},
	    {"holding current 0.5 A", SET(KorvaneStepperHandle, KorvaneStepper_setHoldingCurrentLimit(ch, 0.5)),
	        {{0x7A, 0x00, 0x80}}},
	    {"run mode", SET(KorvaneStepperHandle, KorvaneStepper_setControlMode(ch, CONTROL_MODE_RUN)), {{0x77, 0x01}}},
	    {"data interval 100 ms", SET(KorvaneStepperHandle, KorvaneStepper_setDataInterval(ch, 100)),
	        {{0xFC, 0x00, 0x64}}},
	    {"engaged", SET(KorvaneStepperHandle, KorvaneStepper_setEngaged(ch, 1)), {{0x78, 0xFF}}},
	    {"disengaged", SET(KorvaneStepperHandle, KorvaneStepper_setEngaged(ch, 0)), {{0x78, 0x00}}},
	};
}

// Raised for the one-byte report 0x5D, which both stepper models send.
const std::string kFailsafe = "error 4108 Failsafe procedure initiated.";

TEST_F(HubPortMotionE2E, StepperControllers) {
	// While the class does not know whether the motor moves, a stop
	// indication raises no stopped event.
	const Report state = {
	    "position 256, velocity -0.5, stopped", stepperState(256, -128, 1), {"position 256", "velocity -0.5"}};
	// QZ675 turns packet 0x76 into an over-current error, while QZ674 has no such report and must
	// stay silent. On QZ674 the state packet is sent again after the silent and the short reports,
	// and has to raise both of its events as before. Position and velocity are raised each time,
	// even when unchanged.
	const std::vector<ModelRow> models = {
	    {"QZ674", 122, -1,
	        {{"stepper", &kStepper, 0, 0,
	            {state, {"failsafe", {0x5D}, {kFailsafe}}, {"no over-current report on QZ674", {0x76}, {}},
	                {"a short state is refused", {0x7B, 0x00, 0x00}, {}}, state},
	            stepperSetters()}}},
	    {"QZ675", 123, -1,
	        {{"stepper", &kStepper, 0, 0,
	            {state, {"failsafe", {0x5D}, {kFailsafe}},
	                {"over current", {0x76}, {"error 4104 Over current error detected. Device has been reset."}}},
	            stepperSetters()}}},
	};
	// The setters engage the motor and disengage it again, so the channel is closed disengaged.
	runModels(models);
}

// A move: the class holds the motor moving once it accepts a target away
// from the position while engaged; the controller's reports carry the
// motor along, and its stop indication then ends the move with one
// stopped event. A stop indication while the class holds the motor stopped,
// or no stop indication then, raises none.
TEST_F(HubPortMotionE2E, StepperMoveEndsWithOneStoppedEvent) {
	// The two rows are the QZ674 and QZ675 of the table above. Each gets a fresh handle and log,
	// so the moving state starts out unknown both times.
	for (uint32_t row : {122u, 123u}) {
		SCOPED_TRACE(row);
		hub_->plugDevice(kPort, row);
		Events events;
		KorvaneHandle h = kStepper.create(&events);
		ASSERT_NE(h, nullptr);
		auto *stepper = reinterpret_cast<KorvaneStepperHandle>(h);
		ASSERT_TRUE(openOnPort(h, kPort, false));
		// Sends one report on slot 0 and checks exactly the events it raises. A missing stopped
		// event makes the wait run out, and an unexpected one fails the comparison.
		const auto push = [&](const Bytes &packet, std::vector<std::string> want) {
			const size_t before = events.size();
			hub_->pushPacket(kPort, framed(0, packet));
			EXPECT_TRUE(eventually([&] { return events.size() >= before + want.size(); }));
			EXPECT_EQ(events.since(before), want);
		};
		// The cached moving state, 2 while unknown (the getter then
		// answers that the value is unknown).
		const auto moving = [&] {
			// Differs from 0, 1 and 2, so a getter that left the value unwritten would show up in
			// the checks.
			int m = -1;
			(void)KorvaneStepper_getIsMoving(stepper, &m);
			return m;
		};

		// Puts the motor at position 0, which is where its target is too. The report's stop
		// indication raises nothing, because the moving state is still unknown.
		push(stepperState(0, 0, 1), {"position 0", "velocity 0"});
		const size_t before = hub_->sentToPort(kPort).size();
		EXPECT_EQ(moving(), 2);
		// Engaging alone does not start a move, since target and position are both 0. The state
		// stays unknown and does not become stopped.
		ASSERT_EQ(KorvaneStepper_setEngaged(stepper, 1), EKORVANE_OK);
		EXPECT_EQ(moving(), 2) << "at its target already: not set moving";
		// This is what starts the move: engaged, with a target of 1000 away from position 0. The
		// class sets the state as it accepts the target, before any report says that the motor
		// runs.
		ASSERT_EQ(KorvaneStepper_setTargetPosition(stepper, 1000), EKORVANE_OK);
		EXPECT_EQ(moving(), 1);
		// Written as raw frames: in slot 0 a packet is preceded by its length, 2 for the engage
		// packet and 9 for the id and the 64-bit target. The equality also shows that reading the
		// moving state sent nothing.
		EXPECT_EQ(sentSince(kPort, before),
		    (std::vector<Bytes>{{0x02, 0x78, 0xFF}, {0x09, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}}));

		// Half way, at 200 steps a second (200 * 256 in the packet) and without a stop indication,
		// so the class still holds the motor moving.
		push(stepperState(500, 200 * 256, 0), {"position 500", "velocity 200"});
		// The stop indication meets a moving motor, so the stopped event follows the position and
		// velocity events and the cached state goes to 0.
		push(stepperState(1000, 0, 1), {"position 1000", "velocity 0", "stopped"});
		EXPECT_EQ(moving(), 0);
		// The controller may repeat its stop indication. The state is already 0, so a second
		// stopped event must not follow, and neither may a report without the indication bring
		// one.
		push(stepperState(1000, 0, 1), {"position 1000", "velocity 0"});
		push(stepperState(1000, 0, 0), {"position 1000", "velocity 0"});

		// A new mark, so that the disengage packet is compared by itself.
		const size_t beforeStop = hub_->sentToPort(kPort).size();
		ASSERT_EQ(KorvaneStepper_setEngaged(stepper, 0), EKORVANE_OK);
		EXPECT_EQ(sentSince(kPort, beforeStop), (std::vector<Bytes>{{0x02, 0x78, 0x00}}));
		// Disengaging a motor that already stands must not make the next stop indication count as
		// the end of a move.
		push(stepperState(1000, 0, 1), {"position 1000", "velocity 0"});

		EXPECT_EQ(Korvane_close(h), EKORVANE_OK);
		kStepper.destroy(h);
		// Frees the port for the second model; plugging it while the first is still there would
		// mix the two.
		hub_->emptyPort(kPort);
	}
}

} // namespace
