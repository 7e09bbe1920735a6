// Network figures: a dictionary added by this process and served by the
// library's own device server on 127.0.0.1, opened remotely by a client of
// the library (in this process, or in child processes for the scale
// figures). Each figure has a floor written with plain sockets (floor.h)
// with the message sizes the library put on the wire, which the figure
// measures from the kernel's byte counts of the client's connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/tcp.h>
#include <math.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
#include "floor.h"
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
constexpr int kWarmMemSerial = 13000;
constexpr int kScaleSerial = 14000; // one per scale client
constexpr const char *kServerName = "benchsrv";
constexpr const char *kPassword = "benchpw";
constexpr const char *kKey = "bench/key";
constexpr const char *kValue = "0123456789abcdef";

// How long after a stream's last change its end may take to reach the
// handler for the stream to count as delivered within its window.
constexpr double kEndGrace = 0.25;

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

bool wait_until(double seconds, const std::function<bool()> &cond) {
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (!cond()) {
		if (now_ns() > end)
			return false;
		usleep(1000);
	}
	return true;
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

void on_change(KorvaneDictionaryHandle, void *ctx, const char *key, const char *value) {
	static_cast<EventSink *>(ctx)->take(key, value);
}

void on_error(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	static_cast<EventSink *>(ctx)->errors.fetch_add(1, std::memory_order_relaxed);
}

// Counts a channel's changes and error events into the sink.
void count_into(KorvaneDictionaryHandle ch, EventSink *sink) {
	KorvaneDictionary_setOnUpdateHandler(ch, on_change, sink);
	KorvaneDictionary_setOnAddHandler(ch, on_change, sink);
	Korvane_setOnErrorHandler(handle_of(ch), on_error, sink);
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

// The number of the client's mirrors of the server's devices with serial
// numbers first .. first + count - 1.
int mirrors_of(int first, int count) {
	int n = 0;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		const int serial = device->deviceInfo.serialNumber;
		if (isNetworkKorvane(device) && serial >= first && serial < first + count)
			n++;
	}
	KorvaneUnlockDevices();
	return n;
}

int set_on_served(KorvaneChannel *served, const char *key, const char *value) {
	return bridgeSendToDevice(served, BP_DICTIONARYSET, nullptr, nullptr, "%s,%s", key, value);
}

// How a stream's end reached its handler.
enum class Ended { InTime, Late, Never };

// Sets "end" to the stream's id until the handler has seen it (a change
// lost at a hard limit may be this one too), for at most the seconds
// given after the first grace.
Ended end_stream(KorvaneChannel *served, EventSink &sink, long id, double grace, double seconds) {
	const std::string v = std::to_string(id);
	auto seen = [&] { return sink.ended.load(std::memory_order_acquire) == id; };
	set_on_served(served, "end", v.c_str());
	if (wait_until(grace, seen))
		return Ended::InTime;
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (now_ns() < end) {
		set_on_served(served, "end", v.c_str());
		if (wait_until(0.5, seen))
			return Ended::Late;
	}
	return Ended::Never;
}

// The server's application changes the key as fast as it can for the
// given seconds: synchronous settings on the served channel, whose change
// events the device server sends to every network opener. Answers the
// number of changes.
long change_keys(KorvaneChannel *served, double seconds) {
	char value[32];
	long n = 0;
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (now_ns() < end) {
		for (int k = 0; k < 64; k++) {
			snprintf(value, sizeof value, "%ld", n + 1);
			if (set_on_served(served, kKey, value) != EKORVANE_OK)
				return n;
			n++;
		}
	}
	return n;
}

// As change_keys, paced: change k (from 1) is made once k / rate seconds
// of the window have passed (a sleep's length later at most).
long change_keys_paced(KorvaneChannel *served, double rate, double seconds) {
	char value[32];
	long n = 0;
	const uint64_t t0 = now_ns();
	const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
	for (;;) {
		const uint64_t now = now_ns();
		if (now >= end)
			return n;
		const long due = static_cast<long>(static_cast<double>(now - t0) * rate / 1e9);
		if (n >= due) {
			const uint64_t next = std::min(end, t0 + static_cast<uint64_t>(static_cast<double>(n + 1) * 1e9 / rate));
			// Asleep rather than spinning, so that a loaded machine keeps
			// its cores for the threads measured; the changes then due go
			// out together.
			if (next > now) {
				const uint64_t ns = next - now;
				timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
				nanosleep(&ts, nullptr);
			}
			continue;
		}
		for (int k = 0; k < 64 && n < due; k++) {
			snprintf(value, sizeof value, "%ld", n + 1);
			if (set_on_served(served, kKey, value) != EKORVANE_OK)
				return n;
			n++;
		}
	}
}

struct Net {
	KorvaneServer *server = nullptr;
	int port = 0;
	bool up = false;
};

int free_port() {
	int port = 0;
	const int fd = listen_loopback(&port);
	if (fd < 0)
		return -1;
	close(fd);
	return port;
}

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
// 1. Setting round trip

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

	RawPingPong raw(req, rep);
	for (long i = 0; i < warm && raw.ok(); i++)
		raw.round();
	// Blocks of each in turn, the first of each pair alternating, so that
	// both see the same machine over the run.
	const long rounds = opt.quick ? 1000 : 20000;
	const long block = opt.quick ? 100 : 500;
	std::vector<double> ours, floor;
	ours.reserve(static_cast<size_t>(rounds));
	floor.reserve(static_cast<size_t>(rounds));
	bool failed = !raw.ok();
	auto ours_block = [&] {
		for (long i = 0; i < block && !failed; i++) {
			const uint64_t t0 = now_ns();
			failed = KorvaneDictionary_set(ch, kKey, kValue) != EKORVANE_OK;
			ours.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
		}
	};
	auto raw_block = [&] {
		for (long i = 0; i < block && !failed; i++) {
			const double us = raw.round();
			failed = us < 0;
			floor.push_back(us);
		}
	};
	for (long b = 0; b < rounds / block && !failed; b++) {
		if (b % 2 == 0) {
			ours_block();
			raw_block();
		} else {
			raw_block();
			ours_block();
		}
	}
	drop_channel(ch);
	if (failed) {
		fprintf(stderr, "bench: a round trip failed\n");
		return;
	}
	const std::string note =
	    fmt("raw TCP ping-pong, %zu B request, %zu B reply, in blocks of %ld between ours", req, rep, block);
	report.add(
	    Row{"setting round trip, median", "us", quantile(ours, 0.5), quantile(floor, 0.5), Target::MaxRatio, 2, note});
	report.add(
	    Row{"setting round trip, p99", "us", quantile(ours, 0.99), quantile(floor, 0.99), Target::MaxRatio, 2, note});
}

