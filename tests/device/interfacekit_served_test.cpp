// An interface board served by the library's device server in another
// process (device_server_tool with a script) to a client in this one: the
// client's voltage-ratio channel sets its data interval on the board and
// receives the values the board reports.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "korvane22/voltageratioinput.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64343;

using korvane_test::ScriptedServer;

struct Values {
	std::mutex mu;
	std::vector<double> values;
	size_t count() {
		std::lock_guard<std::mutex> lock(mu);
		return values.size();
	}
};

void onRatio(KorvaneVoltageRatioInputHandle, void *ctx, double ratio) {
	auto *v = static_cast<Values *>(ctx);
	std::lock_guard<std::mutex> lock(v->mu);
	v->values.push_back(ratio);
}

TEST(InterfaceKitServed, AServedBoardsValuesReachAClientInAnotherProcess) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	// A QZ505 board (row 23) with eight analog inputs.
	ScriptedServer server(port, "device row=23 serial=" + std::to_string(kSerial) + " inlen=64\n");
	ASSERT_EQ(server.line(), "ready");
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);

	KorvaneVoltageRatioInputHandle in = nullptr;
	ASSERT_EQ(KorvaneVoltageRatioInput_create(&in), 0);
	KorvaneHandle ch = &in->header;
	Values values;
	ASSERT_EQ(KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(in, onRatio, &values), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	// Every report's sample is sent at the board's report period.
	ASSERT_EQ(KorvaneVoltageRatioInput_setDataInterval(in, 8), 0);

	// Ratiometric samples of input 0: 1000 and 2000 (x 1.001 on the board),
	// one per report.
	EXPECT_EQ(server.run("report serial=" + std::to_string(kSerial) + " bytes=10ff0010000000e830"), "ok");
	EXPECT_EQ(server.run("report serial=" + std::to_string(kSerial) + " bytes=50ff0010000000d070"), "ok");
	ASSERT_TRUE(eventually([&] { return values.count() >= 2; }, std::chrono::seconds(20)));
	{
		std::lock_guard<std::mutex> lock(values.mu);
		EXPECT_EQ(values.values, (std::vector<double>{0.2444, 0.4889}));
	}
	double last = 0;
	ASSERT_EQ(KorvaneVoltageRatioInput_getVoltageRatio(in, &last), 0);
	EXPECT_EQ(last, 0.4889);

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneVoltageRatioInput_delete(&in), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace
