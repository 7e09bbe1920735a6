// The lock-order check of the test builds: locks taken out of order end the
// process with both locks named; re-entrant read holds, releases out of
// LIFO order, non-blocking tries and other threads' holds do not count.
#include <gtest/gtest.h>

#include <thread>

#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/lockorder.h"
#include "core/object.h"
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
		    NotifyCentralThread();
	    },
	    "taking centralThreadLock at .* while holding device list");
	KorvaneRelease(&r);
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
