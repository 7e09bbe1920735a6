// The real-driver figures: a voltage input on a bare port of a smart hub
// simulated on the scripted USB platform (tests/support/), its readings
// pushed as the hub's reports and taken by the real read thread, hub
// driver, hub-port bus, device driver and codec. The channel is opened
// remotely by a client of the library's device server on 127.0.0.1 (both
// in this process), with the data interval at the class's minimum; the
// floor is the same channel opened locally, the same reports reaching a
// local handler without the network.
//
// Each reading carries a sequence number in its value (a code 1 .. 32767
// of the port's u1.15 fraction of 5 V), so the handler sees what was lost
// or out of order and when its report was pushed.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/voltageinput.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"

namespace bench {
namespace {

constexpr int kHubSerial = 15500;
constexpr int kPort = 1;
constexpr uint8_t kVoltageReading = 0x11; // the port's voltage reading packet
constexpr double kFullScale = 5.0;        // volts at the fraction 1.0 (0x8000)
constexpr long kCodes = 32767;            // codes 1 .. 32767 carry the sequence
constexpr long kProbe = kCodes;           // the code of a stream's probe

long code_of(long seq) { return (seq - 1) % kCodes + 1; }

// What the channel's handler saw of a stream of readings with sequence
// numbers 1, 2, 3, ... (each reading the code of its number). A code past
// the next one expected (within half the codes) counts the numbers
// between as lost; any other is out of order.
struct Sink {
	std::unique_ptr<std::atomic<uint64_t>[]> pushed_ns { new std::atomic<uint64_t>[ kCodes + 1 ] };
	std::atomic<long> count{0}, lost{0}, disorder{0}, errors{0};
	std::atomic<long> last{0};      // the sequence number of the last reading taken
	std::atomic<long> last_code{0}; // its code, or the probe's
	std::atomic<bool> timing{false};
	std::atomic<bool> attach_seen{false}; // the channel's attach handler ran
	std::mutex mu;
	std::vector<double> latency_us; // from the report's push to the handler

	// Only while no reading is being handled.
	void restart(bool time) {
		for (long c = 0; c <= kCodes; c++)
			pushed_ns[c].store(0, std::memory_order_relaxed);
		count.store(0);
		lost.store(0);
		disorder.store(0);
		errors.store(0);
		last.store(0);
		last_code.store(0);
		timing.store(time);
		std::lock_guard<std::mutex> lock(mu);
		latency_us.clear();
	}

