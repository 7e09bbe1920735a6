// Randomised races around the completion of asynchronous requests: closes
// of the same channel on two threads, completions and attach or detach
// handlers that close channels, closes against detaches, reopens, the
// library's shut-down and a vanishing server. Whatever the timing, every
// call's callback runs exactly once, and none of them runs (or is still
// running) once a close of its channel that began after the call returned
// has returned: the application frees the contexts then. A close made on an
// application thread waits for every such callback, also one that itself
// closes channels (it counts as returned at its last statement, after its
// close). Only a close made inside a callback that would otherwise deadlock
// may return earlier (see couldNotWait).
//
// Every callback writes into its own record, in an arena of the iteration.
// Events are ordered by one counter: a call returning, a close beginning
// and returning, a callback returning; the checks of an iteration compare
// them. A close marks the records it covers dead when it returns, and a
// callback that finds its record dead says so at once. Once checked, the
// records are buried: a callback that comes then fails the case, and in
// AddressSanitizer builds the arena of an iteration that passed is freed,
// so that such a callback is a use after free.
//
// Environment: KORVANE_STRESS_SEED (the seed of every case; the clock's
// when unset), KORVANE_STRESS_ITERATIONS (iterations of every case; each
// has its own modest default), KORVANE_STRESS_SECONDS (a case starts no
// iteration after this many seconds, default 15). A watchdog prints every
// thread's stack and aborts when an iteration hangs.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"
#include "support/stress.h"
#include "support/watchdog.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_STRESS_ASAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSerial = 6150;
constexpr uint32_t kDigitalOutputUid = 3; // a digital output channel definition
// What the device answers for a request that ran, when a case scripts it:
// a code the library itself never gives.
constexpr int kScripted = EKORVANE_ROFS;
// Longest an iteration may take (scaled) before the watchdog aborts.
constexpr auto kIterationLimit = 20s;
// How long the callbacks of an iteration may take to arrive once its
// closes and detaches have returned (scaled).
constexpr auto kPendingLimit = 10s;
// How long the callbacks missing once every close of an iteration returned
// are waited for (scaled), for the report, before its records are freed.
constexpr auto kSettleLimit = 2s;

// ---------------------------------------------------------------------------
// Ordering, threads and timing

std::atomic<uint64_t> sequence{1};

// The next point in the one order of every recorded event.
uint64_t tick() { return sequence.fetch_add(1, std::memory_order_seq_cst); }

std::atomic<int> threadsSeen{0};

// A small number naming the calling thread.
int threadNumber() {
	thread_local const int number = ++threadsSeen;
	return number;
}

int draw(std::mt19937_64 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

bool chance(std::mt19937_64 &rng, int percent) { return draw(rng, 0, 99) < percent; }

void jitter(std::mt19937_64 &rng, int maxUs) { korvane_test::pauseFor(draw(rng, 0, maxUs)); }

// No dispatcher holds the channel's queues and both are empty.
bool channelQuiet(KorvaneChannel *ch) {
	return KorvaneCKFlags(ch, KORVANE_DISPATCHIN_FLAG | KORVANE_DISPATCHOUT_FLAG) == 0 &&
	       dispatchQueueCount(ch, 1) == 0 && dispatchQueueCount(ch, 0) == 0;
}

// ---------------------------------------------------------------------------
// Records of calls and closes

// A record's state: live until a close that covers it has returned (dead;
// a callback then reports itself and the checks below judge it), buried
// once its iteration was checked (a callback then is a fault in any case).
constexpr uint32_t kLive = 0x1ce11ce1u;
constexpr uint32_t kDead = 0xdeadbeefu;
constexpr uint32_t kBuried = 0xb0b0b0b0u;

struct Iteration;

// One asynchronous call. Set up before the call is made; its callback
// fills in the rest.
struct Record {
	std::atomic<uint32_t> state{kLive};
	Iteration *it = nullptr;
	int channel = -1;   // index in the iteration's channels
	int work = 0;       // microseconds its callback takes
	int closes = -1;    // the channel its callback closes, or -1
	bool byApp = false; // made on an application thread (not in a handler)
	int issuer = 0;
	std::atomic<uint64_t> issued{0}; // when the _async function returned
	std::atomic<int> calls{0};
	std::atomic<int> code{-1};
	std::atomic<int> thread{0};
	std::atomic<uint64_t> ended{0}; // when its (first) callback returned
};

struct CloseEvent {
	int channel;
	int thread;
	uint64_t start;
	uint64_t end;
	int result;
	bool inCallback; // made in a completion or a handler
	std::string who;
};

// Callbacks that came after their iteration was checked.
std::atomic<int> buriedCalls{0};
// Reports of callbacks that found their record dead, printed at most a few.
std::atomic<int> deadReports{0};

// How deep the calling thread is in callbacks and closes of these tests.
thread_local int nesting = 0;
// How deep it is in the attach and detach handlers of these tests.
thread_local int inHandler = 0;

// Marks the calling thread as in a handler for the life of a scope.
struct InHandler {
	InHandler() { inHandler++; }
	~InHandler() { inHandler--; }
	InHandler(const InHandler &) = delete;
	InHandler &operator=(const InHandler &) = delete;
};

void onComplete(KorvaneHandle, void *ctx, KorvaneReturnCode code);

// An iteration: its channels, the arena of its calls' records, and the
// closes made.
struct Iteration {
	explicit Iteration(size_t capacity) : records(new Record[capacity]), capacity(capacity) {}

	std::vector<KorvaneChannel *> channels; // set before any thread starts
	std::unique_ptr<Record[]> records;
	size_t capacity;
	std::atomic<size_t> used{0};
	std::atomic<int> overflow{0};
	std::vector<int> codes; // the results a callback may carry

	std::mutex mu;
	std::vector<CloseEvent> closes; // guarded by mu

	size_t count() const { return std::min(used.load(), capacity); }

	// Makes a setState_async call on the channel whose callback takes work
	// microseconds and then closes channel `closes` (-1: none).
	void issue(int channel, int work, int closes = -1, bool byApp = true) {
		const size_t i = used.fetch_add(1);
		if (i >= capacity) {
			overflow++;
			return;
		}
		Record &r = records[i];
		r.it = this;
		r.channel = channel;
		r.work = work;
		r.closes = closes;
		r.byApp = byApp;
		r.issuer = threadNumber();
		KorvaneDigitalOutput_setState_async(
		    channels[static_cast<size_t>(channel)], static_cast<int>(i & 1), onComplete, &r);
		r.issued.store(tick());
	}

	// Closes the channel, recording when and on which thread. Once a close
	// that is not nested in a callback or a close has returned, the records
	// it covers are dead: the calls on the channel made before it began
	// (for a close in a handler, those whose callbacks do not close
	// channels). A nested close may return before them; see couldNotWait.
	int close(int channel, const std::string &who) {
		const int me = threadNumber();
		const bool nested = nesting > 0;
		const bool inCallback = nested || inHandler > 0;
		nesting++;
		const uint64_t start = tick();
		const int res = Korvane_close(&channels[static_cast<size_t>(channel)]->header);
		const uint64_t end = tick();
		nesting--;
		{
			std::lock_guard<std::mutex> lock(mu);
			closes.push_back({channel, me, start, end, res, inCallback, who});
		}
		if (res == EKORVANE_OK && !nested) {
			for (size_t i = 0; i < count(); i++) {
				Record &r = records[i];
				// (Its fields are read once the call was made: another thread
				// may be setting up a record not made yet.)
				const uint64_t issued = r.issued.load();
				if (issued != 0 && issued < start && r.channel == channel && (!inCallback || r.closes < 0)) {
					uint32_t live = kLive;
					r.state.compare_exchange_strong(live, kDead);
				}
			}
		}
		return res;
	}

	bool allEnded() const {
		for (size_t i = 0; i < count(); i++)
			if (records[i].ended.load() == 0)
				return false;
		return true;
	}

	size_t pending() const {
		size_t n = 0;
		for (size_t i = 0; i < count(); i++)
			n += records[i].ended.load() == 0 ? 1 : 0;
		return n;
	}

	std::vector<CloseEvent> closeEvents() {
		std::lock_guard<std::mutex> lock(mu);
		return closes;
	}

	// Every broken promise among the iteration's calls, one per line (at
	// most a dozen shown), and how many there were.
	std::string faults(int *total);
};

void onComplete(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
	auto *r = static_cast<Record *>(ctx);
	const uint32_t state = r->state.load();
	if (state == kBuried)
		buriedCalls++;
	if (state != kLive && deadReports++ < 5)
		fprintf(stderr, "late callback: a call on channel %d, result %d, on thread %d after %s\n", r->channel,
		    static_cast<int>(code), threadNumber(), state == kBuried ? "its iteration ended" : "its close returned");
	nesting++;
	const int prior = r->calls.fetch_add(1);
	if (prior == 0) {
		r->code.store(static_cast<int>(code));
		r->thread.store(threadNumber());
	}
	if (state == kLive) {
		korvane_test::pauseFor(r->work);
		if (r->closes >= 0)
			(void)r->it->close(r->closes, "a completion");
	}
	if (prior == 0)
		r->ended.store(tick());
	nesting--;
}

// Whether close c returned before the callback of r legitimately: the
// callback ran later on a thread X inside an earlier close E of its channel
// (E called it), and while c ran, X was in a further close nested in E (a
// completion that E called closes a channel): X may have waited there,
// directly or through other threads, for the thread of c, so c could not
// wait for E to finish (c itself may be that nested close).
bool couldNotWait(const Record &r, const CloseEvent &c, const std::vector<CloseEvent> &events) {
	const uint64_t ended = r.ended.load();
	const int x = r.thread.load();
	for (const CloseEvent &e : events) {
		if (e.thread != x || e.channel != r.channel || ended <= e.start || ended >= e.end || e.start >= c.end)
			continue;
		for (const CloseEvent &n : events) {
			if (n.thread == x && e.start < n.start && n.end < e.end && n.start < c.end && c.start < n.end)
				return true;
		}
	}
	return false;
}

std::string Iteration::faults(int *total) {
	std::ostringstream out;
	std::ostringstream unshown;
	*total = 0;
	auto fault = [&]() -> std::ostream & {
		if (++*total > 12)
			return unshown;
		return out << "\n  ";
	};
	const std::vector<CloseEvent> events = closeEvents();
	if (overflow.load() != 0)
		fault() << overflow.load() << " calls found no record (the arena is too small)";
	for (size_t i = 0; i < count(); i++) {
		const Record &r = records[i];
		const int calls = r.calls.load();
		const uint64_t ended = r.ended.load();
		const int code = r.code.load();
		if (calls > 1)
			fault() << "call " << i << " on channel " << r.channel << ": its callback ran " << calls << " times";
		if (calls > 0 && std::find(codes.begin(), codes.end(), code) == codes.end())
			fault() << "call " << i << " on channel " << r.channel << ": result " << code;
		// A close on an application thread waits for every callback; one in
		// a callback or handler need not wait for a callback that closes a
		// channel itself, nor for one that could not be waited for.
		const CloseEvent *first = nullptr;
		int broken = 0;
		for (const CloseEvent &c : events) {
			if (c.channel != r.channel || c.result != EKORVANE_OK || r.issued.load() >= c.start)
				continue;
			if (ended != 0 && ended < c.end)
				continue;
			if (c.inCallback && (r.closes >= 0 || couldNotWait(r, c, events)))
				continue;
			if (broken++ == 0)
				first = &c;
		}
		if (first != nullptr) {
			std::ostream &o = fault();
			o << "call " << i << " on channel " << r.channel << " (made at " << r.issued.load() << ")";
			if (calls == 0)
				o << " was never called";
			else if (ended == 0)
				o << " had not returned";
			else
				o << " returned with " << code << " on thread " << r.thread.load() << " at " << ended;
			o << ", yet the close by " << first->who << " on thread " << first->thread << " (" << first->start << ".."
			  << first->end << ") had returned";
			if (broken > 1)
				o << " (and " << broken - 1 << " later closes)";
		} else if (calls == 0) {
			fault() << "call " << i << " on channel " << r.channel << ": its callback never ran";
		} else if (r.byApp && r.thread.load() == r.issuer && ended > r.issued.load() &&
		           std::none_of(
		               events.begin(), events.end(), [&](const CloseEvent &c) { return c.thread == r.issuer; })) {
			// Only a close on the issuing thread calls the channel's callbacks
			// there once the call returned.
			fault() << "call " << i << " on channel " << r.channel << ": called on the thread that made it (result "
			        << code << ") after the call returned";
		}
	}
	return out.str();
}

// ---------------------------------------------------------------------------
// The fixture

class DispatchStressTest : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		buriedSeen_ = buriedCalls.load();
	}
	void TearDown() override {
		dog_.arm(std::string(name()) + ": tear-down", korvane_test::scaled(kIterationLimit));
		Korvane_resetLibrary();
		EXPECT_EQ(buriedCalls.load(), buriedSeen_) << "callbacks came after their iteration ended";
		kept_.clear();
		dog_.disarm();
	}

	static const char *name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

	// Runs the iterations of the case: body(rng, iteration) with a generator
	// of the case's seed and the iteration, under the watchdog, until an
	// iteration fails, the count is reached or the time is up. Each starts
	// with a fresh library, whose new central thread matches channels at
	// once instead of at its next tick.
	void iterate(int defaultIterations, const std::function<void(std::mt19937_64 &, int)> &body) {
		const korvane_test::StressSettings &s = korvane_test::stressSettings();
		const int iterations = s.iterations > 0 ? s.iterations : defaultIterations;
		const unsigned long long seed = s.seed;
		printf("[ stress   ] %s: seed %llu, %d iterations, at most %.0f s\n", name(), seed, iterations, s.seconds);
		fflush(stdout);
		const auto start = Clock::now();
		const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(s.seconds * 1000));
		int done = 0;
		for (int i = 0; i < iterations && Clock::now() < end; i++) {
			iteration_ = i;
			std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(i)};
			std::mt19937_64 rng(seq);
			std::ostringstream what;
			what << name() << ", seed " << seed << ", iteration " << i;
			dog_.arm(what.str(), korvane_test::scaled(kIterationLimit));
			Korvane_resetLibrary();
			body(rng, i);
			dog_.disarm();
			done++;
			if (HasFailure()) {
				ADD_FAILURE() << name() << " failed in iteration " << i << " of seed " << seed
				              << " (again: KORVANE_STRESS_SEED=" << seed << " --gtest_filter=*" << name() << ")";
				break;
			}
		}
		const double took = std::chrono::duration<double>(Clock::now() - start).count();
		printf("[ stress   ] %s: %d iterations in %.2f s\n", name(), done, took);
		fflush(stdout);
	}

	// A new iteration's records, kept by the fixture until settle() frees
	// them (an iteration left by a failed assertion keeps them to the end).
	Iteration &newIteration(size_t capacity) {
		kept_.push_back(std::make_unique<Iteration>(capacity));
		return *kept_.back();
	}

	// Waits a moment (scaled) for callbacks still missing, then reports
	// every broken promise of the iteration. Its records are buried; in
	// AddressSanitizer builds they are freed when the iteration passed, so
	// that a later callback is a use after free.
	void settle(Iteration &it, std::chrono::milliseconds wait = kSettleLimit) {
		const bool arrived = korvane_test::eventually([&] { return it.allEnded(); }, wait);
		int total = 0;
		const std::string text = it.faults(&total);
		const int buried = buriedCalls.load() - buriedSeen_;
		buriedSeen_ = buriedCalls.load();
		const bool passed = total == 0 && buried == 0 && arrived;
		if (!passed) {
			ADD_FAILURE() << "seed " << korvane_test::stressSettings().seed << ", iteration " << iteration_ << ": "
			              << total << " broken promises" << (arrived ? "" : ", callbacks missing") << text
			              << (buried != 0 ? "\n  and callbacks of an earlier iteration came after it ended" : "");
		}
		for (size_t i = 0; i < it.count(); i++)
			it.records[i].state.store(kBuried);
#ifdef KORVANE_STRESS_ASAN
		if (passed) {
			for (auto &k : kept_)
				if (k.get() == &it)
					k.reset();
		}
#endif
	}

	// Closes the channel for the end of the iteration (recorded like any
	// close), waits until no dispatcher holds it and deletes it.
	static void finish(Iteration &it, int channel) {
		KorvaneChannel *&ch = it.channels[static_cast<size_t>(channel)];
		(void)it.close(channel, "the clean-up");
		(void)Korvane_setOnDetachHandler(&ch->header, nullptr, nullptr);
		(void)Korvane_setOnAttachHandler(&ch->header, nullptr, nullptr);
		EXPECT_TRUE(korvane_test::eventually([&] { return channelQuiet(ch); }));
		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
		ch = nullptr;
	}

	// A thread of a race: once every thread of the race has started (go),
	// it pauses for at most maxUs and plays its part, with a generator of
	// its own.
	static std::thread racer(std::latch &go, uint64_t seed, int maxUs, std::function<void(std::mt19937_64 &)> part) {
		return std::thread([&go, seed, maxUs, part = std::move(part)] {
			std::mt19937_64 local(seed);
			go.arrive_and_wait();
			jitter(local, maxUs);
			part(local);
		});
	}

	// A thread of a race that lets the device's held requests go after at
	// most maxUs, when it holds them.
	static std::thread gateOpener(
	    korvane_test::FakeDevice &dev, std::latch &go, bool holding, int maxUs, uint64_t seed) {
		return racer(go, seed, holding ? maxUs : 0, [&dev, holding](std::mt19937_64 &) {
			if (holding)
				dev.openGate();
		});
	}

	// A device with at least `outputs` digital outputs, not attached yet.
	static std::unique_ptr<korvane_test::FakeDevice> makeDevice(int serial, int outputs) {
		const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT, outputs);
		EXPECT_NE(row, 0u);
		if (row == 0)
			return nullptr;
		return std::make_unique<korvane_test::FakeDevice>(row, serial);
	}

	// A digital output handle of the device, not open yet.
	static KorvaneChannel *makeOutput(int serial, int index) {
		KorvaneChannel *ch = nullptr;
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
		if (ch != nullptr) {
			ch->openInfo->serialNumber = serial;
			ch->openInfo->channel = index;
		}
		return ch;
	}

	static bool waitAttached(KorvaneChannel *ch) {
		const bool attached = korvane_test::eventually([ch] {
			return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_ATTACHING_FLAG) == KORVANE_ATTACHED_FLAG;
		});
		EXPECT_TRUE(attached) << "an output did not attach";
		return attached;
	}

	// Opens outputs 0..n-1 of the device into the iteration, then attaches
	// the device (the fresh library's central thread matches them at once)
	// and waits until each is attached.
	static bool openOutputs(Iteration &it, korvane_test::FakeDevice &dev, int serial, int n) {
		for (int i = 0; i < n; i++) {
			KorvaneChannel *ch = makeOutput(serial, i);
			if (ch == nullptr)
				return false;
			it.channels.push_back(ch);
			EXPECT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
		}
		EXPECT_EQ(dev.attach(), 0);
		return std::all_of(it.channels.begin(), it.channels.end(), waitAttached);
	}

	// What a device answers for requests that ran this iteration, and the
	// codes a callback may then carry.
	static void scriptResult(std::mt19937_64 &rng, korvane_test::FakeDevice &dev, Iteration &it) {
		const int result = chance(rng, 50) ? kScripted : EKORVANE_OK;
		dev.setResult(BP_SETSTATE, result);
		it.codes = {result, EKORVANE_NOSPC, EKORVANE_AGAIN, EKORVANE_NOTATTACHED, EKORVANE_CLOSED};
	}

	// The serial number of an iteration's device.
	static int serialOf(int iteration) { return kSerial + iteration % 1000; }

	korvane_test::Watchdog dog_;
	std::vector<std::unique_ptr<Iteration>> kept_;
	int buriedSeen_ = 0;
	int iteration_ = 0;
};

// Counts a handler's runs, so that an iteration ends only once none runs.
struct HandlerRuns {
	std::atomic<int> entered{0};
	std::atomic<int> exited{0};
	bool idle() const { return entered.load() == exited.load(); }
};

// ---------------------------------------------------------------------------
// The cases

// Two threads close the same output while its requests wait at the device
// and in the queue; each close returns only once every callback returned.
TEST_F(DispatchStressTest, TwoClosesOfOneChannelBothWaitForEveryCallback) {
	iterate(60, [&](std::mt19937_64 &rng, int iteration) {
		const int serial = serialOf(iteration);
		auto dev = makeDevice(serial, 1);
		ASSERT_TRUE(dev);
		Iteration &it = newIteration(64);
		ASSERT_TRUE(openOutputs(it, *dev, serial, 1));
		scriptResult(rng, *dev, it);
		// Held until both closes returned, or let go at some point of the race.
		const bool hold = chance(rng, 67);
		const int calls = draw(rng, 10, 30);
		dev->closeGate(BP_SETSTATE);
		for (int i = 0; i < calls; i++) {
			it.issue(0, draw(rng, 0, 200));
			if (i == 0) {
				ASSERT_TRUE(dev->waitHeld(1, 5000));
			}
		}
		std::latch go(3);
		std::vector<std::thread> threads;
		for (const char *who : {"closer A", "closer B"})
			threads.push_back(
			    racer(go, rng(), 300, [&it, who](std::mt19937_64 &) { EXPECT_EQ(it.close(0, who), EKORVANE_OK); }));
		threads.push_back(gateOpener(*dev, go, !hold, 1000, rng()));
		for (std::thread &t : threads)
			t.join();
		dev->openGate();
		finish(it, 0);
		settle(it);
	});
}

// Completions close their own channel or the next one of a ring of two or
// three while application threads close the same channels.
TEST_F(DispatchStressTest, CompletionsClosingChannelsOfARingRaceTheApplicationsCloses) {
	iterate(60, [&](std::mt19937_64 &rng, int iteration) {
		const int serial = serialOf(iteration);
		auto dev = makeDevice(serial, 3);
		ASSERT_TRUE(dev);
		Iteration &it = newIteration(128);
		const int ring = draw(rng, 2, 3);
		ASSERT_TRUE(openOutputs(it, *dev, serial, ring));
		scriptResult(rng, *dev, it);
		const bool gate = chance(rng, 50);
		if (gate)
			dev->closeGate(BP_SETSTATE);
		const int calls = draw(rng, 10, 15) * ring;
		std::latch go(4);
		std::vector<std::thread> threads;
		threads.push_back(racer(go, rng(), 0, [&it, ring, calls](std::mt19937_64 &local) {
			for (int i = 0; i < calls; i++) {
				const int channel = i % ring;
				int closes = -1;
				if (chance(local, 25))
					closes = chance(local, 50) ? channel : (channel + 1) % ring;
				it.issue(channel, draw(local, 0, 100), closes);
				jitter(local, 20);
			}
		}));
		// One thread closes every channel, another a few of them.
		for (int closer = 0; closer < 2; closer++) {
			threads.push_back(racer(go, rng(), 2000, [&it, ring, closer](std::mt19937_64 &local) {
				std::vector<int> order;
				for (int c = 0; c < ring; c++)
					if (closer == 0 || chance(local, 50))
						order.push_back(c);
				std::shuffle(order.begin(), order.end(), local);
				for (int c : order) {
					(void)it.close(c, closer == 0 ? "application A" : "application B");
					jitter(local, 300);
				}
			}));
		}
		threads.push_back(gateOpener(*dev, go, gate, 2000, rng()));
		for (std::thread &t : threads)
			t.join();
		dev->openGate();
		for (int c = 0; c < ring; c++)
			finish(it, c);
		settle(it);
	});
}

// A close of output 0 races the detach of its device while calls alternate
// between outputs 0 and 1. Either the device holds the requests until both
// returned, or output 0's detach handler closes output 0, output 1 or both.
// Every callback arrives without a further close, none after the close
// that covers it.
TEST_F(DispatchStressTest, CloseRacingADetachCompletesEveryCallback) {
	iterate(60, [&](std::mt19937_64 &rng, int iteration) {
		const int serial = serialOf(iteration);
		auto dev = makeDevice(serial, 2);
		ASSERT_TRUE(dev);
		Iteration &it = newIteration(256);
		ASSERT_TRUE(openOutputs(it, *dev, serial, 2));
		scriptResult(rng, *dev, it);
		const bool hold = chance(rng, 50);
		struct Closing {
			Iteration *it;
			int mask; // 1: output 0, 2: output 1
			HandlerRuns runs;
		} closing{&it, draw(rng, 1, 3), {}};
		if (hold) {
			dev->closeGate(BP_SETSTATE);
		} else {
			ASSERT_EQ(Korvane_setOnDetachHandler(
			              &it.channels[0]->header,
			              [](KorvaneHandle, void *ctx) {
				              auto *c = static_cast<Closing *>(ctx);
				              const InHandler handler;
				              c->runs.entered++;
				              if ((c->mask & 1) != 0)
					              (void)c->it->close(0, "the detach handler");
				              if ((c->mask & 2) != 0)
					              (void)c->it->close(1, "the detach handler");
				              c->runs.exited++;
			              },
			              &closing),
			    EKORVANE_OK);
		}
		std::thread issuer([&it, seed = rng()] {
			std::mt19937_64 local(seed);
			for (int i = 0; i < 200; i++) {
				it.issue(i & 1, draw(local, 0, 50));
				jitter(local, 30);
			}
		});
		korvane_test::pauseFor(draw(rng, 0, 2000));
		std::latch go(2);
		std::thread closer = racer(
		    go, rng(), 1500, [&it](std::mt19937_64 &) { EXPECT_EQ(it.close(0, "the application"), EKORVANE_OK); });
		std::thread detacher = racer(go, rng(), 1500, [&dev](std::mt19937_64 &) { dev->detach(); });
		closer.join();
		detacher.join();
		if (hold)
			dev->openGate();
		issuer.join();
		if (!korvane_test::eventually([&] { return it.allEnded(); }, kPendingLimit)) {
			ADD_FAILURE() << it.pending() << " callbacks still pending " << korvane_test::scaled(kPendingLimit).count()
			              << " ms after the close and the detach returned ("
			              << (hold ? "held at the device" : "the detach handler closes") << ")";
		}
		EXPECT_TRUE(korvane_test::eventually([&] { return closing.runs.idle(); }));
		finish(it, 0);
		finish(it, 1);
		settle(it, 0ms);
	});
}

// Threads make calls on one output while another closes and reopens it,
// waiting for the attach or not.
TEST_F(DispatchStressTest, CallsFromManyThreadsAcrossClosesAndReopens) {
	iterate(12, [&](std::mt19937_64 &rng, int iteration) {
		constexpr int kIssuers = 3;
		constexpr int kPerIssuer = 150;
		const int serial = serialOf(iteration);
		auto dev = makeDevice(serial, 1);
		ASSERT_TRUE(dev);
		Iteration &it = newIteration(kIssuers * kPerIssuer);
		ASSERT_TRUE(openOutputs(it, *dev, serial, 1));
		scriptResult(rng, *dev, it);
		const bool gate = chance(rng, 50);
		if (gate)
			dev->closeGate(BP_SETSTATE);
		std::atomic<bool> stop{false};
		std::latch go(kIssuers + 2);
		std::vector<std::thread> threads;
		for (int t = 0; t < kIssuers; t++) {
			threads.push_back(racer(go, rng(), 0, [&it, &stop](std::mt19937_64 &local) {
				for (int i = 0; i < kPerIssuer && !stop.load(); i++) {
					it.issue(0, draw(local, 0, 50));
					jitter(local, 50);
				}
			}));
		}
		threads.push_back(racer(go, rng(), 0, [&it, &stop](std::mt19937_64 &local) {
			const int cycles = draw(local, 2, 4);
			KorvaneHandle h = &it.channels[0]->header;
			for (int c = 0; c < cycles; c++) {
				jitter(local, 2000);
				EXPECT_EQ(it.close(0, "the application"), EKORVANE_OK);
				jitter(local, 1000);
				if (chance(local, 50)) {
					EXPECT_EQ(Korvane_open(h), EKORVANE_OK);
				} else {
					EXPECT_EQ(Korvane_openWaitForAttachment(h, static_cast<uint32_t>(korvane_test::waitMs(5000))),
					    EKORVANE_OK);
				}
			}
			jitter(local, 1000);
			stop = true;
		}));
		threads.push_back(gateOpener(*dev, go, gate, 3000, rng()));
		for (std::thread &t : threads)
			t.join();
		dev->openGate();
		finish(it, 0);
		settle(it);
	});
}

// Output 0's attach handler makes calls and closes its own channel;
// output 1's detach handler closes outputs 0 and 2; calls go to outputs 0
// and 2 while the device detaches and the application closes output 2.
TEST_F(DispatchStressTest, AttachAndDetachHandlersThatCloseChannels) {
	iterate(40, [&](std::mt19937_64 &rng, int iteration) {
		const int serial = serialOf(iteration);
		auto dev = makeDevice(serial, 3);
		ASSERT_TRUE(dev);
		Iteration &it = newIteration(256);
		scriptResult(rng, *dev, it);
		for (int i = 0; i < 3; i++) {
			it.channels.push_back(makeOutput(serial, i));
			ASSERT_NE(it.channels.back(), nullptr);
		}
		struct Handlers {
			Iteration *it;
			int attachCalls;
			bool attachCloses;
			int detachMask; // 1: output 0, 2: output 2
			HandlerRuns attach;
			HandlerRuns detach;
		} handlers{&it, draw(rng, 0, 5), chance(rng, 75), draw(rng, 1, 3), {}, {}};
		ASSERT_EQ(Korvane_setOnAttachHandler(
		              &it.channels[0]->header,
		              [](KorvaneHandle, void *ctx) {
			              auto *h = static_cast<Handlers *>(ctx);
			              const InHandler handler;
			              h->attach.entered++;
			              for (int i = 0; i < h->attachCalls; i++)
				              h->it->issue(0, 20, -1, false);
			              if (h->attachCloses)
				              (void)h->it->close(0, "the attach handler");
			              h->attach.exited++;
		              },
		              &handlers),
		    EKORVANE_OK);
		ASSERT_EQ(Korvane_setOnDetachHandler(
		              &it.channels[1]->header,
		              [](KorvaneHandle, void *ctx) {
			              auto *h = static_cast<Handlers *>(ctx);
			              const InHandler handler;
			              h->detach.entered++;
			              if ((h->detachMask & 1) != 0)
				              (void)h->it->close(0, "the detach handler");
			              if ((h->detachMask & 2) != 0)
				              (void)h->it->close(2, "the detach handler");
			              h->detach.exited++;
		              },
		              &handlers),
		    EKORVANE_OK);
		for (KorvaneChannel *ch : it.channels)
			ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
		ASSERT_EQ(dev->attach(), 0);
		ASSERT_TRUE(waitAttached(it.channels[1]));
		ASSERT_TRUE(waitAttached(it.channels[2]));
		std::latch go(3);
		std::thread issuer = racer(go, rng(), 0, [&it](std::mt19937_64 &local) {
			for (int i = 0; i < 150; i++) {
				it.issue(i % 2 == 0 ? 0 : 2, draw(local, 0, 50));
				jitter(local, 30);
			}
		});
		std::thread closer = racer(
		    go, rng(), 2500, [&it](std::mt19937_64 &) { EXPECT_EQ(it.close(2, "the application"), EKORVANE_OK); });
		std::thread detacher = racer(go, rng(), 2500, [&dev](std::mt19937_64 &) { dev->detach(); });
		issuer.join();
		closer.join();
		detacher.join();
		EXPECT_TRUE(korvane_test::eventually([&] {
			return handlers.attach.idle() && handlers.detach.idle() &&
			       std::all_of(it.channels.begin(), it.channels.end(), channelQuiet);
		}));
		for (int c = 0; c < 3; c++)
			finish(it, c);
		settle(it);
	});
}

