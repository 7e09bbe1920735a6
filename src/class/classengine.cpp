// The channel-class engine: create, the argument checks of the exported
// functions, getters, the class bridge input, per-uid constants and
// defaults, the status packet and the initial events, for every class from
// its description.

#include "class/classengine.h"

#include <stdarg.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/devices.h"
#include "core/object.h"
#include "korvane22/log.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

namespace {

// Stands for a double nobody has set yet. Getters hand it out as it is together with
// EKORVANE_UNKNOWNVAL, and bitsUnknown compares against exactly this number.
constexpr double kUnknownDouble = 1e300;

// Field numbers index the class's description table directly, so the order of that table and the
// field constants of a class must agree. A class without a description must not reach this point.
const KcField &fieldOf(const KorvaneClassDef *def, uint16_t field) {
	ZUL_ASSERT(def->desc != nullptr && field < def->desc->nfields);
	return def->desc->fields[field];
}

// The offset counts from the start of the channel record, and a class's own fields may lie beyond
// the base KorvaneChannel part, inside recordSize. The const is dropped here so that getters and
// setters share one address calculation.
uint8_t *fieldAddr(const KorvaneChannel *ch, const KcField &f) {
	return reinterpret_cast<uint8_t *>(const_cast<KorvaneChannel *>(ch)) + f.offset;
}

// The width decides which atomic access loadBits and storeBits use. A KC_BOOL takes four bytes
// like an int32. The size given for KC_PTEXT is that of its whole struct, whose pointers are
// reached through ptextOf instead of these helpers.
size_t elementSize(KcType t) {
	switch (t) {
	case KC_U32:
	case KC_I32:
	case KC_BOOL:
		return 4;
	case KC_I64:
	case KC_U64:
	case KC_DBL:
		return 8;
	case KC_CHARS:
	case KC_TEXT:
	case KC_U8:
		return 1;
	case KC_PTEXT:
		return sizeof(KcPText);
	}
	return 0;
}

bool isText(KcType t) { return t == KC_CHARS || t == KC_TEXT; }

// A count of 0 marks a single value, which still has one element to load. A count of 1 is an array
// of one: storeEntry then reads the packet entry with an array getter, so the two are not
// interchangeable.
uint16_t elementCount(const KcField &f) { return f.count == 0 ? 1 : f.count; }

// One element as raw bits, loaded and stored with relaxed atomics.
uint64_t loadBits(const uint8_t *p, KcType t) {
	// Relaxed order keeps each element whole but promises nothing between elements: a reader of an
	// array or of two related fields can see a mix of an old and a new write. Field offsets must
	// be aligned to the element size.
	if (elementSize(t) == 4)
		return __atomic_load_n(reinterpret_cast<const uint32_t *>(p), __ATOMIC_RELAXED);
	if (elementSize(t) == 8)
		return __atomic_load_n(reinterpret_cast<const uint64_t *>(p), __ATOMIC_RELAXED);
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The write log of this thread, or null while none is kept.
thread_local KcWriteLog *tWriteLog = nullptr;

// The single store path for everything but KC_PTEXT pointers, which is why the write log hooks in
// here. The old value is loaded before the store, so kcUndoWrites can put it back; pointer texts
// bypass this function and are not logged.
void storeBits(uint8_t *p, KcType t, uint64_t bits) {
	if (tWriteLog != nullptr)
		tWriteLog->writes.push_back(KcWrite{p, t, loadBits(p, t), bits});
	if (elementSize(t) == 4)
		__atomic_store_n(reinterpret_cast<uint32_t *>(p), static_cast<uint32_t>(bits), __ATOMIC_RELAXED);
	else if (elementSize(t) == 8)
		__atomic_store_n(reinterpret_cast<uint64_t *>(p), bits, __ATOMIC_RELAXED);
	else
		__atomic_store_n(p, static_cast<uint8_t>(bits), __ATOMIC_RELAXED);
}

// Copying the bytes keeps the exact bit pattern and avoids reading a double through a pointer of
// another type. For example, 1.0 becomes 0x3FF0000000000000.
uint64_t doubleBits(double d) {
	uint64_t b;
	memcpy(&b, &d, sizeof b);
	return b;
}

double bitsDouble(uint64_t b) {
	double d;
	memcpy(&d, &b, sizeof d);
	return d;
}

// The bits that mean "no value yet" for each type. A boolean uses 2, since 0 and 1 are both real
// states. Text and byte types give 0, so storing their unknown value clears them.
uint64_t unknownBits(KcType t) {
	switch (t) {
	case KC_U32:
		return 0xFFFFFFFFu;
	case KC_I32:
		return 0x7FFFFFFFu;
	case KC_BOOL:
		return 2;
	case KC_I64:
		return static_cast<uint64_t>(INT64_MAX);
	case KC_U64:
		return UINT64_MAX;
	case KC_DBL:
		return doubleBits(kUnknownDouble);
	case KC_CHARS:
	case KC_TEXT:
	case KC_U8:
	case KC_PTEXT:
		return 0;
	}
	return 0;
}

// Tells whether loaded bits are the type's unknown value, for kcGet and kcIsUnknown. The integer
// comparison works on all 64 bits, so callers pass 32-bit values with a clear upper half, as
// loadBits returns them.
bool bitsUnknown(KcType t, uint64_t bits) {
	if (isText(t) || t == KC_U8) // texts and bytes have no unknown value
		return false;
	if (t == KC_DBL) // a NaN is a known value
		return bitsDouble(bits) == kUnknownDouble;
	return bits == unknownBits(t);
}

// Picks the union member that belongs to the field's type. Signed 32-bit values go through
// uint32_t so that they are not sign-extended: -1 becomes 0x00000000FFFFFFFF, the same bits
// loadBits gives for it. Texts have no constant other than empty.
uint64_t valueBits(KcType t, const KcValue &v) {
	switch (t) {
	case KC_U32:
		return v.u;
	case KC_I32:
	case KC_BOOL:
		return static_cast<uint32_t>(v.i);
	case KC_I64:
		return static_cast<uint64_t>(v.l);
	case KC_U64:
		return v.ul;
	case KC_DBL:
		return doubleBits(v.d);
	case KC_U8:
		return v.u & 0xFFu;
	case KC_CHARS:
	case KC_TEXT:
	case KC_PTEXT:
		return 0;
	}
	return 0;
}

KcPText *ptextOf(const KorvaneChannel *ch, const KcField &f) {
	ZUL_ASSERT(f.type == KC_PTEXT);
	return reinterpret_cast<KcPText *>(fieldAddr(ch, f));
}

// A copy is one allocation: the header, then the characters directly behind it. Freeing the header
// therefore frees the text too.
const char *copyText(const KcTextCopy *c) { return reinterpret_cast<const char *>(c + 1); }

// The field hands out the channel's copy of the text: an equal copy made
// before, or a new one.  Copies are only ever added (the last one first),
// so a reader walks them without a lock.
void keepText(KorvaneChannel *ch, const KcField &f, const char *text) {
	// A pointer handed out earlier stays valid when the field changes, because old copies remain
	// in the list until kcFreeTexts. Reusing an equal copy keeps the list from growing when a
	// field switches between the same few texts.
	KcPText *pt = ptextOf(ch, f);
	if (text == nullptr) {
		__atomic_store_n(&pt->text, static_cast<const char *>(nullptr), __ATOMIC_RELEASE);
		return;
	}
	// The acquire load pairs with the release in the exchange below, so the header and characters
	// of every copy reached from this head are visible before they are compared.
	KcTextCopy *head = __atomic_load_n(&pt->copies, __ATOMIC_ACQUIRE);
	for (const KcTextCopy *c = head; c != nullptr; c = c->next)
		if (strcmp(copyText(c), text) == 0) {
			__atomic_store_n(&pt->text, copyText(c), __ATOMIC_RELEASE);
			return;
		}
	const size_t len = strlen(text);
	const size_t size = sizeof(KcTextCopy) + len + 1;
	auto *c = static_cast<KcTextCopy *>(zul_alloc(size, ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO));
	// zul_free takes the size of the allocation, so it is kept in the header for kcFreeTexts.
	c->size = size;
	memcpy(c + 1, text, len + 1);
	c->next = head;
	// When another thread has added a copy meanwhile, the failed exchange writes the new head into
	// c->next, so the next try links in front of it and no copy is lost. The characters are
	// already in place, because the release publishes them with the node.
	while (!__atomic_compare_exchange_n(&pt->copies, &c->next, c, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
	}
	__atomic_store_n(&pt->text, copyText(c), __ATOMIC_RELEASE);
}

// Fills each element of the field with the same bits, for the per-uid constants and for
// kcSetUnknown. An array of three doubles set to unknown thus holds 1e300 three times.
void storeAll(KorvaneChannel *ch, const KcField &f, uint64_t bits) {
	if (f.type == KC_PTEXT) { // its only constant is unknown
		__atomic_store_n(&ptextOf(ch, f)->text, static_cast<const char *>(nullptr), __ATOMIC_RELEASE);
		return;
	}
	uint8_t *p = fieldAddr(ch, f);
	const size_t es = elementSize(f.type);
	for (uint16_t i = 0; i < elementCount(f); i++)
		storeBits(p + i * es, f.type, bits);
}

// Entry `index` of a packet whose entries were checked to have the field's
// type, stored into the field.
void storeEntry(KorvaneChannel *ch, const KcField &f, const BridgePacket *bp, int index) {
	// The getters used below do not report a type mismatch here, so the caller must have validated
	// the packet against a format that matches this field's type and, for arrays, its count.
	uint8_t *p = fieldAddr(ch, f);
	const size_t es = elementSize(f.type);
	if (f.type == KC_PTEXT) {
		keepText(ch, f, getBridgePacketString(bp, index));
		return;
	}
	if (f.type == KC_TEXT) {
		// At most count - 1 bytes of the text, always terminated.
		const char *t = getBridgePacketString(bp, index);
		// The search for the end stops after f.count bytes, and the loop writes the whole field,
		// so no tail of a longer earlier text remains. With a count of 8, "abcdefghij" is kept as
		// "abcdefg" plus a NUL, and "ab" is followed by six NULs.
		const size_t len = t != nullptr ? strnlen(t, f.count) : 0;
		for (uint16_t i = 0; i < f.count; i++)
			storeBits(p + i, f.type, (i + 1 < f.count && i < len) ? static_cast<uint8_t>(t[i]) : 0);
		return;
	}
	if (f.count > 0) {
		const uint16_t n = elementCount(f);
		switch (f.type) {
		case KC_DBL: {
			const double *a = getBridgePacketDoubleArray(bp, index);
			for (uint16_t i = 0; i < n; i++)
				storeBits(p + i * es, f.type, doubleBits(a[i]));
			break;
		}
		case KC_U32: {
			const uint32_t *a = getBridgePacketUInt32Array(bp, index);
			for (uint16_t i = 0; i < n; i++)
				storeBits(p + i * es, f.type, a[i]);
			break;
		}
		case KC_CHARS: {
			// Texts from a peer need not be terminated: keep at most
			// count - 1 bytes and always end with a NUL.
			const uint8_t *a = getBridgePacketUInt8Array(bp, index);
			const uint16_t have = getBridgePacketArrayCnt(bp, index);
			for (uint16_t i = 0; i < n; i++)
				storeBits(p + i, f.type, (i + 1 < n && i < have) ? a[i] : 0);
			break;
		}
		case KC_U8: {
			// The packet was checked to hold at least n bytes.
			const uint8_t *a = getBridgePacketUInt8Array(bp, index);
			for (uint16_t i = 0; i < n; i++)
				storeBits(p + i, f.type, a[i]);
			break;
		}
		// Arrays exist just for the four types above; a description that gives another type a
		// count ends in this assertion.
		default:
			ZUL_ASSERT(0);
		}
		return;
	}
	switch (f.type) {
	case KC_U32:
		storeBits(p, f.type, getBridgePacketUInt32(bp, index));
		break;
	case KC_I32:
	case KC_BOOL:
		storeBits(p, f.type, static_cast<uint32_t>(getBridgePacketInt32(bp, index)));
		break;
	case KC_I64:
		storeBits(p, f.type, static_cast<uint64_t>(getBridgePacketInt64(bp, index)));
		break;
	case KC_U64:
		storeBits(p, f.type, getBridgePacketUInt64(bp, index));
		break;
	case KC_DBL:
		storeBits(p, f.type, doubleBits(getBridgePacketDouble(bp, index)));
		break;
	case KC_CHARS:
	case KC_TEXT:
	case KC_U8:
	case KC_PTEXT:
		break;
	}
}

} // namespace

void kcFreeTexts(KorvaneChannel *ch, const KorvaneClassDef *def);

namespace {

// The destructor that kcCreate registers. The kept texts must go first, since their list heads lie
// inside the record. The class is looked up again because the record was allocated with the
// class's recordSize and has to be freed with that same size.
void kcFree(KorvaneObject **obj) {
	auto *ch = reinterpret_cast<KorvaneChannel *>(*obj);
	const KorvaneClassDef *def = korvaneClassDef(ch->class_);
	if (def != nullptr)
		kcFreeTexts(ch, def);
	zul_free(*obj, def != nullptr ? def->recordSize : sizeof(KorvaneChannel));
	*obj = nullptr;
}

// Finds the constants and defaults for one device variant; the first group listing the uid wins.
// Null means the class does not support it, which the callers turn into EKORVANE_UNSUPPORTED. The
// class must have a description.
const KcUidGroup *groupOf(const KorvaneClassDef *def, uint32_t uid) {
	const KcDesc *d = def->desc;
	for (uint16_t g = 0; g < d->ngroups; g++)
		for (uint16_t i = 0; i < d->groups[g].nuids; i++)
			if (d->groups[g].uids[i] == uid)
				return &d->groups[g];
	return nullptr;
}

// Orders two raw values by the field's own type, returning -1, 0 or 1. The casts matter for signed
// fields: 0xFFFFFFFF is -1 for KC_I32 and lies below 0, but is the largest value for KC_U32.
int compareToLimit(const KcField &f, uint64_t v, uint64_t limit) {
	switch (f.type) {
	case KC_U32:
	case KC_U64:
		return v < limit ? -1 : (v > limit ? 1 : 0);
	case KC_I32:
	case KC_BOOL: {
		const auto a = static_cast<int32_t>(static_cast<uint32_t>(v));
		const auto b = static_cast<int32_t>(static_cast<uint32_t>(limit));
		return a < b ? -1 : (a > b ? 1 : 0);
	}
	case KC_I64: {
		const auto a = static_cast<int64_t>(v);
		const auto b = static_cast<int64_t>(limit);
		return a < b ? -1 : (a > b ? 1 : 0);
	}
	case KC_DBL: {
		const double a = bitsDouble(v);
		const double b = bitsDouble(limit);
		if (a < b)
			return -1;
		if (a > b)
			return 1;
		return 0;
	}
	case KC_CHARS:
	case KC_TEXT:
	case KC_U8:
	case KC_PTEXT:
		break;
	}
	return 0;
}

// Entry 0 of a set packet as the bits of one element of the field.
uint64_t entryBits(const KcField &f, const BridgePacket *bp) {
	switch (f.type) {
	case KC_U32:
		return getBridgePacketUInt32(bp, 0);
	case KC_I32:
	case KC_BOOL:
		return static_cast<uint32_t>(getBridgePacketInt32(bp, 0));
	case KC_I64:
		return static_cast<uint64_t>(getBridgePacketInt64(bp, 0));
	case KC_U64:
		return getBridgePacketUInt64(bp, 0);
	case KC_DBL:
		return doubleBits(getBridgePacketDouble(bp, 0));
	case KC_CHARS:
	case KC_TEXT:
	case KC_U8:
	case KC_PTEXT:
		break;
	}
	return 0;
}

// Handles a packet that changes a property, in this order: check the format, check the value, pass
// it to the device, store it, report it. Each failure returns before the store, so the field keeps
// the last value the device accepted.
KorvaneReturnCode handleSet(
    const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, BridgePacket *bp, const KcSet &s) {
	if (validateBridgePacket(bp, s.format) != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const KcField &f = fieldOf(def, s.field);
	// Value checks apply to single numbers. Arrays and texts pass with the format check alone,
	// whatever s.check says.
	if (f.count == 0 && !isText(f.type) && f.type != KC_PTEXT) {
		const uint64_t v = entryBits(f, bp);
		switch (s.check) {
		case KC_CHECK_NONE:
			break;
		// The limits are fields of the channel, so they can differ by device and change at run
		// time. Both ends are allowed. The bits of both limits are compared as the type of the set
		// field, so the three fields must share one type.
		case KC_CHECK_RANGE: {
			const KcField &lo = fieldOf(def, s.minField);
			const KcField &hi = fieldOf(def, s.maxField);
			if (compareToLimit(f, v, loadBits(fieldAddr(ch, lo), lo.type)) < 0 ||
			    compareToLimit(f, v, loadBits(fieldAddr(ch, hi), hi.type)) > 0)
				return EKORVANE_INVALIDARG;
			break;
		}
		case KC_CHECK_ENUM:
			// Which enum values are valid can depend on the device, hence the uid. An entry
			// without a supported function refuses every value.
			if (s.supported == nullptr || !s.supported(kcUid(ch), static_cast<int32_t>(static_cast<uint32_t>(v))))
				return EKORVANE_INVALIDARG;
			break;
		case KC_CHECK_BOOL:
			if (v != 0 && v != 1)
				return EKORVANE_INVALIDARG;
			break;
		}
	}
	// Runs before the store: after an error from the device, getters must still return the old
	// value and no property change may be reported.
	const KorvaneReturnCode res = deviceBridgeInput(ch, bp, 0);
	if (res != EKORVANE_OK) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR,
		    "%P: DEVBRIDGEINPUT() failed: %d", ch, res);
		return res;
	}
	storeEntry(ch, f, bp, 0);
	// A change that arrived over the network was not made by a call in this process, so the
	// handler is told. It runs after the store and can read the new value through a getter. The
	// pointer is copied once, so the tested handler is the one called.
	if (bridgePacketIsFromNet(bp)) {
		KorvaneChannel_PropertyChangeHandler_t h = ch->PropertyChange;
		if (h != nullptr)
			h(&ch->header, ch->PropertyChangeCtx, s.property);
	}
	return EKORVANE_OK;
}

void logUnsupportedChannel() { zul_log_err("Unsupported Channel"); }

} // namespace

// Allocates the record, installs the class's hooks and hands the new channel to the caller. No
// device is involved yet: the per-uid constants come later, through the initAfterOpen hook.
KorvaneReturnCode kcCreate(const KorvaneClassDef *def, KorvaneChannelHandle *out) {
	if (out == nullptr)
		return EKORVANE_FAULT;
	ZUL_ASSERT(def != nullptr && def->recordSize >= sizeof(KorvaneChannel));
	// Zeroing gives the text fields null pointers and empty copy lists, which keepText and
	// kcFreeTexts rely on. Zero is a known value for numbers, though, so fields count as unknown
	// just after something has stored their unknown value.
	auto *ch = static_cast<KorvaneChannel *>(zul_alloc(def->recordSize, ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO));
	korvane_init(ch, KORVTYPE_CHANNEL, kcFree);
	ch->class_ = def->cls;
	ch->initAfterOpen = def->initAfterOpen;
	ch->setDefaults = def->setDefaults;
	ch->bridgeInput = def->bridgeInput;
	ch->errorHandler = def->errorHandler;
	ch->getStatus = def->getStatus;
	ch->setStatus = def->setStatus;
	ch->fireInitialEvents = def->fireInitialEvents;
	ch->netconnsHead = nullptr;
	ch->netconnsTail = nullptr;
	ch->netconnscnt = 0;
	(void)zul_mutex_init(&ch->netconnsLock);
	ch->openInfo = mallocKorvaneOpenInfo();
	*out = ch;
	return EKORVANE_OK;
}

// The common entry check of the exported functions, from the most basic failure to the most
// specific: null, wrong kind of object or class, not attached. checkOut is false for functions
// without an output pointer. The site names the calling function in the log.
KorvaneReturnCode kcCheck(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, bool checkOut,
    const void *out, bool checkAttached) {
	if (ch == nullptr || (checkOut && out == nullptr)) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR, "NULL pointer detected");
		return EKORVANE_FAULT;
	}
	// The cast gives null for an object that is not a channel, and the log then shows class 0. The
	// class must also match, because the field offsets of one class mean nothing in another
	// class's record.
	KorvaneChannel *c = KorvaneChannelCast(ch);
	if (c == nullptr || c->class_ != def->cls) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR, "channel class %d != %d",
		    c != nullptr ? static_cast<int>(c->class_) : 0, static_cast<int>(def->cls));
		return EKORVANE_WRONGDEVICE;
	}
	if (checkAttached && !KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG)) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR, "%P is not attached", ch);
		return EKORVANE_NOTATTACHED;
	}
	return EKORVANE_OK;
}

