// Asynchronous requests complete exactly once: when their channel closes
// (on the closing thread, before the close returns, a request in flight
// included), when their device detaches (on a dispatcher), when they are
// made after the close, and when a completion itself closes channels.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/latch.h"
#include "support/fake_device.h"
#include "support/served_pair.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSerial = 4321;
constexpr uint32_t kDigitalOutputUid = 3; // a digital output channel definition

// One asynchronous call's context: how often its callback ran, with what,
// and on which thread.
struct Call {
	std::atomic<int> calls{0};
	std::atomic<int> code{-1};
	std::thread::id thread;
	std::mutex mu;

	static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
		auto *call = static_cast<Call *>(ctx);
		{
			std::lock_guard<std::mutex> lock(call->mu);
			call->thread = std::this_thread::get_id();
		}
		call->code = static_cast<int>(code);
		call->calls++;
	}
	std::thread::id ranOn() {
		std::lock_guard<std::mutex> lock(mu);
		return thread;
	}
};

int totalCalls(const std::vector<Call> &calls) {
	int total = 0;
	for (const Call &c : calls)
		total += c.calls.load();
	return total;
}

void expectEachOnce(std::vector<Call> &calls, int code) {
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].calls.load(), 1) << "call " << i;
		EXPECT_EQ(calls[i].code.load(), code) << "call " << i;
	}
}

// Whether no dispatcher holds the channel's request queue any more: a
// request in flight has been finished, its late result handled.
bool requestsIdle(KorvaneChannel *ch) { return KorvaneCKFlags(ch, KORVANE_DISPATCHIN_FLAG) == 0; }

using korvane_test::Latch;

// Asynchronous calls whose callbacks count once they have returned; the
// first callback to run holds at the latch until the test lets it go.
class HeldCalls {
  public:
	explicit HeldCalls(size_t count) : items_(count) {
		for (Item &item : items_)
			item.owner = this;
	}
	size_t size() const { return items_.size(); }
	void *context(size_t i) { return &items_[i]; }
	Call &call(size_t i) { return items_[i].call; }
	int returned() const { return returned_.load(); }
	Latch latch;

	static void callback(KorvaneHandle handle, void *ctx, KorvaneReturnCode code) {
		auto *item = static_cast<Item *>(ctx);
		Call::callback(handle, &item->call, code);
		if (!item->owner->held_.exchange(true))
			item->owner->latch.enterAndWait();
		item->owner->returned_++;
	}

  private:
	struct Item {
		HeldCalls *owner = nullptr;
		Call call;
	};
	std::vector<Item> items_;
	std::atomic<bool> held_{false};
	std::atomic<int> returned_{0};
};

// Holds one queue clear of a channel at one of its two points (before it
// takes the entries: 0, once it has taken them: 1), on the thread that is
// marked for it, until the test lets it go.
class ClearHold {
  public:
	ClearHold(KorvaneChannel *channel, int taken) : channel_(channel), taken_(taken) {
		current_ = this;
		dispatchSetClearHold(&ClearHold::hook);
	}
	~ClearHold() {
		latch.release();
		dispatchSetClearHold(nullptr);
		current_ = nullptr;
	}
	ClearHold(const ClearHold &) = delete;
	ClearHold &operator=(const ClearHold &) = delete;

	// Marks the calling thread as the one whose clear is held.
	static void markThisThread() { marked_ = true; }
	Latch latch;

  private:
	static void hook(void *object, int taken) {
		ClearHold *self = current_;
		if (self == nullptr || !marked_ || object != &self->channel_->header || taken != self->taken_ ||
		    self->used_.exchange(true))
			return;
		self->latch.enterAndWait();
	}
	KorvaneChannel *channel_;
	int taken_;
	std::atomic<bool> used_{false};
	static inline std::atomic<ClearHold *> current_{nullptr};
	static inline thread_local bool marked_ = false;
};

class AsyncCompletionTest : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT, 2);
		ASSERT_NE(row, 0u);
		dev_ = std::make_unique<korvane_test::FakeDevice>(row, kSerial);
		ASSERT_EQ(dev_->attach(), 0);
	}
	void TearDown() override {
		dev_.reset();
		Korvane_resetLibrary();
	}

	// A digital output of the device, open and attached, or null.
	KorvaneChannel *output(int index) { return korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, kSerial, index); }

	// Sends the requests; the first is held by the device, the others wait
	// in the request queue behind it (or are refused when it is full).
	void sendHeld(korvane_test::FakeDevice &dev, KorvaneChannel *ch, std::vector<Call> &calls) {
		dev.closeGate(BP_SETSTATE);
		for (size_t i = 0; i < calls.size(); i++) {
			KorvaneDigitalOutput_setState_async(ch, static_cast<int>(i & 1), Call::callback, &calls[i]);
			if (i == 0) {
				ASSERT_TRUE(dev.waitHeld(1, 5000));
			}
		}
	}

	std::unique_ptr<korvane_test::FakeDevice> dev_;
};

// Closing completes every pending request at once on the closing thread,
// the one the device still holds included; its late answer is dropped.
TEST_F(AsyncCompletionTest, CloseCompletesQueuedAndInFlightRequestsBeforeItReturns) {
	korvane_test::FakeDevice &dev = *dev_;
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	std::vector<Call> calls(8);
	sendHeld(dev, ch, calls);
	EXPECT_EQ(totalCalls(calls), 0);

	ASSERT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	expectEachOnce(calls, EKORVANE_CLOSED);
	for (Call &c : calls)
		EXPECT_EQ(c.ranOn(), std::this_thread::get_id());

	// The device answers the request it held; nothing is called again.
	dev.openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	expectEachOnce(calls, EKORVANE_CLOSED);

	// A request made after the close is refused at once, once.
	Call late;
	KorvaneDigitalOutput_setState_async(ch, 1, Call::callback, &late);
	EXPECT_EQ(late.calls.load(), 1);
	EXPECT_NE(late.code.load(), 0);
	EXPECT_EQ(late.ranOn(), std::this_thread::get_id());
	korvane_test::closeChannel(&ch);
	EXPECT_EQ(late.calls.load(), 1);
}

// On a network channel the request in flight waits for the server's
// answer; the close completes it and the queued ones at once.
TEST_F(AsyncCompletionTest, CloseCompletesARequestWaitingForTheServer) {
	korvane_test::ServedPair pair(kDigitalOutputUid, kSerial + 1);
	ASSERT_TRUE(pair.start());
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(pair.open(&ch), EKORVANE_OK);
	std::vector<Call> calls(8);
	sendHeld(pair.device(), ch, calls);
	EXPECT_EQ(totalCalls(calls), 0);

	ASSERT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	expectEachOnce(calls, EKORVANE_CLOSED);
	pair.device().openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	expectEachOnce(calls, EKORVANE_CLOSED);
	pair.close(&ch);
}

// A detach completes the queued requests on a dispatcher with 52, and the
// one in flight once the device gives it back.
TEST_F(AsyncCompletionTest, DetachCompletesEveryRequestOnADispatcher) {
	korvane_test::FakeDevice &dev = *dev_;
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	std::vector<Call> calls(8);
	sendHeld(dev, ch, calls);
	EXPECT_EQ(totalCalls(calls), 0);

	dev.detach();
	ASSERT_TRUE(korvane_test::eventually([&] { return totalCalls(calls) == 7; }));
	EXPECT_EQ(calls[0].calls.load(), 0) << "the request in flight is still with the device";
	dev.openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return totalCalls(calls) == 8 && requestsIdle(ch); }));
	expectEachOnce(calls, EKORVANE_NOTATTACHED);
	for (Call &c : calls)
		EXPECT_NE(c.ranOn(), std::this_thread::get_id());

	// Closing the detached channel calls nothing again.
	korvane_test::closeChannel(&ch);
	expectEachOnce(calls, EKORVANE_NOTATTACHED);
}

// A full request queue refuses further requests at once with 16; the
// accepted ones complete at the close.
TEST_F(AsyncCompletionTest, RequestsAQueueLimitRefusesCompleteAtOnce) {
	korvane_test::FakeDevice &dev = *dev_;
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	// One in flight, the queue's limit waiting behind it, three refused.
	const size_t accepted = 1 + DISPATCH_INQUEUE_HARD_LIMIT + 1;
	std::vector<Call> calls(accepted + 3);
	sendHeld(dev, ch, calls);
	EXPECT_EQ(totalCalls(calls), 3);
	for (size_t i = accepted; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].code.load(), EKORVANE_NOSPC) << i;
		EXPECT_EQ(calls[i].ranOn(), std::this_thread::get_id()) << i;
	}
	ASSERT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].calls.load(), 1) << i;
		EXPECT_EQ(calls[i].code.load(), i < accepted ? EKORVANE_CLOSED : EKORVANE_NOSPC) << i;
	}
	dev.openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	EXPECT_EQ(totalCalls(calls), static_cast<int>(calls.size()));
	korvane_test::closeChannel(&ch);
}

// The library's shut-down completes every pending request with 56: the
// queued ones as it detaches the device, the one in flight once the
// device gives it back.
TEST_F(AsyncCompletionTest, ShutDownCompletesEveryRequest) {
	korvane_test::FakeDevice &dev = *dev_;
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	std::vector<Call> calls(8);
	sendHeld(dev, ch, calls);
	EXPECT_EQ(totalCalls(calls), 0);

	std::thread finalizer([] { EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK); });
	EXPECT_TRUE(korvane_test::eventually([&] { return totalCalls(calls) == 7; }));
	dev.openGate();
	finalizer.join();
	expectEachOnce(calls, EKORVANE_CLOSED);

	Korvane22Initialize();
	KorvaneHandle h = &ch->header;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
	expectEachOnce(calls, EKORVANE_CLOSED);
}

