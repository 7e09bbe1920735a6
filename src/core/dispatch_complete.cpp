// Completions of asynchronous requests on the paths that drop requests.
//
// The callback of every asynchronous request is called exactly once: with
// the request's result when it ran, else with the reason it never ran or
// its completion could not be queued (56 after a close or during the
// library's shut-down, 52 after a detach, the refusal of a queue limit).
// A queue clear keeps the completions it drops on the channel (parked);
// a close calls them on its own thread once its work is done, with no
// lock held, and a detach queues them ahead of its detach entry so that a
// dispatcher calls them. A close also completes the request a dispatcher
// runs at that moment with 56 (the dispatcher then drops its late result),
// and waits for the callbacks of the channel that run on other threads, so
// that the application may free their contexts once the close returns.
//
// What a close waits for is listed here, one record per thread and object
// (DispatchRun): the callbacks that run (or are about to run) on other
// threads, other closes of the channel, and queue clears that hold entries
// they took off the channel's queues and have not kept yet. A dispatcher
// lists a completion entry's callback in the same hold of the object lock
// in which it takes the entry off the queue, a clear lists itself before
// it takes the entries, and a close before it clears the open flag: so a
// close that finds the queues empty finds the entries' holders listed,
// and a second close that finds the channel closed finds the first one
// listed. Every close, first or second, looks again for completions once
// the clears it waited for are done, calls on its own thread those no
// thread is running, and ends only when it finds none with nothing listed
// that it waits for.
#include "core/dispatch.h"

#include <stdint.h>

#include <atomic>

#include "core/callbacks.h"
#include "core/channel.h"
#include "core/korvane.h"
#include "core/object.h"
#include "zul/zul_lock.h"
#include "core/dispatch_internal.h"

// ---------------------------------------------------------------------------
// Listed runs

// Gives the waits of closes a direction when they form a cycle. A thread
// waits for the runs listed on one object (its `waitingFor`) on other
// threads: a wait made by a thread that runs no library callback is always
// kept; one made inside a callback gives way where it would close a cycle.
// Every cycle passes through such a wait: a thread in no callback is listed
// while it waits only as the first close of a channel (its clears wait for
// nothing), only a second close of that channel waits for it, and a second
// close lists itself only while it calls completions, not while it waits.
//
// Which waits are kept is worked out afresh, under runsLock, whenever a
// waiter looks: the waits of threads in no callback first, then those made
// inside callbacks in the order they began. A wait made inside a callback
// gives way for a thread that reaches it through the waits kept before it
// (so in a cycle of such waits the one that began last gives way, and one
// that began earlier gives way once a close in no callback closes a cycle
// with it); the search follows only waits that their threads keep.
inline constexpr int kMaxGiveWay = 8;

struct DispatchRunThread {
	// What the thread waits for while it waits: the runs of an object (only
	// its clears, with clearsOnly). A close that finds its channel open
	// again counts none listed after seqLimit, nor one listed while the
	// channel was open after seqSince (when the close began).
	const KorvaneObject *waitingFor = nullptr;
	bool clearsOnly = false;
	bool closing = false;
	bool inCallback = false; // the wait is made inside a library callback
	uint64_t seqLimit = UINT64_MAX;
	uint64_t seqSince = 0;
	// Listed among the waiting threads while it waits.
	DispatchRunThread *nextWaiting = nullptr;
	DispatchRunThread **prevWaiting = nullptr;
	// The last working-out: its place in the order of waits (-1: not
	// waiting), whether it has to wait on, and the threads it gave way to
	// (beyond kMaxGiveWay they are not noted, and count as waited for in
	// the searches of others).
	int rank = -1;
	bool mustWait = false;
	int gaveWayCount = 0;
	DispatchRunThread *gaveWay[kMaxGiveWay] = {};
	uint64_t seen = 0; // the last search for a wait cycle that looked at it
};

