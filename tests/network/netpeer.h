// Helpers of the networking tests: a free loopback port, a raw TCP client
// that speaks the login by hand, and the library brought up once per test
// program.
#ifndef KORVANE_TEST_NETWORK_NETPEER_H
#define KORVANE_TEST_NETWORK_NETPEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "network/network_internal.h"
#include "support/eventually.h"
#include "support/scripted_peer.h"
#include "util/json.h"
#include "zul/zul_base.h"

namespace korvane_test {

// A port on 127.0.0.1 that nothing listens on right now.
inline int freePort() {
	int s = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		::close(s);
		return -1;
	}
	socklen_t n = sizeof a;
	::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
	::close(s);
	return ntohs(a.sin_port);
}

// A raw client connected to 127.0.0.1:port from the address; a receive
// buffer size other than 0 is set before the connect (a small one makes a
// client that stops reading fill the server's side quickly).
class RawClient {
  public:
	explicit RawClient(int port, const char *from = "127.0.0.1", int receiveBuffer = 0) {
		fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
		if (receiveBuffer > 0)
			::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
		sockaddr_in local{};
		local.sin_family = AF_INET;
		inet_pton(AF_INET, from, &local.sin_addr);
		::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	}
	~RawClient() {
		if (fd_ >= 0)
			::close(fd_);
	}
	RawClient(const RawClient &) = delete;
	RawClient &operator=(const RawClient &) = delete;

	bool connected() const { return connected_; }

	bool send(const Bytes &bytes) {
		size_t off = 0;
		while (off < bytes.size()) {
			ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			off += static_cast<size_t>(n);
		}
		return true;
	}
	bool sendMessage(uint8_t type, uint8_t subtype, const std::string &payload, uint16_t flags = NR_REQUEST) {
		return send(message(flags, ++seq_, 0, type, subtype, payload));
	}

	// Reads exactly count bytes; false on time-out or end of stream.
	bool receive(size_t count, Bytes &out, int timeoutMs = 5000) {
		out.clear();
		const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
		while (out.size() < count) {
			const auto left =
			    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
			if (left <= 0)
				return false;
			pollfd p{fd_, POLLIN, 0};
			if (::poll(&p, 1, static_cast<int>(left)) <= 0)
				continue;
			uint8_t buf[4096];
			const size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
			ssize_t n = ::recv(fd_, buf, want, 0);
			if (n <= 0)
				return false;
			out.insert(out.end(), buf, buf + n);
		}
		return true;
	}
	bool receiveMessage(WireMessage &m, int timeoutMs = 5000) {
		Bytes h;
		if (!receive(16, h, timeoutMs))
			return false;
		m = decode(h);
		Bytes p;
		if (m.length > 0 && !receive(m.length, p, timeoutMs))
			return false;
		m.payload.assign(p.begin(), p.end());
		h.insert(h.end(), p.begin(), p.end());
		m.raw = h;
		return true;
	}
	// True when the server closed the stream within the time; the bytes
	// that came before go into rest.
	bool receiveEnd(Bytes *rest = nullptr, int timeoutMs = 5000) {
		const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
		for (;;) {
			const auto left =
			    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
			if (left <= 0)
				return false;
			pollfd p{fd_, POLLIN, 0};
			if (::poll(&p, 1, static_cast<int>(left)) <= 0)
				continue;
			uint8_t buf[4096];
			ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
			if (n <= 0)
				return true;
			if (rest != nullptr)
				rest->insert(rest->end(), buf, buf + n);
		}
	}
	// Reads the next message that is not the server's keep-alive; each
	// keep-alive on the way is answered.
	bool receiveAnsweringKeepAlives(WireMessage &m, int timeoutMs = 5000) {
		for (;;) {
			if (!receiveMessage(m, timeoutMs))
				return false;
			if (m.type == 20 && m.subtype == 41 && (m.flags & NR_EVENT) != 0) {
				if (!send(message(NR_REPLY, 0, m.reqseq, 20, 41, "")))
					return false;
				continue;
			}
			return true;
		}
	}
	// True when the server has closed the stream and nothing it sent is
	// left unread; looks without waiting.
	bool closedByServer() {
		uint8_t b;
		return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
	}
	// True when something (data or the end of the stream) can be read,
	// waiting at most milliseconds for it (0: looks without waiting).
	bool readableWithin(int milliseconds) {
		pollfd p{fd_, POLLIN, 0};
		return ::poll(&p, 1, milliseconds) > 0;
	}
	// The sequence number of the last message sent with sendMessage.
	uint16_t sequence() const { return seq_; }
	void close() {
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

  private:
	int fd_ = -1;
	bool connected_ = false;
	uint16_t seq_ = 0;
};

// The unsigned number of a top-level key of a JSON text, or 0.
inline uint64_t jsonU64(const std::string &json, const char *key) {
	int members = 0;
	uint64_t v = 0;
	const std::string tmpl = std::string("%O,") + key + "=%lu";
	if (parseJSON(json.c_str(), static_cast<int>(json.size()), nullptr, 0, tmpl.c_str(), &members, &v) != 2)
		return 0;
	return v;
}

// The code of a simple reply {"E": code, ...}, or -1.
inline int replyCode(const WireMessage &m) {
	int members = 0;
	uint32_t code = 0;
	if (parseJSON(m.payload.c_str(), static_cast<int>(m.payload.size()), nullptr, 0, "%O,E=%u", &members, &code) != 2)
		return -1;
	return static_cast<int>(code);
}

// The bridge packet of a 30/70 message, or null (destroy it).
inline BridgePacket *packetOf(const WireMessage &m) {
	BridgePacket *bp = nullptr;
	if (parseBridgePacketJSON(nullptr, &bp, m.payload.data(), static_cast<uint32_t>(m.payload.size())) != 0)
		return nullptr;
	return bp;
}

// The bridge packet type of a 30/70 message, or 0.
inline uint32_t packetTypeOf(const WireMessage &m) {
	BridgePacket *bp = packetOf(m);
	const uint32_t type = bp != nullptr ? bp->packetType : 0;
	destroyBridgePacket(&bp);
	return type;
}

// The JSON form of a bridge packet for the device's channel at index.
template <typename... Args>
std::string packetJson(uint64_t korv, int index, uint32_t type, const char *fmt, Args... args) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, type, fmt, args...), 0);
	if (bp == nullptr)
		return std::string();
	bridgePacketSetKorvId(bp, korv);
	bridgePacketSetChannelIndex(bp, index);
	char buf[1024];
	size_t size = sizeof buf;
	const int res = renderBridgePacketJSON(bp, buf, &size);
	destroyBridgePacket(&bp);
	EXPECT_EQ(res, 0);
	return res == 0 ? std::string(buf, size) : std::string();
}

