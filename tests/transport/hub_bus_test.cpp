// The hub-port bus end to end on a simulated hub (tests/support/
// hub_simulator.h) over the scripted platform layer: port scans (plug,
// unplug, new version, port modes, a wrong port string), packets sent
// within the ports' transmit space and answered by status bytes, losses
// that complete every packet in flight, a port unplugged while its packets
// are in flight, the hub channel's commands and the hub-port queries.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <memory>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/digitalinput.h"
#include "korvane22/genericpacket.h"
#include "korvane22/handle.h"
#include "korvane22/hub.h"
#include "korvane22/library.h"
#include "log_capture.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"
#include "transport/deviceio.h"
#include "transport/hub.h"

using korvane_test::eventually;
using korvane_test::HubSimulator;
using korvane_test::ScriptedPlatform;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSerial = 5150;
constexpr uint32_t kQZ634 = 80; // bus id 0x01d
constexpr uint32_t kQZ635 = 81; // bus id 0x017

using korvane_test::waitMs;

bool attached(KorvaneDevice *device) {
	return device != nullptr &&
	       KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) == KORVANE_ATTACHED_FLAG;
}

class HubBus : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		platform_ = std::make_unique<ScriptedPlatform>();
		hub_ = std::make_unique<HubSimulator>(*platform_, kSerial);
	}
	void TearDown() override {
		for (KorvaneDevice *&d : opened_) {
			closeDevice(d, 0);
			KorvaneRelease(&d);
		}
		korvane_test::closeChannel(&channel_);
		hub_.reset();
		platform_.reset();
		Korvane_resetLibrary();
	}

	// The device on the port, its connection opened (the hub's first).
	KorvaneDevice *openPort(int port) {
		KorvaneDevice *d = hub_->device(port);
		EXPECT_NE(d, nullptr);
		if (d == nullptr)
			return nullptr;
		EXPECT_EQ(openDevice(d), EKORVANE_OK);
		opened_.push_back(d);
		return d;
	}
	int send(KorvaneDevice *d, const Bytes &packet) {
		return KorvaneDevice_sendpacket(d, packet.data(), packet.size());
	}

	std::unique_ptr<ScriptedPlatform> platform_;
	std::unique_ptr<HubSimulator> hub_;
	std::vector<KorvaneDevice *> opened_;
	KorvaneChannel *channel_ = nullptr;
};

TEST_F(HubBus, ScanAttachesThePseudoDevicesOfEveryPort) {
	for (int mode = 0; mode < 4; mode++) {
		for (int port = 0; port < 6; port++) {
			SCOPED_TRACE(mode * 10 + port);
			KorvaneDevice *d = hub_->device(6 + mode * 6 + port);
			ASSERT_NE(d, nullptr);
			EXPECT_TRUE(attached(d));
			EXPECT_EQ(d->deviceInfo.UDD->tarnID, static_cast<uint32_t>(mode + 1));
			EXPECT_EQ(d->deviceInfo.hubPort, port);
			EXPECT_EQ(d->deviceInfo.isHubPort, 1);
			EXPECT_EQ(d->deviceInfo.serialNumber, kSerial);
			KorvaneRelease(&d);
		}
	}
	for (int port = 0; port < 6; port++) {
		EXPECT_EQ(hub_->device(port), nullptr);
	}
}

