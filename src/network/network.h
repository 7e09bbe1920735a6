/*
 * The network layer as the rest of the library sees it: the only header of
 * src/network/ that the device core, the bridge packets and the transports
 * include.
 *
 * It holds the connection record (network/conn.h), the opener list of a
 * channel the device server serves, the network-connection object of a
 * mirrored device, the message writers and reply waits, remote channels,
 * the device server's announcements and the descriptions for the debug
 * keys.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_NETWORK_NETWORK_H
#define KORVANE_NETWORK_NETWORK_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/bridgepacket.h"
#include "korvane22/export.h"
#include "core/object.h"
#include "network/conn.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

struct KorvaneChannel;
struct KorvaneDevice;
struct pconf;

/* One network connection that opened a channel on the device server, in
 * the channel's opener list (guarded by the channel's netconnsLock). */
struct KorvaneChannelNetConn {
	struct KorvaneNetConn *netConn;     /* retained */
	struct KorvaneChannelNetConn *next; /* list link */
	uint16_t openRequestId;             /* non-zero while the opener waits for the status */
};

/* A reply that a request waits for; the network layer's record. */
typedef struct KorvaneReplyWait KorvaneReplyWait;

/* Start (last step of library start-up) and stop of the network layer. */
void KorvaneNetInit(void);
void KorvaneNetFini(void);
/* The library's shut-down, while the dispatchers still run: stops every
 * device server and removes every remote server as their own calls do
 * (the devices mirrored from remote servers detach as on a lost
 * connection), ends discovery, gives up the networking references still
 * held and waits until every thread of the network layer has ended.
 * Networking counts as stopped afterwards and refuses to start (56) until
 * KorvaneNetInit. Nothing inside an application callback, whose thread
 * the stop would wait for. */
void KorvaneNetShutdown(void);
/* 1 while networking is started, else 0. */
int KorvaneNet_isStarted(void);

/* The connection object of a network-mirrored device (KORVTYPE_NETWORKCONN):
 * the connection the device came from and the id under which that server
 * knows the device. */
typedef struct KorvaneNetworkConnection KorvaneNetworkConnection;
struct KorvaneNetworkConnection {
	KorvaneObject header;
	struct KorvaneNetConn *netConn; /* one reference; given back when the object is finalized */
	uint64_t remoteId;              /* the server's id of the device */
};

/* A zero-filled network-connection object with one reference; its last
 * release gives back the net connection it holds. A null out-argument is
 * fatal. Answers 0. */
int KorvaneNetworkConnectionCreate(KorvaneObject **object);

/* Message writers; a null payload sends what lies in the connection's
 * payload area (the connection's write lock is in network/conn.h). */
int writeEvent(zul_iop *notices, struct KorvaneNetConn *netConn, int type, int subtype, const void *payload,
    size_t length, int datagram);
int writeRequest(zul_iop *notices, struct KorvaneNetConn *netConn, uint32_t flags, int type, int subtype,
    const void *payload, size_t length, KorvaneReplyWait **waitForReply);
int writeReply(zul_iop *notices, struct KorvaneNetConn *netConn, uint16_t requestSequence, int type, int subtype,
    const void *payload, size_t length);
/* Sets the reply time-out (milliseconds) of a request wait that
 * writeRequest registered, before it is waited on. */
int setReplyWaitTimeout(KorvaneReplyWait *wait, uint32_t milliseconds);
/* Waits for the reply; stores the server's code and a newly allocated copy
 * of its text (or null), which the caller frees. */
int simpleWaitForReply(KorvaneReplyWait **waitForReply, int *code, char **text);
/* Answers a network request with a code and an optional text. */
int sendSimpleReply(struct KorvaneNetConn *connection, uint16_t requestId, int code, const char *text);

/* "%s://%s" (connection type text, peer name) into buf, or into a static
 * buffer of 128 bytes when buf is null. */
const char *netConnInfo(struct KorvaneNetConn *connection, char *buf, size_t size);
/* The host name of a client connection's server, or null. */
const char *clientGetHostName(struct KorvaneNetConn *connection);

/* Opens and closes a channel on the device server that holds its device. */
int openNetworkChannel(struct KorvaneChannel *channel, struct KorvaneDevice *device, int uniqueIndex);
int closeNetworkChannel(struct KorvaneChannel *channel);

/* Unlinks and releases every network connection that opened the channel
 * (object finalization, closing a served channel). */
void removeChannelNetworkConnections(struct KorvaneChannel *channel);
/* Sends the packet to every network opener of the channel except skipConn
 * and closed connections, in list order, stopping at the first failure
 * (whose code it answers); a request waits for each opener's reply. The
 * opener list is not held while sending: the openers are taken out with
 * references first. The packet stays with the caller. */
int sendToNetworkConnections(struct KorvaneChannel *channel, BridgePacket *packet, struct KorvaneNetConn *skipConn);
/* The same with the channel's open-channel id given by the caller, who
 * read it (channelAttachment) for the same packet already. */
int sendToNetworkConnectionsWithId(
    struct KorvaneChannel *channel, uint64_t channelId, BridgePacket *packet, struct KorvaneNetConn *skipConn);
/* Whether the channel has a network opener other than conn (closed ones
 * count too), looked at under the opener list lock. */
int channelHasOtherNetworkOpener(struct KorvaneChannel *channel, struct KorvaneNetConn *conn);
/* Whether a bridge packet from a client connection of the device server
 * may reach the channel: the channel is served and the connection is one
 * of its openers (else 7), and the packet's type is one a client asks for,
 * not a type the device reports (else 20). 0 when it may. */
int serverPacketAllowed(struct KorvaneChannel *channel, const BridgePacket *packet, struct KorvaneNetConn *conn);
/* Passes a packet that arrived from the network through the channel's
 * front door and, with forward non-zero, on to the channel's other network
 * openers. */
int channelDeliverBridgePacket(
    struct KorvaneChannel *channel, BridgePacket *packet, struct KorvaneNetConn *connection, uint32_t forward);

/* A served channel whose attach could not be completed with code res (the
 * device refused it, the class found the channel unfit): every opener that
 * still waits for its status is answered with res, and the channel is
 * closed, which removes its opener links and gives back its own
 * reference. Nothing for a channel that is not served. */
void serverChannelAttachFailed(struct KorvaneChannel *channel, int res);

/* Delivers a request that arrived from the network as channelDeliverBridgePacket
 * does and answers it with a simple reply to requestId: the front door's
 * code and the packet's reply text. With forward non-zero an accepted
 * request is passed on to the channel's other network openers at once and
 * the answer goes out when they have all replied or the reply time-out
 * has passed, from a thread of its own: the channel goes on with its next
 * request meanwhile. Answers the code of the reply's write, or 0 once the
 * pass-on waits. */
int channelAnswerBridgePacket(struct KorvaneChannel *channel, BridgePacket *packet, struct KorvaneNetConn *connection,
    uint32_t forward, uint16_t requestId);

/* Device-server announcements of attached and detached devices. */
void sendNetDeviceAttached(struct KorvaneDevice *device, struct KorvaneNetConn *connection);
void sendNetDeviceDetached(struct KorvaneDevice *device);

/* Configuration trees describing connections, for the debug keys. */
int netConnToPConf(struct KorvaneNetConn *connection, struct pconf **tree);
int openServersToPConf(struct pconf **tree);

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_NETWORK_H */
