// Servers added by address: the library's client logs in to the library's
// own server, in this process and in a second one; a wrong password stops
// the retries until the password changes; a client retries until its
// server comes back; removing a server ends its retry wait at once; the
// networking reference count.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvane22/enums.h"
#include "core/korvane.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "support/eventually.h"
#include "util/pconf.h"

using korvane_test::eventually;
using korvane_test::freePort;

namespace {

uint32_t entryFlags(const char *name) {
	uint32_t flags = 0;
	if (networkControlEntryState(name, &flags, nullptr) != 0)
		return 0;
	return flags;
}

uint32_t entryFailures(const char *name) {
	uint32_t failures = 0;
	(void)networkControlEntryState(name, nullptr, &failures);
	return failures;
}

int loggedInClients() {
	pconf *pc = nullptr;
	if (openServersToPConf(&pc) != 0)
		return -1;
	const int cnt = pconf_get32(pc, -1, "cnt");
	pconf_release(&pc);
	return cnt;
}

class RemoteServerTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void TearDown() override {
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
		EXPECT_FALSE(KorvaneNet_isStarted());
	}
	void startServer(int port, const char *password) {
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, password, &server_), 0);
	}
	KorvaneServer *server_ = nullptr;
};

TEST_F(RemoteServerTest, AClientLogsInToAServerOfThisProcess) {
	const int port = freePort();
	startServer(port, "pw");
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "pw", 0), 0);
	EXPECT_TRUE(eventually([] { return (entryFlags("near") & NETCONTROL_CONNECTED) != 0; }));
	EXPECT_TRUE(eventually([] { return loggedInClients() == 1; }));
	EXPECT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "pw", 0), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneNet_removeServer("near"), 0);
	EXPECT_EQ(KorvaneNet_removeServer("near"), 0) << "a second remove drops no second reference";
	EXPECT_TRUE(KorvaneNet_isStarted()) << "the server still holds its reference";
	// The client's connection ends, and the server sees it go.
	EXPECT_TRUE(eventually([] { return loggedInClients() == 0; }));
}

// The first logged-in connection's counter, or 0.
uint64_t serverConnectionCounter(const char *key) {
	pconf *pc = nullptr;
	if (openServersToPConf(&pc) != 0)
		return 0;
	const uint64_t v = pconf_getu64(pc, 0, "connections.0.%s", key);
	pconf_release(&pc);
	return v;
}

TEST_F(RemoteServerTest, TheClientAnswersKeepAlivesAndStaysConnected) {
	ASSERT_EQ(KorvaneNet_setProperty("keepalive", "%d", 100), 0);
	const int port = freePort();
	startServer(port, "pw");
	ASSERT_EQ(KorvaneNet_addServer("alive", "127.0.0.1", port, "pw", 0), 0);
	ASSERT_TRUE(eventually([] { return (entryFlags("alive") & NETCONTROL_CONNECTED) != 0; }));
	// A keep-alive goes out only after the previous one was answered: five
	// events mean the client answered at least four in time.
	EXPECT_TRUE(eventually([] { return serverConnectionCounter("ioev") >= 5; }, std::chrono::seconds(10)));
	EXPECT_NE(entryFlags("alive") & NETCONTROL_CONNECTED, 0u);
	EXPECT_EQ(loggedInClients(), 1);
	EXPECT_EQ(entryFailures("alive"), 0u);
	EXPECT_EQ(KorvaneNet_setProperty("keepalive", "%d", 4000), 0);
	EXPECT_EQ(KorvaneNet_removeServer("alive"), 0);
}

TEST_F(RemoteServerTest, AnEmptyPasswordOnBothSidesLogsIn) {
	const int port = freePort();
	startServer(port, nullptr);
	ASSERT_EQ(KorvaneNet_addServer("open", "127.0.0.1", port, "", 0), 0);
	EXPECT_TRUE(eventually([] { return (entryFlags("open") & NETCONTROL_CONNECTED) != 0; }));
	EXPECT_EQ(KorvaneNet_removeServer("open"), 0);
}

