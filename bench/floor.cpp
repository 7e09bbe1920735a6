// The plain-socket floors of the network figures (see floor.h).
#include "floor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "bench.h"
#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "korvane22/enums.h"
#include "network/conn.h"

#ifdef KORVANE_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace bench {

// Measures what plain loopback sockets can do, as a ping-pong and as a one-way stream. The
// ping-pong times one request and reply at a time against an answering thread. For the stream, a
// template message is built once, write_stream renumbers and sends copies of it, read_stream
// splits the bytes back into messages, and EventSink checks the numbers. A writer must shut down
// its sending side when done, since that end of stream is what lets the thread at the other end
// finish and be joined. A sink is reset with restart before it counts another stream.
void EventSink::restart() {
	count.store(0);
	out_of_order.store(0);
	skipped.store(0);
	errors.store(0);
	expect.store(1);
	first_ns.store(0);
	last_ns.store(0);
}

void EventSink::take(const char *key, const char *value) {
	// The end marker returns before the counters, so it is never counted as a change or checked
	// against the sequence.
	if (strcmp(key, "end") == 0) {
		ended.store(atol(value), std::memory_order_release);
		return;
	}
	const long v = atol(value);
	const long e = expect.load(std::memory_order_relaxed);
	// With values 1, 2, 5, 3: at 5 the expected value is 3, so skipped grows by 2 and expect
	// becomes 6; the late 3 then counts as out of order and skipped keeps its 2.
	if (v < e)
		out_of_order.fetch_add(1, std::memory_order_relaxed);
	else if (v > e)
		skipped.fetch_add(v - e, std::memory_order_relaxed);
	// A late value leaves expect alone; moving it back would report the values already seen after
	// it as out of order too.
	if (v >= e)
		expect.store(v + 1, std::memory_order_relaxed);
	const uint64_t t = now_ns();
	// Zero stands for no change yet, so only the first change after a restart sets the start time.
	if (first_ns.load(std::memory_order_relaxed) == 0)
		first_ns.store(t, std::memory_order_relaxed);
	last_ns.store(t, std::memory_order_relaxed);
	// Raised last with release order, so a thread that reads the new count with acquire also sees
	// the other fields this change updated.
	count.fetch_add(1, std::memory_order_release);
}

