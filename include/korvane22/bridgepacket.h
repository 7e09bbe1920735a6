/*
 * Bridge packets: the one message form of the library.
 *
 * A bridge packet carries a packet type (a BP_ code), routing fields and up
 * to 36 typed, optionally named entries. Packets are reference counted and
 * built with a printf-like format language:
 *
 *   entry  := [name "="] "%" [count] conversion       entries separated by ","
 *   count  := digits | "*"                            (it matters to arrays only)
 *   conversion := c h uh d u l ul f g s p J R H UH I U L UL G
 *
 * Arguments: c h uh d take an int, u an unsigned int, l and ul a 64-bit
 * integer (int64_t / uint64_t), f and g a double, s and J a text (copied),
 * p a pointer (stored as is); a null "s" text makes an entry without text.
 * A "*" count takes an int before the value.
 * Array conversions take a pointer to count elements, which are copied (a
 * count of 0 still takes the pointer). Limits: names 63 characters, "s"
 * 8192 characters, "J" 1 to 8191 characters, arrays 8192 bytes, 36 entries.
 *
 * The typed getters assert the entry type a reader expects: they are for
 * packets whose senders the reader knows. A packet that came from outside
 * (a network peer, a device) is checked first with validateBridgePacket() or
 * read with the tryRead...() codecs, which answer EKORVANE_INVALIDPACKET (53)
 * instead of stopping the program.
 */
#ifndef KORVANE22_BRIDGEPACKET_H
#define KORVANE22_BRIDGEPACKET_H

#include <stdarg.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "korvane22/bridgepacket_types.h"

KORVANE_BEGIN_DECLS

typedef struct BridgePacket BridgePacket;

/* Entry types; the comment gives the letter that stands for the type in the
 * format language and in the wire form. */
typedef enum BridgePacketEntryType {
	BPE_NONE = 0,       /* "0" */
	BPE_UI8 = 1,        /* "c" */
	BPE_I16 = 2,        /* "h" */
	BPE_UI16 = 3,       /* "uh" */
	BPE_I32 = 4,        /* "d" */
	BPE_UI32 = 5,       /* "u" */
	BPE_I64 = 6,        /* "l" */
	BPE_UI64 = 7,       /* "ul" */
	BPE_FLT = 8,        /* "f" */
	BPE_DBL = 9,        /* "g" */
	BPE_STR = 10,       /* "s" */
	BPE_PTR = 11,       /* "p" */
	BPE_UI8ARRAY = 12,  /* "R" */
	BPE_I16ARRAY = 13,  /* "H" */
	BPE_UI16ARRAY = 14, /* "UH" */
	BPE_I32ARRAY = 15,  /* "I" */
	BPE_UI32ARRAY = 16, /* "U" */
	BPE_I64ARRAY = 17,  /* "L" */
	BPE_UI64ARRAY = 18, /* "UL" */
	BPE_DBLARRAY = 19,  /* "G" */
	BPE_JSON = 20       /* "J" */
} BridgePacketEntryType;

#define BPE_MAXTYPE BPE_JSON

/* Most entries a packet holds. */
#define BRIDGEPACKET_MAXENTRIES 36
/* Longest entry name the format language accepts. */
#define BRIDGEPACKET_MAXNAMELEN 63
/* Longest "s" text and largest array (in bytes) the format language accepts. */
#define BRIDGEPACKET_MAXDATALEN 8192
/* Longest "J" text the format language accepts; the wire reader takes the
 * same range, so whatever is built can travel. */
#define BRIDGEPACKET_MAXJSONLEN 8191

/* packet flags: only ever set, never cleared */
#define BPFLAG_EVENT 0x1u   /* an event, not a request */
#define BPFLAG_FROMNET 0x2u /* arrived from the network; the connection is attached */
#define BPFLAG_REPLY 0x4u   /* a reply; the reply id is set */