// ---------------------------------------------------------------------------
// 2. Event rate

// One stream of changes from the server's application to the client's
// handler and what the handler saw of it.
struct Trial {
	double rate = 0; // asked for; 0: as fast as the application can
	double window = 0;
	long sent = 0, got = 0, skipped = 0, disorder = 0, errors = 0;
	bool ended = false;    // the end reached the handler within its grace
	bool drained = false;  // the end reached the handler at all: nothing is in flight
	double size = 0;       // bytes on the wire per change
	bool kept_pace = true; // the application made its changes at the rate

	double sent_rate() const { return window > 0 ? static_cast<double>(sent) / window : 0; }
	// Every change reached the handler, in order, within the window.
	bool whole() const { return ended && kept_pace && got == sent && skipped == 0 && disorder == 0 && errors == 0; }
};

Trial run_stream(KorvaneChannel *served, EventSink &sink, int port, double rate, double window, long id, double drain) {
	Trial t;
	t.rate = rate;
	sink.restart();
	const WireBytes w0 = wire_bytes(port);
	const uint64_t t0 = now_ns();
	t.sent = rate > 0 ? change_keys_paced(served, rate, window) : change_keys(served, window);
	t.window = static_cast<double>(now_ns() - t0) / 1e9;
	const Ended ended = end_stream(served, sink, id, kEndGrace, drain);
	t.ended = ended == Ended::InTime;
	t.drained = ended != Ended::Never;
	const WireBytes w1 = wire_bytes(port);
	t.got = sink.count.load(std::memory_order_acquire);
	t.skipped = sink.skipped.load();
	t.disorder = sink.out_of_order.load();
	t.errors = sink.errors.load();
	t.size = t.got > 0 ? static_cast<double>(w1.received - w0.received) / static_cast<double>(t.got + t.errors + 1) : 0;
	t.kept_pace = rate <= 0 || static_cast<double>(t.sent) >= 0.98 * rate * window;
	return t;
}

