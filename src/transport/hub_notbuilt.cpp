// The smart hub and its hub-port bus are not built yet: no hub is ever
// opened locally, so no hub-port device exists behind one. Every send and
// wrap answers EKORVANE_UNSUPPORTED. A hub mirrored
// from a device server has no ports to scan here (its server scans them).
//
// The hub's own implementation replaces this file and removes it from the
// CMakeLists.
#include <stddef.h>
#include <stdint.h>

#include "core/object.h"
#include "transport/hub.h"

extern "C" {

int sendTARNPacket(KorvaneChannel *, int, int, const uint8_t *, size_t, void *) { return EKORVANE_UNSUPPORTED; }

int sendHubPacket(KorvaneDevice *, int, const uint8_t *, size_t) { return EKORVANE_UNSUPPORTED; }

int KorvaneHubDevice_makePacket(KorvaneDevice *, KorvaneDevice *, int, const uint8_t *, size_t, uint8_t *, size_t *) {
	return EKORVANE_UNSUPPORTED;
}

int KorvaneHubDevice_claimPacketSpace(KorvaneDevice *, int, size_t) { return EKORVANE_UNSUPPORTED; }

int KorvaneHubDevice_setPortMode(KorvaneDevice *, int, int) { return EKORVANE_UNSUPPORTED; }

KorvaneReturnCode scanTarnDevices(KorvaneDevice *hub) {
	if (hub != nullptr && KorvaneCKFlags(hub, KORVANE_NETWORK_FLAG))
		return EKORVANE_OK;
	return EKORVANE_UNSUPPORTED;
}

} // extern "C"
