// Managers: the replay of attached channels at open, attach and detach
// events with their handles, closing and reopening, argument checks, and
// the poll step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/dictionary.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "core/manager.h"
#include "core/stats.h"
#include "support/eventually.h"
#include "support/fake_device.h"

using korvane_test::FakeDevice;

namespace {

class Manager : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

// What one manager event showed, copied inside the handler.
struct Seen {
	KorvaneChannel *handle; // retained when the recorder keeps handles
	KorvaneDevice *parent;  // not retained; compare only
	uint32_t flags;
	uint32_t cls;
	int uniqueIndex;
	int index;
	int serial;
	int channelCriterion;
	int hubPort;
	int isHubPortDevice;
	int isLocal;
	int isRemote;
	bool hasLabel;
};

struct Recorder {
	bool keep = false;
	std::mutex mu;
	std::condition_variable cv;
	std::vector<Seen> attaches;
	std::vector<Seen> detaches;

	static Seen copy(KorvaneHandle h, bool keep) {
		auto *ch = reinterpret_cast<KorvaneChannel *>(h);
		const KorvaneOpenInfo *oi = ch->openInfo;
		if (keep)
			KorvaneRetain(ch);
		return Seen{keep ? ch : nullptr, ch->header.parent, KorvaneCKFlags(ch, ~0u), ch->class_, ch->uniqueIndex,
		    ch->index, oi->serialNumber, oi->channel, oi->hubPort, oi->isHubPortDevice, oi->isLocal, oi->isRemote,
		    oi->label != nullptr};
	}
	static void onAttach(KorvaneManagerHandle, void *ctx, KorvaneHandle h) {
		auto *r = static_cast<Recorder *>(ctx);
		std::lock_guard<std::mutex> g(r->mu);
		r->attaches.push_back(copy(h, r->keep));
		r->cv.notify_all();
	}
	static void onDetach(KorvaneManagerHandle, void *ctx, KorvaneHandle h) {
		auto *r = static_cast<Recorder *>(ctx);
		std::lock_guard<std::mutex> g(r->mu);
		r->detaches.push_back(copy(h, false));
		r->cv.notify_all();
	}
	bool waitFor(size_t nAttach, size_t nDetach) {
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)),
		    [&] { return attaches.size() >= nAttach && detaches.size() >= nDetach; });
	}
	size_t attachCount() {
		std::lock_guard<std::mutex> g(mu);
		return attaches.size();
	}
	void releaseKept() {
		std::lock_guard<std::mutex> g(mu);
		for (Seen &s : attaches)
			if (s.handle != nullptr)
				KorvaneRelease(&s.handle);
	}
};

KorvaneManager *openManager(Recorder *r) {
	KorvaneManagerHandle m = nullptr;
	EXPECT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_setOnAttachHandler(m, Recorder::onAttach, r), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_setOnDetachHandler(m, Recorder::onDetach, r), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	return m;
}

int countVisitor(KorvaneDevice *, const KorvaneUniqueChannelDef *, int, int, void *ctx) {
	++*static_cast<int *>(ctx);
	return 0;
}

int channelsOf(FakeDevice &fake) {
	int n = 0;
	(void)walkDeviceChannels(fake.device(), countVisitor, &n);
	return n;
}

uint32_t dispatchersRunning() {
	uint32_t n = 0;
	(void)getKorvaneStat("dispatch.dispatchers_running", &n);
	return n;
}

// No dispatcher is serving an object and the objects' queues are empty.
// The objects come in the order in which work flows between them (a
// device's entries queue manager events), and the running count is read
// again after each queue: work handed on from one object to the next is
// either still queued or still being run when it is looked at.
bool dispatchQuiet(std::initializer_list<void *> objects) {
	if (dispatchersRunning() != 0)
		return false;
	for (void *o : objects) {
		if (dispatchQueueCount(o, 0) != 0 || dispatchQueueCount(o, 1) != 0 || dispatchersRunning() != 0)
			return false;
	}
	return true;
}

// Waits until the device's attach entry was run, so that a manager opened
// afterwards hears of the device from its replay.
void attachAnnounced(FakeDevice &f) {
	ASSERT_TRUE(korvane_test::eventually([&] { return dispatchQuiet({f.device()}); }));
}

// Waits until the dispatchers have run everything the devices and the
// manager were given.
void settle(std::initializer_list<void *> objects) {
	ASSERT_TRUE(korvane_test::eventually([&] { return dispatchQuiet(objects); }));
}

