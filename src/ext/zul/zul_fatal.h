/*
 * The library's one fatal-error helper (private to the library): reports
 * an internal consistency failure with zul_log_err, which writes it to the
 * standard error stream and logs it at level critical, then aborts.
 */
#ifndef ZUL_FATAL_INTERNAL_H
#define ZUL_FATAL_INTERNAL_H

#include "zul/zul_base.h"

KORVANE_BEGIN_DECLS

#if defined(__GNUC__) || defined(__clang__)
__attribute__((noreturn))
#endif
void zul_fatal(const char *message);

KORVANE_END_DECLS

#endif /* ZUL_FATAL_INTERNAL_H */
