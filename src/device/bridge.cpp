// The bridge input board: four 24-bit bridge inputs with programmable
// gains, served as voltage-ratio channels in volts per volt. The board
// reports at the one data rate shared by its inputs, and every new sample
// is a candidate for a value event.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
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
struct BridgeModel {
	uint32_t inputs;     // bridge inputs (at most kMaxInputs)
	bool resendGain;     // firmware that may miss a gain change
	uint32_t resendWait; // countdown armed by a report sent while the gains differ
};

extern const BridgeModel bridgeQZ526Early = {4, true, 32};
extern const BridgeModel bridgeQZ526 = {4, false, 0};

namespace {

constexpr uint32_t kMaxInputs = 4;
constexpr size_t kReportLength = 6 + 3 * kMaxInputs;

// What a gain means: its device nibble, the decimal places of its values
// and the limit of a valid value.
struct Gain {
	int32_t value; // Korvane_BridgeGain
	double gain;
	uint8_t nibble;
	int places;
	double limit;
};

const Gain kGains[] = {
    {BRIDGE_GAIN_1, 1, 0, 9, 1.0},
    {BRIDGE_GAIN_8, 8, 3, 10, 0.995 / 8},
    {BRIDGE_GAIN_16, 16, 4, 11, 0.995 / 16},
    {BRIDGE_GAIN_32, 32, 5, 11, 0.995 / 32},
    {BRIDGE_GAIN_64, 64, 6, 11, 0.995 / 64},
    {BRIDGE_GAIN_128, 128, 7, 12, 0.995 / 128},
};

const Gain *gainOfValue(int32_t value) {
	for (const Gain &g : kGains)
		if (g.value == value)
			return &g;
	return nullptr;
}

// A nibble the table does not list reads as gain 1.
const Gain &gainOfNibble(uint8_t nibble) {
	for (const Gain &g : kGains)
		if (g.nibble == nibble)
			return g;
	return kGains[0];
}

struct KorvaneBridgeDevice {
	KorvaneDevice korv;
	double bridgeValue[kMaxInputs]; // volts per volt; unknown until reported
	double changeTrigger[kMaxInputs];
	uint8_t enabled[kMaxInputs]; // output image: 0, 1, or 2 unknown
	int32_t gain[kMaxInputs];    // output image: a BridgeGain, or unknown
	uint32_t dataRate;           // output image: ms, or unknown
	uint8_t reportedEnabled[kMaxInputs];
	int32_t reportedGain[kMaxInputs];
	double lastBridgeValue[kMaxInputs]; // last value sent
	uint8_t discardNext[kMaxInputs];
	uint32_t gainResendCountdown;
	UsbDriverLock lock; // guards everything above
};

KorvaneBridgeDevice *bridgeOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneBridgeDevice *>(device); }

const BridgeModel *modelOf(const KorvaneDevice *device) {
	return static_cast<const BridgeModel *>(usbModelConstants(device));
}

uint32_t inputCount(const BridgeModel *model) { return model->inputs < kMaxInputs ? model->inputs : kMaxInputs; }

// Builds the report from the images and sends it; the lock is held.
KorvaneReturnCode sendReportLocked(KorvaneBridgeDevice *dev) {
	const BridgeModel *model = modelOf(&dev->korv);
	if (model == nullptr)
		return usbUnexpectedDevice();
	uint8_t report[USB_REPORT_BUFFER] = {0};
	for (uint32_t i = 0; i < inputCount(model); i++) {
		if (dev->gain[i] == USB_UNKNOWN_INT32)
			dev->gain[i] = BRIDGE_GAIN_1;
		const Gain *g = gainOfValue(dev->gain[i]);
		if (g == nullptr)
			return EKORVANE_UNEXPECTED;
		if (model->resendGain) {
			if (dev->gain[i] != dev->reportedGain[i])
				dev->gainResendCountdown = model->resendWait;
			if (dev->reportedEnabled[i] == 0 && dev->enabled[i] == 1)
				dev->discardNext[i] = 1;
		}
		if (dev->enabled[i] == 1)
			report[0] |= static_cast<uint8_t>(1u << i);
		report[1 + i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? g->nibble << 4 : g->nibble);
	}
	if (model->resendGain && dev->gainResendCountdown != 0)
		report[0] |= 0x01;
	const uint32_t code = dev->dataRate == USB_UNKNOWN_UINT32 ? 1 : dev->dataRate / 8;
	report[3] = static_cast<uint8_t>(code & 0xFF);
	report[4] = static_cast<uint8_t>((code >> 8) & 0x03);
	return static_cast<KorvaneReturnCode>(usbSendReport(&dev->korv, report));
}

