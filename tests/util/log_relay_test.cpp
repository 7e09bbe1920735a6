// Local log relay: the datagram a sender emits, a receiver writing relayed
// records into its log (including records from a second process), and
// datagrams that must be dropped.
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane22/log.h"
#include "support/eventually.h"
#include "util/log_internal.h"
#include "zul/zul_notice.h"

extern char **environ;

namespace {

const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})";
const std::string kTool = std::string(KORVANE_TEST_TOOLDIR) + "/log_relay_tool";

std::string readFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::vector<std::string> lines(const std::string &text) {
	std::vector<std::string> out;
	std::stringstream ss(text);
	std::string l;
	while (std::getline(ss, l))
		out.push_back(l);
	return out;
}

// Lines of relayed records ("[net:").
std::vector<std::string> netLines(const std::string &path) {
	std::vector<std::string> out;
	for (auto &l : lines(readFile(path)))
		if (l.find("[net:") != std::string::npos)
			out.push_back(l);
	return out;
}

// Polls until the file holds at least n relayed lines (at most 5 s, scaled).
std::vector<std::string> waitNetLines(const std::string &path, size_t n) {
	std::vector<std::string> got;
	(void)korvane_test::eventually([&] {
		got = netLines(path);
		return got.size() >= n;
	});
	return got;
}

// A UDP port on 127.0.0.1 that is free right now.
int freeUdpPort() {
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t len = sizeof a;
	getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
	close(s);
	return ntohs(a.sin_port);
}

// A plain UDP socket bound to 127.0.0.1:port, standing in for a receiver;
// port 0 binds a free port, which port() then reads back.
class RawReceiver {
  public:
	explicit RawReceiver(int port) {
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons((uint16_t)port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
		socklen_t len = sizeof a;
		if (bound_ && getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
			port_ = ntohs(a.sin_port);
	}
	~RawReceiver() { close(fd_); }
	bool bound() const { return bound_; }
	int port() const { return port_; }
	// The next datagram, or "<none>" after 2 s (scaled).
	std::string next() {
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(korvane_test::scaled(std::chrono::milliseconds(2000)).count())) != 1)
			return "<none>";
		char buf[4096];
		ssize_t n = recv(fd_, buf, sizeof buf, 0);
		return n < 0 ? "<error>" : std::string(buf, (size_t)n);
	}
	bool quiet() {
		pollfd p{fd_, POLLIN, 0};
		return poll(&p, 1, 200) == 0;
	}

  private:
	int fd_ = -1;
	bool bound_ = false;
	int port_ = 0;
};

// Starts the library's receiver on a free port and answers the port (-1
// when none could be had). The library binds the port itself, so a port
// that another process takes between the pick and the bind is given up
// for the next pick.
int enableReceiverOnFreePort() {
	for (int i = 0; i < 20; i++) {
		const int port = freeUdpPort();
		if (KorvaneLog_enableNetwork(nullptr, port) == ZULN_OK)
			return port;
	}
	return -1;
}

void sendDatagram(int port, const std::string &data) {
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
	close(s);
}

// Redirects descriptor 2 into a file while alive.
class StderrCapture {
  public:
	explicit StderrCapture(const std::string &path) : path_(path) {
		fflush(stderr);
		saved_ = dup(2);
		int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
		dup2(fd, 2);
		close(fd);
	}
	std::string finish() {
		if (saved_ >= 0) {
			fflush(stderr);
			dup2(saved_, 2);
			close(saved_);
			saved_ = -1;
		}
		return readFile(path_);
	}
	~StderrCapture() { finish(); }

  private:
	std::string path_;
	int saved_ = -1;
};

