// The mesh dongle: its packet wrapper and input reports called directly on
// a dongle record (sequence numbers, skipped continuation bytes, the end
// of a stream, transmit status, and one table of malformed reports), and
// end to end on a simulated dongle carrying hubs (tests/support/
// mesh_simulator.h): hubs found and scanned, packets to a device behind a
// hub, messages split across reports, lost hub reports that do not stall
// the dongle's read thread, and the mesh mode.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/handle.h"
#include "korvane22/hub.h"
#include "korvane22/library.h"
#include "log_capture.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/hub_simulator.h"
#include "support/mesh_simulator.h"
#include "support/scripted_platform.h"
#include "transport/connection.h"
#include "transport/deviceio.h"
#include "transport/hub.h"
#include "transport/mesh.h"
#include "transport/tracker.h"

using korvane_test::eventually;
using korvane_test::HubSimulator;
using korvane_test::MeshSimulator;
using korvane_test::ScriptedPlatform;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDongle = 134;
constexpr uint32_t kMeshHub = 133;
constexpr uint32_t kQZ634 = 80;
constexpr int kHubSerial = 700001;

using korvane_test::waitMs;

bool attached(KorvaneDevice *device) {
	return device != nullptr &&
	       KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) == KORVANE_ATTACHED_FLAG;
}

class MeshDongle : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		ASSERT_EQ(
		    createKorvaneUSBDevice(korvane_test::findRowByUid(kDongle), 100, nullptr, 9, nullptr, nullptr, &dongle_),
		    EKORVANE_OK);
		KorvaneUSBConnectionCast(dongle_->conn)->outputReportLength = 64;
		ASSERT_NE(meshDongleOf(dongle_), nullptr);
	}
	void TearDown() override {
		KorvaneRelease(&dongle_);
		Korvane_resetLibrary();
	}
	int input(const Bytes &report) { return meshDongleDataInput(dongle_, report.data(), report.size()); }
	KorvaneMeshDongleDevice *m() { return meshDongleOf(dongle_); }

	KorvaneDevice *dongle_ = nullptr;
};

TEST_F(MeshDongle, WrapsAHubPacketWithItsSerialNumber) {
	KorvaneDevice *hub = nullptr;
	ASSERT_EQ(
	    createKorvaneMeshDevice(korvane_test::findRowByUid(kMeshHub), 100, nullptr, 0x0102A3B4, &hub), EKORVANE_OK);
	hub->deviceInfo.uniqueIndex = 7;
	const Bytes packet = {0x42};
	uint8_t buffer[KORVANE_MAX_PACKET_SIZE];
	size_t length = sizeof buffer;
	ASSERT_EQ(KorvaneMeshDongleDevice_makePacket(dongle_, hub, 99, packet.data(), packet.size(), buffer, &length),
	    EKORVANE_OK);
	EXPECT_EQ(Bytes(buffer, buffer + length), Bytes({0x01, 0x02, 0xA3, 0xB4, 7, 99, 0x42}));
	EXPECT_EQ(m()->idSlot[99], 7);
	KorvaneRelease(&hub);
}