// Completions already queued when the channel closes are called with
// their results; the ones that ran keep theirs.
TEST_F(AsyncCompletionTest, CloseDeliversTheResultsOfRequestsThatRan) {
	dev_->setResult(BP_SETSTATE, EKORVANE_UNEXPECTED);
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	std::vector<Call> calls(20);
	for (size_t i = 0; i < calls.size(); i++)
		KorvaneDigitalOutput_setState_async(ch, 1, Call::callback, &calls[i]);
	ASSERT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].calls.load(), 1) << i;
		const int code = calls[i].code.load();
		EXPECT_TRUE(code == EKORVANE_UNEXPECTED || code == EKORVANE_CLOSED) << i << ": " << code;
	}
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	EXPECT_EQ(totalCalls(calls), 20);
	korvane_test::closeChannel(&ch);
}

// A completion that closes its own channel does not wait for itself; the
// requests behind it complete once, on its thread or before.
TEST_F(AsyncCompletionTest, CompletionMayCloseItsOwnChannel) {
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);

	struct Closer {
		std::atomic<int> calls{0};
		std::atomic<bool> closed{false};
		static void callback(KorvaneHandle handle, void *ctx, KorvaneReturnCode) {
			auto *self = static_cast<Closer *>(ctx);
			self->calls++;
			self->closed = Korvane_close(handle) == EKORVANE_OK;
		}
	} closer;
	std::vector<Call> calls(10);
	KorvaneDigitalOutput_setState_async(ch, 1, Closer::callback, &closer);
	for (size_t i = 0; i < calls.size(); i++)
		KorvaneDigitalOutput_setState_async(ch, 0, Call::callback, &calls[i]);

	ASSERT_TRUE(korvane_test::eventually([&] { return closer.closed.load() && totalCalls(calls) == 10; }));
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	EXPECT_EQ(closer.calls.load(), 1);
	for (size_t i = 0; i < calls.size(); i++)
		EXPECT_EQ(calls[i].calls.load(), 1) << i;
	korvane_test::closeChannel(&ch);
}

// A close on one thread returns only after a completion of its channel
// that runs on a dispatcher has returned.
TEST_F(AsyncCompletionTest, CloseWaitsForACompletionRunningOnADispatcher) {
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);

	struct Held {
		std::mutex mu;
		std::condition_variable cv;
		bool entered = false;
		bool released = false;
		std::atomic<bool> closeReturned{false};
		std::atomic<bool> closeReturnedWhileRunning{false};
		static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode) {
			auto *self = static_cast<Held *>(ctx);
			std::unique_lock<std::mutex> lock(self->mu);
			self->entered = true;
			self->cv.notify_all();
			self->cv.wait_for(lock, korvane_test::scaled(30s), [self] { return self->released; });
			self->closeReturnedWhileRunning = self->closeReturned.load();
		}
	} held;
	KorvaneDigitalOutput_setState_async(ch, 1, Held::callback, &held);
	{
		std::unique_lock<std::mutex> lock(held.mu);
		ASSERT_TRUE(held.cv.wait_for(lock, korvane_test::scaled(10s), [&] { return held.entered; }));
	}
	std::thread closer([&] {
		EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
		held.closeReturned = true;
	});
	const bool waiting = korvane_test::eventually([] { return dispatchCloseWaiters() == 1; });
	{
		std::lock_guard<std::mutex> lock(held.mu);
		held.released = true;
		held.cv.notify_all();
	}
	closer.join();
	EXPECT_TRUE(waiting);
	EXPECT_FALSE(held.closeReturnedWhileRunning.load());
	korvane_test::closeChannel(&ch);
}

// Two completions that each close the other's channel at the same time
// both return: neither close waits for a callback that waits for it.
TEST_F(AsyncCompletionTest, CompletionsClosingEachOthersChannelsDoNotDeadlock) {
	KorvaneChannel *a = output(0);
	KorvaneChannel *b = output(1);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);

	struct Meeting {
		std::mutex mu;
		std::condition_variable cv;
		int arrived = 0;
		std::atomic<int> closed{0};
	} meeting;
	struct Crosser {
		Meeting *meeting;
		KorvaneChannel *other;
		static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode) {
			auto *self = static_cast<Crosser *>(ctx);
			Meeting &m = *self->meeting;
			{
				std::unique_lock<std::mutex> lock(m.mu);
				m.arrived++;
				m.cv.notify_all();
				m.cv.wait_for(lock, korvane_test::scaled(10s), [&] { return m.arrived == 2; });
			}
			if (Korvane_close(&self->other->header) == EKORVANE_OK)
				m.closed++;
		}
	};
	Crosser fromA{&meeting, b};
	Crosser fromB{&meeting, a};
	KorvaneDigitalOutput_setState_async(a, 1, Crosser::callback, &fromA);
	KorvaneDigitalOutput_setState_async(b, 1, Crosser::callback, &fromB);
	EXPECT_TRUE(korvane_test::eventually([&] { return meeting.closed.load() == 2; }, 20s));
	korvane_test::closeChannel(&a);
	korvane_test::closeChannel(&b);
}

