// A thermocouple board served from another process: device_server_tool
// plugs a scripted board and serves it; a client in this process opens
// its thermocouple input over the network, sets the type, and receives the
// compensated temperature of the board's next report.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "korvane22/temperaturesensor.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64544;

using ServerProcess = korvane_test::ScriptedServer;

struct Temperatures {
	std::mutex mu;
	std::vector<double> values;
	size_t count() {
		std::lock_guard<std::mutex> g(mu);
		return values.size();
	}
};

void onTemperature(KorvaneTemperatureSensorHandle, void *ctx, double t) {
	auto *seen = static_cast<Temperatures *>(ctx);
	std::lock_guard<std::mutex> g(seen->mu);
	seen->values.push_back(t);
}

TEST(ThermocoupleServed, ACompensatedTemperatureReachesAClientInAnotherProcess) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	const std::string sn = std::to_string(kSerial);
	// The fourth-generation one-input board (row 46).
	ServerProcess server(port, "device row=46 serial=" + sn + " inlen=8 outlen=8\n");
	ASSERT_EQ(server.line(), "ready");

	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	KorvaneTemperatureSensorHandle t = nullptr;
	ASSERT_EQ(KorvaneTemperatureSensor_create(&t), 0);
	KorvaneHandle ch = reinterpret_cast<KorvaneHandle>(t);
	Temperatures seen;
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setChannel(ch, 0), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	ASSERT_EQ(KorvaneTemperatureSensor_setThermocoupleType(t, THERMOCOUPLE_TYPE_K), 0);
	ASSERT_EQ(KorvaneTemperatureSensor_setTemperatureChangeTrigger(t, 0), 0);
	ASSERT_EQ(KorvaneTemperatureSensor_setOnTemperatureChangeHandler(t, onTemperature, &seen), 0);

	// Ambient 25 C and 3 mV: 97.6829 C with type K.
	EXPECT_EQ(server.run("report serial=" + sn + " bytes=30020C80"), "ok");
	ASSERT_TRUE(eventually([&] { return seen.count() >= 1; }, std::chrono::seconds(20)));
	{
		std::lock_guard<std::mutex> g(seen.mu);
		EXPECT_EQ(seen.values[0], 97.6829);
	}
	double min = 0, max = 0;
	EXPECT_EQ(KorvaneTemperatureSensor_getMinTemperature(t, &min), 0);
	EXPECT_EQ(KorvaneTemperatureSensor_getMaxTemperature(t, &max), 0);
	EXPECT_EQ(min, -200);
	EXPECT_EQ(max, 1250);

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneTemperatureSensor_delete(&t), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace
