/*
 * Packet trackers: the table of a smart hub or mesh dongle with one
 * tracker per packet id (below 128) in flight, which the parent's read
 * path answers when the packet's return code arrives. The core and the
 * sending path reach them through the parent's ParentOps record
 * (transport/transport.h).
 *
 * Claims, releases and the bulk completions run under the parent's object
 * lock; a tracker's answer and length under the tracker's own mutex, taken
 * after the parent's lock and never before it.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_TRACKER_H
#define KORVANE_TRANSPORT_TRACKER_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Packet ids of one parent: 0 to 127. */
#define MAX_PACKET_IDS 128

/* Tracker state bits; a free tracker holds 0. */
#define PACKETTRACKER_INUSE 0x1u
#define PACKETTRACKER_DONE 0x2u

/* How long waitForPendingPackets and waitForAllPendingPackets wait for
 * answered packets to be collected, and their polling step. */
#define PACKETTRACKER_COLLECT_LIMIT_MS 10000
#define PACKETTRACKER_POLL_MS 10

struct KorvanePacketTracker;
struct KorvanePacketTrackers;

/* A new table of MAX_PACKET_IDS free trackers (never null). */
struct KorvanePacketTrackers *mallocKorvanePacketTrackers(void);
/* Destroys and frees a parent's tracker table (object finalization); a
 * null table is fatal. */
void freeKorvanePacketTrackers(struct KorvanePacketTrackers *table);

/* The tracker of a packet id of the parent's table: the one a status with
 * that id answers. Null for an id outside 0..127 or a parent without a
 * table. */
struct KorvanePacketTracker *getPacketTrackerById(KorvaneDevice *device, int packetId);

/* Claims the lowest free id in lowestId..highestId for the child key: 0,
 * or 2 when none is free (also when lowestId > highestId); 20 for a
 * parent that keeps no tracker table. */
int getPacketTracker(KorvaneDevice *device, int *packetId, struct KorvanePacketTracker **tracker, int lowestId,
    int highestId, int childKey);
/* The same, retrying every 10 ms while no id is free: 3 once more than
 * milliseconds have passed. */
int getPacketTrackerWait(KorvaneDevice *device, int *packetId, struct KorvanePacketTracker **tracker, int lowestId,
    int highestId, int childKey, uint32_t milliseconds);
/* Records the length of the wrapped packet the tracker stands for. */
void setPacketLength(struct KorvanePacketTracker *tracker, size_t length);
/* The length recorded for the tracker's packet. */
size_t getPacketLength(struct KorvanePacketTracker *tracker);
/* The answer of one packet: 0, or 13 when the tracker is not in use or
 * already answered (the first answer is kept). */
int setPacketReturnCode(struct KorvanePacketTracker *tracker, int code);
/* Answers every in-use tracker of the child (hub port or mesh slot) with
 * the code, replacing an answer not yet collected. The underscore form is
 * for a caller that holds the parent's object lock. */
void setPacketsReturnCode(KorvaneDevice *device, int childKey, KorvaneReturnCode code);
void _setPacketsReturnCode(KorvaneDevice *device, int childKey, KorvaneReturnCode code);
/* 0 with the code once answered, 13 before (*code untouched). */
int getPacketReturnCode(struct KorvanePacketTracker *tracker, int *code);
/* 0 once answered, 3 when the time ran out (0 milliseconds only checks). */
int waitForPendingPacket(struct KorvanePacketTracker *tracker, uint32_t milliseconds);
/* Waits (at most 10 s) until the child has no answered packet left
 * uncollected; unanswered packets in flight are not waited for. */
void waitForPendingPackets(KorvaneDevice *device, int childKey);
/* The same for every child of the parent. */
void waitForAllPendingPackets(KorvaneDevice *device);
/* Gives the tracker back to its parent. */
void releasePacketTracker(KorvaneDevice *device, struct KorvanePacketTracker *tracker);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_TRACKER_H */
