// Randomised races of the library's lifecycle: opens and closes of one
// channel from several threads (with and without a device it attaches to),
// reopens, and Korvane_finalize against setters, asynchronous calls, opens
// that wait and closes on other threads. Whatever the timing, nothing
// hangs or crashes, the channel registry lists a channel at most once (and
// exactly when it is open), every call answers a code its state allows,
// and every asynchronous call's callback has run exactly once by the time
// Korvane_finalize returns.
//
// Environment: KORVANE_STRESS_SEED (the seed of every case; the clock's
// when unset), KORVANE_STRESS_ITERATIONS (iterations of every case; each
// has its own modest default), KORVANE_STRESS_SECONDS (a case starts no
// iteration after this many seconds, default 15). A watchdog prints every
// thread's stack and aborts when an iteration hangs.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/library.h"
#include "lifecycle_fixture.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/stress.h"
#include "support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSerial = 6580;
constexpr int kAbsentSerial = 6581; // no device has it
// Longest an iteration may take (scaled) before the watchdog aborts.
constexpr auto kIterationLimit = 30s;

// Threads that start together.
class Race {
  public:
	explicit Race(int parties) : parties_(parties) {}
	template <typename Fn>
	void add(Fn fn) {
		threads_.emplace_back([this, fn] {
			ready_++;
			while (ready_.load() < parties_) {
			}
			fn();
		});
	}
	void join() {
		for (std::thread &t : threads_)
			t.join();
		threads_.clear();
	}

  private:
	int parties_;
	std::atomic<int> ready_{0};
	std::vector<std::thread> threads_;
};

using korvane_test::deleteChannel;
using korvane_test::isOpen;
using korvane_test::newOutput;
using korvane_test::registryLinks;

// One asynchronous call's record.
struct AsyncCall {
	std::atomic<int> calls{0};
	std::atomic<int> code{-1};
	static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
		auto *c = static_cast<AsyncCall *>(ctx);
		c->code = static_cast<int>(code);
		c->calls++;
	}
};

class LifecycleStressTest : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override {
		dog_.arm(std::string(name()) + ": tear-down", korvane_test::scaled(kIterationLimit));
		if (!KorvaneIsInitialized())
			Korvane22Initialize();
		Korvane_resetLibrary();
		dog_.disarm();
	}

	static const char *name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

	// Runs the iterations of a case with the seed of the run; each gets a
	// generator of its own, seeded from the run's seed and its number.
	template <typename Fn>
	void iterate(int defaultIterations, Fn fn) {
		const korvane_test::StressSettings &s = korvane_test::stressSettings();
		const int iterations = s.iterations > 0 ? s.iterations : defaultIterations;
		const auto end = Clock::now() + std::chrono::duration<double>(s.seconds);
		int done = 0;
		for (int i = 0; i < iterations && Clock::now() < end; i++) {
			std::seed_seq seq{
			    static_cast<uint32_t>(s.seed), static_cast<uint32_t>(s.seed >> 32), static_cast<uint32_t>(i)};
			std::mt19937 rng(seq);
			std::ostringstream what;
			what << name() << " seed " << s.seed << " iteration " << i;
			SCOPED_TRACE(what.str());
			dog_.arm(what.str(), korvane_test::scaled(kIterationLimit));
			fn(rng, i);
			dog_.disarm();
			done++;
			if (::testing::Test::HasFailure())
				break;
		}
		printf("%s: seed %llu, %d iterations\n", name(), static_cast<unsigned long long>(s.seed), done);
	}

	korvane_test::Watchdog dog_;
};

int uniform(std::mt19937 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// ---------------------------------------------------------------------------
// Opens and closes of one channel

// Three threads open (at once or waiting a few milliseconds) and close one
// channel, each after its own short pause; the channel ends open and
// registered once, or closed and not registered, and the other channels
// stay listed. With a device, the channel then attaches when opened again;
// without, it is reopened and left open for the next iteration's race.
void openCloseRound(std::mt19937 &rng, KorvaneChannel *c, const std::vector<KorvaneChannel *> &others,
    KorvaneChannel *fourth, bool withDevice) {
	constexpr int kThreads = 3;
	Race race(kThreads);
	std::atomic<int> bad{0};
	for (int t = 0; t < kThreads; t++) {
		const int op = uniform(rng, 0, 2);
		const int pause = uniform(rng, 0, 40);
		const uint32_t limit = static_cast<uint32_t>(uniform(rng, 1, 4));
		race.add([&, op, pause, limit] {
			korvane_test::pauseFor(pause);
			int res = EKORVANE_OK;
			if (op == 0) {
				res = Korvane_open(&c->header);
			} else if (op == 1) {
				res = Korvane_openWaitForAttachment(&c->header, limit);
				if (res == EKORVANE_TIMEOUT || res == EKORVANE_CLOSED)
					res = EKORVANE_OK;
			} else {
				res = Korvane_close(&c->header);
			}
			if (res != EKORVANE_OK)
				bad++;
		});
	}
	race.join();
	EXPECT_EQ(bad.load(), 0);

	const std::pair<int, int> links = registryLinks(c);
	const int expected = isOpen(c) ? 1 : 0;
	EXPECT_EQ(links.first, expected) << "open " << isOpen(c);
	EXPECT_EQ(links.second, static_cast<int>(others.size()) + expected);
	EXPECT_EQ(KorvaneChannelCount(), others.size() + static_cast<size_t>(expected));

	// Opened again (waiting for the device when there is one), and a
	// fourth channel opened and closed: the list stays sound.
	if (withDevice) {
		const int res =
		    Korvane_openWaitForAttachment(&c->header, static_cast<uint32_t>(korvane_test::scaled(5s).count()));
		EXPECT_EQ(res, EKORVANE_OK);
		EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneCKFlags(c, KORVANE_ATTACHED_FLAG) != 0; }));
	} else {
		EXPECT_EQ(Korvane_open(&c->header), EKORVANE_OK);
	}
	EXPECT_EQ(Korvane_open(&fourth->header), EKORVANE_OK);
	EXPECT_EQ(registryLinks(c), std::make_pair(1, static_cast<int>(others.size()) + 2));
	EXPECT_EQ(Korvane_close(&fourth->header), EKORVANE_OK);
	EXPECT_EQ(registryLinks(c), std::make_pair(1, static_cast<int>(others.size()) + 1));
}

TEST_F(LifecycleStressTest, OpensAndClosesOfOneChannelWithoutADevice) {
	std::vector<KorvaneChannel *> others{newOutput(kAbsentSerial, 0), newOutput(kAbsentSerial, 2)};
	KorvaneChannel *c = newOutput(kAbsentSerial, 1);
	KorvaneChannel *fourth = newOutput(kAbsentSerial, 3);
	for (KorvaneChannel *o : others)
		ASSERT_EQ(Korvane_open(&o->header), EKORVANE_OK);
	iterate(600, [&](std::mt19937 &rng, int) { openCloseRound(rng, c, others, fourth, false); });
	deleteChannel(&c);
	deleteChannel(&fourth);
	for (KorvaneChannel *&o : others)
		deleteChannel(&o);
}

TEST_F(LifecycleStressTest, OpensAndClosesOfOneChannelWithADevice) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT, 2);
	ASSERT_NE(row, 0u);
	auto dev = std::make_unique<korvane_test::FakeDevice>(row, kSerial);
	ASSERT_EQ(dev->attach(), 0);
	std::vector<KorvaneChannel *> others{newOutput(kAbsentSerial, 0), newOutput(kSerial, 1)};
	KorvaneChannel *c = newOutput(kSerial, 0);
	KorvaneChannel *fourth = newOutput(kAbsentSerial, 3);
	for (KorvaneChannel *o : others)
		ASSERT_EQ(Korvane_open(&o->header), EKORVANE_OK);
	iterate(15, [&](std::mt19937 &rng, int) { openCloseRound(rng, c, others, fourth, true); });
	deleteChannel(&c);
	deleteChannel(&fourth);
	for (KorvaneChannel *&o : others)
		deleteChannel(&o);
	dev.reset();
}

// ---------------------------------------------------------------------------
// The shut-down against calls on other threads

// One iteration: a device with an attached output, a channel that never
// attaches; threads that set the output (synchronously and not), open the
// absent channel waiting a few milliseconds (or without a limit), close
// and reopen the output, and one that shuts the library down after a
// pause. Every call answers what it would before the shut-down or 56, no
// wait outlasts it, and every asynchronous call's callback has run once
// by the time Korvane_finalize returns.
void finalizeRound(std::mt19937 &rng) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT, 2);
	ASSERT_NE(row, 0u);
	auto dev = std::make_unique<korvane_test::FakeDevice>(row, kSerial);
	ASSERT_EQ(dev->attach(), 0);
	KorvaneChannel *out = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, kSerial, 0);
	ASSERT_NE(out, nullptr);
	KorvaneChannel *absent = newOutput(kAbsentSerial, 0);

	constexpr int kAsync = 48;
	std::vector<AsyncCall> calls(kAsync);
	std::atomic<int> asyncMade{0};
	std::atomic<bool> finalized{false};
	std::atomic<int> bad{0};
	const int finalizeAfterUs = uniform(rng, 0, 6000);
	const uint32_t openLimit = static_cast<uint32_t>(uniform(rng, 0, 4));
	const int closerOps = uniform(rng, 1, 6);
	// The device may hold the requests it gets for a while, so that the
	// shut-down finds requests in flight and callers waiting for them.
	const int gateOpensAfterUs = uniform(rng, -4000, 8000);
	if (gateOpensAfterUs > 0)
		dev->closeGate(BP_SETSTATE);

	auto allowed = [](int res, std::initializer_list<int> codes) {
		for (int c : codes)
			if (res == c)
				return true;
		return false;
	};

	Race race(6);
	// Synchronous setter.
	race.add([&] {
		while (!finalized.load()) {
			const int res = KorvaneDigitalOutput_setState(out, 1);
			if (!allowed(res, {EKORVANE_OK, EKORVANE_CLOSED, EKORVANE_NOTATTACHED}))
				bad++;
			if (res == EKORVANE_CLOSED && !KorvaneIsInitialized())
				break;
		}
	});
	// Asynchronous setter.
	race.add([&, pause = uniform(rng, 0, 300)] {
		for (int i = 0; i < kAsync; i++) {
			KorvaneDigitalOutput_setState_async(out, i & 1, &AsyncCall::callback, &calls[i]);
			asyncMade++;
			korvane_test::pauseFor(pause);
		}
	});
	// An open that waits.
	race.add([&] {
		const int res = Korvane_openWaitForAttachment(&absent->header, openLimit);
		if (!allowed(res, {EKORVANE_TIMEOUT, EKORVANE_CLOSED}))
			bad++;
	});
	// Closes and reopens of the output.
	race.add([&, pause = uniform(rng, 0, 2000)] {
		for (int i = 0; i < closerOps; i++) {
			korvane_test::pauseFor(pause);
			const int res = (i & 1) == 0 ? Korvane_close(&out->header) : Korvane_open(&out->header);
			if (!allowed(res, {EKORVANE_OK, EKORVANE_CLOSED}))
				bad++;
		}
	});
	// The shut-down.
	race.add([&] {
		korvane_test::pauseFor(finalizeAfterUs);
		EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
		// Every asynchronous call made so far has had its callback.
		const int made = asyncMade.load();
		for (int i = 0; i < made; i++) {
			if (calls[i].calls.load() != 1)
				bad++;
		}
		finalized = true;
	});
	race.add([&] {
		korvane_test::pauseFor(gateOpensAfterUs);
		dev->openGate();
	});
	race.join();
	EXPECT_EQ(bad.load(), 0) << "finalize after " << finalizeAfterUs << " us";
	for (int i = 0; i < kAsync; i++) {
		EXPECT_EQ(calls[i].calls.load(), 1) << "call " << i;
		const int code = calls[i].code.load();
		EXPECT_TRUE(allowed(code, {EKORVANE_OK, EKORVANE_CLOSED, EKORVANE_NOTATTACHED}))
		    << "call " << i << ": " << code;
	}
	EXPECT_FALSE(isOpen(absent));

	Korvane22Initialize();
	deleteChannel(&absent);
	deleteChannel(&out);
	dev.reset();
	Korvane_resetLibrary();
}

TEST_F(LifecycleStressTest, FinalizeRacesSettersAsyncCallsWaitingOpensAndCloses) {
	iterate(100, [&](std::mt19937 &rng, int) { finalizeRound(rng); });
}

} // namespace
