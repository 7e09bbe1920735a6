// The RFID readers: tag reports of the older models, state echoes, the
// reader/writer's status blocks and pulses, the antenna and the three
// outputs, and the tag timer thread that turns decoded tags into tag and
// tag-lost events.

#include <stdio.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/rfid.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

// What differs between the reader models.
struct RfidModel {
	uint8_t reports;           // the input report kinds (RfidReports)
	uint8_t hasStateEcho;      // the model reports its outputs and antenna back
	// Seeds antennaEcho at open. With 1 the tag state can settle to absent at once; with 2 it
	// stays undecided until an echo or a command tells that the antenna is on.
	uint8_t antennaAtOpen;     // 1 on, 2 unknown
	uint8_t outputLayout;      // the output report's layout (RfidLayout)
	uint8_t startupWorkaround; // a one-byte report of 0 at open
};

// Tag reports carry the tag in bytes 1 to 5 and byte 0 is ignored; in kind reports byte 0 selects
// tag (0) or state echo (1); in pulse reports it holds a status flag and the pulse count.
enum RfidReports : uint8_t { kTagReports, kKindReports, kPulseReports };
enum RfidLayout : uint8_t { kNoOutputs, kBasicOutputs, kWriterOutputs };

extern const RfidModel rfidQZ515v0 = {kTagReports, 0, 1, kNoOutputs, 1};
extern const RfidModel rfidQZ515v104 = {kTagReports, 0, 1, kNoOutputs, 0};
extern const RfidModel rfidQZ515v200 = {kKindReports, 0, 2, kBasicOutputs, 0};
extern const RfidModel rfidQZ515v201 = {kKindReports, 1, 2, kBasicOutputs, 0};
extern const RfidModel rfidQZ516 = {kPulseReports, 1, 2, kWriterOutputs, 0};

// Clock for the time of the last read and the tag-lost test. rfidClose reads zul_gettime_usec
// directly, so pointing this elsewhere does not change its stop deadline.
uint64_t (*rfidNowUsec)(void) = zul_gettime_usec;

namespace {

constexpr uint64_t kTagLostUsec = 200000;
// Nanoseconds, unlike its neighbours: 50 ms. With no other wakeup, a loss is noticed up to about
// that long after the 200 ms have passed.
constexpr uint64_t kTimerWaitNs = 50000000;
constexpr uint64_t kStopWaitUsec = 2000000;

KorvaneRFIDDevice *rfidOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneRFIDDevice *>(device); }

const RfidModel *modelOf(KorvaneDevice *device) { return static_cast<const RfidModel *>(usbModelConstants(device)); }

// Clamped to 0..RFID_MAX_OUTPUTS because the result bounds the loops over the output arrays and
// the index check of a channel's request.
int outputCount(KorvaneDevice *device) {
	const KorvaneUniqueDeviceDef *udd = device->deviceInfo.UDD;
	const int n = udd != nullptr ? static_cast<int>(udd->devChannelCnts.counts[0]) : 0;
	return n < 0 ? 0 : (n > RFID_MAX_OUTPUTS ? RFID_MAX_OUTPUTS : n);
}

constexpr RfidTimings kUnknownTimings = {USB_UNKNOWN_INT32, USB_UNKNOWN_INT32, USB_UNKNOWN_INT32, USB_UNKNOWN_INT32,
    USB_UNKNOWN_INT32, USB_UNKNOWN_INT32, USB_UNKNOWN_INT32, USB_UNKNOWN_BOOL, USB_UNKNOWN_INT32};

KorvaneReturnCode rfidInit(KorvaneDevice *device) {
	KorvaneRFIDDevice *rfid = rfidOf(device);
	usbDriverLockInit(&rfid->lock);
	ZUL_ASSERT(zul_mutex_init(&rfid->tagLock) == 0);
	ZUL_ASSERT(zul_cond_init(&rfid->tagCond) == 0);
	// Set only after both objects exist, so that rfidFini destroys them once and skips them if
	// they were never made.
	rfid->locksInitialized = 1;
	// The class reads an undecided tag state until the reader is opened.
	rfid->tagState = 2;
	return EKORVANE_OK;
}

