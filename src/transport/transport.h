/*
 * How the core reaches a device's transport: one const operations record
 * per connection type, and one per parent kind (smart hub, mesh dongle) for
 * the devices that travel through a parent.
 *
 * The core never switches on the connection type or the parent's class to
 * pick a transport function; it asks transportOps() / parentOps() for the
 * record and calls through it. A field left null means the operation does
 * not exist for that type; each caller documents what it answers then.
 *
 * Tests install fakes with setTransportOpsForTest / setParentOpsForTest;
 * the library itself never calls those.
 */
#ifndef KORVANE_TRANSPORT_TRANSPORT_H
#define KORVANE_TRANSPORT_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

struct KorvaneTransaction;
struct KorvanePacketTracker;

/* Operations of one connection type. */
typedef struct TransportOps {
	/* The connection type this record serves. */
	KorvaneConnectionType type;
	/* Class of the parent the device's packets travel through (the parent
	 * is opened first and closed after); KORVCLASS_NOTHING: none. */
	Korvane_DeviceClass parentClass;
	/* 1: the periodic USB scan reports local devices of the type, and one
	 * it no longer reports is detached; 0: the scan leaves them alone. */
	int scanned;
	/* 1: opening runs the driver's initAfterOpen once the transport is
	 * open; 0: the driver is started otherwise (a hub-port device). */
	int initOnOpen;
	/* The steps of the one open path (transport/connection.h openTransport),
	 * each null when the type has no such step. openHandle opens the
	 * platform handle, with the device's run lock held; parentResult is the
	 * result of opening the parent first (0 for a device without one). */
	KorvaneReturnCode (*openHandle)(KorvaneDevice *device, KorvaneReturnCode parentResult);
	/* Starts the read thread of the opened handle: 0, or 28. */
	KorvaneReturnCode (*startReading)(KorvaneDevice *device);
	/* Asks the read thread to end, without waiting. */
	void (*stopReading)(KorvaneDevice *device);
	/* Closes the platform handle (after the driver's close hook); a read
	 * pending on it ends. */
	void (*closeHandle)(KorvaneDevice *device);
	/* Waits until the read thread has ended. */
	void (*joinReading)(KorvaneDevice *device);
	/* Sends one raw packet whose length was checked, inside the transaction
	 * when one is given; null: the type carries no raw packets (28). */
	int (*send)(KorvaneDevice *device, const uint8_t *bytes, size_t length, struct KorvaneTransaction *transaction,
	    void *replyContext);
	/* Reads and handles one input packet; null: nothing to read (0). */
	int (*read)(KorvaneDevice *device);
	/* Largest output packet; null: the type has no packet size (fatal). */
	size_t (*maxOutPacketSize)(KorvaneDevice *device);
	/* Milliseconds a sender waits for a packet's answer. */
	uint32_t (*timeout)(KorvaneDevice *device);
	/* Writes a label descriptor into the device; null: 20. */
	int (*setLabel)(KorvaneDevice *device, const uint8_t *descriptor);
	/* Reads the label back into the device record; null: 20. */
	int (*refreshLabel)(KorvaneDevice *device);
} TransportOps;

/* The record of a connection type, or null for a value that names none. */
const TransportOps *transportOps(KorvaneConnectionType type);

/* Operations of a parent kind: the device that carries its children's
 * packets, with a packet tracker per packet in flight. */
typedef struct ParentOps {
	/* Device class of the parent (KORVCLASS_HUB, KORVCLASS_MESHDONGLE). */
	Korvane_DeviceClass parentClass;
	/* Name of the parent kind in log lines ("Hub", "Mesh"). */
	const char *name;
	/* Fatal text for a child whose parent is missing or of another kind. */
	const char *orphanText;
	/* The packet ids a child may use and the key its trackers are filed
	 * under (a hub's port, a dongle's slot). */
	void (*packetIds)(KorvaneDevice *child, int *lowestId, int *highestId, int *childKey);
	/* Claims a free tracker with an id in the range, waiting at most
	 * milliseconds for one. */
	int (*claimTracker)(KorvaneDevice *parent, int *packetId, struct KorvanePacketTracker **tracker, int lowestId,
	    int highestId, int childKey, uint32_t milliseconds);
	/* Records the length of the wrapped packet the tracker stands for. */
	void (*setPacketLength)(struct KorvanePacketTracker *tracker, size_t length);
	/* Gives a tracker back to the parent. */
	void (*releaseTracker)(KorvaneDevice *parent, struct KorvanePacketTracker *tracker);
	/* 0 with the packet's code once answered, 13 before. */
	int (*trackerResult)(struct KorvanePacketTracker *tracker, int *code);
	/* 0 once answered, 3 when the time ran out (0 milliseconds only checks). */
	int (*waitTracker)(struct KorvanePacketTracker *tracker, uint32_t milliseconds);
	/* Answers every pending tracker of one child with the code. */
	void (*failPending)(KorvaneDevice *parent, int childKey, KorvaneReturnCode code);
	/* Wraps a child's packet for the parent into buffer (capacity in
	 * *bufferLength, then the wrapped length). */
	int (*makePacket)(KorvaneDevice *parent, KorvaneDevice *child, int packetId, const uint8_t *bytes, size_t length,
	    uint8_t *buffer, size_t *bufferLength);
	/* Reserves room for a wrapped packet of the child in the parent's
	 * output. */
	int (*claimPacketSpace)(KorvaneDevice *parent, KorvaneDevice *child, size_t length);
	/* Finds the children behind the parent (the periodic scan). */
	KorvaneReturnCode (*scanChildren)(KorvaneDevice *parent);
	/* A packet to the parent itself; null: the kind has none (20). */
	int (*sendParentPacket)(KorvaneDevice *parent, int parentPacketType, const uint8_t *bytes, size_t length);
	/* A child's packet (kind 0) or one-byte command (kind non-zero) sent
	 * for a channel without a transaction; null: the kind has none (20). */
	int (*sendChildCommand)(
	    KorvaneChannel *channel, int kind, int packetType, const uint8_t *bytes, size_t length, void *replyContext);
} ParentOps;

/* The record of a parent class, or null for a class that parents nothing. */
const ParentOps *parentOps(Korvane_DeviceClass parentClass);

/* The periodic scan of a parent for its children (the central thread's
 * timer, KorvaneManager_poll); nothing for a device that parents nothing.
 * The caller holds a reference to the device and not the device list: a
 * scan detaches the children that left, and a detach waits for attach
 * entries whose handlers may take the list lock. */
void scanChildren(KorvaneDevice *device);

/* Sends a child's packet through its parent of the kind: claims a tracker
 * of the child's ids, wraps the packet, reserves its room and sends it on
 * the parent's own transport, waiting for the answer unless a transaction
 * collects it. A child without such a parent is fatal. */
int sendThroughParent(const ParentOps *ops, KorvaneDevice *child, const uint8_t *bytes, size_t length,
    struct KorvaneTransaction *transaction, void *replyContext);

/* For tests only: installs ops for the connection type or parent class
 * (null restores the library's own) and answers the record it replaces. */
const TransportOps *setTransportOpsForTest(KorvaneConnectionType type, const TransportOps *ops);
const ParentOps *setParentOpsForTest(Korvane_DeviceClass parentClass, const ParentOps *ops);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_TRANSPORT_H */
