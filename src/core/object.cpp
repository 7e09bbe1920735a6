// The common object header: initialisation, reference counting,
// finalization, locks, waits, flags and casts.
#include "core/object.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/channel.h"
#include "core/device.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "network/network.h"
#include "transport/tracker.h"
#include "util/log_internal.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"

namespace {

// Objects initialised and not yet finalized; changed with the runtime's
// atomics only.
int32_t korvcount = 0;

// Stored in the ops field when an object is finalized, so the field no longer points to a usable
// table. It is widened to pointer size where it is stored.
constexpr uint32_t kDeadOps = 0xdeadbeefu;

// The tracked-lock classes of one object kind. korvane_init creates the object lock from the first
// and the run lock from the second, so swapping them would give both locks the wrong class.
struct LockClasses {
	int32_t lock;
	int32_t runlock;
};

// Lock classes by kind, indexed by (magic - KORVTYPE_FIRST).
constexpr LockClasses kLockClasses[] = {
    {KORVANE_LOCKCLASS_CHANNEL, KORVANE_RUNLOCKCLASS_CHANNEL}, // channel
    {KORVANE_LOCKCLASS_DEVICE, KORVANE_RUNLOCKCLASS_DEVICE},   // device
    {KORVANE_LOCKCLASS_MANAGER, KORVANE_RUNLOCKCLASS_MANAGER}, // manager
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // USB connection
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // SPI connection
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // Lightning connection
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // hub-port bus connection
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // mesh connection
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // network-mirror connection
    {KORVANE_LOCKCLASS_NETCONN, KORVANE_RUNLOCKCLASS_NETCONN}, // network socket connection
    {KORVANE_LOCKCLASS_CONN, KORVANE_RUNLOCKCLASS_CONN},       // virtual connection
};
// The magics run from 0xb00d3ee7 to 0xb00d3ef1, so the table needs 10 + 1 = 11 rows. A kind added
// without its row stops the build here instead of indexing past the end at run time.
static_assert(
    sizeof kLockClasses / sizeof kLockClasses[0] == KORVTYPE_LAST - KORVTYPE_FIRST + 1, "one lock-class row per kind");

// One range test is enough because the magics are consecutive; a new kind has to extend the run
// without leaving a gap.
constexpr bool isObjectMagic(uint32_t magic) { return magic >= KORVTYPE_FIRST && magic <= KORVTYPE_LAST; }

// The first 32 bits of a non-null address.
inline uint32_t magicOf(const void *p) {
	uint32_t magic;
	// The type magic is the first field of the header, so these four bytes identify the kind.
	// Copying them avoids reading through a pointer type not yet known to be right; the address
	// must have four readable bytes.
	memcpy(&magic, p, sizeof magic);
	return magic;
}

// Null and foreign pointers both give null here. KorvaneRelease and KorvaneCast pass that result
// on quietly, while checked() turns it into a fatal error.
inline KorvaneObject *asObject(const void *p) {
	if (p == nullptr || !isObjectMagic(magicOf(p)))
		return nullptr;
	return static_cast<KorvaneObject *>(const_cast<void *>(p));
}

// Accepts one exact kind, where asObject accepts all eleven; the typed casts and the device member
// lock rest on it.
inline KorvaneObject *asKind(const void *p, uint32_t magic) {
	if (p == nullptr || magicOf(p) != magic)
		return nullptr;
	return static_cast<KorvaneObject *>(const_cast<void *>(p));
}

// The object behind p; anything else is a fatal internal error naming the
// function that was called.
inline KorvaneObject *checked(void *p, const char *function) {
	KorvaneObject *korv = asObject(p);
	if (korv == nullptr)
		_zul_assert_fail("(korv != ((void*)0))", __FILE__, __LINE__, function);
	return korv;
}

// The acquire load pairs with the release store in storeFlags: a thread that sees a new flag
// without taking the lock also sees what was written before that flag was set.
inline uint32_t loadFlags(const KorvaneObject *korv) { return __atomic_load_n(&korv->__flags, __ATOMIC_ACQUIRE); }

// A plain store, not an atomic read-modify-write. Code that derives the new word from the old one
// must hold the object lock from load to store, or a concurrent change is lost.
inline void storeFlags(KorvaneObject *korv, uint32_t flags) {
	__atomic_store_n(&korv->__flags, flags, __ATOMIC_RELEASE);
}

inline int32_t loadRefcnt(const KorvaneObject *korv) { return __atomic_load_n(&korv->refcnt, __ATOMIC_ACQUIRE); }

inline void storeRefcnt(KorvaneObject *korv, int32_t count) {
	__atomic_store_n(&korv->refcnt, count, __ATOMIC_RELEASE);
}

// Offset zero is what allows a header pointer and a record pointer to be converted into each
// other, and lets magicOf find the type at the start of a handle.
static_assert(offsetof(KorvaneDevice, header) == 0, "a device record begins with the header");
static_assert(offsetof(KorvaneChannel, header) == 0, "a channel record begins with the header");

// Does not check the kind: the caller must already know from the type that this is a device.
inline KorvaneDevice *asDevice(KorvaneObject *korv) { return reinterpret_cast<KorvaneDevice *>(korv); }

// Kind-specific steps of finalization.
void deviceFini(KorvaneDevice *device) {
	zul_tlock_destroy(&device->memberLock);
	// Gives back the device's reference to its connection and nulls the field. If it was the last
	// one, the connection is finalized within this call.
	KorvaneRelease(&device->conn);
	if (device->packetTracking != nullptr) {
		freeKorvanePacketTrackers(device->packetTracking);
		device->packetTracking = nullptr;
	}
}

void channelFini(KorvaneChannel *channel) {
	// The connections are removed while the mutex of the channel's connection list still exists;
	// it is destroyed only afterwards.
	removeChannelNetworkConnections(channel);
	zul_mutex_destroy(&channel->netconnsLock);
	if (channel->openInfo != nullptr) {
		freeKorvaneOpenInfo(channel->openInfo);
		channel->openInfo = nullptr;
	}
}

// ---------------------------------------------------------------------------
// The operations table

void opFini(KorvaneObject *korv) {
	// Called by the last release with the object lock held.
	zul_atomic_add_32(&korvcount, -1);
	// The lock was taken by opRelease. It is let go before the steps below, which may finalize
	// other objects and which end by destroying this very lock.
	zul_tlock_unlock(korv->lock);

	clearKorvaneDispatch(korv);
	freeDispatchHandle(korv);

	// The child holds one reference on its parent. Giving it back can finalize the parent too,
	// nested inside this call.
	if (korv->parent != nullptr)
		KorvaneRelease(&korv->parent);

	// Only devices and channels have extra header-level teardown; for the other kinds the delete
	// function is the only kind-specific step.
	switch (korv->type) {
	case KORVTYPE_DEVICE:
		deviceFini(asDevice(korv));
		break;
	case KORVTYPE_CHANNEL:
		channelFini(reinterpret_cast<KorvaneChannel *>(korv));
		break;
	default:
		break;
	}

	korv->ops = reinterpret_cast<const korvane_ops *>(static_cast<uintptr_t>(kDeadOps));
	zul_tlock_destroy(&korv->lock);
	zul_tlock_destroy(&korv->runlock);
	zul_cond_destroy(&korv->cond);

	// The delete function expects the address of a variable holding the object, so a local one is
	// passed. The record is freed by that call, so nothing may touch korv afterwards.
	KorvaneObject *variable = korv;
	korv->_delete(&variable);
}

// The count is changed atomically, without the object lock: an object
// passed between threads for every event (a connection, a channel) is
// retained and released several times per event, and the lock would make
// each of those a meeting of the threads. Only the last release takes the
// lock, and finalizes the object with it held. A retain needs a reference
// already held, so the count never rises from zero.
void opRetain(KorvaneObject *korv) { __atomic_fetch_add(&korv->refcnt, 1, __ATOMIC_RELAXED); }

// With two holders the first release brings the count from 2 to 1 and returns; the second brings
// it to 0 and goes on to finalize. The lock taken there is released inside opFini, not here.
void opRelease(KorvaneObject *korv) {
	// The last release sees every write of the other holders.
	if (__atomic_sub_fetch(&korv->refcnt, 1, __ATOMIC_ACQ_REL) > 0)
		return;
	zul_tlock_lock(korv->lock);
	korv->ops->_korvane_fini(korv);
}

// The value is a snapshot: other threads may retain or release before the caller looks at it.
int32_t opRefcnt(KorvaneObject *korv) { return loadRefcnt(korv); }

void opLock(KorvaneObject *korv, const char *file, int line, const char *function) {
	_zul_tlock_lock(korv->lock, file, line, function);
}

void opUnlock(KorvaneObject *korv, const char *file, int line, const char *function) {
	_zul_tlock_unlock(korv->lock, file, line, function);
}

// Uses a second lock, separate from the object lock, so holding the run lock does not block flag
// changes or waits on the same object.
void opRunlock(KorvaneObject *korv, const char *file, int line, const char *function) {
	_zul_tlock_lock(korv->runlock, file, line, function);
}

void opRununlock(KorvaneObject *korv, const char *file, int line, const char *function) {
	_zul_tlock_unlock(korv->runlock, file, line, function);
}

// A change of a channel's open, attached, attaching or detaching flag that
// leaves it open with neither attached nor detaching (opened, detached, an
// attach undone) leaves it waiting for a device: the central thread's tick,
// held while no channel waits, resumes to match it.
constexpr uint32_t kLifecycleFlags =
    KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG | KORVANE_ATTACHING_FLAG | KORVANE_DETACHING_FLAG;
// Attaching is left out on purpose of the comparison. A finished detach goes from 0x6 to 0x4, and
// 0x4 & 0x7 equals the open flag, so the tick wakes; an attached channel at 0x5 does not match.
constexpr uint32_t kWaitingMask = KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG;

// Takes the word computed by the caller and runs after the object lock is released, so the central
// thread is woken without that lock held.
inline void noteFlagChange(const KorvaneObject *korv, uint32_t bits, uint32_t flags) {
	if ((bits & kLifecycleFlags) != 0 && (flags & kWaitingMask) == KORVANE_OPEN_FLAG &&
	    magicOf(korv) == KORVTYPE_CHANNEL)
		wakeCentralTick();
}

// Applies a flag change under the object lock and broadcasts.
template <typename Change>
uint32_t changeFlags(KorvaneObject *korv, uint32_t bits, Change change) {
	// Load, change and store happen under one hold of the lock, so two threads changing different
	// bits cannot overwrite each other. The broadcast is sent even when the word ends up
	// unchanged.
	zul_tlock_lock(korv->lock);
	const uint32_t flags = change(loadFlags(korv));
	storeFlags(korv, flags);
	zul_cond_broadcast(&korv->cond);
	zul_tlock_unlock(korv->lock);
	noteFlagChange(korv, bits, flags);
	return flags;
}

} // namespace

extern "C" {

// The entries are positional and must stay in the field order of korvane_ops; several slots share
// a signature, so a swap would still compile.
const korvane_ops core_korvane_ops = {
    opFini,
    opRetain,
    opRelease,
    opRefcnt,
    opLock,
    opUnlock,
    opRunlock,
    opRununlock,
};

// ---------------------------------------------------------------------------
// Lifecycle

void korvane_init(void *object, KorvaneObjectType type, korvane_delete_fn deleteFn) {
	KorvaneObject *korv = static_cast<KorvaneObject *>(object);

	zul_atomic_add_32(&korvcount, 1);

	ZUL_ASSERT(deleteFn != nullptr);
	korv->_delete = deleteFn;

	// This test must come before the table lookup: the subtraction is unsigned, so a type below
	// the first magic would wrap to a huge index.
	if (!isObjectMagic(type)) {
		zul_fatal("Invalid Korvane Type");
	}

	// For a manager, 0xb00d3ee9 - 0xb00d3ee7 = 2, which selects the third row.
	const LockClasses &classes = kLockClasses[type - KORVTYPE_FIRST];
	korv->lock = zul_tlock_create(classes.lock, 0);
	korv->runlock = zul_tlock_create(classes.runlock, 0);
	// Only a device record has this field after its header; writing it for another kind would
	// overwrite that record's own data.
	if (type == KORVTYPE_DEVICE)
		asDevice(korv)->memberLock = zul_tlock_create(KORVANE_LOCKCLASS_DEVICE_MEMBER, 0);

	zul_cond_init(&korv->cond);
	korv->type = type;
	storeFlags(korv, 0);
	storeRefcnt(korv, 1);
	// The parent link, the queues and the list links are not set here; they are null because the
	// record came zero-filled.
	korv->ops = &core_korvane_ops;
}

void KorvaneObjectInit(void) {}

void KorvaneObjectFini(void) { logdebug("korvcount=%u", KorvaneObjectCount()); }

uint32_t KorvaneObjectCount(void) { return zul_atomic_get_32(reinterpret_cast<uint32_t *>(&korvcount)); }

// The caller must already hold a reference, since an object whose count has reached zero is being
// finalized and cannot be revived.
void KorvaneRetain(void *object) {
	KorvaneObject *korv = checked(object, __func__);
	korv->ops->_korvane_retain(korv);
}

void KorvaneRelease(void *variable) {
	if (variable == nullptr)
		return;
	// The variable is any object pointer; copy it bytewise so that its
	// declared pointer type does not matter.
	void *held;
	memcpy(&held, variable, sizeof held);
	KorvaneObject *korv = asObject(held);
	if (korv == nullptr)
		return;
	void *const null = nullptr;
	// The variable is cleared before the reference is given back, so it never points to a record
	// that the release has already freed.
	memcpy(variable, &null, sizeof null);
	korv->ops->_korvane_release(korv);
}

int32_t KorvaneGetRefCnt(void *object) {
	KorvaneObject *korv = checked(object, __func__);
	return korv->ops->_korvane_refcnt(korv);
}

// ---------------------------------------------------------------------------
// Locks and waits

void _KorvaneLock(void *object, const char *file, int line, const char *function) {
	KorvaneObject *korv = checked(object, __func__);
	korv->ops->_korvane_lock(korv, file, line, function);
}

void _KorvaneUnlock(void *object, const char *file, int line, const char *function) {
	KorvaneObject *korv = checked(object, __func__);
	korv->ops->_korvane_unlock(korv, file, line, function);
}

void _KorvaneRunLock(void *object, const char *file, int line, const char *function) {
	KorvaneObject *korv = checked(object, __func__);
	korv->ops->_korvane_runlock(korv, file, line, function);
}

void _KorvaneRunUnlock(void *object, const char *file, int line, const char *function) {
	KorvaneObject *korv = checked(object, __func__);
	korv->ops->_korvane_rununlock(korv, file, line, function);
}

void _KorvaneDeviceMemberLock(void *device, const char *file, int line, const char *function) {
	// The check is for a device, not just any object, because the member lock lies beyond the
	// common header.
	KorvaneObject *korv = asKind(device, KORVTYPE_DEVICE);
	if (korv == nullptr)
		_zul_assert_fail("(dev != ((void*)0))", __FILE__, __LINE__, __func__);
	_zul_tlock_lock(asDevice(korv)->memberLock, file, line, function);
}

void _KorvaneDeviceMemberUnlock(void *device, const char *file, int line, const char *function) {
	KorvaneObject *korv = asKind(device, KORVTYPE_DEVICE);
	if (korv == nullptr)
		_zul_assert_fail("(dev != ((void*)0))", __FILE__, __LINE__, __func__);
	_zul_tlock_unlock(asDevice(korv)->memberLock, file, line, function);
}

void KorvaneWait(void *object) {
	KorvaneObject *korv = checked(object, __func__);
	// Flag changes of every sort broadcast this one condition, so a wake does not say what
	// changed. Callers should test their own condition again in a loop.
	zul_tlock_wait(&korv->cond, korv->lock);
}

int KorvaneTimedWait(void *object, uint32_t milliseconds) {
	KorvaneObject *korv = checked(object, __func__);
	// Milliseconds become nanoseconds: 1500 gives 1,500,000,000. The widening comes before the
	// multiplication because a 32-bit product would overflow from 4295 ms on.
	return zul_tlock_timedwait(&korv->cond, korv->lock, static_cast<uint64_t>(milliseconds) * 1000000u);
}

// Does not take the object lock itself. Only one waiter wakes, so when waiters look for different
// things KorvaneBroadcast is the one that reaches them all.
void KorvaneSignal(void *object) {
	KorvaneObject *korv = checked(object, __func__);
	zul_cond_signal(&korv->cond);
}

void KorvaneBroadcast(void *object) {
	KorvaneObject *korv = checked(object, __func__);
	zul_cond_broadcast(&korv->cond);
}

// ---------------------------------------------------------------------------
// Flags

uint32_t KorvaneSetFlags(void *object, uint32_t bits) {
	KorvaneObject *korv = checked(object, __func__);
	return changeFlags(korv, bits, [bits](uint32_t flags) { return flags | bits; });
}

uint32_t KorvaneCLRFlags(void *object, uint32_t bits) {
	KorvaneObject *korv = checked(object, __func__);
	return changeFlags(korv, bits, [bits](uint32_t flags) { return flags & ~bits; });
}

int KorvaneCKandSetFlags(void *object, uint32_t bits) {
	KorvaneObject *korv = checked(object, __func__);
	int result = 0;
	zul_tlock_lock(korv->lock);
	const uint32_t flags = loadFlags(korv);
	// Only a full match counts as a duplicate. With flags 0x1 and bits 0x5 the test gives 0x1, so
	// the word becomes 0x5 and the answer is 0. An empty bit set always counts as a duplicate.
	if ((flags & bits) == bits) {
		result = 27; // EKORVANE_DUPLICATE
	} else {
		storeFlags(korv, flags | bits);
		zul_cond_broadcast(&korv->cond);
	}
	zul_tlock_unlock(korv->lock);
	if (result == 0)
		noteFlagChange(korv, bits, flags | bits);
	return result;
}

int KorvaneCKandCLRFlags(void *object, uint32_t bits) {
	KorvaneObject *korv = checked(object, __func__);
	int result = 0;
	zul_tlock_lock(korv->lock);
	const uint32_t flags = loadFlags(korv);
	// Test and clear share one hold of the lock, so of several threads clearing the same bits just
	// one gets 0. With flags 0x4 and bits 0x5 nothing is cleared, not even the bit that was set.
	if ((flags & bits) == bits) {
		storeFlags(korv, flags & ~bits);
		zul_cond_broadcast(&korv->cond);
	} else {
		result = 2; // EKORVANE_NOENT
	}
	zul_tlock_unlock(korv->lock);
	if (result == 0)
		noteFlagChange(korv, bits, flags & ~bits);
	return result;
}

// Takes the object lock, so it must not be called by a thread that already holds it;
// KorvaneCKFlagsNoLock serves there.
uint32_t KorvaneCKFlags(void *object, uint32_t bits) {
	KorvaneObject *korv = checked(object, __func__);
	zul_tlock_lock(korv->lock);
	const uint32_t flags = loadFlags(korv);
	zul_tlock_unlock(korv->lock);
	return flags & bits;
}

uint32_t KorvaneCKFlagsNoLock(void *object, uint32_t bits) {
	KorvaneObject *korv = checked(object, __func__);
	return loadFlags(korv) & bits;
}

// ---------------------------------------------------------------------------
// Casts

KorvaneObject *KorvaneCast(const void *handle) { return asObject(handle); }

// Generates one typed cast per kind. A mismatch or a null handle comes out of asKind as null and
// stays null through the conversion. No reference is added, so the result is valid only as long as
// the handle's own reference.
#define KORVANE_DEFINE_CAST(name, record, magic)                                                                       \
	struct record *name(const void *handle) {                                                                          \
		return reinterpret_cast<struct record *>(asKind(handle, (magic)));                                             \
	}

KORVANE_DEFINE_CAST(KorvaneChannelCast, KorvaneChannel, KORVTYPE_CHANNEL)
KORVANE_DEFINE_CAST(KorvaneDeviceCast, KorvaneDevice, KORVTYPE_DEVICE)
KORVANE_DEFINE_CAST(KorvaneUSBConnectionCast, KorvaneUSBConnection, KORVTYPE_USBCONN)
KORVANE_DEFINE_CAST(KorvaneSPIConnectionCast, KorvaneSPIConnection, KORVTYPE_SPICONN)
KORVANE_DEFINE_CAST(KorvaneLightningConnectionCast, KorvaneLightningConnection, KORVTYPE_LIGHTNINGCONN)
KORVANE_DEFINE_CAST(KorvaneTARNConnectionCast, KorvaneTARNConnection, KORVTYPE_TARNCONN)
KORVANE_DEFINE_CAST(KorvaneMeshConnectionCast, KorvaneMeshConnection, KORVTYPE_MESHCONN)
KORVANE_DEFINE_CAST(KorvaneNetworkConnectionCast, KorvaneNetworkConnection, KORVTYPE_NETWORKCONN)
KORVANE_DEFINE_CAST(KorvaneNetConnCast, KorvaneNetConn, KORVTYPE_NETCONN)
KORVANE_DEFINE_CAST(KorvaneVirtualConnectionCast, KorvaneVirtualConnection, KORVTYPE_VIRTUALCONN)

#undef KORVANE_DEFINE_CAST

} // extern "C"
