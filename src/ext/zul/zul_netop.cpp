// Socket operations: TCP and UDP sockets, readiness waits, options and
// the composite stream reads and writes built on them.
#include "zul/zul_net.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <locale.h>

namespace {

// Wraps platform socket calls so that a failing call leaves a notice on the zul_iop chain and
// returns its ZULN code, while success returns 0; zul_netop_setsockopt and zul_netop_setnodelay
// instead give back -1 and errno. A zul_socket holds a descriptor owned by the caller: the open
// calls and accept fill it in on success, and the close calls overwrite it with ZUL_SOCKET_CLOSED.
// Single reads and writes may move fewer bytes than asked and report the real number through the
// length pointer. The composite operations loop over them and add a second notice when one fails.
constexpr const char *kOpsSrc = "src/ext/zul/zul_netops-unix";
// A notice stores this pointer without copying the text, so the string needs static storage, which
// a literal has.
constexpr const char *kNetSrc = "src/ext/zul/zul_net";

// Evaluates to the code itself, even when iop is null, so one return statement both records and
// reports a failure. It has to be a macro for __LINE__ and __func__ to name the place of use.
#define OPS_NOTICE(iop, code, ...) \
	zul_iop_addnotice((iop), nullptr, (code), kOpsSrc, __LINE__, __func__, __VA_ARGS__)
#define NET_NOTICE(iop, code, ...) \
	zul_iop_addnotice((iop), nullptr, (code), kNetSrc, __LINE__, __func__, __VA_ARGS__)

// The common guard of the descriptor operations.
#define SOCK_GUARD(iop, sock)                                                \
	do {                                                                     \
		if ((sock) == nullptr)                                               \
			return OPS_NOTICE((iop), ZULN_INVALARG, "socket is null");       \
		if (*(sock) < 0)                                                     \
			return OPS_NOTICE((iop), ZULN_INVAL, "socket is closed");        \
	} while (0)

// Operations without the closed-socket check still refuse a null pointer.
#define SOCK_NONNULL(iop, sock)                                              \
	do {                                                                     \
		if ((sock) == nullptr)                                               \
			return OPS_NOTICE((iop), ZULN_INVALARG, "socket is null");       \
	} while (0)

#define ARG_NONNULL(iop, ptr, what)                                          \
	do {                                                                     \
		if ((ptr) == nullptr)                                                \
			return OPS_NOTICE((iop), ZULN_INVALARG, "%s is null", (what));   \
	} while (0)

// Sends must never raise SIGPIPE when the peer has gone: a library may
// not decide for its application how that signal is handled.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
// Without MSG_NOSIGNAL there is no per-send flag, and no_sigpipe sets the per-socket option
// instead where the platform has one.
constexpr int kSendFlags = 0;
#endif

// Must run on every new descriptor, including accepted ones, because on platforms without
// MSG_NOSIGNAL the suppression belongs to the socket and not to the send call.
void no_sigpipe(int fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
	int one = 1;
	(void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#else
	(void)fd;
#endif
}

// One platform call moves at most 2^31 - 1 bytes; a larger request is a
// short transfer, which every caller already handles.
size_t io_count(uint64_t length) {
	// A request of 3000000000 bytes becomes 2147483647 here; a looping caller such as
	// zul_netop_tcp_writefully then asks for the remaining 852516353.
	return length > static_cast<uint64_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX)
	                                                 : static_cast<size_t>(length);
}

// Error texts in the C locale, whatever the application's locale is.
const char *errtext(int err) {
	// Created once, on the first error, and kept for the life of the process; initialisation of a
	// function-local static is thread-safe.
	static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
	if (loc == static_cast<locale_t>(nullptr))
		return "unknown error";
	return strerror_l(err, loc);
}

// Platform length of an address of a supported family, 0 otherwise.
socklen_t family_length(const zul_sockaddr *a) {
	// The 0 doubles as the "unsupported" answer: the open functions turn it into ZULN_NOSUP before
	// creating any descriptor, so that path has nothing to close.
	if (a == nullptr)
		return 0;
	switch (a->sa.sa_family) {
	case AF_INET:
		return sizeof(a->s4);
	case AF_INET6:
		return sizeof(a->s6);
	default:
		return 0;
	}
}

// Waits for readability with poll(), which, unlike a descriptor set, has
// no limit on the descriptor number.  Time-outs beyond poll()'s int range
// are waited in pieces.  Answers poll()'s result.
int wait_readable(pollfd *fds, nfds_t count, uint32_t milliseconds) {
	// The largest time-out, 4294967295 ms, is waited as 2147483647, 2147483647 and 1 ms. A
	// time-out of 0 makes a single poll() that returns at once.
	uint64_t remaining = milliseconds;
	for (;;) {
		const int piece = remaining > static_cast<uint64_t>(INT_MAX) ? INT_MAX
		                                                             : static_cast<int>(remaining);
		const int rc = poll(fds, count, piece);
		// An event or an error ends the wait at once, with errno still set by poll(); only a
		// timed-out piece with more time left goes round again. A signal therefore surfaces as
		// EINTR and is not retried.
		if (rc != 0 || remaining <= static_cast<uint64_t>(INT_MAX))
			return rc;
		remaining -= static_cast<uint64_t>(INT_MAX);
	}
}

// Readable in the sense of a select() read set: data, end of stream, an
// error or a pending connection.
constexpr short kReadableEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;

int set_nonblocking(zul_iop *iop, zul_socket *sock, int on) {
	SOCK_GUARD(iop, sock);
	// The current flags are read first so that only O_NONBLOCK changes; writing the bare flag
	// would clear other status flags such as O_APPEND.
	int flags = fcntl(*sock, F_GETFL, 0);
	if (flags == -1 ||
	    fcntl(*sock, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == -1) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "fcntl(F_SETFL, O_NONBLOCK) failed:%s",
		    errtext(err));
	}
	return 0;
}

// A socket of the address's family connected to it (TCP and UDP).
int open_connected(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address, int type) {
	// Uses the null check and not SOCK_GUARD, since the value in *sock is output here and may well
	// be the closed marker on entry.
	SOCK_NONNULL(iop, sock);
	ARG_NONNULL(iop, address, "address");
	const socklen_t len = family_length(address);
	if (len == 0)
		return OPS_NOTICE(iop, ZULN_NOSUP, "address family not supported");

	const int fd = socket(address->sa.sa_family, type, 0);
	if (fd < 0)
		return OPS_NOTICE(iop, zul_fromerrno(errno), "socket() failed");
	no_sigpipe(fd);

	// For TCP this performs the handshake. For UDP it sends nothing and just fixes the peer, which
	// is what lets zul_netop_udp_send work without an address; success does not show that anyone
	// is listening.
	if (connect(fd, &address->sa, len) != 0) {
		// errno is saved before close(), which may overwrite it. The descriptor is closed because
		// *sock is not yet written and the caller could not close it.
		const int err = errno;
		close(fd);
		return OPS_NOTICE(iop, zul_fromerrno(err), "failed to connect: %s", errtext(err));
	}
	*sock = fd;
	return 0;
}

int set_timeout(zul_iop *iop, zul_socket *sock, int option, uint32_t milliseconds,
    const char *what) {
	SOCK_GUARD(iop, sock);
	timeval tv;
	// 1500 ms becomes tv_sec 1 and tv_usec 500000; tv_usec has to stay below 1000000, hence the
	// remainder. A value of 0 gives a zero timeval, which the platform takes as "no time-out".
	tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
	tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
	if (setsockopt(*sock, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "setsockopt(%s): %s", what, errtext(err));
	}
	return 0;
}

} // namespace

extern "C" {

// Nothing needs setting up: the one piece of static state that takes work to build, the locale in
// errtext, is created on first use.
void _zul_netops_init(void) {}

/* ---- TCP ---- */

int zul_netop_tcp_opensocket(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address) {
	return open_connected(iop, sock, address, SOCK_STREAM);
}

int zul_netop_tcp_openserversocket(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address) {
	SOCK_NONNULL(iop, sock);
	ARG_NONNULL(iop, address, "address");
	const socklen_t len = family_length(address);
	if (len == 0)
		return OPS_NOTICE(iop, ZULN_NOSUP, "address family not supported");

	const int fd = socket(address->sa.sa_family, SOCK_STREAM, 0);
	if (fd < 0)
		return OPS_NOTICE(iop, zul_fromerrno(errno), "socket() failed");
	no_sigpipe(fd);

	// Lets a restarted server bind its port while connections of the previous process linger in
	// TIME_WAIT. The option has an effect only if set before bind().
	int one = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
		const int err = errno;
		close(fd);
		return OPS_NOTICE(iop, zul_fromerrno(err), "failed to set SO_REUSEADDR: %s",
		    errtext(err));
	}
	if (bind(fd, &address->sa, len) != 0) {
		const int err = errno;
		close(fd);
		return OPS_NOTICE(iop, zul_fromerrno(err), "failed to bind socket: %s", errtext(err));
	}
	(void)listen(fd, 128);
	*sock = fd;
	return 0;
}

