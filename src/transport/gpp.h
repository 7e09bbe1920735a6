/*
 * The general packet protocol: the command set (reboots, firmware, flash)
 * that some USB and SPI devices speak besides their own packets. Which
 * devices speak it is data of the device definition table
 * (KORVANE_UDD_GPP of a row's flags).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_GPP_H
#define KORVANE_TRANSPORT_GPP_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* 1 when the device's definition row speaks the protocol, else 0. */
int deviceSupportsGeneralPacketProtocol(KorvaneDevice *device);
/* Keeps the response byte of a protocol command; a first byte whose low
 * six bits are all zero carries no response. */
int KorvaneGPP_dataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length);
/* Reboots the channel's device into its firmware-upgrade mode. */
int KorvaneGPP_reboot_firmwareUpgrade(KorvaneChannel *channel);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_GPP_H */
