// Binary and one-line text forms of an error-notice chain.
//
// Binary form (little-endian): magic u16, note count u16, notes (u16 size
// with terminator, text and NUL), notice count u16, notices newest first
// (u16 nested flag [+ nested chain], u16 message size, message and NUL,
// i32 line, u32 code, u16 file length, file, u16 function length, function).
#include <string.h>

#include <algorithm>

#include "ext/zul/zul_notice_internal.h"
#include "zul/zul_file.h"
#include "zul/zul_iop_rw.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

// Deepest nesting of chains the binary form carries. Nested chains come from
// lower-level calls, so real chains are a few levels deep; the limit keeps a
// crafted stream from exhausting the stack.
constexpr int kMaxNesting = 32;

constexpr uint32_t kMaxU16 = 0xffff;

struct Cursor {
	zul_iop *eiop;
	bool writing;
	uint8_t *buf;
	uint32_t size;
	uint32_t *offset;
};

// Checks that an item of n bytes fits at the current offset.
int room(Cursor &c, uint32_t n) {
	if (static_cast<uint64_t>(*c.offset) + n > c.size)
		return zul_iop_addnotice(c.eiop, nullptr, ZULN_NOSPC, __FILE__, __LINE__, __func__,
		                         c.writing ? "target tbuffer too small (%d)"
		                                   : "source tbuffer too small (%d)",
		                         static_cast<int>(n));
	return 0;
}

int put_bytes(Cursor &c, const void *p, uint32_t n) {
	if (int rc = room(c, n))
		return rc;
	if (n > 0)
		memcpy(c.buf + *c.offset, p, n);
	*c.offset += n;
	return 0;
}

int put_u16(Cursor &c, uint32_t v) {
	uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
	return put_bytes(c, b, 2);
}

int put_u32(Cursor &c, uint32_t v) {
	uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
	                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
	return put_bytes(c, b, 4);
}

// A text with its terminator, its size as u16 in front. Longer texts than
// the size field can state are cut so that the stream stays well formed.
int put_cstring(Cursor &c, const char *s) {
	size_t len = s != nullptr ? strlen(s) : 0;
	uint32_t sz = static_cast<uint32_t>(std::min<size_t>(len, kMaxU16 - 1)) + 1;
	if (int rc = put_u16(c, sz))
		return rc;
	if (int rc = room(c, sz))
		return rc;
	if (sz > 1)
		memcpy(c.buf + *c.offset, s, sz - 1);
	c.buf[*c.offset + sz - 1] = '\0';
	*c.offset += sz;
	return 0;
}

// A text without terminator, its length as u16 in front.
int put_name(Cursor &c, const char *s) {
	size_t len = s != nullptr ? strlen(s) : 0;
	uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, kMaxU16));
	if (int rc = put_u16(c, n))
		return rc;
	return put_bytes(c, s, n);
}

int get_u16(Cursor &c, uint32_t *v) {
	if (int rc = room(c, 2))
		return rc;
	const uint8_t *p = c.buf + *c.offset;
	*v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
	*c.offset += 2;
	return 0;
}

int get_u32(Cursor &c, uint32_t *v) {
	if (int rc = room(c, 4))
		return rc;
	const uint8_t *p = c.buf + *c.offset;
	*v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
	     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
	*c.offset += 4;
	return 0;
}

// Reads n bytes into a new owned text of n + 1 bytes (terminated).
int get_copy(Cursor &c, uint32_t n, char **out, size_t *outsize) {
	if (int rc = room(c, n))
		return rc;
	char *t = static_cast<char *>(zul_alloc(static_cast<uint64_t>(n) + 1, ZUL_IOP_ALLOCF));
	if (n > 0)
		memcpy(t, c.buf + *c.offset, n);
	t[n] = '\0';
	*c.offset += n;
	*out = t;
	*outsize = static_cast<size_t>(n) + 1;
	return 0;
}