// A second close of the same variable is refused with ZULN_INVAL, because the first one stored the
// closed marker. This keeps it from closing an unrelated descriptor that has since received the
// same number.
int zul_netop_tcp_closesocket(zul_iop *iop, zul_socket *sock) {
	SOCK_GUARD(iop, sock);
	(void)close(*sock);
	*sock = ZUL_SOCKET_CLOSED;
	return 0;
}

int zul_netop_tcp_accept(zul_iop *iop, zul_socket *listener, zul_socket *newsock,
    zul_sockaddr *peer) {
	SOCK_GUARD(iop, listener);
	ARG_NONNULL(iop, newsock, "new socket");

	zul_sockaddr from;
	// accept() may fill in less than the whole union, depending on the family, so zeroing it first
	// keeps stack contents out of *peer.
	std::memset(&from, 0, sizeof(from));
	int fd;
	// A signal during the wait restarts accept(). The length is set again on each pass because
	// accept() uses it as both input and output.
	do {
		socklen_t len = sizeof(from);
		fd = accept(*listener, &from.sa, &len);
	} while (fd < 0 && errno == EINTR);
	if (fd < 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "failed to accept connection:%s",
		    errtext(err));
	}
	no_sigpipe(fd);

	*newsock = fd;
	// A caller that does not care who connected may pass a null peer.
	if (peer != nullptr)
		*peer = from;
	return 0;
}

// Makes one recv() call. Success with *length 0 means the peer has finished sending, provided more
// than 0 bytes were asked for. On failure *length keeps the request. EINTR is not retried and
// comes back as ZULN_INTR, and an expired receive time-out as ZULN_AGAIN.
int zul_netop_tcp_read(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length) {
	SOCK_GUARD(iop, sock);
	ARG_NONNULL(iop, length, "length");
	const ssize_t n = recv(*sock, buffer, io_count(*length), 0);
	if (n < 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "recv() failed:%s", errtext(err));
	}
	*length = static_cast<uint64_t>(n);
	return 0;
}

// Makes one send() call, which may accept only part of the data; zul_netop_tcp_writefully is the
// variant that continues until everything is handed over.
int zul_netop_tcp_write(zul_iop *iop, zul_socket *sock, const void *data, uint64_t *length) {
	SOCK_GUARD(iop, sock);
	ARG_NONNULL(iop, length, "length");
	const ssize_t n = send(*sock, data, io_count(*length), kSendFlags);
	if (n < 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "send() failed%s", errtext(err));
	}
	*length = static_cast<uint64_t>(n);
	return 0;
}

// Returns 0 when a read would not block, which includes end of stream and a pending socket error,
// so the following read may still fail. An expired wait returns ZULN_TIMEDOUT without adding a
// notice, as it is an ordinary outcome.
int zul_netop_tcp_rpoll(zul_iop *iop, zul_socket *sock, uint32_t milliseconds) {
	SOCK_GUARD(iop, sock);
	pollfd pfd;
	pfd.fd = *sock;
	pfd.events = POLLIN;
	pfd.revents = 0;

	const int rc = wait_readable(&pfd, 1, milliseconds);
	// poll() reports a bad descriptor through POLLNVAL in a successful result and leaves errno
	// alone, so EBADF is supplied by hand. zul_fromerrno has no case for it and gives ZULN_IO.
	if (rc < 0 || (rc > 0 && (pfd.revents & POLLNVAL))) {
		const int err = rc < 0 ? errno : EBADF;
		return OPS_NOTICE(iop, zul_fromerrno(err), "select() failed:%s", errtext(err));
	}
	if (rc > 0 && (pfd.revents & kReadableEvents))
		return 0;
	return ZULN_TIMEDOUT;
}

