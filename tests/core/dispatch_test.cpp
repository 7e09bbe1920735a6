// Dispatcher: queue limits with their error events and codes, entry
// accounting, synchronous waits, the thread pool under a burst, routing of
// network packets, and the attach entry on a fake device.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/library.h"
#include "core/manager.h"
#include "network/network.h"
#include "core/object.h"
#include "core/stats.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"

namespace {

using namespace std::chrono_literals;

uint32_t stat(const char *name) {
	uint32_t value = 0;
	EXPECT_EQ(getKorvaneStat(name, &value), 0) << name;
	return value;
}

// Polls until the condition holds or the (scaled) time is up.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s) {
	return korvane_test::eventually(condition, limit);
}

// A gate that completion callbacks wait at.
struct Gate {
	// Opens the gate when the scope ends, before held objects are torn down.
	struct Releaser {
		Gate &gate;
		~Releaser() { gate.release(); }
	};

	std::mutex mu;
	std::condition_variable cv;
	int entered = 0;
	int passed = 0;
	bool open = false;

	void wait() {
		std::unique_lock<std::mutex> lock(mu);
		entered++;
		cv.notify_all();
		cv.wait_for(lock, korvane_test::scaled(30s), [this] { return open; });
		passed++;
		cv.notify_all();
	}
	bool waitEntered(int count) {
		std::unique_lock<std::mutex> lock(mu);
		return cv.wait_for(lock, korvane_test::scaled(10s), [&] { return entered >= count; });
	}
	int enteredCount() {
		std::lock_guard<std::mutex> lock(mu);
		return entered;
	}
	bool waitPassed(int count) {
		std::unique_lock<std::mutex> lock(mu);
		return cv.wait_for(lock, korvane_test::scaled(10s), [&] { return passed >= count; });
	}
	void release() {
		std::lock_guard<std::mutex> lock(mu);
		open = true;
		cv.notify_all();
	}
};

void gateCallback(KorvaneHandle, void *ctx, KorvaneReturnCode) { static_cast<Gate *>(ctx)->wait(); }

std::atomic<int> countedCalls{0};
void countingCallback(KorvaneHandle, void *, KorvaneReturnCode) { countedCalls++; }

// Error events a channel received, with the thread they arrived on.
struct ErrorLog {
	std::mutex mu;
	std::vector<std::pair<int, std::string>> events;
	std::vector<std::thread::id> threads;

	static void handler(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
		auto *log = static_cast<ErrorLog *>(ctx);
		std::lock_guard<std::mutex> lock(log->mu);
		log->events.emplace_back(code, text != nullptr ? text : "");
		log->threads.push_back(std::this_thread::get_id());
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mu);
		return events.size();
	}
};

// A channel object set up by hand: its flags say where the dispatcher may
// serve it (an open channel that is not attached keeps its event queue
// unserved; one that is not open keeps its request queue unserved).
class BareChannel {
  public:
	explicit BareChannel(uint32_t flags, ErrorLog *errors = nullptr) {
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch_, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
		if (errors != nullptr) {
			ch_->Error = ErrorLog::handler;
			ch_->ErrorCtx = errors;
		}
		if (flags != 0)
			KorvaneSetFlags(ch_, flags);
	}
	~BareChannel() {
		// Empty the queues, let the dispatchers drop the object from their
		// lists, then give the last reference back.
		clearKorvaneDispatch(ch_);
		KorvaneCLRFlags(ch_, KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG | KORVANE_DETACHING_FLAG);
		EXPECT_TRUE(eventually([this] {
			wakeDispatch();
			return KorvaneCKFlags(ch_, KORVANE_DISPATCHIN_FLAG | KORVANE_DISPATCHOUT_FLAG) == 0;
		}));
		KorvaneRelease(&ch_);
	}
	KorvaneChannel *get() const { return ch_; }

  private:
	KorvaneChannel *ch_ = nullptr;
};

BridgePacket *packet(uint32_t type = BP_SETSTATE) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, type, "%d", 1), 0);
	return bp;
}

class DispatchTest : public ::testing::Test {
  protected:
	void SetUp() override {
		KorvaneDispatchInit();
		dispatchSetSyncTimeout(0);
		countedCalls = 0;
	}
	void TearDown() override { dispatchSetSyncTimeout(0); }
};

// ---------------------------------------------------------------------------
// Queue limits

TEST_F(DispatchTest, EventQueueDropsPacketsAtSoftLimitAndEverythingAboveHardLimit) {
	ErrorLog errors;
	BareChannel ch(KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG, &errors);
	Gate gate;

	// Hold a dispatcher on the channel's event queue.
	ASSERT_EQ(dispatchUserRequestCallback(ch.get(), gateCallback, &gate, 0), 0);
	ASSERT_TRUE(gate.waitEntered(1));
	ASSERT_EQ(dispatchQueueCount(ch.get(), 0), 0u);

	for (int i = 0; i < DISPATCH_OUTQUEUE_SOFT_LIMIT; i++)
		ASSERT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), 0) << i;
	EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), EKORVANE_NOSPC);
	EXPECT_EQ(errors.size(), 0u) << "a dropped data event raises no error event";

	// Completion callbacks still go in until the queue holds 4097.
	int accepted = DISPATCH_OUTQUEUE_SOFT_LIMIT;
	while (dispatchUserRequestCallback(ch.get(), countingCallback, nullptr, 0) == 0)
		accepted++;
	EXPECT_EQ(accepted, DISPATCH_OUTQUEUE_HARD_LIMIT + 1);
	EXPECT_EQ(dispatchQueueCount(ch.get(), 0), static_cast<uint32_t>(DISPATCH_OUTQUEUE_HARD_LIMIT + 1));

	// The refusal above raised the error event on this thread, before the
	// call returned.
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors.events[0].first, EEKORVANE_DISPATCH);
	EXPECT_EQ(errors.events[0].second, "event queue is full: data rate too fast?");
	EXPECT_EQ(errors.threads[0], std::this_thread::get_id());

	// Queued work that is cleared does not run; the completions are kept
	// and called once, by the close.
	clearKorvaneDispatch(ch.get());
	EXPECT_EQ(dispatchQueueCount(ch.get(), 0), 0u);
	gate.release();
	ASSERT_TRUE(gate.waitPassed(1));
	EXPECT_EQ(countedCalls.load(), 0);
	DispatchRun close{};
	ASSERT_EQ(dispatchBeginClose(ch.get(), &close), 1);
	dispatchFinishClose(ch.get(), &close);
	EXPECT_EQ(countedCalls.load(), accepted - DISPATCH_OUTQUEUE_SOFT_LIMIT);
	// A second close finds the channel closed and calls nothing more.
	DispatchRun again{};
	ASSERT_EQ(dispatchBeginClose(ch.get(), &again), 0);
	dispatchAwaitClose(ch.get());
	EXPECT_EQ(countedCalls.load(), accepted - DISPATCH_OUTQUEUE_SOFT_LIMIT);
}

