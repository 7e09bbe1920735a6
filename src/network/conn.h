/*
 * The network connection record and the message layer on top of it.
 *
 * A KorvaneNetConn is one network connection: the server side of a client
 * of this process's device server, the listening socket of a server, or
 * this process's outgoing connection to a remote device server. It is a
 * library object (type KORVTYPE_NETCONN): reference counted with
 * KorvaneRetain / KorvaneRelease, with its own lock (guards the flags and
 * the pending replies), its run lock, which is the connection's write lock
 * (serialises whole messages and the send block), and its condition
 * (broadcast on every flag change).
 *
 * Every message is a 16-byte little-endian header followed by a JSON
 * payload; stream messages travel on the TCP socket, small events may
 * travel as UDP datagrams (header, payload, 8-byte sequence number).
 *
 * Lock order: devicesLock, a served channel's netconnsLock, the write
 * lock, the object lock, a reply wait's lock.
 *
 * Results are KorvaneReturnCode values; functions taking a zul_iop chain
 * first append one notice per failing level (a null chain is allowed).
 */
#ifndef KORVANE_NETWORK_CONN_H
#define KORVANE_NETWORK_CONN_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "core/object.h"
#include "util/json.h"
#include "zul/zul_lock.h"
#include "zul/zul_net.h"
#include "zul/zul_notice.h"
#include "zul/zul_time.h"

KORVANE_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Sizes and wire constants                                                */

/* jsmn tokens available to parse one incoming bridge packet. */
#define NETCONN_MAXTOKENS 10000
/* The message header, in front of the payload in the send block. */
#define NETCONN_HEADER_SIZE 16
/* Largest payload of one stream message. */
#define NETCONN_MAXPAYLOAD 131072
/* Receive buffer of a connection's reader: a read takes what the socket
 * holds, up to this much, so that messages that arrive together leave it
 * with one system call. */
#define NETCONN_READBUFFER 16384
/* Room for event messages held back to be written together (see
 * netConnHoldEvents). */
#define NETCONN_HOLDBUFFER 16384
/* Largest payload of one datagram, and the datagram sequence number that
 * follows the payload. */
#define NETCONN_MAXDGPAYLOAD 500
#define NETCONN_DGSEQ_SIZE 8
#define NETCONN_MAXDATAGRAM (NETCONN_HEADER_SIZE + NETCONN_MAXDGPAYLOAD + NETCONN_DGSEQ_SIZE)

/* nr_magic: "KOR0" read as a big-endian number; bytes 30 52 4F 4B. */
#define NR_MAGIC 0x4B4F5230u

/* nr_flags: exactly one of these; a request may carry caller bits within
 * NR_REQUEST_EXTRA_MASK. */
#define NR_REQUEST 0x0001u
#define NR_REPLY 0x0002u
#define NR_EVENT 0x0004u
#define NR_REQUEST_EXTRA_MASK 0x0F00u

/* Message types and subtypes. */
#define MSG_CONNECT 10
#define SMSG_HANDSHAKE 10
#define SMSG_HANDSHAKE_REPLY 11
#define SMSG_DGRAM_START 20
#define SMSG_DGRAM_STARTED 21
#define SMSG_AUTH_C0 30
#define SMSG_AUTH_S0 31
#define SMSG_AUTH_C1 32
#define MSG_COMMAND 20
#define SMSG_REPLY 40
#define SMSG_KEEPALIVE 41
#define MSG_DEVICE 30
#define SMSG_DEVICE_ATTACH 50
#define SMSG_DEVICE_DETACH 55
#define SMSG_CHANNEL_OPEN 60
#define SMSG_CHANNEL_CLOSE 65
#define SMSG_BRIDGEPACKET 70
#define SMSG_CHANNEL_ATTACH 80

/* Datagram mode of writeEvent. */
#define DGRAM_NEVER 0   /* by the stream */
#define DGRAM_ALLOWED 1 /* by datagram when the connection and the setting allow, else the stream */
#define DGRAM_FORCED 2  /* by datagram only; a failed send is an error */

/* Own protocol. */
#define NETCONN_PROTOCOL "korv22device"
#define NETCONN_PROTOCOL_MAJOR 2
#define NETCONN_PROTOCOL_MINOR 1

/* Default keep-alive intervals in microseconds. */
#define NETCONN_KEEPALIVE_SERVER 4000000
#define NETCONN_KEEPALIVE_CLIENT 8000000

