// The device server's device messages: announcements of attached and
// detached local devices to its clients, the channel open, close and
// bridge-packet requests of a client, and the channels served to clients
// (opened on their behalf and shared between them).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/errors.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "transport/conntypes.h"
#include "util/json.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kAttachBuffer = 1024;
constexpr size_t kChannelAttachBuffer = 256;
constexpr size_t kDetachBuffer = 128;
constexpr int kMaxUniqueIndex = KORVANE_DEVICE_MAXCHANNELS - 1;

uint64_t deviceWireId(const void *object) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)); }

uint64_t parentWireId(KorvaneDevice *device) {
	KorvaneDevice *parent = getParent(device);
	const uint64_t parentId = parent != nullptr ? deviceWireId(parent) : 0;
	if (parent != nullptr)
		KorvaneRelease(&parent);
	return parentId;
}

// The parent and the description take the device's locks: they are read
// before a connection's write lock is taken.
int renderDeviceAttach(
    KorvaneDevice *device, const char *type, uint64_t parentId, const char *desc, char *buf, size_t size) {
	const KorvaneDeviceInfo &info = device->deviceInfo;
	const KorvaneUniqueDeviceDef *def = info.UDD;
	return mkJSON(buf, static_cast<uint32_t>(size),
	    "{type=%s,korv=%lu,parent=%lu,vendorID=%d,productID=%d,interfaceNum=%d,version=%d,serialNumber=%d,"
	    "label=%s,index=%d,deviceID=%d,tarnID=%d,hubPort=%d,isHubPort=%d,name=%s,desc=%s,fwstr=%s}",
	    type, deviceWireId(device), parentId, static_cast<int>(def->vendorID), static_cast<int>(def->productID),
	    static_cast<int>(def->interfaceNum), static_cast<int>(info.version), static_cast<int>(info.serialNumber),
	    info.label, static_cast<int>(info.uniqueIndex), static_cast<int>(def->id), static_cast<int>(def->tarnID),
	    static_cast<int>(info.hubPort), static_cast<int>(info.isHubPort), def->name != nullptr ? def->name : "", desc,
	    device->fwstr);
}

// A payload that did not fit its buffer is not sent: a cut JSON text
// would only be refused by the peer.
bool rendered(int n, size_t size) { return n >= 0 && static_cast<size_t>(n) < size; }

// The class-name table ends with a null entry.
const char *channelClassName(uint32_t chclass) {
	for (uint32_t i = 0;; i++) {
		if (Korv_ChannelClassName[i] == nullptr)
			return nullptr;
		if (i == chclass)
			return Korv_ChannelClassName[i];
	}
}

// A channel class named by a peer: one of the classes of the class-name
// table, KORVCHCLASS_NOTHING excluded.
bool knownChannelClass(int32_t chclass) {
	return chclass > KORVCHCLASS_NOTHING && channelClassName(static_cast<uint32_t>(chclass)) != nullptr;
}

// Whether the device's definition has a channel of the class at the unique
// index.
bool slotHoldsClass(KorvaneDevice *device, int uniqueIndex, int chclass) {
	int index = 0;
	const KorvaneUniqueChannelDef *ucd = nullptr;
	if (getUniqueChannelDef(device->deviceInfo.UDD, static_cast<Korvane_ChannelClass>(chclass), uniqueIndex, &index,
	        &ucd) != EKORVANE_OK ||
	    ucd == nullptr)
		return false;
	return ucd->class_ == static_cast<uint32_t>(chclass);
}

