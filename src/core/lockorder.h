/*
 * The lock order of the whole library, and the classes of its tracked locks.
 *
 * A thread that holds several locks took them in the order of the list
 * below, outermost first; it may skip any of them, but never takes a lock
 * while it holds one that comes later in the list, nor two locks of one
 * rank at once (two channel locks, say; KorvaneLockRank below numbers the
 * list). Taking a lock without waiting (a try) is free of the order.
 *
 * Network layer, outside the core (discovery, remote servers, listeners):
 *   1. the discovery table lock (zclock, class 10020);
 *   2. a browse listener's mutex;
 *   3. the remote-server list lock (nclock, class 10030);
 *   4. one remote-server entry's lock (class 10031);
 *   5. the device-server set lock (class 10041), then a device-server
 *      entry's lock (class 10043), then the client rules lock (class 10040),
 *      which guards only the rule set.
 * Core:
 *   6. centralThreadLock (a plain mutex, held only around the central
 *      thread's start and stop: matching runs without it);
 *   7. devicesLock, the device list (class 11002);
 *   8. managersLock, the manager list (class 11001), held while an
 *      announcement is queued on every open manager;
 *   9. channelsLock, the channel registry (a reader-writer lock whose read
 *      holds are re-entrant);
 * Network layer, inside the device list:
 *  10. the device server's client list lock (srvlock) or a served channel's
 *      opener list lock (netconnsLock), both plain mutexes;
 * Objects (object.h):
 *  11. run locks, in this order: manager (12051), channel (12052), device
 *      (12053), transport connection (12054); a channel's run lock is held
 *      while its packet goes down to its device, which may queue events;
 *  12. a network connection's write lock (its run lock, class 14050), held
 *      for one whole message;
 *  13. dispatchLock, the dispatcher (class 13000): no object lock is held
 *      while it is taken, and a dispatcher reads object flags under it;
 *  14. a device's member lock (class 13053), guarding its child and channel
 *      slots: the references of handles taken out of a slot are taken under
 *      it;
 *  15. object locks, in this order: manager (14051), channel (14052), device
 *      (14053), transport connection (14004);
 *  16. a network connection's object lock (class 15044);
 *  17. a pending reply's lock (class 15100);
 *  18. a bridge packet's lock (class 15200), guarding its reference count.
 *
 * Waiting for a library thread's end (a join) counts as taking every lock
 * that thread may take: nobody joins a thread while holding such a lock. A
 * device's read thread hands input to drivers and calls the application's
 * error and calibration handlers, which may call the library; it may take
 * any lock of the list, so a read thread is joined with none held. The one
 * exception is the run lock of the device whose thread it is, which its
 * open and close hold: the read thread takes that lock only to give back a
 * use of the device that a child on its bus still holds, and while such a
 * use is held the device is neither closed for the last time nor opened
 * anew, so the joins of its close and of its next open never meet it.
 *
 * When both locks of one object are needed, its run lock comes first. No
 * dispatch entry is given back to the pool while an object lock is held.
 * Closing a network connection takes devicesLock only after releasing the
 * connection's write lock.
 *
 * Builds with KORVANE_LOCK_ORDER_CHECK defined (the test builds) check this
 * order: every tracked lock, the channel registry and centralThreadLock
 * report their acquisitions and releases to a per-thread list of held locks,
 * and a blocking acquisition that would break the order ends the process
 * with both locks named; so does a join made while holding a lock that the
 * joined thread may take. The other plain mutexes of the list (2, 10) are
 * ordered but not checked. Without the definition the checks compile to
 * nothing.
 */
#ifndef KORVANE22_LOCKORDER_H
#define KORVANE22_LOCKORDER_H

#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Tracked-lock classes                                                    */

#define KORVANE_LOCKCLASS_DISCOVERY 10020
#define KORVANE_LOCKCLASS_REMOTESERVERS 10030
#define KORVANE_LOCKCLASS_REMOTESERVER 10031
#define KORVANE_LOCKCLASS_CLIENTRULES 10040
#define KORVANE_LOCKCLASS_DEVICESERVERS 10041
#define KORVANE_LOCKCLASS_DEVICESERVER 10043
#define KORVANE_LOCKCLASS_MANAGERS 11001
#define KORVANE_LOCKCLASS_DEVICES 11002
#define KORVANE_RUNLOCKCLASS_MANAGER 12051
#define KORVANE_RUNLOCKCLASS_CHANNEL 12052
#define KORVANE_RUNLOCKCLASS_DEVICE 12053
#define KORVANE_RUNLOCKCLASS_CONN 12054
#define KORVANE_LOCKCLASS_DISPATCH 13000
#define KORVANE_LOCKCLASS_DEVICE_MEMBER 13053
#define KORVANE_LOCKCLASS_CONN 14004
#define KORVANE_RUNLOCKCLASS_NETCONN 14050
#define KORVANE_LOCKCLASS_MANAGER 14051
#define KORVANE_LOCKCLASS_CHANNEL 14052
#define KORVANE_LOCKCLASS_DEVICE 14053
#define KORVANE_LOCKCLASS_NETCONN 15044
#define KORVANE_LOCKCLASS_WAITFORREPLY 15100
#define KORVANE_LOCKCLASS_BRIDGEPACKET 15200

