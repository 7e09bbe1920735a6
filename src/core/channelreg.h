/*
 * The channel registry, opening and closing of channels, and the matching
 * step that attaches opened channels to the channels of attached devices.
 *
 * The registry holds the user channels that are open, in open order, with
 * one reference each; channels that the device server opened for network
 * clients are never in it. Its lock is a reader-writer lock that a thread
 * may read-lock more than once.
 */
#ifndef KORVANE22_CHANNELREG_H
#define KORVANE22_CHANNELREG_H

#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/library.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

struct KorvaneNetConn;

/* Log source of matching traces. */
#define KORVANE_MATCH_LOGSRC "_korvane22match"

/* Iterations of one device's matching in one step. */
#define KORVANE_MATCH_MAX_ITERATIONS 33

/* ---------------------------------------------------------------------- */
/* Registry (created by KorvaneInit, destroyed by KorvaneFini)             */

/* Head of the registry (oldest first); read with the registry lock held. */
extern KorvaneChannel *korvaneChannels;

void KorvaneChannelRegInit(void);
void KorvaneChannelRegFini(void);

void KorvaneWriteLockChannels(void);
void KorvaneReadLockChannels(void);
void KorvaneUnlockChannels(void);

/* Number of registered channels (read without the lock). */
uint32_t KorvaneChannelCount(void);

/* Appends the channel and takes the registry's reference / unlinks it and
 * gives the reference back. A null channel is fatal. addChannel links only
 * a channel whose open flag is set and that is not linked yet (a channel
 * is never listed twice), and answers 1 when the channel is open (and so
 * registered), 0 when it is closed (and not registered). removeChannel of
 * a channel that is not registered does nothing. */
int addChannel(KorvaneChannel *channel);
void removeChannel(KorvaneChannel *channel);
/* 1 when the channel is in the registry. */
int isChannelRegistered(KorvaneChannel *channel);
/* Wakes every open that waits for its channel's attach, so that it looks
 * at the shut-down (the shut-down calls it once it has begun). */
void channelRegEndAttachWaits(void);
/* For tests: a hold that every close of an open channel calls with the
 * channel once it has cleared the open flag, before it gives back the
 * attachment and unregisters the channel. Null: none. */
void channelRegSetCloseHold(void (*hold)(KorvaneChannel *channel));

/* The first registered attached channel whose channel id equals id, with a
 * reference, or null. */
KorvaneChannel *getChannelById(uint64_t id);
/* The same among the attached network channels whose device came over the
 * connection conn: one board reached over two connections (or two boards
 * of one serial number) gives channels of the same id. */
KorvaneChannel *getNetworkChannelById(uint64_t id, const struct KorvaneNetConn *conn);
/* What the event path needs of a channel's attachment, read under one hold
 * of the channel's run lock (the parent link cannot change meanwhile) instead
 * of a parent reference taken and given back per value. */
typedef struct KorvaneAttachment {
	/* The parent device, as an identity only: no reference is held, so it
	 * is never followed once the call has returned. Null without a parent. */
	KorvaneDevice *device;
	/* getChannelId's answer: 0 unless the channel is attached. */
	uint64_t channelId;
	/* For a device of a remote server: the connection it came over and the
	 * server's id of it; null and 0 for a local device. */
	const struct KorvaneNetConn *netConn;
	uint64_t remoteId;
} KorvaneAttachment;
/* Fills *out (zeroed first); 1 when the channel has a parent, else 0. */
int channelAttachment(KorvaneChannel *channel, KorvaneAttachment *out);

/* For tests: how many channels the calling thread's getNetworkChannelById
 * calls looked at so far (one at most per call, however many channels are
 * registered: the channels are indexed by connection and id). */
uint64_t channelRegLookupVisits(void);

/* ---------------------------------------------------------------------- */
/* Opening and closing (exported)                                          */

/* Korvane_open, Korvane_openWaitForAttachment, Korvane_close and
 * Korvane_delete are declared in korvane22/library.h. */

KorvaneReturnCode Korvane_open_internal(KorvaneChannel *channel, int openMode, uint32_t milliseconds);
KorvaneReturnCode registerChannel(KorvaneChannel *channel);
KorvaneReturnCode waitForAttach(KorvaneChannel *channel, uint32_t milliseconds);

/* ---------------------------------------------------------------------- */
/* Matching and attaching                                                  */

/* One matching step over every registered device; the central thread
 * calls it with its lock held. Takes devicesLock. */
void matchOpenChannels(void);
/* The same for one device; the caller holds devicesLock. */
void _matchOpenChannels(KorvaneDevice *device);
/* 1 when a registered channel waits for a device (open, neither attached
 * nor detaching), else 0. Takes the registry's read lock. */
int anyChannelWaiting(void);

KorvaneReturnCode attachChannel(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel);
KorvaneReturnCode attachLocalChannel(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel);
KorvaneReturnCode attachNetworkChannel(KorvaneDevice *device, int uniqueIndex, KorvaneChannel *channel);

KORVANE_END_DECLS

#endif /* KORVANE22_CHANNELREG_H */
