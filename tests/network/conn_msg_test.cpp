// Message framing on a real loopback connection: the bytes the writers
// put on the stream and into datagrams, and what the readers accept and
// refuse from a scripted peer.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/network.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "support/scripted_peer.h"
#include "zul/zul_base.h"
#include "zul/zul_net.h"

using korvane_test::Bytes;
using korvane_test::ScriptedPeer;
using korvane_test::WireMessage;

namespace {

// A receive record of the reader's size, zero-filled.
struct Record {
	// The parentheses zero the record. It lives on the heap because nr_data holds up to 131072
	// payload bytes and a terminator, which is a lot for a stack.
	std::unique_ptr<NetRequest> req{new NetRequest()};
	NetRequest *operator->() { return req.get(); }
	NetRequest *get() { return req.get(); }
};

// The last notice's message on a chain (the outermost one), or "".
std::string lastNotice(zul_iop *iop) {
	std::string text;
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int depth) {
		    auto *t = static_cast<std::string *>(ctx);
		    // Notices at depth 0 are the outermost ones; the empty check keeps the first text
		    // found and ignores later ones at that depth.
		    if (depth == 0 && t->empty())
			    *t = zul_notice_get_message(n);
	    },
	    &text, 0);
	return text;
}

// Whether any notice on the chain carries exactly this message.
bool hasNotice(zul_iop *iop, const std::string &message) {
	// The callback is a plain function pointer, so its lambda cannot capture. The wanted text and
	// the answer travel through the void pointer instead.
	struct Ctx {
		const std::string *want;
		bool found;
	} ctx{&message, false};
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *c, int) {
		    auto *x = static_cast<Ctx *>(c);
		    if (*x->want == zul_notice_get_message(n))
			    x->found = true;
	    },
	    &ctx, 0);
	return ctx.found;
}

class Framing : public ::testing::Test {
  protected:
	void SetUp() override { nc = peer.connectNetConn(NETCONNTYPE_CLIENT); }
	void TearDown() override {
		korvane_test::closeNetConn(&nc);
		// This is a process-wide setting that the datagram writer test changes. Restoring it here
		// also covers a test that returns early from an ASSERT.
		_allowDataGram = 1;
	}

	int request(const std::string &payload, uint32_t flags = 0) {
		// The tests hold the connection's write lock around each writer call, since a message
		// takes the next sequence number and its bytes must not mix with another's. The null last
		// argument of writeRequest asks for no wait handle.
		NetConnWriteLock(nc);
		int res =
		    writeRequest(nullptr, nc, flags, MSG_DEVICE, SMSG_CHANNEL_OPEN, payload.data(), payload.size(), nullptr);
		NetConnWriteUnlock(nc);
		return res;
	}

	ScriptedPeer peer;
	KorvaneNetConn *nc = nullptr;
};

TEST_F(Framing, WritersPutExactBytesAndNumberEveryMessage) {
	NetConnWriteLock(nc);
	ASSERT_EQ(writeRequest(nullptr, nc, 0x0300, MSG_DEVICE, SMSG_CHANNEL_OPEN, "{\"a\":1}", 7, nullptr), 0);
	ASSERT_EQ(writeReply(nullptr, nc, 0xBEEF, MSG_COMMAND, SMSG_REPLY, "{}", 2), 0);
	ASSERT_EQ(writeEvent(nullptr, nc, MSG_COMMAND, SMSG_KEEPALIVE, nullptr, 0, DGRAM_NEVER), 0);
	NetConnWriteUnlock(nc);

	// Numbers go out with the low byte first: magic, a 4-byte length, 2 bytes each for flags, own
	// number and answered number, then type and subtype, 16 bytes in all. The writer adds the kind
	// to the caller's flags, so 0x0300 on a request becomes 01 03, and 0xBEEF is sent as EF BE.
	// Requests, replies and events share one numbering: 1, 2, 3.
	const Bytes want[] = {
	    {0x30, 0x52, 0x4F, 0x4B, 7, 0, 0, 0, 0x01, 0x03, 1, 0, 0, 0, 30, 60, '{', '"', 'a', '"', ':', '1', '}'},
	    {0x30, 0x52, 0x4F, 0x4B, 2, 0, 0, 0, 0x02, 0x00, 2, 0, 0xEF, 0xBE, 20, 40, '{', '}'},
	    {0x30, 0x52, 0x4F, 0x4B, 0, 0, 0, 0, 0x04, 0x00, 3, 0, 0, 0, 20, 41},
	};
	for (const Bytes &w : want) {
		Bytes got;
		ASSERT_TRUE(peer.receive(w.size(), got));
		EXPECT_EQ(got, w);
	}
	// The payloads are 7, 2 and 0 bytes, so the three 16-byte headers are not counted.
	EXPECT_EQ(nc->ioout, 9u) << "payload bytes only";
	// Only the event raises this counter, not the request or the reply.
	EXPECT_EQ(nc->ioev, 1u);
}

