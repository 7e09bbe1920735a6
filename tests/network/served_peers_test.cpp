// The device server's served channels against raw clients that speak the
// protocol by hand: two openers of one channel both get the status and the
// events, one opener's accepted request is passed on to the other (and a
// type that is never passed on is not), a connection that opens a channel
// again is answered again, a class for one client at a time refuses the
// second, web clients get channel announcements, and malformed device
// messages are refused while the connection keeps serving.
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "served_peer.h"
#include "network/network.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"
#include "transport/transport.h"
#include "util/json.h"
#include "util/pconf.h"
#include "zul/zul_base.h"

namespace {

using korvane_test::classVersion;
using korvane_test::closeJson;
using korvane_test::FakeDevice;
using korvane_test::openChannelsOfClients;
using korvane_test::openJson;
using korvane_test::packetJson;
using korvane_test::packetOf;
using korvane_test::packetTypeOf;
using korvane_test::uniqueIndexOf;
using korvane_test::WireMessage;

constexpr const char *kPassword = "pw";

int channelCount(const KorvaneUniqueDeviceDef *row) {
	int n = 0;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && row->channels[j].uid != KORVANE_DEF_END; j++)
		n += static_cast<int>(row->channels[j].count);
	return n;
}

// A raw client logged in to the server with its password.
class Peer : public korvane_test::ServedPeer {
  public:
	explicit Peer(int port, const char *protocol = "korv22device") : ServedPeer(port, kPassword, protocol) {}
};

class ServedPeers : public korvane_test::ServedServer {
  protected:
	ServedPeers() : ServedServer(kPassword) {}
};

TEST_F(ServedPeers, TwoOpenersGetTheEventsAndOnesAcceptedRequestReachesTheOther) {
	constexpr int kSerial = 61001;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	const int version = classVersion(KORVCHCLASS_DIGITALOUTPUT);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_NE(korv, 0u);
	ASSERT_EQ(b.deviceId(kSerial), korv);

	const uint64_t chid =
	    a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, version)));
	EXPECT_EQ(chid, mkChannelId(index, KORVCHCLASS_DIGITALOUTPUT, kSerial, 0, 0, 0));
	EXPECT_EQ(
	    b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, version))),
	    chid);

	// A device event goes to both openers.
	ASSERT_EQ(dev->injectError(index, EEKORVANE_OVERTEMP, "hot"), 0);
	EXPECT_TRUE(a.event(BP_ERROREVENT));
	EXPECT_TRUE(b.event(BP_ERROREVENT));

	// A's setting is carried out, then passed on to B as a request; A's
	// answer comes once B has answered.
	const uint16_t set = a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 1));
	WireMessage fwd;
	ASSERT_TRUE(b.nextAnswer(fwd));
	EXPECT_EQ(fwd.type, MSG_DEVICE);
	EXPECT_EQ(fwd.subtype, SMSG_BRIDGEPACKET);
	EXPECT_EQ(fwd.flags & NR_REQUEST, NR_REQUEST);
	BridgePacket *bp = packetOf(fwd);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->packetType, static_cast<uint32_t>(BP_SETSTATE));
	EXPECT_EQ(bridgePacketGetOpenChannelId(bp), chid);
	destroyBridgePacket(&bp);
	EXPECT_TRUE(dev->waitForPackets(BP_SETSTATE, 1, 5000));
	b.reply(fwd, 0);
	EXPECT_EQ(a.simpleReply(set), 0);

	// A setting the device refuses is answered with the device's code and
	// is not passed on: B's next answer is its own probe's.
	dev->setResult(BP_SETSTATE, EKORVANE_INVALIDARG);
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 0))),
	    EKORVANE_INVALIDARG);
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63))), EKORVANE_INVALIDARG);
}

void countError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
}

