// Library start-up, shut-down and reset, the central thread and its run
// loop, opening and closing channels, and the matching step's rules; plus
// the fatal reporter and the memory-diagnostics printer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "transport/connection.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "device/generic.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "core/manager.h"
#include "core/runloop.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"

using korvane_test::FakeDevice;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds with the rest cut off, so 299.9 counts as 299. The steady clock is not moved
// by changes of the system time.
int64_t msSince(Clock::time_point t0) {
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// For tests that touch state shared by the whole process: the device list, the channel and manager
// registries and the central thread. Resetting on both sides keeps one test's leftovers from the
// next, even when a test stops at a failed assertion.
class Library : public ::testing::Test {
  protected:
	// Each test starts from a freshly started library without a central
	// thread, and leaves one behind.
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

// Creates a channel that is neither open nor registered. A failed creation is recorded but does
// not stop the test. The caller owns the handle and normally ends it with deleteChannel.
KorvaneChannel *newChannel(Korvane_ChannelClass cls) {
	KorvaneChannel *ch = nullptr;
	EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, cls), EKORVANE_OK);
	return ch;
}

// Clears the caller's variable before the delete, which works on a copy of the handle. The channel
// may still be open; deleting it takes it out of the registry as well.
void deleteChannel(KorvaneChannel **ch) {
	KorvaneHandle h = &(*ch)->header;
	*ch = nullptr;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

// Registers a channel as an open does, without starting the central thread,
// so that a test runs the matching step itself.
KorvaneChannel *registerForMatching(Korvane_ChannelClass cls, int serial, int index) {
	KorvaneChannel *ch = newChannel(cls);
	ch->openInfo->serialNumber = serial;
	ch->openInfo->channel = index;
	// A serial number of -1 means any device. The criteria flag is set only for a given number,
	// and it is what the matching step uses to choose the pass in which the channel is listed.
	if (serial != -1)
		ch->openInfo->criteria |= KORVANE_CRITERIA_SERIALNUMBER;
	// Marked as open before it enters the registry, so it is never listed there as a closed
	// channel. Callers undo both steps with Korvane_close and then release their own reference.
	KorvaneSetFlags(ch, KORVANE_OPEN_FLAG);
	addChannel(ch);
	return ch;
}

bool attached(KorvaneChannel *ch) { return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG) != 0; }

// ---------------------------------------------------------------------------
// The run loop

struct Ticks {
	KorvaneRunLoop *loop;
	std::vector<Clock::time_point> at;
	int stopAfter;
};

// Stops the loop from inside its own callback, which lets the test run the loop on its own thread.
// The comparison is for equality, so the stop is asked for once.
void tick(void *ctx) {
	auto *t = static_cast<Ticks *>(ctx);
	t->at.push_back(Clock::now());
	if (static_cast<int>(t->at.size()) == t->stopAfter)
		KorvaneRunLoopStop(t->loop);
}

TEST(RunLoop, TimerFiresAtOnceThenEveryInterval) {
	KorvaneRunLoop *loop = KorvaneRunLoopCreate();
	Ticks t{loop, {}, 4};
	KorvaneRunLoopTimer *timer = KorvaneRunLoopTimerCreate(50, tick, &t);
	const auto t0 = Clock::now();
	KorvaneRunLoopAddTimer(loop, timer);
	KorvaneRunLoopRun(loop); // returns when the fourth tick stops it
	// The assertion has to come before the entries are indexed.
	ASSERT_EQ(t.at.size(), 4u);
	// Below the interval of 50 ms at normal scale, so a timer that first waited a whole interval
	// would fail here.
	EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(t.at[0] - t0),
	    korvane_test::scaled(std::chrono::milliseconds(40)))
	    << "first tick at once";
	// The lower limit of 45 ms leaves a little room for the clock. There is no upper limit, since
	// a busy machine may deliver a tick late.
	for (size_t i = 1; i < t.at.size(); i++)
		EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t.at[i] - t.at[i - 1]).count(), 45);
	// The timer leaves the loop before it is destroyed, and the loop goes last.
	KorvaneRunLoopRemoveTimer(loop, timer);
	KorvaneRunLoopTimerDestroy(&timer);
	KorvaneRunLoopDestroy(&loop);
	EXPECT_EQ(loop, nullptr);
}