/* `source` values */
#define BRIDGEPACKET_SOURCE_LOCAL 1 /* built here by the format language */
#define BRIDGEPACKET_SOURCE_WIRE 2  /* parsed from the wire form */

/* ---------------------------------------------------------------------- */
/* Lifetime                                                               */

/* A zero-filled packet with one reference; answers 0. */
KORVANE_API int allocBridgePacket(BridgePacket **bp);
/* Builds a packet from a format and its arguments. *bp is cleared first and
 * receives the packet on success. A null format gives an empty packet.
 * 0, 21 (bad format, name, text or count) or 54 (more than 36 entries); on
 * failure no packet remains. */
KORVANE_API int createBridgePacket(BridgePacket **bp, uint32_t packetType, const char *fmt, ...);
KORVANE_API int createBridgePacketv(BridgePacket **bp, uint32_t packetType, const char *fmt, va_list va);
KORVANE_API void retainBridgePacket(BridgePacket *bp);
/* Drops one reference and clears *bp; null is ignored. The last reference
 * frees the packet with everything it owns. */
KORVANE_API void destroyBridgePacket(BridgePacket **bp);

/* ---------------------------------------------------------------------- */
/* Entries                                                                */

/* Makes entry `index` (or the next free one when -1) an array of `type`
 * (BPE_UI8ARRAY .. BPE_DBLARRAY) with room for `count` elements; does not
 * change the entry count. */
KORVANE_API void allocArray(BridgePacket *bp, int count, int type, int index);
/* Frees the owned value of an entry (and its name when withName != 0). */
KORVANE_API void freeBridgePacketEntry(BridgePacket *bp, int index, int withName);
/* Index of the first entry of that name, or -1. */
KORVANE_API int getBridgePacketEntryOffsetByName(const BridgePacket *bp, const char *name);
KORVANE_API int hasBridgePacket(const BridgePacket *bp, int index);
KORVANE_API int hasBridgePacketByName(const BridgePacket *bp, const char *name);
/* Element count and byte length of an array entry. */
KORVANE_API uint16_t getBridgePacketArrayCnt(const BridgePacket *bp, int index);
KORVANE_API uint16_t getBridgePacketArrayLen(const BridgePacket *bp, int index);
KORVANE_API uint16_t getBridgePacketArrayCntByName(const BridgePacket *bp, const char *name);
KORVANE_API uint16_t getBridgePacketArrayLenByName(const BridgePacket *bp, const char *name);

/* ---------------------------------------------------------------------- */
/* Checking packets from outside                                          */

/* Checks that the packet holds the entries a format describes, before any
 * typed getter reads them: a named conversion must find an entry of that
 * name, an unnamed one the entry at its own position in the format (the
 * n-th conversion is entry n); the entry type must be the conversion's. An
 * array count given in digits is the least number of elements the entry
 * must hold ("%12H"); without a count, or with "*", any count is accepted
 * (no argument is taken).
 * 0, 53 (EKORVANE_INVALIDPACKET) when the packet does not match, 8 for a
 * null packet and 21 for a format that is not valid. */
KORVANE_API int validateBridgePacket(const BridgePacket *bp, const char *fmt);

/* ---------------------------------------------------------------------- */
/* Routing fields and flags                                               */

KORVANE_API uint64_t bridgePacketGetKorvId(const BridgePacket *bp);
KORVANE_API void bridgePacketSetKorvId(BridgePacket *bp, uint64_t korvId);
KORVANE_API uint64_t bridgePacketGetOpenChannelId(const BridgePacket *bp);
KORVANE_API void bridgePacketSetOpenChannelId(BridgePacket *bp, uint64_t openChannelId);
KORVANE_API int bridgePacketGetChannelIndex(const BridgePacket *bp);
KORVANE_API void bridgePacketSetChannelIndex(BridgePacket *bp, int channelIndex);
KORVANE_API int bridgePacketIsEvent(const BridgePacket *bp);
KORVANE_API void bridgePacketSetIsEvent(BridgePacket *bp);
KORVANE_API int bridgePacketIsReply(const BridgePacket *bp);
KORVANE_API void bridgePacketSetIsReply(BridgePacket *bp, uint16_t replyId);
KORVANE_API int bridgePacketIsFromNet(const BridgePacket *bp);