TEST_F(Framing, SequenceWrapsAndRepliesMayAnswerZero) {
	// reqseq holds the last number used and is raised before sending: 65534 gives 65535, and the
	// next message wraps to 0, which is not skipped.
	nc->reqseq = 65534;
	for (uint16_t want : {65535, 0, 1}) {
		ASSERT_EQ(request("x"), 0);
		WireMessage m;
		ASSERT_TRUE(peer.receiveMessage(m));
		EXPECT_EQ(m.reqseq, want);
	}
	NetConnWriteLock(nc);
	ASSERT_EQ(writeReply(nullptr, nc, 0, MSG_COMMAND, SMSG_REPLY, nullptr, 0), 0);
	NetConnWriteUnlock(nc);
	WireMessage m;
	ASSERT_TRUE(peer.receiveMessage(m));
	EXPECT_EQ(m.repseq, 0);
	// A reply to number 0 is still marked as a reply, so the kind is told by the flag and not by a
	// nonzero repseq.
	EXPECT_EQ(m.flags, NR_REPLY);
}

TEST_F(Framing, WriterRefusals) {
	const std::string max(NETCONN_MAXPAYLOAD, 'p');
	const std::string over(NETCONN_MAXPAYLOAD + 1, 'p');
	struct Case {
		const char *name;
		const std::string *payload;
		uint32_t flags;
		int want;
		const char *notice;
	} cases[] = {
	    {"largest payload", &max, 0, 0, nullptr},
	    {"one byte more", &over, 0, EKORVANE_NOSPC, "data too large (131073 > 131072)"},
	    {"flag outside the caller bits", &max, 0x1000, EKORVANE_INVALIDARG, "invalid flags specified: 0x1000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		zul_iop *iop = zul_iop_alloc();
		WireMessage m;
		bool received = false;
		// A payload of 131072 bytes may not fit the socket buffers, and the writer would then
		// block until somebody reads. For a refused request the thread reads nothing, because it
		// would wait for a message that is not coming.
		std::thread reader([&] {
			if (c.want == 0)
				received = peer.receiveMessage(m);
		});
		NetConnWriteLock(nc);
		// The invalid non-null start value shows that the writer itself clears the pointer on a
		// refusal; a null start would hide a missing assignment.
		WaitForReply *wfr = reinterpret_cast<WaitForReply *>(1);
		int res =
		    writeRequest(iop, nc, c.flags, MSG_DEVICE, SMSG_BRIDGEPACKET, c.payload->data(), c.payload->size(), &wfr);
		NetConnWriteUnlock(nc);
		reader.join();
		EXPECT_EQ(res, c.want);
		if (c.notice != nullptr) {
			EXPECT_EQ(wfr, nullptr) << "a failed request hands out no wait";
			EXPECT_TRUE(hasNotice(iop, c.notice)) << lastNotice(iop);
		} else {
			ASSERT_NE(wfr, nullptr);
			// A successful request hands its wait to the caller. No reply will come here, so it is
			// cancelled and then closed.
			cancelWaitForReply(wfr);
			closeWaitForReply(&wfr);
			ASSERT_TRUE(received);
			EXPECT_EQ(m.length, NETCONN_MAXPAYLOAD);
			EXPECT_EQ(m.payload, max);
		}
		zul_iop_release(&iop);
	}
	// Nothing of the refused requests reached the stream.
	nc->reqseq = 99;
	ASSERT_EQ(request("z"), 0);
	WireMessage m;
	ASSERT_TRUE(peer.receiveMessage(m));
	EXPECT_EQ(m.reqseq, 100);
	EXPECT_EQ(m.payload, "z");
}

TEST_F(Framing, ClosedConnectionSwallowsWrites) {
	KorvaneNetConnClose(nc);
	EXPECT_EQ(nc->sock, -1);
	EXPECT_EQ(nc->dgsock, -1);
	// Writing to a closed connection reports success, so a caller that loses the race with a close
	// gets no error from it.
	EXPECT_EQ(request("after close"), 0);
	Bytes rest;
	EXPECT_TRUE(peer.receiveEnd(&rest));
	EXPECT_TRUE(rest.empty()) << "nothing is sent after the close";
}

TEST_F(Framing, PeerGoneFailsTheWriteWithoutSignal) {
	peer.close();
	// The first sends may still be taken by the kernel; a later one fails
	// with the peer's reset instead of raising SIGPIPE.
	int res = 0;
	// The loop ends at the first error. The limit of 1000 sends keeps the test from running
	// forever if none appears.
	for (int i = 0; i < 1000 && res == 0; i++)
		res = request(std::string(1000, 'q'));
	// Which of the two codes appears depends on whether the reset is reported by this write or was
	// already taken up earlier.
	EXPECT_TRUE(res == EKORVANE_PIPE || res == ZULN_CONNRESET) << res;
}

// Stream reader: what a peer sends and what the reader answers.
TEST_F(Framing, StreamReaderAcceptsAndRefuses) {
	const std::string big(NETCONN_MAXPAYLOAD, 'b');
	struct Case {
		const char *name;
		Bytes bytes;
		// Needed for the truncated cases: while the connection stays open the reader waits for the
		// missing bytes, and only the end of the stream turns them into an error.
		bool closeAfter; // the peer closes after sending
		int want;
		const char *notice;
		std::string payload;
	} cases[] = {
	    {"empty payload", korvane_test::message(NR_EVENT, 1, 0, 20, 41, ""), false, 0, nullptr, ""},
	    {"payload", korvane_test::message(NR_REQUEST | 0x0500, 7, 0, 30, 70, "{\"k\":\"v\"}"), false, 0, nullptr,
	        "{\"k\":\"v\"}"},
	    {"largest payload", korvane_test::message(NR_REPLY, 9, 3, 20, 40, big), false, 0, nullptr, big},
	    {"bad magic", korvane_test::header(0x4B4F5231, 0, NR_EVENT, 1, 0, 20, 41), false, EKORVANE_IO,
	        "invalid magic in request header", ""},
	    {"magic byte-swapped", korvane_test::header(0x30524F4B, 0, NR_EVENT, 1, 0, 20, 41), false, EKORVANE_IO,
	        "invalid magic in request header", ""},
	    {"over-long payload", korvane_test::header(NR_MAGIC, NETCONN_MAXPAYLOAD + 1, NR_EVENT, 1, 0, 30, 70), false,
	        EKORVANE_IO, "invalid length 131073", ""},
	    {"short header", Bytes{0x30, 0x52, 0x4F, 0x4B, 0, 0, 0}, true, EKORVANE_IO,
	        "failed to read complete request header", ""},
	    {"short payload",
	        [] {
		        // The header announces 100 bytes but only 40 follow, so the failure comes in the
		        // payload read, after a valid header.
		        Bytes b = korvane_test::header(NR_MAGIC, 100, NR_EVENT, 1, 0, 30, 70);
		        b.insert(b.end(), 40, 'x');
		        return b;
	        }(),
	        true, EKORVANE_IO, "failed to read data", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Every case gets its own connection, because a refused message leaves the stream at a
		// position where no next header can be found.
		ScriptedPeer p;
		KorvaneNetConn *conn = p.connectNetConn(NETCONNTYPE_LOCAL);
		// The largest message does not fit the socket buffers at once: the
		// peer writes while the reader reads.
		std::thread sender([&] {
			EXPECT_TRUE(p.send(c.bytes));
			if (c.closeAfter)
				p.close();
		});
		Record rec;
		// The filler makes sure that the terminator checked below was written by the reader and is
		// not a leftover zero of the new record.
		memset(rec->nr_data, 0x7f, sizeof rec->nr_data);
		zul_iop *iop = zul_iop_alloc();
		EXPECT_EQ(readRequestHeader(iop, conn, rec.get()), c.want);
		if (c.notice != nullptr) {
			EXPECT_TRUE(hasNotice(iop, c.notice)) << lastNotice(iop);
		} else {
			const WireMessage sent = korvane_test::decode(c.bytes);
			EXPECT_EQ(rec->nr_flags, sent.flags);
			EXPECT_EQ(rec->nr_reqseq, sent.reqseq);
			EXPECT_EQ(rec->nr_repseq, sent.repseq);
			EXPECT_EQ(rec->nr_type, sent.type);
			EXPECT_EQ(rec->nr_stype, sent.subtype);
			// This has to be an ASSERT, since the length is used as an index in the next lines.
			ASSERT_EQ(rec->nr_len, c.payload.size());
			EXPECT_EQ(std::string(rec->nr_data, rec->nr_len), c.payload);
			EXPECT_EQ(rec->nr_data[rec->nr_len], '\0') << "the payload reads as a text";
			// The input counter includes the header, unlike ioout, which counts payload bytes
			// only: an empty message adds 16 here.
			EXPECT_EQ(conn->ioin, c.bytes.size());
		}
		zul_iop_release(&iop);
		sender.join();
		korvane_test::closeNetConn(&conn);
	}
}

// The rest of a message that is not there yet when the reader looks for
// it is waited for: the peer sends the payload only once the reader has
// taken the header, then in two pieces.
TEST_F(Framing, StreamReaderWaitsForTheRestOfAMessage) {
	ScriptedPeer p;
	KorvaneNetConn *conn = p.connectNetConn(NETCONNTYPE_LOCAL);
	const std::string payload = "{\"k\":\"a value that comes late\"}";
	const Bytes whole = korvane_test::message(NR_EVENT, 3, 0, 30, 70, payload);
	// The 47 bytes are split into the 16-byte header, 5 payload bytes and the remaining 26.
	const Bytes head(whole.begin(), whole.begin() + NETCONN_HEADER_SIZE);
	const Bytes first(whole.begin() + NETCONN_HEADER_SIZE, whole.begin() + NETCONN_HEADER_SIZE + 5);
	const Bytes rest(whole.begin() + NETCONN_HEADER_SIZE + 5, whole.end());
	std::thread sender([&] {
		EXPECT_TRUE(p.send(head));
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		// The reader raises ioin in the other thread while this one polls it, hence the atomic
		// load. It reaches 16 once the header is taken. If that does not happen in ten seconds the
		// rest is sent anyway, so the reader is not left waiting.
		while (__atomic_load_n(&conn->ioin, __ATOMIC_RELAXED) < NETCONN_HEADER_SIZE &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::yield();
		EXPECT_TRUE(p.send(first));
		EXPECT_TRUE(p.send(rest));
	});
	Record rec;
	EXPECT_EQ(readRequestHeader(nullptr, conn, rec.get()), 0);
	sender.join();
	ASSERT_EQ(rec->nr_len, payload.size());
	EXPECT_EQ(std::string(rec->nr_data, rec->nr_len), payload);
	EXPECT_EQ(conn->ioin, whole.size());
	korvane_test::closeNetConn(&conn);
}

// Datagrams from the server to a client connection that asked for them.
class Datagrams : public Framing {
  protected:
	void SetUp() override {
		// The base fixture comes first because it creates nc, whose datagram socket is opened
		// below.
		Framing::SetUp();
		zul_sockaddr bind{};
		bind.s4.sin_family = AF_INET;
		bind.s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		// Port 0 lets the kernel choose; the call stores the chosen address in bind, from which
		// the port is taken.
		ASSERT_EQ(zul_netop_udp_openserversocket(nullptr, &nc->dgsock, &bind), 0);
		// Without this the read with nothing waiting, at the end of the next test, would block
		// instead of answering EKORVANE_AGAIN.
		ASSERT_EQ(zul_netop_udp_setnonblocking(nullptr, &nc->dgsock, 1), 0);
		port = ntohs(bind.s4.sin_port);
		KorvaneSetFlags(nc, NETCONN_DATAGRAM);
		server = korvane_test::udpSocket("127.0.0.1");
	}
	void TearDown() override {
		::close(server);
		Framing::TearDown();
	}

	// Sends from the socket and reads what the connection makes of it.
	int deliver(int from, const Bytes &bytes, NetRequest *req, zul_iop *iop) {
		EXPECT_TRUE(korvane_test::udpSend(from, port, bytes));
		// The socket does not block, so reading before the datagram has arrived would give
		// EKORVANE_AGAIN rather than the result under test.
		EXPECT_TRUE(korvane_test::waitReadable(nc->dgsock));
		return readDGRequestHeader(iop, nc, req);
	}

	uint16_t port = 0;
	int server = -1;
};

TEST_F(Datagrams, ReaderAcceptsAndRefuses) {
	using korvane_test::datagram;
	const std::string p500(NETCONN_MAXDGPAYLOAD, 'd');
	// A datagram has to be exactly its payload length plus 24 bytes. This one is 500 + 24 + 1 =
	// 525 bytes while its header accounts for 524.
	Bytes longer = datagram(NR_EVENT, 1, 30, 70, p500, 20);
	longer.push_back(0);
	Bytes badLength = datagram(NR_EVENT, 1, 30, 70, std::string(16, 'x'), 21); // 40 bytes
	// The real size is 16 + 24 = 40, but a length of 10 calls for 34.
	badLength[4] = 10;                                                         // claims 10 of them
	Bytes overLong = datagram(NR_EVENT, 1, 30, 70, p500, 22);
	// The low byte comes first, so F5 01 is 0x01F5. The packet has 524 bytes, which does not match
	// 501 + 24 either, and the expected notice shows that the limit is checked before the size.
	overLong[4] = 0xF5; // 501
	overLong[5] = 0x01;
	Bytes badMagic = datagram(NR_EVENT, 1, 30, 70, "", 23);
	badMagic[3] = 0x4C;
	const int stranger = korvane_test::udpSocket("127.0.0.2");

	struct Case {
		const char *name;
		int from;
		Bytes bytes;
		int want;
		const char *notice;
		// The cases share one connection and depend on their order. An accepted number has to be
		// above the last one, and gaps are allowed: 5 follows 2. A refused packet must not move
		// it: had the 1000 from the other host been stored, the last case with 7 would count as
		// old.
		uint64_t dgseqAfter;
		std::string payload;
	} cases[] = {
	    {"first", server, datagram(NR_EVENT, 1, 30, 70, "{\"a\":1}", 1), 0, nullptr, 1, "{\"a\":1}"},
	    {"empty, next", server, datagram(NR_EVENT, 2, 10, 20, "", 2), 0, nullptr, 2, ""},
	    {"same number again", server, datagram(NR_EVENT, 3, 30, 70, "x", 2), EKORVANE_INVALIDPACKET, nullptr, 2, ""},
	    {"older number", server, datagram(NR_EVENT, 3, 30, 70, "x", 1), EKORVANE_INVALIDPACKET, nullptr, 2, ""},
	    {"jump, packets lost", server, datagram(NR_EVENT, 4, 30, 70, "y", 5), 0, nullptr, 5, "y"},
	    {"largest payload", server, datagram(NR_EVENT, 5, 30, 70, p500, 6), 0, nullptr, 6, p500},
	    {"from another host", stranger, datagram(NR_EVENT, 6, 30, 70, "spoof", 1000), EKORVANE_INVALIDPACKET, nullptr,
	        6, ""},
	    {"size is not length + 24", server, badLength, EKORVANE_IO, "packet length does not calculate", 6, ""},
	    {"longer than its length says", server, longer, EKORVANE_IO, "packet length does not calculate", 6, ""},
	    {"length over 500", server, overLong, EKORVANE_IO, "invalid length 501", 6, ""},
	    {"bad magic", server, badMagic, EKORVANE_IO, "invalid magic in request header", 6, ""},
	    {"shorter than a header", server, Bytes{0x30, 0x52, 0x4F, 0x4B, 0, 0}, EKORVANE_IO,
	        "failed to read complete request header", 6, ""},
	    {"still in order after the refusals", server, datagram(NR_EVENT, 7, 30, 70, "z", 7), 0, nullptr, 7, "z"},
	};
	Record rec;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		zul_iop *iop = zul_iop_alloc();
		// 600 bytes cover the largest accepted payload of 500 and its terminator, and they wipe
		// what the previous case left in the shared record.
		memset(rec->nr_data, 0x7f, 600);
		EXPECT_EQ(deliver(c.from, c.bytes, rec.get(), iop), c.want);
		EXPECT_EQ(nc->dgseq, c.dgseqAfter);
		if (c.notice != nullptr) {
			EXPECT_TRUE(hasNotice(iop, c.notice)) << lastNotice(iop);
		}
		if (c.want == 0) {
			ASSERT_EQ(rec->nr_len, c.payload.size());
			EXPECT_EQ(std::string(rec->nr_data, rec->nr_len), c.payload);
			EXPECT_EQ(rec->nr_data[rec->nr_len], '\0');
		}
		zul_iop_release(&iop);
	}
	::close(stranger);

	// Nothing waiting, and no datagrams asked for.
	EXPECT_EQ(readDGRequestHeader(nullptr, nc, rec.get()), EKORVANE_AGAIN);
	KorvaneCLRFlags(nc, NETCONN_DATAGRAM);
	EXPECT_EQ(readDGRequestHeader(nullptr, nc, rec.get()), EKORVANE_UNSUPPORTED);
}

// The handler type has no context argument, so the count is kept in a variable outside the test,
// which resets it before use.
int handled;
int countMessage(zul_iop *, KorvaneNetConn *, NetRequest *, int *) {
	handled++;
	return 0;
}

// The read step of a client connection: a datagram that arrives late,
// from another host or broken is dropped and the connection goes on.
TEST_F(Datagrams, ReadStepDropsStrayDatagrams) {
	nc->requestfn = countMessage;
	handled = 0;
	const int stranger = korvane_test::udpSocket("127.0.0.2");
	struct Case {
		const char *name;
		int from;
		korvane_test::Bytes bytes;
		// This is 0 in all cases, since a dropped datagram is no error for the connection loop.
		// Only the handler count tells a dropped one from a delivered one.
		int want;
		int handledAfter;
	} cases[] = {
	    {"in order", server, korvane_test::datagram(NR_EVENT, 1, 30, 70, "{}", 1), 0, 1},
	    {"late", server, korvane_test::datagram(NR_EVENT, 2, 30, 70, "{}", 1), 0, 1},
	    {"from another host", stranger, korvane_test::datagram(NR_EVENT, 3, 30, 70, "{}", 9), 0, 1},
	    {"next", server, korvane_test::datagram(NR_EVENT, 4, 30, 70, "{}", 2), 0, 2},
	    {"broken", server, korvane_test::header(NR_MAGIC, 7, NR_EVENT, 5, 0, 30, 70), 0, 2},
	    {"next after the broken one", server, korvane_test::datagram(NR_EVENT, 6, 30, 70, "{}", 3), 0, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(korvane_test::udpSend(c.from, port, c.bytes));
		ASSERT_TRUE(korvane_test::waitReadable(nc->dgsock));
		int stop = 0;
		EXPECT_EQ(handleNetworkRequest(nullptr, nc, &stop), c.want);
		EXPECT_EQ(handled, c.handledAfter);
	}
	::close(stranger);
}

// The server side: which events leave by datagram.
TEST_F(Datagrams, WriterChoosesDatagramOrStream) {
	// A server-side connection whose datagram socket sends to `client`.
	ScriptedPeer p;
	KorvaneNetConn *srv = p.connectNetConn(NETCONNTYPE_LOCAL);
	const int client = korvane_test::udpSocket("127.0.0.1");
	// The client's datagram address is filled in by hand here, as no login takes place, and the
	// socket is then opened towards it.
	srv->dgaddr.s4.sin_family = AF_INET;
	srv->dgaddr.s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	srv->dgaddr.s4.sin_port = htons(korvane_test::udpPort(client));
	ASSERT_EQ(zul_netop_udp_opensocket(nullptr, &srv->dgsock, &srv->dgaddr), 0);

	const std::string p500(NETCONN_MAXDGPAYLOAD, 'e');
	const std::string p501(NETCONN_MAXDGPAYLOAD + 1, 'f');
	struct Case {
		const char *name;
		bool active;
		int allow;
		const std::string *payload;
		int mode;
		// A datagram needs an active connection, the setting switched on and at most 500 bytes.
		// DGRAM_FORCED goes out although the connection is not active, and DGRAM_NEVER uses the
		// stream although all three hold.
		bool byDatagram;
	} cases[] = {
	    {"500 bytes allowed", true, 1, &p500, DGRAM_ALLOWED, true},
	    {"501 bytes allowed", true, 1, &p501, DGRAM_ALLOWED, false},
	    {"not active", false, 1, &p500, DGRAM_ALLOWED, false},
	    {"setting off", true, 0, &p500, DGRAM_ALLOWED, false},
	    {"never", true, 1, &p500, DGRAM_NEVER, false},
	    {"forced, not active", false, 1, &p500, DGRAM_FORCED, true},
	};
	// Both ways of sending draw on one message number, while the datagram number rises for
	// datagrams only. The first case gives 1 and 1; the last, after four events on the stream,
	// gives message 6 with datagram 2.
	uint64_t dgseq = 0;
	uint16_t reqseq = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.active)
			KorvaneSetFlags(srv, NETCONN_DATAGRAM_ACTIVE);
		else
			KorvaneCLRFlags(srv, NETCONN_DATAGRAM_ACTIVE);
		// The setting is read when the event is written, so it can change between events on a live
		// connection.
		_allowDataGram = c.allow;
		NetConnWriteLock(srv);
		ASSERT_EQ(
		    writeEvent(nullptr, srv, MSG_DEVICE, SMSG_BRIDGEPACKET, c.payload->data(), c.payload->size(), c.mode), 0);
		NetConnWriteUnlock(srv);
		reqseq++;
		if (c.byDatagram) {
			dgseq++;
			Bytes got;
			ASSERT_TRUE(korvane_test::udpReceive(client, got));
			EXPECT_EQ(got, korvane_test::datagram(NR_EVENT, reqseq, 30, 70, *c.payload, dgseq));
		} else {
			WireMessage m;
			ASSERT_TRUE(p.receiveMessage(m));
			// Comparing the raw bytes also shows that the stream form has no datagram number.
			EXPECT_EQ(m.raw, korvane_test::message(NR_EVENT, reqseq, 0, 30, 70, *c.payload));
		}
		EXPECT_EQ(srv->dgseq, dgseq);
	}
	::close(client);
	korvane_test::closeNetConn(&srv);
}

} // namespace
