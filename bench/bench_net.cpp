// Network figures: a dictionary added by this process and served by the
// library's own device server on 127.0.0.1, opened remotely by a client of
// the library (in this process, or in child processes for the scale
// figures). Each figure has a floor written with plain sockets here: a TCP
// ping-pong or a one-way stream of framed messages of the same sizes the
// library put on the wire, which the figure measures from the kernel's
// byte counts of the client's connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/dictionary.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"

namespace bench {
namespace {

constexpr int kRoundTripSerial = 8000;
constexpr int kEventSerial = 8001;
constexpr int kIdleSerial = 8100;    // 100 dictionaries for the idle figure
constexpr int kMemorySerial = 10000; // up to 1000 served dictionaries
constexpr int kLocalMemSerial = 12000;
constexpr int kScaleSerial = 14000; // one per scale client
constexpr const char *kServerName = "benchsrv";
constexpr const char *kPassword = "benchpw";
constexpr const char *kKey = "bench/key";
constexpr const char *kValue = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Plain sockets

int free_port() {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
		close(fd);
		return -1;
	}
	close(fd);
	return ntohs(a.sin_port);
}

void no_delay(int fd) {
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listener on 127.0.0.1 and its port.
int listen_loopback(int *port) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
		close(fd);
		return -1;
	}
	*port = ntohs(a.sin_port);
	return fd;
}

int connect_loopback(int port) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	no_delay(fd);
	return fd;
}