/* Longest time one stream write may take (ms): a peer that takes no more
 * data for that long has its connection failed, so that a writer never
 * holds the write lock for ever. */
#define NETCONN_WRITE_TIMEOUT_MS 5000

/* Time a request waits for its reply unless its owner changes it (ms). */
#define WFR_DEFAULT_TIMEOUT_MS 5000

/* Log source of connections. */
#define NETCONN_LOGSRC "korvane22net"

/* ---------------------------------------------------------------------- */
/* Flags and types                                                         */

/* Connection flags of the object's flag word. */
#define NETCONN_CLOSING 0x01000000u         /* stop requested; the connection's loops end */
#define NETCONN_RUNNING 0x02000000u         /* the connection's thread runs */
#define NETCONN_WWW 0x04000000u             /* the peer is a web client */
#define NETCONN_CLOSED 0x08000000u          /* closed; later writes succeed without sending */
#define NETCONN_DATAGRAM 0x10000000u        /* datagram events were asked for in the handshake */
#define NETCONN_DATAGRAM_ACTIVE 0x20000000u /* the datagram start was acknowledged */

/* conntype */
#define NETCONNTYPE_NONE 0
#define NETCONNTYPE_LISTENER 1 /* listening socket of a server */
#define NETCONNTYPE_LOCAL 2    /* server side of one client connection */
#define NETCONNTYPE_CLIENT 3   /* this process's connection to a remote device server */

/* ---------------------------------------------------------------------- */
/* Records                                                                 */

/* A received message: the header fields in host order, the payload and one
 * more byte, set to 0 after every successful read so that the payload can
 * be used as a text. Each reading thread keeps its own. */
typedef struct NetRequest {
	uint32_t nr_magic;
	uint32_t nr_len;
	uint16_t nr_flags;
	uint16_t nr_reqseq;
	uint16_t nr_repseq;
	uint8_t nr_type;
	uint8_t nr_stype;
	char nr_data[NETCONN_MAXPAYLOAD + 1];
} NetRequest;

typedef struct KorvaneNetConn KorvaneNetConn;
typedef struct KorvaneReplyWait WaitForReply;
struct IKorvaneServer;

typedef void (*netconn_close_fn)(KorvaneNetConn *conn);
typedef int (*netconn_write_fn)(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length);
typedef int (*netconn_read_fn)(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length);
typedef void (*netconn_release_fn)(KorvaneNetConn **conn);
typedef int (*netconn_request_fn)(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message, int *stop);

/* WaitForReply state bits. */
#define WFR_WAITING 0x01u /* the owner may still be inside waitForReply */
#define WFR_CLOSED 0x02u  /* closed; no reply is taken any more */
#define WFR_LINKED 0x04u  /* linked in the connection's wfrs */
#define WFR_REPLIED 0x10u /* the reply has been copied into req */

/* One pending request: opened by writeRequest before the request leaves,
 * filled by the connection's reader, owned by the requesting caller. */
struct KorvaneReplyWait {
	uint32_t state;    /* WFR_ bits, under lock */
	uint32_t refs;     /* the owner's reference and the reader's while it wakes the owner; atomic */
	int64_t timeout;   /* milliseconds; set by the owner before it waits */
	zul_tlock *lock;   /* class 15100; guards state and req */
	zul_cond cond;     /* signalled when the reply arrives or the record closes */
	uint16_t sequence; /* the number of the awaited reply */
	/* The reply, allocated to its length when it arrives (reqSize bytes);
	 * null before. Its nr_data is followed by a 0 byte. */
	NetRequest *req;
	size_t reqSize;
	KorvaneNetConn *nc; /* one reference */
	WaitForReply *next; /* place in the connection's wfrs */
	WaitForReply **prevNext;
};

#define WFR_LOCK_CLASS 15100

/*
 * The connection. serverName, peerName, writeBuffer, payload and
 * payloadSize are the server name, peer name, send block, data area and
 * data area size; the other fields keep the protocol's names.
 *
 * errcode, keepalive, lastkeepalive and keepalivedue are read and written
 * whole with atomic accesses (netConnGetError / netConnSetError and the
 * keep-alive accessors), since the keep-alive thread and the reader use
 * them without a lock.
 */
