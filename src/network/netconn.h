/*
 * The network connection record: one connection to a device server or from
 * a network client.
 *
 * This is the part of the record the device core uses: the peer's names,
 * the token array of the thread that parses the connection's incoming
 * bridge packets, and the write buffer with its write lock, which
 * serialises whole messages. The network layer extends it with its socket,
 * sequence numbers, keep-alive and pending-reply state.
 *
 * A connection is a library object (type KORVTYPE_NETCONN): reference
 * counted with KorvaneRetain / KorvaneRelease, with its own lock and flags.
 */
#ifndef KORVANE_NETWORK_NETCONN_H
#define KORVANE_NETWORK_NETCONN_H

#include <stdint.h>

#include "korvane22/export.h"
#include "core/object.h"
#include "util/json.h"
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

/* jsmn tokens available to parse one incoming bridge packet. */
#define NETCONN_MAXTOKENS 10000
/* The message header area in front of the payload of the write buffer. */
#define NETCONN_HEADER_SIZE 16
/* Largest payload of one network message. */
#define NETCONN_MAXPAYLOAD 131072

/* Flag of the connection object's flag word: set once the connection is
 * closed; nothing is sent to a closed connection. */
#define NETCONN_CLOSED 0x08000000u

typedef struct KorvaneNetConn KorvaneNetConn;

struct KorvaneNetConn {
	KorvaneObject korv;           /* object header; type KORVTYPE_NETCONN */
	char *serverName;             /* the server's name, owned; null when unknown */
	char *peerName;               /* the peer's address text, owned; null when unknown */
	jsmntok_t *tokens;            /* NETCONN_MAXTOKENS tokens, used by the reading thread only */
	uint32_t tokenCount;          /* NETCONN_MAXTOKENS */
	zul_mutex writeLock;          /* serialises whole messages and the write buffer */
	uint8_t *writeBuffer;         /* header area followed by the payload area */
	uint8_t *payload;             /* writeBuffer + NETCONN_HEADER_SIZE */
	uint32_t payloadSize;         /* NETCONN_MAXPAYLOAD */
};

/*
 * Creates a connection object with one reference: its token array, write
 * buffer and write lock; the names are copied when not null. A null
 * out-argument is fatal. Answers 0. The last KorvaneRelease frees it.
 */
KORVANE_API int KorvaneNetConnCreate(KorvaneNetConn **conn, const char *serverName,
                                     const char *peerName);

/* Takes / releases the connection's write lock; one thread at a time
 * renders into the payload area and writes a message. */
KORVANE_API void NetConnWriteLock(KorvaneNetConn *netConn);
KORVANE_API void NetConnWriteUnlock(KorvaneNetConn *netConn);

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_NETCONN_H */
