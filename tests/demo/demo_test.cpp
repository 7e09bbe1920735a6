// The demo program run as a person runs it: on its own it serves its
// dictionary on 127.0.0.1 and opens it as two network clients, prints its
// trace and exits 0; as a server and a client in two processes it shows
// the same exchange; bad options and a port in use end it with exit code 2
// and one line of error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/netpeer.h"
#include "support/eventually.h"

extern char **environ;

namespace {

using korvane_test::freePort;
using korvane_test::scaled;

// A run of the demo with its standard output and error captured.
class DemoProcess {
  public:
	explicit DemoProcess(const std::vector<std::string> &args) {
		int out[2];
		int err[2];
		if (::pipe(out) != 0 || ::pipe(err) != 0)
			return;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
		posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
		posix_spawn_file_actions_addclose(&actions, out[0]);
		posix_spawn_file_actions_addclose(&actions, err[0]);
		std::vector<std::string> all{KORVANE_DEMO};
		all.insert(all.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &a : all)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		if (posix_spawn(&pid_, KORVANE_DEMO, &actions, nullptr, argv.data(), environ) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&actions);
		::close(out[1]);
		::close(err[1]);
		outFd_ = out[0];
		errFd_ = err[0];
	}
	~DemoProcess() {
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			::waitpid(pid_, nullptr, 0);
		}
		if (outFd_ >= 0)
			::close(outFd_);
		if (errFd_ >= 0)
			::close(errFd_);
	}
	DemoProcess(const DemoProcess &) = delete;
	DemoProcess &operator=(const DemoProcess &) = delete;

	bool started() const { return pid_ > 0; }

	// Reads output until the standard output holds text; false when the
	// deadline passes or the program closes its output first.
	bool waitForOutput(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
		const auto end = std::chrono::steady_clock::now() + scaled(deadline);
		while (out_.find(text) == std::string::npos) {
			if (!readSome(end))
				return out_.find(text) != std::string::npos;
		}
		return true;
	}

	// Reads everything the program writes and waits for its end: its exit
	// code, or -1 when it was still running at the deadline or ended by a
	// signal.
	int finish(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
		const auto end = std::chrono::steady_clock::now() + scaled(deadline);
		while (readSome(end)) {
		}
		// Its output has ended: the exit follows.
		int status = 0;
		if (!korvane_test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline))
			return -1;
		pid_ = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	void signal(int sig) { ::kill(pid_, sig); }
	const std::string &out() const { return out_; }
	const std::string &err() const { return err_; }

  private:
	// One read from whichever output has data; false at the end of both
	// outputs or at the deadline.
	bool readSome(std::chrono::steady_clock::time_point end) {
		pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
		const nfds_t count = 2;
		if (outFd_ < 0 && errFd_ < 0)
			return false;
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		if (::poll(fds, count, static_cast<int>(left.count())) <= 0)
			return false;
		readOne(fds[0], outFd_, out_);
		readOne(fds[1], errFd_, err_);
		return true;
	}
	static void readOne(const pollfd &p, int &fd, std::string &into) {
		if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
			return;
		char buf[4096];
		const ssize_t n = ::read(fd, buf, sizeof buf);
		if (n > 0) {
			into.append(buf, static_cast<size_t>(n));
		} else {
			::close(fd);
			fd = -1;
		}
	}

	pid_t pid_ = -1;
	int outFd_ = -1;
	int errFd_ = -1;
	std::string out_;
	std::string err_;
};

// Each expected text appears in the trace, on its own line and in this
// order; the first one missing or out of order, or "" when all are there.
std::string missingInOrder(const std::string &trace, const std::vector<std::string> &expected) {
	size_t at = 0;
	for (const std::string &line : expected) {
		const size_t found = trace.find(line, at);
		if (found == std::string::npos)
			return line;
		at = trace.find('\n', found);
		if (at == std::string::npos)
			at = trace.size();
	}
	return "";
}

