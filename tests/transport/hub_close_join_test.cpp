// A hub closed by the central thread while its read thread is in the input
// path: the read thread got a frame for a port whose slot holds a device of
// another bus id, and wakes the central thread for a scan; meanwhile the
// central thread's attach of a channel on another port fails and gives back
// the hub's last use, which waits for that read thread. The close must end,
// and the library must stay usable after it.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// The scenario's shared state: what the hold and the open step see.
struct Scenario {
	HubSimulator *hub = nullptr;
	KorvaneDevice *hubDevice = nullptr;
	KorvaneDevice *board = nullptr; // the channel's board, whose attach fails
	const TransportOps *realOps = nullptr;
	std::atomic<int> holdEntered{0};
	std::atomic<int> holdLeft{0};
	std::atomic<int> stopSeen{0};
	std::atomic<int> failAttach{1};
};
Scenario *g_scenario = nullptr;

// On the hub's read thread, in the foreign-data path: stays there until
// the hub's close has asked the thread to stop, so that the thread goes on
// while the close waits for it.
void holdForeignData(KorvaneDevice *hub, int port) {
	Scenario &s = *g_scenario;
	if (hub != s.hubDevice || port != kForeignPort)
		return;
	s.holdEntered.store(1);
	const bool stopped =
	    eventually([&] { return readState(hub) == KORVANE_READTHREAD_STOP; }, std::chrono::seconds(20));
	s.stopSeen.store(stopped ? 1 : 0);
	s.holdLeft.store(1);
}

// The board's open on the central thread, inside the attach, with the hub
// opened for it and its read thread running: the foreign frame is sent and
// the read thread held on it; then the board is shown as detaching, as when
// a detach begins meanwhile, so that the attach is undone and closes the
// board and with it the hub.
KorvaneReturnCode openThenFail(KorvaneDevice *board, KorvaneReturnCode parentResult) {
	Scenario &s = *g_scenario;
	const KorvaneReturnCode res = s.realOps->openHandle(board, parentResult);
	if (board != s.board || res != EKORVANE_OK || s.failAttach.load() == 0)
		return res;
	s.failAttach.store(0);
	KorvaneDevice *other = s.hub->device(kForeignPort);
	EXPECT_NE(other, nullptr);
	const int otherId = other != nullptr ? static_cast<int>(other->deviceInfo.UDD->tarnID) : 0;
	if (other != nullptr)
		KorvaneRelease(&other);
	const int id = otherId + 1; // not the slot's device
	s.hub->pushRawReport({0x00, 0x00, static_cast<uint8_t>(0x08 | kForeignPort | (((id >> 8) & 0x0F) << 4)),
	    static_cast<uint8_t>(id & 0xFF), 0x01, 0x00});
	EXPECT_TRUE(eventually([&] { return s.holdEntered.load() != 0; }, std::chrono::seconds(10)))
	    << "the hub's read thread never reached the foreign-data path";
	KorvaneSetFlags(board, KORVANE_DETACHING_FLAG);
	return res;
}

TEST(HubCloseJoin, CentralThreadClosesAHubWhoseReadThreadWakesIt) {
	korvane_test::Watchdog dog;
	Korvane_resetLibrary();
	auto platform = std::make_unique<ScriptedPlatform>();
	auto hub = std::make_unique<HubSimulator>(*platform, kSerial);
	hub->plugDevice(kChannelPort, kVoltageInputBoard);
	hub->plugDevice(kForeignPort, kDigitalInputBoard);

	Scenario s;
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
	const KorvaneHubForeignDataHold previous = setHubForeignDataHoldForTest(holdForeignData);

	KorvaneVoltageInputHandle ch = nullptr;
	ASSERT_EQ(KorvaneVoltageInput_create(&ch), EKORVANE_OK);
	KorvaneHandle h = &ch->header;
	ASSERT_EQ(Korvane_setDeviceSerialNumber(h, kSerial), EKORVANE_OK);
	ASSERT_EQ(Korvane_setHubPort(h, kChannelPort), EKORVANE_OK);

	dog.arm("the central thread's undone attach closes the hub while its read thread is in the input path",
	    korvane_test::scaled(std::chrono::seconds(30)));
	ASSERT_EQ(Korvane_open(h), EKORVANE_OK);
	// The undo closed the hub: its read thread went on from the hold and
	// ended, and the close returned.
	ASSERT_TRUE(eventually([&] { return s.holdLeft.load() != 0; }, std::chrono::seconds(20)));
	EXPECT_EQ(s.stopSeen.load(), 1) << "the hold ended before the hub's close asked its read thread to stop";
	ASSERT_TRUE(eventually(
	    [&] {
		    return readState(s.hubDevice) == KORVANE_READTHREAD_NONE && !KorvaneCKFlags(s.board, KORVANE_OPEN_FLAG);
	    },
	    std::chrono::seconds(10)));
	setHubForeignDataHoldForTest(previous);
	// The detach that never came is taken back: the next step attaches the
	// channel, with the hub opened again.
	KorvaneCLRFlags(s.board, KORVANE_DETACHING_FLAG);
	int attached = 0;
	EXPECT_TRUE(eventually(
	    [&] { return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0; }, std::chrono::seconds(10)));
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

} // namespace