// Logs a raw client in with the handshake of the protocol name (a name
// starting with "www" makes a web client); the server's login result, or
// -1 when the exchange broke off.
inline int logIn(RawClient &c, const char *password, const char *protocol = "korv22device") {
	auto field = [](const std::string &json, const char *key) {
		char *value = nullptr;
		int members = 0;
		const std::string tmpl = std::string("%O,") + key + "=%s";
		if (parseJSON(json.c_str(), static_cast<int>(json.size()), nullptr, 0, tmpl.c_str(), &members, &value) != 2 ||
		    value == nullptr)
			return std::string();
		std::string out = value;
		zul_free(value, ZUL_UNKNOWN_SIZE);
		return out;
	};
	WireMessage m;
	if (!c.sendMessage(10, 10, std::string("{\"type\":\"") + protocol + "\",\"pmajor\":2,\"pminor\":1}") ||
	    !c.receiveMessage(m) || m.subtype != 11)
		return -1;
	const std::string nonceC = "abcdefghijklmno";
	if (!c.sendMessage(10, 30, "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"" + nonceC + "\"}") ||
	    !c.receiveMessage(m) || m.subtype != 31)
		return -1;
	const std::string nonceS = field(m.payload, "nonceS");
	char proof[64];
	if (computeLoginProof(NETCONN_CLIENT_IDENT, password, nonceC.c_str(), nonceS.c_str(),
	        field(m.payload, "salt").c_str(), proof, sizeof proof) != 0)
		return -1;
	if (!c.sendMessage(
	        10, 32, "{\"nonceC\":\"" + nonceC + "\",\"nonceS\":\"" + nonceS + "\",\"proof\":\"" + proof + "\"}") ||
	    !c.receiveMessage(m) || m.type != 20 || m.subtype != 40)
		return -1;
	return replyCode(m);
}

} // namespace korvane_test

#endif // KORVANE_TEST_NETWORK_NETPEER_H
