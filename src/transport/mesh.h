/*
 * The mesh dongle and the mesh hubs it reaches by radio: the wrapping of a
 * hub's packet for the dongle, each hub's transmit space in the dongle,
 * the dongle's input reports (a stream of messages for the hubs, and the
 * return codes of earlier packets) and the periodic scan for mesh hubs.
 * The core reaches them through the dongle's ParentOps record
 * (transport/transport.h); the dongle's driver record is
 * device/meshdongle.cpp.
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
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

/* Hub slots of a dongle, and the slot byte of the dongle's own messages. */
#define KORVANE_MESH_SLOTS 50
#define KORVANE_MESH_DONGLE_SLOT 127
/* Bytes of one hub's transmit buffer in the dongle, and of one message. */
#define KORVANE_MESH_TX_BUFFER_SIZE 128
#define KORVANE_MESH_MAX_MESSAGE 128
/* The dongle's own request for every slot's transmit status. */
#define MESHDONGLE_PACKET_GETTXBUFFERSTATUS 1

/*
 * The dongle driver's record. Each slot's count is under the slot's mutex
 * (claimers wait on its condition); the sequence number and the message
 * being reassembled are touched by the dongle's input path only.
 */
typedef struct KorvaneMeshDongleDevice {
	KorvaneDevice korv;
	zul_mutex slotLock[KORVANE_MESH_SLOTS];
	zul_cond slotCond[KORVANE_MESH_SLOTS];
	int64_t txInUse[KORVANE_MESH_SLOTS]; /* -1: unknown until the dongle reports */
	uint8_t txCountsKnown;               /* a status message arrived since opening (atomic) */
	int64_t txBufferSize;
	int64_t lastSequence; /* -1 until the first report after opening */
	uint8_t message[KORVANE_MESH_MAX_MESSAGE];
	int32_t messageCount;   /* bytes of the message received so far */
	uint8_t resync;         /* a message that could not be held: the next report's continuation is skipped */
	int8_t idSlot[128];     /* the slot each packet id was last sent for (atomic) */
	uint8_t txStatusWarned; /* a status beyond the buffer was logged (input path only) */
} KorvaneMeshDongleDevice;

/* The dongle's record, or null for a device that is not a mesh dongle. */
KorvaneMeshDongleDevice *meshDongleOf(KorvaneDevice *device);

/* Wraps a hub's packet for the dongle into buffer (capacity in
 * *bufferLength, then the wrapped length). */
int KorvaneMeshDongleDevice_makePacket(KorvaneDevice *dongle, KorvaneDevice *device, int packetId, const uint8_t *bytes,
    size_t length, uint8_t *buffer, size_t *bufferLength);
/* Reserves room for a wrapped packet of the hub in the dongle, waiting at
 * most 2 s: 0, 8 without a dongle, 52 when it is not attached, 3. */
int KorvaneMeshDongleDevice_claimPacketSpace(KorvaneDevice *dongle, KorvaneDevice *device, size_t length);
void KorvaneMeshDongleDevice_releasePacketSpace(KorvaneDevice *dongle, int slot, size_t length);
/* Reads the dongle's hub strings, attaches or keeps the mesh hubs and
 * scans their ports. */
KorvaneReturnCode addMeshHubs(KorvaneDevice *dongle);

/* The driver's slots (device/meshdongle.cpp holds the record). */
KorvaneReturnCode meshDongleInit(KorvaneDevice *dongle);
void meshDongleFini(KorvaneDevice *dongle);
KorvaneReturnCode meshDongleInitAfterOpen(KorvaneDevice *dongle);
/* One input report of the dongle; 28 for a report that cannot be read. */
KorvaneReturnCode meshDongleDataInput(KorvaneDevice *dongle, const uint8_t *report, size_t length);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_MESH_H */
