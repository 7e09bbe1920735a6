/*
 * Handle types of the library's C interface.
 *
 * Every library object that an application sees (channel, device, manager)
 * is passed as an opaque handle. A handle points at a record that begins
 * with the library's common object header; its first 32 bits name the kind
 * of the object, so every entry point can check the handle it is given.
 * The records themselves are private to the library.
 */
#ifndef KORVANE22_TYPES_H
#define KORVANE22_TYPES_H

#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Any library object: channel, device, manager or connection. */
typedef struct KorvaneObject *KorvaneHandle;

/* A channel of any class. */
typedef struct KorvaneChannel *KorvaneChannelHandle;

/* An attached (or formerly attached) device. */
typedef struct KorvaneDevice *KorvaneDeviceHandle;

/* A manager, which reports device attach and detach. */
typedef struct KorvaneManager *KorvaneManagerHandle;

/*
 * Completion of an asynchronous (_async) call: the channel, the caller's
 * context and the result code.
 *
 * The library calls it exactly once for every call that was given one:
 *  - at once, on the calling thread before the _async function returns,
 *    when the request is refused (a bad argument, a channel that is not
 *    attached, a full request queue);
 *  - otherwise with the request's result, on a dispatcher thread, in order
 *    with the channel's events;
 *  - or, when the request never ran or its result could not be delivered,
 *    with the reason: EKORVANE_CLOSED when the channel was closed or the
 *    library shut down, EKORVANE_NOTATTACHED when its device detached
 *    (unplugged, a hub port emptied, a remote server gone), or the refusal
 *    of a queue limit.
 * A close calls the callbacks of the channel's requests that are still
 * pending on the closing thread once its own work is done (a request being
 * sent at that moment completes with EKORVANE_CLOSED; its late answer is
 * ignored), and Korvane_close returns only after every callback of the
 * channel's asynchronous requests has returned, so the contexts may be
 * freed once it returns. So does every other close of the channel: one that
 * finds the channel already being closed on another thread returns once
 * that close has called the callbacks and they have returned, and a close
 * racing a detach of the device calls the callbacks the detach took. A close
 * does not wait for a callback that runs on the closing thread itself (a
 * close called from a completion). When closes and callbacks wait for each
 * other, the close that gives way is one called inside a library callback
 * (a completion or a handler): such a close does not wait for a callback
 * that itself waits, directly or through other closes, for the closing
 * thread, though it still calls the channel's callbacks that no thread is
 * running before it returns. A close called outside callbacks always waits
 * for every callback of the channel. After a detach the callbacks run on a
 * dispatcher thread.
 *
 * No library lock is held while it runs: it may set handlers, open or
 * close channels and start further asynchronous calls. It may not shut
 * the library down: Korvane_finalize (and Korvane_resetLibrary) called
 * from it, or from any other library callback, logs an error and returns
 * 0 without doing anything; the application calls it again once the
 * callback has returned.
 */
typedef void (*Korvane_AsyncCallback)(KorvaneHandle channel, void *context, KorvaneReturnCode result);

KORVANE_END_DECLS

#endif /* KORVANE22_TYPES_H */
