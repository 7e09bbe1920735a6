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

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64411;
const std::string kTool = std::string(KORVANE_TEST_TOOLDIR) + "/device_server_tool";

// The tool in a child process, with pipes to its standard input and from
// its standard output.
class ScriptedServer {
  public:
	ScriptedServer(int port, const std::string &script) {
		char dir[] = "/tmp/scripted_server_XXXXXX";
		if (mkdtemp(dir) == nullptr)
			return;
		dir_ = dir;
		file_ = dir_ + "/devices.script";
		std::ofstream(file_) << script;
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			return;
		const std::string portText = std::to_string(port);
		pid_ = fork();
		if (pid_ == 0) {
			// The server goes with the test, however the test ends.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			dup2(in[0], STDIN_FILENO);
			dup2(out[1], STDOUT_FILENO);
			::close(in[0]);
			::close(in[1]);
			::close(out[0]);
			::close(out[1]);
			execl(kTool.c_str(), kTool.c_str(), portText.c_str(), "pw", "--script", file_.c_str(), nullptr);
			_exit(127);
		}
		::close(in[0]);
		::close(out[1]);
		in_ = in[1];
		out_ = out[0];
	}
	~ScriptedServer() {
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			int status = 0;
			waitpid(pid_, &status, 0);
		}
		if (in_ >= 0)
			::close(in_);
		if (out_ >= 0)
			::close(out_);
		if (!file_.empty())
			::unlink(file_.c_str());
		if (!dir_.empty())
			::rmdir(dir_.c_str());
	}
	ScriptedServer(const ScriptedServer &) = delete;
	ScriptedServer &operator=(const ScriptedServer &) = delete;

	// The next line the tool printed ("" when it printed none in time).
	std::string line() {
		const auto end = std::chrono::steady_clock::now() + korvane_test::scaled(std::chrono::seconds(20));
		for (;;) {
			const size_t nl = text_.find('\n');
			if (nl != std::string::npos) {
				std::string l = text_.substr(0, nl);
				text_.erase(0, nl + 1);
				return l;
			}
			const auto left =
			    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
			if (left <= 0 || out_ < 0)
				return "";
			pollfd p{out_, POLLIN, 0};
			if (::poll(&p, 1, static_cast<int>(left)) <= 0)
				continue;
			char buf[128];
			const ssize_t n = ::read(out_, buf, sizeof buf);
			if (n <= 0)
				return "";
			text_.append(buf, static_cast<size_t>(n));
		}
	}
	// Sends one script line and answers the tool's reply.
	std::string run(const std::string &command) {
		const std::string l = command + "\n";
		if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
			return "";
		return line();
	}

  private:
	pid_t pid_ = -1;
	int in_ = -1;
	int out_ = -1;
	std::string dir_, file_, text_;
};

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
