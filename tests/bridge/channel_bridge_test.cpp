// The channel front door, reboots, label writes, raw sends through hubs and
// mesh dongles, transactions, data intervals and the input path.
//
// Devices and channels are real records built from definition-table rows.
// The hub's and mesh dongle's operations (packet trackers, wrapping, hub
// sends) are replaced through their operations records by recording fakes,
// so that the paths through them can be observed.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "core/object.h"
#include "transport/gpp.h"
#include "transport/connection.h"
#include "transport/label.h"
#include "transport/transport.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

// ---------------------------------------------------------------------------
// Fakes of the transports' trackers and sends

namespace {

// Takes the place of the opaque KorvanePacketTracker, reached by casting the pointer. The fakes
// fill in the claim arguments, the length and the release mark; a test or fakeUsbSend sets done
// and code to play the answer. The code counts only once done is set.
struct FakeTracker {
	int id = 0;
	int lowest = 0;
	int highest = 0;
	int key = 0;
	size_t length = 0;
	bool done = false;
	int code = EKORVANE_UNKNOWNVAL;
	bool released = false;
};

// Both script and record of the fakes: the Result fields are what they return, the rest is what
// they saw. It owns the trackers, and releasing one only marks it, so a test can still read a
// tracker after the library has given it back. releaseOrder points at the same objects and owns
// nothing.
struct TransportLog {
	std::vector<FakeTracker *> trackers; // every tracker handed out, in claim order
	std::vector<FakeTracker *> releaseOrder;
	int claimResult = EKORVANE_OK;
	int makeResult = EKORVANE_OK;
	int claimSpaceResult = EKORVANE_OK;
	size_t wrappedLength = 0;
	int claimSpaceCalls = 0;
	std::vector<std::vector<uint8_t>> hubPackets; // [type][bytes...]
	std::vector<int> tarnCommands;
	int hubPacketResult = EKORVANE_OK;
	int tarnResult = EKORVANE_OK;

	void reset() {
		// The trackers are deleted before the assignment, because the assignment drops the last
		// pointers to them. Every FakeTracker pointer a test still holds is dangling after this.
		for (FakeTracker *t : trackers)
			delete t;
		*this = TransportLog();
	}
};

TransportLog g_transport;

// Valid only for pointers that came from fakeClaimTracker or newTracker; a tracker of the
// library's own would be misread.
FakeTracker *fake(KorvanePacketTracker *t) { return reinterpret_cast<FakeTracker *>(t); }

} // namespace

namespace {

// Hands out the lowest id of the requested range each time, so ids repeat between claims and
// trackers are told apart by pointer. The requested range and key are kept for the tests to check.
int fakeClaimTracker(KorvaneDevice *, int *packetId, KorvanePacketTracker **tracker, int lowestId, int highestId,
    int childKey, uint32_t) {
	// A scripted failure leaves both outputs unset and adds nothing to the log, so the tracker
	// count shows how many claims succeeded.
	if (g_transport.claimResult != EKORVANE_OK)
		return g_transport.claimResult;
	auto *t = new FakeTracker;
	t->id = lowestId;
	t->lowest = lowestId;
	t->highest = highestId;
	t->key = childKey;
	g_transport.trackers.push_back(t);
	*packetId = t->id;
	*tracker = reinterpret_cast<KorvanePacketTracker *>(t);
	return EKORVANE_OK;
}

void fakeSetPacketLength(KorvanePacketTracker *tracker, size_t length) { fake(tracker)->length = length; }

// Marks instead of freeing. A tracker released twice would appear twice in releaseOrder, which the
// transaction tests compare as a whole or by size.
void fakeReleaseTracker(KorvaneDevice *, KorvanePacketTracker *tracker) {
	fake(tracker)->released = true;
	g_transport.releaseOrder.push_back(fake(tracker));
}

// An unanswered tracker gives EKORVANE_INVALID and leaves the code untouched, so a caller must
// check the result before using the code.
int fakeTrackerResult(KorvanePacketTracker *tracker, int *code) {
	if (!fake(tracker)->done)
		return EKORVANE_INVALID;
	*code = fake(tracker)->code;
	return EKORVANE_OK;
}

// Does not wait: an unanswered tracker times out at once. Answers therefore have to be in place
// before the library starts waiting, and the timeout cases cost no time.
int fakeWaitTracker(KorvanePacketTracker *tracker, uint32_t) {
	return fake(tracker)->done ? EKORVANE_OK : EKORVANE_TIMEOUT;
}

// Reports a length 4 bytes above the payload and writes no bytes, so a 10-byte packet becomes 14.
// Tests can check the size of a wrapped packet but not its contents.
int fakeHubMakePacket(
    KorvaneDevice *, KorvaneDevice *, int, const uint8_t *, size_t length, uint8_t *, size_t *bufferLength) {
	if (g_transport.makeResult != EKORVANE_OK)
		return g_transport.makeResult;
	*bufferLength = length + 4;
	g_transport.wrappedLength = *bufferLength;
	return EKORVANE_OK;
}

int fakeHubClaimSpace(KorvaneDevice *, KorvaneDevice *, size_t) {
	// Counted even when the scripted result is a failure; an unchanged count means the send
	// stopped before this step.
	g_transport.claimSpaceCalls++;
	return g_transport.claimSpaceResult;
}

// Adds 6 bytes where the hub's fake adds 4, so the length alone shows which wrapping ran: 20 bytes
// become 26 here and would become 24 through the hub.
int fakeMeshMakePacket(
    KorvaneDevice *, KorvaneDevice *, int, const uint8_t *, size_t length, uint8_t *, size_t *bufferLength) {
	if (g_transport.makeResult != EKORVANE_OK)
		return g_transport.makeResult;
	*bufferLength = length + 6;
	g_transport.wrappedLength = *bufferLength;
	return EKORVANE_OK;
}

int fakeMeshClaimSpace(KorvaneDevice *, KorvaneDevice *, size_t) {
	g_transport.claimSpaceCalls++;
	return g_transport.claimSpaceResult;
}

int fakeSendHubPacket(KorvaneDevice *, int hubPacketType, const uint8_t *bytes, size_t length) {
	// The packet type goes in front of the payload, so one vector comparison checks both.
	std::vector<uint8_t> p{static_cast<uint8_t>(hubPacketType)};
	p.insert(p.end(), bytes, bytes + length);
	g_transport.hubPackets.push_back(p);
	return g_transport.hubPacketResult;
}

// Keeps only the kind of command; its other arguments are dropped.
int fakeSendPortCommand(KorvaneChannel *, int kind, int, const uint8_t *, size_t, void *) {
	g_transport.tarnCommands.push_back(kind);
	return g_transport.tarnResult;
}

// The library's own hub and dongle records with the fakes in place of the
// trackers, the wrapping and the hub's sends; the packet-id rules stay the
// library's.
ParentOps fakeOps(Korvane_DeviceClass parentClass) {
	// A copy by value, so replacing entries below leaves the library's record as it was. Entries
	// not replaced here keep running library code.
	ParentOps ops = *parentOps(parentClass);
	ops.claimTracker = fakeClaimTracker;
	ops.setPacketLength = fakeSetPacketLength;
	ops.releaseTracker = fakeReleaseTracker;
	ops.trackerResult = fakeTrackerResult;
	ops.waitTracker = fakeWaitTracker;
	if (parentClass == KORVCLASS_HUB) {
		ops.makePacket = fakeHubMakePacket;
		ops.claimPacketSpace = fakeHubClaimSpace;
		ops.sendParentPacket = fakeSendHubPacket;
		ops.sendChildCommand = fakeSendPortCommand;
	} else {
		// The dongle gets no fake for sendParentPacket or sendChildCommand; those stay as the
		// library has them.
		ops.makePacket = fakeMeshMakePacket;
		ops.claimPacketSpace = fakeMeshClaimSpace;
	}
	return ops;
}

// Kept at namespace scope because the fixture installs pointers to these records, which have to
// stay valid for as long as they are installed.
const ParentOps g_fakeHub = fakeOps(KORVCLASS_HUB);
const ParentOps g_fakeDongle = fakeOps(KORVCLASS_MESHDONGLE);

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Records from definition rows

const KorvaneUniqueDeviceDef *row(uint32_t uid) {
	// The table is indexed by uid minus one, so uid 28 is entry 27 and uid must be at least 1. The
	// check below catches a table whose order no longer matches its uids.
	const KorvaneUniqueDeviceDef *d = &Korvane_Unique_Device_Def[uid - 1];
	EXPECT_EQ(d->uid, uid);
	return d;
}

// The uid of the first row with the connection type and device class.
uint32_t firstRow(uint32_t connType, uint32_t dclass) {
	// Stops at the KORVANE_DEF_END row. Rows whose channel list is empty are passed over, because
	// Rig builds its channel from the first channel entry.
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		if (d->type == connType && d->class_ == dclass && d->channels[0].uid != KORVANE_DEF_END)
			return d->uid;
	// Records the failure and falls back to uid 1, so the caller still gets a usable row and the
	// test is reported as failed instead of crashing.
	ADD_FAILURE() << "no row of connection type " << connType << " and class " << dclass;
	return 1;
}

// What the channel hooks saw, with bridgeResult as the one scripted value. FrontDoorTest starts
// each test with a fresh one.
struct HookLog {
	int bridgeCalls = 0;
	uint32_t lastType = 0;
	int bridgeResult = EKORVANE_OK;
	std::vector<int> classErrors;
	std::vector<std::pair<int, std::string>> appErrors;
	void *appCtx = nullptr;
};

HookLog g_hooks;

KorvaneReturnCode recordBridgeInput(KorvaneChannel *, BridgePacket *bp) {
	g_hooks.bridgeCalls++;
	g_hooks.lastType = bp->packetType;
	// The scripted result goes back to the front door, so a test can see whether the class's
	// answer reaches the caller unchanged.
	return static_cast<KorvaneReturnCode>(g_hooks.bridgeResult);
}

void recordClassError(KorvaneChannel *, Korvane_ErrorEventCode code) { g_hooks.classErrors.push_back(code); }

void recordAppError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	g_hooks.appCtx = ctx;
	// The text is copied into a std::string and stays readable after the packet that carried it is
	// destroyed.
	g_hooks.appErrors.emplace_back(code, text);
}