// An application request is accepted while the request queue holds at most
// 64 entries; a network client's request is refused once 64 are queued.
// Both refusals raise "command queue is full".
TEST_F(DispatchTest, RequestQueueLimitsForApplicationAndNetworkRequests) {
	const KorvaneUniqueDeviceDef *row = &Korvane_Unique_Device_Def[0];
	KorvaneDevice *device = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(row, static_cast<int>(row->versionLow), nullptr, 4242, &device), 0);
	addDevice(device);
	KorvaneNetConn *conn = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&conn, "server", "127.0.0.1"), 0);

	struct Case {
		const char *name;
		std::function<int(KorvaneChannel *)> queue;
		int accepted;
	};
	const Case cases[] = {
	    {"application", [](KorvaneChannel *c) { return dispatchUserRequest(c, packet(), countingCallback, nullptr); },
	        DISPATCH_INQUEUE_HARD_LIMIT + 1},
	    {"network client",
	        [&](KorvaneChannel *c) {
		        BridgePacket *bp = packet();
		        bridgePacketSetKorvId(bp, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device)));
		        bridgePacketSetChannelIndex(bp, 0);
		        (void)c;
		        return dispatchServerBridgePacket(nullptr, conn, bp, 1, 7);
	        },
	        DISPATCH_INQUEUE_SOFT_LIMIT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ErrorLog errors;
		// Attached but not open: its request queue is listed, never served.
		BareChannel ch(KORVANE_ATTACHED_FLAG, &errors);
		ASSERT_EQ(setChannel(device, 0, ch.get()), 0);

		int accepted = 0;
		int res;
		while ((res = c.queue(ch.get())) == 0)
			accepted++;
		EXPECT_EQ(res, EKORVANE_NOSPC);
		EXPECT_EQ(accepted, c.accepted);
		EXPECT_EQ(dispatchQueueCount(ch.get(), 1), static_cast<uint32_t>(c.accepted));
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors.events[0].first, EEKORVANE_DISPATCH);
		EXPECT_EQ(errors.events[0].second, "command queue is full");
		EXPECT_EQ(errors.threads[0], std::this_thread::get_id());

		ASSERT_EQ(setChannel(device, 0, nullptr), 0);
	}
	// Each discarded request reaches its callback once, when its channel
	// goes (the clear only keeps them).
	EXPECT_EQ(countedCalls.load(), DISPATCH_INQUEUE_HARD_LIMIT + 1);

	KorvaneRelease(&conn);
	removeDevice(device);
	KorvaneRelease(&device);
}

// A refused network request on a channel served to network clients also
// throws away the data events queued for those clients.
TEST_F(DispatchTest, SoftRefusalOnServedChannelDiscardsQueuedPacketEvents) {
	BareChannel ch(KORVANE_SERVERCHANNEL_FLAG | KORVANE_ATTACHED_FLAG);
	Gate gate;
	ASSERT_EQ(dispatchUserRequestCallback(ch.get(), gateCallback, &gate, 0), 0);
	ASSERT_TRUE(gate.waitEntered(1));
	// The event queue is served while the channel is attached; the gate
	// holds its dispatcher, so these stay queued.
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), 0);
	ASSERT_EQ(dispatchUserRequestCallback(ch.get(), countingCallback, nullptr, 0), 0);
	ASSERT_EQ(dispatchQueueCount(ch.get(), 0), 4u);

	// Fill the request queue (never served: the channel is not open) to the
	// network soft limit through requests of the application.
	for (int i = 0; i < DISPATCH_INQUEUE_SOFT_LIMIT; i++)
		ASSERT_EQ(dispatchUserRequest(ch.get(), packet(), countingCallback, nullptr), 0);

	const KorvaneUniqueDeviceDef *row = &Korvane_Unique_Device_Def[0];
	KorvaneDevice *device = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(row, static_cast<int>(row->versionLow), nullptr, 4343, &device), 0);
	addDevice(device);
	ASSERT_EQ(setChannel(device, 3, ch.get()), 0);
	KorvaneNetConn *conn = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&conn, "server", "127.0.0.1"), 0);
	BridgePacket *bp = packet();
	bridgePacketSetKorvId(bp, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device)));
	bridgePacketSetChannelIndex(bp, 3);
	EXPECT_EQ(dispatchServerBridgePacket(nullptr, conn, bp, 1, 9), EKORVANE_NOSPC);

	// Only the completion callback is left on the event queue.
	EXPECT_EQ(dispatchQueueCount(ch.get(), 0), 1u);

	clearKorvaneDispatch(ch.get());
	gate.release();
	ASSERT_TRUE(gate.waitPassed(1));
	ASSERT_EQ(setChannel(device, 3, nullptr), 0);
	KorvaneRelease(&conn);
	removeDevice(device);
	KorvaneRelease(&device);
}

// The change events of a dictionary carry state: a client that misses one
// never learns of the change. They pass the soft limit that sheds data
// events, and only the hard limit refuses them, with its error event.
TEST_F(DispatchTest, StateEventsAreRefusedByTheHardLimitOnly) {
	for (const uint32_t type : {BP_DICTIONARYADDED, BP_DICTIONARYUPDATED, BP_DICTIONARYREMOVED}) {
		SCOPED_TRACE(type);
		ErrorLog errors;
		BareChannel ch(KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG, &errors);
		Gate gate;
		Gate::Releaser releaser{gate};
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), gateCallback, &gate, 0), 0);
		ASSERT_TRUE(gate.waitEntered(1));

		for (int i = 0; i < DISPATCH_OUTQUEUE_SOFT_LIMIT; i++)
			ASSERT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), 0) << i;
		EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), EKORVANE_NOSPC);

		int accepted = DISPATCH_OUTQUEUE_SOFT_LIMIT;
		int res;
		while ((res = dispatchChannelBridgePacket(ch.get(), packet(type))) == 0)
			accepted++;
		EXPECT_EQ(res, EKORVANE_NOSPC);
		EXPECT_EQ(accepted, DISPATCH_OUTQUEUE_HARD_LIMIT + 1);
		EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), EKORVANE_NOSPC)
		    << "data events are still shed";
		ASSERT_EQ(errors.size(), 1u) << "the lost state event is told, the shed data events are not";
		EXPECT_EQ(errors.events[0].first, EEKORVANE_DISPATCH);
		EXPECT_EQ(errors.events[0].second, "event queue is full: data rate too fast?");

		clearKorvaneDispatch(ch.get());
		gate.release();
		ASSERT_TRUE(gate.waitPassed(1));
	}
}

// A channel served to network clients throws its queued data events away
// when its queue is full to the soft limit, but keeps the state events, in
// their order among the entries it keeps.
TEST_F(DispatchTest, ServedChannelThrowsAwayDataEventsButKeepsStateEvents) {
	BareChannel ch(KORVANE_SERVERCHANNEL_FLAG | KORVANE_ATTACHED_FLAG);
	Gate gate;
	Gate::Releaser releaser{gate};
	ASSERT_EQ(dispatchUserRequestCallback(ch.get(), gateCallback, &gate, 0), 0);
	ASSERT_TRUE(gate.waitEntered(1));

	const int pairs = DISPATCH_OUTQUEUE_SOFT_LIMIT / 2;
	for (int i = 0; i < pairs; i++) {
		ASSERT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), 0) << i;
		ASSERT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_DICTIONARYADDED)), 0) << i;
	}
	ASSERT_EQ(dispatchQueueCount(ch.get(), 0), static_cast<uint32_t>(2 * pairs));
	EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), EKORVANE_NOSPC);
	EXPECT_EQ(dispatchQueueCount(ch.get(), 0), static_cast<uint32_t>(pairs)) << "only the data events go";

	// What is left is the state events, in order.
	KorvaneLock(ch.get());
	int left = 0;
	for (const DispatchEntry *e = ch.get()->header.outq->head; e != nullptr; e = e->next, left++)
		EXPECT_EQ(e->packet->packetType, static_cast<uint32_t>(BP_DICTIONARYADDED)) << left;
	KorvaneUnlock(ch.get());
	EXPECT_EQ(left, pairs);

	clearKorvaneDispatch(ch.get());
	gate.release();
	ASSERT_TRUE(gate.waitPassed(1));
}

