/*
 * Networking: running a device server that shares this process's devices,
 * reaching device servers by address, and the network settings.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE22_NET_H
#define KORVANE22_NET_H

#include <stdarg.h>
#include <stdint.h>

#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/records.h"

KORVANE_BEGIN_DECLS

/* Start flag of KorvaneNet_startServer: publish the server by DNS-SD. */
#define KORVANENET_FLAG_PUBLISH 0x10000000
/* Flag of KorvaneNet_disableServer: also forget a refused login or a
 * refused protocol version. */
#define KORVANENET_FLAG_RESET 0x20000000

/* Reports of servers found, started and ended. The record is borrowed:
 * its texts live only until the handler returns. txt is the TXT record
 * (a kv of zul/kv.h) of a discovered server, or null. */
typedef void (*KorvaneNet_OnServerAddedCallback)(void *ctx, KorvaneServer *server, void *txt);
typedef void (*KorvaneNet_OnServerRemovedCallback)(void *ctx, KorvaneServer *server);

/*
 * Starts a device server listening on address (null: every address of the
 * family; family AF_INET or AF_INET6) and port under name, with the login
 * password (null: none). *server receives the handle that
 * KorvaneNet_stopServer takes.
 */
KORVANE_API int KorvaneNet_startServer(int flags, int family, const char *name, const char *address, int port,
    const char *password, KorvaneServer **server);
/* Stops the server and clears the handle; returns at once, the listener
 * ends shortly after. */
KORVANE_API int KorvaneNet_stopServer(KorvaneServer **server);

/* Networking settings: "keepalive", "allowclients", "allowclient",
 * "blockclient", "allowdatagram", "resolveaddrs". The value is a
 * printf-style format. */
KORVANE_API int KorvaneNet_setProperty(const char *key, const char *format, ...);
KORVANE_API int KorvaneNet_setPropertyv(const char *key, const char *format, va_list va);

/* Device servers reached by address. */
KORVANE_API int KorvaneNet_addServer(
    const char *name, const char *address, int port, const char *password, uint32_t flags);
KORVANE_API int KorvaneNet_removeServer(const char *name);
KORVANE_API int KorvaneNet_enableServer(const char *name);
KORVANE_API int KorvaneNet_disableServer(const char *name, uint32_t flags);
KORVANE_API int KorvaneNet_setServerPassword(const char *name, const char *password);

/* Watching the local network by DNS-SD for servers of a kind:
 * KORVANESERVER_DEVICELISTENER to KORVANESERVER_DEVICEREMOTE (device
 * servers, connected by themselves), KORVANESERVER_WWWLISTENER to
 * KORVANESERVER_WWWREMOTE (web servers) or KORVANESERVER_SBC
 * (single-board computers), reported through the handlers below. Enable
 * answers 20 for another kind; disable answers 0. */
KORVANE_API int KorvaneNet_enableServerDiscovery(KorvaneServerType kind);
KORVANE_API int KorvaneNet_disableServerDiscovery(KorvaneServerType kind);

/* A service published by DNS-SD (host null: this machine; txt: the TXT
 * record's keys and values in order, or null) until it is withdrawn. */
typedef struct KorvaneMDNSPublication KorvaneMDNSPublication;
struct kv;
KORVANE_API int KorvaneNet_publishmdns(
    KorvaneMDNSPublication **handle, const char *name, const char *host, const char *type, int port, struct kv *txt);
/* Withdraws the publication and clears the handle; 8 when it is null. */
KORVANE_API int KorvaneNet_unpublishmdns(KorvaneMDNSPublication **handle);

/* For a program that runs its own server on top of the library: the
 * handle of a server record (the record itself) and the record's network
 * connection; null for a null record. */
struct IKorvaneServer;
struct KorvaneNetConn;
KORVANE_API void *getKorvaneServerHandle(struct IKorvaneServer *server);
KORVANE_API struct KorvaneNetConn *getIKorvaneServerNetConn(struct IKorvaneServer *server);

/* Handlers of server reports (null removes), with their context. */
KORVANE_API int KorvaneNet_setOnServerAddedHandler(KorvaneNet_OnServerAddedCallback handler, void *ctx);
KORVANE_API int KorvaneNet_setOnServerRemovedHandler(KorvaneNet_OnServerRemovedCallback handler, void *ctx);

KORVANE_END_DECLS

#endif /* KORVANE22_NET_H */