namespace {

void no_delay(int fd) {
	int one = 1;
	// Turns off Nagle's algorithm, which could hold a small write back until earlier data is
	// acknowledged and so distort the timings.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Moves all n bytes with op (read or write), retrying on EINTR; false on
// an error or the end of the stream.
template <typename Buf, typename Op>
bool transfer_full(int fd, Buf *buf, size_t n, Op op) {
	while (n > 0) {
		ssize_t r = op(fd, buf, n);
		// Zero is the end of the stream; with bytes still wanted it counts as failure, just like
		// an error.
		if (r <= 0) {
			if (r < 0 && errno == EINTR)
				continue;
			return false;
		}
		// One call may move fewer bytes than asked, so the next starts where this one stopped.
		buf += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// A connected pair on loopback: *client and *server, or false.
bool connected_pair(int lfd, int port, int *client, int *server) {
	*client = connect_loopback(port);
	*server = *client >= 0 ? accept(lfd, nullptr, nullptr) : -1;
	// One thread can connect first and accept afterwards because the listening socket's backlog
	// completes the connection. On failure both descriptors end up as -1 and nothing is left open
	// for the caller.
	if (*server < 0) {
		if (*client >= 0)
			close(*client);
		*client = -1;
		return false;
	}
	no_delay(*server);
	return true;
}

// Answers every request of the connection until it ends.
void answer(int fd, size_t req, size_t rep) {
	std::string in(req, '\0'), out(rep, 'r');
	// A full request is read before each reply, so the two sides stay in step; the client's
	// shutdown makes read_full fail and ends the loop.
	while (read_full(fd, in.data(), req) && write_full(fd, out.data(), rep)) {
	}
	close(fd);
}

// The digits of a sequence number in the message template.
constexpr size_t kSeqDigits = 10;

// One message of the stream: the 16-byte header and the JSON document of
// a change event of the library (rendered once from the same packet),
// padded with a string member to size bytes in all. *seq is the offset of
// the value's digits.
std::string stream_template(size_t size, size_t *seq) {
	std::string frame(NETCONN_HEADER_SIZE, '\0');
	BridgePacket *bp = nullptr;
	std::string json;
	// The ten zeros are the placeholder for the sequence number and must be exactly kSeqDigits
	// long, since put_digits overwrites that many characters.
	if (createBridgePacket(&bp, BP_DICTIONARYUPDATED, "%s,%s", "bench/key", "0000000000") == EKORVANE_OK) {
		bridgePacketSetKorvId(bp, 0x1234567890ull);
		bridgePacketSetChannelIndex(bp, 0);
		bridgePacketSetIsEvent(bp);
		std::string buf(BRIDGEPACKET_JSON_MAXSIZE, '\0');
		size_t n = buf.size();
		if (renderBridgePacketJSON(bp, buf.data(), &n) == EKORVANE_OK)
			json.assign(buf.data(), n);
		destroyBridgePacket(&bp);
	}
	// Falls back to a fixed document when the packet could not be made or rendered. The padding
	// below also relies on a closing brace as the last character.
	if (json.empty() || json.back() != '}')
		json = "{\"e\":{\"0\":{\"t\":\"s\",\"v\":\"bench/key\"},\"1\":{\"t\":\"s\",\"v\":\"0000000000\"}}}";
	const size_t want = size > NETCONN_HEADER_SIZE ? size - NETCONN_HEADER_SIZE : 0;
	const std::string pad = ",\"z\":\"\"";
	// The empty member takes 7 characters. With 240 bytes wanted and a document of 100, 133
	// letters are inserted: 100 + 7 + 133 = 240. If the member does not fit, spaces before the
	// brace fill the gap, which JSON allows; a document already longer than wanted stays as it is.
	if (json.size() + pad.size() <= want)
		json.insert(json.size() - 1, ",\"z\":\"" + std::string(want - json.size() - pad.size(), 'z') + "\"");
	else if (json.size() < want)
		json.insert(json.size() - 1, std::string(want - json.size(), ' '));
	*seq = NETCONN_HEADER_SIZE + json.find("0000000000");
	// The length covers the payload alone, in host byte order, and read_stream reads it back the
	// same way from offset 4. The rest of the header stays zero.
	uint32_t magic = NR_MAGIC, length = static_cast<uint32_t>(json.size());
	memcpy(frame.data(), &magic, 4);
	memcpy(frame.data() + 4, &length, 4);
	return frame + json;
}

void put_digits(char *p, long v) {
	// Fills from the last digit backwards with leading zeros: 42 becomes 0000000042. The fixed
	// width keeps every message the same length, so the offsets in a batch stay valid.
	for (size_t i = kSeqDigits; i-- > 0;) {
		p[i] = static_cast<char>('0' + v % 10);
		v /= 10;
	}
}

// The function the reader hands each change to.
__attribute__((noinline)) void deliver(EventSink *sink, const char *key, const char *value) { sink->take(key, value); }

#ifdef KORVANE_BENCH_RAPIDJSON
// Parses one payload and hands its key and value on; false when it is not
// a change event.
bool parse_and_deliver(EventSink *sink, const char *json, size_t length) {
	using namespace rapidjson;
	// Per message, the document takes its memory from buffers on the stack,
	// the fastest form RapidJSON offers.
	char valueBuffer[2048], parseBuffer[1024];
	// Declared before the document so that they outlive it; a message too big for these buffers
	// makes the allocators take further memory from the heap.
	MemoryPoolAllocator<> valueAlloc(valueBuffer, sizeof valueBuffer);
	MemoryPoolAllocator<> parseAlloc(parseBuffer, sizeof parseBuffer);
	GenericDocument<UTF8<>, MemoryPoolAllocator<>, MemoryPoolAllocator<>> d(
	    &valueAlloc, sizeof parseBuffer, &parseAlloc);
	// The payload has no terminating zero and is followed by the next message, so the length has
	// to be given.
	d.Parse(json, length);
	if (d.HasParseError() || !d.IsObject())
		return false;
	// The key is the string at e.0.v and the value the one at e.1.v. Each type is checked before
	// use because RapidJSON's accessors assert on a wrong type.
	auto e = d.FindMember("e");
	if (e == d.MemberEnd() || !e->value.IsObject())
		return false;
	auto k = e->value.FindMember("0"), v = e->value.FindMember("1");
	if (k == e->value.MemberEnd() || v == e->value.MemberEnd() || !k->value.IsObject() || !v->value.IsObject())
		return false;
	auto ks = k->value.FindMember("v"), vs = v->value.FindMember("v");
	if (ks == k->value.MemberEnd() || vs == v->value.MemberEnd() || !ks->value.IsString() || !vs->value.IsString())
		return false;
	// Both strings belong to the document and are gone when this function returns, so the sink
	// must not keep the pointers.
	deliver(sink, ks->value.GetString(), vs->value.GetString());
	return true;
}
#endif

// Reads and unframes the stream until it ends; false on a malformed
// message.
bool read_stream(int fd, EventSink *sink) {
	std::vector<char> buf(NETCONN_READBUFFER);
	size_t have = 0;
	for (;;) {
		// There is always room here: what is left over is less than one message, and a message
		// larger than the buffer is refused below. A read of zero bytes would look like the end of
		// the stream.
		ssize_t r = read(fd, buf.data() + have, buf.size() - have);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return have == 0;
		have += static_cast<size_t>(r);
		size_t off = 0;
		while (have - off >= NETCONN_HEADER_SIZE) {
			uint32_t len;
			memcpy(&len, buf.data() + off + 4, 4);
			// Such a message could never be held whole, and waiting for it would fill the buffer.
			if (len > buf.size() - NETCONN_HEADER_SIZE)
				return false;
			// Only part of the payload has arrived; it stays in the buffer until a later read
			// completes it.
			if (have - off < NETCONN_HEADER_SIZE + len)
				break;
#ifdef KORVANE_BENCH_RAPIDJSON
			if (!parse_and_deliver(sink, buf.data() + off + NETCONN_HEADER_SIZE, len))
				return false;
#else
			(void)sink;
#endif
			off += NETCONN_HEADER_SIZE + len;
		}
		// Moves the incomplete tail to the front for the next read; the ranges may overlap, which
		// memcpy would not allow.
		memmove(buf.data(), buf.data() + off, have - off);
		have -= off;
	}
}

// Writes numbered messages for the given seconds, as many whole messages
// as fit 16 KiB in each write; answers the number written.
long write_stream(int fd, const std::string &tmpl, size_t seq, double seconds) {
	// With a 16 KiB limit and 256-byte messages this is 64 per write; a message above the limit
	// still goes out alone.
	const size_t per = std::max<size_t>(1, NETCONN_HOLDBUFFER / tmpl.size());
	std::string batch;
	for (size_t i = 0; i < per; i++)
		batch += tmpl;
	long n = 0;
	const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
	// The time is checked between batches only, so a batch once begun is sent whole even past the
	// end.
	while (now_ns() < end) {
		// Only the digits change from batch to batch. Numbering starts at 1, the first value
		// EventSink expects.
		for (size_t i = 0; i < per; i++)
			put_digits(batch.data() + i * tmpl.size() + seq, ++n);
		// The failed batch is taken off again: with 64 per batch, a failure in the third gives 192
		// - 64 = 128.
		if (!write_full(fd, batch.data(), batch.size()))
			return n - static_cast<long>(per);
	}
	return n;
}

} // namespace

int listen_loopback(int *port) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	// The port was left at zero, so the kernel picks a free one and getsockname reads it back. A
	// failed socket call ends here too, as bind refuses a descriptor of -1.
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

bool read_full(int fd, char *buf, size_t n) { return transfer_full(fd, buf, n, ::read); }

bool write_full(int fd, const char *buf, size_t n) { return transfer_full(fd, buf, n, ::write); }

// Sizes of zero become one byte; with an empty request the answering thread would never wait for
// the client.
RawPingPong::RawPingPong(size_t req, size_t rep) : out_(req ? req : 1, 'q'), in_(rep ? rep : 1, '\0') {
	int port = 0;
	const int lfd = listen_loopback(&port);
	int server = -1;
	// The thread owns the server's descriptor and closes it; without a connection fd_ stays -1 and
	// no thread starts.
	if (lfd >= 0 && connected_pair(lfd, port, &fd_, &server))
		server_ = std::thread(answer, server, out_.size(), in_.size());
	if (lfd >= 0)
		close(lfd);
}

RawPingPong::~RawPingPong() {
	// The order matters: the shutdown ends the answering thread's read, the join waits for it, and
	// only then is the socket closed. Joining first would block forever.
	if (fd_ >= 0)
		shutdown(fd_, SHUT_WR);
	if (server_.joinable())
		server_.join();
	if (fd_ >= 0)
		close(fd_);
}

double RawPingPong::round() {
	if (fd_ < 0)
		return -1;
	const uint64_t t0 = now_ns();
	if (!write_full(fd_, out_.data(), out_.size()) || !read_full(fd_, in_.data(), in_.size()))
		return -1;
	return static_cast<double>(now_ns() - t0) / 1000.0;
}

std::vector<double> raw_ping_pong(int clients, long rounds, size_t req, size_t rep) {
	std::vector<std::unique_ptr<RawPingPong>> pairs;
	for (int c = 0; c < clients; c++)
		pairs.push_back(std::make_unique<RawPingPong>(req, rep));
	std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
	std::vector<std::thread> callers;
	for (int c = 0; c < clients; c++) {
		callers.emplace_back([&, c] {
			RawPingPong &p = *pairs[static_cast<size_t>(c)];
			std::vector<double> &s = samples[static_cast<size_t>(c)];
			s.reserve(static_cast<size_t>(rounds));
			// With 1000 rounds this runs 1100 times and drops the first 100 samples; below 10
			// rounds there is no warm-up.
			for (long i = 0; i < rounds + rounds / 10; i++) {
				const double us = p.round();
				// A failed client stops early but keeps its samples, so the result can hold fewer
				// than clients times rounds.
				if (us < 0)
					break;
				if (i >= rounds / 10)
					s.push_back(us);
			}
		});
	}
	for (auto &t : callers)
		t.join();
	pairs.clear();
	std::vector<double> all;
	for (auto &s : samples)
		all.insert(all.end(), s.begin(), s.end());
	return all;
}

// Without the parser read_stream delivers nothing to the sink, so raw_stream answers 0.
bool raw_stream_parses() {
#ifdef KORVANE_BENCH_RAPIDJSON
	return true;
#else
	return false;
#endif
}

double raw_stream(int pairs, size_t size, double seconds) {
	size_t seq = 0;
	const std::string tmpl = stream_template(size, &seq);
	int port = 0;
	const int lfd = listen_loopback(&port);
	if (lfd < 0)
		return 0;
	// Held by pointer because the atomics make it immovable and the threads keep its address. The
	// plain fields are each written by one thread and read only after the joins.
	struct Pair {
		int reader = -1, writer = -1;
		EventSink sink;
		long written = 0;
		bool clean = false;
		uint64_t done_ns = 0;
	};
	std::vector<std::unique_ptr<Pair>> ps;
	for (int c = 0; c < pairs; c++) {
		auto p = std::make_unique<Pair>();
		if (!connected_pair(lfd, port, &p->reader, &p->writer))
			break;
		ps.push_back(std::move(p));
	}
	close(lfd);
	std::vector<std::thread> threads;
	const uint64_t t0 = now_ns();
	for (auto &p : ps) {
		Pair *q = p.get();
		threads.emplace_back([q] {
			q->clean = read_stream(q->reader, &q->sink);
			q->done_ns = now_ns();
		});
		threads.emplace_back([q, &tmpl, seq, seconds] {
			q->written = write_stream(q->writer, tmpl, seq, seconds);
			// Gives the reader its end of stream; the descriptor itself stays open until after the
			// joins, so without this the reader would wait forever.
			shutdown(q->writer, SHUT_WR);
		});
	}
	for (auto &t : threads)
		t.join();
	double least = ps.empty() ? 0 : 1e300;
	for (auto &p : ps) {
		const long got = p->sink.count.load();
		// A rate counts only if the stream ended on a message boundary and every message written
		// arrived once and in order; otherwise this pair's 0 becomes the result.
		const bool whole =
		    p->clean && got == p->written && p->sink.out_of_order.load() == 0 && p->sink.skipped.load() == 0;
		// For example, 500000 messages in 2000000000 ns give 250000 per second.
		const double rate = whole ? static_cast<double>(got) * 1e9 / static_cast<double>(p->done_ns - t0) : 0;
		least = std::min(least, rate);
		close(p->reader);
		close(p->writer);
	}
	return least;
}

} // namespace bench
