/*
 * Library start-up and shut-down, and the central thread: the one library
 * thread that runs the run loop, scans smart hubs and mesh dongles every
 * 250 ms and matches opened channels to attached devices.
 *
 * centralThreadLock (a plain mutex, held only around the central thread's
 * start and stop, never while matching runs) is the outermost lock of the
 * core; the whole order stands in core/lockorder.h.
 */
#ifndef KORVANE22_KORVANE_H
#define KORVANE22_KORVANE_H

#include "korvane22/export.h"
#include "korvane22/enums.h"

KORVANE_BEGIN_DECLS

/* Tick interval of the central thread. */
#define KORVANE_CENTRALTHREAD_TICK_MS 250

/* centralThreadRun values. */
#define KORVANE_CENTRALTHREAD_STOPPED 0
#define KORVANE_CENTRALTHREAD_RUNNING 1
#define KORVANE_CENTRALTHREAD_STOPPING 2

/* The library's start-up and shut-down (start-up is also the image's
 * static initializer; Korvane_resetLibrary runs both). */
void Korvane22Initialize(void);
void Korvane22Finalize(void);
/* 1 between start-up and shut-down. */
int KorvaneIsInitialized(void);
/* A channel close keeps the library started while it runs: KorvaneEnterClose
 * answers 1 and the shut-down waits for the matching KorvaneLeaveClose before
 * it stops anything, or answers 0 (nothing held) once a shut-down has begun.
 * A close may be nested in a completion that another close calls. */
int KorvaneEnterClose(void);
void KorvaneLeaveClose(void);
/* The exported calls that use the registries and the dispatcher (opens,
 * requests) hold the library started in the same way while they run:
 * KorvaneEnterLibrary answers 1 and the shut-down waits for the matching
 * KorvaneLeaveLibrary before it stops anything, or answers 0 (nothing
 * held; the call answers EKORVANE_CLOSED) once a shut-down has begun or
 * before the library is started. One atomic operation each, no lock. */
int KorvaneEnterLibrary(void);
void KorvaneLeaveLibrary(void);
/* 1 from the moment a shut-down begins until the next start. A held call
 * that waits (an open for its attach, a request for its result) looks at
 * it before each wait and ends with EKORVANE_CLOSED: the shut-down wakes
 * those waits once it has set it. */
int KorvaneShutDownBegun(void);
/* For tests: a hold the shut-down calls once it has begun and woken the
 * waits of held calls, before it waits for those calls to end. Null: none. */
void KorvaneSetShutDownHold(void (*hold)(void));

/* The central-thread mutex and condition. */
void _Korvane22Initialize(void);
/* The device and channel registries. */
void KorvaneInit(void);
void KorvaneFini(void);

/* Starts the central thread, or nudges it when it runs: 0 or the task
 * error; 56 (EKORVANE_CLOSED) while the library is finalized or the thread
 * is being stopped. */
KorvaneReturnCode StartCentralThread(void);
/* Wakes the central thread: a matching step at once, and the tick resumed
 * if it was held, so that the smart hubs and mesh dongles are scanned
 * within a tick. Takes no lock that the central thread holds: read threads
 * call it. */
void NotifyCentralThread(void);
/* 1 when the thread runs and a channel is registered, a manager is open or
 * networking is started. */
int needCentralThread(void);
/* Stops the central thread and waits until it has ended. */
void joinCentralThread(void);
/* The central thread's state (KORVANE_CENTRALTHREAD_ value). */
int KorvaneCentralThreadState(void);

/* The tick holds itself while it has nothing to do: no bus device to scan,
 * no registered channel waiting for a device, no verbose logging of the
 * tick. Whatever may give it work again calls wakeCentralTick, from any
 * thread and with any lock held: a channel left waiting by a flag change,
 * a registration, a bus device added. The tick then resumes at its next
 * 250 ms point, as if it had never stopped. */
void wakeCentralTick(void);
/* 1 while the tick is held (for tests). */
int KorvaneCentralTickHeld(void);

/* printf-like writer to the standard error stream for memory diagnostics
 * (1024-byte buffer); the context is ignored; answers 0. */
int mallocprint(void *context, const char *format, ...);

KORVANE_END_DECLS

#ifdef __cplusplus
namespace korvane {

// Holds the library started for a scope (KorvaneEnterLibrary); held() is
// false once a shut-down has begun, and the call then answers as after it.
class LibraryHold {
  public:
	LibraryHold() : held_(KorvaneEnterLibrary() != 0) {}
	~LibraryHold() {
		if (held_)
			KorvaneLeaveLibrary();
	}
	LibraryHold(const LibraryHold &) = delete;
	LibraryHold &operator=(const LibraryHold &) = delete;
	bool held() const { return held_; }

  private:
	bool held_;
};

} // namespace korvane
#endif

#endif /* KORVANE22_KORVANE_H */
