// The smart hub driver's record and its channel's requests: port mode,
// port power, the firmware-upgrade flag of a port and the ADC calibration
// table. The hub's transport side (packets, transmit space, input
// reports) is transport/hub_driver.cpp.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/gpp.h"
#include "transport/hub.h"
#include "util/log_internal.h"

namespace {

// Turns the requests of a hub's own channel into packets for the board. hubBridgeInput answers the
// open, close and enable packets itself; for the rest it takes a reference to the parent device
// and passes the packet to portRequest or setADCCalibration. Both check the packet's format before
// reading its entries. Port requests go out through the transport's hub calls, the calibration as
// a configuration table followed by a flash write, and their result goes back to the caller.
constexpr size_t kCalibrationTableSize = 28;
constexpr size_t kCalibrationValues = 6;

// round(32768 * v), half away from zero, as the low 16 bits.
uint16_t calibrationWord(double v) {
	double n = v * 32768.0;
	// The cast drops the fraction, so the added half does the rounding: 0.5 gives 16384.5 and
	// 0x4000, -0.5 gives -16384.5, then -16384 and 0xC000.
	n = n >= 0 ? n + 0.5 : n - 0.5;
	return static_cast<uint16_t>(static_cast<int64_t>(n) & 0xFFFF);
}

KorvaneReturnCode setADCCalibration(KorvaneDevice *hub, BridgePacket *bp) {
	if (!KorvaneCKFlags(hub, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	if (!deviceSupportsGeneralPacketProtocol(hub))
		return EKORVANE_UNSUPPORTED;
	if (validateBridgePacket(bp, "%6G,%6G") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const double *a = getBridgePacketDoubleArray(bp, 0);
	const double *b = getBridgePacketDoubleArray(bp, 1);
	// Byte 0 is the table's own length. The six words of a fill bytes 4 to 15 and those of b bytes
	// 16 to 27, low byte first, so a changed value count moves b's offset and the size.
	uint8_t table[kCalibrationTableSize] = {kCalibrationTableSize, 0, 0xC0, 0x3E};
	for (size_t i = 0; i < kCalibrationValues; i++) {
		const uint16_t wa = calibrationWord(a[i]);
		const uint16_t wb = calibrationWord(b[i]);
		table[4 + 2 * i] = static_cast<uint8_t>(wa & 0xFF);
		table[5 + 2 * i] = static_cast<uint8_t>(wa >> 8);
		table[16 + 2 * i] = static_cast<uint8_t>(wb & 0xFF);
		table[17 + 2 * i] = static_cast<uint8_t>(wb >> 8);
	}
	int res = GPP_setDeviceSpecificConfigTable(hub, table, sizeof table, 0);
	// Flash is written only once the table was accepted; otherwise the first error is returned.
	if (res == EKORVANE_OK)
		res = GPP_writeFlash(hub);
	return static_cast<KorvaneReturnCode>(res);
}

KorvaneReturnCode portRequest(KorvaneDevice *hub, BridgePacket *bp) {
	const char *format = bp->packetType == BP_SETFIRMWAREUPGRADEFLAG ? "%d,%u" : "%d,%d";
	if (validateBridgePacket(bp, format) != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t port = getBridgePacketInt32(bp, 0);
	// Must come before the port is narrowed to a byte: 256 would otherwise be sent as port 0.
	if (port < 0 || port >= hubPortCountOf(hub))
		return EKORVANE_INVALIDARG;
	switch (bp->packetType) {
	case BP_SETFIRMWAREUPGRADEFLAG: {
		const uint32_t flag = getBridgePacketUInt32(bp, 1);
		// Only the low 16 bits of the flag are sent, low byte first: 0x1234 goes out as 0x34,
		// 0x12.
		const uint8_t data[3] = {
		    static_cast<uint8_t>(port), static_cast<uint8_t>(flag & 0xFF), static_cast<uint8_t>((flag >> 8) & 0xFF)};
		return static_cast<KorvaneReturnCode>(
		    sendHubPacket(hub, TARNHUB_HUBPACKET_UPGRADE_FIRMWARE, data, sizeof data));
	}
	case BP_SETPORTMODE:
		return static_cast<KorvaneReturnCode>(KorvaneHubDevice_setPortMode(hub, port, getBridgePacketInt32(bp, 1)));
	// Port power: hubBridgeInput passes no other type here.
	default: {
		const uint8_t data[2] = {static_cast<uint8_t>(port), static_cast<uint8_t>(getBridgePacketInt32(bp, 1))};
		return static_cast<KorvaneReturnCode>(sendHubPacket(hub, TARNHUB_HUBPACKET_SETPORTPOWER, data, sizeof data));
	}
	}
}

} // namespace

extern "C" {

KorvaneReturnCode hubBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	if (channel == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		break;
	}
	// The reference is given back at the end, so the branches below set res instead of returning.
	KorvaneDevice *hub = getParent(channel);
	if (hub == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneReturnCode res;
	if (hubOf(hub) == nullptr || channel->class_ != KORVCHCLASS_HUB) {
		res = EKORVANE_UNEXPECTED;
	} else {
		switch (bp->packetType) {
		case BP_SETFIRMWAREUPGRADEFLAG:
		case BP_SETPORTMODE:
		case BP_SETPORTPOWER:
			res = portRequest(hub, bp);
			break;
		case BP_SETCALIBRATIONVALUES:
			res = setADCCalibration(hub, bp);
			break;
		default:
			logerr("Unexpected packet type");
			res = EKORVANE_UNEXPECTED;
			break;
		}
	}
	KorvaneRelease(&hub);
	return res;
}

const DeviceDriver hubDriver = {
    KORVANE_DRIVER_IDENTITY(hubDriver),
    .recordSize = sizeof(KorvaneHubDevice),
    .init = hubInit,
    .initAfterOpen = hubInitAfterOpen,
    .bridgeInput = hubBridgeInput,
    .close = hubClose,
    .dataInput = hubDataInput,
};

} // extern "C"