void rfidFini(KorvaneDevice *device) {
	KorvaneRFIDDevice *rfid = rfidOf(device);
	if (rfid->locksInitialized) {
		zul_cond_destroy(&rfid->tagCond);
		zul_mutex_destroy(&rfid->tagLock);
		rfid->locksInitialized = 0;
	}
	usbDriverLockFini(&rfid->lock);
}

bool deviceAttached(KorvaneDevice *device) { return KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG) != 0; }

void sendTagPacket(KorvaneDevice *device, uint32_t type, const KorvaneRFIDTag &tag) {
	(void)usbSendToChannel(device, 0, type, "%s%d", tag.tagString, static_cast<int>(tag.protocol));
}

// The timer calls this while holding tagLock, which fixes the lock order: tagLock first, then the
// driver's lock. Code that holds the driver's lock must release it before taking tagLock, or the
// two threads can deadlock.
uint8_t antennaEchoOf(KorvaneRFIDDevice *rfid) {
	usbDriverLock(&rfid->lock);
	const uint8_t v = rfid->antennaEcho;
	usbDriverUnlock(&rfid->lock);
	return v;
}

// The tag timer: reports the tag the read thread handed over, and the loss
// of a tag no longer read for more than 200 ms. It holds a reference to its
// device for as long as it runs.
void tagTimerThread(void *arg) {
	auto *device = static_cast<KorvaneDevice *>(arg);
	KorvaneRFIDDevice *rfid = rfidOf(device);
	loginfo("tagTimerThread running");
	zul_mutex_lock(&rfid->tagLock);
	// tagTimerState is 0 with no thread, 1 while running and 2 once a stop is requested. Only the
	// thread itself turns 2 back into 0.
	while (deviceAttached(device) && rfid->tagTimerState == 1) {
		(void)zul_cond_timedwait(&rfid->tagCond, &rfid->tagLock, kTimerWaitNs);
		rfid->timerTicks++;
		// A stop may have been requested during the wait, which releases tagLock. A tag still
		// pending is then left unsent.
		if (rfid->tagTimerState != 1)
			break;
		if (rfid->pendingTagReady) {
			// The packet is sent from a copy with tagLock released, so a slow send does not block
			// the read thread on the lock. pendingTagReady stays set meanwhile, which keeps
			// rfidTagEvent from replacing the tag before it is recorded as lastTag.
			const KorvaneRFIDTag tag = rfid->pendingTag;
			zul_mutex_unlock(&rfid->tagLock);
			sendTagPacket(device, BP_TAG, tag);
			zul_mutex_lock(&rfid->tagLock);
			rfid->lastTag = tag;
			rfid->lastTagValid = 1;
			rfid->pendingTagReady = 0;
			zul_cond_broadcast(&rfid->tagCond);
		}
		// The age must exceed the limit: a tag last read at 1000000 is still present at 1200000
		// and lost at 1200001. The time is read afresh after any send above, so a read made during
		// that send counts.
		if (rfid->tagState != 0 && rfidNowUsec() - rfid->lastTagTime > kTagLostUsec) {
			// A present tag (1) gets a lost event. The undecided state (2) turns into absent
			// without one, and only with the antenna known to be on, since silence from an antenna
			// that is off proves nothing.
			if (rfid->tagState == 1) {
				// Cleared before the lock is released: a tag read while the lost event goes out
				// then counts as new and is announced again.
				rfid->tagState = 0;
				const KorvaneRFIDTag tag = rfid->lastTag;
				zul_mutex_unlock(&rfid->tagLock);
				sendTagPacket(device, BP_TAGLOST, tag);
				zul_mutex_lock(&rfid->tagLock);
			} else if (rfid->tagState == 2 && antennaEchoOf(rfid) == 1)
				rfid->tagState = 0;
		}
	}
	// Tells rfidClose or a waiting start that the loop is over. The thread's device reference
	// keeps tagLock valid for the unlock that follows.
	rfid->tagTimerState = 0;
	zul_cond_broadcast(&rfid->tagCond);
	zul_mutex_unlock(&rfid->tagLock);
	loginfo("tagTimerThread exiting normally");
	KorvaneRelease(&device);
}

