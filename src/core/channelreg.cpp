// The channel registry, opening, closing and deleting channels, and the
// matching step: for every attached device the central thread gathers the
// pairs of opened channel and device channel that match, in four passes,
// and attaches at most one channel per iteration.

#include "core/channelreg.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "network/network.h"
#include "core/korvane.h"
#include "core/lockorder.h"
#include "korvane22/bridgepacket_types.h"
#include "core/manager.h"
#include "korvane22/manager.h"
#include "network/conn.h"
#include "util/log_internal.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

constexpr const char *kMatchSrc = KORVANE_MATCH_LOGSRC;

zul_rwrlock channelsLock;
KorvaneChannel *channelsTail = nullptr;
// Changed under the write lock; read without it by the dispatcher's thread
// accounting and the central thread.
std::atomic<uint32_t> channelsCount{0};

bool linkedLocked(KorvaneChannel *ch) { return ch->listPrev != nullptr || korvaneChannels == ch; }

// A test's hold in closes, between the open flag's clear and the
// unregistering (channelRegSetCloseHold).
std::atomic<void (*)(KorvaneChannel *)> closeHold{nullptr};

// The network channels of the registry by the connection their device came
// over and their channel id, so that an event from a server finds its
// channel in constant time however many channels are open. An entry is
// made when a registered channel's network attach starts (before the
// server is asked to open it, so that its first events find it) and goes
// with the channel's next network attach, the undoing of the attach, or
// its removal from the registry; a channel has one entry at most. An entry
// is a candidate only: the look-up checks that the channel is attached
// over that connection with that id, as the scan it replaces did, so an
// entry left by a detach finds nothing. Guarded by the registry's lock
// (written under the write lock).
struct NetKey {
	const KorvaneNetConn *conn;
	uint64_t id;
	bool operator==(const NetKey &o) const { return conn == o.conn && id == o.id; }
};

struct NetKeyHash {
	size_t operator()(const NetKey &k) const {
		uint64_t h = k.id * 0x9e3779b97f4a7c15ull;
		h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.conn)) + 0x7f4a7c159e3779b9ull + (h << 6) + (h >> 2);
		return static_cast<size_t>(h);
	}
};

struct NetIndex {
	std::unordered_map<NetKey, KorvaneChannel *, NetKeyHash> byKey;
	std::unordered_map<const KorvaneChannel *, NetKey> keyOf;
};

// Made by KorvaneChannelRegInit, freed by KorvaneChannelRegFini.
NetIndex *netIndex = nullptr;

// Channels this thread's look-ups by connection and id looked at (for
// tests: a look-up visits one candidate at most).
thread_local uint64_t tLookupVisits = 0;

// Drops the channel's entry (write lock held).
void unindexLocked(const KorvaneChannel *ch) {
	if (netIndex == nullptr)
		return;
	auto it = netIndex->keyOf.find(ch);
	if (it == netIndex->keyOf.end())
		return;
	auto entry = netIndex->byKey.find(it->second);
	if (entry != netIndex->byKey.end() && entry->second == ch)
		netIndex->byKey.erase(entry);
	netIndex->keyOf.erase(it);
}

// The id the channel has once attached to the device at its unique index
// (getChannelId answers it only once the channel is attached).
uint64_t channelIdOn(const KorvaneDevice *device, const KorvaneChannel *ch) {
	const KorvaneDeviceInfo &info = device->deviceInfo;
	const auto chclass = static_cast<Korvane_ChannelClass>(ch->class_);
	if (info.UDD != nullptr && info.UDD->class_ == KORVCLASS_TARN)
		return mkChannelId(ch->uniqueIndex, chclass, info.serialNumber, 1, info.hubPort, info.isHubPort);
	return mkChannelId(ch->uniqueIndex, chclass, info.serialNumber, 0, 0, 0);
}

// Enters a registered channel under the connection of the network device
// it is being attached to and the id it gets there.
void indexNetworkChannel(KorvaneDevice *device, KorvaneChannel *ch) {
	const KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(device->conn);
	if (nc == nullptr || nc->netConn == nullptr)
		return;
	const NetKey key{nc->netConn, channelIdOn(device, ch)};
	KorvaneWriteLockChannels();
	if (netIndex != nullptr && linkedLocked(ch)) {
		unindexLocked(ch);
		auto [entry, added] = netIndex->byKey.try_emplace(key, ch);
		if (!added) {
			// Another channel's entry left by its detach: this attach holds
			// the device slot, so the key is this channel's now.
			netIndex->keyOf.erase(entry->second);
			entry->second = ch;
		}
		netIndex->keyOf[ch] = key;
	}
	KorvaneUnlockChannels();
}

void unindexNetworkChannel(const KorvaneChannel *ch) {
	KorvaneWriteLockChannels();
	unindexLocked(ch);
	KorvaneUnlockChannels();
}

bool hasFlag(void *object, uint32_t flag) { return KorvaneCKFlags(object, flag) != 0; }

bool sameText(const char *a, const char *b) { return a != nullptr && b != nullptr && zul_strcmp(a, b) == 0; }

