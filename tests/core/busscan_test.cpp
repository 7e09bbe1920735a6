// The scans of smart hubs and mesh dongles, on the central thread's tick and
// in the manager poll, run without the device list held: a scan detaches the
// devices that left a bus, and such a detach waits for attach entries whose
// handlers may list the devices (Korvane_getChildDevices).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/manager.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/transport.h"

using korvane_test::FakeDevice;

namespace {

// The bus drivers of this test: an armed scan holds until the test has
// listed the devices (bounded), and notes whether that happened meanwhile.
struct ScanHold {
	std::atomic<bool> armed{false};
	std::mutex mu;
	std::condition_variable cv;
	bool inScan = false;
	bool listed = false;
	bool done = false;
	bool listedDuringScan = false;
	KorvaneDevice *scanned = nullptr;

	void arm() {
		std::lock_guard<std::mutex> g(mu);
		inScan = listed = done = listedDuringScan = false;
		scanned = nullptr;
		armed = true;
	}
	void scan(KorvaneDevice *bus) {
		if (!armed.exchange(false))
			return;
		std::unique_lock<std::mutex> l(mu);
		inScan = true;
		scanned = bus;
		cv.notify_all();
		listedDuringScan = cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(3)), [&] { return listed; });
		done = true;
		cv.notify_all();
	}
};

ScanHold &hold() {
	static ScanHold *h = new ScanHold;
	return *h;
}

KorvaneReturnCode heldScan(KorvaneDevice *bus) {
	hold().scan(bus);
	return EKORVANE_OK;
}

// The library's own hub and mesh-dongle records with the scan replaced.
ParentOps hubOps, meshOps;

void installHeldScans() {
	hubOps = *parentOps(KORVCLASS_HUB);
	hubOps.scanChildren = heldScan;
	meshOps = *parentOps(KORVCLASS_MESHDONGLE);
	meshOps.scanChildren = heldScan;
	setParentOpsForTest(KORVCLASS_HUB, &hubOps);
	setParentOpsForTest(KORVCLASS_MESHDONGLE, &meshOps);
}

void restoreScans() {
	setParentOpsForTest(KORVCLASS_HUB, nullptr);
	setParentOpsForTest(KORVCLASS_MESHDONGLE, nullptr);
}

class BusScan : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		installHeldScans();
	}
	void TearDown() override {
		Korvane_resetLibrary();
		restoreScans();
	}
};

TEST_F(BusScan, DevicesCanBeListedWhileABusIsScanned) {
	struct Case {
		const char *what;
		Korvane_DeviceClass cls;
		bool byPoll; // else the tick
	} cases[] = {
	    {"hub, tick", KORVCLASS_HUB, false},
	    {"hub, poll", KORVCLASS_HUB, true},
	    {"mesh dongle, tick", KORVCLASS_MESHDONGLE, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const uint32_t row = korvane_test::findRowOfClass(c.cls);
		ASSERT_NE(row, 0u);
		FakeDevice bus(row, 7100);
		ASSERT_EQ(bus.attach(), 0);

		ScanHold &h = hold();
		h.arm();
		KorvaneManagerHandle m = nullptr;
		std::thread poller;
		if (c.byPoll) {
			poller = std::thread([] { (void)KorvaneManager_poll(); });
		} else {
			// An open manager keeps the central thread, and its tick, running.
			ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
			ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
		}
		{
			std::unique_lock<std::mutex> l(h.mu);
			ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.inScan; }));
			EXPECT_EQ(h.scanned, bus.device());
		}

		KorvaneHandle devices[4] = {};
		size_t count = 4;
		EXPECT_EQ(Korvane_getChildDevices(nullptr, devices, &count), EKORVANE_OK);
		EXPECT_EQ(count, 1u);
		EXPECT_EQ(devices[0], reinterpret_cast<KorvaneHandle>(bus.device()));
		{
			std::unique_lock<std::mutex> l(h.mu);
			h.listed = true;
			h.cv.notify_all();
			ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.done; }));
			EXPECT_TRUE(h.listedDuringScan) << "the list was held while the bus was scanned";
		}
		EXPECT_EQ(Korvane_releaseDevices(devices, count), EKORVANE_OK);
		if (poller.joinable())
			poller.join();
		if (m != nullptr) {
			EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
		}
		bus.detach();
		Korvane_resetLibrary();
	}
}

// With no bus device registered and nothing waiting the tick holds itself
// (and no scan walks the devices); a bus device added then resumes it, and
// the tick scans that bus again at its period.
TEST_F(BusScan, ABusAddedWhileTheTickIsHeldIsScanned) {
	KorvaneManagerHandle m = nullptr;
	ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([] { return KorvaneCentralTickHeld() == 1; }));
	EXPECT_EQ(KorvaneBusDevicesCount(), 0u);

	const uint32_t row = korvane_test::findRowOfClass(KORVCLASS_HUB);
	ASSERT_NE(row, 0u);
	FakeDevice bus(row, 7200);
	ScanHold &h = hold();
	h.arm();
	ASSERT_EQ(bus.attach(), 0);
	EXPECT_EQ(KorvaneBusDevicesCount(), 1u);
	{
		std::unique_lock<std::mutex> l(h.mu);
		ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.inScan; }));
		EXPECT_EQ(h.scanned, bus.device());
		h.listed = true;
		h.cv.notify_all();
		ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.done; }));
	}
	// While the bus is registered the tick keeps scanning it.
	h.arm();
	{
		std::unique_lock<std::mutex> l(h.mu);
		ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.inScan; }));
		h.listed = true;
		h.cv.notify_all();
		ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.done; }));
	}
	EXPECT_EQ(KorvaneCentralTickHeld(), 0);

	bus.detach();
	EXPECT_EQ(KorvaneBusDevicesCount(), 0u);
	EXPECT_TRUE(korvane_test::eventually([] { return KorvaneCentralTickHeld() == 1; }));
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
}

} // namespace
