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
// Start and stop

void KorvaneNetInit(void) {}

void KorvaneNetFini(void) {}

int KorvaneNet_isStarted(void) {
	return 0;
}

// ---------------------------------------------------------------------------
// Connection objects

const char *clientGetHostName(KorvaneNetConn *) {
	return nullptr;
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
