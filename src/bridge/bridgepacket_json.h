/*
 * The JSON wire form of bridge packets, and raw data carried inside a packet
 * as base64 text split over several string entries.
 *
 * Wire form (no blanks anywhere):
 *   {"v":0,"s":<source>,"f":<flags>,"p":<type>,"I":<korvId>,"O":<openChannelId>,
 *    "X":<channelIndex>,"c":<entry count>,"e":{\n
 *   "<name or index>":{"t":"<letter>","v":<value>},\n
 *   ...
 *   "<name or index>":{"t":"<letter>","v":<value>}\n
 *   }}
 * Integers are decimal, doubles "%e" (C locale), texts JSON-escaped, arrays
 * [a,b,c], BPE_JSON entries their own text unquoted, BPE_NONE {"t":"0"}.
 *
 * Base64 chunks, appended from some entry on:
 *   "base64datalen" (BPE_UI32, raw bytes), "base64enclen" (BPE_UI32, text
 *   length including the line feeds), then "base64data0", "base64data1", ...
 *   (BPE_STR, 8191 characters each, the last one shorter).
 */
#ifndef KORVANE_BRIDGEPACKET_JSON_H
#define KORVANE_BRIDGEPACKET_JSON_H

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

struct KorvaneNetConn;

/* Largest buffer renderBridgePacketJSON accepts, and largest text. */
#define BRIDGEPACKET_JSON_MAXSIZE 131072
/* Working buffer of one escaped (writer) or raw (reader) text. */
#define BRIDGEPACKET_JSON_STRBUF 16384
/* Characters of one base64 piece. */
#define BRIDGEPACKET_B64_PIECE 8191

/*
 * Writes the wire form of bp into buffer, which holds *size bytes (at most
 * 131072). On success *size becomes the text's length; a NUL follows it.
 * 0; 21 (EKORVANE_INVALIDARG) for a buffer above 131072 bytes or a text that
 * does not fit; 13 (EKORVANE_INVALID) for a text entry whose escaped form
 * exceeds 16384 bytes; 20 (EKORVANE_UNSUPPORTED) for an entry type above 20
 * or a BPE_PTR entry (pointers have no wire form); 28 (EKORVANE_UNEXPECTED)
 * when formatting fails. The buffer's content is unspecified after a
 * failure. Allocates nothing and locks nothing.
 */
KORVANE_API int renderBridgePacketJSON(const BridgePacket *bp, char *buffer, size_t *size);

/*
 * Parses length bytes of text (the text also ends at a NUL) into a new
 * packet: source 2 unless "s" says otherwise, one reference, owned by the
 * caller. Uses the connection's token array, so it runs only on the thread
 * that reads the connection; a null connection parses with a temporary
 * array. 0, or 28 (EKORVANE_UNEXPECTED) for any malformed input, with *bp
 * null. A few malformations log one error line.
 */
KORVANE_API int parseBridgePacketJSON(
    struct KorvaneNetConn *netConn, BridgePacket **bp, const char *text, size_t length);

/* The wire letter of an entry type; "" for a type above 20. */
KORVANE_API const char *bridgePacketEntryType(uint32_t type);
/* The entry type of a wire letter ("I" is BPE_I32ARRAY); BPE_NONE for an
 * unknown letter. */
KORVANE_API BridgePacketEntryType decodeBridgePacketEntryType(const char *letter);

/*
 * Appends length bytes of data as base64 chunks. A null packet is fatal.
 * 0; 28 when the encoding fails; 16 (EKORVANE_NOSPC) when the text needs
 * 35 x 8192 characters or more (nothing appended); otherwise the first
 * failing append's code (16 full, 27 name present), the entries appended
 * before it staying in the packet.
 */
KORVANE_API int bridgePacketBase64Encode(BridgePacket *bp, const void *data, uint32_t length);

/*
 * Reads the chunks that start at entry *index into data (room for *length
 * bytes) and moves *index past them; *length becomes the data's size. A null
 * data asks for the size only (*index unchanged). A null packet, length or
 * index, or *index outside 0..35, is fatal.
 * 0; 21 when fewer than three entries follow *index; 53
 * (EKORVANE_INVALIDPACKET) when the entries there are not chunks (wrong name
 * or type); 16 when the data exceeds *length; 13 when the pieces do not add
 * up to the announced text length or the text does not decode; 28 when the
 * decoded size differs from the announced one.
 */
KORVANE_API int bridgePacketBase64Decode(const BridgePacket *bp, void *data, uint32_t *length, int *index);

KORVANE_END_DECLS

#endif /* KORVANE_BRIDGEPACKET_JSON_H */