void event_figures(Report &report, const Options &opt, const Net &net) {
	KorvaneDictionary_addDictionary(kEventSerial, "bench events");
	KorvaneDictionaryHandle remote = make_channel(kEventSerial, true);
	EventSink sink;
	count_into(remote, &sink);
	KorvaneChannel *served = nullptr;
	if (Korvane_openWaitForAttachment(handle_of(remote), 10000) != EKORVANE_OK ||
	    (served = served_channel(kEventSerial)) == nullptr) {
		fprintf(stderr, "bench: the event dictionary did not open\n");
		drop_channel(remote);
		return;
	}
	// The first changes add the keys; their events are not counted.
	set_on_served(served, kKey, "0");
	long id = 0;
	if (end_stream(served, sink, ++id, 5, 5) == Ended::Never) {
		fprintf(stderr, "bench: no change of the event dictionary arrived\n");
		KorvaneRelease(&served);
		drop_channel(remote);
		return;
	}

	const double window = opt.quick ? 0.5 : 10;
	const double search_window = opt.quick ? 0.2 : 1;
	const double drain = opt.quick ? 3 : 30;
	const int steps = opt.quick ? 4 : 8;
	long disorder = 0;
	int runs = 0;
	bool broken = false; // a stream's end never arrived: the next would count its changes
	// The floor is sampled after each of our streams, at the message size
	// the first one measured, so that it meets the machine as ours did
	// over the whole search; its figure is the median of the samples.
	const bool parses = raw_stream_parses();
	const double floor_window = opt.quick ? 0.2 : 1;
	size_t floor_size = 0;
	std::vector<double> floor_samples;
	auto stream = [&](double rate, double w) {
		Trial t = run_stream(served, sink, net.port, rate, w, ++id, drain);
		disorder += t.disorder;
		runs++;
		broken = broken || !t.drained;
		if (floor_size == 0)
			floor_size = static_cast<size_t>(llround(t.size));
		if (parses && floor_size > 0)
			floor_samples.push_back(raw_stream(1, floor_size, floor_window));
		return t;
	};

	// As fast as the application can: what the bounded queues shed.
	const Trial unpaced = stream(0, window);
	// The highest paced rate that arrives whole: a search with short
	// windows between a rate that arrived whole and one that did not, from
	// the rate the unpaced stream arrived at, then the full window at the
	// best rate found, lowered until it arrives whole.
	Trial best;
	bool found = false;
	double short_best = 0; // the best rate of the short streams
	if (unpaced.whole()) {
		best = unpaced;
		found = true;
	} else {
		double lo = 0, hi = unpaced.sent_rate();
		double r = std::min(static_cast<double>(unpaced.got) / unpaced.window, 0.95 * hi);
		for (int step = 0; step < steps && r >= 1000 && !broken; step++) {
			const Trial t = stream(r, search_window);
			(t.whole() ? lo : hi) = r;
			if (lo > 0 && hi / lo < 1.05)
				break;
			r = lo > 0 ? sqrt(lo * hi) : r / 2;
		}
		short_best = lo;
		for (int tries = 0; tries < 5 && lo >= 1000 && !found && !broken; tries++, lo *= 0.8) {
			const Trial t = stream(lo, window);
			if (t.whole()) {
				best = t;
				found = true;
			}
		}
	}
	if (broken)
		fprintf(stderr, "bench: the end of an event stream never arrived\n");
	KorvaneRelease(&served);
	drop_channel(remote);

	Row rate{"event rate without loss, 1 client", "events/s", found ? best.sent_rate() : 0, 0, Target::MinRatio, 0.25};
	rate.note = fmt("ours: highest paced rate with every change at the handler in order over %g s (%d streams "
	                "searched; %g s streams up to %.0f/s); floor: raw framed stream of %zu B JSON messages, 16 KiB "
	                "writes, each parsed by RapidJSON and handed to a function, the median of %zu %g s streams "
	                "run after each of ours",
	    window, runs, search_window, short_best, floor_size, floor_samples.size(), floor_window);
	if (!floor_samples.empty()) {
		rate.floor = quantile(floor_samples, 0.5);
		rate.note += fmt(" (%.0f to %.0f/s)", quantile(floor_samples, 0), quantile(floor_samples, 1));
	} else if (!parses)
		rate.note = "RapidJSON not built in: no floor";
	report.add(rate);
	report.add(Row{"events shed, unpaced stream, 1 client", "events", static_cast<double>(unpaced.sent - unpaced.got),
	    0, Target::None, 0,
	    fmt("the application changing as fast as it can: %ld changes at %.0f/s, %ld arrived; %ld error events told "
	        "the client",
	        unpaced.sent, unpaced.sent_rate(), unpaced.got, unpaced.errors)});
	// Events of one channel reach its handler in order: anything out of
	// order is a fault.
	report.add(Row{"events out of order", "events", static_cast<double>(disorder), 0, Target::Exact, 0,
	    fmt("over the %d streams above", runs)});
}

