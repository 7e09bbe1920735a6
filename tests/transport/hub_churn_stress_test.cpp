// Hub churn: boards are plugged and unplugged on a simulated hub's ports,
// the hub announces detaches and sends frames for ports whose board changed,
// ports are switched into port modes, the hub itself is unplugged and
// plugged again; meanwhile four threads open channels on the ports, set
// them and close them. The channels kept open through a round follow their
// boards: they re-attach once the board and the hub are back, and detach
// when either goes. Every channel's attach and detach events alternate, and
// none comes after its close returned.
//
// Environment: KORVANE_STRESS_SEED (the clock's when unset),
// KORVANE_STRESS_ITERATIONS (rounds, default 6). A watchdog prints every
// thread's stack and aborts when a round hangs.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/voltageinput.h"
#include "support/eventually.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"
#include "support/stress.h"
#include "support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using korvane_test::eventually;
using korvane_test::HubSimulator;
using korvane_test::ScriptedPlatform;

constexpr int kSerial = 5420;
constexpr uint32_t kBoard = 82;    // a hub-port board with voltage inputs
constexpr int kBoardBusId = 0x01f; // not its id: frames of another device
constexpr int kKeptPorts = 2;      // ports 0 and 1: a kept channel each
constexpr int kPorts = 4;          // ports 2 and 3: the threads' channels
constexpr int kThreads = 4;
constexpr int kDefaultRounds = 6;
constexpr int kActionsPerRound = 14;
constexpr auto kRoundLimit = 60s;   // scaled: the watchdog's
constexpr auto kSettleLimit = 10s;  // scaled: a state the round waits for
constexpr int kPortModeVoltage = 3; // a port mode whose device has a voltage input