// Copies a field of any type into the caller's variable, which must have the field's type and
// count. An unknown value is still written, so the caller sees for example 1e300 along with
// EKORVANE_UNKNOWNVAL.
KorvaneReturnCode kcGet(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, void *out, uint16_t field,
    const uint16_t *refuse) {
	KorvaneReturnCode res = kcCheck(def, site, ch, true, out, true);
	if (res != EKORVANE_OK)
		return res;
	// The list holds the uids that lack this property and ends with 0. It is tested before
	// anything is written, so the output stays untouched on EKORVANE_UNSUPPORTED.
	if (refuse != nullptr) {
		const uint32_t uid = kcUid(ch);
		for (const uint16_t *u = refuse; *u != 0; u++)
			if (*u == uid)
				return EKORVANE_UNSUPPORTED;
	}
	const KcField &f = fieldOf(def, field);
	if (f.type == KC_PTEXT) {
		// The acquire pairs with the release stores of the text pointer, so the characters are
		// visible to whoever receives it. The caller gets the pointer itself, not a copy.
		const char *text = __atomic_load_n(&ptextOf(ch, f)->text, __ATOMIC_ACQUIRE);
		*static_cast<const char **>(out) = text;
		return text != nullptr ? EKORVANE_OK : EKORVANE_UNKNOWNVAL;
	}
	const uint8_t *p = fieldAddr(ch, f);
	auto *o = static_cast<uint8_t *>(out);
	const size_t es = elementSize(f.type);
	if (isText(f.type)) {
		for (uint16_t i = 0; i < elementCount(f); i++)
			o[i] = static_cast<uint8_t>(loadBits(p + i, f.type));
		return EKORVANE_OK;
	}
	// An array is copied up to and including its first unknown element.
	for (uint16_t i = 0; i < elementCount(f); i++) {
		const uint64_t bits = loadBits(p + i * es, f.type);
		if (es == 4) {
			// Narrowed first, so that the copy takes the value's own four bytes on either byte
			// order and does not run into the next element.
			const auto v = static_cast<uint32_t>(bits);
			memcpy(o + i * es, &v, es);
		} else if (es == 1) {
			o[i] = static_cast<uint8_t>(bits);
		} else {
			memcpy(o + i * es, &bits, es);
		}
		if (bitsUnknown(f.type, bits))
			return EKORVANE_UNKNOWNVAL;
	}
	return EKORVANE_OK;
}