int sendNetChannelAttachedVisitor(
    KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *context) {
	auto *nc = static_cast<KorvaneNetConn *>(context);
	if (serverSideInitialized() == 0)
		return EKORVANE_CLOSED;
	if ((nc != nullptr && KorvaneCKFlagsNoLock(nc, NETCONN_WWW) == 0) || isNetworkKorvane(device))
		return EKORVANE_OK;
	const KorvaneDeviceInfo &info = device->deviceInfo;
	const bool tarn = info.UDD->class_ == KORVCLASS_TARN;
	const uint64_t chid = mkChannelId(uniqueIndex, static_cast<Korvane_ChannelClass>(ucd->class_), info.serialNumber,
	    tarn ? 1 : 0, tarn ? info.hubPort : 0, tarn ? info.isHubPort : 0);
	const KorvaneChannelAttributeDef *attr =
	    getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(ucd->class_));
	const int version = attr != nullptr ? static_cast<int>(attr->version) : 0;
	const char *className = channelClassName(ucd->class_);
	const char *tmpl = "{parent=%lu,chid=%lu,class=%d,uniqueIndex=%d,index=%d,version=%d,name=%s,channelname=%s}";
	if (nc != nullptr) {
		NetConnWriteLock(nc);
		const int n = mkJSON(reinterpret_cast<char *>(nc->payload), nc->payloadSize, tmpl, deviceWireId(device), chid,
		    static_cast<int>(ucd->class_), uniqueIndex, index, version, ucd->name != nullptr ? ucd->name : "",
		    className != nullptr ? className : "");
		int res = EKORVANE_INVALIDARG;
		if (rendered(n, nc->payloadSize))
			res = sendEventToClient(
			    nc, nullptr, MSG_DEVICE, SMSG_CHANNEL_ATTACH, nullptr, static_cast<size_t>(n), DGRAM_NEVER);
		NetConnWriteUnlock(nc);
		return res;
	}
	char buf[kChannelAttachBuffer];
	const int n = mkJSON(buf, sizeof buf, tmpl, deviceWireId(device), chid, static_cast<int>(ucd->class_), uniqueIndex,
	    index, version, ucd->name != nullptr ? ucd->name : "", className != nullptr ? className : "");
	if (!rendered(n, sizeof buf))
		return EKORVANE_INVALIDARG;
	return sendEventToEachClient(nullptr, MSG_DEVICE, SMSG_CHANNEL_ATTACH, buf, static_cast<size_t>(n), DGRAM_NEVER);
}

struct OpenRequest {
	uint64_t korv = 0;
	uint64_t channel = 0;
	int32_t chclass = 0;
	int32_t index = 0;
	int32_t version = 0;
};

bool parseOpenRequest(const NetRequest *message, OpenRequest *out) {
	int members = 0;
	const int n = parseJSON(message->nr_data, static_cast<int>(message->nr_len), nullptr, 0,
	    "%O,korv=%lu,channel=%lu,class=%d,index=%d,version=%d", &members, &out->korv, &out->channel, &out->chclass,
	    &out->index, &out->version);
	return n == 6;
}

bool parseCloseRequest(const NetRequest *message, uint64_t *korv, int32_t *index) {
	int members = 0;
	const int n = parseJSON(
	    message->nr_data, static_cast<int>(message->nr_len), nullptr, 0, "%O,korv=%lu,index=%d", &members, korv, index);
	return n == 3;
}

uint32_t hubPortModeOfClass(int chclass) {
	switch (chclass) {
	case KORVCHCLASS_DIGITALINPUT:
		return KORVANE_HUBPORTMODE_DIGITALINPUT;
	case KORVCHCLASS_DIGITALOUTPUT:
		return KORVANE_HUBPORTMODE_DIGITALOUTPUT;
	case KORVCHCLASS_VOLTAGEINPUT:
		return KORVANE_HUBPORTMODE_VOLTAGEINPUT;
	case KORVCHCLASS_VOLTAGERATIOINPUT:
		return KORVANE_HUBPORTMODE_VOLTAGERATIOINPUT;
	default:
		return KORVANE_HUBPORTMODE_NONE;
	}
}

// Links the connection as an opener of the channel, waiting for its status
// reply to requestId. A connection that is linked already keeps its one
// link, which now waits for this request's reply: a client that asks
// again (its earlier wait gave up) is answered. True when the link is new.
bool linkOpener(KorvaneChannel *channel, KorvaneNetConn *nc, uint16_t requestId) {
	zul_mutex_lock(&channel->netconnsLock);
	for (KorvaneChannelNetConn *link = channel->netconnsHead; link != nullptr; link = link->next) {
		if (link->netConn == nc) {
			link->openRequestId = requestId;
			zul_mutex_unlock(&channel->netconnsLock);
			return false;
		}
	}
	auto *link = static_cast<KorvaneChannelNetConn *>(zul_alloc(sizeof(KorvaneChannelNetConn), ZULM_SLEEP | ZULM_ZERO));
	ZUL_ASSERT(link != nullptr);
	link->netConn = nc;
	KorvaneRetain(nc);
	link->openRequestId = requestId;
	link->next = channel->netconnsHead;
	channel->netconnsHead = link;
	if (channel->netconnsTail == nullptr)
		channel->netconnsTail = link;
	channel->netconnscnt++;
	__atomic_add_fetch(&nc->openchannels, 1u, __ATOMIC_RELAXED);
	zul_mutex_unlock(&channel->netconnsLock);
	loginfo_src(NETCONN_LOGSRC, "%P linked to %P", nc, channel);
	return true;
}

// Whether the connection is linked as an opener of the channel.
bool isOpener(KorvaneChannel *channel, KorvaneNetConn *nc) {
	zul_mutex_lock(&channel->netconnsLock);
	bool found = false;
	for (KorvaneChannelNetConn *link = channel->netconnsHead; link != nullptr && !found; link = link->next)
		found = link->netConn == nc;
	zul_mutex_unlock(&channel->netconnsLock);
	return found;
}

