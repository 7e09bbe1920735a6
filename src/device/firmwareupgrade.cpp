// The firmware-upgrade device: a directly attached board while its loader
// runs. It takes a firmware image from its channel and writes it with the
// general packet protocol: erase, then upload block by block with progress
// events to the channel.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/generic.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/gpp.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"

namespace {

constexpr double kUnknown = 1e300;

struct KorvaneFirmwareUpgradeDevice {
	KorvaneDevice korv;
	// Unknown from each open; the channel class starts from it.
	double progress;
};

KorvaneFirmwareUpgradeDevice *loaderOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneFirmwareUpgradeDevice *>(device);
}

KorvaneReturnCode loaderInitAfterOpen(KorvaneDevice *device) {
	double unknown = kUnknown;
	__atomic_store(&loaderOf(device)->progress, &unknown, __ATOMIC_RELEASE);
	return EKORVANE_OK;
}

// Its input packets are protocol responses, which the read path hands to
// the protocol before a driver sees them.
KorvaneReturnCode loaderDataInput(KorvaneDevice *, const uint8_t *, size_t) { return EKORVANE_OK; }

// The image the packet carries, in a new buffer of *length bytes (give it
// back with zul_free). An image the protocol cannot upload is refused here,
// before the device is erased.
KorvaneReturnCode decodeImage(BridgePacket *bp, uint8_t **image, uint32_t *length) {
	int index = 0;
	uint32_t size = 0;
	int res = bridgePacketBase64Decode(bp, nullptr, &size, &index);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	if (size > GPP_FIRMWARE_MAX_SIZE)
		return EKORVANE_INVALIDARG;
	// One byte more than needed, so that an empty image has a buffer too.
	auto *buffer = static_cast<uint8_t *>(zul_alloc(size + 1, ZULM_SLEEP | ZULM_ZERO));
	uint32_t decoded = size;
	res = bridgePacketBase64Decode(bp, buffer, &decoded, &index);
	if (res != EKORVANE_OK) {
		zul_free(buffer, size + 1);
		return static_cast<KorvaneReturnCode>(res);
	}
	*image = buffer;
	*length = size;
	return EKORVANE_OK;
}

KorvaneReturnCode sendFirmware(KorvaneChannel *channel, BridgePacket *bp) {
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	uint8_t *image = nullptr;
	uint32_t length = 0;
	int res = decodeImage(bp, &image, &length);
	if (res == EKORVANE_OK) {
		res = GPP_eraseFirmware(device);
		if (res == EKORVANE_OK)
			res = GPP_upgradeFirmware(device, image, length, channel);
		zul_free(image, length + 1);
	}
	KorvaneRelease(&device);
	return static_cast<KorvaneReturnCode>(res);
}

KorvaneReturnCode loaderBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return oneRequestBridgeInput(channel, bp, BP_SENDFIRMWARE, sendFirmware);
}

double loaderReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t) {
	if (reading != KORVANE_READING_PROGRESS)
		return kUnknown;
	double progress;
	__atomic_load(&loaderOf(device)->progress, &progress, __ATOMIC_ACQUIRE);
	return progress;
}

KorvaneReturnCode loaderInit(KorvaneDevice *device) {
	device->reading = loaderReading;
	loaderOf(device)->progress = kUnknown;
	return EKORVANE_OK;
}

} // namespace

extern "C" {

const DeviceDriver firmwareUpgradeDriver = {
    KORVANE_DRIVER_IDENTITY(firmwareUpgradeDriver),
    .recordSize = sizeof(KorvaneFirmwareUpgradeDevice),
    .init = loaderInit,
    .initAfterOpen = loaderInitAfterOpen,
    .bridgeInput = loaderBridgeInput,
    .dataInput = loaderDataInput,
};

} // extern "C"
