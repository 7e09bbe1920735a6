// The dispatcher's queues and limits: pooled entries and their give-back,
// the two queues of every object, the queue limits, and queueing and
// clearing work.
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
#include "core/callbacks.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "core/manager.h"
#include "network/conn.h"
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
#include "core/dispatch_internal.h"

namespace korvane::dispatch {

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

// Takes every entry off the queue; answers them linked by next, in order.
DispatchEntry *queueTakeAll(DispatchHandle *q) {
	if (q == nullptr)
		return nullptr;
	DispatchEntry *head = q->head;
	q->head = nullptr;
	q->tail = &q->head;
	__atomic_store_n(&q->count, static_cast<uint16_t>(0), __ATOMIC_RELAXED);
	return head;
}

// Sets the object's flag of a queue that has work unless it is set (the
// object is listed or being served on that queue); answers whether it was
// clear, in which case the caller lists the object once the lock is left
// (object lock held).
bool markListedLocked(KorvaneObject *korv, bool inbound) {
	const uint32_t listedFlag = inbound ? KORVANE_DISPATCHIN_FLAG : KORVANE_DISPATCHOUT_FLAG;
	if ((flagsOf(korv) & listedFlag) != 0)
		return false;
	__atomic_fetch_or(&korv->__flags, listedFlag, __ATOMIC_ACQ_REL);
	zul_cond_broadcast(&korv->cond);
	return true;
}

// ---------------------------------------------------------------------------
// Entries

// Entries are mostly taken on one thread (a reader, a device's thread, an
// application's) and given back by a dispatcher; beyond the pool, their
// memory is kept for reuse so that the two threads do not meet in the
// allocator for every event of a deep queue.
constinit RecordCache entryCache(sizeof(DispatchEntry), false);

thread_local EntryStash tlsStash;

void destroyEntry(DispatchEntry *e) {
	zul_mutex_destroy(&e->mutex);
	zul_cond_destroy(&e->cond);
	tlsStash.records.put(e);
}

// Pooled entries a thread takes from the pool in one hold of the module
// lock: a thread that queues a stream of events (a reader, a device's
// thread) then meets the dispatchers on that lock once per few events.
constexpr int kStashBatch = 8;

void unlistStashLocked(EntryStash &stash) {
	if (!stash.listed)
		return;
	*stash.prevNext = stash.next;
	if (stash.next != nullptr)
		stash.next->prevNext = stash.prevNext;
	stash.next = nullptr;
	stash.prevNext = nullptr;
	stash.listed = false;
}

// Moves a few more pooled entries to the thread's stash (module lock held).
void fillStashLocked(EntryStash &stash) {
	if (g.pool == nullptr)
		return;
	std::lock_guard<std::mutex> hold(stash.lock);
	while (stash.count < kStashBatch && g.pool != nullptr) {
		DispatchEntry *e = g.pool;
		g.pool = e->next;
		e->next = stash.head;
		stash.head = e;
		stash.count++;
	}
	if (!stash.listed) {
		stash.next = g.stashes;
		stash.prevNext = &g.stashes;
		if (g.stashes != nullptr)
			g.stashes->prevNext = &stash.next;
		g.stashes = &stash;
		stash.listed = true;
	}
}

DispatchEntry *popStash(EntryStash &stash) {
	std::lock_guard<std::mutex> hold(stash.lock);
	DispatchEntry *e = stash.head;
	if (e != nullptr) {
		stash.head = e->next;
		stash.count--;
	}
	return e;
}

int getDispatchEntry(DispatchEntry **out) {
	*out = nullptr;
	if (g.initialized.load(std::memory_order_acquire) != kRunning)
		return EKORVANE_CLOSED;

	EntryStash &stash = tlsStash;
	DispatchEntry *e = popStash(stash);
	if (e == nullptr) {
		lockModule();
		e = g.pool;
		if (e != nullptr) {
			g.pool = e->next;
			fillStashLocked(stash);
		} else if (g.entryCount < DISPATCH_MAX_ENTRIES) {
			e = static_cast<DispatchEntry *>(tlsStash.records.take());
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
	}

	e->next = nullptr;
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

thread_local ReturnBatch *tlsReturnBatch = nullptr;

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

// Keeps a cleaned entry in the thread's stash, pooled, when fewer than the
// desired number of entries exist and the stash is listed (so a shut-down
// frees it) and has room.
bool keepInStash(DispatchEntry *e) {
	if (g.entryCount.load(std::memory_order_relaxed) >= DISPATCH_DESIRED_ENTRIES)
		return false;
	EntryStash &stash = tlsStash;
	std::lock_guard<std::mutex> hold(stash.lock);
	if (!stash.listed || stash.count >= kStashBatch)
		return false;
	e->flags = DISPATCHENTRY_FREE;
	e->next = stash.head;
	stash.head = e;
	stash.count++;
	return true;
}

void giveBackStashLocked() {
	EntryStash &stash = tlsStash;
	DispatchEntry *dropped = nullptr;
	{
		std::lock_guard<std::mutex> hold(stash.lock);
		while (DispatchEntry *e = stash.head) {
			stash.head = e->next;
			if (DispatchEntry *gone = poolOrDropLocked(e)) {
				gone->next = dropped;
				dropped = gone;
			}
		}
		stash.count = 0;
		unlistStashLocked(stash);
	}
	destroyEntries(dropped);
}

void freeStashesLocked() {
	while (EntryStash *stash = g.stashes) {
		std::lock_guard<std::mutex> hold(stash->lock);
		while (DispatchEntry *e = stash->head) {
			stash->head = e->next;
			destroyEntry(e);
			g.entryCount--;
			decKorvaneStat("dispatch.entries");
		}
		stash->count = 0;
		unlistStashLocked(*stash);
	}
}

// Orders a thread's end against a shut-down: a shut-down holds it while it
// frees the stashes and destroys the module lock, and a thread that ends
// holds it while it gives its stash back. A plain mutex that is never
// destroyed, so that a thread may end after the runtime is shut down.
constinit std::mutex stashLife;

std::mutex &stashLifeLock() { return stashLife; }

// A thread that ends gives its stash back, unless a shut-down has already
// freed and unlisted it. Entries a thread stashed while the module was
// shutting down (it began to queue just before) are freed with it.
EntryStash::~EntryStash() {
	{
		std::lock_guard<std::mutex> hold(lock);
		if (!listed && head == nullptr)
			return;
	}
	std::lock_guard<std::mutex> life(stashLife);
	if (dispatchLock() != nullptr) {
		lockModule();
		giveBackStashLocked();
		unlockModule();
		return;
	}
	std::lock_guard<std::mutex> hold(lock);
	while (DispatchEntry *e = head) {
		head = e->next;
		g.entryCount--;
		destroyEntry(e);
	}
	count = 0;
	listed = false;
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
		g.entryCount--;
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

	// Any other thread keeps it for its own next entry while the pool
	// would keep it (a caller that runs its requests itself takes and
	// gives back one entry for each).
	if (keepInStash(e))
		return;

	zul_tlock_lock(lock);
	e = poolOrDropLocked(e);
	zul_tlock_unlock(lock);
	if (e != nullptr)
		destroyEntry(e);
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
	const CallbackScope inCallback;
	handler(reinterpret_cast<KorvaneHandle>(ch), ctx, EEKORVANE_DISPATCH, description);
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

// Entries that concern an attached channel: refused (and the channel's
// queued packets dropped) once the channel is detached or detaching.
bool needsAttachedChannel(uint32_t type) { return type == DISPATCH_USER_REQUEST_CALLBACK || isPacketEntry(type); }

// Dictionary change events not queued: nothing was to be sent.
std::atomic<uint64_t> unsentChanges{0};

// Whether a dictionary change event for a channel served to network
// clients has nobody to go to: the served channel keeps no dictionary
// state of its own (the device does) and has no handlers, so its event
// entry would only pass the event on to the network openers other than the
// one whose request made the change. With none, queueing the event would
// only wake a dispatcher for nothing. The opener list is tried without
// waiting (the caller may hold the channel's run lock, which comes after
// that list's lock); when it is busy the event is queued as usual.
bool servedChangeWithoutReceiver(KorvaneChannel *ch, const BridgePacket *packet) {
	if (KorvaneCKFlagsNoLock(ch, KORVANE_SERVERCHANNEL_FLAG) == 0 || !bridgePacketIsEvent(packet) ||
	    packetTypeCarriesState(packet->packetType) == 0)
		return false;
	if (zul_mutex_trylock(&ch->netconnsLock) != 0)
		return false;
	const KorvaneNetConn *skip = bridgePacketGetNetConn(packet);
	bool receiver = false;
	for (const KorvaneChannelNetConn *opener = ch->netconnsHead; opener != nullptr && !receiver; opener = opener->next)
		receiver = opener->netConn != nullptr && opener->netConn != skip;
	zul_mutex_unlock(&ch->netconnsLock);
	return !receiver;
}

// The last entry of the queue, or null.
const DispatchEntry *lastEntry(const DispatchHandle *q) {
	if (q == nullptr || q->head == nullptr)
		return nullptr;
	return reinterpret_cast<const DispatchEntry *>(
	    reinterpret_cast<const char *>(q->tail) - offsetof(DispatchEntry, next));
}

// Entries a served channel's soft limit throws away: its bridge-packet
// events, except those that carry state and a notice of lost events.
bool isSheddableEntry(const DispatchEntry *e) {
	return isPacketEntry(e->type) && (e->flags & DISPATCHENTRY_NOTICE) == 0 &&
	       (e->packet == nullptr || packetTypeCarriesState(e->packet->packetType) == 0);
}

bool isAnyPacketEntry(const DispatchEntry *e) { return isPacketEntry(e->type); }

bool isAnyEntry(const DispatchEntry *) { return true; }

// Removes the entries of the object's event queue that the filter names,
// keeping the others in order, and gives them back.
void clearOutEntries(KorvaneObject *korv, bool (*filter)(const DispatchEntry *)) {
	DispatchEntry *removed = nullptr;
	DispatchEntry **removedTail = &removed;
	int count = 0;
	// A clear that may take completions is listed while it holds them, so
	// that a close that finds the queue empty waits for it and then calls
	// them.
	DispatchRun listed{};
	const bool completions = filter == isAnyEntry;
	if (completions)
		registerRun(&listed, korv, kClearRun);
	holdClear(korv, 0);
	KorvaneLock(korv);
	DispatchHandle *q = queueOf(korv, false, false);
	if (q != nullptr) {
		// A dispatcher that holds entries it took from this queue drops
		// them too when they are of the kind this clear removes (see
		// serveObject); shedding keeps what it holds.
		if (filter != isSheddableEntry)
			__atomic_store_n(&q->clears, q->clears + 1, __ATOMIC_RELEASE);
		DispatchEntry *e = q->head;
		while (e != nullptr) {
			DispatchEntry *next = e->next;
			if (filter(e)) {
				queueUnlink(q, e);
				*removedTail = e;
				removedTail = &e->next;
				count++;
			}
			e = next;
		}
	}
	KorvaneUnlock(korv);
	holdClear(korv, 1);
	// Completions are kept for the caller to call (see clearQueues); the
	// caller holds a reference to the object.
	EntryList kept;
	while (removed != nullptr) {
		DispatchEntry *next = removed->next;
		removed->next = nullptr;
		if (removed->type == DISPATCH_USER_REQUEST_CALLBACK) {
			asParked(removed, removed->result);
			kept.append(removed);
		} else {
			returnDispatchEntry(removed);
		}
		removed = next;
	}
	if (kept.head != nullptr) {
		KorvaneLock(korv);
		parkLocked(korv, kept.head);
		KorvaneUnlock(korv);
	}
	if (completions)
		unregisterRun(&listed);
	loginfo_src(kLogSrc, "cleared %d packets", count);
}

// What a queue clear does with the completions of asynchronous requests:
// keeps them on the channel for its caller (a close calls them when it is
// done), or queues them on the event queue, where a detach entry follows
// them.
enum class KeepCompletions { Park, Queue };

// Empties both queues of the object (see clearQueues), listed on it as a
// clear from before it takes the entries until it has kept them.
void clearQueuesListed(KorvaneObject *korv, KeepCompletions keep, bool finalizing) {
	holdClear(korv, 0);
	KorvaneLock(korv);
	DispatchHandle *out = queueOf(korv, false, false);
	if (out != nullptr)
		__atomic_store_n(&out->clears, out->clears + 1, __ATOMIC_RELEASE);
	DispatchEntry *events = queueTakeAll(out);
	DispatchEntry *requests = queueTakeAll(queueOf(korv, true, false));
	// A detach queues those parked by earlier clears first.
	DispatchEntry *parked = finalizing || keep == KeepCompletions::Queue ? takeParkedLocked(korv) : nullptr;
	KorvaneUnlock(korv);
	holdClear(korv, 1);

	const int reason = dropReason(korv);
	const bool queue = keep == KeepCompletions::Queue && !finalizing;
	EntryList kept;
	while (DispatchEntry *e = events) {
		events = e->next;
		e->next = nullptr;
		if (e->type != DISPATCH_USER_REQUEST_CALLBACK) {
			returnDispatchEntry(e);
			continue;
		}
		if (!queue)
			asParked(e, e->result);
		kept.append(e);
	}
	while (DispatchEntry *e = requests) {
		requests = e->next;
		e->next = nullptr;
		if (!isAsyncRequest(e)) {
			// A synchronous request ends with 52 for its waiting caller; any
			// other entry (or one whose caller gave up) is given back.
			completeSyncEntry(e, EKORVANE_NOTATTACHED);
			continue;
		}
		if (queue)
			asCompletion(korv, e, reason);
		else
			asParked(e, reason);
		kept.append(e);
	}

	if (finalizing) {
		callCompletions(korv, parked);
		callCompletions(korv, kept.head);
		return;
	}
	if (!queue) {
		if (kept.head != nullptr) {
			KorvaneLock(korv);
			parkLocked(korv, kept.head);
			KorvaneUnlock(korv);
		}
		return;
	}
	for (DispatchEntry *e = parked; e != nullptr; e = e->next)
		asCompletion(korv, e, e->result);
	KorvaneLock(korv);
	DispatchHandle *q = parked != nullptr || kept.head != nullptr ? queueOf(korv, false, true) : nullptr;
	for (DispatchEntry *list : {parked, kept.head}) {
		while (DispatchEntry *e = list) {
			list = e->next;
			queueAppend(q, e);
		}
	}
	const bool list = q != nullptr && markListedLocked(korv, false);
	KorvaneUnlock(korv);
	if (list) {
		KorvaneRetain(korv);
		listObject(false, korv);
	}
}

// Empties both queues of the object. Entries are given back, and waiting
// synchronous requests completed, with no object lock held.
void clearQueues(KorvaneObject *korv, KeepCompletions keep) {
	// An object being finalized keeps nothing: what it still holds is
	// completed at once. Any other is held until the clear is done, as
	// the completions it takes over may hold the last reference.
	const bool finalizing = __atomic_load_n(&korv->refcnt, __ATOMIC_ACQUIRE) <= 0;
	if (!finalizing)
		KorvaneRetain(korv);
	DispatchRun listed{};
	registerRun(&listed, korv, kClearRun);
	clearQueuesListed(korv, keep, finalizing);
	unregisterRun(&listed);
	if (!finalizing)
		KorvaneRelease(&korv);
}

// Tells the network openers of a served channel that an event was lost at
// the hard limit: an error event queued behind the events still queued,
// past the limit, unless the queue already ends with such a notice (one
// notice for each run of lost events, so the queue stays bounded).
void queueLossNotice(KorvaneObject *korv) {
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, BP_ERROREVENT, "%d%s", static_cast<int>(EEKORVANE_DISPATCH),
	        "event queue is full: data rate too fast?") != EKORVANE_OK)
		return;
	bridgePacketSetIsEvent(bp);
	DispatchEntry *n;
	if (getDispatchEntry(&n) != EKORVANE_OK) {
		destroyBridgePacket(&bp);
		return;
	}
	n->type = DISPATCH_CHANNEL_BRIDGEPACKET;
	n->flags |= DISPATCHENTRY_NOTICE;
	n->packet = bp;
	KorvaneLock(korv);
	DispatchHandle *q = queueOf(korv, false, true);
	const uint32_t flags = flagsOf(korv);
	const DispatchEntry *last = lastEntry(q);
	const bool due = (flags & KORVANE_ATTACHED_FLAG) != 0 && (flags & KORVANE_DETACHING_FLAG) == 0 &&
	                 (last == nullptr || (last->flags & DISPATCHENTRY_NOTICE) == 0);
	bool list = false;
	if (due) {
		queueAppend(q, n);
		list = markListedLocked(korv, false);
	}
	KorvaneUnlock(korv);
	if (!due) {
		returnDispatchEntry(n);
		return;
	}
	logwarn_src(kLogSrc, "%P: events lost, error event queued for the network openers", korv);
	if (list) {
		KorvaneRetain(korv);
		listObject(false, korv);
	}
}

int insertDispatchEntry(KorvaneObject *korv, DispatchEntry *e) {
	const bool inbound = (e->flags & DISPATCHENTRY_INBOUND) != 0;
	const uint32_t type = e->type;

	KorvaneLock(korv);

	// A request for a channel that is not attached, or is detaching, would
	// stay queued: a close or detach that already emptied the queue never
	// looks at it again, and its caller would wait for the whole time-out.
	if (type == DISPATCH_USER_REQUEST &&
	    (flagsOf(korv) & (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) != KORVANE_ATTACHED_FLAG) {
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

	// Events that carry state are bounded by the hard limit only.
	const bool state =
	    !inbound && isPacketEntry(type) && e->packet != nullptr && packetTypeCarriesState(e->packet->packetType) != 0;
	const bool served = KorvaneCKFlagsNoLock(korv, KORVANE_SERVERCHANNEL_FLAG) != 0;

	if (isPacketEntry(type) && count >= soft && !state) {
		KorvaneUnlock(korv);
		if (inbound)
			raiseDispatchError(korv, "command queue is full");
		logwarn_src(kLogSrc, "%P: too many dispatch entries queued (soft):%d dropping entry (type=%d)", korv,
		    static_cast<int>(count), static_cast<int>(type));
		returnDispatchEntry(e);
		if (served) {
			logwarn_src(kLogSrc, "throwing away outbound data events");
			clearOutEntries(korv, isSheddableEntry);
		}
		return EKORVANE_NOSPC;
	}

	if (count > hard) {
		KorvaneUnlock(korv);
		raiseDispatchError(korv, inbound ? "command queue is full" : "event queue is full: data rate too fast?");
		logwarn_src(kLogSrc, "%P: too many dispatch entries queued (hard):%d dropping entry (type=%d)", korv,
		    static_cast<int>(count), static_cast<int>(type));
		returnDispatchEntry(e);
		if (state && served)
			queueLossNotice(korv);
		return EKORVANE_NOSPC;
	}

	queueAppend(q, e);

	// List the object unless it is listed or being served on this queue.
	// When it is, the dispatcher that will serve it (or serves it now)
	// takes this entry too: it empties the queue under the object lock
	// before it clears the flag, so no wake-up is due. The flag is set in
	// the same hold of the object lock as the entry is appended.
	const bool list = markListedLocked(korv, inbound);
	KorvaneUnlock(korv);

	if (list) {
		KorvaneRetain(korv);
		listObject(inbound, korv);
	}
	return EKORVANE_OK;
}

// A new entry of the type that holds the handle given (retained).
int newHandleEntry(DispatchEntry **entry, uint32_t type, void *held) {
	DispatchEntry *e;
	const int res = getDispatchEntry(&e);
	if (res != EKORVANE_OK)
		return res;
	e->type = type;
	KorvaneRetain(held);
	e->object = KorvaneCast(held);
	*entry = e;
	return EKORVANE_OK;
}

// Queues an entry of the type that holds the handle given (retained).
int queueHandleEntry(void *target, uint32_t type, void *held) {
	KorvaneObject *korv = KorvaneCast(target);
	if (korv == nullptr || held == nullptr)
		return EKORVANE_FAULT;
	DispatchEntry *e;
	const int res = newHandleEntry(&e, type, held);
	if (res != EKORVANE_OK)
		return res;
	return insertDispatchEntry(korv, e);
}

// Queues a manager event for the manager's current opening (its low 32
// bits in the entry's request id): an event that a dispatcher took before
// a close is not delivered in the opening that follows. The caller holds
// managersLock.
int queueManagerEvent(KorvaneManager *manager, uint32_t type, KorvaneChannel *channel) {
	if (manager == nullptr || channel == nullptr)
		return EKORVANE_FAULT;
	DispatchEntry *e;
	const int res = newHandleEntry(&e, type, channel);
	if (res != EKORVANE_OK)
		return res;
	e->requestId = static_cast<uint32_t>(manager->openedAt);
	return insertDispatchEntry(&manager->header, e);
}

} // namespace korvane::dispatch

using namespace korvane::dispatch;

extern "C" {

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
	// A channel's detach entry follows the completions of its dropped
	// requests, so that a dispatcher calls them.
	clearQueues(
	    korv, queueDetach != 0 && korv->type == KORVTYPE_CHANNEL ? KeepCompletions::Queue : KeepCompletions::Park);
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
	return queueManagerEvent(manager, DISPATCH_MANAGER_ATTACH_CHANNEL, channel);
}

int dispatchManagerDetachChannel(KorvaneManager *manager, KorvaneChannel *channel) {
	return queueManagerEvent(manager, DISPATCH_MANAGER_DETACH_CHANNEL, channel);
}

int dispatchChannelBridgePacket(KorvaneChannel *channel, BridgePacket *packet) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	if (servedChangeWithoutReceiver(channel, packet)) {
		unsentChanges.fetch_add(1, std::memory_order_relaxed);
		destroyBridgePacket(&packet);
		return EKORVANE_OK;
	}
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

int dispatchUserRequestCallback(KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context, int result) {
	if (channel == nullptr || callback == nullptr)
		return EKORVANE_FAULT;
	DispatchEntry *e;
	const int res = newHandleEntry(&e, DISPATCH_USER_REQUEST_CALLBACK, channel);
	if (res != EKORVANE_OK)
		return res;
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
	clearQueues(korv, KeepCompletions::Park);
}

void clearKorvaneDispatchOut(void *object, int packetsOnly) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return;
	clearOutEntries(korv, packetsOnly != 0 ? isAnyPacketEntry : isAnyEntry);
}

uint64_t dispatchUnsentChangeCount(void) { return unsentChanges.load(std::memory_order_relaxed); }

int packetTypeCarriesState(uint32_t packetType) {
	switch (packetType) {
	case BP_DICTIONARYADDED:
	case BP_DICTIONARYUPDATED:
	case BP_DICTIONARYREMOVED:
		return 1;
	default:
		return 0;
	}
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
