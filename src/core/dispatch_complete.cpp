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
// The callbacks that run (or are about to run) on dispatchers are listed
// here for those waits: a dispatcher lists a completion entry's callback
// in the same hold of the object lock in which it takes the entry off the
// queue, so a close that emptied the queue after that finds it listed.
#include "core/dispatch.h"

#include <stdint.h>

#include "core/channel.h"
#include "core/korvane.h"
#include "core/object.h"
#include "zul/zul_lock.h"
#include "core/dispatch_internal.h"

namespace korvane::dispatch {

// ---------------------------------------------------------------------------
// Callbacks that run now

// A thread, as seen by the waits of closes: the channel whose callbacks
// it waits for in a close, or null.
struct CallbackThread {
	const KorvaneObject *waitingFor = nullptr;
};

namespace {

thread_local CallbackThread tlsCallbackThread;

// A leaf lock: nothing is taken while it is held. It may be taken with an
// object lock held. Constant-initialised, never destroyed: callbacks may
// run around the library's start and shut-down.
zul_mutex runsLock = PTHREAD_MUTEX_INITIALIZER;
zul_cond runsCond = PTHREAD_COND_INITIALIZER;
CallbackRun *runs = nullptr; // guarded by runsLock
int closersWaiting = 0;      // guarded by runsLock

// How deep the search for a wait cycle goes; a chain of closes longer
// than this is taken to end somewhere.
constexpr int kMaxWaitDepth = 32;

// Whether `thread` waits, directly or through the closes of other
// threads, for `me` (runsLock held).
bool waitsFor(const CallbackThread *thread, const CallbackThread *me, int depth) {
	if (thread == me)
		return true;
	if (thread->waitingFor == nullptr || depth >= kMaxWaitDepth)
		return false;
	for (const CallbackRun *r = runs; r != nullptr; r = r->next) {
		if (r->object == thread->waitingFor && r->thread != thread && waitsFor(r->thread, me, depth + 1))
			return true;
	}
	return false;
}

// Whether a close of the object on this thread still has to wait: a
// callback of the object runs on another thread that does not wait for
// this one (runsLock held).
bool mustWait(const KorvaneObject *object, const CallbackThread *me) {
	for (const CallbackRun *r = runs; r != nullptr; r = r->next) {
		if (r->object == object && !waitsFor(r->thread, me, 0))
			return true;
	}
	return false;
}

// Waits until no callback of the object runs on another thread, except
// those whose wait would never end.
void waitForRuns(const KorvaneObject *object) {
	CallbackThread *me = &tlsCallbackThread;
	zul_mutex_lock(&runsLock);
	while (mustWait(object, me)) {
		// The closes that already wait look again: this thread now waits
		// too, which may close a cycle they have to leave.
		me->waitingFor = object;
		closersWaiting++;
		zul_cond_broadcast(&runsCond);
		zul_cond_wait(&runsCond, &runsLock);
		closersWaiting--;
		me->waitingFor = nullptr;
	}
	zul_mutex_unlock(&runsLock);
}

} // namespace

void registerRun(CallbackRun *run, const KorvaneObject *object) {
	run->object = object;
	run->thread = &tlsCallbackThread;
	zul_mutex_lock(&runsLock);
	run->next = runs;
	run->prevNext = &runs;
	if (runs != nullptr)
		runs->prevNext = &run->next;
	runs = run;
	zul_mutex_unlock(&runsLock);
}

void unregisterRun(CallbackRun *run) {
	zul_mutex_lock(&runsLock);
	*run->prevNext = run->next;
	if (run->next != nullptr)
		run->next->prevNext = run->prevNext;
	run->next = nullptr;
	run->prevNext = nullptr;
	if (closersWaiting > 0)
		zul_cond_broadcast(&runsCond);
	zul_mutex_unlock(&runsLock);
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
		e->callback(reinterpret_cast<KorvaneHandle>(korv), e->context, static_cast<KorvaneReturnCode>(e->result));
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
	CallbackRun run;
	registerRun(&run, korv);
	KorvaneLock(korv);
	DispatchEntry *list = takeParkedLocked(korv);
	KorvaneUnlock(korv);
	callCompletions(korv, list);
	unregisterRun(&run);
}

void completeAsyncRequest(KorvaneChannel *ch, DispatchEntry *req, int result) {
	KorvaneObject *korv = &ch->header;
	// Listed before the request is claimed: a close that takes the claim
	// first makes this a short wait for it; one that comes after the claim
	// finds this callback listed until it has returned.
	CallbackRun run;
	registerRun(&run, korv);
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
			req->callback(reinterpret_cast<KorvaneHandle>(ch), req->context, static_cast<KorvaneReturnCode>(code));
		}
	}
	unregisterRun(&run);
}

} // namespace korvane::dispatch

using namespace korvane::dispatch;

extern "C" {

void dispatchFinishClose(KorvaneChannel *channel) {
	KorvaneObject *korv = KorvaneCast(channel);
	if (korv == nullptr)
		return;
	// The completions this thread calls are listed too, for closes of other
	// channels that such a callback makes.
	CallbackRun run;
	registerRun(&run, korv);

	EntryList done;
	EntryList left;
	Korvane_AsyncCallback flight = nullptr;
	void *flightContext = nullptr;
	KorvaneLock(korv);
	if (DispatchHandle *in = queueOf(korv, true, false)) {
		// The request in flight is completed now; its dispatcher finds the
		// claim gone and drops its result.
		if (in->running != nullptr) {
			flight = in->running->callback;
			flightContext = in->running->context;
			in->running = nullptr;
		}
		done.append(takeParkedLocked(korv));
		// Requests queued after a detach cleared the queue and before the
		// close (the close of a detaching channel leaves its queues alone).
		while (DispatchEntry *e = queuePop(in))
			left.append(e);
	}
	// Completions queued on the event queue (those of a detach among them).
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
	KorvaneUnlock(korv);

	callCompletions(korv, done.head);
	if (flight != nullptr)
		flight(reinterpret_cast<KorvaneHandle>(channel), flightContext, EKORVANE_CLOSED);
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
	unregisterRun(&run);
	waitForRuns(korv);
}

void dispatchChannelErrorOutsideQueue(KorvaneChannel *channel, int code, const char *text) {
	// Listed before the open flag is read: a close clears the flag before
	// it waits for the channel's listed callbacks, so either this call sees
	// the channel closed or the close waits for it.
	CallbackRun run;
	registerRun(&run, &channel->header);
	if (KorvaneCKFlags(channel, KORVANE_OPEN_FLAG) != 0 && channel->Error != nullptr)
		channel->Error(&channel->header, channel->ErrorCtx, static_cast<Korvane_ErrorEventCode>(code), text);
	unregisterRun(&run);
}

uint32_t dispatchCloseWaiters(void) {
	zul_mutex_lock(&runsLock);
	const int waiting = closersWaiting;
	zul_mutex_unlock(&runsLock);
	return static_cast<uint32_t>(waiting);
}

} // extern "C"
