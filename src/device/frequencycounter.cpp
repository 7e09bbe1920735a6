// The USB two-input frequency counter: each report's edge counts and times
// are summed per input over the channel's data interval and handed to the
// frequency counter class in one packet; each input's enable switch and
// filter type go to the board in a one-byte output report.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"

// The model's constants.
struct FrequencyCounterModel {
	uint32_t inputs;       // frequency inputs (at most kMaxInputs)
	uint32_t reportPeriod; // ms between input reports
};

extern const FrequencyCounterModel frequencyCounterQZ534 = {2, 32};

namespace {

constexpr uint32_t kMaxInputs = 2;
constexpr size_t kReportLength = 13;
constexpr int32_t kNoSequence = USB_UNKNOWN_INT32;

struct KorvaneFrequencyCounterDevice {
	KorvaneDevice korv;
	int32_t filterType[kMaxInputs];    // a FilterType, or unknown
	uint8_t enabled[kMaxInputs];       // 0, 1, or 2 unknown
	int32_t lastSequence;              // of the previous report, or kNoSequence
	uint32_t timeAccum[kMaxInputs];    // 10 us units covered since the last event
	uint32_t countAccum[kMaxInputs];   // edges since the last event
	uint32_t ticksAtAccum[kMaxInputs]; // 10 us units from the start to the last edge
	uint32_t dataInterval[kMaxInputs]; // ms
	uint64_t nextDue[kMaxInputs];      // driver clock, ms
	uint64_t reportCount;              // input reports since the record was created
	UsbDriverLock lock;                // guards everything above
};

KorvaneFrequencyCounterDevice *counterOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneFrequencyCounterDevice *>(device);
}

const FrequencyCounterModel *modelOf(const KorvaneDevice *device) {
	return static_cast<const FrequencyCounterModel *>(usbModelConstants(device));
}

uint32_t inputCount(const FrequencyCounterModel *model) {
	return model->inputs < kMaxInputs ? model->inputs : kMaxInputs;
}

// Builds and sends the one-byte report; the lock is held.
KorvaneReturnCode sendReportLocked(KorvaneFrequencyCounterDevice *dev) {
	if (modelOf(&dev->korv) == nullptr)
		return usbUnexpectedDevice();
	uint8_t report[USB_REPORT_BUFFER] = {0};
	if (dev->enabled[0] == 1)
		report[0] |= 0x08;
	if (dev->enabled[1] == 1)
		report[0] |= 0x04;
	if (dev->filterType[0] == FILTER_TYPE_LOGIC_LEVEL)
		report[0] |= 0x02;
	if (dev->filterType[1] == FILTER_TYPE_LOGIC_LEVEL)
		report[0] |= 0x01;
	return static_cast<KorvaneReturnCode>(usbSendReport(&dev->korv, report));
}

KorvaneReturnCode counterInit(KorvaneDevice *device) {
	usbDriverLockInit(&counterOf(device)->lock);
	return EKORVANE_OK;
}

void counterFini(KorvaneDevice *device) { usbDriverLockFini(&counterOf(device)->lock); }

KorvaneReturnCode counterInitAfterOpen(KorvaneDevice *device) {
	if (modelOf(device) == nullptr)
		return usbUnexpectedDevice();
	KorvaneFrequencyCounterDevice *dev = counterOf(device);
	usbDriverLock(&dev->lock);
	for (uint32_t i = 0; i < kMaxInputs; i++) {
		dev->filterType[i] = USB_UNKNOWN_INT32;
		dev->enabled[i] = USB_UNKNOWN_BOOL;
		dev->countAccum[i] = 0;
		dev->ticksAtAccum[i] = 0;
		dev->timeAccum[i] = 0;
	}
	dev->lastSequence = kNoSequence;
	usbDriverUnlock(&dev->lock);
	(void)waitForReads(device, 1, 100);
	return EKORVANE_OK;
}

// The sums of an input not due for long stop at the largest count instead
// of wrapping to a small one.
uint32_t saturatingAdd(uint32_t sum, uint32_t value) { return value > UINT32_MAX - sum ? UINT32_MAX : sum + value; }

uint32_t within(uint32_t value, uint32_t bound) { return value > bound ? bound : value; }

struct FrequencyData {
	bool send;
	double timeMs;
	uint32_t count;
	double ticksMs;
};

KorvaneReturnCode counterDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const FrequencyCounterModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (length < kReportLength)
		return usbShortReport(device, length, kReportLength);
	KorvaneFrequencyCounterDevice *dev = counterOf(device);
	const uint32_t inputs = inputCount(model);
	const uint32_t reportTime = usbLe16(buffer);
	const uint32_t counts[kMaxInputs] = {usbLe24(buffer + 2), usbLe24(buffer + 7)};
	// A last edge comes within the report's time: a later one is the
	// board's error and counts as the report's end.
	const uint32_t lastEdge[kMaxInputs] = {
	    within(usbLe16(buffer + 5), reportTime), within(usbLe16(buffer + 10), reportTime)};
	const uint8_t countingBits[kMaxInputs] = {0x08, 0x04};
	const int32_t sequence = buffer[12] >> 4;

	// Which inputs are due is decided under the lock; the events are sent
	// after it, to channels taken before.
	KorvaneChannel *channels[kMaxInputs] = {nullptr};
	for (uint32_t i = 0; i < inputs; i++)
		channels[i] = getChannel(device, static_cast<int>(i));
	FrequencyData data[kMaxInputs] = {};

	usbDriverLock(&dev->lock);
	dev->reportCount++;
	const bool lost = dev->lastSequence != kNoSequence && (dev->lastSequence + 1) % 16 != sequence;
	dev->lastSequence = sequence;
	// The clock in 64 bits: a 32-bit product wraps after 49.7 days of
	// reports, and every input would then wait that long to be due again.
	const uint64_t clock = model->reportPeriod * dev->reportCount;
	for (uint32_t i = 0; i < inputs; i++) {
		if ((buffer[12] & countingBits[i]) == 0 || dev->enabled[i] != 1)
			continue;
		dev->countAccum[i] = saturatingAdd(dev->countAccum[i], counts[i]);
		// A report without edges leaves the last edge where it was.
		if (counts[i] != 0)
			dev->ticksAtAccum[i] = saturatingAdd(dev->timeAccum[i], lastEdge[i]);
		dev->timeAccum[i] = saturatingAdd(dev->timeAccum[i], reportTime);
		if (dev->nextDue[i] > clock || channels[i] == nullptr)
			continue;
		data[i] = {true, dev->timeAccum[i] * 0.01, dev->countAccum[i], dev->ticksAtAccum[i] * 0.01};
		dev->timeAccum[i] = 0;
		dev->countAccum[i] = 0;
		dev->ticksAtAccum[i] = 0;
		dev->nextDue[i] = clock + dev->dataInterval[i];
	}
	usbDriverUnlock(&dev->lock);

	for (uint32_t i = 0; i < inputs; i++) {
		if (channels[i] == nullptr)
			continue;
		if (lost)
			(void)bridgeSendToChannel(
			    channels[i], BP_ERROREVENT, "%d%s", EEKORVANE_PACKETLOST, "One or more data packets were lost");
		if (data[i].send)
			(void)bridgeSendToChannel(
			    channels[i], BP_FREQUENCYDATA, "%g%u%g", data[i].timeMs, data[i].count, data[i].ticksMs);
		KorvaneRelease(&channels[i]);
	}
	return EKORVANE_OK;
}

// A request of input i's channel, under the driver's lock.
int inputRequest(KorvaneFrequencyCounterDevice *dev, const FrequencyCounterModel *model, uint32_t i, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL:
		dev->dataInterval[i] = HANDLE_DATAINTERVAL_PKT(bp, model->reportPeriod);
		dev->nextDue[i] = 0;
		return EKORVANE_OK;
	case BP_OPENRESET:
	case BP_CLOSERESET:
		dev->enabled[i] = 0;
		dev->filterType[i] = USB_UNKNOWN_INT32;
		return sendReportLocked(dev);
	case BP_SETENABLED:
		dev->enabled[i] = static_cast<uint8_t>(getBridgePacketInt32(bp, 0));
		return sendReportLocked(dev);
	case BP_SETFILTERTYPE:
		dev->filterType[i] = getBridgePacketInt32(bp, 0);
		return sendReportLocked(dev);
	default:
		return usbUnexpectedPacket();
	}
}

// A request of one of the board's channels, under the driver's lock.
int counterRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const FrequencyCounterModel *model = static_cast<const FrequencyCounterModel *>(constants);
	if (channel->class_ != KORVCHCLASS_FREQUENCYCOUNTER ||
	    !usbIndexWithin(channel, static_cast<int>(inputCount(model))))
		return usbUnexpectedChannelClass();
	return inputRequest(counterOf(device), model, static_cast<uint32_t>(channel->index), bp);
}

KorvaneReturnCode counterBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneFrequencyCounterDevice, lock), counterRequest);
}

} // namespace

extern "C" {

const DeviceDriver frequencyCounterDriver = {
    KORVANE_DRIVER_IDENTITY(frequencyCounterDriver),
    .recordSize = sizeof(KorvaneFrequencyCounterDevice),
    .init = counterInit,
    .initAfterOpen = counterInitAfterOpen,
    .bridgeInput = counterBridgeInput,
    .dataInput = counterDataInput,
    .fini = counterFini,
};

} // extern "C"