// A device of a row and one of its channels, linked as an attach links them.
class Rig {
  public:
	// The device takes the row's connection type unless one is given.
	explicit Rig(uint32_t uid, int connType = 0, int serial = 4242) {
		const KorvaneUniqueDeviceDef *def = row(uid);
		// Zero means the row's own type, so tests can put one row on several connections: uid 1 is
		// built as USB, SPI, network and others.
		const auto type = static_cast<KorvaneConnectionType>(connType != 0 ? connType : static_cast<int>(def->type));
		if (type == KORVCONN_USB) {
			EXPECT_EQ(createKorvaneUSBDevice(def, def->versionLow, nullptr, serial, nullptr, "", &dev), 0);
			// Set by hand, as no attach has filled it in. The tests take 64 as the USB packet
			// size, and a 65-byte send is expected to die.
			KorvaneUSBConnectionCast(dev->conn)->outputReportLength = 64;
		} else if (type == KORVCONN_VIRTUAL) {
			EXPECT_EQ(createKorvaneVirtualDevice(def, def->versionLow, nullptr, serial, &dev), 0);
		} else if (type == KORVCONN_TARN) {
			EXPECT_EQ(createKorvaneTARNDevice(def, def->versionLow, nullptr, serial, &dev), 0);
		} else if (type == KORVCONN_MESH) {
			EXPECT_EQ(createKorvaneMeshDevice(def, def->versionLow, nullptr, serial, &dev), 0);
		} else {
			EXPECT_EQ(createKorvaneDevice(type, def, def->versionLow, nullptr, serial, &dev), 0);
		}
		// The channel is the first one of the row, so the row needs at least one channel entry.
		const KorvaneUniqueChannelDef *ucd = &def->channels[0];
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(ucd->class_)), 0);
		ch->UCD = ucd;
		ch->uniqueIndex = 0;
		ch->index = 0;
		// The hooks are replaced after creation, so they override whatever the channel's class
		// installed and the front door's behaviour is seen without any class parsing.
		ch->bridgeInput = recordBridgeInput;
		ch->errorHandler = recordClassError;
		setParent(ch, dev);
	}
	~Rig() {
		// The links are cut before the handles are released, since the channel's link holds a
		// reference to the device. Rigs are destroyed in reverse order of declaration, so a hub or
		// dongle has to be declared before its child for the child to unlink while the parent
		// still exists.
		setParent(ch, nullptr);
		setParent(dev, nullptr);
		KorvaneRelease(&ch);
		KorvaneRelease(&dev);
	}
	// A copy would release the same two handles a second time.
	Rig(const Rig &) = delete;
	Rig &operator=(const Rig &) = delete;

	// Puts the device under a parent (a hub or a mesh dongle).
	void under(KorvaneDevice *parent) { setParent(dev, parent); }

	KorvaneDevice *dev = nullptr;
	KorvaneChannel *ch = nullptr;
};

class FrontDoorTest : public ::testing::Test {
  protected:
	// The logs are cleared and the fakes installed before each test, so scripted results never
	// carry over. Tests written with plain TEST do not get these fakes.
	void SetUp() override {
		g_hooks = HookLog();
		g_transport.reset();
		setParentOpsForTest(KORVCLASS_HUB, &g_fakeHub);
		setParentOpsForTest(KORVCLASS_MESHDONGLE, &g_fakeDongle);
	}
	void TearDown() override {
		// Passing null ends the override, so that suites running afterwards do not work on the
		// fakes.
		setParentOpsForTest(KORVCLASS_HUB, nullptr);
		setParentOpsForTest(KORVCLASS_MESHDONGLE, nullptr);
		g_transport.reset();
	}
};

