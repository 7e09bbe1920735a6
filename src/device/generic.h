/*
 * The plain driver hooks: the least a device needs to be created, opened,
 * attached to channels, closed and released. The generated records of the
 * device classes without a driver of their own (device/drivers.gen.cpp)
 * use them.
 */
#ifndef KORVANE_DEVICE_GENERIC_H
#define KORVANE_DEVICE_GENERIC_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Nothing to do: 0. */
KorvaneReturnCode plainInitAfterOpen(KorvaneDevice *device);
/* The packets every attach and close sends (reset on open, enable, reset
 * on close) are accepted; every other request is refused with 20. */
KorvaneReturnCode plainBridgeInput(KorvaneChannel *channel, BridgePacket *bp);
/* The bridge input of a driver that answers one request of its own: the
 * packets every attach and close sends are accepted, request goes to
 * handle, every other packet is logged and refused with 28; a null channel
 * or packet is 8. */
KorvaneReturnCode oneRequestBridgeInput(KorvaneChannel *channel, BridgePacket *bp, uint32_t request,
    KorvaneReturnCode (*handle)(KorvaneChannel *channel, BridgePacket *bp));
/* Input packets are ignored: 0. */
KorvaneReturnCode plainDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length);

KORVANE_END_DECLS

#endif /* KORVANE_DEVICE_GENERIC_H */
