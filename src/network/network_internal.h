/*
 * Inside the network layer: the login exchange, the start and stop of the
 * layer's parts, the device server's records, the device server's client
 * side, the outgoing client connection and the remote-server manager.
 * Only src/network/ includes this header; the rest of the library sees
 * network/network.h.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_NETWORK_NETWORK_INTERNAL_H
#define KORVANE_NETWORK_NETWORK_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/enums.h"
#include "korvane22/net.h"
#include "korvane22/records.h"
#include "network/conn.h"
#include "network/dnssd_layer.h"
#include "zul/zul_lock.h"
#include "zul/zul_net.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Login exchange                                                          */

/* Identifies this kind of client in the login; both ends use it, and it is
 * the first element of the proof's hash input. 13 characters. */
#define NETCONN_CLIENT_IDENT "korv22clientA"
#define NETCONN_CLIENT_IDENT_LENGTH 13

/* Nonces and salt: the first 15 characters of the base64 text of 16
 * random bytes. */
#define NETCONN_NONCE_LENGTH 15
#define NETCONN_NONCE_BYTES 16
/* Longest part of the proof's input that is hashed. */
#define NETCONN_PROOF_INPUT_MAX 127
/* The proof: base64 of a SHA-256 digest. */
#define NETCONN_PROOF_LENGTH 44
/* Every message of the exchange is rendered into 256 bytes; a message
 * that announces more is refused before its payload is read. */
#define NETCONN_LOGIN_MAXPAYLOAD 255
/* Longest nonce or salt a client accepts from a server. */
#define NETCONN_LOGIN_MAXSALT 64
/* Time the whole exchange may take: on the server side from the accept of
 * the connection, on the client side from the start of the exchange. */
#define NETCONN_LOGIN_TIMEOUT_MS 10000

/* The time the exchange may take (milliseconds) for exchanges that start
 * afterwards; tests shorten it. */
void setLoginTimeout(uint32_t milliseconds);
uint32_t getLoginTimeout(void);

/* Reads one message of the exchange: waits on poll for each part until
 * the exchange's deadline (the login time-out after the exchange began,
 * or after now when no exchange runs on the thread); a payload longer than
 * NETCONN_LOGIN_MAXPAYLOAD is refused with 28 without being read. 3 on
 * time-out. */
int readLoginMessage(zul_iop *iop, KorvaneNetConn *conn, NetRequest *req);

/* 0, or 28 when the random source fails: the first size - 1 characters of
 * the base64 text of 16 random bytes, terminated. */
int createSalt(zul_iop *iop, char *buffer, size_t size);
/* SHA-256 of the data. */
void hmac_sha256(const void *data, size_t length, uint8_t digest[32]);
/* The proof of ident, password and the three values into out (at least
 * NETCONN_PROOF_LENGTH + 1 bytes); 0, or 28. */
int computeLoginProof(const char *ident, const char *password, const char *nonceC, const char *nonceS, const char *salt,
    char *out, size_t size);
/* 1 when a and b are equal; the time taken depends only on the length of
 * the expected text a. */
int loginProofEquals(const char *expected, const char *received);
/* 1 when text is 1 to maxLength characters of the base64 alphabet
 * (A-Z a-z 0-9 + /). */
int loginTokenValid(const char *text, size_t maxLength);
/* The server name a login announces: name cut at its last '-', at most
 * 127 characters. */
void loginServerName(const char *recordName, char *out, size_t size);

/* The readers of the client's messages (the server side); each answers 0
 * and fills the record, or 28. Strings are copied into the record. */
typedef struct LoginHandshake {
	char type[64];
	int32_t pmajor;
	int32_t pminor;
	int32_t dgram;
	int32_t port;
} LoginHandshake;
int parseLoginHandshake(const char *text, size_t length, LoginHandshake *out);

typedef struct LoginAuth0 {
	char ident[64];
	char nonceC[NETCONN_NONCE_LENGTH + 1];
} LoginAuth0;
int parseLoginAuth0(const char *text, size_t length, LoginAuth0 *out);

typedef struct LoginAuth1 {
	char nonceC[64];
	char nonceS[64];
	char proof[64];
} LoginAuth1;
int parseLoginAuth1(const char *text, size_t length, LoginAuth1 *out);

/* The reader of the server's S0 (the client side): 0, the server's
 * non-zero result, or 28. */
typedef struct LoginServerAuth0 {
	uint32_t result;
	char srvname[128];
	char nonceC[64];
	char nonceS[NETCONN_LOGIN_MAXSALT + 1];
	char salt[NETCONN_LOGIN_MAXSALT + 1];
	int32_t count;
} LoginServerAuth0;
int parseLoginServerAuth0(const char *text, size_t length, LoginServerAuth0 *out);