// ---------------------------------------------------------------------------
// 4. Idle cost, 5. memory per channel

std::vector<KorvaneDictionaryHandle> channels_of(int first, int count, bool remote) {
	std::vector<KorvaneDictionaryHandle> v;
	for (int i = 0; i < count; i++)
		v.push_back(make_channel(first + i, remote));
	return v;
}

int memory_channels(const Options &opt) { return opt.quick ? 100 : 1000; }

// Heap bytes that adding the local dictionaries of the memory figure took,
// measured before any network client is there to mirror them, after as
// many others were added (and removed again) so that what the first ones
// set up once is not counted.
size_t add_memory_floor_dictionaries(const Options &opt) {
	const int n = memory_channels(opt);
	for (int i = 0; i < n; i++)
		KorvaneDictionary_addDictionary(kWarmMemSerial + i, "bench memory warm-up");
	const size_t h0 = heap_bytes();
	for (int i = 0; i < n; i++)
		KorvaneDictionary_addDictionary(kLocalMemSerial + i, "bench memory local");
	const size_t h1 = heap_bytes();
	for (int i = 0; i < n; i++)
		KorvaneDictionary_removeDictionary(kWarmMemSerial + i);
	return h1 > h0 ? h1 - h0 : 0;
}

void idle_and_memory_figures(Report &report, const Options &opt, size_t dictionaries_bytes) {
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

	// Heap grown per remote channel: the client's mirror of the served
	// dictionary, the handle, the open on both sides (client and server
	// are this one process), less what the dictionaries themselves take.
	// The floor: the same channels created and opened locally.
	const int n = memory_channels(opt);
	const size_t r0 = heap_bytes(), rss0 = resident_bytes();
	for (int i = 0; i < n; i++)
		KorvaneDictionary_addDictionary(kMemorySerial + i, "bench memory");
	const bool mirrored = wait_until(60, [&] { return mirrors_of(kMemorySerial, n) == n; });
	const size_t r1 = heap_bytes();
	std::vector<KorvaneDictionaryHandle> remote = channels_of(kMemorySerial, n, true);
	const bool rok = mirrored && open_all(remote, 120);
	const size_t r2 = heap_bytes(), rss2 = resident_bytes();
	const size_t l0 = heap_bytes();
	std::vector<KorvaneDictionaryHandle> local = channels_of(kLocalMemSerial, n, false);
	const bool lok = open_all(local, 60);
	const size_t l1 = heap_bytes();
	if (lok && rok) {
		auto per = [n](size_t from, size_t to, size_t less) {
			return to > from + less ? static_cast<double>(to - from - less) / n / 1024.0 : 0.0;
		};
		const double per_remote = per(r0, r2, dictionaries_bytes);
		const double mirror = per(r0, r1, dictionaries_bytes);
		Row row{"memory per remote channel (" + std::to_string(n) + ")", "KiB", per_remote, per(l0, l1, 0),
		    Target::MaxValue, 16};
		row.note = fmt("heap in use; ours: mirror %.2f KiB, handle and open on both sides %.2f KiB (resident "
		               "grew %.2f KiB per channel); floor: the handle and open of a local channel",
		    mirror, per(r1, r2, 0), static_cast<double>(rss2 > rss0 ? rss2 - rss0 : 0) / n / 1024.0);
		report.add(row);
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
// A child runs `bench --client PORT SERIAL ROUNDS WAIT`: it opens the served
// dictionary SERIAL and the shared event dictionary remotely, says
// "ready", waits for a line on its standard input, makes ROUNDS settings
// and writes "rt MEDIAN P99 REQUEST_BYTES REPLY_BYTES"; then it counts the
// changes of the shared dictionary until "end" (for at most WAIT seconds)
// and writes "ev COUNT OUT_OF_ORDER SECONDS ERRORS BYTES_PER_CHANGE".

struct Child {
	pid_t pid = -1;
	FILE *out = nullptr; // the child's standard output
	int in = -1;         // the child's standard input
};

Child spawn_client(const char *self, int port, int serial, long rounds, int wait) {
	int to[2], from[2];
	Child c;
	if (pipe(to) != 0)
		return c;
	if (pipe(from) != 0) {
		close(to[0]);
		close(to[1]);
		return c;
	}
	c.pid = fork();
	if (c.pid == 0) {
		dup2(to[0], 0);
		dup2(from[1], 1);
		close(to[1]);
		close(from[0]);
		const std::string p = std::to_string(port), s = std::to_string(serial), r = std::to_string(rounds),
		                  w = std::to_string(wait);
		execl(self, self, "--client", p.c_str(), s.c_str(), r.c_str(), w.c_str(), static_cast<char *>(nullptr));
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

// What the clients of one scale run reported.
struct ScaleRun {
	std::vector<double> medians;
	size_t req = 0, rep = 0; // bytes of one setting each way
	double least_rate = 0;   // changes per second of the slowest client
	long sent = 0, shed = 0, disorder = 0, errors = 0;
	double size = 0; // bytes on the wire per change
};

bool run_clients(const Options &opt, const char *self, const Net &net, int clients, long rounds, ScaleRun &run) {
	for (int i = 0; i < clients; i++)
		KorvaneDictionary_addDictionary(kScaleSerial + i, "bench scale");
	std::vector<Child> kids;
	for (int i = 0; i < clients; i++)
		kids.push_back(spawn_client(self, net.port, kScaleSerial + i, rounds, opt.quick ? 10 : 60));
	char line[256];
	bool ok = true;
	for (auto &k : kids)
		ok = ok && child_line(k, line, sizeof line) && strncmp(line, "ready", 5) == 0;
	KorvaneChannel *served = ok ? served_channel(kEventSerial) : nullptr;
	ok = ok && served != nullptr;
	if (ok) {
		for (auto &k : kids)
			ok = ok && write(k.in, "go\n", 3) == 3;
		for (auto &k : kids) {
			double m = 0, p = 0;
			size_t req = 0, rep = 0;
			if (child_line(k, line, sizeof line) && sscanf(line, "rt %lf %lf %zu %zu", &m, &p, &req, &rep) == 4) {
				run.medians.push_back(m);
				run.req = std::max(run.req, req);
				run.rep = std::max(run.rep, rep);
			} else {
				ok = false;
			}
		}
	}
	if (ok) {
		run.sent = change_keys(served, opt.quick ? 0.5 : 5);
		// The end goes out until every client has written its counts: a
		// change lost at a hard limit may be the end too.
		std::atomic<bool> reported{false};
		std::thread ender([&] {
			while (!reported.load()) {
				set_on_served(served, "end", "1");
				wait_until(0.25, [&] { return reported.load(); });
			}
		});
		run.least_rate = 1e300;
		for (auto &k : kids) {
			long n = 0, bad = 0, errors = 0;
			double secs = 0, size = 0;
			if (child_line(k, line, sizeof line) &&
			    sscanf(line, "ev %ld %ld %lf %ld %lf", &n, &bad, &secs, &errors, &size) == 5) {
				run.least_rate = std::min(run.least_rate, secs > 0 ? static_cast<double>(n) / secs : 0);
				run.shed += run.sent - n;
				run.disorder += bad;
				run.errors += errors;
				run.size = std::max(run.size, size);
			} else {
				ok = false;
			}
		}
		reported.store(true);
		ender.join();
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
	return ok && !run.medians.empty();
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
		ScaleRun run;
		if (!run_clients(opt, self, net, clients, rounds, run)) {
			fprintf(stderr, "bench: the scale run with %d clients failed\n", clients);
			continue;
		}
		// The round trip a client sees (median of the clients' medians),
		// against as many plain ping-pongs at once with the sizes the
		// clients measured.
		std::vector<double> raw = raw_ping_pong(clients, rounds, run.req, run.rep);
		const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
		report.add(Row{"scale: round trip median, " + n, "us", quantile(run.medians, 0.5), quantile(raw, 0.5),
		    clients == 64 ? Target::MaxRatio : Target::None, 3,
		    fmt("as many plain ping-pongs at once, %zu B request, %zu B reply", run.req, run.rep)});
		const size_t size = static_cast<size_t>(llround(run.size));
		Row ev{"scale: events/s to each of " + n, "events/s", run.least_rate, 0, Target::None, 0,
		    fmt("received by the slowest client of an unpaced stream; floor: one plain writer per reader, framed "
		        "%zu B JSON messages parsed by RapidJSON",
		        size)};
		if (raw_stream_parses())
			ev.floor = raw_stream(clients, size, opt.quick ? 0.3 : 2);
		report.add(ev);
		report.add(Row{"scale: events shed, " + n, "events", static_cast<double>(run.shed), 0, Target::None, 0,
		    fmt("%ld changes to each client; %ld error events told the clients", run.sent, run.errors)});
		report.add(Row{"scale: events out of order, " + n, "events", static_cast<double>(run.disorder), 0,
		    Target::Exact, 0, "over all clients"});
	}
}

} // namespace

int client_main(int argc, char **argv) {
	if (argc < 6)
		return 2;
	const int port = atoi(argv[2]);
	const int serial = atoi(argv[3]);
	const long rounds = atol(argv[4]);
	const int wait = atoi(argv[5]);
	Korvane22Initialize();
	if (KorvaneNet_addServer(kServerName, "127.0.0.1", port, kPassword, 0) != 0)
		return 1;
	KorvaneDictionaryHandle ch = make_channel(serial, true);
	KorvaneDictionaryHandle ev = make_channel(kEventSerial, true);
	EventSink sink;
	count_into(ev, &sink);
	if (Korvane_openWaitForAttachment(handle_of(ch), 30000) != EKORVANE_OK ||
	    Korvane_openWaitForAttachment(handle_of(ev), 30000) != EKORVANE_OK)
		return 1;
	printf("ready\n");
	fflush(stdout);
	char line[64];
	if (fgets(line, sizeof line, stdin) == nullptr)
		return 1;
	std::vector<double> s;
	const WireBytes w0 = wire_bytes(port);
	for (long i = 0; i < rounds; i++) {
		const uint64_t t0 = now_ns();
		if (KorvaneDictionary_set(ch, kKey, kValue) != EKORVANE_OK)
			break;
		s.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
	}
	const WireBytes w1 = wire_bytes(port);
	const double med = quantile(s, 0.5), p99 = quantile(s, 0.99);
	const uint64_t done = s.empty() ? 1 : s.size();
	// The stream starts after every client reported; values restart at 1.
	sink.restart();
	sink.ended.store(-1);
	printf("rt %.3f %.3f %llu %llu\n", med, p99, static_cast<unsigned long long>((w1.sent - w0.sent) / done),
	    static_cast<unsigned long long>((w1.received - w0.received) / done));
	fflush(stdout);
	wait_until(wait, [&] { return sink.ended.load() >= 0; });
	const WireBytes w2 = wire_bytes(port);
	const long n = sink.count.load(std::memory_order_acquire);
	const uint64_t first = sink.first_ns.load(), last = sink.last_ns.load();
	const double secs = last > first ? static_cast<double>(last - first) / 1e9 : 0;
	// Per message that arrived: the changes, the error events and the end.
	const long errors = sink.errors.load();
	const double size = static_cast<double>(w2.received - w1.received) / static_cast<double>(n + errors + 1);
	printf("ev %ld %ld %.6f %ld %.1f\n", n, sink.out_of_order.load(), secs, errors, size);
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
	const size_t dictionaries = opt.runs("idle") ? add_memory_floor_dictionaries(opt) : 0;
	Net net;
	if (!start_network(net)) {
		fprintf(stderr, "bench: the device server did not start\n");
		return;
	}
	if (opt.runs("roundtrip"))
		round_trip_figures(report, opt, net);
	if (opt.runs("events"))
		event_figures(report, opt, net);
#ifdef KORVANE_BENCH_SCRIPTED_HUB
	if (opt.runs("hub"))
		hub_figures(report, opt);
#endif
	if (opt.runs("idle"))
		idle_and_memory_figures(report, opt, dictionaries);
	if (opt.runs("scale"))
		scale_figures(report, opt, self, net);
	stop_network(net);
}

} // namespace bench
