/*
 * Packet trackers: the table of a smart hub or mesh dongle with one
 * tracker per packet id (below 128) in flight, which the parent's read
 * path answers when the packet's return code arrives. The core and the
 * sending path reach them through the parent's ParentOps record
 * (transport/transport.h).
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

struct KorvanePacketTracker;
struct KorvanePacketTrackers;

/* Claims a free tracker of the parent with an id in lowestId..highestId for
 * the child key, waiting at most milliseconds for one. */
int getPacketTrackerWait(KorvaneDevice *device, int *packetId, struct KorvanePacketTracker **tracker, int lowestId,
    int highestId, int childKey, uint32_t milliseconds);
/* Records the length of the wrapped packet the tracker stands for. */
void setPacketLength(struct KorvanePacketTracker *tracker, size_t length);
/* Gives the tracker back to its parent. */
void releasePacketTracker(KorvaneDevice *device, struct KorvanePacketTracker *tracker);
/* 0 with the code once answered, 13 before. */
int getPacketReturnCode(struct KorvanePacketTracker *tracker, int *code);
/* 0 once answered, 3 when the time ran out (0 milliseconds only checks). */
int waitForPendingPacket(struct KorvanePacketTracker *tracker, uint32_t milliseconds);
/* Answers every pending tracker of the child (hub port or mesh slot) with
 * the code. */
void setPacketsReturnCode(KorvaneDevice *device, int childKey, KorvaneReturnCode code);
/* Destroys and frees a parent's tracker table (object finalization). */
void freeKorvanePacketTrackers(struct KorvanePacketTrackers *table);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_TRACKER_H */
