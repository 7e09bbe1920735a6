// The generic device: a directly attached device without a class of its
// own, whose packets pass between the device and the application's generic
// channel untouched.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/generic.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/connection.h"
#include "util/log_internal.h"

namespace {

struct KorvaneGenericDevice {
	KorvaneDevice korv;
	// Set when the device opens (under its run lock), read by requests
	// and by the channel class as it attaches.
	uint32_t INPacketLength;  // bytes of the device's input packets
	uint32_t OUTPacketLength; // bytes every packet sent must have
};

KorvaneGenericDevice *genericOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneGenericDevice *>(device); }

uint32_t load(const uint32_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

void store(uint32_t *field, uint32_t value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

// An SPI device's packets are the transport's fixed size; a USB device's
// are its input report's.
uint32_t inPacketLength(KorvaneDevice *device) {
	switch (device->deviceInfo.UDD != nullptr ? device->deviceInfo.UDD->type : 0) {
	case KORVCONN_SPI:
		return KORVANE_SPI_MAX_PACKET_SIZE;
	case KORVCONN_USB: {
		const KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
		return conn != nullptr ? conn->inputReportLength : 0;
	}
	default:
		return 0;
	}
}

KorvaneReturnCode genericInitAfterOpen(KorvaneDevice *device) {
	KorvaneGenericDevice *dev = genericOf(device);
	store(&dev->OUTPacketLength, static_cast<uint32_t>(getMaxOutPacketSize(device)));
	store(&dev->INPacketLength, inPacketLength(device));
	return EKORVANE_OK;
}

// A packet goes out only at exactly the device's output packet size.
KorvaneReturnCode sendRawPacket(KorvaneChannel *channel, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%*R") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	const uint32_t expected = load(&genericOf(device)->OUTPacketLength);
	const uint16_t count = getBridgePacketArrayCnt(bp, 0);
	KorvaneReturnCode res;
	if (count != expected || count == 0)
		res = EKORVANE_INVALIDARG;
	else if (count > KORVANE_MAX_PACKET_SIZE)
		res = EKORVANE_UNSUPPORTED; // a report larger than any packet the transports carry
	else
		res = static_cast<KorvaneReturnCode>(KorvaneDevice_sendpacket(device, getBridgePacketUInt8Array(bp, 0), count));
	KorvaneRelease(&device);
	return res;
}

KorvaneReturnCode genericBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return oneRequestBridgeInput(channel, bp, BP_SENDPACKET, sendRawPacket);
}

// Every input packet goes to the channel as it was read; without a channel
// it is dropped.
KorvaneReturnCode genericDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	KorvaneChannel *channel = getChannel(device, 0);
	if (channel == nullptr)
		return EKORVANE_OK;
	const int res = bridgeSendToChannel(channel, BP_PACKET, "%*R", static_cast<int>(length), buffer);
	KorvaneRelease(&channel);
	return static_cast<KorvaneReturnCode>(res);
}

double genericReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t) {
	switch (reading) {
	case KORVANE_READING_INPACKETLENGTH:
		return load(&genericOf(device)->INPacketLength);
	case KORVANE_READING_OUTPACKETLENGTH:
		return load(&genericOf(device)->OUTPacketLength);
	default:
		return 1e300;
	}
}

KorvaneReturnCode genericInit(KorvaneDevice *device) {
	device->reading = genericReading;
	return EKORVANE_OK;
}

} // namespace

extern "C" {

const DeviceDriver genericDriver = {
    KORVANE_DRIVER_IDENTITY(genericDriver),
    .recordSize = sizeof(KorvaneGenericDevice),
    .init = genericInit,
    .initAfterOpen = genericInitAfterOpen,
    .bridgeInput = genericBridgeInput,
    .dataInput = genericDataInput,
};

} // extern "C"