// The channel in the device slot a client's bridge packet names, with a
// reference, or null when the routing refuses the packet anyway (a
// channel-id address, an index out of range, no local device of the id,
// an empty slot).
KorvaneChannel *addressedChannel(const BridgePacket *bp) {
	if (bp->openChannelId != 0 || bp->channelIndex < 0 || bp->channelIndex > kMaxUniqueIndex)
		return nullptr;
	KorvaneDevice *device = getDeviceById(bp->korvId);
	if (device == nullptr)
		return nullptr;
	KorvaneChannel *channel = nullptr;
	if (KorvaneCKFlagsNoLock(device, KORVANE_NETWORK_FLAG) == 0)
		channel = getChannel(device, bp->channelIndex);
	KorvaneRelease(&device);
	return channel;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Announcements

int sendNetDeviceAttachedCode(KorvaneDevice *device, KorvaneNetConn *nc) {
	if (device == nullptr)
		return EKORVANE_FAULT;
	if (serverSideInitialized() == 0)
		return EKORVANE_CLOSED;
	if (isNetworkKorvane(device))
		return EKORVANE_OK;
	const char *type = connectionTypeWireName(device->connType);
	if (type == nullptr)
		return EKORVANE_UNSUPPORTED;
	const uint64_t parentId = parentWireId(device);
	char desc[128];
	(void)deviceInfo(device, desc, sizeof desc);
	int res;
	if (nc != nullptr) {
		NetConnWriteLock(nc);
		const int n =
		    renderDeviceAttach(device, type, parentId, desc, reinterpret_cast<char *>(nc->payload), nc->payloadSize);
		res = EKORVANE_INVALIDARG;
		if (rendered(n, nc->payloadSize))
			res = sendEventToClient(
			    nc, nullptr, MSG_DEVICE, SMSG_DEVICE_ATTACH, nullptr, static_cast<size_t>(n), DGRAM_NEVER);
		NetConnWriteUnlock(nc);
	} else {
		char buf[kAttachBuffer];
		const int n = renderDeviceAttach(device, type, parentId, desc, buf, sizeof buf);
		res = EKORVANE_INVALIDARG;
		if (rendered(n, sizeof buf))
			res = sendEventToEachClient(
			    nullptr, MSG_DEVICE, SMSG_DEVICE_ATTACH, buf, static_cast<size_t>(n), DGRAM_NEVER);
	}
	if (res != EKORVANE_OK)
		return res;
	return walkDeviceChannels(device, sendNetChannelAttachedVisitor, nc);
}

void sendNetDeviceAttached(KorvaneDevice *device, KorvaneNetConn *nc) { (void)sendNetDeviceAttachedCode(device, nc); }

void sendNetDeviceDetached(KorvaneDevice *device) {
	ZUL_ASSERT_TEXT(device != nullptr, "(korv != ((void*)0))");
	if (isNetworkKorvane(device) || serverSideInitialized() == 0)
		return;
	logdebug_src(NETCONN_LOGSRC, "%p %P", static_cast<void *>(device), device);
	const uint64_t parentId = parentWireId(device);
	char buf[kDetachBuffer];
	const int n = mkJSON(buf, sizeof buf, "{korv=%lu,parent=%lu}", deviceWireId(device), parentId);
	if (rendered(n, sizeof buf))
		(void)sendEventToEachClient(nullptr, MSG_DEVICE, SMSG_DEVICE_DETACH, buf, static_cast<size_t>(n), DGRAM_NEVER);
}

int sendDevicesToNewServer(KorvaneNetConn *nc) {
	// Parents before their children: bus roots, then mesh members, then
	// hub-port devices, then virtual devices.
	static const KorvaneConnectionType passes[4][3] = {
	    {KORVCONN_USB, KORVCONN_SPI, KORVCONN_LIGHTNING},
	    {KORVCONN_MESH, KORVCONN_MESH, KORVCONN_MESH},
	    {KORVCONN_TARN, KORVCONN_TARN, KORVCONN_TARN},
	    {KORVCONN_VIRTUAL, KORVCONN_VIRTUAL, KORVCONN_VIRTUAL},
	};
	KorvaneLockDevices();
	for (const auto &pass : passes) {
		KorvaneDevice *device;
		FOREACH_DEVICE(device) {
			if (device->connType == pass[0] || device->connType == pass[1] || device->connType == pass[2])
				(void)sendNetDeviceAttachedCode(device, nc);
		}
	}
	KorvaneUnlockDevices();
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Served channels

int addChannelNetworkConnection(KorvaneChannel *channel, KorvaneNetConn *nc, uint16_t requestId) {
	(void)linkOpener(channel, nc, requestId);
	return EKORVANE_OK;
}

int openServerChannel(
    uint64_t korv, int chclass, int uniqueIndex, KorvaneNetConn *nc, KorvaneChannel **out, uint16_t requestId) {
	if (out == nullptr || nc == nullptr)
		return EKORVANE_FAULT;
	*out = nullptr;
	if (uniqueIndex < 0 || uniqueIndex > kMaxUniqueIndex)
		return EKORVANE_INVALIDARG;
	KorvaneDevice *device = getDeviceById(korv);
	if (device == nullptr)
		return EKORVANE_NOENT;

	int res = EKORVANE_OK;
	bool created = false;
	KorvaneChannel *channel = nullptr;
	do {
		// The slot must hold a channel of the class asked: a channel of
		// another class would be created, found unfit by its class when
		// its attach runs, and never answered.
		if (!slotHoldsClass(device, uniqueIndex, chclass)) {
			logwarn_src(
			    NETCONN_LOGSRC, "'%P': %P has no channel of class 0x%x at %d", nc, device, chclass, uniqueIndex);
			res = EKORVANE_INVALIDARG;
			break;
		}
		channel = getChannel(device, uniqueIndex);
		if (channel == nullptr) {
			KorvaneChannelHandle handle = nullptr;
			res = createTypedKorvaneChannelHandle(&handle, static_cast<Korvane_ChannelClass>(chclass));
			if (res != EKORVANE_OK) {
				logerr_src(NETCONN_LOGSRC, "Failed to create channel of class '%x' for %P", chclass, nc);
				break;
			}
			channel = KorvaneChannelCast(handle);
			created = true;
			if (device->deviceInfo.isHubPort != 0) {
				const uint32_t mode = hubPortModeOfClass(chclass);
				if (mode == KORVANE_HUBPORTMODE_NONE) {
					res = EKORVANE_INVALIDARG;
					break;
				}
				channel->openInfo->hubPortMode = mode;
			}
		} else if (KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG) == 0) {
			logwarn_src(NETCONN_LOGSRC, "'%P': %P busy", nc, channel);
			res = EKORVANE_BUSY;
			break;
		}
		if (channel->class_ != static_cast<uint32_t>(chclass)) {
			// The slot holds a channel of another class than the one asked.
			res = EKORVANE_INVALIDARG;
			break;
		}
		if (!allowNetworkAccess(channel, 0)) {
			loginfo_src(NETCONN_LOGSRC, "Access to '%P' by '%P' denied", channel, nc);
			res = EKORVANE_ACCESS;
			break;
		}
		if (created) {
			(void)linkOpener(channel, nc, requestId);
			KorvaneSetFlags(channel, KORVANE_OPEN_FLAG | KORVANE_SERVERCHANNEL_FLAG);
			// The creation reference is the channel's own from here on, and
			// the caller's is taken before the attach: an attach entry that
			// fails closes the channel, which gives back the channel's own,
			// and may run before this function returns.
			KorvaneRetain(channel);
			res = attachChannel(device, uniqueIndex, channel);
			if (res != EKORVANE_OK) {
				if (res != EKORVANE_BUSY)
					logerr_src(NETCONN_LOGSRC, "attachChannel(%P) failed '%s' for '%P'", channel,
					    zul_notice_name(static_cast<uint32_t>(res)), nc);
				// The close unlinks the opener and gives back the channel's
				// own reference.
				(void)Korvane_close(reinterpret_cast<KorvaneHandle>(channel));
				break;
			}
		} else {
			// A served channel that is being closed (its attach failed) takes
			// no new opener.
			if (KorvaneCKFlags(channel, KORVANE_OPEN_FLAG) == 0) {
				res = EKORVANE_NOTATTACHED;
				break;
			}
			// The connection's own earlier open is not a second client: it
			// keeps its link and gets the status again.
			const bool again = isOpener(channel, nc);
			if (!again && !allowNetworkAccess(channel, 1)) {
				logwarn_src(NETCONN_LOGSRC, "Network access to channel %P by multiple clients not allowed", channel);
				res = EKORVANE_ACCESS;
				break;
			}
			const bool added = linkOpener(channel, nc, requestId);
			res = dispatchChannelSetStatus(channel);
			if (res != EKORVANE_OK) {
				logerr_src(NETCONN_LOGSRC, "dispatchChannelSetStatus(%P) failed '%s' for '%P'", channel,
				    zul_notice_name(static_cast<uint32_t>(res)), nc);
				if (added)
					(void)removeChannelNetworkConnection(channel, nc);
				break;
			}
		}
	} while (false);

	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "Failed to open channel %x:%d for %P", chclass, uniqueIndex, nc);
		if (channel != nullptr)
			KorvaneRelease(&channel);
		KorvaneRelease(&device);
		return res;
	}
	loginfo_src(NETCONN_LOGSRC, "%P opened %P", nc, channel);
	// A created channel keeps its creation reference as its own until it
	// is closed; the caller has the one taken before the attach.
	*out = channel;
	KorvaneRelease(&device);
	return EKORVANE_OK;
}