// Makes the same tests as kcCheck for asynchronous calls, with two differences: nothing is logged,
// and a null channel gives EKORVANE_INVALIDARG instead of EKORVANE_FAULT.
KorvaneReturnCode kcCheckAsync(const KorvaneClassDef *def, KorvaneChannel *ch) {
	if (ch == nullptr)
		return EKORVANE_INVALIDARG;
	KorvaneChannel *c = KorvaneChannelCast(ch);
	if (c == nullptr || c->class_ != def->cls)
		return EKORVANE_WRONGDEVICE;
	if (!KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	return EKORVANE_OK;
}

// Reports a request that failed early through its callback. A result of EKORVANE_OK calls nothing
// here. The channel may be null, since a null argument is one of the failures reported.
void kcAsyncDone(KorvaneChannel *ch, Korvane_AsyncCallback cb, void *ctx, KorvaneReturnCode res) {
	if (res != EKORVANE_OK && cb != nullptr)
		cb(ch != nullptr ? &ch->header : nullptr, ctx, res);
}

// Stores the constants of the channel's uid, such as limits and start values. It must run before
// kcSetDefaults, which sends what the fields hold by then. Fields not named in the group keep
// their content.
KorvaneReturnCode kcInitAfterOpen(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch) {
	if (ch == nullptr) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR, "NULL pointer detected");
		return EKORVANE_FAULT;
	}
	const KcUidGroup *g = groupOf(def, kcUid(ch));
	if (g == nullptr) {
		logUnsupportedChannel();
		return EKORVANE_UNSUPPORTED;
	}
	for (uint16_t i = 0; i < g->ninit; i++) {
		const KcField &f = fieldOf(def, g->init[i].field);
		storeAll(ch, f, valueBits(f.type, g->init[i].value));
	}
	return EKORVANE_OK;
}

