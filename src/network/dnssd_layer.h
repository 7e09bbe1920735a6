/*
 * The discovery layer over DNS-SD (dnssd_layer.cpp): browse listeners whose
 * events reach their callbacks on one dispatch thread, look-ups of a
 * service's IPv4 address, port and TXT record, publications, and the TXT
 * record codec. Inside src/network/ only.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_NETWORK_DNSSD_LAYER_H
#define KORVANE_NETWORK_DNSSD_LAYER_H

#include <stdint.h>

#include "korvane22/export.h"
#include "network/conn.h"
#include "zul/kv.h"
#include "zul/zul_net.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

typedef struct ZeroconfListener *ZeroconfListenerHandle;

/* A service came (added 1: host is its host target) or went (added 0: host
 * is its service name again). Runs on the dispatch thread. */
typedef void (*ZeroconfListenerCallback)(ZeroconfListenerHandle listener, void *context, int added,
    uint32_t interfaceIndex, const char *name, const char *host, const char *type, const char *domain);

/* Longest TXT record mkTXTRecord builds. */
#define ZEROCONF_TXT_MAX 1024

void ZeroconfInit(void);
void ZeroconfFini(void);
void ZeroconfStart(void);
void ZeroconfStop(void);

/* Browses for the service type on a thread of its own; 0, 20 when the
 * layer is not initialised, 28 when the browse never starts. */
int Zeroconf_listen(
    ZeroconfListenerHandle *listener, const char *type, ZeroconfListenerCallback callback, void *context);
/* Stops and frees the listener and clears the handle. */
void Zeroconf_listenclose(ZeroconfListenerHandle *listener);

/* The service's IPv4 address (with its port, host order, in the port field)
 * and, when txt is not null, its TXT record (null when it has none). 0; 20
 * not initialised; 8 null host or address; 3 no answer in time; 28 failed
 * or not IPv4; 2 the address went away; or the TXT parser's code. */
int Zeroconf_lookup(zul_iop *iop, ZeroconfListenerHandle listener, uint32_t interfaceIndex, const char *name,
    const char *host, const char *type, const char *domain, int protocol, zul_sockaddr *address, kv **txt);

/* Publishes a service (host null: this machine; txt a kv or null). 0; 20
 * not initialised; 8 null handle or type; 13 TXT record too large; 45 the
 * registration failed. Zeroconf_unpublish (network/conn.h) withdraws it. */
int Zeroconf_publish(
    zul_iop *iop, void **handle, const char *name, const char *host, const char *type, int port, void *txt);

/* The wire form of a TXT record from a kv in entry order (null: empty,
 * *buffer null); the buffer is freed with freeTXTRecord. 0 or 13. */
int mkTXTRecord(const kv *txt, uint8_t **buffer, uint16_t *length);
void freeTXTRecord(uint8_t **buffer, uint16_t length);
/* A kv from the wire form (null buffer or length 0: *txt null). 0, or 28
 * when an entry runs past the end (no kv then). */
int parseTXTRecord(const uint8_t *buffer, uint16_t length, kv **txt);

/* The discovery table's lock, created and destroyed with the layer. */
void DiscoveryInit(void);
void DiscoveryFini(void);
/* The shut-down: disables every discovery kind, as
 * KorvaneNet_disableServerDiscovery does. */
void DiscoveryDisableAll(void);

/* The remote-server manager's side (client_servers.cpp). */
/* A device server found by a listener (port in host order). */
int KorvaneNet_discoveredServer(ZeroconfListenerHandle listener, uint32_t flags, uint32_t interfaceIndex, uint32_t kind,
    const char *name, const char *host, const char *type, const char *domain, int port);
/* A device server no longer advertised; 2 when no entry has the name. */
int KorvaneNet_undiscoveredServer(const char *name);
/* A listener closes: its discovered entries are disabled and marked
 * removed. */
void releaseMDNSControlEntries(ZeroconfListenerHandle listener);

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_DNSSD_LAYER_H */
