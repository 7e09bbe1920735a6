// Error-notice chains, notice codes and their texts, the errno translation,
// the %N rendering of a chain and the stack-trace helpers.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "ext/zul/zul_notice_internal.h"
#include "zul/zul_file.h"
#include "zul/zul_printf.h"

// Records failures as reference-counted chains of notices, each with a code, a place and a
// message, which can later be walked or rendered as text. Adding a notice formats the message
// first and then links it in under the chain's lock. A notice may hold a reference to a sub-chain,
// which the walk visits before the notice itself. Operations that change or walk a chain lock it
// through lock_live, which asserts that it is alive, so callers must hold a reference throughout.
// The last release frees the notices, the notes and the references to sub-chains.
KORVANE_API int zul_notice_tracing = 0;
// Also prints notices raised without a chain, which zul_notice_tracing alone leaves out.
KORVANE_API int zul_notice_tracing_verbose = 0;

namespace {

// A live record has the magic and the allocated flag and is not being freed. Repeating the magic
// test under the lock catches a change made while waiting for it.
void check_live(const zul_iop *iop) {
	ZUL_IOP_ASSERT(iop->mi_magic == ZUL_IOP_MAGIC);
	ZUL_IOP_ASSERT((iop->mi_flags & ZUL_IOP_ALLOCATED) != 0);
	ZUL_IOP_ASSERT((iop->mi_flags & ZUL_IOP_FREEING) == 0);
}

// Locks the chain and checks that it is alive.
void lock_live(zul_iop *iop) {
	ZUL_IOP_ASSERT(iop != nullptr);
	// The magic is checked before the lock is touched: locking a freed or
	// foreign record would be undefined.
	ZUL_IOP_ASSERT(iop->mi_magic == ZUL_IOP_MAGIC);
	zul_mutex_lock(&iop->lock);
	check_live(iop);
}

// Runs after the last reference is gone and with the lock released, since destroying a held mutex
// is undefined. Each next pointer is read before its element is freed.
void free_chain(zul_iop *iop) {
	zul_notice *n = iop->notices;
	while (n != nullptr) {
		zul_notice *next = n->next;
		ZUL_IOP_ASSERT(n->mn_iop == iop);
		zul_notice_free_internal(n);
		n = next;
	}
	zul_iop_note *note = iop->notes;
	while (note != nullptr) {
		zul_iop_note *next = note->next;
		// zul_free takes the size of the block, so the size reported by zul_vasprintf is kept
		// beside the text.
		zul_free(note->text, note->size);
		zul_free(note, sizeof(*note));
		note = next;
	}
	// Cleared so that the record no longer passes the magic check in lock_live.
	iop->mi_magic = 0;
	zul_mutex_destroy(&iop->lock);
	zul_free(iop, sizeof(*iop));
}

struct CodeEntry {
	const char *name;
	const char *text;
};

// The highest valid index; the table has one more element because slot 0 is a placeholder.
constexpr uint32_t kMaxCode = 58;

// The position is the code, so 3 finds ZULN_TIMEDOUT. The order must match the ZULN constants, and
// an entry inserted in the middle would shift every later name.
constexpr std::array<CodeEntry, kMaxCode + 1> kCodes = {{
	{nullptr, nullptr},
	{"ZULN_PERM", "Permission Denied"},
	{"ZULN_NOENT", "No Such Entity"},
	{"ZULN_TIMEDOUT", "Timed Out"},
	{"ZULN_INTR", "Operation Interrupted"},
	{"ZULN_IO", "IO Failure"},
	{"ZULN_MEM", "Memory Failure"},
	{"ZULN_ACCESS", "Access Denied"},
	{"ZULN_FAULT", "Invalid Address"},
	{"ZULN_BUSY", "Busy"},
	{"ZULN_EXIST", "Object Exists"},
	{"ZULN_NOTDIR", "Object Not A Directory"},
	{"ZULN_ISDIR", "Object Is A Directory"},
	{"ZULN_INVAL", "Invalid"},
	{"ZULN_NFILE", "Too Many Files"},
	{"ZULN_MFILE", "Too Many Files"},
	{"ZULN_NOSPC", "Not Enough Space"},
	{"ZULN_FBIG", "File Too Large"},
	{"ZULN_ROFS", "Read Only Filesystem"},
	{"ZULN_RO", "Read Only"},
	{"ZULN_NOSUP", "Not Supported"},
	{"ZULN_INVALARG", "Invalid Argument"},
	{"ZULN_AGAIN", "Try Again"},
	{"ZULN_NEVENT", "Not an Event"},
	{"ZULN_INCONST", "Inconsistent State Encountered"},
	{"ZULN_ADDR", "Invalid Address"},
	{"ZULN_NOTEMPTY", "Not Empty"},
	{"ZULN_DUP", "Duplicate"},
	{"ZULN_ERR", "Error"},
	{"ZULN_HASH", "Hash Failure"},
	{"ZULN_CONTENT", "Invalid Content"},
	{"ZULN_EOF", "End of File"},
	{"ZULN_POLICY", "Policy Failure"},
	{nullptr, nullptr}, // 33 is not a notice code
	{"ZULN_TASTE", "Bad Taste"},
	{"ZULN_CONNREF", "Connection Refused"},
	{"ZULN_CONNFAIL", "Connection Failed"},
	{"ZULN_BADCRED", "Bad Credentials"},
	{"ZULN_BADKEY", "Bad Key"},
	{"ZULN_SIGNATURE", "Signature"},
	{"ZULN_NODEV", "No Such Device"},
	{"ZULN_PIPE", "Broken Pipe"},
	{"ZULN_REVOKED", "Revoked"},
	{"ZULN_BADTIME", "Bad Time"},
	{"ZULN_RESOLV", "Name Resolution Failure"},
	{"ZULN_NETUNAVAIL", "Network Unavailable"},
	{"ZULN_CONNRESET", "Connection Reset"},
	{"ZULN_CONNABORTED", "Connection Aborted"},
	{"ZULN_HOSTUNREACH", "No Route To Host"},
	{"ZULN_HOSTDOWN", "Host is Down"},
	{"ZULN_WRONGDEV", "Wrong Device"},
	{"ZULN_UNKNOWNVAL", "Unknown or Invalid Value"},
	{"ZULN_NOTATTACHED", "Device not Attached"},
	{"ZULN_INVALPACKET", "Invalid or Unexpected Packet"},
	{"ZULN_2BIG", "Argument List Too Long"},
	{"ZULN_BADVER", "Bad Version"},
	{"ZULN_CLOSED", "Closed"},
	{"ZULN_NOTCONFIGURED", "Channel Not Fully Configured"},
	{"ZULN_KEEPALIVE", "Keep Alive"},
}};

// The range test comes first to keep the index inside the table. Codes 0, 33 and anything above 58
// give null, which the callers turn into fixed "unknown" texts.
const CodeEntry *find_code(uint32_t code) {
	if (code > kMaxCode || kCodes[code].name == nullptr)
		return nullptr;
	return &kCodes[code];
}

} // namespace

