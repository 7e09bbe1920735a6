/*
 * Connection objects of the local transports (one kind per connection
 * type, held in a device's conn field), the read threads of USB and SPI
 * devices, and the one open and close path of every local device.
 *
 * Read-thread state of a USB or SPI connection, guarded by its read lock:
 * NONE at creation -> RUNNING when an open starts the thread -> STOP when
 * a stop or join asks it to end -> NONE once the thread has left its loop,
 * whatever the reason. The thread sees a stop only at the top of its loop,
 * after its current read has returned.
 */
#ifndef KORVANE_TRANSPORT_CONNECTION_H
#define KORVANE_TRANSPORT_CONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

/* Size of the input report buffer of a USB connection. */
#define KORVANE_USB_MAX_REPORT 64

/* Read-thread states of a USB or SPI connection. */
#define KORVANE_READTHREAD_NONE 0
#define KORVANE_READTHREAD_RUNNING 1
#define KORVANE_READTHREAD_STOP 2

typedef struct KorvaneUSBConnection {
	KorvaneObject header;                        /* KORVTYPE_USBCONN */
	uint16_t outputReportLength;                 /* bytes of one output report */
	uint16_t inputReportLength;                  /* bytes of one input report */
	uint8_t inputReport[KORVANE_USB_MAX_REPORT]; /* the last input report */
	zul_mutex platformLock;                      /* left to the platform layer */
	zul_mutex readLock;                          /* guards readThreadState, readSelfStopped */
	zul_task readThread;
	zul_cond readCond;       /* broadcast when the read thread ends or is asked to stop */
	int32_t readThreadState; /* KORVANE_READTHREAD_ value */
	int32_t readSelfStopped; /* the thread closed its own device: no close waits for its end */
} KorvaneUSBConnection;

typedef struct KorvaneSPIConnection {
	KorvaneObject header; /* KORVTYPE_SPICONN */
	zul_task readThread;
	zul_mutex readLock; /* guards readThreadState, readSelfStopped */
	zul_cond readCond;
	int32_t readThreadState; /* KORVANE_READTHREAD_ value */
	int32_t readSelfStopped; /* the thread closed its own device: no close waits for its end */
	int32_t platformHandle;  /* -1: no handle yet; otherwise the platform layer's */
} KorvaneSPIConnection;

/* The hub-port bus, mesh and virtual connections carry nothing but the
 * header. */
typedef struct KorvaneTARNConnection {
	KorvaneObject header; /* KORVTYPE_TARNCONN */
} KorvaneTARNConnection;

typedef struct KorvaneMeshConnection {
	KorvaneObject header; /* KORVTYPE_MESHCONN */
} KorvaneMeshConnection;

typedef struct KorvaneVirtualConnection {
	KorvaneObject header; /* KORVTYPE_VIRTUALCONN */
} KorvaneVirtualConnection;

/* The phone connector's connection is an opaque block of the platform
 * layer, not a library object; the cast accepts it when its first 32 bits
 * hold KORVTYPE_LIGHTNINGCONN, which a platform that makes such devices
 * writes there. */
#define KORVANE_LIGHTNING_CONNECTION_SIZE 8
typedef struct KorvaneLightningConnection {
	uint8_t block[KORVANE_LIGHTNING_CONNECTION_SIZE];
} KorvaneLightningConnection;

/* Each creates its connection object (one reference) in *conn and answers
 * 0; a null conn is fatal. */
KorvaneReturnCode KorvaneUSBConnectionCreate(KorvaneObject **conn);
KorvaneReturnCode KorvaneSPIConnectionCreate(KorvaneObject **conn);
KorvaneReturnCode KorvaneTARNConnectionCreate(KorvaneObject **conn);
KorvaneReturnCode KorvaneMeshConnectionCreate(KorvaneObject **conn);
KorvaneReturnCode KorvaneVirtualConnectionCreate(KorvaneObject **conn);

/* A zero-filled phone-connector block, and its release. */
KorvaneLightningConnection *mallocKorvaneLightningConnection(void);
void freeKorvaneLightningConnection(KorvaneLightningConnection **conn);

/* ---------------------------------------------------------------------- */
/* Opening and closing                                                     */

/*
 * Opens the device's transport, with the device's run lock held: the
 * platform handle, then the read thread, then the driver's initAfterOpen.
 * A failure after the handle opened runs the driver's close hook and
 * closes the handle again (stopping and joining a read thread that was
 * started). parentResult is the result of opening the device's parent
 * first (0 for a device without one). Answers the failing step's code;
 * 28 when the read thread cannot be started.
 */
KorvaneReturnCode openTransport(KorvaneDevice *device, KorvaneReturnCode parentResult);

/*
 * Closes the transport once the device's last user has gone, with its run
 * lock held, in the mirror order: the driver's close hook, a stop request
 * to the read thread, the platform close (which ends a read pending on the
 * handle), then a wait until the read thread has ended.
 */
void closeTransport(KorvaneDevice *device);

/* ---------------------------------------------------------------------- */
/* Read threads                                                            */

/* 1 when the device's model sends no input reports and gets no read
 * thread. */
int usbModelHasNoReadThread(const KorvaneDevice *device);
/* 1 when a read time-out is expected of the device's model, which keeps
 * reading; on any other model a time-out ends the thread with a reset. */
int usbModelExpectsReadTimeouts(const KorvaneDevice *device);

/* Starts the read thread of an opened USB / SPI device (none for a USB
 * model without one): 0, or 28 when the thread cannot be started. */
KorvaneReturnCode startUSBReadThread(KorvaneDevice *device);
KorvaneReturnCode startSPIReadThread(KorvaneDevice *device);

/* Asks the read thread to end at the top of its loop; does not wait. */
void stopUSBReadThread(KorvaneUSBConnection *conn);
void stopSPIReadThread(KorvaneSPIConnection *conn);
/* Asks the read thread to end and waits until it has; returns at once
 * when there is none. Called on the read thread itself it only asks. */
void joinUSBReadThread(KorvaneUSBConnection *conn);
void joinSPIReadThread(KorvaneSPIConnection *conn);
/* The same for the device's own connection, by its open or close: the
 * device's run lock may be held meanwhile, no other lock the read thread
 * may take (core/lockorder.h). */
void joinUSBReadThreadOf(KorvaneDevice *device);
void joinSPIReadThreadOf(KorvaneDevice *device);

/* The read threads' functions (the argument is the device). */
void KorvaneUSBReadThreadFunction(void *device);
void KorvaneSPIReadThreadFunction(void *device);

/* Logs the reset and resets the USB device after a failed transfer;
 * answers the platform's result. */
KorvaneReturnCode KorvaneUSBError(KorvaneDevice *device);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CONNECTION_H */
