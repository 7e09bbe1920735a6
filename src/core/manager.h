/*
 * Managers and the device and channel life-cycle steps they report: making
 * a device attached, detaching a device with its children and channels,
 * detaching and closing one channel, and the walk over the channels that a
 * device's definition describes.
 */
#ifndef KORVANE22_SRC_MANAGER_H
#define KORVANE22_SRC_MANAGER_H

#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/manager.h"
#include "korvane22/types.h"
#include "core/object.h"

KORVANE_BEGIN_DECLS

/* Log source of attach and detach traces. */
#define KORVANE_CHANNEL_LOGSRC "_korvane22channel"

/* Tracked-lock class of managersLock. */
#define KORVANE_MANAGERSLOCK_CLASS KORVANE_LOCKCLASS_MANAGERS

typedef struct KorvaneManager KorvaneManager;
struct KorvaneManager {
	KorvaneObject header; /* KORVTYPE_MANAGER */
	KorvaneManager_OnAttachCallback Attach;
	void *AttachCtx;
	KorvaneManager_OnDetachCallback Detach;
	void *DetachCtx;
	KorvaneManager_OnErrorCallback Error;
	void *ErrorCtx;
	KorvaneManager *next;      /* manager list link */
	KorvaneManager **prevNext; /* the previous element's next pointer */
	uint64_t openedAt;         /* opening clock when it was last opened; written under managersLock
	                              and the manager's lock, read under either */
	uint64_t replayedAt;       /* the opening (openedAt) whose replay has begun; under managersLock */
	int handlerRunning;        /* a dispatcher runs one of its handlers; under the manager's lock */
};

/* ---------------------------------------------------------------------- */
/* The list of open managers (newest first), guarded by managersLock        */

extern KorvaneManager *korvaneManagerList;

/* Create / destroy managersLock (library start-up and shut-down). */
void KorvaneManagerInit(void);
void KorvaneManagerFini(void);

void KorvaneLockManagers(void);
void KorvaneUnlockManagers(void);

/* 1 when no manager is open (read without the lock). */
int KorvaneManagerListEmpty(void);

/* The handle when it is a manager, else null. */
KorvaneManager *KorvaneManagerCast(const void *handle);

/* Links an open manager at the head of the list, taking the list's
 * reference / unlinks it and gives that reference back (the caller holds a
 * reference of its own); the caller holds managersLock. */
void _addManager(KorvaneManager *manager);
void _removeManager(KorvaneManager *manager);

/* Scans every smart hub for changed ports and every mesh dongle for
 * changed members (the tick and the poll step). The scans run without
 * devicesLock held; each bus device is held with a reference meanwhile. */
void scanBusDevices(void);

/* ---------------------------------------------------------------------- */
/* Device and channel life cycle                                           */

/* Makes a new device attached: flag, registry, attach entry, network
 * announcement, statistics. lockList non-zero: devicesLock is taken for the
 * insertion; zero: the caller holds it. Attaching twice is fatal. */
KorvaneReturnCode deviceAttach(KorvaneDevice *device, int lockList);
/* Detaches the device, its children and its channels, closes it with
 * force, queues its detach entry and removes it from the registry. A null,
 * unattached or already detaching device is left alone. */
void deviceDetach(KorvaneDevice *device, int lockList);
/* Detaches one channel of a detaching device (null is ignored). */
void channelDetach(KorvaneChannel *channel);
/* The dispatcher and network side of closing a channel, after its open
 * flag was cleared (null is ignored). */
void channelClose(KorvaneChannel *channel);

/* Visitor of one device channel: (device, channel definition, channel
 * index, unique index, context); a non-zero answer ends the walk. */
typedef int (*KorvaneDeviceChannelVisitor)(
    KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *context);

/* Calls the visitor for every channel of the device's definition, in row
 * order and index order within a row, the unique index counting from 0
 * over the whole device. Answers the first non-zero visitor result, or 0. */
int walkDeviceChannels(KorvaneDevice *device, KorvaneDeviceChannelVisitor visitor, void *context);

/* What a device's attach entry, its detach entry and a manager's open
 * entry run: the device and manager steps queued so far, in the order in
 * which the device registry changed and the managers opened (deviceAttach,
 * deviceDetach and KorvaneManager_open queue them), unless another
 * dispatcher runs them now (it then runs those too). A device's attach is
 * reported to every manager open with its replay made, a device's detach
 * to the same, and a manager's replay reports, to that manager only and
 * once per opening, every device reported attached and not yet detached. */
void announceDeviceAttached(KorvaneDevice *device);
void announceDeviceDetached(KorvaneDevice *device);
void replayAttachedChannels(KorvaneManager *manager);

/* For tests only: a function called on the dispatcher thread at the start
 * of every device attach or detach entry (with the device) and of every
 * manager open entry (with the manager), before the steps are looked at;
 * null for none. Answers the one installed before. */
typedef void (*KorvaneAnnounceHold)(KorvaneObject *object);
KorvaneAnnounceHold setAnnounceHoldForTest(KorvaneAnnounceHold hold);

/* The visitors that make manager events: the attach visitor queues one
 * attach event on the manager given as context (the replay: while the
 * manager is open in the opening its replay began for), or, when the
 * context is null, on every open manager whose replay for its opening was
 * made; the detach visitor queues on the latter. Each event is for the
 * manager's current opening. */
int sendAttachVisitor(
    KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *manager);
int sendDetachVisitor(
    KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *context);

KORVANE_END_DECLS

#endif /* KORVANE22_SRC_MANAGER_H */