int closeServerChannel(uint64_t korv, int uniqueIndex, KorvaneNetConn *nc) {
	if (uniqueIndex < 0 || uniqueIndex > kMaxUniqueIndex)
		return EKORVANE_INVALIDARG;
	KorvaneDevice *device = getDeviceById(korv);
	if (device == nullptr)
		return EKORVANE_NOENT;
	KorvaneChannel *channel = getAttachedChannel(device, uniqueIndex);
	KorvaneRelease(&device);
	if (channel == nullptr)
		return EKORVANE_INVALIDARG;
	int res = EKORVANE_NOENT;
	if (KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG) != 0)
		res = removeChannelNetworkConnection(channel, nc);
	if (res == EKORVANE_OK) {
		zul_mutex_lock(&channel->netconnsLock);
		const bool last = channel->netconnsHead == nullptr;
		zul_mutex_unlock(&channel->netconnsLock);
		if (last) {
			(void)Korvane_close(reinterpret_cast<KorvaneHandle>(channel));
			loginfo_src(NETCONN_LOGSRC, "%P closed %P", nc, channel);
		}
	}
	KorvaneRelease(&channel);
	return res;
}

// ---------------------------------------------------------------------------
// Requests of a client

int handleOpenChannel(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	OpenRequest rq;
	if (!parseOpenRequest(message, &rq))
		return NOTICE(iop, EKORVANE_INVALIDARG, "invalid json in channel open");
	// The class comes from the network: it is checked against the class
	// range before it is taken as a class anywhere.
	if (!knownChannelClass(rq.chclass))
		return sendSimpleReply(nc, message->nr_reqseq, EKORVANE_INVALIDARG, nullptr);
	const KorvaneChannelAttributeDef *attr =
	    getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(rq.chclass));
	if (attr == nullptr)
		return sendSimpleReply(nc, message->nr_reqseq, EKORVANE_INVALIDARG, nullptr);
	if (static_cast<uint32_t>(rq.version) != attr->version) {
		logerr_src(NETCONN_LOGSRC, "received open request for channel class 0x%x, with version %d; expected version %d",
		    rq.chclass, rq.version, static_cast<int>(attr->version));
		return sendSimpleReply(nc, message->nr_reqseq, EKORVANE_BADVERSION, nullptr);
	}
	KorvaneChannel *channel = nullptr;
	const int res = openServerChannel(rq.korv, rq.chclass, rq.index, nc, &channel, message->nr_reqseq);
	if (res != EKORVANE_OK)
		return sendSimpleReply(nc, message->nr_reqseq, res, nullptr);
	// The status reply follows when the channel's status is dispatched.
	KorvaneRelease(&channel);
	return EKORVANE_OK;
}

