// The codecs of the two hub-port loaders that a device runs while its
// firmware is replaced (STM32F0 and STM8S microcontrollers), and the
// firmware upload they take.
//
// An upload sends the image in 32-byte packets, each carrying its offset in
// the image (low byte first, unlike the bus's other integers) and each
// waiting for the device's status before the next is built, so the loader
// sees them in order; then the end-of-image command. Progress goes to the
// channel from 0 to exactly 1.

#include "transport/codecs/loader.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "util/log_internal.h"
#include "util/packing.h"
#include "zul/zul_base.h"

namespace {

using korvane::codecs::readPacketType;

constexpr uint32_t kStm32f0Channel = 250;
constexpr uint32_t kStm8sChannel = 251;

constexpr uint8_t kFirmwareData = 2; // to the loader
constexpr uint8_t kDeviceInfo = 1;   // from the loader

constexpr double kProgressStep = 0.01;

struct Loader {
	uint32_t channelUid;
	uint32_t granularity; // the image's length is a multiple of it
	const char *lengthMessage;
};

const Loader kStm32f0 = {kStm32f0Channel, 32, "Firmware length must be a multiple of 32 bytes."};
const Loader kStm8s = {kStm8sChannel, 64, "Firmware length must be a multiple of 64 bytes."};

void progress(const HubPortLink *link, double value) {
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, BP_PROGRESSCHANGE, "%g", value) == EKORVANE_OK)
		(void)link->emit(link->context, bp);
}

KorvaneReturnCode upload(
    const Loader &loader, const HubPortCodecChannel *ch, const BridgePacket *bp, const HubPortLink *link) {
	if (ch->channelUid != loader.channelUid)
		return hubPortInvalidChannel();
	if (bp->packetType != BP_SENDFIRMWARE)
		return hubPortUnexpectedType();
	int index = 0;
	uint32_t length = 0;
	int res = bridgePacketBase64Decode(bp, nullptr, &length, &index);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	if (length % loader.granularity != 0) {
		logerr("%s", loader.lengthMessage);
		return EKORVANE_INVALIDARG;
	}
	// The offset field holds images of up to 64 KiB; an empty image has
	// nothing to upload.
	if (length == 0 || length > HUBPORT_FIRMWARE_MAX_SIZE) {
		logerr("Firmware length must be 1 to %u bytes: %u", static_cast<unsigned>(HUBPORT_FIRMWARE_MAX_SIZE),
		    static_cast<unsigned>(length));
		return EKORVANE_INVALIDARG;
	}
	auto *image = static_cast<uint8_t *>(zul_alloc(length, ZULM_SLEEP | ZULM_ZERO));
	uint32_t decoded = length;
	res = bridgePacketBase64Decode(bp, image, &decoded, &index);
	if (res == EKORVANE_OK)
		res = hubPortSendFirmware(link, image, decoded);
	zul_free(image, length);
	return static_cast<KorvaneReturnCode>(res);
}

// Step-by-step models take no encoded requests.
KorvaneReturnCode encodeNone(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return hubPortUnexpectedType();
}

KorvaneReturnCode deviceInfo(
    const Loader &loader, const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != loader.channelUid)
		return hubPortInvalidChannel();
	ByteReader r;
	uint8_t type;
	if (!readPacketType(data, length, &r, &type))
		return EKORVANE_INVALIDPACKET;
	if (type != kDeviceInfo)
		return hubPortUnexpectedType();
	const uint8_t a = readU8(&r);
	const uint8_t b = readU8(&r);
	const uint8_t c = readU8(&r);
	if (!byteReaderOk(&r))
		return EKORVANE_INVALIDPACKET;
	const int tarnId = a * 16 + (b >> 4);
	const int version = (b & 0x0F) * 100 + c;
	return hubPortEmit(out, BP_DEVICEINFO, "%d%d", tarnId, version);
}

KorvaneReturnCode transferStm32f0(const HubPortCodecChannel *ch, const BridgePacket *bp, const HubPortLink *link) {
	return upload(kStm32f0, ch, bp, link);
}
KorvaneReturnCode transferStm8s(const HubPortCodecChannel *ch, const BridgePacket *bp, const HubPortLink *link) {
	return upload(kStm8s, ch, bp, link);
}
KorvaneReturnCode decodeStm32f0(const HubPortCodecChannel *ch, const uint8_t *d, size_t n, HubPortEvents *out) {
	return deviceInfo(kStm32f0, ch, d, n, out);
}
KorvaneReturnCode decodeStm8s(const HubPortCodecChannel *ch, const uint8_t *d, size_t n, HubPortEvents *out) {
	return deviceInfo(kStm8s, ch, d, n, out);
}

} // namespace

extern "C" {

int hubPortSendFirmware(const HubPortLink *link, const uint8_t *image, size_t length) {
	if (link == nullptr || image == nullptr || length == 0 || length > HUBPORT_FIRMWARE_MAX_SIZE)
		return EKORVANE_INVALIDARG;
	progress(link, 0.0);
	double raised = 0.0;
	for (size_t offset = 0; offset < length; offset += HUBPORT_FIRMWARE_CHUNK) {
		HubPortPacket packet = {};
		packet.type = kFirmwareData;
		packet.length = 2 + HUBPORT_FIRMWARE_CHUNK;
		packet.payload[0] = static_cast<uint8_t>(offset & 0xFF);
		packet.payload[1] = static_cast<uint8_t>(offset >> 8);
		// A last piece shorter than a packet is padded with zeros, never
		// read past the image.
		const size_t n = length - offset < HUBPORT_FIRMWARE_CHUNK ? length - offset : HUBPORT_FIRMWARE_CHUNK;
		memcpy(packet.payload + 2, image + offset, n);
		const int res = link->send(link->context, &packet);
		if (res != EKORVANE_OK) {
			logerr("Error during upgrade (sending data): 0x%08x", res);
			return res;
		}
		logdebug("Sent some firmware data: %d bytes at 0x%04x", HUBPORT_FIRMWARE_CHUNK, static_cast<int>(offset));
		const double done = static_cast<double>(offset + n) / static_cast<double>(length);
		if (done - raised >= kProgressStep) {
			progress(link, done);
			raised = done;
		}
	}
	const int res = link->command(link->context, HUBPORT_CMD_FIRMWARE_UPGRADE_DONE);
	if (raised != 1.0)
		progress(link, 1.0);
	if (res != EKORVANE_OK)
		logerr("Error during upgrade (sending TARN_CMD_FIRMWARE_UPGRADE_DONE): 0x%08x", res);
	return res;
}

} // extern "C"

extern const HubPortCodec tarnCodec_FIRMWARE_UPGRADE_STM32F0 = {
    "FIRMWARE_UPGRADE_STM32F0", encodeNone, decodeStm32f0, transferStm32f0};
extern const HubPortCodec tarnCodec_FIRMWARE_UPGRADE_STM8S = {
    "FIRMWARE_UPGRADE_STM8S", encodeNone, decodeStm8s, transferStm8s};