// Builds a packet from a printf-like format; with no format it has no entries. The caller owns the
// result and has to destroy it. The format must match the arguments, as with any variadic call.
BridgePacket *packet(uint32_t type, const char *fmt = nullptr, ...) {
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, fmt);
	EXPECT_EQ(createBridgePacketv(&bp, type, fmt, va), 0);
	va_end(va);
	return bp;
}

// The first packet type (other than the four the front door handles itself)
// that the channel definition does or does not accept.
uint32_t typeWithSupport(uint32_t uid, bool supported) {
	for (uint32_t t = 0; t < BRIDGEPACKET_TYPE_COUNT; t++) {
		// These four take their own paths through the front door, so their results would say
		// nothing about the supported-packet check.
		if (t == BP_ERROREVENT || t == BP_REBOOT || t == BP_REBOOTFIRMWAREUPGRADE || t == BP_WRITELABEL)
			continue;
		// The answer is reduced to true or false before the comparison, so any non-zero value
		// counts as supported.
		if ((supportedBridgePacketByUID(uid, static_cast<BridgePacketType>(t)) != 0) == supported)
			return t;
	}
	ADD_FAILURE() << "no such packet type for uid " << uid;
	return 0;
}

// ---------------------------------------------------------------------------
// Front door

TEST_F(FrontDoorTest, ErrorEventReachesClassAndOptionalApplicationHandler) {
	Rig rig(1, KORVCONN_VIRTUAL);
	int ctx = 0;

	// Without an application handler only the class hears of it.
	BridgePacket *bp = packet(BP_ERROREVENT, "%d%s", EEKORVANE_OVERRUN, "too fast");
	// The same packet goes in twice, before and after the application handler is set: the class
	// errors go from one to two, the application errors from none to one.
	EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), 0);
	EXPECT_EQ(g_hooks.classErrors, std::vector<int>{EEKORVANE_OVERRUN});
	EXPECT_TRUE(g_hooks.appErrors.empty());

	rig.ch->Error = recordAppError;
	rig.ch->ErrorCtx = &ctx;
	EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), 0);
	ASSERT_EQ(g_hooks.appErrors.size(), 1u);
	EXPECT_EQ(g_hooks.appErrors[0].first, EEKORVANE_OVERRUN);
	EXPECT_EQ(g_hooks.appErrors[0].second, "too fast");
	EXPECT_EQ(g_hooks.appCtx, &ctx);
	EXPECT_EQ(g_hooks.classErrors.size(), 2u);
	// Error events never reach the class's bridge input hook, even though the class's error hook
	// hears of them.
	EXPECT_EQ(g_hooks.bridgeCalls, 0);
	destroyBridgePacket(&bp);

	// Entries of the wrong type (as a peer might send) are refused, not read.
	bp = packet(BP_ERROREVENT, "%s", "no code");
	// The first entry is a string where the code belongs. Both counts stay where they were, so the
	// check comes before either handler is called.
	EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(g_hooks.classErrors.size(), 2u);
	EXPECT_EQ(g_hooks.appErrors.size(), 1u);
	destroyBridgePacket(&bp);
}

TEST_F(FrontDoorTest, SupportedPacketCheckGuardsTheClassHook) {
	Rig rig(1, KORVCONN_VIRTUAL);
	const uint32_t uid = rig.ch->UCD->uid;
	// Both types come from the definition tables at run time, so the test does not depend on what
	// a particular channel accepts.
	const uint32_t yes = typeWithSupport(uid, true);
	const uint32_t no = typeWithSupport(uid, false);

	BridgePacket *bp = packet(no);
	EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), EKORVANE_UNSUPPORTED);
	// The count staying at zero is the point: the check has to come before the hook, not merely
	// override its result.
	EXPECT_EQ(g_hooks.bridgeCalls, 0);
	destroyBridgePacket(&bp);

	// Differs from both success and EKORVANE_UNSUPPORTED, so the result can only have come from
	// the class hook.
	g_hooks.bridgeResult = EKORVANE_INVALIDARG;
	bp = packet(yes);
	EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), EKORVANE_INVALIDARG);
	EXPECT_EQ(g_hooks.bridgeCalls, 1);
	EXPECT_EQ(g_hooks.lastType, yes);
	destroyBridgePacket(&bp);
}

TEST_F(FrontDoorTest, RebootsAndLabelsOnLocalAndNetworkChannels) {
	struct Case {
		const char *name;
		uint32_t type;
		bool network;
		int expected;
	};
	const Case cases[] = {
	    // A network channel's request goes on to the server.
	    {"reboot network", BP_REBOOT, true, EKORVANE_OK},
	    {"fw reboot network", BP_REBOOTFIRMWAREUPGRADE, true, EKORVANE_OK},
	    // A virtual device neither is a hub-port device nor speaks the
	    // general packet protocol, and has no label transport.
	    {"reboot local", BP_REBOOT, false, EKORVANE_UNSUPPORTED},
	    {"fw reboot local", BP_REBOOTFIRMWAREUPGRADE, false, EKORVANE_UNSUPPORTED},
	    {"label local", BP_WRITELABEL, false, EKORVANE_UNSUPPORTED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new rig for each case, so the network flag of one does not leak into the next.
		Rig rig(1, KORVCONN_VIRTUAL);
		if (c.network)
			KorvaneSetFlags(rig.ch, KORVANE_NETWORK_FLAG);
		// Each type gets the entries it expects: a string for a label, an unsigned number for the
		// firmware reboot, none for the plain one. The result then shows the route taken and not a
		// malformed packet.
		BridgePacket *bp = c.type == BP_WRITELABEL              ? packet(c.type, "%s", "lab")
		                   : c.type == BP_REBOOTFIRMWAREUPGRADE ? packet(c.type, "%u", 7u)
		                                                        : packet(c.type);
		EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), c.expected);
		// None of these types may fall through to the class hook, whether the channel is local or
		// on the network.
		EXPECT_EQ(g_hooks.bridgeCalls, 0);
		destroyBridgePacket(&bp);
	}
}

TEST_F(FrontDoorTest, NetworkLabelIsMirroredCutToFortyCharacters) {
	Rig rig(1, KORVCONN_VIRTUAL);
	KorvaneSetFlags(rig.ch, KORVANE_NETWORK_FLAG);
	// Ten characters over the limit. Reading the label back as a C string also checks that it is
	// terminated right after the fortieth character.
	const std::string label(50, 'x');
	BridgePacket *bp = packet(BP_WRITELABEL, "%s", label.c_str());
	EXPECT_EQ(KorvaneChannel_bridgeInput(rig.ch, bp), 0);
	EXPECT_EQ(std::string(rig.dev->deviceInfo.label), std::string(40, 'x'));
	// A count of 3 here would mean that handling the label took a reference to the device and
	// never gave it back.
	EXPECT_EQ(KorvaneGetRefCnt(rig.dev), 2); // the device and the channel's parent link
	destroyBridgePacket(&bp);
}

