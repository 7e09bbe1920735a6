// The opener list of a channel the device server serves, with the fan-out
// to it and the delivery of packets that arrived from the network.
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

// Whether a packet type is re-sent to a served channel's other network
// openers once accepted (types outside the table count as reflected).
bool reflected(uint32_t packetType) {
	if (packetType >= BRIDGEPACKET_TYPE_COUNT)
		return true;
	return (bridgepacketinfo[packetType].flags & BPINFO_NOREFLECT) == 0;
}

bool connClosed(KorvaneNetConn *netConn) { return KorvaneCKFlagsNoLock(netConn, NETCONN_CLOSED) != 0; }

// Each link of a connection in an opener list counts in the connection's
// open-channel counter.
void uncountOpenChannel(KorvaneNetConn *netConn) {
	if (netConn != nullptr)
		__atomic_sub_fetch(&netConn->openchannels, 1u, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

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
		uncountOpenChannel(opener->netConn);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		opener = next;
	}
	zul_mutex_unlock(&channel->netconnsLock);
}

int removeChannelNetworkConnection(KorvaneChannel *channel, KorvaneNetConn *conn) {
	if (channel == nullptr || conn == nullptr)
		return EKORVANE_FAULT;
	int res = EKORVANE_NOENT;
	zul_mutex_lock(&channel->netconnsLock);
	KorvaneChannelNetConn **link = &channel->netconnsHead;
	KorvaneChannelNetConn *previous = nullptr;
	while (*link != nullptr) {
		KorvaneChannelNetConn *opener = *link;
		if (opener->netConn != conn) {
			previous = opener;
			link = &opener->next;
			continue;
		}
		*link = opener->next;
		if (channel->netconnsTail == opener)
			channel->netconnsTail = previous;
		channel->netconnscnt--;
		loginfo_src(kNetLogSource, "%P unlinked from %P (cnt=%d)", opener->netConn, channel,
		    static_cast<int>(channel->netconnscnt));
		uncountOpenChannel(opener->netConn);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		res = EKORVANE_OK;
		break;
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return res;
}

int channelHasOtherNetworkOpener(KorvaneChannel *channel, KorvaneNetConn *conn) {
	if (channel == nullptr)
		return 0;
	int other = 0;
	zul_mutex_lock(&channel->netconnsLock);
	for (const KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr; opener = opener->next) {
		if (opener->netConn != conn) {
			other = 1;
			break;
		}
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return other;
}

int sendToNetworkConnections(KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *skipConn) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	// The openers are taken out of the list with references and sent to
	// with the list unlocked: a forwarded request waits for each client's
	// reply, and one slow client must not hold up the channel's opens,
	// closes and status replies meanwhile.
	constexpr size_t kInline = 8;
	KorvaneNetConn *inlineTargets[kInline];
	KorvaneNetConn **targets = inlineTargets;
	size_t capacity = kInline;
	size_t count = 0;
	zul_mutex_lock(&channel->netconnsLock);
	const bool anyOpener = channel->netconnsHead != nullptr;
	if (channel->netconnscnt > 0 && static_cast<size_t>(channel->netconnscnt) > kInline) {
		capacity = static_cast<size_t>(channel->netconnscnt);
		targets = static_cast<KorvaneNetConn **>(zul_alloc(capacity * sizeof *targets, ZULM_SLEEP | ZULM_ZERO));
		ZUL_ASSERT(targets != nullptr);
	}
	for (KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr && count < capacity;
	     opener = opener->next) {
		if (opener->netConn == skipConn || opener->netConn == nullptr || connClosed(opener->netConn))
			continue;
		KorvaneRetain(opener->netConn);
		targets[count++] = opener->netConn;
	}
	zul_mutex_unlock(&channel->netconnsLock);

	int result = EKORVANE_OK;
	if (anyOpener) {
		bridgePacketSetOpenChannelId(packet, getChannelId(channel));
		bridgePacketSetKorvId(packet, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel)));
	}
	for (size_t i = 0; i < count; i++) {
		if (result == EKORVANE_OK && !connClosed(targets[i]))
			result = networkSendBridgePacket(channel, packet, targets[i]);
		KorvaneRelease(&targets[i]);
	}
	if (targets != inlineTargets)
		zul_free(targets, capacity * sizeof *targets);
	return result;
}

int channelDeliverBridgePacket(
    KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *connection, uint32_t forward) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	const int result = KorvaneChannel_bridgeInput(channel, packet);
	logverbose_src(kNetLogSource, "bridgeInput(%P) == %s", channel, Korvane_enumString("KorvaneReturnCode", result));
	if (result != EKORVANE_OK)
		return result;
	if (forward != 0 && reflected(packet->packetType))
		(void)sendToNetworkConnections(channel, packet, connection);
	return EKORVANE_OK;
}

} // extern "C"