// The device side of closing a channel that is attached: the reset packet,
// the remote close, the device use and the slot. The parent is the
// caller's reference.
void releaseAttachment(KorvaneChannel *ch, KorvaneDevice *parent) {
	BridgePacket *bp = nullptr;
	int res = createBridgePacket(&bp, BP_CLOSERESET, nullptr);
	if (res == EKORVANE_OK) {
		res = deviceBridgeInput(ch, bp, 1);
		destroyBridgePacket(&bp);
	}
	if (res != EKORVANE_OK)
		logerr("Failed to send BP_CLOSERESET to device: 0x%08x", res);
	if (isNetworkKorvane(ch))
		(void)closeNetworkChannel(ch);
	if (!hasFlag(ch, KORVANE_SERVERCHANNEL_FLAG))
		removeChannel(ch);
	closeDevice(parent, 0);
	clearChannelSlot(parent, ch->uniqueIndex, ch);
}

// Gives back the reference that the open of a manager-reported handle
// took, once. The channel may be finalized by it.
void releaseOpenReference(KorvaneChannel *ch) {
	if (KorvaneCKandCLRFlags(ch, KORVANE_OPENREF_FLAG) == 0)
		KorvaneRelease(&ch);
}

struct MatchEntry {
	KorvaneChannel *channel; // one reference
	int uniqueIndex;
};

struct MatchContext {
	int pass;
	std::vector<MatchEntry> *list;
};

// The serial-number and label criteria against the device, logging the
// first one that fails.
bool identityMatches(KorvaneChannel *ch, const KorvaneOpenInfo *oi, const KorvaneDeviceInfo &info) {
	if ((oi->criteria & KORVANE_CRITERIA_SERIALNUMBER) && oi->serialNumber != info.serialNumber) {
		loginfo_src(
		    kMatchSrc, "%P: REJECT serial number does not match (%d vs %d)", ch, oi->serialNumber, info.serialNumber);
		return false;
	}
	if ((oi->criteria & KORVANE_CRITERIA_LABEL) && !sameText(oi->label, info.label)) {
		loginfo_src(kMatchSrc, "%P: REJECT label does not match (%s vs %s)", ch, oi->label, info.label);
		return false;
	}
	return true;
}

// The name of the server a network device comes from, as its connection
// has it ("" when unknown). The device's server-name buffer is not used:
// only Korvane_getServerName fills it, and it rewrites it on other threads.
const char *serverNameOf(KorvaneDevice *device) {
	const KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(device->conn);
	const char *name = nc != nullptr && nc->netConn != nullptr ? nc->netConn->serverName : nullptr;
	return name != nullptr ? name : "";
}

// The registered channels that accept this device channel in this pass.
// The caller holds the registry's read lock, under which the criteria are
// changed too.
void matchAttachedChannel(KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex,
    int pass, std::vector<MatchEntry> *list) {
	logdebug_src(kMatchSrc, "matching %P against open channels (mode=0x%x)", device, pass);
	if (!hasFlag(device, KORVANE_ATTACHED_FLAG) || hasFlag(device, KORVANE_DETACHING_FLAG)) {
		loginfo_src(kMatchSrc, "%P not attached, or detaching", device);
		return;
	}
	if (korvaneChannels == nullptr)
		loginfo_src(kMatchSrc, "%P: no open channels", device);

	const KorvaneDeviceInfo &info = device->deviceInfo;
	const bool netDevice = isNetworkKorvane(device) != 0;
	const bool tarnRow = info.UDD != nullptr && info.UDD->type == KORVCONN_TARN;
	const uint32_t tarnID = info.UDD != nullptr ? info.UDD->tarnID : 0;

	for (KorvaneChannel *ch = korvaneChannels; ch != nullptr; ch = ch->listNext) {
		const KorvaneOpenInfo *oi = ch->openInfo;
		logdebug_src(kMatchSrc, "%P vs channel %P", ch, device);

		if (ch->class_ != ucd->class_) {
			loginfo_src(kMatchSrc, "%P: REJECT class does not match", ch);
			continue;
		}
		if (oi->channel != -1 && oi->channel != index) {
			loginfo_src(kMatchSrc, "%P: REJECT channel index %d != %d", ch, oi->channel, index);
			continue;
		}
		if (hasFlag(ch, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) {
			loginfo_src(kMatchSrc, "REJECT %P is attached or detaching", ch);
			continue;
		}
		if (!hasFlag(ch, KORVANE_OPEN_FLAG)) {
			loginfo_src(kMatchSrc, "REJECT %P is closed", ch);
			continue;
		}
		KorvaneChannel *occupant = getChannel(device, uniqueIndex);
		if (occupant != nullptr) {
			loginfo_src(kMatchSrc, "%P: REJECT device index in use: %d (%P)", ch, uniqueIndex, occupant);
			KorvaneRelease(&occupant);
			continue;
		}
		if (oi->isLocal && netDevice) {
			loginfo_src(kMatchSrc, "%P: REJECT device (%P) is from network", ch, device);
			continue;
		}
		if (oi->isRemote && !netDevice) {
			loginfo_src(kMatchSrc, "%P: REJECT device (%P) is not from network", ch, device);
			continue;
		}
		if ((oi->criteria & KORVANE_CRITERIA_NETWORK) && !netDevice)
			continue;
		if (oi->serverName != nullptr) {
			const char *name = serverNameOf(device);
			if (zul_strcmp(oi->serverName, name) != 0) {
				loginfo_src(kMatchSrc, "%P: REJECT server names do not match (%s vs %s)", ch, oi->serverName, name);
				continue;
			}
		}

		// Candidates with a serial-number or label criterion wait for their
		// pass: on the hub-port bus passes 0 and 1 (and a hub-port criterion
		// 0 and 2), elsewhere pass 1 only.
		const bool byIdentity = (oi->criteria & (KORVANE_CRITERIA_SERIALNUMBER | KORVANE_CRITERIA_LABEL)) != 0;
		if (tarnRow) {
			if (byIdentity && pass != 0 && pass != 1)
				continue;
			if (oi->hubPort != -1 && pass != 0 && pass != 2)
				continue;
		} else if (byIdentity && pass != 1) {
			continue;
		}
		if (!identityMatches(ch, oi, info))
			continue;
		if (tarnRow) {
			if (oi->hubPort != -1 && oi->hubPort != info.hubPort) {
				loginfo_src(kMatchSrc, "%P: REJECT hub port does not match (%d vs %d)", ch, oi->hubPort, info.hubPort);
				continue;
			}
			if (oi->hubPortMode != 0 && tarnID > 15) {
				loginfo_src(kMatchSrc, "%P: REJECT device is hub port", ch);
				continue;
			}
			if (oi->hubPortMode == 0 && tarnID <= 15) {
				loginfo_src(kMatchSrc, "%P: REJECT device is not hub port", ch);
				continue;
			}
		} else {
			if (oi->hubPort != -1 && oi->hubPort != 0) {
				loginfo_src(kMatchSrc, "%P: REJECT hub port specified, but USB device", ch);
				continue;
			}
			if (oi->isHubPortDevice) {
				loginfo_src(kMatchSrc, "%P: REJECT hub port device specified, but USB device", ch);
				continue;
			}
		}

		loginfo_src(kMatchSrc, "***** %P matched device %P", ch, device);
		KorvaneRetain(ch);
		list->push_back(MatchEntry{ch, uniqueIndex});
	}
}

int matchVisitor(KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *context) {
	auto *ctx = static_cast<MatchContext *>(context);
	matchAttachedChannel(device, ucd, index, uniqueIndex, ctx->pass, ctx->list);
	return 0;
}

// The last step of an attach: marks the channel attached, but only while it
// is still open and still attaching. Both happen under the channel's lock,
// against which a close (or a wait that gives up) clears the open flag and
// then looks for the attached flag: either the close sees the attach and
// undoes it, or the attach sees the close and undoes itself; a channel is
// never left attached while closed. A close also clears the attaching flag
// and drops the queued attach entries, so a channel closed and opened again
// meanwhile is refused too: committed, it would be attached without the
// entries that reset, enable and announce it.
bool commitAttach(KorvaneChannel *ch) {
	KorvaneLock(ch);
	const uint32_t want = KORVANE_OPEN_FLAG | KORVANE_ATTACHING_FLAG;
	const bool current = KorvaneCKFlagsNoLock(ch, want) == want;
	if (current) {
		__atomic_fetch_or(&ch->header.__flags, KORVANE_ATTACHED_FLAG, __ATOMIC_ACQ_REL);
		zul_cond_broadcast(&ch->header.cond);
	}
	KorvaneUnlock(ch);
	return current;
}

// Takes the attachment of a channel being closed. The attach entry gives
// the attachment back itself when one of its steps fails, and may do so
// while the close runs: whoever clears the attached flag gives back the
// device use and the slot, the other leaves the device alone. A channel
// whose detach is queued (attached and detaching) keeps its attached flag
// for the detach entry to clear; the close takes its attachment only when
// withDetaching says so.
bool takeAttachment(KorvaneChannel *ch, bool withDetaching) {
	KorvaneLock(ch);
	const uint32_t flags = KorvaneCKFlagsNoLock(ch, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG);
	bool taken = false;
	if (flags == KORVANE_ATTACHED_FLAG) {
		__atomic_fetch_and(&ch->header.__flags, ~static_cast<uint32_t>(KORVANE_ATTACHED_FLAG), __ATOMIC_ACQ_REL);
		zul_cond_broadcast(&ch->header.cond);
		taken = true;
	} else if (flags == (KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG)) {
		taken = withDetaching;
	}
	KorvaneUnlock(ch);
	return taken;
}

// Undoes the steps of an attach that did not complete: the flags, the
// queued entries and the slot; a local attach gives back its use of the
// device, a network attach the parent link.
void undoAttach(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *ch, bool network) {
	KorvaneCLRFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_ATTACHING_FLAG | (network ? KORVANE_NETWORK_FLAG : 0u));
	clearKorvaneDispatch(ch);
	clearChannelSlot(device, uniqueIndex, ch);
	if (network) {
		unindexNetworkChannel(ch);
		setParent(ch, nullptr);
	} else
		closeDevice(device, 0);
	wakeDispatchForUnservable(ch);
}

