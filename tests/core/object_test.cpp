// The common object header: kinds and casts, reference counting and
// finalization, flag operations and the condition, waits, fatal misuse.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/device.h"
#include "core/object.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

// What the delete function saw, per record.
struct Deleted {
	void *object = nullptr;
	bool variableHeldObject = false;
	bool opsDead = false;
	bool locksGone = false;
};

std::vector<Deleted> g_deleted;
std::atomic<int> g_deleteCount{0};

// A record of any kind: the header and a little payload of its own.
struct TestRecord {
	KorvaneObject korv;
	int payload;
};

template <typename Record>
void deleteRecord(KorvaneObject **variable) {
	KorvaneObject *korv = *variable;
	Deleted d;
	d.object = korv;
	d.variableHeldObject = korv != nullptr;
	d.opsDead = reinterpret_cast<uintptr_t>(korv->ops) == 0xdeadbeefu;
	d.locksGone = korv->lock == nullptr && korv->runlock == nullptr;
	g_deleted.push_back(d);
	g_deleteCount++;
	zul_free(korv, sizeof(Record));
	*variable = nullptr;
}

template <typename Record>
Record *newRecord(uint32_t type) {
	Record *r = static_cast<Record *>(zul_alloc(sizeof(Record), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(r, type, deleteRecord<Record>);
	return r;
}

KorvaneObject *newObject(uint32_t type) { return &newRecord<TestRecord>(type)->korv; }

int deletions(const void *object) {
	int n = 0;
	for (const Deleted &d : g_deleted)
		if (d.object == object)
			n++;
	return n;
}

// A block whose first word is the given magic; not initialised otherwise.
struct FakeHeader {
	alignas(8) unsigned char bytes[sizeof(KorvaneObject)] = {};
	explicit FakeHeader(uint32_t magic) { memcpy(bytes, &magic, sizeof magic); }
	void *get() { return bytes; }
};

} // namespace

// Which addresses are objects, and which typed cast accepts which kind.
TEST(ObjectCast, MagicRangeAndTypedCasts) {
	using Cast = const void *(*)(const void *);
	struct TypedCast {
		uint32_t magic;
		Cast cast;
	};
	const TypedCast casts[] = {
	    {KORVTYPE_CHANNEL, [](const void *h) -> const void * { return KorvaneChannelCast(h); }},
	    {KORVTYPE_DEVICE, [](const void *h) -> const void * { return KorvaneDeviceCast(h); }},
	    {KORVTYPE_USBCONN, [](const void *h) -> const void * { return KorvaneUSBConnectionCast(h); }},
	    {KORVTYPE_SPICONN, [](const void *h) -> const void * { return KorvaneSPIConnectionCast(h); }},
	    {KORVTYPE_LIGHTNINGCONN, [](const void *h) -> const void * { return KorvaneLightningConnectionCast(h); }},
	    {KORVTYPE_TARNCONN, [](const void *h) -> const void * { return KorvaneTARNConnectionCast(h); }},
	    {KORVTYPE_MESHCONN, [](const void *h) -> const void * { return KorvaneMeshConnectionCast(h); }},
	    {KORVTYPE_NETWORKCONN, [](const void *h) -> const void * { return KorvaneNetworkConnectionCast(h); }},
	    {KORVTYPE_NETCONN, [](const void *h) -> const void * { return KorvaneNetConnCast(h); }},
	    {KORVTYPE_VIRTUALCONN, [](const void *h) -> const void * { return KorvaneVirtualConnectionCast(h); }},
	};

	const uint32_t magics[] = {0, KORVTYPE_CHANNEL - 1, KORVTYPE_CHANNEL, KORVTYPE_DEVICE, KORVTYPE_MANAGER,
	    KORVTYPE_USBCONN, KORVTYPE_SPICONN, KORVTYPE_LIGHTNINGCONN, KORVTYPE_TARNCONN, KORVTYPE_MESHCONN,
	    KORVTYPE_NETWORKCONN, KORVTYPE_NETCONN, KORVTYPE_VIRTUALCONN, KORVTYPE_VIRTUALCONN + 1, 0xffffffffu};
	for (uint32_t magic : magics) {
		SCOPED_TRACE(::testing::Message() << std::hex << "magic 0x" << magic);
		FakeHeader h(magic);
		const bool isObject = magic >= KORVTYPE_CHANNEL && magic <= KORVTYPE_VIRTUALCONN;
		EXPECT_EQ(KorvaneCast(h.get()), isObject ? h.get() : nullptr);
		for (const TypedCast &c : casts)
			EXPECT_EQ(c.cast(h.get()), c.magic == magic ? h.get() : nullptr);
	}

	EXPECT_EQ(KorvaneCast(nullptr), nullptr);
	for (const TypedCast &c : casts)
		EXPECT_EQ(c.cast(nullptr), nullptr);
}

// Release is lenient: a null address and a variable that holds no object
// are ignored, and the variable keeps its value.
TEST(ObjectRelease, IgnoresNullAndNonObjects) {
	KorvaneRelease(nullptr);

	for (uint32_t magic : {KORVTYPE_CHANNEL - 1, KORVTYPE_VIRTUALCONN + 1}) {
		FakeHeader h(magic);
		void *variable = h.get();
		KorvaneRelease(&variable);
		EXPECT_EQ(variable, h.get());
	}

	KorvaneChannel *none = nullptr;
	KorvaneRelease(&none);
	EXPECT_EQ(none, nullptr);
}

// The creator holds the first reference; every reference given back goes
// through a variable, which is cleared; the last one finalizes the object
// and calls the delete function once, after the header was torn down.
TEST(ObjectLifecycle, ReferencesFinalizeOnceThroughVariables) {
	g_deleted.clear(); // addresses freed by earlier tests are reused
	const uint32_t live = KorvaneObjectCount();
	KorvaneObject *obj = newObject(KORVTYPE_VIRTUALCONN);
	EXPECT_EQ(KorvaneObjectCount(), live + 1);
	EXPECT_EQ(obj->type, KORVTYPE_VIRTUALCONN);
	EXPECT_EQ(obj->ops, &core_korvane_ops);
	EXPECT_EQ(KorvaneGetRefCnt(obj), 1);
	EXPECT_EQ(KorvaneCKFlags(obj, 0xffffffffu), 0u);

	KorvaneRetain(obj);
	KorvaneRetain(obj);
	EXPECT_EQ(KorvaneGetRefCnt(obj), 3);

	KorvaneObject *a = obj, *b = obj;
	KorvaneHandle c = obj;
	KorvaneRelease(&a);
	EXPECT_EQ(a, nullptr);
	KorvaneRelease(&c);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(obj), 1);
	EXPECT_EQ(deletions(obj), 0);
	EXPECT_EQ(KorvaneObjectCount(), live + 1);

	KorvaneRelease(&b);
	EXPECT_EQ(b, nullptr);
	ASSERT_EQ(deletions(obj), 1);
	const Deleted &d = g_deleted.back();
	EXPECT_TRUE(d.variableHeldObject);
	EXPECT_TRUE(d.opsDead);
	EXPECT_TRUE(d.locksGone);
	EXPECT_EQ(KorvaneObjectCount(), live);
}

// Every kind initialises and finalizes, with the lock classes of its kind.
TEST(ObjectLifecycle, EveryKindHasItsLockClasses) {
	struct Kind {
		uint32_t magic;
		int32_t lock;
		int32_t runlock;
	};
	const Kind kinds[] = {
	    {KORVTYPE_MANAGER, 14051, 12051},
	    {KORVTYPE_USBCONN, 14004, 12054},
	    {KORVTYPE_SPICONN, 14004, 12054},
	    {KORVTYPE_LIGHTNINGCONN, 14004, 12054},
	    {KORVTYPE_TARNCONN, 14004, 12054},
	    {KORVTYPE_MESHCONN, 14004, 12054},
	    {KORVTYPE_NETWORKCONN, 14004, 12054},
	    {KORVTYPE_NETCONN, 15044, 14050},
	    {KORVTYPE_VIRTUALCONN, 14004, 12054},
	};
	for (const Kind &k : kinds) {
		SCOPED_TRACE(::testing::Message() << std::hex << "magic 0x" << k.magic);
		KorvaneObject *obj = newObject(k.magic);
		EXPECT_EQ(zul_tlock_getid(obj->lock), k.lock);
		EXPECT_EQ(zul_tlock_getid(obj->runlock), k.runlock);
		KorvaneRelease(&obj);
	}

	KorvaneChannel *ch = newRecord<KorvaneChannel>(KORVTYPE_CHANNEL);
	EXPECT_EQ(zul_tlock_getid(ch->header.lock), 14052);
	EXPECT_EQ(zul_tlock_getid(ch->header.runlock), 12052);
	KorvaneRelease(&ch);

	KorvaneDevice *dev = newRecord<KorvaneDevice>(KORVTYPE_DEVICE);
	EXPECT_EQ(zul_tlock_getid(dev->header.lock), 14053);
	EXPECT_EQ(zul_tlock_getid(dev->header.runlock), 12053);
	ASSERT_NE(dev->memberLock, nullptr);
	EXPECT_EQ(zul_tlock_getid(dev->memberLock), 13053);
	KorvaneDeviceMemberLock(dev);
	EXPECT_TRUE(zul_tlock_islocked(dev->memberLock));
	KorvaneDeviceMemberUnlock(dev);
	KorvaneRelease(&dev);
}

// Releasing the last reference of a device gives back its connection
// object: finalized with it when the device held the only reference.
TEST(ObjectLifecycle, DeviceGivesBackItsConnection) {
	for (bool heldElsewhere : {false, true}) {
		SCOPED_TRACE(heldElsewhere ? "connection also held elsewhere" : "device holds the only reference");
		g_deleted.clear(); // addresses are reused from one round to the next
		KorvaneDevice *dev = newRecord<KorvaneDevice>(KORVTYPE_DEVICE);
		KorvaneObject *conn = newObject(KORVTYPE_USBCONN);
		dev->conn = conn;
		if (heldElsewhere)
			KorvaneRetain(conn);

		void *devAddress = dev;
		KorvaneRelease(&dev);
		EXPECT_EQ(deletions(devAddress), 1);
		if (heldElsewhere) {
			EXPECT_EQ(deletions(conn), 0);
			EXPECT_EQ(KorvaneGetRefCnt(conn), 1);
			KorvaneRelease(&conn);
		} else {
			EXPECT_EQ(deletions(conn), 1);
		}
	}
}

// A channel gives back its parent reference and its open-match record
// (the leak check of the sanitizer build sees a record left behind).
TEST(ObjectLifecycle, ChannelGivesBackParentAndOpenInfo) {
	g_deleted.clear(); // addresses freed by earlier tests are reused
	KorvaneDevice *dev = newRecord<KorvaneDevice>(KORVTYPE_DEVICE);
	KorvaneChannel *ch = newRecord<KorvaneChannel>(KORVTYPE_CHANNEL);
	ASSERT_EQ(zul_mutex_init(&ch->netconnsLock), 0);
	ch->openInfo = static_cast<KorvaneOpenInfo *>(zul_alloc(sizeof(KorvaneOpenInfo), ZULM_SLEEP | ZULM_ZERO));
	ch->openInfo->label = zul_strdup("bench");
	ch->openInfo->serverName = zul_strdup("server");

	KorvaneRetain(dev);
	ch->header.parent = dev;
	EXPECT_EQ(KorvaneGetRefCnt(dev), 2);

	void *chAddress = ch;
	KorvaneRelease(&ch);
	EXPECT_EQ(deletions(chAddress), 1);
	EXPECT_EQ(KorvaneGetRefCnt(dev), 1);
	EXPECT_EQ(deletions(dev), 0);
	KorvaneRelease(&dev);
}

namespace {

enum class FlagOp { Set, Clear, CheckSet, CheckClear, Check, CheckNoLock };

uint32_t applyFlagOp(FlagOp op, void *obj, uint32_t bits) {
	switch (op) {
	case FlagOp::Set:
		return KorvaneSetFlags(obj, bits);
	case FlagOp::Clear:
		return KorvaneCLRFlags(obj, bits);
	case FlagOp::CheckSet:
		return static_cast<uint32_t>(KorvaneCKandSetFlags(obj, bits));
	case FlagOp::CheckClear:
		return static_cast<uint32_t>(KorvaneCKandCLRFlags(obj, bits));
	case FlagOp::Check:
		return KorvaneCKFlags(obj, bits);
	case FlagOp::CheckNoLock:
		return KorvaneCKFlagsNoLock(obj, bits);
	}
	return 0;
}

} // namespace

// Results and flag words of the flag operations, and whether each wakes a
// thread waiting on the object's condition: every change broadcasts, a
// refused check-and-change and a read do not.
TEST(ObjectFlags, ResultsWordsAndBroadcasts) {
	struct Case {
		const char *name;
		uint32_t initial;
		FlagOp op;
		uint32_t bits;
		uint32_t result;
		uint32_t after;
		bool wakes;
	};
	const Case cases[] = {
	    {"set answers the new word", 0x4, FlagOp::Set, 0x1, 0x5, 0x5, true},
	    {"clear answers the new word", 0x7, FlagOp::Clear, 0x5, 0x2, 0x2, true},
	    {"check-and-set with one bit already set sets both", 0x1, FlagOp::CheckSet, 0x5, 0, 0x5, true},
	    {"check-and-set with every bit set is a duplicate", 0x7, FlagOp::CheckSet, 0x5, 27, 0x7, false},
	    {"check-and-clear with every bit set clears them", 0x7, FlagOp::CheckClear, 0x5, 0, 0x2, true},
	    {"check-and-clear with one bit missing changes nothing", 0x1, FlagOp::CheckClear, 0x5, 2, 0x1, false},
	    {"check answers the set subset", 0x6, FlagOp::Check, 0x3, 0x2, 0x6, false},
	    {"check without the lock answers the set subset", 0x6, FlagOp::CheckNoLock, 0x3, 0x2, 0x6, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		KorvaneObject *obj = newObject(KORVTYPE_MANAGER);
		if (c.initial != 0)
			KorvaneSetFlags(obj, c.initial);

		// Hold the lock before the other thread starts: its operation needs the
		// lock, so it runs only once this thread waits on the condition.
		KorvaneLock(obj);
		uint32_t result = 0;
		std::thread other([&] { result = applyFlagOp(c.op, obj, c.bits); });
		const int waited = KorvaneTimedWait(obj, c.wakes ? 10000 : 250);
		KorvaneUnlock(obj);
		other.join();

		EXPECT_EQ(result, c.result);
		EXPECT_EQ(KorvaneCKFlags(obj, 0xffffffffu), c.after);
		EXPECT_EQ(waited, c.wakes ? 0 : 3);
		KorvaneRelease(&obj);
	}
}

// A timed wait ends with 3 once its time is up, and a long one (whose
// nanosecond count does not fit 32 bits) does not end early.
TEST(ObjectWait, TimedWaitTimesOutAndHonoursLongLimits) {
	KorvaneObject *obj = newObject(KORVTYPE_MANAGER);

	KorvaneLock(obj);
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(KorvaneTimedWait(obj, 50), 3);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
	KorvaneUnlock(obj);

	std::atomic<bool> done{false};
	int result = -1;
	std::thread waiter([&] {
		KorvaneLock(obj);
		while (KorvaneCKFlagsNoLock(obj, KORVANE_OPEN_FLAG) == 0) {
			result = KorvaneTimedWait(obj, 4295);
			if (result != 0)
				break;
		}
		KorvaneUnlock(obj);
		done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_FALSE(done.load()) << "the wait ended before its time";
	KorvaneSetFlags(obj, KORVANE_OPEN_FLAG);
	waiter.join();
	EXPECT_EQ(result, 0);

	// KorvaneWait returns once the flag change broadcasts.
	std::thread setter;
	KorvaneLock(obj);
	setter = std::thread([&] { KorvaneCLRFlags(obj, KORVANE_OPEN_FLAG); });
	while (KorvaneCKFlagsNoLock(obj, KORVANE_OPEN_FLAG) != 0)
		KorvaneWait(obj);
	KorvaneUnlock(obj);
	setter.join();

	KorvaneRelease(&obj);
}

// References and flags changed from many threads at once stay consistent
// (and race-free under the thread sanitizer).
TEST(ObjectConcurrency, RetainReleaseAndFlagsFromManyThreads) {
	KorvaneObject *obj = newObject(KORVTYPE_MANAGER);
	constexpr int kThreads = 8;
	constexpr int kRounds = 500;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([obj, t] {
			const uint32_t bit = 1u << (16 + t);
			for (int i = 0; i < kRounds; i++) {
				KorvaneRetain(obj);
				KorvaneSetFlags(obj, bit);
				EXPECT_EQ(KorvaneCKFlagsNoLock(obj, bit), bit);
				EXPECT_EQ(KorvaneCKandCLRFlags(obj, bit), 0);
				KorvaneObject *mine = obj;
				KorvaneRelease(&mine);
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(KorvaneGetRefCnt(obj), 1);
	EXPECT_EQ(KorvaneCKFlags(obj, 0xffffffffu), 0u);
	KorvaneRelease(&obj);
}

// Module stop logs the number of objects still alive.
TEST(ObjectModule, FiniLogsLiveCount) {
	char dir[] = "/tmp/korvobjXXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string log = std::string(dir) + "/objects.log";
	ASSERT_EQ(KorvaneLogInit(), 0);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_DEBUG, log.c_str()), 0);

	KorvaneObjectInit();
	KorvaneObject *obj = newObject(KORVTYPE_MESHCONN);
	const uint32_t alive = KorvaneObjectCount();
	KorvaneObjectFini();
	KorvaneRelease(&obj);
	KorvaneObjectFini();

	KorvaneLogFini();
	std::ifstream in(log);
	std::stringstream text;
	text << in.rdbuf();
	const std::string withOne = "korvcount=" + std::to_string(alive);
	const std::string afterRelease = "korvcount=" + std::to_string(alive - 1);
	const size_t first = text.str().find(withOne);
	EXPECT_NE(first, std::string::npos) << text.str();
	EXPECT_NE(text.str().find(afterRelease, first), std::string::npos) << text.str();

	unlink(log.c_str());
	rmdir(dir);
}

// Misuse that ordinary input cannot cause ends the program.
TEST(ObjectDeathTest, NonObjectsAndBadInitialisationAreFatal) {
	FakeHeader h(KORVTYPE_VIRTUALCONN + 1);
	void *bad = h.get();
	const std::vector<std::pair<const char *, std::function<void()>>> uses = {
	    {"lock", [bad] { KorvaneLock(bad); }},
	    {"unlock", [bad] { KorvaneUnlock(bad); }},
	    {"run lock", [bad] { KorvaneRunLock(bad); }},
	    {"run unlock", [bad] { KorvaneRunUnlock(bad); }},
	    {"wait", [bad] { KorvaneWait(bad); }},
	    {"timed wait", [bad] { KorvaneTimedWait(bad, 1); }},
	    {"signal", [bad] { KorvaneSignal(bad); }},
	    {"broadcast", [bad] { KorvaneBroadcast(bad); }},
	    {"retain", [bad] { KorvaneRetain(bad); }},
	    {"reference count", [bad] { KorvaneGetRefCnt(bad); }},
	    {"set flags", [bad] { KorvaneSetFlags(bad, 1); }},
	    {"clear flags", [bad] { KorvaneCLRFlags(bad, 1); }},
	    {"check and set", [bad] { KorvaneCKandSetFlags(bad, 1); }},
	    {"check and clear", [bad] { KorvaneCKandCLRFlags(bad, 1); }},
	    {"check", [bad] { KorvaneCKFlags(bad, 1); }},
	    {"check without lock", [bad] { KorvaneCKFlagsNoLock(bad, 1); }},
	    {"null retain", [] { KorvaneRetain(nullptr); }},
	};
	for (const auto &use : uses) {
		SCOPED_TRACE(use.first);
		EXPECT_DEATH(use.second(), "korv != \\(\\(void\\*\\)0\\)");
	}

	EXPECT_DEATH(
	    {
		    KorvaneObject *ch = newObject(KORVTYPE_MANAGER);
		    KorvaneDeviceMemberLock(ch);
	    },
	    "dev != ");

	alignas(8) static unsigned char record[sizeof(TestRecord)];
	EXPECT_DEATH(korvane_init(record, KORVTYPE_VIRTUALCONN + 1, deleteRecord<TestRecord>), "Invalid Korvane Type");
	EXPECT_DEATH(korvane_init(record, KORVTYPE_CHANNEL - 1, deleteRecord<TestRecord>), "Invalid Korvane Type");
	EXPECT_DEATH(korvane_init(record, KORVTYPE_MANAGER, nullptr), "deleteFn");
}
