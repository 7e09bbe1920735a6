// The central thread's run loop: a timed wait that fires one repeating
// timer (first tick as soon as the timer is added) and runs a signalled
// source's callback once per signal, until it is asked to stop. A held
// timer does not fire, and the loop sleeps without a time-out until a
// resume, a signal or a stop.

#include "core/runloop.h"

#include <stdint.h>

#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_time.h"

struct KorvaneRunLoopTimer {
	uint64_t intervalUsec;
	uint64_t nextFireUsec; // guarded by the loop that holds the timer
	KorvaneRunLoopCallback callback;
	void *context;
};

struct KorvaneRunLoopSource {
	KorvaneRunLoopCallback callback;
	void *context;
	KorvaneRunLoop *loop; // the loop holding it, or null; guarded by that loop's mutex
	bool signalled;       // guarded by the loop's mutex while added
	bool signalledEarly;  // a signal that came while the source was in no loop
};

struct KorvaneRunLoop {
	zul_mutex mutex;
	zul_cond cond;
	KorvaneRunLoopTimer *timer;
	KorvaneRunLoopSource *source;
	bool stopRequested;
	bool running;
	bool timerHeld; // the timer does not fire until resumed
};

namespace {

// Signals that reach a source outside any loop are kept under one lock.
zul_mutex *orphanLock() {
	static zul_mutex m = PTHREAD_MUTEX_INITIALIZER;
	return &m;
}

} // namespace

extern "C" {

KorvaneRunLoop *KorvaneRunLoopCreate(void) {
	auto *loop = static_cast<KorvaneRunLoop *>(zul_alloc(sizeof(KorvaneRunLoop), ZULM_SLEEP | ZULM_ZERO));
	zul_mutex_init(&loop->mutex);
	zul_cond_init(&loop->cond);
	return loop;
}

void KorvaneRunLoopDestroy(KorvaneRunLoop **loop) {
	if (loop == nullptr || *loop == nullptr)
		return;
	KorvaneRunLoop *l = *loop;
	ZUL_ASSERT(!l->running);
	if (l->source != nullptr)
		KorvaneRunLoopRemoveSource(l, l->source);
	zul_cond_destroy(&l->cond);
	zul_mutex_destroy(&l->mutex);
	zul_free(l, sizeof *l);
	*loop = nullptr;
}

KorvaneRunLoopTimer *KorvaneRunLoopTimerCreate(uint32_t intervalMs, KorvaneRunLoopCallback callback, void *context) {
	ZUL_ASSERT(intervalMs > 0);
	ZUL_ASSERT(callback != nullptr);
	auto *t = static_cast<KorvaneRunLoopTimer *>(zul_alloc(sizeof(KorvaneRunLoopTimer), ZULM_SLEEP | ZULM_ZERO));
	t->intervalUsec = static_cast<uint64_t>(intervalMs) * 1000u;
	t->callback = callback;
	t->context = context;
	return t;
}

void KorvaneRunLoopTimerDestroy(KorvaneRunLoopTimer **timer) {
	if (timer == nullptr || *timer == nullptr)
		return;
	zul_free(*timer, sizeof(KorvaneRunLoopTimer));
	*timer = nullptr;
}

KorvaneRunLoopSource *KorvaneRunLoopSourceCreate(KorvaneRunLoopCallback callback, void *context) {
	ZUL_ASSERT(callback != nullptr);
	auto *s = static_cast<KorvaneRunLoopSource *>(zul_alloc(sizeof(KorvaneRunLoopSource), ZULM_SLEEP | ZULM_ZERO));
	s->callback = callback;
	s->context = context;
	return s;
}

void KorvaneRunLoopSourceDestroy(KorvaneRunLoopSource **source) {
	if (source == nullptr || *source == nullptr)
		return;
	ZUL_ASSERT((*source)->loop == nullptr);
	zul_free(*source, sizeof(KorvaneRunLoopSource));
	*source = nullptr;
}

void KorvaneRunLoopAddTimer(KorvaneRunLoop *loop, KorvaneRunLoopTimer *timer) {
	ZUL_ASSERT(loop != nullptr && timer != nullptr);
	zul_mutex_lock(&loop->mutex);
	loop->timer = timer;
	loop->timerHeld = false;
	timer->nextFireUsec = 0; // fires as soon as the loop looks
	zul_cond_broadcast(&loop->cond);
	zul_mutex_unlock(&loop->mutex);
}

void KorvaneRunLoopRemoveTimer(KorvaneRunLoop *loop, KorvaneRunLoopTimer *timer) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(&loop->mutex);
	if (loop->timer == timer) {
		loop->timer = nullptr;
		loop->timerHeld = false;
	}
	zul_mutex_unlock(&loop->mutex);
}

