/*
 * Binary and one-line text forms of an error-notice chain, for carrying a
 * whole chain outside the process.  Failures are explained on the chain
 * passed first (which may be null).
 */
#ifndef ZUL_IOP_RW_H
#define ZUL_IOP_RW_H

#include <stdint.h>

#include "korvane22/export.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

#define ZUL_IOP_RW_READ 0
#define ZUL_IOP_RW_WRITE 1

/* dir 0 reads a new chain from buf at *offset into *iopp (NULL on failure);
 * any other dir writes *iopp at *offset.  *offset advances past each item
 * handled.  Answers 0 or a notice code (ZULN_NOSPC, ZULN_INVAL, ...). */
KORVANE_API int zul_iop_rw(zul_iop *eiop, int dir, void *buf, uint32_t bufsize, uint32_t *offset, zul_iop **iopp);

/* Writes the chain as one text line of nested braces headed by the code's
 * name and text and the summary ("no summary" when null).  Answers 0, or
 * ZULN_NOSPC when the text reached the buffer's size (the buffer then holds
 * a terminated prefix).  A null buffer answers 0 and writes nothing. */
KORVANE_API int zuliop_to_ulmconf(zul_iop *iop, uint32_t code, const char *summary, char *buf, uint32_t size);

KORVANE_END_DECLS

#endif /* ZUL_IOP_RW_H */
