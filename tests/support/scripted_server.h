// device_server_tool in a child process, serving scripted devices: the
// script (its lines are documented in tests/network/device_server_tool.cpp)
// is written to a temporary file, the tool serves on 127.0.0.1:port with
// the password "pw", and the test talks to it through its standard input
// and output.
//
//   korvane_test::ScriptedServer server(port, "device row=9 serial=42\n");
//   ASSERT_EQ(server.line(), "ready");
//   EXPECT_EQ(server.run("unplug serial=42"), "ok");
//
// Header only: the including test target defines KORVANE_TEST_TOOLDIR, as
// every test target does.
#ifndef KORVANE_TEST_SUPPORT_SCRIPTED_SERVER_H
#define KORVANE_TEST_SUPPORT_SCRIPTED_SERVER_H

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/eventually.h"

namespace korvane_test {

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
			execl(tool_.c_str(), tool_.c_str(), portText.c_str(), "pw", "--script", file_.c_str(), nullptr);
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
	const std::string tool_ = std::string(KORVANE_TEST_TOOLDIR) + "/device_server_tool";
	pid_t pid_ = -1;
	int in_ = -1;
	int out_ = -1;
	std::string dir_, file_, text_;
};

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_SCRIPTED_SERVER_H
