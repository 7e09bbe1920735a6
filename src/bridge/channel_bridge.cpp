// The channel front door, reboots, label writes and the data-interval
// helper of the drivers. The raw device I/O below the drivers is
// transport/deviceio.cpp.

#include "bridge/channel_bridge.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "core/callbacks.h"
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

namespace {

bool isNetworkChannel(KorvaneChannel *ch) { return KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG) != 0; }

// The hub or mesh dongle of a child device. The device holds a reference
// to its parent for as long as it lives, and the link is set before the
// device is shared; it is read without the run lock because a driver may
// send while its device's run lock is held (initAfterOpen of a mesh member).
KorvaneDevice *parentOf(KorvaneDevice *device) { return device->header.parent; }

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
	if (handler != nullptr) {
		const korvane::CallbackScope inCallback;
		handler(reinterpret_cast<KorvaneHandle>(ch), ctx, code, text);
	}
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

// A one-byte command to a hub-port device, through its hub.
int sendPortCommand(KorvaneChannel *channel, int command) {
	const ParentOps *ops = parentOps(KORVCLASS_HUB);
	if (ops->sendChildCommand == nullptr)
		return EKORVANE_UNSUPPORTED;
	return ops->sendChildCommand(channel, command, 0, nullptr, 0, nullptr);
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

} // extern "C"
