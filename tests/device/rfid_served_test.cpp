// An RFID reader served from another process: device_server_tool plugs a
// scripted reader with outputs and serves it; a client in this process
// opens the reader channel over the network, sees the tag the reader
// reports and its loss once the reports stop, and switches the antenna,
// which the server's driver accepts.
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

#include "core/channel.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "korvane22/rfid.h"
#include "network/netpeer.h"
#include "support/eventually.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 45301;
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

struct Tags {
	std::mutex mu;
	std::vector<std::string> seen; // "+text" for a tag, "-text" for a loss
	std::vector<std::string> copy() {
		std::lock_guard<std::mutex> g(mu);
		return seen;
	}
};

void onTag(KorvaneRFIDHandle, void *ctx, const char *tag, KorvaneRFID_Protocol) {
	auto *t = static_cast<Tags *>(ctx);
	std::lock_guard<std::mutex> g(t->mu);
	t->seen.push_back(std::string("+") + tag);
}

void onTagLost(KorvaneRFIDHandle, void *ctx, const char *tag, KorvaneRFID_Protocol) {
	auto *t = static_cast<Tags *>(ctx);
	std::lock_guard<std::mutex> g(t->mu);
	t->seen.push_back(std::string("-") + tag);
}

TEST(RfidServed, ReaderInAnotherProcessReportsItsTagToANetworkClient) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	// A reader with outputs and no state echo (row 26).
	ScriptedServer server(port, "device row=26 serial=" + std::to_string(kSerial) + " inlen=64 outlen=8\n");
	ASSERT_EQ(server.line(), "ready");

	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	KorvaneRFIDHandle reader = nullptr;
	ASSERT_EQ(KorvaneRFID_create(&reader), 0);
	KorvaneHandle ch = &reader->header;
	Tags tags;
	ASSERT_EQ(KorvaneRFID_setOnTagHandler(reader, onTag, &tags), 0);
	ASSERT_EQ(KorvaneRFID_setOnTagLostHandler(reader, onTagLost, &tags), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);

	EXPECT_EQ(server.run("report serial=" + std::to_string(kSerial) + " bytes=00deadbeef01"), "ok");
	ASSERT_TRUE(eventually([&] { return tags.copy().size() >= 2; }, std::chrono::seconds(20)));
	EXPECT_EQ(tags.copy(), (std::vector<std::string>{"+deadbeef01", "-deadbeef01"}));
	char text[30];
	KorvaneRFID_Protocol protocol{};
	ASSERT_EQ(KorvaneRFID_getLastTag(reader, text, sizeof text, &protocol), 0);
	EXPECT_STREQ(text, "deadbeef01");
	EXPECT_EQ(protocol, PROTOCOL_EM4100);

	EXPECT_EQ(KorvaneRFID_setAntennaEnabled(reader, 0), 0);
	EXPECT_EQ(KorvaneRFID_setAntennaEnabled(reader, 1), 0);
	// Writing needs the reader/writer: refused by the served reader.
	EXPECT_EQ(KorvaneRFID_write(reader, "0102030405", PROTOCOL_EM4100, 0), EKORVANE_UNSUPPORTED);

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneRFID_delete(&reader), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace
