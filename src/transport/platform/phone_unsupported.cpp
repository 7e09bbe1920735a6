// The phone-connector platform layer of a platform without one: sending
// answers EKORVANE_UNSUPPORTED and does nothing.
#include "transport/platform/platform.h"

namespace {

KorvaneReturnCode sendPacket(KorvaneDevice *, const uint8_t *, size_t) { return EKORVANE_UNSUPPORTED; }

} // namespace

extern "C" const PhonePlatformOps phonePlatform = {
    sendPacket,
};