TEST_F(HubBus, PortChangesKeepReplaceAndDetachTheSmartDevice) {
	hub_->plugDevice(2, kQZ634);
	KorvaneDevice *first = hub_->device(2);
	ASSERT_TRUE(attached(first));
	EXPECT_EQ(first->deviceInfo.hubPort, 2);
	EXPECT_EQ(first->deviceInfo.isHubPort, 0);
	EXPECT_EQ(first->deviceInfo.serialNumber, kSerial);
	EXPECT_EQ(first->deviceInfo.uniqueIndex, 2);

	struct Step {
		const char *name;
		void (*change)(HubSimulator &);
		bool sameDevice; // the first device stays in the slot
		uint32_t tarnId; // of the device in slot 2 afterwards; 0: empty
	};
	const Step steps[] = {
	    {"same scan again", [](HubSimulator &h) { h.scan(); }, true, 0x1d},
	    {"new version", [](HubSimulator &h) { h.plugDevice(2, kQZ634, 150); }, false, 0x1d},
	    {"other model", [](HubSimulator &h) { h.plugDevice(2, kQZ635); }, false, 0x17},
	    {"unplugged", [](HubSimulator &h) { h.emptyPort(2); }, false, 0},
	    {"plugged again", [](HubSimulator &h) { h.plugDevice(2, kQZ634); }, false, 0x1d},
	    {"port mode", [](HubSimulator &h) { h.setPortMode(2, 1); }, false, 0},
	};
	KorvaneDevice *previous = first;
	KorvaneRetain(previous);
	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		s.change(*hub_);
		KorvaneDevice *now = hub_->device(2);
		if (s.tarnId == 0) {
			EXPECT_EQ(now, nullptr);
		} else {
			ASSERT_NE(now, nullptr);
			EXPECT_EQ(now->deviceInfo.UDD->tarnID, s.tarnId);
			EXPECT_EQ(now == previous, s.sameDevice);
			EXPECT_TRUE(attached(now));
		}
		if (!s.sameDevice && previous != nullptr) {
			EXPECT_FALSE(attached(previous));
		}
		if (previous != nullptr)
			KorvaneRelease(&previous);
		previous = now;
		// The pseudo devices of port 2 stay whatever the port does.
		KorvaneDevice *pseudo = hub_->device(6 + 2);
		EXPECT_TRUE(attached(pseudo));
		KorvaneRelease(&pseudo);
	}
	if (previous != nullptr)
		KorvaneRelease(&previous);
	KorvaneRelease(&first);
}

TEST_F(HubBus, WrongPortStringLengthChangesNothing) {
	hub_->plugDevice(1, kQZ634);
	KorvaneDevice *before = hub_->device(1);
	ASSERT_NE(before, nullptr);
	const std::string good = hub_->portString();
	for (const std::string &text : {good.substr(0, 59), good + "0"}) {
		SCOPED_TRACE(text.size());
		korvane_test::LogCapture log;
		hub_->setPortString(text);
		KorvaneDevice *after = hub_->device(1);
		EXPECT_EQ(after, before);
		EXPECT_TRUE(attached(after));
		if (after != nullptr)
			KorvaneRelease(&after);
		EXPECT_NE(
		    log.text().find("Wrong string length of TARN string from Hub: " + std::to_string(text.size()) + "/60"),
		    std::string::npos);
	}
	KorvaneRelease(&before);
}

TEST_F(HubBus, OpeningAPortAsksTheHubForItsTransmitSpace) {
	hub_->plugDevice(4, kQZ634);
	ASSERT_NE(openPort(4), nullptr);
	const auto commands = hub_->hubCommands();
	ASSERT_GE(commands.size(), 1u);
	EXPECT_EQ(commands[0], Bytes({0x42}));
	KorvaneDevice *hub = hub_->hubDevice();
	ASSERT_NE(hub, nullptr);
	EXPECT_EQ(hubOf(hub)->txCountsKnown, 1);
	KorvaneRelease(&hub);
}

TEST_F(HubBus, PacketsGoToTheirPortAndTheStatusByteIsTheResult) {
	hub_->plugDevice(2, kQZ634);
	KorvaneDevice *d = openPort(2);
	ASSERT_NE(d, nullptr);
	const struct {
		uint8_t status;
		int code;
	} cases[] = {{0xE0, EKORVANE_OK}, {0xE1, EKORVANE_BUSY}, {0xE4, EKORVANE_NOTCONFIGURED},
	    {0xE9, EKORVANE_NOTATTACHED}, {0xEA, EKORVANE_FBIG}, {0xE8, EKORVANE_UNEXPECTED}, {0x12, EKORVANE_UNEXPECTED}};
	size_t count = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		hub_->setStatus(2, c.status);
		EXPECT_EQ(send(d, {0x02, 0x10, c.status}), c.code);
		const auto sent = hub_->sentToPort(2);
		ASSERT_EQ(sent.size(), ++count);
		EXPECT_EQ(sent.back().bytes, Bytes({0x02, 0x10, c.status}));
		// Port 2's ids are 43 to 63.
		EXPECT_GE(sent.back().packetId, 43);
		EXPECT_LE(sent.back().packetId, 63);
	}
	// Every answered packet gave its space back.
	KorvaneDevice *hub = hub_->hubDevice();
	ASSERT_TRUE(eventually([&] {
		KorvaneLock(hub);
		const int64_t used = hubOf(hub)->txInUse[2];
		KorvaneUnlock(hub);
		return used == 0;
	}));
	KorvaneRelease(&hub);
}

