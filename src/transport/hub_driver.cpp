// The smart hub driver: hub port packets out, within each port's transmit
// space in the hub; the hub's input reports in (hub messages, the frames
// of the devices on its ports, possibly split across two reports, and the
// return codes of earlier packets).
//
// Everything read from a report is outside input: every count, length and
// port is checked against the report, the split buffer and the hub before
// it is used, and a report that cannot be read is answered with 28.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/manager.h"
#include "core/object.h"
#include "device/driver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/deviceio.h"
#include "transport/hub.h"
#include "transport/tracker.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_time.h"

namespace {

// Keeps a count of the bytes in use for each hub port and follows the hub's replies to keep it
// right. A sender claims space before its packet goes out; the packet's return code gives the
// space back, and a status report replaces the counts outright. The counts are guarded by the
// hub's lock, whose broadcasts wake waiting claims, while single-byte atomic flags pass requests
// between the input path and other threads. Sequence number and split frame belong to the input
// path, so an open asks for their reset through a flag. Opening must request a status first, since
// counts start unknown and an unknown count blocks claims.
constexpr const char *kChannelSrc = KORVANE_CHANNEL_LOGSRC;
constexpr uint32_t kClaimLimitMs = 2000;
constexpr int kStatusPolls = 16;
constexpr uint32_t kStatusPollMs = 100;
constexpr uint8_t kFrameStart = 0x08;
// In a report's second byte this bit announces a hub message; in a frame's third byte it makes the
// frame invalid.
constexpr uint8_t kMessageFlag = 0x80;
// Six bits hold at most 63, so a frame with its 3-byte header is at most 66 bytes long.
constexpr uint8_t kCountMask = 0x3F;
constexpr int kFrameHeader = 3;
constexpr int kErrorChannels = 32;

enum HubMessage : uint8_t { kTxStatus = 0, kOvercurrent = 1, kDetached = 2 };

// A device without a definition yields uid 0, which is not in the list, so it is refused.
bool knownHubUid(const KorvaneDevice *device) {
	const uint32_t uid = device->deviceInfo.UDD != nullptr ? device->deviceInfo.UDD->uid : 0;
	return uid == 132 || uid == 133 || uid == 135 || uid == 136;
}

// A test's hold in the input path (setHubInputHoldForTest).
std::atomic<KorvaneHubInputHold> inputHold{nullptr};

void holdInput(KorvaneDevice *hub, int port, int point) {
	// The pointer is loaded once, so a hold cleared by another thread between the test and the
	// call cannot become a null call.
	if (const KorvaneHubInputHold hold = inputHold.load())
		hold(hub, port, point);
}

// The flags are plain bytes in the hub structure, so they go through these helpers: an acquire
// load that sees a release store also sees what was written before that store.
uint8_t loadFlag(const uint8_t *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void storeFlag(uint8_t *flag, uint8_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// Asks the hub for its transmit-buffer status. A mesh hub's packets wait
// for the dongle's answer, which only the dongle's read thread (the one
// running this input path) brings: its request is left to the scanning
// thread, which is woken for it.
void requestTXStatus(KorvaneDevice *hub) {
	KorvaneHubDevice *h = hubOf(hub);
	if (hub->connType == KORVCONN_MESH) {
		// The flag is set before the wake, so the woken thread finds the request when it calls
		// hubSendWantedTXStatus.
		storeFlag(&h->txStatusWanted, 1);
		NotifyCentralThread();
		return;
	}
	if (sendHubPacket(hub, TARNHUB_HUBPACKET_GETTXBUFFERSTATUS, nullptr, 0) != EKORVANE_OK)
		logerr("Error sending TARNHUB_HUBPACKET_GETTXBUFFERSTATUS msg to Hub after a packet loss.");
}

// The port's count becomes unknown until the hub reports it again.
void readInTXBufferCounts(KorvaneDevice *hub, int port) {
	KorvaneHubDevice *h = hubOf(hub);
	KorvaneLock(hub);
	// A port of -1 means the packet could not be tied to a port: no count is touched, but the
	// status is still requested.
	if (port >= 0 && port < KORVANE_HUB_MAX_PORTS)
		h->txInUse[port] = -1;
	KorvaneUnlock(hub);
	requestTXStatus(hub);
}

void processPacketReturnCodes(KorvaneDevice *hub, const uint8_t *bytes, size_t count) {
	const int ports = hubPortCountOf(hub);
	for (size_t i = 0; i < count; i++) {
		// A code takes one or two bytes: the low seven bits are the packet id, and the top bit
		// says a status byte follows. Without it the status is 0xE0. The bytes 05 85 E9 thus read
		// as id 5 with 0xE0, then id 5 with 0xE9.
		const int id = bytes[i] & 0x7F;
		int status = 0xE0;
		if ((bytes[i] & 0x80) != 0) {
			if (i + 1 >= count) {
				logerr("A return code without its status byte from a Hub: %d", id);
				break;
			}
			status = bytes[++i];
		}
		const KorvaneReturnCode code = TARNPacketStatusCode_to_KorvaneReturnCode(status);
		// Ids are dealt to ports in equal runs starting at 1, so id 1 falls to port 0 and id
		// KORVANE_HUB_IDS_PER_PORT + 1 to port 1. Id 0 is mapped to port 0 to keep the division
		// from going negative.
		const int port = id > 0 ? (id - 1) / KORVANE_HUB_IDS_PER_PORT : 0;
		KorvanePacketTracker *tracker = getPacketTrackerById(hub, id);
		// Read before the return code is set, so that the space given back below is measured while
		// the packet is still outstanding.
		const size_t length = tracker != nullptr ? getPacketLength(tracker) : 0;
		if (tracker == nullptr || setPacketReturnCode(tracker, code) != EKORVANE_OK) {
			// Status 0xE9 for an unmatched id is not logged, but the port's count is refreshed all
			// the same, as the length to give back is unknown.
			if (status != 0xE9)
				loginfo("An unexpected PacketID was returned: %d (0x%02x). Probably this packet is from a previous "
				        "session or detached device.",
				    id, status);
			readInTXBufferCounts(hub, port < ports ? port : -1);
			continue;
		}
		// Space is given back for failed packets as well as accepted ones; the switch below adds
		// just what a particular failure needs.
		if (port < ports)
			KorvaneHubDevice_releasePacketSpace(hub, port, length);
		switch (code) {
		case EKORVANE_NOMEMORY:
			logerr(
			    "Got a NOSPACE response from a TARN device, Port %d. This usually indicates firmware problems.", port);
			// The hub's view of its space disagrees with the count kept here, so the count just
			// lowered is discarded and asked for again.
			readInTXBufferCounts(hub, port < ports ? port : -1);
			break;
		case EKORVANE_BUSY:
			logerr("Got a NAK response from a TARN device, Port %d. This means the device decided to not deal with "
			       "this data; try again.",
			    port);
			break;
		case EKORVANE_FBIG:
			logerr("Got a TOOBIG response from a TARN device, Port %d. This means the packet was too big.", port);
			break;
		case EKORVANE_UNEXPECTED:
			logerr("Got an unexpected response (0x%02x) from a TARN device. This usually indicates firmware problems.",
			    status);
			break;
		case EKORVANE_NOTATTACHED:
			loginfo("Got a NOTATTACHED response from a TARN device, Port %d", port);
			NotifyCentralThread();
			break;
		default:
			break;
		}
	}
}

void sendOvercurrent(KorvaneDevice *hub, int port) {
	logwarn("Hub overcurrent detected on Port: %d", port);
	char text[80];
	zul_snprintf(text, sizeof text, "Hub overcurrent detected on Port %d. Check for short.", port);
	// All slots are walked, not just the port's own, because pseudo devices on the same port sit
	// in slots past the port count.
	for (int slot = 0; slot < KORVANE_DEVICE_MAXCHILDREN; slot++) {
		KorvaneDevice *child = getChild(hub, slot);
		if (child == nullptr)
			continue;
		if (child->deviceInfo.hubPort == port) {
			for (int i = 0; i < kErrorChannels; i++) {
				KorvaneChannel *ch = getChannel(child, i);
				if (ch == nullptr)
					continue;
				(void)bridgeSendToChannel(ch, BP_ERROREVENT, "%d%s", EEKORVANE_OVERCURRENT, text);
				KorvaneRelease(&ch);
			}
		}
		KorvaneRelease(&child);
	}
}

// One hub message at bytes[0], at most available bytes long: 0 with its
// length in *used, or 28.
int processHubMessage(KorvaneDevice *hub, const uint8_t *bytes, size_t available, size_t *used) {
	KorvaneHubDevice *h = hubOf(hub);
	const int ports = hubPortCountOf(hub);
	if (available < 1)
		return EKORVANE_UNEXPECTED;
	switch (bytes[0]) {
	case kTxStatus: {
		// The message is its type byte plus one status byte per port: a 6-port hub needs 7 bytes.
		if (available < 1 + static_cast<size_t>(ports)) {
			logerr("A TX buffer status from a Hub runs past the report's data");
			return EKORVANE_UNEXPECTED;
		}
		int beyond = 0;
		KorvaneLock(hub);
		for (int p = 0; p < ports; p++)
			h->txInUse[p] = hubTxInUseOfStatus(h->txBufferSize, bytes[1 + p], &beyond);
		// Claims for any port wait on the same hub, so all are woken and each checks its own port
		// again.
		KorvaneBroadcast(hub);
		KorvaneUnlock(hub);
		if (beyond != 0 && h->txStatusWarned == 0) {
			h->txStatusWarned = 1;
			logwarn("A TX buffer status from a Hub counts more free bytes than a port's buffer holds: taken as %d",
			    static_cast<int>(h->txBufferSize - 1));
		}
		// Set after the counts are stored, since hubInitAfterOpen stops waiting as soon as it sees
		// this flag.
		storeFlag(&h->txCountsKnown, 1);
		*used = 1 + static_cast<size_t>(ports);
		return EKORVANE_OK;
	}
	case kOvercurrent:
	case kDetached:
		if (available < 2) {
			logerr("A Hub message runs past the report's data");
			return EKORVANE_UNEXPECTED;
		}
		for (int p = 0; p < ports; p++) {
			// Bit p stands for port p, so 0x05 names ports 0 and 2.
			if ((bytes[1] & (1u << p)) == 0)
				continue;
			if (bytes[0] == kOvercurrent) {
				sendOvercurrent(hub, p);
				continue;
			}
			// Slot p is the device on the port itself; the port's pseudo devices are kept. The
			// reference taken here keeps the child alive through the drop and is released apart
			// from the slot's own.
			KorvaneDevice *child = getChild(hub, p);
			if (child != nullptr) {
				holdInput(hub, p, KORVANE_HUBHOLD_DETACHED);
				loginfo_src(kChannelSrc, "hubdetach %P", child);
				hubDropChild(hub, p, child);
				KorvaneRelease(&child);
			}
		}
		*used = 2;
		return EKORVANE_OK;
	default:
		return EKORVANE_UNEXPECTED;
	}
}

// One frame of length bytes (its header and at least its packet).
int processTarnPacket(KorvaneDevice *hub, const uint8_t *frame, size_t length) {
	const int ports = hubPortCountOf(hub);
	if (length < static_cast<size_t>(kFrameHeader))
		return EKORVANE_UNEXPECTED;
	const int port = frame[0] & 7;
	// The first byte carries the port in bits 0 to 2 and the id's top four bits in bits 4 to 7. A
	// frame starting 1A 23 05 is for port 2, id 0x123, with 5 bytes of packet.
	const int id = (frame[0] >> 4) * 256 + frame[1];
	const size_t count = frame[2] & kCountMask;
	if ((frame[2] & kMessageFlag) != 0 || count + kFrameHeader > length)
		return EKORVANE_UNEXPECTED;
	// Ports are numbered from 0: the port count itself names no port.
	if (port >= ports) {
		logerr("Got an invalid port from a TARN message: %d", port);
		return EKORVANE_UNEXPECTED;
	}
	// Low ids are pseudo devices, stored in groups of one slot per port after the ports' own
	// slots. With 6 ports, id 1 on port 2 gives 1 * 6 + 2 = slot 8; a real device on port 2 is in
	// slot 2.
	const int slot = id < KORVANE_TARN_FIRST_DEVICE_ID ? id * ports + port : port;
	if (slot >= KORVANE_DEVICE_MAXCHILDREN)
		return EKORVANE_UNEXPECTED;
	KorvaneDevice *child = getChild(hub, slot);
	// Data for an empty slot is dropped as a success, so the caller goes on to the report's
	// remaining frames.
	if (child == nullptr)
		return EKORVANE_OK;
	const int childId = child->deviceInfo.UDD != nullptr ? static_cast<int>(child->deviceInfo.UDD->tarnID) : -1;
	if (childId == id) {
		// The device is handed the count byte together with its packet, hence count + 1 bytes from
		// the third byte on.
		if (child->dataInput != nullptr)
			(void)child->dataInput(child, frame + 2, count + 1);
	} else {
		loginfo("Seeing TARN Data on Port: %d for TARN Device: 0x%03x, but device in structure is: 0x%03x", port,
		    static_cast<unsigned>(id), static_cast<unsigned>(childId));
		holdInput(hub, port, KORVANE_HUBHOLD_FOREIGNDATA);
		// The frame is dropped and the scanning thread is woken to bring the slot in step with the
		// port.
		NotifyCentralThread();
	}
	KorvaneRelease(&child);
	return EKORVANE_OK;
}

// Every packet in flight was lost with the report: its sender hears 4, and
// the ports with outstanding bytes wait for the next status.
void killOutstanding(KorvaneDevice *hub) {
	KorvaneHubDevice *h = hubOf(hub);
	const int ports = hubPortCountOf(hub);
	loginfo("Killing outstanding packets on hub");
	KorvaneLock(hub);
	for (int p = 0; p < ports; p++) {
		// A port with nothing outstanding keeps its zero and can still be claimed; the others
		// block claims until a status arrives.
		if (h->txInUse[p] != 0)
			h->txInUse[p] = -1;
		_setPacketsReturnCode(hub, p, EKORVANE_INTERRUPTED);
	}
	KorvaneUnlock(hub);
}

} // namespace

extern "C" {

// Returns the hold that was set before, so a caller can put it back.
KorvaneHubInputHold setHubInputHoldForTest(KorvaneHubInputHold hold) { return inputHold.exchange(hold); }

KorvaneHubDevice *hubOf(KorvaneDevice *device) {
	if (device == nullptr || device->driver != &hubDriver)
		return nullptr;
	// The cast relies on the device being the first part of the hub structure; the driver check
	// above keeps other devices from being read as hubs.
	return reinterpret_cast<KorvaneHubDevice *>(device);
}

KorvaneReturnCode hubInit(KorvaneDevice *hub) {
	KorvaneHubDevice *h = reinterpret_cast<KorvaneHubDevice *>(hub);
	// -1 means unknown, not empty: claims wait until the hub has reported its real free space.
	for (int64_t &count : h->txInUse)
		count = -1;
	h->txBufferSize = KORVANE_HUB_TX_BUFFER_SIZE;
	h->expectedSequence = -1;
	h->txStatusWarned = 0;
	hub->packetTracking = mallocKorvanePacketTrackers();
	return EKORVANE_OK;
}

int sendHubPacket(KorvaneDevice *hub, int hubPacketType, const uint8_t *bytes, size_t length) {
	ZUL_ASSERT(hub != nullptr && (bytes != nullptr || length == 0));
	uint8_t packet[KORVANE_MAX_PACKET_SIZE];
	// One byte is kept for the packet type, so the payload must be shorter than both the local
	// buffer and the hub's largest packet.
	if (length + 1 > sizeof packet || length + 1 > getMaxOutPacketSize(hub))
		return EKORVANE_INVALIDARG;
	packet[0] = static_cast<uint8_t>(0x40 | hubPacketType);
	if (length > 0)
		memcpy(packet + 1, bytes, length);
	return KorvaneDevice_sendpacket(hub, packet, length + 1);
}

int KorvaneHubDevice_setPortMode(KorvaneDevice *hub, int port, int mode) {
	if (!KorvaneCKFlags(hub, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	const uint8_t data[2] = {static_cast<uint8_t>(port), static_cast<uint8_t>(mode)};
	return sendHubPacket(hub, TARNHUB_HUBPACKET_SETPORTMODE, data, sizeof data);
}

int KorvaneHubDevice_makePacket(KorvaneDevice *hub, KorvaneDevice *device, int packetId, const uint8_t *bytes,
    size_t length, uint8_t *buffer, size_t *bufferLength) {
	ZUL_ASSERT(hub != nullptr && device != nullptr && bytes != nullptr && buffer != nullptr && bufferLength != nullptr);
	const size_t maxOut = getMaxOutPacketSize(hub);
	// On entry *bufferLength is the buffer's capacity, which must hold the hub's largest packet
	// even when this one is shorter; on success it becomes the packet's length.
	if (*bufferLength < maxOut || length + 4 > maxOut)
		return EKORVANE_INVALIDARG;
	const uint32_t id = device->deviceInfo.UDD != nullptr ? device->deviceInfo.UDD->tarnID : 0;
	// Four header bytes: port, low id byte, top id bits in the high nibble, packet id. Port 3, id
	// 0x123 and packet 9 give 23 23 10 09.
	buffer[0] = static_cast<uint8_t>(0x20 | (device->deviceInfo.hubPort & 0x07));
	buffer[1] = static_cast<uint8_t>(id & 0xFF);
	buffer[2] = static_cast<uint8_t>(((id >> 8) & 0x0F) << 4);
	buffer[3] = static_cast<uint8_t>(packetId);
	memcpy(buffer + 4, bytes, length);
	*bufferLength = length + 4;
	return EKORVANE_OK;
}

int KorvaneHubDevice_claimPacketSpace(KorvaneDevice *hub, int port, size_t length) {
	KorvaneHubDevice *h = hubOf(hub);
	if (h == nullptr || port < 0 || port >= hubPortCountOf(hub))
		return EKORVANE_INVALIDARG;
	const int64_t size = static_cast<int64_t>(length);
	const uint64_t deadline = zul_gettime_usec() + kClaimLimitMs * 1000ull;
	KorvaneLock(hub);
	if (KorvaneCKFlagsNoLock(hub, KORVANE_ATTACHED_FLAG) == 0) {
		KorvaneUnlock(hub);
		return EKORVANE_NOTATTACHED;
	}
	// The sum must stay below the buffer size: with a size of 100 and 90 in use, 9 bytes pass and
	// 10 wait. A length that reaches the size by itself can never fit and times out. The test is
	// repeated after each wake, since the broadcast may concern another port.
	while (h->txInUse[port] == -1 || h->txInUse[port] + size >= h->txBufferSize) {
		const uint64_t now = zul_gettime_usec();
		if (now >= deadline) {
			KorvaneUnlock(hub);
			logdebug("Timed out claiming packet space.");
			return EKORVANE_TIMEOUT;
		}
		// Rounded up, so that a remainder under a millisecond waits 1 ms and not 0, which would
		// spin until the deadline.
		const uint64_t leftMs = (deadline - now + 999) / 1000;
		(void)KorvaneTimedWait(hub, static_cast<uint32_t>(leftMs));
	}
	h->txInUse[port] += size;
	const int remaining = static_cast<int>(h->txBufferSize - h->txInUse[port]);
	KorvaneUnlock(hub);
	logverbose("Claiming %d bytes, %d remaining, Port %d", static_cast<int>(length), remaining, port);
	return EKORVANE_OK;
}

void KorvaneHubDevice_releasePacketSpace(KorvaneDevice *hub, int port, size_t length) {
	KorvaneHubDevice *h = hubOf(hub);
	if (h == nullptr || port < 0 || port >= KORVANE_HUB_MAX_PORTS)
		return;
	KorvaneLock(hub);
	// An unknown count is left alone: subtracting from -1 would turn the marker into a false
	// number.
	if (h->txInUse[port] != -1) {
		h->txInUse[port] -= static_cast<int64_t>(length);
		// A count refreshed by a status report meanwhile may be below what
		// is given back; it never goes below empty.
		if (h->txInUse[port] < 0)
			h->txInUse[port] = 0;
		logverbose("Releasing %d bytes, %d remaining, Port %d", static_cast<int>(length),
		    static_cast<int>(h->txBufferSize - h->txInUse[port]), port);
		KorvaneBroadcast(hub);
	}
	KorvaneUnlock(hub);
}

KorvaneReturnCode hubInitAfterOpen(KorvaneDevice *hub) {
	KorvaneHubDevice *h = hubOf(hub);
	if (h == nullptr || !knownHubUid(hub)) {
		logerr("Unexpected device");
		return EKORVANE_UNEXPECTED;
	}
	KorvaneLock(hub);
	h->txBufferSize = KORVANE_HUB_TX_BUFFER_SIZE;
	for (int64_t &count : h->txInUse)
		count = -1;
	KorvaneUnlock(hub);
	// The read thread runs already: it forgets the sequence number and the
	// split frame itself, before its next report.
	storeFlag(&h->inputReset, 1);
	// Cleared before the request is sent, so that an answer arriving at once is not wiped out.
	storeFlag(&h->txCountsKnown, 0);
	storeFlag(&h->txStatusWanted, 0);

	// Sent directly even for a mesh hub: this thread is not the one that reads, as the wait for
	// reads below requires.
	const int res = sendHubPacket(hub, TARNHUB_HUBPACKET_GETTXBUFFERSTATUS, nullptr, 0);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	for (int i = 0; i < kStatusPolls && loadFlag(&h->txCountsKnown) == 0; i++)
		(void)waitForReads(hub, 1, kStatusPollMs);
	// The open still succeeds; claims then wait for a later status or time out.
	if (loadFlag(&h->txCountsKnown) == 0)
		logerr("Unable to recover TX buffer free space values. Continuing anyways.");
	return EKORVANE_OK;
}

KorvaneReturnCode hubClose(KorvaneDevice *hub) {
	waitForAllPendingPackets(hub);
	return EKORVANE_OK;
}

void hubSendWantedTXStatus(KorvaneDevice *hub) {
	KorvaneHubDevice *h = hubOf(hub);
	// The exchange takes the request in one step, so one raised afterwards is kept for the next
	// call. A request for a closed hub is dropped, since the next open asks for the status itself.
	if (h == nullptr || __atomic_exchange_n(&h->txStatusWanted, 0, __ATOMIC_ACQ_REL) == 0)
		return;
	if (!KorvaneCKFlags(hub, KORVANE_OPEN_FLAG))
		return;
	if (sendHubPacket(hub, TARNHUB_HUBPACKET_GETTXBUFFERSTATUS, nullptr, 0) != EKORVANE_OK)
		logerr("Error sending TARNHUB_HUBPACKET_GETTXBUFFERSTATUS msg to Hub after a packet loss.");
}

KorvaneReturnCode hubDataInput(KorvaneDevice *hub, const uint8_t *report, size_t length) {
	KorvaneHubDevice *h = hubOf(hub);
	if (h == nullptr || !knownHubUid(hub)) {
		logerr("Unexpected Device");
		return EKORVANE_UNEXPECTED;
	}
	// Done before the report is examined, so that its sequence number is not compared with one
	// from an earlier open.
	if (__atomic_exchange_n(&h->inputReset, 0, __ATOMIC_ACQ_REL) != 0) {
		h->expectedSequence = -1;
		h->splitCount = 0;
	}
	if (report == nullptr || length < 2)
		return EKORVANE_UNEXPECTED;
	const int sequence = (report[0] >> 4) & 7;
	const size_t codes = report[0] & 0x0F;
	const size_t continuation = report[1] & kCountMask;
	// The length is at least 2 here, so the subtraction cannot wrap.
	if (codes > length - 2) {
		logerr("Return codes of a Hub report run past the report");
		return EKORVANE_UNEXPECTED;
	}
	// Return codes sit at the tail: a 64-byte report with 3 code bytes has its message and frames
	// in bytes 2 to 60.
	const size_t end = length - codes;
	size_t pos = 2;

	// Codes are handled first, so space is given back even when the message or frames turn out
	// unreadable, and before a loss interrupts the packets still outstanding.
	processPacketReturnCodes(hub, report + end, codes);

	if ((report[1] & kMessageFlag) != 0) {
		size_t used = 0;
		const int res = processHubMessage(hub, report + pos, end - pos, &used);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
		pos += used;
	}

	bool lost = false;
	// Bytes that continue a frame whose start was not kept are skipped, limited to this report's
	// data.
	const size_t skippable = continuation < end - pos ? continuation : end - pos;
	if (h->expectedSequence == -1) {
		pos += skippable;
	} else if (h->expectedSequence != sequence) {
		logwarn("One or more data packets were lost on the Hub.");
		h->splitCount = 0;
		pos += skippable;
		lost = true;
		requestTXStatus(hub);
	} else if (continuation > 0 && h->splitCount == 0) {
		logerr("Problem with split data in tarn packet. This should be a firmware/library bug.");
		return EKORVANE_UNEXPECTED;
	}
	// Numbers run from 0 to 7 and wrap. A return above leaves the old number, so an expected 3
	// then meets 4 and is handled as a loss, which resynchronizes.
	h->expectedSequence = (sequence + 1) % 8;

	if (h->splitCount > 0) {
		const size_t held = static_cast<size_t>(h->splitCount);
		// The continuation must be in this report's data and finish a frame
		// the buffer can hold; otherwise the frame is dropped.
		if (continuation > end - pos || held + continuation > sizeof h->split) {
			logerr("Split data in a tarn packet runs past the report or the split buffer.");
			h->splitCount = 0;
			return EKORVANE_UNEXPECTED;
		}
		memcpy(h->split + held, report + pos, continuation);
		pos += continuation;
		const int res = processTarnPacket(hub, h->split, held + continuation);
		h->splitCount = 0;
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
	}

	// A byte without the start bit ends the frames, whatever follows it before the return codes.
	while (pos < end && (report[pos] & kFrameStart) != 0) {
		// The count byte must be in the report before it can be read; a header cut short goes to
		// the split buffer like a cut packet.
		if (pos + kFrameHeader <= end) {
			if ((report[pos + 2] & kMessageFlag) != 0) {
				logerr("Got an unexpected MSG in tarn data: 0x%02x", report[pos + 2]);
				return EKORVANE_UNEXPECTED;
			}
			const size_t frame = kFrameHeader + (report[pos + 2] & kCountMask);
			if (pos + frame <= end) {
				const int res = processTarnPacket(hub, report + pos, frame);
				if (res != EKORVANE_OK)
					return static_cast<KorvaneReturnCode>(res);
				pos += frame;
				continue;
			}
		}
		// The frame continues in the next report (it is never longer than
		// the split buffer).
		memcpy(h->split, report + pos, end - pos);
		h->splitCount = static_cast<int32_t>(end - pos);
		break;
	}

	if (lost)
		killOutstanding(hub);
	return EKORVANE_OK;
}

} // extern "C"