// Frees the owned parts and then the record. Dropping the sub-chain reference may be its last, in
// which case that chain is freed from here too, recursively.
void zul_notice_free_internal(zul_notice *n) {
	if (n->message != nullptr)
		zul_free(n->message, n->messagealloc);
	if (n->filecopy != nullptr)
		zul_free(n->filecopy, n->filecopysize);
	if (n->funccopy != nullptr)
		zul_free(n->funccopy, n->funccopysize);
	if (n->subiop != nullptr)
		zul_iop_release(&n->subiop);
	zul_free(n, sizeof(*n));
}

// ---- chains ----

zul_iop *zul_iop_alloc(void) {
	// The list heads, counters and opcode are not set below, so this relies on ZUL_IOP_ALLOCF
	// giving zeroed memory.
	auto *iop = static_cast<zul_iop *>(zul_alloc(sizeof(zul_iop), ZUL_IOP_ALLOCF));
	iop->mi_magic = ZUL_IOP_MAGIC;
	// A chain's mutex can only fail to initialise when the platform is out
	// of resources; nothing sensible can continue without it.
	ZUL_IOP_ASSERT(zul_mutex_init(&iop->lock) == 0);
	// This first reference belongs to the caller, who gives it up with zul_iop_release.
	iop->mi_refcnt = 1;
	iop->mi_flags = ZUL_IOP_ALLOCATED;
	return iop;
}

