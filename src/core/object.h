/*
 * The common object header of every library handle, and the operations on
 * it: kinds and their type magics, flag bits, reference counting, the
 * object lock, the run lock, the condition, waits, casts and release
 * through the caller's variable.
 *
 * Every record that crosses a thread or the exported interface begins with
 * a KorvaneObject: channels (channel.h), devices (device.h), managers and
 * the connection objects of the transports and of the network layer. A
 * record is created zero-filled, then korvane_init() fills its header; the
 * creator holds the first reference. The last KorvaneRelease() finalizes
 * the object and calls the kind's delete function, which frees the record.
 *
 * Locking rules:
 *  - the object lock guards the flag word, the reference count, the
 *    condition and the dispatch queues; waits on the condition are made
 *    with the object lock held;
 *  - the run lock serialises whole-object operations (the parent link,
 *    opening and closing a device's connection); when both are needed the
 *    run lock is taken first;
 *  - neither lock is re-entrant: never take a lock of an object that the
 *    calling thread already holds (the flag functions take the object lock
 *    themselves).
 *
 * Every function below except the casts, KorvaneRelease and
 * KorvaneCKFlagsNoLock treats a pointer that is not an object as a fatal
 * internal error.
 */
#ifndef KORVANE22_OBJECT_H
#define KORVANE22_OBJECT_H

#include <stdint.h>

#include "korvane22/export.h"
#include "korvane22/types.h"
#include "core/lockorder.h"
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Kinds                                                                   */

/* The eleven object kinds; their magics are consecutive. */
#define KORVTYPE_CHANNEL 0xb00d3ee7u
#define KORVTYPE_DEVICE 0xb00d3ee8u
#define KORVTYPE_MANAGER 0xb00d3ee9u
#define KORVTYPE_USBCONN 0xb00d3eeau
#define KORVTYPE_SPICONN 0xb00d3eebu
#define KORVTYPE_LIGHTNINGCONN 0xb00d3eecu
#define KORVTYPE_TARNCONN 0xb00d3eedu
#define KORVTYPE_MESHCONN 0xb00d3eeeu
#define KORVTYPE_NETWORKCONN 0xb00d3eefu
#define KORVTYPE_NETCONN 0xb00d3ef0u
#define KORVTYPE_VIRTUALCONN 0xb00d3ef1u

#define KORVTYPE_FIRST KORVTYPE_CHANNEL
#define KORVTYPE_LAST KORVTYPE_VIRTUALCONN

/* A type magic value (one of the KORVTYPE_ constants). */
typedef uint32_t KorvaneObjectType;

/* The tracked-lock classes of the object locks and run locks
 * (KORVANE_LOCKCLASS_..., KORVANE_RUNLOCKCLASS_...) and their order stand in
 * core/lockorder.h. */

/* ---------------------------------------------------------------------- */
/* Flag bits of the flag word                                              */

#define KORVANE_ATTACHED_FLAG 0x00000001u      /* channel attached; device attached and registered; manager open */
#define KORVANE_DETACHING_FLAG 0x00000002u     /* channel or device detach in progress */
#define KORVANE_OPEN_FLAG 0x00000004u          /* channel opened; device connection opened; manager open */
#define KORVANE_SERVERCHANNEL_FLAG 0x00000008u /* channel opened by the device server for network clients */
#define KORVANE_SCANNED_FLAG 0x00000010u       /* device seen by the latest bus scan */
#define KORVANE_DISPATCHIN_FLAG 0x00000020u    /* object is on the global request list */
#define KORVANE_DISPATCHOUT_FLAG 0x00000040u   /* object is on the global event list */
#define KORVANE_INDEVICELIST_FLAG 0x00000100u  /* device is linked in the device registry */
#define KORVANE_NETWORK_FLAG 0x00000200u       /* object belongs to a remote device server */
#define KORVANE_ATTACHING_FLAG 0x00000800u     /* channel attach in progress */
#define KORVANE_CLOSING_FLAG 0x00001000u       /* device is closing its parent's connection */
#define KORVANE_OPENREF_FLAG 0x00002000u       /* channel: its open holds a reference that the close gives back */

