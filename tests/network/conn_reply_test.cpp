// Requests waiting for their replies on a loopback connection whose reader
// runs the read step in its own thread, as the connection threads do.
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "network/network.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "support/scripted_peer.h"
#include "zul/zul_base.h"

using korvane_test::ScriptedPeer;
using korvane_test::WireMessage;

namespace {

class Replies : public ::testing::Test {
  protected:
	void SetUp() override { nc = peer.connectNetConn(NETCONNTYPE_CLIENT); }
	void TearDown() override {
		stopReader();
		korvane_test::closeNetConn(&nc);
	}

	void startReader() {
		reader = std::thread([this] {
			while (!stop.load()) {
				int flag = 0;
				const int res = handleNetworkRequest(nullptr, nc, &flag);
				if (res != EKORVANE_TIMEOUT) {
					std::lock_guard<std::mutex> g(mutex);
					results.push_back(res);
					if (res != EKORVANE_OK)
						return;
				}
			}
		});
	}
	void stopReader() {
		stop = true;
		if (reader.joinable())
			reader.join();
	}
	// Every read step so far answered 0.
	void expectReaderHealthy() {
		std::lock_guard<std::mutex> g(mutex);
		for (int r : results)
			EXPECT_EQ(r, EKORVANE_OK);
	}

	WaitForReply *request(const std::string &payload) {
		WaitForReply *wfr = nullptr;
		NetConnWriteLock(nc);
		EXPECT_EQ(writeRequest(nullptr, nc, 0, MSG_DEVICE, SMSG_BRIDGEPACKET, payload.data(), payload.size(), &wfr), 0);
		NetConnWriteUnlock(nc);
		EXPECT_NE(wfr, nullptr);
		return wfr;
	}
	void reply(uint16_t repseq, const std::string &payload, uint8_t type = MSG_COMMAND, uint8_t subtype = SMSG_REPLY) {
		ASSERT_TRUE(peer.send(korvane_test::message(NR_REPLY, ++peerSeq, repseq, type, subtype, payload)));
	}

	ScriptedPeer peer;
	KorvaneNetConn *nc = nullptr;
	uint16_t peerSeq = 0;
	std::thread reader;
	std::atomic<bool> stop{false};
	std::mutex mutex;
	std::vector<int> results;
};

TEST_F(Replies, EachReplyFindsItsRequestInAnyOrder) {
	struct Case {
		const char *name;
		std::string payload; // the peer's reply
		bool askText;
		int want;
		int code;
		const char *text;
	} cases[] = {
	    {"code and text", "{\"E\":0,\"R\":\"done\"}", true, 0, 0, "done"},
	    {"code only", "{\"E\":21}", true, 0, 21, nullptr},
	    {"text not asked for", "{\"R\":\"x\",\"E\":5}", false, 0, 5, nullptr},
	    {"not a simple reply", "{\"v\":0,\"p\":54}", true, EKORVANE_INVALIDARG, -1, nullptr},
	    {"not JSON", "E=3", true, EKORVANE_INVALIDARG, -1, nullptr},
	};
	startReader();
	std::vector<WaitForReply *> waits;
	for (const Case &c : cases)
		waits.push_back(request(c.name));
	std::vector<WireMessage> sent(waits.size());
	for (WireMessage &m : sent)
		ASSERT_TRUE(peer.receiveMessage(m));
	// Answered last first.
	for (size_t i = waits.size(); i-- > 0;)
		reply(sent[i].reqseq, cases[i].payload);
	for (size_t i = 0; i < waits.size(); i++) {
		SCOPED_TRACE(cases[i].name);
		int code = -1;
		char *text = reinterpret_cast<char *>(1);
		const int res = simpleWaitForReply(&waits[i], &code, cases[i].askText ? &text : nullptr);
		EXPECT_EQ(res, cases[i].want);
		EXPECT_EQ(waits[i], nullptr) << "the wait is closed";
		if (res == 0) {
			EXPECT_EQ(code, cases[i].code);
		}
		if (cases[i].askText) {
			if (cases[i].text == nullptr) {
				EXPECT_EQ(text, nullptr);
			} else {
				ASSERT_NE(text, nullptr);
				EXPECT_STREQ(text, cases[i].text);
				zul_free(text, strlen(text) + 1);
			}
		}
	}
	expectReaderHealthy();
}

TEST_F(Replies, AReplyThatNeverComesEndsTheWaitAndALateOneIsDropped) {
	startReader();
	WaitForReply *wfr = request("first");
	ASSERT_EQ(setReplyWaitTimeout(wfr, 200), 0);
	WireMessage first;
	ASSERT_TRUE(peer.receiveMessage(first));
	int code = -1;
	EXPECT_EQ(simpleWaitForReply(&wfr, &code, nullptr), EKORVANE_TIMEOUT);
	EXPECT_EQ(wfr, nullptr);

	// The late reply and one for a number never used find nobody; the
	// connection goes on and the next request is answered.
	reply(first.reqseq, "{\"E\":0}");
	reply(999, "{\"E\":0}");
	wfr = request("second");
	WireMessage second;
	ASSERT_TRUE(peer.receiveMessage(second));
	reply(second.reqseq, "{\"E\":7}");
	EXPECT_EQ(simpleWaitForReply(&wfr, &code, nullptr), 0);
	EXPECT_EQ(code, 7);
	// The reader notes the third step after it has woken the waiter.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (;;) {
		std::lock_guard<std::mutex> g(mutex);
		if (results.size() >= 3 || std::chrono::steady_clock::now() > deadline)
			break;
	}
	expectReaderHealthy();
	std::lock_guard<std::mutex> g(mutex);
	EXPECT_EQ(results.size(), 3u) << "all three replies were read";
}