// A served channel that loses a state event at the hard limit tells its
// network openers: an error event goes on its queue behind the events
// still queued, past the limit, once for each run of lost events, and
// reaches the channel's error handling (which passes it on to the openers)
// when the dispatcher comes to it.
TEST_F(DispatchTest, ServedChannelTellsItsOpenersOfLostStateEvents) {
	ErrorLog errors;
	BareChannel ch(KORVANE_SERVERCHANNEL_FLAG | KORVANE_ATTACHED_FLAG, &errors);
	Gate gate;
	Gate::Releaser releaser{gate};
	ASSERT_EQ(dispatchUserRequestCallback(ch.get(), gateCallback, &gate, 0), 0);
	ASSERT_TRUE(gate.waitEntered(1));

	const uint32_t full = DISPATCH_OUTQUEUE_HARD_LIMIT + 1;
	for (uint32_t i = 0; i < full; i++)
		ASSERT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_DICTIONARYUPDATED)), 0) << i;
	for (int lost = 0; lost < 3; lost++)
		EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_DICTIONARYUPDATED)), EKORVANE_NOSPC);
	EXPECT_EQ(dispatchQueueCount(ch.get(), 0), full + 1) << "one notice for the run of lost events";
	// A data event shed now leaves the state events and the notice alone.
	EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), EKORVANE_NOSPC);
	EXPECT_EQ(dispatchQueueCount(ch.get(), 0), full + 1);
	ASSERT_EQ(errors.size(), 3u) << "each refusal raised the error event on the queueing thread";

	gate.release();
	ASSERT_TRUE(eventually([&] { return dispatchQueueCount(ch.get(), 0) == 0 && errors.size() == 4; }));
	std::lock_guard<std::mutex> lock(errors.mu);
	EXPECT_EQ(errors.events[3].first, EEKORVANE_DISPATCH);
	EXPECT_EQ(errors.events[3].second, "event queue is full: data rate too fast?");
	EXPECT_NE(errors.threads[3], std::this_thread::get_id()) << "the notice ran as a queued event";
}

// A dictionary change on a served channel is queued (and a dispatcher
// woken for it) only when a network opener other than the one whose
// request made the change is there to receive it.
TEST_F(DispatchTest, ServedChangeWithNobodyToReceiveItWakesNoDispatcher) {
	KorvaneNetConn *sender = nullptr;
	KorvaneNetConn *other = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&sender, "sender", "127.0.0.1"), 0);
	ASSERT_EQ(KorvaneNetConnCreate(&other, "other", "127.0.0.1"), 0);
	struct Case {
		const char *name;
		std::vector<KorvaneNetConn *> openers;
		bool queued;
	};
	const Case cases[] = {
	    {"no opener", {}, false},
	    {"only the sender", {sender}, false},
	    {"another opener", {sender, other}, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BareChannel ch(KORVANE_SERVERCHANNEL_FLAG | KORVANE_ATTACHED_FLAG);
		std::vector<KorvaneChannelNetConn> links(c.openers.size());
		for (size_t i = 0; i < links.size(); i++) {
			links[i].netConn = c.openers[i];
			links[i].next = i + 1 < links.size() ? &links[i + 1] : nullptr;
		}
		zul_mutex_lock(&ch.get()->netconnsLock);
		ch.get()->netconnsHead = links.empty() ? nullptr : &links[0];
		zul_mutex_unlock(&ch.get()->netconnsLock);

		BridgePacket *bp = nullptr;
		ASSERT_EQ(createBridgePacket(&bp, BP_DICTIONARYADDED, "%s,%s", "key", "value"), 0);
		bridgePacketSetIsEvent(bp);
		bridgePacketSetNetConn(bp, sender);
		const uint64_t wakes = dispatchWakeCount();
		const uint64_t unsent = dispatchUnsentChangeCount();
		EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), bp), 0);
		EXPECT_EQ(dispatchWakeCount() - wakes, c.queued ? 1u : 0u);
		EXPECT_EQ(dispatchUnsentChangeCount() - unsent, c.queued ? 0u : 1u);
		if (!c.queued) {
			EXPECT_EQ(dispatchQueueCount(ch.get(), 0), 0u);
		}
		// The entry has run and its dispatcher let the channel go.
		EXPECT_TRUE(eventually([&] {
			return dispatchQueueCount(ch.get(), 0) == 0 && KorvaneCKFlags(ch.get(), KORVANE_DISPATCHOUT_FLAG) == 0;
		}));
		zul_mutex_lock(&ch.get()->netconnsLock);
		ch.get()->netconnsHead = nullptr;
		zul_mutex_unlock(&ch.get()->netconnsLock);
	}
	KorvaneRelease(&sender);
	KorvaneRelease(&other);
}

// Callbacks and packets need an attached channel that is not detaching.
TEST_F(DispatchTest, CallbacksAndPacketsForUnattachedChannelsAreRefused) {
	const struct {
		uint32_t flags;
		int expected;
	} cases[] = {
	    {0, EKORVANE_INVALID},
	    {KORVANE_OPEN_FLAG, EKORVANE_INVALID},
	    {KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG, EKORVANE_INVALID},
	    {KORVANE_ATTACHED_FLAG, EKORVANE_OK},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flags);
		BareChannel ch(c.flags);
		EXPECT_EQ(dispatchUserRequestCallback(ch.get(), countingCallback, nullptr, 0), c.expected);
		EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), c.expected);
		clearKorvaneDispatch(ch.get());
	}
	EXPECT_EQ(dispatchChannelBridgePacket(nullptr, nullptr), EKORVANE_FAULT);
}

// ---------------------------------------------------------------------------
// Entries

TEST_F(DispatchTest, ReturnedEntriesArePooledOnlyWhileFewerThan256Exist) {
	// Open and not attached: its event queue is not served.
	BareChannel ch(KORVANE_OPEN_FLAG);
	for (int i = 0; i < 600; i++)
		ASSERT_EQ(dispatchChannelSetStatus(ch.get()), 0);
	EXPECT_GE(stat("dispatch.entries"), 600u);
	clearKorvaneDispatch(ch.get());
	EXPECT_EQ(stat("dispatch.entries"), static_cast<uint32_t>(DISPATCH_DESIRED_ENTRIES - 1));

	// Later bursts reuse the pool.
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(dispatchChannelSetStatus(ch.get()), 0);
	EXPECT_EQ(stat("dispatch.entries"), static_cast<uint32_t>(DISPATCH_DESIRED_ENTRIES - 1));
	clearKorvaneDispatch(ch.get());
}

// Entries that dispatcher threads run are given back by the same rule as
// any others, and all of them are back once the threads have ended.
TEST_F(DispatchTest, EntriesRunByDispatchersGoBackByTheSameRule) {
	{
		BareChannel ch(KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG);
		Gate gate;
		Gate::Releaser releaser{gate};
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), gateCallback, &gate, 0), 0);
		ASSERT_TRUE(gate.waitEntered(1));
		for (int i = 0; i < 600; i++)
			ASSERT_EQ(dispatchUserRequestCallback(ch.get(), countingCallback, nullptr, 0), 0);
		EXPECT_EQ(stat("dispatch.entries"), 601u);
		gate.release();
		ASSERT_TRUE(eventually([] { return countedCalls.load() == 600; }));
		EXPECT_TRUE(eventually([] { return stat("dispatch.entries") == DISPATCH_DESIRED_ENTRIES - 1; }))
		    << stat("dispatch.entries");
	}
	KorvaneDispatchFini();
	EXPECT_EQ(stat("dispatch.entries"), 0u);
	KorvaneDispatchInit();
}

