// A hub closed by the central thread while its read thread is in the input
// path, in a failed attach of a channel that gives back the hub's last use
// and so waits for that read thread:
// - the read thread got a frame for a port whose slot holds a device of
//   another bus id, and wakes the central thread for a scan;
// - the read thread got the hub's message that the channel's board left,
//   and detaches that board, which the failed attach is closing.
// The close must end, and the library must stay usable after it.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/object.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/voltageinput.h"
#include "support/eventually.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"
#include "support/watchdog.h"
#include "transport/connection.h"
#include "transport/hub.h"
#include "transport/transport.h"

namespace {

using korvane_test::eventually;
using korvane_test::HubSimulator;
using korvane_test::ScriptedPlatform;

constexpr int kSerial = 5310;
constexpr int kChannelPort = 1; // the channel's board
constexpr int kForeignPort = 3; // the board whose port sends another bus id's frame
constexpr uint32_t kVoltageInputBoard = 82;
constexpr uint32_t kDigitalInputBoard = 80;

int32_t readState(KorvaneDevice *hub) {
	KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(hub->conn);
	zul_mutex_lock(&conn->readLock);
	const int32_t state = conn->readThreadState;
	zul_mutex_unlock(&conn->readLock);
	return state;
}

// Where the hub's read thread is held, and how the attach comes to fail.
enum class Case {
	// A frame for the other board's port in another bus id's name; the
	// board is shown as detaching, as when a detach begins meanwhile.
	ForeignData,
	// The hub's message that the channel's board left; the application
	// closes the channel meanwhile.
	BoardDetached,
};

// The scenario's shared state: what the hold and the open step see.
struct Scenario {
	Case kind = Case::ForeignData;
	HubSimulator *hub = nullptr;
	KorvaneDevice *hubDevice = nullptr;
	KorvaneDevice *board = nullptr; // the channel's board, whose attach fails
	KorvaneHandle channel = nullptr;
	const TransportOps *realOps = nullptr;
	std::atomic<int> holdEntered{0};
	std::atomic<int> holdLeft{0};
	std::atomic<int> stopSeen{0};
	std::atomic<int> failAttach{1};
	std::atomic<int> closeWanted{0};
};
Scenario *g_scenario = nullptr;

// On the hub's read thread, at the case's point of the input path: stays
// there until the hub's close has asked the thread to stop, so that the
// thread goes on while the close waits for it.
void holdInput(KorvaneDevice *hub, int port, int point) {
	Scenario &s = *g_scenario;
	const bool mine = s.kind == Case::ForeignData ? point == KORVANE_HUBHOLD_FOREIGNDATA && port == kForeignPort
	                                              : point == KORVANE_HUBHOLD_DETACHED && port == kChannelPort;
	if (hub != s.hubDevice || !mine || s.holdEntered.exchange(1) != 0)
		return;
	const bool stopped =
	    eventually([&] { return readState(hub) == KORVANE_READTHREAD_STOP; }, std::chrono::seconds(20));
	s.stopSeen.store(stopped ? 1 : 0);
	s.holdLeft.store(1);
}

// The board's open on the central thread, inside the attach, with the hub
// opened for it and its read thread running: the hub's input is sent and
// the read thread held on it; then the attach is made to fail, so that it
// is undone and closes the board and with it the hub.
KorvaneReturnCode openThenFail(KorvaneDevice *board, KorvaneReturnCode parentResult) {
	Scenario &s = *g_scenario;
	const KorvaneReturnCode res = s.realOps->openHandle(board, parentResult);
	if (board != s.board || res != EKORVANE_OK || s.failAttach.exchange(0) == 0)
		return res;
	if (s.kind == Case::ForeignData) {
		KorvaneDevice *other = s.hub->device(kForeignPort);
		EXPECT_NE(other, nullptr);
		const int otherId = other != nullptr ? static_cast<int>(other->deviceInfo.UDD->tarnID) : 0;
		if (other != nullptr)
			KorvaneRelease(&other);
		const int id = otherId + 1; // not the slot's device
		s.hub->pushRawReport({0x00, 0x00, static_cast<uint8_t>(0x08 | kForeignPort | (((id >> 8) & 0x0F) << 4)),
		    static_cast<uint8_t>(id & 0xFF), 0x01, 0x00});
	} else {
		s.hub->announceDetach(static_cast<uint8_t>(1u << kChannelPort));
	}
	EXPECT_TRUE(eventually([&] { return s.holdEntered.load() != 0; }, std::chrono::seconds(10)))
	    << "the hub's read thread never reached the held point of its input path";
	if (s.kind == Case::ForeignData) {
		KorvaneSetFlags(board, KORVANE_DETACHING_FLAG);
	} else {
		s.closeWanted.store(1);
		EXPECT_TRUE(
		    eventually([&] { return KorvaneCKFlags(s.channel, KORVANE_OPEN_FLAG) == 0; }, std::chrono::seconds(10)))
		    << "the channel's close never began";
	}
	return res;
}

class HubCloseJoin : public ::testing::TestWithParam<Case> {};

TEST_P(HubCloseJoin, TheCentralThreadsUndoneAttachClosesTheHubWhileItsReadThreadIsInItsInput) {
	korvane_test::Watchdog dog;
	Korvane_resetLibrary();
	auto platform = std::make_unique<ScriptedPlatform>();
	auto hub = std::make_unique<HubSimulator>(*platform, kSerial);
	hub->plugDevice(kChannelPort, kVoltageInputBoard);
	hub->plugDevice(kForeignPort, kDigitalInputBoard);

	Scenario s;
	s.kind = GetParam();
	g_scenario = &s;
	s.hub = hub.get();
	s.hubDevice = hub->hubDevice();
	s.board = hub->device(kChannelPort);
	ASSERT_NE(s.hubDevice, nullptr);
	ASSERT_NE(s.board, nullptr);
	// Nothing uses the hub yet: the attach below opens it and its undo
	// gives back its last use.
	ASSERT_EQ(readState(s.hubDevice), KORVANE_READTHREAD_NONE);
	s.realOps = transportOps(KORVCONN_TARN);
	static TransportOps ops;
	ops = *s.realOps;
	ops.openHandle = openThenFail;
	setTransportOpsForTest(KORVCONN_TARN, &ops);
	const KorvaneHubInputHold previous = setHubInputHoldForTest(holdInput);

	KorvaneVoltageInputHandle ch = nullptr;
	ASSERT_EQ(KorvaneVoltageInput_create(&ch), EKORVANE_OK);
	KorvaneHandle h = &ch->header;
	s.channel = h;
	ASSERT_EQ(Korvane_setDeviceSerialNumber(h, kSerial), EKORVANE_OK);
	ASSERT_EQ(Korvane_setHubPort(h, kChannelPort), EKORVANE_OK);

	dog.arm("the central thread's undone attach closes the hub while its read thread is in its input",
	    korvane_test::scaled(std::chrono::seconds(30)));
	ASSERT_EQ(Korvane_open(h), EKORVANE_OK);
	if (s.kind == Case::BoardDetached) {
		ASSERT_TRUE(eventually([&] { return s.closeWanted.load() != 0; }, std::chrono::seconds(10)));
		EXPECT_EQ(Korvane_close(h), EKORVANE_OK);
	}
	// The undo closed the hub: its read thread went on from the hold and
	// ended, and the close returned.
	ASSERT_TRUE(eventually([&] { return s.holdLeft.load() != 0; }, std::chrono::seconds(20)));
	EXPECT_EQ(s.stopSeen.load(), 1) << "the hold ended before the hub's close asked its read thread to stop";
	ASSERT_TRUE(eventually(
	    [&] {
		    return readState(s.hubDevice) == KORVANE_READTHREAD_NONE && !KorvaneCKFlags(s.board, KORVANE_OPEN_FLAG);
	    },
	    std::chrono::seconds(10)));
	setHubInputHoldForTest(previous);
	if (s.kind == Case::ForeignData) {
		// The detach that never came is taken back.
		KorvaneCLRFlags(s.board, KORVANE_DETACHING_FLAG);
	} else {
		// The board the hub reported gone is scanned again; the channel is
		// opened again.
		ASSERT_EQ(Korvane_open(h), EKORVANE_OK);
	}
	// The next step attaches the channel, with the hub opened again.
	int attached = 0;
	EXPECT_TRUE(eventually(
	    [&] {
		    hub->scan();
		    return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
	    },
	    std::chrono::seconds(10)));
	EXPECT_EQ(readState(s.hubDevice), KORVANE_READTHREAD_RUNNING);
	// Other opens are not held up by the central thread.
	KorvaneVoltageInputHandle other = nullptr;
	ASSERT_EQ(KorvaneVoltageInput_create(&other), EKORVANE_OK);
	EXPECT_EQ(Korvane_open(&other->header), EKORVANE_OK);
	EXPECT_EQ(Korvane_close(&other->header), EKORVANE_OK);
	KorvaneVoltageInput_delete(&other);
	EXPECT_EQ(Korvane_close(h), EKORVANE_OK);
	dog.disarm();

	KorvaneVoltageInput_delete(&ch);
	setTransportOpsForTest(KORVCONN_TARN, nullptr);
	KorvaneRelease(&s.board);
	KorvaneRelease(&s.hubDevice);
	hub.reset();
	platform.reset();
	g_scenario = nullptr;
	Korvane_resetLibrary();
}

INSTANTIATE_TEST_SUITE_P(Holds, HubCloseJoin, ::testing::Values(Case::ForeignData, Case::BoardDetached),
    [](const ::testing::TestParamInfo<Case> &info) {
	    return info.param == Case::ForeignData ? std::string("ForeignData") : std::string("BoardDetached");
    });

} // namespace