// Sends the current field values to the device as ordinary set packets, so the device and the
// channel start out equal. The table names just the field and packet type; the value comes from
// the field. The first failure ends the loop, with the earlier defaults already sent.
KorvaneReturnCode kcSetDefaults(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch) {
	if (ch == nullptr) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR, "NULL pointer detected");
		return EKORVANE_FAULT;
	}
	const KcUidGroup *g = groupOf(def, kcUid(ch));
	if (g == nullptr) {
		logUnsupportedChannel();
		return EKORVANE_UNSUPPORTED;
	}
	for (uint16_t i = 0; i < g->ndefaults; i++) {
		const KcField &f = fieldOf(def, g->defaults[i].field);
		const uint64_t bits = loadBits(fieldAddr(ch, f), f.type);
		const uint32_t type = g->defaults[i].packetType;
		int res;
		switch (f.type) {
		case KC_U32:
			res = bridgeSendToDevice(ch, type, nullptr, nullptr, "%u", static_cast<uint32_t>(bits));
			break;
		case KC_I32:
		case KC_BOOL:
			res =
			    bridgeSendToDevice(ch, type, nullptr, nullptr, "%d", static_cast<int32_t>(static_cast<uint32_t>(bits)));
			break;
		case KC_I64:
			res = bridgeSendToDevice(ch, type, nullptr, nullptr, "%l", static_cast<int64_t>(bits));
			break;
		case KC_U64:
			res = bridgeSendToDevice(ch, type, nullptr, nullptr, "%ul", bits);
			break;
		case KC_DBL:
			res = bridgeSendToDevice(ch, type, nullptr, nullptr, "%g", bitsDouble(bits));
			break;
		default:
			res = EKORVANE_UNEXPECTED;
			break;
		}
		if (res != EKORVANE_OK) {
			KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR,
			    "%P: failed to set [%s] default: %d", ch, f.key, res);
			return static_cast<KorvaneReturnCode>(res);
		}
	}
	return EKORVANE_OK;
}

