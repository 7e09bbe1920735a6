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
		loginfo_src(kNetLogSource, "%P unlinked from %P", opener->netConn, channel);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		res = EKORVANE_OK;
		break;
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return res;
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
