// The packet trackers are not built yet: no hub or mesh dongle owns a
// tracker table, so no tracker is ever handed out. A claim answers
// EKORVANE_UNSUPPORTED; the operations on a tracker have none to act on.
//
// The trackers' own implementation replaces this file and removes it from
// the CMakeLists.
#include <stddef.h>
#include <stdint.h>

#include "transport/tracker.h"

extern "C" {

int getPacketTrackerWait(KorvaneDevice *, int *packetId, KorvanePacketTracker **tracker, int, int, int, uint32_t) {
	if (packetId != nullptr)
		*packetId = 0;
	if (tracker != nullptr)
		*tracker = nullptr;
	return EKORVANE_UNSUPPORTED;
}

void setPacketLength(KorvanePacketTracker *, size_t) {}

void releasePacketTracker(KorvaneDevice *, KorvanePacketTracker *) {}

int getPacketReturnCode(KorvanePacketTracker *, int *) { return EKORVANE_INVALID; }

int waitForPendingPacket(KorvanePacketTracker *, uint32_t) { return EKORVANE_TIMEOUT; }

void setPacketsReturnCode(KorvaneDevice *, int, KorvaneReturnCode) {}

void freeKorvanePacketTrackers(KorvanePacketTrackers *) {}

} // extern "C"