int countLines(const std::string &text) {
	int n = 0;
	for (char c : text)
		n += c == '\n' ? 1 : 0;
	return n;
}

std::string readFile(const std::string &path) {
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The steps every client run shows, after the attach events.
const std::vector<std::string> kClientSteps = {
    "client a: attach event: dictionary 1022 \"korvane22 demo\" from server \"korvane22-demo\" (remote)",
    "client b: attach event: dictionary 1022 \"korvane22 demo\" from server \"korvane22-demo\" (remote)",
    "client a: keys: board/location board/name greeting units/temperature",
    "client a: greeting = ",
    "client b: set greeting = hello from client b",
    "client a: update event: greeting = hello from client b",
};

class DemoTest : public ::testing::Test {
  protected:
	void SetUp() override {
		char dir[] = "/tmp/korvane-demo-test-XXXXXX";
		ASSERT_NE(::mkdtemp(dir), nullptr);
		dir_ = dir;
	}
	void TearDown() override {
		for (const std::string &f : files_)
			::unlink(f.c_str());
		::rmdir(dir_.c_str());
	}
	std::string file(const char *name) {
		files_.push_back(dir_ + "/" + name);
		return files_.back();
	}
	std::string dir_;
	std::vector<std::string> files_;
};

TEST_F(DemoTest, RunsToItsEndWithTheWholeExchange) {
	const int port = freePort();
	ASSERT_GT(port, 0);
	const std::string log = file("demo.log");
	DemoProcess demo({"--port", std::to_string(port), "--log", log});
	ASSERT_TRUE(demo.started());
	EXPECT_EQ(demo.finish(), 0) << demo.out() << demo.err();

	std::vector<std::string> steps = {
	    "server: dictionary 1022 \"korvane22 demo\" loaded from ",
	    "server: serving on 127.0.0.1:" + std::to_string(port) + " as \"korvane22-demo\"",
	};
	steps.insert(steps.end(), kClientSteps.begin(), kClientSteps.end());
	steps.insert(steps.end(), {
	                              "server: change callback: dictionary 1022 updated greeting = hello from client b",
	                              "server: stopping",
	                              "client a: detach event",
	                              "client b: detach event",
	                              "server: stopped",
	                              "demo: done",
	                          });
	EXPECT_EQ(missingInOrder(demo.out(), steps), "") << demo.out();
	// The value before the change is the file's.
	EXPECT_NE(demo.out().find("client a: greeting = hello from the korvane22 demo\n"), std::string::npos);
	// The log went to its file only.
	EXPECT_EQ(demo.err(), "");
	EXPECT_FALSE(readFile(log).empty()) << "no log lines in the log file";
}

TEST_F(DemoTest, ServerAndClientsInTwoProcesses) {
	const int port = freePort();
	ASSERT_GT(port, 0);
	const std::string at = "127.0.0.1:" + std::to_string(port);
	DemoProcess server(
	    {"--server-only", "--port", std::to_string(port), "--password", "two-proc", "--log", file("server.log")});
	ASSERT_TRUE(server.started());
	ASSERT_TRUE(server.waitForOutput("server: waiting for clients")) << server.out() << server.err();

	{
		DemoProcess client({"--connect", at, "--password", "two-proc"});
		ASSERT_TRUE(client.started());
		EXPECT_EQ(client.finish(), 0) << client.out() << client.err();
		std::vector<std::string> steps = kClientSteps;
		steps.insert(steps.end(), {"client a: detach event", "client b: detach event", "demo: done"});
		EXPECT_EQ(missingInOrder(client.out(), steps), "") << client.out();
		EXPECT_NE(client.out().find("client a: greeting = hello from the korvane22 demo\n"), std::string::npos);
		EXPECT_EQ(client.err(), "");
	}
	EXPECT_TRUE(server.waitForOutput("server: change callback: dictionary 1022 updated greeting = hello from client b"))
	    << server.out();

	// The server keeps its dictionary between clients: the next client reads
	// the value the first one set.
	{
		DemoProcess client({"--connect", at, "--password", "two-proc"});
		EXPECT_EQ(client.finish(), 0) << client.out() << client.err();
		EXPECT_NE(client.out().find("client a: greeting = hello from client b\n"), std::string::npos) << client.out();
	}

	server.signal(SIGINT);
	EXPECT_EQ(server.finish(), 0) << server.out() << server.err();
	EXPECT_EQ(missingInOrder(server.out(), {"server: serving on " + at + " as \"korvane22-demo\" with a password",
	                                           "server: stopping", "server: stopped", "demo: done"}),
	    "")
	    << server.out();
	EXPECT_EQ(server.err(), "");
}

TEST_F(DemoTest, ServerOnlyStopsOnSigterm) {
	const int port = freePort();
	ASSERT_GT(port, 0);
	DemoProcess server({"--server-only", "--port", std::to_string(port)});
	ASSERT_TRUE(server.waitForOutput("server: waiting for clients")) << server.out() << server.err();
	server.signal(SIGTERM);
	EXPECT_EQ(server.finish(), 0) << server.out() << server.err();
	EXPECT_NE(server.out().find("server: stopped\n"), std::string::npos) << server.out();
}

TEST_F(DemoTest, BadOptionsEndWithOneLineAndCode2) {
	const std::vector<std::vector<std::string>> cases = {
	    {"--bogus"},
	    {"server-only"},
	    {"--port"},
	    {"--port", "0"},
	    {"--port", "65536"},
	    {"--port", "12ab"},
	    {"--port="},
	    {"--password"},
	    {"--log"},
	    {"--log", "/nonexistent-korvane-dir/demo.log"},
	    {"--listen", "127.0.0.1"},
	    {"--server-only", "--listen", "localhost"},
	    {"--server-only", "--listen", "::1"},
	    {"--server-only", "--listen", "0.0.0.0"},
	    {"--server-only", "--listen", "10.1.2.3"},
	    {"--server-only", "--listen", "10.1.2.3", "--password", ""},
	    {"--server-only", "--connect", "127.0.0.1"},
	    {"--connect"},
	    {"--connect", ""},
	    {"--connect", "127.0.0.1:"},
	    {"--connect", "127.0.0.1:99999"},
	    {"--connect", "[::1]:5661"},
	    {"--connect", "127.0.0.1:5661", "--port", "5662"},
	};
	for (const auto &args : cases) {
		std::string shown;
		for (const std::string &a : args)
			shown += "'" + a + "' ";
		DemoProcess demo(args);
		ASSERT_TRUE(demo.started());
		EXPECT_EQ(demo.finish(), 2) << shown << demo.out() << demo.err();
		EXPECT_EQ(countLines(demo.err()), 1) << shown << demo.err();
		EXPECT_EQ(demo.out(), "") << shown;
	}
}

// Something else listens on the port: the server cannot start, in either
// form that serves.
TEST_F(DemoTest, APortInUseEndsWithCode2) {
	const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(::listen(fd, 1), 0);
	socklen_t n = sizeof a;
	ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n), 0);
	const std::string port = std::to_string(ntohs(a.sin_port));

	for (const std::vector<std::string> &args :
	    {std::vector<std::string>{"--port", port}, std::vector<std::string>{"--server-only", "--port", port}}) {
		DemoProcess demo(args);
		ASSERT_TRUE(demo.started());
		EXPECT_EQ(demo.finish(), 2) << args.size() << demo.out() << demo.err();
		EXPECT_EQ(demo.err(), "korvane22-demo: port " + port + " on 127.0.0.1 is in use\n");
	}
	::close(fd);
}

TEST_F(DemoTest, HelpShowsTheOptions) {
	DemoProcess demo({"--help"});
	EXPECT_EQ(demo.finish(), 0);
	for (const char *option : {"--server-only", "--listen", "--connect", "--password", "--port", "--log"})
		EXPECT_NE(demo.out().find(option), std::string::npos) << option;
	EXPECT_EQ(demo.err(), "");
}

} // namespace
