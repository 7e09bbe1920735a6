// Messages that travel together: event messages held back by a holding
// thread and written in one write, and messages read ahead by the stream
// reader. Either way the bytes on the wire, their order and the
// connection's counters are those of one message at a time.
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/object.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "network/network.h"
#include "support/scripted_peer.h"
#include "zul/zul_base.h"

using korvane_test::Bytes;
using korvane_test::ScriptedPeer;
using korvane_test::WireMessage;

namespace {

// The whole message an event of this payload puts on the wire as the
// seq-th message of its connection.
Bytes eventBytes(uint16_t seq, const std::string &payload) {
	return korvane_test::message(NR_EVENT, seq, 0, MSG_DEVICE, SMSG_BRIDGEPACKET, payload);
}

class Held : public ::testing::Test {
  protected:
	void SetUp() override { nc = peer.connectNetConn(NETCONNTYPE_LOCAL); }
	void TearDown() override {
		netConnHoldEvents(0);
		netConnFlushHeldEvents();
		korvane_test::closeNetConn(&nc);
	}

	static int event(KorvaneNetConn *conn, const std::string &payload) {
		NetConnWriteLock(conn);
		const int res =
		    writeEvent(nullptr, conn, MSG_DEVICE, SMSG_BRIDGEPACKET, payload.data(), payload.size(), DGRAM_NEVER);
		NetConnWriteUnlock(conn);
		return res;
	}

	// Receives exactly these bytes.
	static void expectReceived(ScriptedPeer &p, const Bytes &want) {
		Bytes got;
		ASSERT_TRUE(p.receive(want.size(), got));
		EXPECT_EQ(got, want);
	}