// A thread takes a few pooled entries ahead at a time. They stay pooled:
// a thread that ends gives them back, and a shut-down frees them with the
// rest of the pool (the sanitizer build reports any left behind).
TEST_F(DispatchTest, EntriesAThreadTookAheadStayPooled) {
	{
		BareChannel ch(KORVANE_OPEN_FLAG);
		for (int i = 0; i < 40; i++)
			ASSERT_EQ(dispatchChannelSetStatus(ch.get()), 0);
		clearKorvaneDispatch(ch.get());
		const uint32_t pooled = stat("dispatch.entries");
		ASSERT_GE(pooled, 40u);

		// Another thread takes entries ahead and ends; this one too.
		std::thread other([&] { EXPECT_EQ(dispatchChannelSetStatus(ch.get()), 0); });
		other.join();
		ASSERT_EQ(dispatchChannelSetStatus(ch.get()), 0);
		EXPECT_EQ(stat("dispatch.entries"), pooled);
		clearKorvaneDispatch(ch.get());
		EXPECT_EQ(stat("dispatch.entries"), pooled);
	}
	KorvaneDispatchFini();
	EXPECT_EQ(stat("dispatch.entries"), 0u);
	KorvaneDispatchInit();
}

TEST_F(DispatchTest, AtMost32768EntriesExist) {
	ErrorLog errors;
	std::vector<std::unique_ptr<BareChannel>> channels;
	int total = 0;
	int res = 0;
	while (res != EKORVANE_AGAIN) {
		channels.push_back(std::make_unique<BareChannel>(KORVANE_OPEN_FLAG, &errors));
		int onThis = 0;
		while ((res = dispatchChannelSetStatus(channels.back()->get())) == 0)
			onThis++;
		total += onThis;
		if (res == EKORVANE_NOSPC) {
			EXPECT_EQ(onThis, DISPATCH_OUTQUEUE_HARD_LIMIT + 1);
		}
		ASSERT_LT(channels.size(), 10u);
	}
	EXPECT_EQ(total, DISPATCH_MAX_ENTRIES);
	EXPECT_EQ(stat("dispatch.entries"), static_cast<uint32_t>(DISPATCH_MAX_ENTRIES));
	// One "event queue is full" per channel that reached its hard limit.
	EXPECT_EQ(errors.size(), channels.size() - 1);

	for (auto &c : channels)
		clearKorvaneDispatch(c->get());
	EXPECT_EQ(stat("dispatch.entries"), static_cast<uint32_t>(DISPATCH_DESIRED_ENTRIES - 1));
}

// ---------------------------------------------------------------------------
// Synchronous requests

TEST_F(DispatchTest, SynchronousRequestEndsWith52WhenItsQueueIsCleared) {
	BareChannel ch(KORVANE_ATTACHED_FLAG); // not open: requests stay queued
	std::atomic<int> result{-1};
	std::thread caller([&] { result = dispatchUserRequest(ch.get(), packet(), nullptr, nullptr); });
	ASSERT_TRUE(eventually([&] { return dispatchQueueCount(ch.get(), 1) == 1; }));
	clearKorvaneDispatch(ch.get());
	caller.join();
	EXPECT_EQ(result.load(), EKORVANE_NOTATTACHED);
}

// A request that comes after a close emptied the queues (the attach entry
// sending its defaults while the channel closes) is refused at once instead
// of waiting for its time-out in a queue that nobody serves.
TEST_F(DispatchTest, RequestForAChannelThatIsNotAttachedIsRefusedAtOnce) {
	dispatchSetSyncTimeout(5000000);
	for (uint32_t flags : {0u, static_cast<uint32_t>(KORVANE_OPEN_FLAG)}) {
		SCOPED_TRACE(flags);
		BareChannel ch(flags);
		EXPECT_EQ(dispatchUserRequest(ch.get(), packet(), nullptr, nullptr), EKORVANE_NOTATTACHED);
		EXPECT_EQ(dispatchUserRequest(ch.get(), packet(), countingCallback, nullptr), EKORVANE_NOTATTACHED);
		EXPECT_EQ(dispatchQueueCount(ch.get(), 1), 0u);
	}
	EXPECT_EQ(countedCalls.load(), 0);
}

TEST_F(DispatchTest, SynchronousRequestTimesOutAndItsEntryIsNotLost) {
	dispatchSetSyncTimeout(200000); // 200 ms
	{
		BareChannel ch(KORVANE_ATTACHED_FLAG);
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(dispatchUserRequest(ch.get(), packet(), nullptr, nullptr), EKORVANE_TIMEOUT);
		EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
		// The entry is still queued; the clear gives it back.
		EXPECT_EQ(dispatchQueueCount(ch.get(), 1), 1u);
		clearKorvaneDispatch(ch.get());
	}
	// Every entry is back: shutting the module down frees them all.
	KorvaneDispatchFini();
	EXPECT_EQ(stat("dispatch.entries"), 0u);
	KorvaneDispatchInit();
}

TEST_F(DispatchTest, RequestsAfterShutdownAnswer56) {
	BareChannel ch(KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG);
	KorvaneDispatchFini();
	EXPECT_EQ(dispatchUserRequest(ch.get(), packet(), nullptr, nullptr), EKORVANE_CLOSED);
	EXPECT_EQ(dispatchUserRequest(ch.get(), packet(), countingCallback, nullptr), EKORVANE_CLOSED);
	EXPECT_EQ(dispatchChannelBridgePacket(ch.get(), packet(BP_STATECHANGE)), EKORVANE_CLOSED);
	EXPECT_EQ(startDispatch(ch.get()), EKORVANE_CLOSED);
	KorvaneDispatchInit();
	EXPECT_EQ(countedCalls.load(), 0);
}

// ---------------------------------------------------------------------------
// Synchronous requests run by their caller

// A channel hook that every request passes through: records the request's
// number and the thread it ran on, and may hold the request at a gate.
struct RequestProbe {
	std::mutex mu;
	std::vector<int> order;
	std::vector<std::thread::id> threads;
	Gate gate;
	std::atomic<bool> gated{false};
	std::atomic<int> answer{EKORVANE_OK};

	static RequestProbe *current;
	static KorvaneReturnCode hook(KorvaneChannel *, BridgePacket *bp) {
		RequestProbe *p = current;
		bool hold;
		{
			std::lock_guard<std::mutex> lock(p->mu);
			p->order.push_back(getBridgePacketInt32(bp, 0));
			p->threads.push_back(std::this_thread::get_id());
			hold = p->gated.load();
		}
		if (hold)
			p->gate.wait();
		return static_cast<KorvaneReturnCode>(p->answer.load());
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mu);
		return order.size();
	}
};
RequestProbe *RequestProbe::current = nullptr;

BridgePacket *numbered(int n) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, BP_SETSTATE, "%d", n), 0);
	return bp;
}

class CallerRunsTest : public DispatchTest {
  protected:
	void SetUp() override {
		DispatchTest::SetUp();
		RequestProbe::current = &probe_;
		ch_ = std::make_unique<BareChannel>(KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG);
		ch_->get()->bridgeInput = RequestProbe::hook;
		// A digital output's definition, so that its requests pass the
		// channel's packet check and reach the hook.
		for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
			for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && d->channels[j].uid != KORVANE_DEF_END; j++)
				if (ch_->get()->UCD == nullptr &&
				    d->channels[j].class_ == static_cast<uint32_t>(KORVCHCLASS_DIGITALOUTPUT) &&
				    supportedBridgePacketByUID(d->channels[j].uid, BP_SETSTATE) != 0)
					ch_->get()->UCD = &d->channels[j];
		ASSERT_NE(ch_->get()->UCD, nullptr);
	}
	void TearDown() override {
		probe_.gate.release();
		ch_.reset();
		RequestProbe::current = nullptr;
		DispatchTest::TearDown();
	}
	KorvaneChannel *ch() { return ch_->get(); }
	bool queueIdle() {
		return eventually([this] { return KorvaneCKFlags(ch(), KORVANE_DISPATCHIN_FLAG) == 0; });
	}

	RequestProbe probe_;
	std::unique_ptr<BareChannel> ch_;
};