KorvaneReturnCode startTagTimerThread(KorvaneRFIDDevice *rfid) {
	KorvaneDevice *device = &rfid->korv;
	if (!deviceAttached(device))
		return EKORVANE_NOTATTACHED;
	zul_mutex_lock(&rfid->tagLock);
	// A stopping thread must finish first, or setting the state to 1 would revive it beside a
	// second one. The broadcast cuts its timed wait short. This wait has no deadline.
	while (rfid->tagTimerState == 2) {
		zul_cond_broadcast(&rfid->tagCond);
		zul_cond_wait(&rfid->tagCond, &rfid->tagLock);
	}
	KorvaneReturnCode res = EKORVANE_OK;
	if (rfid->tagTimerState != 1) {
		// Set before the thread exists, since its loop ends on any other value. The new thread
		// blocks on tagLock until this function is done.
		rfid->tagTimerState = 1;
		// Taken on the thread's behalf before it can run, so the device cannot go away under it;
		// given back below if creation fails.
		KorvaneRetain(device);
		if (zul_task_create(&rfid->tagTimerThread, tagTimerThread, device) != 0) {
			rfid->tagTimerState = 0;
			KorvaneRelease(&device);
			res = EKORVANE_UNEXPECTED;
		}
	}
	zul_mutex_unlock(&rfid->tagLock);
	return res;
}

// Stops the timer and waits until it has left its loop (it keeps its own
// reference to the device for its last steps).
KorvaneReturnCode rfidClose(KorvaneDevice *device) {
	KorvaneRFIDDevice *rfid = rfidOf(device);
	zul_mutex_lock(&rfid->tagLock);
	// With no thread running the state must stay 0. A 2 would never be cleared: the wait below
	// would run its full two seconds and the next start would hang.
	if (rfid->tagTimerState != 0)
		rfid->tagTimerState = 2;
	zul_cond_broadcast(&rfid->tagCond);
	// One fixed deadline, so that repeated wakeups do not extend the wait. Testing it before the
	// subtraction below also keeps the unsigned difference from wrapping.
	const uint64_t until = zul_gettime_usec() + kStopWaitUsec;
	while (rfid->tagTimerState != 0) {
		const uint64_t now = zul_gettime_usec();
		if (now >= until) {
			logwarn("tag timer did not stop in time");
			break;
		}
		(void)zul_cond_timedwait(&rfid->tagCond, &rfid->tagLock, (until - now) * 1000);
	}
	zul_mutex_unlock(&rfid->tagLock);
	return EKORVANE_OK;
}

