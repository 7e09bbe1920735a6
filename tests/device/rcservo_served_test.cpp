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

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64646;
const std::string kTool = std::string(KORVANE_TEST_TOOLDIR) + "/device_server_tool";

// The tool in a child process, with pipes to its standard input and from
// its standard output.
class ServerProcess {
  public:
	ServerProcess(int port, const std::string &script) {
		char dir[] = "/tmp/rcservo_served_XXXXXX";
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
	~ServerProcess() {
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
	ServerProcess(const ServerProcess &) = delete;
	ServerProcess &operator=(const ServerProcess &) = delete;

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
