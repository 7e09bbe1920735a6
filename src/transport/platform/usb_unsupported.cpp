// The USB platform layer of a platform that gives the library no USB
// access: every operation answers EKORVANE_UNSUPPORTED and does nothing
// (the clean-up has nothing to do).
#include "transport/platform/platform.h"

namespace {

KorvaneReturnCode setupNotifications(void *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode teardownNotifications() { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode scanDevices() { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode open(KorvaneDevice *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode closeHandle(KorvaneUSBConnection *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode setLabel(KorvaneDevice *, const uint8_t *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode refreshLabelString(KorvaneDevice *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode readPacket(KorvaneUSBConnection *, uint8_t *, size_t *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode sendPacket(KorvaneUSBConnection *, const uint8_t *, size_t) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode resetDevice(KorvaneDevice *) { return EKORVANE_UNSUPPORTED; }
KorvaneReturnCode getString(KorvaneUSBConnection *, int, char *) { return EKORVANE_UNSUPPORTED; }
void cleanup() {}

} // namespace

extern "C" const UsbPlatformOps usbPlatform = {
    setupNotifications,
    teardownNotifications,
    scanDevices,
    open,
    closeHandle,
    setLabel,
    refreshLabelString,
    readPacket,
    sendPacket,
    resetDevice,
    getString,
    cleanup,
};
