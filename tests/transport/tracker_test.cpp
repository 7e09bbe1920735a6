// Packet trackers of a smart hub: id ranges per port, claims that wait for
// a free id, one answer per packet, bulk answers for a child that goes, and
// the waits for answers and for their collection.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "log_capture.h"
#include "transport/tracker.h"
#include "transport/transport.h"

namespace {

using korvane_test::eventually;

// A USB hub record with its tracker table (the record's teardown frees it).
class Trackers : public ::testing::Test {
  protected:
	void SetUp() override {
		const uint32_t uid = korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB);
		ASSERT_NE(uid, 0u);
		ASSERT_EQ(createKorvaneDevice(KORVCONN_USB, korvane_test::findRowByUid(uid), 100, nullptr, 1, &hub_), 0);
		// The hub driver makes the record's table; a hub of another driver gets one here.
		if (hub_->packetTracking == nullptr)
			hub_->packetTracking = mallocKorvanePacketTrackers();
	}
	void TearDown() override { KorvaneRelease(&hub_); }

	// Claims one id of a hub port's range without waiting.
	int claimOnPort(int port, KorvanePacketTracker **tracker, int *id = nullptr) {
		int local = -1;
		const int res = getPacketTracker(hub_, id != nullptr ? id : &local, tracker,
		    port * KORVANE_HUB_IDS_PER_PORT + 1, port * KORVANE_HUB_IDS_PER_PORT + KORVANE_HUB_IDS_PER_PORT, port);
		return res;
	}

	KorvaneDevice *hub_ = nullptr;
};

TEST_F(Trackers, EachHubPortClaimsItsOwnRangeLowestFirst) {
	struct Case {
		int port, first, last;
	};
	const Case cases[] = {{0, 1, 21}, {1, 22, 42}, {2, 43, 63}, {5, 106, 126}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.port);
		for (int expected = c.first; expected <= c.last; expected++) {
			int id = -1;
			KorvanePacketTracker *t = nullptr;
			ASSERT_EQ(claimOnPort(c.port, &t, &id), EKORVANE_OK);
			EXPECT_EQ(id, expected);
			EXPECT_EQ(t, getPacketTrackerById(hub_, id));
		}
		KorvanePacketTracker *t = nullptr;
		EXPECT_EQ(claimOnPort(c.port, &t), EKORVANE_NOENT);
	}
	// A released id is the next one handed out.
	KorvanePacketTracker *t = getPacketTrackerById(hub_, 50);
	releasePacketTracker(hub_, t);
	int id = -1;
	ASSERT_EQ(claimOnPort(2, &t, &id), EKORVANE_OK);
	EXPECT_EQ(id, 50);
}

TEST_F(Trackers, EmptyRangeAnswersNoEntryAtOnce) {
	int id = -1;
	KorvanePacketTracker *t = nullptr;
	EXPECT_EQ(getPacketTracker(hub_, &id, &t, 5, 4, 0), EKORVANE_NOENT);
	EXPECT_EQ(getPacketTrackerWait(hub_, &id, &t, 5, 4, 0, 0), EKORVANE_TIMEOUT);
	EXPECT_EQ(id, -1);
}

