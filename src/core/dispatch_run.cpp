// The running of each kind of dispatch entry, on a dispatcher or on the
// thread that claimed the queue.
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
// left queued, they would run ahead of the next attach of the channel. So
// are the requests made meanwhile, whose completions are called here with
// 52 (with those that a detach of the device clearing the queues at this
// moment keeps). No new attach can start before the device's channel slot
// is emptied below; the slot is emptied only while it still holds this
// channel.
void releaseClaimedAttachment(KorvaneChannel *ch) {
	KorvaneCLRFlags(ch, KORVANE_ATTACHING_FLAG);
	clearKorvaneDispatch(ch);
	drainParkedCompletions(&ch->header);
	KorvaneDevice *device = getParent(ch);
	if (device != nullptr) {
		closeDevice(device, 0);
		clearChannelSlot(device, ch->uniqueIndex, ch);
		KorvaneRelease(&device);
	}
}

// Undoes an attach that could not be completed, unless a close took the
// attachment first (the close then clears the attaching flag). A served
// channel is never matched again: it is closed, its openers answered.
void undoAttach(KorvaneChannel *ch, int res) {
	if (claimAttachment(ch, false)) {
		releaseClaimedAttachment(ch);
		serverChannelAttachFailed(ch, res);
	}
}

void runChannelAttach(KorvaneChannel *ch) {
	const bool network = KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) != 0;
	int res;

	if (!network) {
		sendToDevice(ch, BP_OPENRESET, &res);
		if (res != EKORVANE_OK) {
			logerr_src(kLogSrc, "Failed to send BP_OPENRESET to device for %P:: 0x%08x", ch, res);
			undoAttach(ch, res);
			return;
		}
		if (ch->initAfterOpen != nullptr && (res = ch->initAfterOpen(ch)) != EKORVANE_OK) {
			logerr_src(kLogSrc, "Channel Initialization failed for %P: 0x%08x", ch, res);
			undoAttach(ch, res);
			return;
		}
		if (ch->setDefaults != nullptr && (res = ch->setDefaults(ch)) != EKORVANE_OK) {
			logerr_src(kLogSrc, "failed to set defaults for %P: 0x%x", ch, res);
			undoAttach(ch, res);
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
		undoAttach(ch, EKORVANE_CLOSED);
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
	serverChannelAttachFailed(ch, res);
}

void runChannelDetach(KorvaneChannel *ch) {
	KorvaneCLRFlags(ch, KORVANE_ATTACHED_FLAG);
	// Completions that a clear kept after the detach queued its own ahead
	// of this entry are called now, before the handler.
	runParkedCompletions(&ch->header);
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
		completeAsyncRequest(ch, e, res);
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
	(void)channelAnswerBridgePacket(ch, bp, e->conn, e->forward, static_cast<uint16_t>(e->requestId & 0xffffu));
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
		// Delivered while the manager is open in the opening the event was
		// queued for; a close waits for the handler that began here.
		KorvaneLock(manager);
		const bool open =
		    (flagsOf(manager) & KORVANE_OPEN_FLAG) != 0 && static_cast<uint32_t>(manager->openedAt) == e->requestId;
		KorvaneManager_OnAttachCallback onAttach = manager->Attach;
		void *attachCtx = manager->AttachCtx;
		KorvaneManager_OnDetachCallback onDetach = manager->Detach;
		void *detachCtx = manager->DetachCtx;
		const bool attach = e->type == DISPATCH_MANAGER_ATTACH_CHANNEL;
		const bool call = open && (attach ? onAttach != nullptr : onDetach != nullptr);
		if (call)
			manager->handlerRunning = 1;
		KorvaneUnlock(manager);
		if (!call)
			break;
		if (attach)
			onAttach(manager, attachCtx, e->object);
		else
			onDetach(manager, detachCtx, e->object);
		KorvaneLock(manager);
		manager->handlerRunning = 0;
		KorvaneBroadcast(manager);
		KorvaneUnlock(manager);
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
	const CallbackScope inCallback;
	bool givenBack = false;
	switch (korv->type) {
	case KORVTYPE_DEVICE: {
		auto *device = reinterpret_cast<KorvaneDevice *>(korv);
		if (e->type == DISPATCH_DEVICE_ATTACH) {
			announceDeviceAttached(device);
		} else if (e->type == DISPATCH_DEVICE_DETACH) {
			announceDeviceDetached(device);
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

} // namespace korvane::dispatch