TEST_F(Manager, OpenReplaysEveryChannelWithCriteriaThatSelectIt) {
	const uint32_t rowA = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, 8);
	const uint32_t rowB = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 2);
	ASSERT_NE(rowA, 0u);
	ASSERT_NE(rowB, 0u);
	FakeDevice a(rowA, 5001, "left");
	FakeDevice b(rowB, 5002);
	ASSERT_EQ(a.attach(), 0);
	ASSERT_EQ(b.attach(), 0);
	attachAnnounced(a);
	attachAnnounced(b);
	const size_t total = static_cast<size_t>(channelsOf(a) + channelsOf(b));

	Recorder r;
	r.keep = true;
	KorvaneManagerHandle m = openManager(&r);
	ASSERT_TRUE(r.waitFor(total, 0));
	settle({a.device(), b.device(), m});
	ASSERT_EQ(r.attachCount(), total) << "one event per device channel, no more";

	// Every unique index of each device is reported once, with the device's
	// identity as criteria.
	std::vector<int> seenA, seenB;
	for (const Seen &s : r.attaches) {
		FakeDevice &f = s.parent == a.device() ? a : b;
		ASSERT_TRUE(s.parent == a.device() || s.parent == b.device());
		(s.parent == a.device() ? seenA : seenB).push_back(s.uniqueIndex);
		EXPECT_TRUE(s.flags & KORVANE_ATTACHED_FLAG);
		EXPECT_FALSE(s.flags & KORVANE_OPEN_FLAG);
		EXPECT_EQ(s.serial, f.device()->deviceInfo.serialNumber);
		EXPECT_EQ(s.channelCriterion, s.index);
		EXPECT_EQ(s.hubPort, f.device()->deviceInfo.hubPort);
		EXPECT_EQ(s.isHubPortDevice, f.device()->deviceInfo.isHubPort);
		EXPECT_EQ(s.isLocal, 1);
		EXPECT_EQ(s.isRemote, 0);
		EXPECT_EQ(s.hasLabel, s.parent == a.device()) << "the label only when the device has one";
	}
	std::sort(seenA.begin(), seenA.end());
	std::sort(seenB.begin(), seenB.end());
	ASSERT_EQ(seenA.size(), static_cast<size_t>(channelsOf(a)));
	for (size_t i = 0; i < seenA.size(); i++)
		EXPECT_EQ(seenA[i], static_cast<int>(i));
	ASSERT_EQ(seenB.size(), static_cast<size_t>(channelsOf(b)));

	// Opening a received handle attaches it to that very device channel.
	const Seen *pick = nullptr;
	for (const Seen &s : r.attaches)
		if (s.parent == a.device() && s.cls == KORVCHCLASS_DIGITALINPUT && s.index == 3)
			pick = &s;
	ASSERT_NE(pick, nullptr);
	KorvaneChannel *ch = pick->handle;
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);
	KorvaneChannel *there = a.attachedChannel(pick->uniqueIndex);
	EXPECT_EQ(there, ch);
	KorvaneRelease(&there);
	EXPECT_EQ(ch->header.parent, a.device());
	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);

	// The close gave back the reference the open took of its own: the one
	// the recorder kept from the event is the last, and releasing it
	// finalizes the handle.
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneGetRefCnt(ch) == 1; }));
	const uint32_t objects = KorvaneObjectCount();
	for (Seen &s : r.attaches)
		if (&s == pick)
			KorvaneRelease(&s.handle);
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneObjectCount() == objects - 1; }));
	EXPECT_EQ(KorvaneObjectCount(), objects - 1);

	r.releaseKept();
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
	EXPECT_EQ(m, nullptr);
}

// The dictionary channel of a dictionary device that a manager reports,
// retained by the recorder in its attach handler (one reference of its own
// once the event is done with it).
KorvaneHandle reportedDictionaryChannel(int serial) {
	struct Keep {
		std::mutex mu;
		KorvaneHandle kept = nullptr;
		int serial = 0;
	} keep;
	keep.serial = serial;
	auto onAttach = [](KorvaneManagerHandle, void *ctx, KorvaneHandle h) {
		auto *k = static_cast<Keep *>(ctx);
		Korvane_ChannelClass cls{};
		int sn = 0;
		(void)Korvane_getChannelClass(h, &cls);
		(void)Korvane_getDeviceSerialNumber(h, &sn);
		std::lock_guard<std::mutex> g(k->mu);
		if (cls == KORVCHCLASS_DICTIONARY && sn == k->serial && k->kept == nullptr) {
			EXPECT_EQ(Korvane_retain(h), EKORVANE_OK);
			k->kept = h;
		}
	};
	KorvaneManagerHandle m = nullptr;
	EXPECT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_setOnAttachHandler(m, onAttach, &keep), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([&] {
		std::lock_guard<std::mutex> g(keep.mu);
		return keep.kept != nullptr;
	}));
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
	std::lock_guard<std::mutex> g(keep.mu);
	return keep.kept;
}

KorvaneHandle createdDictionaryChannel(int serial) {
	KorvaneDictionaryHandle ch = nullptr;
	EXPECT_EQ(KorvaneDictionary_create(&ch), EKORVANE_OK);
	EXPECT_EQ(Korvane_setDeviceSerialNumber(reinterpret_cast<KorvaneHandle>(ch), serial), EKORVANE_OK);
	return reinterpret_cast<KorvaneHandle>(ch);
}

int attachedOf(KorvaneHandle h) {
	int attached = 0;
	(void)Korvane_getAttached(h, &attached);
	return attached;
}