// The helper program as a child process with pipes on its standard input
// and output and its standard error in a file.
class Tool {
  public:
	Tool(const std::vector<std::string> &args, const std::string &stderrPath) {
		int in[2], out[2];
		EXPECT_EQ(pipe(in), 0);
		EXPECT_EQ(pipe(out), 0);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
		posix_spawn_file_actions_addclose(&fa, in[1]);
		posix_spawn_file_actions_addclose(&fa, out[0]);
		std::vector<char *> argv;
		std::vector<std::string> all = {kTool};
		all.insert(all.end(), args.begin(), args.end());
		for (auto &a : all)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		EXPECT_EQ(posix_spawn(&pid_, kTool.c_str(), &fa, nullptr, argv.data(), environ), 0);
		posix_spawn_file_actions_destroy(&fa);
		close(in[0]);
		close(out[1]);
		in_ = in[1];
		out_ = out[0];
	}
	~Tool() {
		closeInput();
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(out_);
	}
	// One line of the child's output, "" after 10 s or at its end.
	std::string readLine() {
		std::string l;
		char c;
		while (true) {
			pollfd p{out_, POLLIN, 0};
			if (poll(&p, 1, 10000) != 1 || read(out_, &c, 1) != 1)
				return l;
			if (c == '\n')
				return l;
			l += c;
		}
	}
	void closeInput() {
		if (in_ >= 0)
			close(in_);
		in_ = -1;
	}
	// Exit status, or -1 when the child does not end within 10 s.
	int wait() {
		for (int i = 0; i < 1000; i++) {
			int status = 0;
			pid_t r = waitpid(pid_, &status, WNOHANG);
			if (r == pid_) {
				pid_ = -1;
				return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return -1;
	}

  private:
	pid_t pid_ = -1;
	int in_ = -1;
	int out_ = -1;
};

class LogRelayTest : public ::testing::Test {
  protected:
	void SetUp() override {
		char tmpl[] = "/tmp/korvrelayXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		log_ = dir_ + "/recv.log";
		ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	}
	void TearDown() override {
		KorvaneLogFini();
		std::string cmd = "rm -rf '" + dir_ + "'";
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}
	std::string dir_;
	std::string log_;
};

TEST_F(LogRelayTest, SenderEmitsOneCompactJsonRecordPerPassingRecord) {
	RawReceiver rx(0);
	ASSERT_TRUE(rx.bound());
	const int port = rx.port();
	std::string dest = std::string(KORVANE_LOG_NETWORK_DESTINATION) + ":" + std::to_string(port);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, dest.c_str()), ZULN_OK);
	EXPECT_EQ(rx.next(), R"({"F":0,"K":"logkey","V":1,"fc":"","fn":"","ll":4,"ln":0,)"
	                     R"("mg":"******************** Logging enabled ******************** \n",)"
	                     R"("sn":"korvane22"})");

	struct Case {
		const char *file;
		int line;
		const char *function;
		const char *source;
		uint32_t level;
		std::string text;
		int rc;
		std::string datagram; // "<none>": nothing sent
	} cases[] = {
	    {"/a/b/c.cpp", 77, "fnc", "korvane22net", KORVANE_LOG_WARNING | KORVANE_LOG_TOSTDERR_FLAG, "quote \" and\ttab",
	        ZULN_OK,
	        R"({"F":0,"K":"logkey","V":1,"fc":"fnc","fn":"c.cpp","ll":32771,"ln":77,)"
	        R"("mg":"quote \" and\ttab\n","sn":"korvane22net"})"},
	    {"x.c", 5, nullptr, nullptr, KORVANE_LOG_ERROR, "no function\n", ZULN_OK,
	        R"({"F":0,"K":"logkey","V":1,"fc":"","fn":"x.c","ll":2,"ln":5,"mg":"no function\n",)"
	        R"("sn":"korvane22"})"},
	    // Filtered records are not sent.
	    {nullptr, 0, nullptr, nullptr, KORVANE_LOG_DEBUG, "filtered", ZULN_OK, "<none>"},
	    // 1024 characters with the newline are relayed, 1025 are refused as
	    // too long, with the code a log file answers for a record too long.
	    {nullptr, 0, nullptr, nullptr, KORVANE_LOG_INFO, std::string(1023, 'a'), ZULN_OK,
	        R"({"F":0,"K":"logkey","V":1,"fc":"","fn":"","ll":4,"ln":0,"mg":")" + std::string(1023, 'a') +
	            R"(\n","sn":"korvane22"})"},
	    {nullptr, 0, nullptr, nullptr, KORVANE_LOG_INFO, std::string(1024, 'b'), ZULN_NOSPC, "<none>"},
	    // Too large once escaped: the rendering does not fit 2048 bytes.
	    {nullptr, 0, nullptr, nullptr, KORVANE_LOG_INFO, std::string(1000, '"'), ZULN_NOSPC, "<none>"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(
		    KorvaneLog_loge(c.file, c.line, c.function, c.source, (Korvane_LogLevel)c.level, "%s", c.text.c_str()),
		    c.rc)
		    << c.text.substr(0, 20);
		if (c.datagram == "<none>")
			EXPECT_TRUE(rx.quiet()) << c.text.substr(0, 20);
		else
			EXPECT_EQ(rx.next(), c.datagram);
	}
	// Disabling stops the relay.
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
	EXPECT_EQ(KorvaneLog_logs(KORVANE_LOG_ERROR, "after disable"), ZULN_OK);
	EXPECT_TRUE(rx.quiet());
}