KorvaneReturnCode bridgeInit(KorvaneDevice *device) {
	KorvaneBridgeDevice *dev = bridgeOf(device);
	usbDriverLockInit(&dev->lock);
	// What a class reads is unknown until the board reports it.
	for (double &value : dev->bridgeValue)
		value = USB_UNKNOWN_DOUBLE;
	return EKORVANE_OK;
}

void bridgeFini(KorvaneDevice *device) { usbDriverLockFini(&bridgeOf(device)->lock); }

KorvaneReturnCode bridgeInitAfterOpen(KorvaneDevice *device) {
	if (modelOf(device) == nullptr)
		return usbUnexpectedDevice();
	KorvaneBridgeDevice *dev = bridgeOf(device);
	usbDriverLock(&dev->lock);
	for (uint32_t i = 0; i < kMaxInputs; i++) {
		dev->bridgeValue[i] = USB_UNKNOWN_DOUBLE;
		dev->changeTrigger[i] = 0.001;
		dev->enabled[i] = USB_UNKNOWN_BOOL;
		dev->gain[i] = USB_UNKNOWN_INT32;
		dev->reportedEnabled[i] = USB_UNKNOWN_BOOL;
		dev->reportedGain[i] = USB_UNKNOWN_INT32;
		dev->lastBridgeValue[i] = USB_UNKNOWN_DOUBLE;
		dev->discardNext[i] = 0;
	}
	dev->dataRate = USB_UNKNOWN_UINT32;
	dev->gainResendCountdown = 0;
	usbDriverUnlock(&dev->lock);
	(void)waitForReads(device, 1, 100);
	return EKORVANE_OK;
}

enum class Range { Valid, Over, Under, Flagged };

KorvaneReturnCode bridgeDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const BridgeModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (length < kReportLength)
		return usbShortReport(device, length, kReportLength);
	KorvaneBridgeDevice *dev = bridgeOf(device);
	const uint32_t inputs = inputCount(model);
	bool updated[kMaxInputs] = {false};
	Range range[kMaxInputs] = {};

	usbDriverLock(&dev->lock);
	bool resend = false;
	for (uint32_t i = 0; i < inputs; i++) {
		const uint8_t nibble = (i % 2 == 0 ? buffer[2 + i / 2] >> 4 : buffer[2 + i / 2]) & 0x0F;
		const Gain &g = gainOfNibble(nibble);
		dev->reportedGain[i] = g.value;
		dev->reportedEnabled[i] = (buffer[0] >> i) & 1;
		const bool fresh = ((buffer[0] >> (4 + i)) & 1) != 0;
		double value = USB_UNKNOWN_DOUBLE;
		range[i] = Range::Valid;
		if (dev->enabled[i] == 1 && dev->reportedEnabled[i] == 1 && fresh) {
			if (dev->discardNext[i] != 0) {
				dev->discardNext[i] = 0;
			} else {
				const uint8_t *s = buffer + 6 + 3 * i;
				const uint32_t raw = (static_cast<uint32_t>(s[0]) << 16) | (s[1] << 8) | s[2];
				value = round_double((static_cast<double>(raw) - 8388608.0) / 8388608.0 / g.gain, g.places);
				if (value > g.limit)
					range[i] = Range::Over;
				else if (value < -g.limit)
					range[i] = Range::Under;
				else if (((buffer[1] >> i) & 1) != 0)
					range[i] = Range::Flagged;
				if (range[i] != Range::Valid)
					value = USB_UNKNOWN_DOUBLE;
			}
			updated[i] = true;
		} else if (dev->enabled[i] == 1 && dev->reportedEnabled[i] == 1) {
			// Enabled, but no new sample: the value stays.
		} else {
			updated[i] = true;
		}
		if (updated[i])
			dev->bridgeValue[i] = value;
		if (dev->gainResendCountdown != 0 && --dev->gainResendCountdown == 0)
			resend = true;
	}
	double values[kMaxInputs];
	for (uint32_t i = 0; i < inputs; i++)
		values[i] = dev->bridgeValue[i];
	if (resend)
		(void)sendReportLocked(dev);
	usbDriverUnlock(&dev->lock);

	for (uint32_t i = 0; i < inputs; i++) {
		if (range[i] == Range::Over)
			usbSendErrorEvent(device, static_cast<int>(i), EEKORVANE_OUTOFRANGE,
			    "Overrange condition detected on input, try lowering the gain.");
		else if (range[i] == Range::Under)
			usbSendErrorEvent(device, static_cast<int>(i), EEKORVANE_OUTOFRANGE,
			    "Underrange condition detected on input, try lowering the gain.");
		if (!updated[i] || values[i] == USB_UNKNOWN_DOUBLE)
			continue;
		KorvaneChannel *channel = getChannel(device, static_cast<int>(i));
		if (channel == nullptr)
			continue;
		usbDriverLock(&dev->lock);
		const double last = dev->lastBridgeValue[i];
		const bool send = last == USB_UNKNOWN_DOUBLE || fabs(values[i] - last) >= dev->changeTrigger[i];
		if (send)
			dev->lastBridgeValue[i] = values[i];
		usbDriverUnlock(&dev->lock);
		if (send)
			(void)bridgeSendToChannel(channel, BP_VOLTAGERATIOCHANGE, "%g", values[i]);
		KorvaneRelease(&channel);
	}
	return EKORVANE_OK;
}