// The steps that local and network attach share, up to the commit: the
// channel's definition on the device, the device open (local), the queued
// attach entries, the parent and the slot. A device detach that runs
// without the device list (the poll, the network client) may have started
// meanwhile: it marks the device detaching before it empties the slots, so
// once the channel is in its slot a device still attached and not
// detaching will find it there and detach it. On failure everything is
// undone and the channel is matched again at the next tick.
KorvaneReturnCode beginAttach(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel, bool network) {
	if (!hasFlag(channel, KORVANE_OPEN_FLAG))
		return EKORVANE_INVALIDARG;
	KorvaneReturnCode res = getUniqueChannelDef(device->deviceInfo.UDD,
	    static_cast<Korvane_ChannelClass>(channel->class_), uniqueIndex, &channel->index, &channel->UCD);
	if (res != EKORVANE_OK)
		return res;
	channel->uniqueIndex = uniqueIndex;
	if (!network) {
		res = openDevice(device);
		if (res != EKORVANE_OK)
			return res;
	}
	if (hasFlag(channel, KORVANE_DETACHING_FLAG))
		zul_fatal("attach: channel is detaching");

	KorvaneSetFlags(channel, KORVANE_ATTACHING_FLAG);
	res = static_cast<KorvaneReturnCode>(startDispatch(channel));
	if (res == EKORVANE_OK) {
		setParent(channel, device);
		res = setChannel(device, uniqueIndex, channel);
	}
	if (network && res == EKORVANE_OK)
		indexNetworkChannel(device, channel);
	if (res == EKORVANE_OK &&
	    KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) != KORVANE_ATTACHED_FLAG)
		res = EKORVANE_NOTATTACHED;
	if (network && res == EKORVANE_OK)
		KorvaneSetFlags(channel, KORVANE_NETWORK_FLAG);
	if (res != EKORVANE_OK)
		undoAttach(device, uniqueIndex, channel, network);
	return res;
}

} // namespace

