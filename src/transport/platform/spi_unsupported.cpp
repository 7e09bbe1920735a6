// The SPI platform layer of a platform that gives the library no SPI
// access: every operation answers EKORVANE_UNSUPPORTED and does nothing.
#include "transport/platform/platform.h"

namespace {

KorvaneReturnCode open(KorvaneDevice *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode closeHandle(KorvaneSPIConnection *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode readPacket(KorvaneSPIConnection *, uint8_t *, size_t *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode sendPacket(KorvaneSPIConnection *, const uint8_t *, size_t) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode setLabel(KorvaneDevice *, const uint8_t *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode refreshLabelString(KorvaneDevice *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode getTARNDevicesString(char *, size_t) { return EKORVANE_UNSUPPORTED; }

} // namespace

extern "C" const SpiPlatformOps spiPlatform = {
    open,
    closeHandle,
    readPacket,
    sendPacket,
    setLabel,
    refreshLabelString,
    getTARNDevicesString,
};
