/*
 * The smart hub and its hub-port bus: the hub's own packets, the packets
 * and one-byte commands of hub-port devices, the wrapping of a port's
 * packet for the hub, the periodic port scan and the hub-port codec rows.
 * The core reaches them through the hub's ParentOps record
 * (transport/transport.h).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_HUB_H
#define KORVANE_TRANSPORT_HUB_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

struct KorvaneTARNIO;
struct KorvaneNetConn;

/* A hub-port device packet (kind 0) or one-byte command (kind non-zero,
 * packetType TARN_CMD_...), without a transaction. */
int sendTARNPacket(
    KorvaneChannel *channel, int kind, int packetType, const uint8_t *bytes, size_t length, void *replyContext);
/* A packet to the hub itself. */
int sendHubPacket(KorvaneDevice *hub, int hubPacketType, const uint8_t *bytes, size_t length);
/* Wraps a port device's packet for the hub into buffer (capacity in
 * *bufferLength, then the wrapped length), and reserves room for it in
 * the port's output. */
int KorvaneHubDevice_makePacket(KorvaneDevice *hub, KorvaneDevice *device, int packetId, const uint8_t *bytes,
    size_t length, uint8_t *buffer, size_t *bufferLength);
int KorvaneHubDevice_claimPacketSpace(KorvaneDevice *hub, int port, size_t length);
/* Puts a hub port into a port mode (0: smart devices; 1 to 4: a bare port
 * as digital input, digital output, voltage input, voltage-ratio input). */
int KorvaneHubDevice_setPortMode(KorvaneDevice *hub, int port, int mode);
/* Reads the hub's port strings and attaches or detaches port devices. */
KorvaneReturnCode scanTarnDevices(KorvaneDevice *hub);
/* Builds and attaches the hub-port device that a device server announced
 * under a hub mirrored from it: a network device of the hub-port row of
 * tarnId whose version range holds version, with the hub's serial number,
 * in child slot slot (0..49) on hub port port (below the hub's port count),
 * known to the server as remoteDeviceId. A device still in the slot is
 * detached first. Takes devicesLock. 21 for a slot or port out of range, 2
 * when no row fits or the hub is detaching; with device non-null the new
 * device is handed out with a reference. */
KorvaneReturnCode addNetTarnDevice(KorvaneDevice *hub, int slot, int tarnId, int version, const char *label, int port,
    uint64_t remoteDeviceId, struct KorvaneNetConn *netConn, KorvaneDevice **device);
/* The hub-port codec row of a definition row's unique id; the DEFAULT row
 * (which refuses everything) for a uid without a codec. */
const struct KorvaneTARNIO *getTARNIO(uint32_t uid);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_HUB_H */
