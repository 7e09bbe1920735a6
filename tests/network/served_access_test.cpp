// Who may use a channel the device server serves, against raw clients:
// an open that cannot attach (a slot holding no channel of the class, a
// device refusing the attach, a class out of range) is answered and
// leaves nothing behind; a bridge packet from a connection that is not an
// opener of the served channel in the slot is refused; event packet types
// are refused as requests; and a pass-on that another opener leaves
// unanswered does not hold up the requests of other clients.
#include <netinet/in.h>

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "served_peer.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/transport.h"

namespace {

using korvane_test::classVersion;
using korvane_test::closeJson;
using korvane_test::eventually;
using korvane_test::FakeDevice;
using korvane_test::openJson;
using korvane_test::packetJson;
using korvane_test::packetOf;
using korvane_test::packetTypeOf;
using korvane_test::uniqueIndexOf;
using korvane_test::WireMessage;

constexpr const char *kPassword = "pw";

class Peer : public korvane_test::ServedPeer {
  public:
	explicit Peer(int port) : ServedPeer(port, kPassword) {}
};

class ServedAccess : public korvane_test::ServedServer {
  protected:
	ServedAccess() : ServedServer(kPassword) {}

	// Whether a channel occupies the slot of the device.
	static bool slotTaken(FakeDevice &dev, int index) {
		KorvaneChannel *ch = getChannel(dev.device(), index);
		const bool taken = ch != nullptr;
		KorvaneRelease(&ch);
		return taken;
	}
};

// ---------------------------------------------------------------------------
// Opens that cannot attach

// An open whose channel cannot be attached to the slot.
struct FailedOpen {
	const char *name;
	Korvane_ChannelClass deviceClass; // the class the device row carries
	KorvaneConnectionType connType;   // the device's connection type
	int openClass;                    // the class asked; -1: the device's
	int openResult;                   // the device's answer to its open
	uint32_t refusedPacket;           // a packet of the attach the device refuses (0: none)
	int answer;                       // the open's simple reply
};

void PrintTo(const FailedOpen &f, std::ostream *os) { *os << f.name; }

class OpenThatCannotAttach : public ServedAccess, public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(OpenThatCannotAttach, IsAnsweredAndLeavesNothingBehind) {
	const FailedOpen &p = GetParam();
	constexpr int kSerial = 62001;
	auto dev = device(p.deviceClass, kSerial, p.connType);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), p.deviceClass);
	const int chclass = p.openClass >= 0 ? p.openClass : static_cast<int>(p.deviceClass);
	dev->setOpenResult(p.openResult);
	if (p.refusedPacket != 0)
		dev->setResult(p.refusedPacket, p.answer);

	// The objects alive with the device attached and the server started
	// (some of the device's attach may still be on its way, and go).
	const uint32_t before = KorvaneObjectCount();
	{
		Peer a(port_);
		const uint64_t korv = a.deviceId(kSerial);
		ASSERT_NE(korv, 0u);
		const std::string open = openJson(korv, chclass, index, classVersion(chclass));
		for (int i = 0; i < 20; i++) {
			ASSERT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), p.answer) << "open " << i;
			EXPECT_EQ(korvane_test::openChannelsOfClients(), 0) << "the failed open kept its opener link";
			EXPECT_FALSE(slotTaken(*dev, index)) << "the failed open left a channel in the slot";
		}
		// Nothing is left to close: the slot is empty.
		EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), EKORVANE_INVALIDARG);
		// The connection still serves: once the device takes the attach, the
		// channel of its own class opens.
		dev->setOpenResult(0);
		if (p.refusedPacket != 0)
			dev->setResult(p.refusedPacket, 0);
		const int own = static_cast<int>(p.deviceClass);
		EXPECT_NE(
		    a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, own, index, classVersion(own)))), 0u);
		EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), 0);
	}
	// With the client gone, its connection record and every channel the
	// opens made are freed.
	EXPECT_TRUE(eventually([] { return korvane_test::clientConnections() == 0; }));
	EXPECT_TRUE(eventually([&] { return KorvaneObjectCount() <= before; }))
	    << KorvaneObjectCount() << " objects alive, " << before << " before the client came";
}

const FailedOpen kFailedOpens[] = {
    // Slot 0 of a dictionary asked for as a current input.
    {"SlotOfAnotherClass", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, KORVCHCLASS_CURRENTINPUT, 0, 0,
        EKORVANE_INVALIDARG},
    {"SlotOfAnotherClassOnAnOutput", KORVCHCLASS_DIGITALOUTPUT, KORVCONN_USB, KORVCHCLASS_VOLTAGEINPUT, 0, 0,
        EKORVANE_INVALIDARG},
    // The device refuses to open for the attach.
    {"DeviceOpenBusy", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, -1, EKORVANE_BUSY, 0, EKORVANE_BUSY},
    {"DeviceOpenIo", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, -1, EKORVANE_IO, 0, EKORVANE_IO},
    // The device refuses a packet of the attach entry (run by a dispatcher
    // after the open was accepted).
    {"DeviceRefusesOpenReset", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, -1, 0, BP_OPENRESET, EKORVANE_BUSY},
    {"DeviceRefusesEnable", KORVCHCLASS_DIGITALOUTPUT, KORVCONN_USB, -1, 0, BP_ENABLE, EKORVANE_IO},
};

