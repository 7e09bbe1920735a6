/*
 * Raw device I/O, the calls the drivers make below the bridge packets:
 * output packets to a device over its transport (directly, or through the
 * packet trackers of a smart hub or mesh dongle, singly or inside a
 * transaction), input packets for the read threads, the read count and the
 * wait for reads, and the transport's label operations.
 *
 * Every call goes through the connection type's operations record
 * (transport/transport.h); nothing here switches on the connection type.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_DEVICEIO_H
#define KORVANE_TRANSPORT_DEVICEIO_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* One outstanding packet id of a smart hub or mesh dongle (the transports'
 * record). */
struct KorvanePacketTracker;

/* One tracker still outstanding in a transaction, in send order. */
typedef struct KorvaneTransactionLink {
	struct KorvanePacketTracker *tracker;
	struct KorvaneTransactionLink *next;
} KorvaneTransactionLink;

/*
 * A group of hub-port or mesh packets whose answers are collected at the
 * end instead of after each packet. Lives in the caller's frame from
 * K..._beginTransaction to KorvaneChannel_endTransaction.
 */
typedef struct KorvaneTransaction {
	int32_t result;               /* code of the latest failed packet; 0 while none failed */
	KorvaneTransactionLink *head; /* trackers still outstanding, oldest first */
	KorvaneTransactionLink *tail;
} KorvaneTransaction;

/* Largest raw packet, and the sizes of the connection types that have a
 * fixed one. */
#define KORVANE_MAX_PACKET_SIZE 128
#define KORVANE_TARN_MAX_OUT_PACKET_SIZE 51
#define KORVANE_SPI_MAX_PACKET_SIZE 125
#define KORVANE_LIGHTNING_MAX_PACKET_SIZE 50
#define KORVANE_NETWORK_MAX_PACKET_SIZE 128
/* A mesh member's packets are wrapped in 6 bytes for its dongle. */
#define KORVANE_MESH_PACKET_OVERHEAD 6

/* Packet ids of the hub-port bus (21 per port) and of a mesh dongle. */
#define KORVANE_HUB_IDS_PER_PORT 21
#define KORVANE_MESH_MIN_PACKET_ID 1
#define KORVANE_MESH_MAX_PACKET_ID 127
/* How long a sender waits for a free packet id. */
#define KORVANE_PACKET_ID_WAIT_MS 500

/* ---------------------------------------------------------------------- */
/* Raw packets to a device                                                 */

/*
 * Sends length bytes to the device over its transport. A null device or
 * buffer, a length above 128 or above getMaxOutPacketSize(device) is fatal;
 * a virtual or network device answers 28 first. A hub-port or mesh device
 * waits for its packet's answer.
 */
int KorvaneDevice_sendpacket(KorvaneDevice *device, const uint8_t *bytes, size_t length);
/* The same inside a transaction: a hub-port or mesh packet's tracker stays
 * in the transaction. The reply context is handed on unread. */
int KorvaneDevice_sendpacketTransaction(
    KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction, void *replyContext);
/* Sends a packet built for a hub or dongle on that device's own transport
 * and waits for the tracker's answer, or (in a transaction) collects at
 * most one answered tracker of the transaction and appends this one. */
int sendpacketWithTracking(KorvaneDevice *device, const uint8_t *bytes, size_t length,
    struct KorvanePacketTracker *tracker, KorvaneTransaction *transaction, void *replyContext);
/* The transaction step of sendpacketWithTracking once the packet is on its
 * way: collect the first answered tracker (a non-zero code becomes the
 * transaction's result), then append the new one. Answers 0. */
int transactionAddTracker(KorvaneDevice *device, KorvaneTransaction *transaction, struct KorvanePacketTracker *tracker);

/* Log "Transaction started"; result 0, no trackers. Answers 0. The channel
 * form starts it on the channel's parent. */
int KorvaneDevice_beginTransaction(KorvaneDevice *device, KorvaneTransaction *transaction);
int KorvaneChannel_beginTransaction(KorvaneChannel *channel, KorvaneTransaction *transaction);
/* Waits for, reads and releases every outstanding tracker in send order and
 * answers the transaction's result (the latest failure, or 0). The
 * channel's parent must be a hub-port device with a hub (fatal otherwise). */
int KorvaneChannel_endTransaction(KorvaneChannel *channel, KorvaneTransaction *transaction);

/* Largest output packet and packet time-out (milliseconds) of the device's
 * connection type. A null device is fatal; so is a type without a size for
 * getMaxOutPacketSize. */
size_t getMaxOutPacketSize(KorvaneDevice *device);
uint32_t getTimeout(KorvaneDevice *device);

/* ---------------------------------------------------------------------- */
/* Input packets                                                           */

/* One input packet of a USB or SPI device (the read threads call it in a
 * loop): 52 when the device is not attached; other connection types 0. */
int KorvaneDevice_read(KorvaneDevice *device);
/* What KorvaneDevice_read does with a packet once read: a general-packet-
 * protocol response (bit 7 of the first byte, on a device that speaks the
 * protocol) goes to KorvaneGPP_dataInput uncounted; any other packet to the
 * driver's dataInput hook, then it is counted. Answers the handler's code. */
int deviceHandleInputPacket(KorvaneDevice *device, const uint8_t *bytes, size_t length);
/* Counts one input packet under the device's lock and wakes waitForReads. */
void incReadCount(KorvaneDevice *device);
/* Waits until count more packets have been counted: 0, or 3 after the
 * limit (0 milliseconds: no limit). */
int waitForReads(KorvaneDevice *device, int count, uint32_t milliseconds);

/* ---------------------------------------------------------------------- */
/* Labels                                                                  */

/* The label operations of the device's transport (USB and SPI have
 * them); other connection types 20. A null device is fatal. */
int KorvaneSetLabel(KorvaneDevice *device, const uint8_t *descriptor);
int KorvaneRefreshLabelString(KorvaneDevice *device);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_DEVICEIO_H */
