// Local devices end to end on the scripted platform layer: the scan
// attaches them, the first channel's attach opens the platform handle and
// starts the read thread, reports reach the driver, time-outs and read
// errors end the thread (with a reset) or not as the model says, sends
// that fail reset the device, and the last close or an unplug closes the
// handle and joins the thread.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "core/stats.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "korvane22/usb.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"
#include "transport/connection.h"
#include "transport/platform/platform.h"

using korvane_test::eventually;
using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

namespace {

// Interface boards of one product whose firmware versions fall in two rows:
// the older one lets reads time out in normal use, the newer does not.
constexpr uint32_t kExpectsTimeouts = 13; // QZ507 below 601
constexpr uint32_t kTimeoutResets = 14;   // QZ507 601
constexpr uint32_t kNoReadThread = 3;     // QZ501 servo controller, 200
constexpr uint32_t kSpiHub = 135;         // a hub on the SPI bus

using korvane_test::waitMs;

uint32_t stat(const char *name) {
	uint32_t v = 0;
	EXPECT_EQ(getKorvaneStat(name, &v), 0);
	return v;
}

int32_t readCount(KorvaneDevice *d) {
	KorvaneLock(d);
	const int32_t n = d->readCount;
	KorvaneUnlock(d);
	return n;
}

KorvaneUSBConnection *usbConn(KorvaneDevice *d) { return KorvaneUSBConnectionCast(d->conn); }

int32_t readState(KorvaneDevice *d) {
	KorvaneUSBConnection *c = usbConn(d);
	zul_mutex_lock(&c->readLock);
	const int32_t s = c->readThreadState;
	zul_mutex_unlock(&c->readLock);
	return s;
}

// The USB read path's exported switches, accessed atomically as their
// header asks of a threaded application.
int32_t loadFlag(int32_t &flag) { return std::atomic_ref<int32_t>(flag).load(); }
void storeFlag(int32_t &flag, int32_t value) { std::atomic_ref<int32_t>(flag).store(value); }

class LocalDevice : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override {
		storeFlag(pause_usb_traffic, 0); // a failed pause test pauses no other
		korvane_test::closeChannel(&channel_);
		platform_.reset();
		Korvane_resetLibrary();
	}

	// Plugs a device of the row and opens its first digital output.
	ScriptedId plugAndOpen(uint32_t rowUid, int serial) {
		const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(rowUid, serial));
		channel_ = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, serial, 0);
		EXPECT_NE(channel_, nullptr);
		return id;
	}

	std::unique_ptr<ScriptedPlatform> platform_ = std::make_unique<ScriptedPlatform>();
	KorvaneChannel *channel_ = nullptr;
};

// The scan matches a device to its row by vendor, product and version.
TEST_F(LocalDevice, TheScanPicksTheRowOfTheDevice) {
	struct Case {
		uint32_t row;
		int version;
		uint32_t expectedRow; // 0: no row, never attached
	} const cases[] = {
	    {kExpectsTimeouts, 600, kExpectsTimeouts},
	    {kExpectsTimeouts, 601, kTimeoutResets},
	    {kNoReadThread, 200, kNoReadThread},
	    {kExpectsTimeouts, 99999, 0},
	};
	int serial = 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.version);
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(c.row, ++serial);
		spec.version = c.version;
		const ScriptedId id = platform_->plug(spec);
		KorvaneDevice *d = platform_->device(id);
		if (c.expectedRow == 0) {
			EXPECT_EQ(d, nullptr);
			continue;
		}
		ASSERT_NE(d, nullptr);
		EXPECT_TRUE(platform_->attached(id));
		EXPECT_EQ(d->deviceInfo.UDD->uid, c.expectedRow);
		EXPECT_EQ(d->deviceInfo.serialNumber, serial);
		EXPECT_EQ(d->connType, KORVCONN_USB);
		KorvaneRelease(&d);
	}
}

// The first attach opens the handle and starts the read thread; every
// report reaches the driver and is counted; the last close closes the
// handle and has joined the thread when it returns.
TEST_F(LocalDevice, OpenReadAndClose) {
	const uint32_t threadsBefore = stat("usb.readthreads_ever");
	const ScriptedId id = plugAndOpen(kTimeoutResets, 2001);
	ASSERT_NE(channel_, nullptr);
	EXPECT_TRUE(platform_->isOpen(id));
	EXPECT_EQ(platform_->opens(id), 1);
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(usbConn(d)->inputReportLength, 8);
	EXPECT_EQ(usbConn(d)->outputReportLength, 8);
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000))) << "the read thread reads";
	EXPECT_EQ(readState(d), KORVANE_READTHREAD_RUNNING);
	EXPECT_EQ(stat("usb.readthreads"), 1u);
	EXPECT_EQ(stat("usb.readthreads_ever") - threadsBefore, 1u);

	for (int i = 0; i < 5; i++)
		platform_->pushReport(id, {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7});
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	EXPECT_EQ(readCount(d), 5);

	korvane_test::closeChannel(&channel_);
	EXPECT_FALSE(platform_->isOpen(id));
	EXPECT_EQ(platform_->closes(id), 1);
	EXPECT_EQ(readState(d), KORVANE_READTHREAD_NONE) << "the close joined the thread";
	EXPECT_TRUE(eventually([&] { return stat("usb.readthreads") == 0; }));
	EXPECT_EQ(platform_->resets(id), 0);
	KorvaneRelease(&d);
}

// What a read result does to the read thread, by model.
TEST_F(LocalDevice, ReadResultsEndTheThreadOrNot) {
	struct Case {
		const char *name;
		uint32_t row;
		KorvaneReturnCode code;
		bool keepsReading;
		int resets;
	} const cases[] = {
	    {"expected time-out", kExpectsTimeouts, EKORVANE_TIMEOUT, true, 0},
	    {"unexpected time-out", kTimeoutResets, EKORVANE_TIMEOUT, false, 1},
	    {"call again", kTimeoutResets, EKORVANE_AGAIN, true, 0},
	    {"I/O error", kExpectsTimeouts, EKORVANE_IO, false, 1},
	    {"handle closed", kTimeoutResets, EKORVANE_INTERRUPTED, false, 0},
	    {"device gone", kTimeoutResets, EKORVANE_NOTATTACHED, false, 0},
	};
	int serial = 3000;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const ScriptedId id = plugAndOpen(c.row, ++serial);
		ASSERT_NE(channel_, nullptr);
		KorvaneDevice *d = platform_->device(id);
		ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
		platform_->pushReadResult(id, c.code);
		platform_->pushReport(id, {1, 2, 3, 4, 5, 6, 7, 8});
		if (c.keepsReading) {
			ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
			EXPECT_EQ(readCount(d), 1) << "the report after it was read";
			EXPECT_EQ(readState(d), KORVANE_READTHREAD_RUNNING);
		} else {
			ASSERT_TRUE(eventually([&] { return readState(d) == KORVANE_READTHREAD_NONE; }));
			EXPECT_EQ(readCount(d), 0) << "nothing read after the end";
		}
		ASSERT_TRUE(eventually([&] { return platform_->resets(id) == c.resets; }));
		korvane_test::closeChannel(&channel_);
		EXPECT_EQ(platform_->resets(id), c.resets);
		EXPECT_FALSE(platform_->isOpen(id));
		KorvaneRelease(&d);
		platform_->unplug(id);
	}
	EXPECT_TRUE(eventually([&] { return stat("usb.readthreads") == 0; }));
}