INSTANTIATE_TEST_SUITE_P(Opens, OpenThatCannotAttach, ::testing::ValuesIn(kFailedOpens),
    [](const ::testing::TestParamInfo<FailedOpen> &info) { return std::string(info.param.name); });

TEST_F(ServedAccess, AnOpenOfAnotherClassThanTheServedChannelsLeavesItToItsOpener) {
	constexpr int kSerial = 62002;
	auto dev = device(KORVCHCLASS_DICTIONARY, kSerial, KORVCONN_VIRTUAL);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DICTIONARY);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN,
	              openJson(korv, KORVCHCLASS_DICTIONARY, index, classVersion(KORVCHCLASS_DICTIONARY)))),
	    0u);
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN,
	              openJson(korv, KORVCHCLASS_CURRENTINPUT, index, classVersion(KORVCHCLASS_CURRENTINPUT)))),
	    EKORVANE_INVALIDARG);
	EXPECT_EQ(korvane_test::openChannelsOfClients(), 1);
	// B is no opener: its close is refused and A keeps the channel.
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), EKORVANE_NOENT);
	EXPECT_EQ(a.simpleReply(a.send(
	              MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYADD, "%s%s", "key", "value"))),
	    0);
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), 0);
}

// Classes out of the class range, or without a class row.
class OpenOfAClassOutOfRange : public ServedAccess, public ::testing::WithParamInterface<int> {};

TEST_P(OpenOfAClassOutOfRange, IsRefusedBeforeAnyLookUp) {
	constexpr int kSerial = 62003;
	auto dev = device(KORVCHCLASS_DICTIONARY, kSerial, KORVCONN_VIRTUAL);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DICTIONARY);
	Peer a(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_NE(korv, 0u);
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, GetParam(), index, 0))),
	    EKORVANE_INVALIDARG);
	EXPECT_FALSE(slotTaken(*dev, index));
	EXPECT_EQ(korvane_test::openChannelsOfClients(), 0);
}

INSTANTIATE_TEST_SUITE_P(Classes, OpenOfAClassOutOfRange,
    ::testing::Values(-1, -2147483647 - 1, KORVCHCLASS_NOTHING, KORVCHCLASS_PHSENSOR + 1, 2147483647),
    [](const ::testing::TestParamInfo<int> &info) {
	    const int v = info.param;
	    return v < 0 ? "Minus" + std::to_string(-static_cast<int64_t>(v)) : "Class" + std::to_string(v);
    });

// ---------------------------------------------------------------------------
// Bridge packets of connections that are not openers

// Who holds the dictionary a client that never opened it writes to.
enum class Holder { AnotherClient, TheApplication };

void PrintTo(Holder h, std::ostream *os) { *os << (h == Holder::AnotherClient ? "AnotherClient" : "TheApplication"); }

class PacketOfANonOpener : public ServedAccess, public ::testing::WithParamInterface<Holder> {};

TEST_P(PacketOfANonOpener, IsRefusedAndNeverReachesTheDevice) {
	constexpr int kSerial = 62004;
	auto dev = device(KORVCHCLASS_DICTIONARY, kSerial, KORVCONN_VIRTUAL);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DICTIONARY);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DICTIONARY, index, classVersion(KORVCHCLASS_DICTIONARY));
	KorvaneChannel *local = nullptr;
	if (GetParam() == Holder::AnotherClient) {
		ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	} else {
		local = korvane_test::openChannel(KORVCHCLASS_DICTIONARY, kSerial, 0);
		ASSERT_NE(local, nullptr);
		// The application's channel is not opened for a client.
		EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), EKORVANE_BUSY);
	}
	dev->clearPackets();

	// B reads and writes the slot: both refused, nothing reaches the device.
	EXPECT_EQ(
	    b.simpleReply(b.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYGET, "%s", "key"))),
	    EKORVANE_ACCESS);
	EXPECT_EQ(b.simpleReply(b.send(
	              MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYSET, "%s%s", "key", "forged"))),
	    EKORVANE_ACCESS);
	// Sent as an event it gets no answer and is dropped all the same: the
	// next answer is the probe's.
	(void)b.send(
	    MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYSET, "%s%s", "key", "forged"), NR_EVENT);
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63))), EKORVANE_INVALIDARG);
	EXPECT_EQ(dev->packetCount(BP_DICTIONARYGET), 0);
	EXPECT_EQ(dev->packetCount(BP_DICTIONARYSET), 0);

	// The holder still uses it.
	if (GetParam() == Holder::AnotherClient) {
		EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_BRIDGEPACKET,
		              packetJson(korv, index, BP_DICTIONARYSET, "%s%s", "key", "value"))),
		    0);
		EXPECT_EQ(dev->packetCount(BP_DICTIONARYSET), 1);
	} else {
		korvane_test::closeChannel(&local);
	}
	// Once B has opened the channel itself (shared with A, or free again
	// after the application closed it) its packets are taken.
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	EXPECT_EQ(
	    b.simpleReply(b.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYGET, "%s", "key"))),
	    0);
}