// A second close of a channel returns only once the close in progress has
// called the channel's completions and they have returned: here the first
// close runs on the application's thread, or in a completion of the channel
// on a dispatcher, and one of the callbacks it calls is held while the
// second close is made.
TEST_F(AsyncCompletionTest, ASecondCloseWaitsForTheCloseInProgress) {
	for (const bool fromCompletion : {false, true}) {
		SCOPED_TRACE(fromCompletion ? "first close in a completion" : "first close on another thread");
		korvane_test::FakeDevice &dev = *dev_;
		KorvaneChannel *ch = output(0);
		ASSERT_NE(ch, nullptr);
		HeldCalls calls(8);

		// A completion that closes its own channel once the test has queued
		// the others behind it.
		Latch closerGo;
		std::atomic<bool> closerDone{false};
		struct Closer {
			Latch *go;
			std::atomic<bool> *done;
			static void callback(KorvaneHandle handle, void *ctx, KorvaneReturnCode) {
				auto *self = static_cast<Closer *>(ctx);
				self->go->enterAndWait();
				EXPECT_EQ(Korvane_close(handle), EKORVANE_OK);
				*self->done = true;
			}
		} closer{&closerGo, &closerDone};
		if (fromCompletion) {
			KorvaneDigitalOutput_setState_async(ch, 1, Closer::callback, &closer);
			ASSERT_TRUE(closerGo.waitEntered());
		}
		dev.closeGate(BP_SETSTATE);
		for (size_t i = 0; i < calls.size(); i++) {
			KorvaneDigitalOutput_setState_async(ch, static_cast<int>(i & 1), HeldCalls::callback, calls.context(i));
			if (i == 0) {
				ASSERT_TRUE(dev.waitHeld(1, 5000));
			}
		}

		std::thread first;
		if (fromCompletion)
			closerGo.release();
		else
			first = std::thread([&] { EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK); });
		ASSERT_TRUE(calls.latch.waitEntered());

		std::atomic<int> returnedAtSecond{-1};
		std::thread second([&] {
			EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
			returnedAtSecond = calls.returned();
		});
		const bool waiting = korvane_test::eventually([] { return dispatchCloseWaiters() == 1; });
		calls.latch.release();
		second.join();
		if (first.joinable())
			first.join();
		EXPECT_TRUE(waiting);
		EXPECT_EQ(returnedAtSecond.load(), 8);
		for (size_t i = 0; i < calls.size(); i++) {
			EXPECT_EQ(calls.call(i).calls.load(), 1) << i;
			EXPECT_EQ(calls.call(i).code.load(), EKORVANE_CLOSED) << i;
		}
		dev.openGate();
		ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch) && (!fromCompletion || closerDone); }));
		korvane_test::closeChannel(&ch);
	}
}

// A completion on a dispatcher that closes its channel while the first
// close waits for that very completion returns at once (the two would
// otherwise wait for each other); the first close returns after it.
TEST_F(AsyncCompletionTest, ACompletionClosingItsChannelDoesNotWaitForTheCloseThatWaitsForIt) {
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	struct Nested {
		Latch go;
		std::atomic<bool> closeReturned{false};
		std::atomic<bool> callbackReturned{false};
		static void callback(KorvaneHandle handle, void *ctx, KorvaneReturnCode) {
			auto *self = static_cast<Nested *>(ctx);
			self->go.enterAndWait();
			EXPECT_EQ(Korvane_close(handle), EKORVANE_OK);
			self->closeReturned = true;
			self->callbackReturned = true;
		}
	} nested;
	KorvaneDigitalOutput_setState_async(ch, 1, Nested::callback, &nested);
	ASSERT_TRUE(nested.go.waitEntered());

	std::atomic<bool> callbackDoneAtClose{false};
	std::thread closer([&] {
		EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
		callbackDoneAtClose = nested.callbackReturned.load();
	});
	const bool waiting = korvane_test::eventually([] { return dispatchCloseWaiters() == 1; });
	nested.go.release();
	EXPECT_TRUE(korvane_test::eventually([&] { return nested.closeReturned.load(); }));
	closer.join();
	EXPECT_TRUE(waiting);
	EXPECT_TRUE(callbackDoneAtClose.load());
	korvane_test::closeChannel(&ch);
}

