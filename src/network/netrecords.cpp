// The records the device core shares with the network layer, complete
// before the layer itself: the connection record with its write lock, the
// network-connection object of a mirrored device, and the opener list of a
// channel the device server serves, with the fan-out to it and the delivery
// of packets that arrived from the network.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enumutil.h"
#include "network/network.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"

namespace {

constexpr const char *kNetLogSource = "korvane22net";

constexpr uint32_t kAlloc = ZULM_SLEEP | ZULM_PAGE;
constexpr uint32_t kAllocZero = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;

char *copyText(const char *text) {
	const size_t n = strlen(text);
	char *s = static_cast<char *>(zul_alloc(n + 1, kAlloc));
	memcpy(s, text, n + 1);
	return s;
}

void deleteNetConn(KorvaneObject **object) {
	if (object == nullptr || *object == nullptr)
		return;
	KorvaneNetConn *c = reinterpret_cast<KorvaneNetConn *>(*object);
	*object = nullptr;
	if (c->tokens != nullptr)
		zul_free(c->tokens, sizeof(jsmntok_t) * c->tokenCount);
	if (c->writeBuffer != nullptr)
		zul_free(c->writeBuffer, NETCONN_HEADER_SIZE + c->payloadSize);
	if (c->serverName != nullptr)
		zul_free(c->serverName, strlen(c->serverName) + 1);
	if (c->peerName != nullptr)
		zul_free(c->peerName, strlen(c->peerName) + 1);
	zul_mutex_destroy(&c->writeLock);
	zul_free(c, sizeof *c);
}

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

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Connection record

int KorvaneNetConnCreate(KorvaneNetConn **conn, const char *serverName, const char *peerName) {
	ZUL_ASSERT_TEXT(conn != nullptr, "(conn != ((void*)0))");
	KorvaneNetConn *c = static_cast<KorvaneNetConn *>(zul_alloc(sizeof(KorvaneNetConn), kAllocZero));
	korvane_init(c, KORVTYPE_NETCONN, deleteNetConn);
	c->tokenCount = NETCONN_MAXTOKENS;
	c->tokens = static_cast<jsmntok_t *>(zul_alloc(sizeof(jsmntok_t) * c->tokenCount, kAllocZero));
	c->payloadSize = NETCONN_MAXPAYLOAD;
	c->writeBuffer = static_cast<uint8_t *>(zul_alloc(NETCONN_HEADER_SIZE + c->payloadSize, kAllocZero));
	c->payload = c->writeBuffer + NETCONN_HEADER_SIZE;
	zul_mutex_init(&c->writeLock);
	if (serverName != nullptr)
		c->serverName = copyText(serverName);
	if (peerName != nullptr)
		c->peerName = copyText(peerName);
	*conn = c;
	return EKORVANE_OK;
}

void NetConnWriteLock(KorvaneNetConn *netConn) {
	ZUL_ASSERT_TEXT(netConn != nullptr, "(netConn != ((void*)0))");
	zul_mutex_lock(&netConn->writeLock);
}

void NetConnWriteUnlock(KorvaneNetConn *netConn) {
	ZUL_ASSERT_TEXT(netConn != nullptr, "(netConn != ((void*)0))");
	zul_mutex_unlock(&netConn->writeLock);
}

// ---------------------------------------------------------------------------
// Connection objects of mirrored devices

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

} // extern "C"