/* ---------------------------------------------------------------------- */
/* Ranks: the list above as numbers, outermost lowest                      */

typedef enum KorvaneLockRank {
	KORVANE_LOCKRANK_NONE = 0, /* a lock outside the order: not checked */
	KORVANE_LOCKRANK_DISCOVERY,
	KORVANE_LOCKRANK_BROWSELISTENER,
	KORVANE_LOCKRANK_REMOTESERVERS,
	KORVANE_LOCKRANK_REMOTESERVER,
	KORVANE_LOCKRANK_DEVICESERVERS,
	KORVANE_LOCKRANK_DEVICESERVER,
	KORVANE_LOCKRANK_CLIENTRULES,
	KORVANE_LOCKRANK_CENTRALTHREAD,
	KORVANE_LOCKRANK_DEVICES,
	KORVANE_LOCKRANK_MANAGERS,
	KORVANE_LOCKRANK_CHANNELS,
	KORVANE_LOCKRANK_SERVEROPENERS,
	KORVANE_LOCKRANK_MANAGER_RUN,
	KORVANE_LOCKRANK_CHANNEL_RUN,
	KORVANE_LOCKRANK_DEVICE_RUN,
	KORVANE_LOCKRANK_CONN_RUN,
	KORVANE_LOCKRANK_NETCONN_WRITE,
	KORVANE_LOCKRANK_DISPATCH,
	KORVANE_LOCKRANK_DEVICE_MEMBER,
	KORVANE_LOCKRANK_MANAGER,
	KORVANE_LOCKRANK_CHANNEL,
	KORVANE_LOCKRANK_DEVICE,
	KORVANE_LOCKRANK_CONN,
	KORVANE_LOCKRANK_NETCONN,
	KORVANE_LOCKRANK_WAITFORREPLY,
	KORVANE_LOCKRANK_BRIDGEPACKET
} KorvaneLockRank;

/* ---------------------------------------------------------------------- */
/* The check (builds with KORVANE_LOCK_ORDER_CHECK only)                   */

/* The outermost rank a device's read thread may take (see the order). */
#define KORVANE_LOCKRANK_READTHREAD_FLOOR KORVANE_LOCKRANK_DISCOVERY

/* How a lock is about to be taken. */
#define KORVANE_LOCKORDER_EXCLUSIVE 0 /* blocking, exclusive */
#define KORVANE_LOCKORDER_SHARED 1    /* blocking read hold, re-entrant */
#define KORVANE_LOCKORDER_TRY 2       /* taken without blocking */

#ifdef KORVANE_LOCK_ORDER_CHECK

/* The rank of a tracked-lock class; KORVANE_LOCKRANK_NONE for a class that
 * is not one of the library's. */
KorvaneLockRank korvane_lockrank(int32_t lockClass);

/* The name of a tracked-lock class ("device list", ...); null for a class
 * that is not one of the library's. */
const char *korvane_lockclass_name(int32_t lockClass);

/*
 * Called before a blocking acquisition (and after a successful try): ends
 * the process when the calling thread holds a lock of a later rank (or a
 * different lock of the same rank), or already holds this lock exclusively;
 * then records the lock as held by the thread. A repeated read hold of a
 * lock the thread already reads is counted and not checked again. `name`
 * and `lockClass` describe the lock in the message (class 0: none).
 */
void korvane_lockorder_acquire(const void *lock, KorvaneLockRank rank, int32_t lockClass, const char *name, int how,
    const char *file, int line, const char *function);
/* Called on every release: forgets one hold of the lock, wherever it lies
 * in the thread's list. A lock the thread does not hold is ignored. */
void korvane_lockorder_release(const void *lock);
/* Forgets every hold of a lock that is being destroyed. */
void korvane_lockorder_forget(const void *lock);
/*
 * Called before waiting for the end of a library thread (`thread` names it
 * in the message) that may take the locks of rank `floor` and later: ends
 * the process when the calling thread holds such a lock, other than
 * `exempt` (null: none). The rank-based rule reports a join that could
 * wait for its own lock whether or not the joined thread takes it this
 * time.
 */
void korvane_lockorder_join(
    KorvaneLockRank floor, const char *thread, const void *exempt, const char *file, int line, const char *function);

#define KORVANE_LOCKORDER_ACQUIRE(lock, rank, cls, name, how, file, line, function)                                    \
	korvane_lockorder_acquire((lock), (rank), (cls), (name), (how), (file), (line), (function))
#define KORVANE_LOCKORDER_RELEASE(lock) korvane_lockorder_release(lock)
#define KORVANE_LOCKORDER_FORGET(lock) korvane_lockorder_forget(lock)
#define KORVANE_LOCKORDER_JOIN(floor, thread, exempt, file, line, function)                                            \
	korvane_lockorder_join((floor), (thread), (exempt), (file), (line), (function))

#else

#define KORVANE_LOCKORDER_ACQUIRE(lock, rank, cls, name, how, file, line, function) ((void)0)
#define KORVANE_LOCKORDER_RELEASE(lock) ((void)0)
#define KORVANE_LOCKORDER_FORGET(lock) ((void)0)
#define KORVANE_LOCKORDER_JOIN(floor, thread, exempt, file, line, function) ((void)0)

#endif

KORVANE_END_DECLS

#endif /* KORVANE22_LOCKORDER_H */
