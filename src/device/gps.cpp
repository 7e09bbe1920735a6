// The USB GPS receiver: its reports carry the byte stream of its GPS
// module, which the driver cuts into NMEA sentences and SkyTraq messages
// (device/nmea.h) and turns into the GPS channel's time, date, fix,
// position, heading and NMEA events.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/gps.h"
#include "device/nmea.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"

namespace {

struct KorvaneGPSDevice {
	KorvaneDevice korv;
	NmeaState state;
	NmeaRing ring;
	// Guards state and ring: the read thread parses while the open resets
	// them and waits on them (see device/usbdriver.h).
	UsbDriverLock lock;
};

KorvaneGPSDevice *gpsOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneGPSDevice *>(device); }

KorvaneReturnCode gpsInit(KorvaneDevice *device) {
	usbDriverLockInit(&gpsOf(device)->lock);
	// The class reads a receiver that has reported nothing until it is
	// opened.
	nmeaStateReset(&gpsOf(device)->state);
	return EKORVANE_OK;
}

void gpsFini(KorvaneDevice *device) { usbDriverLockFini(&gpsOf(device)->lock); }

bool stillUnknown(KorvaneGPSDevice *dev) {
	usbDriverLock(&dev->lock);
	const bool unknown = dev->state.positionFixState == 2 || dev->state.timeValid == 2 || dev->state.dateValid == 2;
	usbDriverUnlock(&dev->lock);
	return unknown;
}

KorvaneReturnCode gpsInitAfterOpen(KorvaneDevice *device) {
	KorvaneGPSDevice *dev = gpsOf(device);
	usbDriverLock(&dev->lock);
	nmeaStateReset(&dev->state);
	memset(&dev->ring, 0, sizeof dev->ring);
	usbDriverUnlock(&dev->lock);

	// The start-up report, in the input report's framing: a count, then
	// the bytes for the module. A receiver that does not take it still
	// opens.
	static const uint8_t startup[4] = {0x03, 0x37, 0x01, 0x00};
	(void)KorvaneDevice_sendpacket(device, startup, sizeof startup);

	for (int i = 0; i < 30 && stillUnknown(dev); i++)
		(void)waitForReads(device, 1, 100);
	usbDriverLock(&dev->lock);
	if (dev->state.positionFixState == 2)
		dev->state.positionFixState = 0;
	if (dev->state.timeValid == 2)
		dev->state.timeValid = 0;
	if (dev->state.dateValid == 2)
		dev->state.dateValid = 0;
	usbDriverUnlock(&dev->lock);
	return EKORVANE_OK;
}

// A packet with entry 0 the flag and, when it is 1, the record after it.
template <class Record>
void sendFlagged(KorvaneChannel *channel, uint32_t type, uint8_t valid, const Record &record,
    int (*write)(const Record *, BridgePacket *)) {
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, type, "%d", static_cast<int>(valid)) != EKORVANE_OK)
		return;
	if (valid == 1 && write(&record, bp) != EKORVANE_OK) {
		destroyBridgePacket(&bp);
		return;
	}
	(void)bridgeSendBPToChannel(channel, bp);
}

// The events of one sentence, from a copy of the state taken with them.
void sendEvents(KorvaneChannel *channel, unsigned events, const NmeaState &s) {
	if (events & NMEA_EVENT_TIME)
		sendFlagged(channel, BP_TIME, s.timeValid, s.time, writeGPSTime);
	if (events & NMEA_EVENT_FIXSTATE)
		(void)bridgeSendToChannel(channel, BP_POSITIONFIXSTATUSCHANGE, "%d", static_cast<int>(s.positionFixState));
	if (events & NMEA_EVENT_POSITION)
		(void)bridgeSendToChannel(channel, BP_POSITIONCHANGE, "%g%g%g", s.latitude, s.longitude, s.altitude);
	if (events & NMEA_EVENT_DATE)
		sendFlagged(channel, BP_DATE, s.dateValid, s.date, writeGPSDate);
	if (events & NMEA_EVENT_HEADING)
		(void)bridgeSendToChannel(channel, BP_HEADINGCHANGE, "%g%g", s.heading, s.velocity);
	if (events & NMEA_EVENT_DATA) {
		BridgePacket *bp = nullptr;
		if (createBridgePacket(&bp, BP_DATA, nullptr) != EKORVANE_OK)
			return;
		if (writeNMEAData(&s.NMEAData, bp) != EKORVANE_OK) {
			destroyBridgePacket(&bp);
			return;
		}
		(void)bridgeSendBPToChannel(channel, bp);
	}
}

KorvaneReturnCode gpsDataInput(KorvaneDevice *device, const uint8_t *report, size_t length) {
	if (report == nullptr || length == 0)
		return EKORVANE_OK;
	// The count is the board's: the bytes past the report are not there.
	size_t n = report[0];
	if (n > length - 1) {
		logwarn("GPS report of %zu bytes counts %zu module bytes", length, n);
		n = length - 1;
	}
	KorvaneGPSDevice *dev = gpsOf(device);
	usbDriverLock(&dev->lock);
	nmeaRingAppend(&dev->ring, report + 1, n);
	for (;;) {
		char message[NMEA_MESSAGE_SIZE];
		const NmeaMessageKind kind = nmeaRingNext(&dev->ring, message);
		if (kind == NMEA_MESSAGE_NONE)
			break;
		if (kind != NMEA_MESSAGE_SENTENCE)
			continue;
		usbDriverUnlock(&dev->lock);
		KorvaneChannel *channel = getChannel(device, 0);
		usbDriverLock(&dev->lock);
		unsigned events = 0;
		if (nmeaParseSentence(message, &dev->state, channel != nullptr, &events) != EKORVANE_OK)
			logwarn("Error parsing NMEA sentence.");
		if (channel != nullptr) {
			const NmeaState copy = dev->state;
			usbDriverUnlock(&dev->lock);
			sendEvents(channel, events, copy);
			KorvaneRelease(&channel);
			usbDriverLock(&dev->lock);
		}
	}
	usbDriverUnlock(&dev->lock);
	return EKORVANE_OK;
}

KorvaneReturnCode gpsBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	// The GPS channel keeps no setting: nothing for the board to be told.
	if (channel->class_ != KORVCHCLASS_GPS)
		return usbUnexpectedChannelClass();
	return static_cast<KorvaneReturnCode>(usbInputRequest(bp));
}

} // namespace

int gpsDeviceState(KorvaneDevice *device, int32_t index, NmeaState *out) {
	if (device == nullptr || device->driver != &gpsDriver || index != 0 || out == nullptr)
		return 0;
	KorvaneGPSDevice *dev = gpsOf(device);
	usbDriverLock(&dev->lock);
	*out = dev->state;
	usbDriverUnlock(&dev->lock);
	return 1;
}

extern "C" {

const DeviceDriver gpsDriver = {
    KORVANE_DRIVER_IDENTITY(gpsDriver),
    .recordSize = sizeof(KorvaneGPSDevice),
    .init = gpsInit,
    .initAfterOpen = gpsInitAfterOpen,
    .bridgeInput = gpsBridgeInput,
    .dataInput = gpsDataInput,
    .fini = gpsFini,
};

} // extern "C"