TEST_F(HubBus, ClaimsStayWithinTheReportedFreeSpace) {
	hub_->plugDevice(0, kQZ634);
	hub_->setFreeSpace(0, 20);
	ASSERT_NE(openPort(0), nullptr);
	KorvaneDevice *hub = hub_->hubDevice();
	ASSERT_EQ(hubOf(hub)->txInUse[0], 107);
	EXPECT_EQ(KorvaneHubDevice_claimPacketSpace(hub, 0, 20), EKORVANE_OK);
	KorvaneHubDevice_releasePacketSpace(hub, 0, 20);
	// 21 bytes never fit: the claim gives up after its 2 s.
	korvane_test::LogCapture log;
	EXPECT_EQ(KorvaneHubDevice_claimPacketSpace(hub, 0, 21), EKORVANE_TIMEOUT);
	EXPECT_NE(log.text().find("Timed out claiming packet space."), std::string::npos);
	// A claim waiting for room goes on as soon as a release makes it.
	EXPECT_EQ(KorvaneHubDevice_claimPacketSpace(hub, 0, 20), EKORVANE_OK);
	std::atomic<int> result{-1};
	std::thread waiter([&] { result = KorvaneHubDevice_claimPacketSpace(hub, 0, 10); });
	KorvaneHubDevice_releasePacketSpace(hub, 0, 20);
	waiter.join();
	EXPECT_EQ(result.load(), EKORVANE_OK);
	EXPECT_EQ(KorvaneHubDevice_claimPacketSpace(hub, 7, 1), EKORVANE_INVALIDARG);
	KorvaneRelease(&hub);
}

// A status byte above 127 counts more free bytes than a port's buffer
// holds: the port is taken as empty (127 free bytes), which is logged once
// per hub, so its packets neither claim more than the buffer nor wait for
// a count that never comes.
TEST_F(HubBus, AStatusBeyondTheBufferIsAnEmptyPort) {
	const struct {
		int port;
		int freeBytes;
		int64_t inUse;
	} ports[] = {{0, 128, 0}, {1, 200, 0}, {2, 255, 0}, {3, 127, 0}, {4, 20, 107}, {5, 0, 127}};
	for (const auto &p : ports)
		hub_->setFreeSpace(p.port, p.freeBytes);
	hub_->plugDevice(0, kQZ634);
	hub_->plugDevice(2, kQZ634);
	korvane_test::LogCapture log;
	KorvaneDevice *onFull = openPort(0);
	KorvaneDevice *onMost = openPort(2);
	ASSERT_NE(onFull, nullptr);
	ASSERT_NE(onMost, nullptr);
	KorvaneDevice *hub = hub_->hubDevice();
	ASSERT_NE(hub, nullptr);
	const auto expectCounts = [&] {
		KorvaneLock(hub);
		for (const auto &p : ports)
			EXPECT_EQ(hubOf(hub)->txInUse[p.port], p.inUse) << "port " << p.port;
		KorvaneUnlock(hub);
	};
	expectCounts();
	// The whole buffer is there to claim, and no more.
	EXPECT_EQ(KorvaneHubDevice_claimPacketSpace(hub, 2, 127), EKORVANE_OK);
	KorvaneHubDevice_releasePacketSpace(hub, 2, 127);
	EXPECT_EQ(send(onFull, {0x02, 0x10, 0x01}), EKORVANE_OK);
	EXPECT_EQ(send(onMost, {0x02, 0x10, 0x02}), EKORVANE_OK);

	// A return code of a packet not in flight asks for the status again:
	// the same bytes, and no second warning.
	const size_t asked = hub_->hubCommands().size();
	hub_->pushRawReport({0x01, 0x00, 30});
	ASSERT_TRUE(hub_->waitHubCommands(asked + 1, waitMs(5000)));
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));
	expectCounts();
	EXPECT_EQ(log.count("counts more free bytes than a port's buffer holds: taken as 127"), 1);
	KorvaneRelease(&hub);
}

