/*
 * The smart hub and its hub-port bus: the hub's own packets, the packets
 * and one-byte commands of hub-port devices, the wrapping of a port's
 * packet for the hub, the hub's transmit-space accounting and input
 * reports, the periodic port scan and the hub-port codec rows.
 * The core reaches them through the hub's ParentOps record
 * (transport/transport.h); the hub's driver record is device/hub.cpp.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_HUB_H
#define KORVANE_TRANSPORT_HUB_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

struct KorvaneTARNIO;
struct KorvaneNetConn;
struct KorvaneTransaction;

/* Most ports of any hub; bytes of one port's transmit buffer in the hub. */
#define KORVANE_HUB_MAX_PORTS 6
#define KORVANE_HUB_TX_BUFFER_SIZE 128
/* Bytes of a frame begun in one report that the hub record can hold until
 * the next report finishes it: the largest frame (3 header bytes and 63
 * packet bytes), so that no frame the hub can send is lost. */
#define KORVANE_HUB_SPLIT_BUFFER_SIZE 66
/* The bytes in use in a transmit buffer of `size` bytes that a status
 * report's count of free bytes means: size - 1 - freeBytes. The count is
 * the board's word: more than size - 1 free bytes is taken as size - 1
 * (none in use), so that the count never goes negative, which would let
 * senders claim more than the buffer holds, nor to -1, the mark of a count
 * not known yet; *beyond is set to 1 then (left alone otherwise). */
static inline int64_t hubTxInUseOfStatus(int64_t size, uint8_t freeBytes, int *beyond) {
	if (freeBytes > size - 1) {
		*beyond = 1;
		return 0;
	}
	return size - 1 - freeBytes;
}

/* A stored port string: at most 63 characters and the terminating zero. */
#define KORVANE_HUB_PORTSTRING_SIZE 64

/* Bus ids below this describe the port itself (empty or a port mode). */
#define KORVANE_TARN_FIRST_DEVICE_ID 16

/* The hub's own packets (the first byte is 0x40 | type). */
#define TARNHUB_HUBPACKET_SETPORTMODE 0
/* TARNHUB_HUBPACKET_UPGRADE_FIRMWARE (1) is bridge/channel_bridge.h's. */
#define TARNHUB_HUBPACKET_GETTXBUFFERSTATUS 2
#define TARNHUB_HUBPACKET_SETPORTPOWER 3
#define TARNHUB_HUBPACKET_MESHMODE 4

/* One-byte device commands (TARN_CMD_RESET, 131, is channel_bridge.h's). */
#define TARN_CMD_FIRMWARE_UPGRADE_DONE 140

/* The packet types of calibration, common to every hub-port device. */
#define TARN_PACKET_TYPE_CALIBRATION_ENTER 0xF0
#define TARN_PACKET_TYPE_CALIBRATION_WRITE 0xF1
#define TARN_PACKET_TYPE_CALIBRATION_DATA 0xF2
#define TARN_PACKET_TYPE_CALIBRATION_EXIT 0xF3
/* Most data bytes of one calibration write. */
#define TARN_CALIBRATION_MAX_WRITE 46

/*
 * The hub driver's record. The transmit counts are under the hub's object
 * lock (waits on its condition); the sequence number and the split frame
 * are touched by the hub's input path only, one report at a time; the
 * stored port string is written by the mesh scan (or a phone platform
 * layer) and read by the port scan, both on the scanning thread.
 */
typedef struct KorvaneHubDevice {
	KorvaneDevice korv;
	int64_t txInUse[KORVANE_HUB_MAX_PORTS]; /* bytes claimed per port; -1: unknown until the hub reports */
	uint8_t txCountsKnown;                  /* a status report arrived since opening (atomic) */
	int64_t txBufferSize;                   /* bytes per port */
	int32_t expectedSequence;               /* -1 until the first report after opening */
	uint8_t split[KORVANE_HUB_SPLIT_BUFFER_SIZE];
	int32_t splitCount; /* bytes held in split; 0: no frame pending */
	char portString[KORVANE_HUB_PORTSTRING_SIZE];
	uint8_t txStatusWanted; /* a mesh hub's status request waits for the scanning thread (atomic) */
	uint8_t txStatusWarned; /* a status beyond the buffer was logged (input path only) */
	uint8_t inputReset;     /* set by the open, taken by the input path: no sequence or split kept (atomic) */
} KorvaneHubDevice;

/* The hub's record, or null for a device that is not a hub. */
KorvaneHubDevice *hubOf(KorvaneDevice *device);
/* The hub's port count (first channel count of its row); 0 for a device
 * that is not a hub. */
int hubPortCountOf(const KorvaneDevice *hub);

/* ---------------------------------------------------------------------- */
/* Sending                                                                 */

/* A hub-port device packet (kind 0) or one-byte command (kind non-zero,
 * packetType TARN_CMD_...), without a transaction. */
int sendTARNPacket(
    KorvaneChannel *channel, int kind, int packetType, const uint8_t *bytes, size_t length, void *replyContext);
/* The same inside a transaction (null: none). */
int sendTARNPacketTransaction(KorvaneChannel *channel, int kind, int packetType, const uint8_t *bytes, size_t length,
    struct KorvaneTransaction *transaction, void *replyContext);
int sendTARNDataPacket(
    KorvaneChannel *channel, int packetType, const uint8_t *bytes, size_t length, void *replyContext);
int sendTARNDataPacketTransaction(KorvaneChannel *channel, int packetType, const uint8_t *bytes, size_t length,
    struct KorvaneTransaction *transaction, void *replyContext);
/* The return code of a hub-port device's status byte for a packet. */
KorvaneReturnCode TARNPacketStatusCode_to_KorvaneReturnCode(int status);

/* A packet to the hub itself: [0x40 | type][bytes]. */
int sendHubPacket(KorvaneDevice *hub, int hubPacketType, const uint8_t *bytes, size_t length);
/* Puts a port into a mode (0 a smart device, 1..4 a port mode): 52 when the
 * hub is not attached. */
int KorvaneHubDevice_setPortMode(KorvaneDevice *hub, int port, int mode);
/* Wraps a port device's packet for the hub into buffer (capacity in
 * *bufferLength, then the wrapped length). */
int KorvaneHubDevice_makePacket(KorvaneDevice *hub, KorvaneDevice *device, int packetId, const uint8_t *bytes,
    size_t length, uint8_t *buffer, size_t *bufferLength);
/* Reserves room for a wrapped packet in the port's transmit buffer,
 * waiting at most 2 s while the count is unknown or the buffer full: 0, 52
 * when the hub is not attached, 3 when no room came, 21 for a port the hub
 * does not have. Releasing gives the room back and wakes the claimers. */
int KorvaneHubDevice_claimPacketSpace(KorvaneDevice *hub, int port, size_t length);
void KorvaneHubDevice_releasePacketSpace(KorvaneDevice *hub, int port, size_t length);

/* ---------------------------------------------------------------------- */
/* The driver's slots (device/hub.cpp holds the record)                    */

KorvaneReturnCode hubInitAfterOpen(KorvaneDevice *hub);
KorvaneReturnCode hubInit(KorvaneDevice *hub);
KorvaneReturnCode hubClose(KorvaneDevice *hub);
/* One input report of the hub. 28 for a report that cannot be read (an
 * unknown message kind, a message or frame running past the data, a frame
 * for a port the hub does not have, continuation bytes without a pending
 * frame). */
KorvaneReturnCode hubDataInput(KorvaneDevice *hub, const uint8_t *report, size_t length);
/* The hub channel's requests. */
KorvaneReturnCode hubBridgeInput(KorvaneChannel *channel, BridgePacket *bp);
/* Sends a status request the input path of a mesh hub left for the
 * scanning thread (a mesh hub's sends wait for the dongle's answer, which
 * only the dongle's read thread can bring). */
void hubSendWantedTXStatus(KorvaneDevice *hub);

/* ---------------------------------------------------------------------- */
/* Scanning                                                                */

/* Reads the hub's port string and attaches, keeps, replaces or detaches
 * the devices on its ports. Takes devicesLock itself for each attach. */
KorvaneReturnCode scanTarnDevices(KorvaneDevice *hub);
/* One child slot: keeps, replaces or creates the device of the bus id and
 * version on the port; 2 when no row describes them. */
KorvaneReturnCode scanTarnDevice(KorvaneDevice *hub, int slot, int tarnId, int version, int port);
/* A port the hub reports in a port mode while an attached channel wants
 * its smart device: puts the port back into smart-device mode. */
KorvaneReturnCode resetTARNPortModeIfNeeded(KorvaneDevice *hub, int port, int mode);
/* Detaches the child in the slot and empties the slot unless another
 * device took it meanwhile (devicesLock not held). */
void hubDropChild(KorvaneDevice *hub, int slot, KorvaneDevice *child);
/* For tests only: a function called on the hub's read thread with the hub,
 * the port and the point of the input path: when a frame comes for a port
 * whose slot holds a device of another bus id, before the central thread is
 * woken (KORVANE_HUBHOLD_FOREIGNDATA), and when the hub reports
 * a port's device detached, before the device is dropped
 * (KORVANE_HUBHOLD_DETACHED); null for none. Answers the one installed
 * before. */
#define KORVANE_HUBHOLD_FOREIGNDATA 1
#define KORVANE_HUBHOLD_DETACHED 2
typedef void (*KorvaneHubInputHold)(KorvaneDevice *hub, int port, int point);
KorvaneHubInputHold setHubInputHoldForTest(KorvaneHubInputHold hold);
/* Decodes one six-character port-string entry. */
void decodeTarnEntry(const char *entry, int *tarnId, int *version);
/* The hub-port row of a bus id whose version range holds the version, or
 * null. */
const KorvaneUniqueDeviceDef *tarnRowOf(int tarnId, int version);

/* Builds and attaches the hub-port device that a device server announced
 * under a hub mirrored from it: a network device of the hub-port row of
 * tarnId whose version range holds version, with the hub's serial number,
 * in child slot slot (0..49) on hub port port (below the hub's port count),
 * known to the server as remoteDeviceId. A device still in the slot is
 * detached first. Takes devicesLock. 21 for a slot or port out of range, 2
 * when no row fits or the hub is detaching; with device non-null the new
 * device is handed out with a reference. */
KorvaneReturnCode addNetTarnDevice(KorvaneDevice *hub, int slot, int tarnId, int version, const char *label, int port,
    uint64_t remoteDeviceId, struct KorvaneNetConn *netConn, KorvaneDevice **device);
/* The hub-port codec row of a definition row's unique id; the DEFAULT row
 * (which refuses everything) for a uid without a codec. */
const struct KorvaneTARNIO *getTARNIO(uint32_t uid);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_HUB_H */
