// The encoder class: per-uid limits, refusals and defaults, the position
// and index position accumulated from events and moved by setPosition, the
// run lock that keeps the two consistent, and the status.
#include <algorithm>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Packs one event into a row of doubles, so a test can compare it with a literal such as {5, 8.5,
// 1}. A double holds any int32_t exactly, so nothing is lost in the conversion.
void onPosition(KorvaneEncoderHandle, void *ctx, int32_t change, double timeChange, int32_t index) {
	static_cast<Calls *>(ctx)->add({double(change), timeChange, double(index)});
}

// Has the shape of the hook that Attached takes, with the Calls object as ctx. The handler keeps
// that pointer, so the Calls must outlive the channel; declaring it before the Attached ensures
// this.
void installPosition(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneEncoder_setOnPositionChangeHandler(ch, onPosition, ctx), EKORVANE_OK);
}

// The set packets that reached the device, in order.
std::vector<uint32_t> settingsSent() {
	std::vector<uint32_t> out;
	// Other packet types are dropped, so a comparison with an expected list covers only these four
	// setters and their relative order.
	for (uint32_t t : class_test::sentTypes())
		if (t == BP_SETDATAINTERVAL || t == BP_SETCHANGETRIGGER || t == BP_SETENABLED || t == BP_SETIOMODE)
			out.push_back(t);
	return out;
}

// A failing getter marks the test as failed but does not stop it; the caller then compares against
// whatever p holds, which starts at -1.
int64_t position(KorvaneChannel *ch) {
	int64_t p = -1;
	EXPECT_EQ(KorvaneEncoder_getPosition(ch, &p), EKORVANE_OK);
	return p;
}

// Fits only channels with an index input and a known index position. Tests that expect an
// unsupported or unknown one call the getter themselves and check its code.
int64_t indexPosition(KorvaneChannel *ch) {
	int64_t p = -1;
	EXPECT_EQ(KorvaneEncoder_getIndexPosition(ch, &p), EKORVANE_OK);
	return p;
}