/* Bits reserved for the network connection objects (0x01000000..0x20000000). */
#define KORVANE_NETCONN_FLAG_MASK 0x3f000000u

/* ---------------------------------------------------------------------- */
/* The header                                                              */

typedef struct KorvaneObject KorvaneObject;
struct KorvaneDevice;
struct KorvaneDispatchQueue; /* per-object queue of the dispatcher */

/* Kind-specific memory release: called with the address of a variable that
 * holds the object; frees the record. */
typedef void (*korvane_delete_fn)(KorvaneObject **object);

/* The operations table; one table (core_korvane_ops) serves every kind. The
 * lock slots take the caller's file, line and function for the tracked
 * lock's holder record. */
typedef struct korvane_ops {
	void (*_korvane_fini)(KorvaneObject *korv);
	void (*_korvane_retain)(KorvaneObject *korv);
	void (*_korvane_release)(KorvaneObject *korv);
	int32_t (*_korvane_refcnt)(KorvaneObject *korv);
	void (*_korvane_lock)(KorvaneObject *korv, const char *file, int line, const char *function);
	void (*_korvane_unlock)(KorvaneObject *korv, const char *file, int line, const char *function);
	void (*_korvane_runlock)(KorvaneObject *korv, const char *file, int line, const char *function);
	void (*_korvane_rununlock)(KorvaneObject *korv, const char *file, int line, const char *function);
} korvane_ops;

extern const korvane_ops core_korvane_ops;

struct KorvaneObject {
	uint32_t type;                     /* type magic (KORVTYPE_...) */
	korvane_delete_fn _delete;         /* frees the record */
	const korvane_ops *ops;            /* &core_korvane_ops; 0xdeadbeef once finalized */
	int32_t refcnt;                    /* 1 after korvane_init; changed under the object lock */
	uint32_t __flags;                  /* flag bits; changed under the object lock, read atomically */
	zul_tlock *lock;                   /* the object lock */
	zul_tlock *runlock;                /* the run lock */
	zul_cond cond;                     /* broadcast on every flag change */
	struct KorvaneDispatchQueue *outq; /* event queue; created on first use */
	struct KorvaneDispatchQueue *inq;  /* request queue; created on first use */
	struct KorvaneDevice *parent;      /* parent device, one reference held; null when none;
	                                     set and read under the run lock */
	KorvaneObject *outNext;            /* link in the dispatcher's list of objects with events;
	                                     the links are under dispatchLock */
	KorvaneObject *outPrev;
	KorvaneObject *inNext; /* link in the dispatcher's list of objects with requests */
	KorvaneObject *inPrev;
};

/* A device record (device.h) continues with its member lock (class 13053),
 * which korvane_init creates for a device and finalization destroys. */

/* ---------------------------------------------------------------------- */
/* Lifecycle                                                               */

/* Initialises the header of a freshly allocated, zero-filled record: counts
 * the object as live, stores the delete function (null is fatal), checks
 * the type magic (anything but the eleven kinds is fatal), creates the
 * locks (and a device's member lock) and the condition, and sets flags 0
 * and reference count 1. */
void korvane_init(void *object, KorvaneObjectType type, korvane_delete_fn deleteFn);

/* Module start (does nothing) and stop (logs "korvcount=%u" at level debug
 * with the number of objects still alive). */
void KorvaneObjectInit(void);
void KorvaneObjectFini(void);

/* The number of objects initialised and not yet finalized. */
uint32_t KorvaneObjectCount(void);

/* Adds one reference. */
void KorvaneRetain(void *object);

/*
 * Gives back the reference held in the variable whose address is given and
 * sets the variable to null. The argument is the address of any object
 * pointer variable (KorvaneChannel **, KorvaneHandle *, ...). A null address
 * or a variable that does not hold an object is ignored and the variable
 * keeps its value. The last reference finalizes the object.
 */
void KorvaneRelease(void *variable);

/* The current reference count. */
int32_t KorvaneGetRefCnt(void *object);

/* ---------------------------------------------------------------------- */
/* Locks and waits                                                         */