// Moves all n bytes with op (read or write), retrying on EINTR; false on
// an error or the end of the stream.
template <typename Buf, typename Op>
bool transfer_full(int fd, Buf *buf, size_t n, Op op) {
	while (n > 0) {
		ssize_t r = op(fd, buf, n);
		if (r <= 0) {
			if (r < 0 && errno == EINTR)
				continue;
			return false;
		}
		buf += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

bool read_full(int fd, char *buf, size_t n) { return transfer_full(fd, buf, n, ::read); }

bool write_full(int fd, const char *buf, size_t n) { return transfer_full(fd, buf, n, ::write); }

// Round trips of `clients` plain TCP ping-pongs at once, each request of
// req bytes answered by a reply of rep bytes; the round-trip samples in
// microseconds of every client.
std::vector<double> raw_ping_pong(int clients, long rounds, size_t req, size_t rep) {
	int port = 0;
	const int lfd = listen_loopback(&port);
	std::vector<std::thread> servers, callers;
	std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
	std::vector<int> cfds;
	for (int c = 0; c < clients; c++)
		cfds.push_back(connect_loopback(port));
	for (int c = 0; c < clients; c++) {
		const int sfd = accept(lfd, nullptr, nullptr);
		no_delay(sfd);
		servers.emplace_back([sfd, req, rep] {
			std::string in(req, '\0'), out(rep, 'r');
			while (read_full(sfd, in.data(), req) && write_full(sfd, out.data(), rep)) {
			}
			close(sfd);
		});
	}
	for (int c = 0; c < clients; c++) {
		callers.emplace_back([&, c] {
			const int fd = cfds[static_cast<size_t>(c)];
			std::string out(req, 'q'), in(rep, '\0');
			std::vector<double> &s = samples[static_cast<size_t>(c)];
			s.reserve(static_cast<size_t>(rounds));
			for (long i = 0; i < rounds + rounds / 10; i++) {
				const uint64_t t0 = now_ns();
				if (!write_full(fd, out.data(), req) || !read_full(fd, in.data(), rep))
					break;
				if (i >= rounds / 10)
					s.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
			}
			shutdown(fd, SHUT_WR);
		});
	}
	for (auto &t : callers)
		t.join();
	for (auto &t : servers)
		t.join();
	for (int fd : cfds)
		close(fd);
	close(lfd);
	std::vector<double> all;
	for (auto &s : samples)
		all.insert(all.end(), s.begin(), s.end());
	return all;
}

// Framed messages per second (per reader) of a one-way stream from one
// writer to `readers` connections: each message a 4-byte length and its
// payload, size bytes in all, written with one write each, read and
// unframed by the reader, for the given seconds.
double raw_stream(int readers, size_t size, double seconds) {
	int port = 0;
	const int lfd = listen_loopback(&port);
	std::vector<int> wfds, rfds;
	for (int c = 0; c < readers; c++) {
		rfds.push_back(connect_loopback(port));
		const int s = accept(lfd, nullptr, nullptr);
		no_delay(s);
		wfds.push_back(s);
	}
	std::vector<long> counts(static_cast<size_t>(readers), 0);
	std::vector<std::thread> rs;
	for (int c = 0; c < readers; c++) {
		rs.emplace_back([&, c] {
			std::vector<char> buf(1 << 16);
			size_t have = 0;
			long n = 0;
			for (;;) {
				ssize_t r = read(rfds[static_cast<size_t>(c)], buf.data() + have, buf.size() - have);
				if (r <= 0)
					break;
				have += static_cast<size_t>(r);
				size_t off = 0;
				while (have - off >= 4) {
					uint32_t len;
					memcpy(&len, buf.data() + off, 4);
					if (have - off < 4 + len)
						break;
					off += 4 + len;
					n++;
				}
				memmove(buf.data(), buf.data() + off, have - off);
				have -= off;
			}
			counts[static_cast<size_t>(c)] = n;
		});
	}
	std::string msg(size < 5 ? 5 : size, 'e');
	const uint32_t len = static_cast<uint32_t>(msg.size() - 4);
	memcpy(msg.data(), &len, 4);
	const uint64_t t0 = now_ns();
	const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
	while (now_ns() < end) {
		for (int k = 0; k < 64; k++) {
			for (int fd : wfds)
				write_full(fd, msg.data(), msg.size());
		}
	}
	for (int fd : wfds)
		shutdown(fd, SHUT_WR);
	for (auto &t : rs)
		t.join();
	const double elapsed = static_cast<double>(now_ns() - t0) / 1e9;
	for (int fd : wfds)
		close(fd);
	for (int fd : rfds)
		close(fd);
	close(lfd);
	long least = counts.empty() ? 0 : counts[0];
	for (long n : counts)
		least = std::min(least, n);
	return static_cast<double>(least) / elapsed;
}

// ---------------------------------------------------------------------------
// The library's connection, seen from the kernel

struct WireBytes {
	uint64_t sent = 0, received = 0;
};

// Bytes sent and received by this process's TCP connections to the port
// (the client side of the library's connections to its device server).
WireBytes wire_bytes(int port) {
	WireBytes w;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return w;
	while (dirent *e = readdir(d)) {
		const int fd = atoi(e->d_name);
		if (fd <= 2)
			continue;
		sockaddr_in peer{};
		socklen_t len = sizeof peer;
		if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
		    ntohs(peer.sin_port) != port)
			continue;
		tcp_info info{};
		socklen_t il = sizeof info;
		if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &il) == 0) {
			w.sent += info.tcpi_bytes_acked;
			w.received += info.tcpi_bytes_received;
		}
	}
	closedir(d);
	return w;
}

// ---------------------------------------------------------------------------
// Library channels

KorvaneDictionaryHandle make_channel(int serial, bool remote) {
	KorvaneDictionaryHandle ch = nullptr;
	KorvaneDictionary_create(&ch);
	Korvane_setDeviceSerialNumber(handle_of(ch), serial);
	if (remote)
		Korvane_setIsRemote(handle_of(ch), 1);
	else
		Korvane_setIsLocal(handle_of(ch), 1);
	return ch;
}

void drop_channel(KorvaneDictionaryHandle &ch) {
	if (ch == nullptr)
		return;
	Korvane_close(handle_of(ch));
	KorvaneDictionary_delete(&ch);
}

bool attached(KorvaneDictionaryHandle ch) {
	int a = 0;
	return Korvane_getAttached(handle_of(ch), &a) == EKORVANE_OK && a != 0;
}

// Opens every channel at once and waits until all are attached.
bool open_all(std::vector<KorvaneDictionaryHandle> &chs, double seconds) {
	for (auto ch : chs)
		Korvane_open(handle_of(ch));
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	for (auto ch : chs) {
		while (!attached(ch)) {
			if (now_ns() > end)
				return false;
			usleep(1000);
		}
	}
	return true;
}

