// A device server in a second process: the client mirrors its device and
// opens its digital output remotely; when the server's process is killed
// the client's channel detaches and the client's manager reports the
// mirror's channels detached, once each; when a server comes back on the
// same address the channel attaches again without the application doing
// anything, and its setter reaches the new server's device.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "support/eventually.h"
#include "support/fake_device.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 63301;
const std::string kTool = std::string(KORVANE_TEST_TOOLDIR) + "/device_server_tool";

// device_server_tool in a child process, with a pipe from its standard
// output.
class ServerProcess {
  public:
	ServerProcess(int port, int serial) {
		int out[2];
		if (pipe(out) != 0)
			return;
		const std::string portText = std::to_string(port);
		const std::string serialText = std::to_string(serial);
		pid_ = fork();
		if (pid_ == 0) {
			dup2(out[1], STDOUT_FILENO);
			::close(out[0]);
			::close(out[1]);
			execl(kTool.c_str(), kTool.c_str(), portText.c_str(), "pw", serialText.c_str(), nullptr);
			_exit(127);
		}
		::close(out[1]);
		out_ = out[0];
	}
	~ServerProcess() {
		kill();
		if (out_ >= 0)
			::close(out_);
	}
	ServerProcess(const ServerProcess &) = delete;
	ServerProcess &operator=(const ServerProcess &) = delete;

	// True once the server printed "ready".
	bool ready() {
		std::string text;
		const auto end = std::chrono::steady_clock::now() + korvane_test::scaled(std::chrono::seconds(20));
		while (text.find("ready\n") == std::string::npos) {
			const auto left =
			    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
			if (left <= 0 || pid_ <= 0)
				return false;
			pollfd p{out_, POLLIN, 0};
			if (::poll(&p, 1, static_cast<int>(left)) <= 0)
				continue;
			char buf[64];
			const ssize_t n = ::read(out_, buf, sizeof buf);
			if (n <= 0)
				return false;
			text.append(buf, static_cast<size_t>(n));
		}
		return true;
	}
	void kill() {
		if (pid_ <= 0)
			return;
		::kill(pid_, SIGKILL);
		int status = 0;
		waitpid(pid_, &status, 0);
		pid_ = -1;
	}

  private:
	pid_t pid_ = -1;
	int out_ = -1;
};

struct Counts {
	std::atomic<int> attaches{0};
	std::atomic<int> detaches{0};
	std::atomic<int> managerDetaches{0};
};

void onAttach(KorvaneHandle, void *ctx) { static_cast<Counts *>(ctx)->attaches++; }
void onDetach(KorvaneHandle, void *ctx) { static_cast<Counts *>(ctx)->detaches++; }

// Manager detach events of channels on the server's mirrored device (the
// only device of that serial number in this process).
void onManagerDetach(KorvaneManagerHandle, void *ctx, KorvaneHandle h) {
	int serial = 0;
	if (Korvane_getDeviceSerialNumber(h, &serial) == EKORVANE_OK && serial == kSerial)
		static_cast<Counts *>(ctx)->managerDetaches++;
}

int mirrorChannels() {
	const uint32_t uid = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
	const KorvaneUniqueDeviceDef *row = &Korvane_Unique_Device_Def[uid - 1];
	int n = 0;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && row->channels[j].uid != KORVANE_DEF_END; j++)
		n += static_cast<int>(row->channels[j].count);
	return n;
}

bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

TEST(ServerInAnotherProcess, ItsEndDetachesTheClientsChannelsAndItsReturnAttachesThemAgain) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	auto server = std::make_unique<ServerProcess>(port, kSerial);
	ASSERT_TRUE(server->ready());

	Counts counts;
	KorvaneManagerHandle manager = nullptr;
	ASSERT_EQ(KorvaneManager_create(&manager), 0);
	ASSERT_EQ(KorvaneManager_setOnDetachHandler(manager, onManagerDetach, &counts), 0);
	ASSERT_EQ(KorvaneManager_open(manager), 0);

	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	KorvaneDigitalOutputHandle out = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&out), 0);
	KorvaneHandle ch = &out->header;
	ASSERT_EQ(Korvane_setOnAttachHandler(ch, onAttach, &counts), 0);
	ASSERT_EQ(Korvane_setOnDetachHandler(ch, onDetach, &counts), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);
	EXPECT_EQ(KorvaneDigitalOutput_setState(out, 1), 0);

	// The server's process dies: the connection ends, the mirror and the
	// channel detach, and the manager sees each mirrored channel go once.
	server->kill();
	EXPECT_TRUE(eventually([&] { return counts.detaches.load() == 1; }, std::chrono::seconds(20)));
	EXPECT_FALSE(isAttached(ch));
	const int channels = mirrorChannels();
	EXPECT_TRUE(eventually([&] { return counts.managerDetaches.load() >= channels; }, std::chrono::seconds(20)));
	EXPECT_EQ(counts.managerDetaches.load(), channels);

	// A server comes back on the same address: the client reconnects and
	// the channel, still open, attaches again on its own.
	server = std::make_unique<ServerProcess>(port, kSerial);
	ASSERT_TRUE(server->ready());
	EXPECT_TRUE(eventually([&] { return counts.attaches.load() == 2; }, std::chrono::seconds(30)))
	    << "the channel did not attach again";
	EXPECT_TRUE(isAttached(ch));
	int state = -1;
	EXPECT_EQ(KorvaneDigitalOutput_setState(out, 1), 0);
	EXPECT_EQ(KorvaneDigitalOutput_getState(out, &state), 0);
	EXPECT_EQ(state, 1);
	EXPECT_EQ(counts.detaches.load(), 1);

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneDigitalOutput_delete(&out), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	server.reset();
	EXPECT_EQ(KorvaneManager_close(manager), 0);
	EXPECT_EQ(KorvaneManager_delete(&manager), 0);
	Korvane22Finalize();
}

} // namespace
