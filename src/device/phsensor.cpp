// The USB pH adapter: each report's raw electrode reading becomes the
// electrode voltage (a voltage input) and a temperature-corrected pH value
// (a pH sensor), each sent at its channel's data interval and change
// trigger. The board takes no output reports.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"

// The model's constants.
struct PHSensorModel {
	uint32_t reportPeriod; // ms between input reports
	double countsPerVolt;  // raw counts of one volt at the board's input
};

extern const PHSensorModel phSensorQZ538 = {80, 13104.0};

namespace {

constexpr double kDefaultTrigger = 0.0001;
constexpr double kDefaultTemperature = 25.0;
constexpr double kPHMin = 0.0;
constexpr double kPHMax = 14.0;

struct KorvanePHSensorDevice {
	KorvaneDevice korv;
	double voltage;     // electrode volts; unknown when out of range
	double PH;          // unknown when out of range
	double temperature; // the correction temperature, degrees Celsius
	double voltageMax, voltageMin;
	UsbReportedValue voltageValue; // last sent, trigger, data interval
	UsbReportedValue PHValue;
	uint64_t reportCount; // input reports since the record was created
	UsbDriverLock lock;   // guards everything above
};

KorvanePHSensorDevice *phOf(KorvaneDevice *device) { return reinterpret_cast<KorvanePHSensorDevice *>(device); }

const PHSensorModel *modelOf(const KorvaneDevice *device) {
	return static_cast<const PHSensorModel *>(usbModelConstants(device));
}

// The electrode voltage of the board's input voltage v.
double electrodeVoltage(double v) { return (2.5 - v) / 4.745; }

// The temperature-corrected Nernst conversion of the board's input voltage.
double calculatePH(double v, double celsius) {
	const double slope = 8.31441 * (273.15 + celsius) / 96484.6 * 2.3;
	return 7.0 - electrodeVoltage(v) / slope;
}

KorvaneReturnCode phInit(KorvaneDevice *device) {
	KorvanePHSensorDevice *dev = phOf(device);
	usbDriverLockInit(&dev->lock);
	// What a class reads is unknown until the board reports it.
	dev->voltage = dev->PH = USB_UNKNOWN_DOUBLE;
	return EKORVANE_OK;
}

void phFini(KorvaneDevice *device) { usbDriverLockFini(&phOf(device)->lock); }

KorvaneReturnCode phInitAfterOpen(KorvaneDevice *device) {
	const PHSensorModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvanePHSensorDevice *dev = phOf(device);
	usbDriverLock(&dev->lock);
	dev->voltageMax = round_double(electrodeVoltage(0.0), 6);
	dev->voltageMin = round_double(electrodeVoltage(65535.0 / model->countsPerVolt), 6);
	dev->voltage = USB_UNKNOWN_DOUBLE;
	dev->PH = USB_UNKNOWN_DOUBLE;
	dev->temperature = kDefaultTemperature;
	// The data intervals and next-due times stay as they were.
	dev->voltageValue.lastSent = USB_UNKNOWN_DOUBLE;
	dev->voltageValue.trigger = kDefaultTrigger;
	dev->PHValue.lastSent = USB_UNKNOWN_DOUBLE;
	dev->PHValue.trigger = kDefaultTrigger;
	usbDriverUnlock(&dev->lock);
	(void)waitForReads(device, 1, 100);
	return EKORVANE_OK;
}

// Sends the value to the channel in the slot when it is known, due and
// moved by its trigger; nothing for a channel not attached.
void sendDue(
    KorvanePHSensorDevice *dev, int slot, UsbReportedValue *value, double sample, uint64_t clock, uint32_t packetType) {
	if (sample == USB_UNKNOWN_DOUBLE)
		return;
	KorvaneChannel *channel = getChannel(&dev->korv, slot);
	if (channel == nullptr)
		return;
	usbDriverLock(&dev->lock);
	const int due = usbValueDue(value, clock, sample);
	usbDriverUnlock(&dev->lock);
	if (due)
		(void)bridgeSendToChannel(channel, packetType, "%g", sample);
	KorvaneRelease(&channel);
}

KorvaneReturnCode phDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const PHSensorModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (length < 2)
		return usbShortReport(device, length, 2);
	KorvanePHSensorDevice *dev = phOf(device);
	const double v = usbLe16(buffer) / model->countsPerVolt;
	usbDriverLock(&dev->lock);
	const double ph = round_double(calculatePH(v, dev->temperature), 4);
	const double volts = round_double(electrodeVoltage(v), 6);
	dev->reportCount++;
	dev->PH = ph < kPHMin || ph > kPHMax ? USB_UNKNOWN_DOUBLE : ph;
	dev->voltage = volts < dev->voltageMin || volts > dev->voltageMax ? USB_UNKNOWN_DOUBLE : volts;
	// The clock in 64 bits: a 32-bit product wraps after 49.7 days of
	// reports, and both values would then wait that long to be due again.
	const uint64_t clock = model->reportPeriod * dev->reportCount;
	const double voltage = dev->voltage;
	const double PH = dev->PH;
	usbDriverUnlock(&dev->lock);

	const int numVoltage = static_cast<int>(device->deviceInfo.UDD->devChannelCnts.counts[0]);
	if (numVoltage > 0)
		sendDue(dev, 0, &dev->voltageValue, voltage, clock, BP_VOLTAGECHANGE);
	if (device->deviceInfo.UDD->devChannelCnts.counts[1] > 0)
		sendDue(dev, numVoltage, &dev->PHValue, PH, clock, BP_PHCHANGE);
	return EKORVANE_OK;
}

// The pH sensor's request, under the driver's lock.
int phRequest(KorvanePHSensorDevice *dev, const PHSensorModel *model, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
		dev->temperature = kDefaultTemperature;
		return EKORVANE_OK;
	case BP_SETCORRECTIONTEMPERATURE:
		dev->temperature = getBridgePacketDouble(bp, 0);
		return EKORVANE_OK;
	default:
		return usbValueRequest(bp, &dev->PHValue, model->reportPeriod);
	}
}

// A request of one of the board's channels, under the driver's lock.
int boardRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const PHSensorModel *model = static_cast<const PHSensorModel *>(constants);
	if (channel->class_ == KORVCHCLASS_VOLTAGEINPUT && channel->index == 0)
		return usbValueRequest(bp, &phOf(device)->voltageValue, model->reportPeriod);
	if (channel->class_ == KORVCHCLASS_PHSENSOR && channel->index == 0)
		return phRequest(phOf(device), model, bp);
	return usbUnexpectedChannelClass();
}

KorvaneReturnCode phBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvanePHSensorDevice, lock), boardRequest);
}

// What the board's two channels start from when they attach.
double phReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	if (index != 0 || (reading != KORVANE_READING_PH && reading != KORVANE_READING_VOLTAGE))
		return USB_UNKNOWN_DOUBLE;
	KorvanePHSensorDevice *dev = phOf(device);
	usbDriverLock(&dev->lock);
	const double v = reading == KORVANE_READING_PH ? dev->PH : dev->voltage;
	usbDriverUnlock(&dev->lock);
	return v;
}

} // namespace

extern "C" {

const DeviceDriver phSensorDriver = {
    KORVANE_DRIVER_IDENTITY(phSensorDriver),
    .recordSize = sizeof(KorvanePHSensorDevice),
    .init = phInit,
    .initAfterOpen = phInitAfterOpen,
    .bridgeInput = phBridgeInput,
    .dataInput = phDataInput,
    .reading = phReading,
    .fini = phFini,
};

} // extern "C"