TEST_F(ServedPeers, ALibraryClientAndARawClientPassTheirSettingsToEachOther) {
	constexpr int kSerial = 61008;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	Peer raw(port_);
	const uint64_t korv = raw.deviceId(kSerial);
	ASSERT_NE(korv, 0u);
	ASSERT_NE(raw.statusReply(raw.send(MSG_DEVICE, SMSG_CHANNEL_OPEN,
	              openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, classVersion(KORVCHCLASS_DIGITALOUTPUT)))),
	    0u);

	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port_, kPassword, 0), 0);
	ASSERT_TRUE(korvane_test::eventually([] { return korvane_test::networkMirrorCount(kSerial) == 1; }));
	KorvaneDigitalOutputHandle out = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&out), 0);
	KorvaneHandle ch = &out->header;
	std::atomic<int> errors{0};
	ASSERT_EQ(Korvane_setOnErrorHandler(ch, countError, &errors), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 10000), 0);

	// The raw client's setting is applied to the library's channel, which
	// answers it.
	EXPECT_EQ(
	    raw.simpleReply(raw.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 1))), 0);
	int state = -1;
	EXPECT_EQ(KorvaneDigitalOutput_getState(out, &state), 0);
	EXPECT_EQ(state, 1) << "the forwarded setting was answered before it was applied";

	// The library's setting reaches the raw client, and the library's
	// setter returns once the raw client has answered.
	std::atomic<int> result{-1};
	std::thread setter([&] { result = KorvaneDigitalOutput_setState(out, 0); });
	WireMessage fwd;
	const bool got = raw.nextAnswer(fwd);
	EXPECT_TRUE(got);
	if (got) {
		EXPECT_EQ(fwd.flags & NR_REQUEST, NR_REQUEST);
		EXPECT_EQ(packetTypeOf(fwd), static_cast<uint32_t>(BP_SETSTATE));
		EXPECT_EQ(result.load(), -1) << "the setter returned before the other opener answered";
		raw.reply(fwd, 0);
	}
	setter.join();
	EXPECT_EQ(result.load(), 0);

	// A device event reaches both.
	ASSERT_EQ(dev->injectError(index, EEKORVANE_OVERTEMP, "hot"), 0);
	EXPECT_TRUE(raw.event(BP_ERROREVENT));
	EXPECT_TRUE(korvane_test::eventually([&] { return errors.load() == 1; }));

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneDigitalOutput_delete(&out), 0);
	EXPECT_EQ(KorvaneNet_removeServer("near"), 0);
	EXPECT_TRUE(korvane_test::eventually([] { return korvane_test::networkMirrorCount(kSerial) == 0; }));
}

TEST_F(ServedPeers, AForwardedRequestWaitsWithoutHoldingUpTheChannelsOtherOpens) {
	constexpr int kSerial = 61002;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	Peer a(port_), b(port_), c(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	ASSERT_EQ(c.deviceId(kSerial), korv);
	const std::string openDo =
	    openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, classVersion(KORVCHCLASS_DIGITALOUTPUT));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openDo)), 0u);
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openDo)), 0u);

	// B holds the request passed on to it unanswered.
	const uint16_t set = a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 1));
	WireMessage fwd;
	ASSERT_TRUE(b.nextAnswer(fwd));
	ASSERT_EQ(fwd.flags & NR_REQUEST, NR_REQUEST);
	// Meanwhile C opens the channel and its connection goes on serving: its
	// next request is answered while B still holds (B's wait lasts 5 s).
	const uint16_t opened = c.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openDo);
	const uint16_t probe = c.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63));
	WireMessage m;
	bool probed = false;
	bool status = false;
	while (!probed && c.nextAnswer(m, 3000)) {
		if (m.type == MSG_COMMAND && m.repseq == probe)
			probed = true;
		else if (m.type == MSG_DEVICE && m.repseq == opened)
			status = true;
	}
	EXPECT_TRUE(probed) << "C's connection waited for B's answer";
	b.reply(fwd, 0);
	EXPECT_EQ(a.simpleReply(set), 0);
	if (!status) {
		EXPECT_NE(c.statusReply(opened), 0u);
	}
}

TEST_F(ServedPeers, ATypeThatIsNeverPassedOnStaysWithTheDevice) {
	constexpr int kSerial = 61003;
	auto dev = device(KORVCHCLASS_DICTIONARY, kSerial, KORVCONN_VIRTUAL);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DICTIONARY);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DICTIONARY, index, classVersion(KORVCHCLASS_DICTIONARY));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);

	EXPECT_EQ(a.simpleReply(a.send(
	              MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYADD, "%s%s", "key", "value"))),
	    0);
	EXPECT_TRUE(dev->waitForPackets(BP_DICTIONARYADD, 1, 5000));
	// Anything passed on to B would have gone out before A's answer: B's
	// next answer is its own probe's.
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63))), EKORVANE_INVALIDARG);
}

