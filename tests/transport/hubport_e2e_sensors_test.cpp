// The measuring and simple output models on hub ports end to end, one test
// per channel class of a model: the model plugged on a simulated smart hub
// (tests/support/hub_simulator.h), its channel opened through the C API by
// the hub's serial number, the port and the channel index, then steps in
// order. A step pushes a packet from the port (with the header of the
// channel's slot) and expects the class's events it causes, or calls a
// setter and expects its return code and the packets the port received.
// The bytes are the models' byte-table examples; here they go through the
// hub driver, the hub-port bus, the hub-port device driver, the codec and
// the channel class.
#include <string.h>

#include "transport/hubport_fixture.h"
#include "transport/hubport_sensor_events.h"

using namespace hubport_e2e;
using namespace hubport_sensor_events;

namespace {

// ---------------------------------------------------------------------------
// Rows

using Setter = std::function<KorvaneReturnCode(KorvaneChannelHandle)>;

// One action of a test and what must follow from it. The runner pushes packet if it is not empty,
// then calls set if it is not null, and after that compares packets and events. The helpers read
// and set fill one of the two and leave the other empty.
struct Step {
	const char *what;
	// The channel header is not part of these bytes. The runner adds it with framed() for the
	// row's slot, so the same example can be used on another slot.
	Bytes packet;              // from the port, type byte first; empty: none
	Setter set;                // null: none
	// Compared only in a step with a setter. A refusal such as EKORVANE_INVALIDARG is an expected
	// answer like any other.
	KorvaneReturnCode rc;      // the setter's answer
	// Compared as a whole list, also only in a step with a setter: an empty list states that the
	// call sends nothing, as for a refused range or a trigger kept on the host.
	std::vector<Bytes> sent;   // the packets the port receives, type byte first
	// An empty list is an expectation too: an event that arrives during such a step fails it.
	std::vector<Event> events; // the events the step raises, in order
};

// A step driven from the device side. An empty events list turns it into a check that the packet
// is ignored, as for a report cut short or one of a type the channel does not handle.
Step read(const char *what, Bytes packet, std::vector<Event> events) {
	return {what, std::move(packet), nullptr, EKORVANE_OK, {}, std::move(events)};
}
// A step driven from the host side. The defaults fit a setter that succeeds and raises nothing.
// Events are given for a setter that raises one itself, as the sensor type does, which converts
// the last voltage at once.
Step set(const char *what, Setter fn, std::vector<Bytes> sent, KorvaneReturnCode rc = EKORVANE_OK,
    std::vector<Event> events = {}) {
	return {what, {}, std::move(fn), rc, std::move(sent), std::move(events)};
}

// One test: a channel of a model and the steps it goes through on a single open. The steps share
// the channel's state, so their order matters: the frequency counter's second report gives a
// frequency only because a first one came before it.
struct Row {
	// GoogleTest uses it as the suffix of the test's name, so it must be unique within its table
	// and hold only letters, digits and underscores.
	const char *name; // the test's name
	uint32_t rowUid;  // the model's device-table row
	// The create, destroy and listener functions of the channel class, which let one runner serve
	// every class.
	const ChannelClass *cls;
	// Counted per class, while the slot counts across the device. On row 82 the voltage input with
	// index 7 is slot 15, and on row 126 the voltage input with index 3 is slot 8. The open uses
	// the index, the packet header the slot.
	int channel; // the class's channel index on the device
	int slot;    // the channel's slot (its unique index) on the device
	std::vector<Step> steps;
};

// A row in the test's output: its name.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

// Byte helpers for the examples: a type byte then an int32 big-endian, or
// then a single in host (little-endian) order.
Bytes be32(uint8_t type, int32_t v) {
	// The shifts work on the unsigned value, so a negative number gives its two's complement
	// bytes: -32768, written 0xFFFF8000, becomes FF FF 80 00.
	const uint32_t u = static_cast<uint32_t>(v);
	return {type, uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
}
Bytes single(uint8_t type, float f) {
	uint8_t raw[4];
	// memcpy takes the bytes of the single as they lie in memory, without a cast that breaks the
	// aliasing rules. On a little-endian host 0.5f, which is 0x3F000000, gives 00 00 00 3F. A
	// big-endian host would give the reverse and the expected packets would not match.
	memcpy(raw, &f, 4);
	return {type, raw[0], raw[1], raw[2], raw[3]};
}

// A single that is no number (the bytes 7F FF FF FF), and infinities: a
// board that sends one reports no reading, but the channel's saturation.
std::vector<Step> nonFinite(uint8_t type) {
	const Event saturated = saturation();
	// All three packets carry the type of an ordinary reading, not that of a saturation report, so
	// the channel has to tell from the value alone. The first pattern is not a number in either
	// byte order; the infinities are 0x7F800000 and 0xFF800000 in little-endian order.
	return {
	    read("7F FF FF FF (not a number) is saturation", {type, 0x7F, 0xFF, 0xFF, 0xFF}, {saturated}),
	    read("infinity is saturation", {type, 0x00, 0x00, 0x80, 0x7F}, {saturated}),
	    read("minus infinity is saturation", {type, 0x00, 0x00, 0x80, 0xFF}, {saturated}),
	};
}
// The steps with those of nonFinite after the first one (or at the end).
std::vector<Step> withNonFinite(uint8_t type, std::vector<Step> steps, bool atEnd = false) {
	// Kept in a variable because the insert below needs both iterators from the same vector; two
	// calls of nonFinite would give iterators of two different ones.
	const std::vector<Step> more = nonFinite(type);
	// Without atEnd the list must hold at least one step, as begin() + 1 is past the end of an
	// empty one. The voltage input with a sensor type uses atEnd: its 2.5 V reading then stays
	// directly before the step that sets the type and expects 75 degrees from that voltage.
	steps.insert(atEnd ? steps.end() : steps.begin() + 1, more.begin(), more.end());
	return steps;
}

// ---------------------------------------------------------------------------
// The runner

class HubPortSensorE2E : public HubPortE2E, public ::testing::WithParamInterface<Row> {
  protected:
	// The device is plugged, opened, fed and listened to on this one port; a different number in
	// any of these places would leave the test waiting for traffic that goes elsewhere.
	static constexpr int kPort = 2;
};

// Runs one row: plug the device, create the channel, set the listeners, open it, go through the
// steps, close it. Checks within the steps are EXPECTs, so a failed step is reported and the later
// ones still run. The setup uses ASSERTs, since no step makes sense without an open channel.
TEST_P(HubPortSensorE2E, StepsThroughTheCApi) {
	const Row &row = GetParam();
	hub_->plugDevice(kPort, row.rowUid);
	Recorder events;
	KorvaneChannelHandle ch = nullptr;
	ASSERT_EQ(row.cls->create(&ch), EKORVANE_OK);
	// A class without events of its own leaves listen null. The error listener below is set for
	// all classes, because saturation and faults arrive through it.
	if (row.cls->listen != nullptr)
		row.cls->listen(ch, &events);
	// Both listeners are in place before the open, so an event raised while the channel opens is
	// recorded and cannot slip in unseen.
	ASSERT_EQ(listenForErrors(ch, &events), EKORVANE_OK);
	ASSERT_EQ(Korvane_setChannel(&ch->header, row.channel), EKORVANE_OK);
	ASSERT_TRUE(openOnPort(&ch->header, kPort, false));
	// Waits until the traffic of the open has settled. Otherwise its packets could be counted as
	// sent by the first step, and its events as raised by it.
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));

