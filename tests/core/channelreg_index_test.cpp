// The registry's index of network channels: an event from a server finds
// the channel it addresses by the connection and the channel id without
// looking at any other registered channel, however many are open; and the
// attachment the event path reads of a channel in one run-lock hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "network/conn.h"
#include "network/network.h"
#include "support/fake_device.h"
#include "support/served_pair.h"

namespace {

constexpr int kSerial = 47311;
constexpr int kAbsentSerial = 47399; // no device has it: its channels wait

// The uid of the first digital output channel of a USB row.
uint32_t digitalOutputChannelUid() {
	const KorvaneUniqueDeviceDef *row =
	    korvane_test::findRowByUid(korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT));
	if (row == nullptr)
		return 0;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && row->channels[j].uid != KORVANE_DEF_END; j++) {
		if (row->channels[j].class_ == KORVCHCLASS_DIGITALOUTPUT)
			return row->channels[j].uid;
	}
	return 0;
}

// The client connection the channel's device came over.
const KorvaneNetConn *connectionOf(KorvaneChannel *ch) {
	KorvaneObject *object = getKorvaneConnection(ch);
	const KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(object);
	const KorvaneNetConn *conn = nc != nullptr ? nc->netConn : nullptr;
	KorvaneRelease(&object);
	return conn;
}

struct Lookup {
	KorvaneChannel *found; // a reference, or null
	uint64_t visits;       // channels looked at
};

Lookup lookUp(uint64_t id, const KorvaneNetConn *conn) {
	const uint64_t before = channelRegLookupVisits();
	KorvaneChannel *found = getNetworkChannelById(id, conn);
	return Lookup{found, channelRegLookupVisits() - before};
}

class ChannelRegIndex : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
};

TEST_F(ChannelRegIndex, AnEventsChannelIsFoundWithoutLookingAtTheOthers) {
	const uint32_t uid = digitalOutputChannelUid();
	ASSERT_NE(uid, 0u);
	korvane_test::ServedPair pair(uid, kSerial);
	ASSERT_TRUE(pair.start());
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(pair.open(&ch), EKORVANE_OK);
	const uint64_t id = getChannelId(ch);
	const KorvaneNetConn *conn = connectionOf(ch);
	ASSERT_NE(id, 0u);
	ASSERT_NE(conn, nullptr);

	Lookup alone = lookUp(id, conn);
	EXPECT_EQ(alone.found, ch);
	EXPECT_EQ(alone.visits, 1u);
	KorvaneRelease(&alone.found);

	// Many more registered channels, all waiting for a device.
	std::vector<KorvaneChannel *> others;
	for (int i = 0; i < 300; i++) {
		KorvaneChannel *other = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&other, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
		ASSERT_EQ(Korvane_setDeviceSerialNumber(&other->header, kAbsentSerial), EKORVANE_OK);
		ASSERT_EQ(Korvane_open(&other->header), EKORVANE_OK);
		others.push_back(other);
	}
	ASSERT_GE(KorvaneChannelCount(), 301u);

	Lookup crowded = lookUp(id, conn);
	EXPECT_EQ(crowded.found, ch);
	EXPECT_EQ(crowded.visits, 1u) << "the look-up looked at other channels";
	KorvaneRelease(&crowded.found);

	// Another id on that connection, or that id on no connection of ours:
	// nothing, and nothing looked at.
	const Lookup otherId = lookUp(id ^ 1u, conn);
	EXPECT_EQ(otherId.found, nullptr);
	EXPECT_EQ(otherId.visits, 0u);
	const KorvaneNetConn *const stranger = reinterpret_cast<const KorvaneNetConn *>(&others);
	const Lookup otherConn = lookUp(id, stranger);
	EXPECT_EQ(otherConn.found, nullptr);
	EXPECT_EQ(otherConn.visits, 0u);

	for (KorvaneChannel *&other : others)
		korvane_test::closeChannel(&other);

	// Closed: the channel leaves the index with the registry.
	pair.close(&ch);
	const Lookup closed = lookUp(id, conn);
	EXPECT_EQ(closed.found, nullptr);
	EXPECT_EQ(closed.visits, 0u);
}

// A channel that opens again attaches anew and is found under its new
// attachment; the old attachment's entry is gone with the close.
TEST_F(ChannelRegIndex, AChannelOpenedAgainIsFoundAgain) {
	const uint32_t uid = digitalOutputChannelUid();
	ASSERT_NE(uid, 0u);
	korvane_test::ServedPair pair(uid, kSerial);
	ASSERT_TRUE(pair.start());
	for (int round = 0; round < 2; round++) {
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(pair.open(&ch), EKORVANE_OK) << "round " << round;
		const uint64_t id = getChannelId(ch);
		Lookup found = lookUp(id, connectionOf(ch));
		EXPECT_EQ(found.found, ch) << "round " << round;
		EXPECT_EQ(found.visits, 1u);
		KorvaneRelease(&found.found);
		pair.close(&ch);
	}
}

// What channelAttachment reads in one hold of the run lock is what the
// separate look-ups (each with its own parent reference) answer: for the
// client's network channel, the server's served channel and a channel that
// waits for its device; and a caller that holds the channel's run lock
// already gets the same answer (it must not wait for itself).
TEST_F(ChannelRegIndex, TheAttachmentIsWhatTheSeparateLookUpsAnswer) {
	const uint32_t uid = digitalOutputChannelUid();
	ASSERT_NE(uid, 0u);
	korvane_test::ServedPair pair(uid, kSerial);
	ASSERT_TRUE(pair.start());
	KorvaneChannel *remote = nullptr;
	ASSERT_EQ(pair.open(&remote), EKORVANE_OK);
	KorvaneChannel *served = pair.served();
	ASSERT_NE(served, nullptr);
	KorvaneChannel *waiting = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&waiting, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&waiting->header, kAbsentSerial), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&waiting->header), EKORVANE_OK);

	struct Case {
		const char *what;
		KorvaneChannel *ch;
		bool network;
	} cases[] = {
	    {"the client's network channel", remote, true},
	    {"the server's served channel", served, false},
	    {"a channel waiting for its device", waiting, false},
	};
	for (const Case &c : cases) {
		KorvaneDevice *parent = getParent(c.ch);
		const uint64_t id = getChannelId(c.ch);
		const KorvaneNetConn *conn = c.network ? connectionOf(c.ch) : nullptr;
		const uint64_t remoteId = c.network && parent != nullptr ? KorvaneDeviceGetNetId(parent) : 0;
		for (const bool holdRunLock : {false, true}) {
			if (holdRunLock)
				KorvaneRunLock(c.ch);
			KorvaneAttachment at;
			const int has = channelAttachment(c.ch, &at);
			if (holdRunLock)
				KorvaneRunUnlock(c.ch);
			SCOPED_TRACE(std::string(c.what) + (holdRunLock ? ", run lock held" : ""));
			EXPECT_EQ(has, parent != nullptr ? 1 : 0);
			EXPECT_EQ(at.device, parent);
			EXPECT_EQ(at.channelId, id);
			EXPECT_EQ(at.netConn, conn);
			EXPECT_EQ(at.remoteId, remoteId);
		}
		if (c.ch != waiting) {
			EXPECT_NE(parent, nullptr);
			EXPECT_NE(id, 0u);
		}
		if (c.network) {
			EXPECT_NE(conn, nullptr);
		}
		KorvaneRelease(&parent);
	}
	korvane_test::closeChannel(&waiting);
	pair.close(&remote);
}

} // namespace