TEST_F(Trackers, AParentWithoutATableHasNothingToClaim) {
	KorvanePacketTrackers *table = hub_->packetTracking;
	hub_->packetTracking = nullptr;
	int id = -1;
	KorvanePacketTracker *t = reinterpret_cast<KorvanePacketTracker *>(&id);
	EXPECT_EQ(getPacketTrackerWait(hub_, &id, &t, 1, 21, 0, 10), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(t, nullptr);
	EXPECT_EQ(getPacketTrackerById(hub_, 1), nullptr);
	hub_->packetTracking = table;
}

// With all 21 ids of a port in flight a claim waits, then times out; the
// other ports stay usable, and an id freed during the wait is taken.
TEST_F(Trackers, AFullPortWaitsForAFreeIdThenTimesOut) {
	std::vector<KorvanePacketTracker *> claimed;
	for (int i = 0; i < KORVANE_HUB_IDS_PER_PORT; i++) {
		KorvanePacketTracker *t = nullptr;
		ASSERT_EQ(claimOnPort(1, &t), EKORVANE_OK);
		claimed.push_back(t);
	}
	int id = -1;
	KorvanePacketTracker *t = nullptr;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(getPacketTrackerWait(hub_, &id, &t, 22, 42, 1, 50), EKORVANE_TIMEOUT);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
	EXPECT_EQ(claimOnPort(0, &t, &id), EKORVANE_OK);
	EXPECT_EQ(id, 1);

	std::atomic<int> result{-1};
	std::atomic<int> waitedId{-1};
	std::thread waiter([&] {
		int got = -1;
		KorvanePacketTracker *tracker = nullptr;
		result = getPacketTrackerWait(hub_, &got, &tracker, 22, 42, 1, 60000);
		waitedId = got;
	});
	releasePacketTracker(hub_, claimed[7]);
	waiter.join();
	EXPECT_EQ(result.load(), EKORVANE_OK);
	EXPECT_EQ(waitedId.load(), 29);
}

// Statuses that arrive for the trackers, as a hub's read path gives them:
// the first answer counts, a second one or one for an id nobody waits on
// is refused and changes nothing.
TEST_F(Trackers, OnlyTheFirstAnswerOfAPacketCounts) {
	struct Step {
		const char *what;
		int id;      // tracker the status is for
		int code;    // its code
		int result;  // setPacketReturnCode's answer
		int visible; // getPacketReturnCode's code afterwards (-1: unanswered)
	};
	KorvanePacketTracker *claimed = nullptr;
	int id = -1;
	ASSERT_EQ(claimOnPort(0, &claimed, &id), EKORVANE_OK);
	ASSERT_EQ(id, 1);
	const Step steps[] = {
	    {"reply to no pending packet", 2, EKORVANE_OK, EKORVANE_INVALID, -1},
	    {"first answer", 1, EKORVANE_BUSY, EKORVANE_OK, EKORVANE_BUSY},
	    {"second answer", 1, EKORVANE_OK, EKORVANE_INVALID, EKORVANE_BUSY},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		KorvanePacketTracker *t = getPacketTrackerById(hub_, s.id);
		EXPECT_EQ(setPacketReturnCode(t, s.code), s.result);
		int code = 12345;
		const int res = getPacketReturnCode(t, &code);
		if (s.visible < 0) {
			EXPECT_EQ(res, EKORVANE_INVALID);
			EXPECT_EQ(code, 12345);
		} else {
			EXPECT_EQ(res, EKORVANE_OK);
			EXPECT_EQ(code, s.visible);
		}
	}
	// Released: a late status is refused; claimed again: unanswered.
	releasePacketTracker(hub_, claimed);
	EXPECT_EQ(setPacketReturnCode(claimed, EKORVANE_OK), EKORVANE_INVALID);
	ASSERT_EQ(claimOnPort(0, &claimed, &id), EKORVANE_OK);
	ASSERT_EQ(id, 1);
	int code = 12345;
	EXPECT_EQ(getPacketReturnCode(claimed, &code), EKORVANE_INVALID);
	EXPECT_EQ(code, 12345);
	EXPECT_EQ(getPacketTrackerById(hub_, MAX_PACKET_IDS), nullptr);
	EXPECT_EQ(getPacketTrackerById(hub_, -1), nullptr);
}

TEST_F(Trackers, LengthIsKeptPerTrackerAndClearedByAClaim) {
	KorvanePacketTracker *t = nullptr;
	ASSERT_EQ(claimOnPort(3, &t), EKORVANE_OK);
	EXPECT_EQ(getPacketLength(t), 0u);
	setPacketLength(t, 47);
	EXPECT_EQ(getPacketLength(t), 47u);
	releasePacketTracker(hub_, t);
	ASSERT_EQ(claimOnPort(3, &t), EKORVANE_OK);
	EXPECT_EQ(getPacketLength(t), 0u);
}

// A bulk answer reaches every packet of its child, answered or not, and
// no other child's.
TEST_F(Trackers, BulkAnswerCompletesEveryPacketOfTheChildOnly) {
	KorvanePacketTracker *a = nullptr, *b = nullptr, *other = nullptr;
	ASSERT_EQ(claimOnPort(2, &a), EKORVANE_OK);
	ASSERT_EQ(claimOnPort(2, &b), EKORVANE_OK);
	ASSERT_EQ(claimOnPort(4, &other), EKORVANE_OK);
	ASSERT_EQ(setPacketReturnCode(a, EKORVANE_OK), EKORVANE_OK);

	setPacketsReturnCode(hub_, 2, EKORVANE_INTERRUPTED);
	int code = -1;
	ASSERT_EQ(getPacketReturnCode(a, &code), EKORVANE_OK);
	EXPECT_EQ(code, EKORVANE_INTERRUPTED);
	ASSERT_EQ(getPacketReturnCode(b, &code), EKORVANE_OK);
	EXPECT_EQ(code, EKORVANE_INTERRUPTED);
	EXPECT_EQ(getPacketReturnCode(other, &code), EKORVANE_INVALID);
	// After a bulk answer a status for the packet is a second answer.
	EXPECT_EQ(setPacketReturnCode(b, EKORVANE_OK), EKORVANE_INVALID);
}

TEST_F(Trackers, WaitEndsWithTheAnswerOrTheTimeOut) {
	KorvanePacketTracker *t = nullptr;
	ASSERT_EQ(claimOnPort(0, &t), EKORVANE_OK);
	{
		korvane_test::LogCapture log;
		EXPECT_EQ(waitForPendingPacket(t, 0), EKORVANE_TIMEOUT);
		EXPECT_EQ(log.count("waitForPendingPacket timeout"), 0);
	}
	{
		korvane_test::LogCapture log;
		EXPECT_EQ(waitForPendingPacket(t, 20), EKORVANE_TIMEOUT);
		EXPECT_EQ(log.count("Packet tracker waitForPendingPacket timeout (20ms)."), 1);
	}
	std::atomic<int> result{-1};
	std::thread waiter([&] { result = waitForPendingPacket(t, 60000); });
	ASSERT_EQ(setPacketReturnCode(t, EKORVANE_NOSPC), EKORVANE_OK);
	waiter.join();
	EXPECT_EQ(result.load(), EKORVANE_OK);
	EXPECT_EQ(waitForPendingPacket(t, 0), EKORVANE_OK);
}

// The collection waits: unanswered packets in flight do not hold them up;
// answered ones do until they are released.
TEST_F(Trackers, CollectionWaitsEndOnceAnsweredPacketsAreReleased) {
	KorvanePacketTracker *inFlight = nullptr, *answered = nullptr;
	ASSERT_EQ(claimOnPort(1, &inFlight), EKORVANE_OK);
	ASSERT_EQ(claimOnPort(2, &answered), EKORVANE_OK);
	const auto start = std::chrono::steady_clock::now();
	waitForPendingPackets(hub_, 1);
	waitForPendingPackets(hub_, 3);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

	ASSERT_EQ(setPacketReturnCode(answered, EKORVANE_OK), EKORVANE_OK);
	std::atomic<bool> portDone{false}, allDone{false};
	std::thread port([&] {
		waitForPendingPackets(hub_, 2);
		portDone = true;
	});
	std::thread all([&] {
		waitForAllPendingPackets(hub_);
		allDone = true;
	});
	releasePacketTracker(hub_, answered);
	EXPECT_TRUE(eventually([&] { return portDone.load() && allDone.load(); }));
	port.join();
	all.join();
}

// A hub-port child that closes answers its pending packets with "not
// attached", waking their senders; the other ports' packets stay pending.
TEST_F(Trackers, AClosingHubPortChildCompletesItsPendingPackets) {
	const uint32_t uid = korvane_test::findRowOfClass(KORVCLASS_TARN, KORVCONN_TARN);
	ASSERT_NE(uid, 0u);
	KorvaneDevice *child = nullptr;
	ASSERT_EQ(createKorvaneTARNDevice(korvane_test::findRowByUid(uid), 100, nullptr, 1, &child), 0);
	child->deviceInfo.hubPort = 3;
	setParent(child, hub_);

	KorvanePacketTracker *mine = nullptr, *mine2 = nullptr, *neighbour = nullptr;
	ASSERT_EQ(claimOnPort(3, &mine), EKORVANE_OK);
	ASSERT_EQ(claimOnPort(3, &mine2), EKORVANE_OK);
	ASSERT_EQ(claimOnPort(4, &neighbour), EKORVANE_OK);
	std::atomic<int> waited{-1};
	std::thread sender([&] { waited = waitForPendingPacket(mine, 60000); });

	transportOps(KORVCONN_TARN)->closeHandle(child);
	sender.join();
	EXPECT_EQ(waited.load(), EKORVANE_OK);
	for (KorvanePacketTracker *t : {mine, mine2}) {
		int code = -1;
		ASSERT_EQ(getPacketReturnCode(t, &code), EKORVANE_OK);
		EXPECT_EQ(code, EKORVANE_NOTATTACHED);
	}
	int code = -1;
	EXPECT_EQ(getPacketReturnCode(neighbour, &code), EKORVANE_INVALID);
	setParent(child, nullptr);
	KorvaneRelease(&child);
}

} // namespace
