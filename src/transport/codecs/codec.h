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
 * device packet becomes. */
#define HUBPORT_MAX_PACKETS 16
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
 * (hubPortEventsClear). */
typedef struct HubPortEvents {
	size_t count;
	BridgePacket *packet[HUBPORT_MAX_EVENTS];
} HubPortEvents;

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

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CODECS_CODEC_H */
