// Sending on the hub-port bus: a channel's packet or one-byte command to
// its hub-port device (framed here, wrapped for the hub by the hub driver,
// carried by the core's parent send path), the status byte each device
// answers and its return code, and the exported hub-port queries and
// calibration requests.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/handle.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/shell.h"
#include "transport/deviceio.h"
#include "transport/hub.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"

namespace {

// Reaches a hub-port device from a channel or device handle, either to send to it or to read its
// port settings. Sends meet in sendTARNPacketTransaction, which builds the bytes on its stack,
// passes them to the channel's parent device and drops its reference to that device afterwards.
// The calibration requests first pass calibrationChannel, then go out as ordinary data packets.
// The queries resolve the handle to a referenced device, and walk up to a hub where one is needed.
// Device references taken along the way are released before returning, except the hub that
// Korvane_getHub hands to its caller.
bool attachedOrDetaching(void *object) {
	return KorvaneCKFlags(object, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) != 0;
}

// The first hub at or above the device, with a reference, or null.
KorvaneDevice *hubAbove(KorvaneDevice *device) {
	// The walk takes its own reference first, so that each step can release what it holds without
	// touching the caller's. A null start gives null, which lets callers pass on a failed lookup
	// unchecked.
	KorvaneDevice *d = device;
	if (d != nullptr)
		KorvaneRetain(d);
	while (d != nullptr && d->deviceInfo.class_ != KORVCLASS_HUB) {
		// The parent is fetched before the child is released, since the child is what leads to it.
		// On leaving the loop just one reference is held, on the hub, or none when the tree ends
		// without one.
		KorvaneDevice *up = getParent(d);
		KorvaneRelease(&d);
		d = up;
	}
	return d;
}

// The device behind a handle (the device, or a channel's parent) with a
// reference, or null.
KorvaneDevice *deviceBehind(KorvaneHandle handle) {
	// The device case adds a reference because getParent in the channel case returns one too.
	// Callers can then release the result the same way for both kinds of handle.
	if (KorvaneDevice *device = KorvaneDeviceCast(handle)) {
		KorvaneRetain(device);
		return device;
	}
	if (KorvaneChannelCast(handle) != nullptr)
		return getParent(handle);
	return nullptr;
}

// A hub-port setting of a handle: the attached device's, or for a channel
// that is not attached the one its open asks for.
template <class DeviceField, class OpenField>
KorvaneReturnCode hubPortSetting(
    KorvaneHandle handle, int *out, DeviceField KorvaneDeviceInfo::*fromDevice, OpenField KorvaneOpenInfo::*fromOpen) {
	// Only channels and devices have these settings, so a handle of another kind is answered like
	// a null one, before its flags are looked at.
	if (out == nullptr || (KorvaneChannelCast(handle) == nullptr && KorvaneDeviceCast(handle) == nullptr))
		return EKORVANE_FAULT;
	// A handle that is still detaching is answered from its device, so the real port stays
	// readable until the detach is over. Only after that does a channel fall back to what its open
	// asked for.
	if (attachedOrDetaching(handle)) {
		KorvaneDevice *device = deviceBehind(handle);
		if (device == nullptr)
			return EKORVANE_NOTATTACHED;
		*out = device->deviceInfo.*fromDevice;
		KorvaneRelease(&device);
		return EKORVANE_OK;
	}
	KorvaneChannel *ch = KorvaneChannelCast(handle);
	// Without open parameters there is nothing to report. A device that is not attached ends up at
	// the same EKORVANE_UNEXPECTED, because the channel cast gives null for it.
	if (ch != nullptr && ch->openInfo != nullptr) {
		KorvaneLock(ch);
		*out = ch->openInfo->*fromOpen;
		KorvaneUnlock(ch);
		return EKORVANE_OK;
	}
	return EKORVANE_UNEXPECTED;
}

// The checks of the calibration requests: the attached channel on a hub
// port, or the code to answer.
KorvaneReturnCode calibrationChannel(KorvaneHandle handle, KorvaneChannel **channel) {
	// The order of the checks decides the code: a device handle is told the request is unsupported
	// even when it is detached, while a channel must be attached before its port kind is looked
	// at. *channel is written only on success, and no reference is added for it.
	if (handle == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneDeviceCast(handle) != nullptr)
		return EKORVANE_UNSUPPORTED;
	KorvaneChannel *ch = KorvaneChannelCast(handle);
	if (ch == nullptr)
		return EKORVANE_FAULT;
	if (!KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	if (!isTarnChannel(ch))
		return EKORVANE_UNSUPPORTED;
	*channel = ch;
	return EKORVANE_OK;
}

} // namespace

extern "C" {

// Maps a status byte to the library's code; the mesh dongle's input path uses it too. 0xE5 and
// 0xE6 share one code, and a byte without a case, such as 0xE8, becomes EKORVANE_UNEXPECTED rather
// than passing for success.
KorvaneReturnCode TARNPacketStatusCode_to_KorvaneReturnCode(int status) {
	switch (status) {
	case 0xE0:
		return EKORVANE_OK;
	case 0xE1:
		return EKORVANE_BUSY;
	case 0xE2:
		return EKORVANE_INVALIDARG;
	case 0xE3:
		return EKORVANE_INVALIDPACKET;
	case 0xE4:
		return EKORVANE_NOTCONFIGURED;
	case 0xE5:
	case 0xE6:
		return EKORVANE_INVALID;
	case 0xE7:
		return EKORVANE_NOMEMORY;
	case 0xE9:
		return EKORVANE_NOTATTACHED;
	case 0xEA:
		return EKORVANE_FBIG;
	default:
		return EKORVANE_UNEXPECTED;
	}
}

// The common end of the send functions. Kind 0 frames a typed payload for the channel's port; the
// two command kinds go out as a single unframed byte, and their packetType, bytes and length are
// ignored. A null transaction is what the plain senders pass.
int sendTARNPacketTransaction(KorvaneChannel *channel, int kind, int packetType, const uint8_t *bytes, size_t length,
    KorvaneTransaction *transaction, void *replyContext) {
	ZUL_ASSERT(channel != nullptr);
	// This reference keeps the device alive through the send. Errors below are therefore collected
	// in res instead of returned at once, so that each path reaches the release.
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		zul_fatal("sendTARNPacket: channel without a device");
	uint8_t packet[KORVANE_MAX_PACKET_SIZE] = {};
	size_t size = 0;
	int res = EKORVANE_OK;
	if (kind == 0) {
		// The type and length are narrowed to one byte each further down. Checking here keeps a
		// type of 0x101 from going out as 0x01, and keeps the copy inside p.payload. A null
		// pointer is accepted only with length 0.
		if (length > HUBPORT_MAX_PAYLOAD || (bytes == nullptr && length > 0) || packetType < 0 || packetType > 0xFF) {
			res = EKORVANE_INVALIDARG;
		} else {
			HubPortPacket p;
			p.type = static_cast<uint8_t>(packetType);
			p.length = static_cast<uint8_t>(length);
			if (length > 0)
				memcpy(p.payload, bytes, length);
			// The channel's uniqueIndex goes into the framing, and size receives the framed
			// length. The limit passed is the hub-port packet size, not the size of the local
			// buffer.
			res = hubPortFramePacket(channel->uniqueIndex, &p, packet, KORVANE_TARN_MAX_OUT_PACKET_SIZE, &size);
		}
	} else if (kind == TARN_CMD_RESET || kind == TARN_CMD_FIRMWARE_UPGRADE_DONE) {
		packet[0] = static_cast<uint8_t>(kind);
		size = 1;
	} else {
		res = EKORVANE_UNEXPECTED;
	}
	// Nothing is sent unless the packet was built; a framing or argument error goes back to the
	// caller unchanged.
	if (res == EKORVANE_OK)
		res = KorvaneDevice_sendpacketTransaction(device, packet, size, transaction, replyContext);
	KorvaneRelease(&device);
	return res;
}

int sendTARNPacket(
    KorvaneChannel *channel, int kind, int packetType, const uint8_t *bytes, size_t length, void *replyContext) {
	return sendTARNPacketTransaction(channel, kind, packetType, bytes, length, nullptr, replyContext);
}

// Fixes the kind to 0, so a caller of the data variants cannot send a bare command byte by
// mistake.
int sendTARNDataPacket(
    KorvaneChannel *channel, int packetType, const uint8_t *bytes, size_t length, void *replyContext) {
	return sendTARNPacketTransaction(channel, 0, packetType, bytes, length, nullptr, replyContext);
}

int sendTARNDataPacketTransaction(KorvaneChannel *channel, int packetType, const uint8_t *bytes, size_t length,
    KorvaneTransaction *transaction, void *replyContext) {
	return sendTARNPacketTransaction(channel, 0, packetType, bytes, length, transaction, replyContext);
}

// ---------------------------------------------------------------------------
// Exported

KorvaneReturnCode Korvane_enterCalibrationMode(KorvaneHandle handle, uint32_t value) {
	KorvaneChannel *ch = nullptr;
	const KorvaneReturnCode res = calibrationChannel(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	// The value travels most significant byte first whatever the host's byte order: 0x01020304 is
	// sent as 01 02 03 04.
	const uint8_t payload[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
	    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
	return static_cast<KorvaneReturnCode>(
	    sendTARNDataPacket(ch, TARN_PACKET_TYPE_CALIBRATION_ENTER, payload, sizeof payload, nullptr));
}

KorvaneReturnCode Korvane_writeCalibrationData(KorvaneHandle handle, int index, const uint8_t *data, size_t length) {
	KorvaneChannel *ch = nullptr;
	const KorvaneReturnCode res = calibrationChannel(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	// The limit guards the fixed array below and also keeps the length within its one-byte field.
	if (length > TARN_CALIBRATION_MAX_WRITE || (data == nullptr && length > 0))
		return EKORVANE_INVALIDARG;
	// Two leading bytes, index and length, precede the data. Writing AA BB at index 3 sends 03 02
	// AA BB, so the packet length is 4, not 2.
	uint8_t payload[2 + TARN_CALIBRATION_MAX_WRITE];
	payload[0] = static_cast<uint8_t>(index);
	payload[1] = static_cast<uint8_t>(length);
	if (length > 0)
		memcpy(payload + 2, data, length);
	return static_cast<KorvaneReturnCode>(
	    sendTARNDataPacket(ch, TARN_PACKET_TYPE_CALIBRATION_WRITE, payload, length + 2, nullptr));
}

KorvaneReturnCode Korvane_exitCalibrationMode(KorvaneHandle handle) {
	KorvaneChannel *ch = nullptr;
	const KorvaneReturnCode res = calibrationChannel(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	return static_cast<KorvaneReturnCode>(
	    sendTARNDataPacket(ch, TARN_PACKET_TYPE_CALIBRATION_EXIT, nullptr, 0, nullptr));
}

// Unlike the other calibration calls this needs no attached channel, so a handler can be set
// before the device appears.
KorvaneReturnCode Korvane_setOnCalibrationDataHandler(
    KorvaneHandle handle, Korvane_OnCalibrationDataCallback fptr, void *ctx) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = KorvaneChannelCast(handle);
	if (ch == nullptr)
		return KorvaneDeviceCast(handle) != nullptr ? EKORVANE_UNSUPPORTED : EKORVANE_FAULT;
	// Function and context are stored under one lock, so that a reader holding it cannot pair a
	// new function with an old context.
	KorvaneLock(ch);
	ch->CalibrationData = fptr;
	ch->CalibrationDataCtx = ctx;
	KorvaneUnlock(ch);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getDeviceTARNID(KorvaneHandle handle, uint32_t *id) {
	if (handle == nullptr || id == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneCast(handle) == nullptr)
		return EKORVANE_FAULT;
	// A detaching handle still gets an answer. The id is 0 when the device has no definition row,
	// so 0 with EKORVANE_OK does not name a known device.
	if (!attachedOrDetaching(handle))
		return EKORVANE_NOTATTACHED;
	KorvaneDevice *device = deviceBehind(handle);
	if (device == nullptr)
		return EKORVANE_FAULT;
	*id = device->deviceInfo.UDD != nullptr ? device->deviceInfo.UDD->tarnID : 0;
	KorvaneRelease(&device);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getHubPort(KorvaneHandle handle, int *port) {
	return hubPortSetting(handle, port, &KorvaneDeviceInfo::hubPort, &KorvaneOpenInfo::hubPort);
}

KorvaneReturnCode Korvane_getHubPortCount(KorvaneHandle handle, int *count) {
	if (count == nullptr || KorvaneCast(handle) == nullptr)
		return EKORVANE_FAULT;
	if (!attachedOrDetaching(handle))
		return EKORVANE_NOTATTACHED;
	KorvaneDevice *device = deviceBehind(handle);
	// The search starts at the device itself, so a hub handle reports its own port count. A null
	// device gives a null hub and ends in EKORVANE_WRONGDEVICE.
	KorvaneDevice *hub = hubAbove(device);
	if (device != nullptr)
		KorvaneRelease(&device);
	if (hub == nullptr)
		return EKORVANE_WRONGDEVICE;
	*count = hubPortCountOf(hub);
	KorvaneRelease(&hub);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getHub(KorvaneHandle handle, KorvaneHandle *hub) {
	if (KorvaneCast(handle) == nullptr || hub == nullptr)
		return EKORVANE_FAULT;
	// The search starts at the parent, so asking a hub for its hub looks above it and does not
	// return the hub itself.
	KorvaneDevice *above = getParent(handle);
	KorvaneDevice *found = hubAbove(above);
	if (above != nullptr)
		KorvaneRelease(&above);
	// On success the reference taken by hubAbove is not released here but passes to the caller
	// through *hub, who must release it.
	if (found == nullptr)
		return EKORVANE_WRONGDEVICE;
	*hub = &found->header;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getIsHubPortDevice(KorvaneHandle handle, int *isHubPortDevice) {
	return hubPortSetting(handle, isHubPortDevice, &KorvaneDeviceInfo::isHubPort, &KorvaneOpenInfo::isHubPortDevice);
}

} // extern "C"