void KorvaneRunLoopHoldTimer(KorvaneRunLoop *loop) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(&loop->mutex);
	if (loop->timer != nullptr)
		loop->timerHeld = true;
	zul_mutex_unlock(&loop->mutex);
}

void KorvaneRunLoopResumeTimer(KorvaneRunLoop *loop) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(&loop->mutex);
	KorvaneRunLoopTimer *timer = loop->timer;
	if (loop->timerHeld && timer != nullptr) {
		loop->timerHeld = false;
		// The next tick keeps the timer's period: the first point of it
		// still ahead, counted from the last tick. The ticks that fell
		// within the hold are skipped, as late ticks are.
		const uint64_t now = zul_gettime_usec();
		if (timer->nextFireUsec <= now)
			timer->nextFireUsec += ((now - timer->nextFireUsec) / timer->intervalUsec + 1) * timer->intervalUsec;
		zul_cond_broadcast(&loop->cond);
	}
	zul_mutex_unlock(&loop->mutex);
}

void KorvaneRunLoopAddSource(KorvaneRunLoop *loop, KorvaneRunLoopSource *source) {
	ZUL_ASSERT(loop != nullptr && source != nullptr);
	zul_mutex_lock(orphanLock());
	zul_mutex_lock(&loop->mutex);
	ZUL_ASSERT(source->loop == nullptr);
	loop->source = source;
	source->loop = loop;
	source->signalled = source->signalledEarly;
	source->signalledEarly = false;
	zul_cond_broadcast(&loop->cond);
	zul_mutex_unlock(&loop->mutex);
	zul_mutex_unlock(orphanLock());
}

void KorvaneRunLoopRemoveSource(KorvaneRunLoop *loop, KorvaneRunLoopSource *source) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(orphanLock());
	zul_mutex_lock(&loop->mutex);
	if (source != nullptr && loop->source == source) {
		loop->source = nullptr;
		source->loop = nullptr;
		source->signalled = false;
	}
	zul_mutex_unlock(&loop->mutex);
	zul_mutex_unlock(orphanLock());
}

void KorvaneRunLoopSourceSignal(KorvaneRunLoopSource *source) {
	ZUL_ASSERT(source != nullptr);
	zul_mutex_lock(orphanLock());
	KorvaneRunLoop *loop = source->loop;
	if (loop == nullptr) {
		source->signalledEarly = true;
	} else {
		zul_mutex_lock(&loop->mutex);
		source->signalled = true;
		zul_mutex_unlock(&loop->mutex);
	}
	zul_mutex_unlock(orphanLock());
}

void KorvaneRunLoopWakeUp(KorvaneRunLoop *loop) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(&loop->mutex);
	zul_cond_broadcast(&loop->cond);
	zul_mutex_unlock(&loop->mutex);
}

void KorvaneRunLoopRun(KorvaneRunLoop *loop) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(&loop->mutex);
	loop->running = true;
	while (!loop->stopRequested) {
		KorvaneRunLoopSource *source = loop->source;
		if (source != nullptr && source->signalled) {
			source->signalled = false;
			KorvaneRunLoopCallback cb = source->callback;
			void *ctx = source->context;
			zul_mutex_unlock(&loop->mutex);
			cb(ctx);
			zul_mutex_lock(&loop->mutex);
			continue;
		}

		const uint64_t now = zul_gettime_usec();
		KorvaneRunLoopTimer *timer = loop->timer;
		const bool timed = timer != nullptr && !loop->timerHeld;
		if (timed && now >= timer->nextFireUsec) {
			// Ticks missed while a callback ran late are not made up.
			timer->nextFireUsec = now + timer->intervalUsec;
			KorvaneRunLoopCallback cb = timer->callback;
			void *ctx = timer->context;
			zul_mutex_unlock(&loop->mutex);
			cb(ctx);
			zul_mutex_lock(&loop->mutex);
			continue;
		}

		if (timed)
			zul_cond_timedwait(&loop->cond, &loop->mutex, (timer->nextFireUsec - now) * 1000u);
		else
			zul_cond_wait(&loop->cond, &loop->mutex);
	}
	loop->stopRequested = false;
	loop->running = false;
	zul_mutex_unlock(&loop->mutex);
}

void KorvaneRunLoopStop(KorvaneRunLoop *loop) {
	ZUL_ASSERT(loop != nullptr);
	zul_mutex_lock(&loop->mutex);
	loop->stopRequested = true;
	zul_cond_broadcast(&loop->cond);
	zul_mutex_unlock(&loop->mutex);
}

} // extern "C"