extern "C" {

KorvaneChannel *korvaneChannels = nullptr;

// ---------------------------------------------------------------------------
// Registry

void KorvaneChannelRegInit(void) {
	zul_rwrlock_init(&channelsLock);
	if (netIndex == nullptr)
		netIndex = new NetIndex;
	netIndex->byKey.clear();
	netIndex->keyOf.clear();
	korvaneChannels = nullptr;
	channelsTail = nullptr;
	channelsCount.store(0);
}

void KorvaneChannelRegFini(void) {
	// Channels still registered at shut-down are no longer open in the
	// library that comes next; the registry gives back its references.
	KorvaneWriteLockChannels();
	KorvaneChannel *ch = korvaneChannels;
	korvaneChannels = nullptr;
	channelsTail = nullptr;
	channelsCount.store(0);
	NetIndex *index = netIndex;
	netIndex = nullptr;
	KorvaneUnlockChannels();
	delete index;
	while (ch != nullptr) {
		KorvaneChannel *next = ch->listNext;
		ch->listNext = nullptr;
		ch->listPrev = nullptr;
		KorvaneCLRFlags(ch, KORVANE_OPEN_FLAG);
		KorvaneRelease(&ch);
		ch = next;
	}
	zul_rwrlock_destroy(&channelsLock);
	korvaneChannels = nullptr;
	channelsTail = nullptr;
	channelsCount.store(0);
}

void KorvaneWriteLockChannels(void) {
	KORVANE_LOCKORDER_ACQUIRE(&channelsLock, KORVANE_LOCKRANK_CHANNELS, 0, "channel registry",
	    KORVANE_LOCKORDER_EXCLUSIVE, __FILE__, __LINE__, __func__);
	zul_rwrlock_wrlock(&channelsLock);
}

void KorvaneReadLockChannels(void) {
	KORVANE_LOCKORDER_ACQUIRE(&channelsLock, KORVANE_LOCKRANK_CHANNELS, 0, "channel registry", KORVANE_LOCKORDER_SHARED,
	    __FILE__, __LINE__, __func__);
	zul_rwrlock_rdlock(&channelsLock);
}

void KorvaneUnlockChannels(void) {
	KORVANE_LOCKORDER_RELEASE(&channelsLock);
	zul_rwrlock_unlock(&channelsLock);
}

uint32_t KorvaneChannelCount(void) { return channelsCount.load(); }

int addChannel(KorvaneChannel *channel) {
	if (channel == nullptr)
		zul_fatal("addChannel: null channel");
	KorvaneRetain(channel);
	KorvaneWriteLockChannels();
	// A close clears the open flag before it unregisters the channel, under
	// this lock: a channel found closed here is not linked (its close has
	// unregistered it, or will find nothing to unregister), and one found
	// open is linked once, before any later close unregisters it.
	const bool linked = linkedLocked(channel);
	const bool open = hasFlag(channel, KORVANE_OPEN_FLAG);
	const bool link = open && !linked;
	if (link) {
		channel->listNext = nullptr;
		channel->listPrev = channelsTail;
		if (channelsTail != nullptr)
			channelsTail->listNext = channel;
		else
			korvaneChannels = channel;
		channelsTail = channel;
		channelsCount.fetch_add(1);
	}
	KorvaneUnlockChannels();
	if (!link)
		KorvaneRelease(&channel);
	return open ? 1 : 0;
}

void removeChannel(KorvaneChannel *channel) {
	if (channel == nullptr)
		zul_fatal("removeChannel: null channel");
	KorvaneWriteLockChannels();
	const bool linked = linkedLocked(channel);
	if (linked) {
		if (channel->listPrev != nullptr)
			channel->listPrev->listNext = channel->listNext;
		else
			korvaneChannels = channel->listNext;
		if (channel->listNext != nullptr)
			channel->listNext->listPrev = channel->listPrev;
		else
			channelsTail = channel->listPrev;
		channel->listNext = nullptr;
		channel->listPrev = nullptr;
		channelsCount.fetch_sub(1);
		unindexLocked(channel);
	}
	KorvaneUnlockChannels();
	if (linked)
		KorvaneRelease(&channel);
}

int isChannelRegistered(KorvaneChannel *channel) {
	KorvaneReadLockChannels();
	const bool linked = linkedLocked(channel);
	KorvaneUnlockChannels();
	return linked;
}

void channelRegEndAttachWaits(void) {
	// A waiting open looks at the shut-down under its channel's lock before
	// each wait; the broadcast under that lock wakes one that already
	// waits. The channel of a waiting open is registered until its open
	// flag is cleared, which ends the wait too.
	KorvaneReadLockChannels();
	for (KorvaneChannel *ch = korvaneChannels; ch != nullptr; ch = ch->listNext) {
		KorvaneLock(ch);
		KorvaneBroadcast(ch);
		KorvaneUnlock(ch);
	}
	KorvaneUnlockChannels();
}

void channelRegSetCloseHold(void (*hold)(KorvaneChannel *channel)) { closeHold.store(hold, std::memory_order_release); }

KorvaneChannel *getChannelById(uint64_t id) {
	KorvaneChannel *found = nullptr;
	KorvaneReadLockChannels();
	for (KorvaneChannel *ch = korvaneChannels; ch != nullptr; ch = ch->listNext) {
		if (hasFlag(ch, KORVANE_ATTACHED_FLAG) && getChannelId(ch) == id) {
			KorvaneRetain(ch);
			found = ch;
			break;
		}
	}
	KorvaneUnlockChannels();
	return found;
}

int channelAttachment(KorvaneChannel *channel, KorvaneAttachment *out) {
	ZUL_ASSERT(channel != nullptr && out != nullptr);
	*out = KorvaneAttachment{};
	// The flag word is read once, atomically: a lock around one read adds
	// nothing, as the answer may change right after either way.
	const bool attached = KorvaneCKFlagsNoLock(channel, KORVANE_ATTACHED_FLAG) != 0;
	KorvaneObject *korv = &channel->header;
	// The parent link is read under the run lock (a caller may hold it
	// already); the parent's reference held by the link keeps it alive
	// while the lock is held. Its serial number, hub port, kind and
	// connection object are fixed for its life.
	const bool held = zul_tlock_haswriter(korv->runlock, zul_self()) != 0;
	if (!held)
		KorvaneRunLock(korv);
	KorvaneDevice *parent = korv->parent;
	if (parent != nullptr) {
		out->device = parent;
		if (attached)
			out->channelId = channelIdOn(parent, channel);
		const KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(parent->conn);
		if (nc != nullptr) {
			out->netConn = nc->netConn;
			out->remoteId = nc->remoteId;
		}
	}
	if (!held)
		KorvaneRunUnlock(korv);
	return parent != nullptr ? 1 : 0;
}

KorvaneChannel *getNetworkChannelById(uint64_t id, const KorvaneNetConn *conn) {
	// The candidate is taken under the registry's lock and its attachment
	// looked at after it, under the channel's run lock: one read of the
	// flags, one hold of the run lock and one reference per look-up.
	KorvaneChannel *ch = nullptr;
	KorvaneReadLockChannels();
	if (netIndex != nullptr) {
		auto entry = netIndex->byKey.find(NetKey{conn, id});
		if (entry != netIndex->byKey.end()) {
			tLookupVisits++;
			ch = entry->second;
			const uint32_t want = KORVANE_ATTACHED_FLAG | KORVANE_NETWORK_FLAG;
			if (KorvaneCKFlagsNoLock(ch, want) == want)
				KorvaneRetain(ch);
			else
				ch = nullptr;
		}
	}
	KorvaneUnlockChannels();
	if (ch == nullptr)
		return nullptr;
	KorvaneAttachment at;
	if (channelAttachment(ch, &at) == 0 || at.channelId != id || at.netConn == nullptr || at.netConn != conn)
		KorvaneRelease(&ch);
	return ch;
}

uint64_t channelRegLookupVisits(void) { return tLookupVisits; }

// ---------------------------------------------------------------------------
// Opening and closing

namespace {

// What an open computes of the channel's open-match record. It is stored
// under the registry's write lock, under which matching reads it: opens
// of one channel on two threads (the second once a close came between)
// may compute it at the same time.
struct OpenSettings {
	uint8_t openMode;
	uint32_t timeout;
	uint32_t criteria;
	uint32_t hubPortMode;
};

KorvaneReturnCode registerWith(KorvaneChannel *channel, const OpenSettings *settings) {
	KorvaneOpenInfo *mine = channel->openInfo;
	KorvaneWriteLockChannels();
	if (settings != nullptr) {
		mine->openMode = settings->openMode;
		mine->timeout = settings->timeout;
		mine->criteria = settings->criteria;
		mine->hubPortMode = settings->hubPortMode;
	}
	for (KorvaneChannel *r = korvaneChannels; r != nullptr; r = r->listNext) {
		if (r == channel)
			continue;
		const KorvaneOpenInfo *other = r->openInfo;
		if (other->hubPort != mine->hubPort || other->hubPortMode == mine->hubPortMode)
			continue;
		const bool sameSerial = (other->criteria & KORVANE_CRITERIA_SERIALNUMBER) &&
		                        (mine->criteria & KORVANE_CRITERIA_SERIALNUMBER) &&
		                        other->serialNumber == mine->serialNumber;
		const bool sameLabel = (other->criteria & KORVANE_CRITERIA_LABEL) &&
		                       (mine->criteria & KORVANE_CRITERIA_LABEL) && sameText(other->label, mine->label);
		if (sameSerial || sameLabel) {
			KorvaneUnlockChannels();
			logwarn("Open was called on a port twice with different port modes. This is not allowed unless hub "
			        "serial numbers or labels are different.");
			return EKORVANE_BUSY;
		}
	}
	KorvaneUnlockChannels();
	// Closed on another thread meanwhile: that close came after this open.
	if (!addChannel(channel))
		return EKORVANE_CLOSED;
	return StartCentralThread();
}

} // namespace

KorvaneReturnCode registerChannel(KorvaneChannel *channel) { return registerWith(channel, nullptr); }

KorvaneReturnCode waitForAttach(KorvaneChannel *channel, uint32_t milliseconds) {
	const uint64_t start = zul_gettime_usec();
	KorvaneReturnCode res = EKORVANE_OK;
	KorvaneLock(channel);
	for (;;) {
		const uint32_t flags = KorvaneCKFlagsNoLock(channel, ~0u);
		if ((flags & KORVANE_ATTACHED_FLAG) && !(flags & KORVANE_ATTACHING_FLAG))
			break;
		if (!(flags & KORVANE_OPEN_FLAG) || KorvaneShutDownBegun()) {
			res = EKORVANE_CLOSED;
			break;
		}
		if (milliseconds == 0) {
			KorvaneWait(channel);
			continue;
		}
		const uint64_t elapsedMs = (zul_gettime_usec() - start) / 1000u;
		if (elapsedMs >= milliseconds) {
			res = EKORVANE_TIMEOUT;
			break;
		}
		(void)KorvaneTimedWait(channel, static_cast<uint32_t>(milliseconds - elapsedMs));
	}
	KorvaneUnlock(channel);
	return res;
}

static KorvaneReturnCode openChannel(KorvaneChannel *channel, int openMode, uint32_t milliseconds);

KorvaneReturnCode Korvane_open_internal(KorvaneChannel *channel, int openMode, uint32_t milliseconds) {
	// The library stays started while the open (or its undoing) runs; a
	// shut-down that begins meanwhile ends the wait for the attach.
	if (!KorvaneEnterLibrary())
		return EKORVANE_CLOSED;
	const KorvaneReturnCode res = openChannel(channel, openMode, milliseconds);
	KorvaneLeaveLibrary();
	return res;
}

// The open itself, while the library is held started.
static KorvaneReturnCode openChannel(KorvaneChannel *channel, int openMode, uint32_t milliseconds) {
	KorvaneOpenInfo *oi = channel->openInfo;
	if (oi->isLocal && oi->isRemote)
		return EKORVANE_INVALIDARG;

	if (KorvaneCKandSetFlags(channel, KORVANE_OPEN_FLAG) != 0) {
		logwarn("Open was called on an already opened Korvane handle.");
		return EKORVANE_OK;
	}
	// A close (or an open's undoing) that cleared the flag just before may
	// still be on its way: it unregisters the channel, gives back its
	// attachment and clears its queues. This open goes on once it has
	// ended, so that it registers the channel only after that close has
	// unregistered it, and none of its steps meets the close's.
	dispatchAwaitClose(channel);

	// A handle from a manager attach event carries the attached flag without
	// being attached; the open keeps it alive with a reference of its own
	// while it is open, which the close (or a failed open) gives back: the
	// application owns only the reference it took when the event reported
	// the handle. (A channel closed while its detach is still queued
	// carries the attached flag too, with the detaching flag; its detach
	// entry clears both, so it takes no reference.)
	if (!hasFlag(channel, KORVANE_DETACHING_FLAG) && KorvaneCKandCLRFlags(channel, KORVANE_ATTACHED_FLAG) == 0) {
		KorvaneRetain(channel);
		KorvaneSetFlags(channel, KORVANE_OPENREF_FLAG);
	}

	OpenSettings settings{static_cast<uint8_t>(openMode), milliseconds, 0, KORVANE_HUBPORTMODE_NONE};
	if (oi->serialNumber != -1)
		settings.criteria |= KORVANE_CRITERIA_SERIALNUMBER;
	if (oi->label != nullptr)
		settings.criteria |= KORVANE_CRITERIA_LABEL;
	if (oi->serverName != nullptr || oi->isRemote)
		settings.criteria |= KORVANE_CRITERIA_NETWORK;

	KorvaneReturnCode res = EKORVANE_OK;
	if (oi->isHubPortDevice) {
		switch (channel->class_) {
		case KORVCHCLASS_DIGITALINPUT:
			settings.hubPortMode = KORVANE_HUBPORTMODE_DIGITALINPUT;
			break;
		case KORVCHCLASS_DIGITALOUTPUT:
			settings.hubPortMode = KORVANE_HUBPORTMODE_DIGITALOUTPUT;
			break;
		case KORVCHCLASS_VOLTAGEINPUT:
			settings.hubPortMode = KORVANE_HUBPORTMODE_VOLTAGEINPUT;
			break;
		case KORVCHCLASS_VOLTAGERATIOINPUT:
			settings.hubPortMode = KORVANE_HUBPORTMODE_VOLTAGERATIOINPUT;
			break;
		default:
			res = EKORVANE_INVALIDARG;
			break;
		}
	}

	bool closedMeanwhile = false;
	if (res == EKORVANE_OK) {
		res = registerWith(channel, &settings);
		closedMeanwhile = res == EKORVANE_CLOSED && !hasFlag(channel, KORVANE_OPEN_FLAG);
		if (res == EKORVANE_OK) {
			if (openMode != KORVANE_OPENMODE_WAIT)
				return EKORVANE_OK;
			res = waitForAttach(channel, milliseconds);
			if (res == EKORVANE_OK)
				return EKORVANE_OK;
		}
	}

	// Undo the open. The open flag is cleared before the attached flag is
	// looked at (see commitAttach); a close on another thread waits for
	// this undo as for a close. When a close on another thread cleared the
	// flag first, that close unregisters the channel: the registration
	// found then may be a later open's.
	DispatchRun undo;
	const bool undoing = dispatchBeginClose(channel, &undo) != 0;
	if (undoing)
		removeChannel(channel);
	// An attach that completed just as the wait gave up is undone like a
	// close, so that the channel is not left attached while not open; an
	// attach still on its way sees the open flag gone and undoes itself.
	if (takeAttachment(channel, false)) {
		KorvaneDevice *parent = getParent(channel);
		if (parent != nullptr) {
			releaseAttachment(channel, parent);
			KorvaneRelease(&parent);
		}
		channelClose(channel);
	}
	// Asynchronous requests made from the attach handler meanwhile; when
	// a close on another thread cleared the open flag first, that close
	// completes them, and the open returns once it has.
	if (undoing)
		dispatchFinishClose(channel, &undo);
	else
		dispatchAwaitClose(channel);
	releaseOpenReference(channel);
	// An open that returns at once was made before the close that came
	// while it registered the channel; it did what it was asked.
	if (closedMeanwhile && openMode != KORVANE_OPENMODE_WAIT)
		return EKORVANE_OK;
	return res;
}

KorvaneReturnCode Korvane_open(KorvaneHandle handle) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneDeviceCast(handle) != nullptr)
		return EKORVANE_UNSUPPORTED;
	KorvaneChannel *channel = KorvaneChannelCast(handle);
	if (channel == nullptr)
		return EKORVANE_FAULT;
	return Korvane_open_internal(channel, KORVANE_OPENMODE_NOWAIT, 0);
}