// What a client's update handler saw of the event stream: the values are
// the sequence numbers 1, 2, 3, ...; an "end" key closes the stream. A
// value past the next one expected is a gap (events shed by a full queue);
// a value at or before the last one seen is out of order.
struct EventSink {
	std::atomic<long> count{0};
	std::atomic<long> out_of_order{0};
	std::atomic<long> skipped{0};
	std::atomic<bool> ended{false};
	// Written by the handler's thread and, between streams, by the thread
	// that starts a stream (in a client child with no lock in common).
	std::atomic<long> expect{1};
	std::atomic<uint64_t> first_ns{0}, last_ns{0};

	// Starts counting a new stream; only while no event is being handled.
	void restart() {
		count.store(0);
		out_of_order.store(0);
		skipped.store(0);
		expect.store(1);
		first_ns.store(0);
		last_ns.store(0);
	}
};

void on_event(KorvaneDictionaryHandle, void *ctx, const char *key, const char *value) {
	EventSink *s = static_cast<EventSink *>(ctx);
	if (strcmp(key, "end") == 0) {
		s->ended.store(true);
		return;
	}
	const long v = atol(value);
	const long expect = s->expect.load(std::memory_order_relaxed);
	if (v < expect)
		s->out_of_order.fetch_add(1, std::memory_order_relaxed);
	else if (v > expect)
		s->skipped.fetch_add(v - expect, std::memory_order_relaxed);
	if (v >= expect)
		s->expect.store(v + 1, std::memory_order_relaxed);
	const uint64_t t = now_ns();
	if (s->first_ns.load(std::memory_order_relaxed) == 0)
		s->first_ns.store(t, std::memory_order_relaxed);
	s->last_ns.store(t, std::memory_order_relaxed);
	s->count.fetch_add(1, std::memory_order_release);
}

// The channel the device server opened on this process's own dictionary
// for its network clients (retained), or null while no client has it open.
KorvaneChannel *served_channel(int serial) {
	KorvaneDevice *found = nullptr;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (!isNetworkKorvane(device) && device->deviceInfo.serialNumber == serial) {
			found = device;
			KorvaneRetain(found);
			break;
		}
	}
	KorvaneUnlockDevices();
	if (found == nullptr)
		return nullptr;
	KorvaneChannel *ch = getAttachedChannel(found, 0);
	KorvaneRelease(&found);
	return ch;
}

// The server's application changes the key as fast as it can for the
// given seconds: synchronous settings on the served channel, whose change
// events the device server sends to every network opener. Then it sets
// "end". Answers the number of changes.
long change_keys(KorvaneChannel *served, double seconds) {
	char value[32];
	long n = 0;
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (now_ns() < end) {
		for (int k = 0; k < 64; k++) {
			snprintf(value, sizeof value, "%ld", n + 1);
			if (bridgeSendToDevice(served, BP_DICTIONARYSET, nullptr, nullptr, "%s,%s", kKey, value) != EKORVANE_OK)
				return n;
			n++;
		}
	}
	bridgeSendToDevice(served, BP_DICTIONARYSET, nullptr, nullptr, "%s,%s", "end", "1");
	return n;
}

bool wait_until(double seconds, const std::function<bool()> &cond) {
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (!cond()) {
		if (now_ns() > end)
			return false;
		usleep(1000);
	}
	return true;
}

struct Net {
	KorvaneServer *server = nullptr;
	int port = 0;
	bool up = false;
};

bool start_network(Net &net) {
	net.port = free_port();
	if (KorvaneNet_startServer(0, AF_INET, "bench", "127.0.0.1", net.port, kPassword, &net.server) != 0)
		return false;
	if (KorvaneNet_addServer(kServerName, "127.0.0.1", net.port, kPassword, 0) != 0)
		return false;
	net.up = true;
	return true;
}

void stop_network(Net &net) {
	if (!net.up)
		return;
	KorvaneNet_removeServer(kServerName);
	KorvaneNet_stopServer(&net.server);
	net.up = false;
}

