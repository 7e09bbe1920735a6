// The analog output board: four voltage outputs sent together in one output
// report whenever one of them changes, and the board's over-current and
// thermal flags turned into error events.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"

// The model's constants.
struct AnalogOutModel {
	uint32_t outputs; // voltage outputs (at most kMaxOutputs)
};

extern const AnalogOutModel analogOutQZ503 = {4};

namespace {

constexpr uint32_t kMaxOutputs = 4;
constexpr double kFullScale = 10.0; // volts at the code 2047

struct KorvaneAnalogDevice {
	KorvaneDevice korv;
	double outputVoltage[kMaxOutputs];  // volts; unknown until set
	uint8_t outputEnabled[kMaxOutputs]; // 0, 1, or 2 unknown
	UsbDriverLock lock;                 // guards the two images above
};

KorvaneAnalogDevice *analogOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneAnalogDevice *>(device); }

const AnalogOutModel *modelOf(const KorvaneDevice *device) {
	return static_cast<const AnalogOutModel *>(usbModelConstants(device));
}

uint32_t outputCount(const AnalogOutModel *model) {
	return model->outputs < kMaxOutputs ? model->outputs : kMaxOutputs;
}

// Builds the report from the images and sends it; the lock is held.
KorvaneReturnCode sendReportLocked(KorvaneAnalogDevice *dev) {
	const AnalogOutModel *model = modelOf(&dev->korv);
	if (model == nullptr)
		return usbUnexpectedDevice();
	uint8_t report[USB_REPORT_BUFFER] = {0};
	for (uint32_t i = 0; i < outputCount(model); i++) {
		const double volts = dev->outputVoltage[i];
		const int32_t code =
		    volts == USB_UNKNOWN_DOUBLE ? 0 : static_cast<int32_t>(round_double(2047.0 * volts / kFullScale, 0));
		const uint32_t v = static_cast<uint32_t>(code) & 0x0FFF; // 12-bit two's complement
		report[2 * i] = static_cast<uint8_t>((v << 4) & 0xF0);
		report[2 * i + 1] = static_cast<uint8_t>(v >> 4);
		// Only an output its channel switched on is driven: one whose
		// state is still unknown (never opened) stays off.
		if (dev->outputEnabled[i] == 1)
			report[0] |= static_cast<uint8_t>(1u << i);
	}
	return static_cast<KorvaneReturnCode>(usbSendReport(&dev->korv, report));
}

KorvaneReturnCode analogInit(KorvaneDevice *device) {
	usbDriverLockInit(&analogOf(device)->lock);
	return EKORVANE_OK;
}

void analogFini(KorvaneDevice *device) { usbDriverLockFini(&analogOf(device)->lock); }

KorvaneReturnCode analogInitAfterOpen(KorvaneDevice *device) {
	if (modelOf(device) == nullptr)
		return usbUnexpectedDevice();
	KorvaneAnalogDevice *dev = analogOf(device);
	usbDriverLock(&dev->lock);
	for (uint32_t i = 0; i < kMaxOutputs; i++) {
		dev->outputVoltage[i] = USB_UNKNOWN_DOUBLE;
		dev->outputEnabled[i] = USB_UNKNOWN_BOOL;
	}
	usbDriverUnlock(&dev->lock);
	return EKORVANE_OK;
}

// Output i's request, under the driver's lock.
int outputRequest(KorvaneAnalogDevice *dev, uint32_t i, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_SETVOLTAGE:
		dev->outputVoltage[i] = getBridgePacketDouble(bp, 0);
		return sendReportLocked(dev);
	case BP_SETENABLED:
		dev->outputEnabled[i] = static_cast<uint8_t>(getBridgePacketInt32(bp, 0));
		return sendReportLocked(dev);
	case BP_OPENRESET:
	case BP_CLOSERESET:
		dev->outputEnabled[i] = 0;
		dev->outputVoltage[i] = USB_UNKNOWN_DOUBLE;
		return sendReportLocked(dev);
	default:
		return usbUnexpectedPacket();
	}
}

// A request of one of the board's channels, under the driver's lock.
int boardRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const AnalogOutModel *model = static_cast<const AnalogOutModel *>(constants);
	if (channel->class_ != KORVCHCLASS_VOLTAGEOUTPUT || !usbIndexWithin(channel, static_cast<int>(outputCount(model))))
		return usbUnexpectedChannelClass();
	return outputRequest(analogOf(device), static_cast<uint32_t>(channel->index), bp);
}

KorvaneReturnCode analogBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneAnalogDevice, lock), boardRequest);
}

KorvaneReturnCode analogDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const AnalogOutModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (length < 2)
		return usbShortReport(device, length, 2);
	const uint32_t outputs = outputCount(model);
	for (uint32_t i = 0; i < outputs; i++)
		if ((buffer[0] & (1u << (4 + i))) != 0)
			usbSendErrorEvent(device, static_cast<int>(i), EEKORVANE_OVERCURRENT,
			    "Output is trying to draw > 20mA - possible short circuit.");
	if (buffer[1] != 0)
		for (uint32_t i = 0; i < outputs; i++)
			usbSendErrorEvent(device, static_cast<int>(i), EEKORVANE_OVERTEMP,
			    "Thermal shutdown detected. All outputs have been disabled.");
	return EKORVANE_OK;
}

} // namespace

extern "C" {

const DeviceDriver analogDriver = {
    KORVANE_DRIVER_IDENTITY(analogDriver),
    .recordSize = sizeof(KorvaneAnalogDevice),
    .init = analogInit,
    .initAfterOpen = analogInitAfterOpen,
    .bridgeInput = analogBridgeInput,
    .dataInput = analogDataInput,
    .fini = analogFini,
};

} // extern "C"