int zul_netop_tcp_rpoll2(zul_iop *iop, zul_socket *sock1, zul_socket *sock2, int32_t *ready,
    uint32_t milliseconds) {
	SOCK_NONNULL(iop, sock1);
	SOCK_NONNULL(iop, sock2);
	ARG_NONNULL(iop, ready, "ready");
	*ready = 0;
	// Exactly -1 means "not taking part"; any other negative value is not
	// a descriptor at all.
	if ((*sock1 < 0 && *sock1 != -1) || (*sock2 < 0 && *sock2 != -1))
		return OPS_NOTICE(iop, ZULN_INVAL, "socket is closed");

	// The taking-part sockets are packed to the front and slot remembers where each came from.
	// With *sock1 at -1 and *sock2 at 7, pfds[0].fd is 7 and slot[0] is 1, so readiness sets bit
	// 0x2.
	pollfd pfds[2];
	int slot[2];
	nfds_t count = 0;
	const zul_socket *socks[2] = {sock1, sock2};
	for (int i = 0; i < 2; i++) {
		if (*socks[i] == -1)
			continue;
		pfds[count].fd = *socks[i];
		pfds[count].events = POLLIN;
		pfds[count].revents = 0;
		slot[count] = i;
		count++;
	}

	// With both sockets at -1 nothing is polled: the call just sleeps for the given time and ends
	// as ZULN_TIMEDOUT.
	const int rc = wait_readable(count > 0 ? pfds : nullptr, count, milliseconds);
	// One invalid descriptor fails the whole call, even if the other socket is readable; *ready is
	// then still the 0 stored at the start.
	bool invalid = false;
	for (nfds_t i = 0; rc > 0 && i < count; i++)
		invalid = invalid || (pfds[i].revents & POLLNVAL) != 0;
	if (rc < 0 || invalid) {
		const int err = rc < 0 ? errno : EBADF;
		return OPS_NOTICE(iop, zul_fromerrno(err), "select()");
	}

	// Bit 0x1 stands for sock1 and 0x2 for sock2, so 3 means that both are readable.
	int32_t bits = 0;
	for (nfds_t i = 0; rc > 0 && i < count; i++)
		if (pfds[i].revents & kReadableEvents)
			bits |= (slot[i] == 0) ? 0x1 : 0x2;
	*ready = bits;
	return bits == 0 ? ZULN_TIMEDOUT : 0;
}

int zul_netop_tcp_available(zul_iop *iop, zul_socket *sock, int32_t *count) {
	SOCK_GUARD(iop, sock);
	ARG_NONNULL(iop, count, "count");
	int n = 0;
	// FIONREAD writes an int, so it goes through a local, and *count stays unchanged on failure.
	if (ioctl(*sock, FIONREAD, &n) != 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "ioctl(FIONREAD) failed:%s", errtext(err));
	}
	*count = n;
	return 0;
}

int zul_netop_tcp_setnonblocking(zul_iop *iop, zul_socket *sock, int on) {
	return set_nonblocking(iop, sock, on);
}

int zul_netop_getsockname(zul_iop *iop, zul_socket *sock, zul_sockaddr *address) {
	SOCK_GUARD(iop, sock);
	ARG_NONNULL(iop, address, "address");
	// In: the room in the union; out: the size of the address, which is not passed on. The caller
	// tells the form of the address from its family field.
	socklen_t len = sizeof(*address);
	if (getsockname(*sock, &address->sa, &len) != 0)
		return OPS_NOTICE(iop, ZULN_ERR, "getsockname() failed: %s", errtext(errno));
	return 0;
}

int zul_netop_getpeername(zul_iop *iop, zul_socket *sock, zul_sockaddr *address) {
	SOCK_GUARD(iop, sock);
	ARG_NONNULL(iop, address, "address");
	socklen_t len = sizeof(*address);
	if (getpeername(*sock, &address->sa, &len) != 0)
		return OPS_NOTICE(iop, ZULN_ERR, "getpeername() failed: %s", errtext(errno));
	return 0;
}

/* ---- composite stream operations ---- */

int zul_netop_tcp_readfully(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length) {
	// Reads until *length bytes have arrived or the stream ends. An early end is a success with a
	// smaller *length, so callers that need the full amount must compare. On an error *length
	// keeps the requested size and does not tell how much was stored.
	ARG_NONNULL(iop, length, "length");
	auto *out = static_cast<unsigned char *>(buffer);
	uint64_t count = 0;
	while (count < *length) {
		uint64_t n = *length - count;
		const int rc = zul_netop_tcp_read(iop, sock, out + count, &n);
		// The read has already added its own notice; this one records the enclosing operation and
		// passes on the same code.
		if (rc != 0)
			return NET_NOTICE(iop, rc, "TCP read failed");
		if (n == 0)
			break;
		count += n;
	}
	*length = count;
	return 0;
}