TEST(RunLoop, SourceRunsOncePerLookAndStopIsKept) {
	KorvaneRunLoop *loop = KorvaneRunLoopCreate();
	std::atomic<int> runs{0};
	KorvaneRunLoopSource *source =
	    KorvaneRunLoopSourceCreate([](void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); }, &runs);
	KorvaneRunLoopAddSource(loop, source);

	// Two signals before the loop looks are one run: both are given before
	// the loop starts running.
	KorvaneRunLoopSourceSignal(source);
	KorvaneRunLoopSourceSignal(source);
	std::thread runner([&] { KorvaneRunLoopRun(loop); });
	KorvaneRunLoopWakeUp(loop);
	EXPECT_TRUE(korvane_test::eventually([&] { return runs.load() >= 1; }));
	EXPECT_EQ(runs.load(), 1);
	KorvaneRunLoopSourceSignal(source);
	// The signal marks the source and the wake-up makes a sleeping loop look at it, so after the
	// loop has started both are needed.
	KorvaneRunLoopWakeUp(loop);
	EXPECT_TRUE(korvane_test::eventually([&] { return runs.load() >= 2; }));
	EXPECT_EQ(runs.load(), 2);
	KorvaneRunLoopStop(loop);
	// Joining first makes sure that the next stop arrives while no run is in progress.
	runner.join();

	// A stop that comes before the run ends the run at once.
	KorvaneRunLoopStop(loop);
	const auto t0 = Clock::now();
	// Runs on the test's own thread: if the earlier stop were forgotten, nothing else would end
	// this call.
	KorvaneRunLoopRun(loop);
	EXPECT_LT(msSince(t0), korvane_test::scaled(std::chrono::milliseconds(100)).count());

	KorvaneRunLoopRemoveSource(loop, source);
	KorvaneRunLoopSourceDestroy(&source);
	KorvaneRunLoopDestroy(&loop);
}

// A held timer fires again only once resumed; the held loop still runs
// its source and stops when asked; adding the timer again ends a hold.
struct HeldTicks {
	KorvaneRunLoop *loop;
	// Guards the counters and holdAt, which the loop's thread and the test's thread both use.
	std::mutex mu;
	std::condition_variable cv;
	int ticks = 0;
	int holdAt = 0; // the tick that holds the timer (0: none)
	int sources = 0;

	// The condition is evaluated with the lock held, so it may read the fields directly but must
	// not lock the mutex itself. Returns false when the condition is still unmet after the scaled
	// five seconds.
	template <class Condition>
	bool waitFor(Condition c) {
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), c);
	}
};

// Counts, holds and notifies under one lock. A waiter that sees the tick count reach holdAt
// therefore knows that the hold is already in place.
void heldTick(void *ctx) {
	auto *t = static_cast<HeldTicks *>(ctx);
	std::lock_guard<std::mutex> g(t->mu);
	// The count is raised before the comparison, so the first tick compares 1 and a holdAt of 0
	// matches none.
	if (++t->ticks == t->holdAt)
		KorvaneRunLoopHoldTimer(t->loop);
	t->cv.notify_all();
}

void heldSource(void *ctx) {
	auto *t = static_cast<HeldTicks *>(ctx);
	std::lock_guard<std::mutex> g(t->mu);
	t->sources++;
	t->cv.notify_all();
}

TEST(RunLoop, HeldTimerFiresAgainOnlyOnceResumed) {
	HeldTicks t;
	t.loop = KorvaneRunLoopCreate();
	t.holdAt = 2;
	KorvaneRunLoopTimer *timer = KorvaneRunLoopTimerCreate(20, heldTick, &t);
	KorvaneRunLoopSource *source = KorvaneRunLoopSourceCreate(heldSource, &t);
	KorvaneRunLoopAddTimer(t.loop, timer);
	KorvaneRunLoopAddSource(t.loop, source);
	std::thread runner([&] { KorvaneRunLoopRun(t.loop); });

	ASSERT_TRUE(t.waitFor([&] { return t.ticks == 2; }));
	// Held: the source still runs; the tick count stays where it was
	// (read under the lock the tick takes).
	KorvaneRunLoopSourceSignal(source);
	KorvaneRunLoopWakeUp(t.loop);
	// The source having run proves that the loop still turns, so an unchanged tick count comes
	// from the hold and not from a stuck thread.
	ASSERT_TRUE(t.waitFor([&] { return t.sources == 1; }));
	{
		std::lock_guard<std::mutex> g(t.mu);
		EXPECT_EQ(t.ticks, 2);
		// Set while the timer is still held, so no tick can slip past the new mark before the
		// resume: ticks 3 and 4 follow, and the fourth holds again.
		t.holdAt = 4;
	}
	// A resume (twice: the second finds nothing held) brings the ticks
	// back until the next hold.
	KorvaneRunLoopResumeTimer(t.loop);
	KorvaneRunLoopResumeTimer(t.loop);
	ASSERT_TRUE(t.waitFor([&] { return t.ticks == 4; }));

	// Adding the timer again ends the hold and fires at once.
	KorvaneRunLoopRemoveTimer(t.loop, timer);
	KorvaneRunLoopAddTimer(t.loop, timer);
	// At least 5 and not exactly 5, because holdAt is still 4 and the ticks now run on freely.
	ASSERT_TRUE(t.waitFor([&] { return t.ticks >= 5; }));

	// A loop whose timer is held stops when asked.
	{
		std::lock_guard<std::mutex> g(t.mu);
		// Read and written under the lock the tick takes, so the very next tick is the one that
		// holds.
		t.holdAt = t.ticks + 1;
	}
	ASSERT_TRUE(t.waitFor([&] { return t.ticks == t.holdAt; }));
	KorvaneRunLoopStop(t.loop);
	runner.join();

	// The loop's thread has been joined, so no callback can still reach the timer, the source or
	// the counters on this stack.
	KorvaneRunLoopRemoveTimer(t.loop, timer);
	KorvaneRunLoopRemoveSource(t.loop, source);
	KorvaneRunLoopTimerDestroy(&timer);
	KorvaneRunLoopSourceDestroy(&source);
	KorvaneRunLoopDestroy(&t.loop);
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

TEST_F(Library, FinalizeRightAfterStartTouchesNoThread) {
	KorvaneChannel *ch = newChannel(KORVCHCLASS_DIGITALINPUT);
	EXPECT_EQ(KorvaneCentralThreadState(), KORVANE_CENTRALTHREAD_STOPPED);
	EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
	EXPECT_EQ(KorvaneIsInitialized(), 0);
	EXPECT_EQ(KorvaneCentralThreadState(), KORVANE_CENTRALTHREAD_STOPPED);
	EXPECT_EQ(Korvane_finalize(12345), EKORVANE_OK) << "a second finalize is harmless";
	// The handle outlives the shut-down. Opening and closing it then report that the library is
	// closed instead of starting a thread again.
	EXPECT_EQ(Korvane_open(&ch->header), EKORVANE_CLOSED) << "no central thread after shut-down";
	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_CLOSED);

	// Started again so that the channel is deleted, and the fixture's reset runs, in an
	// initialized library.
	Korvane22Initialize();
	EXPECT_EQ(KorvaneIsInitialized(), 1);
	EXPECT_EQ(KorvaneLogIsInitialized(), 1);
	deleteChannel(&ch);
}

TEST_F(Library, FirstOpenMatchesAtOnce) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 2);
	FakeDevice fake(row, 9001);
	ASSERT_EQ(fake.attach(), 0);
	auto t0 = Clock::now();
	KorvaneChannel *a = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 9001, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_LT(msSince(t0), korvane_test::scaled(std::chrono::milliseconds(200)).count())
	    << "the first open runs one matching step without waiting for a tick";
	// The fixture left the central thread stopped, so it was the open that started it.
	EXPECT_EQ(KorvaneCentralThreadState(), KORVANE_CENTRALTHREAD_RUNNING);

	// Later opens are matched by the next tick.
	t0 = Clock::now();
	KorvaneChannel *b = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 9001, 1);
	ASSERT_NE(b, nullptr);
	EXPECT_LT(msSince(t0), korvane_test::scaled(std::chrono::milliseconds(600)).count());
	EXPECT_EQ(fake.waitForPackets(BP_ENABLE, 2, 2000), true);
	korvane_test::closeChannel(&a);
	korvane_test::closeChannel(&b);
}

// A named condition for eventually; any answer other than 1 counts as not held.
bool tickHeld() { return KorvaneCentralTickHeld() == 1; }

// The tick holds itself once nothing waits for a device; whatever leaves a
// channel waiting resumes it: an open, a detach, an attach the dispatcher
// undid. A held tick that missed any of these would leave the channel
// unattached for good.
TEST_F(Library, HeldTickResumesForEveryWaitingChannel) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 3);
	auto first = std::make_unique<FakeDevice>(row, 9101);
	ASSERT_EQ(first->attach(), 0);
	KorvaneChannel *a = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 9101, 0);
	ASSERT_NE(a, nullptr);
	ASSERT_TRUE(korvane_test::eventually(tickHeld)) << "nothing waits: the tick holds";

	// An open while the tick is held.
	KorvaneChannel *b = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 9101, 1);
	ASSERT_NE(b, nullptr);

	// A detach: both channels wait for the device that comes next.
	ASSERT_TRUE(korvane_test::eventually(tickHeld));
	first->detach();
	// Has the serial number of the device that left, because the open channels ask for that number
	// and would ignore any other.
	FakeDevice second(row, 9101);
	ASSERT_EQ(second.attach(), 0);
	EXPECT_TRUE(korvane_test::eventually([&] { return attached(a) && attached(b); }));
	EXPECT_TRUE(second.waitForPackets(BP_ENABLE, 2, 5000));

	// An attach the dispatcher undoes (the device refuses its reset): the
	// channel is matched again at later ticks until the reset succeeds.
	ASSERT_TRUE(korvane_test::eventually(tickHeld));
	second.setResult(BP_OPENRESET, EKORVANE_IO);
	// Counted before the open, since attaching the other channels has already sent resets. Two
	// more than this means that the new channel was tried, undone and tried again.
	const int resets = second.packetCount(BP_OPENRESET);
	KorvaneChannel *c = newChannel(KORVCHCLASS_DIGITALOUTPUT);
	c->openInfo->serialNumber = 9101;
	c->openInfo->criteria |= KORVANE_CRITERIA_SERIALNUMBER;
	c->openInfo->channel = 2;
	// The open succeeds although the device will refuse the reset: it only registers the channel,
	// and attaching is a later step.
	ASSERT_EQ(Korvane_open(&c->header), EKORVANE_OK);
	EXPECT_TRUE(second.waitForPackets(BP_OPENRESET, resets + 2, 5000)) << "matched again after the undo";
	second.setResult(BP_OPENRESET, EKORVANE_OK);
	// Both flags are checked, because a channel that is still attaching may yet be undone.
	EXPECT_TRUE(korvane_test::eventually([&] { return attached(c) && !KorvaneCKFlags(c, KORVANE_ATTACHING_FLAG); }));
	EXPECT_TRUE(korvane_test::eventually(tickHeld));

	EXPECT_EQ(Korvane_close(&c->header), EKORVANE_OK);
	deleteChannel(&c);
	korvane_test::closeChannel(&a);
	korvane_test::closeChannel(&b);
	second.detach();
}

