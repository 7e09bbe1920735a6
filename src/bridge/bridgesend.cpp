// The sending functions of bridge packets: requests of a channel to its
// device, events to a channel, the device server's fan-out to network
// openers, and one packet over one network connection.

#include "bridge/bridgesend.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/dispatch.h"
#include "korvane22/bridgepacket_types.h"
#include "network/network.h"
#include "core/object.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

// The identity under which the attached device is known to the peer that
// handles the request: a network device's id on its server, a local
// device's handle value.
uint64_t deviceIdentity(const KorvaneAttachment &at, bool network) {
	return network ? at.remoteId : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(at.device));
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Device direction

int bridgeSendToDevice(KorvaneChannel *channel, uint32_t packetType, Korvane_AsyncCallback callback, void *context,
    const char *format, ...) {
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, format);
	const int res = createBridgePacketv(&bp, packetType, format, va);
	va_end(va);
	if (res != EKORVANE_OK)
		return res;
	return bridgeSendBPToDevice(channel, callback, context, bp);
}

int bridgeSendToDeviceWithReply(KorvaneChannel *channel, uint32_t packetType, Korvane_AsyncCallback callback,
    void *context, char *replyBuffer, size_t replyBufferSize, const char *format, ...) {
	if (replyBuffer == nullptr)
		return EKORVANE_FAULT;
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, format);
	const int res = createBridgePacketv(&bp, packetType, format, va);
	va_end(va);
	if (res != EKORVANE_OK)
		return res;
	return bridgeSendBPToDeviceWithReply(channel, callback, context, bp, replyBuffer, replyBufferSize);
}

int bridgeSendBPToDevice(KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context, BridgePacket *packet) {
	return bridgeSendBPToDeviceWithReply(channel, callback, context, packet, nullptr, 0);
}

int bridgeSendBPToDeviceWithReply(KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context,
    BridgePacket *packet, char *replyBuffer, size_t replyBufferSize) {
	if (packet == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneChannelCast(channel) == nullptr) {
		destroyBridgePacket(&packet);
		return EKORVANE_FAULT;
	}
	const bool network = KorvaneCKFlagsNoLock(channel, KORVANE_NETWORK_FLAG) != 0;
	KorvaneAttachment at;
	(void)channelAttachment(channel, &at);
	bridgePacketSetKorvId(packet, deviceIdentity(at, network));

	// Our own reference keeps the packet (and the reply text the request
	// leaves in it) alive after the dispatcher has released its own.
	BridgePacket *own = packet;
	retainBridgePacket(own);
	bridgePacketSetChannelIndex(packet, channel->uniqueIndex);

	const int res = dispatchUserRequest(channel, packet, callback, context);
	if (res == EKORVANE_OK && callback == nullptr && replyBuffer != nullptr && replyBufferSize > 0 &&
	    own->replyString != nullptr)
		zul_strlcpy(replyBuffer, own->replyString, replyBufferSize);
	destroyBridgePacket(&own);
	return res;
}

// ---------------------------------------------------------------------------
// Channel direction

int bridgeSendToChannel(KorvaneChannel *channel, uint32_t packetType, const char *format, ...) {
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, format);
	const int res = createBridgePacketv(&bp, packetType, format, va);
	va_end(va);
	if (res != EKORVANE_OK)
		return res;
	return bridgeSendBPToChannelNC(channel, nullptr, bp);
}

int bridgeSendToChannelNC(
    KorvaneChannel *channel, KorvaneNetConn *netConn, uint32_t packetType, const char *format, ...) {
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, format);
	const int res = createBridgePacketv(&bp, packetType, format, va);
	va_end(va);
	if (res != EKORVANE_OK)
		return res;
	return bridgeSendBPToChannelNC(channel, netConn, bp);
}

int bridgeSendBPToChannel(KorvaneChannel *channel, BridgePacket *packet) {
	return bridgeSendBPToChannelNC(channel, nullptr, packet);
}

int bridgeSendBPToChannelNC(KorvaneChannel *channel, KorvaneNetConn *netConn, BridgePacket *packet) {
	if (packet == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneChannelCast(channel) == nullptr) {
		destroyBridgePacket(&packet);
		return EKORVANE_FAULT;
	}
	// An event for a channel that is not attached is dropped. The flag is
	// read without the object lock: queueing takes that lock and looks at
	// the flag again (a detach that comes after this look refuses the event
	// there), and taking it here too would make the queueing thread meet the
	// dispatcher on it twice per event.
	if (KorvaneCKFlagsNoLock(channel, KORVANE_ATTACHED_FLAG) == 0) {
		destroyBridgePacket(&packet);
		return EKORVANE_OK;
	}
	if (netConn != nullptr)
		bridgePacketSetNetConn(packet, netConn);
	bridgePacketSetIsEvent(packet);
	return dispatchChannelBridgePacket(channel, packet);
}

// ---------------------------------------------------------------------------
// Network direction