TEST_F(Replies, DefaultTimeoutIsFiveSeconds) {
	WaitForReply *wfr = request("x");
	EXPECT_EQ(wfr->timeout, WFR_DEFAULT_TIMEOUT_MS);
	cancelWaitForReply(wfr);
	closeWaitForReply(&wfr);
	EXPECT_EQ(wfr, nullptr);
}

TEST_F(Replies, ClosingTheConnectionWakesTheWaiter) {
	WaitForReply *wfr = request("never answered");
	ASSERT_EQ(setReplyWaitTimeout(wfr, 30000), 0);
	int res = -1;
	std::thread waiter([&] {
		int code = 0;
		res = simpleWaitForReply(&wfr, &code, nullptr);
	});
	const auto start = std::chrono::steady_clock::now();
	KorvaneNetConnClose(nc);
	waiter.join();
	EXPECT_EQ(res, EKORVANE_UNEXPECTED);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "woken, not timed out";
	EXPECT_EQ(wfr, nullptr);
	EXPECT_EQ(nc->wfrs, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(nc), 1) << "the wait gave its reference back";

	// A request written after the close sends nothing and its wait ends at once.
	wfr = request("after close");
	int code = 0;
	EXPECT_EQ(simpleWaitForReply(&wfr, &code, nullptr), EKORVANE_UNEXPECTED);
}

TEST_F(Replies, ARecordTheOwnerStillHoldsOutlivesTheClose) {
	startReader();
	WaitForReply *wfr = request("x");
	WireMessage m;
	ASSERT_TRUE(peer.receiveMessage(m));
	reply(m.reqseq, "{\"E\":4,\"R\":\"kept\"}");
	ASSERT_EQ(waitForReply(wfr), 0);
	stopReader();
	// The owner has its reply but has not closed the record yet when the
	// connection closes: the record stays the owner's.
	KorvaneNetConnClose(nc);
	EXPECT_STREQ(wfr->req->nr_data, "{\"E\":4,\"R\":\"kept\"}");
	EXPECT_EQ(wfr->req->nr_repseq, m.reqseq);
	closeWaitForReply(&wfr);
	EXPECT_EQ(wfr, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(nc), 1);
}

// A reply wait holds a buffer of the reply's own length, not one of the
// largest payload: a short reply and one near the limit each arrive whole.
TEST_F(Replies, TheReplyBufferIsSizedToTheReply) {
	startReader();
	const std::string big = "{\"E\":0,\"R\":\"" + std::string(NETCONN_MAXPAYLOAD - 64, 'x') + "\"}";
	for (const std::string &payload : {std::string("{\"E\":7}"), big}) {
		WaitForReply *wfr = request("sized");
		EXPECT_EQ(wfr->req, nullptr);
		WireMessage m;
		ASSERT_TRUE(peer.receiveMessage(m));
		reply(m.reqseq, payload);
		ASSERT_EQ(waitForReply(wfr), 0);
		ASSERT_NE(wfr->req, nullptr);
		EXPECT_EQ(wfr->reqSize, offsetof(NetRequest, nr_data) + payload.size() + 1);
		EXPECT_EQ(wfr->req->nr_len, payload.size());
		EXPECT_EQ(std::string(wfr->req->nr_data), payload);
		closeWaitForReply(&wfr);
	}
}

