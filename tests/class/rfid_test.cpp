// The RFID class: per-reader refusals and limits, the tag events and the
// last tag in their order, the last tag getter's buffer check, malformed
// tag packets refused without harm, and the status.
#include "sensor_fixture.h"

#include <string.h>

#include <string>

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::deliver;

namespace {

// Tests the RFID channel by calling its API per reader model, by injecting tag events at the
// device and by handing packets straight to the class hook. One table of calls covers refusals and
// limits, with run turning each row into an API call. The tag tests share Calls, which the
// handlers fill under its mutex, together with what the last tag getter answers from inside the
// handler. Injected events arrive on another thread and need waiting for, whereas delivered
// packets are finished when deliver returns. The last test moves a status from one channel to
// another.
enum Fn { SET_ANTENNA, GET_ANTENNA, GET_PRESENT, WRITE };

// The meaning of a depends on fn: the antenna state for the setter, the protocol for a write. b is
// the write's lock flag, and the getters ignore both and fill out. A value outside the enum falls
// through to a code that no row expects.
KorvaneReturnCode run(KorvaneChannel *ch, Fn fn, int a, int b, int *out) {
	switch (fn) {
	case SET_ANTENNA:
		return KorvaneRFID_setAntennaEnabled(ch, a);
	case GET_ANTENNA:
		return KorvaneRFID_getAntennaEnabled(ch, out);
	case GET_PRESENT:
		return KorvaneRFID_getTagPresent(ch, out);
	case WRITE:
		return KorvaneRFID_write(ch, "0102030405", static_cast<KorvaneRFID_Protocol>(a), b);
	}
	return EKORVANE_UNEXPECTED;
}

// Per reader: what each function answers, and the value a getter yields.
TEST_F(ClassTest, RFIDRefusalsAndLimitsPerChannelDefinition) {
	// Rows of one reader run in table order on the same channel, so later rows see earlier
	// effects. On 43 the antenna is set to 0, then 2 is refused, and the getter must still yield
	// 0. On 47 only -1 was tried and refused, so the getter yields the default 1.
	struct Case {
		uint32_t uid;
		Fn fn;
		int a, b;
		KorvaneReturnCode code;
		int value; // for getters that answer 0
	} cases[] = {
	    {41, SET_ANTENNA, 1, 0, EKORVANE_UNSUPPORTED, 0},
	    {41, GET_ANTENNA, 0, 0, EKORVANE_OK, 1},
	    {41, GET_PRESENT, 0, 0, EKORVANE_UNKNOWNVAL, 0},
	    {41, WRITE, PROTOCOL_EM4100, 0, EKORVANE_OK, 0},
	    {41, WRITE, PROTOCOL_ISO11785_FDX_B, 0, EKORVANE_INVALIDARG, 0},
	    {42, SET_ANTENNA, 0, 0, EKORVANE_UNSUPPORTED, 0},
	    {42, WRITE, PROTOCOL_EM4100, 2, EKORVANE_INVALIDARG, 0},
	    {43, SET_ANTENNA, 0, 0, EKORVANE_OK, 0},
	    {43, SET_ANTENNA, 2, 0, EKORVANE_INVALIDARG, 0},
	    {43, GET_ANTENNA, 0, 0, EKORVANE_OK, 0}, // the accepted 0
	    {43, WRITE, PROTOCOL_ISO11785_FDX_B, 0, EKORVANE_INVALIDARG, 0},
	    {43, WRITE, PROTOCOL_KORVANES, 1, EKORVANE_INVALIDARG, 0},
	    {47, SET_ANTENNA, -1, 0, EKORVANE_INVALIDARG, 0},
	    {47, WRITE, PROTOCOL_EM4100, 1, EKORVANE_OK, 0},
	    {47, GET_ANTENNA, 0, 0, EKORVANE_OK, 1},
	    {51, WRITE, PROTOCOL_ISO11785_FDX_B, 0, EKORVANE_OK, 0},
	    {51, WRITE, PROTOCOL_KORVANES, 1, EKORVANE_OK, 0},
	    {51, WRITE, PROTOCOL_EM4100, 2, EKORVANE_INVALIDARG, 0},
	    {51, WRITE, 0, 0, EKORVANE_INVALIDARG, 0},
	    {51, WRITE, 4, 0, EKORVANE_INVALIDARG, 0},
	    {51, WRITE, PROTOCOL_EM4100, -1, EKORVANE_INVALIDARG, 0},
	    {51, GET_PRESENT, 0, 0, EKORVANE_UNKNOWNVAL, 0},
	};
	int serial = 8100;
	for (uint32_t uid : {41u, 42u, 43u, 47u, 51u}) {
		SCOPED_TRACE(testing::Message() << "uid " << uid);
		// Clearing before the attach leaves only the packets that attaching itself sends, which is
		// where the antenna default shows up.
		class_test::clearSent();
		Attached a(uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		const std::vector<class_test::Sent> defaults = class_test::sent(BP_SETANTENNAON);
		if (uid == 41 || uid == 42) {
			EXPECT_TRUE(defaults.empty());
		} else {
			ASSERT_EQ(defaults.size(), 1u) << "the antenna default";
			EXPECT_EQ(defaults[0].number, 1);
		}
		for (const Case &c : cases) {
			if (c.uid != uid)
				continue;
			SCOPED_TRACE(testing::Message() << "fn " << c.fn << " " << c.a << "," << c.b);
			// Cleared for each row, so the count of write packets below belongs to this call
			// alone.
			class_test::clearSent();
			// No row expects -5, so a getter that answers OK without writing is caught.
			int out = -5;
			EXPECT_EQ(run(a.ch, c.fn, c.a, c.b, &out), c.code);
			if ((c.fn == GET_ANTENNA || c.fn == GET_PRESENT) && c.code == EKORVANE_OK) {
				EXPECT_EQ(out, c.value);
			}
			// An accepted write sends exactly one packet and a refused one sends none: lock flag 2
			// on reader 42 must leave the list empty.
			if (c.fn == WRITE) {
				EXPECT_EQ(class_test::sent(BP_WRITE).size(), c.code == EKORVANE_OK ? 1u : 0u);
			}
		}
		EXPECT_EQ(KorvaneRFID_write(a.ch, nullptr, PROTOCOL_EM4100, 0), EKORVANE_FAULT);
	}
}

// The vectors run in parallel: one index across all five describes one handler call. The mutex is
// needed because calls come from a dispatcher as well as from the test's own thread.
struct Calls {
	std::mutex mu;
	std::vector<std::string> tags;
	std::vector<int> protocols;
	std::vector<bool> lost;
	std::vector<KorvaneReturnCode> lastInside;
	std::vector<std::string> lastInsideTag;
};

// Asks for the last tag before taking the mutex, so no library call is made while it is held. The
// answer shows what the channel had stored at the moment the handler ran.
void record(KorvaneRFIDHandle ch, void *ctx, const char *tag, KorvaneRFID_Protocol protocol, bool lost) {
	auto *c = static_cast<Calls *>(ctx);
	char seen[32] = "";
	KorvaneRFID_Protocol p{};
	const KorvaneReturnCode res = KorvaneRFID_getLastTag(ch, seen, sizeof seen, &p);
	std::lock_guard<std::mutex> g(c->mu);
	c->tags.push_back(tag);
	c->protocols.push_back(protocol);
	c->lost.push_back(lost);
	c->lastInside.push_back(res);
	c->lastInsideTag.push_back(seen);
}

// The handler signature does not say which event fired, so two thin wrappers supply the lost flag.
void onTag(KorvaneRFIDHandle ch, void *ctx, const char *tag, KorvaneRFID_Protocol protocol) {
	record(ch, ctx, tag, protocol, false);
}

void onTagLost(KorvaneRFIDHandle ch, void *ctx, const char *tag, KorvaneRFID_Protocol protocol) {
	record(ch, ctx, tag, protocol, true);
}

// The Tag handler runs before its tag becomes the last one; a lost tag
// clears the present flag and keeps the last tag.
TEST_F(ClassTest, RFIDTagEventsAndTheLastTag) {
	Attached a(51, 8200);
	ASSERT_NE(a.ch, nullptr);
	char tag[32];
	KorvaneRFID_Protocol p = PROTOCOL_KORVANES;
	EXPECT_EQ(KorvaneRFID_getLastTag(a.ch, tag, sizeof tag, &p), EKORVANE_UNKNOWNVAL);
	Calls c;
	ASSERT_EQ(KorvaneRFID_setOnTagHandler(a.ch, onTag, &c), EKORVANE_OK);
	ASSERT_EQ(KorvaneRFID_setOnTagLostHandler(a.ch, onTagLost, &c), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TAG, "%s,%d", "0A1B2C3D4E", PROTOCOL_EM4100), 0);
	ASSERT_TRUE(class_test::eventually([&] {
		std::lock_guard<std::mutex> g(c.mu);
		return c.tags.size() == 1;
	}));
	int present = -1;
	// Read without polling, unlike the last tag below: the present flag must already be set when
	// the handler is called.
	EXPECT_EQ(KorvaneRFID_getTagPresent(a.ch, &present), EKORVANE_OK);
	EXPECT_EQ(present, 1);
	// The event came on a dispatcher: the tag is stored once the handler
	// has returned there.
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneRFID_getLastTag(a.ch, tag, sizeof tag, &p) == EKORVANE_OK; }));
	// Reset to a protocol other than the stored one, so that a write by the refused call would be
	// visible.
	p = PROTOCOL_KORVANES;
	// The tag has 10 characters and needs 11 bytes with its terminator, so 10 is refused and 11 is
	// the smallest size that works.
	EXPECT_EQ(KorvaneRFID_getLastTag(a.ch, tag, 10, &p), EKORVANE_NOSPC);
	EXPECT_EQ(p, PROTOCOL_KORVANES) << "nothing written";
	ASSERT_EQ(KorvaneRFID_getLastTag(a.ch, tag, 11, &p), EKORVANE_OK);
	EXPECT_STREQ(tag, "0A1B2C3D4E");
	EXPECT_EQ(p, PROTOCOL_EM4100);

	const std::string long30(30, 'Z');
	// deliver runs the hook on this thread, so the handler has returned and the tag is stored
	// before the next line. No waiting is needed.
	ASSERT_EQ(deliver(a.ch, BP_TAG, "%s,%d", long30.c_str(), PROTOCOL_ISO11785_FDX_B), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_TAGLOST, "%s,%d", long30.c_str(), PROTOCOL_ISO11785_FDX_B), EKORVANE_OK);
	EXPECT_EQ(KorvaneRFID_getTagPresent(a.ch, &present), EKORVANE_OK);
	EXPECT_EQ(present, 0);
	ASSERT_EQ(KorvaneRFID_getLastTag(a.ch, tag, sizeof tag, &p), EKORVANE_OK);
	EXPECT_EQ(std::string(tag), std::string(24, 'Z')) << "kept cut to 24 characters";
	EXPECT_EQ(p, PROTOCOL_ISO11785_FDX_B);

	// Taken only after the deliveries, since their handlers lock this same mutex on this thread
	// and would deadlock. Index 0 is the injected tag, 1 the long tag and 2 its loss.
	std::lock_guard<std::mutex> g(c.mu);
	ASSERT_EQ(c.tags.size(), 3u);
	EXPECT_EQ(c.lastInside[0], EKORVANE_UNKNOWNVAL) << "the first tag is not yet the last one";
	EXPECT_EQ(c.lastInside[1], EKORVANE_OK);
	EXPECT_EQ(c.lastInsideTag[1], "0A1B2C3D4E") << "the previous tag";
	EXPECT_EQ(c.tags[1], long30) << "the handler gets the packet's text";
	EXPECT_TRUE(c.lost[2]);
	EXPECT_EQ(c.protocols[2], PROTOCOL_ISO11785_FDX_B);
	EXPECT_EQ(c.lastInsideTag[2], std::string(24, 'Z'));

	LogFile log;
	EXPECT_EQ(KorvaneRFID_getLastTag(a.ch, nullptr, 32, &p), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneRFID_getLastTag(a.ch, tag, 32, nullptr), EKORVANE_FAULT);
	EXPECT_NE(log.find("NULL pointer detected"), "");
}