// With its queue free, a synchronous request runs on the calling thread,
// which is not counted as a dispatcher; requests queued meanwhile wait for
// it and then run in order on a dispatcher.
TEST_F(CallerRunsTest, CallerRunsItsRequestAndOthersQueueBehindIt) {
	probe_.answer = EKORVANE_INVALIDARG;
	probe_.gated = true;
	std::atomic<int> first{-1};
	std::thread::id firstThread;
	std::thread a([&] {
		firstThread = std::this_thread::get_id();
		first = dispatchUserRequest(ch(), numbered(0), nullptr, nullptr);
	});
	ASSERT_TRUE(probe_.gate.waitEntered(1));
	EXPECT_NE(KorvaneCKFlags(ch(), KORVANE_DISPATCHIN_FLAG), 0u) << "the caller holds the queue";
	EXPECT_EQ(stat("dispatch.dispatchers_running"), 0u);

	std::vector<int> done;
	std::mutex doneMu;
	auto onDone = [](KorvaneHandle, void *ctx, KorvaneReturnCode) {
		auto *d = static_cast<std::pair<std::mutex *, std::vector<int> *> *>(ctx);
		std::lock_guard<std::mutex> lock(*d->first);
		d->second->push_back(1);
	};
	std::pair<std::mutex *, std::vector<int> *> doneCtx{&doneMu, &done};
	ASSERT_EQ(dispatchUserRequest(ch(), numbered(1), onDone, &doneCtx), 0);
	std::atomic<int> third{-1};
	std::thread c([&] { third = dispatchUserRequest(ch(), numbered(2), nullptr, nullptr); });
	ASSERT_TRUE(eventually([&] { return dispatchQueueCount(ch(), 1) == 2; }));
	EXPECT_EQ(probe_.size(), 1u) << "nothing runs beside the caller";

	probe_.gated = false;
	probe_.gate.release();
	a.join();
	c.join();
	EXPECT_EQ(first.load(), EKORVANE_INVALIDARG);
	EXPECT_EQ(third.load(), EKORVANE_INVALIDARG);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> lock(doneMu);
		return done.size() == 1;
	}));
	std::lock_guard<std::mutex> lock(probe_.mu);
	ASSERT_EQ(probe_.order, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(probe_.threads[0], firstThread);
	EXPECT_NE(probe_.threads[1], firstThread);
	EXPECT_NE(probe_.threads[2], firstThread);
	EXPECT_NE(probe_.threads[1], std::this_thread::get_id());
	EXPECT_TRUE(queueIdle());
}

// A dispatcher serving the request queue keeps it: a synchronous request
// made meanwhile is queued and served by that dispatcher after the entry
// it runs.
TEST_F(CallerRunsTest, RequestQueuesWhileADispatcherServesItsQueue) {
	probe_.gated = true;
	ASSERT_EQ(dispatchUserRequest(ch(), numbered(0), countingCallback, nullptr), 0);
	ASSERT_TRUE(probe_.gate.waitEntered(1));
	EXPECT_EQ(stat("dispatch.dispatchers_running"), 1u);

	std::atomic<int> result{-1};
	std::thread b([&] { result = dispatchUserRequest(ch(), numbered(1), nullptr, nullptr); });
	ASSERT_TRUE(eventually([&] { return dispatchQueueCount(ch(), 1) == 1; }));
	EXPECT_EQ(probe_.size(), 1u);
	probe_.gated = false;
	probe_.gate.release();
	b.join();
	EXPECT_EQ(result.load(), EKORVANE_OK);
	std::lock_guard<std::mutex> lock(probe_.mu);
	ASSERT_EQ(probe_.order, (std::vector<int>{0, 1}));
	EXPECT_EQ(probe_.threads[0], probe_.threads[1]) << "served by the dispatcher that held the queue";
	EXPECT_TRUE(eventually([] { return countedCalls.load() == 1; }));
}

// Clearing the queues while a caller runs its request ends the requests
// queued behind it with 52 and lets the running one complete; a channel
// closed meanwhile keeps what is left queued unserved. No entry is lost.
TEST_F(CallerRunsTest, ClearOrCloseWhileTheCallerRuns) {
	for (const bool close : {false, true}) {
		SCOPED_TRACE(close ? "close" : "clear");
		probe_.gated = true;
		const int held = probe_.gate.enteredCount();
		std::atomic<int> first{-1};
		std::thread a([&] { first = dispatchUserRequest(ch(), numbered(0), nullptr, nullptr); });
		ASSERT_TRUE(probe_.gate.waitEntered(held + 1));
		std::atomic<int> second{-1};
		std::thread b([&] { second = dispatchUserRequest(ch(), numbered(1), nullptr, nullptr); });
		ASSERT_TRUE(eventually([&] { return dispatchQueueCount(ch(), 1) == 1; }));
		if (close) {
			KorvaneCLRFlags(ch(), KORVANE_OPEN_FLAG);
			ASSERT_EQ(dispatchUserRequest(ch(), numbered(2), countingCallback, nullptr), 0);
		} else {
			clearKorvaneDispatch(ch());
			b.join();
			EXPECT_EQ(second.load(), EKORVANE_NOTATTACHED);
		}
		probe_.gated = false;
		probe_.gate.release();
		a.join();
		EXPECT_EQ(first.load(), EKORVANE_OK);
		if (close) {
			// The dispatcher that takes the listed queue leaves it alone.
			EXPECT_TRUE(queueIdle());
			EXPECT_EQ(dispatchQueueCount(ch(), 1), 2u);
			clearKorvaneDispatch(ch());
			b.join();
			EXPECT_EQ(second.load(), EKORVANE_NOTATTACHED);
			EXPECT_EQ(countedCalls.load(), 0);
		}
		EXPECT_EQ(probe_.size(), static_cast<size_t>(held + 1));
		EXPECT_TRUE(queueIdle());
		// Reset the gate for the next round.
		std::lock_guard<std::mutex> lock(probe_.gate.mu);
		probe_.gate.open = false;
	}
	ch_.reset();
	KorvaneDispatchFini();
	EXPECT_EQ(stat("dispatch.entries"), 0u);
	KorvaneDispatchInit();
}

// ---------------------------------------------------------------------------
// Threads

// A thread is added when work is queued while every thread is busy, up to
// 32; after the burst, idle threads beyond the registered channels plus 4
// end.
TEST_F(DispatchTest, PoolGrowsTo32UnderABurstAndShrinksAfterIt) {
	constexpr int kObjects = 40;
	Gate gate;
	std::vector<std::unique_ptr<BareChannel>> channels;
	Gate::Releaser releaser{gate};
	for (int i = 0; i < kObjects; i++) {
		channels.push_back(std::make_unique<BareChannel>(KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG));
		ASSERT_EQ(dispatchUserRequestCallback(channels.back()->get(), gateCallback, &gate, 0), 0);
		// Every thread is held by one object before the next one is queued.
		if (i < DISPATCH_MAX_DISPATCHERS) {
			ASSERT_TRUE(gate.waitEntered(i + 1)) << i;
		}
		EXPECT_LE(stat("dispatch.dispatchers"), static_cast<uint32_t>(DISPATCH_MAX_DISPATCHERS));
	}
	EXPECT_EQ(stat("dispatch.dispatchers"), static_cast<uint32_t>(DISPATCH_MAX_DISPATCHERS));
	EXPECT_EQ(stat("dispatch.dispatchers_running"), static_cast<uint32_t>(DISPATCH_MAX_DISPATCHERS));
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(gate.enteredCount(), DISPATCH_MAX_DISPATCHERS) << "no 33rd thread";

	// The objects left on the list are served as threads come free.
	gate.release();
	ASSERT_TRUE(gate.waitPassed(kObjects));
	const uint32_t keep = KorvaneChannelCount() + DISPATCH_DESIRED_IDLE_DISPATCHERS;
	EXPECT_TRUE(eventually([&] { return stat("dispatch.dispatchers") == keep; })) << stat("dispatch.dispatchers");
	EXPECT_TRUE(eventually([&] { return stat("dispatch.dispatchers_running") == 0; }));
}