TEST_F(RemoteServerTest, AWrongPasswordStopsRetriesUntilThePasswordChanges) {
	const int port = freePort();
	startServer(port, "right");
	ASSERT_EQ(KorvaneNet_addServer("guarded", "127.0.0.1", port, "wrong", 0), 0);
	EXPECT_TRUE(eventually([] { return (entryFlags("guarded") & NETCONTROL_AUTHFAILED) != 0; }));
	EXPECT_EQ(entryFlags("guarded") & NETCONTROL_CONNECTED, 0u);
	ASSERT_EQ(KorvaneNet_setServerPassword("guarded", "right"), 0);
	EXPECT_TRUE(
	    eventually([] { return (entryFlags("guarded") & NETCONTROL_CONNECTED) != 0; }, std::chrono::seconds(10)));
	EXPECT_EQ(entryFlags("guarded") & NETCONTROL_AUTHFAILED, 0u);
	EXPECT_EQ(KorvaneNet_removeServer("guarded"), 0);
}

// A relay on 127.0.0.1 to a server's port. Its first connection waits,
// accepted but not yet passed on, until release(): the client's login is
// then in flight for as long as the test needs.
class HeldRelay {
  public:
	explicit HeldRelay(int upstream) : upstream_(upstream) {
		listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
		const int one = 1;
		::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
		::listen(listen_, 8);
		socklen_t n = sizeof a;
		::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this] { run(); });
	}
	~HeldRelay() {
		release();
		stop_ = true;
		::shutdown(listen_, SHUT_RDWR);
		thread_.join();
		::close(listen_);
	}
	int port() const { return port_; }
	bool firstAccepted() const { return accepted_.load() > 0; }
	void release() {
		{
			std::lock_guard<std::mutex> lock(mu_);
			held_ = false;
		}
		cv_.notify_all();
	}

  private:
	void run() {
		std::vector<std::thread> pipes;
		while (!stop_) {
			const int c = ::accept(listen_, nullptr, nullptr);
			if (c < 0)
				break;
			const bool first = accepted_.fetch_add(1) == 0;
			pipes.emplace_back([this, c, first] { pipe(c, first); });
		}
		for (auto &t : pipes)
			t.join();
	}
	void pipe(int c, bool first) {
		if (first) {
			std::unique_lock<std::mutex> lock(mu_);
			cv_.wait(lock, [this] { return !held_; });
		}
		const int u = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(upstream_));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (::connect(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
			pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
			char buf[4096];
			bool open = true;
			while (open && !stop_) {
				if (::poll(fds, 2, 50) <= 0)
					continue;
				for (int i = 0; i < 2 && open; i++) {
					if (fds[i].revents == 0)
						continue;
					const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
					open = got > 0 && ::write(fds[1 - i].fd, buf, static_cast<size_t>(got)) == got;
				}
			}
		}
		::close(u);
		::close(c);
	}
	int upstream_;
	int listen_ = -1;
	int port_ = 0;
	std::mutex mu_;
	std::condition_variable cv_;
	bool held_ = true; // guarded by mu_
	std::atomic<bool> stop_{false};
	std::atomic<int> accepted_{0};
	std::thread thread_;
};

// The password changes while a login with the old one is in flight: the
// old one's refusal must not stop the entry from trying the new one.
TEST_F(RemoteServerTest, APasswordSetDuringARefusedLoginIsTried) {
	const int port = freePort();
	startServer(port, "right");
	HeldRelay relay(port);
	ASSERT_EQ(KorvaneNet_addServer("racing", "127.0.0.1", relay.port(), "", 0), 0);
	ASSERT_TRUE(eventually([&] { return relay.firstAccepted(); }));
	ASSERT_EQ(KorvaneNet_setServerPassword("racing", "right"), 0);
	relay.release();
	EXPECT_TRUE(
	    eventually([] { return (entryFlags("racing") & NETCONTROL_CONNECTED) != 0; }, std::chrono::seconds(15)));
	EXPECT_EQ(KorvaneNet_removeServer("racing"), 0);
	EXPECT_TRUE(eventually([] { return loggedInClients() == 0; }));
}

TEST_F(RemoteServerTest, AClientRetriesUntilItsServerComesBack) {
	const int port = freePort();
	ASSERT_EQ(KorvaneNet_addServer("later", "127.0.0.1", port, "pw", 0), 0);
	EXPECT_TRUE(eventually([] { return entryFailures("later") >= 1; }));
	EXPECT_EQ(entryFlags("later") & NETCONTROL_CONNECTED, 0u);
	startServer(port, "pw");
	EXPECT_TRUE(eventually([] { return (entryFlags("later") & NETCONTROL_CONNECTED) != 0; }, std::chrono::seconds(20)));
	EXPECT_EQ(entryFailures("later"), 0u) << "a connect resets the count";
	EXPECT_EQ(KorvaneNet_removeServer("later"), 0);
}

