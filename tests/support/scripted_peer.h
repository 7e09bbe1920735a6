// A scripted network peer for tests: the far end of a TCP connection on
// 127.0.0.1 (and UDP sockets on loopback addresses) driven with raw POSIX
// sockets, so that a test writes and checks exact bytes. The library side
// of the connection is handed to a KorvaneNetConn (see connectNetConn), or
// the peer plays a device server that the library's client connects to
// (AsServer, acceptClient, serveLogin).
//
//   korvane_test::ScriptedPeer peer;                 // connected pair
//   KorvaneNetConn *nc = peer.connectNetConn(NETCONNTYPE_CLIENT);
//   peer.send(korvane_test::message(NR_EVENT, 1, 0, 20, 41, ""));
//   korvane_test::WireMessage m;
//   ASSERT_TRUE(peer.receiveMessage(m));             // what the library wrote
//   korvane_test::closeNetConn(&nc);
//
// Every wait has a deadline; nothing sleeps for a fixed time.
#ifndef KORVANE_TEST_SCRIPTED_PEER_H
#define KORVANE_TEST_SCRIPTED_PEER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "network/conn.h"

namespace korvane_test {

using Bytes = std::vector<uint8_t>;

// The 16 header bytes, little-endian, with any magic and length.
Bytes header(
    uint32_t magic, uint32_t length, uint16_t flags, uint16_t reqseq, uint16_t repseq, uint8_t type, uint8_t subtype);
// A whole stream message: the header (right magic and length) and the payload.
Bytes message(
    uint16_t flags, uint16_t reqseq, uint16_t repseq, uint8_t type, uint8_t subtype, const std::string &payload);
// A whole datagram: the message followed by the 8-byte sequence number.
Bytes datagram(
    uint16_t flags, uint16_t reqseq, uint8_t type, uint8_t subtype, const std::string &payload, uint64_t sequence);

// A message as the peer received it.
struct WireMessage {
	Bytes raw; // header and payload as they came
	uint32_t magic = 0;
	uint32_t length = 0;
	uint16_t flags = 0;
	uint16_t reqseq = 0;
	uint16_t repseq = 0;
	uint8_t type = 0;
	uint8_t subtype = 0;
	std::string payload;
};
// Decodes the header of raw (at least 16 bytes) and the payload after it.
WireMessage decode(const Bytes &raw);

class ScriptedPeer {
  public:
	// Listens on 127.0.0.1 port 0, connects the library side to it and
	// accepts the peer side. Failures are fatal test errors.
	ScriptedPeer();
	~ScriptedPeer();
	ScriptedPeer(const ScriptedPeer &) = delete;
	ScriptedPeer &operator=(const ScriptedPeer &) = delete;

	// A connection of the given type on the library side of the stream
	// (sock, addr = the peer's address, peer name); one reference. The
	// peer keeps no reference. Call once.
	KorvaneNetConn *connectNetConn(uint32_t conntype);

	bool send(const Bytes &bytes);
	// Reads exactly count bytes within the time; false on time-out or close.
	bool receive(size_t count, Bytes &out, int timeoutMs = 5000);
	// Reads one whole message (header and the payload it announces).
	bool receiveMessage(WireMessage &out, int timeoutMs = 5000);
	// True when the library side closed the stream (end of stream) within
	// the time; bytes still arriving before it are collected in rest.
	bool receiveEnd(Bytes *rest = nullptr, int timeoutMs = 5000);
	// Closes the peer side of the stream.
	void close();

	// The peer as a device server for the library's own client: it listens
	// on 127.0.0.1 (port()) and holds no stream until acceptClient.
	struct AsServer {};
	explicit ScriptedPeer(AsServer);
	int port() const { return port_; }
	// Takes the client's connection within the time.
	bool acceptClient(int timeoutMs = 5000);
	// Answers the client's handshake and login as a server of protocol
	// 2.1 that takes any password; true once the client is logged in. The
	// datagram port the client asked for (0: none) goes into dgramPort.
	bool serveLogin(uint16_t *dgramPort = nullptr, int timeoutMs = 5000);

	// The library-side descriptor (owned by the connection once given).
	int librarySocket() const { return lib_; }

  private:
	int peer_ = -1;
	int lib_ = -1;
	bool given_ = false;
	int listener_ = -1;
	int port_ = 0;
};

// A UDP socket bound to the address (e.g. "127.0.0.1", "127.0.0.2") and
// port 0; -1 is a fatal test error. udpPort gives its port.
int udpSocket(const char *address);
uint16_t udpPort(int sock);
// Sends one datagram from the socket to 127.0.0.1:port.
bool udpSend(int sock, uint16_t port, const Bytes &bytes);
// Receives one datagram within the time; false on time-out.
bool udpReceive(int sock, Bytes &out, int timeoutMs = 5000);
// Waits until the descriptor is readable; false on time-out.
bool waitReadable(int fd, int timeoutMs = 5000);

// Closes the connection and gives back the caller's reference.
void closeNetConn(KorvaneNetConn **conn);

} // namespace korvane_test

#endif // KORVANE_TEST_SCRIPTED_PEER_H
