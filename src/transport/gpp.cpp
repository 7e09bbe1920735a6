// The general packet protocol: its commands, the response byte they leave,
// configuration tables, labels and firmware uploads, and the exported
// configuration functions on a channel's device.
#include "transport/gpp.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/object.h"
#include "ext/zul/zul_fatal.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/handle.h"
#include "transport/connection.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

namespace {

// The smallest OUT packet the multi-packet commands can work with: a
// firmware block's four header bytes and one byte of data.
constexpr size_t kMinOutPacket = 5;

uint8_t readResponse(const KorvaneDevice *device) { return __atomic_load_n(&device->GPPResponse, __ATOMIC_ACQUIRE); }

void storeResponse(KorvaneDevice *device, uint8_t value) {
	__atomic_store_n(&device->GPPResponse, value, __ATOMIC_RELEASE);
}

// The checks every device operation makes before it sends anything.
int checkDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	if (KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG) == 0)
		return EKORVANE_NOTATTACHED;
	if (!deviceSupportsGeneralPacketProtocol(device))
		return EKORVANE_UNSUPPORTED;
	return EKORVANE_OK;
}

// The largest packet this device takes, bounded by the protocol's 128-byte
// buffer. The size comes from the device's report descriptor: one too small
// to carry a command's header is refused by the callers.
size_t outPacketSize(KorvaneDevice *device) {
	const size_t size = getMaxOutPacketSize(device);
	return size < KORVANE_MAX_PACKET_SIZE ? size : KORVANE_MAX_PACKET_SIZE;
}

int sendCommand(KorvaneDevice *device, int command) {
	const int res = checkDevice(device);
	if (res != EKORVANE_OK)
		return res;
	const uint8_t packet[1] = {static_cast<uint8_t>(GPP_PACKET | command)};
	return KorvaneDevice_sendpacket(device, packet, sizeof packet);
}

int eraseAndWait(KorvaneDevice *device, int command) {
	int res = checkDevice(device);
	if (res != EKORVANE_OK)
		return res;
	storeResponse(device, 0);
	const uint8_t packet[1] = {static_cast<uint8_t>(GPP_PACKET | command)};
	res = KorvaneDevice_sendpacket(device, packet, sizeof packet);
	if (res != EKORVANE_OK)
		return res;
	return GPP_getResponse(device, command, GPP_RESPONSE_BUDGET_MS);
}

// Progress events of one upload: 0 first, then each rise of 0.01 or more,
// and exactly 1 at the end whatever happened.
struct Progress {
	KorvaneChannel *channel;
	double last;

	void report(double value) {
		if (channel == nullptr)
			return;
		(void)bridgeSendToChannel(channel, BP_PROGRESSCHANGE, "%g", value);
		last = value;
	}
	void advance(size_t taken, size_t size) {
		if (channel == nullptr || size == 0)
			return;
		const double value = static_cast<double>(taken) / static_cast<double>(size);
		if (value - last >= 0.01)
			report(value);
	}
	void finish() {
		if (channel != nullptr && last != 1.0)
			report(1.0);
	}
};

// Sends data after the header already in packet (headerLength bytes),
// as much as fits, then the rest in continuation packets; stops at the
// first failed send. beforeSend(n, head) is told the data bytes of each
// packet before it goes.
template <typename BeforeSend>
int sendSplit(KorvaneDevice *device, uint8_t (&packet)[KORVANE_MAX_PACKET_SIZE], size_t headerLength,
    const uint8_t *data, size_t length, size_t maxOut, const BeforeSend &beforeSend) {
	size_t n = length < maxOut - headerLength ? length : maxOut - headerLength;
	if (n > 0)
		memcpy(packet + headerLength, data, n);
	beforeSend(n, true);
	int res = KorvaneDevice_sendpacket(device, packet, headerLength + n);
	size_t done = n;
	while (res == EKORVANE_OK && done < length) {
		memset(packet, 0, sizeof packet);
		packet[0] = GPP_PACKET | GPP_CMD_CONTINUATION;
		n = length - done < maxOut - 1 ? length - done : maxOut - 1;
		memcpy(packet + 1, data + done, n);
		done += n;
		beforeSend(n, false);
		res = KorvaneDevice_sendpacket(device, packet, 1 + n);
	}
	return res;
}

// One firmware block: the first packet [0x86][number][length low][length
// high][data], then continuation packets [0x83][data] until the block is
// out. *taken counts the image bytes sent so far.
int sendFirmwareBlock(KorvaneDevice *device, const uint8_t *block, size_t blockLength, int number, size_t maxOut,
    size_t *taken, size_t size, Progress *progress) {
	uint8_t packet[KORVANE_MAX_PACKET_SIZE] = {};
	packet[0] = GPP_PACKET | GPP_CMD_FIRMWARE_BLOCK;
	packet[1] = static_cast<uint8_t>(number);
	packet[2] = static_cast<uint8_t>(blockLength & 0xFF);
	packet[3] = static_cast<uint8_t>(blockLength >> 8);
	return sendSplit(device, packet, 4, block, blockLength, maxOut, [&](size_t n, bool head) {
		*taken += n;
		if (!head)
			progress->advance(*taken, size);
	});
}

