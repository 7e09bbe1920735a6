// The channel front door, reboots, label writes, and the raw packet path
// below the drivers: sends over the device's transport (directly or through
// the packet trackers of a smart hub or mesh dongle, singly or in a
// transaction), reads for the read threads and the read count.

#include "bridge/channel_bridge.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/enumutil.h"
#include "core/object.h"
#include "transport/gpp.h"
#include "transport/label.h"
#include "transport/transport.h"
#include "util/log_internal.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

bool isNetworkChannel(KorvaneChannel *ch) { return KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) != 0; }

// The hub or mesh dongle of a child device. The device holds a reference
// to its parent for as long as it lives, and the link is set before the
// device is shared; it is read without the run lock because a driver may
// send while its device's run lock is held (initAfterOpen of a mesh member).
KorvaneDevice *parentOf(KorvaneDevice *device) { return device->header.parent; }

unsigned handleBits(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// ---------------------------------------------------------------------------
// Front door steps

int handleErrorEvent(KorvaneChannel *ch, BridgePacket *bp) {
	// Error events come from drivers and from device servers: check the
	// entries before reading them.
	if (validateBridgePacket(bp, "%d,%s") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	// A code outside the enumeration is refused before it becomes one.
	const int32_t value = getBridgePacketInt32(bp, 0);
	if (Korvane_enumString("ErrorEventCode", value)[0] == '\0') {
		logerr("%P: error event with unknown code %d refused", ch, static_cast<int>(value));
		return EKORVANE_INVALIDPACKET;
	}
	const auto code = static_cast<Korvane_ErrorEventCode>(value);
	const char *text = getBridgePacketString(bp, 1);
	if (text == nullptr)
		text = "";
	if (ch->errorHandler != nullptr)
		ch->errorHandler(ch, code);
	// The handler and its context are set together under the channel's lock.
	KorvaneLock(ch);
	KorvaneChannel_ErrorHandler_t handler = ch->Error;
	void *ctx = ch->ErrorCtx;
	KorvaneUnlock(ch);
	if (handler != nullptr)
		handler(reinterpret_cast<KorvaneHandle>(ch), ctx, code, text);
	return EKORVANE_OK;
}

int handleWriteLabel(KorvaneChannel *ch, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%s") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const char *label = getBridgePacketString(bp, 0);
	if (label == nullptr)
		label = "";
	if (!isNetworkChannel(ch))
		return Korvane_writeDeviceLabel_internal(ch, label);
	// A network channel mirrors the new label in its device; the packet then
	// goes on to the server.
	KorvaneDevice *device = getParent(ch);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneLock(device);
	zul_strlcpy(device->deviceInfo.label, label, sizeof device->deviceInfo.label);
	KorvaneUnlock(device);
	KorvaneRelease(&device);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Label descriptors

void buildEmptyDescriptor(uint8_t *desc) {
	memset(desc, 0, KORVANE_LABEL_DESCRIPTOR_SIZE);
	desc[0] = 2;
	desc[1] = 3;
}

// The UTF-8 form: [length + 4][3][0xFF][0xFF][label bytes][0]. The caller
// has checked that the label fits (at most 12 bytes).
void buildUTF8Descriptor(uint8_t *desc, const char *label, size_t length) {
	memset(desc, 0, KORVANE_LABEL_DESCRIPTOR_SIZE);
	desc[0] = static_cast<uint8_t>(length + 4);
	desc[1] = 3;
	desc[2] = 0xFF;
	desc[3] = 0xFF;
	memcpy(desc + 4, label, length);
}

// ---------------------------------------------------------------------------
// Raw sends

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

// A one-byte command to a hub-port device, through its hub.
int sendPortCommand(KorvaneChannel *channel, int command) {
	const ParentOps *ops = parentOps(KORVCLASS_HUB);
	if (ops->sendChildCommand == nullptr)
		return EKORVANE_UNSUPPORTED;
	return ops->sendChildCommand(channel, command, 0, nullptr, 0, nullptr);
}

// Unlinks and frees the link after prev (the head when prev is null).
void unlinkAfter(KorvaneTransaction *t, KorvaneTransactionLink *prev, KorvaneTransactionLink *link) {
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
// Front door

int KorvaneChannel_bridgeInput(KorvaneChannel *channel, BridgePacket *packet) {
	if (channel == nullptr || packet == nullptr)
		zul_fatal("KorvaneChannel_bridgeInput: null channel or packet");
	if (channel->bridgeInput == nullptr)
		zul_fatal("KorvaneChannel_bridgeInput: channel without a bridgeInput hook");

	switch (packet->packetType) {
	case BP_ERROREVENT:
		return handleErrorEvent(channel, packet);
	case BP_REBOOTFIRMWAREUPGRADE:
		// A network channel's request goes on to the server.
		if (isNetworkChannel(channel))
			return EKORVANE_OK;
		if (validateBridgePacket(packet, "%u") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		return Korvane_rebootFirmwareUpgrade_internal(channel, getBridgePacketUInt32(packet, 0));
	case BP_REBOOT:
		if (isNetworkChannel(channel))
			return EKORVANE_OK;
		return Korvane_reboot_internal(channel);
	case BP_WRITELABEL:
		return handleWriteLabel(channel, packet);
	default:
		if (!supportedBridgePacket(channel, static_cast<BridgePacketType>(packet->packetType)))
			return EKORVANE_UNSUPPORTED;
		return channel->bridgeInput(channel, packet);
	}
}

int Korvane_reboot_internal(KorvaneChannel *channel) {
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_FAULT;
	int res;
	if (device->deviceInfo.class_ == KORVCLASS_TARN)
		res = sendPortCommand(channel, TARN_CMD_RESET);
	else if (deviceSupportsGeneralPacketProtocol(device))
		res = KorvaneGPP_reboot_firmwareUpgrade(channel);
	else
		res = EKORVANE_UNSUPPORTED;
	KorvaneRelease(&device);
	return res;
}

int Korvane_rebootFirmwareUpgrade_internal(KorvaneChannel *channel, uint32_t upgradeValue) {
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_FAULT;
	int res;
	if (device->deviceInfo.class_ == KORVCLASS_TARN) {
		KorvaneDevice *hub = parentOf(device);
		if (hub == nullptr) {
			res = EKORVANE_NOTATTACHED;
		} else {
			const uint8_t data[3] = {
			    static_cast<uint8_t>(device->deviceInfo.hubPort),
			    static_cast<uint8_t>(upgradeValue & 0xFF),
			    static_cast<uint8_t>((upgradeValue >> 8) & 0xFF),
			};
			const ParentOps *ops = parentOps(KORVCLASS_HUB);
			res = ops->sendParentPacket == nullptr
			          ? EKORVANE_UNSUPPORTED
			          : ops->sendParentPacket(hub, TARNHUB_HUBPACKET_UPGRADE_FIRMWARE, data, sizeof data);
			if (res != EKORVANE_OK) {
				logwarn("TARNHUB_HUBPACKET_UPGRADE_FIRMWARE failed in Korvane_rebootFirmwareUpgrade: 0x%08x", res);
			} else {
				res = sendPortCommand(channel, TARN_CMD_RESET);
				if (res != EKORVANE_OK)
					logwarn("TARN_CMD_RESET failed in Korvane_rebootFirmwareUpgrade: 0x%08x", res);
			}
		}
	} else if (deviceSupportsGeneralPacketProtocol(device)) {
		res = KorvaneGPP_reboot_firmwareUpgrade(channel);
	} else {
		res = EKORVANE_UNSUPPORTED;
	}
	KorvaneRelease(&device);
	return res;
}

int Korvane_writeDeviceLabel_internal(KorvaneChannel *channel, const char *label) {
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_FAULT;
	const int res = writeDeviceLabelWith(device, label, KorvaneSetLabel, KorvaneRefreshLabelString);
	KorvaneRelease(&device);
	return res;
}

int writeDeviceLabelWith(
    KorvaneDevice *device, const char *label, KorvaneSetLabel_fn setLabel, KorvaneRefreshLabel_fn refreshLabel) {
	ZUL_ASSERT(device != nullptr && setLabel != nullptr && refreshLabel != nullptr);
	if (label == nullptr)
		label = "";
	const size_t labelLength = strlen(label);

	uint8_t desc[KORVANE_LABEL_DESCRIPTOR_SIZE] = {};
	size_t unitBytes = KORVANE_LABEL_UTF16_MAX;
	int res = encodeLabelString(label, desc + 2, &unitBytes);
	if (res != EKORVANE_OK) {
		logerr("Error encoding label string, not setting label.");
		return res;
	}
	desc[0] = static_cast<uint8_t>(unitBytes + 2);
	desc[1] = 3;

	if (labelHasWrapError(device->deviceInfo.serialNumber, desc)) {
		logwarn("Can't set a label that would match the wraparound bug.");
		return EKORVANE_INVALIDARG;
	}

	res = setLabel(device, desc);
	if (res != EKORVANE_OK) {
		logerr("Unexpected error setting the label. Try again.");
		return res;
	}

	bool triedUTF8 = false;
	for (;;) {
		res = refreshLabel(device);
		if (res != EKORVANE_OK) {
			logerr("Was unable to read back the label after setting.");
			break;
		}
		const char *readBack = device->deviceInfo.label;
		if (strcmp(readBack, label) == 0)
			return EKORVANE_OK;
		if (desc[0] <= 16 || strncmp(readBack, label, 7) != 0 || triedUTF8) {
			logerr("set label doesn't match read back label: \"%s\" vs. \"%s\"", label, readBack);
			res = EKORVANE_UNEXPECTED;
			break;
		}
		if (labelLength > KORVANE_LABEL_UTF8_MAX) {
			logerr("This device supports 12-bytes UTF-8 labels. Try again with a shorter string, or pure ASCII.");
			res = EKORVANE_INVALIDARG;
			break;
		}
		// The firmware cut the label at seven characters: write it again in
		// the UTF-8 form, which it reads back whole.
		logwarn("Trying to setLabel as UTF-8 because of wrap around bug.");
		buildUTF8Descriptor(desc, label, labelLength);
		triedUTF8 = true;
		res = setLabel(device, desc);
		if (res != EKORVANE_OK) {
			logerr("Unexpected error setting the label (UTF-8). Try again.");
			break;
		}
	}

	// Never leave a half-written label behind.
	logwarn("Clearing label because of an error during set.");
	buildEmptyDescriptor(desc);
	(void)setLabel(device, desc);
	return res;
}

int KorvaneSetLabel(KorvaneDevice *device, const uint8_t *descriptor) {
	if (device == nullptr)
		zul_fatal("KorvaneSetLabel: null device");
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

// ---------------------------------------------------------------------------
// Raw packets

int KorvaneDevice_sendpacket(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	return sendpacket(device, bytes, length, nullptr, nullptr);
}

int KorvaneDevice_sendpacketTransaction(
    KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction, void *replyContext) {
	return sendpacket(device, bytes, length, transaction, replyContext);
}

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
	for (KorvaneTransactionLink *link = transaction->head; link != nullptr; prev = link, link = link->next) {
		int code = 0;
		if (ops->trackerResult(link->tracker, &code) != EKORVANE_OK)
			continue;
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
	if (transaction->tail == nullptr)
		transaction->head = link;
	else
		transaction->tail->next = link;
	transaction->tail = link;
	return EKORVANE_OK;
}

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
	KorvaneDevice *hub = parentOf(device);
	if (hub == nullptr)
		zul_fatal("KorvaneChannel_endTransaction: hub-port device without a hub");

	const ParentOps *ops = parentOps(KORVCLASS_HUB);
	int result = transaction->result;
	const uint32_t timeout = getTimeout(hub);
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

uint32_t HANDLE_DATAINTERVAL_PKT(BridgePacket *bp, uint32_t step) {
	ZUL_ASSERT(bp != nullptr && step != 0);
	uint32_t interval = getBridgePacketUInt32(bp, 0);
	if (interval % step != 0) {
		uint64_t next = static_cast<uint64_t>(step) * (interval / step + 1);
		// No multiple above the interval fits 32 bits: take the largest one
		// below it rather than wrapping to a tiny interval.
		if (next > UINT32_MAX)
			next = static_cast<uint64_t>(step) * (interval / step);
		interval = static_cast<uint32_t>(next);
		setBridgePacketUInt32(bp, interval, 0);
	}
	return interval;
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
	return ops->read != nullptr ? ops->read(device) : EKORVANE_OK;
}

int deviceHandleInputPacket(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	ZUL_ASSERT(device != nullptr && (bytes != nullptr || length == 0));
	if (length > 0 && (bytes[0] & 0x80) != 0 && deviceSupportsGeneralPacketProtocol(device))
		return KorvaneGPP_dataInput(device, bytes, length);
	if (device->dataInput == nullptr)
		zul_fatal("deviceHandleInputPacket: device without a dataInput hook");
	const int res = device->dataInput(device, bytes, length);
	incReadCount(device);
	return res;
}

void incReadCount(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	KorvaneLock(device);
	device->readCount++;
	KorvaneBroadcast(device);
	KorvaneUnlock(device);
}

int waitForReads(KorvaneDevice *device, int count, uint32_t milliseconds) {
	ZUL_ASSERT(device != nullptr);
	const uint64_t deadline = zul_gettime_usec() + static_cast<uint64_t>(milliseconds) * 1000;
	KorvaneLock(device);
	const int32_t start = device->readCount;
	while (device->readCount - start < count) {
		if (milliseconds == 0) {
			KorvaneWait(device);
			continue;
		}
		const uint64_t now = zul_gettime_usec();
		if (now >= deadline) {
			KorvaneUnlock(device);
			logwarn("Timed out waiting for %d reads in %d ms", count, static_cast<int>(milliseconds));
			return EKORVANE_TIMEOUT;
		}
		const uint64_t remainingMs = (deadline - now + 999) / 1000;
		(void)KorvaneTimedWait(device, static_cast<uint32_t>(remainingMs));
	}
	KorvaneUnlock(device);
	return EKORVANE_OK;
}

} // extern "C"