int draw(std::mt19937_64 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// One channel's events. Records live until the test ends, so that an event
// that comes late is counted, not a use after free.
struct Record {
	KorvaneVoltageInputHandle ch = nullptr;
	std::atomic<int> attaches{0};
	std::atomic<int> detaches{0};
	std::atomic<int> attachedNow{0};
	std::atomic<int> closed{0};
	std::atomic<int> outOfTurn{0};  // an attach while attached, a detach while not
	std::atomic<int> afterClose{0}; // events after the close returned
};

void onAttach(KorvaneHandle, void *ctx) {
	auto *r = static_cast<Record *>(ctx);
	if (r->closed.load() != 0)
		r->afterClose++;
	if (r->attachedNow.exchange(1) != 0)
		r->outOfTurn++;
	r->attaches++;
}

void onDetach(KorvaneHandle, void *ctx) {
	auto *r = static_cast<Record *>(ctx);
	if (r->closed.load() != 0)
		r->afterClose++;
	if (r->attachedNow.exchange(0) != 1)
		r->outOfTurn++;
	r->detaches++;
}

bool isAttached(Record &r) {
	int attached = 0;
	return Korvane_getAttached(&r.ch->header, &attached) == EKORVANE_OK && attached != 0;
}

// A channel of the serial number on the port: the board's voltage input,
// or the voltage input of the port's mode.
// A channel on a port that another open channel of the same serial number
// holds in the other mode is refused with 9 (busy): `refused` tells.
::testing::AssertionResult openChannel(Record &r, int port, bool portMode, bool *refused = nullptr) {
	if (KorvaneVoltageInput_create(&r.ch) != EKORVANE_OK)
		return ::testing::AssertionFailure() << "no channel";
	KorvaneHandle h = &r.ch->header;
	if (Korvane_setOnAttachHandler(h, onAttach, &r) != EKORVANE_OK ||
	    Korvane_setOnDetachHandler(h, onDetach, &r) != EKORVANE_OK ||
	    Korvane_setDeviceSerialNumber(h, kSerial) != EKORVANE_OK || Korvane_setHubPort(h, port) != EKORVANE_OK ||
	    Korvane_setIsHubPortDevice(h, portMode ? 1 : 0) != EKORVANE_OK)
		return ::testing::AssertionFailure() << "settings refused";
	const KorvaneReturnCode res = Korvane_open(h);
	if (res == EKORVANE_BUSY && refused != nullptr) {
		*refused = true;
		return ::testing::AssertionSuccess();
	}
	if (res != EKORVANE_OK)
		return ::testing::AssertionFailure() << "open answered " << res;
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult closeChannel(Record &r) {
	const KorvaneReturnCode res = Korvane_close(&r.ch->header);
	r.closed.store(1);
	if (res != EKORVANE_OK)
		return ::testing::AssertionFailure() << "close answered " << res;
	return ::testing::AssertionSuccess();
}

class HubChurnStress : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		platform_ = std::make_unique<ScriptedPlatform>();
		plugHub();
	}
	void TearDown() override {
		stopWorkers();
		dog_.arm("hub churn: tear-down", korvane_test::scaled(kRoundLimit));
		for (auto &r : kept_) {
			if (r->ch != nullptr && r->closed.load() == 0) {
				EXPECT_TRUE(closeChannel(*r));
			}
		}
		hub_.reset();
		platform_.reset();
		Korvane_resetLibrary();
		for (auto *list : {&kept_, &churned_}) {
			for (auto &r : *list) {
				EXPECT_EQ(r->afterClose.load(), 0) << "an event came after its channel's close returned";
				EXPECT_EQ(r->outOfTurn.load(), 0) << "attach and detach events out of turn";
				if (r->ch != nullptr)
					KorvaneVoltageInput_delete(&r->ch);
			}
		}
		dog_.disarm();
	}

	// A hub with a board on every port of the test, scanned.
	void plugHub() {
		hub_ = std::make_unique<HubSimulator>(*platform_, kSerial);
		for (int p = 0; p < kPorts; p++) {
			hub_->plugDevice(p, kBoard, -1, false);
			plugged_[p] = true;
		}
		hub_->scan();
	}

	// A frame on the port in the name of a device that is not the port's.
	void pushForeignFrame(int port) {
		const int id = kBoardBusId;
		hub_->pushRawReport({0x00, 0x00, static_cast<uint8_t>(0x08 | port | (((id >> 8) & 0x0F) << 4)),
		    static_cast<uint8_t>(id & 0xFF), 0x01, 0x00});
	}

	// One thread's loop: open a channel on a port of the threads, perhaps
	// wait for it a little, set it, close it, check it.
	void worker(int index) {
		std::seed_seq seq{static_cast<uint32_t>(korvane_test::stressSettings().seed),
		    static_cast<uint32_t>(korvane_test::stressSettings().seed >> 32), static_cast<uint32_t>(1000 + index)};
		std::mt19937_64 rng(seq);
		for (;;) {
			{
				std::unique_lock<std::mutex> lock(mu_);
				busy_--;
				cv_.notify_all();
				cv_.wait(lock, [&] { return running_ || quit_; });
				if (quit_)
					return;
				busy_++;
			}
			auto record = std::make_unique<Record>();
			Record &r = *record;
			{
				std::lock_guard<std::mutex> lock(mu_);
				churned_.push_back(std::move(record));
			}
			const int port = draw(rng, kKeptPorts, kPorts - 1);
			const bool portMode = draw(rng, 0, 2) == 0;
			bool refused = false;
			EXPECT_TRUE(openChannel(r, port, portMode, &refused));
			if (refused) {
				r.closed.store(1);
				refusals_++;
				continue;
			}
			if (draw(rng, 0, 1) == 0)
				(void)eventually([&] { return isAttached(r); }, std::chrono::milliseconds(draw(rng, 1, 60)));
			if (isAttached(r))
				(void)KorvaneVoltageInput_setVoltageChangeTrigger(r.ch, 0.01 * draw(rng, 1, 50));
			std::this_thread::sleep_for(std::chrono::microseconds(draw(rng, 0, 3000)));
			EXPECT_TRUE(closeChannel(r));
			// Closed: the events it had balance, with one attach left over
			// when it was attached at the close.
			const int open = r.attaches.load() - r.detaches.load();
			EXPECT_TRUE(open == 0 || open == 1) << "attaches " << r.attaches << ", detaches " << r.detaches;
		}
	}

	void startWorkers() {
		std::lock_guard<std::mutex> lock(mu_);
		if (threads_.empty()) {
			busy_ = kThreads;
			for (int i = 0; i < kThreads; i++)
				threads_.emplace_back([this, i] { worker(i); });
		}
		running_ = true;
		cv_.notify_all();
	}

	// Lets every thread finish the channel it has and wait.
	void pauseWorkers() {
		std::unique_lock<std::mutex> lock(mu_);
		running_ = false;
		cv_.wait(lock, [&] { return busy_ == 0; });
	}

	void stopWorkers() {
		{
			std::lock_guard<std::mutex> lock(mu_);
			quit_ = true;
			running_ = false;
			cv_.notify_all();
		}
		for (std::thread &t : threads_)
			t.join();
		threads_.clear();
	}

	// A random step of the churn.
	void churnStep(std::mt19937_64 &rng) {
		const int port = draw(rng, 0, kPorts - 1);
		switch (draw(rng, 0, 9)) {
		case 0:
		case 1:
			if (plugged_[port]) {
				hub_->emptyPort(port);
				plugged_[port] = false;
			} else {
				hub_->plugDevice(port, kBoard);
				plugged_[port] = true;
			}
			break;
		case 2:
			hub_->announceDetach(static_cast<uint8_t>(1u << port));
			break;
		case 3:
			hub_->setPortMode(port, draw(rng, 1, 4));
			break;
		case 4:
		case 5:
			pushForeignFrame(port);
			break;
		case 6:
			// The hub goes and comes back with every board.
			hub_.reset();
			std::this_thread::sleep_for(std::chrono::microseconds(draw(rng, 0, 5000)));
			plugHub();
			break;
		default:
			hub_->scan();
			break;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(draw(rng, 0, 20000)));
	}

	// Every kept channel attached, each with one attach more than detaches.
	::testing::AssertionResult keptAttached(const char *when) {
		const bool ok = eventually(
		    [&] {
			    hub_->scan();
			    for (auto &r : kept_)
				    if (!isAttached(*r) || r->attaches.load() != r->detaches.load() + 1)
					    return false;
			    return true;
		    },
		    kSettleLimit);
		if (ok)
			return ::testing::AssertionSuccess();
		auto failure = ::testing::AssertionFailure();
		failure << "kept channels not attached " << when << ":";
		for (size_t i = 0; i < kept_.size(); i++)
			failure << " port " << i << " attached " << isAttached(*kept_[i]) << " (" << kept_[i]->attaches << "/"
			        << kept_[i]->detaches << ")";
		return failure;
	}

	::testing::AssertionResult keptDetached(size_t index, const char *when) {
		Record &r = *kept_[index];
		if (eventually([&] { return !isAttached(r) && r.attaches.load() == r.detaches.load(); }, kSettleLimit))
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << "the kept channel of port " << index << " is still attached " << when
		                                     << " (" << r.attaches << "/" << r.detaches << ")";
	}

	korvane_test::Watchdog dog_;
	std::unique_ptr<ScriptedPlatform> platform_;
	std::unique_ptr<HubSimulator> hub_;
	bool plugged_[kPorts] = {};
	std::vector<std::unique_ptr<Record>> kept_;
	std::mutex mu_;
	std::condition_variable cv_;
	bool running_ = false;
	bool quit_ = false;
	int busy_ = 0;
	std::atomic<int> refusals_{0};
	std::vector<std::unique_ptr<Record>> churned_; // guarded by mu_
	std::vector<std::thread> threads_;
};