TEST_F(MeshDongle, SequenceNumbersAndLosses) {
	const struct {
		const char *name;
		std::vector<int> sequences;
		bool lost;
	} cases[] = {{"7 0", {7, 0}, false}, {"7 1", {7, 1}, true}, {"3 4 5", {3, 4, 5}, false}, {"3 3", {3, 3}, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		m()->lastSequence = -1;
		int id = 0;
		KorvanePacketTracker *tracker = nullptr;
		ASSERT_EQ(getPacketTracker(dongle_, &id, &tracker, 1, 127, 4), EKORVANE_OK);
		korvane_test::LogCapture log;
		for (int s : c.sequences)
			ASSERT_EQ(input({static_cast<uint8_t>(s << 4), 0x00}), EKORVANE_OK);
		int code = -1;
		EXPECT_EQ(getPacketReturnCode(tracker, &code) == EKORVANE_OK, c.lost);
		if (c.lost) {
			EXPECT_EQ(code, EKORVANE_INTERRUPTED);
			EXPECT_NE(log.text().find("Killing outstanding packets on mesh dongle"), std::string::npos);
		}
		releasePacketTracker(dongle_, tracker);
	}
}

TEST_F(MeshDongle, TxStatusMessagesSetTheSlotsCounts) {
	Bytes report = {0x00, 0x00, 53, 127, 2};
	for (int i = 0; i < 50; i++)
		report.push_back(static_cast<uint8_t>(i == 3 ? 20 : 127));
	ASSERT_EQ(input(report), EKORVANE_OK);
	EXPECT_EQ(m()->txInUse[3], 107);
	EXPECT_EQ(m()->txInUse[0], 0);
	EXPECT_EQ(m()->txCountsKnown, 1);
	// Skipped continuation bytes after a loss, a message cut by the end of
	// the stream, and the return codes of such a report.
	m()->txInUse[3] = -5;
	// Lost (0 was last): 5 bytes skipped, then a short status for slot 0 only.
	ASSERT_EQ(input({0x20, 0x05, 1, 2, 3, 4, 5, 4, 127, 2, 30}), EKORVANE_OK);
	EXPECT_EQ(m()->txInUse[3], -1); // outstanding bytes: unknown after the loss
	ASSERT_EQ(input({0x30, 0x00, 4, 127, 2, 30}), EKORVANE_OK);
	EXPECT_EQ(m()->txInUse[0], 97);
	EXPECT_EQ(m()->txInUse[3], -1);
	int id = 0;
	KorvanePacketTracker *tracker = nullptr;
	ASSERT_EQ(getPacketTracker(dongle_, &id, &tracker, 9, 9, 0), EKORVANE_OK);
	ASSERT_EQ(input({0x41, 0x00, 0x00, 0x44, 0x55, 9}), EKORVANE_OK); // L = 0 ends the stream
	int code = -1;
	ASSERT_EQ(getPacketReturnCode(tracker, &code), EKORVANE_OK);
	EXPECT_EQ(code, EKORVANE_OK);
	releasePacketTracker(dongle_, tracker);
}

// Reports a dongle can send that cannot be read: refused with 28 or
// dropped, and never read past the message buffer or the report.
TEST_F(MeshDongle, MalformedReportsAreRefused) {
	struct Case {
		const char *name;
		Bytes report;
		int result;
	};
	const Case cases[] = {
	    {"shorter than its header", {0x00}, EKORVANE_UNEXPECTED},
	    {"return codes past the report", {0x04, 0x00, 0x01}, EKORVANE_UNEXPECTED},
	    {"message length 1", {0x00, 0x00, 0x01}, EKORVANE_UNEXPECTED},
	    {"slot past the hubs", {0x00, 0x00, 0x03, 60, 0x00}, EKORVANE_UNEXPECTED},
	    {"unknown dongle message", {0x00, 0x00, 0x03, 127, 9}, EKORVANE_UNEXPECTED},
	    {"dongle message without its kind", {0x00, 0x00, 0x02, 127}, EKORVANE_UNEXPECTED},
	    {"message length above 128", {0x00, 0x00, 200, 127, 2, 1, 1, 1}, EKORVANE_OK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		m()->lastSequence = -1;
		m()->messageCount = 0;
		EXPECT_EQ(input(c.report), c.result);
		EXPECT_LE(m()->messageCount, KORVANE_MESH_MAX_MESSAGE);
	}
	// The rest of the message that was too long is skipped in the next
	// report; the message after it is read.
	m()->txInUse[0] = -1;
	ASSERT_EQ(input({0x10, 0x03, 9, 9, 9, 4, 127, 2, 27}), EKORVANE_OK);
	EXPECT_EQ(m()->txInUse[0], 100);
}

class MeshBus : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		platform_ = std::make_unique<ScriptedPlatform>();
		mesh_ = std::make_unique<MeshSimulator>(*platform_, 9000);
	}
	void TearDown() override {
		for (KorvaneDevice *&d : opened_) {
			closeDevice(d, 0);
			KorvaneRelease(&d);
		}
		korvane_test::closeChannel(&channel_);
		mesh_.reset();
		platform_.reset();
		Korvane_resetLibrary();
	}
	KorvaneDevice *open(KorvaneDevice *d) {
		EXPECT_NE(d, nullptr);
		if (d == nullptr)
			return nullptr;
		EXPECT_EQ(openDevice(d), EKORVANE_OK);
		opened_.push_back(d);
		return d;
	}
	// A device on the port of a hub listed in the slot, opened, with every
	// report of its opening handled.
	KorvaneDevice *openBehindHub(int slot, int port) {
		HubSimulator &hub = mesh_->addHub(slot, kHubSerial);
		hub.plugDevice(port, kQZ634);
		KorvaneDevice *d = open(hub.device(port));
		EXPECT_TRUE(mesh_->waitIdle(waitMs(5000)));
		return d;
	}

	std::unique_ptr<ScriptedPlatform> platform_;
	std::unique_ptr<MeshSimulator> mesh_;
	std::vector<KorvaneDevice *> opened_;
	KorvaneChannel *channel_ = nullptr;
};