int zul_netop_tcp_writefully(zul_iop *iop, zul_socket *sock, const void *data, uint64_t length) {
	const auto *in = static_cast<const unsigned char *>(data);
	uint64_t sent = 0;
	while (sent < length) {
		uint64_t n = length - sent;
		const int rc = zul_netop_tcp_write(iop, sock, in + sent, &n);
		if (rc != 0)
			return NET_NOTICE(iop, rc, "TCP write failed");
		// Without this exit a send that accepts nothing would spin forever. The notice gives the
		// bytes sent before the stall; the caller itself gets just ZULN_IO.
		if (n == 0)
			return NET_NOTICE(iop, ZULN_IO, "stream handled %llu bytes",
			    static_cast<unsigned long long>(sent));
		sent += n;
	}
	return 0;
}

int zul_net_readto(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length,
    int terminator) {
	// Reads one byte per call so that nothing after the terminator is taken from the socket, at
	// the price of a system call for each byte.
	ARG_NONNULL(iop, length, "length");
	auto *out = static_cast<unsigned char *>(buffer);
	const uint64_t capacity = *length;
	const auto term = static_cast<unsigned char>(terminator);
	uint64_t count = 0;
	while (count < capacity) {
		uint64_t n = 1;
		const int rc = zul_netop_tcp_read(iop, sock, out + count, &n);
		if (rc != 0)
			return NET_NOTICE(iop, rc, "failed to read byte from socket");
		// An end of stream after some bytes delivers them as a success; an end before the first
		// byte is ZULN_EOF, returned without a notice.
		if (n == 0) {
			if (count > 0)
				break;
			*length = 0;
			return ZULN_EOF;
		}
		// The terminator is consumed and sits in the buffer but is not counted, so a final count
		// equal to the capacity means it was not reached.
		if (out[count] == term)
			break;
		count++;
	}
	*length = count;
	return 0;
}

// Strips the line end: "ab\r\n" comes from zul_net_readto as 3 bytes and leaves here as 2. No
// terminating null is written, so *length is the sole end mark. End of stream before any byte also
// passes through the error branch, so here ZULN_EOF does leave a notice.
int zul_net_readline(zul_iop *iop, zul_socket *sock, char *buffer, uint64_t *length) {
	const int rc = zul_net_readto(iop, sock, buffer, length, '\n');
	if (rc != 0)
		return NET_NOTICE(iop, rc, "failed to read to newline");
	if (*length > 0 && buffer[*length - 1] == '\r')
		(*length)--;
	return 0;
}

int zul_net_skip(zul_iop *iop, zul_socket *sock, uint64_t count) {
	unsigned char scratch[128];
	while (count > 0) {
		// Asking for no more than what is left to skip keeps the bytes that follow in the socket:
		// 300 is read as at most 128, 128 and 44.
		uint64_t n = count < sizeof(scratch) ? count : sizeof(scratch);
		const int rc = zul_netop_tcp_read(iop, sock, scratch, &n);
		if (rc != 0)
			return NET_NOTICE(iop, rc, "read failed");
		if (n == 0)
			break;
		count -= n;
	}
	return 0;
}

/* ---- options ---- */

int zul_netop_setsockopt(zul_socket *sock, int level, int option, const void *value,
    socklen_t length) {
	// There is no chain to add a notice to, so a null pointer is reported like a failed
	// setsockopt(), by -1 and errno.
	if (sock == nullptr) {
		errno = EINVAL;
		return -1;
	}
	return setsockopt(*sock, level, option, value, length);
}

