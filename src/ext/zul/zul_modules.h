/*
 * Start and stop hooks of the runtime's lock and task modules, called by
 * zul_init and zul_fini (private to the runtime).
 */
#ifndef ZUL_MODULES_INTERNAL_H
#define ZUL_MODULES_INTERNAL_H

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

void _zul_lock_init(void);
void _zul_lock_fini(void);
void _zul_tlock_init(void);
void _zul_tlock_fini(void);
void _zul_task_init(void);
void _zul_task_fini(void);

KORVANE_END_DECLS

#endif /* ZUL_MODULES_INTERNAL_H */
