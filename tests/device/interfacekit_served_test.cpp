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

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64343;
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