int bridgeSendBPToNetworkChannelsNoWait(KorvaneChannel *channel, BridgePacket *packet) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneCKFlagsNoLock(channel, KORVANE_SERVERCHANNEL_FLAG) == 0)
		return EKORVANE_OK;
	// The device and the channel id from one read of the attachment.
	KorvaneAttachment at;
	(void)channelAttachment(channel, &at);
	bridgePacketSetKorvId(packet, deviceIdentity(at, false));
	bridgePacketSetChannelIndex(packet, channel->uniqueIndex);
	bridgePacketSetIsEvent(packet);
	return sendToNetworkConnectionsWithId(channel, at.channelId, packet, bridgePacketGetNetConn(packet));
}

namespace {

// Renders of bridge packets for the network, counted for the tests.
std::atomic<uint64_t> networkRenders{0};

// The buffer an event sent to several connections is rendered into, once
// per thread.
struct EventBuffer {
	char *data = nullptr;
	~EventBuffer() {
		if (data != nullptr)
			zul_free(data, NETCONN_MAXPAYLOAD);
	}
};

} // namespace

uint64_t networkBridgePacketRenders(void) { return networkRenders.load(std::memory_order_relaxed); }

int networkRenderEvent(const BridgePacket *packet, const char **json, size_t *length) {
	if (packet == nullptr || json == nullptr || length == nullptr)
		return EKORVANE_FAULT;
	static thread_local EventBuffer buffer;
	if (buffer.data == nullptr)
		buffer.data = static_cast<char *>(zul_alloc(NETCONN_MAXPAYLOAD, ZULM_SLEEP));
	size_t size = NETCONN_MAXPAYLOAD;
	const int res = renderBridgePacketJSON(packet, buffer.data, &size);
	networkRenders.fetch_add(1, std::memory_order_relaxed);
	if (res != EKORVANE_OK)
		return res;
	*json = buffer.data;
	*length = size;
	return EKORVANE_OK;
}

int networkSendRenderedEvent(const BridgePacket *packet, const char *json, size_t length, KorvaneNetConn *netConn) {
	if (packet == nullptr || json == nullptr || netConn == nullptr)
		return EKORVANE_FAULT;
	NetConnWriteLock(netConn);
	const int res = writeEvent(
	    nullptr, netConn, KORVANE_MSG_DEVICE, KORVANE_SMSG_BRIDGEPACKET, json, length, allowDataGram(packet));
	NetConnWriteUnlock(netConn);
	return res;
}

int networkSendBridgePacket(KorvaneChannel *, BridgePacket *packet, KorvaneNetConn *netConn) {
	if (packet == nullptr || netConn == nullptr)
		return EKORVANE_FAULT;

	// One thread renders into the payload area and writes the message.
	NetConnWriteLock(netConn);
	size_t length = netConn->payloadSize;
	int res = renderBridgePacketJSON(packet, reinterpret_cast<char *>(netConn->payload), &length);
	networkRenders.fetch_add(1, std::memory_order_relaxed);
	if (res != EKORVANE_OK) {
		NetConnWriteUnlock(netConn);
		return res;
	}
	KorvaneReplyWait *wait = nullptr;
	const bool request = !bridgePacketIsEvent(packet) && !bridgePacketIsReply(packet);
	if (bridgePacketIsEvent(packet))
		res = writeEvent(
		    nullptr, netConn, KORVANE_MSG_DEVICE, KORVANE_SMSG_BRIDGEPACKET, nullptr, length, allowDataGram(packet));
	else if (bridgePacketIsReply(packet))
		res = writeReply(
		    nullptr, netConn, packet->replyId, KORVANE_MSG_DEVICE, KORVANE_SMSG_BRIDGEPACKET, nullptr, length);
	else
		res = writeRequest(nullptr, netConn, 0, KORVANE_MSG_DEVICE, KORVANE_SMSG_BRIDGEPACKET, nullptr, length, &wait);
	// Never hold the write lock while waiting for the reply.
	NetConnWriteUnlock(netConn);
	if (res != EKORVANE_OK || !request)
		return res;

	if (packet->packetType == BP_SENDFIRMWARE)
		(void)setReplyWaitTimeout(wait, KORVANE_FIRMWARE_REPLY_TIMEOUT_MS);
	int code = EKORVANE_OK;
	char *text = nullptr;
	res = simpleWaitForReply(&wait, &code, &text);
	if (res != EKORVANE_OK) {
		if (text != nullptr)
			zul_free(text, strlen(text) + 1);
		return res;
	}
	if (text != nullptr) {
		if (packet->replyString != nullptr)
			zul_free(packet->replyString, strlen(packet->replyString) + 1);
		packet->replyString = text;
	}
	return code;
}

int allowDataGram(const BridgePacket *packet) {
	if (packet == nullptr)
		return 0;
	return bridgePacketSupportsDataGram(packet->packetType);
}

} // extern "C"