// Global so that the handler needs no context, and atomic because detach events run on dispatcher
// threads. The test sets it to 0 before it installs the handlers.
std::atomic<int> detachCalls{0};

void countDetach(KorvaneHandle, void *) { detachCalls.fetch_add(1); }

TEST_F(Library, FinalizeDetachesEveryDeviceFirst) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 1);
	FakeDevice one(row, 1001);
	FakeDevice two(row, 1002);
	ASSERT_EQ(one.attach(), 0);
	ASSERT_EQ(two.attach(), 0);
	KorvaneChannel *a = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 1001, 0);
	KorvaneChannel *b = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 1002, 0);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	detachCalls = 0;
	a->Detach = countDetach;
	b->Detach = countDetach;

	EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
	// The detach events ran on dispatchers before they were stopped.
	EXPECT_EQ(detachCalls.load(), 2);
	EXPECT_EQ(korvaneDevices, nullptr);
	EXPECT_EQ(korvaneDevicesCount, 0u);
	for (FakeDevice *f : {&one, &two}) {
		// Reads all flags at once, so the checks below judge the same moment. The attached, listed
		// and open flags must be gone, while the detaching flag stays set.
		const uint32_t flags = KorvaneCKFlagsNoLock(f->device(), ~0u);
		EXPECT_EQ(flags & (KORVANE_ATTACHED_FLAG | KORVANE_INDEVICELIST_FLAG | KORVANE_OPEN_FLAG), 0u);
		EXPECT_NE(flags & KORVANE_DETACHING_FLAG, 0u);
		EXPECT_EQ(f->closes(), 1);
	}
	EXPECT_FALSE(attached(a));

	// The next library starts with an empty registry; the old handles can
	// be opened in it again.
	Korvane22Initialize();
	EXPECT_EQ(KorvaneChannelCount(), 0u);
	// Its device is gone, so this open only registers the channel, which the count on the next
	// line confirms.
	EXPECT_EQ(Korvane_open(&a->header), EKORVANE_OK);
	EXPECT_EQ(KorvaneChannelCount(), 1u);
	deleteChannel(&a);
	deleteChannel(&b);
}

TEST_F(Library, FinalizeDetachesDevicesWithoutACentralThread) {
	FakeDevice fake(korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 1), 1003);
	ASSERT_EQ(fake.attach(), 0);
	// Attaching a device does not start the central thread; without this, the test would repeat
	// the case above it.
	ASSERT_EQ(KorvaneCentralThreadState(), KORVANE_CENTRALTHREAD_STOPPED);
	EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
	EXPECT_EQ(korvaneDevices, nullptr);
	EXPECT_EQ(KorvaneCKFlagsNoLock(fake.device(), KORVANE_INDEVICELIST_FLAG | KORVANE_ATTACHED_FLAG), 0u);
	EXPECT_EQ(KorvaneGetRefCnt(fake.device()), 1) << "only the test holds it";
	Korvane22Initialize();
}

std::atomic<int> managersFreed{0};

// Frees the block with its allocated size, clears the releaser's variable and counts the call, so
// a test can tell exactly when the last reference went.
void freeManager(KorvaneObject **obj) {
	zul_free(*obj, sizeof(KorvaneManager));
	*obj = nullptr;
	managersFreed.fetch_add(1);
}

TEST_F(Library, ResetClosesChannelsAndManagers) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 2);
	FakeDevice fake(row, 2002);
	ASSERT_EQ(fake.attach(), 0);
	// Taken after the fake device is attached, so that the device's own objects belong to the
	// starting count.
	const uint32_t before = KorvaneObjectCount();

	KorvaneChannel *a = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 2002, 0);
	KorvaneChannel *b = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 2002, 1);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Built by hand instead of through KorvaneManager_create, so that its end goes through the
	// counting free function.
	auto *m = static_cast<KorvaneManager *>(zul_alloc(sizeof(KorvaneManager), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(m, KORVTYPE_MANAGER, freeManager);
	KorvaneSetFlags(m, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
	KorvaneLockManagers();
	// Called between locking and unlocking the managers, as the list is shared with the library's
	// threads.
	_addManager(m);
	KorvaneUnlockManagers();
	EXPECT_FALSE(KorvaneManagerListEmpty());
	managersFreed = 0;

	EXPECT_EQ(Korvane_resetLibrary(), EKORVANE_OK);
	EXPECT_EQ(KorvaneIsInitialized(), 1);
	EXPECT_EQ(korvaneChannels, nullptr);
	EXPECT_EQ(KorvaneChannelCount(), 0u);
	EXPECT_TRUE(KorvaneManagerListEmpty());
	// One close packet for each channel: the reset closes them while their device can still be
	// told.
	EXPECT_EQ(fake.packetCount(BP_CLOSERESET), 2);
	// The registries gave back their references; the handles held here are
	// closed and stay valid until they are deleted.
	for (KorvaneChannel *ch : {a, b}) {
		EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG), 0u);
		EXPECT_EQ(KorvaneGetRefCnt(ch), 1);
	}
	EXPECT_EQ(KorvaneCKFlags(m, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG), 0u);
	// The reset gave back the registry's reference only. The one held here keeps the manager alive
	// until the release below, which brings the count to 1.
	EXPECT_EQ(managersFreed.load(), 0);
	korvane_test::closeChannel(&a);
	korvane_test::closeChannel(&b);
	KorvaneRelease(&m);
	EXPECT_EQ(managersFreed.load(), 1);
	// The library's own threads may give back objects of their own
	// meanwhile, so the count may end lower, never higher.
	EXPECT_LE(KorvaneObjectCount(), before) << "both channels and the manager are gone";
}

// Handles the application gave up while they were open: the registries'
// references are the last ones, and a reset gives back each exactly once.
TEST_F(Library, ResetAfterTheApplicationReleasedOpenHandles) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 1);
	FakeDevice fake(row, 2003);
	ASSERT_EQ(fake.attach(), 0);
	const uint32_t before = KorvaneObjectCount();
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 2003, 0);
	ASSERT_NE(ch, nullptr);
	KorvaneManagerHandle m = nullptr;
	ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	// A second holder of each (a binding's wrapper, say) outlives the reset.
	KorvaneRetain(ch);
	KorvaneRetain(m);
	// The application's releases go through copies, so ch and m stay usable for the second
	// holder's reference.
	KorvaneHandle appCh = &ch->header;
	KorvaneHandle appM = reinterpret_cast<KorvaneHandle>(m);
	ASSERT_EQ(Korvane_release(&appCh), EKORVANE_OK);
	ASSERT_EQ(Korvane_release(&appM), EKORVANE_OK);

	EXPECT_EQ(Korvane_resetLibrary(), EKORVANE_OK);
	// Of the reference from creation, the registry's and the retained one, the release took the
	// first and the reset the second. If the reset released twice, the channel would already be
	// freed here.
	EXPECT_EQ(KorvaneGetRefCnt(ch), 1) << "the other holder's reference was given back";
	EXPECT_EQ(KorvaneGetRefCnt(m), 1) << "the other holder's reference was given back";
	EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG), 0u);
	EXPECT_EQ(KorvaneCKFlags(m, KORVANE_OPEN_FLAG), 0u);
	KorvaneRelease(&ch);
	KorvaneRelease(&m);
	EXPECT_LE(KorvaneObjectCount(), before) << "the channel and the manager are gone";
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(Library, OpenRefusals) {
	// A device and a connection are both objects but not channels, and they are refused
	// differently: the device as unsupported, the connection like a null handle.
	KorvaneDevice *dev = nullptr;
	const KorvaneUniqueDeviceDef *def = korvane_test::findRowByUid(1);
	ASSERT_EQ(createKorvaneVirtualDevice(def, static_cast<int>(def->versionLow), nullptr, 1, &dev), EKORVANE_OK);
	KorvaneObject *conn = nullptr;
	ASSERT_EQ(KorvaneVirtualConnectionCreate(&conn), EKORVANE_OK);

	EXPECT_EQ(Korvane_open(nullptr), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_open(&dev->header), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_open(conn), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_openWaitForAttachment(&dev->header, 1), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_close(nullptr), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_close(&dev->header), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_close(conn), EKORVANE_FAULT);

	struct Case {
		const char *what;
		Korvane_ChannelClass cls;
		uint8_t local, remote, hubPortDevice;
		KorvaneReturnCode want;
	} cases[] = {
	    {"local and remote", KORVCHCLASS_VOLTAGEINPUT, 1, 1, 0, EKORVANE_INVALIDARG},
	    {"hub-port device of a class without a port mode", KORVCHCLASS_ACCELEROMETER, 0, 0, 1, EKORVANE_INVALIDARG},
	};
	for (const Case &c : cases) {
		KorvaneChannel *ch = newChannel(c.cls);
		ch->openInfo->isLocal = c.local;
		ch->openInfo->isRemote = c.remote;
		ch->openInfo->isHubPortDevice = c.hubPortDevice;
		EXPECT_EQ(Korvane_open(&ch->header), c.want) << c.what;
		// A refused open must leave no trace, neither the open flag nor an entry in the registry,
		// or the matching step could pick the channel up.
		EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG), 0u) << c.what;
		EXPECT_FALSE(isChannelRegistered(ch)) << c.what;
		deleteChannel(&ch);
	}

	// The same hub port and hub serial number in two port modes.
	KorvaneChannel *di = newChannel(KORVCHCLASS_DIGITALINPUT);
	KorvaneChannel *dout = newChannel(KORVCHCLASS_DIGITALOUTPUT);
	KorvaneChannel *vin = newChannel(KORVCHCLASS_VOLTAGEINPUT);
	// All three ask for port 2 of hub 50. The voltage input is then moved to hub 51, because a
	// port can have only one mode but the same port number on another hub is a different port.
	for (KorvaneChannel *ch : {di, dout, vin}) {
		ch->openInfo->isHubPortDevice = 1;
		ch->openInfo->hubPort = 2;
		ch->openInfo->serialNumber = 50;
	}
	vin->openInfo->serialNumber = 51;
	EXPECT_EQ(Korvane_open(&di->header), EKORVANE_OK);
	// The open derives the port mode from the channel class; that mode is what the next open of
	// the same port is compared with.
	EXPECT_EQ(di->openInfo->hubPortMode, static_cast<uint32_t>(KORVANE_HUBPORTMODE_DIGITALINPUT));
	EXPECT_EQ(Korvane_open(&dout->header), EKORVANE_BUSY);
	EXPECT_FALSE(isChannelRegistered(dout));
	EXPECT_EQ(Korvane_open(&vin->header), EKORVANE_OK) << "a different hub";
	EXPECT_EQ(Korvane_open(&di->header), EKORVANE_OK) << "already open";
	EXPECT_EQ(KorvaneChannelCount(), 2u);
	EXPECT_EQ(Korvane_close(&di->header), EKORVANE_OK);
	EXPECT_EQ(Korvane_close(&di->header), EKORVANE_OK) << "already closed";
	EXPECT_EQ(KorvaneChannelCount(), 1u);
	deleteChannel(&di);
	deleteChannel(&dout);
	deleteChannel(&vin);
	EXPECT_EQ(KorvaneChannelCount(), 0u);

	// Deleting: null is fine, a variable without an object is refused.
	KorvaneHandle none = nullptr;
	EXPECT_EQ(Korvane_delete(nullptr), EKORVANE_OK);
	EXPECT_EQ(Korvane_delete(&none), EKORVANE_OK);
	// A zeroed block has no object type, so the delete refuses it and leaves the variable as it
	// was.
	alignas(KorvaneObject) unsigned char junk[sizeof(KorvaneObject)] = {};
	KorvaneHandle bogus = reinterpret_cast<KorvaneHandle>(junk);
	EXPECT_EQ(Korvane_delete(&bogus), EKORVANE_INVALID);
	EXPECT_NE(bogus, nullptr);

	KorvaneRelease(&conn);
	KorvaneRelease(&dev);
}

TEST_F(Library, WaitThatTimesOutUndoesTheOpen) {
	KorvaneChannel *ch = newChannel(KORVCHCLASS_DIGITALINPUT);
	ch->openInfo->serialNumber = 424242; // no such device
	const auto t0 = Clock::now();
	EXPECT_EQ(Korvane_openWaitForAttachment(&ch->header, 300), EKORVANE_TIMEOUT);
	// Only the lower limit is checked: the wait must not end early, but a busy machine may end it
	// late.
	EXPECT_GE(msSince(t0), 300);
	EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG), 0u);
	EXPECT_FALSE(isChannelRegistered(ch));
	// The registry's reference was given back with the failed wait; only the creator's is left.
	EXPECT_EQ(KorvaneGetRefCnt(ch), 1);

	EXPECT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	EXPECT_EQ(KorvaneChannelCount(), 1u) << "registered once";
	deleteChannel(&ch);
	EXPECT_EQ(KorvaneChannelCount(), 0u);
}

