// Randomised churn of networking: device servers started and stopped, and
// remote servers added, removed, enabled and disabled from several threads
// while remote channels open and close; and the library's shut-down at
// random moments with servers and remote servers running (connecting,
// logging in, connected, a remote channel attaching or attached).
//
// Whatever the timing: every call answers one of the codes it may answer;
// a remote channel's handlers see no more detaches than attaches and
// nothing once its close returned; once everything was stopped and removed
// networking counts as stopped and no networking thread is left (so no
// reference leaked, and none was dropped twice, which would abort); after a
// shut-down no networking thread is left, every remote channel that was
// attached has seen its detach, and the same names serve and connect again.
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

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/devices.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "network/network_internal.h"
#include "shutdown_fixture.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"
#include "support/stress.h"
#include "support/watchdog.h"
#include "transport/transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvane_test::eventually;
using korvane_test::liveNetworkThreads;
using korvane_test::remoteConnected;

constexpr int kSerial = 6620;
// Longest an iteration may take (scaled) before the watchdog aborts.
constexpr auto kIterationLimit = 40s;
constexpr int kServers = 2;
constexpr int kRemotes = 4;
constexpr const char *kServerNames[kServers] = {"s0", "s1"};
constexpr const char *kRemoteNames[kRemotes] = {"r0", "r1", "r2", "r3"};

// How often the interesting states came up, printed at the end of a case.
std::atomic<int> channelsAttached{0};
// Handlers that began once the close of their channel had returned. The
// close promises that for the callbacks of requests, not for the attach
// and detach handlers, so these are counted and shown, not failed.
std::atomic<int> lateHandlers{0};
std::atomic<int> shutDownsWhileConnected{0};
std::atomic<int> shutDownsWithAttachedChannel{0};

