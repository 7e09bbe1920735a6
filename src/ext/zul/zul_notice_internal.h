// Internal layout of error-notice chains, shared by the chain code and its
// binary reader/writer.
#ifndef ZUL_NOTICE_INTERNAL_H
#define ZUL_NOTICE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"

#define ZUL_IOP_MAGIC 0xf0f9u
#define ZUL_IOP_ALLOCATED 0x0100u
#define ZUL_IOP_FREEING 0x0200u

// Allocation flags of the chain code: blocking, zero-filled.
#define ZUL_IOP_ALLOCF (ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO)

struct zul_iop_note {
	char *text;           // owned
	size_t size;          // length + 1
	zul_iop_note *next;
};

struct zul_notice {
	zul_iop *mn_iop;      // the holding chain (not a counted reference)
	zul_iop *subiop;      // nested chain: one counted reference, or null
	uint16_t sequence;
	uint16_t msgsize;     // message length + 1, capped at 0xffff
	int32_t line;
	const char *file;     // caller's text, or filecopy
	const char *func;     // caller's text, or funccopy
	char *message;        // owned
	size_t messagealloc;  // allocated size of message
	uint32_t code;
	char *filecopy;       // only for a notice read from the binary form
	size_t filecopysize;
	char *funccopy;
	size_t funccopysize;
	zul_notice *next;     // towards older notices
};

struct zul_iop {
	uint16_t mi_magic;
	zul_mutex lock;
	zul_iop_note *notes;      // oldest first
	zul_iop_note *notestail;
	uint16_t notecount;
	zul_notice *notices;      // newest first
	zul_notice *noticestail;  // oldest
	uint16_t noticecounter;
	uint32_t opcode;
	uint32_t mi_refcnt;
	uint16_t mi_flags;
};

// Fatal consistency check naming the chain module.
#define ZUL_IOP_ASSERT(expr) \
	((expr) ? (void)0 : _zul_assert_fail("(" #expr ")", "src/ext/zul/iop", __LINE__, __func__))

// Frees one notice that is not (or no longer) on a live list: its message,
// copies and nested-chain reference.
void zul_notice_free_internal(zul_notice *n);

#endif
