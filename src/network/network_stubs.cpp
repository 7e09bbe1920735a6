// The network layer's services as the device core sees them, in their least
// form: networking is never started here, so no network device and no
// network client exists, nothing is ever sent, and the announcements and
// writers have nobody to talk to. The connection objects and the opener
// list of a channel are real, so that the core can create, hold and give
// them back.
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/dispatch.h"
#include "core/errors.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enumutil.h"
#include "network/netconn.h"
#include "core/object.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

extern "C" {
// The channel front door and the per-connection send; their owners
// implement them (stand-ins live with the dispatcher).
int KorvaneChannel_bridgeInput(KorvaneChannel *channel, BridgePacket *packet);
int networkSendBridgePacket(KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *netConn);
}

namespace {

constexpr const char *kNetLogSource = "korvane22net";

// Largest payload of one message.
constexpr size_t kMaxPayload = NETCONN_MAXPAYLOAD;

// Request flags a caller may pass to writeRequest.
constexpr uint32_t kRequestFlagMask = 0xF00u;

void networkConnectionDelete(KorvaneObject **object) {
	auto *conn = reinterpret_cast<KorvaneNetworkConnection *>(*object);
	KorvaneRelease(&conn->netConn);
	zul_free(conn, sizeof *conn);
	*object = nullptr;
}

// Whether a packet type is re-sent to a served channel's other network
// openers once accepted (types outside the table count as reflected).
bool reflected(uint32_t packetType) {
	if (packetType >= BRIDGEPACKET_TYPE_COUNT)
		return true;
	return (bridgepacketinfo[packetType].flags & BPINFO_NOREFLECT) == 0;
}

bool connClosed(KorvaneNetConn *netConn) {
	return KorvaneCKFlagsNoLock(netConn, NETCONN_CLOSED) != 0;
}

// The writers' common checks; without a transport every write that passes
// them fails as unsupported.
int checkWrite(zul_iop *notices, KorvaneNetConn *netConn, size_t length, const char *what) {
	if (netConn == nullptr)
		return zul_iop_addnotice(notices, nullptr, EKORVANE_FAULT, __FILE__, __LINE__, __func__,
		    "no connection");
	if (length > kMaxPayload)
		return zul_iop_addnotice(notices, nullptr, EKORVANE_NOSPC, __FILE__, __LINE__, __func__,
		    "data too large (%u > %u)", static_cast<unsigned>(length), static_cast<unsigned>(kMaxPayload));
	if (connClosed(netConn))
		return zul_iop_addnotice(notices, nullptr, EKORVANE_CLOSED, __FILE__, __LINE__, __func__,
		    "failed to write %s: connection closed", what);
	return zul_iop_addnotice(notices, nullptr, EKORVANE_UNSUPPORTED, __FILE__, __LINE__, __func__,
	    "failed to write %s", what);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Start and stop

void KorvaneNetInit(void) {}

void KorvaneNetFini(void) {}

int KorvaneNet_isStarted(void) {
	return 0;
}

// ---------------------------------------------------------------------------
// Connection objects

int KorvaneNetworkConnectionCreate(KorvaneObject **object) {
	ZUL_ASSERT(object != nullptr);
	auto *conn = static_cast<KorvaneNetworkConnection *>(
	    zul_alloc(sizeof(KorvaneNetworkConnection), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(conn, KORVTYPE_NETWORKCONN, networkConnectionDelete);
	*object = &conn->header;
	return EKORVANE_OK;
}

const char *netConnInfo(KorvaneNetConn *connection, char *buf, size_t size) {
	// A buffer of the calling thread's own when the caller gives none, so
	// that concurrent callers never share one.
	static thread_local char own[KORVANE_DESCRIPTION_MAX];
	if (buf == nullptr) {
		buf = own;
		size = sizeof own;
	}
	if (size == 0)
		return buf;
	const char *peer = connection != nullptr && connection->peerName != nullptr ? connection->peerName : "";
	zul_snprintf(buf, size, "%s://%s", "netconn", peer);
	return buf;
}

const char *clientGetHostName(KorvaneNetConn *) {
	return nullptr;
}

// ---------------------------------------------------------------------------
// Writers

int writeEvent(zul_iop *notices, KorvaneNetConn *netConn, int, int, const void *, size_t length, int) {
	return checkWrite(notices, netConn, length, "event");
}

int writeRequest(zul_iop *notices, KorvaneNetConn *netConn, uint32_t flags, int, int, const void *,
    size_t length, KorvaneReplyWait **waitForReply) {
	if (waitForReply != nullptr)
		*waitForReply = nullptr;
	if ((flags & ~kRequestFlagMask) != 0)
		return zul_iop_addnotice(notices, nullptr, EKORVANE_INVALIDARG, __FILE__, __LINE__, __func__,
		    "invalid flags specified: 0x%x", flags);
	return checkWrite(notices, netConn, length, "request");
}

int writeReply(zul_iop *notices, KorvaneNetConn *netConn, uint16_t, int, int, const void *, size_t length) {
	return checkWrite(notices, netConn, length, "reply");
}

int simpleWaitForReply(KorvaneReplyWait **waitForReply, int *code, char **text) {
	if (text != nullptr)
		*text = nullptr;
	if (waitForReply == nullptr || *waitForReply == nullptr || code == nullptr) {
		if (waitForReply != nullptr)
			*waitForReply = nullptr;
		return EKORVANE_FAULT;
	}
	// No writer ever hands out a wait, so there is none to wait on.
	*waitForReply = nullptr;
	return EKORVANE_UNSUPPORTED;
}

int sendSimpleReply(KorvaneNetConn *connection, uint16_t requestId, int code, const char *) {
	if (connection == nullptr)
		return EKORVANE_FAULT;
	logdebug_src(kNetLogSource, "no transport for the reply to request %u (0x%08x)", requestId, code);
	return EKORVANE_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Remote channels

int openNetworkChannel(KorvaneChannel *channel, KorvaneDevice *device, int) {
	if (channel == nullptr || device == nullptr)
		return EKORVANE_FAULT;
	return EKORVANE_UNSUPPORTED;
}

int closeNetworkChannel(KorvaneChannel *channel) {
	if (channel == nullptr)
		return EKORVANE_FAULT;
	// Only a channel of a network device has a server to tell; none exists
	// without the network layer.
	if (KorvaneCKFlagsNoLock(channel, KORVANE_NETWORK_FLAG) == 0)
		return EKORVANE_OK;
	return EKORVANE_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Network openers of a served channel

void removeChannelNetworkConnections(KorvaneChannel *channel) {
	if (channel == nullptr)
		return;
	zul_mutex_lock(&channel->netconnsLock);
	KorvaneChannelNetConn *opener = channel->netconnsHead;
	channel->netconnsHead = nullptr;
	channel->netconnsTail = nullptr;
	channel->netconnscnt = 0;
	while (opener != nullptr) {
		KorvaneChannelNetConn *next = opener->next;
		loginfo_src(kNetLogSource, "%P unlinked from %P", opener->netConn, channel);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		opener = next;
	}
	zul_mutex_unlock(&channel->netconnsLock);
}

int sendToNetworkConnections(KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *skipConn) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	int result = EKORVANE_OK;
	zul_mutex_lock(&channel->netconnsLock);
	if (channel->netconnsHead != nullptr) {
		bridgePacketSetOpenChannelId(packet, getChannelId(channel));
		bridgePacketSetKorvId(packet, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel)));
		for (KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr; opener = opener->next) {
			if (opener->netConn == skipConn || opener->netConn == nullptr || connClosed(opener->netConn))
				continue;
			result = networkSendBridgePacket(channel, packet, opener->netConn);
			if (result != EKORVANE_OK)
				break;
		}
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return result;
}

int channelDeliverBridgePacket(KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *connection,
    uint32_t forward) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	const int result = KorvaneChannel_bridgeInput(channel, packet);
	logverbose_src(kNetLogSource, "bridgeInput(%P) == %s", channel,
	    Korvane_enumString("KorvaneReturnCode", result));
	if (result != EKORVANE_OK)
		return result;
	if (forward != 0 && reflected(packet->packetType))
		(void)sendToNetworkConnections(channel, packet, connection);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Device announcements: the device server has no clients to tell.

void sendNetDeviceAttached(KorvaneDevice *, KorvaneNetConn *) {}

void sendNetDeviceDetached(KorvaneDevice *) {}

// ---------------------------------------------------------------------------
// Debug-key descriptions

int netConnToPConf(KorvaneNetConn *connection, pconf **tree) {
	if (connection == nullptr || tree == nullptr)
		return EKORVANE_FAULT;
	return EKORVANE_UNSUPPORTED;
}

int openServersToPConf(pconf **tree) {
	if (tree == nullptr)
		return EKORVANE_FAULT;
	// No server-side connection is ever open.
	pconf *pc = nullptr;
	int res = pconf_create(&pc);
	if (res == 0)
		res = pconf_addi(pc, 1, "ver");
	if (res == 0)
		res = pconf_addi(pc, 0, "cnt");
	if (res == 0)
		res = pconf_addarray(pc, "connections");
	if (res != 0) {
		logerr_src(kNetLogSource, "failed to generate open servers pconf");
		pconf_release(&pc);
		return res;
	}
	*tree = pc;
	return EKORVANE_OK;
}

} // extern "C"