TEST_F(HubBus, ALostReportCompletesThePacketsInFlightWithInterrupted) {
	hub_->plugDevice(3, kQZ634);
	KorvaneDevice *d = openPort(3);
	ASSERT_NE(d, nullptr);
	hub_->holdAnswers(3);
	std::atomic<int> result{-1};
	std::thread sender([&] { result = send(d, {0x01, 0x05}); });
	ASSERT_TRUE(hub_->waitSentToPort(3, 1, waitMs(5000)));
	korvane_test::LogCapture log;
	hub_->loseReport();
	hub_->pushPacket(3, {0x01, 0x99});
	sender.join();
	EXPECT_EQ(result.load(), EKORVANE_INTERRUPTED);
	EXPECT_NE(log.text().find("Killing outstanding packets on hub"), std::string::npos);
	// The hub is asked for its transmit space again, and the late answer
	// of the lost packet is only logged.
	EXPECT_TRUE(hub_->waitHubCommands(2, waitMs(5000)));
	hub_->releaseAnswers(3);
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));
	hub_->setStatus(3, 0xE0);
	EXPECT_EQ(send(d, {0x01, 0x06}), EKORVANE_OK);
}

TEST_F(HubBus, SplitFramesFromTheSimulatorReachTheDevice) {
	hub_->plugDevice(5, kQZ634);
	KorvaneDevice *d = openPort(5);
	ASSERT_NE(d, nullptr);
	static std::atomic<int> frames{0};
	static Bytes last;
	frames = 0;
	d->dataInput = [](KorvaneDevice *, const uint8_t *bytes, size_t length) {
		last.assign(bytes, bytes + length);
		frames++;
		return EKORVANE_OK;
	};
	Bytes packet = {0x0A};
	for (int i = 1; i <= 10; i++)
		packet.push_back(static_cast<uint8_t>(i));
	hub_->pushPacketSplit(5, packet, 7);
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));
	EXPECT_EQ(frames.load(), 1);
	EXPECT_EQ(last, packet);
}

// A port whose device goes while packets to it wait for their answers:
// every sender gets an answer (the device is gone) and the answers that
// come later are only logged. Run under TSan.
TEST_F(HubBus, PortUnpluggedWhilePacketsAreInFlight) {
	hub_->plugDevice(1, kQZ634);
	KorvaneDevice *d = openPort(1);
	ASSERT_NE(d, nullptr);
	// The hub stays open after its port's device has gone.
	KorvaneDevice *hubUse = hub_->hubDevice();
	ASSERT_EQ(openDevice(hubUse), EKORVANE_OK);
	opened_.insert(opened_.begin(), hubUse);
	hub_->holdAnswers(1);
	constexpr int kSenders = 6;
	std::atomic<int> done{0};
	std::vector<int> results(kSenders, -1);
	std::vector<std::thread> senders;
	for (int i = 0; i < kSenders; i++)
		senders.emplace_back([&, i] {
			results[static_cast<size_t>(i)] = send(d, {0x01, static_cast<uint8_t>(i)});
			done++;
		});
	ASSERT_TRUE(hub_->waitSentToPort(1, kSenders, waitMs(5000)));
	hub_->emptyPort(1, false);
	hub_->announceDetach(1u << 1);
	for (std::thread &t : senders)
		t.join();
	EXPECT_EQ(done.load(), kSenders);
	for (int r : results) {
		EXPECT_EQ(r, EKORVANE_NOTATTACHED);
	}
	EXPECT_FALSE(attached(d));
	// The hub lets go of the port's device once the detach has run.
	EXPECT_TRUE(eventually([&] {
		KorvaneDevice *child = hub_->device(1);
		const bool gone = child == nullptr;
		if (child != nullptr)
			KorvaneRelease(&child);
		return gone;
	}));
	hub_->releaseAnswers(1);
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));
	KorvaneDevice *hub = hub_->hubDevice();
	EXPECT_TRUE(attached(hub));
	KorvaneRelease(&hub);
}

