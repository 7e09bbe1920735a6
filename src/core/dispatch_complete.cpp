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
// listed. A close looks again for completions once the clears it waited
// for are done, and ends only when it finds none with nothing listed.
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

// A thread, as seen by the waits of closes: the object whose runs it waits
// for (in a close, or for the clears of a drain), or null.
struct DispatchRunThread {
	const KorvaneObject *waitingFor = nullptr;
	bool clearsOnly = false; // waits only for the clears of that object
	uint64_t seen = 0;       // the last search for a wait cycle that looked at it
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
int waiters = 0;             // threads waiting on runsCond; guarded by runsLock
int closersWaiting = 0;      // of them, closes; guarded by runsLock

// Searches for a wait cycle made so far; each search marks the threads it
// looked at with its number (guarded by runsLock).
uint64_t searches = 0;

// Whether a run counts for a wait on its object: a wait for clears only
// counts clears.
bool counts(const DispatchRun *r, bool clearsOnly) { return !clearsOnly || r->kind == kClearRun; }

// Whether `thread` waits, directly or through the waits of other threads,
// for `me`. Each thread is looked at once per search: the waits of several
// closes may form cycles that do not pass through `me`, and a walk that
// went round them again would take time growing exponentially with the
// length of the chain (runsLock held).
bool reaches(DispatchRunThread *thread, const DispatchRunThread *me, uint64_t search) {
	if (thread == me)
		return true;
	if (thread->waitingFor == nullptr || thread->seen == search)
		return false;
	thread->seen = search;
	for (const DispatchRun *r = runs; r != nullptr; r = r->next) {
		if (r->object == thread->waitingFor && r->thread != thread && counts(r, thread->clearsOnly) &&
		    reaches(r->thread, me, search))
			return true;
	}
	return false;
}

bool waitsFor(DispatchRunThread *thread, const DispatchRunThread *me) { return reaches(thread, me, ++searches); }

// Whether a wait on the object on this thread still has to go on: a run
// of the object (a clear, with clearsOnly) is listed on another thread
// that does not wait for this one (runsLock held).
bool mustWait(const KorvaneObject *object, const DispatchRunThread *me, bool clearsOnly) {
	for (const DispatchRun *r = runs; r != nullptr; r = r->next) {
		if (r->object == object && counts(r, clearsOnly) && !waitsFor(r->thread, me))
			return true;
	}
	return false;
}

bool mustWaitNow(const KorvaneObject *object, bool clearsOnly) {
	zul_mutex_lock(&runsLock);
	const bool wait = mustWait(object, &tlsRunThread, clearsOnly);
	zul_mutex_unlock(&runsLock);
	return wait;
}

// Waits until no run of the object (no clear, with clearsOnly) is listed
// on another thread, except those whose wait would never end.
void waitForRuns(const KorvaneObject *object, bool clearsOnly) {
	DispatchRunThread *me = &tlsRunThread;
	zul_mutex_lock(&runsLock);
	if (mustWait(object, me, clearsOnly)) {
		// The threads that already wait look again: this thread now waits
		// too, which may close a cycle they have to leave. (Its own record
		// of what it waits for plays no part in its own look.)
		me->waitingFor = object;
		me->clearsOnly = clearsOnly;
		waiters++;
		if (!clearsOnly)
			closersWaiting++;
		zul_cond_broadcast(&runsCond);
		do
			zul_cond_wait(&runsCond, &runsLock);
		while (mustWait(object, me, clearsOnly));
		waiters--;
		if (!clearsOnly)
			closersWaiting--;
		me->waitingFor = nullptr;
		me->clearsOnly = false;
	}
	zul_mutex_unlock(&runsLock);
}

// A test's hold in queue clears (dispatchSetClearHold).
std::atomic<void (*)(void *, int)> clearHold{nullptr};

} // namespace

void registerRun(DispatchRun *run, const KorvaneObject *object, int kind) {
	run->object = object;
	run->thread = &tlsRunThread;
	run->kind = kind;
	zul_mutex_lock(&runsLock);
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
	KorvaneObject *korv = &channel->header;
	// The close stays listed (since dispatchBeginClose) while it calls
	// completions, for the closes of this channel on other threads and for
	// those of other channels that such a callback makes.
	for (bool first = true;; first = false) {
		// A channel opened again while this close waited has requests of
		// its own; they are not this close's to complete.
		CloseWork work;
		KorvaneLock(korv);
		const bool reopened = !first && (flagsOf(korv) & KORVANE_OPEN_FLAG) != 0;
		if (!reopened)
			work.collectLocked(korv);
		// Looked for in the same hold of the object lock: a clear keeps
		// what it took under that lock before it is unlisted, so one that
		// is not listed any more has left its completions where the next
		// look finds them.
		const bool busy = work.empty() && mustWaitNow(korv, false);
		KorvaneUnlock(korv);
		if (!work.empty()) {
			work.run(channel);
			continue;
		}
		if (!busy)
			break;
		waitForRuns(korv, false);
		if (reopened)
			break;
	}
	unregisterRun(run);
}

void dispatchAwaitClose(KorvaneChannel *channel) {
	KorvaneObject *korv = KorvaneCast(channel);
	if (korv != nullptr)
		waitForRuns(korv, false);
}

void dispatchSetClearHold(void (*hold)(void *object, int taken)) { clearHold.store(hold, std::memory_order_release); }

void dispatchChannelErrorOutsideQueue(KorvaneChannel *channel, int code, const char *text) {
	// Listed before the open flag is read: a close clears the flag before
	// it waits for the channel's listed callbacks, so either this call sees
	// the channel closed or the close waits for it.
	ListedRun listed(&channel->header, kCallbackRun);
	if (KorvaneCKFlags(channel, KORVANE_OPEN_FLAG) != 0 && channel->Error != nullptr)
		channel->Error(&channel->header, channel->ErrorCtx, static_cast<Korvane_ErrorEventCode>(code), text);
}

uint32_t dispatchCloseWaiters(void) {
	zul_mutex_lock(&runsLock);
	const int waiting = closersWaiting;
	zul_mutex_unlock(&runsLock);
	return static_cast<uint32_t>(waiting);
}

} // extern "C"
