// The lock-order check of the test builds: locks taken out of order end the
// process with both locks named, and so do joins of read threads made under
// a lock the joined thread may take; re-entrant read holds, releases out of
// LIFO order, non-blocking tries and other threads' holds do not count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/lockorder.h"
#include "core/object.h"
#include "support/fake_device.h"
#include "transport/connection.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

#ifdef KORVANE_LOCK_ORDER_CHECK

namespace {

struct Record {
	KorvaneObject korv;
};

void deleteRecord(KorvaneObject **variable) {
	zul_free(*variable, sizeof(Record));
	*variable = nullptr;
}

// Tracked locks of two library classes, created per test.
class LockOrder : public ::testing::Test {
  protected:
	void SetUp() override {
		dispatch = zul_tlock_create(KORVANE_LOCKCLASS_DISPATCH, 0);
		object = zul_tlock_create(KORVANE_LOCKCLASS_CHANNEL, 0);
		packet = zul_tlock_create(KORVANE_LOCKCLASS_BRIDGEPACKET, 0);
	}
	void TearDown() override {
		zul_tlock_destroy(&dispatch);
		zul_tlock_destroy(&object);
		zul_tlock_destroy(&packet);
	}
	zul_tlock *dispatch = nullptr;
	zul_tlock *object = nullptr;
	zul_tlock *packet = nullptr;
};

TEST_F(LockOrder, TakingAnOuterLockWhileHoldingAnInnerOneAborts) {
	EXPECT_DEATH(
	    {
		    zul_tlock_lock(object);
		    zul_tlock_lock(dispatch);
	    },
	    "lock order violation: taking dispatcher \\(class 13000\\) at .*lockorder_test.cpp:[0-9]+ in "
	    "TestBody while holding channel lock \\(class 14052\\) at .*lockorder_test.cpp:[0-9]+");
}

// The library's own entry points report through the same check.
TEST_F(LockOrder, DeviceListUnderAnObjectLockAborts) {
	auto *r = static_cast<Record *>(zul_alloc(sizeof(Record), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(r, KORVTYPE_MANAGER, deleteRecord);
	EXPECT_DEATH(
	    {
		    KorvaneLock(r);
		    KorvaneLockDevices();
	    },
	    "taking device list \\(class 11002\\).* while holding manager lock \\(class 14051\\)");
	EXPECT_DEATH(
	    {
		    KorvaneReadLockChannels();
		    KorvaneLockDevices();
	    },
	    "taking device list \\(class 11002\\).* while holding channel registry at ");
	EXPECT_DEATH(
	    {
		    KorvaneLockDevices();
		    (void)StartCentralThread();
	    },
	    "taking centralThreadLock at .* while holding device list");
	KorvaneRelease(&r);
}

// Waking the central thread takes none of the locks the central thread may
// hold while it waits for a read thread, so a read thread may wake it from
// anywhere in its input path.
TEST_F(LockOrder, WakingTheCentralThreadTakesNoOrderedLock) {
	auto *r = static_cast<Record *>(zul_alloc(sizeof(Record), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(r, KORVTYPE_MANAGER, deleteRecord);
	KorvaneLockDevices();
	KorvaneLock(r);
	zul_tlock_lock(packet);
	NotifyCentralThread();
	zul_tlock_unlock(packet);
	KorvaneUnlock(r);
	KorvaneUnlockDevices();
	KorvaneRelease(&r);
}

// Joins of read threads: a read thread runs drivers and the application's
// error handlers, so it may take any lock of the order; nobody joins one
// while holding such a lock, except the run lock of the thread's own
// device. The check is rank-based: it reports the join whether or not a
// thread runs at that moment.
class ReadThreadJoin : public LockOrder {
  protected:
	void SetUp() override {
		LockOrder::SetUp();
		for (KorvaneDevice **d : {&device, &otherDevice})
			ASSERT_EQ(
			    createKorvaneUSBDevice(korvane_test::findRowByUid(kUsbHub), 100, nullptr, 4242, nullptr, nullptr, d),
			    EKORVANE_OK);
	}
	void TearDown() override {
		KorvaneRelease(&device);
		KorvaneRelease(&otherDevice);
		LockOrder::TearDown();
	}
	static constexpr uint32_t kUsbHub = 132;
	KorvaneDevice *device = nullptr;
	KorvaneDevice *otherDevice = nullptr;
};

TEST_F(ReadThreadJoin, AJoinUnderALockTheThreadMayTakeAborts) {
	struct Case {
		const char *name;
		std::function<void()> take;
		const char *held;
	};
	const Case cases[] = {
	    {"the device list", [] { KorvaneLockDevices(); }, "device list \\(class 11002\\)"},
	    {"the channel registry", [] { KorvaneReadLockChannels(); }, "channel registry"},
	    {"a channel lock", [this] { zul_tlock_lock(object); }, "channel lock \\(class 14052\\)"},
	    {"the dispatcher", [this] { zul_tlock_lock(dispatch); }, "dispatcher \\(class 13000\\)"},
	    {"another device's run lock", [this] { KorvaneRunLock(otherDevice); }, "device run lock \\(class 12053\\)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(
		    {
			    c.take();
			    joinUSBReadThreadOf(device);
		    },
		    std::string("lock order violation: joining a device read thread at .*readthread.cpp:[0-9]+ in "
		                "joinUSBReadThreadOf while holding ") +
		        c.held);
	}
	// The connection's own join, as a firmware reboot makes it, holds no
	// run lock at all.
	EXPECT_DEATH(
	    {
		    KorvaneRunLock(device);
		    joinUSBReadThread(KorvaneUSBConnectionCast(device->conn));
	    },
	    "joining a device read thread .* while holding device run lock");
}

TEST_F(ReadThreadJoin, TheDevicesOwnRunLockAndOuterFreeJoinsPass) {
	joinUSBReadThreadOf(device);
	joinUSBReadThread(KorvaneUSBConnectionCast(device->conn));
	// The open and the close of the device hold its run lock.
	KorvaneRunLock(device);
	joinUSBReadThreadOf(device);
	KorvaneRunUnlock(device);
	// Locks taken and released before the join do not count.
	KorvaneLockDevices();
	KorvaneUnlockDevices();
	joinUSBReadThreadOf(device);
}

TEST_F(ReadThreadJoin, TheRuleIsRankBased) {
	// A floor past every held lock lets the join pass; the same holds under
	// a floor at or before the held lock's rank abort.
	KorvaneLockDevices();
	korvane_lockorder_join(KORVANE_LOCKRANK_MANAGERS, "a thread of later locks", nullptr, __FILE__, __LINE__, __func__);
	KorvaneUnlockDevices();
	EXPECT_DEATH(
	    {
		    KorvaneLockDevices();
		    korvane_lockorder_join(
		        KORVANE_LOCKRANK_DEVICES, "a thread of the device list", nullptr, __FILE__, __LINE__, __func__);
	    },
	    "joining a thread of the device list at .* while holding device list");
	EXPECT_DEATH(
	    {
		    zul_tlock_lock(packet);
		    korvane_lockorder_join(
		        KORVANE_LOCKRANK_CENTRALTHREAD, "a thread of the core", nullptr, __FILE__, __LINE__, __func__);
	    },
	    "joining a thread of the core at .* while holding bridge packet");
}

TEST_F(LockOrder, TakingTheSameLockTwiceAborts) {
	EXPECT_DEATH(
	    {
		    zul_tlock_lock(dispatch);
		    zul_tlock_lock(dispatch);
	    },
	    "taking dispatcher .* while holding dispatcher");
}

TEST_F(LockOrder, InOrderNestingAndOutOfOrderReleasesPass) {
	KorvaneLockDevices();
	zul_tlock_lock(dispatch);
	zul_tlock_lock(object);
	// Released out of LIFO order: the outer locks go first.
	KorvaneUnlockDevices();
	zul_tlock_unlock(dispatch);
	zul_tlock_lock(packet); // still inside the object lock: in order
	zul_tlock_unlock(object);
	zul_tlock_unlock(packet);
	// Nothing is left held: the outermost lock may be taken again.
	KorvaneLockDevices();
	KorvaneUnlockDevices();
}

TEST_F(LockOrder, AReleasedOuterLockCannotBeRetakenInside) {
	EXPECT_DEATH(
	    {
		    zul_tlock_lock(dispatch);
		    zul_tlock_lock(object);
		    zul_tlock_unlock(dispatch);
		    zul_tlock_lock(dispatch);
	    },
	    "taking dispatcher .* while holding channel lock");
}

TEST_F(LockOrder, RepeatedReadHoldsAreNotOrderedAgain) {
	KorvaneReadLockChannels();
	zul_tlock_lock(dispatch);
	// A repeated read hold waits for nobody.
	KorvaneReadLockChannels();
	KorvaneUnlockChannels();
	zul_tlock_unlock(dispatch);
	KorvaneUnlockChannels();
	// The last hold is gone: the device list comes first again.
	KorvaneLockDevices();
	KorvaneReadLockChannels();
	KorvaneUnlockChannels();
	KorvaneUnlockDevices();
}

TEST_F(LockOrder, AWriteHoldInsideAReadHoldAborts) {
	EXPECT_DEATH(
	    {
		    KorvaneReadLockChannels();
		    KorvaneWriteLockChannels();
	    },
	    "taking channel registry .* while holding channel registry");
}

TEST_F(LockOrder, ATryIsNotOrderedButCounts) {
	zul_tlock_lock(object);
	ASSERT_EQ(zul_tlock_trylock(dispatch), 0); // cannot wait: allowed
	zul_tlock_unlock(object);
	// The tried lock is held: an object lock still nests inside it.
	zul_tlock_lock(object);
	zul_tlock_unlock(object);
	zul_tlock_unlock(dispatch);
	zul_tlock_lock(dispatch);
	zul_tlock_unlock(dispatch);
}

TEST_F(LockOrder, HoldsAreCountedPerThread) {
	zul_tlock_lock(object);
	// Another thread holds nothing: it takes the outer lock freely.
	std::thread([&] {
		zul_tlock_lock(dispatch);
		zul_tlock_unlock(dispatch);
	}).join();
	zul_tlock_unlock(object);
}

TEST_F(LockOrder, LocksOutsideTheOrderAreNotChecked) {
	zul_tlock *other = zul_tlock_create(7, 0);
	zul_tlock_lock(packet);
	zul_tlock_lock(other);
	zul_tlock_unlock(other);
	zul_tlock_unlock(packet);
	zul_tlock_destroy(&other);
}

} // namespace

#else

TEST(LockOrder, CheckIsNotBuilt) { GTEST_SKIP() << "built without KORVANE_LOCK_ORDER_CHECK"; }

#endif