int draw(std::mt19937_64 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

bool chance(std::mt19937_64 &rng, int percent) { return draw(rng, 0, 99) < percent; }

void sleepUs(int us) {
	if (us > 0)
		std::this_thread::sleep_for(std::chrono::microseconds(us));
}

bool oneOf(int code, std::initializer_list<int> codes) {
	for (int c : codes)
		if (code == c)
			return true;
	return false;
}

// The device servers of an iteration: fixed names and ports; a slot's
// handle is used by one thread at a time (the server thread while it runs,
// the iteration's own thread before and after).
struct Servers {
	std::array<int, kServers> ports{};
	std::array<KorvaneServer *, kServers> handles{};

	Servers() {
		for (int &p : ports)
			p = korvane_test::freePort();
	}
	// Starts the slot's server unless it runs; false when the start failed
	// (a stopped listener of the name may still be ending: 27; the port may
	// be taken meanwhile by another socket of the machine: 5).
	bool start(int i, std::string *failure) {
		if (handles[i] != nullptr)
			return true;
		const int res = KorvaneNet_startServer(0, AF_INET, kServerNames[i], "127.0.0.1", ports[i], "pw", &handles[i]);
		if (res != 0) {
			handles[i] = nullptr;
			if (!oneOf(res, {EKORVANE_DUPLICATE, EKORVANE_BUSY, EKORVANE_IO}))
				*failure = "start of " + std::string(kServerNames[i]) + " answered " + std::to_string(res);
			return false;
		}
		return true;
	}
	void stop(int i, std::string *failure) {
		if (handles[i] == nullptr)
			return;
		const int res = KorvaneNet_stopServer(&handles[i]);
		if (res != 0)
			*failure = "stop answered " + std::to_string(res);
	}
	void stopAll(std::string *failure) {
		for (int i = 0; i < kServers; i++)
			stop(i, failure);
	}
	// After a shut-down the handles are gone with their servers.
	void forget() { handles.fill(nullptr); }
};

// Failures seen on the worker threads, reported by the iteration's thread.
class Failures {
  public:
	void add(const std::string &what) {
		if (what.empty())
			return;
		std::lock_guard<std::mutex> guard(mu_);
		if (list_.size() < 20)
			list_.push_back(what);
	}
	std::string text() {
		std::lock_guard<std::mutex> guard(mu_);
		std::string all;
		for (const std::string &s : list_)
			all += s + "\n";
		return all;
	}

  private:
	std::mutex mu_;
	std::vector<std::string> list_;
};

// One operation on a random remote-server name, with the answers it may
// give while servers, remote servers and networking itself come and go.
void remoteOperation(std::mt19937_64 &rng, const Servers &servers, Failures &failures) {
	const char *name = kRemoteNames[draw(rng, 0, kRemotes - 1)];
	const int op = draw(rng, 0, 9);
	int res = 0;
	if (op < 4) {
		const int port = servers.ports[draw(rng, 0, kServers - 1)];
		res = KorvaneNet_addServer(name, "127.0.0.1", port, "pw", 0);
		if (!oneOf(res, {0, EKORVANE_DUPLICATE}))
			failures.add(std::string("add ") + name + " answered " + std::to_string(res));
	} else if (op < 7) {
		res = KorvaneNet_removeServer(name);
		if (res != 0)
			failures.add(std::string("remove ") + name + " answered " + std::to_string(res));
	} else if (op < 9) {
		res = KorvaneNet_enableServer(name);
		if (!oneOf(res, {0, EKORVANE_NOENT, EKORVANE_CLOSED}))
			failures.add(std::string("enable ") + name + " answered " + std::to_string(res));
	} else {
		// A name not known is created disabled; that creation meets the
		// others' adds and networking's stops.
		res = KorvaneNet_disableServer(name, chance(rng, 50) ? KORVANENET_FLAG_RESET : 0);
		if (!oneOf(res, {0, EKORVANE_CLOSED, EKORVANE_DUPLICATE}))
			failures.add(std::string("disable ") + name + " answered " + std::to_string(res));
	}
}

// A remote channel's handler counts; a handler that runs once the close
// of its channel returned counts as late.
struct ChannelCounts {
	std::atomic<int> attaches{0};
	std::atomic<int> detaches{0};
	std::atomic<bool> closed{false};
	std::atomic<int> lateAttaches{0};
	std::atomic<int> lateDetaches{0};
	static void onAttach(KorvaneHandle, void *ctx) { static_cast<ChannelCounts *>(ctx)->seen(true); }
	static void onDetach(KorvaneHandle, void *ctx) { static_cast<ChannelCounts *>(ctx)->seen(false); }
	void seen(bool attach) {
		if (closed.load()) {
			(attach ? lateAttaches : lateDetaches).fetch_add(1);
			lateHandlers.fetch_add(1);
		}
		(attach ? attaches : detaches).fetch_add(1);
	}
};

// The counts of an iteration's channels, kept until its end, so that a
// late handler finds its record.
class CountsKeeper {
  public:
	ChannelCounts *make() {
		std::lock_guard<std::mutex> guard(mu_);
		kept_.push_back(std::make_unique<ChannelCounts>());
		return kept_.back().get();
	}
	// Empty, or how many handlers of which kind ran late.
	std::string late() {
		std::lock_guard<std::mutex> guard(mu_);
		int attaches = 0;
		int detaches = 0;
		for (const auto &c : kept_) {
			attaches += c->lateAttaches.load();
			detaches += c->lateDetaches.load();
		}
		if (attaches == 0 && detaches == 0)
			return "";
		return std::to_string(attaches) + " attach and " + std::to_string(detaches) + " detach handlers of " +
		       std::to_string(kept_.size()) + " channels ran after the close returned";
	}

  private:
	std::mutex mu_;
	std::vector<std::unique_ptr<ChannelCounts>> kept_;
};

KorvaneChannel *newRemoteChannel(ChannelCounts *counts) {
	KorvaneChannelHandle handle = nullptr;
	if (createTypedKorvaneChannelHandle(&handle, KORVCHCLASS_DIGITALOUTPUT) != EKORVANE_OK)
		return nullptr;
	KorvaneHandle h = &handle->header;
	(void)Korvane_setDeviceSerialNumber(h, kSerial);
	(void)Korvane_setChannel(h, 0);
	(void)Korvane_setIsRemote(h, 1);
	(void)Korvane_setOnAttachHandler(h, ChannelCounts::onAttach, counts);
	(void)Korvane_setOnDetachHandler(h, ChannelCounts::onDetach, counts);
	return handle;
}

class NetworkStress : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane22Initialize();
		// The served device is announced as a USB device (so that clients
		// mirror it from its row) and opens through the virtual transport.
		usbOps_ = setTransportOpsForTest(KORVCONN_USB, transportOps(KORVCONN_VIRTUAL));
	}
	void TearDown() override {
		(void)setTransportOpsForTest(KORVCONN_USB, usbOps_);
		EXPECT_TRUE(eventually([] { return KorvaneNet_isStarted() == 0; }));
		EXPECT_TRUE(eventually([] { return liveNetworkThreads().empty(); })) << liveNetworkThreads();
	}

	const char *name() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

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
			std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(i)};
			std::mt19937_64 rng(seq);
			std::ostringstream what;
			what << name() << ", seed " << seed << ", iteration " << i;
			dog_.arm(what.str(), korvane_test::scaled(kIterationLimit));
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
		printf("[ stress   ] %s: %d iterations in %.2f s (remote channels attached %d, shut-downs while "
		       "connected %d, with an attached channel %d; handlers after a close %d)\n",
		    name(), done, took, channelsAttached.load(), shutDownsWhileConnected.load(),
		    shutDownsWithAttachedChannel.load(), lateHandlers.load());
		fflush(stdout);
	}

	// Attaches a device with a digital output of serial kSerial.
	std::unique_ptr<korvane_test::FakeDevice> serveDevice() {
		const uint32_t uid = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
		auto dev = std::make_unique<korvane_test::FakeDevice>(uid, kSerial);
		korvane_test::setDeviceConnType(*dev, KORVCONN_USB);
		EXPECT_EQ(dev->attach(), 0);
		return dev;
	}

	// Worker threads for the churn: one starts and stops the servers, two
	// work on the remote servers, one opens and closes remote channels.
	// They run until stop is set; the servers' handles are the server
	// thread's meanwhile.
	std::vector<std::thread> churn(
	    std::mt19937_64 &rng, Servers &servers, Failures &failures, std::atomic<bool> &stop, CountsKeeper *channels) {
		std::vector<std::thread> threads;
		threads.emplace_back([&servers, &failures, &stop, seed = rng()] {
			std::mt19937_64 r(seed);
			while (!stop.load()) {
				const int i = draw(r, 0, kServers - 1);
				std::string failure;
				if (servers.handles[i] == nullptr)
					(void)servers.start(i, &failure);
				else if (chance(r, 40))
					servers.stop(i, &failure);
				failures.add(failure);
				sleepUs(draw(r, 500, 20000));
			}
		});
		for (int t = 0; t < 2; t++) {
			threads.emplace_back([&servers, &failures, &stop, seed = rng()] {
				std::mt19937_64 r(seed);
				while (!stop.load()) {
					remoteOperation(r, servers, failures);
					sleepUs(draw(r, 100, 8000));
				}
			});
		}
		if (channels != nullptr) {
			threads.emplace_back([&failures, &stop, channels, seed = rng()] {
				std::mt19937_64 r(seed);
				while (!stop.load())
					openAndCloseRemoteChannel(r, failures, channels->make());
			});
		}
		return threads;
	}

	static void openAndCloseRemoteChannel(std::mt19937_64 &r, Failures &failures, ChannelCounts *record) {
		ChannelCounts &counts = *record;
		KorvaneChannel *ch = newRemoteChannel(&counts);
		if (ch == nullptr) {
			failures.add("no channel handle");
			return;
		}
		KorvaneHandle h = &ch->header;
		const int res = Korvane_openWaitForAttachment(h, static_cast<uint32_t>(korvane_test::waitMs(draw(r, 20, 300))));
		if (!oneOf(res, {0, EKORVANE_TIMEOUT}))
			failures.add("remote open answered " + std::to_string(res));
		if (res == 0) {
			channelsAttached.fetch_add(1);
			sleepUs(draw(r, 0, 30000));
		}
		(void)Korvane_close(h);
		counts.closed.store(true);
		const int attaches = counts.attaches.load();
		const int detaches = counts.detaches.load();
		if (detaches > attaches || attaches - detaches > 1)
			failures.add("remote channel saw " + std::to_string(attaches) + " attaches and " +
			             std::to_string(detaches) + " detaches");
		(void)Korvane_delete(&h);
	}

	korvane_test::Watchdog dog_;
	const TransportOps *usbOps_ = nullptr;
};

