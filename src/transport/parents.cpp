// Devices that travel through a parent: the operations records of the
// smart hub and the mesh dongle, and the one sending path that serves both.
//
// A child's packet takes a tracker of the parent (a packet id of the
// child's range), is wrapped for the parent, reserves its room in the
// parent's output and goes out on the parent's own transport; the tracker
// then waits for the parent to report the packet's return code, or stays
// in the caller's transaction.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "ext/zul/zul_fatal.h"
#include "transport/hub.h"
#include "transport/mesh.h"
#include "transport/tracker.h"
#include "transport/transport.h"
#include "util/log_internal.h"

namespace {

// A hub port has 21 packet ids of its own; its trackers are filed by port.
void hubPacketIds(KorvaneDevice *child, int *lowestId, int *highestId, int *childKey) {
	const int port = child->deviceInfo.hubPort;
	*lowestId = KORVANE_HUB_IDS_PER_PORT * port + 1;
	*highestId = KORVANE_HUB_IDS_PER_PORT * port + KORVANE_HUB_IDS_PER_PORT;
	*childKey = port;
}

int hubClaimPacketSpace(KorvaneDevice *hub, KorvaneDevice *child, size_t length) {
	return KorvaneHubDevice_claimPacketSpace(hub, child->deviceInfo.hubPort, length);
}

// A mesh member may use any id of the dongle; its trackers are filed by
// its slot.
void meshPacketIds(KorvaneDevice *child, int *lowestId, int *highestId, int *childKey) {
	*lowestId = KORVANE_MESH_MIN_PACKET_ID;
	*highestId = KORVANE_MESH_MAX_PACKET_ID;
	*childKey = child->deviceInfo.uniqueIndex;
}

// A null field: the kind has no such operation.
constexpr ParentOps kHub = {
    .parentClass = KORVCLASS_HUB,
    .name = "Hub",
    .orphanText = "hub-port device without a hub",
    .packetIds = hubPacketIds,
    .claimTracker = getPacketTrackerWait,
    .setPacketLength = setPacketLength,
    .releaseTracker = releasePacketTracker,
    .trackerResult = getPacketReturnCode,
    .waitTracker = waitForPendingPacket,
    .failPending = setPacketsReturnCode,
    .makePacket = KorvaneHubDevice_makePacket,
    .claimPacketSpace = hubClaimPacketSpace,
    .scanChildren = scanTarnDevices,
    .sendParentPacket = sendHubPacket,
    .sendChildCommand = sendTARNPacket,
};

constexpr ParentOps kMeshDongle = {
    .parentClass = KORVCLASS_MESHDONGLE,
    .name = "Mesh",
    .orphanText = "mesh device without a mesh dongle",
    .packetIds = meshPacketIds,
    .claimTracker = getPacketTrackerWait,
    .setPacketLength = setPacketLength,
    .releaseTracker = releasePacketTracker,
    .trackerResult = getPacketReturnCode,
    .waitTracker = waitForPendingPacket,
    .failPending = setPacketsReturnCode,
    .makePacket = KorvaneMeshDongleDevice_makePacket,
    .claimPacketSpace = KorvaneMeshDongleDevice_claimPacketSpace,
    .scanChildren = addMeshHubs,
    .sendParentPacket = nullptr,
    .sendChildCommand = nullptr,
};

// Records tests installed in place of the library's own.
std::atomic<const ParentOps *> testHub{nullptr};
std::atomic<const ParentOps *> testMeshDongle{nullptr};

std::atomic<const ParentOps *> *testSlot(Korvane_DeviceClass parentClass) {
	switch (parentClass) {
	case KORVCLASS_HUB:
		return &testHub;
	case KORVCLASS_MESHDONGLE:
		return &testMeshDongle;
	default:
		return nullptr;
	}
}

const ParentOps *ownOps(Korvane_DeviceClass parentClass) { return parentClass == KORVCLASS_HUB ? &kHub : &kMeshDongle; }

} // namespace

extern "C" {

const ParentOps *parentOps(Korvane_DeviceClass parentClass) {
	std::atomic<const ParentOps *> *slot = testSlot(parentClass);
	if (slot == nullptr)
		return nullptr;
	const ParentOps *installed = slot->load(std::memory_order_acquire);
	return installed != nullptr ? installed : ownOps(parentClass);
}

const ParentOps *setParentOpsForTest(Korvane_DeviceClass parentClass, const ParentOps *ops) {
	std::atomic<const ParentOps *> *slot = testSlot(parentClass);
	if (slot == nullptr)
		zul_fatal("setParentOpsForTest: not a parent class");
	const ParentOps *previous = slot->exchange(ops, std::memory_order_acq_rel);
	return previous != nullptr ? previous : ownOps(parentClass);
}

void scanChildren(KorvaneDevice *device) {
	const ParentOps *ops = parentOps(static_cast<Korvane_DeviceClass>(device->deviceInfo.class_));
	if (ops != nullptr && ops->scanChildren != nullptr)
		(void)ops->scanChildren(device);
}

int sendThroughParent(const ParentOps *ops, KorvaneDevice *child, const uint8_t *bytes, size_t length,
    KorvaneTransaction *transaction, void *replyContext) {
	// The child holds a reference to its parent for as long as it lives,
	// and the link is set before the child is shared; it is read without
	// the run lock because a driver may send while its device's run lock
	// is held (initAfterOpen of a mesh member).
	KorvaneDevice *parent = child->header.parent;
	if (parent == nullptr || parent->deviceInfo.class_ != static_cast<uint32_t>(ops->parentClass))
		zul_fatal(ops->orphanText);
	int lowestId = 0, highestId = 0, childKey = 0;
	ops->packetIds(child, &lowestId, &highestId, &childKey);
	int packetId = 0;
	KorvanePacketTracker *tracker = nullptr;
	int res = ops->claimTracker(parent, &packetId, &tracker, lowestId, highestId, childKey, KORVANE_PACKET_ID_WAIT_MS);
	if (res != EKORVANE_OK)
		return res;
	logverbose("Claimed %s packet ID %d", ops->name, packetId);

	uint8_t work[KORVANE_MAX_PACKET_SIZE] = {};
	size_t workLength = sizeof work;
	res = ops->makePacket(parent, child, packetId, bytes, length, work, &workLength);
	if (res == EKORVANE_OK)
		res = ops->claimPacketSpace(parent, child, workLength);
	if (res != EKORVANE_OK) {
		ops->releaseTracker(parent, tracker);
		return res;
	}
	ops->setPacketLength(tracker, workLength);
	res = sendpacketWithTracking(parent, work, workLength, tracker, transaction, replyContext);
	if (res != EKORVANE_OK || transaction == nullptr)
		ops->releaseTracker(parent, tracker);
	if (res != EKORVANE_OK)
		logverbose("sendpacketWithTracking returned: 0x%08x", res);
	else
		logverbose("Packet sent successfully");
	return res;
}

} // extern "C"