TEST_F(FrontDoorTest, ChannelWithoutDeviceCannotReboot) {
	Rig rig(1, KORVCONN_VIRTUAL);
	// Only the channel's link is cut; the rig still owns the device, and its destructor then
	// unlinks a channel that has no parent.
	setParent(rig.ch, nullptr);
	EXPECT_EQ(Korvane_reboot_internal(rig.ch), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_rebootFirmwareUpgrade_internal(rig.ch, 1), EKORVANE_FAULT);
	EXPECT_EQ(Korvane_writeDeviceLabel_internal(rig.ch, "x"), EKORVANE_FAULT);
}

TEST_F(FrontDoorTest, HubPortDeviceFirmwareRebootTellsTheHubThenResets) {
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.dev->deviceInfo.hubPort = 4;
	port.under(hub.dev);

	EXPECT_EQ(Korvane_rebootFirmwareUpgrade_internal(port.ch, 0x12345678u), 0);
	ASSERT_EQ(g_transport.hubPackets.size(), 1u);
	// The payload is the port, then the low 16 bits of the argument, low byte first: 0x12345678
	// keeps 0x5678, sent as 0x78 0x56, and the upper half is dropped.
	EXPECT_EQ(g_transport.hubPackets[0], (std::vector<uint8_t>{TARNHUB_HUBPACKET_UPGRADE_FIRMWARE, 4, 0x78, 0x56}));
	EXPECT_EQ(g_transport.tarnCommands, std::vector<int>{TARN_CMD_RESET});

	// A refused hub packet is answered and no reset follows.
	g_transport.hubPacketResult = EKORVANE_TIMEOUT;
	EXPECT_EQ(Korvane_rebootFirmwareUpgrade_internal(port.ch, 1), EKORVANE_TIMEOUT);
	// The count is still the one from the first reboot, so the reset depends on the hub accepting
	// the packet.
	EXPECT_EQ(g_transport.tarnCommands.size(), 1u);

	// A plain reboot is only the reset command.
	EXPECT_EQ(Korvane_reboot_internal(port.ch), 0);
	EXPECT_EQ(g_transport.tarnCommands, (std::vector<int>{TARN_CMD_RESET, TARN_CMD_RESET}));

	// Without a hub there is nobody to ask.
	port.under(nullptr);
	// The code differs from the timeout still scripted for the hub, so the missing parent is
	// noticed before any hub packet is tried.
	EXPECT_EQ(Korvane_rebootFirmwareUpgrade_internal(port.ch, 1), EKORVANE_NOTATTACHED);
}

// ---------------------------------------------------------------------------
// Label writes

struct LabelDevice {
	std::vector<int> setResults;                    // in call order; 0 after the list
	std::vector<std::pair<int, std::string>> reads; // result and label read back
	std::vector<std::vector<uint8_t>> sets;
	size_t readIndex = 0;
};

LabelDevice g_label;

int fakeSetLabel(KorvaneDevice *, const uint8_t *desc) {
	// Copies the full descriptor size whatever length its first byte claims, so the unused tail
	// can be checked too. A write that is scripted to fail is still recorded.
	g_label.sets.emplace_back(desc, desc + KORVANE_LABEL_DESCRIPTOR_SIZE);
	const size_t i = g_label.sets.size() - 1;
	return i < g_label.setResults.size() ? g_label.setResults[i] : 0;
}

int fakeRefreshLabel(KorvaneDevice *device) {
	// A read beyond the script gives EKORVANE_UNEXPECTED, so an extra read back shows up as a
	// failed case.
	if (g_label.readIndex >= g_label.reads.size())
		return EKORVANE_UNEXPECTED;
	const auto &r = g_label.reads[g_label.readIndex++];
	// strncpy pads with zeros, so a short label leaves no tail of a longer one read before it. The
	// label is stored even when the scripted result is a failure.
	strncpy(device->deviceInfo.label, r.second.c_str(), sizeof device->deviceInfo.label - 1);
	return r.first;
}

enum class Form { UTF16, UTF8, Empty };

// Tells the descriptors apart by their head. A length of 2 covers only the two header bytes, so
// there is no text; this is tested first. 0xFF 0xFF in the place of the first code unit marks
// UTF-8, and anything else is taken as UTF-16.
Form formOf(const std::vector<uint8_t> &d) {
	if (d[0] == 2)
		return Form::Empty;
	if (d[2] == 0xFF && d[3] == 0xFF)
		return Form::UTF8;
	return Form::UTF16;
}

TEST(LabelWriteTest, SetReadBackRetryAndClear) {
	// "abcdefgh" + two 2-byte characters: 12 bytes, 10 code units.
	const std::string twelveBytes = "abcdefgh\xc3\xa9\xc3\xa9";
	// 13 bytes, 10 code units.
	const std::string thirteenBytes = "abcdefg\xc3\xa9\xc3\xa9\xc3\xa9";
	// The seventh code unit is followed by bytes that look like the head of
	// the serial-number descriptor of serial 12345: [12][3]['1'][0].
	const std::string wrapping = "abcdefg\xcc\x8c"
	                             "1";
	struct Case {
		const char *name;
		std::string label;
		std::vector<int> setResults;
		std::vector<std::pair<int, std::string>> reads;
		int expected;
		std::vector<Form> forms; // descriptors written, in order
	};
	// The rule behind the expected forms: once the first write has succeeded, any later failure
	// ends with the clearing descriptor; if the first write fails there is nothing to clear. The
	// UTF-8 retry happens only when the read back is exactly the first seven units of a longer
	// label, and it takes 12 bytes but not 13. Cases with no forms are refused before the device
	// is touched.
	const Case cases[] = {
	    {"read back equal", "lab1", {}, {{0, "lab1"}}, 0, {Form::UTF16}},
	    {"cut at seven, UTF-8 retry", "abcdefghij", {}, {{0, "abcdefg"}, {0, "abcdefghij"}}, 0,
	        {Form::UTF16, Form::UTF8}},
	    {"twelve-byte retry", twelveBytes, {}, {{0, "abcdefg"}, {0, twelveBytes}}, 0, {Form::UTF16, Form::UTF8}},
	    {"retry also cut", "abcdefghij", {}, {{0, "abcdefg"}, {0, "abcdefg"}}, EKORVANE_UNEXPECTED,
	        {Form::UTF16, Form::UTF8, Form::Empty}},
	    {"too long for UTF-8", thirteenBytes, {}, {{0, "abcdefg"}}, EKORVANE_INVALIDARG, {Form::UTF16, Form::Empty}},
	    {"short label differs", "short", {}, {{0, "other"}}, EKORVANE_UNEXPECTED, {Form::UTF16, Form::Empty}},
	    {"first seven differ", "abcdefghij", {}, {{0, "xbcdefghij"}}, EKORVANE_UNEXPECTED, {Form::UTF16, Form::Empty}},
	    {"first set fails", "lab1", {EKORVANE_TIMEOUT}, {}, EKORVANE_TIMEOUT, {Form::UTF16}},
	    {"UTF-8 set fails", "abcdefghij", {0, EKORVANE_IO}, {{0, "abcdefg"}}, EKORVANE_IO,
	        {Form::UTF16, Form::UTF8, Form::Empty}},
	    {"read back fails", "lab1", {}, {{EKORVANE_TIMEOUT, ""}}, EKORVANE_TIMEOUT, {Form::UTF16, Form::Empty}},
	    {"eleven units", "abcdefghijk", {}, {}, EKORVANE_INVALIDARG, {}},
	    {"cut sequence", "abc\xc3", {}, {}, EKORVANE_INVALIDARG, {}},
	    {"not UTF-8",
	        "a\xc3\x28"
	        "bcd",
	        {}, {}, EKORVANE_UNEXPECTED, {}},
	    {"wraparound", wrapping, {}, {}, EKORVANE_INVALIDARG, {}},
	};
	// The serial number matters to the wraparound case. Five digits make a descriptor of 2 + 5 * 2
	// = 12 bytes, and the label's eighth unit, U+030C, is stored as the bytes 12 and 3, the same
	// as that descriptor's head.
	Rig rig(1, KORVCONN_VIRTUAL, 12345);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts each case from the first scripted read and an empty list of writes.
		g_label = LabelDevice();
		g_label.setResults = c.setResults;
		g_label.reads = c.reads;
		EXPECT_EQ(writeDeviceLabelWith(rig.dev, c.label.c_str(), fakeSetLabel, fakeRefreshLabel), c.expected);
		std::vector<Form> forms;
		for (const auto &d : g_label.sets)
			forms.push_back(formOf(d));
		EXPECT_EQ(forms, c.forms);
	}
}