/* ---------------------------------------------------------------------- */
/* Typed accessors                                                        */
/*
 * For each value type T: getBridgePacketT(bp, index), getBridgePacketTByName
 * (bp, name), addBridgePacketT(bp, value, name), setBridgePacketT(bp, value,
 * index), setBridgePacketTByName(bp, value, name), and for the numeric types
 * the array forms getBridgePacketTArray[ByName] and addBridgePacketTArray(bp,
 * values, count, name).
 *
 * Getters assert (fatally) a non-null packet, a valid index or a present
 * name, and the entry type. Appenders answer 8 (null packet or values),
 * 16 (36 entries already) or 27 (name already present); setters answer 8
 * (null packet or name) or 2 (no entry of that name); a setter's
 * index outside the used entries is a fatal assertion. A setter retypes the
 * entry, frees its old owned value and keeps its name. A null text given to
 * the String appender or setter makes a text entry without text, which the
 * getter answers as null.
 */

KORVANE_API uint8_t getBridgePacketUInt8(const BridgePacket *bp, int index);
KORVANE_API uint8_t getBridgePacketUInt8ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt8(BridgePacket *bp, uint8_t value, const char *name);
KORVANE_API int setBridgePacketUInt8(BridgePacket *bp, uint8_t value, int index);
KORVANE_API int setBridgePacketUInt8ByName(BridgePacket *bp, uint8_t value, const char *name);
KORVANE_API const uint8_t *getBridgePacketUInt8Array(const BridgePacket *bp, int index);
KORVANE_API const uint8_t *getBridgePacketUInt8ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt8Array(BridgePacket *bp, const uint8_t *values, int count, const char *name);

KORVANE_API int16_t getBridgePacketInt16(const BridgePacket *bp, int index);
KORVANE_API int16_t getBridgePacketInt16ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketInt16(BridgePacket *bp, int16_t value, const char *name);
KORVANE_API int setBridgePacketInt16(BridgePacket *bp, int16_t value, int index);
KORVANE_API int setBridgePacketInt16ByName(BridgePacket *bp, int16_t value, const char *name);
KORVANE_API const int16_t *getBridgePacketInt16Array(const BridgePacket *bp, int index);
KORVANE_API const int16_t *getBridgePacketInt16ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketInt16Array(BridgePacket *bp, const int16_t *values, int count, const char *name);

KORVANE_API uint16_t getBridgePacketUInt16(const BridgePacket *bp, int index);
KORVANE_API uint16_t getBridgePacketUInt16ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt16(BridgePacket *bp, uint16_t value, const char *name);
KORVANE_API int setBridgePacketUInt16(BridgePacket *bp, uint16_t value, int index);
KORVANE_API int setBridgePacketUInt16ByName(BridgePacket *bp, uint16_t value, const char *name);
KORVANE_API const uint16_t *getBridgePacketUInt16Array(const BridgePacket *bp, int index);
KORVANE_API const uint16_t *getBridgePacketUInt16ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt16Array(BridgePacket *bp, const uint16_t *values, int count, const char *name);

KORVANE_API int32_t getBridgePacketInt32(const BridgePacket *bp, int index);
KORVANE_API int32_t getBridgePacketInt32ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketInt32(BridgePacket *bp, int32_t value, const char *name);
KORVANE_API int setBridgePacketInt32(BridgePacket *bp, int32_t value, int index);
KORVANE_API int setBridgePacketInt32ByName(BridgePacket *bp, int32_t value, const char *name);
KORVANE_API const int32_t *getBridgePacketInt32Array(const BridgePacket *bp, int index);
KORVANE_API const int32_t *getBridgePacketInt32ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketInt32Array(BridgePacket *bp, const int32_t *values, int count, const char *name);

