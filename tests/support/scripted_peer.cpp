/*
 * Builds and parses messages byte by byte and moves them over loopback sockets. Outgoing bytes
 * grow from header through message to datagram, while incoming ones go through receive, which
 * receiveMessage calls for the header and again for a body, and then decode. A peer starts in one
 * of two ways: the default constructor makes both ends of a TCP stream and connectNetConn hands
 * over the library end, whereas the AsServer constructor only listens, so acceptClient must
 * succeed before serveLogin can talk. Waiting is done in waitReadable, and the read loops pass it
 * what is left until one deadline.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/object.h"
#include "util/json.h"
#include "zul/zul_base.h"
#include "zul/zul_net.h"

namespace korvane_test {

namespace {

// Appends the low n bytes of v, lowest first, whatever the host's byte order: put(b, 0x1234, 2)
// adds 0x34, 0x12.
void put(Bytes &b, uint64_t v, int n) {
	for (int i = 0; i < n; i++)
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The inverse of put: it starts at the highest byte and shifts the lower ones in, so 0x34, 0x12
// gives 0x1234. The caller must have n readable bytes at p.
uint64_t get(const uint8_t *p, int n) {
	uint64_t v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

// The port comes in host order; 0 lets bind choose a free one.
sockaddr_in loopback(const char *address, uint16_t port) {
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	inet_pton(AF_INET, address, &a.sin_addr);
	return a;
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
	// Clamped at zero because poll takes a negative time-out as no limit; a passed deadline then
	// gives a poll that returns at once.
	return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Bytes header(
    uint32_t magic, uint32_t length, uint16_t flags, uint16_t reqseq, uint16_t repseq, uint8_t type, uint8_t subtype) {
	Bytes b;
	put(b, magic, 4);
	put(b, length, 4);
	put(b, flags, 2);
	put(b, reqseq, 2);
	put(b, repseq, 2);
	b.push_back(type);
	b.push_back(subtype);
	return b;
}

Bytes message(
    uint16_t flags, uint16_t reqseq, uint16_t repseq, uint8_t type, uint8_t subtype, const std::string &payload) {
	// The length field counts the payload alone, without the 16 header bytes.
	Bytes b = header(NR_MAGIC, static_cast<uint32_t>(payload.size()), flags, reqseq, repseq, type, subtype);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

Bytes datagram(
    uint16_t flags, uint16_t reqseq, uint8_t type, uint8_t subtype, const std::string &payload, uint64_t sequence) {
	Bytes b = message(flags, reqseq, 0, type, subtype, payload);
	// The sequence is not counted in the length field: a 5-byte payload announces 5 in a datagram
	// of 16 + 5 + 8 = 29 bytes.
	put(b, sequence, 8);
	return b;
}

WireMessage decode(const Bytes &raw) {
	WireMessage m;
	m.raw = raw;
	// Input shorter than a header leaves the decoded fields at zero; only raw is filled.
	if (raw.size() < 16)
		return m;
	const uint8_t *p = raw.data();
	m.magic = static_cast<uint32_t>(get(p, 4));
	m.length = static_cast<uint32_t>(get(p + 4, 4));
	m.flags = static_cast<uint16_t>(get(p + 8, 2));
	m.reqseq = static_cast<uint16_t>(get(p + 10, 2));
	m.repseq = static_cast<uint16_t>(get(p + 12, 2));
	m.type = p[14];
	m.subtype = p[15];
	// Takes everything after the header, whatever length says, so a decoded datagram also has its
	// 8 sequence bytes at the end of payload.
	m.payload.assign(raw.begin() + 16, raw.end());
	return m;
}

ScriptedPeer::ScriptedPeer() {
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	EXPECT_GE(listener, 0);
	sockaddr_in a = loopback("127.0.0.1", 0);
	EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	EXPECT_EQ(listen(listener, 1), 0);
	socklen_t len = sizeof a;
	EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
	// One thread can do both ends: the kernel completes the connect through the listen backlog
	// before accept is called.
	lib_ = socket(AF_INET, SOCK_STREAM, 0);
	EXPECT_EQ(connect(lib_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	peer_ = accept(listener, nullptr, nullptr);
	EXPECT_GE(peer_, 0);
	::close(listener);
	// Turns off Nagle's algorithm, so small writes are not held back until earlier ones are
	// acknowledged.
	int one = 1;
	setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ScriptedPeer::~ScriptedPeer() {
	close();
	// After the hand-over a second close could hit a descriptor number that is in use again.
	if (!given_ && lib_ >= 0)
		::close(lib_);
	if (listener_ >= 0)
		::close(listener_);
}

// Leaves lib_ at -1, so there is no library end for connectNetConn to hand over.
ScriptedPeer::ScriptedPeer(AsServer) {
	listener_ = socket(AF_INET, SOCK_STREAM, 0);
	EXPECT_GE(listener_, 0);
	sockaddr_in a = loopback("127.0.0.1", 0);
	EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	EXPECT_EQ(listen(listener_, 4), 0);
	socklen_t len = sizeof a;
	EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len), 0);
	port_ = ntohs(a.sin_port);
}

bool ScriptedPeer::acceptClient(int timeoutMs) {
	if (listener_ < 0 || !waitReadable(listener_, timeoutMs))
		return false;
	// Drops an earlier client only once a new one is waiting, so one server can take clients in
	// turn.
	close();
	peer_ = accept(listener_, nullptr, nullptr);
	if (peer_ < 0)
		return false;
	int one = 1;
	setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	return true;
}

// Expects type 10 with subtypes 10, 30 and 32 in this order and gives up at the first other
// message. Each reply carries the request's reqseq as its repseq, while its own numbers run 1, 2,
// 3. The time-out starts afresh for each receive.
bool ScriptedPeer::serveLogin(uint16_t *dgramPort, int timeoutMs) {
	WireMessage m;
	if (!receiveMessage(m, timeoutMs) || m.type != 10 || m.subtype != 10)
		return false;
	int members = 0;
	int32_t dgram = 0;
	int32_t port = 0;
	(void)parseJSON(m.payload.c_str(), static_cast<int>(m.payload.size()), nullptr, 0, "%O,dgram?=%d,port?=%d",
	    &members, &dgram, &port);
	// The port counts only together with a non-zero dgram.
	if (dgramPort != nullptr)
		*dgramPort = dgram != 0 ? static_cast<uint16_t>(port) : 0;
	if (!send(message(
	        NR_REPLY, 1, m.reqseq, 10, 11, "{\"type\":\"korv22device\",\"pmajor\":2,\"pminor\":1,\"result\":0}")))
		return false;
	if (!receiveMessage(m, timeoutMs) || m.type != 10 || m.subtype != 30)
		return false;
	char *nonce = nullptr;
	if (parseJSON(
	        m.payload.c_str(), static_cast<int>(m.payload.size()), nullptr, 0, "%O,nonceC=%s", &members, &nonce) != 2 ||
	    nonce == nullptr)
		return false;
	// Copied so that the parsed string can be freed at once; the reply echoes it to the client.
	const std::string nonceC = nonce;
	zul_free(nonce, ZUL_UNKNOWN_SIZE);
	if (!send(message(NR_REPLY, 2, m.reqseq, 10, 31,
	        "{\"srvname\":\"scripted\",\"result\":0,\"nonceC\":\"" + nonceC +
	            "\",\"nonceS\":\"NONCENONCENONCE\",\"salt\":\"SALTSALTSALTSAL\",\"count\":1}")))
		return false;
	// The payload is not looked at, which is why any password passes.
	if (!receiveMessage(m, timeoutMs) || m.type != 10 || m.subtype != 32)
		return false;
	return send(message(NR_REPLY, 3, m.reqseq, 20, 40, "{\"E\":0}"));
}

KorvaneNetConn *ScriptedPeer::connectNetConn(uint32_t conntype) {
	EXPECT_FALSE(given_);
	// From here on the destructor leaves lib_ alone.
	given_ = true;
	zul_sockaddr peerAddr{};
	socklen_t len = sizeof peerAddr;
	getpeername(lib_, &peerAddr.sa, &len);
	char name[64];
	zul_getaddrinfo(&peerAddr, name, sizeof name);
	KorvaneNetConn *nc = nullptr;
	EXPECT_EQ(KorvaneNetConnCreate(&nc, nullptr, name), 0);
	nc->conntype = conntype;
	// The stream is connected already, so the socket and address go straight into the object.
	nc->sock = lib_;
	nc->addr = peerAddr;
	return nc;
}

bool ScriptedPeer::send(const Bytes &bytes) {
	size_t sent = 0;
	while (sent < bytes.size()) {
		// MSG_NOSIGNAL makes a write to a closed stream return an error instead of raising
		// SIGPIPE, which would end the test process. The call may take only part of the bytes,
		// hence the loop.
		ssize_t n = ::send(peer_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		sent += static_cast<size_t>(n);
	}
	return true;
}

bool ScriptedPeer::receive(size_t count, Bytes &out, int timeoutMs) {
	// One deadline covers the whole read, however many pieces arrive. On failure out holds what
	// came so far.
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
	out.clear();
	while (out.size() < count) {
		if (!waitReadable(peer_, remainingMs(deadline)))
			return false;
		uint8_t buf[65536];
		// Never asks for more than is missing, so the next message stays in the socket.
		size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
		ssize_t n = recv(peer_, buf, want, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		out.insert(out.end(), buf, buf + n);
	}
	return true;
}

bool ScriptedPeer::receiveMessage(WireMessage &out, int timeoutMs) {
	Bytes head;
	if (!receive(16, head, timeoutMs))
		return false;
	// The first decode serves only to learn the length; the second, over header and body together,
	// fills raw and payload. On failure out is untouched.
	WireMessage m = decode(head);
	Bytes body;
	if (m.length > 0 && !receive(m.length, body, timeoutMs))
		return false;
	head.insert(head.end(), body.begin(), body.end());
	out = decode(head);
	return true;
}

bool ScriptedPeer::receiveEnd(Bytes *rest, int timeoutMs) {
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
	for (;;) {
		if (!waitReadable(peer_, remainingMs(deadline)))
			return false;
		uint8_t buf[4096];
		ssize_t n = recv(peer_, buf, sizeof buf, 0);
		if (n < 0 && errno == EINTR)
			continue;
		// A reset or another read error counts as closed too. Bytes are appended to rest, which is
		// not cleared first.
		if (n <= 0)
			return true;
		if (rest != nullptr)
			rest->insert(rest->end(), buf, buf + n);
	}
}

void ScriptedPeer::close() {
	if (peer_ >= 0) {
		::close(peer_);
		// Makes a repeated call, such as the destructor's, do nothing.
		peer_ = -1;
	}
}

int udpSocket(const char *address) {
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	EXPECT_GE(s, 0);
	sockaddr_in a = loopback(address, 0);
	EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << address;
	return s;
}

uint16_t udpPort(int sock) {
	sockaddr_in a{};
	socklen_t len = sizeof a;
	getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
	return ntohs(a.sin_port);
}

bool udpSend(int sock, uint16_t port, const Bytes &bytes) {
	sockaddr_in to = loopback("127.0.0.1", port);
	return sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
	       static_cast<ssize_t>(bytes.size());
}

bool udpReceive(int sock, Bytes &out, int timeoutMs) {
	if (!waitReadable(sock, timeoutMs))
		return false;
	uint8_t buf[65536];
	ssize_t n = recv(sock, buf, sizeof buf, 0);
	// Zero is an empty datagram here and counts as received, unlike on a stream, where it means
	// the end.
	if (n < 0)
		return false;
	out.assign(buf, buf + n);
	return true;
}

bool waitReadable(int fd, int timeoutMs) {
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		int r = poll(&p, 1, remainingMs(deadline));
		// poll also reports errors and hang-ups this way, so true means that a read will not
		// block, not that data came.
		if (r > 0)
			return true;
		if (r == 0)
			return false;
		if (errno != EINTR)
			return false;
	}
}

// Closes before releasing, while the caller's reference still keeps the object alive.
void closeNetConn(KorvaneNetConn **conn) {
	if (*conn == nullptr)
		return;
	KorvaneNetConnClose(*conn);
	KorvaneRelease(conn);
}

} // namespace korvane_test