struct KorvaneNetConn {
	KorvaneObject korv;            /* object header; type KORVTYPE_NETCONN */
	struct IKorvaneServer *server; /* the server that accepted it; null on the client side */
	uint32_t conntype;             /* NETCONNTYPE_ */
	char *proto;                   /* own protocol name, owned */
	uint32_t pmajor;
	uint32_t pminor;
	int32_t ppmajor; /* the peer's protocol version, from the handshake */
	int32_t ppminor;
	char *peerName;               /* the peer's address text, owned; null when unknown */
	char *serverName;             /* client side: the server's name, owned; null when unknown */
	char *conntypestr;            /* connection-type text, owned */
	zul_task task;                /* the connection's thread */
	zul_sockaddr addr;            /* peer of the TCP stream */
	zul_socket sock;              /* TCP socket; -1 when closed */
	zul_sockaddr dgaddr;          /* server side: the client's datagram address; client side: the local bind */
	zul_socket dgsock;            /* UDP socket; -1 when closed */
	uint64_t dgseq;               /* datagrams: last sent (server side) or last accepted (client side) */
	uint32_t errcode;             /* sticky error; atomic */
	int64_t keepalive;            /* interval in microseconds, 0 off; atomic */
	int64_t lastkeepalive;        /* server side: time of the last keep-alive reply; atomic */
	int64_t keepalivedue;         /* deadline on the monotonic clock in microseconds, 0 none; atomic */
	uint16_t reqseq;              /* message counter of this side, under the write lock */
	WaitForReply *wfrs;           /* pending replies, newest first, under the object lock */
	void *mdns;                   /* listener: DNS-SD publish handle */
	netconn_close_fn closefn;     /* called once at close; null when none */
	netconn_write_fn writefn;     /* stream write; devicewrite by default */
	netconn_read_fn readfn;       /* stream read; deviceread by default */
	netconn_release_fn releasefn; /* frees the record; devicerelease by default */
	netconn_request_fn requestfn; /* handles every received message that is not a reply */
	void *privdata;               /* owner's pointer */
	zultimestamp ctime;           /* creation time */
	uint32_t openchannels;        /* local channels this connection has open */
	uint64_t ioin;                /* bytes received; atomic */
	uint64_t ioout;               /* payload bytes sent; atomic */
	uint64_t ioev;                /* events sent; atomic */
	uint32_t hdrlen;              /* NETCONN_HEADER_SIZE */
	uint8_t *hdrbuf;              /* header area: the start of writeBuffer */
	uint8_t *writeBuffer;         /* send block: header area followed by the data area, owned */
	uint8_t *payload;             /* data area: writeBuffer + NETCONN_HEADER_SIZE */
	uint32_t payloadSize;         /* NETCONN_MAXPAYLOAD */
	jsmntok_t *tokens;            /* NETCONN_MAXTOKENS tokens, used by the reading thread only */
	uint32_t tokenCount;          /* NETCONN_MAXTOKENS */
	KorvaneNetConn *openNext;     /* link in the device server's list of client connections */
	KorvaneNetConn **openPrevNext;
	/* Bytes read from the stream ahead of the message being read, used by
	 * the reading thread only (deviceread): NETCONN_READBUFFER bytes,
	 * allocated on first use, owned; rbufpos..rbufend is still unread. */
	uint8_t *rbuf;
	uint32_t rbufpos;
	uint32_t rbufend;
	/* Whole event messages held back by a holding thread, under the write
	 * lock: NETCONN_HOLDBUFFER bytes, allocated on first use, owned;
	 * heldPayload and heldEvents count into ioout and ioev once written. */
	uint8_t *held;
	uint32_t heldLength;
	uint32_t heldPayload;
	uint32_t heldEvents;
};

/* ---------------------------------------------------------------------- */
/* Connection life cycle                                                   */

/*
 * Creates a bare connection with one reference: the send block, the token
 * array, sockets -1, the stream functions, KORVANE_ATTACHED_FLAG; the
 * names are copied when not null. 8 for a null out-argument.
 */
KORVANE_API int KorvaneNetConnCreate(KorvaneNetConn **conn, const char *serverName, const char *peerName);
/* A connection of type NETCONNTYPE_LOCAL for the given server (or null). */
int createKorvaneNetConn(struct IKorvaneServer *server, KorvaneNetConn **conn);
/* Closes once: marks it closed under the write lock, calls closefn, drops
 * what belongs to it (served channels, mirrored devices), tells the
 * remote-server manager, unpublishes, closes the sockets and closes every
 * pending reply wait (their owners wake with 28 and free their records).
 * Later calls do nothing. */
