// Services of the hub-port bus, the mesh dongles, the packet trackers, the
// general packet protocol and the network layer's reply waits, in the least
// form the channel front door and the raw packet path need until those
// layers exist.
//
// No smart hub, mesh dongle or general-packet-protocol transport exists on
// this platform yet: the sends and tracker claims answer
// EKORVANE_UNSUPPORTED. The label codec, the protocol table and the
// response byte are plain data handling and are complete.
//
// Every definition is weak: the transports' and the network layer's own
// definitions replace these at link time.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "util/log_internal.h"
#include "zul/zul_printf.h"
#include "zul/zul_utf.h"

extern "C" {

// ---------------------------------------------------------------------------
// Packet trackers: no hub or dongle owns a tracker table yet.

__attribute__((weak)) int getPacketTrackerWait(KorvaneDevice *, int *packetId, KorvanePacketTracker **tracker,
    int, int, int, uint32_t) {
	if (packetId != nullptr)
		*packetId = 0;
	if (tracker != nullptr)
		*tracker = nullptr;
	return EKORVANE_UNSUPPORTED;
}

__attribute__((weak)) void setPacketLength(KorvanePacketTracker *, size_t) {}

__attribute__((weak)) void releasePacketTracker(KorvaneDevice *, KorvanePacketTracker *) {}

__attribute__((weak)) int getPacketReturnCode(KorvanePacketTracker *, int *) {
	return EKORVANE_INVALID;
}

__attribute__((weak)) int waitForPendingPacket(KorvanePacketTracker *, uint32_t) {
	return EKORVANE_TIMEOUT;
}

// ---------------------------------------------------------------------------
// Hub-port bus and mesh sends

__attribute__((weak)) int sendTARNPacket(KorvaneChannel *, int, int, const uint8_t *, size_t, void *) {
	return EKORVANE_UNSUPPORTED;
}

__attribute__((weak)) int sendHubPacket(KorvaneDevice *, int, const uint8_t *, size_t) {
	return EKORVANE_UNSUPPORTED;
}

__attribute__((weak)) int KorvaneHubDevice_makePacket(KorvaneDevice *, KorvaneDevice *, int, const uint8_t *,
    size_t, uint8_t *, size_t *) {
	return EKORVANE_UNSUPPORTED;
}

__attribute__((weak)) int KorvaneHubDevice_claimPacketSpace(KorvaneDevice *, int, size_t) {
	return EKORVANE_UNSUPPORTED;
}

__attribute__((weak)) int KorvaneMeshDongleDevice_makePacket(KorvaneDevice *, KorvaneDevice *, int,
    const uint8_t *, size_t, uint8_t *, size_t *) {
	return EKORVANE_UNSUPPORTED;
}

__attribute__((weak)) int KorvaneMeshDongleDevice_claimPacketSpace(KorvaneDevice *, KorvaneDevice *, size_t) {
	return EKORVANE_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Label descriptor codec

// UTF-8 label text to UTF-16 little-endian code units. Nothing is copied
// when the conversion fails; a capacity below the encoded size gives a
// shortened copy and leaves the capacity in *length.
__attribute__((weak)) int encodeLabelString(const char *label, uint8_t *out, size_t *length) {
	if (label == nullptr)
		label = "";
	cvtutf_utf16 units[KORVANE_LABEL_UTF16_MAX / 2];
	const cvtutf_utf8 *src = reinterpret_cast<const cvtutf_utf8 *>(label);
	const cvtutf_utf8 *srcEnd = src + strlen(label);
	cvtutf_utf16 *dst = units;
	const cvtutf_result res = ConvertUTF8toUTF16(&src, srcEnd, &dst, units + (sizeof units / sizeof units[0]),
	    CVTUTF_STRICT);
	switch (res) {
	case CVTUTF_OK:
		break;
	case CVTUTF_SOURCE_EXHAUSTED:
		logwarn("source exhausted error.");
		return EKORVANE_INVALIDARG;
	case CVTUTF_TARGET_EXHAUSTED:
		logwarn("target exhausted error.");
		return EKORVANE_INVALIDARG;
	default:
		logwarn("unexpected error.");
		return EKORVANE_UNEXPECTED;
	}
	const size_t bytes = static_cast<size_t>(dst - units) * 2;
	if (out != nullptr && length != nullptr) {
		if (*length >= bytes)
			*length = bytes;
		for (size_t i = 0; i < *length; i++) {
			const cvtutf_utf16 unit = units[i / 2];
			out[i] = (i % 2 == 0) ? static_cast<uint8_t>(unit & 0xFF) : static_cast<uint8_t>(unit >> 8);
		}
	}
	return EKORVANE_OK;
}

// The firmware of some devices reads a label of more than seven characters
// back running into the serial-number string descriptor that follows it in
// flash: the descriptor's bytes from offset 16 then equal the head of that
// descriptor.
__attribute__((weak)) int labelHasWrapError(int serialNumber, const uint8_t *descriptor) {
	if (descriptor == nullptr)
		return 0;
	const int length = static_cast<int8_t>(descriptor[0]);
	if (length <= 16)
		return 0;
	for (int i = 3; i <= 15; i += 2)
		if (descriptor[i] != 0)
			return 0;
	char serial[16];
	int n = zul_snprintf(serial, sizeof serial, "%d", serialNumber);
	if (n < 0)
		n = 0;
	if (n > 7)
		n = 7;
	const uint8_t pattern[6] = {
		static_cast<uint8_t>(2 * n + 2), 3, static_cast<uint8_t>(n > 0 ? serial[0] : 0), 0,
		static_cast<uint8_t>(n > 1 ? serial[1] : 0), 0,
	};
	// Compare as zero-terminated byte strings over at most length - 16
	// bytes; the descriptor holds at most 22 bytes.
	const int limit = length - 16;
	for (int i = 0; i < limit && 16 + i < KORVANE_LABEL_DESCRIPTOR_SIZE; i++) {
		const uint8_t a = descriptor[16 + i];
		const uint8_t b = i < 6 ? pattern[i] : 0;
		if (a != b)
			return 0;
		if (a == 0)
			break;
	}
	return 1;
}

// ---------------------------------------------------------------------------
// General packet protocol

// Rows (by uid) whose devices speak the general packet protocol.
__attribute__((weak)) int deviceSupportsGeneralPacketProtocol(KorvaneDevice *device) {
	if (device == nullptr || device->deviceInfo.UDD == nullptr)
		return 0;
	switch (device->deviceInfo.UDD->uid) {
	case 28:
	case 31:
	case 33:
	case 34:
	case 35:
	case 36:
	case 67:
	case 132:
	case 134:
	case 135:
	case 136:
	case 137:
	case 140:
	case 141:
		return 1;
	default:
		return 0;
	}
}

// Keeps the response byte of a protocol command; a first byte whose low six
// bits are all zero carries no response.
__attribute__((weak)) int KorvaneGPP_dataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	if (device == nullptr || bytes == nullptr || length == 0)
		return EKORVANE_OK;
	if ((bytes[0] & 0x3F) != 0)
		device->GPPResponse = bytes[0];
	return EKORVANE_OK;
}

__attribute__((weak)) int KorvaneGPP_reboot_firmwareUpgrade(KorvaneChannel *) {
	return EKORVANE_UNSUPPORTED;
}

} // extern "C"
