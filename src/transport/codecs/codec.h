/*
 * The shape of a hub-port codec: the per-model part of the hub-port device
 * driver, as a pair of pure functions.
 *
 *   decode: one packet from the device (its packet type and payload) to the
 *           bridge packets it means for the channel (value changes, error
 *           events), in the order they go out;
 *   encode: one bridge packet from a channel to the packets it takes on the
 *           bus; several packets are sent as one transaction.
 *
 * A codec does no I/O, takes no lock and touches no channel or device: it
 * sees what the shell (transport/hubport.h) copies for it into a
 * HubPortCodecChannel, reads the device's bytes with a ByteReader
 * (util/packing.h) so that a short packet fails instead of being read past
 * its end, and writes its results into the records below. The shell sends
 * the packets and queues the bridge packets. So a codec is tested on bytes
 * alone (tests/transport/codec_harness.h).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_CODECS_CODEC_H
#define KORVANE_TRANSPORT_CODECS_CODEC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "korvane22/bridgepacket.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Most payload bytes of one packet to a hub-port device. */
#define HUBPORT_MAX_PAYLOAD 48
/* Most packets one bridge packet becomes, and most bridge packets one
 * device packet becomes. The largest request is a bitmap that fills the
 * graphic display (128 x 64 pixels: a header and 22 data packets), or a
 * user-font glyph of that size with its two frame-buffer switches. */
#define HUBPORT_MAX_PACKETS 32
#define HUBPORT_MAX_EVENTS 16

/* What a codec knows of the channel a packet is for. */
typedef struct HubPortCodecChannel {
	uint32_t channelUid; /* uid of the channel's definition: which of the model's channels */
	int32_t index;       /* the channel's index within its kind */
	int32_t uniqueIndex; /* the channel's slot on the device */
	uint32_t deviceUid;  /* uid of the device's definition row */
	int32_t version;     /* the device's firmware version */
	const void *model;   /* the device's model constants (its driver's model row); null: none */
	/* A display channel's state that its multi-packet commands need (the
	 * channel class's cached values); all 0 for every other channel. */
	struct {
		int32_t screenWidth, screenHeight; /* pixels */
		int32_t frameBuffer;               /* the active frame buffer, 0 to 2 */
		/* A font's cell size by font number (Korvane_LCDFont, 0 unused); 0
		 * for a user font whose size was never set. */
		int32_t fontWidth[6], fontHeight[6];
		int32_t maxCharacters[3]; /* character cells of user fonts 1 and 2 (0 unused) */
	} display;
	/* A sound channel's state that its level reports need: the overall
	 * level the codec last raised (the class's lastdB, which only the codec
	 * writes, through the shell: HubPortEvents.sound) and the class's change
	 * trigger, 1e300 while unknown; both 0 for every other channel. */
	struct {
		double lastDB;
		double changeTrigger;
	} sound;
	/* The class's last reported values that the motor, position-controller
	 * and stepper codecs compare a status report with: the braking strength
	 * of a DC or BLDC motor channel (1e300 while unknown), the raw position
	 * of a BLDC motor or position-controller channel, and a stepper's moving
	 * state (0, 1, or 2 while unknown). 0 for every other channel. */
	struct {
		double brakingStrength;
		int64_t position;
		int32_t isMoving;
	} last;
} HubPortCodecChannel;

/* One packet to the device: its packet type and payload. */
typedef struct HubPortPacket {
	uint8_t type;
	uint8_t length; /* payload bytes, at most HUBPORT_MAX_PAYLOAD */
	uint8_t payload[HUBPORT_MAX_PAYLOAD];
} HubPortPacket;

/* What encode produced, in send order. */
typedef struct HubPortPackets {
	size_t count;
	HubPortPacket packet[HUBPORT_MAX_PACKETS];
} HubPortPackets;

/* What decode produced, in the order they go to the channel; each holds
 * one reference, which whoever takes the record over releases
 * (hubPortEventsClear). A decode starts from a zeroed record. */
typedef struct HubPortEvents {
	size_t count;
	BridgePacket *packet[HUBPORT_MAX_EVENTS];
	/* Channel state the decode asks the shell to store on the channel
	 * before its packets are queued (the codec touches no channel): a sound
	 * channel's last raised level, which the change trigger of its next
	 * report is applied to. Stored only when storeLastDB is set. */
	struct {
		uint8_t storeLastDB;
		double lastDB;
	} sound;
} HubPortEvents;

/* What a request that talks to the device step by step sees of the bus
 * (a firmware upload sends one packet, waits for its answer and reports
 * progress before it builds the next). The shell gives the device's; a
 * test gives its own. */