int zul_netop_setnodelay(zul_socket *sock) {
	int one = 1;
	return zul_netop_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int zul_netop_usekeepalive(zul_iop *iop, zul_socket *sock, int on) {
	(void)on;
	SOCK_GUARD(iop, sock);
	int one = 1;
	if (setsockopt(*sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "failed to set SO_KEEPALIVE: %s",
		    errtext(err));
	}
	return 0;
}

// An expired time-out shows up in later reads as ZULN_AGAIN, the translation of EAGAIN, and not as
// ZULN_TIMEDOUT.
int zul_netop_setrecvtimeout(zul_iop *iop, zul_socket *sock, uint32_t milliseconds) {
	return set_timeout(iop, sock, SO_RCVTIMEO, milliseconds, "SO_RCVTIMEO");
}

int zul_netop_setsendtimeout(zul_iop *iop, zul_socket *sock, uint32_t milliseconds) {
	return set_timeout(iop, sock, SO_SNDTIMEO, milliseconds, "SO_SNDTIMEO");
}

int zul_netop_setrecvbufsize(zul_iop *iop, zul_socket *sock, uint32_t bytes) {
	SOCK_NONNULL(iop, sock);
	// The option takes an int, so larger requests are capped at INT_MAX; uncapped, they would turn
	// negative. The notice below still prints the size that was asked for.
	int value = static_cast<int>(bytes > static_cast<uint32_t>(INT_MAX) ? INT_MAX : bytes);
	if (setsockopt(*sock, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "setsockopt(SO_RCVBUF, %u): %s", bytes,
		    errtext(err));
	}
	return 0;
}

/* ---- UDP ---- */

int zul_netop_udp_openserversocket(zul_iop *iop, zul_socket *sock, zul_sockaddr *address) {
	SOCK_NONNULL(iop, sock);
	ARG_NONNULL(iop, address, "address");
	if (address->sa.sa_family != AF_INET)
		return OPS_NOTICE(iop, ZULN_NOSUP, "unsupported address family");

	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "socket(SOCK_DGRAM): %s", errtext(err));
	}
	if (bind(fd, &address->sa, sizeof(address->s4)) != 0) {
		const int err = errno;
		close(fd);
		return OPS_NOTICE(iop, zul_fromerrno(err), "bind()");
	}
	// Port 0 lets the system choose one. The chosen port is written back in network byte order so
	// that the caller can announce it; a port given by the caller is left as it is.
	if (address->s4.sin_port == 0) {
		zul_sockaddr bound;
		std::memset(&bound, 0, sizeof(bound));
		socklen_t len = sizeof(bound);
		if (getsockname(fd, &bound.sa, &len) != 0) {
			close(fd);
			return OPS_NOTICE(iop, ZULN_ERR, "getsockname()");
		}
		address->s4.sin_port = bound.s4.sin_port;
	}
	*sock = fd;
	return 0;
}

int zul_netop_udp_opensocket(zul_iop *iop, zul_socket *sock, const zul_sockaddr *address) {
	return open_connected(iop, sock, address, SOCK_DGRAM);
}

// Unlike the TCP close, this accepts a socket that is already closed, so it can be called
// repeatedly.
int zul_netop_udp_closesocket(zul_iop *iop, zul_socket *sock) {
	SOCK_NONNULL(iop, sock);
	if (*sock >= 0)
		(void)close(*sock);
	*sock = ZUL_SOCKET_CLOSED;
	return 0;
}

int zul_netop_udp_send(zul_iop *iop, zul_socket *sock, const void *data, uint64_t *length) {
	SOCK_NONNULL(iop, sock);
	ARG_NONNULL(iop, length, "length");
	// A closed socket is not caught beforehand: send() itself fails with EBADF, which the caller
	// sees as ZULN_IO and not as the ZULN_INVAL of the TCP calls.
	const ssize_t n = send(*sock, data, io_count(*length), kSendFlags);
	if (n < 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "send() failed%s", errtext(err));
	}
	*length = static_cast<uint64_t>(n);
	return 0;
}

int zul_netop_udp_recv(zul_iop *iop, zul_socket *sock, void *buffer, uint64_t *length) {
	SOCK_NONNULL(iop, sock);
	ARG_NONNULL(iop, length, "length");
	// Takes one datagram per call. A datagram longer than the buffer is cut and its rest
	// discarded, and a *length of 0 is an empty datagram, not an end of stream.
	const ssize_t n = recv(*sock, buffer, io_count(*length), 0);
	if (n < 0) {
		const int err = errno;
		return OPS_NOTICE(iop, zul_fromerrno(err), "recv() failed:%s", errtext(err));
	}
	*length = static_cast<uint64_t>(n);
	return 0;
}

int zul_netop_udp_setnonblocking(zul_iop *iop, zul_socket *sock, int on) {
	return set_nonblocking(iop, sock, on);
}

} // extern "C"