void zul_iop_retain(zul_iop *iop) {
	if (iop == nullptr)
		return;
	lock_live(iop);
	// Wrapping to 0 would lose count of the references still held.
	ZUL_IOP_ASSERT(iop->mi_refcnt < UINT32_MAX);
	iop->mi_refcnt++;
	zul_mutex_unlock(&iop->lock);
}

void zul_iop_release(zul_iop **iopp) {
	if (iopp == nullptr)
		return;
	// The caller's pointer is cleared first, so releasing the same variable twice is harmless: the
	// second call finds null and returns.
	zul_iop *iop = *iopp;
	*iopp = nullptr;
	if (iop == nullptr)
		return;
	lock_live(iop);
	ZUL_IOP_ASSERT(iop->mi_refcnt > 0);
	if (--iop->mi_refcnt > 0) {
		zul_mutex_unlock(&iop->lock);
		return;
	}
	// Set while the lock is still held, so that a thread which takes the lock afterwards fails the
	// check in check_live.
	iop->mi_flags |= ZUL_IOP_FREEING;
	zul_mutex_unlock(&iop->lock);
	free_chain(iop);
}

int zul_iop_vaddnotice(zul_iop *iop, zul_iop *subiop, uint32_t code, const char *file,
                       int32_t line, const char *func, const char *fmt, va_list va) {
	char *msg = nullptr;
	uint32_t msgsize = 0;
	// Formatting and allocation happen before the chain is locked, which keeps the locked part
	// down to linking the notice.
	zul_vasprintf(&msg, &msgsize, fmt, va);

	if (zul_notice_tracing_verbose || (iop != nullptr && zul_notice_tracing))
		zul_printf("%p %s+%d %s: %s%s\n", static_cast<void *>(iop), file, line,
		           zul_notice_string(code), msg, iop == nullptr ? " (ignored)" : "");

	// Without a chain the message is dropped but the code still comes back, so functions can
	// report errors to callers that pass a null iop.
	if (iop == nullptr) {
		zul_free(msg, msgsize);
		return static_cast<int>(code);
	}

	auto *n = static_cast<zul_notice *>(zul_alloc(sizeof(zul_notice), ZUL_IOP_ALLOCF));
	n->mn_iop = iop;
	if (subiop != nullptr) {
		// The notice takes its own reference, which zul_notice_free_internal gives back; the
		// caller keeps its reference and must still release it.
		zul_iop_retain(subiop);
		n->subiop = subiop;
	}
	// file and func are stored as pointers, not copied, so both strings must outlive the chain, as
	// literals and __func__ do.
	n->file = file;
	n->line = line;
	n->func = func;
	n->message = msg;
	n->messagealloc = msgsize;
	// Two sizes are kept: for a 70000-byte message, messagealloc is 70000, as zul_free needs,
	// while the 16-bit msgsize stops at 65535.
	n->msgsize = static_cast<uint16_t>(std::min<uint32_t>(msgsize, 0xffff));
	n->code = code;

	lock_live(iop);
	// New notices go to the head, so the list runs from newest to oldest. The tail is set once, by
	// the first notice: after ZULN_INVAL and then ZULN_IO, the head is ZULN_IO and the tail
	// ZULN_INVAL.
	n->next = iop->notices;
	iop->notices = n;
	if (iop->noticestail == nullptr)
		iop->noticestail = n;
	n->sequence = iop->noticecounter++;
	zul_mutex_unlock(&iop->lock);
	return static_cast<int>(code);
}

