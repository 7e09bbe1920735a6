// An RC servo board served from another process: device_server_tool plugs
// a scripted four-motor board and serves it; a client in this process
// opens a servo over the network, engages it at a target, and receives the
// position of the board's next report.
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
#include "korvane22/rcservo.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64646;

using ServerProcess = korvane_test::ScriptedServer;

struct Positions {
	std::mutex mu;
	std::vector<double> values;
	size_t count() {
		std::lock_guard<std::mutex> g(mu);
		return values.size();
	}
};

void onPosition(KorvaneRCServoHandle, void *ctx, double p) {
	auto *seen = static_cast<Positions *>(ctx);
	std::lock_guard<std::mutex> g(seen->mu);
	seen->values.push_back(p);
}

TEST(RCServoServed, APositionReachesAClientInAnotherProcess) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	const std::string sn = std::to_string(kSerial);
	// The newest four-motor board (row 9), which reports positions.
	ServerProcess server(port, "device row=9 serial=" + sn + " inlen=8 outlen=8\n");
	ASSERT_EQ(server.line(), "ready");

	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	KorvaneRCServoHandle s = nullptr;
	ASSERT_EQ(KorvaneRCServo_create(&s), 0);
	KorvaneHandle ch = reinterpret_cast<KorvaneHandle>(s);
	Positions seen;
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setChannel(ch, 1), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	ASSERT_EQ(KorvaneRCServo_setOnPositionChangeHandler(s, onPosition, &seen), 0);
	ASSERT_EQ(KorvaneRCServo_setEngaged(s, 1), EKORVANE_NOTCONFIGURED);
	ASSERT_EQ(KorvaneRCServo_setTargetPosition(s, 90), 0);
	ASSERT_EQ(KorvaneRCServo_setEngaged(s, 1), 0);

	// Motor 1 at 46 x 32 + 28 = 1500 microseconds: 90 on the default
	// 550 to 2450 scale.
	EXPECT_EQ(server.run("report serial=" + sn + " bytes=00002E1C00000000"), "ok");
	ASSERT_TRUE(eventually([&] { return seen.count() >= 1; }, std::chrono::seconds(20)));
	{
		std::lock_guard<std::mutex> g(seen.mu);
		EXPECT_DOUBLE_EQ(seen.values[0], 90);
	}
	double p = 0;
	EXPECT_EQ(KorvaneRCServo_getPosition(s, &p), 0);
	EXPECT_DOUBLE_EQ(p, 90);

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneRCServo_delete(&s), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace
