// The dispatcher: pooled entries, the two queues of every object, the
// global lists of objects with work, the pool of dispatcher threads, and
// the running of each kind of entry.
#include "core/dispatch.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "class/classengine.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "core/manager.h"
#include "network/netconn.h"
#include "network/network.h"
#include "core/object.h"
#include "core/stats.h"
#include "device/driver.h"
#include "util/log_internal.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_time.h"

namespace {

constexpr const char *kLogSrc = DISPATCH_LOGSRC;

// Module states.
constexpr int kStopped = 0;
constexpr int kRunning = 1;
constexpr int kFinalizing = 2;

constexpr uint64_t kWaitStepNs = 1000000000ull; // one second

// Module state. Constant-initialised: the module has no constructor of its
// own. `initialized` and `lock` are read without the lock (a queueing
// thread checks them first; a give-back after shut-down finds no lock).
struct DispatchModule {
	std::atomic<int> initialized{kStopped};
	std::atomic<zul_tlock *> lock{nullptr}; // dispatchLock
	zul_cond cond{};                        // dispatchCond

	// Everything below is guarded by the lock.
	DispatchEntry *pool = nullptr; // free entries, head insertion and removal
	int32_t entryCount = 0;        // entries in existence (pooled and in use)

	KorvaneObject *outHead = nullptr; // objects whose event queue needs serving
	KorvaneObject *outTail = nullptr;
	uint32_t outCount = 0;
	KorvaneObject *inHead = nullptr; // objects whose request queue needs serving
	KorvaneObject *inTail = nullptr;
	uint32_t inCount = 0;

	int32_t dispatchers = 0;        // threads in existence
	int32_t dispatchersRunning = 0; // threads serving an object
	int32_t dispatchersWaiting = 0; // threads waiting on the condition for work
};

constinit DispatchModule g;

constinit std::atomic<uint64_t> syncTimeoutUsec{DISPATCH_SYNC_TIMEOUT_USEC};

inline zul_tlock *dispatchLock() { return g.lock.load(std::memory_order_acquire); }

void lockModule() { zul_tlock_lock(dispatchLock()); }

void unlockModule() { zul_tlock_unlock(dispatchLock()); }

// ---------------------------------------------------------------------------
// Object flags changed while the object lock is held (the flag functions of
// the object header take that lock themselves).

void clearFlagLocked(KorvaneObject *korv, uint32_t bits) {
	__atomic_fetch_and(&korv->__flags, ~bits, __ATOMIC_ACQ_REL);
	zul_cond_broadcast(&korv->cond);
}

inline uint32_t flagsOf(void *object) { return KorvaneCKFlagsNoLock(object, 0xffffffffu); }

// ---------------------------------------------------------------------------
// Queues (object lock held)

DispatchHandle *queueOf(KorvaneObject *korv, bool inbound, bool create) {
	KorvaneDispatchQueue **slot = inbound ? &korv->inq : &korv->outq;
	if (*slot == nullptr && create) {
		auto *q = static_cast<DispatchHandle *>(zul_alloc(sizeof(DispatchHandle), ZULM_SLEEP | ZULM_ZERO));
		q->head = nullptr;
		q->tail = &q->head;
		*slot = q;
	}
	return *slot;
}

void queueAppend(DispatchHandle *q, DispatchEntry *e) {
	e->next = nullptr;
	e->prevNext = q->tail;
	*q->tail = e;
	q->tail = &e->next;
	// The count is also read without the lock by a dispatcher that waits a
	// moment for the next entry (see awaitNextEntry).
	const uint16_t count = static_cast<uint16_t>(q->count + 1);
	__atomic_store_n(&q->count, count, __ATOMIC_RELAXED);
	if (count > q->max)
		q->max = count;
}

void queueUnlink(DispatchHandle *q, DispatchEntry *e) {
	*e->prevNext = e->next;
	if (e->next != nullptr)
		e->next->prevNext = e->prevNext;
	else
		q->tail = e->prevNext;
	e->next = nullptr;
	e->prevNext = nullptr;
	__atomic_store_n(&q->count, static_cast<uint16_t>(q->count - 1), __ATOMIC_RELAXED);
}

DispatchEntry *queuePop(DispatchHandle *q) {
	if (q == nullptr || q->head == nullptr)
		return nullptr;
	DispatchEntry *e = q->head;
	queueUnlink(q, e);
	return e;
}

// ---------------------------------------------------------------------------
// Global lists of objects (module lock held)

void listAppend(bool inbound, KorvaneObject *korv) {
	KorvaneObject *&head = inbound ? g.inHead : g.outHead;
	KorvaneObject *&tail = inbound ? g.inTail : g.outTail;
	KorvaneObject *&next = inbound ? korv->inNext : korv->outNext;
	KorvaneObject *&prev = inbound ? korv->inPrev : korv->outPrev;
	next = nullptr;
	prev = tail;
	if (tail != nullptr)
		(inbound ? tail->inNext : tail->outNext) = korv;
	else
		head = korv;
	tail = korv;
	(inbound ? g.inCount : g.outCount)++;
}

void listRemove(bool inbound, KorvaneObject *korv) {
	KorvaneObject *&head = inbound ? g.inHead : g.outHead;
	KorvaneObject *&tail = inbound ? g.inTail : g.outTail;
	KorvaneObject *&next = inbound ? korv->inNext : korv->outNext;
	KorvaneObject *&prev = inbound ? korv->inPrev : korv->outPrev;
	if (prev != nullptr)
		(inbound ? prev->inNext : prev->outNext) = next;
	else
		head = next;
	if (next != nullptr)
		(inbound ? next->inPrev : next->outPrev) = prev;
	else
		tail = prev;
	next = nullptr;
	prev = nullptr;
	(inbound ? g.inCount : g.outCount)--;
}

// ---------------------------------------------------------------------------
// Entries

void destroyEntry(DispatchEntry *e) {
	zul_mutex_destroy(&e->mutex);
	zul_cond_destroy(&e->cond);
	zul_free(e, sizeof *e);
}

int getDispatchEntry(DispatchEntry **out) {
	*out = nullptr;
	if (g.initialized.load(std::memory_order_acquire) != kRunning)
		return EKORVANE_CLOSED;

	lockModule();
	DispatchEntry *e = g.pool;
	if (e != nullptr) {
		g.pool = e->next;
		e->next = nullptr;
		e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_FREE);
	} else if (g.entryCount < DISPATCH_MAX_ENTRIES) {
		e = static_cast<DispatchEntry *>(zul_alloc(sizeof(DispatchEntry), ZULM_SLEEP | ZULM_ZERO));
		zul_mutex_init(&e->mutex);
		zul_cond_init(&e->cond);
		g.entryCount++;
		incKorvaneStat("dispatch.entries");
	} else {
		const int32_t count = g.entryCount;
		unlockModule();
		logwarn_src(kLogSrc, "entry count (%d) >= %d, cannot dispatch", count, DISPATCH_MAX_ENTRIES);
		return EKORVANE_AGAIN;
	}
	unlockModule();

	e->flags = DISPATCHENTRY_PENDING;
	*out = e;
	return EKORVANE_OK;
}

// Puts a clean entry back in the pool while fewer than the desired number
// of entries exist (module lock held); otherwise it stops being counted
// and is answered for the caller to free once the lock is left.
DispatchEntry *poolOrDropLocked(DispatchEntry *e) {
	if (g.entryCount < DISPATCH_DESIRED_ENTRIES) {
		e->flags = DISPATCHENTRY_FREE;
		e->next = g.pool;
		g.pool = e;
		return nullptr;
	}
	g.entryCount--;
	decKorvaneStat("dispatch.entries");
	return e;
}

// Entries a dispatcher thread has run and cleaned, given back to the pool
// together under one hold of the module lock (at most kReturnBatch, and
// whenever the thread has served an object or ends), so that the thread
// that queues does not meet the dispatcher on the module lock for every
// entry. They stay counted in entryCount meanwhile; each one is pooled or
// freed by the usual rule when the batch is given back.
constexpr int kReturnBatch = 32;

struct ReturnBatch {
	DispatchEntry *head = nullptr;
	int count = 0;
};

thread_local ReturnBatch *tlsReturnBatch = nullptr;

// Set while a connection reader runs a client's request itself; such runs
// are counted (dispatchReaderRunCount) before the request is delivered.
thread_local bool tlsReaderRun = false;
// A dispatcher to be woken for work such a run queued (the change event a
// dictionary request announces): it is woken once the run has written its
// reply, so that waking it does not delay the reply.
thread_local bool tlsWakeDue = false;
std::atomic<uint64_t> readerRuns{0};

// Gives the batch's entries back under the module lock (held); answers
// those that are to be freed once the lock is left.
DispatchEntry *takeBackBatchLocked(ReturnBatch *batch) {
	DispatchEntry *dropped = nullptr;
	while (DispatchEntry *e = batch->head) {
		batch->head = e->next;
		if (DispatchEntry *gone = poolOrDropLocked(e)) {
			gone->next = dropped;
			dropped = gone;
		}
	}
	batch->count = 0;
	return dropped;
}

void destroyEntries(DispatchEntry *e) {
	while (e != nullptr) {
		DispatchEntry *next = e->next;
		destroyEntry(e);
		e = next;
	}
}

void flushReturnBatch() {
	ReturnBatch *batch = tlsReturnBatch;
	if (batch == nullptr || batch->head == nullptr)
		return;
	lockModule();
	DispatchEntry *dropped = takeBackBatchLocked(batch);
	unlockModule();
	destroyEntries(dropped);
}

// Cleans the entry and puts it back in the pool, or frees it when enough
// entries exist. Never called with an object lock held: giving back the
// handle an entry holds may finalize it.
void returnDispatchEntry(DispatchEntry *e) {
	switch (e->type) {
	case 0:
		break;
	case DISPATCH_MANAGER_ATTACH:
	case DISPATCH_MANAGER_ATTACH_CHANNEL:
	case DISPATCH_MANAGER_DETACH_CHANNEL:
	case DISPATCH_DEVICE_ATTACH:
	case DISPATCH_DEVICE_DETACH:
	case DISPATCH_CHANNEL_ATTACH:
	case DISPATCH_CHANNEL_DETACH:
	case DISPATCH_CHANNEL_SETSTATUS:
	case DISPATCH_CHANNEL_INITIAL_EVENTS:
	case DISPATCH_USER_REQUEST_CALLBACK:
		KorvaneRelease(&e->object);
		break;
	case DISPATCH_USER_REQUEST:
	case DISPATCH_CHANNEL_BRIDGEPACKET:
		destroyBridgePacket(&e->packet);
		break;
	case DISPATCH_CLIENT_BRIDGEPACKET:
	case DISPATCH_SERVER_BRIDGEPACKET:
		destroyBridgePacket(&e->packet);
		KorvaneRelease(&e->conn);
		break;
	default:
		zul_fatal("dispatch type not cleaned");
	}
	e->type = 0;
	e->flags = 0;
	e->object = nullptr;
	e->packet = nullptr;
	e->callback = nullptr;
	e->context = nullptr;
	e->conn = nullptr;
	e->forward = 0;
	e->requestId = 0;
	e->result = 0;
	e->handoff = 0;

	zul_tlock *lock = dispatchLock();
	if (lock == nullptr) {
		// The module has been shut down while the entry was still queued
		// on an object: nothing can use it any more.
		__atomic_sub_fetch(&g.entryCount, 1, __ATOMIC_ACQ_REL);
		destroyEntry(e);
		return;
	}

	if (ReturnBatch *batch = tlsReturnBatch) {
		// A dispatcher thread gives its entries back in batches.
		e->next = batch->head;
		batch->head = e;
		if (++batch->count >= kReturnBatch)
			flushReturnBatch();
		return;
	}

	zul_tlock_lock(lock);
	e = poolOrDropLocked(e);
	zul_tlock_unlock(lock);
	if (e != nullptr)
		destroyEntry(e);
}

// One of the two parties of a completed synchronous request (its caller,
// its completer) is done with the entry; the last one gives it back.
void dropSyncHandoff(DispatchEntry *e) {
	if (__atomic_sub_fetch(&e->handoff, 1, __ATOMIC_ACQ_REL) == 0)
		returnDispatchEntry(e);
}

// Completes a synchronous request for its waiting caller; gives the entry
// back when the caller has stopped waiting. The caller is woken after the
// entry mutex is left, so that it does not wake only to block on that
// mutex; until then the completer still touches the entry, so the caller
// and the completer both hold it and the last of them gives it back.
void completeSyncEntry(DispatchEntry *e, int result) {
	zul_mutex_lock(&e->mutex);
	e->result = result;
	e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_PENDING);
	const bool callerWaits = (e->flags & DISPATCHENTRY_SYNC) != 0;
	if (callerWaits)
		__atomic_store_n(&e->handoff, 2u, __ATOMIC_RELAXED);
	zul_mutex_unlock(&e->mutex);
	if (!callerWaits) {
		returnDispatchEntry(e);
		return;
	}
	zul_cond_broadcast(&e->cond);
	dropSyncHandoff(e);
}

// ---------------------------------------------------------------------------
// Queueing

// The dispatch error event of a channel, raised on the queueing thread.
void raiseDispatchError(KorvaneObject *korv, const char *text) {
	KorvaneChannel *ch = KorvaneChannelCast(korv);
	if (ch == nullptr)
		return;
	KorvaneLock(ch);
	KorvaneChannel_ErrorHandler_t handler = ch->Error;
	void *ctx = ch->ErrorCtx;
	KorvaneUnlock(ch);
	if (handler == nullptr)
		return;
	char description[128];
	zul_snprintf(description, sizeof description, "%s", text);
	handler(reinterpret_cast<KorvaneHandle>(ch), ctx, EEKORVANE_DISPATCH, description);
}

void dispatcherTask(void *);

// Makes sure a dispatcher will look at the lists (module lock held):
// starts a thread when none is idle and fewer than the most exist. Answers
// whether a waiting thread is to be woken; the caller signals after it has
// left the lock, so that the woken thread does not block on it at once. A
// thread that is idle but not waiting takes the lock and looks at the
// lists before it waits, so it needs no signal.
bool entryDispatchedLocked() {
	if (g.dispatchers - g.dispatchersRunning < 1 && g.dispatchers < DISPATCH_MAX_DISPATCHERS) {
		logdebug_src(kLogSrc, "creating dispatcher");
		zul_task task;
		const int res = zul_task_create(&task, dispatcherTask, nullptr);
		logdebug_src(kLogSrc, "created dispatcher");
		if (res == 0) {
			g.dispatchers++;
			incKorvaneStat("dispatch.dispatchers");
			incKorvaneStat("dispatch.dispatchers_ever");
		}
	}
	return g.dispatchersWaiting > 0;
}

// Lists an object whose queue needs serving (the caller has set its flag
// and gives the list its reference) and makes sure a dispatcher will look.
void listObject(bool inbound, KorvaneObject *korv) {
	lockModule();
	listAppend(inbound, korv);
	const bool wake = entryDispatchedLocked();
	unlockModule();
	if (wake && tlsReaderRun)
		tlsWakeDue = true;
	else if (wake)
		zul_cond_signal(&g.cond);
}

// Entries that concern an attached channel: refused (and the channel's
// queued packets dropped) once the channel is detached or detaching.
bool needsAttachedChannel(uint32_t type) {
	switch (type) {
	case DISPATCH_USER_REQUEST_CALLBACK:
	case DISPATCH_CHANNEL_BRIDGEPACKET:
	case DISPATCH_CLIENT_BRIDGEPACKET:
	case DISPATCH_SERVER_BRIDGEPACKET:
		return true;
	default:
		return false;
	}
}

// Entries that carry a bridge packet: refused once their queue reaches its
// soft limit, and the ones a packets-only clear removes.
bool isPacketEntry(uint32_t type) {
	switch (type) {
	case DISPATCH_CHANNEL_BRIDGEPACKET:
	case DISPATCH_CLIENT_BRIDGEPACKET:
	case DISPATCH_SERVER_BRIDGEPACKET:
		return true;
	default:
		return false;
	}
}

int insertDispatchEntry(KorvaneObject *korv, DispatchEntry *e) {
	const bool inbound = (e->flags & DISPATCHENTRY_INBOUND) != 0;
	const uint32_t type = e->type;

	KorvaneLock(korv);

	// A request for a channel that is not attached would stay queued: a
	// close that already emptied the queue never looks at it again, and its
	// caller would wait for the whole time-out.
	if (type == DISPATCH_USER_REQUEST && (flagsOf(korv) & KORVANE_ATTACHED_FLAG) == 0) {
		KorvaneUnlock(korv);
		returnDispatchEntry(e);
		return EKORVANE_NOTATTACHED;
	}

	if (needsAttachedChannel(type)) {
		const uint32_t flags = flagsOf(korv);
		if ((flags & KORVANE_ATTACHED_FLAG) == 0 || (flags & KORVANE_DETACHING_FLAG) != 0) {
			KorvaneUnlock(korv);
			logwarn_src(kLogSrc, "%P: dropping dispatch as channel is not attached or detaching", korv);
			clearKorvaneDispatchOut(korv, 1);
			returnDispatchEntry(e);
			return EKORVANE_INVALID;
		}
	}

	DispatchHandle *q = queueOf(korv, inbound, true);
	const uint32_t soft = inbound ? DISPATCH_INQUEUE_SOFT_LIMIT : DISPATCH_OUTQUEUE_SOFT_LIMIT;
	const uint32_t hard = inbound ? DISPATCH_INQUEUE_HARD_LIMIT : DISPATCH_OUTQUEUE_HARD_LIMIT;
	const uint32_t count = q->count;

	if (isPacketEntry(type) && count >= soft) {
		KorvaneUnlock(korv);
		if (inbound)
			raiseDispatchError(korv, "command queue is full");
		logwarn_src(kLogSrc, "%P: too many dispatch entries queued (soft):%d dropping entry (type=%d)", korv,
		    static_cast<int>(count), static_cast<int>(type));
		returnDispatchEntry(e);
		if (KorvaneCKFlagsNoLock(korv, KORVANE_SERVERCHANNEL_FLAG) != 0) {
			logwarn_src(kLogSrc, "throwing away outbound data events");
			clearKorvaneDispatchOut(korv, 1);
		}
		return EKORVANE_NOSPC;
	}

	if (count > hard) {
		KorvaneUnlock(korv);
		raiseDispatchError(korv, inbound ? "command queue is full" : "event queue is full: data rate too fast?");
		logwarn_src(kLogSrc, "%P: too many dispatch entries queued (hard):%d dropping entry (type=%d)", korv,
		    static_cast<int>(count), static_cast<int>(type));
		returnDispatchEntry(e);
		return EKORVANE_NOSPC;
	}

	queueAppend(q, e);

	// List the object unless it is listed or being served on this queue.
	// When it is, the dispatcher that will serve it (or serves it now)
	// takes this entry too: it empties the queue under the object lock
	// before it clears the flag, so no wake-up is due. The flag is set in
	// the same hold of the object lock as the entry is appended.
	const uint32_t listedFlag = inbound ? KORVANE_DISPATCHIN_FLAG : KORVANE_DISPATCHOUT_FLAG;
	const bool list = (flagsOf(korv) & listedFlag) == 0;
	if (list) {
		__atomic_fetch_or(&korv->__flags, listedFlag, __ATOMIC_ACQ_REL);
		zul_cond_broadcast(&korv->cond);
	}
	KorvaneUnlock(korv);

	if (list) {
		KorvaneRetain(korv);
		listObject(inbound, korv);
	}
	return EKORVANE_OK;
}

// Queues an entry of the type that holds the handle given (retained).
int queueHandleEntry(void *target, uint32_t type, void *held) {
	KorvaneObject *korv = KorvaneCast(target);
	if (korv == nullptr || held == nullptr)
		return EKORVANE_FAULT;
	DispatchEntry *e;
	const int res = getDispatchEntry(&e);
	if (res != EKORVANE_OK)
		return res;
	e->type = type;
	KorvaneRetain(held);
	e->object = KorvaneCast(held);
	return insertDispatchEntry(korv, e);
}

// ---------------------------------------------------------------------------
// Running entries

void sendToDevice(KorvaneChannel *ch, uint32_t packetType, int *result) {
	BridgePacket *bp = nullptr;
	*result = createBridgePacket(&bp, packetType, nullptr);
	if (*result == EKORVANE_OK)
		*result = deviceBridgeInput(ch, bp, 0);
	destroyBridgePacket(&bp);
}

// The attachment of a channel whose attach entry runs is given back by
// exactly one party: this entry when a step fails, or the close (or the
// wait that gives up) on the application's thread. Whoever clears the
// attached flag owns the device use and the slot; the other leaves the
// device alone. With detaching, the detaching flag is set in the same step,
// so that the channel is never seen neither attached nor detaching while
// its detach handler runs.
bool claimAttachment(KorvaneChannel *ch, bool detaching) {
	KorvaneObject *korv = &ch->header;
	KorvaneLock(ch);
	const bool claimed = (flagsOf(ch) & KORVANE_ATTACHED_FLAG) != 0;
	if (claimed) {
		if (detaching)
			__atomic_fetch_or(&korv->__flags, KORVANE_DETACHING_FLAG, __ATOMIC_ACQ_REL);
		clearFlagLocked(korv, KORVANE_ATTACHED_FLAG);
	}
	KorvaneUnlock(ch);
	return claimed;
}

// Gives back what a claimed attachment held: the channel is open and
// unattached again, and will be matched anew. The entries queued behind the
// attach (its status and initial events, data events) are dropped with it:
// left queued, they would run ahead of the next attach of the channel. No
// new attach can start before the device's channel slot is emptied below;
// the slot is emptied only while it still holds this channel.
void releaseClaimedAttachment(KorvaneChannel *ch) {
	KorvaneCLRFlags(ch, KORVANE_ATTACHING_FLAG);
	clearKorvaneDispatchOut(ch, 0);
	KorvaneDevice *device = getParent(ch);
	if (device != nullptr) {
		closeDevice(device, 0);
		clearChannelSlot(device, ch->uniqueIndex, ch);
		KorvaneRelease(&device);
	}
}

// Undoes an attach that could not be completed, unless a close took the
// attachment first (the close then clears the attaching flag).
void undoAttach(KorvaneChannel *ch) {
	if (claimAttachment(ch, false))
		releaseClaimedAttachment(ch);
}

void runChannelAttach(KorvaneChannel *ch) {
	const bool network = KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) != 0;
	int res;

	if (!network) {
		sendToDevice(ch, BP_OPENRESET, &res);
		if (res != EKORVANE_OK) {
			logerr_src(kLogSrc, "Failed to send BP_OPENRESET to device for %P:: 0x%08x", ch, res);
			undoAttach(ch);
			return;
		}
		if (ch->initAfterOpen != nullptr && (res = ch->initAfterOpen(ch)) != EKORVANE_OK) {
			logerr_src(kLogSrc, "Channel Initialization failed for %P: 0x%08x", ch, res);
			undoAttach(ch);
			return;
		}
		if (ch->setDefaults != nullptr && (res = ch->setDefaults(ch)) != EKORVANE_OK) {
			logerr_src(kLogSrc, "failed to set defaults for %P: 0x%x", ch, res);
			undoAttach(ch);
			return;
		}
	}

	KorvaneLock(ch);
	KorvaneChannel_AttachHandler_t onAttach = ch->Attach;
	void *attachCtx = ch->AttachCtx;
	KorvaneUnlock(ch);
	if (onAttach != nullptr)
		onAttach(reinterpret_cast<KorvaneHandle>(ch), attachCtx);

	if (network) {
		KorvaneCLRFlags(ch, KORVANE_ATTACHING_FLAG);
		return;
	}

	// A channel closed meanwhile is not enabled. The close sends its reset
	// under the channel's run lock after it took the attachment, so holding
	// that lock from the check through the enable keeps the enable from
	// reaching the device after the close's reset.
	KorvaneRunLock(ch);
	const uint32_t flags = KorvaneCKFlags(ch, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
	const bool current = flags == (KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
	if (current)
		sendToDevice(ch, BP_ENABLE, &res);
	KorvaneRunUnlock(ch);
	if (!current) {
		// Closed meanwhile: whichever of this entry and the close (or the
		// wait that gave up) takes the attachment gives it back.
		logdebug_src(kLogSrc, "%P: closed during its attach", ch);
		undoAttach(ch);
		return;
	}
	if (res == EKORVANE_OK) {
		KorvaneCLRFlags(ch, KORVANE_ATTACHING_FLAG);
		return;
	}
	logerr_src(kLogSrc, "Failed to send BP_ENABLE to device for %P:: 0x%08x", ch, res);
	KorvaneLock(ch);
	KorvaneChannel_DetachHandler_t onDetach = ch->Detach;
	void *detachCtx = ch->DetachCtx;
	KorvaneUnlock(ch);
	if (!claimAttachment(ch, onDetach != nullptr))
		return; // a close took the attachment and gives it back
	if (onDetach != nullptr) {
		onDetach(reinterpret_cast<KorvaneHandle>(ch), detachCtx);
		KorvaneCLRFlags(ch, KORVANE_DETACHING_FLAG);
	}
	releaseClaimedAttachment(ch);
}

void runChannelDetach(KorvaneChannel *ch) {
	KorvaneCLRFlags(ch, KORVANE_ATTACHED_FLAG);
	KorvaneLock(ch);
	KorvaneChannel_DetachHandler_t onDetach = ch->Detach;
	void *detachCtx = ch->DetachCtx;
	KorvaneUnlock(ch);
	if (onDetach != nullptr)
		onDetach(reinterpret_cast<KorvaneHandle>(ch), detachCtx);
	KorvaneCLRFlags(ch, KORVANE_DETACHING_FLAG | KORVANE_NETWORK_FLAG);
}

// Sends the channel's status to each network opener that waits for it.
void runChannelSetStatus(KorvaneChannel *ch) {
	zul_mutex_lock(&ch->netconnsLock);
	for (KorvaneChannelNetConn *opener = ch->netconnsHead; opener != nullptr; opener = opener->next) {
		if (opener->openRequestId == 0)
			continue;
		const uint16_t requestId = opener->openRequestId;
		opener->openRequestId = 0;

		BridgePacket *bp = nullptr;
		const int res = ch->getStatus != nullptr ? ch->getStatus(ch, &bp) : EKORVANE_UNSUPPORTED;
		if (res != EKORVANE_OK || bp == nullptr) {
			zul_mutex_unlock(&ch->netconnsLock);
			logerr_src(kLogSrc, "%P: failed to get status", ch);
			destroyBridgePacket(&bp);
			return;
		}
		bp->packetType = BP_SETSTATUS;
		bridgePacketSetIsReply(bp, requestId);
		bridgePacketSetOpenChannelId(bp, getChannelId(ch));
		bridgePacketSetKorvId(bp, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ch)));
		const int sent = networkSendBridgePacket(ch, bp, opener->netConn);
		destroyBridgePacket(&bp);
		if (sent != EKORVANE_OK)
			break;
	}
	zul_mutex_unlock(&ch->netconnsLock);
}

// Runs an application request; completes it for its caller or queues its
// completion callback.
void runUserRequest(KorvaneChannel *ch, DispatchEntry *e, bool *givenBack) {
	const bool network = KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) != 0;
	// A network channel caches a set value before the server answers: the
	// values its local pass wrote are put back when the server refuses the
	// request, so that the channel never reads a value its device did not
	// take.
	KcWriteLog written;
	if (network)
		kcRecordWrites(&written);
	int res = KorvaneChannel_bridgeInput(ch, e->packet);
	if (network)
		kcRecordWrites(nullptr);
	if (res == EKORVANE_OK && network) {
		KorvaneObject *conn = getKorvaneConnection(ch);
		KorvaneNetworkConnection *netConnection = KorvaneNetworkConnectionCast(conn);
		if (netConnection == nullptr)
			zul_fatal("network channel without a network connection");
		res = networkSendBridgePacket(ch, e->packet, netConnection->netConn);
		KorvaneRelease(&conn);
		if (res != EKORVANE_OK)
			kcUndoWrites(&written);
	}
	if (e->callback != nullptr) {
		(void)dispatchUserRequestCallback(ch, e->callback, e->context, res);
		return;
	}
	*givenBack = true;
	completeSyncEntry(e, res);
}

// A packet from the network: delivered, and answered when it was a request.
void runNetworkPacket(KorvaneChannel *ch, DispatchEntry *e, bool client) {
	BridgePacket *bp = e->packet;
	if (tlsReaderRun)
		readerRuns.fetch_add(1, std::memory_order_relaxed);
	if (bridgePacketIsEvent(bp)) {
		(void)channelDeliverBridgePacket(ch, bp, e->conn, e->forward);
		return;
	}
	if (client)
		bridgePacketSetIsEvent(bp);
	const int res = channelDeliverBridgePacket(ch, bp, e->conn, e->forward);
	(void)sendSimpleReply(e->conn, static_cast<uint16_t>(e->requestId & 0xffffu), res, bp->replyString);
}

void runChannelEntry(KorvaneChannel *ch, DispatchEntry *e, bool *givenBack) {
	switch (e->type) {
	case DISPATCH_CHANNEL_ATTACH:
		runChannelAttach(ch);
		break;
	case DISPATCH_CHANNEL_DETACH:
		runChannelDetach(ch);
		break;
	case DISPATCH_CHANNEL_SETSTATUS:
		runChannelSetStatus(ch);
		break;
	case DISPATCH_CHANNEL_INITIAL_EVENTS:
		if (ch->fireInitialEvents != nullptr)
			ch->fireInitialEvents(ch);
		break;
	case DISPATCH_USER_REQUEST:
		runUserRequest(ch, e, givenBack);
		break;
	case DISPATCH_USER_REQUEST_CALLBACK:
		e->callback(reinterpret_cast<KorvaneHandle>(ch), e->context, static_cast<KorvaneReturnCode>(e->result));
		break;
	case DISPATCH_CHANNEL_BRIDGEPACKET:
		if (KorvaneChannel_bridgeInput(ch, e->packet) == EKORVANE_OK)
			(void)bridgeSendBPToNetworkChannelsNoWait(ch, e->packet);
		break;
	case DISPATCH_CLIENT_BRIDGEPACKET:
		runNetworkPacket(ch, e, true);
		break;
	case DISPATCH_SERVER_BRIDGEPACKET:
		runNetworkPacket(ch, e, false);
		break;
	default:
		logerr_src(kLogSrc, "invalid dispatch entry type for (%P): %x", ch, e->type);
		break;
	}
}

void runManagerEntry(KorvaneManager *manager, DispatchEntry *e) {
	switch (e->type) {
	case DISPATCH_MANAGER_ATTACH:
		// The replay of the attached channels, for this manager only.
		replayAttachedChannels(manager);
		break;
	case DISPATCH_MANAGER_ATTACH_CHANNEL:
	case DISPATCH_MANAGER_DETACH_CHANNEL: {
		KorvaneLock(manager);
		const bool open = (flagsOf(manager) & KORVANE_OPEN_FLAG) != 0;
		KorvaneManager_OnAttachCallback onAttach = manager->Attach;
		void *attachCtx = manager->AttachCtx;
		KorvaneManager_OnDetachCallback onDetach = manager->Detach;
		void *detachCtx = manager->DetachCtx;
		KorvaneUnlock(manager);
		if (!open)
			break;
		if (e->type == DISPATCH_MANAGER_ATTACH_CHANNEL) {
			if (onAttach != nullptr)
				onAttach(manager, attachCtx, e->object);
		} else if (onDetach != nullptr) {
			onDetach(manager, detachCtx, e->object);
		}
		break;
	}
	default:
		logerr_src(kLogSrc, "invalid dispatch entry type for (%P): %x", manager, e->type);
		break;
	}
}

// Runs one entry taken off a queue of the object and gives it back, except
// a synchronous request whose caller still waits.
void dispatchEntry(KorvaneObject *korv, DispatchEntry *e) {
	loginfo_src(kLogSrc, "0x%x", e->type);
	bool givenBack = false;
	switch (korv->type) {
	case KORVTYPE_DEVICE: {
		auto *device = reinterpret_cast<KorvaneDevice *>(korv);
		if (e->type == DISPATCH_DEVICE_ATTACH) {
			announceDeviceAttached(device);
		} else if (e->type == DISPATCH_DEVICE_DETACH) {
			(void)walkDeviceChannels(device, sendDetachVisitor, nullptr);
		} else {
			zul_log_err("invalid dispatch entry for device (%P) %x", korv, e->type);
			abort();
		}
		break;
	}
	case KORVTYPE_CHANNEL:
		runChannelEntry(reinterpret_cast<KorvaneChannel *>(korv), e, &givenBack);
		break;
	case KORVTYPE_MANAGER:
		runManagerEntry(reinterpret_cast<KorvaneManager *>(korv), e);
		break;
	default:
		zul_fatal("Not a supported korvane handle");
	}
	if (!givenBack)
		returnDispatchEntry(e);
}

// ---------------------------------------------------------------------------
// Dispatcher threads (module lock held unless stated)

bool dispatchTaskNeeded() {
	const int state = g.initialized.load(std::memory_order_acquire);
	if (state == kStopped && g.inHead == nullptr && g.outHead == nullptr)
		return false;
	const int32_t idle = g.dispatchers - g.dispatchersRunning;
	return idle <= static_cast<int32_t>(KorvaneChannelCount()) + DISPATCH_DESIRED_IDLE_DISPATCHERS;
}

// Takes the next object to serve off the lists: requests first. Objects of
// the event list that can no longer be served (neither attached, detaching
// nor open) are unlisted into *dropped; their list references are given
// back by the caller once the module lock is left. (Their list links may
// be reused by a new listing as soon as the lock is left, so they are
// collected apart.)
KorvaneObject *takeWork(bool *inbound, std::vector<KorvaneObject *> *dropped) {
	if (g.inHead != nullptr) {
		KorvaneObject *korv = g.inHead;
		listRemove(true, korv);
		*inbound = true;
		return korv;
	}
	KorvaneObject *korv = g.outHead;
	while (korv != nullptr) {
		KorvaneObject *next = korv->outNext;
		uint32_t flags = flagsOf(korv);
		if ((flags & (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) != 0) {
			listRemove(false, korv);
			*inbound = false;
			return korv;
		}
		if ((flags & KORVANE_OPEN_FLAG) == 0) {
			// Look again under the object lock, so that an open or attach
			// that queues at this moment either finds the object still
			// listed and open, or finds it unlisted and lists it anew.
			KorvaneLock(korv);
			flags = flagsOf(korv);
			const bool gone = (flags & (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG | KORVANE_OPEN_FLAG)) == 0;
			if (gone)
				clearFlagLocked(korv, KORVANE_DISPATCHOUT_FLAG);
			KorvaneUnlock(korv);
			if (gone) {
				listRemove(false, korv);
				dropped->push_back(korv);
			} else if ((flags & (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) != 0) {
				listRemove(false, korv);
				*inbound = false;
				return korv;
			}
		}
		korv = next;
	}
	return nullptr;
}

// How long a dispatcher that has emptied a queue keeps looking for the
// next entry before it lets the object go. While it looks, the object
// stays flagged as served, so an entry queued meanwhile is taken at once:
// at a steady event rate the queueing thread neither lists the object nor
// wakes a dispatcher for every entry, and the dispatcher does not sleep
// and wake for every entry either.
constexpr uint64_t kServeLingerNs = 50000; // 50 us

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

// Called with the object lock held and the event queue found empty: leaves the
// lock, watches the queue's count for a while, and takes the lock again.
// Answers whether it waited; the caller looks at the queue again under the
// lock either way, so an entry that comes at the last moment is not missed.
bool awaitNextEntry(KorvaneObject *korv, DispatchHandle *q) {
	if (q == nullptr || g.initialized.load(std::memory_order_acquire) != kRunning)
		return false;
	KorvaneUnlock(korv);
	const uint64_t until = gettime_nsec() + kServeLingerNs;
	for (unsigned i = 1; __atomic_load_n(&q->count, __ATOMIC_RELAXED) == 0; i++) {
		if ((i & 63) == 0 && (gettime_nsec() >= until || g.initialized.load(std::memory_order_acquire) != kRunning))
			break;
		spinPause();
	}
	KorvaneLock(korv);
	return true;
}

// Runs the entries of one queue of the object while it may be served.
void serveObject(KorvaneObject *korv, bool inbound) {
	loginfo_src(kLogSrc, "+dispatching %P", korv);
	KorvaneLock(korv);
	bool waited = false;
	// Whether events come as a stream: the watch is worth its spinning
	// only when the queue held more than one entry since it was last found
	// empty, or when the last watch caught an entry. Events that come one
	// by one, far apart (a sensor at its data interval), are let go at once
	// and cost no spinning.
	bool caught = false;
	int ranSinceEmpty = 0;
	for (;;) {
		const uint32_t flags = flagsOf(korv);
		const bool servable = inbound ? (flags & KORVANE_OPEN_FLAG) != 0
		                              : (flags & (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) != 0;
		if (!servable)
			break;
		DispatchHandle *q = queueOf(korv, inbound, false);
		DispatchEntry *e = queuePop(q);
		if (e == nullptr) {
			// Wait once for a following event; a second empty look ends.
			// A request queue is let go at once: a synchronous request
			// finds it unclaimed and runs on its caller's thread.
			const bool stream = ranSinceEmpty > 1 || caught;
			if (inbound || waited || !stream || !awaitNextEntry(korv, q))
				break;
			waited = true;
			ranSinceEmpty = 0;
			continue;
		}
		caught = waited;
		waited = false;
		ranSinceEmpty++;
		// Events this entry writes to the network may leave together with
		// the ones of the entries queued behind it.
		const bool more = q->head != nullptr;
		zul_cond_broadcast(&korv->cond);
		KorvaneUnlock(korv);
		netConnHoldEvents(more ? 1 : 0);
		dispatchEntry(korv, e);
		if (!more)
			netConnFlushHeldEvents();
		KorvaneLock(korv);
	}
	clearFlagLocked(korv, inbound ? KORVANE_DISPATCHIN_FLAG : KORVANE_DISPATCHOUT_FLAG);
	KorvaneUnlock(korv);
	netConnHoldEvents(0);
	netConnFlushHeldEvents();
	loginfo_src(kLogSrc, "-dispatching %P", korv);
	KorvaneRelease(&korv); // the list's reference
}

// A synchronous request queued on a request queue that is empty and that
// no dispatcher lists or serves is run by its caller: the caller claims the
// queue with the flag a dispatcher holds while it serves it, so the queue
// stays served by one thread at a time and in order, and runs the entry as
// a dispatcher would. This saves handing the request to a dispatcher and
// the result back. Entries queued by others meanwhile only join the queue;
// when the caller lets the queue go it lists the object for a dispatcher
// if entries are left. Answers false, leaving the entry alone, when the
// queue cannot be claimed; the entry is then queued as usual. The caller
// is not counted as a dispatcher thread.
bool runRequestInline(KorvaneObject *korv, DispatchEntry *e) {
	if (dispatchLock() == nullptr)
		return false;
	KorvaneLock(korv);
	const uint32_t flags = flagsOf(korv);
	const DispatchHandle *q = queueOf(korv, true, false);
	// Refusals (a channel that is not attached) and a queue that is not
	// served (the object is not open) are left to the usual path.
	const bool claim =
	    (flags & (KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG)) == (KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG) &&
	    (flags & KORVANE_DISPATCHIN_FLAG) == 0 && (q == nullptr || q->head == nullptr);
	if (claim) {
		__atomic_fetch_or(&korv->__flags, KORVANE_DISPATCHIN_FLAG, __ATOMIC_ACQ_REL);
		zul_cond_broadcast(&korv->cond);
		// The queue's record of its longest length counts this entry.
		DispatchHandle *own = queueOf(korv, true, true);
		if (own->max < 1)
			own->max = 1;
	}
	KorvaneUnlock(korv);
	if (!claim)
		return false;

	KorvaneRetain(korv); // held as a dispatcher holds the list's reference
	loginfo_src(kLogSrc, "+dispatching %P", korv);
	dispatchEntry(korv, e);

	KorvaneLock(korv);
	const DispatchHandle *after = queueOf(korv, true, false);
	const bool more = after != nullptr && after->head != nullptr && dispatchLock() != nullptr;
	if (!more)
		clearFlagLocked(korv, KORVANE_DISPATCHIN_FLAG);
	KorvaneUnlock(korv);
	loginfo_src(kLogSrc, "-dispatching %P", korv);
	if (more)
		listObject(true, korv); // the flag stays set; the list takes the reference
	else
		KorvaneRelease(&korv);
	return true;
}

// The dispatcher loop, one per thread.
void endThread() {
	// The entries this thread still holds are given back before it stops
	// being counted: a stop waits for the count only.
	DispatchEntry *dropped = nullptr;
	if (ReturnBatch *batch = tlsReturnBatch) {
		tlsReturnBatch = nullptr;
		dropped = takeBackBatchLocked(batch);
	}
	g.dispatchers--;
	decKorvaneStat("dispatch.dispatchers");
	zul_cond_signal(&g.cond);
	unlockModule();
	destroyEntries(dropped);
	zul_task_exiting();
}

void dispatcherTask(void *) {
	std::vector<KorvaneObject *> dropped;
	ReturnBatch batch;
	tlsReturnBatch = &batch;
	lockModule();
	for (;;) {
		if (!dispatchTaskNeeded()) {
			endThread();
			return;
		}

		bool inbound = false;
		KorvaneObject *korv = takeWork(&inbound, &dropped);
		if (!dropped.empty()) {
			unlockModule();
			for (KorvaneObject *gone : dropped)
				KorvaneRelease(&gone);
			dropped.clear();
			lockModule();
			if (korv == nullptr)
				continue;
		}
		if (korv == nullptr) {
			// Nothing to take. While the module stops, what is left on the
			// lists cannot be served (objects open but not attached): end
			// instead of waiting for it.
			if (g.initialized.load(std::memory_order_acquire) == kStopped) {
				endThread();
				return;
			}
			g.dispatchersWaiting++;
			zul_tlock_wait(&g.cond, dispatchLock());
			g.dispatchersWaiting--;
			continue;
		}

		g.dispatchersRunning++;
		incKorvaneStat("dispatch.dispatchers_running");
		unlockModule();

		serveObject(korv, inbound);
		flushReturnBatch();

		lockModule();
		decKorvaneStat("dispatch.dispatchers_running");
		g.dispatchersRunning--;
	}
}

// Empties both lists once the threads have ended; answers the objects
// whose list references the caller gives back (an object on both lists
// comes twice).
std::vector<KorvaneObject *> unlistAll() {
	std::vector<KorvaneObject *> listed;
	for (const bool inbound : {true, false}) {
		while (KorvaneObject *korv = inbound ? g.inHead : g.outHead) {
			listRemove(inbound, korv);
			KorvaneCLRFlags(korv, inbound ? KORVANE_DISPATCHIN_FLAG : KORVANE_DISPATCHOUT_FLAG);
			listed.push_back(korv);
		}
	}
	return listed;
}

// The dictionary requests a client may send a served dictionary channel.
bool dictionaryRequest(uint32_t packetType) {
	switch (packetType) {
	case BP_DICTIONARYADD:
	case BP_DICTIONARYUPDATE:
	case BP_DICTIONARYSET:
	case BP_DICTIONARYREMOVE:
	case BP_DICTIONARYREMOVEALL:
	case BP_DICTIONARYGET:
	case BP_DICTIONARYSCAN:
		return true;
	default:
		return false;
	}
}

// Whether the connection's reader may run a client's request to a served
// channel itself instead of handing it to a dispatcher. A reader that
// blocks stops its connection from being read (its client's replies
// included), and two readers that each wait for the other's client would
// never go on; so only a run that can neither wait on the network nor run
// application code qualifies: a dictionary request to a dictionary device
// answered by its own driver while no change callback is set, on a channel
// that no connection other than the sender has opened. The dictionary
// requests are not passed on to other openers at all (the device announces
// a change to them as events, which are queued, not waited for); the
// opener check keeps a reader from ever waiting on a pass-on should that
// change.
//
// A second opener may still join while the run goes on; were the request
// passed on, it would wait for that opener's reply. That cannot close a
// wait cycle either: a connection
// becomes an opener only by its own reader handling its open request
// (handleOpenChannel -> openServerChannel -> linkOpener), never while that
// reader runs a request itself. So a reader R1 that waits for connection
// C2's reply checked the opener list before C2's reader R2 linked C2, and
// R2 linked C2 before it started a run of its own; were R2 waiting for R3
// and so on back to R1, each check would come before the next one all the
// way round, before itself. The wait ends as any pass-on does, at the
// reply or the reply time-out. The same holds for the callback: one set
// during the run may be called on the reader, as by a dispatcher.
//
// The request queue is claimed as runRequestInline claims it (the queue is
// empty and no dispatcher lists or serves it), so requests stay in order
// and one at a time; anything else, and any refusal, keeps the dispatcher
// path.
bool readerMayRun(KorvaneChannel *ch, const BridgePacket *packet, KorvaneNetConn *connection) {
	if (bridgePacketIsEvent(packet) || !dictionaryRequest(packet->packetType))
		return false;
	KorvaneDevice *device = getParent(ch);
	const bool inProcess = device != nullptr && KorvaneCKFlagsNoLock(device, KORVANE_NETWORK_FLAG) == 0 &&
	                       dictionaryAnswersInProcess(device) != 0;
	KorvaneRelease(&device);
	return inProcess && channelHasOtherNetworkOpener(ch, connection) == 0;
}

// Network packets: find the channel the packet addresses and queue it.
int dispatchNetworkPacket(zul_iop *notices, KorvaneNetConn *connection, BridgePacket *packet, uint32_t forward,
    uint32_t requestId, bool server) {
	if (connection == nullptr || packet == nullptr)
		return EKORVANE_FAULT;

	logverbose_src(
	    kLogSrc, "pid:%llu chidx:%d\n", static_cast<unsigned long long>(packet->korvId), packet->channelIndex);

	if (packet->channelIndex < 0 || packet->channelIndex >= KORVANE_DEVICE_MAXCHANNELS) {
		const int index = packet->channelIndex;
		destroyBridgePacket(&packet);
		return zul_iop_addnotice(
		    notices, nullptr, EKORVANE_INVALIDARG, __FILE__, __LINE__, __func__, "invalid channel index:%d", index);
	}

	DispatchEntry *e;
	int res = getDispatchEntry(&e);
	if (res != EKORVANE_OK) {
		destroyBridgePacket(&packet);
		return zul_iop_addnotice(
		    notices, nullptr, static_cast<uint32_t>(res), __FILE__, __LINE__, __func__, "failed to get dispatch entry");
	}

	KorvaneChannel *ch = nullptr;
	if (packet->openChannelId != 0) {
		const uint64_t id = packet->openChannelId;
		// A client's packet goes to the channel on this connection's mirror.
		ch = server ? getChannelById(id) : getNetworkChannelById(id, connection);
		// An open-channel id names one of our network channels; a peer
		// that names a local channel this way is refused.
		if (ch != nullptr && (server || KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) == 0))
			KorvaneRelease(&ch);
		if (ch == nullptr) {
			destroyBridgePacket(&packet);
			returnDispatchEntry(e);
			return zul_iop_addnotice(notices, nullptr, EKORVANE_NOENT, __FILE__, __LINE__, __func__,
			    "no such channel:%llu", static_cast<unsigned long long>(id));
		}
	} else {
		const uint64_t id = packet->korvId;
		KorvaneDevice *device = getDeviceById(id);
		// A device id names one of our local devices; a peer that names a
		// device mirrored from another server this way is refused.
		if (device != nullptr && (!server || KorvaneCKFlagsNoLock(device, KORVANE_NETWORK_FLAG) != 0))
			KorvaneRelease(&device);
		if (device == nullptr) {
			destroyBridgePacket(&packet);
			returnDispatchEntry(e);
			return zul_iop_addnotice(notices, nullptr, EKORVANE_NOENT, __FILE__, __LINE__, __func__,
			    "no such device:%llu", static_cast<unsigned long long>(id));
		}
		ch = getChannel(device, packet->channelIndex);
		KorvaneRelease(&device);
		if (ch == nullptr) {
			const int index = packet->channelIndex;
			destroyBridgePacket(&packet);
			returnDispatchEntry(e);
			return zul_iop_addnotice(
			    notices, nullptr, EKORVANE_NOENT, __FILE__, __LINE__, __func__, "no channel at index:%d", index);
		}
	}

	e->type = server ? DISPATCH_SERVER_BRIDGEPACKET : DISPATCH_CLIENT_BRIDGEPACKET;
	if (server)
		e->flags |= DISPATCHENTRY_INBOUND;
	e->packet = packet;
	KorvaneRetain(connection);
	e->conn = connection;
	e->forward = forward;
	e->requestId = requestId;
	if (server && readerMayRun(ch, packet, connection)) {
		// Run on this reader; the entry is given back once it ran.
		tlsReaderRun = true;
		const bool ran = runRequestInline(&ch->header, e);
		tlsReaderRun = false;
		if (tlsWakeDue) {
			tlsWakeDue = false;
			zul_cond_signal(&g.cond);
		}
		if (ran) {
			KorvaneRelease(&ch);
			return EKORVANE_OK;
		}
	}
	res = insertDispatchEntry(&ch->header, e);
	KorvaneRelease(&ch);
	if (res != EKORVANE_OK)
		return zul_iop_addnotice(
		    notices, nullptr, static_cast<uint32_t>(res), __FILE__, __LINE__, __func__, "failed to queue packet");
	return EKORVANE_OK;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Module life

void KorvaneDispatchInit(void) {
	zul_glock(0);
	if (g.initialized.load(std::memory_order_acquire) != kStopped) {
		zul_gunlock(0);
		return;
	}
	zul_cond_init(&g.cond);
	g.pool = nullptr;
	g.outHead = g.outTail = nullptr;
	g.inHead = g.inTail = nullptr;
	g.outCount = g.inCount = 0;
	g.dispatchers = 0;
	g.dispatchersRunning = 0;
	g.dispatchersWaiting = 0;
	// entryCount is kept: entries still queued on objects from before a
	// shut-down stay counted until they are given back.
	g.lock.store(zul_tlock_create(DISPATCH_LOCK_CLASS, 0), std::memory_order_release);
	g.initialized.store(kRunning, std::memory_order_release);

	setKorvaneStat("dispatch.max_dispatchers", DISPATCH_MAX_DISPATCHERS);
	setKorvaneStat("dispatch.desired_idle_dispatchers", DISPATCH_DESIRED_IDLE_DISPATCHERS);
	setKorvaneStat("dispatch.max_entries", DISPATCH_MAX_ENTRIES);
	setKorvaneStat("dispatch.desired_entries", DISPATCH_DESIRED_ENTRIES);
	zul_gunlock(0);
}

void KorvaneDispatchStop(void) {
	if (dispatchLock() == nullptr)
		return;
	loginfo_src(kLogSrc, "stopping dispatch");
	lockModule();
	const int before = g.initialized.exchange(kStopped, std::memory_order_acq_rel);
	while (g.dispatchers > 0) {
		zul_cond_broadcast(&g.cond);
		(void)zul_tlock_timedwait(&g.cond, dispatchLock(), kWaitStepNs);
	}
	g.initialized.store(before == kFinalizing ? kFinalizing : kRunning, std::memory_order_release);
	unlockModule();
}

void KorvaneDispatchFini(void) {
	zul_glock(0);
	if (g.initialized.load(std::memory_order_acquire) == kStopped) {
		zul_gunlock(0);
		return;
	}
	g.initialized.store(kFinalizing, std::memory_order_release);
	KorvaneDispatchStop();
	g.initialized.store(kStopped, std::memory_order_release);

	// Objects still listed (open but never served) give back the lists'
	// references; their queued entries stay until they are cleared.
	lockModule();
	std::vector<KorvaneObject *> listed = unlistAll();
	unlockModule();
	for (KorvaneObject *korv : listed)
		KorvaneRelease(&korv);

	lockModule();
	DispatchEntry *pool = g.pool;
	g.pool = nullptr;
	while (pool != nullptr) {
		DispatchEntry *next = pool->next;
		destroyEntry(pool);
		g.entryCount--;
		decKorvaneStat("dispatch.entries");
		pool = next;
	}
	unlockModule();

	zul_tlock *lock = g.lock.exchange(nullptr, std::memory_order_acq_rel);
	zul_tlock_destroy(&lock);
	zul_cond_destroy(&g.cond);
	zul_gunlock(0);
}

void dispatchSetSyncTimeout(uint64_t usec) {
	syncTimeoutUsec.store(usec != 0 ? usec : DISPATCH_SYNC_TIMEOUT_USEC, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Queueing

int startDispatch(void *object) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return EKORVANE_FAULT;
	loginfo_src(kLogSrc, "start %P", korv);
	switch (korv->type) {
	case KORVTYPE_DEVICE:
		return dispatchDeviceAttach(reinterpret_cast<KorvaneDevice *>(korv));
	case KORVTYPE_CHANNEL: {
		// Stop at the first refusal: status and initial events without the
		// attach entry would leave the channel attaching for ever, while the
		// caller undoes an attach whose queueing failed.
		auto *ch = reinterpret_cast<KorvaneChannel *>(korv);
		int res = dispatchChannelAttach(ch);
		if (res == EKORVANE_OK)
			res = dispatchChannelSetStatus(ch);
		if (res == EKORVANE_OK)
			res = dispatchChannelInitialEvents(ch);
		return res;
	}
	case KORVTYPE_MANAGER:
		// Events queued before the manager was last closed would reach it
		// now that it is open again; the replay reports every attached
		// channel anew, so they are dropped.
		clearKorvaneDispatch(korv);
		return dispatchManagerAttach(reinterpret_cast<KorvaneManager *>(korv));
	default:
		return EKORVANE_OK;
	}
}

int stopDispatch(void *object, int queueDetach) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return EKORVANE_FAULT;
	loginfo_src(kLogSrc, "stop %P", korv);
	clearKorvaneDispatch(korv);
	if (queueDetach == 0)
		return EKORVANE_OK;
	switch (korv->type) {
	case KORVTYPE_DEVICE:
		return dispatchDeviceDetach(reinterpret_cast<KorvaneDevice *>(korv));
	case KORVTYPE_CHANNEL:
		return dispatchChannelDetach(reinterpret_cast<KorvaneChannel *>(korv));
	default:
		return EKORVANE_OK;
	}
}

int dispatchDeviceAttach(KorvaneDevice *device) { return queueHandleEntry(device, DISPATCH_DEVICE_ATTACH, device); }

int dispatchDeviceDetach(KorvaneDevice *device) { return queueHandleEntry(device, DISPATCH_DEVICE_DETACH, device); }

int dispatchChannelAttach(KorvaneChannel *channel) {
	return queueHandleEntry(channel, DISPATCH_CHANNEL_ATTACH, channel);
}

int dispatchChannelDetach(KorvaneChannel *channel) {
	return queueHandleEntry(channel, DISPATCH_CHANNEL_DETACH, channel);
}

int dispatchChannelSetStatus(KorvaneChannel *channel) {
	return queueHandleEntry(channel, DISPATCH_CHANNEL_SETSTATUS, channel);
}

int dispatchChannelInitialEvents(KorvaneChannel *channel) {
	return queueHandleEntry(channel, DISPATCH_CHANNEL_INITIAL_EVENTS, channel);
}

int dispatchManagerAttach(KorvaneManager *manager) {
	return queueHandleEntry(manager, DISPATCH_MANAGER_ATTACH, manager);
}

int dispatchManagerAttachChannel(KorvaneManager *manager, KorvaneChannel *channel) {
	return queueHandleEntry(manager, DISPATCH_MANAGER_ATTACH_CHANNEL, channel);
}

int dispatchManagerDetachChannel(KorvaneManager *manager, KorvaneChannel *channel) {
	return queueHandleEntry(manager, DISPATCH_MANAGER_DETACH_CHANNEL, channel);
}

int dispatchChannelBridgePacket(KorvaneChannel *channel, BridgePacket *packet) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	DispatchEntry *e;
	const int res = getDispatchEntry(&e);
	if (res != EKORVANE_OK) {
		destroyBridgePacket(&packet);
		return res;
	}
	e->type = DISPATCH_CHANNEL_BRIDGEPACKET;
	e->packet = packet;
	return insertDispatchEntry(&channel->header, e);
}

int dispatchServerBridgePacket(
    zul_iop *notices, KorvaneNetConn *connection, BridgePacket *packet, uint32_t forward, uint32_t requestId) {
	return dispatchNetworkPacket(notices, connection, packet, forward, requestId, true);
}

uint64_t dispatchReaderRunCount(void) { return readerRuns.load(std::memory_order_relaxed); }

int dispatchClientBridgePacket(
    zul_iop *notices, KorvaneNetConn *connection, BridgePacket *packet, uint32_t forward, uint32_t requestId) {
	return dispatchNetworkPacket(notices, connection, packet, forward, requestId, false);
}

int dispatchUserRequest(KorvaneChannel *channel, BridgePacket *packet, Korvane_AsyncCallback callback, void *context) {
	if (channel == nullptr || packet == nullptr) {
		destroyBridgePacket(&packet);
		return EKORVANE_FAULT;
	}
	DispatchEntry *e;
	int res = getDispatchEntry(&e);
	if (res != EKORVANE_OK) {
		destroyBridgePacket(&packet);
		return res;
	}
	e->type = DISPATCH_USER_REQUEST;
	e->flags |= DISPATCHENTRY_INBOUND;
	e->packet = packet;
	e->callback = callback;
	e->context = context;
	if (callback == nullptr)
		e->flags |= DISPATCHENTRY_SYNC | DISPATCHENTRY_PENDING;

	const uint64_t started = zul_gettime_usec();
	const uint64_t limit = syncTimeoutUsec.load(std::memory_order_relaxed);
	if (callback == nullptr && runRequestInline(&channel->header, e)) {
		// Completed on this thread: the wait below ends at once.
	} else {
		res = insertDispatchEntry(&channel->header, e);
		if (res != EKORVANE_OK || callback != nullptr)
			return res;
	}

	zul_mutex_lock(&e->mutex);
	while ((e->flags & DISPATCHENTRY_PENDING) != 0) {
		const uint64_t elapsed = zul_gettime_usec() - started;
		uint64_t stepNs = kWaitStepNs;
		if (elapsed < limit && (limit - elapsed) * 1000u < stepNs)
			stepNs = (limit - elapsed) * 1000u;
		(void)zul_cond_timedwait(&e->cond, &e->mutex, stepNs);
		if ((e->flags & DISPATCHENTRY_PENDING) != 0 && zul_gettime_usec() - started > limit) {
			// The dispatcher or a queue clear gives the entry back.
			e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_SYNC);
			zul_mutex_unlock(&e->mutex);
			return EKORVANE_TIMEOUT;
		}
	}
	e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_SYNC);
	res = e->result;
	const bool shared = __atomic_load_n(&e->handoff, __ATOMIC_RELAXED) != 0;
	zul_mutex_unlock(&e->mutex);
	if (shared)
		dropSyncHandoff(e);
	else
		returnDispatchEntry(e);
	return res;
}

int dispatchUserRequestCallback(KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context, int result) {
	if (channel == nullptr || callback == nullptr)
		return EKORVANE_FAULT;
	DispatchEntry *e;
	const int res = getDispatchEntry(&e);
	if (res != EKORVANE_OK)
		return res;
	e->type = DISPATCH_USER_REQUEST_CALLBACK;
	KorvaneRetain(channel);
	e->object = &channel->header;
	e->callback = callback;
	e->context = context;
	e->result = result;
	return insertDispatchEntry(&channel->header, e);
}

// ---------------------------------------------------------------------------
// Other operations

void clearKorvaneDispatch(void *object) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return;
	KorvaneLock(korv);
	while (DispatchEntry *e = queuePop(queueOf(korv, false, false))) {
		KorvaneUnlock(korv);
		returnDispatchEntry(e);
		KorvaneLock(korv);
	}
	while (DispatchEntry *e = queuePop(queueOf(korv, true, false))) {
		KorvaneUnlock(korv);
		// A synchronous request ends with 52 for its waiting caller; any
		// other entry (or one whose caller gave up) is given back.
		completeSyncEntry(e, EKORVANE_NOTATTACHED);
		KorvaneLock(korv);
	}
	KorvaneUnlock(korv);
}

void clearKorvaneDispatchOut(void *object, int packetsOnly) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return;
	DispatchEntry *removed = nullptr;
	DispatchEntry **removedTail = &removed;
	int count = 0;
	KorvaneLock(korv);
	DispatchHandle *q = queueOf(korv, false, false);
	if (q != nullptr) {
		DispatchEntry *e = q->head;
		while (e != nullptr) {
			DispatchEntry *next = e->next;
			if (packetsOnly == 0 || isPacketEntry(e->type)) {
				queueUnlink(q, e);
				*removedTail = e;
				removedTail = &e->next;
				count++;
			}
			e = next;
		}
	}
	KorvaneUnlock(korv);
	while (removed != nullptr) {
		DispatchEntry *next = removed->next;
		removed->next = nullptr;
		returnDispatchEntry(removed);
		removed = next;
	}
	loginfo_src(kLogSrc, "cleared %d packets", count);
}

void wakeDispatch(void) {
	zul_tlock *lock = dispatchLock();
	if (lock == nullptr)
		return;
	// Taking the lock orders the signal after a thread's look at the lists:
	// one that looked before the change waits by now and gets the signal.
	zul_tlock_lock(lock);
	const bool wake = g.dispatchersWaiting > 0;
	zul_tlock_unlock(lock);
	if (wake)
		zul_cond_signal(&g.cond);
}

void freeDispatchHandle(void *object) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return;
	KorvaneLock(korv);
	DispatchHandle *in = korv->inq;
	DispatchHandle *out = korv->outq;
	korv->inq = nullptr;
	korv->outq = nullptr;
	KorvaneUnlock(korv);
	if (in != nullptr)
		zul_free(in, sizeof *in);
	if (out != nullptr)
		zul_free(out, sizeof *out);
}

uint32_t dispatchQueueCount(void *object, int inbound) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return 0;
	KorvaneLock(korv);
	DispatchHandle *q = queueOf(korv, inbound != 0, false);
	const uint32_t count = q != nullptr ? q->count : 0;
	KorvaneUnlock(korv);
	return count;
}

} // extern "C"