// A device that times out in its own time (no scripted item) behaves like
// a scripted time-out.
TEST_F(LocalDevice, AReadTimeOutOfItsOwn) {
	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kTimeoutResets, 4100);
	spec.readTimeoutMs = 20;
	const ScriptedId id = platform_->plug(spec);
	channel_ = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 4100, 0);
	ASSERT_NE(channel_, nullptr);
	EXPECT_TRUE(platform_->waitResets(id, 1, waitMs(5000)));
	KorvaneDevice *d = platform_->device(id);
	EXPECT_TRUE(eventually([&] { return readState(d) == KORVANE_READTHREAD_NONE; }));
	KorvaneRelease(&d);
}

// A model that sends no reports gets no read thread; the join returns at
// once.
TEST_F(LocalDevice, AModelWithoutReportsGetsNoThread) {
	const uint32_t threadsBefore = stat("usb.readthreads_ever");
	const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(kNoReadThread, 4200));
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	ASSERT_EQ(openDevice(d), EKORVANE_OK);
	EXPECT_TRUE(platform_->isOpen(id));
	EXPECT_EQ(readState(d), KORVANE_READTHREAD_NONE);
	EXPECT_EQ(stat("usb.readthreads_ever"), threadsBefore);
	joinUSBReadThread(usbConn(d));
	closeDevice(d, 0);
	EXPECT_FALSE(platform_->isOpen(id));
	EXPECT_EQ(platform_->reads(id), 0);
	KorvaneRelease(&d);
}

// The open's failures, in the open's order: a platform open that fails
// leaves nothing; a driver start that fails closes the driver, stops the
// thread and closes the handle.
struct Hooks {
	static std::atomic<int> closes;
	static KorvaneReturnCode failInit(KorvaneDevice *) { return EKORVANE_BADVERSION; }
	static KorvaneReturnCode countClose(KorvaneDevice *) {
		closes++;
		return EKORVANE_OK;
	}
};
std::atomic<int> Hooks::closes{0};

TEST_F(LocalDevice, FailedOpensUndoWhatTheyDid) {
	const uint32_t threadsBefore = stat("usb.readthreads_ever");
	const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(kTimeoutResets, 4300));
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	Hooks::closes = 0;
	d->close = Hooks::countClose;

	platform_->failOpens(id, EKORVANE_IO);
	EXPECT_EQ(openDevice(d), EKORVANE_IO);
	EXPECT_EQ(Hooks::closes, 0);
	EXPECT_EQ(platform_->opens(id), 0);
	EXPECT_EQ(KorvaneCKFlags(d, KORVANE_OPEN_FLAG), 0u);
	EXPECT_EQ(stat("usb.readthreads_ever"), threadsBefore);

	d->initAfterOpen = Hooks::failInit;
	EXPECT_EQ(openDevice(d), EKORVANE_BADVERSION);
	EXPECT_EQ(Hooks::closes, 1);
	EXPECT_EQ(platform_->opens(id), 1);
	EXPECT_EQ(platform_->closes(id), 1);
	EXPECT_EQ(stat("usb.readthreads_ever") - threadsBefore, 1u) << "the thread was started before the driver";
	EXPECT_EQ(readState(d), KORVANE_READTHREAD_NONE) << "and joined";
	EXPECT_EQ(KorvaneCKFlags(d, KORVANE_OPEN_FLAG), 0u);
	EXPECT_EQ(KorvaneGetRefCnt(d->conn), 1) << "no use of the connection left";
	KorvaneRelease(&d);
}