void _KorvaneLock(void *object, const char *file, int line, const char *function);
void _KorvaneUnlock(void *object, const char *file, int line, const char *function);
void _KorvaneRunLock(void *object, const char *file, int line, const char *function);
void _KorvaneRunUnlock(void *object, const char *file, int line, const char *function);
/* Device only (fatal for anything else). */
void _KorvaneDeviceMemberLock(void *device, const char *file, int line, const char *function);
void _KorvaneDeviceMemberUnlock(void *device, const char *file, int line, const char *function);

#define KorvaneLock(o) _KorvaneLock((o), __FILE__, __LINE__, __func__)
#define KorvaneUnlock(o) _KorvaneUnlock((o), __FILE__, __LINE__, __func__)
#define KorvaneRunLock(o) _KorvaneRunLock((o), __FILE__, __LINE__, __func__)
#define KorvaneRunUnlock(o) _KorvaneRunUnlock((o), __FILE__, __LINE__, __func__)
#define KorvaneDeviceMemberLock(d) _KorvaneDeviceMemberLock((d), __FILE__, __LINE__, __func__)
#define KorvaneDeviceMemberUnlock(d) _KorvaneDeviceMemberUnlock((d), __FILE__, __LINE__, __func__)

/* Waits on the object's condition; the caller holds the object lock. */
void KorvaneWait(void *object);
/* The same for at most the given time: 0 when woken, 3 (EKORVANE_TIMEOUT)
 * when the time is up. */
int KorvaneTimedWait(void *object, uint32_t milliseconds);
/* Wakes one waiter / every waiter of the object's condition. */
void KorvaneSignal(void *object);
void KorvaneBroadcast(void *object);

/* ---------------------------------------------------------------------- */
/* Flags (each takes the object lock itself, except KorvaneCKFlagsNoLock)  */

/* Sets / clears the bits, broadcasts the condition; answers the new word. */
uint32_t KorvaneSetFlags(void *object, uint32_t bits);
uint32_t KorvaneCLRFlags(void *object, uint32_t bits);
/* 27 (EKORVANE_DUPLICATE) and no change when every bit is already set;
 * otherwise sets them all, broadcasts and answers 0. */
int KorvaneCKandSetFlags(void *object, uint32_t bits);
/* When every bit is set: clears them, broadcasts and answers 0; otherwise
 * 2 (EKORVANE_NOENT) and no change. */
int KorvaneCKandCLRFlags(void *object, uint32_t bits);
/* The subset of the bits that is set, read under the object lock. */
uint32_t KorvaneCKFlags(void *object, uint32_t bits);
/* The same without the lock (an atomic read of the flag word). */
uint32_t KorvaneCKFlagsNoLock(void *object, uint32_t bits);

/* ---------------------------------------------------------------------- */
/* Casts: the handle when its type magic is the one named, else null (a    */
/* null handle gives null).                                                */

struct KorvaneChannel;
struct KorvaneUSBConnection;
struct KorvaneSPIConnection;
struct KorvaneLightningConnection;
struct KorvaneTARNConnection;
struct KorvaneMeshConnection;
struct KorvaneNetworkConnection;
struct KorvaneNetConn;
struct KorvaneVirtualConnection;

/* Any of the eleven kinds. */
KorvaneObject *KorvaneCast(const void *handle);
struct KorvaneChannel *KorvaneChannelCast(const void *handle);
struct KorvaneDevice *KorvaneDeviceCast(const void *handle);
struct KorvaneUSBConnection *KorvaneUSBConnectionCast(const void *handle);
struct KorvaneSPIConnection *KorvaneSPIConnectionCast(const void *handle);
struct KorvaneLightningConnection *KorvaneLightningConnectionCast(const void *handle);
struct KorvaneTARNConnection *KorvaneTARNConnectionCast(const void *handle);
struct KorvaneMeshConnection *KorvaneMeshConnectionCast(const void *handle);
struct KorvaneNetworkConnection *KorvaneNetworkConnectionCast(const void *handle);
struct KorvaneNetConn *KorvaneNetConnCast(const void *handle);
struct KorvaneVirtualConnection *KorvaneVirtualConnectionCast(const void *handle);

KORVANE_END_DECLS

#endif /* KORVANE22_OBJECT_H */