// ---------------------------------------------------------------------------
// 1. Setting round trip, 2. event rate

void round_trip_figures(Report &report, const Options &opt, const Net &net) {
	KorvaneDictionary_addDictionary(kRoundTripSerial, "bench round trip");
	KorvaneDictionaryHandle ch = make_channel(kRoundTripSerial, true);
	if (Korvane_openWaitForAttachment(handle_of(ch), 10000) != EKORVANE_OK) {
		fprintf(stderr, "bench: the remote dictionary did not open\n");
		KorvaneDictionary_delete(&ch);
		return;
	}
	// Warm-up, and the bytes one setting puts on the wire each way.
	const long warm = opt.quick ? 200 : 1000;
	const WireBytes w0 = wire_bytes(net.port);
	for (long i = 0; i < warm; i++)
		KorvaneDictionary_set(ch, kKey, kValue);
	const WireBytes w1 = wire_bytes(net.port);
	const size_t req = static_cast<size_t>((w1.sent - w0.sent) / static_cast<uint64_t>(warm));
	const size_t rep = static_cast<size_t>((w1.received - w0.received) / static_cast<uint64_t>(warm));

	const long rounds = opt.quick ? 1000 : 20000;
	std::vector<double> ours;
	ours.reserve(static_cast<size_t>(rounds));
	for (long i = 0; i < rounds; i++) {
		const uint64_t t0 = now_ns();
		if (KorvaneDictionary_set(ch, kKey, kValue) != EKORVANE_OK)
			break;
		ours.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
	}
	std::vector<double> raw = raw_ping_pong(1, rounds, req ? req : 1, rep ? rep : 1);
	const std::string sizes = std::to_string(req) + " B request, " + std::to_string(rep) + " B reply";
	Row med{"setting round trip, median", "us", quantile(ours, 0.5), quantile(raw, 0.5), Target::MaxRatio, 2,
	    "raw TCP ping-pong, " + sizes};
	Row p99{"setting round trip, p99", "us", quantile(ours, 0.99), quantile(raw, 0.99), Target::MaxRatio, 2, med.note};
	report.add(med);
	report.add(p99);
	drop_channel(ch);
}

void event_figures(Report &report, const Options &opt, const Net &net) {
	KorvaneDictionary_addDictionary(kEventSerial, "bench events");
	KorvaneDictionaryHandle remote = make_channel(kEventSerial, true);
	EventSink sink;
	KorvaneDictionary_setOnUpdateHandler(remote, on_event, &sink);
	KorvaneDictionary_setOnAddHandler(remote, on_event, &sink);
	KorvaneChannel *served = nullptr;
	if (Korvane_openWaitForAttachment(handle_of(remote), 10000) != EKORVANE_OK ||
	    (served = served_channel(kEventSerial)) == nullptr) {
		fprintf(stderr, "bench: the event dictionary did not open\n");
		drop_channel(remote);
		return;
	}
	// The first change adds the key; its event ("0") is not part of the
	// counted stream.
	sink.expect = 0;
	bridgeSendToDevice(served, BP_DICTIONARYSET, nullptr, nullptr, "%s,%s", kKey, "0");
	wait_until(5, [&] { return sink.count.load() >= 1; });
	sink.restart();

	const double seconds = opt.quick ? 1 : 10;
	const WireBytes w0 = wire_bytes(net.port);
	const uint64_t t0 = now_ns();
	const long sent = change_keys(served, seconds);
	const bool ended = wait_until(30, [&] { return sink.ended.load(); });
	const uint64_t t1 = now_ns();
	const WireBytes w1 = wire_bytes(net.port);
	const long got = sink.count.load(std::memory_order_acquire);
	const double span = static_cast<double>(t1 - t0) / 1e9;
	const size_t size =
	    got > 0 ? static_cast<size_t>((w1.received - w0.received) / static_cast<uint64_t>(got + 1)) : 64;
	if (!ended)
		fprintf(stderr, "bench: the end of the event stream never arrived\n");

	report.add(Row{"event rate, 1 client", "events/s", static_cast<double>(got) / span,
	    raw_stream(1, size, opt.quick ? 0.5 : 3), Target::MinRatio, 0.5,
	    "raw one-way stream of framed " + std::to_string(size) + " B messages"});
	// Events of one channel reach its handler in order: anything out of
	// order is a fault. Events lost to a full event queue are the bounded
	// queues' design, shown as a count: these change events carry state, so
	// only the hard limit (4096 per queue) refuses them, and each loss is
	// told by an error event (data events are shed at 200, silently).
	report.add(Row{"events out of order", "events", static_cast<double>(sink.out_of_order.load()), 0, Target::Exact, 0,
	    std::to_string(sent) + " changes sent, " + std::to_string(got) + " arrived"});
	report.add(
	    Row{"events shed by full queues, 1 client", "events", static_cast<double>(sent - got), 0, Target::None, 0,
	        "bounded event queues (4096 change events) overflowed; " + std::to_string(sink.skipped.load()) +
	            " missing in the sequence"});
	KorvaneRelease(&served);
	drop_channel(remote);
}

