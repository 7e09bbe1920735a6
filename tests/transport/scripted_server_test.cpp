// Scripted devices served from another process: device_server_tool runs a
// script that plugs a scripted USB device, serves it, and takes further
// script lines on its standard input. A client in this process opens the
// device's channel over the network; unplugging the device in the server
// detaches the client's channel, plugging it in again attaches it again.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/korvane.h"
#include "korvane22/digitalinput.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "network/netpeer.h"
#include "support/fake_device.h"
#include "support/served_pair.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64411;

using korvane_test::ScriptedServer;

void onAttach(KorvaneHandle, void *ctx) { (*static_cast<std::atomic<int> *>(ctx))++; }

bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

TEST(ScriptedServer, ServesScriptedDevicesToAClientInAnotherProcess) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	// An interface board (row 14) with a digital output.
	ScriptedServer server(port, "# an interface board\ndevice row=14 serial=" + std::to_string(kSerial) +
	                                " label=far\nreport serial=" + std::to_string(kSerial) + " bytes=0102\n");
	ASSERT_EQ(server.line(), "ready");

	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	KorvaneDigitalOutputHandle out = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&out), 0);
	KorvaneHandle ch = &out->header;
	std::atomic<int> attaches{0};
	ASSERT_EQ(Korvane_setOnAttachHandler(ch, onAttach, &attaches), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	ASSERT_TRUE(eventually([&] { return attaches.load() >= 1; }, std::chrono::seconds(20)));

	EXPECT_EQ(server.run("unplug serial=" + std::to_string(kSerial)), "ok");
	EXPECT_TRUE(eventually([&] { return !isAttached(ch); }, std::chrono::seconds(20)));
	const int attachesBefore = attaches.load();
	EXPECT_EQ(server.run("plug serial=" + std::to_string(kSerial)), "ok");
	EXPECT_TRUE(eventually([&] { return attaches.load() > attachesBefore; }, std::chrono::seconds(20)));
	EXPECT_TRUE(isAttached(ch));

	// A line the script does not know is answered, and the tool goes on.
	EXPECT_EQ(server.run("report serial=1 bytes=00"), "error: no device of this serial number is plugged");
	EXPECT_EQ(server.run("report serial=" + std::to_string(kSerial) + " bytes=0a0b"), "ok");

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneDigitalOutput_delete(&out), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

// A device on a port of a scripted hub in the server's process: the
// client mirrors the hub and the device on its port, opens a channel of
// the port's digital-input mode through the mirror, and loses the device's
// mirror when the port is emptied.
TEST(ScriptedServer, ServesHubPortDevicesAsHubPortMirrors) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	constexpr int kHub = 6100;
	constexpr uint32_t kPhSensor = 80;
	const KorvaneUniqueDeviceDef *row = korvane_test::findRowByUid(kPhSensor);
	ScriptedServer server(port, "hub serial=" + std::to_string(kHub) + "\nport serial=" + std::to_string(kHub) +
	                                " port=2 row=" + std::to_string(kPhSensor) + "\n");
	ASSERT_EQ(server.line(), "ready");
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	ASSERT_TRUE(eventually([&] { return korvane_test::networkMirrorCount(kHub, row) == 1; }, std::chrono::seconds(20)));

	KorvaneDigitalInputHandle in = nullptr;
	ASSERT_EQ(KorvaneDigitalInput_create(&in), 0);
	KorvaneHandle ch = &in->header;
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kHub), 0);
	ASSERT_EQ(Korvane_setHubPort(ch, 2), 0);
	ASSERT_EQ(Korvane_setIsHubPortDevice(ch, 1), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	int hubPort = -1, isHubPort = -1;
	EXPECT_EQ(Korvane_getHubPort(ch, &hubPort), 0);
	EXPECT_EQ(hubPort, 2);
	EXPECT_EQ(Korvane_getIsHubPortDevice(ch, &isHubPort), 0);
	EXPECT_EQ(isHubPort, 1);
	KorvaneHandle hub = nullptr;
	ASSERT_EQ(Korvane_getHub(ch, &hub), 0);
	int32_t serial = 0;
	EXPECT_EQ(Korvane_getDeviceSerialNumber(hub, &serial), 0);
	EXPECT_EQ(serial, kHub);
	Korvane_release(&hub);

	EXPECT_EQ(server.run("empty serial=" + std::to_string(kHub) + " port=2"), "ok");
	EXPECT_TRUE(eventually([&] { return korvane_test::networkMirrorCount(kHub, row) == 0; }, std::chrono::seconds(20)));
	EXPECT_TRUE(isAttached(ch)) << "the port's mode device stays";

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneDigitalInput_delete(&in), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace
