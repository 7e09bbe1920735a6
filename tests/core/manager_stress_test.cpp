// Randomised races between boards that are plugged in and out and managers
// that come and go. One steady manager stays open through a round while two
// threads plug six boards in and out (each plug makes a new device record
// with the board's serial number; a board's next record attaches only once
// the detach of its previous one has returned) and three threads create,
// open, close, reopen and delete other managers, some closed from their own
// handlers.
//
// Checked after every round:
// - the steady manager saw, on every channel of every board, each record
//   attach and then detach, record after record, nothing lost or doubled;
// - every opening of a churned manager saw each record channel at most
//   once attached and at most once detached, the attach first (its replay
//   and the events after it fit together);
// - no handler of a churned manager began after its close returned.
//
// Environment: KORVANE_STRESS_SEED (the seed; the clock's when unset),
// KORVANE_STRESS_ITERATIONS (rounds; default 30), KORVANE_STRESS_SECONDS (no
// round starts after this many seconds, default 15). A watchdog prints every
// thread's stack and aborts when a round hangs.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/device.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "core/manager.h"
#include "core/stats.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/stress.h"
#include "support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvane_test::FakeDevice;

constexpr int kBoards = 6;
constexpr int kPlugThreads = 2;
constexpr int kChurnThreads = 3;
constexpr int kFirstSerial = 7300;
constexpr int kDefaultRounds = 30;
// Plugs and unplugs of each plug thread in a round.
constexpr int kPlugsPerThread = 40;
// Longest a round may take (scaled) before the watchdog aborts.
constexpr auto kRoundLimit = 60s;

// One event a manager's handler saw.
struct Event {
	bool attach;
	const KorvaneDevice *record; // the reported channel's device; compare only
	int uniqueIndex;
};

// What one opening of a manager saw; the handlers' context.
struct Opening {
	std::mutex mu;
	std::vector<Event> events;
	std::atomic<bool> closeReturned{false};
	std::atomic<int> afterClose{0};
	// Closed by its own handler at its first event.
	bool closeInHandler = false;
	bool closedInHandler = false;

	void record(KorvaneManagerHandle m, KorvaneHandle h, bool attach) {
		if (closeReturned.load())
			afterClose.fetch_add(1);
		auto *ch = reinterpret_cast<KorvaneChannel *>(h);
		bool closeNow = false;
		{
			std::lock_guard<std::mutex> g(mu);
			events.push_back(Event{attach, ch->header.parent, ch->uniqueIndex});
			if (closeInHandler && !closedInHandler)
				closeNow = closedInHandler = true;
		}
		if (closeNow) {
			EXPECT_EQ(KorvaneManager_close(m), EKORVANE_OK);
		}
	}
	static void onAttach(KorvaneManagerHandle m, void *ctx, KorvaneHandle h) {
		static_cast<Opening *>(ctx)->record(m, h, true);
	}
	static void onDetach(KorvaneManagerHandle m, void *ctx, KorvaneHandle h) {
		static_cast<Opening *>(ctx)->record(m, h, false);
	}
};

uint32_t dispatchersRunning() {
	uint32_t n = 0;
	(void)getKorvaneStat("dispatch.dispatchers_running", &n);
	return n;
}

int countVisitor(KorvaneDevice *, const KorvaneUniqueChannelDef *, int, int, void *ctx) {
	++*static_cast<int *>(ctx);
	return 0;
}

void pauseUs(std::mt19937_64 &rng, int maxUs) {
	const int us = static_cast<int>(rng() % static_cast<uint64_t>(maxUs + 1));
	if (us > 0)
		std::this_thread::sleep_for(std::chrono::microseconds(us));
}

class ManagerStress : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }

	// The records of one board, in the order in which they were plugged in.
	struct Board {
		int serial = 0;
		std::vector<std::unique_ptr<FakeDevice>> records;
		bool plugged = false;
	};

	// One round; answers a description of the first fault found, or "".
	std::string round(uint64_t seed, uint32_t row, int channels) {
		std::mt19937_64 rng(seed);
		Opening steady;
		KorvaneManagerHandle sm = nullptr;
		EXPECT_EQ(KorvaneManager_create(&sm), EKORVANE_OK);
		EXPECT_EQ(KorvaneManager_setOnAttachHandler(sm, Opening::onAttach, &steady), EKORVANE_OK);
		EXPECT_EQ(KorvaneManager_setOnDetachHandler(sm, Opening::onDetach, &steady), EKORVANE_OK);
		EXPECT_EQ(KorvaneManager_open(sm), EKORVANE_OK);

		std::vector<Board> boards(kBoards);
		for (int b = 0; b < kBoards; b++)
			boards[static_cast<size_t>(b)].serial = kFirstSerial + b;

		std::atomic<int> plugging{kPlugThreads};
		std::vector<std::thread> threads;
		for (int t = 0; t < kPlugThreads; t++) {
			threads.emplace_back([&, t, local = rng()]() mutable {
				std::mt19937_64 r(local);
				for (int i = 0; i < kPlugsPerThread; i++) {
					const int pick = t + kPlugThreads * static_cast<int>(r() % (kBoards / kPlugThreads));
					Board &board = boards[static_cast<size_t>(pick)];
					if (board.plugged) {
						board.records.back()->detach();
						board.plugged = false;
					} else {
						board.records.push_back(std::make_unique<FakeDevice>(row, board.serial));
						EXPECT_EQ(board.records.back()->attach(), 0);
						board.plugged = true;
					}
					pauseUs(r, 300);
				}
				for (int b = t; b < kBoards; b += kPlugThreads) {
					Board &board = boards[static_cast<size_t>(b)];
					if (board.plugged)
						board.records.back()->detach();
					board.plugged = false;
				}
				plugging.fetch_sub(1);
			});
		}

		std::mutex openingsMu;
		std::vector<std::unique_ptr<Opening>> openings;
		for (int t = 0; t < kChurnThreads; t++) {
			threads.emplace_back([&, local = rng()]() mutable {
				std::mt19937_64 r(local);
				while (plugging.load() > 0) {
					KorvaneManagerHandle m = nullptr;
					EXPECT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
					const int times = 1 + static_cast<int>(r() % 3);
					for (int k = 0; k < times; k++) {
						auto o = std::make_unique<Opening>();
						o->closeInHandler = r() % 4 == 0;
						Opening *op = o.get();
						{
							std::lock_guard<std::mutex> g(openingsMu);
							openings.push_back(std::move(o));
						}
						// A context of its own for each opening: an event of an
						// earlier opening delivered in this one shows.
						EXPECT_EQ(KorvaneManager_setOnAttachHandler(m, Opening::onAttach, op), EKORVANE_OK);
						EXPECT_EQ(KorvaneManager_setOnDetachHandler(m, Opening::onDetach, op), EKORVANE_OK);
						EXPECT_EQ(KorvaneManager_open(m), EKORVANE_OK);
						pauseUs(r, 2000);
						if (k + 1 == times && r() % 3 == 0) {
							EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK); // closes it
							op->closeReturned.store(true);
							break;
						}
						EXPECT_EQ(KorvaneManager_close(m), EKORVANE_OK);
						op->closeReturned.store(true);
					}
					if (m != nullptr) {
						EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
					}
				}
			});
		}
		for (std::thread &t : threads)
			t.join();

		// Every event queued has been delivered once the dispatchers are idle
		// and the steady manager's queue is empty; the records' entries run
		// the steps that queue the events, so their queues are looked at
		// first.
		std::vector<FakeDevice *> all;
		for (Board &board : boards)
			for (auto &rec : board.records)
				all.push_back(rec.get());
		const bool quiet = korvane_test::eventually([&] {
			for (FakeDevice *f : all)
				if (dispatchQueueCount(f->device(), 0) != 0)
					return false;
			return dispatchersRunning() == 0 && dispatchQueueCount(sm, 0) == 0 && dispatchersRunning() == 0;
		});
		std::string fault;
		if (!quiet)
			fault = "the dispatchers did not go quiet";
		if (fault.empty())
			fault = checkSteady(steady, boards, channels);
		if (fault.empty()) {
			for (auto &o : openings) {
				fault = checkOpening(*o);
				if (!fault.empty())
					break;
			}
		}
		EXPECT_EQ(KorvaneManager_delete(&sm), EKORVANE_OK);
		return fault;
	}

	// The steady manager saw every record of every board attach and detach,
	// in order, on each channel.
	static std::string checkSteady(Opening &steady, std::vector<Board> &boards, int channels) {
		std::map<const KorvaneDevice *, std::pair<int, int>> recordOf; // board, record
		for (size_t b = 0; b < boards.size(); b++)
			for (size_t k = 0; k < boards[b].records.size(); k++)
				recordOf[boards[b].records[k]->device()] = {static_cast<int>(b), static_cast<int>(k)};
		// Per board and channel: the record numbers seen, + for an attach.
		std::map<std::pair<int, int>, std::string> seen;
		std::lock_guard<std::mutex> g(steady.mu);
		for (const Event &e : steady.events) {
			auto it = recordOf.find(e.record);
			if (it == recordOf.end())
				return "the steady manager heard of a device that is no board's record";
			seen[{it->second.first, e.uniqueIndex}] += (e.attach ? "+" : "-") + std::to_string(it->second.second) + " ";
		}
		for (size_t b = 0; b < boards.size(); b++) {
			std::string expected;
			for (size_t k = 0; k < boards[b].records.size(); k++)
				expected += "+" + std::to_string(k) + " -" + std::to_string(k) + " ";
			for (int c = 0; c < channels; c++) {
				const std::string &got = seen[{static_cast<int>(b), c}];
				if (got != expected) {
					std::ostringstream out;
					out << "serial " << boards[b].serial << ", channel " << c << ": the steady manager saw \"" << got
					    << "\", expected \"" << expected << "\"";
					return out.str();
				}
			}
		}
		return "";
	}

	// One opening of a churned manager: each record channel attached at most
	// once and detached at most once, the attach first; nothing began after
	// its close returned.
	static std::string checkOpening(Opening &o) {
		if (o.afterClose.load() != 0)
			return "a handler of a closed manager began after its close returned (" +
			       std::to_string(o.afterClose.load()) + " times)";
		std::map<std::pair<const KorvaneDevice *, int>, std::string> seen;
		std::lock_guard<std::mutex> g(o.mu);
		for (const Event &e : o.events) {
			std::string &s = seen[{e.record, e.uniqueIndex}];
			s += e.attach ? "+" : "-";
			if (s != "+" && s != "+-")
				return "an opening of a churned manager saw \"" + s + "\" on one record channel";
		}
		return "";
	}
};

TEST_F(ManagerStress, BoardsReplugWhileManagersComeAndGo) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, 4);
	ASSERT_NE(row, 0u);
	int channels = 0;
	{
		FakeDevice probe(row, kFirstSerial - 1);
		(void)walkDeviceChannels(probe.device(), countVisitor, &channels);
	}
	ASSERT_GT(channels, 1);

	const korvane_test::StressSettings &s = korvane_test::stressSettings();
	const int rounds = s.iterationsOr(kDefaultRounds);
	const unsigned long long seed = s.seed;
	printf("[ stress   ] seed %llu, %d rounds, at most %.0f s\n", seed, rounds, s.seconds);
	korvane_test::Watchdog dog;
	const Clock::time_point start = Clock::now();
	int done = 0;
	for (int i = 0; i < rounds; i++) {
		if (std::chrono::duration<double>(Clock::now() - start).count() > s.seconds)
			break;
		std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(i)};
		uint64_t roundSeed = 0;
		seq.generate(reinterpret_cast<uint32_t *>(&roundSeed), reinterpret_cast<uint32_t *>(&roundSeed) + 2);
		std::ostringstream what;
		what << "manager stress, seed " << seed << ", round " << i;
		dog.arm(what.str(), korvane_test::scaled(kRoundLimit));
		const std::string fault = round(roundSeed, row, channels);
		dog.disarm();
		if (!fault.empty()) {
			ADD_FAILURE() << "round " << i << " of seed " << seed << ": " << fault
			              << " (again: KORVANE_STRESS_SEED=" << seed << ")";
			return;
		}
		done++;
	}
	printf("[ stress   ] %d rounds held\n", done);
}

} // namespace