// The application's switch of the USB reads, through the exported
// integers as an application sets and reads them. While the pause is set no read is
// made and the thread says it is paused; clearing it lets the thread read
// what waited.
TEST_F(LocalDevice, PausedTrafficIsNotRead) {
	const ScriptedId id = plugAndOpen(kTimeoutResets, 4400);
	ASSERT_NE(channel_, nullptr);
	KorvaneDevice *d = platform_->device(id);
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	EXPECT_EQ(loadFlag(usb_read_paused), 0) << "reading";
	storeFlag(pause_usb_traffic, 1);
	platform_->pushReport(id, {1}); // ends the read in progress
	ASSERT_TRUE(eventually([] { return loadFlag(usb_read_paused) == 1; }));
	const int reads = platform_->reads(id);
	platform_->pushReport(id, {2});
	// The thread sets the answer again on every turn of its pause: two
	// turns that begin after the report waits have passed it by.
	for (int turn = 0; turn < 2; turn++) {
		storeFlag(usb_read_paused, 0);
		ASSERT_TRUE(eventually([] { return loadFlag(usb_read_paused) == 1; })) << turn;
	}
	EXPECT_EQ(platform_->reads(id), reads);
	EXPECT_EQ(readCount(d), 1);

	storeFlag(pause_usb_traffic, 0);
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	EXPECT_EQ(readCount(d), 2) << "the report that waited";
	EXPECT_EQ(loadFlag(usb_read_paused), 0);
	KorvaneRelease(&d);
}

// Send results: a time-out and a failure reset the device, a closed handle
// and a gone device do not; sent reports are recorded in order.
TEST_F(LocalDevice, SendResults) {
	const ScriptedId id = plugAndOpen(kTimeoutResets, 4500);
	ASSERT_NE(channel_, nullptr);
	// The board's driver wrote the opened output's reset: not one of ours.
	platform_->clearSent(id);
	KorvaneDevice *d = platform_->device(id);
	struct Case {
		KorvaneReturnCode code;
		int resets;
	} const cases[] = {
	    {EKORVANE_OK, 0},
	    {EKORVANE_TIMEOUT, 1},
	    {EKORVANE_IO, 1},
	    {EKORVANE_INTERRUPTED, 0},
	    {EKORVANE_NOTATTACHED, 0},
	};
	int resets = 0;
	const uint8_t bytes[4] = {9, 8, 7, 6};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		if (c.code != EKORVANE_OK)
			platform_->failSends(id, c.code);
		EXPECT_EQ(KorvaneDevice_sendpacket(d, bytes, sizeof bytes), c.code);
		resets += c.resets;
		EXPECT_EQ(platform_->resets(id), resets);
	}
	const uint8_t second[2] = {1, 2};
	EXPECT_EQ(KorvaneDevice_sendpacket(d, second, sizeof second), EKORVANE_OK);
	const auto sent = platform_->sent(id);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(bytes, bytes + 4));
	EXPECT_EQ(sent[1].bytes, std::vector<uint8_t>(second, second + 2));
	EXPECT_LE(sent[0].timeUsec, sent[1].timeUsec);
	EXPECT_EQ(platform_->failedSends(id), 4);

	// A device that answers what it is sent: the answer comes back as a
	// report, read by the read thread.
	platform_->setResponder(id, [&](ScriptedId from, const std::vector<uint8_t> &report) {
		std::vector<uint8_t> answer = report;
		answer[0] |= 0x40;
		platform_->pushReport(from, answer);
	});
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	const int32_t before = readCount(d);
	EXPECT_EQ(KorvaneDevice_sendpacket(d, second, sizeof second), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return readCount(d) == before + 1; }));
	platform_->setResponder(id, nullptr);
	KorvaneRelease(&d);
}

// Unplugging detaches the device (the channel sees the detach, the handle
// closes, the thread ends); plugging it in again attaches it to the same
// channel, which stayed open.
struct AttachCounts {
	std::mutex mu;
	int attaches = 0;
	int detaches = 0;
	static void onAttach(KorvaneHandle, void *ctx) {
		auto *a = static_cast<AttachCounts *>(ctx);
		std::lock_guard<std::mutex> l(a->mu);
		a->attaches++;
	}
	static void onDetach(KorvaneHandle, void *ctx) {
		auto *a = static_cast<AttachCounts *>(ctx);
		std::lock_guard<std::mutex> l(a->mu);
		a->detaches++;
	}
	int get(int AttachCounts::*field) {
		std::lock_guard<std::mutex> l(mu);
		return this->*field;
	}
};

