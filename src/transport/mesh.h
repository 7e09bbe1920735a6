/*
 * The mesh dongle: the wrapping of a member's packet for the dongle, and
 * the periodic scan for mesh members. The core reaches them through the
 * dongle's ParentOps record (transport/transport.h).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_MESH_H
#define KORVANE_TRANSPORT_MESH_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Wraps a member's packet for the dongle into buffer (capacity in
 * *bufferLength, then the wrapped length), and reserves room for it. */
int KorvaneMeshDongleDevice_makePacket(KorvaneDevice *dongle, KorvaneDevice *device, int packetId, const uint8_t *bytes,
    size_t length, uint8_t *buffer, size_t *bufferLength);
int KorvaneMeshDongleDevice_claimPacketSpace(KorvaneDevice *dongle, KorvaneDevice *device, size_t length);
/* Asks the dongle for its members and attaches or detaches them. */
KorvaneReturnCode addMeshHubs(KorvaneDevice *dongle);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_MESH_H */