// Sorts a packet by its type into sets, events and commands, in that order, and the first match
// wins. Sets and commands travel towards the device; events come from it, so they are stored and
// raised without being passed on.
KorvaneReturnCode kcBridgeInput(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	const KcDesc *d = def->desc;
	const uint32_t type = bp->packetType;
	for (uint16_t i = 0; i < d->nsets; i++)
		if (d->sets[i].packetType == type)
			return handleSet(def, site, ch, bp, d->sets[i]);
	for (uint16_t i = 0; i < d->nevents; i++) {
		const KcEvent &e = d->events[i];
		if (e.packetType != type)
			continue;
		if (validateBridgePacket(bp, e.format) != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		// Packet entry j goes to the j-th field listed for the event, so the list must follow the
		// order of the format. All fields are stored before the event fires, and its handlers can
		// read the new state.
		for (uint16_t j = 0; j < e.nfields; j++)
			storeEntry(ch, fieldOf(def, e.fields[j]), bp, j);
		if (e.fire != nullptr)
			e.fire(ch);
		return EKORVANE_OK;
	}
	for (uint16_t i = 0; i < d->ncommands; i++) {
		const KcCommand &c = d->commands[i];
		if (c.packetType != type)
			continue;
		// A command without a format takes packets with any entries. Nothing is stored in the
		// channel for commands.
		if (c.format != nullptr && validateBridgePacket(bp, c.format) != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		return deviceBridgeInput(ch, bp, 0);
	}
	KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR,
	    "%P: unsupported bridge packet:0x%x", ch, type);
	return EKORVANE_UNSUPPORTED;
}

// Packs each described field under its key, the counterpart of kcSetStatus. On success the caller
// receives the packet and has to destroy it; on failure *out is null. Unknown values are sent as
// they are, so the receiver knows them as unknown too.
KorvaneReturnCode kcGetStatus(const KorvaneClassDef *def, const KcSite &, KorvaneChannel *ch, BridgePacket **out) {
	if (ch == nullptr || out == nullptr)
		return EKORVANE_FAULT;
	*out = nullptr;
	BridgePacket *bp = nullptr;
	int res = allocBridgePacket(&bp);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	bp->packetType = BP_SETSTATUS;
	// The status travels to network clients, whose reader takes only
	// packets of a named source.
	bp->source = BRIDGEPACKET_SOURCE_LOCAL;
	// The version goes in even for a class without a description, because kcSetStatus demands it
	// before it looks at anything else.
	res = addBridgePacketUInt32(bp, def->statusVersion, "_class_version_");
	const KcDesc *d = def->desc;
	for (uint16_t i = 0; d != nullptr && res == EKORVANE_OK && i < d->nfields; i++) {
		const KcField &f = d->fields[i];
		const uint8_t *p = fieldAddr(ch, f);
		const size_t es = elementSize(f.type);
		if (f.type == KC_PTEXT) {
			res = addBridgePacketString(bp, __atomic_load_n(&ptextOf(ch, f)->text, __ATOMIC_ACQUIRE), f.key);
			continue;
		}
		if (f.type == KC_TEXT) {
			char v[BRIDGEPACKET_MAXDATALEN + 1];
			uint16_t j = 0;
			// Copies up to the first NUL or count - 1 bytes, then terminates the text. The
			// characters are loaded one by one, so the local copy cannot lose its end while
			// another thread rewrites the field.
			for (; j + 1 < f.count; j++) {
				v[j] = static_cast<char>(loadBits(p + j, f.type));
				if (v[j] == 0)
					break;
			}
			v[j] = 0;
			res = addBridgePacketString(bp, v, f.key);
			continue;
		}
		if (f.count > 0) {
			// The local arrays hold BRIDGEPACKET_MAXDATALEN bytes, which bounds the count a
			// description may give: an array of doubles can have at most that number divided by
			// eight.
			const uint16_t n = elementCount(f);
			switch (f.type) {
			case KC_DBL: {
				double v[BRIDGEPACKET_MAXDATALEN / sizeof(double)];
				for (uint16_t j = 0; j < n; j++)
					v[j] = bitsDouble(loadBits(p + j * es, f.type));
				res = addBridgePacketDoubleArray(bp, v, n, f.key);
				break;
			}
			case KC_U32: {
				uint32_t v[BRIDGEPACKET_MAXDATALEN / sizeof(uint32_t)];
				for (uint16_t j = 0; j < n; j++)
					v[j] = static_cast<uint32_t>(loadBits(p + j * es, f.type));
				res = addBridgePacketUInt32Array(bp, v, n, f.key);
				break;
			}
			case KC_CHARS:
			case KC_U8: {
				uint8_t v[BRIDGEPACKET_MAXDATALEN];
				for (uint16_t j = 0; j < n; j++)
					v[j] = static_cast<uint8_t>(loadBits(p + j, f.type));
				res = addBridgePacketUInt8Array(bp, v, n, f.key);
				break;
			}
			default:
				res = EKORVANE_UNEXPECTED;
				break;
			}
			continue;
		}
		const uint64_t bits = loadBits(p, f.type);
		switch (f.type) {
		case KC_U32:
			res = addBridgePacketUInt32(bp, static_cast<uint32_t>(bits), f.key);
			break;
		case KC_I32:
		case KC_BOOL:
			res = addBridgePacketInt32(bp, static_cast<int32_t>(static_cast<uint32_t>(bits)), f.key);
			break;
		case KC_I64:
			res = addBridgePacketInt64(bp, static_cast<int64_t>(bits), f.key);
			break;
		case KC_U64:
			res = addBridgePacketUInt64(bp, bits, f.key);
			break;
		case KC_DBL:
			res = addBridgePacketDouble(bp, bitsDouble(bits), f.key);
			break;
		case KC_CHARS:
		case KC_TEXT:
		case KC_U8:
		case KC_PTEXT:
			res = EKORVANE_UNEXPECTED;
			break;
		}
	}
	// The loop stops at the first entry that cannot be added, and the half-filled packet is
	// dropped, so no incomplete status gets out.
	if (res != EKORVANE_OK) {
		destroyBridgePacket(&bp);
		return static_cast<KorvaneReturnCode>(res);
	}
	*out = bp;
	return EKORVANE_OK;
}

KorvaneReturnCode kcSetStatus(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	// A status comes from a peer: every entry is checked before one is read,
	// so a packet that does not match changes nothing.
	if (validateBridgePacket(bp, "_class_version_=%u") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	// The version is compared before the full format, so a peer with another layout gets
	// EKORVANE_BADVERSION instead of a plain EKORVANE_INVALIDPACKET. Only an equal version is
	// accepted, not a newer or older one.
	const uint32_t version = getBridgePacketUInt32ByName(bp, "_class_version_");
	if (version != def->statusVersion) {
		KorvaneLog_loge(site.file, site.line, site.function, nullptr, KORVANE_LOG_ERROR, "%P: bad version %d != %d", ch,
		    static_cast<int>(version), static_cast<int>(def->statusVersion));
		return EKORVANE_BADVERSION;
	}
	const KcDesc *d = def->desc;
	if (d == nullptr)
		return EKORVANE_OK;
	if (validateBridgePacket(bp, d->statusFormat) != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	for (uint16_t i = 0; i < d->nfields; i++) {
		const KcField &f = d->fields[i];
		// Entries are found by key, so their order in the packet does not matter. The class's
		// statusFormat must name every field with its type, since this check is what storeEntry
		// depends on.
		storeEntry(ch, f, bp, getBridgePacketEntryOffsetByName(bp, f.key));
	}
	return EKORVANE_OK;
}

// Raises the events marked as initial, so that handlers learn the state a channel starts with. An
// event is held back while any element of its fields is unknown. One without fields fires
// regardless, and texts other than KC_PTEXT count as known.
void kcFireInitialEvents(const KorvaneClassDef *def, KorvaneChannel *ch) {
	if (ch == nullptr || def->desc == nullptr)
		return;
	const KcDesc *d = def->desc;
	for (uint16_t i = 0; i < d->nevents; i++) {
		const KcEvent &e = d->events[i];
		if (!e.initial || e.fire == nullptr)
			continue;
		bool known = true;
		for (uint16_t j = 0; known && j < e.nfields; j++) {
			const KcField &f = fieldOf(def, e.fields[j]);
			for (uint16_t k = 0; known && k < elementCount(f); k++)
				if (kcIsUnknown(ch, def, e.fields[j], k))
					known = false;
		}
		if (known)
			e.fire(ch);
	}
}

// This and the typed accessors below are for class code that knows its fields: they check the type
// by assertion, not the channel or its attachment, and return an unknown value as plain data.
double kcGetDouble(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_DBL && f.count == 0);
	return bitsDouble(loadBits(fieldAddr(ch, f), f.type));
}

// Writes the first element when the field is an array; the rest stays as it was.
void kcSetDouble(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, double value) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_DBL);
	storeBits(fieldAddr(ch, f), f.type, doubleBits(value));
}