TEST_F(MeshBus, HubsBehindTheDongleAreFoundAndScanned) {
	HubSimulator &hub = mesh_->addHub(3, kHubSerial, 2);
	KorvaneDevice *h = mesh_->hubDevice(3);
	ASSERT_TRUE(attached(h));
	EXPECT_EQ(h->deviceInfo.serialNumber, kHubSerial);
	EXPECT_EQ(h->deviceInfo.meshMode, 2);
	EXPECT_EQ(h->deviceInfo.uniqueIndex, 3);
	EXPECT_EQ(hubPortCountOf(h), 4);
	// Four modes on four ports: slots 4 to 19.
	for (int slot = 4; slot < 20; slot++) {
		KorvaneDevice *pseudo = hub.device(slot);
		EXPECT_TRUE(attached(pseudo)) << slot;
		if (pseudo != nullptr)
			KorvaneRelease(&pseudo);
	}
	hub.plugDevice(1, kQZ634);
	KorvaneDevice *d = hub.device(1);
	ASSERT_TRUE(attached(d));
	EXPECT_EQ(d->deviceInfo.hubPort, 1);
	EXPECT_EQ(d->deviceInfo.serialNumber, kHubSerial);
	// The same string keeps the hub; a hub no longer listed goes.
	mesh_->scan();
	KorvaneDevice *again = mesh_->hubDevice(3);
	EXPECT_EQ(again, h);
	KorvaneRelease(&again);
	mesh_->removeHub(3);
	EXPECT_FALSE(attached(h));
	EXPECT_FALSE(attached(d));
	KorvaneRelease(&d);
	KorvaneRelease(&h);
}

TEST_F(MeshBus, BadHubStringsAreSkipped) {
	const struct {
		const char *name;
		std::string text;
		const char *logLine;
	} cases[] = {
	    {"too short", "0312345", "Wrong string length of TARN string from Mesh Dongle (too short): 7"},
	    {"port string short",
	        "0300000010011000144"
	        "1000",
	        "Wrong string length of TARN string from Mesh Dongle: 23/67"},
	    {"unknown model", "0300000010071000100", "A Mesh Korvane (ID: 0x0007 Version: 100 Serial: 1)"},
	    {"unknown mesh mode", "0300000010011000900", "unknown mesh mode: 9"},
	    {"mesh mode not a digit", "0300000010011000x00", "unknown mesh mode: 72"},
	    {"unknown mesh mode", "0300000010011000900", "unknown mesh mode: 9"},
	    {"mesh mode not a digit", "0300000010011000x00", "unknown mesh mode: 72"},
	    {"slot past the hubs",
	        "?00000001001100010"
	        "0",
	        nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		korvane_test::LogCapture log;
		mesh_->setHubString(0, c.text);
		KorvaneDevice *dongle = mesh_->dongleDevice();
		for (int slot = 0; slot < KORVANE_DEVICE_MAXCHILDREN; slot++)
			EXPECT_EQ(getChild(dongle, slot), nullptr);
		KorvaneRelease(&dongle);
		if (c.logLine != nullptr) {
			EXPECT_NE(log.text().find(c.logLine), std::string::npos);
		}
	}
}

TEST_F(MeshBus, PacketsReachADeviceBehindAMeshHub) {
	HubSimulator &hub = mesh_->addHub(5, kHubSerial);
	hub.plugDevice(2, kQZ634);
	KorvaneDevice *d = open(hub.device(2));
	ASSERT_NE(d, nullptr);
	const struct {
		size_t capacity; // stream bytes per dongle report
		uint8_t status;
		int code;
	} cases[] = {{56, 0xE0, EKORVANE_OK}, {56, 0xE1, EKORVANE_BUSY}, {3, 0xE0, EKORVANE_OK}, {1, 0xEA, EKORVANE_FBIG}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.capacity * 1000 + c.status);
		mesh_->setReportCapacity(c.capacity);
		hub.setStatus(2, c.status);
		const Bytes packet = {0x02, 0x33, static_cast<uint8_t>(c.capacity)};
		EXPECT_EQ(KorvaneDevice_sendpacket(d, packet.data(), packet.size()), c.code);
		const auto sent = hub.sentToPort(2);
		ASSERT_FALSE(sent.empty());
		EXPECT_EQ(sent.back().bytes, packet);
		const auto mesh = mesh_->meshPackets();
		ASSERT_FALSE(mesh.empty());
		EXPECT_EQ(mesh.back().serialNumber, static_cast<uint32_t>(kHubSerial));
	}
}

