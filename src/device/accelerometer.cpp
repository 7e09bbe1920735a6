// The accelerometer boards: one sample of two or three axes per input
// report at a fixed report period, sent to the one accelerometer channel
// when its data interval has passed and it moved by the change trigger;
// an axis beyond the board's range is reported as saturation instead.

#include <stddef.h>
#include <stdint.h>
#include <math.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "core/errors.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"

// One accelerometer model: acceleration = (raw - zero) / countsPerG, raw
// little-endian 16-bit (signed or not), rounded to places decimals.
struct AccelerometerModel {
	int axes;
	double limit; // symmetric range, g
	uint32_t reportPeriod;
	int signedRaw;
	double zero;
	double countsPerG;
	int places;
};

extern const struct AccelerometerModel accelerometerQZ504 = {2, 2.0, 39, 1, 16384.0, 2000.0, 4};
extern const struct AccelerometerModel accelerometerQZ533 = {2, 5.0, 16, 0, 32768.0, 4000.0, 5};
extern const struct AccelerometerModel accelerometerQZ539 = {3, 3.0, 16, 0, 32768.0, 6553.6, 5};

namespace {

struct KorvaneAccelerometerDevice {
	KorvaneDevice korv;
	double acceleration[3];
	double accelerationChangeTrigger;
	double timestamp;
	double accelerationMax;
	double accelerationMin;
	int32_t reportPeriod;
	int32_t dataInterval;
	int64_t nextReportTime;
	uint64_t reportCount; // input reports since the record was created
	double lastAcceleration[3];
	const AccelerometerModel *model;
	UsbDriverLock lock; // guards every field above (see device/usbdriver.h)
};

KorvaneAccelerometerDevice *accelOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneAccelerometerDevice *>(device);
}

const AccelerometerModel *modelOf(KorvaneDevice *device) {
	return static_cast<const AccelerometerModel *>(usbModelConstants(device));
}

KorvaneReturnCode accelInit(KorvaneDevice *device) {
	KorvaneAccelerometerDevice *dev = accelOf(device);
	usbDriverLockInit(&dev->lock);
	// What the class reads is unknown until the board is opened and
	// reports.
	for (double &a : dev->acceleration)
		a = USB_UNKNOWN_DOUBLE;
	dev->timestamp = USB_UNKNOWN_DOUBLE;
	return EKORVANE_OK;
}

void accelFini(KorvaneDevice *device) { usbDriverLockFini(&accelOf(device)->lock); }

KorvaneReturnCode accelInitAfterOpen(KorvaneDevice *device) {
	const AccelerometerModel *m = modelOf(device);
	if (m == nullptr)
		return usbUnexpectedDevice();
	KorvaneAccelerometerDevice *dev = accelOf(device);
	usbDriverLock(&dev->lock);
	dev->model = m;
	dev->accelerationMax = m->limit;
	dev->accelerationMin = -m->limit;
	dev->reportPeriod = static_cast<int32_t>(m->reportPeriod);
	for (int i = 0; i < 3; i++) {
		const double start = i < m->axes ? USB_UNKNOWN_DOUBLE : 0.0;
		dev->acceleration[i] = start;
		dev->lastAcceleration[i] = start;
	}
	dev->accelerationChangeTrigger = 0.001;
	dev->timestamp = 0;
	usbDriverUnlock(&dev->lock);
	(void)waitForReads(device, 1, 100);
	return EKORVANE_OK;
}

enum class Outcome { None, Saturated, Changed };