int32_t kcGetInt32(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_I32 || f.type == KC_BOOL);
	return static_cast<int32_t>(static_cast<uint32_t>(loadBits(fieldAddr(ch, f), f.type)));
}

void kcSetInt32(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, int32_t value) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_I32 || f.type == KC_BOOL);
	storeBits(fieldAddr(ch, f), f.type, static_cast<uint32_t>(value));
}

uint32_t kcGetUInt32(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_U32 && f.count == 0);
	return static_cast<uint32_t>(loadBits(fieldAddr(ch, f), f.type));
}

void kcSetUInt32(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint32_t value) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_U32 && f.count == 0);
	storeBits(fieldAddr(ch, f), f.type, value);
}

// Lets a class store an entry outside the table-driven path. The packet must have been validated
// for this field first.
void kcStoreEntry(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const BridgePacket *bp, int index) {
	storeEntry(ch, fieldOf(def, field), bp, index);
}

int64_t kcGetInt64(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_I64);
	return static_cast<int64_t>(loadBits(fieldAddr(ch, f), f.type));
}

uint64_t kcGetUInt64(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_U64);
	return loadBits(fieldAddr(ch, f), f.type);
}

void kcSetInt64(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, int64_t value) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_I64 && f.count == 0);
	storeBits(fieldAddr(ch, f), f.type, static_cast<uint64_t>(value));
}