// Entries of one queue run one at a time, in order, however many threads
// are idle.
TEST_F(DispatchTest, EntriesOfOneQueueRunInOrder) {
	struct Recorder {
		std::mutex mu;
		std::vector<int> order;
		std::atomic<int> running{0};
		std::atomic<bool> overlapped{false};
	} rec;
	auto callback = [](KorvaneHandle, void *ctx, KorvaneReturnCode result) {
		auto *r = static_cast<Recorder *>(ctx);
		if (r->running.fetch_add(1) != 0)
			r->overlapped = true;
		std::this_thread::sleep_for(100us);
		{
			std::lock_guard<std::mutex> lock(r->mu);
			r->order.push_back(result);
		}
		r->running.fetch_sub(1);
	};
	// Several idle threads first.
	Gate warm;
	std::vector<std::unique_ptr<BareChannel>> others;
	{
		Gate::Releaser releaser{warm};
		for (int i = 0; i < 4; i++) {
			others.push_back(std::make_unique<BareChannel>(KORVANE_ATTACHED_FLAG));
			ASSERT_EQ(dispatchUserRequestCallback(others.back()->get(), gateCallback, &warm, 0), 0);
			ASSERT_TRUE(warm.waitEntered(i + 1));
		}
	}
	ASSERT_TRUE(warm.waitPassed(4));
	ASSERT_GE(stat("dispatch.dispatchers"), 4u);

	BareChannel ch(KORVANE_ATTACHED_FLAG);
	constexpr int kEntries = 300;
	for (int i = 0; i < kEntries; i++)
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), callback, &rec, i), 0);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> lock(rec.mu);
		return rec.order.size() == static_cast<size_t>(kEntries);
	}));
	EXPECT_FALSE(rec.overlapped.load());
	for (int i = 0; i < kEntries; i++)
		ASSERT_EQ(rec.order[i], i);
}

// ---------------------------------------------------------------------------
// Network packets

TEST_F(DispatchTest, NetworkPacketsForUnknownTargetsAreRefusedWithANotice) {
	const KorvaneUniqueDeviceDef *row = &Korvane_Unique_Device_Def[0];
	KorvaneDevice *device = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(row, static_cast<int>(row->versionLow), nullptr, 5151, &device), 0);
	addDevice(device);
	const uint64_t deviceId = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device));
	KorvaneNetConn *conn = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&conn, "server", "127.0.0.1"), 0);

	struct Case {
		const char *name;
		bool server;
		uint64_t korvId;
		uint64_t openChannelId;
		int channelIndex;
		int expected;
		const char *notice;
	};
	const Case cases[] = {
	    {"index above 63", true, deviceId, 0, 64, EKORVANE_INVALIDARG, "invalid channel index:64"},
	    {"negative index", false, deviceId, 0, -1, EKORVANE_INVALIDARG, "invalid channel index:-1"},
	    {"unknown device", true, deviceId + 8, 0, 0, EKORVANE_NOENT, "no such device:"},
	    {"empty channel slot", true, deviceId, 0, 5, EKORVANE_NOENT, "no channel at index:5"},
	    {"local device named to a client", false, deviceId, 0, 0, EKORVANE_NOENT, "no such device:"},
	    {"unknown channel id", false, 0, 0x1234, 0, EKORVANE_NOENT, "no such channel:4660"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BridgePacket *bp = packet();
		bridgePacketSetKorvId(bp, c.korvId);
		bridgePacketSetOpenChannelId(bp, c.openChannelId);
		bridgePacketSetChannelIndex(bp, c.channelIndex);
		zul_iop *notices = zul_iop_alloc();
		const int res = c.server ? dispatchServerBridgePacket(notices, conn, bp, 1, 1)
		                         : dispatchClientBridgePacket(notices, conn, bp, 0, 1);
		EXPECT_EQ(res, c.expected);
		EXPECT_EQ(zul_iop_getlastnotice(notices), static_cast<uint32_t>(c.expected));
		char *text = nullptr;
		size_t size = 0;
		ASSERT_GT(zul_iop_render(notices, &text, &size), 0);
		EXPECT_NE(std::string(text).find(c.notice), std::string::npos) << text;
		zul_iop_render_free(text, size);
		zul_iop_release(&notices);
	}

	// A null connection leaves the packet with the caller.
	BridgePacket *bp = packet();
	EXPECT_EQ(dispatchServerBridgePacket(nullptr, nullptr, bp, 1, 1), EKORVANE_FAULT);
	destroyBridgePacket(&bp);

	KorvaneRelease(&conn);
	removeDevice(device);
	KorvaneRelease(&device);
}

// ---------------------------------------------------------------------------
// Entries that reach a device (fake device)

// What the hooks and handlers of one channel saw, in order. Hooks and
// handlers run on dispatcher threads and may outlive a test's objects, so
// they record only while a TraceScope names the trace.
struct Trace {
	std::vector<std::string> steps;
	korvane_test::FakeDevice *device = nullptr;
	int initResult = 0;
	std::thread::id testThread;
	bool handlerOnTestThread = false;

	std::vector<std::string> get();
	int count(const std::string &step);
};

std::mutex traceMu;
Trace *trace = nullptr;

std::vector<std::string> Trace::get() {
	std::lock_guard<std::mutex> lock(traceMu);
	return steps;
}

int Trace::count(const std::string &step) {
	std::lock_guard<std::mutex> lock(traceMu);
	return static_cast<int>(std::count(steps.begin(), steps.end(), step));
}

class TraceScope {
  public:
	TraceScope(Trace &t, korvane_test::FakeDevice *device) {
		std::lock_guard<std::mutex> lock(traceMu);
		t.device = device;
		t.testThread = std::this_thread::get_id();
		trace = &t;
	}
	~TraceScope() {
		std::lock_guard<std::mutex> lock(traceMu);
		trace = nullptr;
	}
};

// Records a step with the numbers of reset and enable packets the device
// had received by then.
void record(const char *step, bool withPackets = true) {
	std::lock_guard<std::mutex> lock(traceMu);
	if (trace == nullptr)
		return;
	std::string text = step;
	if (withPackets && trace->device != nullptr)
		text += "(" + std::to_string(trace->device->packetCount(BP_OPENRESET)) + "," +
		        std::to_string(trace->device->packetCount(BP_ENABLE)) + ")";
	trace->steps.push_back(text);
}

KorvaneReturnCode traceInit(KorvaneChannel *) {
	record("init");
	std::lock_guard<std::mutex> lock(traceMu);
	return static_cast<KorvaneReturnCode>(trace != nullptr ? trace->initResult : 0);
}
KorvaneReturnCode traceDefaults(KorvaneChannel *) {
	record("defaults");
	return EKORVANE_OK;
}
void traceInitialEvents(KorvaneChannel *) { record("initial"); }
void traceAttach(KorvaneHandle, void *) {
	{
		std::lock_guard<std::mutex> lock(traceMu);
		if (trace != nullptr && std::this_thread::get_id() == trace->testThread)
			trace->handlerOnTestThread = true;
	}
	record("attach");
}
void traceDetach(KorvaneHandle ch, void *) {
	const uint32_t flags = KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG);
	record(flags == KORVANE_DETACHING_FLAG ? "detach" : "detach-with-wrong-flags", false);
}

