/*
 * The requests of hub-port devices that take several packets: text,
 * bitmaps and user-font glyphs on the graphic display, and the
 * magnetometer's correction parameters. Each encodes one bridge packet
 * into the packets it takes, in send order; the shell sends them as one
 * transaction on the channel (a failed packet stops the rest), so the
 * caller gets one answer.
 *
 * They are encoders of the codec shape (transport/codecs/codec.h): pure,
 * reading the display state from the channel record's display field.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_CODECS_MULTIPACKET_H
#define KORVANE_TRANSPORT_CODECS_MULTIPACKET_H

#include "korvane22/bridgepacket.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "transport/codecs/codec.h"

KORVANE_BEGIN_DECLS

/* BP_WRITETEXT on a graphic display: runs of text in the font's cells. */
KorvaneReturnCode hubPortEncodeWriteText(
    const HubPortCodecChannel *channel, const BridgePacket *bp, HubPortPackets *out);
/* BP_WRITEBITMAP on a graphic display: a bitmap header and its pixels. */
KorvaneReturnCode hubPortEncodeWriteBitmap(
    const HubPortCodecChannel *channel, const BridgePacket *bp, HubPortPackets *out);
/* BP_SETCHARACTERBITMAP on a graphic display: a user-font glyph. */
KorvaneReturnCode hubPortEncodeSetCharacterBitmap(
    const HubPortCodecChannel *channel, const BridgePacket *bp, HubPortPackets *out);
/* BP_SETCORRECTIONPARAMETERS on a magnetometer or spatial channel. */
KorvaneReturnCode hubPortEncodeSetCorrectionParameters(
    const HubPortCodecChannel *channel, const BridgePacket *bp, HubPortPackets *out);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CODECS_MULTIPACKET_H */