	void take(double volts) {
		const uint64_t t = now_ns();
		const long code = lround(volts * 32768.0 / kFullScale);
		if (code == kProbe) {
			last_code.store(code, std::memory_order_release);
			return;
		}
		const long expect = last.load(std::memory_order_relaxed) + 1;
		const long d = ((code - code_of(expect)) % kCodes + kCodes) % kCodes;
		if (code < 1 || code > kCodes || d >= kCodes / 2) {
			disorder.fetch_add(1, std::memory_order_relaxed);
			return;
		}
		lost.fetch_add(d, std::memory_order_relaxed);
		if (timing.load(std::memory_order_relaxed)) {
			const uint64_t at = pushed_ns[code].load(std::memory_order_acquire);
			if (at != 0 && t > at) {
				std::lock_guard<std::mutex> lock(mu);
				latency_us.push_back(static_cast<double>(t - at) / 1000.0);
			}
		}
		last_code.store(code, std::memory_order_relaxed);
		last.store(expect + d, std::memory_order_release);
		count.fetch_add(1, std::memory_order_release);
	}
};

void on_voltage(KorvaneVoltageInputHandle, void *ctx, double volts) { static_cast<Sink *>(ctx)->take(volts); }

void on_attach(KorvaneHandle, void *ctx) { static_cast<Sink *>(ctx)->attach_seen.store(true); }

void on_error(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	static_cast<Sink *>(ctx)->errors.fetch_add(1, std::memory_order_relaxed);
}

// The reading of a code as the port sends it: the short header of slot 0
// (the packet's length), the packet type, the u1.15 fraction.
std::vector<uint8_t> reading(long code) {
	return {3, kVoltageReading, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
}

void push(korvane_test::HubSimulator &hub, Sink &sink, long seq) {
	const long code = code_of(seq);
	sink.pushed_ns[code].store(now_ns(), std::memory_order_release);
	hub.pushPacket(kPort, reading(code));
}

bool wait_for(double seconds, const std::atomic<bool> *stop, bool (*cond)(Sink &), Sink &sink) {
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (!cond(sink)) {
		if (now_ns() > end || (stop != nullptr && stop->load()))
			return false;
		usleep(500);
	}
	return true;
}

// Pushes the probe until the handler took it: every reading before it
// (the state an open brings, a stream's tail) is behind.
bool probe(korvane_test::HubSimulator &hub, Sink &sink, double seconds) {
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (now_ns() < end) {
		sink.last_code.store(0);
		hub.pushPacket(kPort, reading(kProbe));
		if (wait_for(
		        0.5, nullptr, [](Sink &s) { return s.last_code.load(std::memory_order_acquire) == kProbe; }, sink))
			return true;
		hub.scan();
	}
	return false;
}

// A voltage input on the bare port, local or remote, with the data
// interval at its minimum (answered in ms), attached and its readings
// reaching the sink; null if it did not open.
KorvaneVoltageInputHandle open_input(korvane_test::HubSimulator &hub, Sink &sink, bool remote, uint32_t *interval) {
	KorvaneVoltageInputHandle vin = nullptr;
	if (KorvaneVoltageInput_create(&vin) != EKORVANE_OK)
		return nullptr;
	KorvaneHandle h = reinterpret_cast<KorvaneHandle>(vin);
	KorvaneVoltageInput_setOnVoltageChangeHandler(vin, on_voltage, &sink);
	Korvane_setOnErrorHandler(h, on_error, &sink);
	Korvane_setOnAttachHandler(h, on_attach, &sink);
	Korvane_setDeviceSerialNumber(h, kHubSerial);
	Korvane_setHubPort(h, kPort);
	Korvane_setIsHubPortDevice(h, 1);
	if (remote)
		Korvane_setIsRemote(h, 1);
	else
		Korvane_setIsLocal(h, 1);
	// The library puts the port into the voltage input mode; the hub
	// applies it and the next scan attaches the mode's device. The attach
	// handler runs once the channel's settings are initialised (the
	// attached flag is up before that, with the getters answering zeros).
	bool ok = Korvane_open(h) == EKORVANE_OK;
	const uint64_t end = now_ns() + 20000000000ull;
	while (ok && !sink.attach_seen.load()) {
		if (now_ns() > end) {
			ok = false;
			break;
		}
		hub.scan();
		usleep(5000);
	}
	ok = ok && KorvaneVoltageInput_getMinDataInterval(vin, interval) == EKORVANE_OK && *interval > 0 &&
	     KorvaneVoltageInput_setDataInterval(vin, *interval) == EKORVANE_OK && probe(hub, sink, 10);
	if (!ok) {
		Korvane_close(h);
		KorvaneVoltageInput_delete(&vin);
		return nullptr;
	}
	return vin;
}

void close_input(KorvaneVoltageInputHandle &vin) {
	if (vin == nullptr)
		return;
	Korvane_close(reinterpret_cast<KorvaneHandle>(vin));
	KorvaneVoltageInput_delete(&vin);
}

// One stream of readings and what the handler saw of it.
struct Stream {
	long pushed = 0, got = 0, lost = 0, disorder = 0, errors = 0;
	double window = 0; // seconds from the first push to the last
	double waited = 0; // seconds of it the pusher waited for the handler
	std::vector<double> latency_us;

	double rate() const { return window > 0 ? static_cast<double>(got) / window : 0; }
};

// Waits until the handler took the last reading pushed, or until no
// reading arrived for half a second (the tail was lost), at most the
// seconds given.
void drain(Sink &sink, long pushed, double seconds) {
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	long seen = -1;
	uint64_t quiet_since = now_ns();
	while (sink.last.load(std::memory_order_acquire) < pushed && now_ns() < end) {
		const long n = sink.count.load(std::memory_order_acquire) + sink.disorder.load();
		if (n != seen) {
			seen = n;
			quiet_since = now_ns();
		} else if (now_ns() - quiet_since > 500000000ull) {
			return;
		}
		usleep(1000);
	}
}

Stream finish(Sink &sink, long pushed, double window, double drain_seconds) {
	drain(sink, pushed, drain_seconds);
	Stream s;
	s.pushed = pushed;
	s.window = window;
	s.got = sink.count.load(std::memory_order_acquire);
	s.disorder = sink.disorder.load();
	s.errors = sink.errors.load();
	// Readings after the last one taken never arrived either.
	s.lost = sink.lost.load() + std::max(0L, pushed - sink.last.load());
	std::lock_guard<std::mutex> lock(sink.mu);
	s.latency_us = sink.latency_us;
	return s;
}

// Readings at the data interval for the given seconds: reading k (from 1)
// is pushed once k - 1 intervals have passed (late ones at once).
Stream paced(korvane_test::HubSimulator &hub, Sink &sink, uint32_t interval_ms, double seconds, double drain_s) {
	sink.restart(true);
	const uint64_t step = static_cast<uint64_t>(interval_ms) * 1000000ull;
	const long n = std::max(1L, static_cast<long>(seconds * 1000.0 / interval_ms));
	const uint64_t t0 = now_ns();
	for (long k = 1; k <= n; k++) {
		const uint64_t due = t0 + static_cast<uint64_t>(k - 1) * step;
		const uint64_t now = now_ns();
		if (due > now) {
			const uint64_t ns = due - now;
			timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
			nanosleep(&ts, nullptr);
		}
		push(hub, sink, k);
	}
	// The window counts the last reading's interval too.
	const double window = static_cast<double>(now_ns() - t0 + step) / 1e9;
	return finish(sink, n, window, drain_s);
}

// Readings as fast as the driver takes them for the given seconds: bursts
// of 32, each pushed once the read thread handed the one before to the
// driver, so that the scripted input queue stays short. While a quarter of
// the codes is between the last reading pushed and the last one taken (the
// handler stalled), pushing waits, so that a code names one reading.
Stream unpaced(korvane_test::HubSimulator &hub, Sink &sink, double seconds, double drain_s) {
	constexpr int kBurst = 32;
	sink.restart(false);
	long n = 0;
	uint64_t waited = 0;
	const uint64_t t0 = now_ns();
	const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
	while (now_ns() < end) {
		const uint64_t w0 = now_ns();
		while (n + kBurst - sink.last.load(std::memory_order_acquire) > kCodes / 4 && now_ns() < end)
			usleep(100);
		waited += now_ns() - w0;
		if (now_ns() >= end)
			break;
		for (int i = 0; i < kBurst; i++)
			push(hub, sink, ++n);
		if (!hub.waitIdle(5000))
			break;
	}
	const double window = static_cast<double>(now_ns() - t0) / 1e9;
	Stream s = finish(sink, n, window, drain_s);
	s.waited = static_cast<double>(waited) / 1e9;
	return s;
}

struct Side {
	bool ok = true;
	uint32_t interval = 0; // ms, 0 until the channel opened
	Stream paced, unpaced;
};

void merge(Stream &into, const Stream &s) {
	into.pushed += s.pushed;
	into.got += s.got;
	into.lost += s.lost;
	into.disorder += s.disorder;
	into.errors += s.errors;
	into.window += s.window;
	into.waited += s.waited;
	into.latency_us.insert(into.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
}

// One block of a side: the channel opened, a paced and an unpaced stream
// of a share of the windows, the channel closed again.
void measure_block(korvane_test::HubSimulator &hub, bool remote, const Options &opt, int blocks, Side &side) {
	Sink sink;
	uint32_t interval = 0;
	KorvaneVoltageInputHandle vin = open_input(hub, sink, remote, &interval);
	if (vin == nullptr) {
		side.ok = false;
		return;
	}
	side.interval = interval;
	const double drain_s = opt.quick ? 3 : 10;
	merge(side.paced, paced(hub, sink, interval, (opt.quick ? 0.3 : 10) / blocks, drain_s));
	side.ok = side.ok && probe(hub, sink, 10);
	merge(side.unpaced, unpaced(hub, sink, (opt.quick ? 0.2 : 5) / blocks, drain_s));
	side.ok = side.ok && probe(hub, sink, 10);
	close_input(vin);
}

} // namespace

void hub_figures(Report &report, const Options &opt) {
	Side local, remote;
	{
		korvane_test::ScriptedPlatform platform;
		korvane_test::HubSimulator hub(platform, kHubSerial);
		// The port is open either locally or by the device server for its
		// client, one at a time: the two take turns in blocks, the first
		// of each pair alternating, so that both see the same machine.
		const int blocks = opt.quick ? 2 : 4;
		for (int b = 0; b < blocks && local.ok && remote.ok; b++) {
			const bool remote_first = b % 2 == 1;
			measure_block(hub, remote_first, opt, blocks, remote_first ? remote : local);
			measure_block(hub, !remote_first, opt, blocks, remote_first ? local : remote);
		}
	}
	if (!local.ok || !remote.ok) {
		fprintf(stderr, "bench: the hub-port voltage input did not %s\n",
		    local.interval == 0 || remote.interval == 0 ? "open" : "take its readings");
		return;
	}
	const std::string ms = std::to_string(remote.interval) + " ms";
	const std::string head = "hub voltage input, served";
	const std::string floor_is =
	    "the same readings to a handler of the channel opened locally, no network, in alternating blocks";
	report.add(Row{head + ", paced at " + ms + ": events/s", "events/s", remote.paced.rate(), local.paced.rate(),
	    Target::None, 0,
	    "one reading per data interval (the class's minimum) pushed as the scripted hub's report; floor: " + floor_is});
	report.add(Row{head + ", paced at " + ms + ": latency median", "us", quantile(remote.paced.latency_us, 0.5),
	    quantile(local.paced.latency_us, 0.5), Target::None, 0,
	    "from the report's push to the client's handler; floor: " + floor_is});
	report.add(Row{head + ", paced at " + ms + ": latency p99", "us", quantile(remote.paced.latency_us, 0.99),
	    quantile(local.paced.latency_us, 0.99), Target::None, 0, "as the median"});
	// At the device's own fastest rate nothing may be lost: the queues'
	// shedding is for bursts past what the path takes.
	report.add(Row{head + ", paced at " + ms + ": events lost", "events", static_cast<double>(remote.paced.lost), 0,
	    Target::Exact, 0,
	    fmt("%ld readings pushed, %ld reached the handler; locally %ld lost; %ld error events told the client",
	        remote.paced.pushed, remote.paced.got, local.paced.lost, remote.paced.errors)});
	report.add(Row{head + ", unpaced: events/s", "events/s", remote.unpaced.rate(), local.unpaced.rate(), Target::None,
	    0, "readings pushed as fast as the driver takes them, events/s reaching the handler; floor: " + floor_is});
	report.add(
	    Row{head + ", unpaced: events shed", "events", static_cast<double>(remote.unpaced.lost), 0, Target::None, 0,
	        fmt("%ld readings pushed in %.1f s (%.2f s of it waiting for the handler), %ld reached the handler, "
	            "%ld error events told the client; locally %ld of %ld lost",
	            remote.unpaced.pushed, remote.unpaced.window, remote.unpaced.waited, remote.unpaced.got,
	            remote.unpaced.errors, local.unpaced.lost, local.unpaced.pushed)});
	report.add(Row{"hub voltage input: events out of order", "events",
	    static_cast<double>(remote.paced.disorder + remote.unpaced.disorder), 0, Target::Exact, 0,
	    fmt("served, over both streams above; locally %ld", local.paced.disorder + local.unpaced.disorder)});
}

} // namespace bench