// ---------------------------------------------------------------------------
// 4. Idle cost, 5. memory per channel

std::vector<KorvaneDictionaryHandle> channels_of(int first, int count, bool remote) {
	std::vector<KorvaneDictionaryHandle> v;
	for (int i = 0; i < count; i++)
		v.push_back(make_channel(first + i, remote));
	return v;
}

void idle_and_memory_figures(Report &report, const Options &opt) {
	const int idle = 100;
	for (int i = 0; i < idle; i++)
		KorvaneDictionary_addDictionary(kIdleSerial + i, "bench idle");
	std::vector<KorvaneDictionaryHandle> chs = channels_of(kIdleSerial, idle, true);
	if (!open_all(chs, 60)) {
		fprintf(stderr, "bench: the idle channels did not open\n");
	} else {
		const double seconds = opt.quick ? 1 : 30;
		// The opens' last replies and status packets settle first.
		usleep(opt.quick ? 200000 : 2000000);
		const double c0 = cpu_seconds();
		const uint64_t t0 = now_ns();
		usleep(static_cast<useconds_t>(seconds * 1e6));
		const double used = cpu_seconds() - c0;
		const double wall = static_cast<double>(now_ns() - t0) / 1e9;
		report.add(Row{"idle cost, 100 remote channels", "% core", 100.0 * used / wall, 0, Target::MaxValue, 0.1,
		    "client and server in this one process; a process asleep costs 0"});
	}
	for (auto &ch : chs)
		drop_channel(ch);
	for (int i = 0; i < idle; i++)
		KorvaneDictionary_removeDictionary(kIdleSerial + i);

	// Resident size grown per open channel: remote channels (client and
	// server side, in this process) against the same channels opened
	// locally.
	const int n = opt.quick ? 100 : 1000;
	for (int i = 0; i < n; i++) {
		KorvaneDictionary_addDictionary(kMemorySerial + i, "bench memory");
		KorvaneDictionary_addDictionary(kLocalMemSerial + i, "bench memory local");
	}
	usleep(500000);
	std::vector<KorvaneDictionaryHandle> local = channels_of(kLocalMemSerial, n, false);
	const size_t l0 = resident_bytes();
	const bool lok = open_all(local, 60);
	const size_t l1 = resident_bytes();
	std::vector<KorvaneDictionaryHandle> remote = channels_of(kMemorySerial, n, true);
	const size_t r0 = resident_bytes();
	const bool rok = open_all(remote, 120);
	const size_t r1 = resident_bytes();
	if (lok && rok) {
		const double per_remote = static_cast<double>(r1 > r0 ? r1 - r0 : 0) / n / 1024.0;
		const double per_local = static_cast<double>(l1 > l0 ? l1 - l0 : 0) / n / 1024.0;
		report.add(Row{"memory per remote channel (" + std::to_string(n) + ")", "KiB", per_remote, per_local,
		    Target::MaxValue, 16, "the same channels opened locally"});
	} else {
		fprintf(stderr, "bench: the memory channels did not open\n");
	}
	for (auto &ch : remote)
		drop_channel(ch);
	for (auto &ch : local)
		drop_channel(ch);
	for (int i = 0; i < n; i++) {
		KorvaneDictionary_removeDictionary(kMemorySerial + i);
		KorvaneDictionary_removeDictionary(kLocalMemSerial + i);
	}
}

