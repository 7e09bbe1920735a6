// What every driver of a directly attached USB board shares.

#include "device/usbdriver.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"

extern "C" {

// Shared plumbing for USB board drivers: it routes channel requests to a driver's handler, sends
// events and output reports, and decides when a reported value goes out. A request enters through
// usbBridgeInput or usbBridgeInputThen, which find the device and its model constants, take the
// driver's lock and call the handler. Handlers can pass settings packets to usbValueRequest, which
// writes the same UsbReportedValue that usbValueDue later tests against each sample. Event sends
// look the channel up by slot, so they belong outside the driver's lock.
const void *usbModelConstants(const KorvaneDevice *device) {
	return device != nullptr && device->model != nullptr ? device->model->constants : nullptr;
}

KorvaneReturnCode usbUnexpectedDevice(void) {
	logcrit("Unexpected device");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode usbUnexpectedPacket(void) {
	logcrit("Unexpected packet type");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode usbUnexpectedChannelClass(void) {
	logcrit("Unexpected channel class");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode usbShortReport(const KorvaneDevice *device, size_t length, size_t needed) {
	logwarn("%P: input report of %d bytes dropped: its layout needs %d", device, (int)length, (int)needed);
	return EKORVANE_OK;
}

int usbInputRequest(const BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

// Falls through to usbInputRequest for other packets, so a driver needs just this one call.
// Zeroing nextTime makes the value due whatever the clock reads, which is why no clock is passed
// in.
int usbTriggeredInputRequest(
    BridgePacket *bp, double *changeTrigger, uint32_t *dataInterval, uint64_t *nextTime, uint32_t step) {
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		*changeTrigger = getBridgePacketDouble(bp, 0);
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL:
		*dataInterval = HANDLE_DATAINTERVAL_PKT(bp, step);
		*nextTime = 0;
		return EKORVANE_OK;
	default:
		return usbInputRequest(bp);
	}
}

KorvaneReturnCode usbBridgeInputThen(KorvaneChannel *channel, BridgePacket *bp, size_t lockOffset,
    UsbNotingRequest request, UsbAfterUnlock after, void *note) {
	if (channel == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	const void *model = usbModelConstants(device);
	int res;
	// A missing model does not return early, because the device reference taken above must still
	// be released at the end.
	if (model == nullptr) {
		res = usbUnexpectedDevice();
	} else {
		UsbDriverLock *lock = reinterpret_cast<UsbDriverLock *>(reinterpret_cast<char *>(device) + lockOffset);
		usbDriverLock(lock);
		res = request(device, model, channel, bp, note);
		usbDriverUnlock(lock);
		// Runs even when the request answered an error, so the note must be readable on every path
		// the request can take.
		if (after != nullptr)
			after(device, model, channel, note);
	}
	KorvaneRelease(&device);
	return static_cast<KorvaneReturnCode>(res);
}

// A plain request, run through the noting frame: the note is the request.
struct PlainRequest {
	// Wrapped in a struct because a function pointer cannot portably be passed through a void
	// pointer.
	UsbRequest request;
};

static int runPlainRequest(
    KorvaneDevice *device, const void *model, KorvaneChannel *channel, BridgePacket *bp, void *note) {
	return static_cast<PlainRequest *>(note)->request(device, model, channel, bp);
}

KorvaneReturnCode usbBridgeInput(KorvaneChannel *channel, BridgePacket *bp, size_t lockOffset, UsbRequest request) {
	// Can live on the stack, since the request runs before the call returns.
	PlainRequest plain{request};
	return usbBridgeInputThen(channel, bp, lockOffset, runPlainRequest, nullptr, &plain);
}

int usbIndexWithin(const KorvaneChannel *channel, int count) { return channel->index >= 0 && channel->index < count; }

int usbSendToChannelv(KorvaneDevice *device, int uniqueIndex, uint32_t packetType, const char *format, va_list va) {
	KorvaneChannel *channel = getChannel(device, uniqueIndex);
	// An empty slot counts as success, so drivers can send events without checking for an attached
	// channel.
	if (channel == nullptr)
		return EKORVANE_OK;
	BridgePacket *bp = nullptr;
	int res = createBridgePacketv(&bp, packetType, format, va);
	if (res == EKORVANE_OK)
		res = bridgeSendBPToChannel(channel, bp);
	KorvaneRelease(&channel);
	return res;
}

int usbSendToChannel(KorvaneDevice *device, int uniqueIndex, uint32_t packetType, const char *format, ...) {
	va_list va;
	va_start(va, format);
	const int res = usbSendToChannelv(device, uniqueIndex, packetType, format, va);
	va_end(va);
	return res;
}

void usbSendErrorEvent(KorvaneDevice *device, int uniqueIndex, int code, const char *format, ...) {
	char text[128];
	va_list va;
	va_start(va, format);
	// Keeps at most 127 characters plus the terminator. The result is then sent as a %s argument,
	// so percent signs in it are not interpreted again.
	vsnprintf(text, sizeof text, format, va);
	va_end(va);
	(void)usbSendToChannel(device, uniqueIndex, BP_ERROREVENT, "%d%s", code, text);
}

int usbSendReport(KorvaneDevice *device, const uint8_t *report) {
	size_t length = getMaxOutPacketSize(device);
	// Keeps the send from reading past the caller's buffer: a 64-byte report size sends 64 bytes,
	// a 200-byte one sends 128.
	if (length > USB_REPORT_BUFFER)
		length = USB_REPORT_BUFFER;
	return KorvaneDevice_sendpacket(device, report, length);
}

void usbDriverLockInit(UsbDriverLock *lock) {
	ZUL_ASSERT(zul_mutex_init(&lock->mutex) == 0);
	lock->initialized = 1;
}

void usbDriverLockFini(UsbDriverLock *lock) {
	// Makes this harmless on a zero-filled record whose init never ran, and on a second call.
	if (lock->initialized == 0)
		return;
	zul_mutex_destroy(&lock->mutex);
	lock->initialized = 0;
}

void usbDriverLock(UsbDriverLock *lock) { zul_mutex_lock(&lock->mutex); }

void usbDriverUnlock(UsbDriverLock *lock) { zul_mutex_unlock(&lock->mutex); }

void usbValueReset(UsbReportedValue *value, uint32_t interval, double trigger) {
	value->lastSent = USB_UNKNOWN_DOUBLE;
	value->trigger = trigger;
	value->interval = interval;
	value->nextDue = 0;
}

void usbValueSetInterval(UsbReportedValue *value, uint32_t interval, uint64_t clock) {
	value->interval = interval;
	value->nextDue = clock;
}

int usbValueRequest(BridgePacket *bp, UsbReportedValue *value, uint32_t step) {
	return usbTriggeredInputRequest(bp, &value->trigger, &value->interval, &value->nextDue, step);
}

// With trigger 0.5, interval 250 and 20.0 last sent, a sample of 20.4 at clock 1000 is held back
// and nextDue stays put, so the very next sample is tested again. A sample of 20.5 is sent and
// moves nextDue to 1250.
int usbValueDue(UsbReportedValue *value, uint64_t clock, double sample) {
	if (clock < value->nextDue)
		return 0;
	if (value->lastSent != USB_UNKNOWN_DOUBLE && fabs(sample - value->lastSent) < value->trigger)
		return 0;
	value->lastSent = sample;
	value->nextDue = clock + value->interval;
	return 1;
}

} // extern "C"
