// The hub channel class: its seven hooks around the generated statics, and
// the port checks that run before a port command reaches the hub.

#include "class/hub.gen.inc"

#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"

namespace {

// The number of ports of the channel's hub: the first count of the hub's
// device definition row.  0 when the channel has no device.
int32_t portCount(KorvaneChannel *ch) {
	KorvaneDevice *dev = getParent(ch);
	if (dev == nullptr)
		return 0;
	const KorvaneUniqueDeviceDef *udd = dev->deviceInfo.UDD;
	const uint32_t n = udd != nullptr ? udd->devChannelCnts.counts[0] : 0;
	KorvaneRelease(&dev);
	return static_cast<int32_t>(n);
}

// Checks the entries of a port command: a port of the hub (entry 0), then
// the command's own value (entry 1).  A packet of the wrong shape is refused
// before any entry is read.
KorvaneReturnCode checkPortCommand(KorvaneChannel *ch, BridgePacket *bp) {
	const char *format = bp->packetType == BP_SETFIRMWAREUPGRADEFLAG ? "%d,%u" : "%d,%d";
	if (validateBridgePacket(bp, format) != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t port = getBridgePacketInt32(bp, 0);
	if (port < 0 || port >= portCount(ch))
		return EKORVANE_INVALIDARG;
	switch (bp->packetType) {
	case BP_SETFIRMWAREUPGRADEFLAG:
		if (getBridgePacketUInt32(bp, 1) > 0xFFFF)
			return EKORVANE_INVALIDARG;
		break;
	case BP_SETPORTMODE:
		if (!korvane::enums::supportedPortModeByUid(kcUid(ch), getBridgePacketInt32(bp, 1)))
			return EKORVANE_INVALIDARG;
		break;
	case BP_SETPORTPOWER: {
		const int32_t state = getBridgePacketInt32(bp, 1);
		if (state != 0 && state != 1)
			return EKORVANE_INVALIDARG;
		break;
	}
	default:
		break;
	}
	return EKORVANE_OK;
}

// The port commands are checked here; then every command goes to the hub
// and the hub's answer comes back unchanged and unlogged.
KorvaneReturnCode KorvaneHub_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_SETFIRMWAREUPGRADEFLAG:
	case BP_SETPORTMODE:
	case BP_SETPORTPOWER: {
		const KorvaneReturnCode res = checkPortCommand(ch, bp);
		if (res != EKORVANE_OK)
			return res;
		break;
	}
	default:
		break;
	}
	return _bridgeInput(ch, bp);
}

} // namespace