TEST(LabelWriteTest, DescriptorLayouts) {
	Rig rig(1, KORVCONN_VIRTUAL);
	g_label = LabelDevice();
	// The first read back is cut at seven units, which forces the UTF-8 retry, so a single call
	// produces both layouts.
	g_label.reads = {{0, "abcdefg"}, {0, "abcdefgh\xc3\xa9"}};
	EXPECT_EQ(writeDeviceLabelWith(rig.dev, "abcdefgh\xc3\xa9", fakeSetLabel, fakeRefreshLabel), 0);
	ASSERT_EQ(g_label.sets.size(), 2u);
	// UTF-16 little endian: 9 units.
	const std::vector<uint8_t> utf16 = {
	    20, 3, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0, 'g', 0, 'h', 0, 0xe9, 0, 0, 0};
	// The length is 2 + 9 * 2 = 20. The last character takes two bytes in UTF-8 but is the single
	// unit 0x00e9 here; the two bytes beyond the length are zero.
	EXPECT_EQ(g_label.sets[0], utf16);
	// UTF-8 form: length + 4, the marker, the bytes and a terminator.
	const std::vector<uint8_t> utf8 = {
	    14, 3, 0xFF, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xc3, 0xa9, 0, 0, 0, 0, 0, 0, 0, 0};
	// Ten bytes of text give 10 + 4 = 14. The rest of the descriptor is zero, so nothing of the
	// UTF-16 attempt is left in it.
	EXPECT_EQ(g_label.sets[1], utf8);

	// The clearing descriptor is [2][3] and zeros.
	g_label = LabelDevice();
	g_label.reads = {{0, "nope"}};
	// The label has fewer than seven units, so the mismatch cannot be a cut and no UTF-8 retry
	// comes between. The second write is therefore the clearing one.
	EXPECT_EQ(writeDeviceLabelWith(rig.dev, "lab", fakeSetLabel, fakeRefreshLabel), EKORVANE_UNEXPECTED);
	ASSERT_EQ(g_label.sets.size(), 2u);
	std::vector<uint8_t> empty(KORVANE_LABEL_DESCRIPTOR_SIZE, 0);
	empty[0] = 2;
	empty[1] = 3;
	EXPECT_EQ(g_label.sets[1], empty);
}

// ---------------------------------------------------------------------------
// Raw sends

