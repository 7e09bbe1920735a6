// The floors of the network figures, written with plain sockets: a TCP
// ping-pong and a one-way stream of framed JSON messages, with the sizes
// the library put on the wire. Also the sequence check that both a
// library client's handler and the stream's reader hand each change to.
#ifndef KORVANE_BENCH_FLOOR_H
#define KORVANE_BENCH_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What a handler saw of a stream of changes whose values are the sequence
// numbers 1, 2, 3, ...: a value past the next one expected is a gap
// (changes lost on the way), a value at or before the last one seen is out
// of order. An "end" key closes a stream; its value names the stream.
struct EventSink {
	std::atomic<long> count{0};
	std::atomic<long> out_of_order{0};
	std::atomic<long> skipped{0};
	std::atomic<long> errors{0}; // error events the channel received
	std::atomic<long> ended{-1}; // value of the last "end" seen
	// Written by the handler's thread and, between streams, by the thread
	// that starts a stream.
	std::atomic<long> expect{1};
	std::atomic<uint64_t> first_ns{0}, last_ns{0};

	// Starts counting a new stream; only while no change is being handled.
	void restart();
	// One change as the handler got it.
	void take(const char *key, const char *value);
};

int listen_loopback(int *port);
int connect_loopback(int port);
bool read_full(int fd, char *buf, size_t n);
bool write_full(int fd, const char *buf, size_t n);

// One plain TCP ping-pong connection on 127.0.0.1, kept open so that its
// rounds can be interleaved with the library's: a request of req bytes
// answered by a reply of rep bytes.
class RawPingPong {
  public:
	RawPingPong(size_t req, size_t rep);
	~RawPingPong();
	RawPingPong(const RawPingPong &) = delete;
	RawPingPong &operator=(const RawPingPong &) = delete;

	bool ok() const { return fd_ >= 0; }
	// One round trip in microseconds, or a negative value on failure.
	double round();

  private:
	int fd_ = -1;
	std::thread server_;
	std::string out_, in_;
};

// Round trips of `clients` plain ping-pongs at once, each on its own
// connection with its own answering thread: the samples (microseconds) of
// every client after a tenth of warm-up rounds.
std::vector<double> raw_ping_pong(int clients, long rounds, size_t req, size_t rep);

// Whether the stream floor parses its messages (RapidJSON built in).
bool raw_stream_parses();

// Messages per second that the slowest of `pairs` readers took from a
// one-way stream over the given seconds, each reader fed by its own writer
// on its own connection. Every message is a 16-byte header and a JSON
// payload shaped like the library's change event, size bytes in all; the
// writer puts as many whole messages as fit 16 KiB into one write, the
// reader reads what the socket holds into a 16 KiB buffer, parses each
// message with RapidJSON and hands its key and value to a function
// (EventSink::take). Out-of-order or missing messages make it answer 0.
double raw_stream(int pairs, size_t size, double seconds);

} // namespace bench

#endif // KORVANE_BENCH_FLOOR_H
