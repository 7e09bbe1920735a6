/*
 * Bridge packet record and the library's internal bridge-packet API.
 *
 * The exported functions (lifetime, format language, entries, routing
 * fields, typed accessors, validation) are declared in the public header
 * korvane22/bridgepacket.h; this header adds the record itself, the network
 * connection link and the struct codecs.
 *
 * Locking: the reference count is atomic; a packet has no lock. A packet is
 * filled by one thread and then handed on; later holders only read it,
 * except a device driver that rewrites an entry of a request it handles.
 */
#ifndef KORVANE_SRC_BRIDGEPACKET_H
#define KORVANE_SRC_BRIDGEPACKET_H

#include <stdint.h>

#include "korvane22/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/export.h"
#include "korvane22/records.h"

KORVANE_BEGIN_DECLS

typedef struct KorvaneNetConn KorvaneNetConn;

/* Bytes of short entry texts a packet record holds itself. */
#define BRIDGEPACKET_INLINE_TEXT 64

/* The value of an entry: a scalar widened to 64 bits (floating point as a
 * double), or a pointer to owned text, an owned array, or caller memory
 * (BPE_PTR). */
typedef union BridgePacketValue {
	int64_t i64;  /* BPE_UI8 .. BPE_I64: integers, sign- or zero-extended */
	uint64_t u64; /* BPE_UI64, and the unsigned view of the integers */
	double dbl;   /* BPE_FLT, BPE_DBL */
	char *str;    /* BPE_STR, BPE_JSON: owned NUL-terminated text */
	void *ptr;    /* BPE_PTR: caller memory, never freed */
	void *arr;    /* BPE_*ARRAY: owned storage of `len` bytes, null when empty */
	uint8_t *u8a;
	int16_t *i16a;
	uint16_t *u16a;
	int32_t *i32a;
	uint32_t *u32a;
	int64_t *i64a;
	uint64_t *u64a;
	double *dbla;
} BridgePacketValue;

/* 24 bytes, so that the whole record stays within the allocator's fast
 * (per-thread cached) sizes. */
typedef struct BridgePacketEntry {
	char *name; /* owned, or null for an unnamed entry */
	BridgePacketValue value;
	uint32_t type; /* BPE_ entry type */
	uint16_t cnt;  /* element count of an array */
	uint16_t len;  /* byte length of an array; text length + 1 of BPE_JSON */
} BridgePacketEntry;

struct BridgePacket {
	uint32_t source;        /* BRIDGEPACKET_SOURCE_LOCAL or _WIRE */
	uint32_t packetType;    /* BP_ code */
	uint32_t flags;         /* BPFLAG_ bits */
	uint64_t korvId;        /* target or origin device */
	uint64_t openChannelId; /* 64-bit channel id, 0 when not set */
	int32_t channelIndex;   /* the channel's unique index on its device */
	uint16_t entrycnt;      /* used entries, 0 .. 36 */
	uint16_t slotsUsed;     /* slots that may own memory: at least entrycnt, more when
	                           allocArray filled a slot past the used entries */
	BridgePacketEntry entry[BRIDGEPACKET_MAXENTRIES];
	uint16_t _refcnt;        /* atomic (__atomic builtins) */
	uint16_t replyId;        /* request sequence number this packet answers */
	char *replyString;       /* owned text returned with a reply, or null */
	KorvaneNetConn *netConn; /* connection the packet came from or goes to; retained */
	/* Short texts (names and text values) of the entries the format
	 * language builds live here instead of in blocks of their own; an
	 * entry's text that points into it is not freed. */
	uint16_t textUsed; /* bytes of text[] given out */
	char text[BRIDGEPACKET_INLINE_TEXT];
};

/* Element size of an array entry type (12 .. 19), 0 for any other type. */
KORVANE_API unsigned bridgePacketArrayElementSize(uint32_t type);

/* ---------------------------------------------------------------------- */
/* Network connection                                                     */

/* Attaches the connection (as bridgePacketSetNetConn) and sets BPFLAG_FROMNET. */
KORVANE_API void bridgePacketSetIsFromNet(BridgePacket *bp, KorvaneNetConn *netConn);
/* Releases the connection held before, stores and retains the new one;
 * null detaches. */
KORVANE_API void bridgePacketSetNetConn(BridgePacket *bp, KorvaneNetConn *netConn);
/* The connection, not retained. */
KORVANE_API KorvaneNetConn *bridgePacketGetNetConn(const BridgePacket *bp);

/* ---------------------------------------------------------------------- */
/* Struct codecs                                                          */
/*
 * A record travels as a group of named entries, one per field, named
 * "<Record>.<field>" ("GPSTime.tm_ms"), so it can follow other entries.
 *
 * write<R>(record, packet) appends the group with the typed appenders; the
 * first failing append ends the writer with its code (8, 16 or 27) and the
 * entries appended before it stay.
 *
 * read<R>(packet, record) fills the record from the named entries with the
 * asserting getters and answers 0: for packets the library built itself.
 * Text fields point into the packet and live as long as it does.
 *
 * tryRead<R>(packet, record) first checks that every entry of the group is
 * present with its type and, for arrays, at least the record's element
 * count; it answers 53 (EKORVANE_INVALIDPACKET) without touching the record
 * when the packet does not match, 8 for a null packet or record, else reads
 * as read<R> and answers 0. Use it for packets from a peer or a device.
 */

KORVANE_API int writeGPSTime(const KorvaneGPS_Time *record, BridgePacket *bp);
KORVANE_API int readGPSTime(const BridgePacket *bp, KorvaneGPS_Time *record);
KORVANE_API int tryReadGPSTime(const BridgePacket *bp, KorvaneGPS_Time *record);
KORVANE_API int writeGPSDate(const KorvaneGPS_Date *record, BridgePacket *bp);
KORVANE_API int readGPSDate(const BridgePacket *bp, KorvaneGPS_Date *record);
KORVANE_API int tryReadGPSDate(const BridgePacket *bp, KorvaneGPS_Date *record);
KORVANE_API int writeGPGGA(const KorvaneGPS_GPGGA *record, BridgePacket *bp);
KORVANE_API int readGPGGA(const BridgePacket *bp, KorvaneGPS_GPGGA *record);
KORVANE_API int tryReadGPGGA(const BridgePacket *bp, KorvaneGPS_GPGGA *record);
KORVANE_API int writeGPGSA(const KorvaneGPS_GPGSA *record, BridgePacket *bp);
KORVANE_API int readGPGSA(const BridgePacket *bp, KorvaneGPS_GPGSA *record);
KORVANE_API int tryReadGPGSA(const BridgePacket *bp, KorvaneGPS_GPGSA *record);
KORVANE_API int writeGPRMC(const KorvaneGPS_GPRMC *record, BridgePacket *bp);
KORVANE_API int readGPRMC(const BridgePacket *bp, KorvaneGPS_GPRMC *record);
KORVANE_API int tryReadGPRMC(const BridgePacket *bp, KorvaneGPS_GPRMC *record);
KORVANE_API int writeGPVTG(const KorvaneGPS_GPVTG *record, BridgePacket *bp);
KORVANE_API int readGPVTG(const BridgePacket *bp, KorvaneGPS_GPVTG *record);
KORVANE_API int tryReadGPVTG(const BridgePacket *bp, KorvaneGPS_GPVTG *record);
KORVANE_API int writeNMEAData(const KorvaneGPS_NMEAData *record, BridgePacket *bp);
KORVANE_API int readNMEAData(const BridgePacket *bp, KorvaneGPS_NMEAData *record);
KORVANE_API int tryReadNMEAData(const BridgePacket *bp, KorvaneGPS_NMEAData *record);
KORVANE_API int writeCodeInfo(const KorvaneIR_CodeInfo *record, BridgePacket *bp);
KORVANE_API int readCodeInfo(const BridgePacket *bp, KorvaneIR_CodeInfo *record);
KORVANE_API int tryReadCodeInfo(const BridgePacket *bp, KorvaneIR_CodeInfo *record);
KORVANE_API int writeUnitInfo(const Korvane_UnitInfo *record, BridgePacket *bp);
KORVANE_API int readUnitInfo(const BridgePacket *bp, Korvane_UnitInfo *record);
KORVANE_API int tryReadUnitInfo(const BridgePacket *bp, Korvane_UnitInfo *record);
KORVANE_API int writeKorvaneServer(const KorvaneServer *record, BridgePacket *bp);
KORVANE_API int readKorvaneServer(const BridgePacket *bp, KorvaneServer *record);
KORVANE_API int tryReadKorvaneServer(const BridgePacket *bp, KorvaneServer *record);

KORVANE_END_DECLS

#ifdef __cplusplus
#include <string_view>

/* A text of an entry (its name or text value) kept in the packet's own
 * text area while it has room, else in a block of its own; freeing the
 * entry frees only the latter. */
char *bridgePacketEntryText(BridgePacket *bp, std::string_view text);
#endif

#endif /* KORVANE_SRC_BRIDGEPACKET_H */