TEST_F(HubChurnStress, KeptChannelsFollowTheirBoardsWhileThreadsOpenAndClose) {
	const korvane_test::StressSettings &s = korvane_test::stressSettings();
	const int roundsWanted = s.iterationsOr(kDefaultRounds);
	printf("[ stress   ] hub churn: seed %llu, %d rounds\n", static_cast<unsigned long long>(s.seed), roundsWanted);
	fflush(stdout);
	for (int p = 0; p < kKeptPorts; p++) {
		kept_.push_back(std::make_unique<Record>());
		ASSERT_TRUE(openChannel(*kept_.back(), p, false));
	}
	dog_.arm("hub churn: the kept channels' first attach", korvane_test::scaled(kRoundLimit));
	ASSERT_TRUE(keptAttached("after their open"));
	dog_.disarm();

	const auto start = std::chrono::steady_clock::now();
	int rounds = 0;
	for (int round = 0; round < roundsWanted; round++) {
		std::seed_seq seq{
		    static_cast<uint32_t>(s.seed), static_cast<uint32_t>(s.seed >> 32), static_cast<uint32_t>(round)};
		std::mt19937_64 rng(seq);
		std::ostringstream what;
		what << "hub churn, seed " << s.seed << ", round " << round;
		dog_.arm(what.str(), korvane_test::scaled(kRoundLimit));

		startWorkers();
		for (int i = 0; i < kActionsPerRound; i++)
			churnStep(rng);
		pauseWorkers();

		// Back to every board on its port, in no port mode: the kept
		// channels are attached again.
		for (int p = 0; p < kPorts; p++) {
			hub_->plugDevice(p, kBoard, -1, false);
			plugged_[p] = true;
		}
		hub_->scan();
		EXPECT_TRUE(keptAttached("once the boards were back"));

		// A kept channel's board goes: that channel detaches, the other
		// stays; the board comes back: it attaches again.
		const int gone = draw(rng, 0, kKeptPorts - 1);
		hub_->emptyPort(gone);
		EXPECT_TRUE(keptDetached(static_cast<size_t>(gone), "after its board went"));
		EXPECT_TRUE(isAttached(*kept_[static_cast<size_t>(1 - gone)])) << "the other board's channel detached";
		hub_->plugDevice(gone, kBoard);
		EXPECT_TRUE(keptAttached("once the board came back"));

		// The hub goes: every kept channel detaches; it comes back: they
		// attach again.
		hub_.reset();
		for (size_t i = 0; i < kept_.size(); i++)
			EXPECT_TRUE(keptDetached(i, "after the hub went"));
		plugHub();
		EXPECT_TRUE(keptAttached("once the hub came back"));

		size_t churned = 0;
		{
			std::lock_guard<std::mutex> lock(mu_);
			for (auto &r : churned_) {
				EXPECT_EQ(r->afterClose.load(), 0) << "an event came after its channel's close returned";
				EXPECT_EQ(r->outOfTurn.load(), 0) << "attach and detach events out of turn";
			}
			churned = churned_.size();
		}
		for (auto &r : kept_)
			EXPECT_EQ(r->outOfTurn.load(), 0) << "a kept channel's events out of turn";
		dog_.disarm();
		rounds++;
		if (HasFailure()) {
			ADD_FAILURE() << "failed in round " << round << " (again: KORVANE_STRESS_SEED=" << s.seed << ")";
			break;
		}
		if (round + 1 == roundsWanted)
			printf("[ stress   ] hub churn: %zu channels opened and closed by the threads, %d opens refused for "
			       "the port's other mode\n",
			    churned - static_cast<size_t>(refusals_.load()), refusals_.load());
	}
	const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	printf("[ stress   ] hub churn: %d rounds held in %.2f s\n", rounds, took);
	fflush(stdout);
}

} // namespace
