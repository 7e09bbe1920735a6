// The plain driver hooks, for every device class whose own driver does not
// exist yet.
//
// They do the least a device needs to be created, opened, attached to
// channels, closed and released: the packets every attach and close sends
// (reset on open, enable, reset on close) are accepted, every other request
// is refused as unsupported, and input packets are ignored.  The records
// that use them are generated (drivers.gen.cpp); a driver's own file
// replaces its class's record there (its line in tools/data/devices.txt).

#include "device/generic.h"

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/device.h"
#include "device/driver.h"
#include "util/log_internal.h"

// The packets every attach and close sends: reset on open, enable, reset
// on close.
static bool isAttachOrClose(uint32_t packetType) {
	return packetType == BP_OPENRESET || packetType == BP_CLOSERESET || packetType == BP_ENABLE;
}

extern "C" {

KorvaneReturnCode plainInitAfterOpen(KorvaneDevice *) { return EKORVANE_OK; }

KorvaneReturnCode plainBridgeInput(KorvaneChannel *, BridgePacket *bp) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	return isAttachOrClose(bp->packetType) ? EKORVANE_OK : EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode oneRequestBridgeInput(KorvaneChannel *channel, BridgePacket *bp, uint32_t request,
    KorvaneReturnCode (*handle)(KorvaneChannel *channel, BridgePacket *bp)) {
	if (channel == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (isAttachOrClose(bp->packetType))
		return EKORVANE_OK;
	if (bp->packetType == request)
		return handle(channel, bp);
	logerr("Unexpected packet type");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode plainDataInput(KorvaneDevice *, const uint8_t *, size_t) { return EKORVANE_OK; }

// ---------------------------------------------------------------------------
// Driver lookups shared by every driver

const DriverModel *driverModel(const DeviceDriver *driver, uint32_t uid) {
	if (driver == nullptr)
		return nullptr;
	for (size_t i = 0; i < driver->modelCount; i++)
		if (driver->models[i].uid == uid)
			return &driver->models[i];
	return nullptr;
}

static bool listsInProcess(const DeviceDriver *driver, uint32_t packetType) {
	for (size_t i = 0; i < driver->inProcessRequestCount; i++)
		if (driver->inProcessRequests[i] == packetType)
			return true;
	return false;
}

int driverAnswersInProcess(const KorvaneDevice *device, uint32_t packetType) {
	if (device == nullptr || device->driver == nullptr)
		return 0;
	const DeviceDriver *driver = device->driver;
	if (!listsInProcess(driver, packetType))
		return 0;
	return driver->answersInProcess == nullptr || driver->answersInProcess(device) != 0 ? 1 : 0;
}

int anyDriverAnswersInProcess(uint32_t packetType) {
	// Class 0 names no driver; the table has no gaps after it.
	for (uint32_t c = 1; const DeviceDriver *driver = deviceDriverOfClass(c); c++)
		if (listsInProcess(driver, packetType))
			return 1;
	return 0;
}

} // extern "C"