class DispatchDeviceTest : public DispatchTest {
  protected:
	void SetUp() override {
		DispatchTest::SetUp();
		rowUid_ = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
		ASSERT_NE(rowUid_, 0u);
	}

	// A digital output for serial number 777, index 0, with traced hooks.
	KorvaneChannel *tracedChannel() {
		KorvaneChannel *ch = nullptr;
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
		ch->initAfterOpen = traceInit;
		ch->setDefaults = traceDefaults;
		ch->fireInitialEvents = traceInitialEvents;
		ch->Attach = traceAttach;
		ch->Detach = traceDetach;
		ch->openInfo->serialNumber = 777;
		ch->openInfo->channel = 0;
		return ch;
	}

	uint32_t rowUid_ = 0;
	Trace trace_;
};

// The attach entry resets the device channel, runs the class hooks, calls
// the attach handler on a dispatcher thread and then enables the channel;
// the status and initial-events entries follow in that order.
TEST_F(DispatchDeviceTest, AttachRunsResetHooksHandlerEnableThenInitialEvents) {
	korvane_test::FakeDevice dev(rowUid_, 777);
	TraceScope scope(trace_, &dev);
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = tracedChannel();
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return trace_.count("initial(1,1)") == 1; }));
	const std::vector<std::string> expected = {"init(1,0)", "defaults(1,0)", "attach(1,0)", "initial(1,1)"};
	EXPECT_EQ(trace_.get(), expected);
	{
		std::lock_guard<std::mutex> lock(traceMu);
		EXPECT_FALSE(trace_.handlerOnTestThread);
	}
	EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_ATTACHING_FLAG), KORVANE_ATTACHED_FLAG);

	KorvaneHandle h = &ch->header;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

// A failing step undoes the attach: the device's connection is closed again
// and the channel is left open to be matched anew. Only a failed enable
// tells the application, through the detach handler.
TEST_F(DispatchDeviceTest, FailedAttachIsUndone) {
	struct Case {
		const char *name;
		uint32_t failingPacket; // 0: none
		int initResult;
		bool attachHandlerRuns;
	};
	const Case cases[] = {
	    {"reset refused", BP_OPENRESET, 0, false},
	    {"class initialisation fails", 0, EKORVANE_UNEXPECTED, false},
	    {"enable refused", BP_ENABLE, 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Trace fresh;
		fresh.initResult = c.initResult;
		korvane_test::FakeDevice dev(rowUid_, 777);
		TraceScope scope(fresh, &dev);
		if (c.failingPacket != 0)
			dev.setResult(c.failingPacket, EKORVANE_IO);
		ASSERT_EQ(dev.attach(), 0);

		KorvaneChannel *ch = tracedChannel();
		ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
		// Each attempt ends with the device closed again; the channel is
		// matched anew at the next tick. Two attempts show that nothing of
		// the first one runs ahead of the second. The device goes first at
		// the end, so that no new attempt races the close.
		ASSERT_TRUE(eventually([&] { return dev.closes() >= 2; }));
		dev.detach();
		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);

		// An attempt that had opened the device as it went closes it on its
		// own thread once it sees the device gone.
		EXPECT_TRUE(eventually([&] { return dev.opens() == dev.closes(); })) << "every open of the device is closed";
		EXPECT_EQ(fresh.count("initial(1,1)") + fresh.count("initial(1,0)"), 0);
		const std::vector<std::string> steps = fresh.get();
		const int attaches = static_cast<int>(
		    std::count_if(steps.begin(), steps.end(), [](const std::string &s) { return s.rfind("attach", 0) == 0; }));
		if (c.attachHandlerRuns) {
			// Every attempt whose enable was refused raises the detach
			// handler. An attempt still running when the test tears down
			// may instead be taken back by the close, and a close raises
			// no detach: at most that last one goes without.
			EXPECT_GE(attaches, 1);
			const int detaches = fresh.count("detach");
			EXPECT_LE(detaches, attaches);
			EXPECT_GE(detaches, attaches - 1);
		} else {
			EXPECT_EQ(attaches, 0);
			EXPECT_EQ(fresh.count("detach"), 0);
		}
	}
}

// A request's result is the device's answer: returned to a synchronous
// caller, or delivered to the completion callback on a dispatcher thread.
TEST_F(DispatchDeviceTest, RequestResultComesFromTheDevice) {
	korvane_test::FakeDevice dev(rowUid_, 777);
	TraceScope scope(trace_, &dev);
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = tracedChannel();
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);

	struct Completion {
		std::mutex mu;
		std::condition_variable cv;
		int result = -1;
		std::thread::id thread;
	};
	auto onDone = [](KorvaneHandle, void *ctx, KorvaneReturnCode result) {
		auto *c = static_cast<Completion *>(ctx);
		std::lock_guard<std::mutex> lock(c->mu);
		c->result = result;
		c->thread = std::this_thread::get_id();
		c->cv.notify_all();
	};
	for (const int answer : {EKORVANE_OK, EKORVANE_INVALIDARG, EKORVANE_IO}) {
		SCOPED_TRACE(answer);
		dev.setResult(BP_SETSTATE, answer);
		EXPECT_EQ(dispatchUserRequest(ch, packet(BP_SETSTATE), nullptr, nullptr), answer);

		Completion done;
		ASSERT_EQ(dispatchUserRequest(ch, packet(BP_SETSTATE), onDone, &done), EKORVANE_OK);
		std::unique_lock<std::mutex> lock(done.mu);
		ASSERT_TRUE(done.cv.wait_for(lock, korvane_test::scaled(10s), [&] { return done.result != -1; }));
		EXPECT_EQ(done.result, answer);
		EXPECT_NE(done.thread, std::this_thread::get_id());
	}
	EXPECT_EQ(dev.packetCount(BP_SETSTATE), 6);

	KorvaneHandle h = &ch->header;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

// A synchronous request still queued when its channel is closed or its
// device detaches ends with 52; the one the device is handling completes.
TEST_F(DispatchDeviceTest, QueuedSynchronousRequestEndsWith52OnCloseOrDetach) {
	for (const bool detach : {false, true}) {
		SCOPED_TRACE(detach ? "detach" : "close");
		korvane_test::FakeDevice dev(rowUid_, 777);
		TraceScope scope(trace_, &dev);
		ASSERT_EQ(dev.attach(), 0);
		KorvaneChannel *ch = tracedChannel();
		ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);

		dev.closeGate();
		std::atomic<int> first{-1};
		std::atomic<int> second{-1};
		std::thread a([&] { first = dispatchUserRequest(ch, packet(BP_SETSTATE), nullptr, nullptr); });
		ASSERT_TRUE(dev.waitHeld(1, 10000));
		std::thread b([&] { second = dispatchUserRequest(ch, packet(BP_SETSTATE), nullptr, nullptr); });
		ASSERT_TRUE(eventually([&] { return dispatchQueueCount(ch, 1) == 1; }));

		if (detach) {
			dev.detach();
			b.join();
			EXPECT_EQ(second.load(), EKORVANE_NOTATTACHED);
			EXPECT_TRUE(eventually([&] { return trace_.count("detach") == 1; }));
			dev.openGate();
			a.join();
		} else {
			// The close waits for the held request to leave the device.
			std::thread closer([&] { EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK); });
			ASSERT_TRUE(eventually([&] { return KorvaneCKFlags(ch, KORVANE_OPEN_FLAG) == 0; }));
			dev.openGate();
			a.join();
			b.join();
			closer.join();
			EXPECT_EQ(second.load(), EKORVANE_NOTATTACHED);
		}
		EXPECT_EQ(first.load(), EKORVANE_OK);
		EXPECT_EQ(dev.packetCount(BP_SETSTATE), 1);

		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
	}
}