INSTANTIATE_TEST_SUITE_P(Holders, PacketOfANonOpener, ::testing::Values(Holder::AnotherClient, Holder::TheApplication),
    [](const ::testing::TestParamInfo<Holder> &info) {
	    return std::string(info.param == Holder::AnotherClient ? "AnotherClient" : "TheApplication");
    });

TEST_F(ServedAccess, AConnectionThatClosedTheChannelIsNoOpenerAnyMore) {
	constexpr int kSerial = 62005;
	auto dev = device(KORVCHCLASS_DICTIONARY, kSerial, KORVCONN_VIRTUAL);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DICTIONARY);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DICTIONARY, index, classVersion(KORVCHCLASS_DICTIONARY));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, index))), 0);
	dev->clearPackets();
	EXPECT_EQ(b.simpleReply(b.send(
	              MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_DICTIONARYSET, "%s%s", "key", "late"))),
	    EKORVANE_ACCESS);
	EXPECT_EQ(dev->packetCount(BP_DICTIONARYSET), 0);
}

// An event of a served channel is rendered once however many clients have
// the channel open, and each of them gets it.
TEST_F(ServedAccess, AnEventToSeveralOpenersIsRenderedOnce) {
	constexpr int kSerial = 62011;
	auto dev = device(KORVCHCLASS_DIGITALINPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALINPUT);
	Peer a(port_), b(port_), c(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	ASSERT_EQ(c.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DIGITALINPUT, index, classVersion(KORVCHCLASS_DIGITALINPUT));
	for (Peer *p : {&a, &b, &c})
		ASSERT_NE(p->statusReply(p->send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	const uint64_t before = networkBridgePacketRenders();
	ASSERT_EQ(dev->injectEvent(index, BP_STATECHANGE, "%d", 1), 0);
	for (Peer *p : {&a, &b, &c})
		EXPECT_TRUE(p->event(BP_STATECHANGE));
	EXPECT_EQ(networkBridgePacketRenders() - before, 1u);
}

// ---------------------------------------------------------------------------
// Event packet types as requests

struct ForgedEvent {
	const char *name;
	Korvane_ChannelClass chclass;
	KorvaneConnectionType connType;
	uint32_t type;
	const char *format; // one or two entries: "%s", "%s%s" or "%d%s"
};

void PrintTo(const ForgedEvent &f, std::ostream *os) { *os << f.name; }

class ForgedEventFromAnOpener : public ServedAccess, public ::testing::WithParamInterface<ForgedEvent> {};

TEST_P(ForgedEventFromAnOpener, IsRefusedAndNotPassedOn) {
	const ForgedEvent &p = GetParam();
	constexpr int kSerial = 62006;
	auto dev = device(p.chclass, kSerial, p.connType);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), p.chclass);
	Peer a(port_), b(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	const std::string open = openJson(korv, p.chclass, index, classVersion(p.chclass));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);

	std::string forged;
	if (std::string(p.format) == "%s")
		forged = packetJson(korv, index, p.type, "%s", "key");
	else if (std::string(p.format) == "%d%s")
		forged = packetJson(korv, index, p.type, "%d%s", static_cast<int>(EEKORVANE_OVERTEMP), "forged");
	else
		forged = packetJson(korv, index, p.type, "%s%s", "key", "forged");
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, forged)), EKORVANE_UNSUPPORTED);
	// As an event: no answer, and nothing passed on either.
	(void)a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, forged, NR_EVENT);
	EXPECT_EQ(a.simpleReply(a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63))), EKORVANE_INVALIDARG);
	// Anything passed on to B would have gone out before A's answers: B's
	// next answer is its own probe's, and no event of the type came.
	EXPECT_EQ(b.simpleReply(b.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63))), EKORVANE_INVALIDARG);
	for (const WireMessage &m : b.events)
		EXPECT_NE(packetTypeOf(m), p.type) << m.payload;
	EXPECT_EQ(dev->packetCount(p.type), 0);
}