int handleCloseChannel(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	uint64_t korv = 0;
	int32_t index = 0;
	if (!parseCloseRequest(message, &korv, &index))
		return NOTICE(iop, EKORVANE_UNEXPECTED, "invalid json in channel close");
	const int res = closeServerChannel(korv, index, nc);
	return sendSimpleReply(nc, message->nr_reqseq, res, nullptr);
}

int handleServerBridgePacket(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	BridgePacket *bp = nullptr;
	int res = parseBridgePacketJSON(nc, &bp, message->nr_data, message->nr_len);
	if (res != EKORVANE_OK)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse bridge packet JSON");
	// A packet for a channel that is not served to this connection, or of a
	// type the device reports, is refused before it is queued (the
	// delivery looks again); an empty slot or an unknown device is left to
	// the routing, which refuses it.
	KorvaneChannel *target = addressedChannel(bp);
	int allowed = EKORVANE_OK;
	if (target != nullptr) {
		allowed = serverPacketAllowed(target, bp, nc);
		KorvaneRelease(&target);
	}
	if (allowed != EKORVANE_OK) {
		logwarn_src(NETCONN_LOGSRC, "'%P': bridge packet %u for %lu:%d refused '%s'", nc, bp->packetType,
		    static_cast<unsigned long>(bp->korvId), bp->channelIndex, zul_notice_name(static_cast<uint32_t>(allowed)));
		destroyBridgePacket(&bp);
		if ((message->nr_flags & NR_EVENT) != 0)
			return EKORVANE_OK;
		return sendSimpleReply(nc, message->nr_reqseq, allowed, nullptr);
	}
	bridgePacketSetIsFromNet(bp, nc);
	if ((message->nr_flags & NR_EVENT) != 0)
		bp->flags |= BPFLAG_EVENT;
	res = dispatchServerBridgePacket(iop, nc, bp, 1, message->nr_reqseq);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to dispatch server bridge packet");
	return EKORVANE_OK;
}

} // extern "C"
