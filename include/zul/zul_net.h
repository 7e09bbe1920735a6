/*
 * Sockets, socket addresses and name resolution of the zul runtime.
 *
 * A thin, uniform layer over BSD sockets.  Every descriptor operation
 * takes the caller's error-notice chain first (a null chain is allowed)
 * and answers a ZULN_ notice code; the few "raw" wrappers answer the
 * platform call's own result (0 or -1) instead.  Platform error numbers
 * are translated with zul_fromerrno().
 *
 * Addresses are zul_sockaddr values (IPv4 or IPv6, port in network byte
 * order) held in caller storage.  Sockets are zul_socket descriptors held
 * in caller storage and passed by pointer; -1 means closed.
 *
 * Readiness waits have no limit on the descriptor number.  Sends never
 * raise SIGPIPE: a peer that has closed the connection makes them fail
 * with ZULN_PIPE (or ZULN_CONNRESET).
 */
#ifndef ZUL_NET_H
#define ZUL_NET_H

#include <stddef.h>
#include <stdint.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "korvane22/export.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

/* A socket descriptor in caller storage; negative (-1) means closed. */
typedef int32_t zul_socket;

#define ZUL_SOCKET_CLOSED (-1)

/*
 * A socket address of either supported family.  `sa.sa_family` tells
 * which form is valid; the storage form makes any address the platform
 * returns fit.  Ports are in network byte order.
 */
typedef union zul_sockaddr {
	struct sockaddr sa;
	struct sockaddr_in s4;
	struct sockaddr_in6 s6;
	struct sockaddr_storage storage;
} zul_sockaddr;

/* Size of the static (per-thread) text buffers used by zul_getaddrinfo()
 * and zul_ntoa() when the caller passes no buffer. */
#define ZUL_NET_STATIC_TEXT_SIZE 32

/* ---- addresses and name resolution ---- */

/*
 * Orders two addresses: negative, 0 or positive.  Different families
 * compare by family number; same-family addresses compare their address
 * bytes as unsigned bytes.  Ports, flow information and scope take no
 * part.  The first address must be IPv4 or IPv6 (fatal otherwise).
 */
KORVANE_API int32_t zul_sockaddr_cmpaddr(const zul_sockaddr *a, const zul_sockaddr *b);

/*
 * Writes "address:port" (port in host byte order, IPv6 without brackets)
 * into buffer, cut to size; another family gives "<unsupported address>".
 * Resolves nothing.  A null buffer selects a static 32-byte buffer, which
 * the next call from the same thread overwrites.  Answers the buffer.
 */
KORVANE_API char *zul_getaddrinfo(const zul_sockaddr *address, char *buffer, size_t size);

/*
 * Writes only the address text; another family gives
 * "<unsupported address family:N>".  A null buffer selects a static
 * 32-byte buffer as above.  Answers the buffer.
 */
KORVANE_API char *zul_ntoa(const zul_sockaddr *address, char *buffer, size_t size);

/*
 * Resolves name for family (AF_INET or AF_INET6) and copies the first
 * result whole into *address (its port is 0).
 * 21 null name, 20 unsupported family, 28 resolver failure.
 */
KORVANE_API int zul_netop_getbyname(zul_iop *iop, const char *name, int family, zul_sockaddr *address);

/*
 * Resolves name for family and sets *match to 1 when one of the results,
 * for its own length, equals the leading bytes of *address (port
 * included), else 0.  Answers 0 when the resolution succeeded, matched or
 * not; 20 unsupported family; 28 resolver failure.
 */
KORVANE_API int zul_netop_addrmatchesname(
    zul_iop *iop, const zul_sockaddr *address, const char *name, int family, int32_t *match);

/*
 * Host and service names of an address (names looked up, not forced
 * numeric).  No chain, no notice.  0; 22 try again; 13 bad flags,
 * unsupported family, unknown name or buffer too small; the translated
 * platform error for a system error; 28 for any other resolver error.
 */
KORVANE_API int zul_netop_getnameinfo(
    const zul_sockaddr *address, char *host, size_t hostsize, char *service, size_t servicesize);

/* The local host name; raw: 0, or -1 on failure.  The chain is not used. */
KORVANE_API int zul_netop_gethostname(zul_iop *iop, char *buffer, size_t size);

/* ---- TCP ---- */

/*
 * Descriptor operations share one guard: a null socket pointer gives 21
 * "socket is null", a negative descriptor 13 "socket is closed".
 */

/* A stream socket of the address's family, connected (blocking) to it. */
KORVANE_API int zul_netop_tcp_opensocket(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address);
/* A listening stream socket (SO_REUSEADDR, backlog 128) bound to address. */
KORVANE_API int zul_netop_tcp_openserversocket(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address);
/* Closes the descriptor and sets it to -1. */
KORVANE_API int zul_netop_tcp_closesocket(zul_iop *iop, zul_socket *sock);
/* Accepts one connection (retrying on EINTR); peer may be null. */
KORVANE_API int zul_netop_tcp_accept(zul_iop *iop, zul_socket *listener, zul_socket *newsock, zul_sockaddr *peer);
/* One receive of at most *length bytes; *length becomes the count
 * received, 0 when the peer has closed the connection. */