// What a request leaves to tell once the driver's lock is released.
struct RequestNote {
	bool intervalChanged;
	uint32_t interval;
};

// Input i's request, under the driver's lock.
int inputRequest(KorvaneBridgeDevice *dev, uint32_t i, BridgePacket *bp, RequestNote *note) {
	switch (bp->packetType) {
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_SETCHANGETRIGGER:
		dev->changeTrigger[i] = getBridgePacketDouble(bp, 0);
		return EKORVANE_OK;
	case BP_SETBRIDGEGAIN: {
		const int32_t value = getBridgePacketInt32(bp, 0);
		if (gainOfValue(value) == nullptr)
			return EKORVANE_INVALIDARG;
		dev->gain[i] = value;
		return sendReportLocked(dev);
	}
	case BP_SETENABLED:
		dev->enabled[i] = static_cast<uint8_t>(getBridgePacketInt32(bp, 0));
		return sendReportLocked(dev);
	case BP_OPENRESET:
	case BP_CLOSERESET:
		dev->gain[i] = BRIDGE_GAIN_1;
		dev->enabled[i] = 0;
		return sendReportLocked(dev);
	case BP_SETDATAINTERVAL:
		note->interval = getBridgePacketUInt32(bp, 0);
		note->intervalChanged = true;
		dev->dataRate = note->interval;
		return sendReportLocked(dev);
	default:
		return usbUnexpectedPacket();
	}
}

// A request of one of the board's channels, under the driver's lock.
int boardRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp, void *note) {
	const BridgeModel *model = static_cast<const BridgeModel *>(constants);
	if (channel->class_ != KORVCHCLASS_VOLTAGERATIOINPUT ||
	    !usbIndexWithin(channel, static_cast<int>(inputCount(model))))
		return usbUnexpectedChannelClass();
	return inputRequest(bridgeOf(device), static_cast<uint32_t>(channel->index), bp, static_cast<RequestNote *>(note));
}

// The rate is the board's: every input's channel hears of a new one.
void tellInterval(KorvaneDevice *device, const void *constants, KorvaneChannel *, const void *note) {
	const RequestNote *n = static_cast<const RequestNote *>(note);
	if (!n->intervalChanged)
		return;
	const BridgeModel *model = static_cast<const BridgeModel *>(constants);
	for (uint32_t k = 0; k < inputCount(model); k++)
		(void)usbSendToChannel(device, static_cast<int>(k), BP_DATAINTERVALCHANGE, "%u", n->interval);
}

KorvaneReturnCode bridgeBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	RequestNote note{false, 0};
	return usbBridgeInputThen(channel, bp, offsetof(KorvaneBridgeDevice, lock), boardRequest, tellInterval, &note);
}

// The voltage-ratio class starts an input's channel from its last value.
double bridgeReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	if (reading != KORVANE_READING_VOLTAGERATIO || index < 0 || index >= static_cast<int32_t>(kMaxInputs))
		return USB_UNKNOWN_DOUBLE;
	KorvaneBridgeDevice *dev = bridgeOf(device);
	usbDriverLock(&dev->lock);
	const double value = dev->bridgeValue[index];
	usbDriverUnlock(&dev->lock);
	return value;
}

} // namespace

extern "C" {

const DeviceDriver bridgeDriver = {
    KORVANE_DRIVER_IDENTITY(bridgeDriver),
    .recordSize = sizeof(KorvaneBridgeDevice),
    .init = bridgeInit,
    .initAfterOpen = bridgeInitAfterOpen,
    .bridgeInput = bridgeBridgeInput,
    .dataInput = bridgeDataInput,
    .reading = bridgeReading,
    .fini = bridgeFini,
};

} // extern "C"
