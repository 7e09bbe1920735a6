/*
 * A small run loop for the central thread: one repeating timer whose first
 * tick fires as soon as it is added and which can be held, one signalled
 * source whose callback runs once per signal, and a stop request.
 * Callbacks run on the thread that runs the loop, one at a time, with no
 * lock of the loop held.
 */
#ifndef KORVANE22_RUNLOOP_H
#define KORVANE22_RUNLOOP_H

#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

typedef void (*KorvaneRunLoopCallback)(void *context);

typedef struct KorvaneRunLoop KorvaneRunLoop;
typedef struct KorvaneRunLoopTimer KorvaneRunLoopTimer;
typedef struct KorvaneRunLoopSource KorvaneRunLoopSource;

KorvaneRunLoop *KorvaneRunLoopCreate(void);
/* The loop must not be running; timers and sources stay with their
 * creator. Sets *loop to null. */
void KorvaneRunLoopDestroy(KorvaneRunLoop **loop);

/* A repeating timer of the given interval (milliseconds, above 0). */
KorvaneRunLoopTimer *KorvaneRunLoopTimerCreate(uint32_t intervalMs, KorvaneRunLoopCallback callback, void *context);
void KorvaneRunLoopTimerDestroy(KorvaneRunLoopTimer **timer);
/* A source whose callback runs once for each signal the loop sees (signals
 * that arrive before the callback runs are merged). */
KorvaneRunLoopSource *KorvaneRunLoopSourceCreate(KorvaneRunLoopCallback callback, void *context);
void KorvaneRunLoopSourceDestroy(KorvaneRunLoopSource **source);

/* A loop holds at most one timer and one source. Adding a timer schedules
 * its first tick at once. Removing what is not added does nothing. */
void KorvaneRunLoopAddTimer(KorvaneRunLoop *loop, KorvaneRunLoopTimer *timer);
void KorvaneRunLoopRemoveTimer(KorvaneRunLoop *loop, KorvaneRunLoopTimer *timer);
void KorvaneRunLoopAddSource(KorvaneRunLoop *loop, KorvaneRunLoopSource *source);
void KorvaneRunLoopRemoveSource(KorvaneRunLoop *loop, KorvaneRunLoopSource *source);

/* A held timer does not fire, and the loop waits without a time-out, until
 * the timer is resumed (or removed and added again). Holding is meant for
 * a timer callback that finds nothing left to do; a timer not added is not
 * held. A resume of a timer not held does nothing. After a resume the timer
 * fires at the next point of its period counted from its last tick: the
 * ticks that fell within the hold are skipped, not made up. Both may be
 * called from any thread. */
void KorvaneRunLoopHoldTimer(KorvaneRunLoop *loop);
void KorvaneRunLoopResumeTimer(KorvaneRunLoop *loop);

/* Marks the source signalled; the loop that holds it runs its callback
 * once it looks (KorvaneRunLoopWakeUp makes it look at once). */
void KorvaneRunLoopSourceSignal(KorvaneRunLoopSource *source);
void KorvaneRunLoopWakeUp(KorvaneRunLoop *loop);

/* Runs timer and source callbacks until the loop is stopped. A stop that
 * comes before the run starts ends the next run at once. */
void KorvaneRunLoopRun(KorvaneRunLoop *loop);
void KorvaneRunLoopStop(KorvaneRunLoop *loop);

KORVANE_END_DECLS

#endif /* KORVANE22_RUNLOOP_H */