// Attaches one device per table row, checks the packets sent during the attach and the values read
// afterwards, then tries each setter at and just past its limits.
TEST_F(ClassTest, EncoderLimitsRefusalsAndDefaultsPerChannelDefinition) {
	// The expected packets in sending order. Each longer list extends the shorter one, because the
	// enabled and IO mode defaults go out only to devices that support them, after the interval
	// and the trigger.
	const std::vector<uint32_t> two = {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER};
	const std::vector<uint32_t> three = {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETENABLED};
	const std::vector<uint32_t> four = {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETENABLED, BP_SETIOMODE};
	const std::vector<uint32_t> none;
	// One row per channel uid. interval is the value expected right after attach, index, ioMode
	// and enable say which features the channel supports, and defaults points at one of the lists
	// above, which must outlive the table.
	struct Uid {
		uint32_t uid;
		uint32_t interval, minInterval, maxInterval, maxTrigger;
		bool index, ioMode, enable;
		const std::vector<uint32_t> *defaults;
	} uids[] = {
	    {73, 256, 8, 60000, 10000, true, false, true, &three},
	    {90, 256, 16, 1000, 10000, false, false, false, &two},
	    {92, 256, 16, 1000, 10000, false, false, false, &two},
	    {94, 256, 16, 1000, 10000, false, false, false, &two},
	    {107, 256, 8, 1000, 10000, false, false, false, &two},
	    {127, 256, 8, 1000, 10000, true, false, false, &two},
	    {177, 250, 100, 60000, 60000000, true, true, false, &none},
	    {182, 250, 100, 60000, 60000000, true, true, false, &none},
	    {188, 250, 50, 60000, 60000000, true, false, false, &two},
	    {195, 250, 20, 1000, 60000000, true, true, true, &four},
	    {196, 250, 20, 1000, 60000000, false, false, true, &three},
	};
	int serial = 7300;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Must come before the attach, because the defaults are sent during it and packets from
		// the previous row would otherwise be counted.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// For uids 177 and 182 the list is empty, yet the getters below still report an interval
		// of 250 and a trigger of 0: the channel holds these values without having sent them.
		EXPECT_EQ(settingsSent(), *c.defaults);

		uint32_t u = 0;
		// Starts at -1 so that the 1 must come from the getter. Enabled reads 1 even on channels
		// whose setter is unsupported.
		int enabled = -1;
		EXPECT_EQ(KorvaneEncoder_getEnabled(a.ch, &enabled), EKORVANE_OK);
		EXPECT_EQ(enabled, 1);
		EXPECT_EQ(KorvaneEncoder_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneEncoder_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneEncoder_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		EXPECT_EQ(KorvaneEncoder_getPositionChangeTrigger(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 0u);
		EXPECT_EQ(KorvaneEncoder_getMinPositionChangeTrigger(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 0u);
		EXPECT_EQ(KorvaneEncoder_getMaxPositionChangeTrigger(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxTrigger);
		EXPECT_EQ(position(a.ch), 0);

		// The index position starts known at 0 where there is an index input.
		int64_t index = -1;
		// An unsupported getter leaves its out-variable alone, so index must still be -1 there.
		EXPECT_EQ(KorvaneEncoder_getIndexPosition(a.ch, &index), c.index ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(index, c.index ? 0 : -1);
		// 0 is not a mode the setter accepts, so an untouched variable can be told from a reported
		// mode.
		Korvane_EncoderIOMode mode = static_cast<Korvane_EncoderIOMode>(0);
		EXPECT_EQ(KorvaneEncoder_getIOMode(a.ch, &mode), c.ioMode ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(mode, c.ioMode ? ENCODER_IO_MODE_PUSH_PULL : static_cast<Korvane_EncoderIOMode>(0));

		// The setters run while the array is initialised, in the order written, since a braced
		// list is evaluated left to right. For uid 73, trigger 10000 is accepted and 10001
		// refused, then intervals 7 and 60001 are refused and 8 accepted. Reordering the entries
		// changes the state that the checks after the loop rely on.
		struct Set {
			const char *what;
			KorvaneReturnCode got, want;
		} sets[] = {
		    {"enabled 2", KorvaneEncoder_setEnabled(a.ch, 2), c.enable ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED},
		    {"enabled 0", KorvaneEncoder_setEnabled(a.ch, 0), c.enable ? EKORVANE_OK : EKORVANE_UNSUPPORTED},
		    {"IO mode 6", KorvaneEncoder_setIOMode(a.ch, static_cast<Korvane_EncoderIOMode>(6)),
		        c.ioMode ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED},
		    {"IO mode 5", KorvaneEncoder_setIOMode(a.ch, ENCODER_IO_MODE_OPEN_COLLECTOR_10K),
		        c.ioMode ? EKORVANE_OK : EKORVANE_UNSUPPORTED},
		    {"trigger max", KorvaneEncoder_setPositionChangeTrigger(a.ch, c.maxTrigger), EKORVANE_OK},
		    {"trigger max+1", KorvaneEncoder_setPositionChangeTrigger(a.ch, c.maxTrigger + 1), EKORVANE_INVALIDARG},
		    {"interval min-1", KorvaneEncoder_setDataInterval(a.ch, c.minInterval - 1), EKORVANE_INVALIDARG},
		    {"interval max+1", KorvaneEncoder_setDataInterval(a.ch, c.maxInterval + 1), EKORVANE_INVALIDARG},
		    {"interval min", KorvaneEncoder_setDataInterval(a.ch, c.minInterval), EKORVANE_OK},
		};
		for (const Set &s : sets)
			EXPECT_EQ(s.got, s.want) << s.what;
		// The values left by the accepted calls. The trigger is the telling one: max+1 was tried
		// after max, so reading max back shows that the refusal kept the earlier value.
		EXPECT_EQ(KorvaneEncoder_getEnabled(a.ch, &enabled), EKORVANE_OK);
		EXPECT_EQ(enabled, c.enable ? 0 : 1);
		EXPECT_EQ(KorvaneEncoder_getPositionChangeTrigger(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxTrigger);
		EXPECT_EQ(KorvaneEncoder_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		if (c.ioMode) {
			EXPECT_EQ(KorvaneEncoder_getIOMode(a.ch, &mode), EKORVANE_OK);
			EXPECT_EQ(mode, ENCODER_IO_MODE_OPEN_COLLECTOR_10K);
		}
	}
}

// Makes one default setting fail on uid 195, the row that sends all four, and checks that the
// later ones are not sent, that the failure is logged and that the channel does not stay attached.
TEST_F(ClassTest, EncoderDefaultsStopAtTheFirstFailure) {
	// sent is the full prefix up to and including the failing packet, since that packet still
	// reaches the device before its answer stops the sequence.
	struct Case {
		uint32_t failing;
		const char *line;
		std::vector<uint32_t> sent;
	} cases[] = {
	    {BP_SETDATAINTERVAL, "failed to set [dataInterval] default: 5", {BP_SETDATAINTERVAL}},
	    {BP_SETENABLED, "failed to set [enabled] default: 5", {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETENABLED}},
	    {BP_SETIOMODE, "failed to set [IOMode] default: 5",
	        {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETENABLED, BP_SETIOMODE}},
	};
	int serial = 7400;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		class_test::clearSent();
		// A fresh log for each case, in place before the open, so it catches the attach and cannot
		// match a line from an earlier case.
		LogFile log;
		static uint32_t failing;
		failing = c.failing;
		const KorvaneUniqueChannelDef *ucd = nullptr;
		const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(195, &ucd);
		ASSERT_NE(row, nullptr);
		korvane_test::FakeDevice dev(row->uid, serial);
		dev.device()->bridgeInput = class_test::recordingSlot;
		// The failing answer has to be in place before the channel opens, because the defaults go
		// out as part of that attach.
		dev.setResult(failing, EKORVANE_IO);
		ASSERT_EQ(dev.attach(), 0);
		KorvaneEncoderHandle ch = nullptr;
		ASSERT_EQ(KorvaneEncoder_create(&ch), EKORVANE_OK);
		// The channel asks for the same serial number the device was built with; only then does
		// the counter move on for the next case.
		ASSERT_EQ(Korvane_setDeviceSerialNumber(&ch->header, serial++), EKORVANE_OK);
		if (row->type == KORVCONN_TARN && row->tarnID < 0x010) {
			ASSERT_EQ(Korvane_setIsHubPortDevice(&ch->header, 1), EKORVANE_OK);
		}
		// The open itself still succeeds when a default fails. The failure shows in the log and in
		// the attached flag, both of which are polled for below.
		ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
		ASSERT_TRUE(class_test::eventually([&] { return log.find("failed to set defaults for") != ""; }));
		EXPECT_NE(log.find(c.line), "");
		// The open may try the attach again: each try sends the same prefix,
		// and nothing after the failure.
		const std::vector<uint32_t> got = settingsSent();
		// Also guards the std::equal below, which reads c.sent.size() entries from got and would
		// run past the end of a shorter one.
		ASSERT_GE(got.size(), c.sent.size());
		EXPECT_TRUE(std::equal(c.sent.begin(), c.sent.end(), got.begin()));
		// Checks membership rather than order, because retries may repeat the prefix. With
		// BP_SETENABLED failing, a single BP_SETIOMODE anywhere in got is an error.
		for (uint32_t t : got)
			EXPECT_NE(std::find(c.sent.begin(), c.sent.end(), t), c.sent.end()) << "sent after the failure: " << t;
		EXPECT_TRUE(class_test::eventually([&] { return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG) == 0; }))
		    << "the attach was undone";
		korvane_test::closeChannel(&ch);
		dev.detach();
	}
}

// Follows one channel through a chain of events and moves. Each expected value builds on the step
// before, so inserting or reordering a step shifts all the later numbers.
TEST_F(ClassTest, EncoderAccumulatesPositionAndIndexPosition) {
	Calls calls;
	Attached a(73, 7501, nullptr, installPosition, &calls);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, 100), EKORVANE_OK);
	EXPECT_EQ(indexPosition(a.ch), 100) << "the index keeps its distance of 0";

	// An index pulse 2 counts past the position before the change.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%d,%g,%c,%d", 5, 8.5, 1, 2), EKORVANE_OK);
	// An injected event needs a wait before its results are read, whereas deliver has run the
	// handler by the time it returns.
	ASSERT_TRUE(calls.waitFor(1));
	EXPECT_EQ(calls.row(0), (std::vector<double>{5, 8.5, 1}));
	// The handler got the change of 5, the getter gives the sum 100 + 5 = 105. The index is taken
	// from the position before the change: 100 + 2 = 102.
	EXPECT_EQ(position(a.ch), 105);
	EXPECT_EQ(indexPosition(a.ch), 102);

	// Moving the position moves the index with it, and tells nobody.
	class_test::clearSent();
	ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, 0), EKORVANE_OK);
	EXPECT_EQ(position(a.ch), 0);
	// The move from 105 to 0 shifts both values by -105, so the index goes from 102 to -3.
	EXPECT_EQ(indexPosition(a.ch), -3);
	EXPECT_TRUE(class_test::sentTypes().empty());
	EXPECT_EQ(calls.size(), 1u);

	// Without a pulse entry 3 is not read; the index stays.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%d,%g,%c,%d", -3, 16.0, 0, 999), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(2));
	EXPECT_EQ(calls.row(1), (std::vector<double>{-3, 16, 0}));
	EXPECT_EQ(position(a.ch), -3);
	EXPECT_EQ(indexPosition(a.ch), -3);

	// The index-triggered byte reaches the handler as the device sent it.
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", 1, 1.0, 7, -10), EKORVANE_OK);
	// Any nonzero byte counts as a pulse, not just 1: the index becomes -3 - 10 = -13 while the
	// position goes from -3 to -2.
	EXPECT_EQ(calls.row(2), (std::vector<double>{1, 1, 7}));
	EXPECT_EQ(position(a.ch), -2);
	EXPECT_EQ(indexPosition(a.ch), -13);

	// Malformed events are refused and change nothing.
	struct Bad {
		const char *what;
		int res;
	} bad[] = {
	    {"no index byte", deliver(a.ch, BP_POSITIONCHANGE, "%d,%g", 4, 1.0)},
	    {"pulse without offset", deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c", 4, 1.0, 1)},
	    {"change as a double", deliver(a.ch, BP_POSITIONCHANGE, "%g,%g,%c,%d", 4.0, 1.0, 0, 0)},
	    {"offset as a double", deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%g", 4, 1.0, 1, 2.0)},
	};
	for (const Bad &b : bad)
		EXPECT_EQ(b.res, EKORVANE_INVALIDPACKET) << b.what;
	EXPECT_EQ(calls.size(), 3u);
	// The whole packet is checked before anything is applied. Had the change of 4 been added
	// before the missing offset was noticed, the position would read 2 here.
	EXPECT_EQ(position(a.ch), -2);
	EXPECT_EQ(indexPosition(a.ch), -13);
	// An event without a pulse need not carry the offset it does not use.
	EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c", 4, 1.0, 0), EKORVANE_OK);
	EXPECT_EQ(position(a.ch), 2);

	// Positions past 32 bits, and a sum past the end wraps without fault.
	ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, int64_t(1) << 40), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", -1, 1.0, 1, INT32_MIN), EKORVANE_OK);
	EXPECT_EQ(position(a.ch), (int64_t(1) << 40) - 1);
	// The offset is added to the 64-bit position from before the change, so the change of -1 does
	// not show in the index.
	EXPECT_EQ(indexPosition(a.ch), (int64_t(1) << 40) + INT32_MIN);
	ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, INT64_MAX - 1), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", 3, 1.0, 0, 0), EKORVANE_OK);
	// INT64_MAX - 1 plus 3 passes INT64_MAX after one count and lands on INT64_MIN + 1 after the
	// third.
	EXPECT_EQ(position(a.ch), INT64_MIN + 1);
}

TEST_F(ClassTest, EncoderSetPositionChecksQuietlyAndKeepsAnUnknownIndex) {
	KorvaneEncoderHandle detached = nullptr;
	KorvaneHumiditySensorHandle other = nullptr;
	ASSERT_EQ(KorvaneEncoder_create(&detached), EKORVANE_OK);
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	{
		LogFile log;
		const size_t before = log.count();
		EXPECT_EQ(KorvaneEncoder_setPosition(nullptr, 1), EKORVANE_FAULT);
		// This sensor is not attached either, so the answer shows that the class is checked before
		// the attachment.
		EXPECT_EQ(KorvaneEncoder_setPosition(other, 1), EKORVANE_WRONGDEVICE);
		EXPECT_EQ(KorvaneEncoder_setPosition(detached, 1), EKORVANE_NOTATTACHED);
		EXPECT_EQ(log.count(), before) << "setPosition logs none of its checks";
	}
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
	EXPECT_EQ(KorvaneEncoder_delete(&detached), EKORVANE_OK);

	// An unknown index position arrives only with a status; a move keeps it.
	Attached a(195, 7601);
	ASSERT_NE(a.ch, nullptr);
	BridgePacket *bp = nullptr;
	// Starting from the channel's own status keeps the other entries valid; only the index
	// position is replaced. The packet belongs to the caller, who destroys it after use.
	ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
	ASSERT_EQ(setBridgePacketInt64ByName(bp, INT64_MAX, "indexPosition"), EKORVANE_OK);
	ASSERT_EQ(a.ch->setStatus(a.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	int64_t index = 0;
	EXPECT_EQ(KorvaneEncoder_getIndexPosition(a.ch, &index), EKORVANE_UNKNOWNVAL);
	// INT64_MAX marks the index as unknown, so a move must not shift it: adding 50 would overflow
	// and turn the marker into an ordinary number.
	ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, 50), EKORVANE_OK);
	EXPECT_EQ(KorvaneEncoder_getIndexPosition(a.ch, &index), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(index, INT64_MAX);
	EXPECT_EQ(position(a.ch), 50);
	// The next pulse makes it known again.
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", 10, 1.0, 1, 4), EKORVANE_OK);
	// The index is the old position plus the offset, 50 + 4 = 54, and needs no earlier index
	// value.
	EXPECT_EQ(indexPosition(a.ch), 54);
}

// Events and moves on two threads: each event reports a pulse at the
// position before its change of 1, so the index always trails the position
// by exactly 1, and a move keeps that distance.  A move that met half an
// event would break it.
TEST_F(ClassTest, EncoderMovesAndEventsKeepIndexAndPositionTogether) {
	Attached a(127, 7701);
	ASSERT_NE(a.ch, nullptr);
	// Sets the distance of 1 before the threads start, with the position at 1 and the index at 0,
	// so every move has it to preserve.
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", 1, 1.0, 1, 0), EKORVANE_OK);
	constexpr int kRounds = 2000;
	std::thread events([&] {
		for (int i = 0; i < kRounds; i++)
			EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", 1, 1.0, 1, 0), EKORVANE_OK);
	});
	for (int i = 0; i < kRounds; i++)
		ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, i * 1000), EKORVANE_OK);
	events.join();
	// The final position depends on how the two threads interleaved, so only the difference can be
	// checked, and only after the join.
	EXPECT_EQ(position(a.ch) - indexPosition(a.ch), 1);
}

