/*
 * The hub-port device driver: the one driver of every device on a port of a
 * smart hub, including a bare port in one of its port modes. What differs
 * per model is the device's codec row (transport/codecs/codec.h, chosen by
 * the device's definition row); the driver itself sets the port mode and
 * resets a channel when it opens and closes, enables it after its attach,
 * and builds the device's bus packets.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_DEVICE_TARN_H
#define KORVANE_DEVICE_TARN_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Builds a bus packet of the device for the channel into buffer (capacity
 * in *bufferLength, then the packet's length): kind 0 a data packet of the
 * packet type and payload (at most 48 bytes; the header with a channel byte
 * when the channel's slot is not 0), kind 131 or 140 the one-byte command.
 * EKORVANE_UNEXPECTED for another kind; EKORVANE_INVALIDARG for a payload
 * over 48 bytes or a buffer too small for the packet. */
int KorvaneTARNDevice_makePacket(KorvaneDevice *device, KorvaneChannel *channel, int kind, int packetType,
    const uint8_t *payload, size_t length, uint8_t *buffer, size_t *bufferLength);

/* How the driver sets a hub port's mode (KorvaneHubDevice_setPortMode). */
typedef int (*HubPortModeSetter)(KorvaneDevice *hub, int port, int mode);
/* For tests only: installs the setter the driver calls (null restores the
 * hub's own) and answers the one it replaces. */
HubPortModeSetter setHubPortModeSetterForTest(HubPortModeSetter setter);

KORVANE_END_DECLS

#endif /* KORVANE_DEVICE_TARN_H */
