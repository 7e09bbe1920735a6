/*
 * The dispatcher: every piece of asynchronous work that reaches a handle.
 *
 * Work is a DispatchEntry queued on one of the two queues of the object it
 * concerns: the request queue (entries marked inbound: application requests
 * and requests that network clients send to a served channel) or the event
 * queue (everything else). A pool of at most 32 detached dispatcher threads
 * serves the objects that have work: a dispatcher takes one object off a
 * global list and runs the entries of one of its queues in order, so the
 * entries of one queue never run concurrently and always run in queueing
 * order, while the two queues of one object may be served by two
 * dispatchers at once. Entries run with no library lock held.
 *
 * dispatchLock comes after the device list, the manager list, the channel
 * registry and the run locks, and before the device member locks and the
 * object locks (core/lockorder.h). No object lock is held while
 * dispatchLock is taken, and no entry is given back while an object lock is
 * held.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE22_DISPATCH_H
#define KORVANE22_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/bridgepacket.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"
#include "core/object.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

struct KorvaneChannel;
struct KorvaneDevice;
struct KorvaneManager;
struct KorvaneNetConn;
struct pconf;

/* ---------------------------------------------------------------------- */
/* Entries                                                                 */

/* What an entry holds and where it is queued. Values 11 and 13 name no
 * entry. Types 12, 14, 15 and 16 need an attached channel; 14, 15 and 16
 * carry bridge packets (the soft queue limits and packets-only clears apply
 * to them). */
typedef enum DispatchEntryType {
	DISPATCH_MANAGER_ATTACH = 1,         /* manager, events: the manager */
	DISPATCH_MANAGER_ATTACH_CHANNEL = 2, /* manager, events: a channel handle for the event */
	DISPATCH_MANAGER_DETACH_CHANNEL = 3, /* manager, events: a channel handle for the event */
	DISPATCH_DEVICE_ATTACH = 4,          /* device, events: the device */
	DISPATCH_DEVICE_DETACH = 5,          /* device, events: the device */
	DISPATCH_CHANNEL_ATTACH = 6,         /* channel, events: the channel */
	DISPATCH_CHANNEL_DETACH = 7,         /* channel, events: the channel */
	DISPATCH_CHANNEL_SETSTATUS = 8,      /* channel, events: the channel */
	DISPATCH_CHANNEL_INITIAL_EVENTS = 9, /* channel, events: the channel */
	DISPATCH_USER_REQUEST = 10,          /* channel, requests: packet, callback, context */
	DISPATCH_USER_REQUEST_CALLBACK = 12, /* channel, events: channel, callback, context, result */
	DISPATCH_CHANNEL_BRIDGEPACKET = 14,  /* channel, events: the packet */
	DISPATCH_CLIENT_BRIDGEPACKET = 15,   /* network channel, events: packet, connection */
	DISPATCH_SERVER_BRIDGEPACKET = 16    /* local channel, requests: packet, connection */
} DispatchEntryType;

/* DispatchEntry.flags */
#define DISPATCHENTRY_FREE 0x1u    /* in the free pool */
#define DISPATCHENTRY_INBOUND 0x2u /* a request: goes on the request queue */
#define DISPATCHENTRY_PENDING 0x4u /* handed out and not yet completed */
#define DISPATCHENTRY_SYNC 0x8u    /* a synchronous caller waits on it */
#define DISPATCHENTRY_NOTICE 0x10u /* a served channel's notice to its openers that events were lost */

/* One unit of work. Allocated zero-filled with a blocking allocation; owns
 * its mutex and condition for its whole life (pooled entries keep them). */