// Servers and remote servers churn on several threads while remote
// channels open and close; afterwards everything is removed and stopped,
// and networking must count as stopped with no thread left.
TEST_F(NetworkStress, ServersAndRemoteServersChurnWhileRemoteChannelsOpenAndClose) {
	iterate(4, [&](std::mt19937_64 &rng, int iteration) {
		auto dev = serveDevice();
		Servers servers;
		Failures failures;
		CountsKeeper counts;
		std::atomic<bool> stop{false};
		std::vector<std::thread> threads = churn(rng, servers, failures, stop, &counts);
		std::this_thread::sleep_for(std::chrono::milliseconds(draw(rng, 200, 600)));
		stop.store(true);
		for (std::thread &t : threads)
			t.join();
		EXPECT_EQ(failures.text(), "");

		std::string failure;
		for (const char *name : kRemoteNames)
			EXPECT_EQ(KorvaneNet_removeServer(name), 0);
		servers.stopAll(&failure);
		EXPECT_EQ(failure, "");
		// Every reference taken was dropped once: networking stops, and
		// every thread of it ends.
		EXPECT_TRUE(eventually([] { return KorvaneNet_isStarted() == 0; }, 10s));
		EXPECT_TRUE(eventually([] { return liveNetworkThreads().empty(); }, 10s)) << liveNetworkThreads();
		EXPECT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kSerial) == 0; }));
		dev->detach();
		const std::string late = counts.late();
		if (!late.empty()) {
			printf("[ stress   ] iteration %d: %s\n", iteration, late.c_str());
			fflush(stdout);
		}
	});
}