// A detach of the device that has taken the channel's queued requests
// when the channel is closed: the close waits for the detach to keep them,
// then calls them, so every callback has returned when the close returns.
// The detach either comes first (the channel detaching, its completions
// queued for a dispatcher) or after the close took the attachment (the
// channel no longer attached, its completions kept on it); the fake
// device holds the close's reset until the detach has taken the requests.
TEST_F(AsyncCompletionTest, ACloseWaitsForADetachThatHoldsItsRequests) {
	for (const bool detachFirst : {true, false}) {
		SCOPED_TRACE(detachFirst ? "detach first" : "close first");
		if (!detachFirst) {
			dev_ = std::make_unique<korvane_test::FakeDevice>(dev_->row()->uid, kSerial);
			ASSERT_EQ(dev_->attach(), 0);
		}
		korvane_test::FakeDevice &dev = *dev_;
		KorvaneChannel *ch = output(0);
		ASSERT_NE(ch, nullptr);
		std::vector<Call> calls(8);
		sendHeld(dev, ch, calls);

		ClearHold hold(ch, 1);
		std::atomic<int> calledAtClose{-1};
		auto close = [&] {
			EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
			calledAtClose = totalCalls(calls);
		};
		std::thread closer;
		if (!detachFirst) {
			dev.closeGate(BP_CLOSERESET);
			closer = std::thread(close);
			ASSERT_TRUE(dev.waitHeld(1, 5000, BP_CLOSERESET));
		}
		std::thread detacher([&] {
			ClearHold::markThisThread();
			dev.detach();
		});
		ASSERT_TRUE(hold.latch.waitEntered());
		if (detachFirst)
			closer = std::thread(close);
		else
			dev.openGate(BP_CLOSERESET);

		const bool waiting = korvane_test::eventually([] { return dispatchCloseWaiters() == 1; });
		hold.latch.release();
		closer.join();
		detacher.join();
		EXPECT_TRUE(waiting);
		EXPECT_EQ(calledAtClose.load(), 8);
		for (size_t i = 0; i < calls.size(); i++) {
			EXPECT_EQ(calls[i].calls.load(), 1) << i;
			const int code = calls[i].code.load();
			EXPECT_TRUE(code == EKORVANE_CLOSED || code == EKORVANE_NOTATTACHED) << i << ": " << code;
		}
		EXPECT_EQ(calls[0].code.load(), EKORVANE_CLOSED) << "the request in flight";
		dev.openGate();
		ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
		EXPECT_EQ(totalCalls(calls), 8);
		korvane_test::closeChannel(&ch);
	}
}

// A completion that closes its own channel while the application closes it
// too: the completion's close finds the application's in progress and
// waits for it first; the application's close calls a request's completion
// on its own thread meanwhile, and then waits for the running completion.
// The close made inside the completion gives way, and the application's
// close returns only once that completion has returned.
TEST_F(AsyncCompletionTest, TheApplicationsCloseOutlastsACompletionWhoseCloseBeganToWaitFirst) {
	korvane_test::FakeDevice &dev = *dev_;
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	std::atomic<bool> appReturned{false};
	struct Closer {
		Latch go;
		std::atomic<bool> *appReturned = nullptr;
		std::atomic<int> closeResult{-1};
		std::atomic<bool> returned{false};
		static void callback(KorvaneHandle handle, void *ctx, KorvaneReturnCode) {
			auto *self = static_cast<Closer *>(ctx);
			self->go.enterAndWait();
			self->closeResult = Korvane_close(handle);
			// Still running on the caller's context for a while.
			(void)korvane_test::eventually([self] { return self->appReturned->load(); }, 300ms);
			self->returned = true;
		}
	} closer;
	closer.appReturned = &appReturned;
	KorvaneDigitalOutput_setState_async(ch, 1, Closer::callback, &closer);
	ASSERT_TRUE(closer.go.waitEntered());

	// The request the device holds; the application's close completes it on
	// its own thread, and it returns once the completion's close waits.
	struct InFlight {
		Closer *closer = nullptr;
		std::atomic<int> code{-1};
		std::atomic<bool> sawWaiting{false};
		static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
			auto *self = static_cast<InFlight *>(ctx);
			self->code = static_cast<int>(code);
			self->closer->go.release();
			self->sawWaiting = korvane_test::eventually([] { return dispatchCloseWaiters() == 1; });
		}
	} inFlight;
	inFlight.closer = &closer;
	dev.closeGate(BP_SETSTATE);
	KorvaneDigitalOutput_setState_async(ch, 0, InFlight::callback, &inFlight);
	ASSERT_TRUE(dev.waitHeld(1, 5000));

	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	const bool closerReturned = closer.returned.load();
	appReturned = true;
	EXPECT_EQ(inFlight.code.load(), EKORVANE_CLOSED);
	EXPECT_TRUE(inFlight.sawWaiting.load());
	EXPECT_TRUE(closerReturned) << "the close returned while a completion of its channel still ran";
	ASSERT_TRUE(korvane_test::eventually([&] { return closer.returned.load(); }));
	EXPECT_EQ(closer.closeResult.load(), EKORVANE_OK);
	dev.openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	korvane_test::closeChannel(&ch);
}

