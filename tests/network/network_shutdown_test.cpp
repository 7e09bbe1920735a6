// Networking across the library's shut-down, and removed remote servers.
//
// A shut-down with a device server of this process and a remote server
// connected to it ends every networking thread before it returns; the
// restarted library serves and connects under the same names. A remote
// channel detaches, with its detach event, before the shut-down returns.
//
// A removed remote server is unknown to every call from the moment the
// remove returns: the same name can be added again at once, and the old
// entry leaves within the reaper's period, its connection ended.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "shutdown_fixture.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"

using korvane_test::eventually;
using korvane_test::freePort;
using korvane_test::liveNetworkThreads;
using korvane_test::loggedInClients;
using korvane_test::remoteConnected;
using korvane_test::remoteFlags;
using korvane_test::ServedDevice;
using korvane_test::statValue;

namespace {

using namespace std::chrono_literals;

// The reaper's period, and a margin for the entry's thread to end.
constexpr auto kReaperPeriod = 5s;
constexpr auto kReaperMargin = 2s;

class NetworkShutdown : public ::testing::Test {
  protected:
	void SetUp() override { Korvane22Initialize(); }
	void TearDown() override {
		EXPECT_TRUE(eventually([] { return KorvaneNet_isStarted() == 0; }));
		EXPECT_TRUE(eventually([] { return liveNetworkThreads().empty(); })) << liveNetworkThreads();
	}
};

// ---------------------------------------------------------------------------
// The shut-down stops networking

enum class Moment { AtOnce, OnceConnected };

class ShutDownWithServers : public NetworkShutdown, public ::testing::WithParamInterface<Moment> {};

TEST_P(ShutDownWithServers, NoNetworkingThreadSurvivesAndTheSameNamesWorkAgain) {
	const int port = freePort();
	ASSERT_GT(port, 0);
	KorvaneServer *server = nullptr;
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, "pw", &server), 0);
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "pw", 0), 0);
	if (GetParam() == Moment::OnceConnected) {
		ASSERT_TRUE(eventually([] { return remoteConnected("near") && loggedInClients() == 1; }));
		// Both ends' keep-alive threads run.
		ASSERT_TRUE(eventually([] { return statValue("server.keepalivetasks") == 2; }));
	}

	EXPECT_EQ(Korvane_resetLibrary(), 0);
	// Nothing of the old networking runs once the shut-down returned, and
	// nothing holds networking started.
	EXPECT_EQ(liveNetworkThreads(), "");
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
	EXPECT_EQ(networkControlEntryState("near", nullptr, nullptr), EKORVANE_NOENT);

	// As if new: the same server name and port, the same remote name, and
	// the remote server mirrors a device the server serves.
	ServedDevice served(6601);
	ASSERT_TRUE(served.start(port));
	EXPECT_TRUE(eventually([] { return remoteConnected("near") && loggedInClients() == 1; }));
	EXPECT_EQ(KorvaneNet_removeServer(ServedDevice::kRemote), 0);
	EXPECT_EQ(KorvaneNet_stopServer(served.server()), 0);
	served.device().detach();
}

INSTANTIATE_TEST_SUITE_P(Moments, ShutDownWithServers, ::testing::Values(Moment::AtOnce, Moment::OnceConnected),
    [](const ::testing::TestParamInfo<Moment> &info) {
	    return info.param == Moment::AtOnce ? std::string("AtOnce") : std::string("OnceConnected");
    });

// A remote channel is detached, with its detach event, before the shut-down
// returns; after the restart the same names serve a remote channel again,
// and a second shut-down does the same.
TEST_F(NetworkShutdown, ARemoteChannelDetachesWithItsEventBeforeTheShutDownReturns) {
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		ServedDevice served(6610);
		ASSERT_TRUE(served.start());
		KorvaneChannel *ch = served.openRemote();
		ASSERT_NE(ch, nullptr);
		EXPECT_EQ(served.attaches.load(), 1);
		EXPECT_EQ(served.detaches.load(), 0);

		EXPECT_EQ(Korvane_finalize(0), 0);
		EXPECT_EQ(served.detaches.load(), 1);
		served.forgetServer();
		// Until the library starts again networking answers that it is
		// closed.
		EXPECT_EQ(KorvaneNet_isStarted(), 0);
		EXPECT_EQ(KorvaneNet_addServer("near", "127.0.0.1", served.port(), "pw", 0), EKORVANE_CLOSED);
		KorvaneServer *server = nullptr;
		EXPECT_EQ(
		    KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", served.port(), "pw", &server), EKORVANE_CLOSED);
		EXPECT_EQ(server, nullptr);
		EXPECT_EQ(KorvaneNet_enableServer("near"), EKORVANE_CLOSED);
		EXPECT_EQ(KorvaneNet_disableServer("near", 0), EKORVANE_CLOSED);
		EXPECT_EQ(KorvaneNet_removeServer("near"), 0);

		// (The counters keep their values across the restart, which
		// starts no networking thread.)
		Korvane22Initialize();
		EXPECT_EQ(liveNetworkThreads(), "");
		EXPECT_EQ(KorvaneNet_isStarted(), 0);
		EXPECT_EQ(served.detaches.load(), 1);
		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), 0);
	}
}