TEST_F(FrontDoorTest, PacketSizesAndTimeoutsByConnection) {
	// One row serves for the plain connections, since the sizes and timeouts under test follow the
	// connection and not the product. The port and the member need rows and parents of their own
	// kind.
	Rig usb(1, KORVCONN_USB);
	Rig spi(1, KORVCONN_SPI);
	Rig lightning(1, KORVCONN_LIGHTNING);
	Rig network(1, KORVCONN_NETWORK);
	Rig virt(1, KORVCONN_VIRTUAL);
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.under(hub.dev);
	Rig dongle(firstRow(KORVCONN_USB, KORVCLASS_MESHDONGLE));
	Rig member(firstRow(KORVCONN_MESH, KORVCLASS_HUB));
	member.under(dongle.dev);

	struct Case {
		const char *name;
		KorvaneDevice *dev;
		size_t size;
		uint32_t timeout;
	};
	const Case cases[] = {
	    {"usb", usb.dev, 64, 1000},
	    {"spi", spi.dev, 125, 1000},
	    {"lightning", lightning.dev, 50, 1000},
	    {"network", network.dev, 128, 1000},
	    {"hub port", port.dev, 51, 1000},
	    {"mesh", member.dev, 58, 5000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(getMaxOutPacketSize(c.dev), c.size);
		EXPECT_EQ(getTimeout(c.dev), c.timeout);
	}
	// The largest 32-bit value. The virtual device is kept out of the table because asking for its
	// packet size aborts.
	EXPECT_EQ(getTimeout(virt.dev), 0xFFFFFFFFu);
	// The death test runs the statement in a child process, so the abort does not end this test.
	EXPECT_DEATH(getMaxOutPacketSize(virt.dev), "Invalid connection type");
}

TEST_F(FrontDoorTest, RawSendChecks) {
	Rig virt(1, KORVCONN_VIRTUAL);
	Rig network(1, KORVCONN_NETWORK);
	Rig usb(1, KORVCONN_USB);
	// One byte more than the network size of 128. The sends below still return an error instead of
	// dying, so the transport is checked before the size.
	const uint8_t bytes[129] = {1, 2, 3};
	// No transport for raw packets, whatever the size.
	EXPECT_EQ(KorvaneDevice_sendpacket(virt.dev, bytes, 129), EKORVANE_UNEXPECTED);
	EXPECT_EQ(KorvaneDevice_sendpacket(network.dev, bytes, 129), EKORVANE_UNEXPECTED);
	// The platform's USB layer answers unsupported.
	EXPECT_EQ(KorvaneDevice_sendpacket(usb.dev, bytes, 64), EKORVANE_UNSUPPORTED);
	// 64 is the report length that Rig sets. One byte more is treated as a programming error and
	// aborts, where a refused transport only returns a code.
	EXPECT_DEATH(KorvaneDevice_sendpacket(usb.dev, bytes, 65), "output size");
	EXPECT_DEATH(KorvaneDevice_sendpacket(nullptr, bytes, 1), "null device");
}

TEST_F(FrontDoorTest, HubPortSendClaimsTheIdsOfItsPort) {
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.dev->deviceInfo.hubPort = 3;
	port.under(hub.dev);
	const uint8_t bytes[10] = {};

	// The wrapped packet goes to the hub's USB transport, which this
	// platform refuses; the tracker is given back.
	EXPECT_EQ(KorvaneDevice_sendpacket(port.dev, bytes, sizeof bytes), EKORVANE_UNSUPPORTED);
	ASSERT_EQ(g_transport.trackers.size(), 1u);
	FakeTracker *t = g_transport.trackers[0];
	// Port 3 may use only ids 64 to 84, a span of 21. The key is the port number, and the recorded
	// length is that of the wrapped packet, 10 + 4 = 14, not of the payload.
	EXPECT_EQ(t->lowest, 64);
	EXPECT_EQ(t->highest, 84);
	EXPECT_EQ(t->key, 3);
	EXPECT_EQ(t->length, sizeof bytes + 4);
	EXPECT_TRUE(t->released);

	// A failed wrap gives the tracker back before any space is claimed.
	g_transport.makeResult = EKORVANE_NOSPC;
	EXPECT_EQ(KorvaneDevice_sendpacket(port.dev, bytes, sizeof bytes), EKORVANE_NOSPC);
	// Still 1 from the first send. The order is claim a tracker, wrap, claim space, send, and each
	// failure has to undo what came before it.
	EXPECT_EQ(g_transport.claimSpaceCalls, 1);
	EXPECT_TRUE(g_transport.trackers.back()->released);
	g_transport.makeResult = EKORVANE_OK;

	// No free id within the wait.
	g_transport.claimResult = EKORVANE_TIMEOUT;
	EXPECT_EQ(KorvaneDevice_sendpacket(port.dev, bytes, sizeof bytes), EKORVANE_TIMEOUT);
	// The failed claim created no tracker, so only the two from the earlier sends are counted.
	EXPECT_EQ(g_transport.trackers.size(), 2u);
}

TEST_F(FrontDoorTest, MeshSendClaimsAnyIdKeyedBySlot) {
	Rig dongle(firstRow(KORVCONN_USB, KORVCLASS_MESHDONGLE));
	Rig member(firstRow(KORVCONN_MESH, KORVCLASS_HUB));
	member.dev->deviceInfo.uniqueIndex = 7;
	member.under(dongle.dev);
	const uint8_t bytes[20] = {};
	EXPECT_EQ(KorvaneDevice_sendpacket(member.dev, bytes, sizeof bytes), EKORVANE_UNSUPPORTED);
	ASSERT_EQ(g_transport.trackers.size(), 1u);
	// Unlike a hub port, a mesh member is not limited to a share of the ids: the range is 1 to
	// 127, and only the key, here 7, tells members apart. The length is 20 + 6 = 26.
	EXPECT_EQ(g_transport.trackers[0]->lowest, 1);
	EXPECT_EQ(g_transport.trackers[0]->highest, 127);
	EXPECT_EQ(g_transport.trackers[0]->key, 7);
	EXPECT_EQ(g_transport.trackers[0]->length, sizeof bytes + 6);
	EXPECT_TRUE(g_transport.trackers[0]->released);
}

TEST_F(FrontDoorTest, DeviceOnTheWrongParentIsFatal) {
	// An ordinary USB device, so the port has a parent but of the wrong class. That aborts, unlike
	// the missing parent in the firmware reboot, which returns an error.
	Rig notHub(1, KORVCONN_USB);
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.under(notHub.dev);
	const uint8_t bytes[4] = {};
	EXPECT_DEATH(KorvaneDevice_sendpacket(port.dev, bytes, sizeof bytes), "without a hub");
}

// ---------------------------------------------------------------------------
// Transactions

FakeTracker *newTracker() {
	// Entered in the log, so reset frees it like a claimed one. It has no id or range, which the
	// transaction code under test does not need.
	auto *t = new FakeTracker;
	g_transport.trackers.push_back(t);
	return t;
}

// The reverse of fake().
KorvanePacketTracker *handle(FakeTracker *t) { return reinterpret_cast<KorvanePacketTracker *>(t); }

TEST_F(FrontDoorTest, TransactionKeepsAFailureReapedWhileSending) {
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.under(hub.dev);

	KorvaneTransaction tr;
	ASSERT_EQ(KorvaneChannel_beginTransaction(port.ch, &tr), 0);
	FakeTracker *t[5];
	for (auto &x : t)
		x = newTracker();

	ASSERT_EQ(transactionAddTracker(hub.dev, &tr, handle(t[0])), 0);
	ASSERT_EQ(transactionAddTracker(hub.dev, &tr, handle(t[1])), 0);
	// Both answered, the second with a failure.
	t[0]->done = true;
	t[0]->code = 0;
	t[1]->done = true;
	t[1]->code = EKORVANE_IO;
	ASSERT_EQ(transactionAddTracker(hub.dev, &tr, handle(t[2])), 0); // reaps t[0]
	EXPECT_TRUE(t[0]->released);
	EXPECT_FALSE(t[1]->released);
	// The first tracker's answer was a success, so the transaction's result is still clean at this
	// point.
	EXPECT_EQ(tr.result, 0);
	ASSERT_EQ(transactionAddTracker(hub.dev, &tr, handle(t[3])), 0); // reaps t[1]
	EXPECT_TRUE(t[1]->released);
	// The failure is saved in the transaction as its tracker is released. Without that it would be
	// lost, since the tracker is gone by the time the transaction ends.
	EXPECT_EQ(tr.result, EKORVANE_IO);
	ASSERT_EQ(transactionAddTracker(hub.dev, &tr, handle(t[4])), 0); // nothing answered
	for (int i = 2; i < 5; i++) {
		t[i]->done = true;
		t[i]->code = 0;
	}
	// The three trackers still waiting all succeed, but a success does not overwrite the saved
	// failure.
	EXPECT_EQ(KorvaneChannel_endTransaction(port.ch, &tr), EKORVANE_IO);
	EXPECT_EQ(tr.head, nullptr);
	EXPECT_EQ(tr.tail, nullptr);
	// Everything released once, in send order.
	EXPECT_EQ(g_transport.releaseOrder, (std::vector<FakeTracker *>{t[0], t[1], t[2], t[3], t[4]}));
}

TEST_F(FrontDoorTest, TransactionEndReportsLatestFailureAndTimeouts) {
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.under(hub.dev);
	struct Case {
		const char *name;
		// One entry per tracker, in send order. The code has no effect when done is false.
		std::vector<std::pair<bool, int>> answers; // done, code
		int expected;
	};
	// A success after a failure changes nothing, and a later failure replaces an earlier one:
	// EKORVANE_IO, success, EKORVANE_NOSPC ends as EKORVANE_NOSPC.
	const Case cases[] = {
	    {"all good", {{true, 0}, {true, 0}}, 0},
	    {"empty", {}, 0},
	    {"one never answered", {{true, 0}, {false, 0}, {true, 0}}, EKORVANE_TIMEOUT},
	    {"latest failure wins", {{true, EKORVANE_IO}, {true, 0}, {true, EKORVANE_NOSPC}}, EKORVANE_NOSPC},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Empties the tracker list, so that tracker i belongs to answer i of this case.
		g_transport.reset();
		KorvaneTransaction tr;
		ASSERT_EQ(KorvaneDevice_beginTransaction(port.dev, &tr), 0);
		for (size_t i = 0; i < c.answers.size(); i++)
			ASSERT_EQ(transactionAddTracker(hub.dev, &tr, handle(newTracker())), 0);
		// The answers are given only after every tracker has been added. Otherwise an add could
		// already release an answered one, and the end would not see them all.
		for (size_t i = 0; i < c.answers.size(); i++) {
			g_transport.trackers[i]->done = c.answers[i].first;
			g_transport.trackers[i]->code = c.answers[i].second;
		}
		EXPECT_EQ(KorvaneChannel_endTransaction(port.ch, &tr), c.expected);
		// A tracker that timed out is released too, so a silent device does not use up packet ids.
		EXPECT_EQ(g_transport.releaseOrder.size(), c.answers.size());
	}
}

TEST_F(FrontDoorTest, TransactionSendLeavesTheTrackerInTheTransactionOnlyOnSuccess) {
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.under(hub.dev);
	KorvaneTransaction tr;
	ASSERT_EQ(KorvaneChannel_beginTransaction(port.ch, &tr), 0);
	const uint8_t bytes[8] = {};
	// The hub's own send fails on this platform: nothing joins the
	// transaction and the tracker is given back.
	EXPECT_EQ(KorvaneDevice_sendpacketTransaction(port.dev, bytes, sizeof bytes, &tr, nullptr), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(tr.head, nullptr);
	ASSERT_EQ(g_transport.trackers.size(), 1u);
	EXPECT_TRUE(g_transport.trackers[0]->released);
	// The failed send was reported by the send itself and leaves no mark on the transaction, which
	// ends as an empty one.
	EXPECT_EQ(KorvaneChannel_endTransaction(port.ch, &tr), 0);
}

// ---------------------------------------------------------------------------
// The hub's own transport, replaced through its operations record

struct FakeUsb {
	std::vector<std::vector<uint8_t>> sent;
	int sendResult = EKORVANE_OK;
	bool answerClaimed = false;          // the hub answers the tracker it claims next
	FakeTracker *answerOnSend = nullptr; // answered with answerCode when a packet goes out
	int answerCode = EKORVANE_OK;
};

FakeUsb g_usb;

// Claims as usual and remembers the tracker. It is not answered here but when the packet goes out,
// the order in which a hub would do it.
int answeringClaim(KorvaneDevice *parent, int *id, KorvanePacketTracker **t, int lo, int hi, int key, uint32_t ms) {
	const int res = fakeClaimTracker(parent, id, t, lo, hi, key, ms);
	// The tracker pointer is set only by a successful claim, so it must not be read otherwise.
	if (res == EKORVANE_OK && g_usb.answerClaimed)
		g_usb.answerOnSend = fake(*t);
	return res;
}

int fakeUsbSend(KorvaneDevice *, const uint8_t *bytes, size_t length, KorvaneTransaction *, void *) {
	g_usb.sent.emplace_back(bytes, bytes + length);
	// The answer is in place before the send returns, because fakeWaitTracker looks only once and
	// would report a timeout.
	if (g_usb.answerOnSend != nullptr) {
		g_usb.answerOnSend->done = true;
		g_usb.answerOnSend->code = g_usb.answerCode;
	}
	return g_usb.sendResult;
}

class HubTransportTest : public FrontDoorTest {
  protected:
	void SetUp() override {
		// The base fixture comes first, as the parent fakes and clean logs are needed too;
		// TearDown undoes the steps in reverse.
		FrontDoorTest::SetUp();
		g_usb = FakeUsb();
		// The library's USB record is copied before it is overridden, so everything but the send
		// stays as it is.
		usb_ = *transportOps(KORVCONN_USB);
		usb_.send = fakeUsbSend;
		setTransportOpsForTest(KORVCONN_USB, &usb_);
	}
	void TearDown() override {
		setTransportOpsForTest(KORVCONN_USB, nullptr);
		FrontDoorTest::TearDown();
	}
	// A member and not a local of SetUp, because the installed pointer has to stay valid until
	// TearDown.
	TransportOps usb_{};
};

// A hub-port packet goes out wrapped on the hub's own transport, and the
// answer the hub reports for its tracker is the result of the send.
TEST_F(HubTransportTest, PortPacketResultIsTheHubsAnswer) {
	Rig hub(firstRow(KORVCONN_USB, KORVCLASS_HUB));
	Rig port(firstRow(KORVCONN_TARN, KORVCLASS_TARN));
	port.dev->deviceInfo.hubPort = 2;
	port.under(hub.dev);
	const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};

	struct Case {
		const char *name;
		bool answered;
		int code;
		int expected;
	};
	// In the first two cases the tracker is done when the library waits, so its code becomes the
	// result of the send. In the last it stays unanswered and the wait's timeout is the result,
	// although the USB send itself succeeded.
	const Case cases[] = {
	    {"accepted", true, EKORVANE_OK, EKORVANE_OK},
	    {"refused by the device", true, EKORVANE_INVALIDARG, EKORVANE_INVALIDARG},
	    {"never answered", false, 0, EKORVANE_TIMEOUT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_transport.reset();
		g_usb = FakeUsb();
		g_usb.answerClaimed = c.answered;
		g_usb.answerCode = c.code;
		// The fixture's record is const and shared, so the answering claim goes into a copy for
		// this case.
		ParentOps hubOps = g_fakeHub;
		hubOps.claimTracker = answeringClaim;
		setParentOpsForTest(KORVCLASS_HUB, &hubOps);

		EXPECT_EQ(KorvaneDevice_sendpacket(port.dev, bytes, sizeof bytes), c.expected);
		ASSERT_EQ(g_usb.sent.size(), 1u);
		EXPECT_EQ(g_usb.sent[0].size(), sizeof bytes + 4) << "the hub's wrapped packet";
		ASSERT_EQ(g_transport.trackers.size(), 1u);
		EXPECT_EQ(g_transport.trackers[0]->key, 2);
		EXPECT_TRUE(g_transport.trackers[0]->released);
		// The installed record is a local of this loop body, so the shared one is put back before
		// it goes out of scope.
		setParentOpsForTest(KORVCLASS_HUB, &g_fakeHub);
	}
}

// ---------------------------------------------------------------------------
// Data intervals

TEST(DataIntervalTest, RoundsUpToTheStep) {
	struct Case {
		uint32_t interval, step, expected;
	};
	// An interval of 10 with step 8 goes up to 16; 16 is already a multiple and stays, and so does
	// 0. Above 0xFFFFFFFF the next multiple would be 2^32, which 32 bits cannot hold, so the
	// result is 0xFFFFFFF8.
	const Case cases[] = {
	    {10, 8, 16},
	    {16, 8, 16},
	    {1, 1000, 1000},
	    {0, 8, 0},
	    // No multiple above fits: the largest one below.
	    {0xFFFFFFFFu, 8, 0xFFFFFFF8u},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.interval);
		BridgePacket *bp = packet(BP_SETDATAINTERVAL, "%u", c.interval);
		EXPECT_EQ(HANDLE_DATAINTERVAL_PKT(bp, c.step), c.expected);
		// The rounded value is also written back into the packet, so whoever reads the entry
		// afterwards sees the same interval as the caller.
		EXPECT_EQ(getBridgePacketUInt32(bp, 0), c.expected);
		destroyBridgePacket(&bp);
	}
}

// ---------------------------------------------------------------------------
// Input packets

std::atomic<int> g_dataInputs{0};

KorvaneReturnCode countingDataInput(KorvaneDevice *, const uint8_t *, size_t) {
	// Atomic because the wait test calls this from a second thread.
	g_dataInputs++;
	return EKORVANE_OK;
}

// A row whose devices speak the general packet protocol.
uint32_t gppRow() {
	constexpr uint32_t kUid = 28;
	return kUid;
}

TEST(InputTest, ProtocolResponsesAreNotCounted) {
	Rig gpp(gppRow(), KORVCONN_USB);
	Rig plain(1, KORVCONN_USB);
	// Stops here if the table no longer fits the rows chosen, as the cases below would then mean
	// nothing.
	ASSERT_TRUE(deviceSupportsGeneralPacketProtocol(gpp.dev));
	ASSERT_FALSE(deviceSupportsGeneralPacketProtocol(plain.dev));
	gpp.dev->dataInput = countingDataInput;
	plain.dev->dataInput = countingDataInput;
	struct Case {
		const char *name;
		KorvaneDevice *dev;
		uint8_t first;
		int dataInputs; // after the packet
		int readCount;
		uint8_t response;
	};
	// The cases build on each other, so their order matters. The data input counter is shared by
	// both devices, while the read count and the stored response belong to one device: the last
	// case brings the counter to 2 but the plain device's reads only to 1. 0x80 is swallowed
	// without replacing the stored 0x81.
	const Case cases[] = {
	    {"protocol response", gpp.dev, 0x81, 0, 0, 0x81},
	    {"protocol byte without response", gpp.dev, 0x80, 0, 0, 0x81},
	    {"ordinary packet", gpp.dev, 0x01, 1, 1, 0x81},
	    {"bit 7 on a plain device", plain.dev, 0x81, 2, 1, 0},
	};
	// The counter is global and other tests add to it.
	g_dataInputs = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const uint8_t bytes[4] = {c.first, 2, 3, 4};
		EXPECT_EQ(deviceHandleInputPacket(c.dev, bytes, sizeof bytes), 0);
		EXPECT_EQ(g_dataInputs.load(), c.dataInputs);
		EXPECT_EQ(c.dev->readCount, c.readCount);
		EXPECT_EQ(c.dev->GPPResponse, c.response);
	}
}

