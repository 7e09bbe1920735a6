// Socket addresses: ordering, text forms and name resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zul/zul_net.h"
#include "zul/zul_notice.h"

namespace {

zul_sockaddr v4(const char *text, uint16_t port) {
	zul_sockaddr a;
	std::memset(&a, 0, sizeof(a));
	a.s4.sin_family = AF_INET;
	a.s4.sin_port = htons(port);
	EXPECT_EQ(inet_pton(AF_INET, text, &a.s4.sin_addr), 1) << text;
	return a;
}

zul_sockaddr v6(const char *text, uint16_t port) {
	// Flow info and scope id stay 0 from the memset; SockaddrCmp sets them by hand where a row
	// needs them.
	zul_sockaddr a;
	std::memset(&a, 0, sizeof(a));
	a.s6.sin6_family = AF_INET6;
	a.s6.sin6_port = htons(port);
	EXPECT_EQ(inet_pton(AF_INET6, text, &a.s6.sin6_addr), 1) << text;
	return a;
}

zul_sockaddr unix_family() {
	zul_sockaddr a;
	std::memset(&a, 0, sizeof(a));
	// The family alone is enough, since the tests only need an address that is neither IPv4 nor
	// IPv6. The expected texts rely on AF_UNIX being 1.
	a.sa.sa_family = AF_UNIX;
	return a;
}

struct Notice {
	uint32_t code;
	std::string file;
	std::string message;
};

// The chain's notices, newest first.
std::vector<Notice> notices(zul_iop *iop) {
	std::vector<Notice> out;
	// The lambda captures nothing; the vector reaches it through the context pointer and grows in
	// the order of the walk.
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int) {
		    static_cast<std::vector<Notice> *>(ctx)->push_back(
		        {zul_notice_get_notice(n), zul_notice_get_file(n), zul_notice_get_message(n)});
	    },
	    &out, 0);
	return out;
}

// Owns one notice chain and releases it when the scope ends, also when an ASSERT leaves the test
// early. Copying is deleted because two owners would release the same chain twice.
class Chain {
  public:
	Chain() : iop_(zul_iop_alloc()) {}
	~Chain() { zul_iop_release(&iop_); }
	Chain(const Chain &) = delete;
	Chain &operator=(const Chain &) = delete;
	zul_iop *get() const { return iop_; }
	std::vector<Notice> list() const { return notices(iop_); }

  private:
	zul_iop *iop_;
};