const ForgedEvent kForgedEvents[] = {
    {"DictionaryAdded", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, BP_DICTIONARYADDED, "%s%s"},
    {"DictionaryUpdated", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, BP_DICTIONARYUPDATED, "%s%s"},
    {"DictionaryRemoved", KORVCHCLASS_DICTIONARY, KORVCONN_VIRTUAL, BP_DICTIONARYREMOVED, "%s"},
    {"ErrorEvent", KORVCHCLASS_DIGITALOUTPUT, KORVCONN_USB, BP_ERROREVENT, "%d%s"},
};

INSTANTIATE_TEST_SUITE_P(Events, ForgedEventFromAnOpener, ::testing::ValuesIn(kForgedEvents),
    [](const ::testing::TestParamInfo<ForgedEvent> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pass-ons left unanswered

// The next answer of the peer to one of its own requests; the requests the
// server passes on to it on the way are answered with 0.
bool nextOwnAnswer(Peer &p, WireMessage &m) {
	while (p.nextAnswer(m)) {
		if ((m.flags & NR_REQUEST) != 0 && m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET) {
			p.reply(m, 0);
			continue;
		}
		return true;
	}
	return false;
}

TEST_F(ServedAccess, APassOnLeftUnansweredDoesNotHoldUpTheRequestsOfOtherClients) {
	constexpr int kSerial = 62007;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	Peer a(port_), b(port_), c(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b.deviceId(kSerial), korv);
	ASSERT_EQ(c.deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, classVersion(KORVCHCLASS_DIGITALOUTPUT));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(b.statusReply(b.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(c.statusReply(c.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	dev->clearPackets();

	// A's setting is passed on to B, who holds it unanswered, and to C.
	const uint16_t first = a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 1));
	WireMessage held;
	ASSERT_TRUE(b.nextAnswer(held));
	ASSERT_EQ(held.flags & NR_REQUEST, NR_REQUEST);
	WireMessage toC;
	ASSERT_TRUE(c.nextAnswer(toC));
	ASSERT_EQ(toC.flags & NR_REQUEST, NR_REQUEST);
	c.reply(toC, 0);

	// C's own setting is carried out while B still holds A's: the channel
	// did not wait for B.
	const uint16_t second = c.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 0));
	EXPECT_TRUE(dev->waitForPackets(BP_SETSTATE, 2, 5000));
	// A's answer still waits for B: A's next answer is its probe's.
	const uint16_t probe = a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, closeJson(korv, 63));
	WireMessage m;
	ASSERT_TRUE(nextOwnAnswer(a, m));
	EXPECT_EQ(m.repseq, probe) << "A was answered before B answered the setting passed on to it";
	EXPECT_EQ(korvane_test::replyCode(m), EKORVANE_INVALIDARG);

	// B answers what it holds, and C's setting passed on to it: A and C get
	// their answers.
	b.reply(held, 0);
	WireMessage next;
	ASSERT_TRUE(b.nextAnswer(next));
	EXPECT_EQ(packetTypeOf(next), static_cast<uint32_t>(BP_SETSTATE));
	b.reply(next, 0);
	ASSERT_TRUE(nextOwnAnswer(a, m));
	EXPECT_EQ(m.repseq, first);
	EXPECT_EQ(korvane_test::replyCode(m), 0);
	ASSERT_TRUE(nextOwnAnswer(c, m));
	EXPECT_EQ(m.repseq, second);
	EXPECT_EQ(korvane_test::replyCode(m), 0);
}

TEST_F(ServedAccess, ARequesterIsAnsweredWhenTheOpenersItWasPassedOnToLeave) {
	constexpr int kSerial = 62008;
	auto dev = device(KORVCHCLASS_DIGITALOUTPUT, kSerial);
	ASSERT_NE(dev, nullptr);
	const int index = uniqueIndexOf(dev->row(), KORVCHCLASS_DIGITALOUTPUT);
	Peer a(port_);
	auto b = std::make_unique<Peer>(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_EQ(b->deviceId(kSerial), korv);
	const std::string open = openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index, classVersion(KORVCHCLASS_DIGITALOUTPUT));
	ASSERT_NE(a.statusReply(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	ASSERT_NE(b->statusReply(b->send(MSG_DEVICE, SMSG_CHANNEL_OPEN, open)), 0u);
	const uint16_t set = a.send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, index, BP_SETSTATE, "%d", 1));
	WireMessage held;
	ASSERT_TRUE(b->nextAnswer(held));
	// B goes without answering: A gets the front door's result.
	b.reset();
	EXPECT_EQ(a.simpleReply(set), 0);
	EXPECT_TRUE(eventually([] { return korvane_test::openChannelsOfClients() == 1; }));
}

} // namespace