TEST(InputTest, ReadNeedsAnAttachedDevice) {
	Rig usb(1, KORVCONN_USB);
	Rig virt(1, KORVCONN_VIRTUAL);
	// The attached flag is checked before the transport is asked; the same call with the flag set
	// gets the platform's answer instead.
	EXPECT_EQ(KorvaneDevice_read(usb.dev), EKORVANE_NOTATTACHED);
	KorvaneSetFlags(usb.dev, KORVANE_ATTACHED_FLAG);
	KorvaneSetFlags(virt.dev, KORVANE_ATTACHED_FLAG);
	EXPECT_EQ(KorvaneDevice_read(usb.dev), EKORVANE_UNSUPPORTED); // the platform's read
	EXPECT_EQ(KorvaneDevice_read(virt.dev), 0);                   // nothing to read
	KorvaneCLRFlags(usb.dev, KORVANE_ATTACHED_FLAG);
	KorvaneCLRFlags(virt.dev, KORVANE_ATTACHED_FLAG);
}

TEST(InputTest, WaitForReadsCountsOnlyCountedPackets) {
	Rig gpp(gppRow(), KORVCONN_USB);
	gpp.dev->dataInput = countingDataInput;
	std::atomic<bool> done{false};
	// Starts as true, so the test fails if the feeder never takes its sample. It needs no atomic,
	// because it is read only after the join.
	bool doneEarly = true;
	std::thread feeder([&] {
		const uint8_t response[2] = {0x81, 0};
		const uint8_t data[2] = {0x01, 0};
		// Gives the main thread time to enter the wait before the first packet arrives.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		// Protocol responses never count toward the wait; one counted
		// packet is not enough.
		for (int i = 0; i < 3; i++)
			deviceHandleInputPacket(gpp.dev, response, sizeof response);
		deviceHandleInputPacket(gpp.dev, data, sizeof data);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		// Sampled after three responses and one counted packet. If the wait for two had already
		// returned, done would be true here.
		doneEarly = done.load();
		// Keeps feeding until the wait is over, so the test does not hang if the first counted
		// packet came before the wait began. The loop is bounded at 100 rounds of 20 ms, about two
		// seconds.
		for (int i = 0; i < 100 && !done.load(); i++) {
			deviceHandleInputPacket(gpp.dev, data, sizeof data);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	});
	EXPECT_EQ(waitForReads(gpp.dev, 2, 0), 0);
	done = true;
	// Has to come before doneEarly is read and before the rig is destroyed, since the feeder uses
	// both.
	feeder.join();
	EXPECT_FALSE(doneEarly);

	// With a limit, too few packets time out.
	const uint64_t start = zul_gettime_usec();
	// The feeder has ended, so no packet can arrive and even one read is too many to ask. Only the
	// lower bound of 30 ms, 30000 microseconds, is checked, so a slow machine does not fail the
	// test.
	EXPECT_EQ(waitForReads(gpp.dev, 1, 30), EKORVANE_TIMEOUT);
	EXPECT_GE(zul_gettime_usec() - start, 30000u);
}

} // namespace
