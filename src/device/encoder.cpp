// The USB encoder boards: each report's step counts and time stamps are
// summed per encoder until the channel is due and the steps reach its
// change trigger; digital input changes become state events; the
// four-encoder board also carries each encoder's enable state in its output
// report and reports index pulses.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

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
#include "util/log_internal.h"

// The input report layouts.
enum class EncoderLayout : uint8_t {
	A,      // one encoder: input at byte 1 bit 2, steps at byte 2, time at 3-4
	B,      // one encoder: input at byte 1 bit 0, time at 2-3, steps at byte 4
	C,      // encoders' steps as 16-bit values from byte 4, time at 2-3
	Blocks, // one 10-byte block per encoder, with index pulses
};

// A model's constants.
struct EncoderModel {
	EncoderLayout layout;
	uint32_t reportPeriod;  // ms between input reports
	bool hasOutputReport;   // enable states go to the board
	bool startupReport;     // firmware that needs a one-byte report at open
	uint32_t firstReportMs; // wait for the first report at open; 0: none
};

extern const EncoderModel encoderQZ527 = {EncoderLayout::Blocks, 8, true, false, 100};
extern const EncoderModel encoderQZ532Early = {EncoderLayout::A, 16, false, true, 0};
extern const EncoderModel encoderQZ532A = {EncoderLayout::A, 16, false, false, 0};
extern const EncoderModel encoderQZ532 = {EncoderLayout::B, 16, false, false, 0};
extern const EncoderModel encoderQZ537 = {EncoderLayout::C, 8, false, false, 0};

namespace {

constexpr uint32_t kMaxEncoders = 4;
constexpr uint32_t kMaxInputs = 4;
// Single-encoder time differences above this (ms) are a gap in the reports.
constexpr uint32_t kMaxTimeGap = 30000;

struct KorvaneEncoderDevice {
	KorvaneDevice korv;
	uint8_t enabledEcho[kMaxEncoders];  // as the board reports it: 0, 1, or 2
	uint8_t inputState[kMaxInputs];     // 0, 1, or 2 unknown
	uint8_t enabledState[kMaxEncoders]; // as the driver sends it
	int32_t lastTimestamp[kMaxEncoders];
	uint32_t positionChangeTrigger[kMaxEncoders];
	int32_t positionChangeSum[kMaxEncoders];
	int64_t timeChangeSum[kMaxEncoders]; // ns
	uint32_t indexTriggered[kMaxEncoders];
	int32_t indexPosition[kMaxEncoders];
	uint32_t dataInterval[kMaxEncoders]; // ms
	uint64_t nextDueTime[kMaxEncoders];  // driver clock, ms
	uint64_t reportCount;
	UsbDriverLock lock; // guards everything above
};

KorvaneEncoderDevice *encoderOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneEncoderDevice *>(device); }

const EncoderModel *modelOf(const KorvaneDevice *device) {
	return static_cast<const EncoderModel *>(usbModelConstants(device));
}

uint32_t encoderCount(const KorvaneDevice *device) {
	const uint32_t n = device->deviceInfo.UDD->devChannelCnts.counts[0];
	return n < kMaxEncoders ? n : kMaxEncoders;
}

uint32_t inputCount(const KorvaneDevice *device) {
	const uint32_t n = device->deviceInfo.UDD->devChannelCnts.counts[1];
	return n < kMaxInputs ? n : kMaxInputs;
}

// Builds and sends the output report; the lock is held. Models without
// one answer at once.
KorvaneReturnCode sendReportLocked(KorvaneEncoderDevice *dev) {
	const EncoderModel *model = modelOf(&dev->korv);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (!model->hasOutputReport)
		return EKORVANE_OK;
	uint8_t report[USB_REPORT_BUFFER] = {0};
	for (uint32_t k = 0; k < encoderCount(&dev->korv); k++) {
		if (dev->enabledState[k] == USB_UNKNOWN_BOOL)
			dev->enabledState[k] = 0;
		if (dev->enabledState[k] != 0)
			report[0] |= static_cast<uint8_t>(1u << k);
	}
	return static_cast<KorvaneReturnCode>(usbSendReport(&dev->korv, report));
}