int zul_iop_addnotice(zul_iop *iop, zul_iop *subiop, uint32_t code, const char *file,
                      int32_t line, const char *func, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = zul_iop_vaddnotice(iop, subiop, code, file, line, func, fmt, va);
	va_end(va);
	return rc;
}

// Appends a note unless the same formatted text is already there. Returns 0 when added, ZULN_EXIST
// for a duplicate and ZULN_FAULT without a chain. Notes keep the order in which they were added,
// unlike notices.
int zul_iop_addnotev(zul_iop *iop, const char *fmt, ...) {
	// A note has nowhere to go without a chain.
	if (iop == nullptr)
		return ZULN_FAULT;
	char *text = nullptr;
	uint32_t size = 0;
	va_list va;
	va_start(va, fmt);
	zul_vasprintf(&text, &size, fmt, va);
	va_end(va);

	// The lock covers both the search and the append; otherwise two threads could add the same
	// text at once.
	lock_live(iop);
	for (zul_iop_note *note = iop->notes; note != nullptr; note = note->next) {
		if (strcmp(note->text, text) == 0) {
			zul_mutex_unlock(&iop->lock);
			zul_free(text, size);
			return ZULN_EXIST;
		}
	}
	auto *note = static_cast<zul_iop_note *>(zul_alloc(sizeof(zul_iop_note), ZUL_IOP_ALLOCF));
	note->text = text;
	note->size = size;
	if (iop->notestail != nullptr)
		iop->notestail->next = note;
	else
		iop->notes = note;
	iop->notestail = note;
	iop->notecount++;
	zul_mutex_unlock(&iop->lock);
	return 0;
}

// The lock is released around every callback, so a callback may add to the
// chain being walked. Elements are never removed while the chain lives, so
// the current element stays valid while the lock is dropped.
void zul_iop_walknotes(zul_iop *iop, zul_iop_note_walker cb, void *ctx, int value) {
	if (iop == nullptr)
		return;
	lock_live(iop);
	for (zul_iop_note *note = iop->notes; note != nullptr;) {
		zul_mutex_unlock(&iop->lock);
		cb(note, ctx, value);
		lock_live(iop);
		// Read after the callback and under the lock again, so notes which the callback appended
		// are visited in the same walk.
		note = note->next;
	}
	zul_mutex_unlock(&iop->lock);
}

void zul_iop_walknotices(zul_iop *iop, zul_iop_notice_walker cb, void *ctx, int depth) {
	if (iop == nullptr)
		return;
	lock_live(iop);
	for (zul_notice *n = iop->notices; n != nullptr;) {
		zul_mutex_unlock(&iop->lock);
		ZUL_IOP_ASSERT(n->mn_iop == iop);
		// The sub-chain is walked first and one level deeper, with this chain unlocked, so its
		// notices reach the callback before the notice that refers to them.
		if (n->subiop != nullptr)
			zul_iop_walknotices(n->subiop, cb, ctx, depth + 1);
		cb(n, ctx, depth);
		lock_live(iop);
		// Notices added during the walk go in at the head, behind the current position, and are
		// not visited.
		n = n->next;
	}
	zul_mutex_unlock(&iop->lock);
}

const char *zul_iop_note_getnote(const zul_iop_note *note) { return note->text; }

// These accessors return what the notice stores, without a lock or a copy; the strings are valid
// only while the chain lives.
const char *zul_notice_get_file(const zul_notice *n) { return n->file; }
const char *zul_notice_get_func(const zul_notice *n) { return n->func; }
const char *zul_notice_get_message(const zul_notice *n) { return n->message; }
int32_t zul_notice_get_line(const zul_notice *n) { return n->line; }
uint32_t zul_notice_get_notice(const zul_notice *n) { return n->code; }
uint16_t zul_notice_get_sequence(const zul_notice *n) { return n->sequence; }
zul_iop *zul_notice_get_iop(const zul_notice *n) { return n->mn_iop; }
// A borrowed pointer: no reference is added, so a caller that keeps it beyond the chain's life
// must retain it.
zul_iop *zul_notice_get_subiop(const zul_notice *n) { return n->subiop; }