KorvaneReturnCode Korvane_openWaitForAttachment(KorvaneHandle handle, uint32_t milliseconds) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneDeviceCast(handle) != nullptr)
		return EKORVANE_UNSUPPORTED;
	KorvaneChannel *channel = KorvaneChannelCast(handle);
	if (channel == nullptr)
		return EKORVANE_FAULT;
	return Korvane_open_internal(channel, KORVANE_OPENMODE_WAIT, milliseconds);
}

static KorvaneReturnCode closeOpenedChannel(KorvaneChannel *channel);

KorvaneReturnCode Korvane_close(KorvaneHandle handle) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneDeviceCast(handle) != nullptr)
		return EKORVANE_UNSUPPORTED;
	KorvaneChannel *channel = KorvaneChannelCast(handle);
	if (channel == nullptr)
		return EKORVANE_FAULT;
	// Between shut-down and the next start the registries do not exist; a
	// shut-down that begins meanwhile waits for this close.
	if (!KorvaneEnterClose())
		return EKORVANE_CLOSED;
	const KorvaneReturnCode res = closeOpenedChannel(channel);
	KorvaneLeaveClose();
	return res;
}

// The close itself, while the library is held started.
static KorvaneReturnCode closeOpenedChannel(KorvaneChannel *channel) {
	// A close that finds the channel closed already returns once the close
	// in progress (if any) has called the channel's completions and waited
	// for them, so that none runs after either close returns.
	DispatchRun run;
	if (dispatchBeginClose(channel, &run) == 0) {
		logverbose("Close was called on an already closed Korvane handle.");
		logStackTrace(KORVANE_LOG_VERBOSE, "Korvane already closed");
		dispatchAwaitClose(channel);
		return EKORVANE_OK;
	}
	if (void (*hold)(KorvaneChannel *) = closeHold.load(std::memory_order_acquire))
		hold(channel);

	// Only an attached channel holds a use of its device and its slot; the
	// parent link of a channel that detached earlier names a device it no
	// longer uses.
	// A channel that is not attached is not open on a server either: a
	// network attach still on its way closes the remote side itself when
	// it finds the channel closed.
	KorvaneDevice *parent = getParent(channel);
	if (parent != nullptr && takeAttachment(channel, true)) {
		releaseAttachment(channel, parent);
	} else if (!hasFlag(channel, KORVANE_SERVERCHANNEL_FLAG)) {
		removeChannel(channel);
	}
	// The reference the open of a reported handle took is given back last
	// (it may be the channel's last); it is taken off the channel now, as a
	// served channel may be finalized by channelClose.
	const bool openRef = KorvaneCKandCLRFlags(channel, KORVANE_OPENREF_FLAG) == 0;
	wakeDispatchForUnservable(channel);
	// Held for the completions below: channelClose may give back a served
	// channel's last reference.
	KorvaneChannel *held = channel;
	KorvaneRetain(held);
	channelClose(channel);
	if (parent != nullptr)
		KorvaneRelease(&parent);
	// The callbacks of the channel's asynchronous requests have all returned
	// when the close returns.
	dispatchFinishClose(channel, &run);
	KorvaneRelease(&held);
	if (openRef)
		KorvaneRelease(&channel);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_delete(KorvaneHandle *handle) {
	if (handle == nullptr || *handle == nullptr)
		return EKORVANE_OK;
	if (KorvaneCast(*handle) == nullptr)
		return EKORVANE_INVALID;
	KorvaneHandle object = *handle;
	*handle = nullptr;
	if (KorvaneManagerCast(object) != nullptr) {
		// A manager is closed (and unlinked) as KorvaneManager_delete does.
		if (hasFlag(object, KORVANE_OPEN_FLAG))
			(void)KorvaneManager_close(KorvaneManagerCast(object));
		clearKorvaneDispatch(object);
	} else if (hasFlag(object, KORVANE_OPEN_FLAG)) {
		(void)Korvane_close(object);
	}
	KorvaneRelease(&object);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Matching

void _matchOpenChannels(KorvaneDevice *device) {
	for (int iteration = 0; iteration < KORVANE_MATCH_MAX_ITERATIONS; iteration++) {
		std::vector<MatchEntry> list;
		KorvaneReadLockChannels();
		for (int pass = 0; pass < 4; pass++) {
			MatchContext ctx{pass, &list};
			(void)walkDeviceChannels(device, matchVisitor, &ctx);
		}
		KorvaneUnlockChannels();

		bool attached = false;
		for (MatchEntry &e : list) {
			if (!attached && attachChannel(device, e.uniqueIndex, e.channel) == EKORVANE_OK)
				attached = true;
			KorvaneRelease(&e.channel);
		}
		if (!attached)
			break;
	}
}

// Whether a registered channel waits for a device: open, neither attached
// nor detaching. Matching accepts no other, so with none waiting a step has
// nothing to do and skips the walk over every device channel (which, with
// many channels open, cost a steady share of a core while idle). The flag
// word is read atomically, in one load, without each channel's lock.
int anyChannelWaiting(void) {
	constexpr uint32_t mask = KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG;
	bool waiting = false;
	KorvaneReadLockChannels();
	for (KorvaneChannel *ch = korvaneChannels; ch != nullptr && !waiting; ch = ch->listNext)
		waiting = KorvaneCKFlagsNoLock(ch, mask) == KORVANE_OPEN_FLAG;
	KorvaneUnlockChannels();
	return waiting ? 1 : 0;
}

void matchOpenChannels(void) {
	if (!anyChannelWaiting())
		return;
	// The devices are matched without the device list held: a channel of
	// a network device waits for its server's answer meanwhile, and that
	// server may be this process, whose request handler looks the device
	// up in the list.
	std::vector<KorvaneDevice *> devices;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		KorvaneRetain(device);
		devices.push_back(device);
	}
	KorvaneUnlockDevices();
	for (KorvaneDevice *d : devices) {
		if (KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG) != 0)
			_matchOpenChannels(d);
		KorvaneRelease(&d);
	}
}