TEST_F(LocalDevice, UnplugDetachesAndPlugInAttachesAgain) {
	AttachCounts counts;
	const ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kExpectsTimeouts, 4600);
	ScriptedId id = plugAndOpen(kExpectsTimeouts, 4600);
	ASSERT_NE(channel_, nullptr);
	ASSERT_EQ(Korvane_setOnAttachHandler(&channel_->header, AttachCounts::onAttach, &counts), EKORVANE_OK);
	ASSERT_EQ(Korvane_setOnDetachHandler(&channel_->header, AttachCounts::onDetach, &counts), EKORVANE_OK);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
		KorvaneDevice *d = platform_->device(id);
		platform_->unplug(id);
		EXPECT_FALSE(KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG));
		EXPECT_FALSE(platform_->isOpen(id));
		EXPECT_EQ(readState(d), KORVANE_READTHREAD_NONE);
		EXPECT_TRUE(eventually([&] { return counts.get(&AttachCounts::detaches) == round + 1; }));
		KorvaneRelease(&d);
		EXPECT_EQ(platform_->device(id), nullptr) << "the scan gave the device back";

		id = platform_->plug(spec);
		EXPECT_TRUE(eventually([&] { return counts.get(&AttachCounts::attaches) == round + 1; }));
		EXPECT_TRUE(platform_->isOpen(id));
	}
}

// A manager sees the device's channels come with the plug-in and go with
// the unplug, once each.
struct ManagerCounts {
	std::atomic<int> attaches{0};
	std::atomic<int> detaches{0};
	std::atomic<int> others{0}; // channels of other devices
	static int serial(KorvaneHandle ch) {
		int serial = 0;
		return Korvane_getDeviceSerialNumber(ch, &serial) == EKORVANE_OK ? serial : 0;
	}
	static void onAttach(KorvaneManagerHandle, void *ctx, KorvaneHandle ch) {
		auto *c = static_cast<ManagerCounts *>(ctx);
		(serial(ch) == 4650 ? c->attaches : c->others)++;
	}
	static void onDetach(KorvaneManagerHandle, void *ctx, KorvaneHandle ch) {
		if (serial(ch) == 4650)
			static_cast<ManagerCounts *>(ctx)->detaches++;
	}
};

TEST_F(LocalDevice, AManagerSeesTheDeviceComeAndGo) {
	// The manager's replay of the devices already attached has run once it
	// reported the one device there before it: the scripted device comes
	// after.
	korvane_test::FakeDevice before(kExpectsTimeouts, 4651);
	ASSERT_EQ(before.attach(), 0);
	ManagerCounts counts;
	KorvaneManagerHandle manager = nullptr;
	ASSERT_EQ(KorvaneManager_create(&manager), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnAttachHandler(manager, ManagerCounts::onAttach, &counts), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnDetachHandler(manager, ManagerCounts::onDetach, &counts), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(manager), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return counts.others.load() > 0; }));

	const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(kTimeoutResets, 4650));
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	int channels = 0;
	for (const KorvaneUniqueChannelDef &c : d->deviceInfo.UDD->channels) {
		if (c.uid == KORVANE_DEF_END)
			break;
		channels += static_cast<int>(c.count);
	}
	KorvaneRelease(&d);
	ASSERT_GT(channels, 0);
	EXPECT_TRUE(eventually([&] { return counts.attaches.load() == channels; }));
	platform_->unplug(id);
	EXPECT_TRUE(eventually([&] { return counts.detaches.load() == channels; }));
	EXPECT_EQ(counts.attaches.load(), channels);
	EXPECT_EQ(KorvaneManager_close(manager), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_delete(&manager), EKORVANE_OK);
	before.detach();
}