uint16_t zul_iop_getnoticecount(const zul_iop *iop) {
	return iop != nullptr ? iop->noticecounter : 0;
}

// Reads the tail, which is the first notice added and so the one closest to the original failure;
// 0 means no chain or no notices.
uint32_t zul_iop_getlastnotice(const zul_iop *iop) {
	return iop != nullptr && iop->noticestail != nullptr ? iop->noticestail->code : 0;
}

void zul_iop_setopcode(zul_iop *iop, uint32_t value) {
	if (iop == nullptr)
		return;
	lock_live(iop);
	iop->opcode = value;
	zul_mutex_unlock(&iop->lock);
}

// Stores the value only while the opcode is 0, so the first caller wins. Test and store share one
// lock hold, and a zul_iop_setopcode with 0 makes room for a new value.
void zul_iop_setopcodens(zul_iop *iop, uint32_t value) {
	if (iop == nullptr)
		return;
	lock_live(iop);
	if (iop->opcode == 0)
		iop->opcode = value;
	zul_mutex_unlock(&iop->lock);
}

uint32_t zul_iop_getopcode(zul_iop *iop) {
	if (iop == nullptr)
		return 0;
	lock_live(iop);
	uint32_t v = iop->opcode;
	zul_mutex_unlock(&iop->lock);
	return v;
}

// ---- codes ----

const char *zul_notice_name(uint32_t code) {
	const CodeEntry *e = find_code(code);
	return e != nullptr ? e->name : "ZULN_UNKNOWN";
}

const char *zul_notice_string(uint32_t code) {
	const CodeEntry *e = find_code(code);
	return e != nullptr ? e->text : "Unknown Notice";
}

int zul_notice_isnetworkrelated(uint32_t code) {
	switch (code) {
	case ZULN_TIMEDOUT:
	case ZULN_CONNREF:
	case ZULN_CONNFAIL:
	case ZULN_PIPE:
	case ZULN_RESOLV:
	case ZULN_NETUNAVAIL:
	case ZULN_CONNRESET:
	case ZULN_CONNABORTED:
	case ZULN_HOSTUNREACH:
	case ZULN_HOSTDOWN:
		return 1;
	default:
		return 0;
	}
}

// Values without a case, among them 0 and EBADF, become ZULN_IO, so the result is always an error
// code.
int zul_fromerrno(int err) {
	switch (err) {
	case EPERM: return ZULN_PERM;
	case ENOENT: return ZULN_NOENT;
	case EINTR: return ZULN_INTR;
	case EACCES: return ZULN_ACCESS;
	case EEXIST: return ZULN_EXIST;
	case EPIPE: return ZULN_PIPE;
	case EAGAIN: return ZULN_AGAIN;
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
	// Compiled only where the two values differ, as equal case labels would not compile.
	case EWOULDBLOCK: return ZULN_AGAIN;
#endif
	case ECONNABORTED: return ZULN_CONNABORTED;
	case ECONNRESET: return ZULN_CONNRESET;
	case ETIMEDOUT: return ZULN_TIMEDOUT;
	case ECONNREFUSED: return ZULN_CONNREF;
	default: return ZULN_IO;
	}
}

// ---- %N rendering ----

