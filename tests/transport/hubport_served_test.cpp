// Hub-port devices served to a client in another process: device_server_tool
// runs a simulated smart hub with a humidity sensor on a port, serves it, and
// takes further script lines on its standard input (packets from the port,
// and the packets the port received). A client in this process opens the
// sensor's channel over the network by the hub's serial number and port: the
// port's readings reach the client as events, and the client's setters reach
// the simulated port as the sensor's bus bytes.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/humiditysensor.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "support/eventually.h"
#include "support/scripted_server.h"
#include "support/fake_device.h"
#include "network/netpeer.h"
#include "support/served_pair.h"

namespace {

using korvane_test::eventually;

using korvane_test::ScriptedServer;

bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

struct Readings {
	std::mutex mu;
	std::vector<double> values;
	size_t size() {
		std::lock_guard<std::mutex> lock(mu);
		return values.size();
	}
	double last() {
		std::lock_guard<std::mutex> lock(mu);
		return values.empty() ? -1 : values.back();
	}
};

// The humidity sensor QZ657 on port 1 of a hub served by another process:
// its readings reach the network client, and the client's change trigger
// reaches the simulated port.
TEST(HubPortServed, HumiditySensorReadingsAndSettersCrossTheNetwork) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	constexpr int kHub = 6240;
	constexpr uint32_t kQZ657 = 104;
	const std::string hub = "serial=" + std::to_string(kHub) + " port=1";
	ScriptedServer server(
	    port, "hub serial=" + std::to_string(kHub) + "\nport " + hub + " row=" + std::to_string(kQZ657) + "\n");
	ASSERT_EQ(server.line(), "ready");
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);

	Readings readings;
	KorvaneHumiditySensorHandle sensor = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&sensor), 0);
	KorvaneHandle ch = &sensor->header;
	ASSERT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(
	              sensor,
	              [](KorvaneHumiditySensorHandle, void *ctx, double h) {
		              auto *r = static_cast<Readings *>(ctx);
		              std::lock_guard<std::mutex> lock(r->mu);
		              r->values.push_back(h);
	              },
	              &readings),
	    0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kHub), 0);
	ASSERT_EQ(Korvane_setHubPort(ch, 1), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	ASSERT_TRUE(isAttached(ch));

	// Readings: the codec's byte-table examples (with the short header of
	// slot 0: the length), pushed by the server's port.
	const struct {
		const char *name;
		const char *bytes;
		double humidity;
	} readingRows[] = {
	    {"45.5 %", "0545002d8000", 45.5},
	    {"45.08 %", "0545002d147b", 45.08},
	};
	for (const auto &r : readingRows) {
		SCOPED_TRACE(r.name);
		const size_t before = readings.size();
		ASSERT_EQ(server.run("packet " + hub + " bytes=" + r.bytes), "ok");
		ASSERT_TRUE(eventually([&] { return readings.size() > before; }, std::chrono::seconds(20)));
		EXPECT_NEAR(readings.last(), r.humidity, 1e-9);
	}
	double humidity = 0;
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(sensor, &humidity), 0);
	EXPECT_NEAR(humidity, 45.08, 1e-9);

	// A setter from the client: the trigger 0.5 as the sensor's bus bytes.
	ASSERT_EQ(KorvaneHumiditySensor_setHumidityChangeTrigger(sensor, 0.5), 0);
	const std::string expected = "054400008000";
	std::string sent;
	EXPECT_TRUE(eventually(
	    [&] {
		    sent = server.run("sent " + hub);
		    return sent.size() >= expected.size() &&
		           sent.compare(sent.size() - expected.size(), expected.size(), expected) == 0;
	    },
	    std::chrono::seconds(20)))
	    << sent;

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&sensor), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace
