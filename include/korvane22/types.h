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

/* Completion of an asynchronous (_async) call: the channel, the caller's
 * context and the result code. */
typedef void (*Korvane_AsyncCallback)(KorvaneHandle channel, void *context, KorvaneReturnCode result);

KORVANE_END_DECLS

#endif /* KORVANE22_TYPES_H */
