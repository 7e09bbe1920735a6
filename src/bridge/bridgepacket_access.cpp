// Typed accessors of bridge packet entries: for every value type a getter
// by index and by name, an appender, a setter by index and by name, and for
// the numeric types the array getters and appender.
//
// The getters assert the entry type: a reader asks for the type that the
// senders of its packet type write. Packets from outside are checked first
// (validateBridgePacket). Appenders and setters answer codes.
//
// The functions are spelled out by macros so that every assertion names the
// exported function it fails in.
#include <string.h>

#include "bridge/bridgepacket.h"
#include "korvane22/enums.h"
#include "zul/zul_base.h"

namespace {

// Goes first in a getter, because the offset and type checks below read through bp. The text is
// fixed, so it says "bp" whatever the argument is called. Only the getters assert on the packet;
// appenders and setters answer EKORVANE_FAULT for a null one.
#define BP_ASSERT_PACKET(bp) ZUL_ASSERT_TEXT((bp) != nullptr, "(bp != ((void*)0))")
// Runs before the name lookup in the by-name getters. A null name is an error when reading, while
// an appender accepts it and makes an unnamed entry.
#define BP_ASSERT_NAME(name) ZUL_ASSERT_TEXT((name) != nullptr, "(name != ((void*)0))")
// Valid offsets run from 0 to entrycnt - 1, so an empty packet has none. The by-name getters pass
// the lookup result straight in: an unknown name gives a negative offset and fails here, whereas
// the by-name setters test for it and answer EKORVANE_NOENT. The index setters use this check too,
// so a bad index there is an assertion and not a code. The macro evaluates off twice, so pass a
// plain variable.
#define BP_ASSERT_OFF(bp, off) ZUL_ASSERT_TEXT((off) >= 0 && (off) < (bp)->entrycnt, "(off >= 0 && off < bp->entrycnt)")
// Needs a checked offset, since it indexes entry[]. The match is exact and nothing is converted:
// an entry stored as BPE_UI8 can't be read with the UInt32 getter, although both keep their number
// in u64. #BPE puts the constant's name into the text, for example "(bp->entry[off].type ==
// BPE_UI8)".
#define BP_ASSERT_TYPE(bp, off, BPE)                                                                                   \
	ZUL_ASSERT_TEXT((bp)->entry[off].type == (BPE), "(bp->entry[off].type == " #BPE ")")

// Makes the private copy that an entry keeps as its name or text value, so the caller's buffer may
// go away afterwards. The text must not be null; callers test that first. The terminator is copied
// along: "abc" has n = 3 and takes 4 bytes, and an empty text still takes 1.
char *copyText(const char *text) {
	size_t n = strlen(text);
	char *s = static_cast<char *>(zul_alloc(n + 1, ZULM_SLEEP | ZULM_PAGE));
	memcpy(s, text, n + 1);
	return s;
}

// The checks every appender runs, in this order: packet, room, name.
int appendCheck(const BridgePacket *bp, const char *name) {
	// Must precede the other two checks, which both read the packet.
	if (bp == nullptr)
		return EKORVANE_FAULT;
	// entrycnt is also the index of the slot that the append will fill, so it has to stay below
	// the limit. At BRIDGEPACKET_MAXENTRIES - 1 one more entry still fits, in the last slot; at
	// BRIDGEPACKET_MAXENTRIES the write would land past the array.
	if (bp->entrycnt >= BRIDGEPACKET_MAXENTRIES)
		return EKORVANE_NOSPC;
	// Refusing a name that is already present keeps lookups by name unambiguous for the getters
	// and setters. Unnamed entries skip the test, so a packet can hold several of them; they are
	// reached by index.
	if (name != nullptr && getBridgePacketEntryOffsetByName(bp, name) >= 0)
		return EKORVANE_DUPLICATE;
	// Nothing has been changed or allocated up to here. The appenders build their value only after
	// this answer, so a refused append leaves the packet as it was and leaks no copied text.
	return EKORVANE_OK;
}

// Writes a new value into an existing entry: the new value is made first
// (a text may be copied out of the very entry it replaces), then the old
// owned value is freed. The name stays.
void replaceEntry(BridgePacket *bp, int off, uint32_t type, const BridgePacketValue &value) {
	// Has to run while type, cnt and len still describe the old value; overwriting them first
	// would make the free work from the new value's description. The last argument 0 leaves the
	// name in place, which keeps an entry reachable by name after a set.
	freeBridgePacketEntry(bp, off, 0);
	BridgePacketEntry &e = bp->entry[off];
	// The type is overwritten and not compared, so a setter may change what an entry holds. After
	// setBridgePacketInt32 on a text entry, only the Int32 getters accept it.
	e.type = type;
	// The setters store single values only, so array sizes left from the old value must go. An
	// entry that held 10 doubles had cnt 10 and len 80; both become 0 here.
	e.cnt = 0;
	e.len = 0;
	// Copies the union itself, so a text pointer in it now belongs to the entry and the caller
	// must not free it.
	e.value = value;
}

// Expects that appendCheck has just answered EKORVANE_OK for the same packet and name; it tests
// neither the room nor the name again. It takes over a text held in value.
void appendEntry(BridgePacket *bp, uint32_t type, const BridgePacketValue &value, const char *name) {
	// The first slot past the counted entries. It is filled without freeing anything, unlike in
	// replaceEntry, because a slot outside the count holds no value that the packet owns.
	BridgePacketEntry &e = bp->entry[bp->entrycnt];
	e.type = type;
	e.cnt = 0;
	e.len = 0;
	e.value = value;
	// The name is copied because callers may pass a temporary buffer, as bridgePacketBase64Encode
	// does for its numbered pieces. A null name stays null, and the JSON writer then prints the
	// entry's index as its key.
	e.name = name != nullptr ? copyText(name) : nullptr;
	// Raised last, so the entry counts as part of the packet only once its type, value and name
	// are all set.
	bp->entrycnt++;
}

} // namespace

// STORE(v, value) fills the union v from the argument; LOAD(v) narrows the
// union to the accessor's type.
#define BP_SCALAR_ACCESSORS(T, ctype, BPE, STORE, LOAD)                                                                \
	ctype getBridgePacket##T(const BridgePacket *bp, int off) {                                                        \
		BP_ASSERT_PACKET(bp);                                                                                          \
		BP_ASSERT_OFF(bp, off);                                                                                        \
		BP_ASSERT_TYPE(bp, off, BPE);                                                                                  \
		const BridgePacketValue &v = bp->entry[off].value;                                                             \
		return LOAD;                                                                                                   \
	}                                                                                                                  \
	ctype getBridgePacket##T##ByName(const BridgePacket *bp, const char *name) {                                       \
		BP_ASSERT_PACKET(bp);                                                                                          \
		BP_ASSERT_NAME(name);                                                                                          \
		int off = getBridgePacketEntryOffsetByName(bp, name);                                                          \
		BP_ASSERT_OFF(bp, off);                                                                                        \
		BP_ASSERT_TYPE(bp, off, BPE);                                                                                  \
		const BridgePacketValue &v = bp->entry[off].value;                                                             \
		return LOAD;                                                                                                   \
	}                                                                                                                  \
	int addBridgePacket##T(BridgePacket *bp, ctype value, const char *name) {                                          \
		int res = appendCheck(bp, name);                                                                               \
		if (res != EKORVANE_OK)                                                                                        \
			return res;                                                                                                \
		BridgePacketValue v{};                                                                                         \
		STORE;                                                                                                         \
		appendEntry(bp, BPE, v, name);                                                                                 \
		return EKORVANE_OK;                                                                                            \
	}                                                                                                                  \
	int setBridgePacket##T(BridgePacket *bp, ctype value, int off) {                                                   \
		if (bp == nullptr)                                                                                             \
			return EKORVANE_FAULT;                                                                                     \
		BP_ASSERT_OFF(bp, off);                                                                                        \
		BridgePacketValue v{};                                                                                         \
		STORE;                                                                                                         \
		replaceEntry(bp, off, BPE, v);                                                                                 \
		return EKORVANE_OK;                                                                                            \
	}                                                                                                                  \
	int setBridgePacket##T##ByName(BridgePacket *bp, ctype value, const char *name) {                                  \
		if (bp == nullptr || name == nullptr)                                                                          \
			return EKORVANE_FAULT;                                                                                     \
		int off = getBridgePacketEntryOffsetByName(bp, name);                                                          \
		if (off < 0)                                                                                                   \
			return EKORVANE_NOENT;                                                                                     \
		BridgePacketValue v{};                                                                                         \
		STORE;                                                                                                         \
		replaceEntry(bp, off, BPE, v);                                                                                 \
		return EKORVANE_OK;                                                                                            \
	}

