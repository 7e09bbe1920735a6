// A raw client of the device server, logged in and speaking the device
// messages by hand, with the helpers the served-channel tests share: the
// open and close payloads, the unique index of a class on a row, the
// class's version, the channels the server's connections have open, and a
// fixture that runs a server over fake devices.
#ifndef KORVANE_TEST_NETWORK_SERVED_PEER_H
#define KORVANE_TEST_NETWORK_SERVED_PEER_H

#include <stdint.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "core/devices.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "support/fake_device.h"
#include "transport/transport.h"
#include "util/pconf.h"

namespace korvane_test {

// The unique index of the first channel of the class in the row, or -1.
inline int uniqueIndexOf(const KorvaneUniqueDeviceDef *row, Korvane_ChannelClass chclass) {
	int unique = 0;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && row->channels[j].uid != KORVANE_DEF_END; j++) {
		if (row->channels[j].class_ == static_cast<uint32_t>(chclass))
			return unique;
		unique += static_cast<int>(row->channels[j].count);
	}
	return -1;
}

inline int classVersion(int chclass) {
	const KorvaneChannelAttributeDef *a =
	    getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(chclass));
	return a != nullptr ? static_cast<int>(a->version) : -1;
}

inline std::string openJson(uint64_t korv, int chclass, int index, int version) {
	return "{\"korv\":" + std::to_string(korv) + ",\"channel\":1,\"class\":" + std::to_string(chclass) +
	       ",\"index\":" + std::to_string(index) + ",\"version\":" + std::to_string(version) + "}";
}

inline std::string closeJson(uint64_t korv, int index) {
	return "{\"korv\":" + std::to_string(korv) + ",\"index\":" + std::to_string(index) + "}";
}

inline bool isAnnouncement(const WireMessage &m) {
	return m.type == MSG_DEVICE &&
	       (m.subtype == SMSG_DEVICE_ATTACH || m.subtype == SMSG_DEVICE_DETACH || m.subtype == SMSG_CHANNEL_ATTACH);
}

// The channels the server's client connections have open, summed over
// the connections.
inline int openChannelsOfClients() {
	pconf *pc = nullptr;
	if (openServersToPConf(&pc) != 0)
		return -1;
	int total = 0;
	const int cnt = pconf_get32(pc, 0, "cnt");
	for (int i = 0; i < cnt; i++)
		total += pconf_get32(pc, 0, "connections.%d.openchannels", i);
	pconf_release(&pc);
	return total;
}

// The number of client connections the server serves now.
inline int clientConnections() {
	pconf *pc = nullptr;
	if (openServersToPConf(&pc) != 0)
		return -1;
	const int cnt = pconf_get32(pc, 0, "cnt");
	pconf_release(&pc);
	return cnt;
}

// A raw client logged in to the server.
class ServedPeer {
  public:
	explicit ServedPeer(int port, const char *password, const char *protocol = "korv22device") : c_(port) {
		EXPECT_TRUE(c_.connected());
		EXPECT_EQ(logIn(c_, password, protocol), 0);
	}

	uint16_t send(uint8_t type, uint8_t subtype, const std::string &payload, uint16_t flags = NR_REQUEST) {
		EXPECT_TRUE(c_.sendMessage(type, subtype, payload, flags));
		return c_.sequence();
	}
	// The next message that is not the server's keep-alive (each one on
	// the way is answered), within the time-out for the whole wait.
	bool next(WireMessage &m, int timeoutMs = 5000) {
		const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
		for (;;) {
			const int64_t left = unscaledLeft(end);
			if (left <= 0 || !c_.receiveMessage(m, static_cast<int>(left)))
				return false;
			if (m.type == 20 && m.subtype == 41 && (m.flags & NR_EVENT) != 0) {
				if (!c_.send(message(NR_REPLY, 0, m.reqseq, 20, 41, "")))
					return false;
				continue;
			}
			return true;
		}
	}
	// Answers a request of the server with a simple reply.
	void reply(const WireMessage &request, int code) {
		EXPECT_TRUE(c_.send(
		    message(NR_REPLY, 0, request.reqseq, MSG_COMMAND, SMSG_REPLY, "{\"E\":" + std::to_string(code) + "}")));
	}

	// The server's id of the device with the serial number, from the
	// announcements (the other messages on the way are collected).
	uint64_t deviceId(int serial) {
		WireMessage m;
		while (next(m)) {
			if (m.type == MSG_DEVICE && m.subtype == SMSG_DEVICE_ATTACH &&
			    static_cast<int>(jsonU64(m.payload, "serialNumber")) == serial)
				return jsonU64(m.payload, "korv");
			seen.push_back(m);
		}
		return 0;
	}

