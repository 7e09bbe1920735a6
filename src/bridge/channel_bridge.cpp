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
#include "core/object.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

// Reports an internal consistency failure and stops.
[[noreturn]] void fatal(const char *message) {
	zul_log_err("%s", message);
	logcrit("%s", message);
	abort();
}

bool isNetworkChannel(KorvaneChannel *ch) {
	return KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) != 0;
}

// The hub or mesh dongle of a child device. The device holds a reference
// to its parent for as long as it lives, and the link is set before the
// device is shared; it is read without the run lock because a driver may
// send while its device's run lock is held (initAfterOpen of a mesh member).
KorvaneDevice *parentOf(KorvaneDevice *device) {
	return device->header.parent;
}

unsigned handleBits(const void *p) {
	return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// ---------------------------------------------------------------------------
// Front door steps

int handleErrorEvent(KorvaneChannel *ch, BridgePacket *bp) {
	// Error events come from drivers and from device servers: check the
	// entries before reading them.
	if (validateBridgePacket(bp, "%d,%s") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const auto code = static_cast<Korvane_ErrorEventCode>(getBridgePacketInt32(bp, 0));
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

int sendUSB(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
	if (conn == nullptr)
		fatal("USB device without a USB connection");
	const int res = KorvaneUSBSendPacket(conn, bytes, length);
	switch (res) {
	case EKORVANE_OK:
	case EKORVANE_INTERRUPTED:
	case EKORVANE_NOTATTACHED:
		break;
	case EKORVANE_TIMEOUT:
		logerr("KorvaneUSBSendPacket() unexpected timeout (could be an ESD event)");
		KorvaneUSBError(device);
		break;
	default:
		logerr("KorvaneUSBSendPacket() returned : 0x%08x", res);
		KorvaneUSBError(device);
		break;
	}
	return res;
}

int sendSPI(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	KorvaneSPIConnection *conn = KorvaneSPIConnectionCast(device->conn);
	if (conn == nullptr)
		fatal("SPI device without an SPI connection");
	const int res = KorvaneSPISendPacket(conn, bytes, length);
	if (res != EKORVANE_OK)
		logerr("KorvaneSPISendPacket() returned : 0x%08x", res);
	return res;
}

int sendLightning(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	const int res = KorvaneLightningSendPacket(device, bytes, length);
	if (res != EKORVANE_OK)
		logerr("KorvaneLightningSendPacket returned : 0x%08x", res);
	return res;
}

int sendTARN(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction,
    void *replyContext) {
	KorvaneDevice *hub = parentOf(device);
	if (hub == nullptr || hub->deviceInfo.class_ != KORVCLASS_HUB)
		fatal("hub-port device without a hub");
	const int port = device->deviceInfo.hubPort;
	int packetId = 0;
	KorvanePacketTracker *tracker = nullptr;
	int res = getPacketTrackerWait(hub, &packetId, &tracker, KORVANE_HUB_IDS_PER_PORT * port + 1,
	    KORVANE_HUB_IDS_PER_PORT * port + KORVANE_HUB_IDS_PER_PORT, port, KORVANE_PACKET_ID_WAIT_MS);
	if (res != EKORVANE_OK)
		return res;
	logverbose("Claimed Hub packet ID %d", packetId);

	uint8_t work[KORVANE_MAX_PACKET_SIZE] = {};
	size_t workLength = sizeof work;
	res = KorvaneHubDevice_makePacket(hub, device, packetId, bytes, length, work, &workLength);
	if (res == EKORVANE_OK)
		res = KorvaneHubDevice_claimPacketSpace(hub, port, workLength);
	if (res != EKORVANE_OK) {
		releasePacketTracker(hub, tracker);
		return res;
	}
	setPacketLength(tracker, workLength);
	res = sendpacketWithTracking(hub, work, workLength, tracker, transaction, replyContext);
	if (res != EKORVANE_OK || transaction == nullptr)
		releasePacketTracker(hub, tracker);
	if (res != EKORVANE_OK)
		logverbose("sendpacketWithTracking returned: 0x%08x", res);
	else
		logverbose("Packet sent successfully");
	return res;
}

int sendMesh(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction,
    void *replyContext) {
	KorvaneDevice *dongle = parentOf(device);
	if (dongle == nullptr || dongle->deviceInfo.class_ != KORVCLASS_MESHDONGLE)
		fatal("mesh device without a mesh dongle");
	int packetId = 0;
	KorvanePacketTracker *tracker = nullptr;
	int res = getPacketTrackerWait(dongle, &packetId, &tracker, KORVANE_MESH_MIN_PACKET_ID,
	    KORVANE_MESH_MAX_PACKET_ID, device->deviceInfo.uniqueIndex, KORVANE_PACKET_ID_WAIT_MS);
	if (res != EKORVANE_OK)
		return res;
	logverbose("Claimed Mesh packet ID %d", packetId);

	uint8_t work[KORVANE_MAX_PACKET_SIZE] = {};
	size_t workLength = sizeof work;
	res = KorvaneMeshDongleDevice_makePacket(dongle, device, packetId, bytes, length, work, &workLength);
	if (res == EKORVANE_OK)
		res = KorvaneMeshDongleDevice_claimPacketSpace(dongle, device, workLength);
	if (res != EKORVANE_OK) {
		releasePacketTracker(dongle, tracker);
		return res;
	}
	setPacketLength(tracker, workLength);
	res = sendpacketWithTracking(dongle, work, workLength, tracker, transaction, replyContext);
	if (res != EKORVANE_OK || transaction == nullptr)
		releasePacketTracker(dongle, tracker);
	return res;
}

int sendpacket(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction,
    void *replyContext) {
	if (device == nullptr)
		fatal("sendpacket: null device");
	// Virtual and network devices have no transport for raw packets.
	if (device->connType == KORVCONN_VIRTUAL || device->connType == KORVCONN_NETWORK)
		return EKORVANE_UNEXPECTED;
	if (bytes == nullptr)
		fatal("sendpacket: null buffer");
	if (length > KORVANE_MAX_PACKET_SIZE || length > getMaxOutPacketSize(device))
		fatal("sendpacket: packet larger than the connection's output size");

	switch (device->connType) {
	case KORVCONN_USB:
		return sendUSB(device, bytes, length);
	case KORVCONN_SPI:
		return sendSPI(device, bytes, length);
	case KORVCONN_LIGHTNING:
		return sendLightning(device, bytes, length);
	case KORVCONN_TARN:
		return sendTARN(device, bytes, length, transaction, replyContext);
	case KORVCONN_MESH:
		return sendMesh(device, bytes, length, transaction, replyContext);
	default:
		fatal("sendpacket: Invalid connection type");
	}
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
		fatal("KorvaneChannel_bridgeInput: null channel or packet");
	if (channel->bridgeInput == nullptr)
		fatal("KorvaneChannel_bridgeInput: channel without a bridgeInput hook");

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
		res = sendTARNPacket(channel, TARN_CMD_RESET, 0, nullptr, 0, nullptr);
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
			res = sendHubPacket(hub, TARNHUB_HUBPACKET_UPGRADE_FIRMWARE, data, sizeof data);
			if (res != EKORVANE_OK) {
				logwarn("TARNHUB_HUBPACKET_UPGRADE_FIRMWARE failed in Korvane_rebootFirmwareUpgrade: 0x%08x", res);
			} else {
				res = sendTARNPacket(channel, TARN_CMD_RESET, 0, nullptr, 0, nullptr);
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

int writeDeviceLabelWith(KorvaneDevice *device, const char *label, KorvaneSetLabel_fn setLabel,
    KorvaneRefreshLabel_fn refreshLabel) {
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
		fatal("KorvaneSetLabel: null device");
	switch (device->connType) {
	case KORVCONN_USB:
		return KorvaneUSBSetLabel(device, descriptor);
	case KORVCONN_SPI:
		return KorvaneSPISetLabel(device, descriptor);
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

int KorvaneRefreshLabelString(KorvaneDevice *device) {
	if (device == nullptr)
		fatal("KorvaneRefreshLabelString: null device");
	switch (device->connType) {
	case KORVCONN_USB:
		return KorvaneUSBRefreshLabelString(device);
	case KORVCONN_SPI:
		return KorvaneSPIRefreshLabelString(device);
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

// ---------------------------------------------------------------------------
// Raw packets

int KorvaneDevice_sendpacket(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	return sendpacket(device, bytes, length, nullptr, nullptr);
}

int KorvaneDevice_sendpacketTransaction(KorvaneDevice *device, const uint8_t *bytes, size_t length,
    KorvaneTransaction *transaction, void *replyContext) {
	return sendpacket(device, bytes, length, transaction, replyContext);
}

int sendpacketWithTracking(KorvaneDevice *device, const uint8_t *bytes, size_t length,
    KorvanePacketTracker *tracker, KorvaneTransaction *transaction, void *replyContext) {
	int res = sendpacket(device, bytes, length, nullptr, replyContext);
	if (res != EKORVANE_OK)
		return res;
	if (transaction == nullptr) {
		res = waitForPendingPacket(tracker, getTimeout(device));
		if (res != EKORVANE_OK)
			return res;
		int code = EKORVANE_UNEXPECTED;
		res = getPacketReturnCode(tracker, &code);
		return res != EKORVANE_OK ? res : code;
	}
	return transactionAddTracker(device, transaction, tracker);
}

int transactionAddTracker(KorvaneDevice *device, KorvaneTransaction *transaction, KorvanePacketTracker *tracker) {
	ZUL_ASSERT(device != nullptr && transaction != nullptr && tracker != nullptr);
	// Collect at most one tracker whose answer has already arrived.
	KorvaneTransactionLink *prev = nullptr;
	for (KorvaneTransactionLink *link = transaction->head; link != nullptr; prev = link, link = link->next) {
		int code = 0;
		if (getPacketReturnCode(link->tracker, &code) != EKORVANE_OK)
			continue;
		if (code != EKORVANE_OK)
			transaction->result = code;
		releasePacketTracker(device, link->tracker);
		unlinkAfter(transaction, prev, link);
		break;
	}
	const bool mesh = device->deviceInfo.UDD != nullptr && device->deviceInfo.UDD->type == KORVCONN_MESH;
	logverbose("%s Device: 0x%08x Packet: 0x%08x Sent", mesh ? "Mesh" : "Hub", handleBits(device),
	    handleBits(tracker));

	auto *link = static_cast<KorvaneTransactionLink *>(zul_alloc(sizeof(KorvaneTransactionLink), ZULM_SLEEP | ZULM_ZERO));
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
		fatal("KorvaneChannel_beginTransaction: channel without a device");
	const int res = KorvaneDevice_beginTransaction(device, transaction);
	KorvaneRelease(&device);
	return res;
}

int KorvaneChannel_endTransaction(KorvaneChannel *channel, KorvaneTransaction *transaction) {
	ZUL_ASSERT(transaction != nullptr);
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr || device->deviceInfo.class_ != KORVCLASS_TARN)
		fatal("KorvaneChannel_endTransaction: channel is not on a hub-port device");
	KorvaneDevice *hub = parentOf(device);
	if (hub == nullptr)
		fatal("KorvaneChannel_endTransaction: hub-port device without a hub");

	int result = transaction->result;
	const uint32_t timeout = getTimeout(hub);
	while (transaction->head != nullptr) {
		KorvaneTransactionLink *link = transaction->head;
		int code;
		if (waitForPendingPacket(link->tracker, timeout) != EKORVANE_OK) {
			code = EKORVANE_TIMEOUT;
		} else {
			code = EKORVANE_OK;
			if (getPacketReturnCode(link->tracker, &code) != EKORVANE_OK)
				code = EKORVANE_UNEXPECTED;
		}
		if (code != EKORVANE_OK)
			result = code;
		releasePacketTracker(hub, link->tracker);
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
		fatal("getMaxOutPacketSize: null device");
	switch (device->connType) {
	case KORVCONN_USB: {
		KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
		if (conn == nullptr)
			fatal("USB device without a USB connection");
		return conn->outputReportLength;
	}
	case KORVCONN_TARN:
		return KORVANE_TARN_MAX_OUT_PACKET_SIZE;
	case KORVCONN_MESH: {
		KorvaneDevice *dongle = parentOf(device);
		if (dongle == nullptr)
			fatal("mesh device without a mesh dongle");
		const size_t size = getMaxOutPacketSize(dongle);
		return size > KORVANE_MESH_PACKET_OVERHEAD ? size - KORVANE_MESH_PACKET_OVERHEAD : 0;
	}
	case KORVCONN_SPI:
		return KORVANE_SPI_MAX_PACKET_SIZE;
	case KORVCONN_LIGHTNING:
		return KORVANE_LIGHTNING_MAX_PACKET_SIZE;
	case KORVCONN_NETWORK:
		return KORVANE_NETWORK_MAX_PACKET_SIZE;
	default:
		fatal("Invalid connection type");
	}
}

uint32_t getTimeout(KorvaneDevice *device) {
	if (device == nullptr)
		fatal("getTimeout: null device");
	switch (device->connType) {
	case KORVCONN_USB:
	case KORVCONN_SPI:
	case KORVCONN_LIGHTNING:
	case KORVCONN_NETWORK:
		return 1000;
	case KORVCONN_MESH:
		return 5000;
	case KORVCONN_TARN: {
		KorvaneDevice *hub = parentOf(device);
		return hub != nullptr ? getTimeout(hub) : 0xFFFFFFFFu;
	}
	case KORVCONN_VIRTUAL:
	default:
		return 0xFFFFFFFFu;
	}
}

// ---------------------------------------------------------------------------
// Input packets

int KorvaneDevice_read(KorvaneDevice *device) {
	if (device == nullptr)
		fatal("KorvaneDevice_read: null device");
	if (KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG) == 0)
		return EKORVANE_NOTATTACHED;
	switch (device->connType) {
	case KORVCONN_USB: {
		KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
		if (conn == nullptr)
			fatal("USB device without a USB connection");
		const int res = KorvaneUSBReadPacket(conn, conn->inputReport, sizeof conn->inputReport);
		if (res != EKORVANE_OK)
			return res;
		size_t length = conn->inputReportLength;
		if (length > sizeof conn->inputReport)
			length = sizeof conn->inputReport;
		return deviceHandleInputPacket(device, conn->inputReport, length);
	}
	case KORVCONN_SPI: {
		KorvaneSPIConnection *conn = KorvaneSPIConnectionCast(device->conn);
		if (conn == nullptr)
			fatal("SPI device without an SPI connection");
		uint8_t buffer[KORVANE_SPI_MAX_PACKET_SIZE];
		size_t length = sizeof buffer;
		const int res = KorvaneSPIReadPacket(conn, buffer, &length);
		if (res != EKORVANE_OK)
			return res;
		if (length > sizeof buffer)
			length = sizeof buffer;
		return deviceHandleInputPacket(device, buffer, length);
	}
	default:
		return EKORVANE_OK;
	}
}

int deviceHandleInputPacket(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	ZUL_ASSERT(device != nullptr && (bytes != nullptr || length == 0));
	if (length > 0 && (bytes[0] & 0x80) != 0 && deviceSupportsGeneralPacketProtocol(device))
		return KorvaneGPP_dataInput(device, bytes, length);
	if (device->dataInput == nullptr)
		fatal("deviceHandleInputPacket: device without a dataInput hook");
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