// The getters return the entry's own buffer, not a copy: it is valid only until the entry is
// replaced or freed, and the element count has to be taken from the entry's cnt. In the appender,
// allocArray with index -1 prepares the slot at entrycnt without counting it, so the name and the
// count follow here. The length limit is in bytes: 8191 doubles take 65528 and fit in 16 bits,
// 8192 take 65536 and do not. Null values are refused even when cnt is 0.
#define BP_ARRAY_ACCESSORS(T, ctype, BPE)                                                                              \
	const ctype *getBridgePacket##T##Array(const BridgePacket *bp, int off) {                                          \
		BP_ASSERT_PACKET(bp);                                                                                          \
		BP_ASSERT_OFF(bp, off);                                                                                        \
		BP_ASSERT_TYPE(bp, off, BPE);                                                                                  \
		return static_cast<const ctype *>(bp->entry[off].value.arr);                                                   \
	}                                                                                                                  \
	const ctype *getBridgePacket##T##ArrayByName(const BridgePacket *bp, const char *name) {                           \
		BP_ASSERT_PACKET(bp);                                                                                          \
		BP_ASSERT_NAME(name);                                                                                          \
		int off = getBridgePacketEntryOffsetByName(bp, name);                                                          \
		BP_ASSERT_OFF(bp, off);                                                                                        \
		BP_ASSERT_TYPE(bp, off, BPE);                                                                                  \
		return static_cast<const ctype *>(bp->entry[off].value.arr);                                                   \
	}                                                                                                                  \
	int addBridgePacket##T##Array(BridgePacket *bp, const ctype *values, int cnt, const char *name) {                  \
		if (bp == nullptr || values == nullptr)                                                                        \
			return EKORVANE_FAULT;                                                                                     \
		int res = appendCheck(bp, name);                                                                               \
		if (res != EKORVANE_OK)                                                                                        \
			return res;                                                                                                \
		allocArray(bp, cnt, BPE, -1);                                                                                  \
		BridgePacketEntry &e = bp->entry[bp->entrycnt];                                                                \
		/* the byte length must fit the entry's 16-bit length */                                                       \
		ZUL_ASSERT_TEXT(e.cnt == cnt, "(bp->entry[bp->entrycnt].cnt == cnt)");                                         \
		if (e.len != 0)                                                                                                \
			memcpy(e.value.arr, values, e.len);                                                                        \
		e.name = name != nullptr ? copyText(name) : nullptr;                                                           \
		bp->entrycnt++;                                                                                                \
		return EKORVANE_OK;                                                                                            \
	}