TEST(SockaddrText, AddressAndPortForms) {
	const zul_sockaddr longest = v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535);
	struct Case {
		const char *name;
		zul_sockaddr addr;
		size_t size; // 0: the function's own buffer
		const char *with_port;
		const char *address_only;
	} cases[] = {
	    {"ipv4", v4("192.168.1.10", 8080), 64, "192.168.1.10:8080", "192.168.1.10"},
	    {"ipv4 port 0", v4("0.0.0.0", 0), 64, "0.0.0.0:0", "0.0.0.0"},
	    {"ipv6 loopback, no brackets", v6("::1", 80), 64, "::1:80", "::1"},
	    {"ipv6 static buffer cuts to 31", longest, 0, "ffff:ffff:ffff:ffff:ffff:ffff:f",
	        "ffff:ffff:ffff:ffff:ffff:ffff:f"},
	    {"small caller buffer", v4("192.168.1.10", 8080), 8, "192.168", "192.168"},
	    {"other family", unix_family(), 64, "<unsupported address>", "<unsupported address family:1>"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[64];
		// The filler makes a missing terminator or an untouched buffer show up as a wrong text.
		std::memset(buf, 'X', sizeof(buf));
		char *got = zul_getaddrinfo(&c.addr, c.size ? buf : nullptr, c.size);
		if (c.size) {
			EXPECT_EQ(got, buf);
		}
		ASSERT_NE(got, nullptr);
		EXPECT_STREQ(got, c.with_port);

		std::memset(buf, 'X', sizeof(buf));
		got = zul_ntoa(&c.addr, c.size ? buf : nullptr, c.size);
		if (c.size) {
			EXPECT_EQ(got, buf);
		}
		ASSERT_NE(got, nullptr);
		EXPECT_STREQ(got, c.address_only);
	}
	// The long address in full, given room.
	char buf[64];
	EXPECT_STREQ(zul_getaddrinfo(&longest, buf, sizeof(buf)), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe:65535");
}

TEST(SockaddrText, StaticBuffersAreSafeAcrossThreads) {
	// Callers that pass no buffer from several threads at once must each
	// get their own text back.
	std::vector<std::thread> threads;
	// Sized before the threads start and written at one index per thread, so the counters need
	// neither a lock nor a reallocation.
	std::vector<int> bad(4, 0);
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([t, &bad] {
			const std::string ip = "10.0.0." + std::to_string(t + 1);
			const zul_sockaddr a = v4(ip.c_str(), static_cast<uint16_t>(1000 + t));
			const std::string expect = ip + ":" + std::to_string(1000 + t);
			for (int i = 0; i < 2000; i++) {
				if (expect != zul_getaddrinfo(&a, nullptr, 0) || ip != zul_ntoa(&a, nullptr, 0))
					bad[t]++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < 4; t++)
		EXPECT_EQ(bad[t], 0) << "thread " << t;
}

int sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(SockaddrCmp, TotalOrderIgnoringPorts) {
	// Ascending order; every pair must compare consistently.
	const std::vector<zul_sockaddr> ordered = {
	    v4("10.1.1.10", 9),
	    v4("10.1.1.100", 1),
	    v4("10.1.1.200", 5),
	    v4("200.0.0.1", 0),
	};
	for (size_t i = 0; i < ordered.size(); i++)
		for (size_t j = 0; j < ordered.size(); j++) {
			SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
			const int expect = (i > j) - (i < j);
			EXPECT_EQ(sign(zul_sockaddr_cmpaddr(&ordered[i], &ordered[j])), expect);
		}

	// In the byte row 0x80 must rank above 0x7f, which signed bytes would reverse. In the family
	// row the family decides before any address byte is looked at.
	struct Case {
		const char *name;
		zul_sockaddr a, b;
		int expect;
	} cases[] = {
	    {"ipv4 port differs only", v4("192.168.1.10", 80), v4("192.168.1.10", 8080), 0},
	    {"ipv6 port and scope differ only", v6("fe80::1", 1), v6("fe80::1", 2), 0},
	    {"ipv6 bytes unsigned", v6("::7f", 0), v6("::80", 0), -1},
	    {"ipv6 leading byte", v6("ff00::", 0), v6("00ff::ffff", 0), 1},
	    {"families by number", v4("255.255.255.255", 0), v6("::", 0), AF_INET < AF_INET6 ? -1 : 1},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The v6 helper cannot set these fields, so the row is picked by the word "scope" in its
		// name. Renaming that row would silently drop this part of the check.
		if (std::strstr(c.name, "scope"))
			c.b.s6.sin6_scope_id = 3, c.b.s6.sin6_flowinfo = 7;
		EXPECT_EQ(sign(zul_sockaddr_cmpaddr(&c.a, &c.b)), c.expect);
		EXPECT_EQ(sign(zul_sockaddr_cmpaddr(&c.b, &c.a)), -c.expect);
	}
	// The second address may be of any family.
	const zul_sockaddr u = unix_family();
	const zul_sockaddr a = v4("1.2.3.4", 0);
	EXPECT_EQ(zul_sockaddr_cmpaddr(&a, &u), AF_INET - AF_UNIX);
}

TEST(SockaddrCmpDeathTest, FirstAddressOfOtherFamilyIsFatal) {
	const zul_sockaddr u = unix_family();
	const zul_sockaddr a = v4("1.2.3.4", 0);
	// The call runs in a child process, which must die with "sa_family" in its error output.
	EXPECT_DEATH(zul_sockaddr_cmpaddr(&u, &a), "sa_family");
}

TEST(Resolve, GetByName) {
	// The null name row also has a bad family, 99, so its code shows that the name is checked
	// first.
	struct Case {
		const char *name;
		const char *host;
		int family;
		int code;
		const char *message; // prefix of the notice, when code != 0
		const char *text;    // resolved address, when code == 0
	} cases[] = {
	    {"ipv4 literal", "127.0.0.1", AF_INET, 0, nullptr, "127.0.0.1"},
	    {"ipv6 literal", "::1", AF_INET6, 0, nullptr, "::1"},
	    {"hosts file name", "localhost", AF_INET, 0, nullptr, "127.0.0.1"},
	    {"null name before family", nullptr, 99, ZULN_INVALARG, "null name specified", nullptr},
	    {"unsupported family", "127.0.0.1", AF_UNIX, ZULN_NOSUP, "unsupported address family 1", nullptr},
	    {"resolver failure", "no-such-host.invalid", AF_INET, ZULN_ERR,
	        "failed to get address info for no-such-host.invalid: ", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Chain chain;
		zul_sockaddr out;
		// A known pattern, copied to before, lets the failure branch prove that no byte of the
		// address was written.
		std::memset(&out, 0xa5, sizeof(out));
		const zul_sockaddr before = out;
		ASSERT_EQ(zul_netop_getbyname(chain.get(), c.host, c.family, &out), c.code);
		if (c.code == 0) {
			EXPECT_TRUE(chain.list().empty());
			EXPECT_EQ(out.sa.sa_family, c.family);
			EXPECT_STREQ(zul_ntoa(&out, nullptr, 0), c.text);
			EXPECT_STREQ(zul_getaddrinfo(&out, nullptr, 0), (std::string(c.text) + ":0").c_str());
		} else {
			EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0) << "address written on failure";
			const auto list = chain.list();
			ASSERT_EQ(list.size(), 1u);
			EXPECT_EQ(list[0].code, static_cast<uint32_t>(c.code));
			// Only the start is compared, because the rest is the resolver's own wording and
			// differs between systems.
			EXPECT_EQ(list[0].message.rfind(c.message, 0), 0u) << list[0].message;
		}
		// A null chain answers the same code.
		EXPECT_EQ(zul_netop_getbyname(nullptr, c.host, c.family, &out), c.code);
	}
}

TEST(Resolve, AddrMatchesName) {
	// A resolved address carries port 0, so the row with port 80 cannot match even though the
	// address bytes are equal.
	struct Case {
		const char *name;
		zul_sockaddr addr;
		const char *host;
		int family;
		int code;
		int32_t match;
	} cases[] = {
	    {"same address, port 0", v4("127.0.0.1", 0), "localhost", AF_INET, 0, 1},
	    {"port set never matches", v4("127.0.0.1", 80), "localhost", AF_INET, 0, 0},
	    {"other address", v4("127.0.0.2", 0), "127.0.0.1", AF_INET, 0, 0},
	    {"ipv6", v6("::1", 0), "::1", AF_INET6, 0, 1},
	    {"unsupported family", v4("127.0.0.1", 0), "localhost", AF_UNIX, ZULN_NOSUP, 0},
	    {"resolver failure", v4("127.0.0.1", 0), "no-such-host.invalid", AF_INET, ZULN_ERR, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Chain chain;
		// 77 is neither of the expected answers, so the failing rows also prove that the result is
		// set to 0.
		int32_t match = 77;
		ASSERT_EQ(zul_netop_addrmatchesname(chain.get(), &c.addr, c.host, c.family, &match), c.code);
		EXPECT_EQ(match, c.match);
		const auto list = chain.list();
		if (c.code == ZULN_ERR) {
			ASSERT_EQ(list.size(), 1u);
			EXPECT_EQ(list[0].message.rfind("failed to get address info: ", 0), 0u);
		} else if (c.code == ZULN_NOSUP) {
			ASSERT_EQ(list.size(), 1u);
			EXPECT_EQ(list[0].message, "unsupported address family 1");
		} else {
			EXPECT_TRUE(list.empty());
		}
	}
}

TEST(Resolve, NameInfoAndHostName) {
	const zul_sockaddr lo = v4("127.0.0.1", 0);
	char host[256] = "";
	char serv[64] = "";
	EXPECT_EQ(zul_netop_getnameinfo(&lo, host, sizeof(host), serv, sizeof(serv)), 0);
	EXPECT_NE(host[0], '\0');

	struct Case {
		const char *name;
		zul_sockaddr addr;
		size_t hostsize;
		int code;
	} cases[] = {
	    {"other family", unix_family(), sizeof(host), ZULN_INVAL},
	    {"buffer too small", lo, 1, ZULN_INVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(zul_netop_getnameinfo(&c.addr, host, c.hostsize, nullptr, 0), c.code);
	}

	char name[256];
	std::memset(name, 0, sizeof(name));
	// One byte is held back, so the zeroed last byte terminates the name even if it fills the
	// rest.
	EXPECT_EQ(zul_netop_gethostname(nullptr, name, sizeof(name) - 1), 0);
	EXPECT_NE(name[0], '\0');
	EXPECT_EQ(zul_netop_gethostname(nullptr, nullptr, 10), -1);
}

} // namespace