TEST_F(ClassTest, EncoderStatusCopiesPositionsAndRefusesAnotherVersion) {
	Attached a(195, 7801);
	Attached b(73, 7802);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneEncoder_setPosition(a.ch, (int64_t(1) << 40) + 9), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", -20, 1.0, 1, -4), EKORVANE_OK);
	ASSERT_EQ(KorvaneEncoder_setIOMode(a.ch, ENCODER_IO_MODE_LINE_DRIVER_10K), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	// From 2^40 + 9, the change of -20 gives 2^40 - 11, and the offset of -4 gives an index of
	// 2^40 + 5.
	EXPECT_EQ(position(b.ch), (int64_t(1) << 40) - 11);
	EXPECT_EQ(indexPosition(b.ch), (int64_t(1) << 40) + 5);
	uint32_t u = 0;
	// The limits travel with the status too: uid 73 has a maximum trigger of 10000 and a minimum
	// interval of 8 on its own, but now reports those of uid 195.
	EXPECT_EQ(KorvaneEncoder_getMaxPositionChangeTrigger(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 60000000u);
	EXPECT_EQ(KorvaneEncoder_getMinDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 20u);

	// From then on each handle accumulates on its own.
	ASSERT_EQ(deliver(b.ch, BP_POSITIONCHANGE, "%d,%g,%c,%d", 1, 1.0, 0, 0), EKORVANE_OK);
	EXPECT_EQ(position(b.ch), (int64_t(1) << 40) - 10);
	EXPECT_EQ(position(a.ch), (int64_t(1) << 40) - 11);

	// The two positions differ by 1 at this point, so if the refused status were applied, b would
	// drop from 2^40 - 10 to 2^40 - 11 and the last check would catch it.
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 0);
	ASSERT_NE(bp, nullptr);
	{
		LogFile log;
		EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
		EXPECT_NE(log.find("bad version 0 != 1"), "");
	}
	destroyBridgePacket(&bp);
	EXPECT_EQ(position(b.ch), (int64_t(1) << 40) - 10) << "the refused status changed nothing";
}

TEST_F(ClassTest, EncoderSettingsFromAPeerRaiseTheirPropertyNames) {
	Attached a(195, 7901);
	ASSERT_NE(a.ch, nullptr);
	// Each refused case has no property name. The value 19 is one below the minimum interval of
	// uid 195, and 60000000 is exactly its maximum trigger. The last case has a value in range but
	// the wrong entry type, hence a packet error rather than an argument error.
	const class_test::PeerCase cases[] = {
	    {BP_SETENABLED, "%d", 0, EKORVANE_OK, "Enabled"},
	    {BP_SETENABLED, "%d", 2, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETDATAINTERVAL, "%u", 500, EKORVANE_OK, "DataInterval"},
	    {BP_SETDATAINTERVAL, "%u", 19, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETIOMODE, "%d", 2, EKORVANE_OK, "IOMode"},
	    {BP_SETIOMODE, "%d", 0, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETCHANGETRIGGER, "%u", 60000000, EKORVANE_OK, "PositionChangeTrigger"},
	    {BP_SETCHANGETRIGGER, "%g", 5, EKORVANE_INVALIDPACKET, nullptr},
	};
	class_test::expectPeerCases(a.ch, cases, sizeof cases / sizeof cases[0]);
}

} // namespace