typedef struct HubPortLink {
	void *context;
	/* Sends one packet and answers the device's status for it. */
	int (*send)(void *context, const HubPortPacket *packet);
	/* Sends a one-byte device command (HUBPORT_CMD_...) and answers its
	 * status. */
	int (*command)(void *context, uint8_t command);
	/* Queues a bridge packet on the channel; takes the caller's reference
	 * over whatever it answers. */
	int (*emit)(void *context, BridgePacket *bp);
} HubPortLink;

/* The one-byte device commands. */
#define HUBPORT_CMD_RESET 131
#define HUBPORT_CMD_FIRMWARE_UPGRADE_DONE 140

/* Packet types that are the same for every model. */
#define HUBPORT_PACKET_CALIBRATION_DATA 0xF2 /* from the device */
#define HUBPORT_PACKET_RESET 0xFA
#define HUBPORT_PACKET_ENABLE 0xFB
#define HUBPORT_PACKET_SET_DATA_INTERVAL 0xFC

/* One row of the hub-port codec table, chosen by the device's definition
 * row (the device record's tarnIO). */
typedef struct KorvaneTARNIO {
	/* The codec's name in log lines. */
	const char *name;
	/* One bridge packet to packets for the device; answers 0 with the
	 * packets in out (none: nothing to send), or the request's refusal. */
	KorvaneReturnCode (*encode)(const HubPortCodecChannel *channel, const BridgePacket *bp, HubPortPackets *out);
	/* One device packet (data[0] is its packet type; length counts it and
	 * the payload) to bridge packets in out; answers 0, or the code of a
	 * packet it cannot use (what was added to out before stays there). */
	KorvaneReturnCode (*decode)(
	    const HubPortCodecChannel *channel, const uint8_t *data, size_t length, HubPortEvents *out);
	/* For a model whose requests talk to the device step by step: when set,
	 * the shell hands it every request instead of encode. Null for most. */
	KorvaneReturnCode (*transfer)(
	    const HubPortCodecChannel *channel, const BridgePacket *bp, const HubPortLink *link) = nullptr;
} KorvaneTARNIO;
typedef KorvaneTARNIO HubPortCodec;

/* Appends a packet; EKORVANE_INVALIDARG for a payload over 48 bytes (or a
 * null payload with a length), EKORVANE_NOSPC when out is full. */
KorvaneReturnCode hubPortAddPacket(HubPortPackets *out, uint8_t type, const uint8_t *payload, size_t length);
/* Builds a bridge packet of the format language (as bridgeSendToChannel
 * does) and appends it; the format's failure, or EKORVANE_NOSPC when out is
 * full (nothing is appended then). */
KorvaneReturnCode hubPortEmit(HubPortEvents *out, uint32_t packetType, const char *format, ...);
KorvaneReturnCode hubPortEmitv(HubPortEvents *out, uint32_t packetType, const char *format, va_list va);
/* Releases every bridge packet still in the record; count becomes 0. */
void hubPortEventsClear(HubPortEvents *events);

/* The data-interval packet (HUBPORT_PACKET_SET_DATA_INTERVAL, u16
 * big-endian milliseconds) of a request's uint32 entry 0; an interval that
 * does not fit 16 bits is refused with EKORVANE_INVALIDARG, not cut to its
 * low bits. */
KorvaneReturnCode hubPortAddDataInterval(HubPortPackets *out, const BridgePacket *bp);
/* Whether entry index of the request exists and has the entry type
 * (BPE_...): codecs check what they read, so that a request of an
 * unexpected shape is refused instead of asserted on. */
int hubPortEntryIs(const BridgePacket *bp, int index, uint32_t entryType);

/* The refusals every codec logs (each answers EKORVANE_UNEXPECTED): a
 * channel that is not one of the model's, a packet type the codec does not
 * handle, any request to a model that takes none, any packet from a model
 * that sends none. They are logged through zul_log_err: at the critical
 * level and on standard error. */
KorvaneReturnCode hubPortInvalidChannel(void);
KorvaneReturnCode hubPortUnexpectedType(void);
KorvaneReturnCode hubPortNoCommands(void);
KorvaneReturnCode hubPortNoPackets(void);

/* A packet from the device that ends before its layout does: logged, and
 * answered with EKORVANE_INVALIDPACKET (nothing is raised for it). The two
 * codec families word the log line their own way: hubPortShortPacket names
 * the packet's type, hubPortShortReport also its length (data and length
 * are the whole packet, type byte first; length may be 0). */
KorvaneReturnCode hubPortShortPacket(uint8_t type);
KorvaneReturnCode hubPortShortReport(const uint8_t *data, size_t length);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CODECS_CODEC_H */