namespace {

// Must equal the number of stars in kStars, because render_notice uses it to find the end of that
// string.
constexpr int kMaxPrefix = 11;
constexpr const char kStars[] = "***********";

// needed counts the full text and may exceed size; zul_iop_render compares the two to see whether
// the text fitted.
struct RenderState {
	char *buf;
	size_t size;
	size_t needed;
};

// Writes one text at min(needed, size) and counts its full length, so a
// second pass knows how large the buffer must be.
void render_append(RenderState *st, const char *fmt, ...) {
	// Once needed passes size, the position stays at the end of the buffer and the room is 0: with
	// size 1024 and needed 1500, further calls write nothing and only measure.
	size_t p = std::min(st->needed, st->size);
	va_list va;
	va_start(va, fmt);
	int len = zul_vsnprintf(st->buf + p, st->size - p, fmt, va);
	va_end(va);
	if (len > 0)
		st->needed += static_cast<size_t>(len);
}

void render_note(zul_iop_note *note, void *ctx, int) {
	render_append(static_cast<RenderState *>(ctx), "==> %s <==\n", note->text);
}

void render_notice(zul_notice *n, void *ctx, int depth) {
	auto *st = static_cast<RenderState *>(ctx);
	// One star per level of nesting, taken from the end of kStars: depth 2 gives kStars + 9, which
	// is "**". Levels beyond 11 keep 11 stars.
	int stars = std::clamp(depth, 0, kMaxPrefix);
	const char *prefix = kStars + (kMaxPrefix - stars);
	// Comes after the sub-chain's own lines, since the walker has visited them already, and so
	// marks where they end.
	if (n->subiop != nullptr)
		render_append(st, "%s[%p]subiop complete %p\n", prefix, static_cast<void *>(n->mn_iop),
		             static_cast<void *>(n->subiop));
	render_append(st, "%s%s+%d %s() : (%s) %s\n", prefix, zul_basename(n->file), n->line, n->func,
	             zul_notice_string(n->code), n->message);
}

} // namespace

int zul_iop_render(zul_iop *iop, char **text, size_t *size) {
	*text = nullptr;
	*size = 0;
	if (iop == nullptr)
		return 0;
	RenderState st{nullptr, 1024, 0};
	for (;;) {
		st.buf = static_cast<char *>(zul_alloc(st.size, ZULM_SLEEP | ZULM_PAGE));
		// A chain without notes or notices writes nothing, and this makes its result an empty
		// string.
		st.buf[0] = '\0';
		st.needed = 0;
		zul_iop_walknotes(iop, render_note, &st, 0);
		zul_iop_walknotices(iop, render_notice, &st, 0);
		// The extra byte is for the terminating null. With needed at 1500, the first buffer of
		// 1024 is freed and the next has 1501. The chain is not locked between passes, so it may
		// have grown, and the loop repeats until the text fits.
		if (st.needed + 1 <= st.size)
			break;
		zul_free(st.buf, st.size);
		st.size = st.needed + 1;
	}
	*text = st.buf;
	*size = st.size;
	// The length excludes the terminating null; zul_iop_render_free needs the allocated value in
	// *size, not this one.
	return static_cast<int>(st.needed);
}

void zul_iop_render_free(char *text, size_t size) {
	if (text != nullptr)
		zul_free(text, size);
}

// ---- stack ----

int zul_stacktrace(void **addrs, int capacity) {
	constexpr int kMaxFrames = 32;
	if (addrs == nullptr || capacity <= 0)
		return 0;
	void *frames[kMaxFrames];
	int got = backtrace(frames, kMaxFrames);
	// At most 32 frames are returned, however large the caller's array is, and no more than
	// capacity are written.
	int limit = std::min({got, capacity, kMaxFrames});
	int n = 0;
	while (n < limit && frames[n] != nullptr) {
		addrs[n] = frames[n];
		n++;
	}
	return n;
}

void zul_getsymbolname(void *addr, char *buf, size_t size) {
	if (buf == nullptr || size == 0)
		return;
	Dl_info info;
	memset(&info, 0, sizeof(info));
	if (dladdr(addr, &info) == 0) {
		// dlerror() may have nothing to report and return null, so a fixed text stands ready.
		const char *err = dlerror();
		snprintf(buf, size, "%p <%s>", addr, err != nullptr ? err : "no image contains the address");
		return;
	}
	const char *image = info.dli_fname != nullptr ? info.dli_fname : "";
	const char *slash = strrchr(image, '/');
	const char *base = slash != nullptr ? slash + 1 : image;
	uint32_t off = 0;
	if (info.dli_saddr != nullptr)
		off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr) -
		                            reinterpret_cast<uintptr_t>(info.dli_saddr));
	snprintf(buf, size, "%s`%s+0x%x <%p>", base, info.dli_sname != nullptr ? info.dli_sname : "???",
	         off, addr);
}
