// Hub-port devices served to a client in another process: device_server_tool
// runs a simulated smart hub with a model on a port, serves it, and takes
// further script lines on its standard input (packets from the port, and
// the packets the port received). A client in this process opens the
// model's channel over the network by the hub's serial number and port,
// then steps in order: a packet pushed by the server's port reaches the
// client as the class's events, and the client's setters reach the
// simulated port as the model's bus bytes. One model of each codec family.
#include <string.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/scripted_server.h"
#include "support/served_pair.h"
#include "transport/hubport_sensor_events.h"

namespace {

using namespace hubport_sensor_events;
using korvane_test::eventually;
using korvane_test::ScriptedServer;
using Bytes = std::vector<uint8_t>;
using Setter = std::function<KorvaneReturnCode(KorvaneChannelHandle)>;

constexpr int kHub = 6240;
// A double crosses the network in its "%e" form: seven significant digits.
constexpr double kNetworkPrecision = 1e-6;

bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

// A device packet of slot 0 (type byte first) in hex, after its short
// header (the length).
std::string slot0Hex(const Bytes &packet) {
	static const char digits[] = "0123456789abcdef";
	std::string out;
	Bytes framed = packet;
	framed.insert(framed.begin(), static_cast<uint8_t>(packet.size()));
	for (uint8_t b : framed) {
		out += digits[b >> 4];
		out += digits[b & 0x0F];
	}
	return out;
}

// The packets of a `sent` answer ("ok" and hex packets).
std::vector<std::string> sentPackets(const std::string &answer) {
	std::istringstream in(answer);
	std::string word;
	std::vector<std::string> out;
	in >> word;
	while (in >> word)
		out.push_back(word);
	return out;
}

struct Step {
	const char *what;
	Bytes packet;              // pushed by the server's port, type byte first; empty: none
	Setter set;                // the client's setter; null: none
	std::vector<Bytes> sent;   // the packets the port receives, type byte first
	std::vector<Event> events; // the events the client hears, in order
};

Step read(const char *what, Bytes packet, std::vector<Event> events) {
	return {what, std::move(packet), nullptr, {}, std::move(events)};
}
Step set(const char *what, Setter fn, std::vector<Bytes> sent) {
	return {what, {}, std::move(fn), std::move(sent), {}};
}

struct Row {
	const char *name;
	uint32_t rowUid; // the model's device-table row, on port 1
	const ChannelClass *cls;
	int channel; // the class's channel index; the channel is in slot 0
	std::vector<Step> steps;
	// The cached value after the steps, and what it is; null: not checked.
	std::function<KorvaneReturnCode(KorvaneChannelHandle, double *)> cached;
	double cachedValue;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class HubPortServed : public ::testing::TestWithParam<Row> {};

TEST_P(HubPortServed, ReadingsAndSettersCrossTheNetwork) {
	const Row &row = GetParam();
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	const std::string hub = "serial=" + std::to_string(kHub) + " port=1";
	ScriptedServer server(
	    port, "hub serial=" + std::to_string(kHub) + "\nport " + hub + " row=" + std::to_string(row.rowUid) + "\n");
	ASSERT_EQ(server.line(), "ready");
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);

	Recorder events;
	KorvaneChannelHandle ch = nullptr;
	ASSERT_EQ(row.cls->create(&ch), EKORVANE_OK);
	if (row.cls->listen != nullptr)
		row.cls->listen(ch, &events);
	ASSERT_EQ(listenForErrors(ch, &events), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&ch->header, kHub), 0);
	ASSERT_EQ(Korvane_setHubPort(&ch->header, 1), 0);
	ASSERT_EQ(Korvane_setChannel(&ch->header, row.channel), 0);
	ASSERT_EQ(Korvane_setIsRemote(&ch->header, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 20000), 0);
	ASSERT_TRUE(isAttached(&ch->header));

	size_t heard = events.size();
	for (const Step &s : row.steps) {
		SCOPED_TRACE(s.what);
		if (!s.packet.empty()) {
			ASSERT_EQ(server.run("packet " + hub + " bytes=" + slot0Hex(s.packet)), "ok");
			ASSERT_TRUE(eventually([&] { return events.size() >= heard + s.events.size(); }, std::chrono::seconds(20)))
			    << "too few events";
			const std::vector<Event> got = events.since(heard);
			for (size_t i = 0; i < s.events.size(); i++)
				EXPECT_TRUE(sameEvent(s.events[i], got[i], kNetworkPrecision)) << "event " << i;
			heard += s.events.size();
		}
		if (s.set) {
			const size_t before = sentPackets(server.run("sent " + hub)).size();
			ASSERT_EQ(s.set(ch), EKORVANE_OK);
			std::vector<std::string> want;
			for (const Bytes &b : s.sent)
				want.push_back(slot0Hex(b));
			std::vector<std::string> got;
			EXPECT_TRUE(eventually(
			    [&] {
				    const std::vector<std::string> all = sentPackets(server.run("sent " + hub));
				    got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
				    return got.size() >= want.size();
			    },
			    std::chrono::seconds(20)));
			EXPECT_EQ(got, want);
		}
	}
	if (row.cached) {
		double v = 0;
		EXPECT_EQ(row.cached(ch, &v), EKORVANE_OK);
		EXPECT_TRUE(sameEvent(value(row.cachedValue), value(v), kNetworkPrecision)) << "the cached value";
	}
	EXPECT_EQ(events.size(), heard) << "events after the last step";