TEST_F(Library, CloseWhileWaitingEndsTheWait) {
	KorvaneChannel *ch = newChannel(KORVCHCLASS_DIGITALINPUT);
	ch->openInfo->serialNumber = 434343;
	// Not a return code, so a result that was never stored cannot pass for one.
	std::atomic<int> result{-1};
	std::thread waiter([&] { result = Korvane_openWaitForAttachment(&ch->header, 0); });
	// Being registered shows that the waiter has passed the open step. A close before that would
	// find nothing open, and the wait would then start with nobody left to end it.
	ASSERT_TRUE(korvane_test::eventually([&] { return isChannelRegistered(ch); }));
	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	waiter.join();
	EXPECT_EQ(result.load(), EKORVANE_CLOSED);
	EXPECT_FALSE(isChannelRegistered(ch));
	deleteChannel(&ch);
}

// ---------------------------------------------------------------------------
// Matching

TEST_F(Library, CriteriaChannelsWaitForTheirPassOnOtherDevices) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 1);
	FakeDevice fake(row, 1234);
	ASSERT_EQ(fake.attach(), 0);
	// Registered first and still left out: both ask for the only output used here, and the pass
	// decides before the order of registration does.
	KorvaneChannel *bySerial = registerForMatching(KORVCHCLASS_DIGITALOUTPUT, 1234, 0);
	KorvaneChannel *any = registerForMatching(KORVCHCLASS_DIGITALOUTPUT, -1, 0);
	// The central thread is not running, so this call is the one and only matching step.
	matchOpenChannels();
	EXPECT_TRUE(attached(any)) << "listed in pass 0";
	EXPECT_FALSE(attached(bySerial)) << "listed in pass 1 only";
	// The release clears only the loop's copy, so the two outer variables must not be used after
	// this.
	for (KorvaneChannel *ch : {bySerial, any}) {
		Korvane_close(&ch->header);
		KorvaneRelease(&ch);
	}
}

TEST_F(Library, OnAHubPortTheFirstOpenedChannelWins) {
	FakeDevice hub(korvane_test::findRowOfClass(KORVCLASS_HUB), 1234);
	// A smart device on a hub port (hub-port bus id above 15).
	const KorvaneUniqueDeviceDef *def = nullptr;
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		if (d->type == KORVCONN_TARN && d->tarnID > 15 && d->channels[0].uid != KORVANE_DEF_END) {
			def = d;
			break;
		}
	ASSERT_NE(def, nullptr);
	KorvaneDevice *port = nullptr;
	ASSERT_EQ(createKorvaneTARNDevice(def, static_cast<int>(def->versionLow), nullptr, 1234, &port), EKORVANE_OK);
	port->deviceInfo.hubPort = 2;
	// The fake hub has no bus to carry the port's packets: the port takes
	// the attach and close packets with the plain hooks.
	port->bridgeInput = plainBridgeInput;
	// The parent has to be in place before the attach, which makes the device known as part of the
	// hub.
	setParent(port, hub.device());
	ASSERT_EQ(deviceAttach(port, 1), EKORVANE_OK);

	const auto cls = static_cast<Korvane_ChannelClass>(def->channels[0].class_);
	const int index = static_cast<int>(def->channels[0].index);
	KorvaneChannel *bySerial = registerForMatching(cls, 1234, index);
	KorvaneChannel *any = registerForMatching(cls, -1, index);
	matchOpenChannels();
	EXPECT_TRUE(attached(bySerial)) << "every candidate is listed in pass 0, in registry order";
	EXPECT_FALSE(attached(any));
	// The shift binds tighter than the mask, so this reads bits 48 to 55 of the channel id, which
	// hold the hub port set above.
	EXPECT_EQ(getChannelId(bySerial) >> 48 & 0xff, 2u);

	for (KorvaneChannel *ch : {bySerial, any}) {
		Korvane_close(&ch->header);
		KorvaneRelease(&ch);
	}
	deviceDetach(port, 1);
	// The port's close may still be finishing on a dispatcher.
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneGetRefCnt(hub.device()->conn) == 1; }))
	    << "the hub's use went with the port";
	KorvaneRelease(&port);
}

TEST_F(Library, AtMost33AttachPerDeviceAndStep) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 40);
	ASSERT_NE(row, 0u);
	FakeDevice fake(row, 4040);
	ASSERT_EQ(fake.attach(), 0);
	std::vector<KorvaneChannel *> channels;
	// Index -1 accepts any output, so the 40 channels share out the 40 outputs among themselves.
	for (int i = 0; i < 40; i++)
		channels.push_back(registerForMatching(KORVCHCLASS_DIGITALOUTPUT, 4040, -1));
	auto countAttached = [&] {
		int n = 0;
		for (KorvaneChannel *ch : channels)
			n += attached(ch) ? 1 : 0;
		return n;
	};
	// The first step stops at 33, and the second attaches the remaining 7.
	matchOpenChannels();
	EXPECT_EQ(countAttached(), 33);
	matchOpenChannels();
	EXPECT_EQ(countAttached(), 40);
	for (KorvaneChannel *ch : channels) {
		Korvane_close(&ch->header);
		KorvaneRelease(&ch);
	}
	EXPECT_TRUE(fake.waitForPackets(BP_CLOSERESET, 40, 2000));
}

// ---------------------------------------------------------------------------
// The fake device itself

struct ErrorSeen {
	std::mutex mu;
	std::condition_variable cv;
	int code = 0;
	std::string text;
};

// Runs on a library thread. The text is copied, so the test does not depend on how long the
// pointer stays valid, and a null text is stored as an empty one.
void recordError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	auto *e = static_cast<ErrorSeen *>(ctx);
	std::lock_guard<std::mutex> g(e->mu);
	e->code = code;
	e->text = text != nullptr ? text : "";
	e->cv.notify_all();
}

TEST_F(Library, FakeDeviceAnswersRequestsAndInjectsErrors) {
	FakeDevice fake(korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 1), 3003);
	ASSERT_EQ(fake.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 3003, 0);
	ASSERT_NE(ch, nullptr);
	// Waiting for the enable packet keeps it from arriving later, so that the state packet sent
	// below is the last one recorded.
	EXPECT_TRUE(fake.waitForPackets(BP_ENABLE, 1, 2000));
	EXPECT_EQ(fake.packetCount(BP_OPENRESET), 1);

	// The device's answer has to travel back through dispatchUserRequest to the caller unchanged.
	fake.setResult(BP_SETSTATE, EKORVANE_INVALIDARG);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATE, "%d", 1), 0);
	EXPECT_EQ(dispatchUserRequest(ch, bp, nullptr, nullptr), EKORVANE_INVALIDARG);
	const std::vector<korvane_test::FakePacket> got = fake.packets();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().type, static_cast<uint32_t>(BP_SETSTATE));
	EXPECT_EQ(got.back().channel, ch);

	ErrorSeen seen;
	// The context is set before the handler, so that the handler cannot run without it.
	ch->ErrorCtx = &seen;
	ch->Error = recordError;
	EXPECT_EQ(fake.injectError(ch->uniqueIndex, EEKORVANE_OUTOFRANGE, "too hot"), 0);
	{
		std::unique_lock<std::mutex> l(seen.mu);
		// The condition is checked before the first wait, so an event that has already arrived is
		// not missed.
		ASSERT_TRUE(seen.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return seen.code != 0; }));
		EXPECT_EQ(seen.code, EEKORVANE_OUTOFRANGE);
		EXPECT_EQ(seen.text, "too hot");
	}
	// No channel is open at the last index, so there is nobody to receive the error.
	EXPECT_EQ(fake.injectError(KORVANE_DEVICE_MAXCHANNELS - 1, EEKORVANE_OVERRUN, "x"), EKORVANE_NOTATTACHED);
	korvane_test::closeChannel(&ch);
}

// ---------------------------------------------------------------------------
// Fatal reporter and memory printer

TEST_F(Library, FatalReportGoesToStandardErrorAndTheLog) {
	// A writable array, because mkstemp puts the chosen name in place of the X characters.
	char path[] = "/tmp/korvane_fatal_XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, path), 0);

	const std::string text(300, 'f');
	testing::internal::CaptureStderr();
	zul_log_err("%s", text.c_str());
	const std::string err = testing::internal::GetCapturedStderr();
	// The 300 characters are cut to 255, and the newline is added after the cut.
	EXPECT_EQ(err, std::string(255, 'f') + "\n");
	// The log is switched off before the file is read, so that everything has been written to it.
	ASSERT_EQ(KorvaneLog_disable(), 0);

	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string log = ss.str();
	const size_t at = log.find(std::string(255, 'f'));
	ASSERT_NE(at, std::string::npos) << log;
	// A run of 255 was found and a run of 256 must not be, so the log receives the same cut text
	// as standard error.
	EXPECT_EQ(log.find(std::string(256, 'f')), std::string::npos);
	const size_t lineStart = log.rfind('\n', at);
	// Without an earlier newline the entry is on the first line and starts at 0; otherwise it
	// starts just after the newline. The line must begin with the level name.
	EXPECT_EQ(log.compare(lineStart == std::string::npos ? 0 : lineStart + 1, 4, "CRIT"), 0) << log;
	unlink(path);
}

TEST(MallocPrint, CutsAt1023Characters) {
	const std::string text(2000, 'm');
	testing::internal::CaptureStderr();
	// The result is 0 even when the text is cut, and unlike the fatal reporter this printer adds
	// no newline.
	EXPECT_EQ(mallocprinter(nullptr, "%s", text.c_str()), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(1023, 'm'));
	testing::internal::CaptureStderr();
	EXPECT_EQ(mallocprint(nullptr, "%d items", 3), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "3 items");
}

} // namespace