	ScriptedPeer peer;
	KorvaneNetConn *nc = nullptr;
};

// Held events stay in the connection until the next message, which
// leaves after them; they count only once written.
TEST_F(Held, EventsLeaveAheadOfTheNextMessageInOrder) {
	const std::string payloads[] = {"{\"a\":1}", "", "{\"b\":\"two\"}"};
	netConnHoldEvents(1);
	uint32_t length = 0;
	for (const std::string &p : payloads) {
		ASSERT_EQ(event(nc, p), 0);
		length += NETCONN_HEADER_SIZE + static_cast<uint32_t>(p.size());
	}
	EXPECT_EQ(nc->heldLength, length);
	EXPECT_EQ(netConnHoldsEvents(), 1);
	EXPECT_EQ(nc->ioev, 0u);
	EXPECT_EQ(nc->ioout, 0u);

	// A reply is never held: it takes the held events along.
	NetConnWriteLock(nc);
	ASSERT_EQ(writeReply(nullptr, nc, 7, MSG_COMMAND, SMSG_REPLY, "{}", 2), 0);
	NetConnWriteUnlock(nc);
	EXPECT_EQ(nc->heldLength, 0u);
	for (uint16_t i = 0; i < 3; i++)
		expectReceived(peer, eventBytes(static_cast<uint16_t>(i + 1), payloads[i]));
	expectReceived(peer, korvane_test::message(NR_REPLY, 4, 7, MSG_COMMAND, SMSG_REPLY, "{}"));
	EXPECT_EQ(nc->ioev, 3u);
	EXPECT_EQ(nc->ioout, 7u + 0u + 11u + 2u);
}

TEST_F(Held, FlushWritesWhatTheThreadHolds) {
	netConnHoldEvents(1);
	ASSERT_EQ(event(nc, "{\"x\":1}"), 0);
	ASSERT_EQ(event(nc, "{\"x\":2}"), 0);
	netConnHoldEvents(0);
	// Holding off: the next event is written at once, after the held ones.
	ASSERT_EQ(event(nc, "{\"x\":3}"), 0);
	expectReceived(peer, eventBytes(1, "{\"x\":1}"));
	expectReceived(peer, eventBytes(2, "{\"x\":2}"));
	expectReceived(peer, eventBytes(3, "{\"x\":3}"));
	EXPECT_EQ(nc->ioev, 3u);

	netConnHoldEvents(1);
	ASSERT_EQ(event(nc, "{\"x\":4}"), 0);
	// Other events are never held: a keep-alive takes the held one along.
	NetConnWriteLock(nc);
	ASSERT_EQ(writeEvent(nullptr, nc, MSG_COMMAND, SMSG_KEEPALIVE, nullptr, 0, DGRAM_NEVER), 0);
	NetConnWriteUnlock(nc);
	EXPECT_EQ(nc->heldLength, 0u);
	ASSERT_EQ(event(nc, "{\"x\":6}"), 0);
	netConnFlushHeldEvents();
	EXPECT_EQ(netConnHoldsEvents(), 0);
	expectReceived(peer, eventBytes(4, "{\"x\":4}"));
	expectReceived(peer, korvane_test::message(NR_EVENT, 5, 0, MSG_COMMAND, SMSG_KEEPALIVE, ""));
	expectReceived(peer, eventBytes(6, "{\"x\":6}"));
	EXPECT_EQ(nc->ioev, 6u);
	EXPECT_EQ(nc->ioout, 35u);
}

// The hold buffer's size bounds what is held: a message that does not fit
// writes the held ones first; one larger than the buffer is never held.
TEST_F(Held, FullBufferWritesFirstAndLargeEventsGoAtOnce) {
	const std::string mid(5000, 'm');
	const std::string large(NETCONN_HOLDBUFFER, 'L');
	const uint32_t frame = NETCONN_HEADER_SIZE + 5000;
	const uint32_t fit = NETCONN_HOLDBUFFER / frame;
	netConnHoldEvents(1);
	// The peer reads while the library writes the larger messages.
	std::vector<Bytes> want;
	for (uint32_t i = 0; i < fit + 1; i++)
		want.push_back(eventBytes(static_cast<uint16_t>(i + 1), mid));
	want.push_back(eventBytes(static_cast<uint16_t>(fit + 2), large));
	std::thread reader([&] {
		for (const Bytes &w : want)
			expectReceived(peer, w);
	});
	for (uint32_t i = 0; i < fit; i++)
		ASSERT_EQ(event(nc, mid), 0);
	EXPECT_EQ(nc->heldLength, fit * frame);
	ASSERT_EQ(event(nc, mid), 0);
	EXPECT_EQ(nc->heldLength, frame) << "the full buffer was written, the new event held";
	ASSERT_EQ(event(nc, large), 0);
	EXPECT_EQ(nc->heldLength, 0u);
	reader.join();
	EXPECT_EQ(nc->ioev, fit + 2u);
}

// A close writes the held events ahead of the end of the stream; a flush
// after it finds nothing left.
TEST_F(Held, CloseWritesHeldEventsFirst) {
	netConnHoldEvents(1);
	ASSERT_EQ(event(nc, "{\"last\":1}"), 0);
	KorvaneNetConnClose(nc);
	Bytes rest;
	ASSERT_TRUE(peer.receiveEnd(&rest));
	EXPECT_EQ(rest, eventBytes(1, "{\"last\":1}"));
	netConnFlushHeldEvents();
	EXPECT_EQ(nc->ioev, 1u);
}

// Stream functions of the connection's owner may frame each write: their
// events are written one at a time.
int writes = 0;
int countingWrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length) {
	writes++;
	return devicewrite(iop, conn, data, length);
}

TEST_F(Held, OwnStreamFunctionsAreNotJoined) {
	writes = 0;
	ASSERT_EQ(setNetConnHandlers(nc, nullptr, nullptr, countingWrite, nullptr), 0);
	netConnHoldEvents(1);
	ASSERT_EQ(event(nc, "{}"), 0);
	ASSERT_EQ(event(nc, "{}"), 0);
	EXPECT_EQ(writes, 2);
	EXPECT_EQ(nc->heldLength, 0u);
	EXPECT_EQ(netConnHoldsEvents(), 0);
	expectReceived(peer, eventBytes(1, "{}"));
	expectReceived(peer, eventBytes(2, "{}"));
}