KorvaneReturnCode encoderInit(KorvaneDevice *device) {
	KorvaneEncoderDevice *dev = encoderOf(device);
	usbDriverLockInit(&dev->lock);
	// What a class reads is unknown until the board reports it.
	for (uint8_t &state : dev->inputState)
		state = USB_UNKNOWN_BOOL;
	return EKORVANE_OK;
}

void encoderFini(KorvaneDevice *device) { usbDriverLockFini(&encoderOf(device)->lock); }

KorvaneReturnCode encoderInitAfterOpen(KorvaneDevice *device) {
	const EncoderModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneEncoderDevice *dev = encoderOf(device);
	usbDriverLock(&dev->lock);
	for (uint32_t k = 0; k < kMaxInputs; k++)
		dev->inputState[k] = USB_UNKNOWN_BOOL;
	for (uint32_t k = 0; k < kMaxEncoders; k++) {
		// Boards without an output report always count.
		const uint8_t enabled = model->hasOutputReport ? USB_UNKNOWN_BOOL : 1;
		dev->enabledState[k] = enabled;
		dev->enabledEcho[k] = enabled;
		dev->lastTimestamp[k] = USB_UNKNOWN_INT32;
		dev->positionChangeSum[k] = 0;
		dev->timeChangeSum[k] = 0;
		dev->indexTriggered[k] = 0;
		dev->indexPosition[k] = 0;
		dev->positionChangeTrigger[k] = 1;
	}
	usbDriverUnlock(&dev->lock);
	if (model->startupReport) {
		loginfo("Sending workaround startup packet");
		const uint8_t startup[1] = {0x00};
		const int res = KorvaneDevice_sendpacket(device, startup, sizeof startup);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
	}
	if (model->firstReportMs != 0)
		(void)waitForReads(device, 1, model->firstReportMs);
	usbDriverLock(&dev->lock);
	for (uint32_t k = 0; k < kMaxEncoders; k++)
		dev->enabledState[k] = dev->enabledEcho[k];
	usbDriverUnlock(&dev->lock);
	return EKORVANE_OK;
}

// One report, decoded.
struct EncoderReport {
	int32_t steps[kMaxEncoders];
	int32_t index[kMaxEncoders]; // step within the report of an index pulse
	bool indexSeen[kMaxEncoders];
	uint32_t time[kMaxEncoders]; // the single-encoder time value, ms
	uint32_t t1[kMaxEncoders];   // the block layout's two time values
	uint32_t t2[kMaxEncoders];
	int enabled[kMaxEncoders]; // -1: not reported
	uint8_t inputs[kMaxInputs];
};

// The report's length for the layout, or 0 when it is too short.
size_t neededLength(EncoderLayout layout, uint32_t encoders) {
	switch (layout) {
	case EncoderLayout::A:
	case EncoderLayout::B:
		return 5;
	case EncoderLayout::C:
		return 4 + 2 * encoders;
	case EncoderLayout::Blocks:
		return 10 * encoders;
	}
	return 0;
}

int32_t blockCount(const uint8_t *p) { return static_cast<int16_t>(((p[0] << 8) | p[1]) - 32767); }

void decode(const EncoderModel *model, const uint8_t *b, uint32_t encoders, uint32_t inputs, EncoderReport *r) {
	*r = {};
	for (uint32_t k = 0; k < kMaxEncoders; k++)
		r->enabled[k] = -1;
	switch (model->layout) {
	case EncoderLayout::A:
		r->inputs[0] = (b[1] & 0x04) == 0;
		r->steps[0] = static_cast<int8_t>(b[2]);
		r->time[0] = usbLe16(b + 3);
		break;
	case EncoderLayout::B:
		r->inputs[0] = (b[1] & 0x01) == 0;
		r->time[0] = usbLe16(b + 2);
		r->steps[0] = static_cast<int8_t>(b[4]);
		break;
	case EncoderLayout::C:
		for (uint32_t k = 0; k < inputs; k++)
			r->inputs[k] = ((b[1] >> k) & 1) == 0;
		for (uint32_t k = 0; k < encoders; k++) {
			r->time[k] = usbLe16(b + 2);
			r->steps[k] = static_cast<int16_t>(usbLe16(b + 4 + 2 * k));
		}
		break;
	case EncoderLayout::Blocks:
		for (uint32_t k = 0; k < encoders; k++) {
			const uint8_t *p = b + 10 * k;
			r->steps[k] = blockCount(p);
			r->index[k] = blockCount(p + 2);
			r->t1[k] = (static_cast<uint32_t>(p[4]) << 16) | (p[5] << 8) | p[6];
			r->t2[k] = (p[7] << 8) | p[8];
			r->indexSeen[k] = (p[9] & 0x01) != 0;
			r->enabled[k] = (p[9] & 0x02) != 0;
			if (k < inputs)
				r->inputs[k] = (p[9] & 0x04) == 0;
		}
		break;
	}
}

