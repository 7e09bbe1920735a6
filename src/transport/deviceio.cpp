// Raw device I/O below the drivers: sends over the device's transport
// (directly or through the packet trackers of a smart hub or mesh dongle,
// singly or in a transaction), reads for the read threads, the read count
// and the wait for it, and the transport's label operations.

#include "transport/deviceio.h"

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "ext/zul/zul_fatal.h"
#include "korvane22/enums.h"
#include "transport/gpp.h"
#include "transport/transport.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

namespace {

// The hub or mesh dongle of a child device. The device holds a reference
// to its parent for as long as it lives, and the link is set before the
// device is shared; it is read without the run lock because a driver may
// send while its device's run lock is held (initAfterOpen of a mesh member).
KorvaneDevice *parentOf(KorvaneDevice *device) { return device->header.parent; }

// Keeps the low bits of the pointer to fit the %08x log format. With 64-bit pointers two objects
// can print alike, so use the value for logs only.
unsigned handleBits(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// For paths where an unknown connection type is a programming error. The label functions call
// transportOps themselves because they answer such a type with a code instead.
const TransportOps *opsOf(KorvaneDevice *device) {
	const TransportOps *ops = transportOps(device->connType);
	if (ops == nullptr)
		zul_fatal("Invalid connection type");
	return ops;
}

// The tracker operations of a hub or mesh dongle.
const ParentOps *trackerOps(KorvaneDevice *parent) {
	const ParentOps *ops = parentOps(static_cast<Korvane_DeviceClass>(parent->deviceInfo.class_));
	if (ops == nullptr)
		zul_fatal("packet tracker of a device that is neither a hub nor a mesh dongle");
	return ops;
}

// The send hook is tested before the buffer and the size: a device without one gets
// EKORVANE_UNEXPECTED even for a null buffer, and never reaches getMaxOutPacketSize, which is
// fatal for a transport that has no output size.
int sendpacket(
    KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction, void *replyContext) {
	if (device == nullptr)
		zul_fatal("sendpacket: null device");
	const TransportOps *ops = opsOf(device);
	// Virtual and network devices have no transport for raw packets.
	if (ops->send == nullptr)
		return EKORVANE_UNEXPECTED;
	if (bytes == nullptr)
		zul_fatal("sendpacket: null buffer");
	if (length > KORVANE_MAX_PACKET_SIZE || length > getMaxOutPacketSize(device))
		zul_fatal("sendpacket: packet larger than the connection's output size");
	return ops->send(device, bytes, length, transaction, replyContext);
}

// Unlinks and frees the link after prev (the head when prev is null).
void unlinkAfter(KorvaneTransaction *t, KorvaneTransactionLink *prev, KorvaneTransactionLink *link) {
	// prev must be the link directly before this one, as the list is singly linked. Removing the
	// only link leaves head and tail both null, the state the append in transactionAddTracker
	// tests for. Only the link is freed; its tracker has to be released beforehand.
	if (prev == nullptr)
		t->head = link->next;
	else
		prev->next = link->next;
	if (t->tail == link)
		t->tail = prev;
	zul_free(link, sizeof *link);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Raw packets

int KorvaneDevice_sendpacket(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	return sendpacket(device, bytes, length, nullptr, nullptr);
}

int KorvaneDevice_sendpacketTransaction(
    KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction, void *replyContext) {
	return sendpacket(device, bytes, length, transaction, replyContext);
}

// Here the device is the hub or dongle itself, whose class picks the tracker operations. Without a
// transaction the call blocks until the tracker is answered or the wait fails, and the tracker
// stays with the caller. With one it returns once the tracker is queued, and the device's answer
// shows up later in the transaction's result.
int sendpacketWithTracking(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvanePacketTracker *tracker,
    KorvaneTransaction *transaction, void *replyContext) {
	int res = sendpacket(device, bytes, length, nullptr, replyContext);
	if (res != EKORVANE_OK)
		return res;
	if (transaction == nullptr) {
		const ParentOps *ops = trackerOps(device);
		res = ops->waitTracker(tracker, getTimeout(device));
		if (res != EKORVANE_OK)
			return res;
		// Two results are kept apart: res says whether the tracker could give an answer, code is
		// the answer itself. The code counts only when res is 0.
		int code = EKORVANE_UNEXPECTED;
		res = ops->trackerResult(tracker, &code);
		return res != EKORVANE_OK ? res : code;
	}
	return transactionAddTracker(device, transaction, tracker);
}

int transactionAddTracker(KorvaneDevice *device, KorvaneTransaction *transaction, KorvanePacketTracker *tracker) {
	ZUL_ASSERT(device != nullptr && transaction != nullptr && tracker != nullptr);
	const ParentOps *ops = trackerOps(device);
	// Collect at most one tracker whose answer has already arrived.
	KorvaneTransactionLink *prev = nullptr;
	// prev trails link by one so that unlinkAfter can close the gap. The loop must end right after
	// an unlink, since its step would read the freed link.
	for (KorvaneTransactionLink *link = transaction->head; link != nullptr; prev = link, link = link->next) {
		int code = 0;
		// Any failure here is taken as "no answer yet", and the link stays queued for a later add
		// or for the end of the transaction.
		if (ops->trackerResult(link->tracker, &code) != EKORVANE_OK)
			continue;
		// Only failures are stored, so a later success can't hide an earlier error.
		if (code != EKORVANE_OK)
			transaction->result = code;
		ops->releaseTracker(device, link->tracker);
		unlinkAfter(transaction, prev, link);
		break;
	}
	logverbose("%s Device: 0x%08x Packet: 0x%08x Sent", ops->name, handleBits(device), handleBits(tracker));

	auto *link =
	    static_cast<KorvaneTransactionLink *>(zul_alloc(sizeof(KorvaneTransactionLink), ZULM_SLEEP | ZULM_ZERO));
	link->tracker = tracker;
	link->next = nullptr;
	// Appending at the tail keeps the links in the order they were added, and
	// KorvaneChannel_endTransaction waits for the oldest first.
	if (transaction->tail == nullptr)
		transaction->head = link;
	else
		transaction->tail->next = link;
	transaction->tail = link;
	return EKORVANE_OK;
}

// Overwrites the list heads without freeing anything, so a transaction that still holds links must
// be ended before it is begun again.
int KorvaneDevice_beginTransaction(KorvaneDevice *device, KorvaneTransaction *transaction) {
	ZUL_ASSERT(device != nullptr && transaction != nullptr);
	logverbose("Transaction started");
	transaction->result = EKORVANE_OK;
	transaction->head = nullptr;
	transaction->tail = nullptr;
	return EKORVANE_OK;
}

int KorvaneChannel_beginTransaction(KorvaneChannel *channel, KorvaneTransaction *transaction) {
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		zul_fatal("KorvaneChannel_beginTransaction: channel without a device");
	const int res = KorvaneDevice_beginTransaction(device, transaction);
	KorvaneRelease(&device);
	return res;
}

int KorvaneChannel_endTransaction(KorvaneChannel *channel, KorvaneTransaction *transaction) {
	ZUL_ASSERT(transaction != nullptr);
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr || device->deviceInfo.class_ != KORVCLASS_TARN)
		zul_fatal("KorvaneChannel_endTransaction: channel is not on a hub-port device");
	// This hub pointer carries no reference of its own. It stays valid through the device's
	// reference to its parent, which is why the device is released only after the loop.
	KorvaneDevice *hub = parentOf(device);
	if (hub == nullptr)
		zul_fatal("KorvaneChannel_endTransaction: hub-port device without a hub");

	const ParentOps *ops = parentOps(KORVCLASS_HUB);
	int result = transaction->result;
	const uint32_t timeout = getTimeout(hub);
	// Each link gets the full timeout, so three unanswered packets can take three timeouts. A
	// failure doesn't end the loop, because the remaining trackers must still be released.
	while (transaction->head != nullptr) {
		KorvaneTransactionLink *link = transaction->head;
		int code;
		if (ops->waitTracker(link->tracker, timeout) != EKORVANE_OK) {
			code = EKORVANE_TIMEOUT;
		} else {
			code = EKORVANE_OK;
			if (ops->trackerResult(link->tracker, &code) != EKORVANE_OK)
				code = EKORVANE_UNEXPECTED;
		}
		// The last failure wins, starting from what transactionAddTracker already collected:
		// answers 0, EKORVANE_TIMEOUT, 0 end as EKORVANE_TIMEOUT.
		if (code != EKORVANE_OK)
			result = code;
		ops->releaseTracker(hub, link->tracker);
		unlinkAfter(transaction, nullptr, link);
	}
	transaction->result = result;
	logverbose("Transaction ended");
	KorvaneRelease(&device);
	return result;
}

size_t getMaxOutPacketSize(KorvaneDevice *device) {
	if (device == nullptr)
		zul_fatal("getMaxOutPacketSize: null device");
	const TransportOps *ops = opsOf(device);
	if (ops->maxOutPacketSize == nullptr)
		zul_fatal("Invalid connection type");
	return ops->maxOutPacketSize(device);
}

uint32_t getTimeout(KorvaneDevice *device) {
	if (device == nullptr)
		zul_fatal("getTimeout: null device");
	return opsOf(device)->timeout(device);
}

// ---------------------------------------------------------------------------
// Input packets

int KorvaneDevice_read(KorvaneDevice *device) {
	if (device == nullptr)
		zul_fatal("KorvaneDevice_read: null device");
	if (KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG) == 0)
		return EKORVANE_NOTATTACHED;
	const TransportOps *ops = opsOf(device);
	// A transport without a read hook answers 0 although nothing was read, so success alone
	// doesn't prove that a packet came in.
	return ops->read != nullptr ? ops->read(device) : EKORVANE_OK;
}

int deviceHandleInputPacket(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	ZUL_ASSERT(device != nullptr && (bytes != nullptr || length == 0));
	// The length test comes first because an empty packet may have a null buffer. A first byte of
	// 0x81 has the top bit set and goes to the general protocol if the device supports it; 0x01
	// goes to the driver's hook.
	if (length > 0 && (bytes[0] & 0x80) != 0 && deviceSupportsGeneralPacketProtocol(device))
		return KorvaneGPP_dataInput(device, bytes, length);
	if (device->dataInput == nullptr)
		zul_fatal("deviceHandleInputPacket: device without a dataInput hook");
	const int res = device->dataInput(device, bytes, length);
	// Counted after the hook has run, whatever it returned, so a thread woken in waitForReads
	// finds the packet already handled.
	incReadCount(device);
	return res;
}

void incReadCount(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	KorvaneLock(device);
	// Changed under the lock that waitForReads holds while it tests the count, so a wake-up can't
	// slip in between its test and its wait.
	device->readCount++;
	KorvaneBroadcast(device);
	KorvaneUnlock(device);
}

// Counts only reads that arrive after the call has taken the lock; a count of 0 or less returns at
// once. With 0 milliseconds it waits without limit.
int waitForReads(KorvaneDevice *device, int count, uint32_t milliseconds) {
	ZUL_ASSERT(device != nullptr);
	// Widened before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, more than 32 bits
	// hold.
	const uint64_t deadline = zul_gettime_usec() + static_cast<uint64_t>(milliseconds) * 1000;
	KorvaneLock(device);
	const int32_t start = device->readCount;
	// With a start of 7 and a count of 2 the loop ends at 9. The count is tested before the clock,
	// so reads that came in by the deadline still succeed, and a wake-up for another reason just
	// waits again.
	while (device->readCount - start < count) {
		if (milliseconds == 0) {
			KorvaneWait(device);
			continue;
		}
		const uint64_t now = zul_gettime_usec();
		// This test also keeps the unsigned subtraction below from wrapping.
		if (now >= deadline) {
			KorvaneUnlock(device);
			logwarn("Timed out waiting for %d reads in %d ms", count, static_cast<int>(milliseconds));
			return EKORVANE_TIMEOUT;
		}
		// Rounds up to whole milliseconds: 1 microsecond left becomes 1 ms, where plain division
		// would give 0. The wait's own result can be ignored because the loop checks count and
		// clock again.
		const uint64_t remainingMs = (deadline - now + 999) / 1000;
		(void)KorvaneTimedWait(device, static_cast<uint32_t>(remainingMs));
	}
	KorvaneUnlock(device);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Labels

int KorvaneSetLabel(KorvaneDevice *device, const uint8_t *descriptor) {
	if (device == nullptr)
		zul_fatal("KorvaneSetLabel: null device");
	// Looked up without opsOf, so an unknown connection type answers EKORVANE_UNSUPPORTED, just
	// like a transport without labels, instead of being fatal.
	const TransportOps *ops = transportOps(device->connType);
	if (ops == nullptr || ops->setLabel == nullptr)
		return EKORVANE_UNSUPPORTED;
	return ops->setLabel(device, descriptor);
}

int KorvaneRefreshLabelString(KorvaneDevice *device) {
	if (device == nullptr)
		zul_fatal("KorvaneRefreshLabelString: null device");
	const TransportOps *ops = transportOps(device->connType);
	if (ops == nullptr || ops->refreshLabel == nullptr)
		return EKORVANE_UNSUPPORTED;
	return ops->refreshLabel(device);
}

} // extern "C"
