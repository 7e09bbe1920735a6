// Stand-in for a transport service that object finalization calls. It is a
// weak definition: the transports provide the real one, which takes
// precedence at link time.
#include "core/object.h"

extern "C" {

// Transports: no packet-tracker tables exist until they do.
__attribute__((weak)) void freeKorvanePacketTrackers(struct KorvanePacketTrackers *) {}

} // extern "C"
