// The connection object's life: closing once, what a closing connection
// drops (the devices mirrored over it, its links to served channels),
// stopping its thread, its description and accessors.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "network/network.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "network/conn.h"
#include "support/fake_device.h"
#include "support/scripted_peer.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"

using korvane_test::ScriptedPeer;

namespace {

// Takes connection objects through creation, setup, close and release, and reads flags, socket
// fields and reference counts after each step. Closing and releasing are separate: the test's own
// reference keeps a closed connection readable until KorvaneRelease, and an attached one has to be
// closed before its last reference goes. Some tests talk to a ScriptedPeer over a real stream,
// while others build connections without one and set the needed fields by hand. The counter here
// is shared by the whole process, so the test that uses it zeroes it first.
std::atomic<int> closeCalls{0};
void countClose(KorvaneNetConn *) { closeCalls++; }

TEST(NetConn, ClosesOnce) {
	ScriptedPeer peer;
	KorvaneNetConn *nc = peer.connectNetConn(NETCONNTYPE_CLIENT);
	closeCalls = 0;
	ASSERT_EQ(setNetConnHandlers(nc, countClose, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(nc->writefn, devicewrite) << "null handlers keep the installed ones";
	EXPECT_EQ(nc->readfn, deviceread);
	EXPECT_NE(KorvaneCKFlags(nc, KORVANE_ATTACHED_FLAG), 0u);

	KorvaneNetConnClose(nc);
	// The second close has to do nothing; the count of 1 below shows that the close handler did
	// not run again.
	KorvaneNetConnClose(nc);
	EXPECT_EQ(closeCalls.load(), 1);
	EXPECT_NE(KorvaneCKFlags(nc, NETCONN_CLOSED), 0u);
	EXPECT_EQ(nc->sock, -1);
	// Seen from the peer's side, so a close that only set sock to -1 would fail here.
	EXPECT_TRUE(peer.receiveEnd()) << "the stream is closed";
	KorvaneRelease(&nc);
}

TEST(NetConn, DeletingAnOpenConnectionIsFatal) {
	// The block runs in a child process, so the abort does not end the test run. The peer and
	// connection are created inside it to belong to that child.
	EXPECT_DEATH(
	    {
		    ScriptedPeer peer;
		    KorvaneNetConn *nc = peer.connectNetConn(NETCONNTYPE_LOCAL);
		    KorvaneRelease(&nc);
	    },
	    "never closed");
}

TEST(NetConn, Description) {
	KorvaneNetConn *nc = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&nc, nullptr, "192.0.2.1:5661"), 0);
	char buf[128];
	EXPECT_STREQ(netConnInfo(nc, buf, sizeof buf), "netconn://192.0.2.1:5661");
	EXPECT_STREQ(netConnInfo(nc, nullptr, 0), "netconn://192.0.2.1:5661") << "own buffer";
	// Five bytes hold four characters and the terminating NUL, so the text is cut to "netc".
	EXPECT_STREQ(netConnInfo(nc, buf, 5), "netc");
	ASSERT_EQ(setNetConnConnTypeStr(nc, "www10"), 0);
	EXPECT_STREQ(netConnInfo(nc, buf, sizeof buf), "www10://192.0.2.1:5661");
	zul_snprintf(buf, sizeof buf, "[%P]", nc);
	EXPECT_STREQ(buf, "[www10://192.0.2.1:5661]");
	EXPECT_STREQ(netConnInfo(nullptr, buf, sizeof buf), "netconn://");
	KorvaneRelease(&nc);
}

TEST(NetConn, ProtocolAndTypeAccessors) {
	KorvaneNetConn *nc = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&nc, nullptr, nullptr), 0);
	EXPECT_EQ(nc->dgsock, -1);
	EXPECT_EQ(nc->reqseq, 0);
	EXPECT_EQ(KorvaneNetConnCreate(nullptr, nullptr, nullptr), EKORVANE_FAULT);
	// A null name selects the default protocol with its own version: the zeros passed here come
	// out as 2 and 1.
	ASSERT_EQ(setNetConnProtocol(nc, nullptr, 0, 0), 0);
	EXPECT_STREQ(nc->proto, "korv22device");
	EXPECT_EQ(nc->pmajor, 2u);
	EXPECT_EQ(nc->pminor, 1u);
	ASSERT_EQ(setNetConnProtocol(nc, "other", 3, 4), 0);
	EXPECT_STREQ(nc->proto, "other");
	EXPECT_EQ(nc->pmajor, 3u);
	EXPECT_EQ(nc->pminor, 4u);
	EXPECT_EQ(setNetConnConnectionTypeListener(nc), 0);
	EXPECT_EQ(nc->conntype, static_cast<uint32_t>(NETCONNTYPE_LISTENER));
	EXPECT_EQ(setNetConnConnectionTypeLocal(nc), 0);
	EXPECT_EQ(nc->conntype, static_cast<uint32_t>(NETCONNTYPE_LOCAL));
	int x = 0;
	setNetConnPrivate(nc, &x);
	EXPECT_EQ(getNetConnPrivate(nc), &x);
	EXPECT_EQ(getNetConnPeerName(nc), nullptr);
	KorvaneNetConn *local = nullptr;
	ASSERT_EQ(createKorvaneNetConn(nullptr, &local), 0);
	EXPECT_EQ(local->conntype, static_cast<uint32_t>(NETCONNTYPE_LOCAL));
	EXPECT_EQ(local->sock, -1);
	KorvaneRelease(&local);
	KorvaneRelease(&nc);
}

