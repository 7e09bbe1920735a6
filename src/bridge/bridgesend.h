/*
 * The roads by which a bridge packet leaves the code that built it: to a
 * channel's device as a user request (every channel setter), to a channel
 * as an event (every device driver that reports data), to the network
 * openers of a channel the device server serves, and over one network
 * connection as a request, reply or event.
 *
 * Ownership: the device-direction and channel-direction functions
 * (bridgeSendBPToDevice[WithReply], bridgeSendBPToChannel[NC]) take over the
 * caller's reference to the packet in every case, success or failure; the
 * network-direction functions only read the packet. The format-building
 * variants own the packet they build.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE22_BRIDGESEND_H
#define KORVANE22_BRIDGESEND_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "korvane22/bridgepacket.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

struct KorvaneNetConn;

/* ---------------------------------------------------------------------- */
/* Device direction: requests of a channel                                 */

/*
 * Builds a packet of the type from the format and its arguments (the
 * format language of createBridgePacket) and sends it as a request. A
 * format failure answers its code (21 or 54) and sends nothing. Without a
 * callback the call waits for the request's result (at most 60 s); with
 * one it answers 0 once the request is queued and the result reaches the
 * callback later.
 */
int bridgeSendToDevice(KorvaneChannel *channel, uint32_t packetType, Korvane_AsyncCallback callback, void *context,
    const char *format, ...);
/* As bridgeSendToDevice; a synchronous request that succeeds copies the
 * reply text, when there is one, into replyBuffer (cut to replyBufferSize,
 * terminator included). A null replyBuffer answers 8 before anything is
 * built. */
int bridgeSendToDeviceWithReply(KorvaneChannel *channel, uint32_t packetType, Korvane_AsyncCallback callback,
    void *context, char *replyBuffer, size_t replyBufferSize, const char *format, ...);
/* Sends a packet the caller built (its reference is taken over). */
int bridgeSendBPToDevice(KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context, BridgePacket *packet);
int bridgeSendBPToDeviceWithReply(KorvaneChannel *channel, Korvane_AsyncCallback callback, void *context,
    BridgePacket *packet, char *replyBuffer, size_t replyBufferSize);

/* ---------------------------------------------------------------------- */
/* Channel direction: events for a channel                                 */

/* Builds an event packet and queues it on the channel; a format failure
 * answers its code. */
int bridgeSendToChannel(KorvaneChannel *channel, uint32_t packetType, const char *format, ...);
/* The same with the network connection whose request caused the event:
 * the device server's fan-out to network openers skips it. */
int bridgeSendToChannelNC(
    KorvaneChannel *channel, struct KorvaneNetConn *netConn, uint32_t packetType, const char *format, ...);
/* Queues a packet the caller built as an event (its reference is taken
 * over). A channel that is not attached drops it and answers 0. */
int bridgeSendBPToChannel(KorvaneChannel *channel, BridgePacket *packet);
int bridgeSendBPToChannelNC(KorvaneChannel *channel, struct KorvaneNetConn *netConn, BridgePacket *packet);

/* ---------------------------------------------------------------------- */
/* Network direction (the packet stays with the caller)                    */

/* For a channel the device server opened for network clients: sends the
 * packet as an event to every network opener of the channel except the
 * packet's own connection. Any other channel: nothing, 0. */
int bridgeSendBPToNetworkChannelsNoWait(KorvaneChannel *channel, BridgePacket *packet);
/* Sends one packet over one connection: an event, a reply or (any other
 * packet) a request whose reply is waited for (60 s for BP_SENDFIRMWARE,
 * else the network layer's default); the server's reply text becomes the
 * packet's replyString and its result code is answered. */
int networkSendBridgePacket(KorvaneChannel *channel, BridgePacket *packet, struct KorvaneNetConn *netConn);
/* An event sent to several connections is rendered once: into a buffer of
 * the calling thread (valid until its next render), then written to each
 * connection as it is. */
int networkRenderEvent(const BridgePacket *packet, const char **json, size_t *length);
int networkSendRenderedEvent(
    const BridgePacket *packet, const char *json, size_t length, struct KorvaneNetConn *netConn);
/* How many times the network senders have rendered a packet (for tests). */
uint64_t networkBridgePacketRenders(void);
/* 1 when an event of the packet's type may travel as a datagram. */
int allowDataGram(const BridgePacket *packet);

/* Network message type and subtype of a bridge packet, and the reply wait
 * of a firmware image. */
#define KORVANE_MSG_DEVICE 30
#define KORVANE_SMSG_BRIDGEPACKET 70
#define KORVANE_FIRMWARE_REPLY_TIMEOUT_MS 60000

KORVANE_END_DECLS

#endif /* KORVANE22_BRIDGESEND_H */
