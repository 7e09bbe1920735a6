// The mesh dongle driver's record, its channel's requests (none of its
// own), and the mesh mode of a mesh hub. The dongle's transport side is
// transport/mesh_dongle.cpp.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/handle.h"
#include "transport/hub.h"
#include "transport/mesh.h"
#include "util/log_internal.h"

namespace {

// The hub channel of the mesh hub's row.
constexpr uint32_t kMeshHubChannelUid = 245;

// Apart from the null check, the channel plays no part in the answer, as the shared input handler
// decides from the packet alone.
KorvaneReturnCode meshDongleBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	if (channel == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	return static_cast<KorvaneReturnCode>(usbInputRequest(bp));
}

} // namespace

extern "C" {

const DeviceDriver meshDongleDriver = {
    KORVANE_DRIVER_IDENTITY(meshDongleDriver),
    .recordSize = sizeof(KorvaneMeshDongleDevice),
    .init = meshDongleInit,
    .initAfterOpen = meshDongleInitAfterOpen,
    .bridgeInput = meshDongleBridgeInput,
    .dataInput = meshDongleDataInput,
    .fini = meshDongleFini,
};

// Sends the mode to the hub and, once that has worked, keeps it in the hub's device info, where
// Korvane_getMeshMode finds it.
KorvaneReturnCode Korvane_setMeshMode(KorvaneHandle handle, int mode) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	// The cast tells a real object that is not attached from a handle that is no object at all.
	if (!KorvaneCKFlags(handle, KORVANE_ATTACHED_FLAG))
		return KorvaneCast(handle) != nullptr ? EKORVANE_NOTATTACHED : EKORVANE_FAULT;
	KorvaneChannel *ch = KorvaneChannelCast(handle);
	if (ch == nullptr)
		return KorvaneDeviceCast(handle) != nullptr ? EKORVANE_UNSUPPORTED : EKORVANE_FAULT;
	// The mode travels as one byte, so 256 would arrive as 0 if it were let through.
	if (mode < 0 || mode > 0xFF)
		return EKORVANE_INVALIDARG;
	// getParent hands over a reference, so every path below has to reach the KorvaneRelease.
	KorvaneDevice *hub = getParent(ch);
	if (hub == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneReturnCode res = EKORVANE_UNSUPPORTED;
	// Another channel of the hub, or a hub on another kind of connection, leaves the result at
	// unsupported and nothing is sent.
	if (hub->connType == KORVCONN_MESH && ch->UCD != nullptr && ch->UCD->uid == kMeshHubChannelUid) {
		const uint8_t data[1] = {static_cast<uint8_t>(mode)};
		res = static_cast<KorvaneReturnCode>(sendHubPacket(hub, TARNHUB_HUBPACKET_MESHMODE, data, sizeof data));
		// A failed send leaves the former mode in place. The release store pairs with the acquire
		// load in Korvane_getMeshMode.
		if (res == EKORVANE_OK)
			__atomic_store_n(&hub->deviceInfo.meshMode, mode, __ATOMIC_RELEASE);
	}
	KorvaneRelease(&hub);
	return res;
}

// Answers from the stored mode without asking the hub, and writes the caller's variable only on
// success. Unlike the setter it accepts whichever attached channel has a mesh hub as parent, not
// just the hub channel.
KorvaneReturnCode Korvane_getMeshMode(KorvaneHandle handle, int *mode) {
	if (handle == nullptr || mode == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = KorvaneChannelCast(handle);
	if (ch == nullptr)
		return KorvaneDeviceCast(handle) != nullptr ? EKORVANE_UNSUPPORTED : EKORVANE_FAULT;
	if (!KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	KorvaneDevice *hub = getParent(ch);
	if (hub == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneReturnCode res = EKORVANE_UNSUPPORTED;
	if (hub->connType == KORVCONN_MESH) {
		*mode = __atomic_load_n(&hub->deviceInfo.meshMode, __ATOMIC_ACQUIRE);
		res = EKORVANE_OK;
	}
	KorvaneRelease(&hub);
	return res;
}

} // extern "C"
