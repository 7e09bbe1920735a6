// Synchronous requests and network packets: a request run on its caller's
// (or a connection reader's) thread, the wait for a synchronous result, and
// the routing of a network packet to the channel it addresses.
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
#include "core/korvane.h"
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

thread_local bool tlsReaderRun = false;
thread_local bool tlsWakeDue = false;
std::atomic<uint64_t> readerRuns{0};

constinit std::atomic<uint64_t> syncTimeoutUsec{DISPATCH_SYNC_TIMEOUT_USEC};

// The synchronous callers that wait for their results, so that a shut-down
// can wake them. A caller is listed only once it is about to sleep, and
// while it is listed its entry stays valid (it is given back only once the
// caller has stopped waiting). syncWaitersLock is taken before an entry's
// mutex, never the other way round; constant-initialised, never destroyed.
struct SyncWaiter {
	DispatchEntry *entry;
	SyncWaiter *next;
	SyncWaiter **prevNext;
};
zul_mutex syncWaitersLock = PTHREAD_MUTEX_INITIALIZER;
SyncWaiter *syncWaiters = nullptr; // guarded by syncWaitersLock

void listSyncWaiter(SyncWaiter *w) {
	zul_mutex_lock(&syncWaitersLock);
	w->next = syncWaiters;
	w->prevNext = &syncWaiters;
	if (syncWaiters != nullptr)
		syncWaiters->prevNext = &w->next;
	syncWaiters = w;
	zul_mutex_unlock(&syncWaitersLock);
}

void unlistSyncWaiter(SyncWaiter *w) {
	zul_mutex_lock(&syncWaitersLock);
	*w->prevNext = w->next;
	if (w->next != nullptr)
		w->next->prevNext = w->prevNext;
	zul_mutex_unlock(&syncWaitersLock);
}

// Waits for a synchronous request's result; answers it, or 3 when it has
// not come within the limit, or 56 when a shut-down begins meanwhile. The
// entry is given back here, or by its completer when the wait ends first.
int awaitSyncResult(DispatchEntry *e, uint64_t started) {
	const uint64_t limit = syncTimeoutUsec.load(std::memory_order_relaxed);
	SyncWaiter waiter{e, nullptr, nullptr};
	bool listed = false;
	int endedWith = EKORVANE_OK; // why the wait ended before the result came
	zul_mutex_lock(&e->mutex);
	while ((e->flags & DISPATCHENTRY_PENDING) != 0) {
		if (!listed) {
			zul_mutex_unlock(&e->mutex);
			listSyncWaiter(&waiter);
			listed = true;
			zul_mutex_lock(&e->mutex);
			continue;
		}
		// Looked at under the entry's mutex, under which the shut-down
		// wakes the listed callers once it has begun.
		if (KorvaneShutDownBegun()) {
			endedWith = EKORVANE_CLOSED;
			break;
		}
		const uint64_t elapsed = zul_gettime_usec() - started;
		uint64_t stepNs = kWaitStepNs;
		if (elapsed < limit && (limit - elapsed) * 1000u < stepNs)
			stepNs = (limit - elapsed) * 1000u;
		(void)zul_cond_timedwait(&e->cond, &e->mutex, stepNs);
		if ((e->flags & DISPATCHENTRY_PENDING) != 0 && zul_gettime_usec() - started > limit) {
			endedWith = EKORVANE_TIMEOUT;
			break;
		}
	}
	if (listed) {
		// Unlisted while the caller still waits, so the entry is still valid.
		zul_mutex_unlock(&e->mutex);
		unlistSyncWaiter(&waiter);
		zul_mutex_lock(&e->mutex);
	}
	if (endedWith != EKORVANE_OK && (e->flags & DISPATCHENTRY_PENDING) != 0) {
		// The dispatcher or a queue clear gives the entry back.
		e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_SYNC);
		zul_mutex_unlock(&e->mutex);
		return endedWith;
	}
	e->flags &= static_cast<uint8_t>(~DISPATCHENTRY_SYNC);
	const int res = e->result;
	const bool shared = __atomic_load_n(&e->handoff, __ATOMIC_RELAXED) != 0;
	zul_mutex_unlock(&e->mutex);
	if (shared)
		dropSyncHandoff(e);
	else
		returnDispatchEntry(e);
	return res;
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

// Whether the connection's reader may run a client's request to a served
// channel itself instead of handing it to a dispatcher. A reader that
// blocks stops its connection from being read (its client's replies
// included), and two readers that each wait for the other's client would
// never go on; so only a run that can neither wait on the network nor run
// application code qualifies: a request of a type its device's driver
// answers in process (DeviceDriver.inProcessRequests: today the dictionary
// driver's requests while no change callback is set), on a channel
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
	if (bridgePacketIsEvent(packet) || anyDriverAnswersInProcess(packet->packetType) == 0)
		return false;
	KorvaneDevice *device = getParent(ch);
	const bool inProcess = device != nullptr && KorvaneCKFlagsNoLock(device, KORVANE_NETWORK_FLAG) == 0 &&
	                       driverAnswersInProcess(device, packet->packetType) != 0;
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

} // namespace korvane::dispatch

using namespace korvane::dispatch;

extern "C" {

void dispatchSetSyncTimeout(uint64_t usec) {
	syncTimeoutUsec.store(usec != 0 ? usec : DISPATCH_SYNC_TIMEOUT_USEC, std::memory_order_relaxed);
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

void dispatchEndSyncWaits(void) {
	zul_mutex_lock(&syncWaitersLock);
	for (SyncWaiter *w = syncWaiters; w != nullptr; w = w->next) {
		zul_mutex_lock(&w->entry->mutex);
		zul_cond_broadcast(&w->entry->cond);
		zul_mutex_unlock(&w->entry->mutex);
	}
	zul_mutex_unlock(&syncWaitersLock);
}

static int userRequest(KorvaneChannel *channel, BridgePacket *packet, Korvane_AsyncCallback callback, void *context);

int dispatchUserRequest(KorvaneChannel *channel, BridgePacket *packet, Korvane_AsyncCallback callback, void *context) {
	if (channel == nullptr || packet == nullptr) {
		destroyBridgePacket(&packet);
		return EKORVANE_FAULT;
	}
	// The library stays started while the request is queued (and, for a
	// synchronous one, while its caller waits); once a shut-down has begun
	// the request is refused (an asynchronous one's callback gets the code).
	if (!KorvaneEnterLibrary()) {
		destroyBridgePacket(&packet);
		return EKORVANE_CLOSED;
	}
	const int res = userRequest(channel, packet, callback, context);
	KorvaneLeaveLibrary();
	return res;
}

static int userRequest(KorvaneChannel *channel, BridgePacket *packet, Korvane_AsyncCallback callback, void *context) {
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
	if (callback == nullptr && runRequestInline(&channel->header, e)) {
		// Completed on this thread: the wait below ends at once.
	} else {
		res = insertDispatchEntry(&channel->header, e);
		if (res != EKORVANE_OK || callback != nullptr)
			return res;
	}
	return awaitSyncResult(e, started);
}

} // extern "C"