/* Client side of the exchange; the write lock is held by the caller. */
int startClientConnection(zul_iop *iop, KorvaneNetConn *conn, const char *password);
/* Server side of the exchange for an accepted connection's record. */
int startServerConnection(zul_iop *iop, struct IKorvaneServer *srv);
int serverAuthenticateClient(zul_iop *iop, const char *serverName, const char *password, KorvaneNetConn *conn);

/* ---------------------------------------------------------------------- */
/* Network layer start and stop                                            */

/* Takes / drops one networking reference; the first starts the layer's
 * parts, the last stops them. The start answers 0, or 56 (and takes
 * none) once the library's shut-down began; a drop of a reference the
 * shut-down gave up is ignored. */
int KorvaneNet_start(void);
void KorvaneNet_stop(void);

/* ---------------------------------------------------------------------- */
/* Device-server records                                                   */

typedef void (*server_conninit_fn)(struct IKorvaneServer *srv, KorvaneNetConn *conn);
typedef int (*server_client_fn)(zul_iop *iop, struct IKorvaneServer *srv);

/* Record states. */
#define ISERVER_STARTING 1
#define ISERVER_RUNNING 2
#define ISERVER_STOPPING 3
#define ISERVER_STOPPED 4

/* Logged-in client connections one listener admits. */
#define SERVER_MAX_CONNECTIONS 100
/* Connections still logging in that one listener admits, in all and from
 * one source address; they are counted apart from the logged-in ones, so
 * that connections that never log in cannot keep others out. */
#define SERVER_MAX_LOGINS 64
#define SERVER_MAX_LOGINS_PER_ADDRESS 8

/* Failed logins: the refusal of the first wrong password from an address
 * waits SERVER_LOGIN_DELAY_MS, each further one in a row twice as long as
 * the one before, up to SERVER_LOGIN_DELAY_MAX_MS. A login from the
 * address that succeeds, or SERVER_LOGIN_FORGET_MS without a failure,
 * forgets its count; at most SERVER_LOGIN_TRACKED addresses are kept (the
 * one that failed longest ago goes first). */
#define SERVER_LOGIN_DELAY_MS 250
#define SERVER_LOGIN_DELAY_MAX_MS 4000
#define SERVER_LOGIN_FORGET_MS (15 * 60 * 1000)
#define SERVER_LOGIN_TRACKED 4096

struct ServerAdmission;

/* One listener or one accepted client connection of a listener. */
typedef struct IKorvaneServer {
	KorvaneServer pub; /* handle = this record */
	struct IKorvaneServer *self;
	uint32_t accepted; /* listeners: connections accepted so far */
	zul_task task;
	int state; /* ISERVER_, under lock */
	char *name;
	char *password;
	int family; /* AF_INET or AF_INET6 */
	char *hostname;
	char *address;
	int port;
	KorvaneNetConn *nc; /* one reference; under lock */
	zul_tlock *lock;    /* class 10043 */
	zul_cond cond;
	server_conninit_fn conninit;
	server_client_fn clientfn;
	netconn_request_fn requestfn;
	struct ServerAdmission *admission; /* the listener's admission counts (shared with its connections) */
	int64_t acceptedAt;                /* connection records: monotonic time of the accept (ms) */
	int pending;                       /* counted among the listener's connections logging in */
	uint8_t peerKey[16];               /* connection records: the peer's address bytes */
	uint32_t peerKeyLength;
	struct IKorvaneServer *setNext;  /* listener set, by name */
	struct IKorvaneServer *liveNext; /* every accepted connection record */
	KorvaneNetConn *liveConn;        /* connection records: one reference while in that list */
	int counted;                     /* counted among the listener's logged-in connections */
	int holdsReference; /* listeners: the start's networking reference is still to drop (under the set lock) */
} IKorvaneServer;

void ServersInit(void);
void ServersFini(void);
void ServersStart(void);
void ServersStop(void);
/* The shut-down: stops every listener that still holds its networking
 * reference, as KorvaneNet_stopServer does. */
void ServersStopAll(void);

int KorvaneNet_startServer2(KorvaneServerType kind, int flags, int family, const char *name, const char *address,
    int port, const char *password, server_conninit_fn conninit, server_client_fn clientfn,
    netconn_request_fn requestfn, KorvaneServer **server);

/* The accepted connection of the record has logged in: it leaves the
 * listener's connections logging in and is counted among its logged-in
 * ones; 0, or EKORVANE_NOSPC (logged) when the listener has as many logged-in
 * connections as it admits. */
int serverLoginComplete(IKorvaneServer *srv);

/* Failed logins by source address. loginFailed counts one more for the
 * address and answers the time to wait before the refusal is sent (ms)
 * and, in *count, the failures in a row; loginSucceeded forgets the
 * address; loginFailureCount answers its count. */
