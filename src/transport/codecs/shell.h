/*
 * The shell of the hub-port device driver around its model's codec
 * (transport/codecs/codec.h): the send and receive steps that are the same
 * for every model. The shell frames and sends what the codec encoded and
 * queues what it decoded; the codec itself stays pure.
 *
 * The bus packet of a hub-port device: a header byte whose low 6 bits
 * count the bytes that follow and whose bit 6 says a channel byte follows
 * (the channel's slot on the device, when it is not 0), then the packet
 * type and the payload.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_CODECS_SHELL_H
#define KORVANE_TRANSPORT_CODECS_SHELL_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/export.h"
#include "transport/codecs/codec.h"

KORVANE_BEGIN_DECLS

/* Frames a packet for the channel in slot uniqueIndex: the short header
 * for slot 0, the header with a channel byte otherwise. Answers 0 with the
 * framed length in *length, or EKORVANE_INVALIDARG for a slot outside 0..63,
 * a payload over 48 bytes or a frame larger than capacity. */
int hubPortFramePacket(
    int32_t uniqueIndex, const HubPortPacket *packet, uint8_t *buffer, size_t capacity, size_t *length);

/* Reads the header of a packet from the device: the channel slot (0 when
 * the packet has no channel byte) and its data, the packet type first.
 * EKORVANE_UNEXPECTED when the header counts no data byte or more bytes
 * than length holds (the packet is then unusable). */
int hubPortParsePacket(
    const uint8_t *bytes, size_t length, int32_t *uniqueIndex, const uint8_t **data, size_t *dataLength);

/* What the codec sees of a channel of a hub-port device; for a display
 * channel also its cached geometry, frame buffer and font cells. */
void hubPortCodecChannel(KorvaneChannel *channel, HubPortCodecChannel *out);

/* Frames one packet for the channel and sends it to its device, waiting
 * for the device's status, which is answered (EKORVANE_NOTATTACHED for a
 * channel without a device). */
int hubPortSendOne(KorvaneChannel *channel, const HubPortPacket *packet);
/* Sends a one-byte device command (HUBPORT_CMD_...) through the device's
 * hub and answers its status. */
int hubPortSendCommand(KorvaneChannel *channel, uint8_t command);

/* The send step: a codec with a transfer hook gets the request and the
 * channel's bus (HubPortLink) and answers it. Otherwise the codec encodes
 * the channel's bridge packet; one packet is sent and its answer waited
 * for, several go out as one transaction on the channel (a failed send
 * stops the rest; the transaction's answers are still collected). Answers
 * the codec's refusal, the transaction's failure, else the failed send;
 * 0 when the codec had nothing to send. */
int hubPortSend(const HubPortCodec *codec, KorvaneChannel *channel, const BridgePacket *bp);

/* The receive step for one packet from the device (bytes from its header
 * byte on): a packet whose header does not fit is refused with
 * EKORVANE_UNEXPECTED; a packet for a slot without an attached channel
 * (64 and above included) is dropped with 0, and so is calibration data
 * (HUBPORT_PACKET_CALIBRATION_DATA), which is no codec's. Otherwise the codec decodes it
 * and its bridge packets are queued on the channel in order: the first
 * failing queue is answered and the rest are released unsent; else the
 * decode's result is answered. */
int hubPortReceive(const HubPortCodec *codec, KorvaneDevice *device, const uint8_t *bytes, size_t length);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CODECS_SHELL_H */