// A record too long for its sink is refused with one code whichever sink
// logging is enabled with, and nothing of it is written or sent.
TEST_F(LogRelayTest, ARecordTooLongAnswersNoSpaceOnEverySink) {
	RawReceiver rx(0);
	ASSERT_TRUE(rx.bound());
	const std::string relay = std::string(KORVANE_LOG_NETWORK_DESTINATION) + ":" + std::to_string(rx.port());
	const std::string file = dir_ + "/long.log";
	struct Case {
		const char *sink;
		const char *destination; // null: standard error
	} cases[] = {{"file", file.c_str()}, {"standard error", nullptr}, {"relay", relay.c_str()}};
	const std::string text(1100, 'L');
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sink);
		StderrCapture cap(dir_ + "/stderr");
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, c.destination), ZULN_OK);
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_ERROR, "longsrc", text.c_str()), ZULN_NOSPC);
		EXPECT_EQ(KorvaneLog_loge("a.cpp", 1, "fn", nullptr, KORVANE_LOG_ERROR, "%s", text.c_str()), ZULN_NOSPC);
		// The sink still takes the next record.
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_ERROR, "longsrc", "short"), ZULN_OK);
		ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
		std::string written = cap.finish() + readFile(file);
		// Datagrams up to the short record's (the relay case only).
		std::string sent;
		for (std::string d = c.destination == relay.c_str() ? rx.next() : "<none>"; d != "<none>"; d = rx.next()) {
			sent += d;
			if (d.find("short") != std::string::npos)
				break;
		}
		EXPECT_EQ(written.find("LLLL"), std::string::npos);
		EXPECT_EQ(sent.find("LLLL"), std::string::npos);
		EXPECT_NE((written + sent).find("short"), std::string::npos);
		ASSERT_EQ(unlink(file.c_str()) == 0 || errno == ENOENT, true);
	}
}

// A record sent to a relay port that nobody listens on is answered with
// the refusal the socket reports (once the port's refusal has come back),
// and never stops the sender.
TEST_F(LogRelayTest, ARecordToARelayWithoutReceiverAnswersConnectionRefused) {
	const std::string relay = std::string(KORVANE_LOG_NETWORK_DESTINATION) + ":" + std::to_string(freeUdpPort());
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, relay.c_str()), ZULN_OK);
	int other = 0;
	bool refused = korvane_test::eventually([&] {
		int r = KorvaneLog_logs(KORVANE_LOG_ERROR, "nobody listens");
		if (r != ZULN_OK && r != ZULN_CONNREF)
			other = r;
		return r == ZULN_CONNREF;
	});
	EXPECT_TRUE(refused);
	EXPECT_EQ(other, 0);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
}

TEST_F(LogRelayTest, DestinationWithoutPortUsesTheDefaultPort) {
	RawReceiver rx(KORVANE_LOG_NETWORK_DEFAULT_PORT);
	if (!rx.bound())
		GTEST_SKIP() << "port 5771 is in use";
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, KORVANE_LOG_NETWORK_DESTINATION), ZULN_OK);
	EXPECT_NE(rx.next().find("Logging enabled"), std::string::npos);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
	// Only the low 16 bits of the number are the port; hexadecimal is read.
	char dest[64];
	std::snprintf(
	    dest, sizeof dest, "%s:0x%x", KORVANE_LOG_NETWORK_DESTINATION, 0x10000 + KORVANE_LOG_NETWORK_DEFAULT_PORT);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, dest), ZULN_OK);
	EXPECT_NE(rx.next().find("Logging enabled"), std::string::npos);
}