KorvaneReturnCode accelDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const AccelerometerModel *m = modelOf(device);
	if (m == nullptr)
		return usbUnexpectedDevice();
	// A report shorter than the model's samples carries no sample.
	if (buffer == nullptr || length < static_cast<size_t>(2 * m->axes))
		return EKORVANE_OK;
	double value[3] = {0, 0, 0};
	for (int i = 0; i < m->axes; i++) {
		const uint16_t word = static_cast<uint16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
		const double raw = m->signedRaw ? static_cast<double>(static_cast<int16_t>(word)) : static_cast<double>(word);
		value[i] = round_double((raw - m->zero) / m->countsPerG, m->places);
	}

	KorvaneAccelerometerDevice *dev = accelOf(device);
	Outcome outcome = Outcome::None;
	double sent[3];
	double timestamp;
	// Whether the channel listens, found before the driver's lock is taken.
	KorvaneChannel *channel = getChannel(device, 0);
	usbDriverLock(&dev->lock);
	dev->timestamp += dev->reportPeriod;
	dev->reportCount++;
	for (int i = 0; i < m->axes; i++)
		dev->acceleration[i] =
		    (value[i] > dev->accelerationMax || value[i] < dev->accelerationMin) ? USB_UNKNOWN_DOUBLE : value[i];
	const int64_t now = static_cast<int64_t>(dev->reportPeriod * dev->reportCount);
	if (channel != nullptr && now >= dev->nextReportTime) {
		bool saturated = false, changed = false;
		for (int i = 0; i < m->axes; i++) {
			if (dev->acceleration[i] == USB_UNKNOWN_DOUBLE)
				saturated = true;
			else if (dev->lastAcceleration[i] == USB_UNKNOWN_DOUBLE ||
			         fabs(dev->acceleration[i] - dev->lastAcceleration[i]) >= dev->accelerationChangeTrigger)
				changed = true;
		}
		if (saturated) {
			outcome = Outcome::Saturated;
		} else if (changed) {
			outcome = Outcome::Changed;
			memcpy(dev->lastAcceleration, dev->acceleration, sizeof dev->lastAcceleration);
			dev->nextReportTime = now + dev->dataInterval;
		}
	}
	memcpy(sent, dev->acceleration, sizeof sent);
	timestamp = dev->timestamp;
	usbDriverUnlock(&dev->lock);

	if (outcome == Outcome::Saturated)
		usbSendErrorEvent(device, 0, EEKORVANE_SATURATION, "Saturation Detected.");
	else if (outcome == Outcome::Changed)
		(void)usbSendToChannel(device, 0, BP_ACCELERATIONCHANGE, "%3G%g", sent, timestamp);
	KorvaneRelease(&channel);
	return EKORVANE_OK;
}

// A request of the board's channel, under the driver's lock.
int accelRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	if (channel->class_ != KORVCHCLASS_ACCELEROMETER)
		return usbUnexpectedChannelClass();
	KorvaneAccelerometerDevice *dev = accelOf(device);
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		dev->accelerationChangeTrigger = getBridgePacketDouble(bp, 0);
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL: {
		const AccelerometerModel *m = static_cast<const AccelerometerModel *>(constants);
		dev->dataInterval = static_cast<int32_t>(HANDLE_DATAINTERVAL_PKT(bp, m->reportPeriod));
		dev->nextReportTime = 0;
		return EKORVANE_OK;
	}
	default:
		return usbInputRequest(bp);
	}
}

KorvaneReturnCode accelBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneAccelerometerDevice, lock), accelRequest);
}

// The last sample, which the board's channel starts from when it attaches.
double accelReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const int axis = reading - KORVANE_READING_ACCELERATION0;
	if (index != 0 || axis < 0 || axis > 3)
		return USB_UNKNOWN_DOUBLE;
	KorvaneAccelerometerDevice *dev = accelOf(device);
	usbDriverLock(&dev->lock);
	const double v = axis == 3 ? dev->timestamp : dev->acceleration[axis];
	usbDriverUnlock(&dev->lock);
	return v;
}

} // namespace

extern "C" {

const DeviceDriver accelerometerDriver = {
    KORVANE_DRIVER_IDENTITY(accelerometerDriver),
    .recordSize = sizeof(KorvaneAccelerometerDevice),
    .init = accelInit,
    .initAfterOpen = accelInitAfterOpen,
    .bridgeInput = accelBridgeInput,
    .dataInput = accelDataInput,
    .reading = accelReading,
    .fini = accelFini,
};

} // extern "C"
