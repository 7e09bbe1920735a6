// Struct codecs: records carried in bridge packets as groups of named
// entries, one per field, named "<Record>.<field>".
//
// Each record is described once by a field table (entry name, entry type,
// offset in the record, element count for arrays); the writer, the reader
// and the checked reader all walk that table.
#include <stddef.h>
#include <string.h>

#include <span>

#include "bridge/bridgepacket.h"
#include "korvane22/enums.h"
#include "zul/zul_base.h"

namespace {

// How a field is stored in the record.
enum class Field {
	I16,      // int16_t, BPE_I16
	Dbl,      // double, BPE_DBL
	Char,     // char, BPE_UI8
	I32,      // int32_t or a 32-bit enumeration, BPE_I32
	U32,      // uint32_t, BPE_UI32
	// The record holds only a pointer, so storing it makes no copy of the text here; the field
	// receives exactly the pointer the packet getter returns.
	Str,      // const char *, BPE_STR
	I16Array, // int16_t[count], BPE_I16ARRAY
	U32Array, // uint32_t[count], BPE_UI32ARRAY
	U8Array,  // char[count], BPE_UI8ARRAY
};

// One row of a record's table. The name is both the label the writer gives the entry and the key
// the readers search for, so renaming it changes the packet format. Row order decides the order of
// the appended entries, while reading goes by name and does not depend on it.
struct FieldDesc {
	const char *name;
	Field kind;
	size_t offset;
	// Zero for single values, which is how fieldsPresent tells them from arrays.
	int count; // arrays only
};

// Gives the type fieldsPresent demands of an entry. writeFields does not call it but picks an
// append function per kind, so the two switches must agree, or packets written here would fail the
// checked read. A new kind needs a case here, in writeFields and in readFields.
uint32_t entryType(Field kind) {
	switch (kind) {
	case Field::I16:
		return BPE_I16;
	case Field::Dbl:
		return BPE_DBL;
	case Field::Char:
		return BPE_UI8;
	case Field::I32:
		return BPE_I32;
	case Field::U32:
		return BPE_UI32;
	case Field::Str:
		return BPE_STR;
	case Field::I16Array:
		return BPE_I16ARRAY;
	case Field::U32Array:
		return BPE_UI32ARRAY;
	case Field::U8Array:
		return BPE_UI8ARRAY;
	}
	// Reached only for a value that is none of the enumerators.
	return BPE_NONE;
}

// I32 fields are moved as exactly four bytes. A wider enumeration would be copied only in part,
// and a narrower one would drag in the bytes next to it, so a size change has to stop the build.
static_assert(sizeof(KorvaneIR_Encoding) == sizeof(int32_t));
static_assert(sizeof(KorvaneIR_Length) == sizeof(int32_t));
static_assert(sizeof(Korvane_Unit) == sizeof(int32_t));
static_assert(sizeof(KorvaneServerType) == sizeof(int32_t));
static_assert(sizeof(int) == sizeof(int32_t));

// The offset follows the member when the record's layout changes, but nothing compares the kind
// with the member's type; the row has to name the kind that matches it.
#define F(rec, member, name, kind)                                                                                     \
	FieldDesc { name, Field::kind, offsetof(rec, member), 0 }
// The element count is given by hand and must equal the member's array length. A larger one would
// make the writer read, and copyArray write, past the member.
#define A(rec, member, name, kind, n)                                                                                  \
	FieldDesc { name, Field::kind, offsetof(rec, member), n }

constexpr FieldDesc kGPSTime[] = {
    F(KorvaneGPS_Time, tm_ms, "GPSTime.tm_ms", I16),
    F(KorvaneGPS_Time, tm_sec, "GPSTime.tm_sec", I16),
    F(KorvaneGPS_Time, tm_min, "GPSTime.tm_min", I16),
    F(KorvaneGPS_Time, tm_hour, "GPSTime.tm_hour", I16),
};

constexpr FieldDesc kGPSDate[] = {
    F(KorvaneGPS_Date, tm_mday, "GPSDate.tm_mday", I16),
    F(KorvaneGPS_Date, tm_mon, "GPSDate.tm_mon", I16),
    F(KorvaneGPS_Date, tm_year, "GPSDate.tm_year", I16),
};

constexpr FieldDesc kGPGGA[] = {
    F(KorvaneGPS_GPGGA, latitude, "GPGGA.latitude", Dbl),
    F(KorvaneGPS_GPGGA, longitude, "GPGGA.longitude", Dbl),
    F(KorvaneGPS_GPGGA, fixQuality, "GPGGA.fixQuality", I16),
    F(KorvaneGPS_GPGGA, numSatellites, "GPGGA.numSatellites", I16),
    F(KorvaneGPS_GPGGA, horizontalDilution, "GPGGA.horizontalDilution", Dbl),
    F(KorvaneGPS_GPGGA, altitude, "GPGGA.altitude", Dbl),
    F(KorvaneGPS_GPGGA, heightOfGeoid, "GPGGA.heightOfGeoid", Dbl),
};

// With the 7 entries of GPGGA, the 6 here, 7 of GPRMC and 5 of GPVTG make up the 25 that
// writeNMEAData appends.
constexpr FieldDesc kGPGSA[] = {
    F(KorvaneGPS_GPGSA, mode, "GPGSA.mode", Char),
    F(KorvaneGPS_GPGSA, fixType, "GPGSA.fixType", I16),
    A(KorvaneGPS_GPGSA, satUsed, "GPGSA.satUsed", I16Array, 12),
    F(KorvaneGPS_GPGSA, posnDilution, "GPGSA.posnDilution", Dbl),
    F(KorvaneGPS_GPGSA, horizDilution, "GPGSA.horizDilution", Dbl),
    F(KorvaneGPS_GPGSA, vertDilution, "GPGSA.vertDilution", Dbl),
};

constexpr FieldDesc kGPRMC[] = {
    F(KorvaneGPS_GPRMC, status, "GPRMC.status", Char),
    F(KorvaneGPS_GPRMC, latitude, "GPRMC.latitude", Dbl),
    F(KorvaneGPS_GPRMC, longitude, "GPRMC.longitude", Dbl),
    F(KorvaneGPS_GPRMC, speedKnots, "GPRMC.speedKnots", Dbl),
    F(KorvaneGPS_GPRMC, heading, "GPRMC.heading", Dbl),
    F(KorvaneGPS_GPRMC, magneticVariation, "GPRMC.magneticVariation", Dbl),
    F(KorvaneGPS_GPRMC, mode, "GPRMC.mode", Char),
};

constexpr FieldDesc kGPVTG[] = {
    F(KorvaneGPS_GPVTG, trueHeading, "GPVTG.trueHeading", Dbl),
    F(KorvaneGPS_GPVTG, magneticHeading, "GPVTG.magneticHeading", Dbl),
    F(KorvaneGPS_GPVTG, speedKnots, "GPVTG.speedKnots", Dbl),
    F(KorvaneGPS_GPVTG, speed, "GPVTG.speed", Dbl),
    F(KorvaneGPS_GPVTG, mode, "GPVTG.mode", Char),
};

// Thirteen entries, the largest being repeat with 26 x 4 = 104 bytes. The toggle mask travels as
// 33 plain bytes rather than as a string, so any terminator in it is just one of those bytes.
constexpr FieldDesc kCodeInfo[] = {
    F(KorvaneIR_CodeInfo, bitCount, "CodeInfo.bitCount", U32),
    F(KorvaneIR_CodeInfo, encoding, "CodeInfo.encoding", I32),
    F(KorvaneIR_CodeInfo, length, "CodeInfo.length", I32),
    F(KorvaneIR_CodeInfo, gap, "CodeInfo.gap", U32),
    F(KorvaneIR_CodeInfo, trail, "CodeInfo.trail", U32),
    A(KorvaneIR_CodeInfo, header, "CodeInfo.header", U32Array, 2),
    A(KorvaneIR_CodeInfo, one, "CodeInfo.one", U32Array, 2),
    A(KorvaneIR_CodeInfo, zero, "CodeInfo.zero", U32Array, 2),
    A(KorvaneIR_CodeInfo, repeat, "CodeInfo.repeat", U32Array, 26),
    F(KorvaneIR_CodeInfo, minRepeat, "CodeInfo.minRepeat", U32),
    F(KorvaneIR_CodeInfo, dutyCycle, "CodeInfo.dutyCycle", Dbl),
    F(KorvaneIR_CodeInfo, carrierFrequency, "CodeInfo.carrierFrequency", U32),
    A(KorvaneIR_CodeInfo, toggleMask, "CodeInfo.toggleMask", U8Array, 33),
};

constexpr FieldDesc kUnitInfo[] = {
    F(Korvane_UnitInfo, unit, "UnitInfo.unit", I32),
    F(Korvane_UnitInfo, name, "UnitInfo.name", Str),
    F(Korvane_UnitInfo, symbol, "UnitInfo.symbol", Str),
};

constexpr FieldDesc kKorvaneServer[] = {
    F(KorvaneServer, name, "KorvaneServer.name", Str),
    F(KorvaneServer, stype, "KorvaneServer.stype", Str),
    F(KorvaneServer, type, "KorvaneServer.type", I32),
    F(KorvaneServer, flags, "KorvaneServer.flags", I32),
    F(KorvaneServer, addr, "KorvaneServer.addr", Str),
    F(KorvaneServer, host, "KorvaneServer.host", Str),
    F(KorvaneServer, port, "KorvaneServer.port", I32),
};

#undef F
#undef A

// The offset is known only at run time, so the bytes are copied out instead of dereferencing a
// cast pointer, which avoids alignment and aliasing trouble. T must have the size of the stored
// field.
template <typename T>
T load(const void *record, size_t offset) {
	T v;
	memcpy(&v, static_cast<const char *>(record) + offset, sizeof v);
	return v;
}

// T is deduced from the argument, so the type of the value passed decides how many bytes of the
// record are overwritten. In readFields that is the getter's return type, which must be as wide as
// the field.
template <typename T>
void store(void *record, size_t offset, T v) {
	memcpy(static_cast<char *>(record) + offset, &v, sizeof v);
}

// Appends the entries in table order and stops at the first failure with that code. Entries
// appended before it are not taken back, so the packet may then hold part of the record.
int writeFields(std::span<const FieldDesc> fields, const void *record, BridgePacket *bp) {
	const char *base = static_cast<const char *>(record);
	for (const FieldDesc &f : fields) {
		int res = EKORVANE_OK;
		switch (f.kind) {
		case Field::I16:
			res = addBridgePacketInt16(bp, load<int16_t>(record, f.offset), f.name);
			break;
		case Field::Dbl:
			res = addBridgePacketDouble(bp, load<double>(record, f.offset), f.name);
			break;
		case Field::Char:
			// Going through uint8_t keeps the bit pattern where char is signed: -1 is sent as 255,
			// and the cast in readFields turns it back.
			res = addBridgePacketUInt8(bp, static_cast<uint8_t>(load<char>(record, f.offset)), f.name);
			break;
		case Field::I32:
			res = addBridgePacketInt32(bp, load<int32_t>(record, f.offset), f.name);
			break;
		case Field::U32:
			res = addBridgePacketUInt32(bp, load<uint32_t>(record, f.offset), f.name);
			break;
		case Field::Str:
			res = addBridgePacketString(bp, load<const char *>(record, f.offset), f.name);
			break;
		case Field::I16Array:
			// Arrays are handed over by their address inside the record, together with the table's
			// count, instead of being loaded into a local first.
			res = addBridgePacketInt16Array(bp, reinterpret_cast<const int16_t *>(base + f.offset), f.count, f.name);
			break;
		case Field::U32Array:
			res = addBridgePacketUInt32Array(bp, reinterpret_cast<const uint32_t *>(base + f.offset), f.count, f.name);
			break;
		case Field::U8Array:
			res = addBridgePacketUInt8Array(bp, reinterpret_cast<const uint8_t *>(base + f.offset), f.count, f.name);
			break;
		}
		if (res != EKORVANE_OK)
			return res;
	}
	return EKORVANE_OK;
}

// Copies an array field: at most the elements the entry holds, the rest of
// the field zero-filled, so a short array is never read beyond its end.
void copyArray(void *record, const FieldDesc &f, const void *src, uint16_t cnt, size_t elemSize) {
	char *dst = static_cast<char *>(record) + f.offset;
	// Both sizes are in bytes. For satUsed (12 elements of 2 bytes) an entry with 5 elements gives
	// want 24 and have 10: 10 bytes are copied and 14 zeroed. An entry with 20 elements gives have
	// 40, cut to 24.
	size_t want = static_cast<size_t>(f.count) * elemSize;
	size_t have = (src == nullptr ? 0 : static_cast<size_t>(cnt)) * elemSize;
	if (have > want)
		have = want;
	// memcpy must not be given a null source even for zero bytes, so a missing array skips it and
	// the whole field is zeroed below.
	if (have > 0)
		memcpy(dst, src, have);
	memset(dst + have, 0, want - have);
}

// Stores whatever the getters return without checking for missing or mistyped entries. Callers
// that must tell these cases apart go through fieldsPresent first, as tryRead does.
void readFields(std::span<const FieldDesc> fields, const BridgePacket *bp, void *record) {
	for (const FieldDesc &f : fields) {
		switch (f.kind) {
		case Field::I16:
			store(record, f.offset, getBridgePacketInt16ByName(bp, f.name));
			break;
		case Field::Dbl:
			store(record, f.offset, getBridgePacketDoubleByName(bp, f.name));
			break;
		case Field::Char:
			store(record, f.offset, static_cast<char>(getBridgePacketUInt8ByName(bp, f.name)));
			break;
		case Field::I32:
			store(record, f.offset, getBridgePacketInt32ByName(bp, f.name));
			break;
		case Field::U32:
			store(record, f.offset, getBridgePacketUInt32ByName(bp, f.name));
			break;
		case Field::Str:
			store(record, f.offset, getBridgePacketStringByName(bp, f.name));
			break;
		case Field::I16Array:
			// Pointer and element count come from two separate lookups of the same name; copyArray
			// limits the copy by both that count and the table's.
			copyArray(record, f, getBridgePacketInt16ArrayByName(bp, f.name), getBridgePacketArrayCntByName(bp, f.name),
			    sizeof(int16_t));
			break;
		case Field::U32Array:
			copyArray(record, f, getBridgePacketUInt32ArrayByName(bp, f.name),
			    getBridgePacketArrayCntByName(bp, f.name), sizeof(uint32_t));
			break;
		case Field::U8Array:
			copyArray(record, f, getBridgePacketUInt8ArrayByName(bp, f.name), getBridgePacketArrayCntByName(bp, f.name),
			    sizeof(uint8_t));
			break;
		}
	}
}

// Whether every field of the group is present with its type and, for
// arrays, with at least the record's element count.
bool fieldsPresent(std::span<const FieldDesc> fields, const BridgePacket *bp) {
	for (const FieldDesc &f : fields) {
		int off = getBridgePacketEntryOffsetByName(bp, f.name);
		if (off < 0)
			return false;
		const BridgePacketEntry &e = bp->entry[off];
		// The type is settled before the array pointer is looked at, since the value member read
		// below is meaningful only for array entries.
		if (e.type != entryType(f.kind))
			return false;
		// Longer arrays pass and are cut by copyArray: for CodeInfo.repeat, 30 elements are
		// accepted and 25 are refused.
		if (f.count > 0 && (e.cnt < f.count || e.value.arr == nullptr))
			return false;
	}
	return true;
}

// Null arguments come back as an error code here, whereas the plain readers assert on them. The
// whole group is checked before the first store, so the record is untouched on either failure.
template <typename R>
int tryRead(std::span<const FieldDesc> fields, const BridgePacket *bp, R *record) {
	if (bp == nullptr || record == nullptr)
		return EKORVANE_FAULT;
	if (!fieldsPresent(fields, bp))
		return EKORVANE_INVALIDPACKET;
	readFields(fields, bp, record);
	return EKORVANE_OK;
}

#define RECORD_ASSERT(record) ZUL_ASSERT_TEXT((record) != nullptr, "(record != ((void*)0))")

} // namespace