	// Index of the first event not yet accounted for. It starts after whatever the open raised, so
	// the steps are judged only by what they cause.
	size_t heard = events.size();
	for (const Step &s : row.steps) {
		// Adds the step's description to every failure message in this round of the loop; the line
		// number alone would be the same for all steps and rows.
		SCOPED_TRACE(s.what);
		// Taken before the step acts. Packets of earlier steps stay in the hub's list, and this
		// count marks where the step's own begin.
		const size_t sentBefore = hub_->sentToPort(kPort).size();
		if (!s.packet.empty())
			hub_->pushPacket(kPort, framed(row.slot, s.packet));
		if (s.set) {
			// The lambda gets the generic handle, and its answer is compared before the packets,
			// so a refused call shows its code even when something was sent.
			EXPECT_EQ(s.set(ch), s.rc);
			std::vector<Bytes> want;
			for (const Bytes &b : s.sent)
				want.push_back(framed(row.slot, b));
			// Waits for a total, not for the step's share: with 3 packets already there and 1
			// expected, it waits for 4. With nothing expected there is no count to wait for, and
			// the comparison follows directly.
			if (!want.empty()) {
				EXPECT_TRUE(hub_->waitSentToPort(kPort, sentBefore + want.size(), waitMs(5000)));
			}
			// Compares number, order and bytes including the header, so a packet too many fails
			// the step just as a missing or altered one does.
			EXPECT_EQ(sentSince(kPort, sentBefore), want);
		}
		// A step that raises nothing is shown by the next step's events
		// (and by the count after the last one).
		if (!s.events.empty()) {
			// Events come in after the packet is pushed, hence the polling. The test is for at
			// least the expected number, because a surplus event must not make the wait run out;
			// it is reported separately below.
			EXPECT_TRUE(eventually([&] { return events.size() >= heard + s.events.size(); })) << "too few events";
		} else if (!s.packet.empty()) {
			// With no event to wait for, idleness of the hub is the sign that the packet has been
			// dealt with before the events are read.
			EXPECT_TRUE(hub_->waitIdle(waitMs(5000)));
		}
		const std::vector<Event> got = events.since(heard);
		// Bounded by both lists, so a missing event ends the comparison without reading past the
		// end of got. The shortage itself has been reported by the wait above.
		for (size_t i = 0; i < s.events.size() && i < got.size(); i++)
			EXPECT_TRUE(sameEvent(s.events[i], got[i])) << "event " << i;
		// Only the first surplus event is described. Its index is the number of expected events,
		// since those before it have been compared in the loop.
		if (got.size() > s.events.size())
			ADD_FAILURE() << "unexpected event " << describe(got[s.events.size()]);
		// Moves on by what arrived, not by what was expected. An extra event therefore fails its
		// own step and does not shift the comparison in all later ones.
		heard += got.size();
	}
	// The last step has no successor to reveal an event that came late, so the count is checked
	// once more after the hub is idle.
	EXPECT_TRUE(hub_->waitIdle(waitMs(5000)));
	EXPECT_EQ(events.size(), heard) << "events after the last step";

	// The channel is closed before it is destroyed, and while the recorder its listeners point to
	// still exists.
	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	EXPECT_EQ(row.cls->destroy(&ch), EKORVANE_OK);
}