TEST_F(ServedPeers, AConnectionThatOpensAChannelAgainIsAnsweredAgain) {
	constexpr int kSerial = 61004;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	Peer a(port_);
	const uint64_t korv = a.deviceId(kSerial);
	const std::string open = openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, classVersion(KORVCHCLASS_DIGITALOUTPUT));
	const uint64_t chid = a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open));
	ASSERT_NE(chid, 0u);
	EXPECT_EQ(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), chid);
	// Still one opener: one close closes the served channel.
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), 0);
	EXPECT_TRUE(korvane_test::eventually([&] {
		KorvaneChannel *ch = dev->attachedChannel(index);
		if (ch == nullptr)
			return true;
		KorvaneRelease(&ch);
		return false;
	})) << "the served channel stayed open";
}

TEST_F(ServedPeers, EachConnectionCountsItsOpenChannelsBackToZero) {
	constexpr int kSerial = 61009;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, classVersion(KORVCHCLASS_DIGITALOUTPUT));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	EXPECT_EQ(openChannelsOfClients(), 2) << "an open again counted twice";
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), 0);
	EXPECT_EQ(openChannelsOfClients(), 1);
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), 0);
	EXPECT_EQ(openChannelsOfClients(), 0);
}

TEST_F(ServedPeers, AClassForOneClientAtATimeRefusesTheSecond) {
	constexpr int kSerial = 61005;
	auto dev = device(KORVCHCLASS_DCMOTOR, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DCMOTOR);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DCMOTOR, index, classVersion(KORVCHCLASS_DCMOTOR));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), EKORVANE_ACCESS);
	// The first keeps the channel, and may open it again.
	ASSERT_EQ(dev->injectError(index, EEKORVANE_OVERTEMP, "hot"), 0);
	EXPECT_TRUE(a.event(BP_ERROREVENT));
	EXPECT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	// B is no opener: its close is refused.
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), EKORVANE_NOENT);
}

TEST_F(ServedPeers, WebClientsGetEveryChannelOfAnAnnouncedDevice) {
	constexpr int kSerial = 61006;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const KorvaneUniqueDeviceDef *row = dev->row();
	Peer web(port_, "www-panel");
	const uint64_t korv = web.deviceId(kSerial);
	ASSERT_NE(korv, 0u);
	// The channel announcements follow the device's, in row order.
	int unique = 0;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && row->channels[j].uid != KORVANE_DEF_END; j++) {
		const KorvaneUniqueChannelDef &ucd = row->channels[j];
		for (uint32_t k = 0; k < ucd.count; k++, unique++) {
			WireMessage m;
			ASSERT_TRUE(web.next(m));
			ASSERT_EQ(m.type, MSG_DEVICE);
			ASSERT_EQ(m.subtype, SMSG_CHANNEL_ATTACH);
			EXPECT_EQ(m.flags, NR_EVENT);
			const uint64_t chid = mkChannelId(unique, static_cast<Korvane_ChannelClass>(ucd.class_), kSerial, 0, 0, 0);
			EXPECT_EQ(m.payload,
			    "{\"parent\":" + std::to_string(korv) + ",\"chid\":" + std::to_string(chid) +
			        ",\"class\":" + std::to_string(ucd.class_) + ",\"uniqueIndex\":" + std::to_string(unique) +
			        ",\"index\":" + std::to_string(ucd.index + k) +
			        ",\"version\":" + std::to_string(classVersion(static_cast<int>(ucd.class_))) + ",\"name\":\"" +
			        ucd.name + "\",\"channelname\":\"" + Korv_ChannelClassName[ucd.class_] + "\"}");
		}
	}
	EXPECT_EQ(unique, channelCount(row));

	// A plain client gets the device, and no channel announcements.
	Peer plain(port_);
	ASSERT_EQ(plain.deviceId(kSerial), korv);
	const uint16_t probe = plain.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63));
	WireMessage m;
	while (plain.next(m) && m.repseq != probe)
		EXPECT_NE(m.subtype, SMSG_CHANNEL_ATTACH) << m.payload;
	for (const WireMessage &s : plain.seen)
		EXPECT_NE(s.subtype, SMSG_CHANNEL_ATTACH) << s.payload;
}

// One malformed or refused device message from a client: the code of its
// simple reply, or -1 when it gets none.
struct BadMessage {
	const char *name;
	uint8_t type;
	uint8_t subtype;
	// The payload; "$K" stands for the device's id, "$I" for the digital
	// output's unique index, "$V" for the class's version.
	std::string payload;
	int answer;
};

void PrintTo(const BadMessage &b, std::ostream *os) { *os << b.name; }

std::string expand(std::string text, uint64_t korv, int index, int version) {
	const std::pair<const char *, std::string> subs[] = {
	    {"$K", std::to_string(korv)}, {"$I", std::to_string(index)}, {"$V", std::to_string(version)}};
	for (const auto &s : subs) {
		for (size_t at; (at = text.find(s.first)) != std::string::npos;)
			text.replace(at, 2, s.second);
	}
	return text;
}