TEST_F(HubBus, HubChannelCommandsReachTheHub) {
	channel_ = korvane_test::openChannel(KORVCHCLASS_HUB, kSerial, 0);
	ASSERT_NE(channel_, nullptr);
	const size_t before = hub_->hubCommands().size();
	KorvaneHubHandle ch = reinterpret_cast<KorvaneHubHandle>(channel_);
	ASSERT_EQ(KorvaneHub_setPortMode(ch, 3, PORT_MODE_DIGITAL_INPUT), EKORVANE_OK);
	ASSERT_EQ(KorvaneHub_setPortPower(ch, 4, 1), EKORVANE_OK);
	ASSERT_EQ(KorvaneHub_setFirmwareUpgradeFlag(ch, 5, 0x1234), EKORVANE_OK);
	EXPECT_EQ(KorvaneHub_setPortMode(ch, 6, PORT_MODE_DIGITAL_INPUT), EKORVANE_INVALIDARG);
	const auto commands = hub_->hubCommands();
	ASSERT_EQ(commands.size(), before + 3);
	EXPECT_EQ(commands[before], Bytes({0x40, 3, 1}));
	EXPECT_EQ(commands[before + 1], Bytes({0x43, 4, 1}));
	EXPECT_EQ(commands[before + 2], Bytes({0x41, 5, 0x34, 0x12}));
	// The hub applies the mode; the next scan shows the port in it.
	hub_->plugDevice(3, kQZ634, -1, false);
	hub_->setPortMode(3, 1, false);
	hub_->scan();
	EXPECT_EQ(hub_->device(3), nullptr);
}

struct Errors {
	std::mutex mu;
	std::vector<std::pair<int, std::string>> seen;
};

void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *description) {
	auto *errors = static_cast<Errors *>(ctx);
	std::lock_guard<std::mutex> lock(errors->mu);
	errors->seen.emplace_back(code, description != nullptr ? description : "");
}

// An overcurrent on a port reaches the channels of the devices on that
// port only, as an error event.
TEST_F(HubBus, OvercurrentIsAnErrorEventOnThePortsChannels) {
	Errors errors;
	KorvaneDigitalInputHandle inputs[2] = {};
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(KorvaneDigitalInput_create(&inputs[i]), EKORVANE_OK);
		KorvaneHandle ch = &inputs[i]->header;
		ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), EKORVANE_OK);
		ASSERT_EQ(Korvane_setHubPort(ch, 2 + i), EKORVANE_OK);
		ASSERT_EQ(Korvane_setIsHubPortDevice(ch, 1), EKORVANE_OK);
		ASSERT_EQ(Korvane_setOnErrorHandler(ch, onError, i == 0 ? &errors : nullptr), EKORVANE_OK);
		ASSERT_EQ(Korvane_openWaitForAttachment(ch, static_cast<uint32_t>(waitMs(5000))), EKORVANE_OK);
	}
	hub_->announceOvercurrent(1u << 2);
	EXPECT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> lock(errors.mu);
		return !errors.seen.empty();
	}));
	{
		std::lock_guard<std::mutex> lock(errors.mu);
		ASSERT_EQ(errors.seen.size(), 1u);
		EXPECT_EQ(errors.seen[0].first, EEKORVANE_OVERCURRENT);
		EXPECT_EQ(errors.seen[0].second, "Hub overcurrent detected on Port 2. Check for short.");
	}
	for (KorvaneDigitalInputHandle &in : inputs) {
		EXPECT_EQ(Korvane_close(&in->header), EKORVANE_OK);
		KorvaneDigitalInput_delete(&in);
	}
}

// A hub that shows a port in a port mode while an attached channel wants a
// smart device on that port number is told to put the port back into
// smart-device mode; a channel that names another hub's serial number
// does not count.
TEST_F(HubBus, PortModeIsResetForAChannelThatWantsTheSmartDevice) {
	constexpr uint32_t kGenericTarn = 143;
	constexpr int kOther = 5151;
	HubSimulator other(*platform_, kOther);
	other.plugDevice(2, kGenericTarn);
	KorvaneGenericHandle generic = nullptr;
	ASSERT_EQ(KorvaneGeneric_create(&generic), EKORVANE_OK);
	KorvaneHandle ch = &generic->header;
	ASSERT_EQ(Korvane_setHubPort(ch, 2), EKORVANE_OK);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, static_cast<uint32_t>(waitMs(5000))), EKORVANE_OK);

	const struct {
		const char *name;
		int serialCriterion; // -1: none
		bool reset;
	} cases[] = {{"any hub", -1, true}, {"this hub", kSerial, true}, {"the other hub", kOther, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		KorvaneLock(generic);
		if (c.serialCriterion >= 0) {
			generic->openInfo->serialNumber = c.serialCriterion;
			generic->openInfo->criteria |= KORVANE_CRITERIA_SERIALNUMBER;
		} else {
			generic->openInfo->criteria &= ~KORVANE_CRITERIA_SERIALNUMBER;
		}
		KorvaneUnlock(generic);
		const size_t before = hub_->hubCommands().size();
		hub_->setPortMode(2, 1, false);
		KorvaneDevice *hub = hub_->hubDevice();
		EXPECT_EQ(resetTARNPortModeIfNeeded(hub, 2, 1), EKORVANE_OK);
		KorvaneRelease(&hub);
		const auto commands = hub_->hubCommands();
		const bool sent = std::find(commands.begin() + static_cast<long>(before), commands.end(),
		                      Bytes({0x40, 2, 0})) != commands.end();
		EXPECT_EQ(sent, c.reset);
	}
	EXPECT_EQ(Korvane_close(ch), EKORVANE_OK);
	KorvaneGeneric_delete(&generic);
}