typedef struct DispatchEntry DispatchEntry;
struct DispatchEntry {
	uint32_t type;                  /* DispatchEntryType; 0 while the entry is clean */
	uint8_t flags;                  /* DISPATCHENTRY_ bits */
	zul_cond cond;                  /* broadcast when a waited-for entry completes */
	zul_mutex mutex;                /* guards flags and result between a waiting caller
	                                 and the dispatcher */
	DispatchEntry *next;            /* queue or pool link */
	DispatchEntry **prevNext;       /* the previous element's next pointer */
	KorvaneObject *object;          /* types 1..9 and 12: the handle acted on (retained) */
	BridgePacket *packet;           /* types 10, 14, 15, 16: the packet (one reference) */
	Korvane_AsyncCallback callback; /* types 10 and 12 */
	void *context;                  /* types 10 and 12: callback context */
	struct KorvaneNetConn *conn;    /* types 15 and 16: the connection (retained) */
	uint32_t forward;               /* types 15 and 16: 1 received by the device server */
	uint32_t requestId;             /* types 15 and 16: low 16 bits are the request id; types 2
	                                   and 3: the low 32 bits of the manager opening it is for */
	int32_t result;                 /* result of a request, or the result for a callback */
	uint32_t handoff;               /* a completed synchronous request: parties (its caller and
	                                 the completer) still touching it; the last gives it back */
};

/* One queue of one object (the object header's outq and inq); created on
 * first use, freed by freeDispatchHandle when the object is finalized. */
typedef struct KorvaneDispatchQueue DispatchHandle;
struct KorvaneDispatchQueue {
	DispatchEntry *head;
	DispatchEntry **tail; /* the last element's next pointer */
	uint16_t count;       /* entries queued */
	uint16_t max;         /* the highest count ever reached */
	uint32_t clears;      /* clears that dropped its packet entries; read
	                         without the lock by the dispatcher serving it */
	/* Request queue only: the asynchronous request a dispatcher runs now
	 * (taken off the queue, its callback not yet called or queued), and
	 * the completions of asynchronous requests that a queue clear dropped,
	 * whose callbacks are still to be called, in order (request entries
	 * holding neither a packet nor a reference, with their result). */
	DispatchEntry *running;
	DispatchEntry *parked;
	DispatchEntry **parkedTail;
};

/* ---------------------------------------------------------------------- */
/* Limits                                                                  */
/*
 * An event whose loss loses state (a dictionary's added, updated and
 * removed events: a client that misses one never learns of the change) is
 * never refused by the soft limit, nor removed when a served channel throws
 * its queued data events away; only the hard limit refuses it, with the
 * error event. A served channel whose event queue refuses such an event
 * queues, past the hard limit, one error event for its network openers
 * ("event queue is full: data rate too fast?", the dispatch error code),
 * so that they learn of the loss too. Sensor samples are shed at the soft
 * limit as before, with no error event.
 */

#define DISPATCH_MAX_DISPATCHERS 32            /* dispatcher threads at most */
#define DISPATCH_DESIRED_IDLE_DISPATCHERS 4    /* idle threads kept beyond the registered channels */
#define DISPATCH_MAX_ENTRIES 32768             /* entries in existence at most */
#define DISPATCH_DESIRED_ENTRIES 256           /* a returned entry is pooled while fewer exist */
#define DISPATCH_INQUEUE_HARD_LIMIT 64         /* request queue: accepted while it holds at most this */
#define DISPATCH_INQUEUE_SOFT_LIMIT 64         /* network requests refused once it holds this */
#define DISPATCH_OUTQUEUE_HARD_LIMIT 4096      /* event queue: accepted while it holds at most this */
#define DISPATCH_OUTQUEUE_SOFT_LIMIT 200       /* packet events refused once it holds this */
#define DISPATCH_SYNC_TIMEOUT_USEC 60000000ull /* synchronous request wait */

/* 1 when losing an event of this bridge-packet type loses state (see the
 * queue limits above), else 0. */
int packetTypeCarriesState(uint32_t packetType);

/* Log source of the dispatcher's traces. */
#define DISPATCH_LOGSRC "_korvane22disp"

/* Tracked-lock class of dispatchLock. */
#define DISPATCH_LOCK_CLASS KORVANE_LOCKCLASS_DISPATCH

/* ---------------------------------------------------------------------- */
/* Module life (library start-up and shut-down)                            */

/* Starts the module (global lock 0); nothing when it runs already. */
void KorvaneDispatchInit(void);
/* Waits until every dispatcher thread has ended; the module keeps working
 * afterwards (threads are created again by later queueing). */
void KorvaneDispatchStop(void);
/* Stops the module and frees the pooled entries (global lock 0). */
void KorvaneDispatchFini(void);

/* ---------------------------------------------------------------------- */
/* Queueing work (each answers 8 for a null handle, 56 when the module is   */
/* stopped, 22 when no entry can be had, or the result of queueing: 13 for */
/* a callback or packet for a channel that is not attached, 16 for a full  */
/* queue)                                                                  */