TEST_F(LogRelayTest, ReceiverWritesWellFormedAndDropsMalformedDatagrams) {
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
	const int port = enableReceiverOnFreePort();
	ASSERT_GT(port, 0);

	const std::string dropped[] = {
	    "",
	    "not json",
	    "{",
	    "[1,2,3]",
	    R"({"sn":"onlysource"})",
	    R"({"mg":"only message\n"})",
	    R"({"sn":12,"mg":"source is no string\n"})",
	    R"({"sn":"s","mg":{"nested":1}})",
	    std::string(3000, '{'),
	    R"({"sn":"big","mg":")" + std::string(2100, 'x') + R"("})",
	    std::string("\x00\xff\x01{\"sn\"", 8),
	    // They tokenize but build no tree.
	    "5 ",
	    R"({"sn":"s","sn":"t","mg":"duplicate key\n"})",
	    R"({"sn":"s","mg":nul})",
	    R"({"sn":"s","mg":"deep\n","x":)" + std::string(40, '[') + std::string(40, ']') + "}",
	};
	for (const auto &d : dropped)
		sendDatagram(port, d);
	struct Case {
		std::string datagram;
		std::string pattern;
	} cases[] = {
	    {R"({"sn":"plain","mg":"no level no site\n"})", R"(INFO \[net:plain\]\[)" + kStamp + R"(\]:no level no site)"},
	    {R"({"sn":"s","mg":"full\n","ll":3,"fn":"f.cpp","ln":9,"fc":"go"})",
	        R"(WARN \[net:s\]\[)" + kStamp + R"( f\.cpp\+9 go\(\)\]: full)"},
	    {R"({"sn":"s","mg":"site without line and function\n","ll":6,"fn":"g.cpp"})",
	        R"(VERB \[net:s\]\[)" + kStamp + R"( g\.cpp\+-1 \(\)\]: site without line and function)"},
	    // No level filter on relayed records; an unknown level shows UNKN.
	    {R"({"sn":"s","mg":"level nine\n","ll":9})", R"(UNKN \[net:s\]\[)" + kStamp + R"(\]:level nine)"},
	    // Header fields cannot be split into forged lines.
	    {R"({"sn":"a\nERR [korvane22]","mg":"forged?\n","fn":"x\ny","fc":"f\r"})",
	        R"(INFO \[net:a\?ERR \[korvane22\]\]\[)" + kStamp + R"( x\?y\+-1 f\?\(\)\]: forged\?)"},
	    // A message without its newline still ends its line.
	    {R"({"sn":"s","mg":"unterminated"})", R"(INFO \[net:s\]\[)" + kStamp + R"(\]:unterminated)"},
	    {R"({"sn":"s","mg":"escaped \"quote\"\n","V":7,"K":"other","F":1})",
	        R"(INFO \[net:s\]\[)" + kStamp + R"(\]:escaped "quote")"},
	};
	for (const auto &c : cases)
		sendDatagram(port, c.datagram);
	auto got = waitNetLines(log_, sizeof cases / sizeof cases[0]);
	ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]) << readFile(log_);
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_TRUE(std::regex_match(got[i], std::regex(cases[i].pattern))) << got[i];

	// Relayed and local records share the repeat suppression.
	for (int i = 0; i < 6; i++)
		sendDatagram(port, R"({"sn":"rep","mg":"again\n"})");
	sendDatagram(port, R"({"sn":"rep","mg":"end\n"})");
	got = waitNetLines(log_, sizeof cases / sizeof cases[0] + 5);
	std::string text = readFile(log_);
	EXPECT_NE(text.find("last message repeated 6 times\n"), std::string::npos) << text;
	size_t again = 0;
	for (auto &l : got)
		again += l.find("]:again") != std::string::npos;
	EXPECT_EQ(again, 4u);
	// The dropped datagrams left no line of their own: every line is the
	// enabled record, a relayed record or the repeat count.
	for (auto &l : lines(text))
		EXPECT_TRUE(l.find("[net:") != std::string::npos || l.find("Logging enabled") != std::string::npos ||
		            l == "last message repeated 6 times")
		    << l;
}

