// The mesh dongle driver: a mesh hub's packets out, wrapped with the hub's
// serial number and kept within the hub's transmit space in the dongle;
// the dongle's input reports in: a stream of messages for the hubs (each
// a hub report, possibly spanning reports) and the return codes of
// earlier packets. And the scan that keeps the dongle's hubs in step with
// its hub strings.
//
// Everything read from a report or a hub string is outside input: lengths,
// slots and counts are checked before use; a report that cannot be read
// is answered with 28.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/manager.h"
#include "core/object.h"
#include "device/driver.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "transport/connection.h"
#include "transport/deviceio.h"
#include "transport/hub.h"
#include "transport/mesh.h"
#include "transport/platform/platform.h"
#include "transport/tracker.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

namespace {

// Moves packets between mesh hubs and the dongle that carries them, with a byte count per hub slot
// to keep senders within the dongle's buffers. A sender claims room in its slot, and wrapping the
// packet notes the slot under the packet id; when the id's return code arrives, the input path
// looks the slot up and gives the room back. A count of -1 means unknown and blocks claims until
// the dongle reports its status. Input reports are cut into messages, which go to the child hub in
// their slot or update the counts. A separate scan turns the dongle's hub strings into attached
// child devices.
constexpr uint64_t kClaimLimitNs = 2000ull * 1000 * 1000;
constexpr int kStatusPolls = 16;
constexpr uint32_t kStatusPollMs = 100;
constexpr uint32_t kDongleUid = 134;
// The fixed part of a hub string, characters 0 to 18. The port string starts right behind it.
constexpr size_t kHubStringHeader = 19;
// Hub strings are read from index 5 on; a dongle lists at most one per slot.
constexpr int kFirstHubString = 5;
constexpr uint8_t kStatusRequest[5] = {0x7F, 0xFF, 0xFF, 0xFF, MESHDONGLE_PACKET_GETTXBUFFERSTATUS};

// Values of the first body byte in a message addressed to the dongle's own slot.
enum DongleMessage : uint8_t { kNothing = 0, kTxStatus = 2 };

// The acquire here pairs with the release in storeFlag, so a thread that sees txCountsKnown set
// also sees what was written before it was set.
uint8_t loadFlag(const uint8_t *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void storeFlag(uint8_t *flag, uint8_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// Stricter than testing the attached bit alone: a device that has begun to detach no longer
// counts, so the scan does not keep or add hubs under it.
bool isAttached(KorvaneDevice *device) {
	return KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) == KORVANE_ATTACHED_FLAG;
}

// Every slot's count becomes unknown; the dongle is asked again. The send
// goes straight to the dongle's USB connection and waits for nothing.
void readInTXBufferCounts(KorvaneDevice *dongle) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	for (int s = 0; s < KORVANE_MESH_SLOTS; s++) {
		// Each slot has its own mutex, taken one at a time, so a sender on one slot is not held up
		// by work on another. No broadcast follows, because -1 gives a waiter no room.
		zul_mutex_lock(&m->slotLock[s]);
		m->txInUse[s] = -1;
		zul_mutex_unlock(&m->slotLock[s]);
	}
	// The request goes out after the counts are cleared. In the other order a quick answer could
	// be overwritten with -1, and claims would wait for a status that had already come.
	if (KorvaneDevice_sendpacket(dongle, kStatusRequest, sizeof kStatusRequest) != EKORVANE_OK)
		logerr("Error sending MESHDONGLE_PACKET_GETTXBUFFERSTATUS msg to Hub after a packet loss.");
}

// Takes one whole message: byte 0 is its total length, byte 1 the slot, the rest the body. The
// dongle's own slot number lies above the hub slots, so it is handled before the range check that
// would reject it.
int processMessage(KorvaneDevice *dongle, const uint8_t *msg, size_t length) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	// A message carries at least its length and slot bytes.
	if (length < 2) {
		logerr("Got a mesh message too short for its slot: %d", static_cast<int>(length));
		return EKORVANE_UNEXPECTED;
	}
	const int slot = msg[1];
	const uint8_t *body = msg + 2;
	const size_t bodyLength = length - 2;
	if (slot == KORVANE_MESH_DONGLE_SLOT) {
		if (bodyLength < 1)
			return EKORVANE_UNEXPECTED;
		switch (body[0]) {
		case kNothing:
			return EKORVANE_OK;
		case kTxStatus: {
			// A short status message updates the slots it covers.
			const size_t covered = bodyLength - 1 < KORVANE_MESH_SLOTS ? bodyLength - 1 : KORVANE_MESH_SLOTS;
			int beyond = 0;
			for (size_t s = 0; s < covered; s++) {
				zul_mutex_lock(&m->slotLock[s]);
				// The reported status replaces the count instead of adjusting it, which ends the
				// unknown state and corrects any drift. Waiters are woken with the mutex held and
				// test their condition again.
				m->txInUse[s] = hubTxInUseOfStatus(m->txBufferSize, body[1 + s], &beyond);
				zul_cond_broadcast(&m->slotCond[s]);
				zul_mutex_unlock(&m->slotLock[s]);
			}
			// Logged once per device, since status messages can repeat; the flag is cleared only
			// in meshDongleInit, not on each open.
			if (beyond != 0 && m->txStatusWarned == 0) {
				m->txStatusWarned = 1;
				logwarn("A TX buffer status from a mesh dongle counts more free bytes than a slot's buffer holds: "
				        "taken as %d",
				    static_cast<int>(m->txBufferSize - 1));
			}
			// Set after the slots are updated, as meshDongleInitAfterOpen stops polling once it
			// sees this.
			storeFlag(&m->txCountsKnown, 1);
			return EKORVANE_OK;
		}
		default:
			return EKORVANE_UNEXPECTED;
		}
	}
	if (slot >= KORVANE_MESH_SLOTS)
		return EKORVANE_UNEXPECTED;
	KorvaneDevice *hub = getChild(dongle, slot);
	// An empty slot is not an error: the dongle can pass on data from a hub before the scan has
	// created its device.
	if (hub == nullptr) {
		logwarn("Got data for a null hub index.");
		return EKORVANE_OK;
	}
	// The hub's result is dropped, so one hub's unreadable data does not make the dongle's whole
	// report fail. The reference from getChild holds the hub until the call is done.
	if (KorvaneCKFlags(hub, KORVANE_OPEN_FLAG) && hub->dataInput != nullptr) {
		(void)hub->dataInput(hub, body, bodyLength);
		incReadCount(hub);
	} else {
		logverbose("Discarding MESH data packet on not opened device");
	}
	KorvaneRelease(&hub);
	return EKORVANE_OK;
}

// Reads a run of packet ids, each taking one byte for success or two for an error. The bytes 05 83
// E9 mean that packet 5 succeeded, and that packet 3, marked by bit 7, failed with status 0xE9.
void processReturnCodes(KorvaneDevice *dongle, const uint8_t *bytes, size_t count) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	for (size_t i = 0; i < count; i++) {
		const int id = bytes[i] & 0x7F;
		int status = 0xE0;
		if ((bytes[i] & 0x80) != 0) {
			// An error marker as the last byte has no status to read. Stopping here keeps the next
			// read inside the report.
			if (i + 1 >= count) {
				logerr("A return code without its status byte from a mesh dongle: %d", id);
				break;
			}
			status = bytes[++i];
			loginfo("Got an error back from a mesh dongle: 0x%02x, 0x%02x", id, status);
		}
		KorvanePacketTracker *tracker = getPacketTrackerById(dongle, id);
		// Length and slot are read before the return code is set, so the release below does not
		// depend on the tracker once its packet is finished.
		const size_t length = tracker != nullptr ? getPacketLength(tracker) : 0;
		const int slot = __atomic_load_n(&m->idSlot[id], __ATOMIC_ACQUIRE);
		// No packet is waiting for this id, so its length cannot be trusted for giving room back.
		// The counts are dropped and asked for again instead of being adjusted by a guess.
		if (tracker == nullptr ||
		    setPacketReturnCode(tracker, TARNPacketStatusCode_to_KorvaneReturnCode(status)) != EKORVANE_OK) {
			if (status != 0xE9)
				loginfo("An unexpected PacketID was returned: %d (0x%02x). Probably this packet is from a previous "
				        "session or detached device.",
				    id, status);
			readInTXBufferCounts(dongle);
			continue;
		}
		if (slot >= 0)
			KorvaneMeshDongleDevice_releasePacketSpace(dongle, slot, length);
	}
}

// Used after a gap in the report sequence, when return codes may have been lost with the missing
// report. Packets still pending are ended with EKORVANE_INTERRUPTED so that their senders do not
// wait for codes that will not come.
void killOutstanding(KorvaneDevice *dongle) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	loginfo("Killing outstanding packets on mesh dongle");
	for (int s = 0; s < KORVANE_MESH_SLOTS; s++) {
		zul_mutex_lock(&m->slotLock[s]);
		// A count of 0 had no bytes outstanding, so the lost report cannot have changed it and the
		// slot stays usable. Any other count may be too high now and becomes unknown.
		if (m->txInUse[s] != 0)
			m->txInUse[s] = -1;
		zul_mutex_unlock(&m->slotLock[s]);
		setPacketsReturnCode(dongle, s, EKORVANE_INTERRUPTED);
	}
}

// Characters past '9' simply continue the count, so ':' is 10; characters below '0' give a
// negative number. Callers must check the range of what they build from it.
int digit(char c) { return static_cast<int>(static_cast<unsigned char>(c)) - '0'; }

// One hub string: the hub in its slot kept or created, its port string
// stored and its ports scanned. A failed creation ends the scan (its code).
int scanHubString(KorvaneDevice *dongle, const char *text) {
	// The length check comes first because the fixed fields below are read by position, up to
	// character 18.
	const size_t length = strlen(text);
	if (length < kHubStringHeader) {
		logerr("Wrong string length of TARN string from Mesh Dongle (too short): %d", static_cast<int>(length));
		return EKORVANE_OK;
	}
	// The first character weighs 16: "31" gives 3 * 16 + 1 = 49, the last valid slot, and "32"
	// gives 50, which is refused further down.
	const int slot = digit(text[0]) * 16 + digit(text[1]);
	char serialText[8] = {};
	size_t n = 0;
	// At most seven digits are copied, which leaves the eighth byte of serialText as terminator. A
	// character that is not a digit ends the number early, and no digits at all give serial 0.
	while (n < 7 && text[2 + n] >= '0' && text[2 + n] <= '9') {
		serialText[n] = text[2 + n];
		n++;
	}
	const int serial = static_cast<int>(strtol(serialText, nullptr, 10));
	const int id = digit(text[9]) * 256 + digit(text[10]) * 16 + digit(text[11]);
	const int version = digit(text[12]) * 100 + digit(text[13]) * 16 + digit(text[14]);
	const int mode = digit(text[16]);
	const int ports = digit(text[17]);
	const int modes = digit(text[18]);
	// Counts outside 0..9 are not digits: the string cannot describe a hub.
	if (ports < 0 || ports > 9 || modes < 0 || modes > 9) {
		logerr("Wrong string length of TARN string from Mesh Dongle: %d/%d", static_cast<int>(length), -1);
		return EKORVANE_OK;
	}
	// The mesh mode is the hub's word too: one of the two a mesh hub has,
	// or the string cannot describe a hub (the mode is handed out as is).
	if (mode != MESHMODE_ROUTER && mode != MESHMODE_SLEEPYENDDEVICE) {
		logerr("Got a TARN string from Mesh Dongle with an unknown mesh mode: %d", mode);
		return EKORVANE_OK;
	}
	// Each port and each port mode takes six characters. With 6 ports and 3 modes that is 54, so
	// the string must be at least 19 + 54 = 73 long; characters beyond that are ignored.
	const size_t portStringLength = 6 * static_cast<size_t>(ports + modes);
	if (length < kHubStringHeader + portStringLength) {
		logerr("Wrong string length of TARN string from Mesh Dongle: %d/%d", static_cast<int>(length),
		    static_cast<int>(kHubStringHeader + portStringLength));
		return EKORVANE_OK;
	}
	// The slot indexes the dongle's children, and the port string must leave room for its
	// terminator in the hub's buffer. A string failing either test is skipped without ending the
	// scan.
	if (slot < 0 || slot >= KORVANE_MESH_SLOTS || portStringLength > KORVANE_HUB_PORTSTRING_SIZE - 1)
		return EKORVANE_OK;

	const KorvaneUniqueDeviceDef *row = nullptr;
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		// The version range is half open: versionLow belongs to the row, versionHigh to the next.
		// The test for a negative version comes first because the cast would turn it into a huge
		// number.
		if (d->type == KORVCONN_MESH && d->productID == static_cast<uint32_t>(id) && version >= 0 &&
		    static_cast<uint32_t>(version) >= d->versionLow && static_cast<uint32_t>(version) < d->versionHigh) {
			row = d;
			break;
		}
	}
	if (row == nullptr) {
		logwarn("A Mesh Korvane (ID: 0x%04x Version: %d Serial: %d) was found which is not supported by the library. "
		        "A library upgrade is probably required to work with this Korvane",
		    static_cast<unsigned>(id), version, serial);
		return EKORVANE_OK;
	}

	// A hub already in the slot is kept only if definition, serial number and version all match
	// and it is still attached. Its channels then survive a repeated scan, and just the port
	// string is refreshed.
	KorvaneDevice *hub = getChild(dongle, slot);
	if (hub != nullptr && (hub->deviceInfo.UDD != row || hub->deviceInfo.serialNumber != serial ||
	                          hub->deviceInfo.version != version || !isAttached(hub))) {
		// Another hub answers in the slot: the old one leaves the tree
		// before the new one takes its place.
		hubDropChild(dongle, slot, hub);
		KorvaneRelease(&hub);
	}
	if (hub != nullptr) {
		// Marks the hub as seen in this scan; a newly created one gets the same mark below.
		KorvaneSetFlags(hub, KORVANE_SCANNED_FLAG);
	} else {
		KorvaneReturnCode res = createKorvaneMeshDevice(row, version, dongle->deviceInfo.label, serial, &hub);
		if (res != EKORVANE_OK) {
			// A failed creation may still have handed back a device, so the reference is dropped
			// when there is one.
			if (hub != nullptr)
				KorvaneRelease(&hub);
			return res;
		}
		KorvaneSetFlags(hub, KORVANE_SCANNED_FLAG);
		// The slot becomes the hub's uniqueIndex, which the claim and wrapping functions later use
		// to find its count. It has to be set before the hub is attached and can send.
		hub->deviceInfo.uniqueIndex = slot;
		hub->deviceInfo.meshMode = mode;
		setParent(hub, dongle);
		KorvaneLockDevices();
		KorvaneDevice *now = getChild(dongle, slot);
		// The hub was created without the device lock, so the dongle may have gone or the slot
		// been filled meanwhile. The check is repeated under the lock, and the new hub is
		// discarded if it lost the race.
		if (!isAttached(dongle) || now != nullptr) {
			KorvaneUnlockDevices();
			if (now != nullptr)
				KorvaneRelease(&now);
			KorvaneRelease(&hub);
			return EKORVANE_OK;
		}
		// The slot is filled and the hub attached under one hold of the device lock, so others
		// taking that lock do not see one without the other.
		setChild(dongle, slot, hub);
		res = deviceAttach(hub, 0);
		KorvaneUnlockDevices();
		// If the dongle began to detach while the hub was being attached, the hub is taken out
		// again, so that it does not outlive its parent in the tree.
		if (!isAttached(dongle))
			hubDropChild(dongle, slot, hub);
		// A hub that could not be attached is given up, but EKORVANE_OK is returned so that the
		// scan goes on with the remaining strings.
		if (res != EKORVANE_OK) {
			KorvaneRelease(&hub);
			return EKORVANE_OK;
		}
	}
	KorvaneHubDevice *h = hubOf(hub);
	if (h != nullptr) {
		// The port string is replaced under the hub's lock, so a reader holding that lock sees the
		// old or the new text whole. The lock is dropped before the port scan that follows.
		KorvaneLock(hub);
		memcpy(h->portString, text + kHubStringHeader, portStringLength);
		h->portString[portStringLength] = '\0';
		KorvaneUnlock(hub);
		(void)scanTarnDevices(hub);
	}
	KorvaneRelease(&hub);
	return EKORVANE_OK;
}

} // namespace

extern "C" {

KorvaneMeshDongleDevice *meshDongleOf(KorvaneDevice *device) {
	// The driver pointer proves the type, and the cast relies on the KorvaneDevice being the first
	// member of the record.
	if (device == nullptr || device->driver != &meshDongleDriver)
		return nullptr;
	return reinterpret_cast<KorvaneMeshDongleDevice *>(device);
}

// Prepares the parts that live as long as the device; counts start unknown and ids belong to no
// slot. What belongs to one open session is reset in meshDongleInitAfterOpen.
KorvaneReturnCode meshDongleInit(KorvaneDevice *dongle) {
	KorvaneMeshDongleDevice *m = reinterpret_cast<KorvaneMeshDongleDevice *>(dongle);
	for (int s = 0; s < KORVANE_MESH_SLOTS; s++) {
		zul_mutex_init(&m->slotLock[s]);
		zul_cond_init(&m->slotCond[s]);
		m->txInUse[s] = -1;
	}
	for (int8_t &slot : m->idSlot)
		slot = -1;
	m->txBufferSize = KORVANE_MESH_TX_BUFFER_SIZE;
	m->lastSequence = -1;
	m->txStatusWarned = 0;
	dongle->packetTracking = mallocKorvanePacketTrackers();
	return EKORVANE_OK;
}

void meshDongleFini(KorvaneDevice *dongle) {
	KorvaneMeshDongleDevice *m = reinterpret_cast<KorvaneMeshDongleDevice *>(dongle);
	for (int s = 0; s < KORVANE_MESH_SLOTS; s++) {
		zul_cond_destroy(&m->slotCond[s]);
		zul_mutex_destroy(&m->slotLock[s]);
	}
}

// Writes the serial number, most significant byte first, then the wrapped length, the packet id
// and the hub's bytes. Serial 600000 becomes 00 09 27 C0, and the length byte counts the header as
// well as the payload.
int KorvaneMeshDongleDevice_makePacket(KorvaneDevice *dongle, KorvaneDevice *device, int packetId, const uint8_t *bytes,
    size_t length, uint8_t *buffer, size_t *bufferLength) {
	ZUL_ASSERT(
	    dongle != nullptr && device != nullptr && bytes != nullptr && buffer != nullptr && bufferLength != nullptr);
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	const size_t maxOut = getMaxOutPacketSize(dongle);
	// The buffer must hold the dongle's largest packet, even when this one is shorter. Ids stop at
	// 127 because they index idSlot and because bit 7 marks an error when the id comes back.
	if (m == nullptr || *bufferLength < maxOut || length + KORVANE_MESH_PACKET_OVERHEAD > maxOut || packetId < 0 ||
	    packetId > 127)
		return EKORVANE_INVALIDARG;
	const uint32_t serial = static_cast<uint32_t>(device->deviceInfo.serialNumber);
	buffer[0] = static_cast<uint8_t>(serial >> 24);
	buffer[1] = static_cast<uint8_t>(serial >> 16);
	buffer[2] = static_cast<uint8_t>(serial >> 8);
	buffer[3] = static_cast<uint8_t>(serial);
	buffer[4] = static_cast<uint8_t>(length + KORVANE_MESH_PACKET_OVERHEAD);
	buffer[5] = static_cast<uint8_t>(packetId);
	memcpy(buffer + KORVANE_MESH_PACKET_OVERHEAD, bytes, length);
	*bufferLength = length + KORVANE_MESH_PACKET_OVERHEAD;
	// The answer of the id gives the room back on this hub's slot.
	__atomic_store_n(&m->idSlot[packetId], static_cast<int8_t>(device->deviceInfo.uniqueIndex), __ATOMIC_RELEASE);
	return EKORVANE_OK;
}

// On success the bytes are counted as used, and stay so until the packet's return code releases
// them or a status message replaces the count. A length that can never fit is not refused at once
// but runs into the time limit.
int KorvaneMeshDongleDevice_claimPacketSpace(KorvaneDevice *dongle, KorvaneDevice *device, size_t length) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	if (m == nullptr)
		return EKORVANE_FAULT;
	if (!KorvaneCKFlags(dongle, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	const int slot = device->deviceInfo.uniqueIndex;
	if (slot < 0 || slot >= KORVANE_MESH_SLOTS)
		return EKORVANE_INVALIDARG;
	const int64_t size = static_cast<int64_t>(length);
	// One deadline for the whole claim, so that wake-ups without room do
	// not keep a sender waiting for ever.
	const uint64_t deadline = gettime_nsec() + kClaimLimitNs;
	zul_mutex_lock(&m->slotLock[slot]);
	// The sum must stay below the buffer size, not reach it: with 128 bytes and 100 in use, 27
	// more are granted but 28 have to wait.
	while (m->txInUse[slot] == -1 || m->txInUse[slot] + size >= m->txBufferSize) {
		// The remaining time is computed anew for each wait. The test against the deadline comes
		// first, as the unsigned subtraction would otherwise wrap to an enormous wait.
		const uint64_t now = gettime_nsec();
		if (now >= deadline ||
		    zul_cond_timedwait(&m->slotCond[slot], &m->slotLock[slot], deadline - now) == EKORVANE_TIMEOUT) {
			// Room may have been given back just as the wait ran out, so the condition is tested
			// once more under the mutex before the claim fails.
			if (m->txInUse[slot] != -1 && m->txInUse[slot] + size < m->txBufferSize)
				break;
			zul_mutex_unlock(&m->slotLock[slot]);
			return EKORVANE_TIMEOUT;
		}
	}
	m->txInUse[slot] += size;
	// Taken while the mutex is held, so the log line after the unlock shows the state this claim
	// left behind.
	const int remaining = static_cast<int>(m->txBufferSize - m->txInUse[slot]);
	zul_mutex_unlock(&m->slotLock[slot]);
	logverbose("Claiming %d bytes, %d remaining, Port %d", static_cast<int>(length), remaining, slot);
	return EKORVANE_OK;
}

void KorvaneMeshDongleDevice_releasePacketSpace(KorvaneDevice *dongle, int slot, size_t length) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	if (m == nullptr || slot < 0 || slot >= KORVANE_MESH_SLOTS)
		return;
	zul_mutex_lock(&m->slotLock[slot]);
	// An unknown count is left alone: subtracting from -1 would turn it into a number that looks
	// valid, and the next status brings the true value anyway.
	if (m->txInUse[slot] != -1) {
		m->txInUse[slot] -= static_cast<int64_t>(length);
		// A status message may already have counted these bytes as free, so the subtraction can
		// pass zero. Stopping at 0 avoids promising more room than the buffer has.
		if (m->txInUse[slot] < 0)
			m->txInUse[slot] = 0;
		logverbose("MESH Releasing %d bytes, %d remaining, Hub %d", static_cast<int>(length),
		    static_cast<int>(m->txBufferSize - m->txInUse[slot]), slot);
		zul_cond_broadcast(&m->slotCond[slot]);
	}
	zul_mutex_unlock(&m->slotLock[slot]);
}

// Must run for each opening, since counts, sequence number and a half-received message from an
// earlier session mean nothing in the new one. A failed status request fails the opening; a
// missing answer does not.
KorvaneReturnCode meshDongleInitAfterOpen(KorvaneDevice *dongle) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	if (m == nullptr)
		return EKORVANE_UNEXPECTED;
	for (int s = 0; s < KORVANE_MESH_SLOTS; s++) {
		zul_mutex_lock(&m->slotLock[s]);
		m->txInUse[s] = -1;
		zul_mutex_unlock(&m->slotLock[s]);
	}
	m->lastSequence = -1;
	m->messageCount = 0;
	m->resync = 0;
	m->txBufferSize = KORVANE_MESH_TX_BUFFER_SIZE;
	// Cleared before the request is sent, so that the answer cannot arrive first and have its flag
	// wiped.
	storeFlag(&m->txCountsKnown, 0);
	const int res = KorvaneDevice_sendpacket(dongle, kStatusRequest, sizeof kStatusRequest);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	// At most 16 rounds of waitForReads with a limit of 100 ms, about 1.6 s in all, and fewer once
	// the input path has stored the counts.
	for (int i = 0; i < kStatusPolls && loadFlag(&m->txCountsKnown) == 0; i++)
		(void)waitForReads(dongle, 1, kStatusPollMs);
	if (loadFlag(&m->txCountsKnown) == 0)
		logerr("Unable to recover TX buffer free space values. Continuing anyways.");
	return EKORVANE_OK;
}

// Byte 0 holds the sequence number in bits 4 to 6 and the number of return-code bytes in the low
// four; byte 1 tells how many bytes continue an earlier message. With 0x32 in a 64-byte report,
// the sequence is 3, messages fill bytes 2 to 61 and the last two bytes are codes.
KorvaneReturnCode meshDongleDataInput(KorvaneDevice *dongle, const uint8_t *report, size_t length) {
	KorvaneMeshDongleDevice *m = meshDongleOf(dongle);
	if (m == nullptr || dongle->deviceInfo.UDD == nullptr || dongle->deviceInfo.UDD->uid != kDongleUid)
		return EKORVANE_UNEXPECTED;
	if (report == nullptr || length < 2)
		return EKORVANE_UNEXPECTED;
	const int sequence = (report[0] >> 4) & 7;
	const size_t codes = report[0] & 0x0F;
	// Keeps end at 2 or more, so the subtraction of end - 2 below cannot wrap.
	if (codes > length - 2)
		return EKORVANE_UNEXPECTED;
	const size_t end = length - codes;
	size_t skip = 0;
	bool lost = false;
	// The first report after opening has no predecessor to compare with. It may begin in the
	// middle of a message whose start was never seen, so that part is skipped and nothing is
	// called lost.
	if (m->lastSequence == -1) {
		m->messageCount = 0;
		skip = report[1];
	} else {
		// The number runs from 0 to 7 and starts over, so 0 is expected after 7. After a gap the
		// partial message is useless: it is dropped, and its continuation in this report is
		// skipped.
		const int expected = static_cast<int>((m->lastSequence + 1) % 8);
		if (expected != sequence) {
			logwarn("Lost a mesh dongle USB IN packet.");
			lost = true;
			m->messageCount = 0;
			skip = report[1];
		} else if (m->resync != 0) {
			// The rest of a message that could not be held.
			skip = report[1];
		}
	}
	m->lastSequence = sequence;
	m->resync = 0;

	int result = EKORVANE_OK;
	// The skip count comes from the device and is limited to the message area, so a large value
	// gives an empty loop and the return codes are still read.
	size_t pos = 2 + (skip < end - 2 ? skip : end - 2);
	for (; pos < end; pos++) {
		// The index stays in range because each byte is followed by a check of the total: it is at
		// most 128 here, and reaching it empties the buffer. messageCount outlives the call, which
		// is how a message can span reports.
		m->message[m->messageCount++] = report[pos];
		const size_t total = m->message[0];
		// A length of 0 where a message should start means that the rest of the message area is
		// unused.
		if (total == 0) {
			m->messageCount = 0;
			break;
		}
		if (total > KORVANE_MESH_MAX_MESSAGE) {
			// Longer than any message the buffer can hold: dropped, with
			// its remaining bytes.
			logerr("Got a mesh message longer than %d bytes: %d", KORVANE_MESH_MAX_MESSAGE, static_cast<int>(total));
			// resync makes the next report skip its continuation bytes, which would otherwise be
			// read as the start of a new message.
			m->messageCount = 0;
			m->resync = 1;
			break;
		}
		if (static_cast<size_t>(m->messageCount) == total) {
			result = processMessage(dongle, m->message, total);
			m->messageCount = 0;
		}
	}

	// Return codes are handled before killOutstanding, so packets answered in this very report end
	// with their own status and only the remaining ones are interrupted.
	processReturnCodes(dongle, report + end, codes);
	if (lost)
		killOutstanding(dongle);
	return static_cast<KorvaneReturnCode>(result);
}

KorvaneReturnCode addMeshHubs(KorvaneDevice *dongle) {
	if (dongle == nullptr)
		return EKORVANE_FAULT;
	// A dongle reached over the network is left alone here and counts as success; the scan needs
	// the local USB connection to read strings.
	if (KorvaneCKFlags(dongle, KORVANE_NETWORK_FLAG))
		return EKORVANE_OK;
	KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(dongle->conn);
	if (conn == nullptr || meshDongleOf(dongle) == nullptr)
		return EKORVANE_UNEXPECTED;
	for (int n = 0; n < KORVANE_MESH_SLOTS; n++) {
		char text[KORVANE_PLATFORM_STRING_SIZE] = {};
		// A string that cannot be read ends the list without an error, and so does the text "0"
		// below. Hubs found up to then stay.
		if (usbPlatformOps()->getString(conn, kFirstHubString + n, text) != EKORVANE_OK)
			return EKORVANE_OK;
		// The text is closed by force, because scanHubString measures it with strlen.
		text[sizeof text - 1] = '\0';
		if (strcmp(text, "0") == 0)
			return EKORVANE_OK;
		const int res = scanHubString(dongle, text);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
	}
	return EKORVANE_OK;
}

} // extern "C"