// A network client's request reaches the local channel it addresses by
// device id and channel index, and the device sees it.
TEST_F(DispatchDeviceTest, NetworkRequestReachesTheAddressedLocalChannel) {
	korvane_test::FakeDevice dev(rowUid_, 777);
	TraceScope scope(trace_, &dev);
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = tracedChannel();
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);
	KorvaneNetConn *conn = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&conn, "client", "127.0.0.1"), 0);

	BridgePacket *bp = packet(BP_SETSTATE);
	bridgePacketSetKorvId(bp, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dev.device())));
	bridgePacketSetChannelIndex(bp, ch->uniqueIndex);
	EXPECT_EQ(dispatchServerBridgePacket(nullptr, conn, bp, 1, 3), EKORVANE_OK);
	EXPECT_TRUE(dev.waitForPackets(BP_SETSTATE, 1, 10000));

	KorvaneRelease(&conn);
	KorvaneHandle h = &ch->header;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

// A manager opened again gets the replay of every attached channel, and
// none of the events queued for it before it was closed.
TEST_F(DispatchDeviceTest, ReopenedManagerGetsTheReplayOnly) {
	korvane_test::FakeDevice dev(rowUid_, 777);
	ASSERT_EQ(dev.attach(), 0);
	int channels = 0;
	for (const KorvaneUniqueChannelDef *ucd = dev.row()->channels; ucd->uid != KORVANE_DEF_END; ucd++)
		channels += static_cast<int>(ucd->count);

	struct Events {
		std::mutex mu;
		std::vector<std::pair<int, int>> seen; // serial number criterion, channel index criterion
		int stale = 0;
		KorvaneChannel *staleHandle = nullptr;
	} events;
	auto onAttach = [](KorvaneManagerHandle, void *ctx, KorvaneHandle handle) {
		auto *ev = static_cast<Events *>(ctx);
		KorvaneChannel *ch = KorvaneChannelCast(handle);
		std::lock_guard<std::mutex> lock(ev->mu);
		if (ch == ev->staleHandle)
			ev->stale++;
		else if (ch != nullptr)
			ev->seen.emplace_back(ch->openInfo->serialNumber, ch->openInfo->channel);
	};
	auto freeManager = [](KorvaneObject **object) {
		zul_free(*object, sizeof(KorvaneManager));
		*object = nullptr;
	};
	auto *manager = static_cast<KorvaneManager *>(zul_alloc(sizeof(KorvaneManager), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(manager, KORVTYPE_MANAGER, freeManager);
	manager->Attach = onAttach;
	manager->AttachCtx = &events;

	// Queued while the manager is closed: they wait on its queue.
	BareChannel stale(0);
	events.staleHandle = stale.get();
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(dispatchManagerAttachChannel(manager, stale.get()), 0);
	ASSERT_TRUE(eventually([&] {
		wakeDispatch();
		return KorvaneCKFlags(manager, KORVANE_DISPATCHOUT_FLAG) == 0;
	}));
	EXPECT_EQ(dispatchQueueCount(manager, 0), 3u);

	// Opened as the application opens it: the opening empties the queue and
	// queues the replay.
	ASSERT_EQ(KorvaneManager_open(manager), 0);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> lock(events.mu);
		return events.seen.size() == static_cast<size_t>(channels);
	}));
	std::this_thread::sleep_for(50ms);
	{
		std::lock_guard<std::mutex> lock(events.mu);
		EXPECT_EQ(events.stale, 0);
		EXPECT_EQ(events.seen.size(), static_cast<size_t>(channels));
		for (const auto &e : events.seen)
			EXPECT_EQ(e.first, 777);
	}

	ASSERT_EQ(KorvaneManager_close(manager), 0);
	clearKorvaneDispatch(manager);
	ASSERT_TRUE(eventually([&] {
		wakeDispatch();
		return KorvaneCKFlags(manager, KORVANE_DISPATCHOUT_FLAG) == 0;
	}));
	KorvaneRelease(&manager);
	dev.detach();
}

// A dispatcher that has emptied an event queue watches it a moment before
// it lets the object go when events come as a stream. Events queued two
// at a time, each pair as soon as the one before has run (taken while the
// dispatcher still watches) or after a pause (the object has been let go
// and is listed anew), all run once and in order, and the object is let go
// by itself once the events stop.
TEST_F(DispatchTest, EventsQueuedInPairsRunInOrderAndTheQueueIsLetGo) {
	struct Recorder {
		std::mutex mu;
		std::vector<int> order;
		size_t size() {
			std::lock_guard<std::mutex> lock(mu);
			return order.size();
		}
	} rec;
	auto callback = [](KorvaneHandle, void *ctx, KorvaneReturnCode result) {
		auto *r = static_cast<Recorder *>(ctx);
		std::lock_guard<std::mutex> lock(r->mu);
		r->order.push_back(result);
	};
	BareChannel ch(KORVANE_ATTACHED_FLAG);
	constexpr int kEntries = 200;
	for (int i = 0; i < kEntries; i += 2) {
		if (i % 20 == 18) {
			// Past the watching time: the queue has been let go.
			ASSERT_TRUE(eventually([&] { return KorvaneCKFlags(ch.get(), KORVANE_DISPATCHOUT_FLAG) == 0; }));
		}
		// Two at a time, so that the dispatcher takes them for a stream
		// and watches the emptied queue.
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), callback, &rec, i), 0);
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), callback, &rec, i + 1), 0);
		ASSERT_TRUE(eventually([&] { return rec.size() == static_cast<size_t>(i + 2); })) << i;
	}
	EXPECT_TRUE(eventually([&] { return KorvaneCKFlags(ch.get(), KORVANE_DISPATCHOUT_FLAG) == 0; }));
	EXPECT_TRUE(eventually([&] { return stat("dispatch.dispatchers_running") == 0; }));
	std::lock_guard<std::mutex> lock(rec.mu);
	ASSERT_EQ(rec.order.size(), static_cast<size_t>(kEntries));
	for (int i = 0; i < kEntries; i++)
		ASSERT_EQ(rec.order[i], i);
}

// A channel detached while a dispatcher watches its emptied event queue is
// let go: the events queued after it is attached again run.
TEST_F(DispatchTest, DetachWhileTheEventQueueIsWatchedLetsTheQueueGo) {
	std::atomic<int> calls{0};
	auto callback = [](KorvaneHandle, void *ctx, KorvaneReturnCode) {
		static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
	};
	BareChannel ch(KORVANE_ATTACHED_FLAG);
	for (int round = 0; round < 20; round++) {
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), callback, &calls, 0), 0);
		ASSERT_EQ(dispatchUserRequestCallback(ch.get(), callback, &calls, 0), 0);
		ASSERT_TRUE(eventually([&] { return calls.load() == 2 * (round + 1); }));
		KorvaneCLRFlags(ch.get(), KORVANE_ATTACHED_FLAG);
		ASSERT_TRUE(eventually([&] { return KorvaneCKFlags(ch.get(), KORVANE_DISPATCHOUT_FLAG) == 0; })) << round;
		KorvaneSetFlags(ch.get(), KORVANE_ATTACHED_FLAG);
	}
}

} // namespace