// Reads a text of the stated size; its last byte is taken as its terminator.
int get_cstring(Cursor &c, uint32_t sz, const char *what, char **out, size_t *outsize) {
	if (sz == 0)
		return zul_iop_addnotice(c.eiop, nullptr, ZULN_INVAL, __FILE__, __LINE__, __func__,
		                         "invalid %s size 0", what);
	if (int rc = room(c, sz))
		return rc;
	char *t = static_cast<char *>(zul_alloc(sz, ZUL_IOP_ALLOCF));
	memcpy(t, c.buf + *c.offset, sz - 1);
	t[sz - 1] = '\0';
	*c.offset += sz;
	*out = t;
	*outsize = sz;
	return 0;
}

int chain_rw(Cursor &c, zul_iop **iopp, int depth);

int note_write(Cursor &c, const zul_iop_note *note) { return put_cstring(c, note->text); }

int note_read(Cursor &c, zul_iop *iop) {
	uint32_t sz;
	if (int rc = get_u16(c, &sz))
		return rc;
	char *text = nullptr;
	size_t tsize = 0;
	if (int rc = get_cstring(c, sz, "note", &text, &tsize))
		return rc;
	auto *note = static_cast<zul_iop_note *>(zul_alloc(sizeof(zul_iop_note), ZUL_IOP_ALLOCF));
	note->text = text;
	note->size = tsize;
	if (iop->notestail != nullptr)
		iop->notestail->next = note;
	else
		iop->notes = note;
	iop->notestail = note;
	iop->notecount++;
	return 0;
}

int notice_write(Cursor &c, const zul_notice *n, int depth) {
	if (int rc = put_u16(c, n->subiop != nullptr ? 1 : 0))
		return rc;
	if (n->subiop != nullptr) {
		zul_iop *sub = n->subiop;
		if (int rc = chain_rw(c, &sub, depth + 1))
			return rc;
	}
	if (int rc = put_cstring(c, n->message))
		return rc;
	if (int rc = put_u32(c, static_cast<uint32_t>(n->line)))
		return rc;
	if (int rc = put_u32(c, n->code))
		return rc;
	if (int rc = put_name(c, n->file))
		return rc;
	return put_name(c, n->func);
}

// Reads one notice into *np (allocated here); on failure *np holds what was
// read so far, for the caller to free.
int notice_read_fields(Cursor &c, zul_notice *n, int depth) {
	uint32_t flag;
	if (int rc = get_u16(c, &flag))
		return rc;
	if (flag & 1) {
		if (int rc = chain_rw(c, &n->subiop, depth + 1))
			return rc;
	}
	uint32_t sz;
	if (int rc = get_u16(c, &sz))
		return rc;
	if (int rc = get_cstring(c, sz, "message", &n->message, &n->messagealloc))
		return rc;
	n->msgsize = static_cast<uint16_t>(sz);
	uint32_t v;
	if (int rc = get_u32(c, &v))
		return rc;
	n->line = static_cast<int32_t>(v);
	if (int rc = get_u32(c, &n->code))
		return rc;
	if (int rc = get_u16(c, &v))
		return rc;
	if (int rc = get_copy(c, v, &n->filecopy, &n->filecopysize))
		return rc;
	n->file = n->filecopy;
	if (int rc = get_u16(c, &v))
		return rc;
	if (int rc = get_copy(c, v, &n->funccopy, &n->funccopysize))
		return rc;
	n->func = n->funccopy;
	return 0;
}

int notice_read(Cursor &c, zul_iop *iop, uint16_t seq, int depth) {
	auto *n = static_cast<zul_notice *>(zul_alloc(sizeof(zul_notice), ZUL_IOP_ALLOCF));
	n->mn_iop = iop;
	n->sequence = seq;
	if (int rc = notice_read_fields(c, n, depth)) {
		zul_notice_free_internal(n);
		return rc;
	}
	if (iop->noticestail != nullptr)
		iop->noticestail->next = n;
	else
		iop->notices = n;
	iop->noticestail = n;
	return 0;
}