KorvaneReturnCode attachChannel(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel) {
	if (isNetworkKorvane(device))
		return attachNetworkChannel(device, uniqueIndex, channel);
	return attachLocalChannel(device, uniqueIndex, channel);
}

KorvaneReturnCode attachLocalChannel(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel) {
	KorvaneReturnCode res = beginAttach(device, uniqueIndex, channel, false);
	if (res != EKORVANE_OK)
		return res;
	if (!commitAttach(channel)) {
		// Closed meanwhile: without its attach entries (the close dropped
		// them) the channel would stay attaching for ever.
		undoAttach(device, uniqueIndex, channel, false);
		return EKORVANE_INVALIDARG;
	}
	wakeDispatch();
	return EKORVANE_OK;
}

KorvaneReturnCode attachNetworkChannel(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel) {
	if (device == nullptr || channel == nullptr)
		return EKORVANE_FAULT;
	KorvaneReturnCode res = beginAttach(device, uniqueIndex, channel, true);
	if (res != EKORVANE_OK)
		return res;
	// A close during the server open leaves the remote side to this
	// attach, which closes it there once, below.
	res = static_cast<KorvaneReturnCode>(openNetworkChannel(channel, device, uniqueIndex));
	if (res == EKORVANE_OK) {
		if (commitAttach(channel)) {
			wakeDispatch();
			return EKORVANE_OK;
		}
		(void)closeNetworkChannel(channel);
		undoAttach(device, uniqueIndex, channel, true);
		return EKORVANE_INVALIDARG;
	}
	if (res == EKORVANE_BADVERSION || res == EKORVANE_UNSUPPORTED) {
		dispatchChannelErrorOutsideQueue(channel, EEKORVANE_BADVERSION,
		    "NetworkServer class version mismatch. Make sure client and server and running the same "
		    "library version");
		logwarn("NetworkServer class version mismatch on open. Make sure client and server are running the "
		        "same library version");
	} else {
		char text[128];
		zul_snprintf(text, sizeof text, "Network open failed with error: 0x%08x", res);
		dispatchChannelErrorOutsideQueue(channel, EEKORVANE_NETWORK, text);
		logwarn("Network open failed with error : 0x%08x", res);
	}
	undoAttach(device, uniqueIndex, channel, true);
	return res;
}

} // extern "C"