/* Device: its attach entry. Channel: attach, status and initial events
 * (the first refusal ends it and is answered). Manager: its replay, after
 * the events still queued from before it was closed are dropped. Other: 0. */
int startDispatch(void *object);
/* Empties both queues; with queueDetach non-zero then queues the detach
 * entry of a device or channel. */
int stopDispatch(void *object, int queueDetach);

int dispatchDeviceAttach(struct KorvaneDevice *device);
int dispatchDeviceDetach(struct KorvaneDevice *device);
int dispatchChannelAttach(struct KorvaneChannel *channel);
int dispatchChannelDetach(struct KorvaneChannel *channel);
int dispatchChannelSetStatus(struct KorvaneChannel *channel);
int dispatchChannelInitialEvents(struct KorvaneChannel *channel);
int dispatchManagerAttach(struct KorvaneManager *manager);
/* The entry holds the channel handle (retained) made for the event. */
int dispatchManagerAttachChannel(struct KorvaneManager *manager, struct KorvaneChannel *channel);
int dispatchManagerDetachChannel(struct KorvaneManager *manager, struct KorvaneChannel *channel);

/* An event packet for the channel. Consumes the packet whatever the result
 * (8 and nothing consumed when either argument is null). */
int dispatchChannelBridgePacket(struct KorvaneChannel *channel, BridgePacket *packet);

/* A packet that a network client sent to a local channel served by this
 * device server (request queue), and a packet that a device server sent to
 * one of our network channels (event queue). The packet addresses its
 * channel by openChannelId, or by korvId and channelIndex. Failures add a
 * notice to the chain and answer its code; the packet is consumed except
 * for a null connection (8). */
int dispatchServerBridgePacket(
    zul_iop *notices, struct KorvaneNetConn *connection, BridgePacket *packet, uint32_t forward, uint32_t requestId);
int dispatchClientBridgePacket(
    zul_iop *notices, struct KorvaneNetConn *connection, BridgePacket *packet, uint32_t forward, uint32_t requestId);
/* How many client requests a connection reader ran itself so far (a
 * served dictionary channel's request that nothing else waits on). */
uint64_t dispatchReaderRunCount(void);

/*
 * An application request for the channel; consumes the packet's reference.
 * Without a callback: runs synchronously and answers the request's result,
 * 3 when it has not completed within 60 s, 52 when the channel's queues are
 * cleared (close, detach) meanwhile, 56 once a shut-down has begun (also
 * when it begins while the caller waits). With a callback: answers 0 once the
 * request is queued; the result reaches the callback later through the
 * channel's event queue. A refusal is answered at once in both cases.
 */
int dispatchUserRequest(
    struct KorvaneChannel *channel, BridgePacket *packet, Korvane_AsyncCallback callback, void *context);
/* Wakes every synchronous caller that waits for its result, so that it
 * looks at the shut-down (the shut-down calls it once it has begun): such
 * a wait ends with 56, the request's late result is dropped. */
void dispatchEndSyncWaits(void);
/* Queues the completion of an asynchronous request on the channel's event
 * queue. */
int dispatchUserRequestCallback(
    struct KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context, int result);

/* ---------------------------------------------------------------------- */
/* Other operations                                                        */

/* Empties both queues of the object; a synchronous request still waiting
 * ends with 52. The completions of asynchronous requests are not lost: a
 * dropped request's completion (56 when the channel is closed or the
 * library shuts down, 52 otherwise) and a queued completion are kept on
 * the channel until a close calls them (dispatchFinishClose), a detach
 * queues them ahead of its detach entry (whose run calls any kept after
 * it), or another clear's caller calls them. While a clear holds entries
 * it took, it is listed on the object: a close waits for it and then
 * calls what it kept. */
void clearKorvaneDispatch(void *object);
/* Empties the event queue, or with packetsOnly non-zero removes only its
 * bridge-packet entries, keeping the others in order. */
void clearKorvaneDispatchOut(void *object, int packetsOnly);
/* A thread's listing on an object, which closes of the object wait for:
 * a completion callback of the object that runs (or is about to run) on
 * the thread, a close of the object, or a queue clear that holds entries
 * it took off the object's queues. It lives on the thread's stack; only
 * the dispatcher reads and writes its fields. */