// A client connection that closes detaches the devices mirrored over it,
// and only those.
TEST(NetConn, ClientCloseDetachesItsMirroredDevices) {
	KorvaneNetConn *closing = nullptr;
	KorvaneNetConn *other = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&closing, "a", "192.0.2.1:5661"), 0);
	ASSERT_EQ(KorvaneNetConnCreate(&other, "b", "192.0.2.2:5661"), 0);
	closing->conntype = other->conntype = NETCONNTYPE_CLIENT;
	const KorvaneUniqueDeviceDef *def = korvane_test::findRowByUid(1);
	ASSERT_NE(def, nullptr);
	KorvaneDevice *mine[2] = {nullptr, nullptr};
	KorvaneDevice *theirs = nullptr;
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(createKorvaneNetDevice(
		              def, static_cast<int>(def->versionLow), nullptr, 100 + i, nullptr, closing, 0x10 + i, &mine[i]),
		    EKORVANE_OK);
		ASSERT_EQ(deviceAttach(mine[i], 1), EKORVANE_OK);
	}
	// Uses 0x10 as mine[0] does, but on the other connection, so a close that matched devices by
	// that number alone would wrongly detach this one.
	ASSERT_EQ(
	    createKorvaneNetDevice(def, static_cast<int>(def->versionLow), nullptr, 200, nullptr, other, 0x10, &theirs),
	    EKORVANE_OK);
	ASSERT_EQ(deviceAttach(theirs, 1), EKORVANE_OK);

	KorvaneNetConnClose(closing);
	// The test still holds its references, so the detached devices can be read here.
	for (KorvaneDevice *d : mine) {
		EXPECT_EQ(KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG), 0u);
		EXPECT_EQ(KorvaneCKFlags(d, KORVANE_INDEVICELIST_FLAG), 0u);
	}
	EXPECT_NE(KorvaneCKFlags(theirs, KORVANE_ATTACHED_FLAG), 0u) << "a device of another connection stays";

	deviceDetach(theirs, 1);
	for (KorvaneDevice *&d : mine)
		KorvaneRelease(&d);
	KorvaneRelease(&theirs);
	// The devices' detach events still hold them until they have run.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// One reference is the test's own. The deadline turns a leaked reference into a failed check
	// below instead of an endless loop.
	while (KorvaneGetRefCnt(closing) > 1 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(KorvaneGetRefCnt(closing), 1) << "the mirrors gave the connection back";
	KorvaneRelease(&closing);
	korvane_test::closeNetConn(&other);
}