// A completion runs, five more of its channel wait behind it, and a detach's
// queue clear takes those five and is held; the application's close waits
// for the running completion and for the clear. The completion then closes
// its channel: its close waits for neither the application's close nor a
// callback, yet it returns only once the five the clear gave back have been
// called. The clear is done before that close, or let go while it waits.
TEST_F(AsyncCompletionTest, ACloseInACompletionCallsTheCompletionsAClearGaveBack) {
	for (const bool clearDoneFirst : {true, false}) {
		SCOPED_TRACE(clearDoneFirst ? "clear done before the completion's close" : "clear let go during it");
		if (!clearDoneFirst) {
			dev_ = std::make_unique<korvane_test::FakeDevice>(dev_->row()->uid, kSerial);
			ASSERT_EQ(dev_->attach(), 0);
		}
		korvane_test::FakeDevice &dev = *dev_;
		KorvaneChannel *ch = output(0);
		ASSERT_NE(ch, nullptr);
		std::vector<Call> calls(5);
		struct Closer {
			Latch go;
			std::vector<Call> *calls = nullptr;
			std::atomic<int> calledAtClose{-1};
			std::atomic<bool> done{false};
			static void callback(KorvaneHandle handle, void *ctx, KorvaneReturnCode) {
				auto *self = static_cast<Closer *>(ctx);
				self->go.enterAndWait();
				EXPECT_EQ(Korvane_close(handle), EKORVANE_OK);
				self->calledAtClose = totalCalls(*self->calls);
				self->done = true;
			}
		} closer;
		closer.calls = &calls;
		KorvaneDigitalOutput_setState_async(ch, 1, Closer::callback, &closer);
		ASSERT_TRUE(closer.go.waitEntered());
		for (size_t i = 0; i < calls.size(); i++)
			KorvaneDigitalOutput_setState_async(ch, static_cast<int>(i & 1), Call::callback, &calls[i]);
		ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch) && dispatchQueueCount(ch, 0) == 5; }));

		ClearHold hold(ch, 1);
		std::thread detacher([&] {
			ClearHold::markThisThread();
			dev.detach();
		});
		ASSERT_TRUE(hold.latch.waitEntered());
		std::atomic<int> calledAtAppClose{-1};
		std::thread app([&] {
			EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
			calledAtAppClose = totalCalls(calls);
		});
		ASSERT_TRUE(korvane_test::eventually([] { return dispatchCloseWaiters() == 1; }));
		if (clearDoneFirst) {
			hold.latch.release();
			ASSERT_TRUE(korvane_test::eventually([&] { return dispatchQueueCount(ch, 0) >= 5; }));
			EXPECT_EQ(dispatchCloseWaiters(), 1u);
		}
		closer.go.release();
		if (!clearDoneFirst) {
			EXPECT_TRUE(korvane_test::eventually([] { return dispatchCloseWaiters() == 2; }));
			hold.latch.release();
		}
		app.join();
		detacher.join();
		ASSERT_TRUE(korvane_test::eventually([&] { return closer.done.load(); }));
		EXPECT_EQ(closer.calledAtClose.load(), 5);
		EXPECT_EQ(calledAtAppClose.load(), 5);
		for (size_t i = 0; i < calls.size(); i++)
			EXPECT_EQ(calls[i].calls.load(), 1) << i;
		ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
		korvane_test::closeChannel(&ch);
	}
}