// An SPI device: every one gets a read thread, which goes on after a
// time-out and ends on any other failure, without a reset; its port
// string comes from the platform; its removal detaches it and joins the
// thread.
TEST_F(LocalDevice, AnSpiDevice) {
	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kSpiHub, 5100);
	spec.tarnDevicesString = "0:1 2:3";
	const ScriptedId id = platform_->plug(spec);
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->connType, KORVCONN_SPI);
	ASSERT_EQ(openDevice(d), EKORVANE_OK);
	KorvaneSPIConnection *conn = KorvaneSPIConnectionCast(d->conn);
	EXPECT_EQ(conn->platformHandle, id);
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	EXPECT_EQ(stat("spi.readthreads"), 1u);

	platform_->pushReport(id, {1, 2, 3});
	platform_->pushReadResult(id, EKORVANE_TIMEOUT);
	platform_->pushReport(id, std::vector<uint8_t>(200, 7)); // longer than an SPI packet
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	EXPECT_EQ(readCount(d), 2);

	char text[KORVANE_PLATFORM_STRING_SIZE] = {};
	EXPECT_EQ(spiPlatformOps()->getTARNDevicesString(text, sizeof text), EKORVANE_OK);
	EXPECT_STREQ(text, "0:1 2:3");

	platform_->pushReadResult(id, EKORVANE_IO);
	EXPECT_TRUE(eventually([&] {
		zul_mutex_lock(&conn->readLock);
		const bool ended = conn->readThreadState == KORVANE_READTHREAD_NONE;
		zul_mutex_unlock(&conn->readLock);
		return ended;
	}));
	EXPECT_EQ(platform_->resets(id), 0);
	EXPECT_TRUE(platform_->isOpen(id)) << "the thread's end does not close the device";

	platform_->unplug(id);
	EXPECT_FALSE(KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG));
	EXPECT_FALSE(platform_->isOpen(id));
	EXPECT_EQ(conn->platformHandle, -1);
	EXPECT_TRUE(eventually([&] { return stat("spi.readthreads") == 0; }));
	KorvaneRelease(&d);
}

// Reports that do not fit the model's layout: a short one reaches the
// driver with its own length, and one longer than the report buffer is
// cut to the buffer; the driver never sees bytes past what was read.
struct Seen {
	static std::mutex mu;
	static std::vector<std::vector<uint8_t>> reports;
	static KorvaneReturnCode dataInput(KorvaneDevice *, const uint8_t *bytes, size_t length) {
		std::lock_guard<std::mutex> l(mu);
		reports.emplace_back(bytes, bytes + length);
		return EKORVANE_OK;
	}
};
std::mutex Seen::mu;
std::vector<std::vector<uint8_t>> Seen::reports;

TEST_F(LocalDevice, ReportsOfTheWrongLength) {
	const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(kTimeoutResets, 4700));
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	d->dataInput = Seen::dataInput; // before the open starts the thread
	channel_ = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 4700, 0);
	ASSERT_NE(channel_, nullptr);

	const std::vector<uint8_t> shortReport = {0x11, 0x22, 0x33};
	const std::vector<uint8_t> full(8, 0x44);
	std::vector<uint8_t> oversized(KORVANE_USB_MAX_REPORT + 40);
	for (size_t i = 0; i < oversized.size(); i++)
		oversized[i] = static_cast<uint8_t>(i);
	platform_->pushReport(id, full);
	platform_->pushReport(id, shortReport);
	platform_->pushReport(id, oversized);
	platform_->pushReport(id, {});
	ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));

	std::lock_guard<std::mutex> l(Seen::mu);
	ASSERT_EQ(Seen::reports.size(), 4u);
	EXPECT_EQ(Seen::reports[0], full);
	EXPECT_EQ(Seen::reports[1], shortReport) << "no bytes of the report before it";
	EXPECT_EQ(Seen::reports[2], std::vector<uint8_t>(oversized.begin(), oversized.begin() + KORVANE_USB_MAX_REPORT));
	EXPECT_TRUE(Seen::reports[3].empty());
	KorvaneRelease(&d);
}