void kcSetUInt64(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint64_t value) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_U64 && f.count == 0);
	storeBits(fieldAddr(ch, f), f.type, value);
}

// Copies every element, unknown ones included, where kcGet stops at the first unknown. The output
// must have room for the field's full count.
void kcCopyArray(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, void *out) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.count > 0 && (f.type == KC_DBL || f.type == KC_U32 || f.type == KC_U8));
	const size_t es = elementSize(f.type);
	const uint8_t *p = fieldAddr(ch, f);
	auto *o = static_cast<uint8_t *>(out);
	for (uint16_t i = 0; i < f.count; i++) {
		const uint64_t bits = loadBits(p + i * es, f.type);
		if (es == 4) {
			const auto v = static_cast<uint32_t>(bits);
			memcpy(o + i * es, &v, es);
		} else if (es == 1) {
			o[i] = static_cast<uint8_t>(bits);
		} else {
			memcpy(o + i * es, &bits, es);
		}
	}
}

// Applies to every element. A text or byte field is cleared instead and still counts as known in
// kcIsUnknown; a KC_PTEXT pointer becomes null, which does count as unknown.
void kcSetUnknown(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	const KcField &f = fieldOf(def, field);
	storeAll(ch, f, unknownBits(f.type));
}

bool kcIsUnknown(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint16_t element) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(element < elementCount(f));
	if (f.type == KC_PTEXT)
		return __atomic_load_n(&ptextOf(ch, f)->text, __ATOMIC_ACQUIRE) == nullptr;
	return bitsUnknown(f.type, loadBits(fieldAddr(ch, f) + element * elementSize(f.type), f.type));
}

// Gives 0 for a channel without a device description. Since 0 ends the uid lists, kcUidIn returns
// false for such a channel.
uint32_t kcUid(const KorvaneChannel *ch) { return ch->UCD != nullptr ? ch->UCD->uid : 0; }

bool kcUidIn(const KorvaneChannel *ch, const uint16_t *uids) {
	const uint32_t uid = kcUid(ch);
	for (const uint16_t *u = uids; *u != 0; u++)
		if (*u == uid)
			return true;
	return false;
}

namespace {

// Separates the readings with yes-or-no answers, whose unknown value is 2, from the measured ones,
// whose unknown value is 1e300.
bool isFlagReading(KorvaneDeviceReading reading) {
	switch (reading) {
	case KORVANE_READING_INPUTSTATE:
	case KORVANE_READING_ISMOVING:
	case KORVANE_READING_TAGPRESENT:
	case KORVANE_READING_ISTOUCHED:
		return true;
	default:
		return false;
	}
}

} // namespace

// Asks the parent device for its latest report, for channels that start from a value already
// received. Without a parent or a reading function the result is the unknown value, so it can be
// stored into the field directly.
double kcDeviceReading(const KorvaneChannel *ch, KorvaneDeviceReading reading) {
	const double none = isFlagReading(reading) ? 2.0 : kUnknownDouble;
	KorvaneDevice *dev = ch->header.parent;
	if (dev == nullptr || dev->reading == nullptr)
		return none;
	return dev->reading(dev, reading, ch->index);
}

int32_t kcDeviceFlag(const KorvaneChannel *ch, KorvaneDeviceReading reading) {
	const double v = kcDeviceReading(ch, reading);
	// Anything but an exact 0 or 1 becomes 2, the unknown boolean. Comparing first also keeps a
	// huge value such as 1e300 from being converted to int32_t, which cannot hold it.
	return v == 0.0 || v == 1.0 ? static_cast<int32_t>(v) : 2;
}

