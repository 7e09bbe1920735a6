// Opens, closes and the shut-down that meet each other: an open made while
// a close of the same channel is on its way registers the channel once (or
// not at all); Korvane_finalize made inside a library callback returns
// without shutting down; and a shut-down ends the waits of calls on other
// threads with EKORVANE_CLOSED and refuses new calls, while the library
// they use still stands.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/handle.h"
#include "korvane22/dictionary.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "korvane22/net.h"
#include "lifecycle_fixture.h"
#include "support/eventually.h"
#include "support/latch.h"
#include "support/fake_device.h"
#include "support/watchdog.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSerial = 6570;
constexpr int kAbsentSerial = 6571; // no device has it: its channels never attach

using korvane_test::Latch;

using korvane_test::deleteChannel;
using korvane_test::isOpen;
using korvane_test::newOutput;
using korvane_test::registryLinks;

class LifecycleTest : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		dog_.arm(::testing::UnitTest::GetInstance()->current_test_info()->name(), korvane_test::scaled(60s));
	}
	void TearDown() override {
		channelRegSetCloseHold(nullptr);
		KorvaneSetShutDownHold(nullptr);
		if (!KorvaneIsInitialized())
			Korvane22Initialize();
		for (KorvaneChannel *&ch : channels_)
			deleteChannel(&ch);
		dev_.reset();
		Korvane_resetLibrary();
		dog_.disarm();
	}

	// A fake device with digital outputs, attached.
	korvane_test::FakeDevice &device() {
		const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT, 2);
		EXPECT_NE(row, 0u);
		dev_ = std::make_unique<korvane_test::FakeDevice>(row, kSerial);
		EXPECT_EQ(dev_->attach(), 0);
		return *dev_;
	}
	// A digital output of the fake device, open and attached (deleted by
	// the fixture).
	KorvaneChannel *attachedOutput(int index) {
		KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, kSerial, index);
		channels_.push_back(ch);
		return ch;
	}
	// A digital output that never attaches, not opened (deleted by the
	// fixture).
	KorvaneChannel *absentOutput(int index) {
		KorvaneChannel *ch = newOutput(kAbsentSerial, index);
		channels_.push_back(ch);
		return ch;
	}

	std::vector<KorvaneChannel *> channels_;
	std::unique_ptr<korvane_test::FakeDevice> dev_;
	korvane_test::Watchdog dog_;
};

// ---------------------------------------------------------------------------
// An open that meets a close of the same channel

// The close of one channel is held once it has cleared the open flag and
// before it unregisters the channel.
Latch *tCloseLatch = nullptr;
KorvaneChannel *tHeldChannel = nullptr;
std::atomic<bool> tCloseHeldOnce{false};

void holdClose(KorvaneChannel *ch) {
	if (ch == tHeldChannel && tCloseLatch != nullptr && !tCloseHeldOnce.exchange(true))
		tCloseLatch->enterAndWait();
}

struct OpenDuringClose {
	const char *name;
	bool wait;        // Korvane_openWaitForAttachment (a short limit) instead of Korvane_open
	int answer;       // what the open answers
	bool openedAfter; // the channel is open and registered once both returned
};

class OpenDuringCloseTest : public LifecycleTest, public ::testing::WithParamInterface<OpenDuringClose> {};

// Whatever the open is, the channel ends registered once or not at all, the
// other channels stay listed, and later opens and closes find a sound list.
TEST_P(OpenDuringCloseTest, RegistersTheChannelOnceOrNotAtAll) {
	const OpenDuringClose &param = GetParam();
	KorvaneChannel *a = absentOutput(0);
	KorvaneChannel *c = absentOutput(1);
	KorvaneChannel *b = absentOutput(2);
	for (KorvaneChannel *ch : {a, c, b})
		ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	ASSERT_EQ(registryLinks(c), std::make_pair(1, 3));

	Latch latch;
	tCloseLatch = &latch;
	tHeldChannel = c;
	tCloseHeldOnce = false;
	channelRegSetCloseHold(&holdClose);
	std::thread closer([&] { EXPECT_EQ(Korvane_close(&c->header), EKORVANE_OK); });
	ASSERT_TRUE(latch.waitEntered());
	std::atomic<int> opened{-1};
	std::thread opener(
	    [&] { opened = param.wait ? Korvane_openWaitForAttachment(&c->header, 50) : Korvane_open(&c->header); });
	// The open waits for the close on its way (or, were it not to, would
	// be done by now).
	EXPECT_TRUE(korvane_test::eventually([&] { return dispatchCloseWaiters() == 1 || opened.load() != -1; }));
	EXPECT_EQ(opened.load(), -1) << "the open went on while the close was on its way";
	latch.release();
	closer.join();
	opener.join();
	channelRegSetCloseHold(nullptr);
	tCloseLatch = nullptr;

	EXPECT_EQ(opened.load(), param.answer);
	EXPECT_EQ(isOpen(c), param.openedAfter);
	EXPECT_EQ(isChannelRegistered(c) != 0, param.openedAfter);
	EXPECT_EQ(registryLinks(c), std::make_pair(param.openedAfter ? 1 : 0, param.openedAfter ? 3 : 2));
	EXPECT_EQ(KorvaneChannelCount(), param.openedAfter ? 3u : 2u);

	// Reopened, a fourth channel opened and closed: the list stays sound.
	ASSERT_EQ(Korvane_open(&c->header), EKORVANE_OK);
	KorvaneChannel *d = absentOutput(3);
	ASSERT_EQ(Korvane_open(&d->header), EKORVANE_OK);
	EXPECT_EQ(registryLinks(c), std::make_pair(1, 4));
	ASSERT_EQ(Korvane_close(&d->header), EKORVANE_OK);
	ASSERT_EQ(Korvane_close(&c->header), EKORVANE_OK);
	EXPECT_EQ(registryLinks(c), std::make_pair(0, 2));
	EXPECT_EQ(KorvaneChannelCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Opens, OpenDuringCloseTest,
    ::testing::Values(OpenDuringClose{"open", false, EKORVANE_OK, true},
        OpenDuringClose{"openWaitingTooShort", true, EKORVANE_TIMEOUT, false}),
    [](const ::testing::TestParamInfo<OpenDuringClose> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Korvane_finalize inside a callback

// What a callback saw of the Korvane_finalize it made.
struct FinalizeInCallback {
	std::atomic<int> calls{0};
	std::atomic<int> answer{-1};
	std::atomic<int> startedAfter{-1};
	std::mutex mu;
	std::thread::id thread;

	void run() {
		answer = Korvane_finalize(0);
		startedAfter = KorvaneIsInitialized();
		{
			std::lock_guard<std::mutex> lock(mu);
			thread = std::this_thread::get_id();
		}
		calls++;
	}
	std::thread::id ranOn() {
		std::lock_guard<std::mutex> lock(mu);
		return thread;
	}
	static void completion(KorvaneHandle, void *ctx, KorvaneReturnCode) {
		static_cast<FinalizeInCallback *>(ctx)->run();
	}
	static void detached(KorvaneHandle, void *ctx) { static_cast<FinalizeInCallback *>(ctx)->run(); }
};

// The callback's Korvane_finalize returned at once and left the library
// started; the application's own call, outside callbacks, shuts it down.
void expectRefusedThenShutDownOutside(FinalizeInCallback &f) {
	ASSERT_TRUE(korvane_test::eventually([&] { return f.calls.load() == 1; })) << "the callback's finalize hangs";
	EXPECT_EQ(f.answer.load(), EKORVANE_OK);
	EXPECT_EQ(f.startedAfter.load(), 1);
	EXPECT_EQ(KorvaneIsInitialized(), 1);
	EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
	EXPECT_EQ(KorvaneIsInitialized(), 0);
	Korvane22Initialize();
}

TEST_F(LifecycleTest, FinalizeInACompletionOnADispatcherReturnsWithoutShuttingDown) {
	device();
	KorvaneChannel *ch = attachedOutput(0);
	ASSERT_NE(ch, nullptr);
	FinalizeInCallback f;
	KorvaneDigitalOutput_setState_async(ch, 1, &FinalizeInCallback::completion, &f);
	expectRefusedThenShutDownOutside(f);
	EXPECT_NE(f.ranOn(), std::this_thread::get_id());
}

TEST_F(LifecycleTest, FinalizeInADetachHandlerReturnsWithoutShuttingDown) {
	korvane_test::FakeDevice &dev = device();
	KorvaneChannel *ch = attachedOutput(0);
	ASSERT_NE(ch, nullptr);
	FinalizeInCallback f;
	ASSERT_EQ(Korvane_setOnDetachHandler(&ch->header, &FinalizeInCallback::detached, &f), EKORVANE_OK);
	dev.detach();
	expectRefusedThenShutDownOutside(f);
	EXPECT_NE(f.ranOn(), std::this_thread::get_id());
}

TEST_F(LifecycleTest, FinalizeInACompletionThatACloseCallsReturnsWithoutShuttingDown) {
	korvane_test::FakeDevice &dev = device();
	KorvaneChannel *ch = attachedOutput(0);
	ASSERT_NE(ch, nullptr);
	// The device holds the first request; the close completes it on this
	// thread, and its callback shuts down.
	dev.closeGate(BP_SETSTATE);
	FinalizeInCallback f;
	KorvaneDigitalOutput_setState_async(ch, 1, &FinalizeInCallback::completion, &f);
	ASSERT_TRUE(dev.waitHeld(1, 5000));
	std::atomic<bool> closed{false};
	std::thread closer([&] {
		EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
		closed = true;
	});
	EXPECT_TRUE(korvane_test::eventually([&] { return closed.load(); })) << "the close hangs";
	dev.openGate();
	closer.join();
	EXPECT_EQ(f.calls.load(), 1);
	expectRefusedThenShutDownOutside(f);
}

// ---------------------------------------------------------------------------
// Calls on other threads while the library shuts down

Latch *tShutDownLatch = nullptr;

void holdShutDown() {
	if (tShutDownLatch != nullptr)
		tShutDownLatch->enterAndWait();
}

struct Completion {
	std::atomic<int> calls{0};
	std::atomic<int> code{-1};
	std::atomic<bool> onCaller{false};
	std::thread::id caller = std::this_thread::get_id();
	static void callback(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
		auto *c = static_cast<Completion *>(ctx);
		c->code = static_cast<int>(code);
		c->onCaller = std::this_thread::get_id() == c->caller;
		c->calls++;
	}
};

// Held once it has begun (and before it stops anything), the shut-down has
// already ended the open that waits for its attach (which undid itself
// with the library still standing) and the setter that waits for its
// result; calls made now are refused, an asynchronous one's callback
// called once at once.
// The calls that walk or change the device list, made while a shut-down
// runs or after it, answer as after it instead of using the list.
void expectDeviceListCallsRefused() {
	KorvaneHandle children[4] = {};
	size_t count = 4;
	EXPECT_EQ(Korvane_getChildDevices(nullptr, children, &count), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneDictionary_addDictionary(5001, "late"), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneDictionary_removeDictionary(5001), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneManager_poll(), EKORVANE_OK);
}

TEST_F(LifecycleTest, AShutDownEndsTheWaitsOfCallsInProgressAndRefusesNewOnes) {
	korvane_test::FakeDevice &dev = device();
	KorvaneChannel *ch = attachedOutput(0);
	ASSERT_NE(ch, nullptr);
	KorvaneChannel *waiting = absentOutput(0);
	KorvaneChannel *late = absentOutput(1);

	// A request the device holds, and a synchronous one queued behind it.
	dev.closeGate(BP_SETSTATE);
	Completion first;
	KorvaneDigitalOutput_setState_async(ch, 1, &Completion::callback, &first);
	ASSERT_TRUE(dev.waitHeld(1, 5000));
	std::atomic<int> setter{-1};
	std::thread setterThread([&] { setter = KorvaneDigitalOutput_setState(ch, 0); });
	ASSERT_TRUE(korvane_test::eventually([&] { return dispatchQueueCount(ch, 1) == 1; }));
	// An open that waits without a limit.
	std::atomic<int> opened{-1};
	std::thread openThread([&] { opened = Korvane_openWaitForAttachment(&waiting->header, 0); });
	ASSERT_TRUE(korvane_test::eventually([&] { return isChannelRegistered(waiting) != 0; }));

	KorvaneManagerHandle manager = nullptr;
	ASSERT_EQ(KorvaneManager_create(&manager), EKORVANE_OK);
	constexpr const char *kRule = "{\"addr\":\"127.0.0.2\"}";

	Latch latch;
	tShutDownLatch = &latch;
	KorvaneSetShutDownHold(&holdShutDown);
	std::atomic<bool> finalized{false};
	std::thread finalizer([&] {
		EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
		finalized = true;
	});
	ASSERT_TRUE(latch.waitEntered());

	EXPECT_TRUE(korvane_test::eventually([&] { return setter.load() != -1 && opened.load() != -1; }))
	    << "a wait in progress outlasts the shut-down's start";
	EXPECT_EQ(setter.load(), EKORVANE_CLOSED);
	EXPECT_EQ(opened.load(), EKORVANE_CLOSED);
	EXPECT_FALSE(isOpen(waiting));
	EXPECT_EQ(isChannelRegistered(waiting), 0);

	Completion refused;
	KorvaneDigitalOutput_setState_async(ch, 1, &Completion::callback, &refused);
	EXPECT_EQ(refused.calls.load(), 1);
	EXPECT_EQ(refused.code.load(), EKORVANE_CLOSED);
	EXPECT_TRUE(refused.onCaller.load());
	EXPECT_EQ(KorvaneDigitalOutput_setState(ch, 1), EKORVANE_CLOSED);
	EXPECT_EQ(Korvane_open(&late->header), EKORVANE_CLOSED);
	EXPECT_EQ(Korvane_openWaitForAttachment(&late->header, 100), EKORVANE_CLOSED);
	EXPECT_FALSE(isOpen(late));
	EXPECT_EQ(KorvaneManager_open(manager), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneManager_close(manager), EKORVANE_OK);
	EXPECT_EQ(KorvaneNet_setProperty("allowclient", "%s", kRule), EKORVANE_CLOSED);
	expectDeviceListCallsRefused();
	EXPECT_FALSE(finalized.load());

	latch.release();
	dev.openGate();
	finalizer.join();
	setterThread.join();
	openThread.join();
	KorvaneSetShutDownHold(nullptr);
	tShutDownLatch = nullptr;
	EXPECT_TRUE(finalized.load());
	EXPECT_EQ(first.calls.load(), 1);
	EXPECT_EQ(refused.calls.load(), 1);
	// Once it is done, too: the client rules no longer exist.
	EXPECT_EQ(KorvaneNet_setProperty("allowclient", "%s", kRule), EKORVANE_CLOSED);
	EXPECT_EQ(KorvaneManager_open(manager), EKORVANE_CLOSED);
	expectDeviceListCallsRefused();
	Korvane22Initialize();
	EXPECT_EQ(KorvaneManager_delete(&manager), EKORVANE_OK);
}

} // namespace