// The time the report covers for encoder k, in ns; the lock is held.
int64_t timeChange(KorvaneEncoderDevice *dev, const EncoderModel *model, const EncoderReport &r, uint32_t k) {
	if (model->layout != EncoderLayout::Blocks) {
		const uint32_t dt = (r.time[k] - (static_cast<uint32_t>(dev->lastTimestamp[k]) & 0xFFFF)) & 0xFFFF;
		const bool unknown = dev->lastTimestamp[k] == USB_UNKNOWN_INT32;
		dev->lastTimestamp[k] = static_cast<int32_t>(r.time[k]);
		return unknown || dt > kMaxTimeGap ? 0 : static_cast<int64_t>(dt) * 1000000;
	}
	// T1 counts on from the previous report's T2 in ticks of 12 per us.
	const int32_t last = dev->lastTimestamp[k] == USB_UNKNOWN_INT32 ? 0 : dev->lastTimestamp[k];
	const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(last) + r.t1[k] - r.t2[k]);
	dev->lastTimestamp[k] = static_cast<int32_t>(r.t2[k]);
	// Time does not run backwards: a report whose stamps contradict each
	// other covers no time.
	if (x <= 0)
		return 0;
	return static_cast<int64_t>(round_double(x * 1000.0 / 12.0, 0));
}

int32_t saturated(int64_t sum) {
	return static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum < -INT32_MAX ? -INT32_MAX : sum);
}

struct PositionEvent {
	bool send;
	int32_t change;
	double timeMs;
	uint8_t indexTriggered;
	int32_t indexPosition;
};

KorvaneReturnCode encoderDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const EncoderModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	const uint32_t encoders = encoderCount(device);
	const uint32_t inputs = inputCount(device);
	const size_t needed = neededLength(model->layout, encoders);
	if (length < needed)
		return usbShortReport(device, length, needed);
	EncoderReport r;
	decode(model, buffer, encoders, inputs, &r);
	KorvaneEncoderDevice *dev = encoderOf(device);

	KorvaneChannel *channels[kMaxEncoders] = {nullptr};
	for (uint32_t k = 0; k < encoders; k++)
		channels[k] = getChannel(device, static_cast<int>(k));
	PositionEvent events[kMaxEncoders] = {};
	bool stateChanged[kMaxInputs] = {false};

	usbDriverLock(&dev->lock);
	dev->reportCount++;
	for (uint32_t k = 0; k < encoders; k++) {
		if (r.enabled[k] >= 0)
			dev->enabledEcho[k] = static_cast<uint8_t>(r.enabled[k]);
		const int64_t t = timeChange(dev, model, r, k);
		// Steps a channel never takes saturate instead of wrapping, and so
		// does the index position counted from them.
		if (r.indexSeen[k]) {
			dev->indexTriggered[k] = 1;
			dev->indexPosition[k] = saturated(static_cast<int64_t>(dev->positionChangeSum[k]) + r.index[k]);
		}
		dev->positionChangeSum[k] = saturated(static_cast<int64_t>(dev->positionChangeSum[k]) + r.steps[k]);
		dev->timeChangeSum[k] += t;
	}
	// The clock in 64 bits: a 32-bit product wraps after 49.7 days of
	// reports, and every encoder would then wait that long to be due again.
	const uint64_t now = model->reportPeriod * dev->reportCount;
	for (uint32_t k = 0; k < encoders; k++) {
		if (dev->enabledEcho[k] != 1 || now < dev->nextDueTime[k] ||
		    static_cast<uint32_t>(abs(dev->positionChangeSum[k])) < dev->positionChangeTrigger[k] ||
		    channels[k] == nullptr)
			continue;
		events[k] = {true, dev->positionChangeSum[k],
		    static_cast<double>(static_cast<uint64_t>(dev->timeChangeSum[k])) / 1000000.0,
		    static_cast<uint8_t>(dev->indexTriggered[k]), dev->indexPosition[k]};
		dev->nextDueTime[k] = now + dev->dataInterval[k];
		dev->positionChangeSum[k] = 0;
		dev->timeChangeSum[k] = 0;
		dev->indexTriggered[k] = 0;
	}
	for (uint32_t k = 0; k < inputs; k++) {
		stateChanged[k] = dev->inputState[k] != r.inputs[k];
		dev->inputState[k] = r.inputs[k];
	}
	usbDriverUnlock(&dev->lock);

	for (uint32_t k = 0; k < encoders; k++) {
		if (events[k].send)
			(void)bridgeSendToChannel(channels[k], BP_POSITIONCHANGE, "%d%g%c%d", events[k].change, events[k].timeMs,
			    events[k].indexTriggered, events[k].indexPosition);
		KorvaneRelease(&channels[k]);
	}
	for (uint32_t k = 0; k < inputs; k++)
		if (stateChanged[k])
			(void)usbSendToChannel(device, static_cast<int>(encoders + k), BP_STATECHANGE, "%d", r.inputs[k]);
	return EKORVANE_OK;
}

// Encoder k's request, under the driver's lock.
int encoderRequest(KorvaneEncoderDevice *dev, const EncoderModel *model, uint32_t k, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_SETCHANGETRIGGER:
		dev->positionChangeTrigger[k] = getBridgePacketUInt32(bp, 0);
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL:
		dev->dataInterval[k] = HANDLE_DATAINTERVAL_PKT(bp, model->reportPeriod);
		dev->nextDueTime[k] = 0;
		return EKORVANE_OK;
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_SETENABLED:
		dev->enabledState[k] =
		    bp->packetType == BP_SETENABLED ? static_cast<uint8_t>(getBridgePacketInt32(bp, 0) != 0) : 0;
		return sendReportLocked(dev);
	default:
		return usbUnexpectedPacket();
	}
}

// A request of one of the board's channels, under the driver's lock.
int boardRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	if (channel->class_ == KORVCHCLASS_ENCODER && usbIndexWithin(channel, static_cast<int>(encoderCount(device))))
		return encoderRequest(
		    encoderOf(device), static_cast<const EncoderModel *>(constants), static_cast<uint32_t>(channel->index), bp);
	if (channel->class_ == KORVCHCLASS_DIGITALINPUT && usbIndexWithin(channel, static_cast<int>(inputCount(device))))
		return usbInputRequest(bp);
	return usbUnexpectedChannelClass();
}

KorvaneReturnCode encoderBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneEncoderDevice, lock), boardRequest);
}

// The digital input class starts from the state the driver holds.
double encoderReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	if (reading != KORVANE_READING_INPUTSTATE || index < 0 || index >= static_cast<int32_t>(kMaxInputs))
		return reading == KORVANE_READING_INPUTSTATE ? USB_UNKNOWN_BOOL : USB_UNKNOWN_DOUBLE;
	KorvaneEncoderDevice *dev = encoderOf(device);
	usbDriverLock(&dev->lock);
	const uint8_t state = dev->inputState[index];
	usbDriverUnlock(&dev->lock);
	return state;
}

} // namespace

extern "C" {

const DeviceDriver encoderDriver = {
    KORVANE_DRIVER_IDENTITY(encoderDriver),
    .recordSize = sizeof(KorvaneEncoderDevice),
    .init = encoderInit,
    .initAfterOpen = encoderInitAfterOpen,
    .bridgeInput = encoderBridgeInput,
    .dataInput = encoderDataInput,
    .reading = encoderReading,
    .fini = encoderFini,
};

} // extern "C"