// The reader wakes the owner after it has let go of the record's lock; an
// owner that takes its reply without sleeping may close the record in that
// time. Whichever of the two lets go last frees it: every record gives its
// connection reference back, and nothing is used after it is freed.
TEST_F(Replies, OwnerClosingWhileTheReaderWakesItFreesTheRecordOnce) {
	startReader();
	constexpr int kRounds = 300;
	for (int i = 0; i < kRounds; i++) {
		WaitForReply *wfr = request("quick");
		WireMessage m;
		ASSERT_TRUE(peer.receiveMessage(m));
		reply(m.reqseq, "{\"E\":1}");
		// The owner sees the reply before it ever waits.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (;;) {
			zul_tlock_lock(wfr->lock);
			const bool replied = (wfr->state & WFR_REPLIED) != 0;
			zul_tlock_unlock(wfr->lock);
			if (replied || std::chrono::steady_clock::now() > deadline)
				break;
			std::this_thread::yield();
		}
		ASSERT_EQ(waitForReply(wfr), 0);
		EXPECT_STREQ(wfr->req->nr_data, "{\"E\":1}");
		closeWaitForReply(&wfr);
		EXPECT_EQ(wfr, nullptr);
	}
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (;;) {
		std::lock_guard<std::mutex> g(mutex);
		if (results.size() >= static_cast<size_t>(kRounds) || std::chrono::steady_clock::now() > deadline)
			break;
	}
	expectReaderHealthy();
	{
		std::lock_guard<std::mutex> g(mutex);
		EXPECT_EQ(results.size(), static_cast<size_t>(kRounds));
	}
	EXPECT_EQ(nc->wfrs, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(nc), 1) << "every record gave its reference back";
}

TEST_F(Replies, SimpleReplyOnTheWire) {
	struct Case {
		int code;
		const char *text;
		const char *payload;
	} cases[] = {
	    {21, "bad \"x\"", "{\"E\":21,\"R\":\"bad \\\"x\\\"\"}"},
	    {0, nullptr, "{\"E\":0}"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.payload);
		ASSERT_EQ(sendSimpleReply(nc, 0x1234, c.code, c.text), 0);
		WireMessage m;
		ASSERT_TRUE(peer.receiveMessage(m));
		EXPECT_EQ(m.flags, NR_REPLY);
		EXPECT_EQ(m.repseq, 0x1234);
		EXPECT_EQ(m.type, MSG_COMMAND);
		EXPECT_EQ(m.subtype, SMSG_REPLY);
		EXPECT_EQ(m.payload, c.payload);
	}
}

TEST_F(Replies, BridgePacketRequestTakesTheServersCodeAndText) {
	startReader();
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 100u), 0);
	std::thread server([&] {
		WireMessage m;
		ASSERT_TRUE(peer.receiveMessage(m));
		EXPECT_EQ(m.flags, NR_REQUEST);
		EXPECT_EQ(m.type, MSG_DEVICE);
		EXPECT_EQ(m.subtype, SMSG_BRIDGEPACKET);
		reply(m.reqseq, "{\"E\":21,\"R\":\"out of range\"}");
	});
	EXPECT_EQ(networkSendBridgePacket(nullptr, bp, nc), EKORVANE_INVALIDARG);
	server.join();
	ASSERT_NE(bp->replyString, nullptr);
	EXPECT_STREQ(bp->replyString, "out of range");
	destroyBridgePacket(&bp);
	expectReaderHealthy();
}

// The request handler's failures: only network-related ones end the
// connection.
int handlerResult;
int handler(zul_iop *iop, KorvaneNetConn *, NetRequest *req, int *) {
	EXPECT_STREQ(req->nr_data, "{}");
	return zul_iop_addnotice(
	    iop, nullptr, static_cast<uint32_t>(handlerResult), __FILE__, __LINE__, __func__, "handler failed");
}

TEST_F(Replies, ReadStepResults) {
	nc->requestfn = handler;
	struct Case {
		int handler;
		int want;
	} cases[] = {{0, 0}, {EKORVANE_INVALIDARG, 0}, {EKORVANE_UNEXPECTED, 0}, {EKORVANE_PIPE, EKORVANE_PIPE},
	    {ZULN_CONNRESET, ZULN_CONNRESET}, {EKORVANE_TIMEOUT, EKORVANE_TIMEOUT}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.handler);
		handlerResult = c.handler;
		ASSERT_TRUE(peer.send(korvane_test::message(NR_EVENT, ++peerSeq, 0, MSG_DEVICE, SMSG_DEVICE_ATTACH, "{}")));
		int stopFlag = 0;
		EXPECT_EQ(handleNetworkRequest(nullptr, nc, &stopFlag), c.want);
	}
	// Nothing to read within the half second.
	int stopFlag = 0;
	EXPECT_EQ(handleNetworkRequest(nullptr, nc, &stopFlag), EKORVANE_TIMEOUT);
	// A broken stream ends the connection.
	ASSERT_TRUE(peer.send(korvane_test::header(0x12345678, 0, NR_EVENT, 1, 0, 20, 41)));
	EXPECT_EQ(handleNetworkRequest(nullptr, nc, &stopFlag), EKORVANE_IO);
}

} // namespace