// Malformed tag events change nothing and call no handler.
TEST_F(ClassTest, RFIDMalformedTagPacketsAreRefused) {
	Attached a(43, 8300);
	ASSERT_NE(a.ch, nullptr);
	Calls c;
	ASSERT_EQ(KorvaneRFID_setOnTagHandler(a.ch, onTag, &c), EKORVANE_OK);
	ASSERT_EQ(KorvaneRFID_setOnTagLostHandler(a.ch, onTagLost, &c), EKORVANE_OK);
	LogFile log;
	// The packets are delivered while the table is being initialized, in row order, so the
	// handlers and the log must be set up before it. The loop afterwards only compares the stored
	// answers.
	struct Bad {
		const char *what;
		int res;
	} bad[] = {
	    {"tag without entries", deliver(a.ch, BP_TAG, nullptr)},
	    {"tag without protocol", deliver(a.ch, BP_TAG, "%s", "AB")},
	    {"tag as a number", deliver(a.ch, BP_TAG, "%d,%d", 1, 1)},
	    {"lost without protocol", deliver(a.ch, BP_TAGLOST, "%s", "AB")},
	    {"write without lock flag", deliver(a.ch, BP_WRITE, "%s,%d", "AB", 1)},
	    // Protocols outside the enumeration, from a board or a server.
	    {"tag with protocol 0", deliver(a.ch, BP_TAG, "%s,%d", "AB", 0)},
	    {"tag with protocol 4", deliver(a.ch, BP_TAG, "%s,%d", "AB", 4)},
	    {"tag with a negative protocol", deliver(a.ch, BP_TAG, "%s,%d", "AB", -2147483647 - 1)},
	    {"lost with protocol 4", deliver(a.ch, BP_TAGLOST, "%s,%d", "AB", 4)},
	    {"lost with a negative protocol", deliver(a.ch, BP_TAGLOST, "%s,%d", "AB", -1)},
	};
	for (const Bad &b : bad)
		EXPECT_EQ(b.res, EKORVANE_INVALIDPACKET) << b.what;
	EXPECT_NE(log.find("tag event with unknown protocol 4 refused"), "");
	EXPECT_NE(log.find("tag event with unknown protocol -1 refused"), "");
	// Still unknown rather than 0: even the refused lost events did not touch the flag.
	int present = -1;
	EXPECT_EQ(KorvaneRFID_getTagPresent(a.ch, &present), EKORVANE_UNKNOWNVAL);
	char tag[32];
	KorvaneRFID_Protocol p{};
	EXPECT_EQ(KorvaneRFID_getLastTag(a.ch, tag, sizeof tag, &p), EKORVANE_UNKNOWNVAL);
	EXPECT_TRUE(class_test::sent(BP_WRITE).empty());
	{
		// The braces end the lock before the valid tag below, whose handler locks the same mutex
		// on this thread.
		std::lock_guard<std::mutex> g(c.mu);
		EXPECT_TRUE(c.tags.empty());
	}
	// A well-formed packet is still accepted after all the refusals, and its tag becomes the last
	// one.
	EXPECT_EQ(deliver(a.ch, BP_TAG, "%s,%d", "AB", PROTOCOL_EM4100), EKORVANE_OK);
	EXPECT_EQ(KorvaneRFID_getLastTag(a.ch, tag, sizeof tag, &p), EKORVANE_OK);
}