// Gives names such as Analog/HubPortSensorE2E.StepsThroughTheCApi/QZ634_PHSensor, so a single row
// can be picked with a test filter; by default the suffix would be a running number.
std::string rowName(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Analog inputs

const std::vector<Row> kAnalogRows = {
    {"QZ634_PHSensor", 80, &kPHSensor, 0, 0,
        {
            read("pH 7", {0xB9, 0x07, 0x00, 0x00, 0x00}, {value(7)}),
            read("pH rounded to 5 decimals", {0xB9, 0x07, 0x12, 0x34, 0x56}, {value(7.07111)}),
            read("a report shorter than its layout raises nothing", {0xB9, 0x07, 0x12}, {}),
            read("saturation", {0xBA}, {saturation()}),
            set("pH change trigger 0.5", [](auto h) { return KorvanePHSensor_setPHChangeTrigger(h, 0.5); },
                {{0xBB, 0x00, 0x80, 0x00, 0x00}}),
            set("correction temperature 25.3 (eighths, truncated)",
                [](auto h) { return KorvanePHSensor_setCorrectionTemperature(h, 25.3); }, {{0xBC, 0x00, 0xCA}}),
            set("data interval 100 ms", [](auto h) { return KorvanePHSensor_setDataInterval(h, 100); },
                {{0xFC, 0x00, 0x64}}),
        }},
    {"QZ634_VoltageInput", 80, &kVoltageInput, 0, 1,
        {
            read("0.5 V", be32(0x11, 0x00800000), {value(0.5)}),
            read("saturation", {0x12}, {saturation()}),
            set("voltage trigger 0.5 V", [](auto h) { return KorvaneVoltageInput_setVoltageChangeTrigger(h, 0.5); },
                {be32(0x10, 0x00800000)}),
            set("range 2 V", [](auto h) { return KorvaneVoltageInput_setVoltageRange(h, VOLTAGE_RANGE_2V); },
                {{0x16, 0x07}}),
            set(
                "range 5 V is refused, nothing sent",
                [](auto h) { return KorvaneVoltageInput_setVoltageRange(h, VOLTAGE_RANGE_5V); }, {},
                EKORVANE_INVALIDARG),
            set("range 400 mV", [](auto h) { return KorvaneVoltageInput_setVoltageRange(h, VOLTAGE_RANGE_400mV); },
                {{0x16, 0x05}}),
        }},
    {"QZ636_VoltageRatioInput3", 82, &kVoltageRatioInput, 3, 3,
        withNonFinite(0x1B,
            {
                read("ratio 0.25", single(0x1B, 0.25f), {value(0.25)}),
                read("saturation", {0x1C}, {saturation()}),
                set("ratio trigger 0.5",
                    [](auto h) { return KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(h, 0.5); },
                    {single(0x1A, 0.5f)}),
                set("data interval 200 ms", [](auto h) { return KorvaneVoltageRatioInput_setDataInterval(h, 200); },
                    {{0xFC, 0x00, 0xC8}}),
            })},
    {"QZ636_VoltageInput7_SensorType", 82, &kVoltageInput, 7, 15,
        withNonFinite(0x11,
            {
                read("2.5 V", single(0x11, 2.5f), {value(2.5)}),
                set("a temperature sensor type: converted at once, nothing sent",
                    [](auto h) { return KorvaneVoltageInput_setSensorType(h, SENSOR_TYPE_QZ561); }, {}, EKORVANE_OK,
                    {sensor(75, KORVUNIT_DEGREE_CELCIUS,
                        "\xC2\xB0"
                        "C")}),
                read("4 V is out of the sensor's range", single(0x11, 4.0f),
                    {error(EEKORVANE_OUTOFRANGE, "Sensor value is ouside the valid range for this sensor.")}),
                read("2 V is 50 degrees", single(0x11, 2.0f),
                    {sensor(50, KORVUNIT_DEGREE_CELCIUS,
                        "\xC2\xB0"
                        "C")}),
                read("saturation", {0x12}, {saturation()}),
                set("voltage trigger 0.1 V", [](auto h) { return KorvaneVoltageInput_setVoltageChangeTrigger(h, 0.1); },
                    {{0x10, 0xCD, 0xCC, 0xCC, 0x3D}}),
            },
            true)},
    {"QZ640_VoltageInput", 90, &kVoltageInput, 0, 0,
        {
            read("2.5 V", be32(0x11, 0x02800000), {value(2.5)}),
            read("saturation", {0x12}, {saturation()}),
            set("sensor supply 24 V", [](auto h) { return KorvaneVoltageInput_setPowerSupply(h, POWER_SUPPLY_24V); },
                {{0xC1, 0x03}}),
            set("voltage trigger 0.5 V", [](auto h) { return KorvaneVoltageInput_setVoltageChangeTrigger(h, 0.5); },
                {be32(0x10, 0x00800000)}),
        }},
    {"QZ640_CurrentInput", 90, &kCurrentInput, 0, 1,
        {
            read("0.0004 A is below the window: nothing", be32(0x54, 0x1A37), {}),
            read("0.004 A", be32(0x54, 0x10625), {value(0.004)}),
            read("0.02 A, the top of the window", be32(0x54, 0x51EB8), {value(0.02)}),
            read("0.02001 A is saturation", be32(0x54, 0x51F60), {saturation()}),
            read("saturation", {0x55}, {saturation()}),
            set("current trigger 0.01 A", [](auto h) { return KorvaneCurrentInput_setCurrentChangeTrigger(h, 0.01); },
                {{0x53, 0x00, 0x83, 0x12, 0x6E}}),
            set("sensor supply 12 V", [](auto h) { return KorvaneCurrentInput_setPowerSupply(h, POWER_SUPPLY_12V); },
                {{0xC1, 0x02}}),
        }},
    {"QZ640_DigitalInput", 90, &kDigitalInput, 0, 2,
        {
            read("state 1 (bit 0 of 03)", {0x08, 0x03}, {value(1)}),
            read("a report shorter than its layout raises nothing", {0x08}, {}),
            read("state 0 (bit 0 of 02)", {0x08, 0x02}, {value(0)}),
            set("input mode PNP", [](auto h) { return KorvaneDigitalInput_setInputMode(h, INPUT_MODE_PNP); },
                {{0xC2, 0x02}}),
            set("sensor supply off", [](auto h) { return KorvaneDigitalInput_setPowerSupply(h, POWER_SUPPLY_OFF); },
                {{0xC1, 0x01}}),
        }},
    {"QZ640_FrequencyCounter", 90, &kFrequencyCounter, 0, 3,
        {
            read("the first report: counts only",
                {0x84, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x64, 0x00, 0x0F, 0x40, 0x00}, {count(100, 999.424)}),
            read("a report shorter than its layout raises nothing",
                {0x84, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x64}, {}),
            read("the second report: 100 edges in 1 s",
                {0x84, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x64, 0x00, 0x0F, 0x40, 0x00},
                {frequency(100), count(100, 1000)}),
            set("input mode NPN", [](auto h) { return KorvaneFrequencyCounter_setInputMode(h, INPUT_MODE_NPN); },
                {{0xC2, 0x01}}),
            set("sensor supply 24 V",
                [](auto h) { return KorvaneFrequencyCounter_setPowerSupply(h, POWER_SUPPLY_24V); }, {{0xC1, 0x03}}),
        }},
    {"QZ641_BridgeInput1", 91, &kVoltageRatioInput, 1, 1,
        {
            read("full scale", {0x1B, 0x7F, 0xFF, 0xFF, 0xFF}, {value(1.0)}),
            read("negative full scale, not rounded", {0x1B, 0x80, 0x00, 0x00, 0x00}, {value(-1.0000000004656613)}),
            read("saturation", {0x1C}, {saturation()}),
            set("ratio trigger 0.5",
                [](auto h) { return KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(h, 0.5); },
                {be32(0x1A, 0x40000000)}),
            set("bridge enabled", [](auto h) { return KorvaneVoltageRatioInput_setBridgeEnabled(h, 1); },
                {{0x1E, 0xFF}}),
            set("bridge disabled", [](auto h) { return KorvaneVoltageRatioInput_setBridgeEnabled(h, 0); },
                {{0x1E, 0x00}}),
            set("gain 128", [](auto h) { return KorvaneVoltageRatioInput_setBridgeGain(h, BRIDGE_GAIN_128); },
                {{0x1D, 0x08}}),
        }},
    {"QZ684_CurrentInput", 92, &kCurrentInput, 0, 0,
        {
            read("-0.5 A, not rounded", be32(0x54, static_cast<int32_t>(0xFFFF8000)), {value(-0.5)}),
            read("saturation", {0x55}, {saturation()}),
            set("current trigger 0.25 A", [](auto h) { return KorvaneCurrentInput_setCurrentChangeTrigger(h, 0.25); },
                {be32(0x53, 0x4000)}),
        }},
};
// Scales differ by model even under one packet type. The current input of row 90 divides by 2^24:
// 0x10625 is 67109, or 0.004 A. That of row 92 divides by 2^16: 0xFFFF8000 is -32768, or -0.5 A.
// The bridge divides by 2^31 - 1, so 7F FF FF FF is exactly 1 and 80 00 00 00 lies just beyond -1.
// The frequency counter's first report takes its time from the last field, 999424 as 999.424 ms,
// the second from the first field, 1000000 as 1000 ms.
INSTANTIATE_TEST_SUITE_P(Analog, HubPortSensorE2E, ::testing::ValuesIn(kAnalogRows), rowName);

// ---------------------------------------------------------------------------
// Digital inputs and outputs, voltage outputs, the data adapter

// A data-adapter packet of 48 bytes, the longest the class takes.
Bytes longestData() {
	Bytes b;
	// The bytes run from A0 to CF and are all different, so a lost, doubled or swapped byte shows
	// up in the comparison.
	for (int i = 0; i < 48; i++)
		b.push_back(static_cast<uint8_t>(0xA0 + i));
	return b;
}
Bytes withType(uint8_t type, Bytes payload) {
	// The payload is the function's own copy, so putting the type byte in front changes nothing
	// for the caller.
	payload.insert(payload.begin(), type);
	return payload;
}

// In a data event the bytes come first and the overrun flag last: type 0x95 with 41 42 gives 41,
// 42, 1, and type 0x93 without data gives the flag 0 alone.
const std::vector<Row> kDigitalRows = {
    {"QZ635_DataAdapter", 81, &kDataAdapter, 0, 0,
        {
            read("data with an overrun before them", {0x95, 0x41, 0x42}, {{Kind::Data, {0x41, 0x42, 1}, {}}}),
            read("an empty packet, no overrun", {0x93}, {{Kind::Data, {0}, {}}}),
            set("three bytes out",
                [](auto h) {
	                const uint8_t d[] = {0x01, 0x02, 0x03};
	                // The type byte 0x94 is added below the API: the caller passes 3 bytes and the
	                // port receives 4.
	                return KorvaneDataAdapter_sendPacket(h, d, sizeof d);
                },
                {{0x94, 0x01, 0x02, 0x03}}),
            set("48 bytes go as one packet",
                [](auto h) {
	                const Bytes d = longestData();
	                return KorvaneDataAdapter_sendPacket(h, d.data(), d.size());
                },
                {withType(0x94, longestData())}),
            set(
                "49 bytes are refused, nothing sent",
                [](auto h) {
	                Bytes d = longestData();
	                // One byte more than the longest packet, to test the limit from its far side;
	                // the step before it shows that 48 bytes still pass.
	                d.push_back(0xFF);
	                return KorvaneDataAdapter_sendPacket(h, d.data(), d.size());
                },
                {}, EKORVANE_INVALIDARG),
        }},
    {"QZ663_VoltageOutput", 83, &kVoltageOutput, 0, 0,
        {
            set("enabled", [](auto h) { return KorvaneVoltageOutput_setEnabled(h, 1); }, {{0x04, 0xFF}}),
            set("voltage 1.25 V", [](auto h) { return KorvaneVoltageOutput_setVoltage(h, 1.25); },
                {be32(0x05, 0x01400000)}),
            set("disabled", [](auto h) { return KorvaneVoltageOutput_setEnabled(h, 0); }, {{0x04, 0x00}}),
            read("an output fault", {0x06}, {error(EEKORVANE_VOLTAGEERROR, "Voltage Error Detected")}),
        }},
    {"QZ664_VoltageOutput", 84, &kVoltageOutput, 0, 0,
        {
            set("voltage -10 V", [](auto h) { return KorvaneVoltageOutput_setVoltage(h, -10); },
                {{0x05, 0xF6, 0x00, 0x00, 0x00}}),
            set("range 5 V",
                [](auto h) { return KorvaneVoltageOutput_setVoltageOutputRange(h, VOLTAGE_OUTPUT_RANGE_5V); },
                {{0x07, 0x02}}),
            set(
                "no enable switch: nothing sent", [](auto h) { return KorvaneVoltageOutput_setEnabled(h, 1); }, {},
                EKORVANE_UNSUPPORTED),
            read("an output fault", {0x06}, {error(EEKORVANE_VOLTAGEERROR, "Voltage Error Detected")}),
        }},
    {"QZ665_VoltageOutput", 85, &kVoltageOutput, 0, 0,
        {
            set("voltage 2.5 V", [](auto h) { return KorvaneVoltageOutput_setVoltage(h, 2.5); },
                {{0x05, 0x02, 0x80, 0x00, 0x00}}),
            set("range 10 V",
                [](auto h) { return KorvaneVoltageOutput_setVoltageOutputRange(h, VOLTAGE_OUTPUT_RANGE_10V); },
                {{0x07, 0x01}}),
            read("an output fault", {0x06}, {error(EEKORVANE_VOLTAGEERROR, "Voltage Error Detected")}),
        }},
    {"QZ637_DigitalInput3", 86, &kDigitalInput, 3, 3,
        {
            read("state 1 (bit 0 of 03)", {0x08, 0x03}, {value(1)}),
            read("state 0", {0x08, 0x00}, {value(0)}),
            read("state 1", {0x08, 0x01}, {value(1)}),
        }},
    {"QZ666_DigitalOutput2", 87, &kDigitalOutput, 2, 2,
        {
            set("duty cycle 0.5", [](auto h) { return KorvaneDigitalOutput_setDutyCycle(h, 0.5); },
                {{0x0A, 0x40, 0x00}}),
            set("state on", [](auto h) { return KorvaneDigitalOutput_setState(h, 1); }, {{0x0A, 0x80, 0x00}}),
            set("state off", [](auto h) { return KorvaneDigitalOutput_setState(h, 0); }, {{0x0A, 0x00, 0x00}}),
            read("the model sends nothing: a packet raises nothing", {0x08, 0x01}, {}),
        }},
    {"QZ638_DigitalInput1", 88, &kDigitalInput, 1, 1,
        {
            read("state 1", {0x08, 0x01}, {value(1)}),
            read("state 0 (bit 0 of FE)", {0x08, 0xFE}, {value(0)}),
        }},
    {"QZ639_DigitalInput15", 89, &kDigitalInput, 15, 15,
        {
            read("state 1", {0x08, 0x01}, {value(1)}),
            read("state 0", {0x08, 0x00}, {value(0)}),
        }},
};
// Voltages out are scaled by 2^24: 1.25 V is 0x01400000, and -10 V has F6 as its top byte. The
// digital output has one packet for state and duty cycle, a 16-bit number in which 0x8000 is fully
// on and 0x4000 is half. Digital inputs look at bit 0 only, so 03 reads as 1, while 02 and FE read
// as 0.
INSTANTIATE_TEST_SUITE_P(Digital, HubPortSensorE2E, ::testing::ValuesIn(kDigitalRows), rowName);

// ---------------------------------------------------------------------------
// Humidity, light and pressure

const std::vector<Row> kEnvironmentRows = {
    {"QZ657_HumiditySensor", 104, &kHumiditySensor, 0, 0,
        {
            read("45.5 %", {0x45, 0x00, 0x2D, 0x80, 0x00}, {value(45.5)}),
            read("a report shorter than its layout raises nothing", {0x45, 0x00, 0x2D}, {}),
            read("saturation", {0x46}, {saturation()}),
            read("a temperature report is not this channel's", {0x3B, 0x00, 0x19, 0x80, 0x00}, {}),
            read("45.08 %", {0x45, 0x00, 0x2D, 0x14, 0x7B}, {value(45.08)}),
            set("data interval 500 ms", [](auto h) { return KorvaneHumiditySensor_setDataInterval(h, 500); },
                {{0xFC, 0x01, 0xF4}}),
        }},
    {"QZ657_TemperatureSensor", 104, &kTemperatureSensor, 0, 1,
        {
            read("-10 degrees", {0x3B, 0xFF, 0xF6, 0x00, 0x00}, {value(-10)}),
            read("a humidity report is not this channel's", {0x45, 0x00, 0x2D, 0x80, 0x00}, {}),
            read("saturation", {0x3C}, {saturation()}),
            set("temperature trigger 2.5",
                [](auto h) { return KorvaneTemperatureSensor_setTemperatureChangeTrigger(h, 2.5); },
                {{0x3A, 0x00, 0x02, 0x80, 0x00}}),
        }},
    {"QZ660_LightSensor", 107, &kLightSensor, 0, 0,
        {
            read("45.125 lux, 4 decimals", {0x51, 0x00, 0x0B, 0x48, 0x00}, {value(45.125)}),
            read("123.456 lux, 2 decimals from 100 up", be32(0x51, 2022703), {value(123.46)}),
            read("saturation", {0x52}, {saturation()}),
            set("illuminance trigger 1.5",
                [](auto h) { return KorvaneLightSensor_setIlluminanceChangeTrigger(h, 1.5); },
                {{0x50, 0x00, 0x00, 0x60, 0x00}}),
        }},
    {"QZ667_PressureSensor", 111, &kPressureSensor, 0, 0,
        {
            read("101.325 kPa", {0x41, 0x00, 0x65, 0x53, 0x33}, {value(101.325)}),
            read("saturation", {0x42}, {saturation()}),
            set("pressure trigger 0.5", [](auto h) { return KorvanePressureSensor_setPressureChangeTrigger(h, 0.5); },
                {{0x40, 0x00, 0x00, 0x80, 0x00}}),
        }},
};
// Humidity, temperature and pressure are scaled by 2^16: 0x002D147B is about 45.0800018, which is
// rounded to 45.08. Light is scaled by 2^14: 2022703 / 16384 is about 123.456, reported as 123.46,
// and a trigger of 1.5 is sent as 24576, or 0x6000. The two channels of row 104 each get a report
// of the other's type on their own slot, to show that the type decides and not the slot alone.
INSTANTIATE_TEST_SUITE_P(Environment, HubPortSensorE2E, ::testing::ValuesIn(kEnvironmentRows), rowName);

// ---------------------------------------------------------------------------
// Sound

// A band report: ten powers (16 kHz first), the range byte, the saturation
// byte.
Bytes bandReport(float power, uint8_t range, uint8_t saturated) {
	// The whole report is 43 bytes: the type, ten singles of 4 bytes, the range and the saturation
	// byte. Range 1 stands for 102 dB and 2 for 82 dB.
	Bytes b = {0x92};
	for (int i = 0; i < 10; i++) {
		// single() puts a type byte in front, which the bands do not have. A dummy 0 is passed for
		// it and the insert below starts one byte later.
		const Bytes one = single(0, power);
		b.insert(b.end(), one.begin() + 1, one.end());
	}
	b.push_back(range);
	// Anything the bands say is overruled by a 1 here: the step with it expects the error and no
	// level, although the powers differ from those of the last level.
	b.push_back(saturated);
	return b;
}

// The report without its last bytes.
Bytes shortened(Bytes b, size_t drop) {
	// drop must not exceed the size, as the unsigned subtraction would wrap to a huge length.
	// Dropping 2 from a band report leaves the ten powers and takes away the range and saturation
	// bytes.
	b.resize(b.size() - drop);
	return b;
}

// The order carries the meaning. The trigger is 0 first, yet the repeated report raises nothing,
// so an unchanged level is held back even then. The short and the saturated report use power 4
// instead of 1: if either were taken as a reading, its level would differ from the last one and
// raise an event. The first and last expected numbers differ by 10 because ten equal powers add up
// to 10 dB more than one of them.
const std::vector<Row> kSoundRows = {
    {"QZ673_SoundSensor", 121, &kSoundSensor, 0, 0,
        {
            set("level trigger 0: stays on the host",
                [](auto h) { return KorvaneSoundSensor_setSPLChangeTrigger(h, 0); }, {}),
            read("every band at power 1, 102 dB range", bandReport(1.0f, 1, 0),
                {flatLevel(46.212496783678006, 43.37967904094106, 45.08667515103224, 36.212496783678006)}),
            read("the same level again raises nothing", bandReport(1.0f, 1, 0), {}),
            read("the same powers in the 82 dB range read 20 dB lower", bandReport(1.0f, 2, 0),
                {flatLevel(26.212496783678006, 23.379679040941056, 25.086675151032246, 16.212496783678006)}),
            read("a report shorter than its layout raises nothing", shortened(bandReport(4.0f, 1, 0), 2), {}),
            read("saturation raises only the error", bandReport(4.0f, 1, 1), {saturation()}),
            set("range 82 dB", [](auto h) { return KorvaneSoundSensor_setSPLRange(h, SPL_RANGE_82dB); },
                {{0x93, 0x02}}),
            set("data interval 100 ms", [](auto h) { return KorvaneSoundSensor_setDataInterval(h, 100); },
                {{0xFC, 0x00, 0x64}}),
        }},
};
INSTANTIATE_TEST_SUITE_P(Sound, HubPortSensorE2E, ::testing::ValuesIn(kSoundRows), rowName);

// ---------------------------------------------------------------------------
// Power guard, temperature and voltage inputs

// Singles as the boards send them: 21.38 is 21.3799991607666 as a single,
// 0.0123456 is 0.012345599941909313.
const float kTemperatureSingle = 21.38f;
// Both singles are slightly off their decimal value, so the expected result shows whether a model
// rounds. Rows 125 and 126 expect 21.38 and 0.012346, while row 128 expects the single itself,
// widened to a double.
const float kVoltageSingle = 0.0123456f;

// Shared by three reports of the power guard: overtemperature gone, overvoltage gone and all
// resolved. They all raise an error event with the code EEKORVANE_OK, so the text does not tell
// which condition ended.
const char kResolved[] = "All error conditions have been resolved.";

// A temperature channel whose values are singles: a reading, saturation
// and a trigger.
std::vector<Step> singleTemperature(double expected) {
	// The expected value is a parameter because models round differently. The non-finite readings
	// are placed after the first step. The short report holds 3D 0A, the first two of the four
	// bytes of 21.38 (3D 0A AB 41), so it is a valid reading cut in half.
	return withNonFinite(
	    0x3B, {
	              read("21.38 degrees as a single", single(0x3B, kTemperatureSingle), {value(expected)}),
	              read("a report shorter than its layout raises nothing", {0x3B, 0x3D, 0x0A}, {}),
	              read("saturation", {0x3C}, {saturation()}),
	              set("temperature trigger 0.5",
	                  [](auto h) { return KorvaneTemperatureSensor_setTemperatureChangeTrigger(h, 0.5); },
	                  {single(0x3A, 0.5f)}),
	          });
}
std::vector<Step> singleVoltage(double expected) {
	// Like singleTemperature, with the type bytes of a voltage input: 0x11 for a reading, 0x12 for
	// saturation, 0x10 for the trigger, which also travels as a single.
	return withNonFinite(0x11,
	    {
	        read("12.3456 mV as a single", single(0x11, kVoltageSingle), {value(expected)}),
	        read("saturation", {0x12}, {saturation()}),
	        set("voltage trigger 0.05", [](auto h) { return KorvaneVoltageInput_setVoltageChangeTrigger(h, 0.05); },
	            {single(0x10, 0.05f)}),
	    });
}
std::vector<Step> withThermocoupleType(std::vector<Step> steps) {
	// Appended last, so the readings before it run with the thermocouple type the channel has
	// after opening. The step is only for the thermocouple channels; the temperature IC rows use
	// the plain list.
	steps.push_back(set("thermocouple type K",
	    [](auto h) { return KorvaneTemperatureSensor_setThermocoupleType(h, THERMOCOUPLE_TYPE_K); }, {{0x3E, 0x02}}));
	return steps;
}
// An s8.24 voltage input with a range setting of its own packet type.
std::vector<Step> rangedVoltage(
    double expected, uint8_t rangeType, Korvane_VoltageRange accepted, Korvane_VoltageRange refused) {
	// The reading 0x013C0CA2 is 20712610, and divided by 2^24 about 1.2345678; row 130 expects
	// 1.2346, so it keeps 4 decimals. The range lambdas capture their argument by value because
	// the steps outlive this call. The byte sent for a range is the enum's own value, and the
	// refused range has to be one that the enum knows but the model lacks.
	return {
	    read("1.2345678 V", be32(0x11, 0x013C0CA2), {value(expected)}),
	    read("a report shorter than its layout raises nothing", {0x11, 0x01, 0x3C, 0x0C}, {}),
	    read("saturation", {0x12}, {saturation()}),
	    set("voltage trigger 0.5", [](auto h) { return KorvaneVoltageInput_setVoltageChangeTrigger(h, 0.5); },
	        {be32(0x10, 0x00800000)}),
	    set("an accepted range", [accepted](auto h) { return KorvaneVoltageInput_setVoltageRange(h, accepted); },
	        {{rangeType, static_cast<uint8_t>(accepted)}}),
	    set(
	        "a range the model does not have: refused, nothing sent",
	        [refused](auto h) { return KorvaneVoltageInput_setVoltageRange(h, refused); }, {}, EKORVANE_INVALIDARG),
	};
}

// The same voltage bytes mean different things by model: FF 00 00 00 is 255 V on row 120, which
// reads them as unsigned, and -1 V on row 129, which reads them as signed. In the power guard's
// steps each condition is raised before it is reported gone, and the short report in between must
// change nothing.
const std::vector<Row> kPowerRows = {
    {"QZ672_PowerGuard", 120, &kPowerGuard, 0, 0,
        {
            set("fan mode auto", [](auto h) { return KorvanePowerGuard_setFanMode(h, FAN_MODE_AUTO); }, {{0x9F, 0x03}}),
            set("over-voltage 30 V", [](auto h) { return KorvanePowerGuard_setOverVoltage(h, 30.0); },
                {{0xA2, 0x1E, 0x00, 0x00, 0x00}}),
            set("power on", [](auto h) { return KorvanePowerGuard_setPowerEnabled(h, 1); }, {{0xA6, 0xFF}}),
            set("power off", [](auto h) { return KorvanePowerGuard_setPowerEnabled(h, 0); }, {{0xA6, 0x00}}),
            read("overtemperature", {0xA5, 0x01}, {error(EEKORVANE_OVERTEMP, "Overtemperature Condition Detected.")}),
            read("a report shorter than its layout raises nothing", {0xA5}, {}),
            read("overtemperature gone", {0xA5, 0x00}, {error(EEKORVANE_OK, kResolved)}),
            read("overvoltage", {0xA3, 0x01}, {error(EEKORVANE_OVERVOLTAGE, "Overvoltage Condition Detected.")}),
            read("overvoltage gone", {0xA3, 0x00}, {error(EEKORVANE_OK, kResolved)}),
            read("energy dump", {0xA4}, {error(EEKORVANE_ENERGYDUMP, "Energy Dump in Progress.")}),
            read("0xA1 is not a report: nothing", {0xA1, 0x00}, {}),
            read("all resolved", {0xA0}, {error(EEKORVANE_OK, kResolved)}),
        }},
    {"QZ672_VoltageInput", 120, &kVoltageInput, 0, 1,
        {
            read("unsigned: FF 00 00 00 is 255 V", {0x11, 0xFF, 0x00, 0x00, 0x00}, {value(255.0)}),
            read("12.5 V", be32(0x11, 0x0C800000), {value(12.5)}),
            read("saturation", {0x12}, {saturation()}),
            set("voltage trigger 0.5", [](auto h) { return KorvaneVoltageInput_setVoltageChangeTrigger(h, 0.5); },
                {be32(0x10, 0x00800000)}),
        }},
    {"QZ672_TemperatureSensor", 120, &kTemperatureSensor, 0, 2,
        {
            read("25.5 degrees", {0x3B, 0x00, 0x19, 0x80, 0x00}, {value(25.5)}),
            read("saturation", {0x3C}, {saturation()}),
            set("temperature trigger 0.5",
                [](auto h) { return KorvaneTemperatureSensor_setTemperatureChangeTrigger(h, 0.5); },
                {{0x3A, 0x00, 0x00, 0x80, 0x00}}),
        }},
    {"QZ676_TemperatureSensor", 124, &kTemperatureSensor, 0, 0,
        {
            read("25.5 degrees", {0x3B, 0x00, 0x19, 0x80, 0x00}, {value(25.5)}),
            read("-10 degrees", {0x3B, 0xFF, 0xF6, 0x00, 0x00}, {value(-10)}),
            read("saturation", {0x3C}, {saturation()}),
            set("temperature trigger 0.5",
                [](auto h) { return KorvaneTemperatureSensor_setTemperatureChangeTrigger(h, 0.5); },
                {{0x3A, 0x00, 0x00, 0x80, 0x00}}),
            set("data interval 1 s", [](auto h) { return KorvaneTemperatureSensor_setDataInterval(h, 1000); },
                {{0xFC, 0x03, 0xE8}}),
        }},
    {"QZ677_Thermocouple", 125, &kTemperatureSensor, 0, 0, withThermocoupleType(singleTemperature(21.38))},
    {"QZ677_TemperatureIC", 125, &kTemperatureSensor, 1, 1, singleTemperature(21.38)},
    {"QZ677_VoltageInput", 125, &kVoltageInput, 0, 2, singleVoltage(0.012346)},
    {"QZ678_Thermocouple2", 126, &kTemperatureSensor, 2, 2, withThermocoupleType(singleTemperature(21.38))},
    {"QZ678_TemperatureIC", 126, &kTemperatureSensor, 4, 4, singleTemperature(21.38)},
    {"QZ678_VoltageInput3", 126, &kVoltageInput, 3, 8, singleVoltage(0.012346)},
    {"QZ679_RTD", 127, &kTemperatureSensor, 0, 0,
        withNonFinite(0x3B,
            {
                read("21.38 degrees, 3 decimals", single(0x3B, kTemperatureSingle), {value(21.38)}),
                read("saturation", {0x3C}, {saturation()}),
                set("RTD type PT1000 3850",
                    [](auto h) { return KorvaneTemperatureSensor_setRTDType(h, RTD_TYPE_PT1000_3850); },
                    {{0x3F, 0x02}}),
                set("four wires",
                    [](auto h) { return KorvaneTemperatureSensor_setRTDWireSetup(h, RTD_WIRE_SETUP_4WIRE); },
                    {{0xC0, 0x03}}),
                set("temperature trigger 0.5",
                    [](auto h) { return KorvaneTemperatureSensor_setTemperatureChangeTrigger(h, 0.5); },
                    {single(0x3A, 0.5f)}),
            })},
    {"QZ679_ResistanceInput", 127, &kResistanceInput, 0, 1,
        withNonFinite(0x9A,
            {
                read("250 ohms", single(0x9A, 250.0f), {value(250)}),
                read("12.346 ohms, 3 decimals", single(0x9A, 12.345678f), {value(12.346)}),
                read("saturation", {0x9C}, {saturation()}),
                set("resistance trigger 1",
                    [](auto h) { return KorvaneResistanceInput_setResistanceChangeTrigger(h, 1.0); },
                    {single(0x9B, 1.0f)}),
                set("two wires", [](auto h) { return KorvaneResistanceInput_setRTDWireSetup(h, RTD_WIRE_SETUP_2WIRE); },
                    {{0xC0, 0x01}}),
            })},
    {"QZ680_Infrared", 128, &kTemperatureSensor, 0, 0, singleTemperature(double(kTemperatureSingle))},
    {"QZ680_TemperatureIC", 128, &kTemperatureSensor, 1, 1, singleTemperature(double(kTemperatureSingle))},
    {"QZ680_VoltageInput", 128, &kVoltageInput, 0, 2, singleVoltage(double(kVoltageSingle))},
    {"QZ681_VoltageInput", 129, &kVoltageInput, 0, 0,
        [] {
	        // The lambda is called on the spot, so the common list can be extended inside the
	        // table's initialiser.
	        std::vector<Step> steps = rangedVoltage(1.2345678, 0x15, VOLTAGE_RANGE_40V, VOLTAGE_RANGE_AUTO);
	        // Placed in front of the common steps. The top byte FF shows the sign, which the
	        // positive 1.2345678 V of the common list cannot.
	        steps.insert(
	            steps.begin(), read("signed: FF 00 00 00 is -1 V", {0x11, 0xFF, 0x00, 0x00, 0x00}, {value(-1)}));
	        return steps;
        }()},
    {"QZ682_VoltageInput", 130, &kVoltageInput, 0, 0,
        rangedVoltage(1.2346, 0x13, VOLTAGE_RANGE_15V, VOLTAGE_RANGE_312_5mV)},
    {"QZ683_VoltageInput", 131, &kVoltageInput, 0, 0,
        rangedVoltage(1.2345678, 0x14, VOLTAGE_RANGE_1000mV, VOLTAGE_RANGE_312_5mV)},
};
// Rows of one model, such as 125 with its thermocouple, temperature IC and voltage input, are
// separate tests with a device plugged anew for each, so no channel's settings carry over to
// another.
INSTANTIATE_TEST_SUITE_P(Power, HubPortSensorE2E, ::testing::ValuesIn(kPowerRows), rowName);

} // namespace