// Completions of two channels close each other's channel while the
// application closes both on two threads, held: one calls a request's
// completion on its own thread, the other is held by the device at its
// reset. Meanwhile the completion of the first channel closes the other
// one and waits for that channel's close and completion, and the
// completion of the other channel closes the first and waits for the first
// channel's close. Then the first channel's
// close waits for its completion, which waits through the other completion
// for that close: a ring. The closes inside the completions give way, in
// either order of the channels; each application close returns only once
// the completion of its channel has returned.
TEST_F(AsyncCompletionTest, TheApplicationsClosesOutlastARingOfCompletionsClosingEachOthersChannels) {
	for (const int first : {0, 1}) {
		SCOPED_TRACE(first == 0 ? "output 0's completion waits first" : "output 1's completion waits first");
		// The channels are on two devices, so that a close the one device
		// holds leaves the other's close alone.
		korvane_test::FakeDevice other(dev_->row()->uid, kSerial + 1);
		ASSERT_EQ(other.attach(), 0);
		korvane_test::FakeDevice *devs[2] = {dev_.get(), &other};
		KorvaneChannel *ch[2] = {output(0), korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, kSerial + 1, 0)};
		ASSERT_NE(ch[0], nullptr);
		ASSERT_NE(ch[1], nullptr);
		std::atomic<bool> appReturned[2] = {false, false};
		struct Crosser {
			Latch go;
			KorvaneChannel *other = nullptr;
			std::atomic<bool> *appReturned = nullptr; // the close of its own channel
			std::atomic<int> closeResult{-1};
			std::atomic<bool> returned{false};
			static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode) {
				auto *self = static_cast<Crosser *>(ctx);
				self->go.enterAndWait();
				self->closeResult = Korvane_close(&self->other->header);
				(void)korvane_test::eventually([self] { return self->appReturned->load(); }, 300ms);
				self->returned = true;
			}
		} crossers[2];
		for (int c = 0; c < 2; c++) {
			crossers[c].other = ch[1 - c];
			crossers[c].appReturned = &appReturned[c];
			KorvaneDigitalOutput_setState_async(ch[c], 1, Crosser::callback, &crossers[c]);
			ASSERT_TRUE(crossers[c].go.waitEntered());
		}
		// The first channel's close calls the completion of a request the
		// device holds on its own thread, where it waits to be let go; the
		// device holds the other channel's close at its reset.
		struct InFlight {
			Latch go;
			std::atomic<int> code{-1};
			static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
				auto *self = static_cast<InFlight *>(ctx);
				self->code = static_cast<int>(code);
				self->go.enterAndWait();
			}
		} inFlight;
		const int second = 1 - first;
		devs[first]->closeGate(BP_SETSTATE);
		KorvaneDigitalOutput_setState_async(ch[first], 0, InFlight::callback, &inFlight);
		ASSERT_TRUE(devs[first]->waitHeld(1, 5000));

		std::atomic<bool> closeReturned[2] = {false, false};
		bool returnedAtClose[2] = {false, false};
		std::thread app[2];
		auto close = [&](int c) {
			app[c] = std::thread([&, c] {
				EXPECT_EQ(Korvane_close(&ch[c]->header), EKORVANE_OK);
				returnedAtClose[c] = crossers[c].returned.load();
				appReturned[c] = true;
				closeReturned[c] = true;
			});
		};
		devs[second]->closeGate(BP_CLOSERESET);
		close(second);
		ASSERT_TRUE(devs[second]->waitHeld(1, 5000, BP_CLOSERESET));
		close(first);
		ASSERT_TRUE(inFlight.go.waitEntered());
		crossers[first].go.release();
		EXPECT_TRUE(korvane_test::eventually([] { return dispatchCloseWaiters() == 1; }));
		crossers[second].go.release();
		EXPECT_TRUE(korvane_test::eventually([] { return dispatchCloseWaiters() == 2; }));
		// The first channel's close now waits for its completion, which
		// closes the ring: the close of the completion that began to wait
		// last gives way.
		inFlight.go.release();
		EXPECT_TRUE(korvane_test::eventually(
		    [&] { return crossers[second].closeResult.load() != -1 || closeReturned[first].load(); }));
		devs[second]->openGate(BP_CLOSERESET);
		app[0].join();
		app[1].join();
		EXPECT_EQ(inFlight.code.load(), EKORVANE_CLOSED);
		for (int c = 0; c < 2; c++) {
			EXPECT_TRUE(returnedAtClose[c]) << "the close of output " << c << " returned while its completion ran";
			EXPECT_TRUE(korvane_test::eventually([&] { return crossers[c].returned.load(); })) << c;
			EXPECT_EQ(crossers[c].closeResult.load(), EKORVANE_OK) << c;
		}
		devs[first]->openGate();
		ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch[0]) && requestsIdle(ch[1]); }));
		korvane_test::closeChannel(&ch[0]);
		korvane_test::closeChannel(&ch[1]);
	}
}

// A close that waits for a callback of its channel while the channel is
// opened again returns once that callback has returned, though a callback
// that began after the new open still runs. (The callbacks here are error
// handlers called outside the channel's queues, which a close waits for as
// for completions.)
TEST_F(AsyncCompletionTest, ACloseDoesNotWaitForTheCallbacksOfANewerOpen) {
	KorvaneChannel *a = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&a, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
	struct Handlers {
		Latch held[2];
		std::atomic<int> calls{0};
		std::atomic<int> returned{0};
		static void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
			auto *self = static_cast<Handlers *>(ctx);
			const int i = self->calls++;
			if (i < 2)
				self->held[i].enterAndWait();
			self->returned++;
		}
	} handlers;
	a->Error = Handlers::onError;
	a->ErrorCtx = &handlers;
	auto callHandler = [a] { dispatchChannelErrorOutsideQueue(a, EEKORVANE_NETWORK, "held"); };

	KorvaneSetFlags(a, KORVANE_OPEN_FLAG);
	std::thread older(callHandler);
	ASSERT_TRUE(handlers.held[0].waitEntered());
	std::atomic<bool> closed{false};
	std::atomic<int> returnedAtClose{-1};
	std::thread closer([&] {
		DispatchRun run;
		EXPECT_EQ(dispatchBeginClose(a, &run), 1);
		dispatchFinishClose(a, &run);
		returnedAtClose = handlers.returned.load();
		closed = true;
	});
	ASSERT_TRUE(korvane_test::eventually([] { return dispatchCloseWaiters() == 1; }));
	// Opened again; a callback of the new open begins and is held.
	KorvaneSetFlags(a, KORVANE_OPEN_FLAG);
	std::thread newer(callHandler);
	ASSERT_TRUE(handlers.held[1].waitEntered());
	handlers.held[0].release();
	EXPECT_TRUE(korvane_test::eventually([&] { return closed.load(); }))
	    << "the close waits for a callback of the newer open";
	EXPECT_EQ(returnedAtClose.load(), 1);
	handlers.held[1].release();
	older.join();
	newer.join();
	closer.join();
	EXPECT_EQ(handlers.returned.load(), 2);
	KorvaneCLRFlags(a, KORVANE_OPEN_FLAG);
	KorvaneRelease(&a);
}

