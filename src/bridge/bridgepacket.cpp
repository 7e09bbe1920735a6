// Bridge packet record: lifetime, entries, routing fields and the format
// language that builds packets (and checks packets from outside against a
// format).
#include "bridge/bridgepacket.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "korvane22/enums.h"
#include "util/record_cache.h"
#include "core/object.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"

namespace {

constexpr uint32_t kAllocZero = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;
constexpr uint32_t kAlloc = ZULM_SLEEP | ZULM_PAGE;

#define BP_ASSERT_PACKET(bp) ZUL_ASSERT_TEXT((bp) != nullptr, "(bp != ((void*)0))")
#define BP_ASSERT_NAME(name) ZUL_ASSERT_TEXT((name) != nullptr, "(name != ((void*)0))")
#define BP_ASSERT_OFF(bp, off) ZUL_ASSERT_TEXT((off) >= 0 && (off) < (bp)->entrycnt, "(off >= 0 && off < bp->entrycnt)")

bool isArrayType(uint32_t type) { return type >= BPE_UI8ARRAY && type <= BPE_DBLARRAY; }

// Entries whose value is an allocated block of len bytes: arrays and JSON text.
bool ownsBlock(uint32_t type) { return isArrayType(type) || type == BPE_JSON; }

char *copyText(std::string_view text) {
	char *s = static_cast<char *>(zul_alloc(text.size() + 1, kAlloc));
	memcpy(s, text.data(), text.size());
	s[text.size()] = '\0';
	return s;
}

void freeText(char *&s) {
	if (s != nullptr) {
		zul_free(s, strlen(s) + 1);
		s = nullptr;
	}
}

// Frees an entry's text unless it lives in the record's text area.
void freeEntryText(BridgePacket *bp, char *&s) {
	const uintptr_t at = reinterpret_cast<uintptr_t>(s);
	const uintptr_t area = reinterpret_cast<uintptr_t>(bp->text);
	if (at >= area && at < area + sizeof bp->text) {
		s = nullptr;
		return;
	}
	freeText(s);
}

// ---------------------------------------------------------------------------
// Format language scanner, shared by the builder and the validator.

enum class CountKind { None, Digits, Star };

struct FormatItem {
	char name[BRIDGEPACKET_MAXNAMELEN + 1];
	size_t namelen;
	CountKind countKind;
	uint64_t count; // with CountKind::Digits; saturates far above every limit
	uint32_t type;
};

enum class Scan { Item, End, Error };

// Reads the next entry of a format: the name (commas and '=' are separators
// and never part of it), '%', the optional count and the conversion. A NUL
// before '%' ends the format; the name characters collected for it are
// dropped. A 64th name character or an unknown conversion is an error.
Scan scanFormatItem(const char *&p, FormatItem &item) {
	item.namelen = 0;
	item.countKind = CountKind::None;
	item.count = 0;
	for (;;) {
		char c = *p;
		if (c == '\0')
			return Scan::End;
		p++;
		if (c == '%')
			break;
		if (c == ',' || c == '=')
			continue;
		if (item.namelen == BRIDGEPACKET_MAXNAMELEN)
			return Scan::Error;
		item.name[item.namelen++] = c;
	}
	item.name[item.namelen] = '\0';

	if (*p == '*') {
		item.countKind = CountKind::Star;
		p++;
	} else if (*p >= '0' && *p <= '9') {
		item.countKind = CountKind::Digits;
		while (*p >= '0' && *p <= '9') {
			if (item.count < 0x100000000ull)
				item.count = item.count * 10 + static_cast<uint64_t>(*p - '0');
			p++;
		}
	}

	switch (*p) {
	case 'c':
		item.type = BPE_UI8;
		break;
	case 'h':
		item.type = BPE_I16;
		break;
	case 'd':
		item.type = BPE_I32;
		break;
	case 'l':
		item.type = BPE_I64;
		break;
	case 'f':
		item.type = BPE_FLT;
		break;
	case 'g':
		item.type = BPE_DBL;
		break;
	case 's':
		item.type = BPE_STR;
		break;
	case 'p':
		item.type = BPE_PTR;
		break;
	case 'J':
		item.type = BPE_JSON;
		break;
	case 'R':
		item.type = BPE_UI8ARRAY;
		break;
	case 'H':
		item.type = BPE_I16ARRAY;
		break;
	case 'I':
		item.type = BPE_I32ARRAY;
		break;
	case 'L':
		item.type = BPE_I64ARRAY;
		break;
	case 'G':
		item.type = BPE_DBLARRAY;
		break;
	case 'u':
		if (p[1] == 'h') {
			item.type = BPE_UI16;
			p++;
		} else if (p[1] == 'l') {
			item.type = BPE_UI64;
			p++;
		} else {
			item.type = BPE_UI32;
		}
		break;
	case 'U':
		if (p[1] == 'H') {
			item.type = BPE_UI16ARRAY;
			p++;
		} else if (p[1] == 'L') {
			item.type = BPE_UI64ARRAY;
			p++;
		} else {
			item.type = BPE_UI32ARRAY;
		}
		break;
	default:
		return Scan::Error; // includes a second '%' and the end of the format
	}
	p++;
	return Scan::Item;
}

// After the 36th entry: whether the format asks for another one.
bool formatHasMoreEntries(const char *p) { return strchr(p, '%') != nullptr; }

// Releases a packet under construction on every early return.
struct PacketGuard {
	BridgePacket *bp;
	~PacketGuard() {
		if (bp != nullptr)
			destroyBridgePacket(&bp);
	}
};

// ---------------------------------------------------------------------------
// Record cache: packets are mostly built on one thread and released on
// another, so released records are kept for reuse (util/record_cache.h).

constinit korvane::RecordCache packetCache(sizeof(BridgePacket), true);
thread_local korvane::ThreadRecords packetRecords(packetCache);

BridgePacket *takeRecord() { return static_cast<BridgePacket *>(packetRecords.take()); }

// A released packet's record goes back to the cache zero-filled: what the
// packet wrote (its fields, the entry slots it used, its inline text) is
// cleared here, by the thread that has those lines in its cache already,
// instead of the whole record by the thread that takes it next.
void putRecord(BridgePacket *bp, int slots) {
	const size_t textUsed = bp->textUsed;
	memset(static_cast<void *>(bp), 0, offsetof(BridgePacket, entry));
	memset(static_cast<void *>(bp->entry), 0, static_cast<size_t>(slots) * sizeof bp->entry[0]);
	memset(static_cast<void *>(&bp->_refcnt), 0, offsetof(BridgePacket, text) - offsetof(BridgePacket, _refcnt));
	memset(bp->text, 0, textUsed);
	packetRecords.put(bp);
}

} // namespace