KorvaneReturnCode rfidInitAfterOpen(KorvaneDevice *device) {
	KorvaneRFIDDevice *rfid = rfidOf(device);
	const RfidModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	// The order matters from here on: forget the previous opening's state, let reports arrive,
	// copy what they echoed into the output image, and start the timer last.
	const int outputs = outputCount(device);
	usbDriverLock(&rfid->lock);
	rfid->hasStateEcho = model->hasStateEcho;
	rfid->antennaEcho = model->antennaAtOpen;
	for (int i = 0; i < outputs; i++)
		rfid->outputStateEcho[i] = USB_UNKNOWN_BOOL;
	rfid->timingEcho = kUnknownTimings;
	rfidResetRings(rfid);
	usbDriverUnlock(&rfid->lock);
	zul_mutex_lock(&rfid->tagLock);
	rfid->tagState = 2;
	// Cleared so that a tag of an earlier opening is neither sent nor compared with the first one
	// read now.
	rfid->lastTag = KorvaneRFIDTag{};
	rfid->pendingTag = KorvaneRFIDTag{};
	rfid->pendingTagReady = 0;
	rfid->lastTagValid = 0;
	zul_mutex_unlock(&rfid->tagLock);

	if (model->startupWorkaround) {
		loginfo("Sending workaround startup packet");
		const uint8_t startup[1] = {0};
		const int res = KorvaneDevice_sendpacket(device, startup, sizeof startup);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
	}
	auto echoKnown = [&] {
		usbDriverLock(&rfid->lock);
		// Output 0 stands for all of them, because storeStateEcho sets every output and the
		// antenna from the same byte.
		const bool known = rfid->outputStateEcho[0] != USB_UNKNOWN_BOOL;
		usbDriverUnlock(&rfid->lock);
		return known;
	};
	auto tagStateNow = [&] {
		zul_mutex_lock(&rfid->tagLock);
		const uint8_t s = rfid->tagState;
		zul_mutex_unlock(&rfid->tagLock);
		return s;
	};
	// At most 16 waits, ended early by the first echo, then one more. A reader that stays silent
	// does not fail the open; its states just remain unknown.
	if (rfid->hasStateEcho) {
		for (int i = 0; i < 16 && !echoKnown(); i++)
			(void)waitForReads(device, 1, 100);
		(void)waitForReads(device, 1, 100);
	}
	if (model->reports == kPulseReports) {
		usbDriverLock(&rfid->lock);
		const bool pulsesArrived = rfid->pulseEnd != 0;
		usbDriverUnlock(&rfid->lock);
		// Gives the decoder time to find a tag already on the reader, so that channels attach with
		// a decided state. Skipped when no pulses came, as no tag could result.
		for (int i = 0; pulsesArrived && i < 30 && tagStateNow() == 2; i++)
			(void)waitForReads(device, 1, 100);
	}
	usbDriverLock(&rfid->lock);
	const uint8_t antenna = rfid->antennaEcho;
	// The image starts from what the board reports, so the first command for one output does not
	// switch the others. What is still unknown here is sent as off by rfidSendOutputReport.
	for (int i = 0; i < outputs; i++)
		rfid->outputState[i] = rfid->outputStateEcho[i];
	rfid->antennaState = rfid->antennaEcho;
	rfid->timing = rfid->timingEcho;
	usbDriverUnlock(&rfid->lock);
	zul_mutex_lock(&rfid->tagLock);
	if (antenna == 1 && rfid->tagState == 2)
		rfid->tagState = 0;
	// A tag was read before the timer ran. Recording it as lastTag lets a different tag be
	// recognised at once; pendingTagReady stays set, so the timer announces it on its first pass.
	if (rfid->tagState == 1) {
		rfid->lastTag = rfid->pendingTag;
		rfid->lastTagValid = 1;
	}
	zul_mutex_unlock(&rfid->tagLock);
	return startTagTimerThread(rfid);
}

