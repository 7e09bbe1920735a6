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

namespace {

using korvane_test::eventually;

constexpr int kSerial = 64544;
const std::string kTool = std::string(KORVANE_TEST_TOOLDIR) + "/device_server_tool";

// The tool in a child process, with pipes to its standard input and from
// its standard output.
class ServerProcess {
  public:
	ServerProcess(int port, const std::string &script) {
		char dir[] = "/tmp/thermocouple_served_XXXXXX";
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