char *bridgePacketEntryText(BridgePacket *bp, std::string_view text) {
	const size_t room = sizeof bp->text - bp->textUsed;
	if (text.size() >= room)
		return copyText(text);
	char *s = bp->text + bp->textUsed;
	memcpy(s, text.data(), text.size());
	s[text.size()] = '\0';
	bp->textUsed = static_cast<uint16_t>(bp->textUsed + text.size() + 1);
	return s;
}

extern "C" {

unsigned bridgePacketArrayElementSize(uint32_t type) {
	switch (type) {
	case BPE_UI8ARRAY:
		return 1;
	case BPE_I16ARRAY:
	case BPE_UI16ARRAY:
		return 2;
	case BPE_I32ARRAY:
	case BPE_UI32ARRAY:
		return 4;
	case BPE_I64ARRAY:
	case BPE_UI64ARRAY:
	case BPE_DBLARRAY:
		return 8;
	default:
		return 0;
	}
}

// ---------------------------------------------------------------------------
// Lifetime

int allocBridgePacket(BridgePacket **bpp) {
	ZUL_ASSERT_TEXT(bpp != nullptr, "(bp != ((void*)0))");
	BridgePacket *bp = takeRecord();
	bp->_refcnt = 1;
	*bpp = bp;
	return EKORVANE_OK;
}

void retainBridgePacket(BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	// A wrapped count would free the packet under its other holders.
	const uint16_t before = __atomic_fetch_add(&bp->_refcnt, 1, __ATOMIC_RELAXED);
	ZUL_ASSERT_TEXT(before < UINT16_MAX, "(bp->_refcnt < 0xffff)");
}

void destroyBridgePacket(BridgePacket **bpp) {
	if (bpp == nullptr || *bpp == nullptr)
		return;
	BridgePacket *bp = *bpp;
	*bpp = nullptr;

	// The last holder's release sees every write of the other holders.
	const uint16_t before = __atomic_fetch_sub(&bp->_refcnt, 1, __ATOMIC_ACQ_REL);
	ZUL_ASSERT_TEXT(before > 0, "(bp->_refcnt > 0)");
	if (before > 1)
		return;

	KorvaneRelease(&bp->netConn);
	bp->netConn = nullptr;
	freeText(bp->replyString);
	// Slots past the used ones are zero-filled, except one that allocArray
	// filled without adding it; slotsUsed covers that one too.
	const int slots = bp->slotsUsed > bp->entrycnt ? bp->slotsUsed : bp->entrycnt;
	for (int i = 0; i < slots; i++)
		freeBridgePacketEntry(bp, i, 1);
	putRecord(bp, slots);
}

int createBridgePacket(BridgePacket **bpp, uint32_t packetType, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int res = createBridgePacketv(bpp, packetType, fmt, va);
	va_end(va);
	return res;
}

int createBridgePacketv(BridgePacket **bpp, uint32_t packetType, const char *fmt, va_list va) {
	ZUL_ASSERT_TEXT(bpp != nullptr, "(bp != ((void*)0))");
	*bpp = nullptr;

	PacketGuard guard{nullptr};
	allocBridgePacket(&guard.bp);
	BridgePacket *bp = guard.bp;
	bp->source = BRIDGEPACKET_SOURCE_LOCAL;
	bp->packetType = packetType;

	if (fmt != nullptr) {
		const char *p = fmt;
		FormatItem item;
		for (;;) {
			if (bp->entrycnt == BRIDGEPACKET_MAXENTRIES) {
				if (formatHasMoreEntries(p))
					return EKORVANE_2BIG;
				break;
			}
			Scan s = scanFormatItem(p, item);
			if (s == Scan::End)
				break;
			if (s == Scan::Error)
				return EKORVANE_INVALIDARG;

			int64_t count = 0;
			if (item.countKind == CountKind::Star)
				count = va_arg(va, int);
			else if (item.countKind == CountKind::Digits)
				count = static_cast<int64_t>(item.count);

			BridgePacketEntry &e = bp->entry[bp->entrycnt];
			switch (item.type) {
			case BPE_UI8:
			case BPE_I16:
			case BPE_I32:
			case BPE_UI16:
				e.value.i64 = va_arg(va, int);
				break;
			case BPE_UI32:
				e.value.u64 = va_arg(va, unsigned int);
				break;
			case BPE_I64:
				e.value.i64 = va_arg(va, int64_t);
				break;
			case BPE_UI64:
				e.value.u64 = va_arg(va, uint64_t);
				break;
			case BPE_FLT:
			case BPE_DBL:
				e.value.dbl = va_arg(va, double);
				break;
			case BPE_PTR:
				e.value.ptr = va_arg(va, void *);
				break;
			case BPE_STR: {
				const char *s = va_arg(va, const char *);
				if (s != nullptr) {
					size_t n = strnlen(s, BRIDGEPACKET_MAXDATALEN + 1);
					if (n > BRIDGEPACKET_MAXDATALEN)
						return EKORVANE_INVALIDARG;
					e.value.str = bridgePacketEntryText(bp, std::string_view(s, n));
				}
				break;
			}
			case BPE_JSON: {
				const char *s = va_arg(va, const char *);
				if (s == nullptr)
					return EKORVANE_INVALIDARG;
				size_t n = strnlen(s, BRIDGEPACKET_MAXJSONLEN + 1);
				if (n < 1 || n > BRIDGEPACKET_MAXJSONLEN)
					return EKORVANE_INVALIDARG;
				e.value.str = copyText(std::string_view(s, n));
				e.len = static_cast<uint16_t>(n + 1);
				break;
			}
			default: { // arrays
				const void *src = va_arg(va, const void *);
				unsigned size = bridgePacketArrayElementSize(item.type);
				if (count < 0 || static_cast<uint64_t>(count) * size > BRIDGEPACKET_MAXDATALEN)
					return EKORVANE_INVALIDARG;
				if (count > 0 && src == nullptr)
					return EKORVANE_INVALIDARG;
				allocArray(bp, static_cast<int>(count), static_cast<int>(item.type), bp->entrycnt);
				if (count > 0)
					memcpy(e.value.arr, src, e.len);
				break;
			}
			}
			e.type = item.type;
			// The entry now owns whatever it holds; commit it before naming so
			// a failure later still frees it.
			bp->entrycnt++;
			if (item.namelen > 0)
				e.name = bridgePacketEntryText(bp, std::string_view(item.name, item.namelen));
		}
	}

	*bpp = guard.bp;
	guard.bp = nullptr;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Entries

void allocArray(BridgePacket *bp, int count, int type, int index) {
	BP_ASSERT_PACKET(bp);
	unsigned size = bridgePacketArrayElementSize(static_cast<uint32_t>(type));
	if (size == 0)
		zul_fatal("Unsupported array type");
	if (index == -1)
		index = bp->entrycnt;
	ZUL_ASSERT_TEXT(index >= 0 && index < BRIDGEPACKET_MAXENTRIES, "(index >= 0 && index < BRIDGEPACKET_MAXENTRIES)");
	BridgePacketEntry &e = bp->entry[index];
	if (index >= bp->slotsUsed)
		bp->slotsUsed = static_cast<uint16_t>(index + 1);
	e.type = static_cast<uint32_t>(type);
	// The byte length is 16 bits wide; callers check that the count fits.
	e.len = static_cast<uint16_t>(static_cast<uint32_t>(count) * size);
	e.cnt = static_cast<uint16_t>(e.len / size);
	e.value.arr = e.len == 0 ? nullptr : zul_alloc(e.len, kAllocZero);
}

void freeBridgePacketEntry(BridgePacket *bp, int index, int withName) {
	BP_ASSERT_PACKET(bp);
	ZUL_ASSERT_TEXT(index >= 0 && index < BRIDGEPACKET_MAXENTRIES, "(index >= 0 && index < BRIDGEPACKET_MAXENTRIES)");
	BridgePacketEntry &e = bp->entry[index];
	if (e.type == BPE_STR) {
		freeEntryText(bp, e.value.str);
	} else if (ownsBlock(e.type)) {
		if (e.len != 0 && e.value.arr != nullptr)
			zul_free(e.value.arr, e.len);
		e.value.u64 = 0;
		e.len = 0;
		e.cnt = 0;
	}
	if (withName)
		freeEntryText(bp, e.name);
}

int getBridgePacketEntryOffsetByName(const BridgePacket *bp, const char *name) {
	BP_ASSERT_PACKET(bp);
	BP_ASSERT_NAME(name);
	for (int i = 0; i < bp->entrycnt; i++) {
		if (bp->entry[i].name != nullptr && strcmp(bp->entry[i].name, name) == 0)
			return i;
	}
	return -1;
}

int hasBridgePacket(const BridgePacket *bp, int index) {
	BP_ASSERT_PACKET(bp);
	return index >= 0 && index < bp->entrycnt;
}

int hasBridgePacketByName(const BridgePacket *bp, const char *name) {
	return getBridgePacketEntryOffsetByName(bp, name) >= 0;
}

static const BridgePacketEntry &arrayEntry(const BridgePacket *bp, int off) {
	BP_ASSERT_OFF(bp, off);
	const BridgePacketEntry &e = bp->entry[off];
	if (!isArrayType(e.type))
		zul_fatal("Not an array type");
	return e;
}

uint16_t getBridgePacketArrayCnt(const BridgePacket *bp, int index) {
	BP_ASSERT_PACKET(bp);
	return arrayEntry(bp, index).cnt;
}

uint16_t getBridgePacketArrayLen(const BridgePacket *bp, int index) {
	BP_ASSERT_PACKET(bp);
	return arrayEntry(bp, index).len;
}

uint16_t getBridgePacketArrayCntByName(const BridgePacket *bp, const char *name) {
	return arrayEntry(bp, getBridgePacketEntryOffsetByName(bp, name)).cnt;
}

uint16_t getBridgePacketArrayLenByName(const BridgePacket *bp, const char *name) {
	return arrayEntry(bp, getBridgePacketEntryOffsetByName(bp, name)).len;
}

// ---------------------------------------------------------------------------
// Validation of packets from outside

int validateBridgePacket(const BridgePacket *bp, const char *fmt) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	if (fmt == nullptr)
		return EKORVANE_OK;
	const char *p = fmt;
	FormatItem item;
	for (int position = 0;; position++) {
		Scan s = scanFormatItem(p, item);
		if (s == Scan::End)
			return EKORVANE_OK;
		if (s == Scan::Error || position >= BRIDGEPACKET_MAXENTRIES)
			return EKORVANE_INVALIDARG;
		int off = position;
		if (item.namelen > 0)
			off = getBridgePacketEntryOffsetByName(bp, item.name);
		if (off < 0 || off >= bp->entrycnt)
			return EKORVANE_INVALIDPACKET;
		const BridgePacketEntry &e = bp->entry[off];
		if (e.type != item.type)
			return EKORVANE_INVALIDPACKET;
		if (isArrayType(e.type) && item.countKind == CountKind::Digits && e.cnt < item.count)
			return EKORVANE_INVALIDPACKET;
	}
}

// ---------------------------------------------------------------------------
// Routing fields and flags

uint64_t bridgePacketGetKorvId(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return bp->korvId;
}

void bridgePacketSetKorvId(BridgePacket *bp, uint64_t korvId) {
	BP_ASSERT_PACKET(bp);
	bp->korvId = korvId;
}

uint64_t bridgePacketGetOpenChannelId(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return bp->openChannelId;
}

void bridgePacketSetOpenChannelId(BridgePacket *bp, uint64_t openChannelId) {
	BP_ASSERT_PACKET(bp);
	bp->openChannelId = openChannelId;
}

int bridgePacketGetChannelIndex(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return bp->channelIndex;
}

void bridgePacketSetChannelIndex(BridgePacket *bp, int channelIndex) {
	BP_ASSERT_PACKET(bp);
	bp->channelIndex = channelIndex;
}

int bridgePacketIsEvent(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return (bp->flags & BPFLAG_EVENT) != 0;
}

void bridgePacketSetIsEvent(BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	bp->flags |= BPFLAG_EVENT;
}

int bridgePacketIsReply(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return (bp->flags & BPFLAG_REPLY) != 0;
}

void bridgePacketSetIsReply(BridgePacket *bp, uint16_t replyId) {
	BP_ASSERT_PACKET(bp);
	bp->flags |= BPFLAG_REPLY;
	bp->replyId = replyId;
}

int bridgePacketIsFromNet(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return (bp->flags & BPFLAG_FROMNET) != 0;
}

void bridgePacketSetIsFromNet(BridgePacket *bp, KorvaneNetConn *netConn) {
	bridgePacketSetNetConn(bp, netConn);
	bp->flags |= BPFLAG_FROMNET;
}

void bridgePacketSetNetConn(BridgePacket *bp, KorvaneNetConn *netConn) {
	BP_ASSERT_PACKET(bp);
	// Retain the new connection before releasing the old one, so setting
	// the connection the packet already holds never frees it.
	if (netConn != nullptr)
		KorvaneRetain(netConn);
	KorvaneNetConn *old = bp->netConn;
	bp->netConn = netConn;
	KorvaneRelease(&old);
}

KorvaneNetConn *bridgePacketGetNetConn(const BridgePacket *bp) {
	BP_ASSERT_PACKET(bp);
	return bp->netConn;
}

} // extern "C"
