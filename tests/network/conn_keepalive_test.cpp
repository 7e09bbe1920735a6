// The keep-alive thread against silent scripted peers: a connection whose
// peer misses its deadline fails with 58 and its read loop sees it; a
// connection with keep-alive off, or of a kind that is not checked, stays
// healthy; the thread ends when its connection stops running.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/network.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "support/scripted_peer.h"
#include "zul/zul_time.h"

using korvane_test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowUsec() { return static_cast<int64_t>(zul_gettime_usec()); }

// One connection under watch: the peer, the connection and its thread.
struct Watched {
	ScriptedPeer peer;
	KorvaneNetConn *nc = nullptr;

	Watched(uint32_t type, int64_t interval, int64_t dueIn) {
		nc = peer.connectNetConn(type);
		netConnSetKeepAlive(nc, interval);
		if (dueIn != 0)
			netConnSetKeepAliveDue(nc, nowUsec() + dueIn);
		KorvaneSetFlags(nc, NETCONN_RUNNING);
		EXPECT_EQ(startKeepAliveTask(nc), 0);
	}
	// Stops the thread and waits for it to give its reference back.
	~Watched() {
		KorvaneCLRFlags(nc, NETCONN_RUNNING);
		const auto deadline = Clock::now() + std::chrono::seconds(10);
		while (KorvaneGetRefCnt(nc) > 1 && Clock::now() < deadline)
			std::this_thread::yield();
		EXPECT_EQ(KorvaneGetRefCnt(nc), 1) << "the keep-alive thread ended";
		korvane_test::closeNetConn(&nc);
	}
};

// Runs read steps as a connection loop does until the connection carries
// an error or the time is up; answers the time the error was seen.
int64_t readUntilError(KorvaneNetConn *nc, int timeoutMs) {
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
	while (netConnGetError(nc) == 0 && Clock::now() < deadline) {
		int stop = 0;
		(void)handleNetworkRequest(nullptr, nc, &stop);
	}
	return nowUsec();
}

TEST(KeepAlive, SilentPeerIsDroppedAtItsDeadline) {
	for (uint32_t type : {NETCONNTYPE_LOCAL, NETCONNTYPE_CLIENT}) {
		SCOPED_TRACE(type);
		const int64_t interval = 300000;
		Watched w(type, interval, interval);
		const int64_t due = netConnGetKeepAliveDue(w.nc);
		const int64_t seen = readUntilError(w.nc, 10000);
		EXPECT_EQ(netConnGetError(w.nc), static_cast<uint32_t>(EKORVANE_KEEPALIVE));
		EXPECT_GE(seen, due) << "not before the deadline";

		// The error is sticky: a message that arrives now is not read.
		ASSERT_TRUE(w.peer.send(korvane_test::message(NR_EVENT, 1, 0, 20, 41, "")));
		int stop = 0;
		EXPECT_NE(handleNetworkRequest(nullptr, w.nc, &stop), EKORVANE_OK);
		NetConnWriteLock(w.nc);
		EXPECT_EQ(writeEvent(nullptr, w.nc, 20, 41, nullptr, 0, DGRAM_NEVER), EKORVANE_KEEPALIVE);
		NetConnWriteUnlock(w.nc);
	}
}

TEST(KeepAlive, AnAnsweringClientIsNotDropped) {
	// A server-side connection (it has a server record), its keep-alive
	// just sent with a deadline one interval away.
	const int64_t interval = 300000;
	Watched w(NETCONNTYPE_LOCAL, interval, interval);
	int serverRecord = 0;
	w.nc->server = reinterpret_cast<IKorvaneServer *>(&serverRecord);
	const int64_t sent = nowUsec();
	ASSERT_TRUE(w.peer.send(korvane_test::message(NR_REPLY, 1, 1, MSG_COMMAND, SMSG_KEEPALIVE, "")));
	int stop = 0;
	EXPECT_EQ(handleNetworkRequest(nullptr, w.nc, &stop), EKORVANE_OK);
	EXPECT_EQ(netConnGetKeepAliveDue(w.nc), 0) << "nothing is due after the answer";
	EXPECT_GE(netConnGetLastKeepAlive(w.nc), sent);
	// Well past the old deadline the connection is still healthy.
	(void)readUntilError(w.nc, 2 * static_cast<int>(interval / 1000));
	EXPECT_EQ(netConnGetError(w.nc), 0u);
}

TEST(KeepAlive, APeerStallingInAMessageIsDroppedToo) {
	Watched w(NETCONNTYPE_LOCAL, 300000, 300000);
	// Half a message, then silence: the reader is inside the payload read.
	korvane_test::Bytes half = korvane_test::header(NR_MAGIC, 100, NR_EVENT, 1, 0, 30, 70);
	half.insert(half.end(), 10, 'x');
	ASSERT_TRUE(w.peer.send(half));
	int stop = 0;
	EXPECT_NE(handleNetworkRequest(nullptr, w.nc, &stop), EKORVANE_OK);
	EXPECT_EQ(netConnGetError(w.nc), static_cast<uint32_t>(EKORVANE_KEEPALIVE));
}

TEST(KeepAlive, OnlyWatchedConnectionsWithAnIntervalAndADeadlineFail) {
	struct Case {
		const char *name;
		uint32_t type;
		int64_t interval;
		int64_t dueIn; // 0: no deadline
		bool fails;
	} cases[] = {
	    {"deadline passed", NETCONNTYPE_CLIENT, 100000, -1, true},
	    {"keep-alive off", NETCONNTYPE_CLIENT, 0, -1, false},
	    {"keep-alive off, server side", NETCONNTYPE_LOCAL, 0, -1, false},
	    {"listener", NETCONNTYPE_LISTENER, 100000, -1, false},
	    {"no deadline yet", NETCONNTYPE_CLIENT, 100000, 0, false},
	};
	std::vector<std::unique_ptr<Watched>> all;
	for (const Case &c : cases)
		all.emplace_back(new Watched(c.type, c.interval, c.dueIn));
	// The failing one is found at the thread's first check; the others
	// have run theirs by then or wait (an interval, or without limit).
	const auto deadline = Clock::now() + std::chrono::seconds(10);
	while (netConnGetError(all[0]->nc) == 0 && Clock::now() < deadline)
		std::this_thread::yield();
	for (size_t i = 0; i < all.size(); i++) {
		SCOPED_TRACE(cases[i].name);
		int stop = 0;
		(void)handleNetworkRequest(nullptr, all[i]->nc, &stop); // half a second more
		EXPECT_EQ(netConnGetError(all[i]->nc), cases[i].fails ? static_cast<uint32_t>(EKORVANE_KEEPALIVE) : 0u);
	}
	// Every thread, the one waiting without a limit included, ends when its
	// connection stops running (the destructors check).
}

TEST(KeepAlive, ThreadEndsWhenTheConnectionCloses) {
	Watched w(NETCONNTYPE_CLIENT, 0, 0);
	EXPECT_EQ(KorvaneGetRefCnt(w.nc), 2) << "the thread holds a reference while it waits";
	KorvaneSetFlags(w.nc, NETCONN_CLOSING);
	const auto deadline = Clock::now() + std::chrono::seconds(10);
	while (KorvaneGetRefCnt(w.nc) > 1 && Clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(KorvaneGetRefCnt(w.nc), 1);
	EXPECT_EQ(netConnGetError(w.nc), 0u);
}

} // namespace
