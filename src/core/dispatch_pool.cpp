// The dispatcher pool: the module's life, the global lists of objects
// with work, and the dispatcher threads that serve them.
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

constinit DispatchModule g;

// Objects listed for a dispatcher so far: each listing wakes or starts a
// dispatcher unless one is already looking at the lists.
constinit std::atomic<uint64_t> listings{0};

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
	listings.fetch_add(1, std::memory_order_relaxed);
	lockModule();
	listAppend(inbound, korv);
	const bool wake = entryDispatchedLocked();
	unlockModule();
	if (wake && tlsReaderRun)
		tlsWakeDue = true;
	else if (wake)
		zul_cond_signal(&g.cond);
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

// How long a dispatcher that took only a few events of a stream waits for
// more before it takes the queue's lock again, and how many it waits for.
// When the dispatcher is faster than the thread that queues, it would take
// the events one or two at a time, and the object's lock and the queue
// would move between the two threads' processors for every event; a short
// wait lets the queue fill so that they move once per batch. The wait only
// reads the queue's count, now and then.
constexpr uint64_t kGatherNs = 2000;
constexpr uint16_t kGatherCount = 8;

void gatherEntries(const DispatchHandle *q) {
	const uint64_t until = gettime_nsec() + kGatherNs;
	for (int looks = 0;
	     looks < 64 && __atomic_load_n(&q->count, __ATOMIC_RELAXED) < kGatherCount && gettime_nsec() < until; looks++) {
		for (int k = 0; k < 32; k++)
			spinPause();
	}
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
	if (__atomic_load_n(&q->count, __ATOMIC_RELAXED) != 0)
		gatherEntries(q);
	KorvaneLock(korv);
	return true;
}

// Packet events a dispatcher takes from an event queue together.
constexpr int kServeBatch = 16;

// Whether the queue may be served: the request queue while the object is
// open, the event queue while it is attached or detaching.
bool servableNow(KorvaneObject *korv, bool inbound) {
	const uint32_t flags = flagsOf(korv);
	return inbound ? (flags & KORVANE_OPEN_FLAG) != 0 : (flags & (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) != 0;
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
	DispatchRun run{}; // a completion callback being run
	for (;;) {
		if (!servableNow(korv, inbound))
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
		// Packet events queued behind a packet event are taken with it, a
		// few at a time, so that a stream costs the queue's lock once per
		// batch instead of once per event on this side.
		DispatchEntry *batch[kServeBatch];
		int taken = 1;
		batch[0] = e;
		const bool packets = !inbound && isPacketEntry(e->type);
		if (packets) {
			while (taken < kServeBatch && q->head != nullptr && isPacketEntry(q->head->type))
				batch[taken++] = queuePop(q);
		}
		const uint32_t clears = q->clears;
		ranSinceEmpty += taken;
		// A close completes the asynchronous request in flight itself, and
		// waits for a completion callback that runs.
		const bool completion = e->type == DISPATCH_USER_REQUEST_CALLBACK;
		if (completion)
			registerRun(&run, korv);
		else if (inbound && isAsyncRequest(e))
			q->running = e;
		// Events these entries write to the network may leave together with
		// the ones of the entries queued behind them.
		const bool more = q->head != nullptr;
		zul_cond_broadcast(&korv->cond);
		KorvaneUnlock(korv);
		int ran = 0;
		for (; ran < taken; ran++) {
			// Each event after the first runs only while its queue would
			// still have held it: a close or detach clears the queue's
			// packet events, and these go with them.
			if (ran > 0 && (!servableNow(korv, inbound) || __atomic_load_n(&q->clears, __ATOMIC_ACQUIRE) != clears))
				break;
			const bool behind = ran + 1 < taken || more;
			netConnHoldEvents(behind ? 1 : 0);
			dispatchEntry(korv, batch[ran]);
			if (!behind)
				netConnFlushHeldEvents();
		}
		if (completion)
			unregisterRun(&run);
		for (int i = ran; i < taken; i++)
			returnDispatchEntry(batch[i]);
		if (ran < taken)
			netConnFlushHeldEvents();
		else if (packets && taken < kGatherCount && (more || ranSinceEmpty > taken || caught))
			gatherEntries(q);
		KorvaneLock(korv);
	}
	clearFlagLocked(korv, inbound ? KORVANE_DISPATCHIN_FLAG : KORVANE_DISPATCHOUT_FLAG);
	KorvaneUnlock(korv);
	netConnHoldEvents(0);
	netConnFlushHeldEvents();
	loginfo_src(kLogSrc, "-dispatching %P", korv);
	KorvaneRelease(&korv); // the list's reference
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
	giveBackStashLocked();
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

} // namespace korvane::dispatch

using namespace korvane::dispatch;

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

	std::unique_lock<std::mutex> life(stashLifeLock());
	lockModule();
	freeStashesLocked();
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
	life.unlock();
	zul_cond_destroy(&g.cond);
	zul_gunlock(0);
}

uint64_t dispatchWakeCount(void) { return listings.load(std::memory_order_relaxed); }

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

void wakeDispatchForUnservable(void *object) {
	constexpr uint32_t servable = KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG;
	if (KorvaneCKFlags(object, KORVANE_DISPATCHOUT_FLAG | servable) == KORVANE_DISPATCHOUT_FLAG)
		wakeDispatch();
}

} // extern "C"
