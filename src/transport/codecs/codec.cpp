// The records a hub-port codec writes its results into, and the shell of
// the hub-port device driver that sends and queues them.

#include "transport/codecs/codec.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/callbacks.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "korvane22/bldcmotor.h"
#include "korvane22/dcmotor.h"
#include "korvane22/lcd.h"
#include "korvane22/motorpositioncontroller.h"
#include "korvane22/soundsensor.h"
#include "korvane22/stepper.h"
#include "transport/codecs/shell.h"
#include "transport/deviceio.h"
#include "transport/transport.h"
#include "util/log_internal.h"
#include "util/packing.h"
#include "zul/zul_base.h"

namespace {

// The header byte: the count of the bytes that follow, and the flag of a
// channel byte.
constexpr uint8_t kCountMask = 0x3F;
constexpr uint8_t kChannelFlag = 0x40;

// Releases the packets from position `from` on.
void releaseFrom(HubPortEvents *events, size_t from) {
	for (size_t i = from; i < events->count; i++)
		destroyBridgePacket(&events->packet[i]);
	events->count = from < events->count ? from : events->count;
}

// The display state the multi-packet requests of a graphic display need,
// from the channel class's cached values (the getters fail for a channel
// that is not attached; the fields stay 0 then).
void copyDisplayState(KorvaneChannel *channel, HubPortCodecChannel *out) {
	(void)KorvaneLCD_getWidth(channel, &out->display.screenWidth);
	(void)KorvaneLCD_getHeight(channel, &out->display.screenHeight);
	(void)KorvaneLCD_getFrameBuffer(channel, &out->display.frameBuffer);
	for (int font = FONT_User1; font <= FONT_6x12; font++) {
		int w = 0;
		int h = 0;
		if (KorvaneLCD_getFontSize(channel, static_cast<Korvane_LCDFont>(font), &w, &h) == EKORVANE_OK) {
			out->display.fontWidth[font] = w;
			out->display.fontHeight[font] = h;
		}
	}
	for (int font = FONT_User1; font <= FONT_User2; font++) {
		int n = 0;
		if (KorvaneLCD_getMaxCharacters(channel, static_cast<Korvane_LCDFont>(font), &n) == EKORVANE_OK)
			out->display.maxCharacters[font] = n;
	}
}

// The bus as a step-by-step request sees it: the channel's device.
int linkSend(void *context, const HubPortPacket *packet) {
	return hubPortSendOne(static_cast<KorvaneChannel *>(context), packet);
}
int linkCommand(void *context, uint8_t command) {
	return hubPortSendCommand(static_cast<KorvaneChannel *>(context), command);
}
int linkEmit(void *context, BridgePacket *bp) {
	return bridgeSendBPToChannel(static_cast<KorvaneChannel *>(context), bp);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Codec results

KorvaneReturnCode hubPortAddPacket(HubPortPackets *out, uint8_t type, const uint8_t *payload, size_t length) {
	if (length > HUBPORT_MAX_PAYLOAD || (payload == nullptr && length > 0))
		return EKORVANE_INVALIDARG;
	if (out->count >= HUBPORT_MAX_PACKETS)
		return EKORVANE_NOSPC;
	HubPortPacket *p = &out->packet[out->count++];
	p->type = type;
	p->length = static_cast<uint8_t>(length);
	if (length > 0)
		memcpy(p->payload, payload, length);
	return EKORVANE_OK;
}

KorvaneReturnCode hubPortEmitv(HubPortEvents *out, uint32_t packetType, const char *format, va_list va) {
	if (out->count >= HUBPORT_MAX_EVENTS)
		return EKORVANE_NOSPC;
	BridgePacket *bp = nullptr;
	const int res = createBridgePacketv(&bp, packetType, format, va);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	out->packet[out->count++] = bp;
	return EKORVANE_OK;
}

KorvaneReturnCode hubPortEmit(HubPortEvents *out, uint32_t packetType, const char *format, ...) {
	va_list va;
	va_start(va, format);
	const KorvaneReturnCode res = hubPortEmitv(out, packetType, format, va);
	va_end(va);
	return res;
}

void hubPortEventsClear(HubPortEvents *events) { releaseFrom(events, 0); }

// ---------------------------------------------------------------------------
// What every codec shares

int hubPortEntryIs(const BridgePacket *bp, int index, uint32_t entryType) {
	return bp != nullptr && index >= 0 && index < bp->entrycnt && bp->entry[index].type == entryType ? 1 : 0;
}

KorvaneReturnCode hubPortAddDataInterval(HubPortPackets *out, const BridgePacket *bp) {
	if (!hubPortEntryIs(bp, 0, BPE_UI32))
		return EKORVANE_INVALIDARG;
	const uint32_t interval = getBridgePacketUInt32(bp, 0);
	if (interval > 0xFFFF)
		return EKORVANE_INVALIDARG;
	uint8_t payload[2];
	pack16(payload, static_cast<uint16_t>(interval));
	return hubPortAddPacket(out, HUBPORT_PACKET_SET_DATA_INTERVAL, payload, sizeof payload);
}

KorvaneReturnCode hubPortInvalidChannel(void) {
	zul_log_err("Invalid Channel UID");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode hubPortUnexpectedType(void) {
	zul_log_err("Unexpected packet type");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode hubPortNoCommands(void) {
	zul_log_err("Unexpected command recieved.");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode hubPortNoPackets(void) {
	zul_log_err("Unexpected packet recieved.");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode hubPortShortPacket(uint8_t type) {
	logerr("Packet of type 0x%02x is shorter than its layout", type);
	return EKORVANE_INVALIDPACKET;
}

KorvaneReturnCode hubPortShortReport(const uint8_t *data, size_t length) {
	if (length == 0 || data == nullptr)
		logerr("Empty packet from a hub-port device");
	else
		logerr("Packet of type 0x%02x from a hub-port device is too short: %u bytes", data[0],
		    static_cast<unsigned>(length));
	return EKORVANE_INVALIDPACKET;
}

// ---------------------------------------------------------------------------
// Bus packets

int hubPortFramePacket(
    int32_t uniqueIndex, const HubPortPacket *packet, uint8_t *buffer, size_t capacity, size_t *length) {
	if (uniqueIndex < 0 || uniqueIndex >= KORVANE_DEVICE_MAXCHANNELS || packet->length > HUBPORT_MAX_PAYLOAD)
		return EKORVANE_INVALIDARG;
	const size_t header = uniqueIndex == 0 ? 1 : 2;
	const size_t total = header + 1 + packet->length;
	if (total > capacity)
		return EKORVANE_INVALIDARG;
	if (uniqueIndex == 0) {
		buffer[0] = static_cast<uint8_t>(packet->length + 1);
	} else {
		buffer[0] = static_cast<uint8_t>((packet->length + 2) | kChannelFlag);
		buffer[1] = static_cast<uint8_t>(uniqueIndex);
	}
	buffer[header] = packet->type;
	if (packet->length > 0)
		memcpy(buffer + header + 1, packet->payload, packet->length);
	*length = total;
	return EKORVANE_OK;
}

int hubPortParsePacket(
    const uint8_t *bytes, size_t length, int32_t *uniqueIndex, const uint8_t **data, size_t *dataLength) {
	if (bytes == nullptr || length < 1)
		return EKORVANE_UNEXPECTED;
	const size_t count = bytes[0] & kCountMask;
	// The header's count is the device's word: it must stay inside what
	// arrived.
	if (count + 1 > length)
		return EKORVANE_UNEXPECTED;
	size_t start = 1;
	size_t n = count;
	int32_t slot = 0;
	if ((bytes[0] & kChannelFlag) != 0) {
		if (count < 1)
			return EKORVANE_UNEXPECTED;
		slot = bytes[1];
		start = 2;
		n = count - 1;
	}
	if (n < 1)
		return EKORVANE_UNEXPECTED;
	*uniqueIndex = slot;
	*data = bytes + start;
	*dataLength = n;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// The shell's steps

// The class's cached values that some codecs compare a report with, as the
// getters hand them out even while unknown. A sound channel's last level is
// the one the codec stored itself (storeClassState), not the class's
// delivered level: reports that arrive before the first is delivered are
// compared with the level raised last.
static void copyClassState(KorvaneChannel *channel, HubPortCodecChannel *out) {
	switch (channel->class_) {
	case KORVCHCLASS_SOUNDSENSOR: {
		auto *sound = reinterpret_cast<KorvaneSoundSensorHandle>(channel);
		out->sound.lastDB = out->sound.changeTrigger = 1e300;
		KorvaneSoundSensor_getLastDB(sound, &out->sound.lastDB);
		(void)KorvaneSoundSensor_getSPLChangeTrigger(sound, &out->sound.changeTrigger);
		break;
	}
	case KORVCHCLASS_DCMOTOR:
		out->last.brakingStrength = KorvaneDCMotor_getLastBrakingStrength(channel);
		break;
	case KORVCHCLASS_BLDCMOTOR:
		out->last.brakingStrength = KorvaneBLDCMotor_getLastBrakingStrength(channel);
		out->last.position = KorvaneBLDCMotor_getLastPosition(channel);
		break;
	case KORVCHCLASS_MOTORPOSITIONCONTROLLER:
		out->last.position = KorvaneMotorPositionController_getLastPosition(channel);
		break;
	case KORVCHCLASS_STEPPER: {
		// 2 (unknown) when the state could not be read at all.
		int moving = 2;
		(void)KorvaneStepper_getIsMoving(channel, &moving);
		out->last.isMoving = moving;
		break;
	}
	default:
		break;
	}
}

// What a decode asked to keep on the channel, stored before its packets
// are queued. Only the channel's read thread runs its decodes, so the store
// needs no lock (the field itself is read and written atomically).
static void storeClassState(KorvaneChannel *channel, const HubPortEvents *events) {
	if (events->sound.storeLastDB != 0 && channel->class_ == KORVCHCLASS_SOUNDSENSOR)
		KorvaneSoundSensor_setLastDB(reinterpret_cast<KorvaneSoundSensorHandle>(channel), events->sound.lastDB);
}

void hubPortCodecChannel(KorvaneChannel *channel, HubPortCodecChannel *out) {
	memset(out, 0, sizeof *out);
	out->channelUid = channel->UCD != nullptr ? channel->UCD->uid : 0;
	out->index = channel->index;
	out->uniqueIndex = channel->uniqueIndex;
	copyClassState(channel, out);
	const KorvaneDevice *device = channel->header.parent;
	if (device == nullptr)
		return;
	out->deviceUid = device->deviceInfo.UDD != nullptr ? device->deviceInfo.UDD->uid : 0;
	out->version = device->deviceInfo.version;
	out->model = device->model != nullptr ? device->model->constants : nullptr;
	if (channel->class_ == KORVCHCLASS_LCD)
		copyDisplayState(channel, out);
}

int hubPortSendOne(KorvaneChannel *channel, const HubPortPacket *packet) {
	ZUL_ASSERT(channel != nullptr && packet != nullptr);
	KorvaneDevice *device = channel->header.parent;
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	uint8_t frame[KORVANE_MAX_PACKET_SIZE];
	size_t length = 0;
	const int res = hubPortFramePacket(channel->uniqueIndex, packet, frame, sizeof frame, &length);
	return res != EKORVANE_OK ? res : KorvaneDevice_sendpacket(device, frame, length);
}

int hubPortSendCommand(KorvaneChannel *channel, uint8_t command) {
	const ParentOps *ops = parentOps(KORVCLASS_HUB);
	if (ops == nullptr || ops->sendChildCommand == nullptr)
		return EKORVANE_UNSUPPORTED;
	return ops->sendChildCommand(channel, command, 0, nullptr, 0, nullptr);
}

int hubPortSend(const HubPortCodec *codec, KorvaneChannel *channel, const BridgePacket *bp) {
	ZUL_ASSERT(codec != nullptr && channel != nullptr && bp != nullptr);
	HubPortCodecChannel view;
	hubPortCodecChannel(channel, &view);
	if (codec->transfer != nullptr) {
		const HubPortLink link = {channel, linkSend, linkCommand, linkEmit};
		return codec->transfer(&view, bp, &link);
	}
	HubPortPackets packets;
	packets.count = 0;
	int res = codec->encode(&view, bp, &packets);
	if (res != EKORVANE_OK || packets.count == 0)
		return res;
	KorvaneDevice *device = channel->header.parent;
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	if (packets.count == 1)
		return hubPortSendOne(channel, &packets.packet[0]);

	// Several packets: one transaction, collected at its end.
	uint8_t frame[KORVANE_MAX_PACKET_SIZE];
	size_t length = 0;
	KorvaneTransaction transaction;
	(void)KorvaneChannel_beginTransaction(channel, &transaction);
	int failed = EKORVANE_OK;
	for (size_t i = 0; i < packets.count && failed == EKORVANE_OK; i++) {
		failed = hubPortFramePacket(view.uniqueIndex, &packets.packet[i], frame, sizeof frame, &length);
		if (failed == EKORVANE_OK)
			failed = KorvaneDevice_sendpacketTransaction(device, frame, length, &transaction, nullptr);
	}
	res = KorvaneChannel_endTransaction(channel, &transaction);
	return res != EKORVANE_OK ? res : failed;
}

int hubPortReceive(const HubPortCodec *codec, KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	ZUL_ASSERT(codec != nullptr);
	if (device == nullptr)
		return EKORVANE_FAULT;
	int32_t slot = 0;
	const uint8_t *data = nullptr;
	size_t dataLength = 0;
	if (hubPortParsePacket(bytes, length, &slot, &data, &dataLength) != EKORVANE_OK) {
		logerr("Got an invalid data length in a tarn message");
		return EKORVANE_UNEXPECTED;
	}
	if (slot >= KORVANE_DEVICE_MAXCHANNELS)
		return EKORVANE_OK;
	KorvaneChannel *channel = getAttachedChannel(device, slot);
	if (channel == nullptr)
		return EKORVANE_OK;
	// Calibration data is for the channel's calibration-data handler (if
	// one is set), not for the model's codec. The handler is taken under the
	// channel's lock and called without it.
	if (data[0] == HUBPORT_PACKET_CALIBRATION_DATA) {
		KorvaneLock(channel);
		const auto handler = channel->CalibrationData;
		void *const ctx = channel->CalibrationDataCtx;
		KorvaneUnlock(channel);
		if (handler != nullptr) {
			const korvane::CallbackScope inCallback;
			handler(reinterpret_cast<KorvaneHandle>(channel), ctx, data + 1, dataLength - 1);
		}
		KorvaneRelease(&channel);
		return EKORVANE_OK;
	}

	HubPortCodecChannel view;
	hubPortCodecChannel(channel, &view);
	HubPortEvents events = {};
	int res = codec->decode(&view, data, dataLength, &events);
	storeClassState(channel, &events);
	for (size_t i = 0; i < events.count; i++) {
		BridgePacket *bp = events.packet[i];
		events.packet[i] = nullptr;
		const int sent = bridgeSendBPToChannel(channel, bp);
		if (sent != EKORVANE_OK) {
			releaseFrom(&events, i + 1);
			res = sent;
			break;
		}
	}
	KorvaneRelease(&channel);
	return res;
}

} // extern "C"

// ---------------------------------------------------------------------------
// The codec of a device that has no codec of its own (not a hub-port device,
// or a hub-port model whose codec does not exist): it refuses everything.

namespace {

KorvaneReturnCode unsupportedEncode(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	logerr("Unsupported Device (not tarn?)");
	return EKORVANE_UNEXPECTED;
}

KorvaneReturnCode unsupportedDecode(const HubPortCodecChannel *, const uint8_t *, size_t, HubPortEvents *) {
	logerr("Unsupported Device (not tarn?)");
	return EKORVANE_UNEXPECTED;
}

} // namespace

extern const HubPortCodec tarnCodec_DEFAULT = {"DEFAULT", unsupportedEncode, unsupportedDecode};