// A thread holds on a few connections at once; beyond them it writes at
// once. A thread that waits for a reply first writes what it holds.
TEST_F(Held, ConnectionsBeyondTheLimitAndReplyWaits) {
	constexpr int kPeers = 9;
	std::vector<std::unique_ptr<ScriptedPeer>> peers;
	std::vector<KorvaneNetConn *> conns;
	for (int i = 0; i < kPeers; i++) {
		peers.push_back(std::make_unique<ScriptedPeer>());
		conns.push_back(peers.back()->connectNetConn(NETCONNTYPE_LOCAL));
	}
	netConnHoldEvents(1);
	for (KorvaneNetConn *c : conns)
		ASSERT_EQ(event(c, "{\"n\":1}"), 0);
	for (int i = 0; i < kPeers - 1; i++)
		EXPECT_EQ(conns[static_cast<size_t>(i)]->heldLength, NETCONN_HEADER_SIZE + 7u) << i;
	EXPECT_EQ(conns.back()->heldLength, 0u) << "written at once";
	expectReceived(*peers.back(), eventBytes(1, "{\"n\":1}"));

	// A request on this connection, whose reply never comes.
	NetConnWriteLock(nc);
	KorvaneReplyWait *wait = nullptr;
	ASSERT_EQ(writeRequest(nullptr, nc, 0, MSG_DEVICE, SMSG_CHANNEL_OPEN, "{}", 2, &wait), 0);
	NetConnWriteUnlock(nc);
	ASSERT_EQ(setReplyWaitTimeout(wait, 1), 0);
	EXPECT_EQ(waitForReply(wait), EKORVANE_TIMEOUT);
	closeWaitForReply(&wait);
	EXPECT_EQ(netConnHoldsEvents(), 0);
	for (int i = 0; i < kPeers - 1; i++) {
		EXPECT_EQ(conns[static_cast<size_t>(i)]->heldLength, 0u);
		expectReceived(*peers[static_cast<size_t>(i)], eventBytes(1, "{\"n\":1}"));
	}
	for (KorvaneNetConn *&c : conns)
		korvane_test::closeNetConn(&c);
}

// ---------------------------------------------------------------------------
// Reading ahead

class ReadAhead : public Held {};

// Messages that arrive in one piece are read one by one from what the
// first read took; a message larger than the read buffer among them is
// read whole, and the read step takes a message read ahead without
// waiting for the socket.
TEST_F(ReadAhead, MessagesThatArriveTogether) {
	const std::string big(NETCONN_READBUFFER * 3 + 5, 'B');
	const std::vector<Bytes> sent = {korvane_test::message(NR_EVENT, 1, 0, 30, 70, "{\"a\":1}"),
	    korvane_test::message(NR_EVENT, 2, 0, 30, 70, ""), korvane_test::message(NR_EVENT, 3, 0, 30, 70, big),
	    korvane_test::message(NR_EVENT, 4, 0, 30, 70, "{\"d\":4}"),
	    korvane_test::message(NR_EVENT, 5, 0, 30, 70, "{\"e\":5}")};
	Bytes all;
	for (const Bytes &b : sent)
		all.insert(all.end(), b.begin(), b.end());
	// All of it lies in the socket before the first read.
	ASSERT_TRUE(peer.send(all));
	std::unique_ptr<NetRequest> rec(new NetRequest());
	uint64_t ioin = 0;
	for (size_t i = 0; i + 1 < sent.size(); i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(readRequestHeader(nullptr, nc, rec.get()), 0);
		const WireMessage w = korvane_test::decode(sent[i]);
		EXPECT_EQ(rec->nr_reqseq, w.reqseq);
		ASSERT_EQ(rec->nr_len, w.payload.size());
		EXPECT_EQ(std::string(rec->nr_data, rec->nr_len), w.payload);
		EXPECT_EQ(rec->nr_data[rec->nr_len], '\0');
		ioin += sent[i].size();
		EXPECT_EQ(nc->ioin, ioin);
	}
	// The last message came with the one before it: the read step finds
	// it at once.
	ASSERT_EQ(netConnBufferedBytes(nc), sent.back().size());
	static uint16_t seen;
	seen = 0;
	nc->requestfn = [](zul_iop *, KorvaneNetConn *, NetRequest *req, int *) {
		seen = req->nr_reqseq;
		return 0;
	};
	int stop = 0;
	EXPECT_EQ(handleNetworkRequest(nullptr, nc, &stop), 0);
	EXPECT_EQ(seen, 5);
	EXPECT_EQ(netConnBufferedBytes(nc), 0u);
}

} // namespace