void kcCopyDeviceSample(KorvaneChannel *ch, const KorvaneClassDef *def, KorvaneDeviceReading axis0, uint16_t axesField,
    uint16_t timeField) {
	// Relies on four readings in a row in the enum: the three axes from axis0 on, then their time
	// stamp at axis0 + 3.
	const auto at = [axis0](int k) { return static_cast<KorvaneDeviceReading>(axis0 + k); };
	double axes[3];
	double stamp = kcDeviceReading(ch, at(3));
	// The read thread stores one sample per report at most, so a round
	// whose two stamps agree comes soon; the bound keeps a board that
	// reports without pause from holding the attach.
	for (int round = 0; round < 16; round++) {
		// The axes are read between two looks at the stamp. If it was 100 before and 108 after, a
		// report came in between and the axes may be mixed, so they are read again against 108.
		// Without a device both stamps are 1e300, and the first round ends with unknown values.
		for (int k = 0; k < 3; k++)
			axes[k] = kcDeviceReading(ch, at(k));
		const double again = kcDeviceReading(ch, at(3));
		if (again == stamp)
			break;
		stamp = again;
	}
	const KcField &f = fieldOf(def, axesField);
	ZUL_ASSERT(f.type == KC_DBL && f.count == 3);
	uint8_t *p = fieldAddr(ch, f);
	for (int k = 0; k < 3; k++)
		storeBits(p + k * sizeof(double), f.type, doubleBits(axes[k]));
	kcSetDouble(ch, def, timeField, stamp);
}

// The limit is tested on the size_t, so a count too large for an int is refused with -1 before the
// conversion could change it.
int kcByteCount(size_t count) { return count > BRIDGEPACKET_MAXDATALEN ? -1 : static_cast<int>(count); }

// The tests of kcCheck without its log entries. Unlike kcCheckAsync, it gives EKORVANE_FAULT for a
// null channel.
KorvaneReturnCode kcCheckQuiet(const KorvaneClassDef *def, KorvaneChannel *ch) {
	if (ch == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *c = KorvaneChannelCast(ch);
	if (c == nullptr || c->class_ != def->cls)
		return EKORVANE_WRONGDEVICE;
	if (!KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	return EKORVANE_OK;
}

// Cuts the text to count - 1 characters and fills the rest with NULs; a null text empties the
// field. With a count of 4, "abcd" is stored as "abc".
void kcSetText(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const char *text) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(isText(f.type));
	uint8_t *p = fieldAddr(ch, f);
	const size_t len = text != nullptr ? strnlen(text, f.count) : 0;
	for (uint16_t i = 0; i < f.count; i++)
		storeBits(p + i, f.type, (i + 1 < f.count && i < len) ? static_cast<uint8_t>(text[i]) : 0);
}

void kcGetText(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, char *out) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(isText(f.type) && f.count > 0);
	const uint8_t *p = fieldAddr(ch, f);
	for (uint16_t i = 0; i < f.count; i++)
		out[i] = static_cast<char>(loadBits(p + i, f.type));
	// The bytes are loaded singly, so a write at the same time could leave a mixed text; the
	// forced NUL still ends it inside the buffer. The output needs room for f.count bytes.
	out[f.count - 1] = 0;
}

uint8_t kcGetUInt8(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint16_t element) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_U8 && element < elementCount(f));
	return static_cast<uint8_t>(loadBits(fieldAddr(ch, f) + element, f.type));
}

void kcSetUInt8(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint16_t element, uint8_t value) {
	const KcField &f = fieldOf(def, field);
	ZUL_ASSERT(f.type == KC_U8 && element < elementCount(f));
	storeBits(fieldAddr(ch, f) + element, f.type, value);
}

// Stores the pointer itself without copying, so the text must live at least as long as the field
// may hand it out. Use kcKeepText for a text that goes away sooner, such as one inside a packet.
void kcSetTextPointer(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const char *text) {
	__atomic_store_n(&ptextOf(ch, fieldOf(def, field))->text, text, __ATOMIC_RELEASE);
}

void kcKeepText(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const char *text) {
	keepText(ch, fieldOf(def, field), text);
}

const char *kcGetTextPointer(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field) {
	return __atomic_load_n(&ptextOf(ch, fieldOf(def, field))->text, __ATOMIC_ACQUIRE);
}

// Part of destroying a channel. It uses plain loads and stores, so no other thread may still use
// the channel, and text pointers taken from its getters end here, except those set through
// kcSetTextPointer.
void kcFreeTexts(KorvaneChannel *ch, const KorvaneClassDef *def) {
	for (uint16_t i = 0; def->desc != nullptr && i < def->desc->nfields; i++) {
		const KcField &f = def->desc->fields[i];
		if (f.type != KC_PTEXT)
			continue;
		KcPText *pt = ptextOf(ch, f);
		pt->text = nullptr;
		for (KcTextCopy *c = pt->copies; c != nullptr;) {
			// Read before the free, because the link lies inside the block being released.
			KcTextCopy *next = c->next;
			zul_free(c, c->size);
			c = next;
		}
		pt->copies = nullptr;
	}
}

// Starts logging this thread's field writes into *log, or stops with null. Other threads' writes
// are not recorded. The log must outlive the recording, since storeBits keeps appending through
// the pointer.
void kcRecordWrites(KcWriteLog *log) { tWriteLog = log; }

void kcUndoWrites(KcWriteLog *log) {
	if (log == nullptr)
		return;
	// Goes from the newest write to the oldest, so repeated writes unwind step by step. For 1 to 2
	// to 3, the field holds 3 and gets 2, then holds 2 and gets 1. Had another thread since stored
	// 9, neither step would match and 9 would stay. Recording into this log must be stopped first,
	// because storeBits would append to the vector being walked.
	for (auto it = log->writes.rbegin(); it != log->writes.rend(); ++it) {
		const KcWrite &w = *it;
		// Put back only a value that still holds what was written.
		if (loadBits(w.address, w.type) == w.after)
			storeBits(w.address, w.type, w.before);
	}
	log->writes.clear();
}