int uploadBlocks(KorvaneDevice *device, const uint8_t *image, size_t size, size_t maxOut, Progress *progress) {
	// Blocks are counted from the image's end: the first carries what is
	// left over from whole blocks (possibly nothing), the rest 4096 bytes.
	const int blocks = static_cast<int>(size / GPP_FIRMWARE_BLOCK_SIZE) + 1;
	size_t offset = 0;
	size_t taken = 0;
	for (int number = blocks; number >= 1; number--) {
		const size_t length = number == blocks ? size % GPP_FIRMWARE_BLOCK_SIZE : GPP_FIRMWARE_BLOCK_SIZE;
		const int res = sendFirmwareBlock(device, image + offset, length, number, maxOut, &taken, size, progress);
		if (res != EKORVANE_OK)
			return res;
		offset += length;
	}
	return GPP_getResponse(device, GPP_CMD_FIRMWARE_BLOCK, GPP_RESPONSE_BUDGET_MS);
}

// The device of an exported call's handle: it must be an attached channel
// (8 without a parent, 21 for a handle that is not a channel). The device
// comes with a reference.
KorvaneReturnCode handleDevice(KorvaneHandle handle, KorvaneDevice **device) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *parent = getParent(handle);
	if (parent == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneChannelCast(handle) == nullptr) {
		KorvaneRelease(&parent);
		return EKORVANE_INVALIDARG;
	}
	*device = parent;
	return EKORVANE_OK;
}

template <typename Op>
KorvaneReturnCode onHandleDevice(KorvaneHandle handle, Op op) {
	KorvaneDevice *device = nullptr;
	KorvaneReturnCode res = handleDevice(handle, &device);
	if (res != EKORVANE_OK)
		return res;
	res = static_cast<KorvaneReturnCode>(op(device));
	KorvaneRelease(&device);
	return res;
}

template <typename Op>
int onChannelDevice(KorvaneChannel *channel, const char *what, Op op) {
	KorvaneDevice *device = channel != nullptr ? getParent(channel) : nullptr;
	if (device == nullptr)
		zul_fatal(what);
	const int res = op(device);
	KorvaneRelease(&device);
	return res;
}

} // namespace

extern "C" {

int deviceSupportsGeneralPacketProtocol(KorvaneDevice *device) {
	if (device == nullptr || device->deviceInfo.UDD == nullptr)
		return 0;
	return rowSpeaksGeneralPacketProtocol(device->deviceInfo.UDD->uid);
}

int KorvaneGPP_dataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	if (device == nullptr || bytes == nullptr || length == 0)
		return EKORVANE_OK;
	if ((bytes[0] & GPP_RESPONSE_COMMAND) != 0)
		storeResponse(device, bytes[0]);
	return EKORVANE_OK;
}

int GPP_getResponse(KorvaneDevice *device, int command, int budgetMs) {
	ZUL_ASSERT(device != nullptr);
	uint8_t response = readResponse(device);
	while ((response & GPP_RESPONSE_COMMAND) != command && budgetMs > 0) {
		zul_usleep(GPP_RESPONSE_POLL_MS * 1000);
		budgetMs -= GPP_RESPONSE_POLL_MS;
		response = readResponse(device);
	}
	if ((response & GPP_RESPONSE_COMMAND) != command)
		return EKORVANE_TIMEOUT;
	return (response & GPP_RESPONSE_ERROR) != 0 ? EKORVANE_UNEXPECTED : EKORVANE_OK;
}

int GPP_reboot_firmwareUpgrade(KorvaneDevice *device) {
	const int res = checkDevice(device);
	if (res != EKORVANE_OK)
		return res;
	// No read may be pending while the device reboots.
	if (device->connType == KORVCONN_USB) {
		KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
		if (conn != nullptr)
			joinUSBReadThread(conn);
	}
	return sendCommand(device, GPP_CMD_REBOOT_FIRMWAREUPGRADE);
}

int GPP_reboot_ISP(KorvaneDevice *device) { return sendCommand(device, GPP_CMD_REBOOT_ISP); }

int GPP_zeroConfig(KorvaneDevice *device) { return sendCommand(device, GPP_CMD_ZERO_CONFIG); }

int GPP_writeFlash(KorvaneDevice *device) { return sendCommand(device, GPP_CMD_WRITE_FLASH); }

int GPP_eraseFirmware(KorvaneDevice *device) { return eraseAndWait(device, GPP_CMD_ERASE_FIRMWARE); }

int GPP_eraseConfig(KorvaneDevice *device) { return eraseAndWait(device, GPP_CMD_ERASE_CONFIG); }

int GPP_setConfigTable(KorvaneDevice *device, const uint8_t *table, size_t length, int index, int command) {
	int res = checkDevice(device);
	if (res != EKORVANE_OK)
		return res;
	if (table == nullptr && length != 0)
		return EKORVANE_FAULT;
	const size_t maxOut = outPacketSize(device);
	if (maxOut < kMinOutPacket)
		return EKORVANE_UNEXPECTED;
	uint8_t packet[KORVANE_MAX_PACKET_SIZE] = {};
	packet[0] = static_cast<uint8_t>(GPP_PACKET | command);
	packet[1] = static_cast<uint8_t>(index & 0xFF);
	return sendSplit(device, packet, 2, table, length, maxOut, [](size_t, bool) {});
}

int GPP_setDeviceSpecificConfigTable(KorvaneDevice *device, const uint8_t *table, size_t length, int index) {
	return GPP_setConfigTable(device, table, length, index, GPP_CMD_DEVICE_SPECIFIC_CONFIG_TABLE);
}

int GPP_setDeviceWideConfigTable(KorvaneDevice *device, const uint8_t *table, size_t length, int index) {
	return GPP_setConfigTable(device, table, length, index, GPP_CMD_DEVICE_WIDE_CONFIG_TABLE);
}

int GPP_setLabel(KorvaneDevice *device, const uint8_t *descriptor) {
	ZUL_ASSERT(descriptor != nullptr);
	int res = checkDevice(device);
	if (res != EKORVANE_OK)
		return res;
	// The block has room for ten UTF-16 units; a longer descriptor is
	// refused rather than cut.
	const size_t length = descriptor[0];
	if (length > GPP_LABEL_DESCRIPTOR_MAX)
		return EKORVANE_INVALIDARG;
	uint8_t block[GPP_LABEL_BLOCK_SIZE] = {GPP_LABEL_BLOCK_SIZE, 0, 16, 0};
	memcpy(block + 4, descriptor, length);
	res = GPP_setDeviceWideConfigTable(device, block, sizeof block, 0);
	if (res != EKORVANE_OK)
		return res;
	return GPP_writeFlash(device);
}

int GPP_upgradeFirmware(KorvaneDevice *device, const uint8_t *image, size_t size, KorvaneChannel *channel) {
	if (device == nullptr)
		return EKORVANE_FAULT;
	int res = checkDevice(device);
	if (res != EKORVANE_OK)
		return res;
	if (image == nullptr && size != 0)
		return EKORVANE_FAULT;
	// Block numbers have four bits: a larger image cannot go out whole.
	if (size > GPP_FIRMWARE_MAX_SIZE)
		return EKORVANE_INVALIDARG;
	const size_t maxOut = outPacketSize(device);
	if (maxOut < kMinOutPacket)
		return EKORVANE_UNEXPECTED;
	storeResponse(device, 0);
	Progress progress = {channel, 0.0};
	progress.report(0.0);
	res = uploadBlocks(device, image, size, maxOut, &progress);
	progress.finish();
	return res;
}

int KorvaneGPP_upgradeFirmware(KorvaneChannel *channel, const uint8_t *image, size_t size) {
	return onChannelDevice(channel, "KorvaneGPP_upgradeFirmware: channel without a device",
	    [&](KorvaneDevice *device) { return GPP_upgradeFirmware(device, image, size, channel); });
}

int KorvaneGPP_eraseFirmware(KorvaneChannel *channel) {
	return onChannelDevice(channel, "KorvaneGPP_eraseFirmware: channel without a device", GPP_eraseFirmware);
}

int KorvaneGPP_reboot_firmwareUpgrade(KorvaneChannel *channel) {
	return onChannelDevice(
	    channel, "KorvaneGPP_reboot_firmwareUpgrade: channel without a device", GPP_reboot_firmwareUpgrade);
}

int KorvaneGPP_setLabel(KorvaneChannel *channel, const uint8_t *descriptor) {
	return onChannelDevice(channel, "KorvaneGPP_setLabel: channel without a device",
	    [&](KorvaneDevice *device) { return GPP_setLabel(device, descriptor); });
}

// ---------------------------------------------------------------------------
// Exported operations on a channel's device

KorvaneReturnCode Korvane_eraseConfig(KorvaneHandle handle) { return onHandleDevice(handle, GPP_eraseConfig); }

KorvaneReturnCode Korvane_rebootISP(KorvaneHandle handle) { return onHandleDevice(handle, GPP_reboot_ISP); }

KorvaneReturnCode Korvane_zeroConfig(KorvaneHandle handle) { return onHandleDevice(handle, GPP_zeroConfig); }

KorvaneReturnCode Korvane_writeFlash(KorvaneHandle handle) { return onHandleDevice(handle, GPP_writeFlash); }

KorvaneReturnCode Korvane_setDeviceSpecificConfigTable(
    KorvaneHandle handle, int index, const uint8_t *table, size_t length) {
	return onHandleDevice(handle, [&](KorvaneDevice *device) {
		return GPP_setConfigTable(device, table, length, index, GPP_CMD_DEVICE_SPECIFIC_CONFIG_TABLE);
	});
}

KorvaneReturnCode Korvane_setDeviceWideConfigTable(
    KorvaneHandle handle, int index, const uint8_t *table, size_t length) {
	return onHandleDevice(handle, [&](KorvaneDevice *device) {
		return GPP_setConfigTable(device, table, length, index, GPP_CMD_DEVICE_WIDE_CONFIG_TABLE);
	});
}

} // extern "C"
