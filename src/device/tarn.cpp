// The hub-port device driver. It knows no model: a channel's requests and
// the device's packets go to the codec row of the device's definition row
// (device->tarnIO), through the shell of transport/codecs/shell.h. The
// driver handles what is the same for every model: the port mode and a
// reset when a channel opens, a reset and the port given back to smart
// devices when it closes, and the enable after its attach.

#include "device/tarn.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/shell.h"
#include "transport/hub.h"
#include "transport/tracker.h"
#include "util/log_internal.h"

namespace {

// Port mode 0: the port serves smart devices.
constexpr int kSmartDevicePortMode = 0;

// Null means the hub's own call is used. Requests may load this while a test swaps it, so it is
// atomic, and the acquire load pairs with the exchange in setHubPortModeSetterForTest.
std::atomic<HubPortModeSetter> gPortModeSetter{nullptr};

// An installed setter answers even when hub is null; the null check guards just the real hub call
// below it.
int setPortMode(KorvaneDevice *hub, int port, int mode) {
	const HubPortModeSetter setter = gPortModeSetter.load(std::memory_order_acquire);
	if (setter != nullptr)
		return setter(hub, port, mode);
	if (hub == nullptr)
		return EKORVANE_NOTATTACHED;
	return KorvaneHubDevice_setPortMode(hub, port, mode);
}

// A device without a codec row of its own falls back to row 0, so the callers need no check for a
// missing row.
const HubPortCodec *codecOf(const KorvaneDevice *device) {
	return device->tarnIO != nullptr ? device->tarnIO : getTARNIO(0);
}

// A packet of the driver's own, without a payload.
int sendBare(KorvaneChannel *channel, uint8_t type) {
	HubPortPacket packet = {};
	packet.type = type;
	return hubPortSendOne(channel, &packet);
}

int sendReset(KorvaneChannel *channel) {
	const int res = sendBare(channel, HUBPORT_PACKET_RESET);
	if (res != EKORVANE_OK)
		logerr("Failed to send TARN_PACKET_TYPE_KORVANE_RESET message: 0x%08x", res);
	return res;
}

int changePortMode(KorvaneDevice *hub, int port, int mode) {
	const int res = setPortMode(hub, port, mode);
	if (res != EKORVANE_OK)
		logerr("Setting Hub Port mode failed: 0x%08x", res);
	return res;
}

// The mode goes first and the reset after it, so the reset reaches the port in the mode the
// channel asked for. When the mode fails, no reset is sent. A channel without openInfo gets mode
// 0, the smart-device mode.
int openReset(KorvaneChannel *channel, KorvaneDevice *hub, int port) {
	const int mode = channel->openInfo != nullptr ? static_cast<int>(channel->openInfo->hubPortMode) : 0;
	const int res = changePortMode(hub, port, mode);
	return res != EKORVANE_OK ? res : sendReset(channel);
}

// The reverse order of openReset: the reset is sent while the port is still in the channel's mode,
// and then the port changes. A failed reset returns early and leaves the port mode as it was.
int closeReset(KorvaneChannel *channel, KorvaneDevice *hub, int port) {
	int res = sendReset(channel);
	if (res != EKORVANE_OK)
		return res;
	res = changePortMode(hub, port, kSmartDevicePortMode);
	if (res != EKORVANE_OK)
		return res;
	// setPortMode refuses a null hub unless a setter is installed, so hub can be null here just in
	// that case, and then there is no hub to wait on.
	if (hub != nullptr)
		waitForPendingPackets(hub, port);
	return EKORVANE_OK;
}

int enable(KorvaneChannel *channel) {
	const int res = sendBare(channel, HUBPORT_PACKET_ENABLE);
	if (res != EKORVANE_OK)
		logerr("Failed to send TARN_PACKET_TYPE_KORVANE_ENABLE message: 0x%08x", res);
	return res;
}

KorvaneReturnCode tarnInitAfterOpen(KorvaneDevice *) { return EKORVANE_OK; }

// Opening, closing and enabling are handled here; other packet types go to the device's codec. The
// cases end in break rather than return, so that both parents taken with getParent are released
// below on each path through the switch.
KorvaneReturnCode tarnBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	if (channel == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneDevice *hub = getParent(device);
	const int port = device->deviceInfo.hubPort;
	int res;
	switch (bp->packetType) {
	case BP_OPENRESET:
		res = openReset(channel, hub, port);
		break;
	case BP_CLOSERESET:
		res = closeReset(channel, hub, port);
		break;
	case BP_ENABLE:
		res = enable(channel);
		break;
	default:
		res = hubPortSend(codecOf(device), channel, bp);
		break;
	}
	KorvaneRelease(&hub);
	KorvaneRelease(&device);
	return static_cast<KorvaneReturnCode>(res);
}

KorvaneReturnCode tarnDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	if (device == nullptr)
		return EKORVANE_FAULT;
	return static_cast<KorvaneReturnCode>(hubPortReceive(codecOf(device), device, buffer, length));
}

} // namespace

extern "C" {

int KorvaneTARNDevice_makePacket(KorvaneDevice *, KorvaneChannel *channel, int kind, int packetType,
    const uint8_t *payload, size_t length, uint8_t *buffer, size_t *bufferLength) {
	if (buffer == nullptr || bufferLength == nullptr)
		return EKORVANE_FAULT;
	// The one-byte commands use no channel, so they are answered before the channel check and may
	// come with a null channel.
	if (kind == HUBPORT_CMD_RESET || kind == HUBPORT_CMD_FIRMWARE_UPGRADE_DONE) {
		if (*bufferLength < 1)
			return EKORVANE_INVALIDARG;
		buffer[0] = static_cast<uint8_t>(kind);
		*bufferLength = 1;
		return EKORVANE_OK;
	}
	if (kind != 0)
		return EKORVANE_UNEXPECTED;
	if (channel == nullptr)
		return EKORVANE_FAULT;
	// The list starts zeroed and takes one packet, so packet[0] below is the one just added.
	// packetType is cut to its low byte: 0x101 would go out as 0x01.
	HubPortPackets packets = {};
	const int res = hubPortAddPacket(&packets, static_cast<uint8_t>(packetType), payload, length);
	if (res != EKORVANE_OK)
		return res;
	// The length goes to a local first, so a failed framing leaves the caller's *bufferLength at
	// its capacity.
	size_t framed = 0;
	const int framing = hubPortFramePacket(channel->uniqueIndex, &packets.packet[0], buffer, *bufferLength, &framed);
	if (framing != EKORVANE_OK)
		return framing;
	*bufferLength = framed;
	return EKORVANE_OK;
}

HubPortModeSetter setHubPortModeSetterForTest(HubPortModeSetter setter) {
	return gPortModeSetter.exchange(setter, std::memory_order_acq_rel);
}

// The record is a plain KorvaneDevice because this driver keeps no state of its own per device.
const DeviceDriver tarnDriver = {
    KORVANE_DRIVER_IDENTITY(tarnDriver),
    .recordSize = sizeof(KorvaneDevice),
    .initAfterOpen = tarnInitAfterOpen,
    .bridgeInput = tarnBridgeInput,
    .dataInput = tarnDataInput,
};

} // extern "C"
