/*
 * The channel front door.
 *
 * Every bridge packet that reaches a channel (an application request or an
 * event from a device or a server) enters it through
 * KorvaneChannel_bridgeInput: error events, reboots and label writes are
 * handled there, every other packet goes to the class's bridgeInput hook
 * when the channel's definition supports its type.
 *
 * Also here: label writes, reboots and the data-interval helper of the drivers. The
 * raw device I/O below the drivers (sends, transactions, reads, the read
 * count) is transport/deviceio.h, included here for the drivers that reach
 * it through this header.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE22_CHANNEL_BRIDGE_H
#define KORVANE22_CHANNEL_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/bridgepacket.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "transport/deviceio.h"

KORVANE_BEGIN_DECLS

/* Size of a label descriptor, and the most label bytes of its UTF-16 and
 * UTF-8 forms. */
#define KORVANE_LABEL_DESCRIPTOR_SIZE 22
#define KORVANE_LABEL_UTF16_MAX 20
#define KORVANE_LABEL_UTF8_MAX 12

/* Hub-port device command and hub packet used by reboots. */
#define TARN_CMD_RESET 131
#define TARNHUB_HUBPACKET_UPGRADE_FIRMWARE 1

/* ---------------------------------------------------------------------- */
/* Front door                                                              */

/* Called by the dispatcher for requests and events; the packet stays with
 * the caller. A channel without a class bridgeInput hook is fatal. */
int KorvaneChannel_bridgeInput(KorvaneChannel *channel, BridgePacket *packet);

/* Device-side handling of BP_REBOOT, BP_REBOOTFIRMWAREUPGRADE and
 * BP_WRITELABEL for a local channel. */
int Korvane_reboot_internal(KorvaneChannel *channel);
int Korvane_rebootFirmwareUpgrade_internal(KorvaneChannel *channel, uint32_t upgradeValue);
int Korvane_writeDeviceLabel_internal(KorvaneChannel *channel, const char *label);

/* The label writer with the transport's set and read-back operations
 * given (Korvane_writeDeviceLabel_internal passes KorvaneSetLabel and
 * KorvaneRefreshLabelString): encode, refuse what the firmware would read
 * back wrong, set, read back, retry once in the UTF-8 form, clear the label
 * on any failure after the first set. */
typedef int (*KorvaneSetLabel_fn)(KorvaneDevice *device, const uint8_t *descriptor);
typedef int (*KorvaneRefreshLabel_fn)(KorvaneDevice *device);
int writeDeviceLabelWith(
    KorvaneDevice *device, const char *label, KorvaneSetLabel_fn setLabel, KorvaneRefreshLabel_fn refreshLabel);

/* ---------------------------------------------------------------------- */
/* Driver helpers                                                          */

/* The entry 0 data interval (u32 milliseconds) rounded up to the next
 * multiple of step when it is not one (written back into the packet);
 * answers the interval. step must not be 0. */
uint32_t HANDLE_DATAINTERVAL_PKT(BridgePacket *bp, uint32_t step);

KORVANE_END_DECLS

#endif /* KORVANE22_CHANNEL_BRIDGE_H */