// A close races the library's shut-down while calls made on two outputs
// are pending; the library is started again for the next iteration. (The
// calls are all made before the race: a call made while the library shuts
// down is not what this case is about.)
TEST_F(DispatchStressTest, CloseRacingTheShutDown) {
	iterate(30, [&](std::mt19937_64 &rng, int iteration) {
		const int serial = serialOf(iteration);
		auto dev = makeDevice(serial, 2);
		ASSERT_TRUE(dev);
		Iteration &it = newIteration(128);
		ASSERT_TRUE(openOutputs(it, *dev, serial, 2));
		scriptResult(rng, *dev, it);
		const bool gate = chance(rng, 50);
		if (gate)
			dev->closeGate(BP_SETSTATE);
		const int calls = draw(rng, 10, 100);
		for (int i = 0; i < calls; i++)
			it.issue(i & 1, draw(rng, 0, 100));
		std::latch go(3);
		std::vector<std::thread> threads;
		threads.push_back(racer(go, rng(), 1000, [&it](std::mt19937_64 &) {
			const int res = it.close(0, "the application");
			EXPECT_TRUE(res == EKORVANE_OK || res == EKORVANE_CLOSED) << res;
		}));
		threads.push_back(
		    racer(go, rng(), 1000, [](std::mt19937_64 &) { EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK); }));
		// The shut-down waits for the request the device holds.
		threads.push_back(gateOpener(*dev, go, gate, 2000, rng()));
		for (std::thread &t : threads)
			t.join();
		EXPECT_TRUE(korvane_test::eventually([&] { return it.allEnded(); }, kPendingLimit))
		    << it.pending() << " callbacks still pending " << korvane_test::scaled(kPendingLimit).count()
		    << " ms after the shut-down";
		Korvane22Initialize();
		for (KorvaneChannel *&ch : it.channels) {
			KorvaneHandle h = &ch->header;
			EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
			ch = nullptr;
		}
		settle(it, 0ms);
		dev.reset();
	});
}

// A network channel's requests are pending (some held by the served
// device) when its server goes away, the device detached or the server
// removed from the client, while the application closes the channel.
TEST_F(DispatchStressTest, NetworkChannelWhoseServerGoesAway) {
	iterate(8, [&](std::mt19937_64 &rng, int iteration) {
		korvane_test::ServedPair pair(kDigitalOutputUid, serialOf(iteration));
		ASSERT_TRUE(pair.start());
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(pair.open(&ch), EKORVANE_OK);
		Iteration &it = newIteration(128);
		it.channels.push_back(ch);
		scriptResult(rng, pair.device(), it);
		// A request sent as the connection breaks fails with the send's
		// error, one whose answer the connection's end cuts off with 28, and
		// one that reaches the server after its channel closed with the
		// server's refusal.
		it.codes.insert(it.codes.end(), {EKORVANE_PIPE, EKORVANE_UNEXPECTED, EKORVANE_ACCESS});
		const bool gate = chance(rng, 50);
		const bool detach = chance(rng, 50);
		if (gate)
			pair.device().closeGate(BP_SETSTATE);
		std::thread issuer([&it, seed = rng()] {
			std::mt19937_64 local(seed);
			for (int i = 0; i < 100; i++) {
				it.issue(0, draw(local, 0, 50));
				jitter(local, 50);
			}
		});
		korvane_test::pauseFor(draw(rng, 0, 2000));
		std::latch go(2);
		std::thread closer = racer(
		    go, rng(), 1500, [&it](std::mt19937_64 &) { EXPECT_EQ(it.close(0, "the application"), EKORVANE_OK); });
		std::thread goer = racer(go, rng(), 1500, [&pair, detach](std::mt19937_64 &) {
			if (detach) {
				pair.device().detach();
			} else {
				EXPECT_EQ(KorvaneNet_removeServer(korvane_test::ServedPair::kNear), EKORVANE_OK);
				EXPECT_EQ(KorvaneNet_removeServer(korvane_test::ServedPair::kFar), EKORVANE_OK);
			}
		});
		closer.join();
		goer.join();
		pair.device().openGate();
		issuer.join();
		(void)it.close(0, "the clean-up");
		settle(it);
		pair.close(&ch);
	});
}

} // namespace