KORVANE_API void KorvaneNetConnClose(KorvaneNetConn *conn);
/* The delete function of the object kind (last release). */
void KorvaneNetConnDelete(KorvaneObject **object);
/* The default releasefn: frees the record and clears the pointer. */
void devicerelease(KorvaneNetConn **conn);
/* Sets NETCONN_CLOSING and shuts the TCP socket down, so that a thread
 * blocked on it returns; the socket itself is closed by the close. */
int stopKorvaneNetConn(KorvaneNetConn *conn);
/* Waits until NETCONN_RUNNING is clear. */
void waitForKorvaneNetConnThread(KorvaneNetConn *conn);
void stopAndWaitForKorvaneNetConnThread(KorvaneNetConn *conn);
/* Drops the served-channel links (server side) or detaches the mirrored
 * devices (client side) of a closing connection; 0. */
int netConnDetachDevice(KorvaneNetConn *conn);
/* Removes the connection from the device's served channels and closes a
 * channel left without network openers; 0 when a link was removed, else 2. */
int netConnDetachChannels(struct KorvaneDevice *device, KorvaneNetConn *conn);

/* Takes / releases the connection's write lock (its run lock). */
KORVANE_API void NetConnWriteLock(KorvaneNetConn *netConn);
KORVANE_API void NetConnWriteUnlock(KorvaneNetConn *netConn);

/* The sticky error. */
uint32_t netConnGetError(KorvaneNetConn *conn);
void netConnSetError(KorvaneNetConn *conn, uint32_t code);
/* Keep-alive fields, read and written whole. */
int64_t netConnGetKeepAlive(KorvaneNetConn *conn);
void netConnSetKeepAlive(KorvaneNetConn *conn, int64_t usec);
int64_t netConnGetKeepAliveDue(KorvaneNetConn *conn);
void netConnSetKeepAliveDue(KorvaneNetConn *conn, int64_t usec);
int64_t netConnGetLastKeepAlive(KorvaneNetConn *conn);

/* Accessors for a program that runs its own server on the library. */
KORVANE_API int setNetConnProtocol(KorvaneNetConn *conn, const char *name, uint32_t major, uint32_t minor);
KORVANE_API int setNetConnHandlers(KorvaneNetConn *conn, netconn_close_fn closefn, netconn_release_fn releasefn,
    netconn_write_fn writefn, netconn_read_fn readfn);
KORVANE_API int setNetConnConnTypeStr(KorvaneNetConn *conn, const char *text);
KORVANE_API int setNetConnConnectionTypeListener(KorvaneNetConn *conn);
KORVANE_API int setNetConnConnectionTypeLocal(KorvaneNetConn *conn);
KORVANE_API void *getNetConnPrivate(KorvaneNetConn *conn);
KORVANE_API void setNetConnPrivate(KorvaneNetConn *conn, void *privdata);
KORVANE_API const char *getNetConnPeerName(KorvaneNetConn *conn);

/* ---------------------------------------------------------------------- */
/* Messages (the writers expect the write lock held)                       */

/* Process-wide: datagrams in DGRAM_ALLOWED mode are used only while it is
 * non-zero (1 at start). */
extern int _allowDataGram;

int writeReplyL(zul_iop *iop, KorvaneNetConn *conn, uint16_t requestSequence, int type, int subtype,
    const void *payload, size_t length);
/* The common writer of requests, replies and events. */
int writeNetConn(zul_iop *iop, KorvaneNetConn *conn, uint32_t flags, uint16_t repseq, int type, int subtype,
    const void *payload, size_t length, int dgram, WaitForReply **wfr);

/*
 * Held events. While holding is on for a thread, the bridge-packet event
 * messages it writes on a stream (default stream functions, no datagram)
 * may be kept
 * in their connection's hold buffer instead of being written at once, and
 * leave together with the ones that follow in one write: the same
 * messages in the same order. Any other message on the connection, from
 * any thread, and its close write what is held first. A dispatcher turns
 * holding on while it runs an entry with more entries of the object
 * queued behind it, and calls netConnFlushHeldEvents once the queue has
 * none. netConnFlushHeldEvents writes everything the thread holds on any
 * connection; it takes the connections' write locks, so the caller holds
 * no object lock. The thread holds on at most a few connections at once;
 * a write on another one is made at once.
 */
void netConnHoldEvents(int hold);
void netConnFlushHeldEvents(void);
/* Whether the thread holds messages on some connection. */
int netConnHoldsEvents(void);
/* With the connection's write lock held: writes what it holds (of any
 * thread) now. */
int netConnWriteHeld(KorvaneNetConn *conn);