// A server-side connection that closes leaves the channels it opened; the
// last opener's close closes the channel.
TEST(NetConn, ServerCloseLeavesServedChannels) {
	Korvane_resetLibrary();
	const Korvane_ChannelClass cls = KORVCHCLASS_DIGITALOUTPUT;
	const uint32_t uid = korvane_test::findRowWithChannel(cls, 1);
	ASSERT_NE(uid, 0u);
	korvane_test::FakeDevice dev(uid, 4321);
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(cls, 4321, -1);
	ASSERT_NE(ch, nullptr);
	// What the device server does when it serves the channel: its own
	// reference in place of the application's registry, the flag and one
	// link per client connection.
	KorvaneRetain(ch);
	// The retain comes first so that the channel stays referenced while the registry lets go of
	// it.
	removeChannel(ch);
	KorvaneSetFlags(ch, KORVANE_SERVERCHANNEL_FLAG);
	// Only its address is used, as a non-null server pointer; it must outlive the connections made
	// with it.
	int serverRecord = 0;
	KorvaneNetConn *clients[2] = {nullptr, nullptr};
	for (KorvaneNetConn *&c : clients) {
		ASSERT_EQ(createKorvaneNetConn(reinterpret_cast<IKorvaneServer *>(&serverRecord), &c), 0);
		auto *link =
		    static_cast<KorvaneChannelNetConn *>(zul_alloc(sizeof(KorvaneChannelNetConn), ZULM_SLEEP | ZULM_ZERO));
		// This reference belongs to the link: each client stands at two, and closing it must bring
		// it back to one.
		KorvaneRetain(c);
		link->netConn = c;
		zul_mutex_lock(&ch->netconnsLock);
		// Links go in at the head, so the list ends as clients[1], clients[0] with the tail on
		// clients[0]. Closing clients[0] first therefore removes the tail, and the second close
		// removes the only link left.
		link->next = ch->netconnsHead;
		ch->netconnsHead = link;
		if (ch->netconnsTail == nullptr)
			ch->netconnsTail = link;
		ch->netconnscnt++;
		zul_mutex_unlock(&ch->netconnsLock);
	}

	KorvaneNetConnClose(clients[0]);
	EXPECT_EQ(ch->netconnscnt, 1);
	EXPECT_EQ(KorvaneGetRefCnt(clients[0]), 1) << "its link was given back";
	EXPECT_NE(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG), 0u) << "another client still has it open";

	KorvaneNetConnClose(clients[1]);
	EXPECT_EQ(ch->netconnscnt, 0);
	EXPECT_EQ(KorvaneGetRefCnt(clients[1]), 1);
	EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG), 0u) << "the last opener's close closes it";

	for (KorvaneNetConn *&c : clients)
		KorvaneRelease(&c);
	korvane_test::closeChannel(&ch);
	dev.detach();
	Korvane_resetLibrary();
}

// Stopping wakes the connection's thread, blocked waiting for the peer.
TEST(NetConn, StopWakesTheThreadAndWaitsForIt) {
	ScriptedPeer peer;
	KorvaneNetConn *nc = peer.connectNetConn(NETCONNTYPE_CLIENT);
	// Set before the thread starts, so the stop call cannot find the flag clear and return before
	// the loop has begun.
	KorvaneSetFlags(nc, NETCONN_RUNNING);
	std::atomic<int> last{0};
	std::thread loop([&] {
		int res = 0;
		while (res == 0 || res == EKORVANE_TIMEOUT) {
			// Tested before every read step, since a timeout just goes round again and would
			// otherwise keep the loop alive after a stop.
			if (KorvaneCKFlags(nc, NETCONN_CLOSING) != 0)
				break;
			int stop = 0;
			res = handleNetworkRequest(nullptr, nc, &stop);
		}
		last = res;
		// The thread's last use of the connection, so whoever waits for this flag to clear knows
		// the loop is done with it.
		KorvaneCLRFlags(nc, NETCONN_RUNNING);
	});
	stopAndWaitForKorvaneNetConnThread(nc);
	// Checked before the join, so it proves that the stop call itself waited for the loop.
	EXPECT_EQ(KorvaneCKFlags(nc, NETCONN_RUNNING), 0u);
	EXPECT_NE(KorvaneCKFlags(nc, NETCONN_CLOSING), 0u);
	loop.join();
	korvane_test::closeNetConn(&nc);
}

} // namespace
