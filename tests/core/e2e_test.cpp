// The whole core end to end on the fake device: open with criteria, wait
// for the attach, requests and events through the dispatcher, a manager's
// attach and detach events, close and shut-down with no handle left; and
// the races of a detach with an attach handler in progress.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/log.h"
#include "korvane22/manager.h"
#include "core/manager.h"
#include "support/eventually.h"
#include "support/fake_device.h"

using korvane_test::FakeDevice;
using namespace std::chrono_literals;

namespace {

// What the application side of the scenario sees.
struct App {
	std::mutex mu;
	std::condition_variable cv;
	std::thread::id attachThread;
	int attaches = 0;
	int detaches = 0;
	std::vector<double> values;
	int managerAttaches = 0;
	int managerDetaches = 0;
	KorvaneChannel_bridgeInput_t classHook = nullptr;

	template <class Pred>
	bool waitUntil(Pred p) {
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, korvane_test::scaled(5s), p);
	}
};

App *gApp = nullptr;

void onAttach(KorvaneHandle, void *ctx) {
	auto *app = static_cast<App *>(ctx);
	std::lock_guard<std::mutex> g(app->mu);
	app->attachThread = std::this_thread::get_id();
	app->attaches++;
	app->cv.notify_all();
}

void onDetach(KorvaneHandle, void *ctx) {
	auto *app = static_cast<App *>(ctx);
	std::lock_guard<std::mutex> g(app->mu);
	app->detaches++;
	app->cv.notify_all();
}

// The class hook, with a record of the event values it is given.
KorvaneReturnCode recordingHook(KorvaneChannel *ch, BridgePacket *bp) {
	if (bridgePacketIsEvent(bp) && bp->packetType == BP_VOLTAGECHANGE) {
		std::lock_guard<std::mutex> g(gApp->mu);
		gApp->values.push_back(getBridgePacketDouble(bp, 0));
		gApp->cv.notify_all();
	}
	return gApp->classHook(ch, bp);
}

void onManagerAttach(KorvaneManagerHandle, void *ctx, KorvaneHandle) {
	auto *app = static_cast<App *>(ctx);
	std::lock_guard<std::mutex> g(app->mu);
	app->managerAttaches++;
	app->cv.notify_all();
}

void onManagerDetach(KorvaneManagerHandle, void *ctx, KorvaneHandle) {
	auto *app = static_cast<App *>(ctx);
	std::lock_guard<std::mutex> g(app->mu);
	app->managerDetaches++;
	app->cv.notify_all();
}

int countVisitor(KorvaneDevice *, const KorvaneUniqueChannelDef *, int, int, void *ctx) {
	++*static_cast<int *>(ctx);
	return 0;
}

TEST(EndToEnd, OpenRequestEventsManagerCloseAndFinalize) {
	Korvane_resetLibrary();
	char dir[] = "/tmp/korvane_e2e_XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string log = std::string(dir) + "/e2e.log";
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_DEBUG, log.c_str()), 0);

	App app;
	gApp = &app;
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 2);
	ASSERT_NE(row, 0u);
	auto *fake = new FakeDevice(row, 1500, "lab");
	int channels = 0;
	(void)walkDeviceChannels(fake->device(), countVisitor, &channels);

	KorvaneManagerHandle manager = nullptr;
	ASSERT_EQ(KorvaneManager_create(&manager), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnAttachHandler(manager, onManagerAttach, &app), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnDetachHandler(manager, onManagerDetach, &app), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(manager), EKORVANE_OK);
	ASSERT_EQ(fake->attach(), 0);
	EXPECT_TRUE(app.waitUntil([&] { return app.managerAttaches == channels; }));

	// Open with criteria and wait for the attach.
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	KorvaneHandle h = &ch->header;
	ASSERT_EQ(Korvane_setDeviceSerialNumber(h, 1500), EKORVANE_OK);
	ASSERT_EQ(Korvane_setChannel(h, 1), EKORVANE_OK);
	ASSERT_EQ(Korvane_setOnAttachHandler(h, onAttach, &app), EKORVANE_OK);
	ASSERT_EQ(Korvane_setOnDetachHandler(h, onDetach, &app), EKORVANE_OK);
	app.classHook = ch->bridgeInput;
	ch->bridgeInput = recordingHook;
	ASSERT_EQ(Korvane_openWaitForAttachment(h, 5000), EKORVANE_OK);
	{
		std::lock_guard<std::mutex> g(app.mu);
		EXPECT_EQ(app.attaches, 1) << "the handler ran before the wait ended";
		EXPECT_NE(app.attachThread, std::this_thread::get_id()) << "on a dispatcher thread";
	}
	EXPECT_EQ(ch->index, 1);
	std::vector<korvane_test::FakePacket> got = fake->packets();
	ASSERT_GE(got.size(), 2u);
	EXPECT_EQ(got[0].type, static_cast<uint32_t>(BP_OPENRESET));
	EXPECT_EQ(got.back().type, static_cast<uint32_t>(BP_ENABLE)) << "enabled after the handler";

	// A synchronous request answers the device's result.
	ASSERT_TRUE(supportedBridgePacket(ch, BP_SETDATAINTERVAL));
	fake->setResult(BP_SETDATAINTERVAL, EKORVANE_BUSY);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 100u), 0);
	EXPECT_EQ(dispatchUserRequest(ch, bp, nullptr, nullptr), EKORVANE_BUSY);
	EXPECT_EQ(fake->packets().back().type, static_cast<uint32_t>(BP_SETDATAINTERVAL));

	// Events arrive in order.
	constexpr int kEvents = 50;
	for (int i = 0; i < kEvents; i++)
		ASSERT_EQ(fake->injectEvent(ch->uniqueIndex, BP_VOLTAGECHANGE, "%g", static_cast<double>(i)), 0);
	ASSERT_TRUE(app.waitUntil([&] { return app.values.size() == kEvents; }));
	for (int i = 0; i < kEvents; i++)
		EXPECT_EQ(app.values[static_cast<size_t>(i)], static_cast<double>(i));

	// Close: the device is reset; no detach handler for a close.
	ASSERT_EQ(Korvane_close(h), EKORVANE_OK);
	EXPECT_TRUE(fake->waitForPackets(BP_CLOSERESET, 1, 2000));
	ASSERT_EQ(Korvane_delete(&h), EKORVANE_OK);

	// The device goes: the manager hears of every channel.
	fake->detach();
	EXPECT_TRUE(app.waitUntil([&] { return app.managerDetaches == channels; }));
	EXPECT_EQ(app.detaches, 0);
	ASSERT_EQ(KorvaneManager_delete(&manager), EKORVANE_OK);
	delete fake;

	// Shut-down leaves no object alive.
	ASSERT_EQ(Korvane_finalize(0), EKORVANE_OK);
	std::ifstream in(log);
	std::stringstream text;
	text << in.rdbuf();
	EXPECT_NE(text.str().find("korvcount=0"), std::string::npos);
	unlink(log.c_str());
	rmdir(dir);
	Korvane22Initialize();
	gApp = nullptr;
}

// A device that detaches while the channel's attach handler runs: the
// detach waits for the handler, the detach handler follows it, and the
// channel is open and unattached afterwards. The handler calls back into
// the library, also into the device list.
TEST(EndToEnd, DetachWhileTheAttachHandlerRuns) {
	Korvane_resetLibrary();
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	struct Ctx {
		std::atomic<int> inHandler{0};
		std::atomic<bool> release{false};
		std::atomic<int> detached{0};
	} ctx;
	auto slowAttach = [](KorvaneHandle ch, void *c) {
		auto *x = static_cast<Ctx *>(c);
		x->inHandler++;
		while (!x->release.load())
			std::this_thread::sleep_for(1ms);
		KorvaneHandle list[8];
		size_t n = 8;
		if (Korvane_getChildDevices(nullptr, list, &n) == EKORVANE_OK)
			Korvane_releaseDevices(list, n);
		int serial = 0;
		(void)Korvane_getDeviceSerialNumber(ch, &serial);
	};
	auto onDetached = [](KorvaneHandle, void *c) { static_cast<Ctx *>(c)->detached++; };

	for (int round = 0; round < 10; round++) {
		ctx.inHandler = 0;
		ctx.release = false;
		ctx.detached = 0;
		FakeDevice fake(row, 9600 + round);
		ASSERT_EQ(fake.attach(), 0);
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
		KorvaneHandle h = &ch->header;
		Korvane_setDeviceSerialNumber(h, 9600 + round);
		Korvane_setOnAttachHandler(h, slowAttach, &ctx);
		Korvane_setOnDetachHandler(h, onDetached, &ctx);
		ASSERT_EQ(Korvane_open(h), EKORVANE_OK);
		(void)korvane_test::eventually([&] { return ctx.inHandler.load() != 0; }, 2s);
		ASSERT_EQ(ctx.inHandler.load(), 1);

		std::thread detacher([&] { fake.detach(); });
		std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
		ctx.release = true;
		detacher.join();
		(void)korvane_test::eventually([&] { return ctx.detached.load() != 0; }, 2s);
		EXPECT_EQ(ctx.detached.load(), 1) << "round " << round;
		(void)korvane_test::eventually(
		    [&] { return !KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG); }, 2s);
		EXPECT_FALSE(KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG | KORVANE_ATTACHING_FLAG));
		EXPECT_TRUE(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG));
		EXPECT_TRUE(isChannelRegistered(ch));
		ASSERT_EQ(Korvane_delete(&h), EKORVANE_OK);
	}
	Korvane_resetLibrary();
}

} // namespace