class MalformedDeviceMessage : public ServedPeers, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(MalformedDeviceMessage, IsRefusedAndTheConnectionKeepsServing) {
	constexpr int kSerial = 61007;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	const int version = classVersion(KORVCHCLASS_DIGITALOUTPUT);
	Peer p(port_);
	const uint64_t korv = p.deviceId(kSerial);
	ASSERT_NE(korv, 0u);
	std::string payload = GetParam().payload;
	if (payload == "$PACKET")
		payload = packetJson(korv, index, BP_SETSTATE, "%d", 1);
	const uint16_t bad = p.send(GetParam().type, GetParam().subtype, expand(payload, korv, index, version));
	if (GetParam().answer >= 0) {
		EXPECT_EQ(p.simpleReply(bad), GetParam().answer);
	}
	// Nothing else answers it, and the connection still serves: the next
	// answer is a valid close's, then a valid open's status.
	EXPECT_EQ(p.simpleReply(p.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63))), EKORVANE_INVALIDARG);
	EXPECT_EQ(dev->packetCount(BP_SETSTATE), 0) << "a refused packet reached the device";
	EXPECT_NE(
	    p.statusReply(p.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, version))),
	    0u);
}

const BadMessage kBadMessages[] = {
    {"OpenNotJson", MSG_DEVICE, SMSG_CHANNEL_OPEN, "{\"korv\":$K,\"channel\":1,", -1},
    {"OpenWithoutVersion", MSG_DEVICE, SMSG_CHANNEL_OPEN, "{\"korv\":$K,\"channel\":1,\"class\":6,\"index\":$I}", -1},
    {"OpenIndexAsText", MSG_DEVICE, SMSG_CHANNEL_OPEN,
        "{\"korv\":$K,\"channel\":1,\"class\":6,\"index\":\"first\",\"version\":$V}", -1},
    {"OpenNotAnObject", MSG_DEVICE, SMSG_CHANNEL_OPEN, "[$K,1,6,$I,$V]", -1},
    {"OpenUnknownDevice", MSG_DEVICE, SMSG_CHANNEL_OPEN,
        "{\"korv\":1,\"channel\":1,\"class\":6,\"index\":$I,\"version\":$V}", EKORVANE_NOENT},
    {"OpenIndexBeyond63", MSG_DEVICE, SMSG_CHANNEL_OPEN,
        "{\"korv\":$K,\"channel\":1,\"class\":6,\"index\":64,\"version\":$V}", EKORVANE_INVALIDARG},
    {"OpenNegativeIndex", MSG_DEVICE, SMSG_CHANNEL_OPEN,
        "{\"korv\":$K,\"channel\":1,\"class\":6,\"index\":-1,\"version\":$V}", EKORVANE_INVALIDARG},
    {"OpenUnknownClass", MSG_DEVICE, SMSG_CHANNEL_OPEN,
        "{\"korv\":$K,\"channel\":1,\"class\":4000,\"index\":$I,\"version\":0}", EKORVANE_INVALIDARG},
    {"OpenOtherVersion", MSG_DEVICE, SMSG_CHANNEL_OPEN,
        "{\"korv\":$K,\"channel\":1,\"class\":6,\"index\":$I,\"version\":9999}", EKORVANE_BADVERSION},
    {"CloseNotJson", MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":", -1},
    {"CloseWithoutIndex", MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":$K}", -1},
    {"CloseUnknownDevice", MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":1,\"index\":$I}", EKORVANE_NOENT},
    {"CloseIndexBeyond63", MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":$K,\"index\":64}", EKORVANE_INVALIDARG},
    {"CloseOfAChannelNeverOpened", MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":$K,\"index\":$I}", EKORVANE_INVALIDARG},
    {"PacketForAChannelNeverOpened", MSG_DEVICE, SMSG_BRIDGEPACKET, "$PACKET", -1},
    {"PacketNotJson", MSG_DEVICE, SMSG_BRIDGEPACKET, "{\"v\":", -1},
    {"UnknownDeviceSubtype", MSG_DEVICE, 99, "{}", -1},
    {"UnknownType", 40, 1, "{}", -1},
};

INSTANTIATE_TEST_SUITE_P(Messages, MalformedDeviceMessage, ::testing::ValuesIn(kBadMessages),
    [](const ::testing::TestParamInfo<BadMessage> &info) { return std::string(info.param.name); });

} // namespace