KORVANE_API uint32_t getBridgePacketUInt32(const BridgePacket *bp, int index);
KORVANE_API uint32_t getBridgePacketUInt32ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt32(BridgePacket *bp, uint32_t value, const char *name);
KORVANE_API int setBridgePacketUInt32(BridgePacket *bp, uint32_t value, int index);
KORVANE_API int setBridgePacketUInt32ByName(BridgePacket *bp, uint32_t value, const char *name);
KORVANE_API const uint32_t *getBridgePacketUInt32Array(const BridgePacket *bp, int index);
KORVANE_API const uint32_t *getBridgePacketUInt32ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt32Array(BridgePacket *bp, const uint32_t *values, int count, const char *name);

KORVANE_API int64_t getBridgePacketInt64(const BridgePacket *bp, int index);
KORVANE_API int64_t getBridgePacketInt64ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketInt64(BridgePacket *bp, int64_t value, const char *name);
KORVANE_API int setBridgePacketInt64(BridgePacket *bp, int64_t value, int index);
KORVANE_API int setBridgePacketInt64ByName(BridgePacket *bp, int64_t value, const char *name);
KORVANE_API const int64_t *getBridgePacketInt64Array(const BridgePacket *bp, int index);
KORVANE_API const int64_t *getBridgePacketInt64ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketInt64Array(BridgePacket *bp, const int64_t *values, int count, const char *name);

KORVANE_API uint64_t getBridgePacketUInt64(const BridgePacket *bp, int index);
KORVANE_API uint64_t getBridgePacketUInt64ByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt64(BridgePacket *bp, uint64_t value, const char *name);
KORVANE_API int setBridgePacketUInt64(BridgePacket *bp, uint64_t value, int index);
KORVANE_API int setBridgePacketUInt64ByName(BridgePacket *bp, uint64_t value, const char *name);
KORVANE_API const uint64_t *getBridgePacketUInt64Array(const BridgePacket *bp, int index);
KORVANE_API const uint64_t *getBridgePacketUInt64ArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketUInt64Array(BridgePacket *bp, const uint64_t *values, int count, const char *name);

KORVANE_API double getBridgePacketDouble(const BridgePacket *bp, int index);
KORVANE_API double getBridgePacketDoubleByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketDouble(BridgePacket *bp, double value, const char *name);
KORVANE_API int setBridgePacketDouble(BridgePacket *bp, double value, int index);
KORVANE_API int setBridgePacketDoubleByName(BridgePacket *bp, double value, const char *name);
KORVANE_API const double *getBridgePacketDoubleArray(const BridgePacket *bp, int index);
KORVANE_API const double *getBridgePacketDoubleArrayByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketDoubleArray(BridgePacket *bp, const double *values, int count, const char *name);

KORVANE_API const char *getBridgePacketString(const BridgePacket *bp, int index);
KORVANE_API const char *getBridgePacketStringByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketString(BridgePacket *bp, const char *value, const char *name);
KORVANE_API int setBridgePacketString(BridgePacket *bp, const char *value, int index);
KORVANE_API int setBridgePacketStringByName(BridgePacket *bp, const char *value, const char *name);

KORVANE_API void *getBridgePacketPtr(const BridgePacket *bp, int index);
KORVANE_API void *getBridgePacketPtrByName(const BridgePacket *bp, const char *name);
KORVANE_API int addBridgePacketPtr(BridgePacket *bp, void *value, const char *name);
KORVANE_API int setBridgePacketPtr(BridgePacket *bp, void *value, int index);
KORVANE_API int setBridgePacketPtrByName(BridgePacket *bp, void *value, const char *name);

KORVANE_END_DECLS

#endif /* KORVANE22_BRIDGEPACKET_H */
