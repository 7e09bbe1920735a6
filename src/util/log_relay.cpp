// The local log relay.  A sending process, enabled with a destination that
// begins with "_KORVANE_LOG_NETWORK_", sends every record that passes its
// filter as one UDP datagram holding one JSON object to 127.0.0.1.  A
// receiving process (KorvaneLog_enableNetwork) runs one thread that reads
// those datagrams and writes them into its own log, marking the source with
// "net:".
//
// Datagrams are outside input: anything that does not parse, or lacks the
// source or the message, is dropped without a trace in the log.  Header
// fields taken from a datagram have their control characters replaced, and
// every line of a relayed message after its first is indented, so no text
// of a sender ever stands at the start of a line where a record header
// would.
//
// The receiver thread owns its socket.  Stopping it (disableNetwork or
// shut-down) raises a stop flag and wakes the thread through a pipe; the
// caller then waits until the thread has closed the socket and ended, so
// the port is free again and no thread outlives the logger's mutex.
#include "util/log_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "util/pconf.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_net.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

constexpr size_t kRelayMessageMax = 1024;
constexpr size_t kDatagramMax = 2048;
constexpr uint32_t kPollMs = 1000;
constexpr uint32_t kRecvBufferBytes = 65536;
constexpr uint32_t kMissingLevel = KORVANE_LOG_INFO;
constexpr int32_t kMissingLine = -1;
constexpr size_t kFieldMax = 128;

// Relay sockets, guarded by the log mutex.
zul_socket logclisock = ZUL_SOCKET_CLOSED;
zul_socket logsrvsock = ZUL_SOCKET_CLOSED;

// Receiver control.  ctlMu serialises starting, stopping and waiting; the
// wake pipe is created and closed under it.  running and the condition
// tell when the thread has ended.
// The condition is never destroyed: a detached receiver may still be
// leaving it while the process exits.
std::mutex ctlMu;
int wakeFds[2] = {-1, -1};
std::atomic<bool> stopRequested{false};
std::mutex stateMu;
std::condition_variable &stateCv = *new std::condition_variable;
bool running = false;

struct ReceiverArgs {
	zul_socket sock;
	zul_socket wake;
};

zul_sockaddr loopback(int32_t port) {
	zul_sockaddr a;
	std::memset(&a, 0, sizeof a);
	a.s4.sin_family = AF_INET;
	a.s4.sin_port = htons((uint16_t)(port & 0xffff));
	a.s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// Copies a header field from a datagram, cut to the buffer, with control
// characters replaced by '?'.
const char *headerField(const char *text, char *buf, size_t size) {
	size_t n = 0;
	for (; text[n] != '\0' && n + 1 < size; n++) {
		unsigned char c = (unsigned char)text[n];
		buf[n] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
	}
	buf[n] = '\0';
	return buf;
}

// Copies a relayed message for the log: each line after the first begins
// with a tab, other control characters than the tab become '?', and the
// text ends with a newline.  False when it does not fit (such a record
// would be too long for the log anyway).
bool relayedMessage(const char *text, char *buf, size_t size) {
	size_t n = 0;
	for (size_t i = 0; text[i] != '\0'; i++) {
		unsigned char c = (unsigned char)text[i];
		bool inner = c == '\n' && text[i + 1] != '\0';
		if (n + 3 > size)
			return false;
		if (inner) {
			buf[n++] = '\n';
			buf[n++] = '\t';
		} else if (c == '\n' || c == '\t') {
			buf[n++] = (char)c;
		} else {
			buf[n++] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
		}
	}
	if (n == 0 || buf[n - 1] != '\n') {
		if (n + 2 > size)
			return false;
		buf[n++] = '\n';
	}
	buf[n] = '\0';
	return true;
}

// Handles one received datagram; answers false when the receiver must stop.
bool handleDatagram(const char *text, size_t len) {
	pconf *doc = nullptr;
	// Malformed datagrams are dropped silently: any local process can send
	// them, and none may fill this log.
	if (_pconf_parsejson_quiet(&doc, text, len) != ZULN_OK)
		return true;
	const char *sn = pconf_getstr(doc, nullptr, "sn");
	const char *mg = pconf_getstr(doc, nullptr, "mg");
	if (sn == nullptr || mg == nullptr) {
		pconf_release(&doc);
		return true;
	}
	uint32_t level = pconf_getu32(doc, kMissingLevel, "ll");
	const char *fn = pconf_getstr(doc, nullptr, "fn");

	char source[kFieldMax];
	headerField(sn, source, sizeof source);
	char header[KORVLOG_HEADER_MAX];
	if (fn != nullptr) {
		char file[kFieldMax];
		char function[kFieldMax];
		int32_t line = pconf_get32(doc, kMissingLine, "ln");
		const char *fc = pconf_getstr(doc, "", "fc");
		zul_snprintf(header, sizeof header, "%s [net:%s][%#T %.32s+%d %s()]: ", korvlog_leveltext(level), source,
		    (void *)nullptr, headerField(fn, file, sizeof file), (int)line, headerField(fc, function, sizeof function));
	} else {
		zul_snprintf(header, sizeof header, "%s [net:%s][%#T]:", korvlog_leveltext(level), source, (void *)nullptr);
	}

	// A record always ends its line; a message cut on the way (or sent by
	// a foreign sender) would otherwise run into the next record.
	char message[KORVLOG_RECORD_MAX];
	if (!relayedMessage(mg, message, sizeof message)) {
		pconf_release(&doc);
		return true;
	}

	korvlog_lock();
	int r = korvlog_write_locked(level, header, message);
	korvlog_unlock();
	pconf_release(&doc);
	return r != -1;
}

void runNetworkLogging(void *arg) {
	ReceiverArgs args = *static_cast<ReceiverArgs *>(arg);
	delete static_cast<ReceiverArgs *>(arg);
	zul_socket sock = args.sock;
	char buf[kDatagramMax + 1];

	while (!stopRequested.load(std::memory_order_acquire)) {
		zul_socket wake = args.wake;
		int32_t ready = 0;
		int r = zul_netop_tcp_rpoll2(nullptr, &sock, &wake, &ready, kPollMs);
		if (r == ZULN_TIMEDOUT)
			continue;
		if (r != ZULN_OK) {
			zul_printef("Failed to poll network logging socket: stopping\n");
			break;
		}
		if ((ready & 0x2) || stopRequested.load(std::memory_order_acquire))
			break;
		if (!(ready & 0x1))
			continue;
		uint64_t len = kDatagramMax;
		if (zul_netop_udp_recv(nullptr, &sock, buf, &len) != ZULN_OK)
			continue;
		if (len > kDatagramMax)
			len = kDatagramMax;
		buf[len] = '\0';
		if (!handleDatagram(buf, (size_t)len))
			break;
	}

	zul_netop_udp_closesocket(nullptr, &sock);
	korvlog_lock();
	logsrvsock = ZUL_SOCKET_CLOSED;
	korvlog_unlock();
	zul_task_exiting();
	// Notified under the mutex, so that no waiter returns (and lets the
	// process go on to exit) before this thread is done with the condition.
	std::lock_guard<std::mutex> g(stateMu);
	running = false;
	stateCv.notify_all();
}

// ctlMu held.  Wakes a running receiver and waits until it has ended, then
// closes the wake pipe.
void stopReceiverCtl() {
	if (wakeFds[1] >= 0) {
		char c = 'x';
		ssize_t w;
		do {
			w = ::write(wakeFds[1], &c, 1);
		} while (w < 0 && errno == EINTR);
	}
	{
		std::unique_lock<std::mutex> g(stateMu);
		stateCv.wait(g, [] { return !running; });
	}
	for (int &fd : wakeFds) {
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
	stopRequested.store(false, std::memory_order_release);
}

// A logger entry point's call in progress (see korvlog_call_begin).
class RelayCall {
  public:
	RelayCall() : up_(korvlog_call_begin() != 0) {}
	~RelayCall() {
		if (up_)
			korvlog_call_end();
	}
	RelayCall(const RelayCall &) = delete;
	RelayCall &operator=(const RelayCall &) = delete;
	bool up() const { return up_; }

  private:
	bool up_;
};

} // namespace

// ---- sender ----

int korvlog_relay_client_open(const char *destination) {
	int32_t port = KORVANE_LOG_NETWORK_DEFAULT_PORT;
	const char *colon = std::strchr(destination, ':');
	if (colon != nullptr && zul_strto32(colon + 1, 0, &port) != ZULN_OK)
		return ZULN_INVALARG;
	zul_sockaddr addr = loopback(port);
	return zul_netop_udp_opensocket(nullptr, &logclisock, &addr);
}

int korvlog_relay_client_isopen(void) { return logclisock != ZUL_SOCKET_CLOSED; }

void korvlog_relay_client_close_locked(void) {
	if (logclisock != ZUL_SOCKET_CLOSED)
		zul_netop_udp_closesocket(nullptr, &logclisock);
}

int korvlog_relay_send(
    uint32_t level, const char *source, const char *file, int32_t line, const char *function, const char *message) {
	if (message == nullptr)
		return ZULN_INVAL;
	// Too long for a relayed record: the same answer as a record too long
	// for the log file, and as one whose datagram would not fit.
	if (std::strlen(message) > kRelayMessageMax)
		return ZULN_NOSPC;
	bool site = file != nullptr;
	pconf *doc = nullptr;
	int r = pconf_create(&doc);
	if (r != ZULN_OK)
		return r;
	if (r == ZULN_OK)
		r = pconf_addi(doc, 1, "V");
	if (r == ZULN_OK)
		r = pconf_addstr(doc, "logkey", "K");
	if (r == ZULN_OK)
		r = pconf_addi(doc, 0, "F");
	if (r == ZULN_OK)
		r = pconf_addu(doc, level, "ll");
	if (r == ZULN_OK)
		r = pconf_addstr(doc, source, "sn");
	if (r == ZULN_OK)
		r = pconf_addstr(doc, site ? file : "", "fn");
	if (r == ZULN_OK)
		r = pconf_addi(doc, site ? line : 0, "ln");
	if (r == ZULN_OK)
		r = pconf_addstr(doc, site && function != nullptr ? function : "", "fc");
	if (r == ZULN_OK)
		r = pconf_addstr(doc, message, "mg");
	char text[kDatagramMax];
	if (r == ZULN_OK)
		r = pconf_renderjson(doc, text, sizeof text);
	pconf_release(&doc);
	if (r != ZULN_OK)
		return r;
	uint64_t len = std::strlen(text);
	return zul_netop_udp_send(nullptr, &logclisock, text, &len);
}

// ---- shut-down ----

void korvlog_relay_close_locked(void) {
	korvlog_relay_client_close_locked();
	if (logsrvsock != ZUL_SOCKET_CLOSED) {
		stopRequested.store(true, std::memory_order_release);
		logsrvsock = ZUL_SOCKET_CLOSED;
	}
}

void korvlog_relay_wait_receiver(void) {
	std::lock_guard<std::mutex> g(ctlMu);
	stopReceiverCtl();
}

// ---- receiver ----

int KorvaneLog_enableNetwork(const char *address, int32_t port) {
	RelayCall call;
	if (!call.up())
		return ZULN_CLOSED;
	if (address != nullptr)
		return ZULN_NOSUP;

	std::lock_guard<std::mutex> ctl(ctlMu);
	korvlog_lock();
	bool open = logsrvsock != ZUL_SOCKET_CLOSED;
	korvlog_unlock();
	if (open)
		return ZULN_BUSY;
	// A receiver that stopped by itself leaves its wake pipe behind.
	stopReceiverCtl();

	zul_socket sock = ZUL_SOCKET_CLOSED;
	zul_sockaddr addr = loopback(port);
	int r = zul_netop_udp_openserversocket(nullptr, &sock, &addr);
	if (r != ZULN_OK) {
		zul_printef("Failed to enable network logging: unable to create socket\n");
		return r;
	}
	(void)zul_netop_udp_setnonblocking(nullptr, &sock, 1);
	(void)zul_netop_setrecvbufsize(nullptr, &sock, kRecvBufferBytes);
	if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
		r = zul_fromerrno(errno);
		wakeFds[0] = wakeFds[1] = -1;
		zul_printef("Failed to create network logging task\n");
		zul_netop_udp_closesocket(nullptr, &sock);
		return r;
	}

	korvlog_lock();
	logsrvsock = sock;
	korvlog_unlock();
	{
		std::lock_guard<std::mutex> g(stateMu);
		running = true;
	}
	auto *args = new ReceiverArgs{sock, wakeFds[0]};
	r = zul_task_create(nullptr, runNetworkLogging, args);
	if (r != ZULN_OK) {
		delete args;
		zul_printef("Failed to create network logging task\n");
		korvlog_lock();
		logsrvsock = ZUL_SOCKET_CLOSED;
		korvlog_unlock();
		zul_netop_udp_closesocket(nullptr, &sock);
		{
			std::lock_guard<std::mutex> g(stateMu);
			running = false;
		}
		stopReceiverCtl();
		return r;
	}
	return ZULN_OK;
}

int KorvaneLog_disableNetwork(void) {
	RelayCall call;
	if (!call.up())
		return ZULN_CLOSED;
	std::lock_guard<std::mutex> ctl(ctlMu);
	korvlog_lock();
	if (logsrvsock != ZUL_SOCKET_CLOSED) {
		stopRequested.store(true, std::memory_order_release);
		logsrvsock = ZUL_SOCKET_CLOSED;
	}
	korvlog_unlock();
	stopReceiverCtl();
	return ZULN_OK;
}