TEST_F(RemoteServerTest, RemovingAServerEndsItsRetryWaitAtOnce) {
	const int port = freePort();
	// A server of its own keeps networking started after the remove.
	startServer(freePort(), "pw");
	ASSERT_EQ(KorvaneNet_addServer("gone", "127.0.0.1", port, "pw", 0), 0);
	ASSERT_TRUE(eventually([] { return entryFailures("gone") >= 1; }));
	ASSERT_EQ(KorvaneNet_removeServer("gone"), 0);
	// The retry delay is 2 s or more; the thread ends well before.
	EXPECT_TRUE(
	    eventually([] { return (entryFlags("gone") & NETCONTROL_RUNNING) == 0; }, std::chrono::milliseconds(1500)));
}

TEST_F(RemoteServerTest, ManagerFunctionsRefuseWhileNetworkingIsStopped) {
	EXPECT_EQ(KorvaneNet_enableServer("x"), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneNet_disableServer("x", 0), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneNet_setServerPassword("x", "p"), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneNet_addServer("x", nullptr, 1, "p", 0), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_addServer("x", "127.0.0.1", 1, nullptr, 0), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_addServer("bad\"name", "127.0.0.1", 1, "p", 0), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneNet_removeServer(nullptr), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_removeServer("unknown"), 0);
	EXPECT_FALSE(KorvaneNet_isStarted()) << "failed adds give their reference back";
}

TEST_F(RemoteServerTest, NameOnlyEntriesAndPlaceholders) {
	startServer(freePort(), "pw");
	EXPECT_EQ(KorvaneNet_enableServer("none"), EKORVANE_NOENT);
	EXPECT_EQ(KorvaneNet_setServerPassword("found-later", "pw"), 0);
	EXPECT_EQ(entryFlags("found-later"), NETCONTROL_PLACEHOLDER);
	EXPECT_EQ(KorvaneNet_enableServer("found-later"), 0);
	EXPECT_EQ(entryFlags("found-later"), NETCONTROL_PLACEHOLDER) << "enable changes nothing on a placeholder";
	EXPECT_EQ(KorvaneNet_addServer("found-later", "127.0.0.1", 1, "pw", 0), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneNet_disableServer("unseen", 0), 0);
	EXPECT_EQ(entryFlags("unseen"), 0u);
}

TEST(NetworkReferences, CountedStartsAndStops) {
	Korvane22Initialize();
	EXPECT_FALSE(KorvaneNet_isStarted());
	KorvaneNet_start();
	KorvaneNet_start();
	EXPECT_TRUE(KorvaneNet_isStarted());
	KorvaneNet_stop();
	EXPECT_TRUE(KorvaneNet_isStarted());
	KorvaneNet_stop();
	EXPECT_FALSE(KorvaneNet_isStarted());
	// Concurrent first starts all return to a started layer.
	std::thread a([] {
		KorvaneNet_start();
		EXPECT_TRUE(KorvaneNet_isStarted());
	});
	std::thread b([] {
		KorvaneNet_start();
		EXPECT_TRUE(KorvaneNet_isStarted());
	});
	a.join();
	b.join();
	KorvaneNet_stop();
	KorvaneNet_stop();
	EXPECT_FALSE(KorvaneNet_isStarted());
	Korvane22Finalize();
}

// The server of the two-process test: runs in the child only.
// The server of the second process is device_server_tool: a test case
// that only runs as a re-executed child would show as skipped in every
// ordinary run.
TEST(TwoProcesses, ClientLogsInToAServerOfAnotherProcess) {
	const int port = freePort();
	const std::string tool = std::string(KORVANE_TEST_TOOLDIR) + "/device_server_tool";
	const std::string portText = std::to_string(port);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		execl(tool.c_str(), tool.c_str(), portText.c_str(), "pw2", nullptr);
		_exit(127);
	}
	Korvane22Initialize();
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw2", 0), 0);
	EXPECT_TRUE(eventually([] { return (entryFlags("far") & NETCONTROL_CONNECTED) != 0; }, std::chrono::seconds(20)));
	kill(pid, SIGKILL);
	int status = 0;
	waitpid(pid, &status, 0);
	// The server went away: the connection ends and the entry retries.
	EXPECT_TRUE(eventually([] { return (entryFlags("far") & NETCONTROL_CONNECTED) == 0; }, std::chrono::seconds(20)));
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	EXPECT_FALSE(KorvaneNet_isStarted());
	Korvane22Finalize();
}

} // namespace