// Generates the write, read and tryRead functions of one record. The plain reader returns
// EKORVANE_OK even when entries are missing; only the tryRead form reports that. Name shapes the
// function names alone, as entry names come from the table.
#define SIMPLE_CODEC(Name, Rec, table)                                                                                 \
	int write##Name(const Rec *record, BridgePacket *bp) {                                                             \
		RECORD_ASSERT(record);                                                                                         \
		return writeFields(table, record, bp);                                                                         \
	}                                                                                                                  \
	int read##Name(const BridgePacket *bp, Rec *record) {                                                              \
		ZUL_ASSERT_TEXT(bp != nullptr, "(bp != ((void*)0))");                                                          \
		RECORD_ASSERT(record);                                                                                         \
		readFields(table, bp, record);                                                                                 \
		return EKORVANE_OK;                                                                                            \
	}                                                                                                                  \
	int tryRead##Name(const BridgePacket *bp, Rec *record) { return tryRead(table, bp, record); }

extern "C" {

SIMPLE_CODEC(GPSTime, KorvaneGPS_Time, kGPSTime)
SIMPLE_CODEC(GPSDate, KorvaneGPS_Date, kGPSDate)
SIMPLE_CODEC(GPGGA, KorvaneGPS_GPGGA, kGPGGA)
SIMPLE_CODEC(GPGSA, KorvaneGPS_GPGSA, kGPGSA)
SIMPLE_CODEC(GPRMC, KorvaneGPS_GPRMC, kGPRMC)
SIMPLE_CODEC(GPVTG, KorvaneGPS_GPVTG, kGPVTG)
SIMPLE_CODEC(CodeInfo, KorvaneIR_CodeInfo, kCodeInfo)
SIMPLE_CODEC(UnitInfo, Korvane_UnitInfo, kUnitInfo)
SIMPLE_CODEC(KorvaneServer, KorvaneServer, kKorvaneServer)

// The four sentences in the order GGA, GSA, RMC, VTG: 25 entries.
int writeNMEAData(const KorvaneGPS_NMEAData *record, BridgePacket *bp) {
	// Has to come before the member addresses below are formed from record.
	RECORD_ASSERT(record);
	// Each later group is written only if the previous one succeeded, so the first error is
	// returned and the groups already appended stay in the packet.
	int res = writeGPGGA(&record->GGA, bp);
	if (res == EKORVANE_OK)
		res = writeGPGSA(&record->GSA, bp);
	if (res == EKORVANE_OK)
		res = writeGPRMC(&record->RMC, bp);
	if (res == EKORVANE_OK)
		res = writeGPVTG(&record->VTG, bp);
	return res;
}

// The four results can be ignored because these readers return nothing but EKORVANE_OK. A null bp
// is caught by the assertion inside readGPGGA.
int readNMEAData(const BridgePacket *bp, KorvaneGPS_NMEAData *record) {
	RECORD_ASSERT(record);
	readGPGGA(bp, &record->GGA);
	readGPGSA(bp, &record->GSA);
	readGPRMC(bp, &record->RMC);
	readGPVTG(bp, &record->VTG);
	return EKORVANE_OK;
}

int tryReadNMEAData(const BridgePacket *bp, KorvaneGPS_NMEAData *record) {
	if (bp == nullptr || record == nullptr)
		return EKORVANE_FAULT;
	// Check all four groups before writing any of the record.
	if (!fieldsPresent(kGPGGA, bp) || !fieldsPresent(kGPGSA, bp) || !fieldsPresent(kGPRMC, bp) ||
	    !fieldsPresent(kGPVTG, bp))
		return EKORVANE_INVALIDPACKET;
	// All names are known to be present by now, so this second walk over the tables fills every
	// field from a matching entry.
	return readNMEAData(bp, record);
}

} // extern "C"