/* Reads one stream message into the record. */
/* Decodes the 16-byte message header into the record's header fields; no
 * check is made (the readers judge magic and length). The one decoder of
 * the header, for the stream, datagram and login readers alike. */
void netDecodeHeader(const uint8_t *header, NetRequest *req);
int readRequestHeader(zul_iop *iop, KorvaneNetConn *conn, NetRequest *req);
/* Receives one datagram on dgsock and validates it. A datagram whose
 * source address is not the peer's is dropped with 53. */
int readDGRequestHeader(zul_iop *iop, KorvaneNetConn *conn, NetRequest *req);
/* Validates one received datagram of size bytes (from the peer) into the
 * record and advances dgseq. */
int parseDGRequest(zul_iop *iop, KorvaneNetConn *conn, const uint8_t *data, size_t size, NetRequest *req);

/* Bytes the reader took from the stream already that no read has
 * returned yet (the reading thread only). */
uint32_t netConnBufferedBytes(const KorvaneNetConn *conn);

/* The stream write time-out (milliseconds, 0 for the default) for writes
 * that start afterwards; tests shorten it. */
void setNetConnWriteTimeout(uint32_t milliseconds);
uint32_t getNetConnWriteTimeout(void);

/* Stream functions (the defaults of readfn / writefn). devicewrite never
 * blocks in the system: it waits for room in slices and fails the
 * connection (sticky error 3) when the write has not finished within the
 * write time-out. */
int deviceread(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length);
int devicewrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length);
KORVANE_API int netConnRead(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length);
KORVANE_API int netConnWrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length);
KORVANE_API int netConnReadLine(zul_iop *iop, KorvaneNetConn *conn, char *buffer, uint32_t *length);

/* ---------------------------------------------------------------------- */
/* Replies                                                                 */

int openWaitForReply(uint16_t sequence, KorvaneNetConn *conn, WaitForReply **wfr);
void cancelWaitForReply(WaitForReply *wfr);
/* 0 replied, 28 closed, 3 timed out. */
int waitForReply(WaitForReply *wfr);
void closeWaitForReply(WaitForReply **wfr);
/* 0 handled; 2 no pending request has the number; 28 it no longer waits.
 * The owner is woken once, after the locks are released. */
int handleReply(KorvaneNetConn *conn, NetRequest *req);
/* With the wait's lock held: copies the reply into the record and marks it
 * replied; the caller wakes the owner (zul_cond_signal on cond) once it has
 * released the lock. 0, or 28 when the owner no longer waits. */
int handleWaitForReply(WaitForReply *wfr, NetRequest *req);
/* The connection's close: unlinks every pending wait, marks it closed and
 * wakes its owner, who frees it. */
void closeWaitsForReply(KorvaneNetConn *conn);
/* Sends a simple reply with the write lock already held. */
int _sendSimpleReply(KorvaneNetConn *conn, uint16_t requestSequence, int code, const char *text);

/* ---------------------------------------------------------------------- */
/* Read step and keep-alive                                                */

/* Waits up to 500 ms for one message, reads it and hands it on: 0 handled
 * (or a failure that leaves the connection usable), 3 nothing to read,
 * anything else: the connection is unusable. */
int handleNetworkRequest(zul_iop *iop, KorvaneNetConn *conn, int *stop);
/* Starts the connection's keep-alive thread (one reference for it). */
int startKeepAliveTask(KorvaneNetConn *conn);
/* With the connection's lock held: sets 58 when a deadline has passed;
 * answers the connection's error. */
uint32_t checkKeepAlive(KorvaneNetConn *conn);

/* Every thread of the network layer is counted from just before it is
 * created (netThreadCreating; netThreadEnded again when the creation
 * fails) until the last thing it does (netThreadEnded); the library's
 * shut-down waits until none is left (waitForNetThreads). */
void netThreadCreating(void);
void netThreadEnded(void);
void waitForNetThreads(void);

/* ---------------------------------------------------------------------- */
/* Services of the other parts of the network layer that closing a       */
/* connection calls (client_servers.cpp, dnssd_layer.cpp, server_openers.cpp). */

/* The remote-server manager: the connection of a client entry ended. */
void clientClosed(KorvaneNetConn *conn);
/* DNS-SD: withdraws a published server. */
void Zeroconf_unpublish(void **handle);
/* Served channels: removes the connection's link from the channel; 0, or
 * 2 when it had none. */
int removeChannelNetworkConnection(struct KorvaneChannel *channel, KorvaneNetConn *conn);

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_CONN_H */