	// The next message that is not an announcement nor a device event:
	// answers to requests and requests of the server. The time-out holds
	// for the whole wait, keep-alives and events on the way included.
	bool nextAnswer(WireMessage &m, int timeoutMs = 5000) {
		const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
		for (;;) {
			const int64_t left = unscaledLeft(end);
			if (left <= 0 || !next(m, static_cast<int>(left)))
				return false;
			if (isAnnouncement(m))
				continue;
			if (m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET && (m.flags & NR_EVENT) != 0) {
				events.push_back(m);
				continue;
			}
			return true;
		}
		return false;
	}
	// The simple reply to request seq, which must be the next answer:
	// its code, or -1.
	int simpleReply(uint16_t seq, int timeoutMs = 5000) {
		WireMessage m;
		if (!nextAnswer(m, timeoutMs))
			return -1;
		EXPECT_EQ(m.type, MSG_COMMAND);
		EXPECT_EQ(m.subtype, SMSG_REPLY);
		EXPECT_EQ(m.repseq, seq) << "an answer to an earlier message came first: " << m.payload;
		if (m.type != MSG_COMMAND || m.subtype != SMSG_REPLY || m.repseq != seq)
			return -1;
		return replyCode(m);
	}
	// The status reply to open request seq, which must be the next
	// answer; its channel id, or 0.
	uint64_t statusReply(uint16_t seq) {
		WireMessage m;
		if (!nextAnswer(m))
			return 0;
		EXPECT_EQ(m.type, MSG_DEVICE);
		EXPECT_EQ(m.subtype, SMSG_BRIDGEPACKET) << m.payload;
		EXPECT_EQ(m.flags & NR_REPLY, NR_REPLY);
		EXPECT_EQ(m.repseq, seq);
		BridgePacket *bp = packetOf(m);
		if (bp == nullptr)
			return 0;
		EXPECT_EQ(bp->packetType, static_cast<uint32_t>(BP_SETSTATUS));
		const uint64_t chid = bridgePacketGetOpenChannelId(bp);
		destroyBridgePacket(&bp);
		return m.repseq == seq ? chid : 0;
	}
	// The next device event of the packet type (events collected by
	// nextAnswer count first).
	bool event(uint32_t type, int timeoutMs = 5000) {
		for (size_t i = 0; i < events.size(); i++) {
			if (packetTypeOf(events[i]) == type) {
				events.erase(events.begin() + static_cast<long>(i));
				return true;
			}
		}
		WireMessage m;
		while (next(m, timeoutMs)) {
			if (m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET && (m.flags & NR_EVENT) != 0 &&
			    packetTypeOf(m) == type)
				return true;
		}
		return false;
	}
	void close() { c_.close(); }

	std::vector<WireMessage> seen;   // messages deviceId passed over
	std::vector<WireMessage> events; // device events nextAnswer passed over

  private:
	// The milliseconds left until end, as a time-out the receive calls
	// scale again; 0 once it has passed.
	static int64_t unscaledLeft(std::chrono::steady_clock::time_point end) {
		const int64_t perSecond = std::max<int64_t>(1, scaled(std::chrono::milliseconds(1000)).count());
		const int64_t left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
		return left <= 0 ? 0 : std::max<int64_t>(1, left * 1000 / perSecond);
	}

	RawClient c_;
};

// A device server on a free loopback port with the password, over fake
// devices that stand for USB devices of the server: announced as USB,
// opened through the virtual transport they are.
class ServedServer : public ::testing::Test {
  protected:
	explicit ServedServer(const char *password) : password_(password) {}
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void SetUp() override {
		(void)setTransportOpsForTest(KORVCONN_USB, transportOps(KORVCONN_VIRTUAL));
		port_ = freePort();
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port_, password_, &server_), 0);
	}
	void TearDown() override {
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
		(void)setTransportOpsForTest(KORVCONN_USB, nullptr);
	}

	// A fake device of a row with a channel of the class, attached.
	std::unique_ptr<FakeDevice> device(
	    Korvane_ChannelClass chclass, int serial, KorvaneConnectionType type = KORVCONN_USB) {
		const uint32_t uid = findRowWithChannel(type, chclass);
		EXPECT_NE(uid, 0u);
		if (uid == 0)
			return nullptr;
		auto dev = std::make_unique<FakeDevice>(uid, serial);
		KorvaneLockDevices();
		dev->device()->connType = type;
		KorvaneUnlockDevices();
		EXPECT_EQ(dev->attach(), 0);
		return dev;
	}

	const char *const password_;
	int port_ = 0;
	KorvaneServer *server_ = nullptr;
};

} // namespace korvane_test

#endif // KORVANE_TEST_NETWORK_SERVED_PEER_H