int chain_write(Cursor &c, const zul_iop *iop, int depth) {
	if (int rc = put_u16(c, ZUL_IOP_MAGIC))
		return rc;
	if (int rc = put_u16(c, iop->notecount))
		return rc;
	uint32_t i = 0;
	for (const zul_iop_note *note = iop->notes; note != nullptr; note = note->next, i++) {
		if (int rc = note_write(c, note))
			return zul_iop_addnotice(c.eiop, nullptr, static_cast<uint32_t>(rc), __FILE__,
			                         __LINE__, __func__, "failed to handle note %u", i);
	}
	// The chain's notice counter equals its list length until the 16-bit
	// counter wraps; the list length is written so that the stream always
	// states exactly the notices that follow (at most 65535).
	uint32_t count = 0;
	for (const zul_notice *n = iop->notices; n != nullptr && count < kMaxU16; n = n->next)
		count++;
	if (int rc = put_u16(c, count))
		return rc;
	i = 0;
	for (const zul_notice *n = iop->notices; i < count; n = n->next, i++) {
		if (int rc = notice_write(c, n, depth))
			return zul_iop_addnotice(c.eiop, nullptr, static_cast<uint32_t>(rc), __FILE__,
			                         __LINE__, __func__, "failed to handle notice %u", i);
	}
	return 0;
}

int chain_read(Cursor &c, zul_iop *iop, int depth) {
	uint32_t magic;
	if (int rc = get_u16(c, &magic))
		return rc;
	if (magic != ZUL_IOP_MAGIC)
		return zul_iop_addnotice(c.eiop, nullptr, ZULN_INVAL, __FILE__, __LINE__, __func__,
		                         "iop magic mismatch (got 0x%x, expecting 0x%x)", magic,
		                         ZUL_IOP_MAGIC);
	uint32_t count;
	if (int rc = get_u16(c, &count))
		return rc;
	for (uint32_t i = 0; i < count; i++) {
		if (int rc = note_read(c, iop))
			return zul_iop_addnotice(c.eiop, nullptr, static_cast<uint32_t>(rc), __FILE__,
			                         __LINE__, __func__, "failed to handle note %u", i);
	}
	if (int rc = get_u16(c, &count))
		return rc;
	iop->noticecounter = static_cast<uint16_t>(count);
	for (uint32_t i = 0; i < count; i++) {
		if (int rc = notice_read(c, iop, static_cast<uint16_t>(i), depth))
			return zul_iop_addnotice(c.eiop, nullptr, static_cast<uint32_t>(rc), __FILE__,
			                         __LINE__, __func__, "failed to handle notice %u", i);
	}
	return 0;
}

int chain_rw(Cursor &c, zul_iop **iopp, int depth) {
	if (depth > kMaxNesting)
		return zul_iop_addnotice(c.eiop, nullptr, ZULN_INVAL, __FILE__, __LINE__, __func__,
		                         "iop nesting too deep (%d)", depth);
	if (c.writing)
		return chain_write(c, *iopp, depth);
	zul_iop *iop = zul_iop_alloc();
	*iopp = iop;
	if (int rc = chain_read(c, iop, depth)) {
		zul_iop_release(iopp);
		return rc;
	}
	return 0;
}

} // namespace

int zul_iop_rw(zul_iop *eiop, int dir, void *buf, uint32_t bufsize, uint32_t *offset,
               zul_iop **iopp) {
	if (offset == nullptr || iopp == nullptr || (buf == nullptr && bufsize > 0))
		return zul_iop_addnotice(eiop, nullptr, ZULN_FAULT, __FILE__, __LINE__, __func__,
		                         "null argument");
	if (dir != ZUL_IOP_RW_READ && *iopp == nullptr)
		return zul_iop_addnotice(eiop, nullptr, ZULN_FAULT, __FILE__, __LINE__, __func__,
		                         "no chain to write");
	if (dir != ZUL_IOP_RW_READ) {
		zul_iop *iop = *iopp;
		ZUL_IOP_ASSERT(iop->mi_magic == ZUL_IOP_MAGIC);
	}
	Cursor c{eiop, dir != ZUL_IOP_RW_READ, static_cast<uint8_t *>(buf), bufsize, offset};
	if (!c.writing)
		*iopp = nullptr;
	return chain_rw(c, iopp, 0);
}