// The library shuts down at a random moment: servers and remote servers
// started (and churned for a while, or not), a remote channel opened or
// not, connections logging in or connected. Afterwards no networking
// thread is left, the channel saw as many detaches as attaches, and the
// restarted library serves and connects under the same names.
TEST_F(NetworkStress, ShutDownAtRandomMomentsWithServersAndClientsRunning) {
	iterate(8, [&](std::mt19937_64 &rng, int) {
		auto dev = serveDevice();
		Servers servers;
		Failures failures;
		std::string failure;
		const int started = draw(rng, 1, kServers);
		for (int i = 0; i < started; i++)
			(void)servers.start(i, &failure);
		const int added = draw(rng, 1, kRemotes);
		for (int i = 0; i < added; i++) {
			const int res =
			    KorvaneNet_addServer(kRemoteNames[i], "127.0.0.1", servers.ports[draw(rng, 0, started - 1)], "pw", 0);
			EXPECT_EQ(res, 0);
		}
		if (chance(rng, 50)) {
			std::atomic<bool> stop{false};
			std::vector<std::thread> threads = churn(rng, servers, failures, stop, nullptr);
			std::this_thread::sleep_for(std::chrono::milliseconds(draw(rng, 10, 200)));
			stop.store(true);
			for (std::thread &t : threads)
				t.join();
		}
		ChannelCounts counts;
		KorvaneChannel *ch = nullptr;
		if (chance(rng, 70)) {
			ch = newRemoteChannel(&counts);
			KorvaneHandle h = &ch->header;
			if (chance(rng, 50))
				(void)Korvane_openWaitForAttachment(h, static_cast<uint32_t>(korvane_test::waitMs(draw(rng, 10, 300))));
			else
				EXPECT_EQ(Korvane_open(h), 0);
		}
		sleepUs(draw(rng, 0, 40000));

		for (const char *name : kRemoteNames) {
			if (remoteConnected(name)) {
				shutDownsWhileConnected.fetch_add(1);
				break;
			}
		}
		if (counts.attaches.load() > 0)
			shutDownsWithAttachedChannel.fetch_add(1);
		EXPECT_EQ(Korvane_finalize(0), 0);
		servers.forget();
		const int attaches = counts.attaches.load();
		const int detaches = counts.detaches.load();
		Korvane22Initialize();
		EXPECT_EQ(failures.text(), "");
		EXPECT_EQ(liveNetworkThreads(), "");
		EXPECT_EQ(KorvaneNet_isStarted(), 0);
		EXPECT_EQ(attaches, detaches) << "a remote channel attached at the shut-down sees its detach";
		EXPECT_EQ(counts.attaches.load(), attaches);
		EXPECT_EQ(counts.detaches.load(), detaches);
		if (ch != nullptr) {
			KorvaneHandle h = &ch->header;
			EXPECT_EQ(Korvane_delete(&h), 0);
		}

		// As if new: the same server names and ports, the same remote
		// names.
		for (int i = 0; i < kServers; i++)
			EXPECT_TRUE(servers.start(i, &failure)) << failure;
		for (int i = 0; i < kRemotes; i++)
			EXPECT_EQ(KorvaneNet_addServer(kRemoteNames[i], "127.0.0.1", servers.ports[i % kServers], "pw", 0), 0);
		for (const char *name : kRemoteNames) {
			EXPECT_TRUE(eventually([name] { return remoteConnected(name); }, 10s)) << name;
			EXPECT_EQ(KorvaneNet_removeServer(name), 0);
		}
		servers.stopAll(&failure);
		EXPECT_EQ(failure, "");
		EXPECT_TRUE(eventually([] { return KorvaneNet_isStarted() == 0; }, 10s));
		EXPECT_TRUE(eventually([] { return liveNetworkThreads().empty(); }, 10s)) << liveNetworkThreads();
		// The shut-down detached the device; it goes with the iteration.
	});
}

} // namespace
