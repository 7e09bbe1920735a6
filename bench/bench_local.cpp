// In-process figures: events of one local channel to its handler, local
// synchronous requests, and the hot paths every packet or log line takes,
// each beside a floor that does the same job with the least machinery
// (plain threads, a plain mutex, malloc, RapidJSON, a bare level test).
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench.h"
#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/korvane.h"
#include "korvane22/dictionary.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/log.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"

#ifdef KORVANE_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace bench {
namespace {

constexpr int kLocalSerial = 7001;
// The value every event and request carries: a key and a 16-character value.
constexpr const char *kKey = "bench/key";
constexpr const char *kValue = "0123456789abcdef";

// Nanoseconds per call of fn over n calls, the best of three runs.
template <typename F>
double ns_per_call(long n, F &&fn) {
	double best = 1e300;
	for (int run = 0; run < 3; run++) {
		const uint64_t t0 = now_ns();
		for (long i = 0; i < n; i++)
			fn(i);
		const double ns = static_cast<double>(now_ns() - t0) / static_cast<double>(n);
		if (ns < best)
			best = ns;
	}
	return best;
}

// Keeps the compiler from dropping a computed value.
template <typename T>
void keep(const T &v) {
	asm volatile("" : : "g"(&v) : "memory");
}

// ---------------------------------------------------------------------------
// Events of one local channel to its handler.

struct EventCounter {
	std::atomic<long> count{0};
};

void count_update(KorvaneDictionaryHandle, void *ctx, const char *, const char *) {
	static_cast<EventCounter *>(ctx)->count.fetch_add(1, std::memory_order_relaxed);
}

// Events per second from a sending thread through the channel's event
// queue to its handler on the dispatcher thread. A full queue (the soft
// limit) makes the sender wait and send again; every event is counted.
double library_event_rate(KorvaneDictionaryHandle ch, EventCounter &counter, long n) {
	counter.count.store(0);
	const uint64_t t0 = now_ns();
	for (long i = 0; i < n; i++) {
		int res;
		while ((res = bridgeSendToChannel(ch, BP_DICTIONARYUPDATED, "%s,%s", kKey, kValue)) == EKORVANE_NOSPC)
			sched_yield();
		if (res != EKORVANE_OK) {
			fprintf(stderr, "bench: event refused with %d\n", res);
			return 0;
		}
	}
	while (counter.count.load(std::memory_order_relaxed) < n) {
		if (now_ns() - t0 > 60000000000ull) {
			fprintf(stderr, "bench: only %ld of %ld events arrived\n", counter.count.load(), n);
			return 0;
		}
		sched_yield();
	}
	return static_cast<double>(n) * 1e9 / static_cast<double>(now_ns() - t0);
}

// The floor: a mutex and condition variable queue of the same two texts
// per event between two threads, bounded as the library's event queue is.
double plain_event_rate(long n) {
	std::mutex mu;
	std::condition_variable ready, room;
	std::deque<std::pair<std::string, std::string>> q;
	std::atomic<long> got{0};
	std::thread consumer([&] {
		long seen = 0;
		size_t bytes = 0;
		while (seen < n) {
			std::unique_lock<std::mutex> lk(mu);
			ready.wait(lk, [&] { return !q.empty(); });
			while (!q.empty()) {
				bytes += q.front().first.size() + q.front().second.size();
				q.pop_front();
				seen++;
			}
			lk.unlock();
			room.notify_one();
		}
		keep(bytes);
		got.store(seen);
	});
	const uint64_t t0 = now_ns();
	for (long i = 0; i < n; i++) {
		std::unique_lock<std::mutex> lk(mu);
		room.wait(lk, [&] { return q.size() < 200; });
		q.emplace_back(kKey, kValue);
		lk.unlock();
		ready.notify_one();
	}
	consumer.join();
	return static_cast<double>(got.load()) * 1e9 / static_cast<double>(now_ns() - t0);
}

// The floor of a synchronous request: the same setting carried out on the
// caller's thread by the channel's front door, as the request path ends by
// doing, without the request path around it (the packet built from the
// same texts, handed in, released).
double front_door_request_rate(KorvaneDictionaryHandle ch, long n) {
	const uint64_t t0 = now_ns();
	long ok = 0;
	for (long i = 0; i < n; i++) {
		BridgePacket *bp = nullptr;
		if (createBridgePacket(&bp, BP_DICTIONARYSET, "%s,%s", kKey, kValue) != EKORVANE_OK)
			break;
		ok += KorvaneChannel_bridgeInput(ch, bp) == EKORVANE_OK;
		destroyBridgePacket(&bp);
	}
	return static_cast<double>(ok) * 1e9 / static_cast<double>(now_ns() - t0);
}

void dispatcher_figures(Report &report, const Options &opt) {
	if (KorvaneDictionary_addDictionary(kLocalSerial, "bench local") != EKORVANE_OK) {
		fprintf(stderr, "bench: cannot add the local dictionary\n");
		return;
	}
	KorvaneDictionaryHandle ch = nullptr;
	EventCounter counter;
	KorvaneDictionary_create(&ch);
	Korvane_setDeviceSerialNumber(handle_of(ch), kLocalSerial);
	Korvane_setIsLocal(handle_of(ch), 1);
	KorvaneDictionary_setOnUpdateHandler(ch, count_update, &counter);
	if (Korvane_openWaitForAttachment(handle_of(ch), 5000) != EKORVANE_OK) {
		fprintf(stderr, "bench: cannot open the local dictionary\n");
		KorvaneDictionary_delete(&ch);
		return;
	}

	const long events = opt.quick ? 20000 : 2000000;
	library_event_rate(ch, counter, events / 10); // warm-up
	Row ev{"in-process events to one handler", "events/s"};
	ev.ours = library_event_rate(ch, counter, events);
	ev.floor = plain_event_rate(events);
	ev.target = Target::MinValue;
	ev.limit = 1e6;
	ev.note = "two threads, a mutex+condvar queue bounded at 200, the same two texts";
	report.add(ev);

	const long requests = opt.quick ? 5000 : 200000;
	KorvaneDictionary_set(ch, kKey, kValue);
	Row rq{"in-process synchronous requests", "requests/s"};
	{
		const uint64_t t0 = now_ns();
		long ok = 0;
		for (long i = 0; i < requests; i++)
			ok += KorvaneDictionary_set(ch, kKey, kValue) == EKORVANE_OK;
		rq.ours = static_cast<double>(ok) * 1e9 / static_cast<double>(now_ns() - t0);
	}
	rq.floor = front_door_request_rate(ch, requests);
	rq.note = "the same setting carried out by the channel's front door on the caller's thread";
	report.add(rq);

	Korvane_close(handle_of(ch));
	KorvaneDictionary_delete(&ch);
	KorvaneDictionary_removeDictionary(kLocalSerial);
}

// ---------------------------------------------------------------------------
// Packet built, rendered to the wire form and parsed back.

// The packet of a dictionary change event with its routing fields.
BridgePacket *sample_packet() {
	BridgePacket *bp = nullptr;
	createBridgePacket(&bp, BP_DICTIONARYUPDATED, "%s,%s", kKey, kValue);
	bridgePacketSetKorvId(bp, 0x1234567890ull);
	bridgePacketSetChannelIndex(bp, 3);
	bridgePacketSetIsEvent(bp);
	return bp;
}

#ifdef KORVANE_BENCH_RAPIDJSON
// The same document with RapidJSON: built as a DOM, written, parsed back.
size_t rapidjson_round_trip(rapidjson::StringBuffer &sb) {
	using namespace rapidjson;
	Document d;
	d.SetObject();
	auto &a = d.GetAllocator();
	d.AddMember("v", 0, a);
	d.AddMember("s", 1, a);
	d.AddMember("f", 1, a);
	d.AddMember("p", BP_DICTIONARYUPDATED, a);
	d.AddMember("I", static_cast<uint64_t>(0x1234567890ull), a);
	d.AddMember("O", 0, a);
	d.AddMember("X", 3, a);
	d.AddMember("c", 2, a);
	Value e(kObjectType);
	Value e0(kObjectType), e1(kObjectType);
	e0.AddMember("t", "s", a);
	e0.AddMember("v", Value(kKey, a), a);
	e1.AddMember("t", "s", a);
	e1.AddMember("v", Value(kValue, a), a);
	e.AddMember("0", e0, a);
	e.AddMember("1", e1, a);
	d.AddMember("e", e, a);
	sb.Clear();
	Writer<StringBuffer> w(sb);
	d.Accept(w);
	Document back;
	back.Parse(sb.GetString(), sb.GetSize());
	return back.HasParseError() ? 0 : back["e"]["1"]["v"].GetStringLength();
}
#endif

void packet_figures(Report &report, const Options &opt) {
	const long n = opt.quick ? 20000 : 1000000;
	std::string buffer(BRIDGEPACKET_JSON_MAXSIZE, '\0');
	Row rt{"packet build+render+parse", "ns"};
	rt.ours = ns_per_call(n, [&](long) {
		BridgePacket *bp = sample_packet();
		size_t size = buffer.size();
		renderBridgePacketJSON(bp, buffer.data(), &size);
		BridgePacket *back = nullptr;
		parseBridgePacketJSON(nullptr, &back, buffer.data(), size);
		destroyBridgePacket(&bp);
		destroyBridgePacket(&back);
	});
#ifdef KORVANE_BENCH_RAPIDJSON
	rapidjson::StringBuffer sb;
	rt.floor = ns_per_call(n, [&](long) { keep(rapidjson_round_trip(sb)); });
	rt.target = Target::MaxRatio;
	rt.limit = 1;
	rt.note = "RapidJSON: the same document built as a DOM, written and parsed";
#else
	rt.note = "RapidJSON not built in: no floor";
#endif
	report.add(rt);

	Row al{"packet alloc+release", "ns"};
	al.ours = ns_per_call(n, [&](long) {
		BridgePacket *bp = nullptr;
		allocBridgePacket(&bp);
		destroyBridgePacket(&bp);
	});
	al.floor = ns_per_call(n, [&](long) {
		void *p = malloc(sizeof(BridgePacket));
		keep(p);
		free(p);
	});
	al.note = "malloc+free of the record's size (" + std::to_string(sizeof(BridgePacket)) + " bytes)";
	report.add(al);
}

// ---------------------------------------------------------------------------
// Configuration-tree parse of a 10 KB document.

std::string config_document() {
	std::string s = "{\"name\":\"bench\",\"version\":3,\"devices\":[";
	int i = 0;
	while (s.size() < 10240) {
		char buf[256];
		snprintf(buf, sizeof buf,
		    "%s{\"serial\":%d,\"label\":\"device %d\",\"rate\":%d.5,\"enabled\":true,"
		    "\"channels\":[1,2,3,4],\"opts\":{\"mode\":\"fast\",\"gain\":-%d}}",
		    i == 0 ? "" : ",", 10000 + i, i, i * 3, i);
		s += buf;
		i++;
	}
	s += "]}";
	return s;
}

void config_figures(Report &report, const Options &opt) {
	const std::string doc = config_document();
	const long n = opt.quick ? 500 : 20000;
	Row cf{"config-tree parse (" + std::to_string(doc.size() / 1024) + " KB)", "us"};
	cf.ours = ns_per_call(n, [&](long) {
		pconf *pc = nullptr;
		if (pconf_parsejson(&pc, doc.c_str(), doc.size()) == 0)
			pconf_release(&pc);
	}) / 1000.0;
#ifdef KORVANE_BENCH_RAPIDJSON
	cf.floor = ns_per_call(n, [&](long) {
		rapidjson::Document d;
		d.Parse(doc.c_str(), doc.size());
		keep(d.HasParseError());
	}) / 1000.0;
	cf.target = Target::MaxRatio;
	cf.limit = 2;
	cf.note = "RapidJSON's DOM parse of the same document";
#else
	cf.note = "RapidJSON not built in: no floor";
#endif
	report.add(cf);
}

// ---------------------------------------------------------------------------
// Log calls filtered out by their level, a tracked lock, the formatter.

std::atomic<int> gBareLevel{KORVANE_LOG_INFO};

// The floor of a filtered log call: an out-of-line call that tests the
// level and returns.
__attribute__((noinline)) int bare_level_test(int level, const char *fmt, ...) {
	if (level > gBareLevel.load(std::memory_order_relaxed))
		return 0;
	return fmt[0];
}

void log_figures(Report &report, const Options &opt) {
	const long n = opt.quick ? 200000 : 20000000;
	char path[] = "/tmp/korvane22-bench-log-XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return;
	close(fd);
	KorvaneLog_enable(KORVANE_LOG_INFO, path);
	KorvaneLog_addSource("bench", KORVANE_LOG_INFO);
	const double floor = ns_per_call(n, [&](long i) { keep(bare_level_test(KORVANE_LOG_DEBUG, "x %ld", i)); });
	// Each row: the time of a filtered call, and whether the calls took the
	// log mutex or allocated (the first call of a source on this thread
	// finds its record under the mutex: it is made before the count).
	auto filtered_row = [&](const char *figure, auto call) {
		call(0);
		Row r{figure, "ns"};
		const uint64_t locks = korvlog_lock_count();
		const uint64_t allocs = alloc_count();
		r.ours = ns_per_call(n, call);
		const uint64_t allocsAfter = alloc_count();
		const uint64_t locksAfter = korvlog_lock_count();
		r.floor = floor;
		r.target = Target::MaxRatio;
		r.limit = 5;
		r.checks.push_back({"no lock", locksAfter == locks});
		r.checks.push_back({allocs_counted() ? "no allocation" : "no allocation (not counted)",
		    allocs_counted() && allocsAfter == allocs});
		r.note = "an out-of-line call that tests an atomic level";
		report.add(r);
	};
	filtered_row("filtered log call, default source",
	    [&](long i) { keep(KorvaneLog_loge(nullptr, 0, nullptr, nullptr, KORVANE_LOG_DEBUG, "x %ld", i)); });
	filtered_row("filtered log call, named source",
	    [&](long i) { keep(KorvaneLog_loge(__FILE__, __LINE__, __func__, "bench", KORVANE_LOG_DEBUG, "x %ld", i)); });
	KorvaneLog_disable();
	unlink(path);

	const long m = opt.quick ? 200000 : 10000000;
	zul_tlock *tl = zul_tlock_create(KORVANE_LOCKCLASS_BRIDGEPACKET, 0);
	Row lk{"tracked lock+unlock", "ns"};
	lk.ours = ns_per_call(m, [&](long) {
		zul_tlock_lock(tl);
		zul_tlock_unlock(tl);
	});
	zul_tlock_destroy(&tl);
	pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
	lk.floor = ns_per_call(m, [&](long) {
		pthread_mutex_lock(&mu);
		pthread_mutex_unlock(&mu);
	});
	lk.note = "pthread mutex lock+unlock";
	report.add(lk);

	char buf[256];
	Row fm{"formatter, 60-character line", "ns"};
	const long k = opt.quick ? 50000 : 2000000;
	fm.ours = ns_per_call(k, [&](long i) {
		keep(zul_snprintf(
		    buf, sizeof buf, "%s: channel %d of device %u set to %s (%ld)", "korvane22", 3, 54321u, kValue, i));
	});
	fm.floor = ns_per_call(k, [&](long i) {
		keep(snprintf(
		    buf, sizeof buf, "%s: channel %d of device %u set to %s (%ld)", "korvane22", 3, 54321u, kValue, i));
	});
	fm.note = "libc snprintf of the same line";
	report.add(fm);
}

} // namespace

void run_local(Report &report, const Options &opt) {
	Korvane22Initialize();
	if (opt.runs("dispatcher"))
		dispatcher_figures(report, opt);
	if (opt.runs("packet"))
		packet_figures(report, opt);
	if (opt.runs("config"))
		config_figures(report, opt);
	if (opt.runs("log"))
		log_figures(report, opt);
}

} // namespace bench