extern "C" {

// Narrow integers are widened to 64 bits when stored and cut back when read. An Int16 of -2 is
// sign-extended into i64; the getter keeps the low 16 bits, 0xFFFE, and casts them back to -2.
// This relies on i64 and u64 sharing the union's storage. String stores its own copy and keeps
// null as null, while Ptr stores the bare address, which the JSON writer refuses with
// EKORVANE_UNSUPPORTED. BPE_FLT gets no accessor here, and the Double getters accept only BPE_DBL.
BP_SCALAR_ACCESSORS(UInt8, uint8_t, BPE_UI8, v.u64 = value, static_cast<uint8_t>(v.u64 & 0xff))
BP_SCALAR_ACCESSORS(Int16, int16_t, BPE_I16, v.i64 = value, static_cast<int16_t>(static_cast<uint16_t>(v.u64)))
BP_SCALAR_ACCESSORS(UInt16, uint16_t, BPE_UI16, v.u64 = value, static_cast<uint16_t>(v.u64))
BP_SCALAR_ACCESSORS(Int32, int32_t, BPE_I32, v.i64 = value, static_cast<int32_t>(static_cast<uint32_t>(v.u64)))
BP_SCALAR_ACCESSORS(UInt32, uint32_t, BPE_UI32, v.u64 = value, static_cast<uint32_t>(v.u64))
BP_SCALAR_ACCESSORS(Int64, int64_t, BPE_I64, v.i64 = value, v.i64)
BP_SCALAR_ACCESSORS(UInt64, uint64_t, BPE_UI64, v.u64 = value, v.u64)
BP_SCALAR_ACCESSORS(Double, double, BPE_DBL, v.dbl = value, v.dbl)
BP_SCALAR_ACCESSORS(String, const char *, BPE_STR, v.str = value != nullptr ? copyText(value) : nullptr, v.str)
BP_SCALAR_ACCESSORS(Ptr, void *, BPE_PTR, v.ptr = value, v.ptr)

BP_ARRAY_ACCESSORS(UInt8, uint8_t, BPE_UI8ARRAY)
BP_ARRAY_ACCESSORS(Int16, int16_t, BPE_I16ARRAY)
BP_ARRAY_ACCESSORS(UInt16, uint16_t, BPE_UI16ARRAY)
BP_ARRAY_ACCESSORS(Int32, int32_t, BPE_I32ARRAY)
BP_ARRAY_ACCESSORS(UInt32, uint32_t, BPE_UI32ARRAY)
BP_ARRAY_ACCESSORS(Int64, int64_t, BPE_I64ARRAY)
BP_ARRAY_ACCESSORS(UInt64, uint64_t, BPE_UI64ARRAY)
BP_ARRAY_ACCESSORS(Double, double, BPE_DBLARRAY)

} // extern "C"