// Attach and detach again and again while the device keeps sending: every
// thread ends, every handle closes, nothing is left (the sanitizer builds
// check the races and the leaks).
TEST_F(LocalDevice, RepeatedAttachAndDetachWhileReportsStream) {
	const uint32_t objectsBefore = KorvaneObjectCount();
	const uint32_t threadsBefore = stat("usb.readthreads_ever");
	std::atomic<bool> stop{false};
	std::atomic<ScriptedId> current{0};
	std::thread feeder([&] {
		uint8_t n = 0;
		while (!stop.load()) {
			const ScriptedId id = current.load();
			if (id != 0)
				platform_->pushReport(id, {n++, 1, 2, 3, 4, 5, 6, 7});
			std::this_thread::yield();
		}
	});
	const ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kTimeoutResets, 4800);
	for (int round = 0; round < 15; round++) {
		SCOPED_TRACE(round);
		const ScriptedId id = platform_->plug(spec);
		current.store(id);
		channel_ = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 4800, 0);
		ASSERT_NE(channel_, nullptr);
		KorvaneDevice *d = platform_->device(id);
		ASSERT_TRUE(eventually([&] { return readCount(d) > 0; }));
		if (round % 2 == 0) {
			korvane_test::closeChannel(&channel_); // the last close
			EXPECT_FALSE(platform_->isOpen(id));
			platform_->unplug(id);
		} else {
			platform_->unplug(id); // the detach closes
			EXPECT_FALSE(platform_->isOpen(id));
			korvane_test::closeChannel(&channel_);
		}
		EXPECT_EQ(readState(d), KORVANE_READTHREAD_NONE);
		EXPECT_EQ(platform_->closes(id), 1);
		KorvaneRelease(&d);
	}
	stop.store(true);
	feeder.join();
	EXPECT_TRUE(eventually([&] { return stat("usb.readthreads") == 0; }));
	EXPECT_EQ(stat("usb.readthreads_ever") - threadsBefore, 15u);
	EXPECT_TRUE(eventually([&] { return KorvaneObjectCount() <= objectsBefore; })) << "every device was freed";
}

// Label writes on a scripted device: the descriptor reaches the device and
// the read-back fills the label; a write the device refuses is answered
// with its code.
TEST_F(LocalDevice, LabelWrites) {
	const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(kTimeoutResets, 4900));
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(KorvaneSetLabel(d, reinterpret_cast<const uint8_t *>("\x08\x03"
	                                                               "a\0b\0c\0")),
	    EKORVANE_OK);
	EXPECT_EQ(KorvaneRefreshLabelString(d), EKORVANE_OK);
	EXPECT_STREQ(d->deviceInfo.label, "abc");
	const auto writes = platform_->labelWrites(id);
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0], (std::vector<uint8_t>{8, 3, 'a', 0, 'b', 0, 'c', 0}));

	platform_->failLabelWrites(id, EKORVANE_IO);
	EXPECT_EQ(KorvaneSetLabel(d, reinterpret_cast<const uint8_t *>("\x04\x03x\0")), EKORVANE_IO);
	EXPECT_EQ(platform_->labelWrites(id).size(), 1u);
	KorvaneRelease(&d);
}