TEST_F(LogRelayTest, RelayedTextNeverStartsALine) {
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
	int port = freeUdpPort();
	ASSERT_EQ(KorvaneLog_enableNetwork(nullptr, port), ZULN_OK);
	const std::string head = R"(INFO \[net:s\]\[)" + kStamp + R"(\]:)";
	struct Case {
		std::string mg;     // JSON text of the message
		std::string record; // pattern of the record's lines
	} cases[] = {
	    // A forged record after a newline stays inside the sender's record.
	    {R"(hello\nCRIT [korvane22][2024-01-01T00:00:00]:forged)",
	        head + R"(hello\n\tCRIT \[korvane22\]\[2024-01-01T00:00:00\]:forged\n)"},
	    {R"(two\nlines\n)", head + R"(two\n\tlines\n)"},
	    {R"(blank\n\nline\n)", head + R"(blank\n\t\n\tline\n)"},
	    {R"(\nlead)", head + R"(\n\tlead\n)"},
	    // Other control characters cannot move to the start of a line.
	    {R"(cr\rCRIT [x]\r\n)", head + R"(cr\?CRIT \[x\]\?\n)"},
	    {R"(esc\u001b[2K\u000bvt\ftab\tkept)", head + R"(esc\?\[2K\?vt\?tab\tkept\n)"},
	};
	std::string expected = R"([^\n]*Logging enabled[^\n]*\n)";
	for (const auto &c : cases) {
		sendDatagram(port, R"({"sn":"s","mg":")" + c.mg + R"("})");
		expected += c.record;
	}
	sendDatagram(port, R"({"sn":"s","mg":"end\n"})");
	expected += head + "end\n";
	ASSERT_TRUE(waitNetLines(log_, sizeof cases / sizeof cases[0] + 1).size() >= sizeof cases / sizeof cases[0] + 1);
	std::string text = readFile(log_);
	EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
	for (auto &l : lines(text))
		EXPECT_TRUE(l.empty() || l[0] == '\t' || std::regex_search(l, std::regex("^INFO \\["))) << l;
}