// ---- text form ----

namespace {

constexpr size_t kLineSize = 2048;
constexpr size_t kFileSize = 1024;

// Copies src into dst (size bytes) with every backslash doubled; a doubled
// backslash is never split at the cut.
void ulmconfstuffslashes(const char *src, char *dst, size_t size) {
	size_t o = 0;
	for (; *src != '\0'; src++) {
		size_t need = *src == '\\' ? 2 : 1;
		if (o + need >= size)
			break;
		dst[o++] = *src;
		if (*src == '\\')
			dst[o++] = '\\';
	}
	dst[o] = '\0';
}

// Copies src into dst (size bytes) with every double quote replaced by a
// single quote; answers the length copied.
size_t ulmconfprepmessage(const char *src, char *dst, size_t size) {
	size_t o = 0;
	if (src != nullptr)
		for (; src[o] != '\0' && o + 1 < size; o++)
			dst[o] = src[o] == '"' ? '\'' : src[o];
	dst[o] = '\0';
	return o;
}

struct UlmState {
	char *buf;
	uint32_t size;
	int depth;
	uint32_t counter;
	size_t length;
	int error;
};

void append(UlmState *st, const char *text) { st->length = zul_strlcat(st->buf, text, st->size); }

bool full(const UlmState *st) { return st->length >= static_cast<size_t>(st->size) - 1; }

void ioptoulmconf_cb(zul_notice *n, void *ctx, int depth) {
	auto *st = static_cast<UlmState *>(ctx);
	if (full(st)) {
		st->error = ZULN_NOSPC;
		return;
	}
	char opener[32];
	while (st->depth < depth) {
		zul_snprintf(opener, sizeof(opener), " siop%u { ", st->counter);
		append(st, opener);
		st->counter++;
		st->depth++;
	}
	while (st->depth > depth) {
		append(st, " } ");
		st->depth--;
	}
	if (full(st)) {
		st->error = ZULN_NOSPC;
		return;
	}
	char file[kFileSize];
	ulmconfstuffslashes(zul_basename(n->file), file, sizeof(file));
	char msg[kLineSize];
	size_t msglen = ulmconfprepmessage(n->message, msg, sizeof(msg));
	char line[kLineSize];
	zul_snprintf(line, sizeof(line),
	             "%u { file=\"%s\"; line=%d; func=\"%s\"; zulmsg=\"%s\"; msg=[%u]%s; } ", st->counter,
	             file, n->line, n->func, zul_notice_string(n->code), static_cast<unsigned>(msglen),
	             msg);
	append(st, line);
	st->counter++;
	if (full(st))
		st->error = ZULN_NOSPC;
}

} // namespace

int zuliop_to_ulmconf(zul_iop *iop, uint32_t code, const char *summary, char *buf, uint32_t size) {
	if (buf == nullptr)
		return 0;
	if (size == 0)
		return ZULN_NOSPC;
	const char *sum = summary != nullptr ? summary : "no summary";
	int head = zul_snprintf(buf, size, "error { zulcode=\"%s\"; zulmsg=\"%s\"; summary=[%u]%s; iop { ",
	                        zul_notice_name(code), zul_notice_string(code),
	                        static_cast<unsigned>(strlen(sum)), sum);
	if (head < 0 || static_cast<uint64_t>(head) >= static_cast<uint64_t>(size) - 1)
		return ZULN_NOSPC;
	UlmState st{buf, size, 0, 0, static_cast<size_t>(head), 0};
	if (iop != nullptr)
		zul_iop_walknotices(iop, ioptoulmconf_cb, &st, 0);
	if (st.error != 0)
		return st.error;
	append(&st, "} } ");
	return st.length >= size ? ZULN_NOSPC : 0;
}