// The look for a wait cycle stays short when the closes that wait form
// cycles among themselves that do not reach the close looking: two closes
// with a listing on one channel wait for the other, two with a listing on
// the other wait for the first, and a fifth party listed on both keeps all
// four waiting. A close that waits for the first channel then looks at each
// of them once; walking round their cycles instead would take longer than
// any test runs.
TEST_F(AsyncCompletionTest, TheLookForAWaitCycleVisitsEachThreadOnce) {
	KorvaneChannel *a = nullptr;
	KorvaneChannel *b = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&a, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
	ASSERT_EQ(createTypedKorvaneChannelHandle(&b, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);

	// Each party lists a close on its channels (made open again for the
	// next party), then waits on its target, or, for the fifth, at the
	// latch.
	std::mutex listing;
	auto list = [&](KorvaneChannel *ch, DispatchRun *run) {
		std::lock_guard<std::mutex> lock(listing);
		KorvaneSetFlags(ch, KORVANE_OPEN_FLAG);
		EXPECT_EQ(dispatchBeginClose(ch, run), 1);
		KorvaneSetFlags(ch, KORVANE_OPEN_FLAG);
	};
	std::atomic<int> listed{0};
	Latch keeper;
	std::vector<std::thread> parties;
	parties.emplace_back([&] {
		DispatchRun onA, onB;
		list(a, &onA);
		list(b, &onB);
		listed++;
		keeper.enterAndWait();
		dispatchFinishClose(b, &onB);
		dispatchFinishClose(a, &onA);
	});
	ASSERT_TRUE(keeper.waitEntered());
	for (int i = 0; i < 4; i++) {
		KorvaneChannel *mine = i < 2 ? a : b;
		KorvaneChannel *target = i < 2 ? b : a;
		parties.emplace_back([&, mine, target] {
			DispatchRun run;
			list(mine, &run);
			listed++;
			dispatchAwaitClose(target);
			dispatchFinishClose(mine, &run);
		});
	}
	ASSERT_TRUE(korvane_test::eventually([&] { return listed.load() == 5 && dispatchCloseWaiters() == 4; }));
	std::atomic<bool> returned{false};
	std::thread looker([&] {
		dispatchAwaitClose(a);
		returned = true;
	});
	EXPECT_TRUE(korvane_test::eventually([] { return dispatchCloseWaiters() == 5; }));
	EXPECT_FALSE(returned.load());
	keeper.release();
	looker.join();
	for (std::thread &t : parties)
		t.join();
	EXPECT_TRUE(returned.load());
	KorvaneCLRFlags(a, KORVANE_OPEN_FLAG);
	KorvaneCLRFlags(b, KORVANE_OPEN_FLAG);
	KorvaneRelease(&a);
	KorvaneRelease(&b);
}

// A shut-down that begins while a close calls the channel's completions
// waits for that close before it stops the dispatchers and frees the
// registries the close still uses.
TEST_F(AsyncCompletionTest, AShutDownWaitsForACloseInProgress) {
	korvane_test::FakeDevice &dev = *dev_;
	KorvaneChannel *ch = output(0);
	ASSERT_NE(ch, nullptr);
	HeldCalls calls(4);
	dev.closeGate(BP_SETSTATE);
	for (size_t i = 0; i < calls.size(); i++) {
		KorvaneDigitalOutput_setState_async(ch, 1, HeldCalls::callback, calls.context(i));
		if (i == 0) {
			ASSERT_TRUE(dev.waitHeld(1, 5000));
		}
	}
	std::atomic<int> order{0};
	std::atomic<int> closeReturned{0};
	std::atomic<int> finalizeReturned{0};
	std::thread closer([&] {
		EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
		closeReturned = ++order;
	});
	ASSERT_TRUE(calls.latch.waitEntered());
	// The device lets the request it held go, so that no dispatcher is
	// busy: nothing but the close may hold the shut-down up.
	dev.openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(ch); }));
	std::thread finalizer([&] {
		EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
		finalizeReturned = ++order;
	});
	ASSERT_TRUE(korvane_test::eventually([] { return KorvaneIsInitialized() == 0; }));
	// The shut-down must not end while the close is held.
	EXPECT_FALSE(korvane_test::eventually([&] { return finalizeReturned.load() != 0; }, 200ms));
	calls.latch.release();
	closer.join();
	finalizer.join();
	EXPECT_EQ(calls.returned(), 4);
	EXPECT_EQ(closeReturned.load(), 1);
	EXPECT_EQ(finalizeReturned.load(), 2);

	Korvane22Initialize();
	KorvaneHandle h = &ch->header;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

} // namespace