TEST_F(LogRelayTest, ReceiverControl) {
	EXPECT_EQ(KorvaneLog_enableNetwork("127.0.0.1", freeUdpPort()), ZULN_NOSUP);
	EXPECT_EQ(KorvaneLog_disableNetwork(), ZULN_OK);
	const int port = enableReceiverOnFreePort();
	ASSERT_GT(port, 0);
	EXPECT_EQ(KorvaneLog_enableNetwork(nullptr, freeUdpPort()), ZULN_BUSY);
	{
		// The port is taken while receiving.
		RawReceiver other(port);
		EXPECT_FALSE(other.bound());
	}
	// Disabling frees the port at once, and receiving can start again.
	ASSERT_EQ(KorvaneLog_disableNetwork(), ZULN_OK);
	{
		RawReceiver other(port);
		EXPECT_TRUE(other.bound());
	}
	ASSERT_EQ(KorvaneLog_enableNetwork(nullptr, port), ZULN_OK);
	{
		StderrCapture cap(dir_ + "/err");
		EXPECT_NE(KorvaneLog_enableNetwork(nullptr, port), ZULN_OK);
		KorvaneLog_disableNetwork();
		int busy = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons((uint16_t)port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		EXPECT_NE(KorvaneLog_enableNetwork(nullptr, port), ZULN_OK);
		close(busy);
		EXPECT_NE(cap.finish().find("Failed to enable network logging: unable to create socket\n"), std::string::npos);
	}
	// Shut-down with a running receiver ends it cleanly.
	ASSERT_EQ(KorvaneLog_enableNetwork(nullptr, port), ZULN_OK);
	sendDatagram(port, R"({"sn":"late","mg":"x\n"})");
	KorvaneLogFini();
	EXPECT_EQ(KorvaneLog_enableNetwork(nullptr, port), ZULN_CLOSED);
	ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	ASSERT_EQ(KorvaneLog_enableNetwork(nullptr, port), ZULN_OK);
}

TEST_F(LogRelayTest, RecordsFromAnotherProcessReachTheReceiversLog) {
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
	const int port = enableReceiverOnFreePort();
	ASSERT_GT(port, 0);
	StderrCapture cap(dir_ + "/err");
	Tool sender({"send", std::to_string(port)}, dir_ + "/tool.err");
	std::vector<std::string> rcs;
	for (int i = 0; i < 6; i++)
		rcs.push_back(sender.readLine());
	EXPECT_EQ(rcs, std::vector<std::string>(6, "0"));
	EXPECT_EQ(sender.wait(), 0);

	const std::string patterns[] = {
	    R"(VERB \[net:korvane22\]\[)" + kStamp + R"( \+0 \(\)\]: \*+ Logging enabled \*+ )",
	    R"(INFO \[net:toolsrc\]\[)" + kStamp + R"( tool\.cpp\+12 sender\(\)\]: hello 1)",
	    R"(WARN \[net:korvane22\]\[)" + kStamp + R"( \+0 \(\)\]: no site)",
	    // The receiver's JSON reader keeps 511 characters of a string; the
	    // line still ends where the record does.
	    R"(INFO \[net:korvane22\]\[)" + kStamp + R"( \+0 \(\)\]: c{511})",
	    R"(DEBUG \[net:toolsrc\]\[)" + kStamp + R"( \+0 \(\)\]: last)",
	};
	auto got = waitNetLines(log_, sizeof patterns / sizeof patterns[0]);
	ASSERT_EQ(got.size(), sizeof patterns / sizeof patterns[0]) << readFile(log_);
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << got[i];
	// The flagged record went to the receiver's standard error instead.
	std::string err = cap.finish();
	EXPECT_TRUE(
	    std::regex_search(err, std::regex(R"(ERR \[net:toolsrc\]\[)" + kStamp + R"( \+0 \(\)\]: flagged record\n)")))
	    << err;
	EXPECT_EQ(readFile(log_).find("flagged record"), std::string::npos);
}

TEST_F(LogRelayTest, AnotherProcessReceivesThisProcesssRecords) {
	std::string toolLog = dir_ + "/tool.log";
	// The tool binds the port itself: a port that another process takes
	// between the pick and the bind is given up for the next pick.
	int port = -1;
	std::unique_ptr<Tool> receiver;
	for (int i = 0; i < 5 && port < 0; i++) {
		const int pick = freeUdpPort();
		receiver =
		    std::make_unique<Tool>(std::vector<std::string>{"recv", std::to_string(pick), toolLog}, dir_ + "/tool.err");
		if (receiver->readLine() == "ready")
			port = pick;
		else
			(void)receiver->wait();
	}
	ASSERT_GT(port, 0);
	std::string dest = std::string(KORVANE_LOG_NETWORK_DESTINATION) + ":" + std::to_string(port);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, dest.c_str()), ZULN_OK);
	ASSERT_EQ(KorvaneLog_loge("/p/here.cpp", 3, "fromTest", "testsrc", KORVANE_LOG_ERROR, "n=%u", 7u), ZULN_OK);
	ASSERT_EQ(KorvaneLog_logs((Korvane_LogLevel)(KORVANE_LOG_INFO | KORVANE_LOG_TOSTDERR_FLAG), "for stderr"), ZULN_OK);
	ASSERT_EQ(KorvaneLog_logs(KORVANE_LOG_INFO, "done"), ZULN_OK);
	auto got = waitNetLines(toolLog, 3);
	receiver->closeInput();
	EXPECT_EQ(receiver->wait(), 0);
	ASSERT_EQ(got.size(), 3u) << readFile(toolLog);
	EXPECT_NE(got[0].find("Logging enabled"), std::string::npos);
	EXPECT_TRUE(std::regex_match(
	    got[1], std::regex(R"(ERR \[net:testsrc\]\[)" + kStamp + R"( here\.cpp\+3 fromTest\(\)\]: n=7)")))
	    << got[1];
	EXPECT_NE(got[2].find("[net:korvane22]"), std::string::npos);
	EXPECT_NE(got[2].find("]: done"), std::string::npos);
	EXPECT_NE(readFile(dir_ + "/tool.err").find("]: for stderr\n"), std::string::npos);
}

} // namespace