// A channel that the application holds one reference of, opened, attached
// and closed, holds that one reference again, whether the application made
// it or a manager reported it; released, it goes, and with the last channel
// its device goes once the dictionary is removed. (The open of a reported
// channel keeps it alive with a reference of its own while it is open; the
// close gives that back.)
TEST_F(Manager, AReportedChannelOpenedAndClosedHoldsOnlyTheApplicationsReference) {
	constexpr int kSerial = 1707;
	const uint32_t before = KorvaneObjectCount();
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "refs"), EKORVANE_OK);
	const struct {
		const char *what;
		KorvaneHandle (*make)(int);
		bool wait;
	} cases[] = {
	    {"created, opened waiting", createdDictionaryChannel, true},
	    {"created, opened", createdDictionaryChannel, false},
	    {"reported, opened waiting", reportedDictionaryChannel, true},
	    {"reported, opened", reportedDictionaryChannel, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		KorvaneHandle h = c.make(kSerial);
		ASSERT_NE(h, nullptr);
		EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneGetRefCnt(h) == 1; }));
		const uint32_t objects = KorvaneObjectCount();

		if (c.wait) {
			ASSERT_EQ(Korvane_openWaitForAttachment(h, 5000), EKORVANE_OK);
		} else {
			ASSERT_EQ(Korvane_open(h), EKORVANE_OK);
			ASSERT_TRUE(korvane_test::eventually([&] { return attachedOf(h) == 1; }));
		}
		EXPECT_EQ(attachedOf(h), 1);
		EXPECT_EQ(Korvane_close(h), EKORVANE_OK);
		EXPECT_EQ(attachedOf(h), 0);
		EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneGetRefCnt(h) == 1; }))
		    << "references after the close: " << KorvaneGetRefCnt(h);

		EXPECT_EQ(Korvane_release(&h), EKORVANE_OK);
		// The library's threads may give back objects of their own meanwhile:
		// the count may end lower, never higher.
		EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneObjectCount() <= objects - 1; }))
		    << "objects: " << KorvaneObjectCount() << ", expected " << objects - 1;
	}
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneObjectCount() <= before; }))
	    << "objects: " << KorvaneObjectCount() << ", expected " << before;
}

// A reported channel opened in the attach handler without a reference of
// the application's lives while it is open; its close lets it go.
TEST_F(Manager, AReportedChannelOpenedInTheHandlerLivesUntilItIsClosed) {
	constexpr int kSerial = 1708;
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "in handler"), EKORVANE_OK);
	struct Opened {
		std::mutex mu;
		KorvaneHandle h = nullptr;
	} opened;
	auto onAttach = [](KorvaneManagerHandle, void *ctx, KorvaneHandle h) {
		auto *o = static_cast<Opened *>(ctx);
		Korvane_ChannelClass cls{};
		(void)Korvane_getChannelClass(h, &cls);
		std::lock_guard<std::mutex> g(o->mu);
		if (cls == KORVCHCLASS_DICTIONARY && o->h == nullptr) {
			EXPECT_EQ(Korvane_open(h), EKORVANE_OK);
			o->h = h;
		}
	};
	KorvaneManagerHandle m = nullptr;
	ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnAttachHandler(m, onAttach, &opened), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	ASSERT_TRUE(korvane_test::eventually([&] {
		std::lock_guard<std::mutex> g(opened.mu);
		return opened.h != nullptr && attachedOf(opened.h) == 1;
	}));
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
	KorvaneHandle h = opened.h;
	EXPECT_TRUE(korvane_test::eventually([&] { return dispatchersRunning() == 0; }));
	const uint32_t objects = KorvaneObjectCount();
	EXPECT_EQ(Korvane_close(h), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneObjectCount() <= objects - 1; }))
	    << "objects: " << KorvaneObjectCount() << ", expected " << objects - 1;
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
}

// Holds the announcements of chosen objects (a device's attach entry, a
// manager's replay) on their dispatcher threads until the test lets them
// go. One for the whole process: a dispatcher may still be on its way out
// of the hook when a test ends.
struct AnnounceHold {
	std::mutex mu;
	std::condition_variable cv;
	std::set<const void *> armed; // held when they come
	std::set<const void *> held;  // being held now

	static AnnounceHold &get() {
		static auto *h = new AnnounceHold;
		return *h;
	}
	static void hook(KorvaneObject *object) {
		AnnounceHold &h = get();
		std::unique_lock<std::mutex> l(h.mu);
		if (h.armed.count(object) == 0)
			return;
		h.held.insert(object);
		h.cv.notify_all();
		h.cv.wait(l, [&] { return h.armed.count(object) == 0; });
		h.held.erase(object);
		h.cv.notify_all();
	}
	void arm(const void *object) {
		std::lock_guard<std::mutex> g(mu);
		armed.insert(object);
	}
	bool waitHeld(const void *object) {
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return held.count(object) != 0; });
	}
	void release(const void *object) {
		std::lock_guard<std::mutex> g(mu);
		armed.erase(object);
		cv.notify_all();
	}
	void releaseAll() {
		std::lock_guard<std::mutex> g(mu);
		armed.clear();
		cv.notify_all();
	}
};

// Installs the hold for one test and takes it away again.
struct AnnounceHoldInstalled {
	AnnounceHoldInstalled() { (void)setAnnounceHoldForTest(AnnounceHold::hook); }
	~AnnounceHoldInstalled() {
		AnnounceHold::get().releaseAll();
		(void)setAnnounceHoldForTest(nullptr);
	}
};

// The manager is neither queued nor served: what it was given has run.
bool managerIdle(KorvaneManagerHandle m) {
	return dispatchQueueCount(m, 0) == 0 && KorvaneCKFlags(m, KORVANE_DISPATCHOUT_FLAG) == 0;
}

// Every unique index of the device reported once, and nothing else.
void expectEachChannelOnce(Recorder &r, FakeDevice &f) {
	std::lock_guard<std::mutex> g(r.mu);
	std::vector<int> seen;
	for (const Seen &s : r.attaches) {
		EXPECT_EQ(s.parent, f.device());
		seen.push_back(s.uniqueIndex);
	}
	std::sort(seen.begin(), seen.end());
	ASSERT_EQ(seen.size(), static_cast<size_t>(channelsOf(f))) << "one event per device channel";
	for (size_t i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i], static_cast<int>(i));
}

// Detaches the device and waits until its detach events are queued, so
// that they reach no manager of a later step.
void goneQuietly(FakeDevice &f) {
	f.detach();
	settle({f.device()});
}

// A manager that opens while a device is attaching (listed, its attach
// entry not yet run) hears of each of its channels once, whichever of the
// manager's replay and the device's announcement runs first; and a manager
// closed and opened again while its first replay is on its way hears of
// them once for the second opening.
TEST_F(Manager, EachChannelIsReportedOncePerOpeningWhateverTheOrder) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, 8);
	ASSERT_NE(row, 0u);
	AnnounceHoldInstalled installed;
	AnnounceHold &hold = AnnounceHold::get();

	{
		SCOPED_TRACE("the replay runs before the device's announcement");
		FakeDevice fake(row, 6201);
		hold.arm(fake.device());
		ASSERT_EQ(fake.attach(), 0);
		ASSERT_TRUE(hold.waitHeld(fake.device()));
		Recorder r;
		KorvaneManagerHandle m = openManager(&r);
		ASSERT_TRUE(korvane_test::eventually([&] { return managerIdle(m); }));
		hold.release(fake.device());
		settle({fake.device(), m});
		expectEachChannelOnce(r, fake);
		EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
		goneQuietly(fake);
	}
	{
		SCOPED_TRACE("the device's announcement runs before the replay");
		FakeDevice fake(row, 6202);
		const size_t n = static_cast<size_t>(channelsOf(fake));
		hold.arm(fake.device());
		ASSERT_EQ(fake.attach(), 0);
		ASSERT_TRUE(hold.waitHeld(fake.device()));
		Recorder r;
		KorvaneManagerHandle m = nullptr;
		ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
		ASSERT_EQ(KorvaneManager_setOnAttachHandler(m, Recorder::onAttach, &r), EKORVANE_OK);
		hold.arm(m);
		ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
		ASSERT_TRUE(hold.waitHeld(m));
		hold.release(fake.device());
		// The announcement queues the manager's events behind its replay.
		ASSERT_TRUE(korvane_test::eventually([&] { return dispatchQueueCount(m, 0) == n; }))
		    << "queued: " << dispatchQueueCount(m, 0) << " of " << n;
		hold.release(m);
		settle({fake.device(), m});
		expectEachChannelOnce(r, fake);
		EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
		goneQuietly(fake);
	}
	{
		SCOPED_TRACE("closed and opened again while the first replay is on its way");
		FakeDevice fake(row, 6203);
		ASSERT_EQ(fake.attach(), 0);
		attachAnnounced(fake);
		Recorder r;
		KorvaneManagerHandle m = nullptr;
		ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
		ASSERT_EQ(KorvaneManager_setOnAttachHandler(m, Recorder::onAttach, &r), EKORVANE_OK);
		hold.arm(m);
		ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
		ASSERT_TRUE(hold.waitHeld(m));
		EXPECT_EQ(KorvaneManager_close(m), EKORVANE_OK);
		EXPECT_EQ(KorvaneManager_open(m), EKORVANE_OK);
		hold.release(m);
		settle({fake.device(), m});
		expectEachChannelOnce(r, fake);
		EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
		goneQuietly(fake);
	}
}

// One manager's events in the order its handlers saw them.
struct Sequence {
	struct Event {
		bool attach;
		const KorvaneDevice *parent; // compare only
		int uniqueIndex;
	};
	std::mutex mu;
	std::vector<Event> events;

	static void record(void *ctx, KorvaneHandle h, bool attach) {
		auto *s = static_cast<Sequence *>(ctx);
		auto *ch = reinterpret_cast<KorvaneChannel *>(h);
		std::lock_guard<std::mutex> g(s->mu);
		s->events.push_back(Event{attach, ch->header.parent, ch->uniqueIndex});
	}
	static void onAttach(KorvaneManagerHandle, void *ctx, KorvaneHandle h) { record(ctx, h, true); }
	static void onDetach(KorvaneManagerHandle, void *ctx, KorvaneHandle h) { record(ctx, h, false); }
	size_t count(bool attach, const KorvaneDevice *parent) {
		std::lock_guard<std::mutex> g(mu);
		return static_cast<size_t>(std::count_if(
		    events.begin(), events.end(), [&](const Event &e) { return e.attach == attach && e.parent == parent; }));
	}
	// Where the event of the channel is in the sequence, or -1.
	int position(bool attach, const KorvaneDevice *parent, int uniqueIndex) {
		std::lock_guard<std::mutex> g(mu);
		for (size_t i = 0; i < events.size(); i++)
			if (events[i].attach == attach && events[i].parent == parent && events[i].uniqueIndex == uniqueIndex)
				return static_cast<int>(i);
		return -1;
	}
};

// A board that is unplugged and plugged in again gets a new device record
// with the same serial number in the same place. The detach of the old
// record is reported before the attach of the new one on every channel,
// even when the old record's detach entry is held on its dispatcher until
// the new record's attach entry has run.
TEST_F(Manager, AReplacedBoardIsReportedDetachedBeforeItsNewRecordAttaches) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, 8);
	ASSERT_NE(row, 0u);
	AnnounceHoldInstalled installed;
	AnnounceHold &hold = AnnounceHold::get();
	Sequence seen;
	KorvaneManagerHandle m = nullptr;
	ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnAttachHandler(m, Sequence::onAttach, &seen), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnDetachHandler(m, Sequence::onDetach, &seen), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);

	constexpr int kSerial = 6301;
	FakeDevice old(row, kSerial);
	const size_t n = static_cast<size_t>(channelsOf(old));
	ASSERT_EQ(old.attach(), 0);
	ASSERT_TRUE(korvane_test::eventually([&] { return seen.count(true, old.device()) == n; }));

	hold.arm(old.device());
	old.detach();
	ASSERT_TRUE(hold.waitHeld(old.device()));
	FakeDevice fresh(row, kSerial);
	ASSERT_EQ(fresh.device()->deviceInfo.hubPort, old.device()->deviceInfo.hubPort);
	ASSERT_EQ(fresh.attach(), 0);
	ASSERT_TRUE(korvane_test::eventually([&] { return seen.count(true, fresh.device()) == n; }));
	hold.release(old.device());
	ASSERT_TRUE(korvane_test::eventually([&] { return seen.count(false, old.device()) == n; }));
	settle({old.device(), fresh.device(), m});

	for (int i = 0; i < static_cast<int>(n); i++) {
		SCOPED_TRACE("unique index " + std::to_string(i));
		const int oldAttach = seen.position(true, old.device(), i);
		const int oldDetach = seen.position(false, old.device(), i);
		const int freshAttach = seen.position(true, fresh.device(), i);
		ASSERT_GE(oldAttach, 0);
		EXPECT_LT(oldAttach, oldDetach);
		EXPECT_LT(oldDetach, freshAttach) << "the new record was reported attached before the old one detached";
	}
	EXPECT_EQ(seen.count(true, old.device()), n);
	EXPECT_EQ(seen.count(false, old.device()), n);
	EXPECT_EQ(seen.count(true, fresh.device()), n);
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
	goneQuietly(fresh);
}

// A device that attaches and detaches before its attach entry ran is
// reported attached and then detached, once per channel, to a manager open
// all along; a manager that opens after the detach returned, while the
// device's entries are still on their way, hears nothing of it.
TEST_F(Manager, ADeviceGoneBeforeItsAttachEntryRanIsReportedAttachedThenDetached) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 2);
	ASSERT_NE(row, 0u);
	AnnounceHoldInstalled installed;
	AnnounceHold &hold = AnnounceHold::get();
	Sequence early, late;
	KorvaneManagerHandle m = nullptr;
	ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnAttachHandler(m, Sequence::onAttach, &early), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnDetachHandler(m, Sequence::onDetach, &early), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	ASSERT_TRUE(korvane_test::eventually([&] { return managerIdle(m); }));

	FakeDevice fake(row, 6401);
	const size_t n = static_cast<size_t>(channelsOf(fake));
	hold.arm(fake.device());
	ASSERT_EQ(fake.attach(), 0);
	ASSERT_TRUE(hold.waitHeld(fake.device()));
	// The attach entry is held, not yet run; the detach clears nothing that
	// the managers are owed.
	fake.detach();
	KorvaneManagerHandle l = nullptr;
	ASSERT_EQ(KorvaneManager_create(&l), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnAttachHandler(l, Sequence::onAttach, &late), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_setOnDetachHandler(l, Sequence::onDetach, &late), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(l), EKORVANE_OK);
	hold.release(fake.device());
	ASSERT_TRUE(korvane_test::eventually([&] { return early.count(false, fake.device()) == n; }));
	settle({fake.device(), m, l});

	EXPECT_EQ(early.count(true, fake.device()), n);
	for (int i = 0; i < static_cast<int>(n); i++) {
		const int attached = early.position(true, fake.device(), i);
		ASSERT_GE(attached, 0) << "unique index " << i;
		EXPECT_LT(attached, early.position(false, fake.device(), i)) << "unique index " << i;
	}
	{
		std::lock_guard<std::mutex> g(late.mu);
		EXPECT_TRUE(late.events.empty()) << "opened after the device left, it heard " << late.events.size();
	}
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_delete(&l), EKORVANE_OK);
}

// No handler of a closed manager runs once its close has returned: a close
// on another thread returns after the handler that a dispatcher already
// began, and the events still queued are not delivered; a close from the
// manager's own handler returns at once and stops the events after it.
TEST_F(Manager, NoHandlerRunsOnceTheCloseReturned) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, 8);
	ASSERT_NE(row, 0u);
	struct Gate {
		std::mutex mu;
		std::condition_variable cv;
		bool closeInHandler = false;
		bool open = false;
		int calls = 0;
		int order = 0;
		int handlerEnded = 0; // order when the first handler returned
		KorvaneManagerHandle m = nullptr;
	};
	auto onAttach = [](KorvaneManagerHandle mh, void *ctx, KorvaneHandle) {
		auto *g = static_cast<Gate *>(ctx);
		std::unique_lock<std::mutex> l(g->mu);
		g->calls++;
		g->cv.notify_all();
		if (g->closeInHandler) {
			l.unlock();
			EXPECT_EQ(KorvaneManager_close(mh), EKORVANE_OK);
			return;
		}
		g->cv.wait(l, [&] { return g->open; });
		// A little longer than the gate, so that a close that does not wait
		// has returned before this handler does.
		std::this_thread::sleep_for(korvane_test::scaled(std::chrono::milliseconds(20)));
		g->handlerEnded = ++g->order;
	};
	for (const bool inHandler : {false, true}) {
		SCOPED_TRACE(inHandler ? "closed from its handler" : "closed on another thread");
		Gate gate;
		gate.closeInHandler = inHandler;
		ASSERT_EQ(KorvaneManager_create(&gate.m), EKORVANE_OK);
		ASSERT_EQ(KorvaneManager_setOnAttachHandler(gate.m, onAttach, &gate), EKORVANE_OK);
		ASSERT_EQ(KorvaneManager_open(gate.m), EKORVANE_OK);
		FakeDevice fake(row, inHandler ? 6502 : 6501);
		ASSERT_GT(channelsOf(fake), 1);
		ASSERT_EQ(fake.attach(), 0);
		{
			std::unique_lock<std::mutex> l(gate.mu);
			ASSERT_TRUE(
			    gate.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return gate.calls > 0; }));
		}
		if (!inHandler) {
			int closeReturned = 0;
			std::thread closer([&] {
				EXPECT_EQ(KorvaneManager_close(gate.m), EKORVANE_OK);
				std::lock_guard<std::mutex> g(gate.mu);
				closeReturned = ++gate.order;
			});
			// The close is on its way once it has taken the manager out of
			// the list; the handler then holds it for a while longer.
			EXPECT_TRUE(korvane_test::eventually(
			    [&] { return KorvaneCKFlags(gate.m, KORVANE_OPEN_FLAG) == 0; }, std::chrono::seconds(5)));
			{
				std::lock_guard<std::mutex> g(gate.mu);
				gate.open = true;
				gate.cv.notify_all();
			}
			closer.join();
			std::lock_guard<std::mutex> g(gate.mu);
			EXPECT_GT(gate.handlerEnded, 0);
			EXPECT_LT(gate.handlerEnded, closeReturned) << "the close returned while the handler ran";
		}
		settle({fake.device()});
		{
			std::lock_guard<std::mutex> g(gate.mu);
			EXPECT_EQ(gate.calls, 1) << "events delivered after the close";
		}
		EXPECT_EQ(KorvaneManager_delete(&gate.m), EKORVANE_OK);
		goneQuietly(fake);
	}
}

TEST_F(Manager, AttachAndDetachEventsPerChannel) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, 8);
	Recorder r;
	KorvaneManagerHandle m = openManager(&r);
	const uint32_t objectsBefore = KorvaneObjectCount();
	{
		FakeDevice fake(row, 6001, "lbl");
		const int n = channelsOf(fake);
		ASSERT_EQ(fake.attach(), 0);
		ASSERT_TRUE(r.waitFor(static_cast<size_t>(n), 0));
		std::vector<int> diIndexes;
		for (const Seen &s : r.attaches)
			if (s.cls == KORVCHCLASS_DIGITALINPUT)
				diIndexes.push_back(s.index);
		std::sort(diIndexes.begin(), diIndexes.end());
		ASSERT_GE(diIndexes.size(), 8u);
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(diIndexes[static_cast<size_t>(i)], i) << "each channel of a row is its own event";

		fake.detach();
		ASSERT_TRUE(r.waitFor(static_cast<size_t>(n), static_cast<size_t>(n)));
		for (const Seen &s : r.detaches) {
			EXPECT_EQ(s.parent, fake.device());
			EXPECT_TRUE(s.flags & KORVANE_DETACHING_FLAG);
			EXPECT_FALSE(s.flags & KORVANE_ATTACHED_FLAG);
			// No criteria: the defaults of a new channel.
			EXPECT_EQ(s.serial, KORVANE_OPENINFO_DEFAULT_SERIALNUMBER);
			EXPECT_EQ(s.channelCriterion, KORVANE_OPENINFO_DEFAULT_CHANNEL);
			EXPECT_EQ(s.hubPort, KORVANE_OPENINFO_DEFAULT_HUBPORT);
			EXPECT_EQ(s.isLocal, 0);
			EXPECT_FALSE(s.hasLabel);
		}
		settle({fake.device(), m});
	}
	// Handles the application did not retain are gone once the handlers ran.
	EXPECT_EQ(KorvaneObjectCount(), objectsBefore);
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
}

// A device that detaches right after it attached may or may not have had
// its attach events delivered, but its detach events always come, once per
// channel, and nothing is left behind.
TEST_F(Manager, QuickAttachDetachAlwaysGivesTheDetachEvents) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 2);
	Recorder r;
	KorvaneManagerHandle m = openManager(&r);
	const uint32_t objectsBefore = KorvaneObjectCount();
	constexpr int kRounds = 50;
	int n = 0;
	for (int i = 0; i < kRounds; i++) {
		FakeDevice fake(row, 6100 + i);
		n = channelsOf(fake);
		ASSERT_EQ(fake.attach(), 0);
		fake.detach();
	}
	ASSERT_TRUE(r.waitFor(0, static_cast<size_t>(kRounds * n)));
	// The events hold the devices and channels they report: once these are
	// gone every event has been delivered.
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneObjectCount() == objectsBefore; }));
	EXPECT_EQ(r.detaches.size(), static_cast<size_t>(kRounds * n));
	EXPECT_LE(r.attachCount(), static_cast<size_t>(kRounds * n));
	EXPECT_EQ(KorvaneObjectCount(), objectsBefore);
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
}

TEST_F(Manager, CloseStopsEventsAndReopenReplaysAgain) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	FakeDevice fake(row, 7001);
	ASSERT_EQ(fake.attach(), 0);
	attachAnnounced(fake);
	const size_t n = static_cast<size_t>(channelsOf(fake));
	Recorder r;
	KorvaneManagerHandle m = openManager(&r);
	ASSERT_TRUE(r.waitFor(n, 0));
	EXPECT_EQ(KorvaneManager_open(m), EKORVANE_OK) << "already open";
	EXPECT_EQ(KorvaneManager_close(m), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_close(m), EKORVANE_OK) << "already closed";
	EXPECT_TRUE(KorvaneManagerListEmpty());

	FakeDevice other(row, 7002);
	ASSERT_EQ(other.attach(), 0);
	attachAnnounced(other);
	EXPECT_EQ(r.attachCount(), n) << "a closed manager sees nothing";

	EXPECT_EQ(KorvaneManager_open(m), EKORVANE_OK);
	ASSERT_TRUE(r.waitFor(n + 2 * n, 0));
	settle({fake.device(), other.device(), m});
	EXPECT_EQ(r.attachCount(), 3 * n) << "both devices replayed";
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
}

TEST_F(Manager, ArgumentChecks) {
	auto attachCb = [](KorvaneManagerHandle, void *, KorvaneHandle) {};
	auto errorCb = [](KorvaneManagerHandle, void *, Korvane_ErrorEventCode, const char *) {};
	KorvaneManagerHandle none = nullptr;
	const struct {
		const char *what;
		KorvaneReturnCode got;
	} cases[] = {
	    {"create", KorvaneManager_create(nullptr)},
	    {"open", KorvaneManager_open(nullptr)},
	    {"close", KorvaneManager_close(nullptr)},
	    {"delete null address", KorvaneManager_delete(nullptr)},
	    {"delete null manager", KorvaneManager_delete(&none)},
	    {"attach handler", KorvaneManager_setOnAttachHandler(nullptr, attachCb, nullptr)},
	    {"detach handler", KorvaneManager_setOnDetachHandler(nullptr, attachCb, nullptr)},
	    {"error handler", KorvaneManager_setOnErrorHandler(nullptr, errorCb, nullptr)},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, EKORVANE_FAULT) << c.what;

	// A channel is not a manager.
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_open(reinterpret_cast<KorvaneManagerHandle>(ch)), EKORVANE_FAULT);
	EXPECT_TRUE(KorvaneManagerListEmpty());
	KorvaneRelease(&ch);

	KorvaneManagerHandle m = nullptr;
	ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_setOnErrorHandler(m, errorCb, nullptr), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_close(m), EKORVANE_OK) << "closing a closed manager";
	EXPECT_EQ(KorvaneManager_poll(), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_delete(&m), EKORVANE_OK);
	EXPECT_EQ(m, nullptr);
}

// A poll detaches the local devices of scanned connection types that the
// USB scan did not mark, and clears the mark of those it passes over; the
// platform's scan marks again the devices it still sees (here it marks
// none).
TEST_F(Manager, PollDetachesUnscannedLocalDevices) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	FakeDevice marked(row, 8002), virt(row, 8003);
	marked.device()->connType = KORVCONN_USB;
	for (FakeDevice *f : {&marked, &virt})
		ASSERT_EQ(f->attach(), 0);

	// The only scanned-type device is marked: it stays, and loses the mark.
	KorvaneSetFlags(marked.device(), KORVANE_SCANNED_FLAG);
	EXPECT_EQ(KorvaneManager_poll(), EKORVANE_OK);
	EXPECT_TRUE(KorvaneCKFlags(marked.device(), KORVANE_INDEVICELIST_FLAG));
	EXPECT_FALSE(KorvaneCKFlags(marked.device(), KORVANE_SCANNED_FLAG));

	// Unmarked now, it goes at the next poll; the virtual one is never
	// scanned.
	EXPECT_EQ(KorvaneManager_poll(), EKORVANE_OK);
	EXPECT_FALSE(KorvaneCKFlags(marked.device(), KORVANE_INDEVICELIST_FLAG));
	EXPECT_FALSE(KorvaneCKFlags(marked.device(), KORVANE_ATTACHED_FLAG));
	EXPECT_TRUE(KorvaneCKFlags(virt.device(), KORVANE_INDEVICELIST_FLAG));
	marked.device()->connType = KORVCONN_VIRTUAL;
}

int listedManagers() {
	KorvaneLockManagers();
	int n = 0;
	for (KorvaneManager *m = korvaneManagerList; m != nullptr; m = m->next)
		n++;
	KorvaneUnlockManagers();
	return n;
}

// A manager that the application gives up while it is open: deleted, it is
// closed and leaves the list; released, the list keeps it alive (open)
// until it is closed. Either way the events of a device that attaches and
// detaches afterwards are queued on live managers only.
TEST_F(Manager, ManagerGivenUpWhileOpen) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	struct Case {
		const char *what;
		int (*giveUp)(KorvaneManagerHandle *);
		int listedAfter;
	} cases[] = {
	    {"KorvaneManager_delete", [](KorvaneManagerHandle *m) { return static_cast<int>(KorvaneManager_delete(m)); },
	        1},
	    {"Korvane_delete",
	        [](KorvaneManagerHandle *m) {
		        KorvaneHandle h = reinterpret_cast<KorvaneHandle>(*m);
		        *m = nullptr;
		        return static_cast<int>(Korvane_delete(&h));
	        },
	        1},
	    {"Korvane_release",
	        [](KorvaneManagerHandle *m) {
		        KorvaneHandle h = reinterpret_cast<KorvaneHandle>(*m);
		        *m = nullptr;
		        return static_cast<int>(Korvane_release(&h));
	        },
	        2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Recorder r;
		KorvaneManager *watcher = openManager(&r);
		KorvaneManagerHandle m = nullptr;
		ASSERT_EQ(KorvaneManager_create(&m), EKORVANE_OK);
		ASSERT_EQ(KorvaneManager_open(m), EKORVANE_OK);
		EXPECT_EQ(c.giveUp(&m), EKORVANE_OK);
		EXPECT_EQ(listedManagers(), c.listedAfter);

		FakeDevice fake(row, 5600);
		const size_t n = static_cast<size_t>(channelsOf(fake));
		ASSERT_EQ(fake.attach(), 0);
		EXPECT_TRUE(r.waitFor(n, 0));
		fake.detach();
		EXPECT_TRUE(r.waitFor(n, n));

		KorvaneManagerHandle w = watcher;
		EXPECT_EQ(KorvaneManager_delete(&w), EKORVANE_OK);
		Korvane_resetLibrary(); // closes a released manager; the list lets it go
		EXPECT_EQ(listedManagers(), 0);
	}
}

// A manager left open across a shut-down is closed by it: closed again
// after the next start, it neither unlinks the managers opened since nor
// miscounts them.
TEST_F(Manager, ManagerLeftOpenAcrossFinalize) {
	KorvaneManagerHandle old = nullptr;
	ASSERT_EQ(KorvaneManager_create(&old), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(old), EKORVANE_OK);
	EXPECT_EQ(Korvane_finalize(0), EKORVANE_OK);
	Korvane22Initialize();
	EXPECT_TRUE(KorvaneManagerListEmpty());
	EXPECT_EQ(KorvaneCKFlags(old, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG), 0u);

	KorvaneManagerHandle fresh = nullptr;
	ASSERT_EQ(KorvaneManager_create(&fresh), EKORVANE_OK);
	ASSERT_EQ(KorvaneManager_open(fresh), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_close(old), EKORVANE_OK);
	EXPECT_EQ(korvaneManagerList, fresh);
	EXPECT_FALSE(KorvaneManagerListEmpty());
	EXPECT_EQ(KorvaneManager_close(fresh), EKORVANE_OK);
	EXPECT_TRUE(KorvaneManagerListEmpty());
	EXPECT_EQ(korvaneManagerList, nullptr);
	EXPECT_EQ(KorvaneManager_delete(&old), EKORVANE_OK);
	EXPECT_EQ(KorvaneManager_delete(&fresh), EKORVANE_OK);
}

} // namespace