namespace korvane::dispatch {

namespace {

thread_local DispatchRunThread tlsRunThread;

// A leaf lock: nothing is taken while it is held. It may be taken with an
// object lock held. Constant-initialised, never destroyed: callbacks may
// run around the library's start and shut-down.
zul_mutex runsLock = PTHREAD_MUTEX_INITIALIZER;
zul_cond runsCond = PTHREAD_COND_INITIALIZER;
DispatchRun *runs = nullptr; // guarded by runsLock
uint64_t runSeq = 0;         // the last run listed; guarded by runsLock
int waiters = 0;             // threads waiting on runsCond; guarded by runsLock
int closersWaiting = 0;      // of them, closes; guarded by runsLock

// The waiting threads, in the order their waits are worked out: waits made
// in no callback, then those made inside callbacks, each in the order they
// began (guarded by runsLock).
struct WaitList {
	DispatchRunThread *head = nullptr;
	DispatchRunThread **tail = &head;
	int count = 0;

	void append(DispatchRunThread *t) {
		t->nextWaiting = nullptr;
		t->prevWaiting = tail;
		*tail = t;
		tail = &t->nextWaiting;
		count++;
	}
	void remove(DispatchRunThread *t) {
		*t->prevWaiting = t->nextWaiting;
		if (t->nextWaiting != nullptr)
			t->nextWaiting->prevWaiting = t->prevWaiting;
		else
			tail = t->prevWaiting;
		t->nextWaiting = nullptr;
		t->prevWaiting = nullptr;
		count--;
	}
};
WaitList plainWaits;
WaitList callbackWaits;

// Searches for a wait cycle made so far; each search marks the threads it
// looked at with its number (guarded by runsLock).
uint64_t searches = 0;

// All runs listed so far count (no limit).
inline constexpr uint64_t kAnyRun = UINT64_MAX;

// Whether the wait of `thread` counts run r (listed on another thread).
bool waitsOn(const DispatchRunThread *thread, const DispatchRun *r) {
	if (r->object != thread->waitingFor || r->thread == thread)
		return false;
	if (thread->clearsOnly && r->kind != kClearRun)
		return false;
	if (thread->seqLimit == kAnyRun)
		return true;
	return r->seq <= thread->seqLimit && (r->whileOpen == 0 || r->seq <= thread->seqSince);
}

bool gaveWayTo(const DispatchRunThread *thread, const DispatchRunThread *other) {
	for (int i = 0; i < thread->gaveWayCount; i++)
		if (thread->gaveWay[i] == other)
			return true;
	return false;
}

// Whether `thread` waits, directly or through the waits of other threads,
// for `me`, following only the waits kept among those worked out before
// rank `before`. Each thread is looked at once per search: the waits of
// several closes may form cycles that do not pass through `me`, and a walk
// that went round them again would take time growing exponentially with
// the length of the chain (runsLock held).
bool reaches(DispatchRunThread *thread, const DispatchRunThread *me, int before, uint64_t search) {
	if (thread == me)
		return true;
	if (thread->rank < 0 || thread->rank >= before || thread->seen == search)
		return false;
	thread->seen = search;
	for (const DispatchRun *r = runs; r != nullptr; r = r->next) {
		if (waitsOn(thread, r) && !gaveWayTo(thread, r->thread) && reaches(r->thread, me, before, search))
			return true;
	}
	return false;
}

// Works out which of the runs its wait counts `thread` keeps waiting for,
// against the waits kept before rank `before` (runsLock held).
void workOut(DispatchRunThread *thread, int before) {
	thread->gaveWayCount = 0;
	thread->mustWait = false;
	for (const DispatchRun *r = runs; r != nullptr; r = r->next) {
		if (!waitsOn(thread, r) || gaveWayTo(thread, r->thread))
			continue;
		if (reaches(r->thread, thread, before, ++searches)) {
			if (thread->gaveWayCount < kMaxGiveWay)
				thread->gaveWay[thread->gaveWayCount++] = r->thread;
		} else {
			thread->mustWait = true;
		}
	}
}

// A close that finds its channel open again stops counting what is listed
// from now on (runsLock held).
void noticeReopen(DispatchRunThread *t) {
	if (t->closing && t->seqLimit == kAnyRun &&
	    KorvaneCKFlagsNoLock(const_cast<KorvaneObject *>(t->waitingFor), KORVANE_OPEN_FLAG) != 0)
		t->seqLimit = runSeq;
}

// Whether the wait described on `me` still has to go on: a run it counts
// is listed on another thread that does not wait for it through kept
// waits. `me` is among the waiting threads, or not yet (then it is worked
// out as the wait that would begin now). (runsLock held)
bool mustWait(DispatchRunThread *me) {
	int rank = 0;
	noticeReopen(me);
	for (WaitList *list : {&plainWaits, &callbackWaits}) {
		for (DispatchRunThread *t = list->head; t != nullptr; t = t->nextWaiting) {
			t->rank = rank++;
			noticeReopen(t);
		}
	}
	for (WaitList *list : {&plainWaits, &callbackWaits}) {
		for (DispatchRunThread *t = list->head; t != nullptr; t = t->nextWaiting) {
			workOut(t, t->rank);
			if (t == me)
				return t->mustWait;
		}
	}
	// A wait in no callback comes after the other waits in no callback and
	// gives way to none in a callback; one in a callback comes last.
	workOut(me, me->inCallback ? rank : plainWaits.count);
	return me->mustWait;
}

// Which runs of its channel a close waits for once the channel is open
// again: those listed up to `limit` (none while it is not known to be
// open), except those listed while it was open after `since` (the close
// began then).
struct RunLimit {
	bool closing = false;
	uint64_t limit = kAnyRun;
	uint64_t since = 0;
};

// Describes on this thread a wait on the object's runs (its clears only,
// with clearsOnly; for a close, those within its limit), made inside a
// callback or not.
DispatchRunThread *describeWait(const KorvaneObject *object, bool clearsOnly, RunLimit limit) {
	DispatchRunThread *me = &tlsRunThread;
	me->waitingFor = object;
	me->clearsOnly = clearsOnly;
	me->closing = limit.closing;
	me->seqLimit = limit.limit;
	me->seqSince = limit.since;
	me->inCallback = inLibraryCallback();
	return me;
}

void forgetWait(DispatchRunThread *me) {
	me->waitingFor = nullptr;
	me->clearsOnly = false;
	me->closing = false;
	me->seqLimit = kAnyRun;
	me->rank = -1;
	me->gaveWayCount = 0;
}

bool mustWaitNow(const KorvaneObject *object, bool clearsOnly, RunLimit limit = {}) {
	zul_mutex_lock(&runsLock);
	DispatchRunThread *me = describeWait(object, clearsOnly, limit);
	const bool wait = mustWait(me);
	forgetWait(me);
	zul_mutex_unlock(&runsLock);
	return wait;
}

// Waits until no run of the object that the wait counts is listed on
// another thread, except those it gives way to.
void waitForRuns(const KorvaneObject *object, bool clearsOnly, RunLimit limit = {}) {
	zul_mutex_lock(&runsLock);
	DispatchRunThread *me = describeWait(object, clearsOnly, limit);
	if (mustWait(me)) {
		// The threads that already wait look again: this thread now waits
		// too, which may close a cycle one of them has to leave.
		WaitList &list = me->inCallback ? callbackWaits : plainWaits;
		list.append(me);
		waiters++;
		if (!clearsOnly)
			closersWaiting++;
		zul_cond_broadcast(&runsCond);
		do
			zul_cond_wait(&runsCond, &runsLock);
		while (mustWait(me));
		list.remove(me);
		waiters--;
		if (!clearsOnly)
			closersWaiting--;
		// Which waits are kept depends on every wait: the others look again.
		if (waiters > 0)
			zul_cond_broadcast(&runsCond);
	}
	forgetWait(me);
	zul_mutex_unlock(&runsLock);
}

// The last run listed so far.
uint64_t lastRunListed() {
	zul_mutex_lock(&runsLock);
	const uint64_t seq = runSeq;
	zul_mutex_unlock(&runsLock);
	return seq;
}

// A test's hold in queue clears (dispatchSetClearHold).
std::atomic<void (*)(void *, int)> clearHold{nullptr};

} // namespace

void registerRun(DispatchRun *run, const KorvaneObject *object, int kind) {
	run->object = object;
	run->thread = &tlsRunThread;
	run->kind = kind;
	run->whileOpen = KorvaneCKFlagsNoLock(const_cast<KorvaneObject *>(object), KORVANE_OPEN_FLAG) != 0 ? 1 : 0;
	zul_mutex_lock(&runsLock);
	run->seq = ++runSeq;
	run->next = runs;
	run->prevNext = &runs;
	if (runs != nullptr)
		runs->prevNext = &run->next;
	runs = run;
	zul_mutex_unlock(&runsLock);
}

void unregisterRun(DispatchRun *run) {
	zul_mutex_lock(&runsLock);
	*run->prevNext = run->next;
	if (run->next != nullptr)
		run->next->prevNext = run->prevNext;
	run->next = nullptr;
	run->prevNext = nullptr;
	if (waiters > 0)
		zul_cond_broadcast(&runsCond);
	zul_mutex_unlock(&runsLock);
}

void holdClear(KorvaneObject *korv, int taken) {
	if (void (*hold)(void *, int) = clearHold.load(std::memory_order_acquire))
		hold(korv, taken);
}

// ---------------------------------------------------------------------------
// Dropped completions

int dropReason(const KorvaneObject *korv) {
	if (KorvaneCKFlagsNoLock(const_cast<KorvaneObject *>(korv), KORVANE_OPEN_FLAG) == 0 || !KorvaneIsInitialized())
		return EKORVANE_CLOSED;
	return EKORVANE_NOTATTACHED;
}

bool isAsyncRequest(const DispatchEntry *e) { return e->type == DISPATCH_USER_REQUEST && e->callback != nullptr; }

void asCompletion(KorvaneObject *korv, DispatchEntry *e, int result) {
	destroyBridgePacket(&e->packet);
	e->type = DISPATCH_USER_REQUEST_CALLBACK;
	e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_INBOUND);
	KorvaneRetain(korv);
	e->object = korv;
	e->result = result;
}

void asParked(DispatchEntry *e, int result) {
	if (e->type == DISPATCH_USER_REQUEST_CALLBACK)
		KorvaneRelease(&e->object);
	else
		destroyBridgePacket(&e->packet);
	e->type = DISPATCH_USER_REQUEST;
	e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_INBOUND);
	e->result = result;
}

void callCompletions(KorvaneObject *korv, DispatchEntry *list) {
	while (DispatchEntry *e = list) {
		list = e->next;
		e->next = nullptr;
		{
			const CallbackScope inCallback;
			e->callback(reinterpret_cast<KorvaneHandle>(korv), e->context, static_cast<KorvaneReturnCode>(e->result));
		}
		returnDispatchEntry(e);
	}
}

void parkLocked(KorvaneObject *korv, DispatchEntry *list) {
	if (list == nullptr)
		return;
	DispatchHandle *in = queueOf(korv, true, true);
	if (in->parkedTail == nullptr)
		in->parkedTail = &in->parked;
	*in->parkedTail = list;
	while (list->next != nullptr)
		list = list->next;
	in->parkedTail = &list->next;
}

DispatchEntry *takeParkedLocked(KorvaneObject *korv) {
	DispatchHandle *in = queueOf(korv, true, false);
	if (in == nullptr || in->parked == nullptr)
		return nullptr;
	DispatchEntry *list = in->parked;
	in->parked = nullptr;
	in->parkedTail = &in->parked;
	return list;
}

void runParkedCompletions(KorvaneObject *korv) {
	ListedRun listed(korv, kCallbackRun);
	KorvaneLock(korv);
	DispatchEntry *list = takeParkedLocked(korv);
	KorvaneUnlock(korv);
	callCompletions(korv, list);
}

void drainParkedCompletions(KorvaneObject *korv) {
	ListedRun listed(korv, kCallbackRun);
	for (;;) {
		// The look for a clear is made in the same hold of the object lock
		// as the take: a clear keeps its entries under that lock before it
		// is unlisted, so one that is not listed any more has kept them.
		KorvaneLock(korv);
		DispatchEntry *list = takeParkedLocked(korv);
		const bool clearing = list == nullptr && mustWaitNow(korv, true);
		KorvaneUnlock(korv);
		if (list != nullptr)
			callCompletions(korv, list);
		else if (clearing)
			waitForRuns(korv, true);
		else
			return;
	}
}

void completeAsyncRequest(KorvaneChannel *ch, DispatchEntry *req, int result) {
	KorvaneObject *korv = &ch->header;
	// Listed before the request is claimed: a close that takes the claim
	// first makes this a short wait for it; one that comes after the claim
	// finds this callback listed until it has returned.
	ListedRun listed(korv, kCallbackRun);
	KorvaneLock(korv);
	DispatchHandle *in = queueOf(korv, true, false);
	const bool mine = in != nullptr && in->running == req;
	if (mine)
		in->running = nullptr;
	KorvaneUnlock(korv);
	if (mine) {
		const int queued = dispatchUserRequestCallback(ch, req->callback, req->context, result);
		// Not queued: the channel detached or closed meanwhile (13), a queue
		// limit (16), no entry (22), or the library stops (56).
		if (queued != EKORVANE_OK) {
			const int code = queued == EKORVANE_INVALID ? dropReason(korv) : queued;
			const CallbackScope inCallback;
			req->callback(reinterpret_cast<KorvaneHandle>(ch), req->context, static_cast<KorvaneReturnCode>(code));
		}
	}
}

namespace {

// What a close finds of the channel's requests that are not completed yet.
struct CloseWork {
	EntryList done; // completions with their results: parked, then queued
	EntryList left; // entries still on the request queue
	Korvane_AsyncCallback flight = nullptr;
	void *flightContext = nullptr;

	bool empty() const { return done.head == nullptr && left.head == nullptr && flight == nullptr; }

	// Takes them off the channel (object lock held).
	void collectLocked(KorvaneObject *korv) {
		if (DispatchHandle *in = queueOf(korv, true, false)) {
			// The request in flight is completed now; its dispatcher finds
			// the claim gone and drops its result.
			if (in->running != nullptr) {
				flight = in->running->callback;
				flightContext = in->running->context;
				in->running = nullptr;
			}
			done.append(takeParkedLocked(korv));
			// Requests queued after a detach cleared the queue and before
			// the close (the close of a detaching channel leaves its queues
			// alone).
			while (DispatchEntry *e = queuePop(in))
				left.append(e);
		}
		// Completions queued on the event queue (those of a detach among
		// them).
		if (DispatchHandle *out = queueOf(korv, false, false)) {
			DispatchEntry *e = out->head;
			while (e != nullptr) {
				DispatchEntry *next = e->next;
				if (e->type == DISPATCH_USER_REQUEST_CALLBACK) {
					queueUnlink(out, e);
					done.append(e);
				}
				e = next;
			}
		}
	}

	// Calls them on this thread, with no lock held.
	void run(KorvaneChannel *channel) {
		KorvaneObject *korv = &channel->header;
		callCompletions(korv, done.head);
		done.head = nullptr;
		if (flight != nullptr) {
			const CallbackScope inCallback;
			flight(reinterpret_cast<KorvaneHandle>(channel), flightContext, EKORVANE_CLOSED);
		}
		while (DispatchEntry *e = left.head) {
			left.head = e->next;
			e->next = nullptr;
			if (isAsyncRequest(e)) {
				asParked(e, EKORVANE_CLOSED);
				callCompletions(korv, e);
			} else {
				completeSyncEntry(e, EKORVANE_NOTATTACHED);
			}
		}
	}
};

// The completions of a close, on the closing thread with no lock held:
// takes the channel's completions that no thread is running and calls
// them, and waits for the runs listed on the channel (callbacks, clears,
// other closes) except those it gives way to, until one look finds none to
// call and nothing to wait for. The first close of a channel is listed as
// a close throughout; a later one (a second close, made while the first is
// in progress or after it) is listed only while it holds completions it
// took, so that nothing waits for it while it waits.
void completeForClose(KorvaneChannel *channel, const DispatchRun *run) {
	KorvaneObject *korv = &channel->header;
	const bool first = run != nullptr;
	// A channel opened again meanwhile has requests of its own; they are
	// not this close's to complete. The close then takes nothing more and
	// waits only for the runs listed before it found the channel open,
	// except those listed while the channel was open after the close began
	// (the new open's callbacks and clears, and its close), so that new
	// requests coming all the time cannot keep it waiting.
	RunLimit limit;
	limit.closing = true;
	limit.since = first ? run->seq : lastRunListed();
	for (bool ownLook = first;; ownLook = false) {
		DispatchRun holding{};
		if (!first)
			registerRun(&holding, korv, kCallbackRun);
		CloseWork work;
		KorvaneLock(korv);
		if (limit.limit == kAnyRun && !ownLook && (flagsOf(korv) & KORVANE_OPEN_FLAG) != 0)
			limit.limit = lastRunListed();
		if (limit.limit == kAnyRun)
			work.collectLocked(korv);
		// Looked for in the same hold of the object lock: a clear keeps
		// what it took under that lock before it is unlisted, so one that
		// is not listed any more has left its completions where the next
		// look finds them; a close that finds nothing is unlisted first.
		bool busy = false;
		if (work.empty()) {
			if (!first)
				unregisterRun(&holding);
			busy = mustWaitNow(korv, false, limit);
		}
		KorvaneUnlock(korv);
		if (!work.empty()) {
			work.run(channel);
			if (!first)
				unregisterRun(&holding);
			continue;
		}
		if (!busy)
			break;
		waitForRuns(korv, false, limit);
	}
}

} // namespace

} // namespace korvane::dispatch

using namespace korvane::dispatch;

extern "C" {

int dispatchBeginClose(KorvaneChannel *channel, DispatchRun *run) {
	registerRun(run, &channel->header, kCloseRun);
	if (KorvaneCKandCLRFlags(channel, KORVANE_OPEN_FLAG) == 0)
		return 1;
	unregisterRun(run);
	return 0;
}

void dispatchFinishClose(KorvaneChannel *channel, DispatchRun *run) {
	// The close stays listed (since dispatchBeginClose) while it calls
	// completions, for the closes of this channel on other threads and for
	// those of other channels that such a callback makes.
	completeForClose(channel, run);
	unregisterRun(run);
}

void dispatchAwaitClose(KorvaneChannel *channel) {
	if (KorvaneCast(channel) != nullptr)
		completeForClose(channel, nullptr);
}

void dispatchSetClearHold(void (*hold)(void *object, int taken)) { clearHold.store(hold, std::memory_order_release); }

void dispatchChannelErrorOutsideQueue(KorvaneChannel *channel, int code, const char *text) {
	// Listed before the open flag is read: a close clears the flag before
	// it waits for the channel's listed callbacks, so either this call sees
	// the channel closed or the close waits for it.
	ListedRun listed(&channel->header, kCallbackRun);
	if (KorvaneCKFlags(channel, KORVANE_OPEN_FLAG) != 0 && channel->Error != nullptr) {
		const korvane::CallbackScope inCallback;
		channel->Error(&channel->header, channel->ErrorCtx, static_cast<Korvane_ErrorEventCode>(code), text);
	}
}

uint32_t dispatchCloseWaiters(void) {
	zul_mutex_lock(&runsLock);
	const int waiting = closersWaiting;
	zul_mutex_unlock(&runsLock);
	return static_cast<uint32_t>(waiting);
}

} // extern "C"
