// Socket operations over loopback: TCP and UDP, readiness waits, options
// and the composite reads and writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zul/zul_net.h"
#include "zul/zul_notice.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 59.9 ms reads as 59. The timing checks below
// therefore use bounds a little under the requested wait.
long long elapsed_ms(Clock::time_point since) {
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Any family other than AF_INET yields an IPv6 address. Port 0 asks the kernel to pick a free port
// at bind time; the caller must read the real number back before anything can connect to it.
zul_sockaddr loopback(int family, uint16_t port = 0) {
	zul_sockaddr a;
	std::memset(&a, 0, sizeof(a));
	if (family == AF_INET) {
		a.s4.sin_family = AF_INET;
		a.s4.sin_port = htons(port);
		a.s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	} else {
		a.s6.sin6_family = AF_INET6;
		a.s6.sin6_port = htons(port);
		a.s6.sin6_addr = in6addr_loopback;
	}
	return a;
}

// Host byte order, so results compare directly with plain numbers. The family must already be
// filled in, since a value other than AF_INET selects the IPv6 field.
uint16_t port_of(const zul_sockaddr &a) { return ntohs(a.sa.sa_family == AF_INET ? a.s4.sin_port : a.s6.sin6_port); }

struct Notice {
	uint32_t code;
	std::string file;
	std::string message;
};

// Owns one notice chain for its whole lifetime. Copying is disabled because two objects holding
// the same handle would both release it. The tests create a new one wherever the number of notices
// has to start from zero.
class Chain {
  public:
	Chain() : iop_(zul_iop_alloc()) {}
	~Chain() { zul_iop_release(&iop_); }
	Chain(const Chain &) = delete;
	Chain &operator=(const Chain &) = delete;
	zul_iop *get() const { return iop_; }
	// Notices, newest first.
	std::vector<Notice> list() const {
		// Codes and texts are copied into owned strings, so the returned vector stays usable after
		// the chain is released. The SIGPIPE test relies on this when it keeps a list beyond its
		// loop iteration.
		std::vector<Notice> out;
		zul_iop_walknotices(
		    iop_,
		    [](zul_notice *n, void *ctx, int) {
			    // The lambda captures nothing, which lets it convert to a plain function pointer;
			    // the vector travels through the context argument instead.
			    static_cast<std::vector<Notice> *>(ctx)->push_back(
			        {zul_notice_get_notice(n), zul_notice_get_file(n), zul_notice_get_message(n)});
		    },
		    const_cast<std::vector<Notice> *>(&out), 0);
		return out;
	}

  private:
	zul_iop *iop_;
};

// Source names expected in notices, compared for exact equality. They tell a failure raised by a
// basic socket call from one raised by the reads and writes layered on top.
constexpr const char *kOpsSrc = "src/ext/zul/zul_netops-unix";
constexpr const char *kNetSrc = "src/ext/zul/zul_net";

// A connected TCP pair over loopback; everything is closed at the end.
class TcpPair {
  public:
	// Binds to port 0, reads the assigned port back and connects to it. A single thread is enough:
	// the kernel completes the connection in the listener's backlog, so the connect returns before
	// accept is called. If the listener can't be opened, both ends stay -1 and ok() is false.
	explicit TcpPair(int family = AF_INET) {
		zul_sockaddr addr = loopback(family);
		if (zul_netop_tcp_openserversocket(nullptr, &listener, &addr) != 0)
			return;
		zul_sockaddr bound;
		EXPECT_EQ(zul_netop_getsockname(nullptr, &listener, &bound), 0);
		EXPECT_EQ(zul_netop_tcp_opensocket(nullptr, &client, &bound), 0);
		EXPECT_EQ(zul_netop_tcp_accept(nullptr, &listener, &server, &peer), 0);
	}
	~TcpPair() {
		// A descriptor of -1 is skipped. A test that closes one end by itself must set the field
		// to -1 too, or the same number would be closed a second time, possibly after being
		// reused.
		for (zul_socket *s : {&client, &server, &listener})
			if (*s >= 0)
				close(*s);
	}
	TcpPair(const TcpPair &) = delete;
	TcpPair &operator=(const TcpPair &) = delete;

	bool ok() const { return client >= 0 && server >= 0; }
	// A failed ASSERT leaves just this helper. The calling test is marked as failed but carries on
	// with its next statement.
	void send(const std::string &bytes) {
		ASSERT_EQ(zul_netop_tcp_writefully(nullptr, &client, bytes.data(), bytes.size()), 0);
	}
	// Bytes already sent remain readable on the server side; after them the server sees the end of
	// the stream.
	void close_client() {
		close(client);
		client = -1;
	}

	zul_socket listener = -1;
	zul_socket client = -1;
	zul_socket server = -1;
	zul_sockaddr peer{};
};

// Probes by opening and closing a real listener on ::1, since a host can know the address family
// and still lack the loopback address.
bool ipv6_loopback_available() {
	zul_socket s = -1;
	zul_sockaddr a = loopback(AF_INET6);
	if (zul_netop_tcp_openserversocket(nullptr, &s, &a) != 0)
		return false;
	close(s);
	return true;
}

// Runs 13 operations against three bad sockets, 39 combinations, each once with a chain and once
// without. The operations share the captured buffers, which is harmless because a guard has to
// reject the call before using them.
TEST(NetopGuard, NullAndClosedSockets) {
	char buf[8];
	uint64_t len = sizeof(buf);
	int32_t n32 = 0;
	zul_sockaddr addr{};
	zul_socket other = -1;
	using Op = std::function<int(zul_iop *, zul_socket *)>;
	struct Case {
		const char *name;
		Op op;
	} cases[] = {
	    {"tcp_closesocket", [](zul_iop *i, zul_socket *s) { return zul_netop_tcp_closesocket(i, s); }},
	    {"tcp_accept", [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_accept(i, s, &other, nullptr); }},
	    {"tcp_read", [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_read(i, s, buf, &len); }},
	    {"tcp_write", [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_write(i, s, buf, &len); }},
	    {"tcp_rpoll", [](zul_iop *i, zul_socket *s) { return zul_netop_tcp_rpoll(i, s, 0); }},
	    {"tcp_available", [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_available(i, s, &n32); }},
	    {"tcp_setnonblocking", [](zul_iop *i, zul_socket *s) { return zul_netop_tcp_setnonblocking(i, s, 1); }},
	    {"udp_setnonblocking", [](zul_iop *i, zul_socket *s) { return zul_netop_udp_setnonblocking(i, s, 1); }},
	    {"getsockname", [&](zul_iop *i, zul_socket *s) { return zul_netop_getsockname(i, s, &addr); }},
	    {"getpeername", [&](zul_iop *i, zul_socket *s) { return zul_netop_getpeername(i, s, &addr); }},
	    {"usekeepalive", [](zul_iop *i, zul_socket *s) { return zul_netop_usekeepalive(i, s, 1); }},
	    {"setrecvtimeout", [](zul_iop *i, zul_socket *s) { return zul_netop_setrecvtimeout(i, s, 10); }},
	    {"setsendtimeout", [](zul_iop *i, zul_socket *s) { return zul_netop_setsendtimeout(i, s, 10); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct Guard {
			zul_socket *sock;
			int code;
			const char *message;
		};
		// Declared inside the loop so each operation starts from fresh values. With -7 next to -1,
		// a guard that merely compares with -1 would be caught.
		zul_socket closed = -1, negative = -7;
		for (const Guard &g : {Guard{nullptr, ZULN_INVALARG, "socket is null"},
		         Guard{&closed, ZULN_INVAL, "socket is closed"}, Guard{&negative, ZULN_INVAL, "socket is closed"}}) {
			Chain chain;
			EXPECT_EQ(c.op(chain.get(), g.sock), g.code);
			const auto list = chain.list();
			ASSERT_EQ(list.size(), 1u);
			EXPECT_EQ(list[0].code, static_cast<uint32_t>(g.code));
			EXPECT_EQ(list[0].message, g.message);
			EXPECT_EQ(list[0].file, kOpsSrc);
			// Without a chain there is nowhere to record a notice, yet the returned code must be
			// the same.
			EXPECT_EQ(c.op(nullptr, g.sock), g.code);
		}
	}
}

TEST(NetopTcp, CloseTwiceAndFailedOpensLeaveSocketAlone) {
	TcpPair p;
	ASSERT_TRUE(p.ok());
	Chain chain;
	// Closing writes -1 back through the pointer. That is what makes the second close report a
	// closed socket, and what keeps the pair's destructor from closing the number again.
	EXPECT_EQ(zul_netop_tcp_closesocket(chain.get(), &p.client), 0);
	EXPECT_EQ(p.client, -1);
	EXPECT_EQ(zul_netop_tcp_closesocket(chain.get(), &p.client), ZULN_INVAL);
	ASSERT_EQ(chain.list().size(), 1u);
	EXPECT_EQ(chain.list()[0].message, "socket is closed");

	// A refused connection: a socket bound to port 0 that does not listen
	// holds the port it was given (read back) while the connect is refused.
	zul_sockaddr addr = loopback(AF_INET);
	const int holder = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(bind(holder, &addr.sa, sizeof addr.s4), 0);
	socklen_t addrLen = sizeof addr.s4;
	// Replaces port 0 in addr with the assigned port. The refused-connect case captures addr by
	// reference, so it connects to exactly this port.
	ASSERT_EQ(getsockname(holder, &addr.sa, &addrLen), 0);

	zul_sockaddr unix_addr{};
	unix_addr.sa.sa_family = AF_UNIX;
	struct Case {
		const char *name;
		std::function<int(zul_iop *, zul_socket *)> open;
		int code;
		const char *message;
	} cases[] = {
	    {"tcp connect refused", [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_opensocket(i, s, &addr); },
	        ZULN_CONNREF, "failed to connect: "},
	    {"tcp family", [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_opensocket(i, s, &unix_addr); },
	        ZULN_NOSUP, "address family not supported"},
	    {"tcp server family",
	        [&](zul_iop *i, zul_socket *s) { return zul_netop_tcp_openserversocket(i, s, &unix_addr); }, ZULN_NOSUP,
	        "address family not supported"},
	    {"udp family", [&](zul_iop *i, zul_socket *s) { return zul_netop_udp_opensocket(i, s, &unix_addr); },
	        ZULN_NOSUP, "address family not supported"},
	    {"tcp bind in use",
	        [&](zul_iop *i, zul_socket *s) {
		        // The pair's listener still holds its port.
		        zul_sockaddr busy;
		        // Only the client end was closed above, so the listener is open and a second bind
		        // to its address has to fail.
		        EXPECT_EQ(zul_netop_getsockname(nullptr, &p.listener, &busy), 0);
		        return zul_netop_tcp_openserversocket(i, s, &busy);
	        },
	        ZULN_IO, "failed to bind socket: "},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Chain ch;
		zul_socket s = 12345; // must stay untouched on failure
		EXPECT_EQ(c.open(ch.get(), &s), c.code);
		EXPECT_EQ(s, 12345);
		const auto list = ch.list();
		ASSERT_EQ(list.size(), 1u);
		// Searching backwards from position 0 finds the text just at the start, which makes this a
		// prefix test. Where the expected text ends in a colon, what follows differs by platform
		// and is left unchecked.
		EXPECT_EQ(list[0].message.rfind(c.message, 0), 0u) << list[0].message;
	}
	// The holder has to stay open until the cases have run; once released, its port could be taken
	// by a listener and the connect would no longer be refused.
	close(holder);
}

TEST(NetopTcp, RpollWaitsAndReportsTimeoutsWithoutNotice) {
	TcpPair p;
	ASSERT_TRUE(p.ok());
	Chain chain;

	auto t0 = Clock::now();
	// A time-out of 0 checks once and returns without waiting, so the 60 ms of the next call make
	// up nearly the whole measured span.
	EXPECT_EQ(zul_netop_tcp_rpoll(chain.get(), &p.server, 0), ZULN_TIMEDOUT);
	EXPECT_EQ(zul_netop_tcp_rpoll(chain.get(), &p.server, 60), ZULN_TIMEDOUT);
	EXPECT_GE(elapsed_ms(t0), 55);
	EXPECT_TRUE(chain.list().empty());

	// Two sockets: both -1 only sleeps; readiness is reported per socket.
	zul_socket none = -1;
	// Starts at 5 so that the later check for 0 proves the call wrote the value even though it
	// timed out.
	int32_t ready = 5;
	t0 = Clock::now();
	EXPECT_EQ(zul_netop_tcp_rpoll2(chain.get(), &none, &none, &ready, 40), ZULN_TIMEDOUT);
	EXPECT_GE(elapsed_ms(t0), 35);
	EXPECT_EQ(ready, 0);
	EXPECT_TRUE(chain.list().empty());

	p.send("x");
	EXPECT_EQ(zul_netop_tcp_rpoll(chain.get(), &p.server, 1000), 0);
	int32_t avail = 0;
	// Also shows that polling consumed nothing: the one byte sent is still waiting.
	EXPECT_EQ(zul_netop_tcp_available(chain.get(), &p.server, &avail), 0);
	EXPECT_EQ(avail, 1);
	EXPECT_EQ(zul_netop_tcp_rpoll2(chain.get(), &none, &p.server, &ready, 1000), 0);
	// The value names the ready argument by position: 2 for the second socket here, 1 for the
	// first below, where the client end has nothing to read.
	EXPECT_EQ(ready, 2);
	EXPECT_EQ(zul_netop_tcp_rpoll2(chain.get(), &p.server, &p.client, &ready, 1000), 0);
	EXPECT_EQ(ready, 1);

	// A pending connection makes a listener readable.
	EXPECT_EQ(zul_netop_tcp_rpoll(chain.get(), &p.listener, 0), ZULN_TIMEDOUT);
	zul_sockaddr bound;
	ASSERT_EQ(zul_netop_getsockname(nullptr, &p.listener, &bound), 0);
	// Connected but not accepted, so the connection stays in the backlog and keeps the listener
	// readable.
	zul_socket second = -1;
	ASSERT_EQ(zul_netop_tcp_opensocket(nullptr, &second, &bound), 0);
	EXPECT_EQ(zul_netop_tcp_rpoll(chain.get(), &p.listener, 1000), 0);
	close(second);

	// The peer's close is readable too, and reads then answer 0 bytes.
	char byte;
	uint64_t len = 1;
	// The earlier "x" has to be consumed first. Left in place, it alone would make the socket
	// readable and the next poll would prove nothing about the close.
	ASSERT_EQ(zul_netop_tcp_read(nullptr, &p.server, &byte, &len), 0);
	p.close_client();
	EXPECT_EQ(zul_netop_tcp_rpoll(chain.get(), &p.server, 1000), 0);
	len = 1;
	EXPECT_EQ(zul_netop_tcp_read(chain.get(), &p.server, &byte, &len), 0);
	// Code 0 together with a count of 0 is how a plain read signals the end of the stream; no
	// notice is recorded for it.
	EXPECT_EQ(len, 0u);
	EXPECT_TRUE(chain.list().empty());
}

// An fd_set has room for descriptors below FD_SETSIZE, so a wait built on select() can't handle
// higher ones. The test moves a socket above that limit and repeats the single and double waits.
TEST(NetopTcp, WaitsWorkOnDescriptorsBeyondSelectLimit) {
	rlimit lim;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
	// With the usual FD_SETSIZE of 1024 this is descriptor 1524.
	const int high = FD_SETSIZE + 500;
	// The limit is one more than the highest usable descriptor, so equality is not enough: a limit
	// of 1524 permits numbers up to 1523. Raising the soft limit to the hard one needs no
	// privilege, and it stays raised for the rest of the process.
	if (lim.rlim_cur <= static_cast<rlim_t>(high)) {
		rlimit raised = lim;
		raised.rlim_cur = lim.rlim_max;
		if (lim.rlim_max <= static_cast<rlim_t>(high) || setrlimit(RLIMIT_NOFILE, &raised) != 0)
			GTEST_SKIP() << "cannot open descriptors beyond " << high;
	}
	TcpPair p;
	ASSERT_TRUE(p.ok());
	// The duplicate refers to the same connection, so bytes sent by the client can be read through
	// either number. Each number needs its own close: the pair handles the original, the end of
	// this test the duplicate.
	zul_socket big = dup2(p.server, high);
	ASSERT_EQ(big, high);
	zul_socket none = -1;
	int32_t ready = 0;
	EXPECT_EQ(zul_netop_tcp_rpoll(nullptr, &big, 10), ZULN_TIMEDOUT);
	EXPECT_EQ(zul_netop_tcp_rpoll2(nullptr, &big, &none, &ready, 10), ZULN_TIMEDOUT);
	p.send("z");
	EXPECT_EQ(zul_netop_tcp_rpoll(nullptr, &big, 1000), 0);
	EXPECT_EQ(zul_netop_tcp_rpoll2(nullptr, &none, &big, &ready, 1000), 0);
	EXPECT_EQ(ready, 2);
	close(big);
}

TEST(NetopLines, ReadLineAndReadTo) {
	// One call on the shared connection. Bytes a step leaves unread are seen by the next:
	// "abcdef\n" with capacity 4 gives "abcd" first and then "ef".
	struct Step {
		uint64_t capacity;
		int code;
		std::string line; // expected bytes counted
	};
	struct Case {
		const char *name;
		std::string sent;
		bool close_after;
		std::vector<Step> steps;
	} cases[] = {
	    {"crlf dropped", "abc\r\n", false, {{16, 0, "abc"}}},
	    {"lf only and empty line", "abc\n\nde\n", false, {{16, 0, "abc"}, {16, 0, ""}, {16, 0, "de"}}},
	    {"cr inside kept", "a\rb\n", false, {{16, 0, "a\rb"}}},
	    {"close ends a partial line", "abc", true, {{16, 0, "abc"}, {16, ZULN_EOF, ""}}},
	    {"immediate close", "", true, {{16, ZULN_EOF, ""}}},
	    {"line longer than buffer", "abcdef\n", false, {{4, 0, "abcd"}, {4, 0, "ef"}}},
	    {"zero capacity reads nothing", "q\n", false, {{0, 0, ""}, {16, 0, "q"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TcpPair p;
		ASSERT_TRUE(p.ok());
		if (!c.sent.empty())
			p.send(c.sent);
		// Closing before the reads lets a line without a newline end; with the connection open,
		// the read would block waiting for more.
		if (c.close_after)
			p.close_client();
		for (const Step &s : c.steps) {
			Chain chain;
			// The largest capacity in the table is 16. A new case with a bigger one needs a bigger
			// buffer here.
			char buf[16];
			// Capacity on the way in, number of counted bytes on the way out, hence set anew for
			// each call.
			uint64_t len = s.capacity;
			ASSERT_EQ(zul_net_readline(chain.get(), &p.server, buf, &len), s.code);
			// Built from the count rather than up to a NUL. On failure the count is 0, which
			// matches the empty string given in the table.
			EXPECT_EQ(std::string(buf, len), s.line);
			const auto list = chain.list();
			if (s.code == 0) {
				EXPECT_TRUE(list.empty());
			} else {
				EXPECT_EQ(len, 0u);
				ASSERT_EQ(list.size(), 1u);
				EXPECT_EQ(list[0].code, static_cast<uint32_t>(s.code));
				EXPECT_EQ(list[0].message, "failed to read to newline");
				EXPECT_EQ(list[0].file, kNetSrc);
			}
		}
	}

	// The terminator stays in the buffer after the counted bytes; the end of
	// stream before the first byte is 31 without a notice.
	TcpPair p;
	ASSERT_TRUE(p.ok());
	p.send("ab;c");
	p.close_client();
	char buf[8];
	std::memset(buf, 0, sizeof(buf));
	Chain chain;
	uint64_t len = sizeof(buf);
	ASSERT_EQ(zul_net_readto(chain.get(), &p.server, buf, &len, ';'), 0);
	EXPECT_EQ(len, 2u);
	// Three bytes are compared although the count is 2, which shows that the ';' was stored but
	// not counted.
	EXPECT_EQ(std::string(buf, 3), "ab;");
	len = sizeof(buf);
	// Here the close ends the data before a ';' arrives. What was read so far is returned as a
	// success, and just the following call reports the end of the stream.
	ASSERT_EQ(zul_net_readto(chain.get(), &p.server, buf, &len, ';'), 0);
	EXPECT_EQ(std::string(buf, len), "c");
	len = sizeof(buf);
	EXPECT_EQ(zul_net_readto(chain.get(), &p.server, buf, &len, ';'), ZULN_EOF);
	EXPECT_EQ(len, 0u);
	EXPECT_TRUE(chain.list().empty());
}

TEST(NetopStream, FullReadsWritesAndSkips) {
	{
		// Short count with answer 0 when the peer closes early.
		TcpPair p;
		ASSERT_TRUE(p.ok());
		p.send(std::string(40, 'k'));
		p.close_client();
		char buf[100];
		uint64_t len = sizeof(buf);
		EXPECT_EQ(zul_netop_tcp_readfully(nullptr, &p.server, buf, &len), 0);
		EXPECT_EQ(len, 40u);
	}
	{
		// Writing nothing sends nothing; skipping stops at the peer's close.
		TcpPair p;
		ASSERT_TRUE(p.ok());
		// A null buffer is accepted when the length is 0.
		EXPECT_EQ(zul_netop_tcp_writefully(nullptr, &p.client, nullptr, 0), 0);
		std::string data(300, '\0');
		// Values run from 0 to 255 and then start over, so the 100 bytes left after skipping 200
		// are 200 to 255 followed by 0 to 43. A skip that is off by one would show.
		for (size_t i = 0; i < data.size(); i++)
			data[i] = static_cast<char>(i);
		p.send(data);
		Chain chain;
		EXPECT_EQ(zul_net_skip(chain.get(), &p.server, 200), 0);
		char rest[100];
		uint64_t len = sizeof(rest);
		EXPECT_EQ(zul_netop_tcp_readfully(chain.get(), &p.server, rest, &len), 0);
		EXPECT_EQ(std::string(rest, len), data.substr(200));
		p.close_client();
		// Nothing is left to skip, so the request for 1000 bytes ends at the close and still
		// answers 0.
		EXPECT_EQ(zul_net_skip(chain.get(), &p.server, 1000), 0);
		EXPECT_TRUE(chain.list().empty());
	}
	{
		// Megabytes through a socket whose buffers hold far less: partial
		// writes and reads must neither lose nor reorder a byte.
		TcpPair p;
		ASSERT_TRUE(p.ok());
		std::vector<unsigned char> out(3 << 20);
		// The product alone repeats every 256 bytes. Mixing in i >> 11 changes the pattern every
		// 2048 bytes, so blocks swapped or lost at buffer boundaries are likely to show up in the
		// comparison.
		for (size_t i = 0; i < out.size(); i++)
			out[i] = static_cast<unsigned char>((i * 131) ^ (i >> 11));
		// The 16 spare bytes keep the read from finishing on its own count: it ends at the peer's
		// close, and surplus bytes would appear in got.
		std::vector<unsigned char> in(out.size() + 16);
		uint64_t got = in.size();
		int read_rc = -1;
		// Reading has to run alongside the write, which would otherwise block for good once the
		// socket buffers are full.
		std::thread reader([&] { read_rc = zul_netop_tcp_readfully(nullptr, &p.server, in.data(), &got); });
		EXPECT_EQ(zul_netop_tcp_writefully(nullptr, &p.client, out.data(), out.size()), 0);
		// Must come before the join: the reader still wants 16 more bytes and returns when it sees
		// the end of the stream. Its results are examined after the join, so the two threads don't
		// race on them.
		p.close_client();
		reader.join();
		EXPECT_EQ(read_rc, 0);
		ASSERT_EQ(got, out.size());
		EXPECT_EQ(std::memcmp(in.data(), out.data(), out.size()), 0);
	}
}

TEST(NetopStream, FailuresArePassedOnWithTheirCodes) {
	{
		// A non-blocking socket with nothing to read fails with 22, and the
		// composite reads pass the code on without touching the count.
		TcpPair p;
		ASSERT_TRUE(p.ok());
		ASSERT_EQ(zul_netop_tcp_setnonblocking(nullptr, &p.server, 1), 0);
		struct Case {
			const char *name;
			std::function<int(zul_iop *, uint64_t *)> op;
			const char *outer; // null: a single platform notice
		} cases[] = {
		    {"read",
		        [&](zul_iop *i, uint64_t *l) {
			        char b[8];
			        return zul_netop_tcp_read(i, &p.server, b, l);
		        },
		        nullptr},
		    {"readfully",
		        [&](zul_iop *i, uint64_t *l) {
			        char b[8];
			        return zul_netop_tcp_readfully(i, &p.server, b, l);
		        },
		        "TCP read failed"},
		    {"readto",
		        [&](zul_iop *i, uint64_t *l) {
			        char b[8];
			        return zul_net_readto(i, &p.server, b, l, 0);
		        },
		        "failed to read byte from socket"},
		    {"skip", [&](zul_iop *i, uint64_t *) { return zul_net_skip(i, &p.server, 8); }, "read failed"},
		};
		for (const Case &c : cases) {
			SCOPED_TRACE(c.name);
			Chain chain;
			uint64_t len = 8;
			EXPECT_EQ(c.op(chain.get(), &len), ZULN_AGAIN);
			// The failed call leaves the capacity in place instead of storing a count of 0. The
			// skip case takes no count, so for it this holds trivially.
			EXPECT_EQ(len, 8u);
			const auto list = chain.list();
			// A composite call adds its own notice on top of the one from the failed recv(). With
			// the newest first, list[0] is the composite's and back() the platform's.
			ASSERT_EQ(list.size(), c.outer ? 2u : 1u);
			EXPECT_EQ(list.back().message.rfind("recv() failed:", 0), 0u) << list.back().message;
			EXPECT_EQ(list.back().file, kOpsSrc);
			if (c.outer) {
				EXPECT_EQ(list[0].code, static_cast<uint32_t>(ZULN_AGAIN));
				EXPECT_EQ(list[0].message, c.outer);
				EXPECT_EQ(list[0].file, kNetSrc);
			}
		}
		// Blocking again: data arrives normally.
		ASSERT_EQ(zul_netop_tcp_setnonblocking(nullptr, &p.server, 0), 0);
		p.send("ok");
		char b[2];
		uint64_t len = 2;
		EXPECT_EQ(zul_netop_tcp_readfully(nullptr, &p.server, b, &len), 0);
		EXPECT_EQ(std::string(b, len), "ok");
	}
	{
		// Writing to a peer that has gone fails with a code instead of
		// killing the process with SIGPIPE.
		TcpPair p;
		ASSERT_TRUE(p.ok());
		// Closed directly and marked -1 so that the pair's destructor leaves it alone.
		close(p.server);
		p.server = -1;
		std::vector<char> chunk(64 << 10, 'w');
		// The first failure may be a reset; the writes after it meet the
		// broken pipe, which is where the signal would come from.
		int rc = 0;
		std::vector<Notice> list;
		// The first writes may still succeed, because the kernel accepts the bytes before the
		// peer's reset arrives. The loop goes on until the broken pipe is reported, with 200
		// rounds as a bound.
		for (int i = 0; i < 200 && rc != ZULN_PIPE; i++) {
			// A new chain per round, so the list kept at the end holds the notices of the last
			// write alone.
			Chain chain;
			rc = zul_netop_tcp_writefully(chain.get(), &p.client, chunk.data(), chunk.size());
			EXPECT_TRUE(rc == 0 || rc == ZULN_PIPE || rc == ZULN_CONNRESET) << rc;
			list = chain.list();
		}
		ASSERT_EQ(rc, ZULN_PIPE);
		ASSERT_EQ(list.size(), 2u);
		EXPECT_EQ(list[0].message, "TCP write failed");
		EXPECT_EQ(list[1].message.rfind("send() failed", 0), 0u);
	}
}

TEST(NetopTcp, OptionsAndReceiveTimeoutInMilliseconds) {
	TcpPair p;
	ASSERT_TRUE(p.ok());
	EXPECT_EQ(zul_netop_setnodelay(&p.client), 0);
	EXPECT_EQ(zul_netop_setnodelay(nullptr), -1);
	// The last argument is 0, yet the option reads back as switched on below; that argument is not
	// an on/off switch.
	EXPECT_EQ(zul_netop_usekeepalive(nullptr, &p.client, 0), 0);
	int value = 0;
	socklen_t vlen = sizeof(value);
	ASSERT_EQ(getsockopt(p.client, SOL_SOCKET, SO_KEEPALIVE, &value, &vlen), 0);
	// Compared with 0 rather than 1, since platforms may report an enabled option as another
	// non-zero value.
	EXPECT_NE(value, 0);
	EXPECT_EQ(zul_netop_setrecvbufsize(nullptr, &p.client, 65536), 0);
	EXPECT_EQ(zul_netop_setsendtimeout(nullptr, &p.client, 1500), 0);
	timeval tv{};
	vlen = sizeof(tv);
	ASSERT_EQ(getsockopt(p.client, SOL_SOCKET, SO_SNDTIMEO, &tv, &vlen), 0);
	// 1500 ms splits into 1 s and a remainder of 500 ms, stored as 500000 microseconds.
	EXPECT_EQ(tv.tv_sec, 1);
	EXPECT_EQ(tv.tv_usec, 500000);

	// A receive time-out ends a blocking read with 22 after about its time.
	ASSERT_EQ(zul_netop_setrecvtimeout(nullptr, &p.server, 80), 0);
	char b;
	uint64_t len = 1;
	auto t0 = Clock::now();
	EXPECT_EQ(zul_netop_tcp_read(nullptr, &p.server, &b, &len), ZULN_AGAIN);
	EXPECT_GE(elapsed_ms(t0), 60);
	// The upper bound catches a wrong unit: 80 taken as seconds would block far beyond 5000 ms.
	EXPECT_LT(elapsed_ms(t0), 5000);

	// Addresses of a connection, and a peer query on a listener.
	zul_sockaddr local, remote;
	ASSERT_EQ(zul_netop_getsockname(nullptr, &p.client, &local), 0);
	ASSERT_EQ(zul_netop_getpeername(nullptr, &p.server, &remote), 0);
	// The client's own address and the peer address seen by the server describe the same end of
	// the connection, so address and port must agree, including the peer that accept filled in.
	EXPECT_EQ(zul_sockaddr_cmpaddr(&local, &remote), 0);
	EXPECT_EQ(port_of(local), port_of(remote));
	EXPECT_EQ(port_of(p.peer), port_of(local));
	Chain chain;
	// A listening socket has no peer, so the platform call fails and its error text follows the
	// prefix checked below.
	EXPECT_EQ(zul_netop_getpeername(chain.get(), &p.listener, &remote), ZULN_ERR);
	ASSERT_EQ(chain.list().size(), 1u);
	EXPECT_EQ(chain.list()[0].message.rfind("getpeername() failed: ", 0), 0u);
}

TEST(NetopTcp, Ipv6ListenerAcceptsWithFullPeerAddress) {
	if (!ipv6_loopback_available())
		GTEST_SKIP() << "IPv6 loopback unavailable";
	TcpPair p(AF_INET6);
	ASSERT_TRUE(p.ok());
	zul_sockaddr bound, local;
	ASSERT_EQ(zul_netop_getsockname(nullptr, &p.listener, &bound), 0);
	EXPECT_EQ(bound.sa.sa_family, AF_INET6);
	ASSERT_EQ(zul_netop_getsockname(nullptr, &p.client, &local), 0);
	EXPECT_EQ(p.peer.sa.sa_family, AF_INET6);
	// Passing a null buffer of length 0 must still return the address as text.
	EXPECT_STREQ(zul_ntoa(&p.peer, nullptr, 0), "::1");
	EXPECT_EQ(port_of(p.peer), port_of(local));
	// Compares the entire structure. An accept that made room for just an IPv4 address would cut
	// the longer IPv6 one short and fail here.
	EXPECT_EQ(std::memcmp(&p.peer.s6, &local.s6, sizeof(local.s6)), 0);
	p.send("v6\n");
	char buf[8];
	uint64_t len = sizeof(buf);
	EXPECT_EQ(zul_net_readline(nullptr, &p.server, buf, &len), 0);
	EXPECT_EQ(std::string(buf, len), "v6");
}

TEST(NetopUdp, ServerPortReadBackAndConnectedDatagrams) {
	Chain chain;
	zul_socket server = -1;
	zul_sockaddr addr = loopback(AF_INET);
	ASSERT_EQ(zul_netop_udp_openserversocket(chain.get(), &server, &addr), 0);
	// The address went in with port 0 and was updated by the call itself, with no separate query.
	// The client below connects to this updated address.
	EXPECT_NE(port_of(addr), 0);
	EXPECT_EQ(addr.s4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

	zul_socket client = -1;
	ASSERT_EQ(zul_netop_udp_opensocket(chain.get(), &client, &addr), 0);
	struct Case {
		std::string datagram;
		uint64_t capacity;
		std::string received;
	} cases[] = {
	    {"hello", 64, "hello"},
	    {"a longer datagram", 4, "a lo"}, // cut to the buffer, rest dropped
	    {"next", 64, "next"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.datagram);
		uint64_t len = c.datagram.size();
		ASSERT_EQ(zul_netop_udp_send(chain.get(), &client, c.datagram.data(), &len), 0);
		EXPECT_EQ(len, c.datagram.size());
		// The TCP wait is used on a UDP socket as well. It bounds the test at a second, where a
		// receive without it could block if the datagram were lost.
		ASSERT_EQ(zul_netop_tcp_rpoll(chain.get(), &server, 1000), 0);
		char buf[64];
		len = c.capacity;
		ASSERT_EQ(zul_netop_udp_recv(chain.get(), &server, buf, &len), 0);
		EXPECT_EQ(std::string(buf, len), c.received);
	}
	EXPECT_TRUE(chain.list().empty());

	// The port is free again once closed; closing twice is harmless.
	EXPECT_EQ(zul_netop_udp_closesocket(chain.get(), &client), 0);
	EXPECT_EQ(client, -1);
	// Unlike the TCP close, a second UDP close answers 0. The single notice counted further down
	// also shows that it recorded nothing.
	EXPECT_EQ(zul_netop_udp_closesocket(chain.get(), &client), 0);
	EXPECT_EQ(zul_netop_udp_closesocket(chain.get(), &server), 0);

	// Servers are IPv4 only; a taken port fails to bind.
	zul_sockaddr six = loopback(AF_INET6);
	zul_socket s = 999;
	EXPECT_EQ(zul_netop_udp_openserversocket(chain.get(), &s, &six), ZULN_NOSUP);
	ASSERT_EQ(chain.list().size(), 1u);
	EXPECT_EQ(chain.list()[0].message, "unsupported address family");
	EXPECT_EQ(s, 999);

	zul_socket first = -1;
	zul_sockaddr any = loopback(AF_INET);
	ASSERT_EQ(zul_netop_udp_openserversocket(nullptr, &first, &any), 0);
	zul_sockaddr same = any;
	// A separate chain, because the first one already holds the notice from the IPv6 attempt and
	// the count of one would not hold.
	Chain c2;
	EXPECT_EQ(zul_netop_udp_openserversocket(c2.get(), &s, &same), ZULN_IO);
	ASSERT_EQ(c2.list().size(), 1u);
	EXPECT_EQ(c2.list()[0].message, "bind()");
	EXPECT_EQ(s, 999);
	zul_netop_udp_closesocket(nullptr, &first);
}

TEST(NetopUdp, Ipv6ConnectedSocket) {
	if (!ipv6_loopback_available())
		GTEST_SKIP() << "IPv6 loopback unavailable";
	// A plain IPv6 datagram receiver, then a connected sender to it.
	int rx = socket(AF_INET6, SOCK_DGRAM, 0);
	ASSERT_GE(rx, 0);
	zul_sockaddr addr = loopback(AF_INET6);
	ASSERT_EQ(bind(rx, &addr.sa, sizeof(addr.s6)), 0);
	zul_socket rxs = rx;
	// Overwrites addr with the bound address, so the sender gets the assigned port instead of 0.
	// rxs is a copy of the same descriptor number, which is why just rx is closed at the end.
	ASSERT_EQ(zul_netop_getsockname(nullptr, &rxs, &addr), 0);

	zul_socket tx = -1;
	ASSERT_EQ(zul_netop_udp_opensocket(nullptr, &tx, &addr), 0);
	uint64_t len = 3;
	ASSERT_EQ(zul_netop_udp_send(nullptr, &tx, "six", &len), 0);
	ASSERT_EQ(zul_netop_tcp_rpoll(nullptr, &rxs, 1000), 0);
	char buf[8];
	len = sizeof(buf);
	ASSERT_EQ(zul_netop_udp_recv(nullptr, &rxs, buf, &len), 0);
	EXPECT_EQ(std::string(buf, len), "six");
	zul_netop_udp_closesocket(nullptr, &tx);
	close(rx);
}

} // namespace