	EXPECT_EQ(Korvane_close(&ch->header), 0);
	EXPECT_EQ(row.cls->destroy(&ch), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

// A band report of the sound sensor: every band at one power (singles in
// host order), the range byte, the saturation byte.
Bytes bandReport(float power, uint8_t range, uint8_t saturated) {
	Bytes b = {0x92};
	for (int i = 0; i < 10; i++) {
		uint8_t raw[4];
		memcpy(raw, &power, 4);
		b.insert(b.end(), raw, raw + 4);
	}
	b.push_back(range);
	b.push_back(saturated);
	return b;
}

const char kResolved[] = "All error conditions have been resolved.";

const std::vector<Row> kRows = {
    {"QZ657_HumiditySensor", 104, &kHumiditySensor, 0,
        {
            read("45.5 %", {0x45, 0x00, 0x2D, 0x80, 0x00}, {value(45.5)}),
            read("45.08 %", {0x45, 0x00, 0x2D, 0x14, 0x7B}, {value(45.08)}),
            set("humidity trigger 0.5", [](auto h) { return KorvaneHumiditySensor_setHumidityChangeTrigger(h, 0.5); },
                {{0x44, 0x00, 0x00, 0x80, 0x00}}),
        },
        [](auto h, double *v) { return KorvaneHumiditySensor_getHumidity(h, v); }, 45.08},
    {"QZ634_PHSensor", 80, &kPHSensor, 0,
        {
            read("pH 7.07111", {0xB9, 0x07, 0x12, 0x34, 0x56}, {value(7.07111)}),
            read("saturation", {0xBA}, {saturation()}),
            set("correction temperature 25.3", [](auto h) { return KorvanePHSensor_setCorrectionTemperature(h, 25.3); },
                {{0xBC, 0x00, 0xCA}}),
        },
        [](auto h, double *v) { return KorvanePHSensor_getPH(h, v); }, 7.07111},
    {"QZ663_VoltageOutput", 83, &kVoltageOutput, 0,
        {
            set("voltage 2.5 V", [](auto h) { return KorvaneVoltageOutput_setVoltage(h, 2.5); },
                {{0x05, 0x02, 0x80, 0x00, 0x00}}),
            set("enabled", [](auto h) { return KorvaneVoltageOutput_setEnabled(h, 1); }, {{0x04, 0xFF}}),
            read("an output fault", {0x06}, {error(EEKORVANE_VOLTAGEERROR, "Voltage Error Detected")}),
        },
        nullptr, 0},
    {"QZ673_SoundSensor", 121, &kSoundSensor, 0,
        {
            set("level trigger 0: stays on the host",
                [](auto h) { return KorvaneSoundSensor_setSPLChangeTrigger(h, 0); }, {}),
            read("every band at power 1, 102 dB range", bandReport(1.0f, 1, 0),
                {flatLevel(46.212496783678006, 43.37967904094106, 45.08667515103224, 36.212496783678006)}),
            read("saturation", bandReport(1.0f, 1, 1), {saturation()}),
            set("range 82 dB", [](auto h) { return KorvaneSoundSensor_setSPLRange(h, SPL_RANGE_82dB); },
                {{0x93, 0x02}}),
        },
        [](auto h, double *v) { return KorvaneSoundSensor_getdB(h, v); }, 46.212496783678006},
    {"QZ676_TemperatureSensor", 124, &kTemperatureSensor, 0,
        {
            read("25.5 degrees", {0x3B, 0x00, 0x19, 0x80, 0x00}, {value(25.5)}),
            read("saturation", {0x3C}, {saturation()}),
            set("temperature trigger 0.5",
                [](auto h) { return KorvaneTemperatureSensor_setTemperatureChangeTrigger(h, 0.5); },
                {{0x3A, 0x00, 0x00, 0x80, 0x00}}),
        },
        nullptr, 0},
    {"QZ672_PowerGuard", 120, &kPowerGuard, 0,
        {
            set("fan mode auto", [](auto h) { return KorvanePowerGuard_setFanMode(h, FAN_MODE_AUTO); }, {{0x9F, 0x03}}),
            set("over-voltage 30 V", [](auto h) { return KorvanePowerGuard_setOverVoltage(h, 30.0); },
                {{0xA2, 0x1E, 0x00, 0x00, 0x00}}),
            read("overtemperature", {0xA5, 0x01}, {error(EEKORVANE_OVERTEMP, "Overtemperature Condition Detected.")}),
            read("resolved", {0xA0}, {error(EEKORVANE_OK, kResolved)}),
        },
        nullptr, 0},
};
INSTANTIATE_TEST_SUITE_P(
    Models, HubPortServed, ::testing::ValuesIn(kRows), [](const auto &info) { return std::string(info.param.name); });

} // namespace
