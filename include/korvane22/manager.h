/*
 * Managers: handles through which an application learns which device
 * channels exist.
 *
 * When a manager is opened its attach handler is called once for every
 * channel of every attached device; afterwards it is called for every
 * channel of a device that attaches, and the detach handler for every
 * channel of a device that detaches. Handlers run on a library thread, one
 * at a time per manager, in the order of the events; a closed manager sees
 * no further events.
 *
 * The channel handle an attach handler receives is a new handle whose
 * match criteria (serial number, label, channel index, hub port,
 * hub-port-device flag, local or remote, server name) select that very
 * device channel: opening it attaches to it. A detach handler's handle
 * names the device channel only (channel definition, index, device) and
 * carries no match criteria. Both handles are borrowed: retain one
 * (Korvane_retain) to keep it after the handler returns.
 *
 * Results are KorvaneReturnCode values; a null manager answers
 * EKORVANE_FAULT (8).
 */
#ifndef KORVANE22_MANAGER_H
#define KORVANE22_MANAGER_H

#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

/* Manager handlers: called with the manager, the context given with the
 * handler and the channel handle of the event. */
typedef void (*KorvaneManager_OnAttachCallback)(KorvaneManagerHandle manager, void *ctx, KorvaneHandle channel);
typedef void (*KorvaneManager_OnDetachCallback)(KorvaneManagerHandle manager, void *ctx, KorvaneHandle channel);
/* Stored for completeness; the library raises no manager error event. */
typedef void (*KorvaneManager_OnErrorCallback)(
    KorvaneManagerHandle manager, void *ctx, Korvane_ErrorEventCode code, const char *description);

/* Allocates a closed manager and stores it in *manager; 8 for a null
 * out-pointer. */
KORVANE_API KorvaneReturnCode KorvaneManager_create(KorvaneManagerHandle *manager);

/* Opens the manager: it joins the list of open managers and is told about
 * every channel of every attached device. Opening an open manager answers
 * 0 with a warning. Answers the result of starting the library's central
 * thread (the manager stays open when that fails). */
KORVANE_API KorvaneReturnCode KorvaneManager_open(KorvaneManagerHandle manager);

/* Closes the manager; queued events are not delivered. 0, also when it was
 * not open. */
KORVANE_API KorvaneReturnCode KorvaneManager_close(KorvaneManagerHandle manager);

/* Closes the manager when it is open, drops its queued events, gives back
 * the caller's reference and sets *manager to null; 8 when manager or
 * *manager is null. */
KORVANE_API KorvaneReturnCode KorvaneManager_delete(KorvaneManagerHandle *manager);

/* Set the attach, detach and error handlers with their contexts (a null
 * handler removes it). */
KORVANE_API KorvaneReturnCode KorvaneManager_setOnAttachHandler(
    KorvaneManagerHandle manager, KorvaneManager_OnAttachCallback handler, void *ctx);
KORVANE_API KorvaneReturnCode KorvaneManager_setOnDetachHandler(
    KorvaneManagerHandle manager, KorvaneManager_OnDetachCallback handler, void *ctx);
KORVANE_API KorvaneReturnCode KorvaneManager_setOnErrorHandler(
    KorvaneManagerHandle manager, KorvaneManager_OnErrorCallback handler, void *ctx);

/* One scan step for hosts without device-change notifications: local
 * devices that the platform no longer reports are detached, smart hubs and
 * mesh dongles are scanned for changed ports. Answers 0. */
KORVANE_API KorvaneReturnCode KorvaneManager_poll(void);

KORVANE_END_DECLS

#endif /* KORVANE22_MANAGER_H */
