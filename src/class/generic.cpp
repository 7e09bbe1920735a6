// The plain channel record's hooks, for every channel class whose own class
// code does not exist yet (the class table, classes.gen.cpp, gives those
// classes these hooks and a record of the common channel record's size).
//
// They do the least a channel needs to be created, matched, attached, sent
// requests and released: requests go to the device, events are taken as
// they come, and there are no cached values.

#include "class/generic.h"

#include "core/devices.h"

KorvaneReturnCode genericInitAfterOpen(KorvaneChannel *) { return EKORVANE_OK; }

KorvaneReturnCode genericSetDefaults(KorvaneChannel *) { return EKORVANE_OK; }

// Requests go to the device; events carry nothing this record keeps.
KorvaneReturnCode genericBridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	if (bridgePacketIsEvent(bp))
		return EKORVANE_OK;
	return deviceBridgeInput(ch, bp, 1);
}

void genericErrorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

// The status of a record without cached values is an empty status packet.
KorvaneReturnCode genericGetStatus(KorvaneChannel *, BridgePacket **bp) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	return static_cast<KorvaneReturnCode>(createBridgePacket(bp, BP_SETSTATUS, nullptr));
}

KorvaneReturnCode genericSetStatus(KorvaneChannel *, BridgePacket *) { return EKORVANE_OK; }

void genericFireInitialEvents(KorvaneChannel *) {}
