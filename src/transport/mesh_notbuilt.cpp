// The mesh dongle is not built yet: no dongle is ever opened locally, so
// no mesh member exists behind one. Wrapping answers EKORVANE_UNSUPPORTED.
// A dongle mirrored from a device server has no members to ask for here
// (its server does).
//
// The dongle's own implementation replaces this file and removes it from
// the CMakeLists.
#include <stddef.h>
#include <stdint.h>

#include "core/object.h"
#include "transport/mesh.h"

extern "C" {

int KorvaneMeshDongleDevice_makePacket(
    KorvaneDevice *, KorvaneDevice *, int, const uint8_t *, size_t, uint8_t *, size_t *) {
	return EKORVANE_UNSUPPORTED;
}

int KorvaneMeshDongleDevice_claimPacketSpace(KorvaneDevice *, KorvaneDevice *, size_t) { return EKORVANE_UNSUPPORTED; }

KorvaneReturnCode addMeshHubs(KorvaneDevice *dongle) {
	if (dongle != nullptr && KorvaneCKFlags(dongle, KORVANE_NETWORK_FLAG))
		return EKORVANE_OK;
	return EKORVANE_UNSUPPORTED;
}

} // extern "C"
