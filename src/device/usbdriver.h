/*
 * What every driver of a directly attached USB board shares: the
 * unknown-value sentinels of its fields, its model's constants, the log
 * lines and answers of what it does not serve, events to a channel by its
 * slot, error events, the full output report, and the data interval and
 * change trigger of a reported value.
 *
 * A driver's record begins with the common device record and is created
 * zero-filled (device/driver.h). Its fields that mirror what the board
 * reports start unknown, written by initAfterOpen, so a re-opened board
 * starts from the sentinels again.
 *
 * Locking: dataInput runs on the read thread while bridge inputs of several
 * channels run on dispatcher threads, and the core holds no lock around
 * the slots. A driver guards its output image, settings and clock with its
 * own UsbDriverLock, which stands outside the library's lock order: hold it
 * to update state, or to build and send one output report (so reports
 * reach the board in the order their images were built), and never while
 * sending a bridge packet to a channel or waiting for input. dataInput must
 * not take its device's run lock (the read thread is joined with it held).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_DEVICE_USBDRIVER_H
#define KORVANE_DEVICE_USBDRIVER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "device/driver.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

/* The sentinels of driver fields whose value the board has not reported. */
#define USB_UNKNOWN_DOUBLE 1e300
#define USB_UNKNOWN_BOOL 2
#define USB_UNKNOWN_INT32 0x7FFFFFFF
#define USB_UNKNOWN_UINT32 0xFFFFFFFFu

/* Bytes of the buffer an output report is built in. */
#define USB_REPORT_BUFFER 128

/* The device's model constants (its driver's model row), or null when the
 * driver keeps none for the device's row. */
const void *usbModelConstants(const KorvaneDevice *device);

/* Log lines (critical level) and the answer, EKORVANE_UNEXPECTED, for a
 * model, a packet type or a channel class the driver does not serve. */
KorvaneReturnCode usbUnexpectedDevice(void);
KorvaneReturnCode usbUnexpectedPacket(void);
KorvaneReturnCode usbUnexpectedChannelClass(void);

/* The request of an input whose driver keeps no setting of its own: the
 * packets every attach and close sends (open reset, enable, close reset)
 * are accepted with nothing to do; any other packet type is unexpected. */
int usbInputRequest(const BridgePacket *bp);

/* The request of an input whose driver sends its value on a change trigger
 * (a double) and a data interval (rounded to the step, the model's report
 * period; the value is due at once after a new one): those two settings,
 * and the packets of usbInputRequest. */
int usbTriggeredInputRequest(
    BridgePacket *bp, double *changeTrigger, uint32_t *dataInterval, uint64_t *nextTime, uint32_t step);

/* A driver's answer to one request of a channel, run under the driver's
 * lock: the channel's parent device (referenced for the call), the
 * device's model constants (never null), the channel and its packet. */
typedef int (*UsbRequest)(KorvaneDevice *device, const void *model, KorvaneChannel *channel, BridgePacket *bp);

/* The frame of a driver's bridgeInput: EKORVANE_FAULT without a channel or
 * packet, EKORVANE_NOTATTACHED when the channel has no parent device,
 * "Unexpected device" when the driver keeps no constants for the device's
 * model; otherwise the request's answer, run with the driver's lock held
 * (the UsbDriverLock lockOffset bytes into the device's driver record). */
KorvaneReturnCode usbBridgeInput(KorvaneChannel *channel, BridgePacket *bp, size_t lockOffset, UsbRequest request);

/* The same frame for a request that leaves work to be done once the
 * driver's lock is released (events to channels are never sent under it):
 * the request notes it in note, the caller's record of the call, and
 * after (null for nothing) runs with the lock released and the device
 * still referenced, whenever the request ran. */
typedef int (*UsbNotingRequest)(
    KorvaneDevice *device, const void *model, KorvaneChannel *channel, BridgePacket *bp, void *note);
typedef void (*UsbAfterUnlock)(KorvaneDevice *device, const void *model, KorvaneChannel *channel, const void *note);
KorvaneReturnCode usbBridgeInputThen(KorvaneChannel *channel, BridgePacket *bp, size_t lockOffset,
    UsbNotingRequest request, UsbAfterUnlock after, void *note);

/* Whether the channel's index within its kind is below count (the model's
 * channels of that kind): a request from an index the model does not have
 * is answered EKORVANE_UNEXPECTED. */
int usbIndexWithin(const KorvaneChannel *channel, int count);

/* Builds an event packet and queues it on the channel attached in the
 * device's slot uniqueIndex; nothing when no channel is attached there.
 * Answers the queue's result (0 without a channel). */
int usbSendToChannel(KorvaneDevice *device, int uniqueIndex, uint32_t packetType, const char *format, ...);
int usbSendToChannelv(KorvaneDevice *device, int uniqueIndex, uint32_t packetType, const char *format, va_list va);
/* An error event (BP_ERROREVENT: the code, then the text formatted into
 * 128 bytes, longer texts cut) to the channel in slot uniqueIndex. */
void usbSendErrorEvent(KorvaneDevice *device, int uniqueIndex, int code, const char *format, ...);

/* A report shorter than its layout: logged (warning) and dropped with
 * EKORVANE_OK, so that the read thread and the board keep working. */
KorvaneReturnCode usbShortReport(const KorvaneDevice *device, size_t length, size_t needed);

/* Little-endian fields of a report, assembled byte by byte. */
static inline uint16_t usbLe16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t usbLe24(const uint8_t *p) {
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
}

/* Sends the output report in report (USB_REPORT_BUFFER bytes, zero where
 * the model's layout puts nothing): the connection's output report size
 * from its start. Answers the send's result. */
int usbSendReport(KorvaneDevice *device, const uint8_t *report);

/* A driver's own lock (see above). Zero-filled memory is not a lock: init
 * it in the driver's init and destroy it in its fini. */
typedef struct UsbDriverLock {
	zul_mutex mutex;
	int initialized;
} UsbDriverLock;
void usbDriverLockInit(UsbDriverLock *lock);
void usbDriverLockFini(UsbDriverLock *lock);
void usbDriverLock(UsbDriverLock *lock);
void usbDriverUnlock(UsbDriverLock *lock);

/* The data interval and change trigger of one reported value, on the
 * driver's own clock (milliseconds, advanced by the report period of each
 * input report). */
typedef struct UsbReportedValue {
	double lastSent;   /* USB_UNKNOWN_DOUBLE until a value event was sent */
	double trigger;    /* the change trigger; 0 sends every due sample */
	uint32_t interval; /* the data interval, milliseconds */
	uint64_t nextDue;  /* the clock at which the value is next due */
} UsbReportedValue;

/* Starts the value unknown and due at once, with the interval and trigger. */
void usbValueReset(UsbReportedValue *value, uint32_t interval, double trigger);
/* A new data interval: the value is due at once (at clock). */
void usbValueSetInterval(UsbReportedValue *value, uint32_t interval, uint64_t clock);
/* Whether a sample at clock is to be sent: the value is due and differs
 * from the last one sent by at least the trigger, or none was sent yet.
 * When it answers 1 the sample counts as sent (last value and next due
 * time updated); otherwise nothing changes. */
int usbValueDue(UsbReportedValue *value, uint64_t clock, double sample);
/* The request of an input that reports this value: its change trigger and
 * data interval (rounded to step, the model's report period; due at once),
 * and the packets of usbInputRequest. */
int usbValueRequest(BridgePacket *bp, UsbReportedValue *value, uint32_t step);

KORVANE_END_DECLS

#endif /* KORVANE_DEVICE_USBDRIVER_H */