void em4100Tag(KorvaneRFIDDevice *rfid, const uint8_t *b) {
	// Five zero bytes mean no tag. Returning here leaves lastTagTime alone, so the tag-lost time
	// keeps running.
	if ((b[0] | b[1] | b[2] | b[3] | b[4]) == 0)
		return;
	KorvaneRFIDTag tag{};
	// Two lowercase hex digits per byte, leading zeros kept: 01 02 0a ff 10 becomes "01020aff10".
	snprintf(tag.tagString, sizeof tag.tagString, "%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4]);
	tag.protocol = PROTOCOL_EM4100;
	rfidTagEvent(rfid, &tag);
}

// Bits 0 to 2 are the outputs and bit 3 the antenna. With three outputs, 0x0A means output 1 and
// the antenna on, outputs 0 and 2 off. The caller holds the driver's lock.
void storeStateEcho(KorvaneRFIDDevice *rfid, int outputs, uint8_t bits) {
	for (int i = 0; i < outputs; i++)
		rfid->outputStateEcho[i] = (bits >> i) & 1;
	rfid->antennaEcho = (bits >> 3) & 1;
}

KorvaneReturnCode rfidDataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	KorvaneRFIDDevice *rfid = rfidOf(device);
	const RfidModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (length == 0)
		return EKORVANE_OK;
	const int outputs = outputCount(device);
	switch (model->reports) {
	case kTagReports:
		if (length >= 6)
			em4100Tag(rfid, bytes + 1);
		return EKORVANE_OK;
	case kKindReports:
		if (bytes[0] == 0) {
			if (length >= 6)
				em4100Tag(rfid, bytes + 1);
		} else if (bytes[0] == 1) {
			if (length >= 2) {
				usbDriverLock(&rfid->lock);
				if (rfid->hasStateEcho)
					storeStateEcho(rfid, outputs, bytes[1]);
				usbDriverUnlock(&rfid->lock);
			}
		} else
			// Refusing the report would stop the read thread: it is dropped
			// and the reader keeps working.
			logerr("RFID report of unknown kind %u dropped", static_cast<unsigned>(bytes[0]));
		return EKORVANE_OK;
	default:
		break;
	}
	// The reader/writer: an optional status block, then the pulse bytes
	// (no more than the report carries).
	const bool status = (bytes[0] & 0x40) != 0;
	// The low six bits of byte 0 count the pulses: 0x05 announces five from byte 1, 0x45 five from
	// byte 11 after the status block. If that second report is 14 bytes long, only three are
	// carried and the count is cut to 3.
	const size_t offset = status ? 11 : 1;
	if (length < offset) {
		logerr("RFID status report of %u bytes is too short", static_cast<unsigned>(length));
		return EKORVANE_OK;
	}
	size_t n = bytes[0] & 0x3F;
	if (n > length - offset) {
		logerr("RFID report announces %u pulses but carries %u", static_cast<unsigned>(n),
		    static_cast<unsigned>(length - offset));
		n = length - offset;
	}
	RfidDecoded decoded{};
	usbDriverLock(&rfid->lock);
	rfidPushPulses(rfid, bytes + offset, n, &decoded);
	if (status) {
		// The block's order is A, C, D, E, B, F, G, not alphabetical. Byte 9 shares the write mode
		// in bit 4 with the outputs and antenna in bits 0 to 3.
		RfidTimings &t = rfid->timingEcho;
		t.A = bytes[2];
		t.C = bytes[3];
		t.D = bytes[4];
		t.E = bytes[5];
		t.B = bytes[6];
		t.F = bytes[7];
		t.G = bytes[8];
		t.writeMode = (bytes[9] >> 4) & 1;
		t.antennaCode = bytes[10];
		storeStateEcho(rfid, outputs, bytes[9]);
	}
	usbDriverUnlock(&rfid->lock);
	// Delivered after the driver's lock is released, because rfidTagEvent takes tagLock and may
	// wait there for the timer.
	for (int i = 0; i < decoded.count; i++)
		rfidTagEvent(rfid, &decoded.tags[i]);
	return EKORVANE_OK;
}

// Expects a known model, which rfidBridgeInput has checked. A real state change on a reader
// without outputs still fails in rfidSendOutputReport.
KorvaneReturnCode outputReportOrOk(KorvaneRFIDDevice *rfid, bool resetOnly) {
	// The oldest readers have no output report: their resets change
	// nothing on the board and are accepted, so that the reader attaches.
	if (resetOnly && modelOf(&rfid->korv)->outputLayout == kNoOutputs)
		return EKORVANE_OK;
	return static_cast<KorvaneReturnCode>(rfidSendOutputReport(rfid));
}

KorvaneReturnCode rfidBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	// The parent reference is released at the single exit below, so each case sets res and breaks
	// instead of returning.
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneRFIDDevice *rfid = rfidOf(device);
	KorvaneReturnCode res;
	if (modelOf(device) == nullptr)
		res = usbUnexpectedDevice();
	else if (channel->class_ == KORVCHCLASS_DIGITALOUTPUT && channel->index >= 0 &&
	         channel->index < outputCount(device)) {
		const int k = channel->index;
		switch (bp->packetType) {
		case BP_SETSTATE:
			if (validateBridgePacket(bp, "%d") != EKORVANE_OK) {
				res = EKORVANE_INVALIDPACKET;
				break;
			}
			usbDriverLock(&rfid->lock);
			// Any nonzero value is stored as 1, so a request cannot put the unknown marker into
			// the image.
			rfid->outputState[k] = getBridgePacketInt32(bp, 0) != 0 ? 1 : 0;
			// A model that reports nothing back has the command itself taken as its echo.
			if (!rfid->hasStateEcho)
				rfid->outputStateEcho[k] = rfid->outputState[k];
			usbDriverUnlock(&rfid->lock);
			res = outputReportOrOk(rfid, false);
			break;
		case BP_OPENRESET:
		case BP_CLOSERESET:
			usbDriverLock(&rfid->lock);
			rfid->outputState[k] = 0;
			usbDriverUnlock(&rfid->lock);
			res = outputReportOrOk(rfid, true);
			break;
		case BP_ENABLE:
			res = EKORVANE_OK;
			break;
		default:
			res = usbUnexpectedPacket();
		}
	} else if (channel->class_ == KORVCHCLASS_RFID) {
		switch (bp->packetType) {
		case BP_SETANTENNAON:
			if (validateBridgePacket(bp, "%d") != EKORVANE_OK) {
				res = EKORVANE_INVALIDPACKET;
				break;
			}
			usbDriverLock(&rfid->lock);
			rfid->antennaState = getBridgePacketInt32(bp, 0) != 0 ? 1 : 0;
			// The timer depends on this echo: on a model without state reports, switching the
			// antenna on is what lets an undecided tag state become absent.
			if (!rfid->hasStateEcho)
				rfid->antennaEcho = rfid->antennaState;
			usbDriverUnlock(&rfid->lock);
			res = outputReportOrOk(rfid, false);
			break;
		case BP_OPENRESET:
		case BP_CLOSERESET:
			usbDriverLock(&rfid->lock);
			rfid->antennaState = 0;
			usbDriverUnlock(&rfid->lock);
			res = outputReportOrOk(rfid, true);
			break;
		case BP_WRITE: {
			// A client of the device server may have sent it: read it as
			// outside input.
			if (validateBridgePacket(bp, "%s%d%d") != EKORVANE_OK) {
				res = EKORVANE_INVALIDPACKET;
				break;
			}
			const int32_t protocol = getBridgePacketInt32(bp, 1);
			if (protocol < PROTOCOL_EM4100 || protocol > PROTOCOL_KORVANES)
				res = EKORVANE_INVALIDARG;
			else
				res = rfidWrite(rfid, getBridgePacketString(bp, 0), protocol, getBridgePacketInt32(bp, 2));
			break;
		}
		case BP_ENABLE:
			res = EKORVANE_OK;
			break;
		default:
			res = usbUnexpectedPacket();
		}
	} else
		res = usbUnexpectedChannelClass();
	KorvaneRelease(&device);
	return res;
}

} // namespace

void rfidTagEvent(KorvaneRFIDDevice *rfid, const KorvaneRFIDTag *tag) {
	zul_mutex_lock(&rfid->tagLock);
	for (;;) {
		// Refreshed on each pass, also after waiting for the timer, so a tag held up here does not
		// look lost.
		rfid->lastTagTime = rfidNowUsec();
		// New means no tag is present, or the string differs from the last announced one under the
		// same protocol. A repeat of the present tag only refreshes its time.
		const bool isNew =
		    rfid->tagState != 1 || (rfid->lastTagValid && strcmp(tag->tagString, rfid->lastTag.tagString) != 0 &&
		                               tag->protocol == rfid->lastTag.protocol);
		if (!isNew)
			break;
		// The timer has not taken the previous tag yet; a timer that no
		// longer runs never will, and the new tag takes its place.
		if (rfid->pendingTagReady && rfid->tagTimerState == 1) {
			zul_cond_broadcast(&rfid->tagCond);
			(void)zul_cond_timedwait(&rfid->tagCond, &rfid->tagLock, 10000000);
			// The test is repeated because the timer may meanwhile have moved the pending tag into
			// lastTag. A second read of that same tag is then no longer new and is not announced
			// twice.
			continue;
		}
		rfid->pendingTag = *tag;
		rfid->pendingTagReady = 1;
		zul_cond_broadcast(&rfid->tagCond);
		break;
	}
	rfid->tagState = 1;
	rfid->decodeCount++;
	rfid->lastDecoded = *tag;
	zul_cond_broadcast(&rfid->tagCond);
	zul_mutex_unlock(&rfid->tagLock);
}

int rfidSendOutputReport(KorvaneRFIDDevice *rfid) {
	const RfidModel *model = modelOf(&rfid->korv);
	if (model == nullptr || model->outputLayout == kNoOutputs)
		return usbUnexpectedDevice();
	const int outputs = outputCount(&rfid->korv);
	uint8_t report[USB_REPORT_BUFFER] = {};
	// Held until the report is sent, so reports leave in the order the image changed. Callers must
	// have released it.
	usbDriverLock(&rfid->lock);
	for (int i = 0; i < outputs; i++) {
		// Unknown becomes off in the image too, not just in the report, so the image matches what
		// was sent.
		if (rfid->outputState[i] == USB_UNKNOWN_BOOL)
			rfid->outputState[i] = 0;
		if (rfid->outputState[i] != 0)
			report[0] |= static_cast<uint8_t>(1u << i);
	}
	if (rfid->antennaState == USB_UNKNOWN_BOOL)
		rfid->antennaState = 0;
	// Same bit positions as in storeStateEcho: outputs 0 and 2 with the antenna give 0x0D, or 0x4D
	// once the writer's flag is added.
	if (rfid->antennaState == 1)
		report[0] |= 0x08;
	if (model->outputLayout == kWriterOutputs) {
		RfidTimings &t = rfid->timing;
		// Defaults replace only unknown timings; values echoed by the board at open are sent back
		// unchanged.
		auto fill = [](int32_t *v, int32_t def) {
			if (*v == USB_UNKNOWN_INT32)
				*v = def;
		};
		fill(&t.A, 30);
		fill(&t.F, 160);
		fill(&t.D, 24);
		fill(&t.E, 56);
		fill(&t.B, 15);
		fill(&t.C, 15);
		fill(&t.G, 100);
		if (t.writeMode == USB_UNKNOWN_BOOL)
			t.writeMode = 0;
		t.antennaCode = rfid->antennaState == 1 ? 82 : 0;
		report[0] |= 0x40;
		// Each timing is sent less one, A, B and C in six bits, D and E in seven: 32 bits over
		// bytes 1 to 4. Larger values lose their high bits. The defaults give 29, 14, 14, 23 and
		// 55, packed as 0x1D, 0x3E, 0x2E, 0x6F.
		const uint32_t a = static_cast<uint32_t>(t.A - 1), b = static_cast<uint32_t>(t.B - 1),
		               c = static_cast<uint32_t>(t.C - 1), d = static_cast<uint32_t>(t.D - 1),
		               e = static_cast<uint32_t>(t.E - 1);
		report[1] = static_cast<uint8_t>((a & 0x3F) | ((c >> 4) & 0x3) << 6);
		report[2] = static_cast<uint8_t>((c & 0xF) | ((b >> 2) & 0xF) << 4);
		report[3] = static_cast<uint8_t>((b & 0x3) | ((d >> 1) & 0x3F) << 2);
		report[4] = static_cast<uint8_t>((d & 0x1) | (e & 0x7F) << 1);
		report[5] = static_cast<uint8_t>(t.F);
		report[6] = static_cast<uint8_t>(t.G);
		report[7] = static_cast<uint8_t>(t.antennaCode);
	}
	const int res = usbSendReport(&rfid->korv, report);
	usbDriverUnlock(&rfid->lock);
	return res;
}

namespace {

// The tag state a channel of the reader starts from when it attaches.
double rfidReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	// The unknown marker must suit the reading's type: the tag state has a boolean one, other
	// readings the double one.
	if (reading != KORVANE_READING_TAGPRESENT || index != 0)
		return reading == KORVANE_READING_TAGPRESENT ? USB_UNKNOWN_BOOL : USB_UNKNOWN_DOUBLE;
	KorvaneRFIDDevice *rfid = rfidOf(device);
	zul_mutex_lock(&rfid->tagLock);
	const uint8_t state = rfid->tagState;
	zul_mutex_unlock(&rfid->tagLock);
	return state;
}

} // namespace

extern "C" {

// The timer holds a device reference until it exits, so while the reader stays attached it is
// close that ends the thread and frees that reference.
const DeviceDriver rfidDriver = {
    KORVANE_DRIVER_IDENTITY(rfidDriver),
    .recordSize = sizeof(KorvaneRFIDDevice),
    .init = rfidInit,
    .initAfterOpen = rfidInitAfterOpen,
    .bridgeInput = rfidBridgeInput,
    .close = rfidClose,
    .dataInput = rfidDataInput,
    .reading = rfidReading,
    .fini = rfidFini,
};

} // extern "C"