KORVANE_API int zul_netop_tcp_read(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length);
/* One send of at most *length bytes; *length becomes the count sent. */
KORVANE_API int zul_netop_tcp_write(zul_iop *iop, zul_socket *sock, const void *data, uint64_t *length);
/* Waits until sock is readable (data, the peer's close, or a pending
 * connection on a listener), at most milliseconds (0 polls).
 * 0 readable; 3 timed out (no notice). */
KORVANE_API int zul_netop_tcp_rpoll(zul_iop *iop, zul_socket *sock, uint32_t milliseconds);
/* Waits until either socket is readable; a descriptor of -1 takes no part
 * (both -1: sleeps for the time-out).  *ready gets 0x1 when the first and
 * 0x2 when the second is readable; 3 (no notice) when none is. */
KORVANE_API int zul_netop_tcp_rpoll2(
    zul_iop *iop, zul_socket *sock1, zul_socket *sock2, int32_t *ready, uint32_t milliseconds);
/* Number of bytes waiting to be read. */
KORVANE_API int zul_netop_tcp_available(zul_iop *iop, zul_socket *sock, int32_t *count);
/* Adds (on != 0) or removes the non-blocking status flag. */
KORVANE_API int zul_netop_tcp_setnonblocking(zul_iop *iop, zul_socket *sock, int on);
/* Local and peer addresses, stored whole; failures answer 28. */
KORVANE_API int zul_netop_getsockname(zul_iop *iop, zul_socket *sock, zul_sockaddr *address);
KORVANE_API int zul_netop_getpeername(zul_iop *iop, zul_socket *sock, zul_sockaddr *address);

/* Reads until *length bytes arrived or the peer closed; *length becomes
 * the count read (a short count with answer 0 means the peer closed). */
KORVANE_API int zul_netop_tcp_readfully(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length);
/* Writes all length bytes; a write that makes no progress answers 5. */
KORVANE_API int zul_netop_tcp_writefully(zul_iop *iop, zul_socket *sock, const void *data, uint64_t length);
/*
 * Reads one byte at a time until the terminator byte, a full buffer
 * (capacity *length) or the peer's close.  The terminator is left in the
 * buffer after the data but not counted; no terminating zero is added.
 * The peer's close before the first byte answers 31 with *length 0.
 */
KORVANE_API int zul_net_readto(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length, int terminator);
/* zul_net_readto() up to a newline; a last carriage return is dropped
 * from the count.  Every failure, end of stream included, is reported. */
KORVANE_API int zul_net_readline(zul_iop *iop, zul_socket *sock, char *buffer, uint64_t *length);
/* Reads and discards count bytes; stops early, without error, when the
 * peer closes. */
KORVANE_API int zul_net_skip(zul_iop *iop, zul_socket *sock, uint64_t count);

/* ---- options ---- */

/* Raw: the platform option call (0 or -1). */
KORVANE_API int zul_netop_setsockopt(zul_socket *sock, int level, int option, const void *value, socklen_t length);
/* Raw: TCP_NODELAY set to 1. */
KORVANE_API int zul_netop_setnodelay(zul_socket *sock);
/* SO_KEEPALIVE set to 1 (the third argument does not change the value). */
KORVANE_API int zul_netop_usekeepalive(zul_iop *iop, zul_socket *sock, int on);
/* SO_RCVTIMEO / SO_SNDTIMEO set to the given number of milliseconds
 * (0: no time-out). */
KORVANE_API int zul_netop_setrecvtimeout(zul_iop *iop, zul_socket *sock, uint32_t milliseconds);
KORVANE_API int zul_netop_setsendtimeout(zul_iop *iop, zul_socket *sock, uint32_t milliseconds);
/* SO_RCVBUF set to bytes; expects an open socket. */
KORVANE_API int zul_netop_setrecvbufsize(zul_iop *iop, zul_socket *sock, uint32_t bytes);

/* ---- UDP ---- */

/* IPv4 only: a datagram socket bound to address; when its port is 0 the
 * port chosen by the platform is written back into address. */
KORVANE_API int zul_netop_udp_openserversocket(zul_iop *iop, zul_socket *sock, zul_sockaddr *address);
/* IPv4 or IPv6: a datagram socket connected to address. */
KORVANE_API int zul_netop_udp_opensocket(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address);
/* Closes the descriptor, sets it to -1 and answers 0. */
KORVANE_API int zul_netop_udp_closesocket(zul_iop *iop, zul_socket *sock);
/* One send on a connected socket; *length becomes the count sent. */
KORVANE_API int zul_netop_udp_send(zul_iop *iop, zul_socket *sock, const void *data, uint64_t *length);
/* One receive; *length becomes the datagram's size (cut to the buffer). */
KORVANE_API int zul_netop_udp_recv(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length);
/* As zul_netop_tcp_setnonblocking(). */
KORVANE_API int zul_netop_udp_setnonblocking(zul_iop *iop, zul_socket *sock, int on);

/* Start hook of the socket layer, called by zul_init(); nothing to do. */
void _zul_netops_init(void);

KORVANE_END_DECLS

#endif /* ZUL_NET_H */