TEST_F(HubBus, HubPortQueries) {
	hub_->plugDevice(2, kQZ634);
	KorvaneDevice *smart = hub_->device(2);
	KorvaneDevice *pseudo = hub_->device(6 + 6 + 4); // mode entry 1 (id 2) on port 4
	KorvaneDevice *hub = hub_->hubDevice();
	ASSERT_NE(smart, nullptr);
	ASSERT_NE(pseudo, nullptr);
	int port = -9, flag = -9, count = -9;
	uint32_t id = 0;
	ASSERT_EQ(Korvane_getHubPort(&smart->header, &port), EKORVANE_OK);
	EXPECT_EQ(port, 2);
	ASSERT_EQ(Korvane_getIsHubPortDevice(&smart->header, &flag), EKORVANE_OK);
	EXPECT_EQ(flag, 0);
	ASSERT_EQ(Korvane_getIsHubPortDevice(&pseudo->header, &flag), EKORVANE_OK);
	EXPECT_EQ(flag, 1);
	ASSERT_EQ(Korvane_getHubPortCount(&smart->header, &count), EKORVANE_OK);
	EXPECT_EQ(count, 6);
	ASSERT_EQ(Korvane_getDeviceTARNID(&smart->header, &id), EKORVANE_OK);
	EXPECT_EQ(id, 0x1du);
	ASSERT_EQ(Korvane_getDeviceTARNID(&pseudo->header, &id), EKORVANE_OK);
	EXPECT_EQ(id, 2u);
	KorvaneHandle above = nullptr;
	ASSERT_EQ(Korvane_getHub(&smart->header, &above), EKORVANE_OK);
	EXPECT_EQ(above, &hub->header);
	Korvane_release(&above);
	EXPECT_EQ(Korvane_getHub(&hub->header, &above), EKORVANE_WRONGDEVICE);
	EXPECT_EQ(Korvane_getHubPort(nullptr, &port), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_getHubPort(&smart->header, nullptr), EKORVANE_FAULT);

	// A channel that is not attached answers its criteria.
	KorvaneHubHandle hubCh = nullptr;
	ASSERT_EQ(KorvaneHub_create(&hubCh), EKORVANE_OK);
	KorvaneHandle ch = &hubCh->header;
	ASSERT_EQ(Korvane_getHubPort(ch, &port), EKORVANE_OK);
	EXPECT_EQ(port, -1);
	ASSERT_EQ(Korvane_setHubPort(ch, 3), EKORVANE_OK);
	ASSERT_EQ(Korvane_getHubPort(ch, &port), EKORVANE_OK);
	EXPECT_EQ(port, 3);
	EXPECT_EQ(Korvane_setHubPort(ch, 7), EKORVANE_INVALIDARG);
	EXPECT_EQ(Korvane_getHubPortCount(ch, &count), EKORVANE_NOTATTACHED);
	EXPECT_EQ(Korvane_enterCalibrationMode(ch, 1), EKORVANE_NOTATTACHED);
	EXPECT_EQ(Korvane_enterCalibrationMode(&smart->header, 1), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_setOnCalibrationDataHandler(ch, nullptr, nullptr), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnCalibrationDataHandler(&smart->header, nullptr, nullptr), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_setOnCalibrationDataHandler(nullptr, nullptr, nullptr), EKORVANE_FAULT);
	KorvaneHub_delete(&hubCh);
	KorvaneRelease(&smart);
	KorvaneRelease(&pseudo);
	KorvaneRelease(&hub);
}

} // namespace