// A status byte above 127 counts more free bytes than a hub's buffer in
// the dongle holds: the hub's buffer is taken as empty (127 free bytes),
// which is logged once per dongle, so its packets neither claim more than
// the buffer nor wait for a count that never comes.
TEST_F(MeshBus, AStatusBeyondTheBufferIsAnEmptyBuffer) {
	KorvaneDevice *d = openBehindHub(4, 1);
	ASSERT_NE(d, nullptr);
	const struct {
		int slot;
		int freeBytes;
		int64_t inUse;
	} slots[] = {{4, 128, 0}, {5, 200, 0}, {6, 255, 0}, {7, 127, 0}, {8, 20, 107}};
	for (const auto &s : slots)
		mesh_->setFreeSpace(s.slot, s.freeBytes);
	KorvaneDevice *dongle = mesh_->dongleDevice();
	ASSERT_NE(dongle, nullptr);
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	const auto inUse = [m](int slot) {
		zul_mutex_lock(&m->slotLock[slot]);
		const int64_t n = m->txInUse[slot];
		zul_mutex_unlock(&m->slotLock[slot]);
		return n;
	};
	korvane_test::LogCapture log;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		// A return code of a packet not in flight asks for the status.
		const size_t asked = mesh_->dongleCommands().size();
		mesh_->pushRawReport({0x01, 0x00, 99});
		ASSERT_TRUE(eventually([&] { return mesh_->dongleCommands().size() > asked; }));
		ASSERT_TRUE(mesh_->waitIdle(waitMs(5000)));
		for (const auto &s : slots)
			EXPECT_EQ(inUse(s.slot), s.inUse) << "slot " << s.slot;
		EXPECT_EQ(KorvaneDevice_sendpacket(d, Bytes({0x02, 0x10, 0x01}).data(), 3), EKORVANE_OK);
	}
	EXPECT_EQ(log.count("counts more free bytes than a slot's buffer holds: taken as 127"), 1);
	KorvaneRelease(&dongle);
}

TEST_F(MeshBus, ALostHubReportDoesNotStallTheDonglesReadThread) {
	KorvaneDevice *d = openBehindHub(1, 0);
	ASSERT_NE(d, nullptr);
	HubSimulator &hub = mesh_->hub(1);
	const size_t before = hub.hubCommands().size();
	korvane_test::LogCapture log;
	hub.loseReport();
	hub.pushPacket(0, {0x01, 0x10});
	// The dongle's read thread handled the report and waits for the next
	// one: the hub's status request is not sent from it.
	ASSERT_TRUE(mesh_->waitIdle(waitMs(5000)));
	EXPECT_EQ(hub.hubCommands().size(), before);
	EXPECT_NE(log.text().find("One or more data packets were lost on the Hub."), std::string::npos);
	// The scanning thread sends it.
	mesh_->scan();
	ASSERT_TRUE(hub.waitHubCommands(before + 1, waitMs(5000)));
	EXPECT_EQ(hub.hubCommands().back(), Bytes({0x42}));
	EXPECT_EQ(KorvaneDevice_sendpacket(d, Bytes({0x01, 0x11}).data(), 2), EKORVANE_OK);
}

TEST_F(MeshBus, MeshModeOfAMeshHubsChannel) {
	mesh_->addHub(2, kHubSerial, 1);
	channel_ = korvane_test::openChannel(KORVCHCLASS_HUB, kHubSerial, 0);
	ASSERT_NE(channel_, nullptr);
	int mode = -1;
	ASSERT_EQ(Korvane_getMeshMode(&channel_->header, &mode), EKORVANE_OK);
	EXPECT_EQ(mode, 1);
	ASSERT_EQ(Korvane_setMeshMode(&channel_->header, 2), EKORVANE_OK);
	ASSERT_EQ(Korvane_getMeshMode(&channel_->header, &mode), EKORVANE_OK);
	EXPECT_EQ(mode, 2);
	EXPECT_EQ(mesh_->hub(2).hubCommands().back(), Bytes({0x44, 2}));
	EXPECT_EQ(Korvane_setMeshMode(nullptr, 1), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_getMeshMode(&channel_->header, nullptr), EKORVANE_FAULT);
	KorvaneDevice *hub = mesh_->hubDevice(2);
	EXPECT_EQ(Korvane_setMeshMode(&hub->header, 1), EKORVANE_UNSUPPORTED);
	KorvaneRelease(&hub);
}

} // namespace