// The label writer through the C API on a device whose firmware cuts a
// long UTF-16 label at seven characters: the read-back is cut, the label
// is written again in the UTF-8 form and then reads back whole; a write
// the device refuses fails the call.
TEST_F(LocalDevice, WritingALabelThroughTheChannel) {
	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kTimeoutResets, 5200);
	spec.labelWrapBug = true;
	const ScriptedId id = platform_->plug(spec);
	channel_ = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 5200, 0);
	ASSERT_NE(channel_, nullptr);

	ASSERT_EQ(Korvane_writeDeviceLabel(&channel_->header, "short"), EKORVANE_OK);
	const char *label = nullptr;
	ASSERT_EQ(Korvane_getDeviceLabel(&channel_->header, &label), EKORVANE_OK);
	EXPECT_STREQ(label, "short");
	ASSERT_EQ(platform_->labelWrites(id).size(), 1u);

	ASSERT_EQ(Korvane_writeDeviceLabel(&channel_->header, "abcdefghij"), EKORVANE_OK);
	ASSERT_EQ(Korvane_getDeviceLabel(&channel_->header, &label), EKORVANE_OK);
	EXPECT_STREQ(label, "abcdefghij");
	const auto writes = platform_->labelWrites(id);
	ASSERT_EQ(writes.size(), 3u);
	EXPECT_EQ(writes[1].size(), 22u) << "the UTF-16 form first";
	const std::vector<uint8_t> utf8 = {14, 3, 0xFF, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
	EXPECT_EQ(writes[2], utf8);

	platform_->failLabelWrites(id, EKORVANE_IO);
	EXPECT_NE(Korvane_writeDeviceLabel(&channel_->header, "other"), EKORVANE_OK);
}

// The phone connector's block belongs to the platform layer: zero when
// made, accepted by the cast only once the platform wrote its magic.
TEST(PhoneConnection, TheCastAcceptsTheBlockOnlyWithItsMagic) {
	KorvaneLightningConnection *conn = mallocKorvaneLightningConnection();
	ASSERT_NE(conn, nullptr);
	for (uint8_t b : conn->block)
		EXPECT_EQ(b, 0);
	EXPECT_EQ(KorvaneLightningConnectionCast(conn), nullptr);
	const uint32_t magic = KORVTYPE_LIGHTNINGCONN;
	memcpy(conn->block, &magic, sizeof magic);
	EXPECT_EQ(KorvaneLightningConnectionCast(conn), conn);
	freeKorvaneLightningConnection(&conn);
	EXPECT_EQ(conn, nullptr);
	freeKorvaneLightningConnection(&conn); // nothing left to free
}

// The platform records: the build's own until a test installs another; the
// setter answers the one replaced and null restores the build's.
TEST(PlatformRecords, TestSettersInstallAndRestore) {
	EXPECT_EQ(usbPlatformOps(), &usbPlatform);
	EXPECT_EQ(spiPlatformOps(), &spiPlatform);
	EXPECT_EQ(phonePlatformOps(), &phonePlatform);
	UsbPlatformOps usb = usbPlatform;
	SpiPlatformOps spi = spiPlatform;
	PhonePlatformOps phone = phonePlatform;
	EXPECT_EQ(setUsbPlatformForTest(&usb), &usbPlatform);
	EXPECT_EQ(setSpiPlatformForTest(&spi), &spiPlatform);
	EXPECT_EQ(setPhonePlatformForTest(&phone), &phonePlatform);
	EXPECT_EQ(usbPlatformOps(), &usb);
	EXPECT_EQ(spiPlatformOps(), &spi);
	EXPECT_EQ(phonePlatformOps(), &phone);
	EXPECT_EQ(setUsbPlatformForTest(nullptr), &usb);
	EXPECT_EQ(setSpiPlatformForTest(nullptr), &spi);
	EXPECT_EQ(setPhonePlatformForTest(nullptr), &phone);
	EXPECT_EQ(usbPlatformOps(), &usbPlatform);

	// This build has no USB, SPI or phone layer: every operation refuses.
	uint8_t buf[8] = {};
	size_t len = sizeof buf;
	char text[KORVANE_PLATFORM_STRING_SIZE];
	EXPECT_EQ(usbPlatformOps()->getString(nullptr, 5, text), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(usbPlatformOps()->sendPacket(nullptr, buf, 1), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(spiPlatformOps()->getTARNDevicesString(text, sizeof text), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(spiPlatformOps()->readPacket(nullptr, buf, &len), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(phonePlatformOps()->sendPacket(nullptr, buf, 1), EKORVANE_UNSUPPORTED);
}

} // namespace