typedef struct DispatchRun {
	const KorvaneObject *object;
	struct DispatchRunThread *thread;
	struct DispatchRun *next;
	struct DispatchRun **prevNext;
	uint64_t seq; /* the order of listing */
	int kind;
	int whileOpen; /* listed while the object was open */
} DispatchRun;

/* Begins a close of the channel on this thread: lists the close (run) and
 * then clears the channel's open flag, so that a close on another thread
 * either finds the channel still open or finds this close listed and
 * waits for it. Answers 1 when the channel was open: the caller closes it
 * and ends with dispatchFinishClose, which unlists the run. Answers 0 when
 * it was closed already: the run is unlisted again, and the caller ends
 * with dispatchAwaitClose. */
int dispatchBeginClose(struct KorvaneChannel *channel, DispatchRun *run);
/* The last step of a channel's close, on the closing thread with no
 * library lock held: calls the callback of every asynchronous request of
 * the channel not completed yet (a request still queued or in flight with
 * 56, a completion already known with its result), waits until every
 * callback of the channel that runs on another thread has returned and
 * every queue clear of the channel that runs meanwhile is done, calls
 * what those clears left (their completions, parked or queued), and
 * unlists the close's run (the one dispatchBeginClose listed). It does not
 * wait for a callback on its own thread (a close called from a
 * completion). When the waits of closes form a cycle, the wait that gives
 * way is one made inside a library callback: a close made on a thread
 * that runs no callback waits for every callback of the channel on other
 * threads. Once the channel is open again, the close completes nothing
 * more and waits only for what was listed before it saw the new open. */
void dispatchFinishClose(struct KorvaneChannel *channel, DispatchRun *run);
/* The rest of a close that found the channel closed already: it calls the
 * channel's completions that no thread is running (queued, parked, or
 * given back by a clear it waited for) on its own thread, and returns once
 * every close of the channel in progress on another thread has ended (the
 * callbacks that close calls on its own thread included) and every
 * callback of the channel on another thread has returned, with the same
 * exceptions as dispatchFinishClose. */
void dispatchAwaitClose(struct KorvaneChannel *channel);
/* Calls the channel's error handler from a thread that serves none of its
 * queues (the network attach on the central thread), unless the channel
 * has been closed: a close waits for this call as for a completion
 * callback, so the handler's context is unused once Korvane_close
 * returns. */
void dispatchChannelErrorOutsideQueue(struct KorvaneChannel *channel, int code, const char *text);

/* Signals one waiting dispatcher to look at the lists again. */
void wakeDispatch(void);
/* For an object that can no longer be served (neither open, attached nor
 * detaching) but is still on the event list: the list holds a reference
 * to it until a dispatcher looks at the list, so one is woken to give it
 * back now instead of at the next unrelated event. */
void wakeDispatchForUnservable(void *object);
/* Frees the object's two queue records (object finalization, after the
 * queues were cleared). */
void freeDispatchHandle(void *object);

/* Number of entries queued on the object's request queue (inbound != 0) or
 * event queue, read under the object lock. For diagnosis and tests. */
uint32_t dispatchQueueCount(void *object, int inbound);

/* For tests: how often an object was listed for a dispatcher (each listing
 * wakes or starts one unless one is already looking), and how many
 * dictionary change events for a served channel were not queued because
 * no network opener was there to receive them. */
uint64_t dispatchWakeCount(void);
uint64_t dispatchUnsentChangeCount(void);

/* For tests: how many closes wait for callbacks of their channels that
 * run on other threads. */
uint32_t dispatchCloseWaiters(void);
/* For tests: a hold that every queue clear of an object calls with the
 * object, before it takes the queued entries (taken 0) and once it has
 * taken them, before it keeps or gives back any (taken 1), so that a test
 * can hold a clear there while another thread goes on. Null: none. */
void dispatchSetClearHold(void (*hold)(void *object, int taken));

/* For tests: the time a synchronous request waits for its result, in
 * microseconds; 0 restores the 60 s. */
void dispatchSetSyncTimeout(uint64_t usec);

KORVANE_END_DECLS

#endif /* KORVANE22_DISPATCH_H */