// The status carries the last tag's text and both flags, not its protocol.
TEST_F(ClassTest, RFIDStatusCarriesTheTagAndFlags) {
	Attached a(51, 8400);
	Attached b(51, 8401);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(deliver(a.ch, BP_TAG, "%s,%d", "CAFE", PROTOCOL_KORVANES), EKORVANE_OK);
	// Switched away from the default 1, so the 0 read from the second channel must have come with
	// the status.
	ASSERT_EQ(KorvaneRFID_setAntennaEnabled(a.ch, 0), EKORVANE_OK);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	// The tag travels as a fixed array of 25, room for 24 characters and a terminator, even though
	// "CAFE" fills only four.
	EXPECT_EQ(validateBridgePacket(status, "_class_version_=%u,lastTagString=%25R,antennaEnabled=%d,tagPresent=%d"), 0);
	EXPECT_EQ(getBridgePacketArrayCntByName(status, "lastTagString"), 25u);
	EXPECT_EQ(status->entrycnt, 4);
	ASSERT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	char tag[32];
	KorvaneRFID_Protocol p = PROTOCOL_EM4100;
	ASSERT_EQ(KorvaneRFID_getLastTag(b.ch, tag, sizeof tag, &p), EKORVANE_OK);
	EXPECT_STREQ(tag, "CAFE");
	EXPECT_EQ(static_cast<int>(p), 0) << "the protocol travels in no status";
	int v = -1;
	EXPECT_EQ(KorvaneRFID_getAntennaEnabled(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(KorvaneRFID_getTagPresent(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 1);
	LogFile log;
	// The packet holds nothing but the version, yet the answer is the version error, so the
	// version is judged before the absent entries matter.
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u", 2u), 0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	EXPECT_NE(log.find(": bad version 2 != 1"), "");
}

} // namespace