// ---------------------------------------------------------------------------
// 6. Scale: clients in child processes
//
// A child runs `bench --client PORT SERIAL ROUNDS`: it opens the served
// dictionary SERIAL and the shared event dictionary remotely, says
// "ready", waits for a line on its standard input, makes ROUNDS settings
// and writes "rt MEDIAN P99"; then it counts the events of the shared
// dictionary until "end" and writes "ev COUNT OUT_OF_ORDER SECONDS".

struct Child {
	pid_t pid = -1;
	FILE *out = nullptr; // the child's standard output
	int in = -1;         // the child's standard input
};

Child spawn_client(const char *self, int port, int serial, long rounds) {
	int to[2], from[2];
	Child c;
	if (pipe(to) != 0 || pipe(from) != 0)
		return c;
	c.pid = fork();
	if (c.pid == 0) {
		dup2(to[0], 0);
		dup2(from[1], 1);
		close(to[1]);
		close(from[0]);
		const std::string p = std::to_string(port), s = std::to_string(serial), r = std::to_string(rounds);
		execl(self, self, "--client", p.c_str(), s.c_str(), r.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	close(to[0]);
	close(from[1]);
	c.in = to[1];
	c.out = fdopen(from[0], "r");
	return c;
}

bool child_line(Child &c, char *buf, size_t size) {
	return c.out != nullptr && fgets(buf, static_cast<int>(size), c.out);
}

void scale_figures(Report &report, const Options &opt, const char *self, const Net &net) {
	const int counts[] = {1, 8, 64};
	const long rounds = opt.quick ? 200 : 5000;
	// The shared event dictionary with both keys present, when the event
	// figures did not leave it so: the children count update events only.
	if (!opt.runs("events")) {
		KorvaneDictionary_addDictionary(kEventSerial, "bench events");
		KorvaneDictionaryHandle local = make_channel(kEventSerial, false);
		if (Korvane_openWaitForAttachment(handle_of(local), 10000) == EKORVANE_OK) {
			KorvaneDictionary_set(local, kKey, "0");
			KorvaneDictionary_set(local, "end", "0");
		}
		drop_channel(local);
	}
	for (int clients : counts) {
		if (opt.quick && clients > 8)
			break;
		for (int i = 0; i < clients; i++)
			KorvaneDictionary_addDictionary(kScaleSerial + i, "bench scale");
		std::vector<Child> kids;
		for (int i = 0; i < clients; i++)
			kids.push_back(spawn_client(self, net.port, kScaleSerial + i, rounds));
		char line[256];
		bool ok = true;
		for (auto &k : kids)
			ok = ok && child_line(k, line, sizeof line) && strncmp(line, "ready", 5) == 0;
		std::vector<double> medians, p99s;
		std::vector<double> rates;
		long lost = 0, disorder = 0;
		long sent = 0;
		KorvaneChannel *served = ok ? served_channel(kEventSerial) : nullptr;
		ok = ok && served != nullptr;
		if (ok) {
			for (auto &k : kids)
				ok = ok && write(k.in, "go\n", 3) == 3;
			for (auto &k : kids) {
				double m = 0, p = 0;
				if (child_line(k, line, sizeof line) && sscanf(line, "rt %lf %lf", &m, &p) == 2) {
					medians.push_back(m);
					p99s.push_back(p);
				} else {
					ok = false;
				}
			}
			sent = change_keys(served, opt.quick ? 0.5 : 5);
			for (auto &k : kids) {
				long n = 0, bad = 0;
				double secs = 0;
				if (child_line(k, line, sizeof line) && sscanf(line, "ev %ld %ld %lf", &n, &bad, &secs) == 3) {
					rates.push_back(secs > 0 ? static_cast<double>(n) / secs : 0);
					lost += sent - n;
					disorder += bad;
				} else {
					ok = false;
				}
			}
		}
		if (served != nullptr)
			KorvaneRelease(&served);
		for (auto &k : kids) {
			if (k.in >= 0)
				close(k.in);
			if (k.out != nullptr)
				fclose(k.out);
			int status = 0;
			if (k.pid > 0)
				waitpid(k.pid, &status, 0);
		}
		for (int i = 0; i < clients; i++)
			KorvaneDictionary_removeDictionary(kScaleSerial + i);
		if (!ok || medians.empty()) {
			fprintf(stderr, "bench: the scale run with %d clients failed\n", clients);
			continue;
		}
		// The round trip a client sees (median of the clients' medians),
		// against the same number of plain ping-pongs at once with the
		// sizes of the single-client figure.
		std::vector<double> raw = raw_ping_pong(clients, rounds, 250, 100);
		const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
		report.add(Row{"scale: round trip median, " + n, "us", quantile(medians, 0.5), quantile(raw, 0.5), Target::None,
		    0, "as many plain ping-pongs at once"});
		double least = rates.empty() ? 0 : rates[0];
		for (double r : rates)
			least = std::min(least, r);
		report.add(Row{"scale: events/s to each of " + n, "events/s", least,
		    raw_stream(clients, 120, opt.quick ? 0.3 : 2), Target::None, 0,
		    "one plain writer to as many readers; " + std::to_string(lost) + " events shed by full queues"});
		report.add(Row{"scale: events out of order, " + n, "events", static_cast<double>(disorder), 0, Target::Exact, 0,
		    "over all clients"});
	}
}

} // namespace

int client_main(int argc, char **argv) {
	if (argc < 5)
		return 2;
	const int port = atoi(argv[2]);
	const int serial = atoi(argv[3]);
	const long rounds = atol(argv[4]);
	Korvane22Initialize();
	if (KorvaneNet_addServer(kServerName, "127.0.0.1", port, kPassword, 0) != 0)
		return 1;
	KorvaneDictionaryHandle ch = make_channel(serial, true);
	KorvaneDictionaryHandle ev = make_channel(kEventSerial, true);
	EventSink sink;
	KorvaneDictionary_setOnUpdateHandler(ev, on_event, &sink);
	if (Korvane_openWaitForAttachment(handle_of(ch), 30000) != EKORVANE_OK ||
	    Korvane_openWaitForAttachment(handle_of(ev), 30000) != EKORVANE_OK)
		return 1;
	printf("ready\n");
	fflush(stdout);
	char line[64];
	if (fgets(line, sizeof line, stdin) == nullptr)
		return 1;
	std::vector<double> s;
	for (long i = 0; i < rounds; i++) {
		const uint64_t t0 = now_ns();
		if (KorvaneDictionary_set(ch, kKey, kValue) != EKORVANE_OK)
			break;
		s.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
	}
	const double med = quantile(s, 0.5), p99 = quantile(s, 0.99);
	// The stream starts after every client reported; values restart at 1.
	sink.restart();
	printf("rt %.3f %.3f\n", med, p99);
	fflush(stdout);
	wait_until(60, [&] { return sink.ended.load(); });
	const long n = sink.count.load(std::memory_order_acquire);
	const uint64_t first = sink.first_ns.load(), last = sink.last_ns.load();
	const double secs = last > first ? static_cast<double>(last - first) / 1e9 : 0;
	printf("ev %ld %ld %.6f\n", n, sink.out_of_order.load(), secs);
	fflush(stdout);
	drop_channel(ev);
	drop_channel(ch);
	KorvaneNet_removeServer(kServerName);
	Korvane_finalize(0);
	return 0;
}

void run_network(Report &report, const Options &opt, const char *self) {
	signal(SIGPIPE, SIG_IGN);
	Korvane22Initialize();
	Net net;
	if (!start_network(net)) {
		fprintf(stderr, "bench: the device server did not start\n");
		return;
	}
	if (opt.runs("roundtrip"))
		round_trip_figures(report, opt, net);
	if (opt.runs("events"))
		event_figures(report, opt, net);
	if (opt.runs("idle"))
		idle_and_memory_figures(report, opt);
	if (opt.runs("scale"))
		scale_figures(report, opt, self, net);
	stop_network(net);
}

} // namespace bench