uint32_t loginFailed(const zul_sockaddr *address, uint32_t *count);
void loginSucceeded(const zul_sockaddr *address);
uint32_t loginFailureCount(const zul_sockaddr *address);
/* The first and the longest failed-login delay (ms; 0 for the defaults),
 * and the send buffer size given to accepted sockets (bytes; 0 for the
 * system's): tests change them. */
void setLoginFailureDelay(uint32_t firstMs, uint32_t maxMs);
void setServerSendBuffer(int bytes);

/* 1 when every byte is 0x20 or above and none is '"' or '\\'. */
int validServerName(const char *name);
/* 1 admit, 0 refuse. */
int allowClient(const zul_sockaddr *address);

/* Current settings. */
uint32_t networkKeepAliveServer(void);
uint32_t networkKeepAliveClient(void);
int allowDataGramSetting(void);

/* The server-added and server-removed handlers, called with no lock held. */
void callServerAddedHandler(KorvaneServer *server, void *txt);
void callServerRemovedHandler(KorvaneServer *server);
/* 1 while a server-added handler is installed. */
int serverAddedHandlerInstalled(void);

/* ---------------------------------------------------------------------- */
/* Device server: client connections                                       */

void ServerInit(void);
void ServerFini(void);
void ServerStart(void);
void ServerStop(void);

int handleDeviceClient(zul_iop *iop, IKorvaneServer *srv);
int handleDeviceRequest(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message, int *stop);

/* Handlers of channel open, channel close and bridge packets. */
int handleOpenChannel(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message);
int handleCloseChannel(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message);
int handleServerBridgePacket(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message);
/* Announces the attached devices to a new client. */
int sendDevicesToNewServer(KorvaneNetConn *conn);
/* 1 once the device-server side is initialised. */
int serverSideInitialized(void);
/* Writes the event to every logged-in client (each under its write lock);
 * failures are logged and the walk goes on. Answers 0. */
int sendEventToEachClient(zul_iop *iop, int type, int subtype, const void *payload, size_t length, int dgram);
/* Writes the event to one client; the caller holds its write lock. A
 * channel attach goes to web clients only. */
int sendEventToClient(
    KorvaneNetConn *conn, zul_iop *iop, int type, int subtype, const void *payload, size_t length, int dgram);
/* The served channels (opened for network clients). */
int addChannelNetworkConnection(struct KorvaneChannel *channel, KorvaneNetConn *conn, uint16_t requestId);
int openServerChannel(uint64_t deviceId, int chclass, int uniqueIndex, KorvaneNetConn *conn,
    struct KorvaneChannel **channel, uint16_t requestId);
int closeServerChannel(uint64_t deviceId, int uniqueIndex, KorvaneNetConn *conn);

/* ---------------------------------------------------------------------- */
/* Outgoing client connection                                              */

int clientConnect(int family, const char *address, int port, const char *password, const char *protocolName,
    uint32_t pmajor, uint32_t pminor, netconn_request_fn handler, void *privdata, KorvaneNetConn **out);
int handleDeviceClientRequest(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message, int *stop);

/* Handlers of a mirrored server's device messages. */
int handleDeviceAttach(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message);
int handleDeviceDetach(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message);
int handleClientBridgePacket(zul_iop *iop, KorvaneNetConn *conn, NetRequest *message);

/* ---------------------------------------------------------------------- */
/* Remote-server manager                                                   */

void NetworkControlInit(void);
void NetworkControlFini(void);
void NetworkControlStart(void);
void NetworkControlStop(void);
/* The shut-down: removes every entry, as KorvaneNet_removeServer does. */
void NetworkControlRemoveAll(void);
/* Removed entries not yet freed (for tests). */
int networkControlRemovedEntries(void);

void clientAuthFailed(KorvaneNetConn *conn);
void clientProtocolFailure(KorvaneNetConn *conn);

/* Entry flags visible to tests: NETCONTROL_ bits of the named entry in
 * *flags and its failure count; 2 when no entry has the name. */
int networkControlEntryState(const char *name, uint32_t *flags, uint32_t *failures);

#define NETCONTROL_ENABLED 0x1u
#define NETCONTROL_CONNECTED 0x2u
#define NETCONTROL_REMOVED 0x4u
#define NETCONTROL_MDNS 0x8u
#define NETCONTROL_AUTHFAILED 0x10u
#define NETCONTROL_PLACEHOLDER 0x20u
#define NETCONTROL_RUNNING 0x40u
#define NETCONTROL_EVERCONNECTED 0x80u
#define NETCONTROL_PROTOFAILED 0x100u
#define NETCONTROL_LOOKUPFAILED 0x200u
#define NETCONTROL_ADVERTISED 0x400u
#define NETCONTROL_USER 0x1000u

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_NETWORK_INTERNAL_H */