// The handle of a server that the shut-down stopped must not be stopped
// again: the networking reference it held was given back by the shut-down,
// and a stop of a reference given up is ignored (no unbalanced stop).
TEST_F(NetworkShutdown, AServerStoppedByItsOwnCallBeforeTheShutDownIsNotStoppedTwice) {
	const int port = freePort();
	KorvaneServer *first = nullptr;
	KorvaneServer *second = nullptr;
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "one", "127.0.0.1", port, "", &first), 0);
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "two", "127.0.0.1", freePort(), "", &second), 0);
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "", 0), 0);
	ASSERT_EQ(KorvaneNet_stopServer(&first), 0);
	ASSERT_EQ(KorvaneNet_removeServer("near"), 0);
	EXPECT_EQ(KorvaneNet_isStarted(), 1);
	EXPECT_EQ(Korvane_resetLibrary(), 0);
	EXPECT_EQ(liveNetworkThreads(), "");
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
	// One reference, one stop: the count is back at zero.
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "two", "127.0.0.1", freePort(), "", &second), 0);
	EXPECT_EQ(KorvaneNet_isStarted(), 1);
	ASSERT_EQ(KorvaneNet_stopServer(&second), 0);
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
}

// ---------------------------------------------------------------------------
// A removed remote server stays removed

class RemovedServer : public NetworkShutdown {
  protected:
	void SetUp() override {
		NetworkShutdown::SetUp();
		port_ = freePort();
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port_, "pw", &server_), 0);
	}
	void TearDown() override {
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
		NetworkShutdown::TearDown();
	}
	// Adds the remote server and waits until it is connected.
	void addConnected(const char *name) {
		ASSERT_EQ(KorvaneNet_addServer(name, "127.0.0.1", port_, "pw", 0), 0);
		ASSERT_TRUE(eventually([name] { return remoteConnected(name); }));
	}
	int port_ = 0;
	KorvaneServer *server_ = nullptr;
};

struct NameCall {
	const char *what;
	int (*call)(const char *name);
};

class CallsOnARemovedName : public RemovedServer, public ::testing::WithParamInterface<NameCall> {};

// Each call answers for the removed name what it answers for a name never
// added, and leaves the same entry behind (none, or a name-only one).
TEST_P(CallsOnARemovedName, AnswerAsForAnUnknownName) {
	addConnected("x");
	ASSERT_EQ(KorvaneNet_removeServer("x"), 0);

	const int unknown = GetParam().call("never");
	const int removed = GetParam().call("x");
	EXPECT_EQ(removed, unknown);
	EXPECT_EQ(networkControlEntryState("x", nullptr, nullptr), networkControlEntryState("never", nullptr, nullptr));
	EXPECT_EQ(remoteFlags("x"), remoteFlags("never"));

	// Nothing revived the old entry: its thread and its connection end, it
	// is freed, and only the server holds networking.
	EXPECT_TRUE(eventually(
	    [] {
		    return statValue("server.netcontrol.entrytasks") == 0 && loggedInClients() == 0 &&
		           networkControlRemovedEntries() == 0;
	    },
	    kReaperPeriod + kReaperMargin));
	EXPECT_FALSE(remoteConnected("x"));
	(void)KorvaneNet_removeServer("x");
	(void)KorvaneNet_removeServer("never");
	ASSERT_EQ(KorvaneNet_stopServer(&server_), 0);
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallsOnARemovedName,
    ::testing::Values(NameCall{"enable", [](const char *n) { return KorvaneNet_enableServer(n); }},
        NameCall{"disable", [](const char *n) { return KorvaneNet_disableServer(n, 0); }},
        NameCall{"remove", [](const char *n) { return KorvaneNet_removeServer(n); }}),
    [](const ::testing::TestParamInfo<NameCall> &info) { return std::string(info.param.what); });

// The name is free once the remove returns: added again at once, the new
// entry connects while the old one leaves within the reaper's period.
TEST_F(RemovedServer, TheNameCanBeAddedAgainOnceTheRemoveReturned) {
	addConnected("x");
	ASSERT_EQ(loggedInClients(), 1);
	ASSERT_EQ(KorvaneNet_removeServer("x"), 0);
	ASSERT_EQ(KorvaneNet_addServer("x", "127.0.0.1", port_, "pw", 0), 0);
	EXPECT_NE(remoteFlags("x") & NETCONTROL_USER, 0u);
	EXPECT_EQ(remoteFlags("x") & NETCONTROL_REMOVED, 0u);
	EXPECT_TRUE(eventually([] { return remoteConnected("x"); }));
	EXPECT_TRUE(eventually(
	    [] {
		    return networkControlRemovedEntries() == 0 && statValue("server.netcontrol.entrytasks") == 1 &&
		           loggedInClients() == 1;
	    },
	    kReaperPeriod + kReaperMargin));
	// The new entry is the one the calls reach.
	EXPECT_EQ(KorvaneNet_disableServer("x", 0), 0);
	EXPECT_TRUE(eventually([] { return loggedInClients() == 0 && !remoteConnected("x"); }));
	EXPECT_EQ(KorvaneNet_enableServer("x"), 0);
	EXPECT_TRUE(eventually([] { return remoteConnected("x"); }));
	EXPECT_EQ(KorvaneNet_removeServer("x"), 0);
	// One reference each for the server and the entry: the remove dropped
	// the entry's, the stop drops the last.
	EXPECT_EQ(KorvaneNet_isStarted(), 1);
	ASSERT_EQ(KorvaneNet_stopServer(&server_), 0);
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
}

} // namespace
