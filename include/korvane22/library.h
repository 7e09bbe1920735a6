/*
 * Library-level functions: shut-down and reset of the whole library, and
 * opening, closing and deleting channel handles.
 *
 * The library starts by itself when it is loaded. Korvane_finalize shuts
 * it down: the central thread stops, every attached device is detached,
 * the dispatcher threads end and every module is stopped; calls that need
 * the library afterwards answer EKORVANE_CLOSED. Device servers and remote
 * servers are among the modules stopped: each server stops and each remote
 * server is removed, its channels detached first as on a lost connection.
 */
#ifndef KORVANE22_LIBRARY_H
#define KORVANE22_LIBRARY_H

#include <stdint.h>

#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

/* Shuts the library down; the flags are ignored. Always answers 0.
 *
 * Opens, closes, setters and their _async forms, manager opens, closes
 * and polls, the calls that list or change the devices
 * (Korvane_getChildDevices, KorvaneDictionary_addDictionary and
 * _removeDictionary) and the client rules of KorvaneNet_setProperty, made
 * on other threads while it runs: each one either completes as it would
 * have before the shut-down, or answers as after it: 56 (0 for a manager
 * close or poll, as the shut-down closes every manager and detaches every
 * device), or for an _async call its
 * callback with 56, called once, at once on the calling thread. A wait
 * in progress when the shut-down begins ends with 56:
 * Korvane_openWaitForAttachment (its open is undone) and a
 * synchronous setter waiting for its result. Korvane_finalize returns
 * once those calls and every Korvane_close in progress have returned; the
 * _async calls they made have all had their callbacks called by then.
 *
 * Made inside a library callback (a completion, an event, attach, detach
 * or error handler, a manager or server handler; on a library thread or
 * within a Korvane_close on the application's thread), it logs an error
 * and returns 0 without shutting anything down: the shut-down waits for
 * every callback to return, that one included. The library keeps working;
 * call Korvane_finalize again once the callback has returned (for example
 * from the thread the callback signalled). */
KORVANE_API KorvaneReturnCode Korvane_finalize(int flags);

/* Closes and releases every opened channel, closes and deletes every
 * manager, then shuts the library down and starts it again. Handles the
 * application still holds for those channels and managers are invalid
 * afterwards. Always answers 0. Inside a library callback it does nothing
 * but log an error, as Korvane_finalize. */
KORVANE_API KorvaneReturnCode Korvane_resetLibrary(void);

/* printf-like writer to the standard error stream for memory diagnostics;
 * the context is ignored. */
typedef int (*Korvane_MallocPrinter)(void *context, const char *format, ...);
KORVANE_API extern Korvane_MallocPrinter mallocprinter;

/* Registers the channel for matching and answers at once: 8 for a null
 * handle, 20 for a device handle, 8 for anything else that is not a
 * channel, 21 for a channel that asks for both local and remote devices
 * (or for a hub-port device of a class without a port mode), 9 when
 * another channel uses the same hub port in a different port mode, 56
 * after the library was finalized. An open of a channel whose close is
 * still on its way on another thread goes on once that close has returned;
 * a close that comes while the open registers the channel leaves it
 * closed (the open answers 0, as made before that close). */
KORVANE_API KorvaneReturnCode Korvane_open(KorvaneHandle handle);

/* As Korvane_open, then waits until the channel is attached, at most the
 * given milliseconds (0: without limit): 3 when the time is up (the open is
 * undone), 56 when the channel is closed meanwhile or a shut-down begins
 * (the open is undone). */
KORVANE_API KorvaneReturnCode Korvane_openWaitForAttachment(KorvaneHandle handle, uint32_t milliseconds);

/* Closes an opened channel (0 also when it was not open); 8 for a null
 * handle or a non-channel, 20 for a device handle, 56 after the library
 * was finalized. */
KORVANE_API KorvaneReturnCode Korvane_close(KorvaneHandle handle);

/* Closes an open handle, gives back the caller's reference and sets the
 * variable to null: 0 (also for a null address or handle); 13 when the
 * variable does not hold a library object. */
KORVANE_API KorvaneReturnCode Korvane_delete(KorvaneHandle *handle);

KORVANE_END_DECLS

#endif /* KORVANE22_LIBRARY_H */
