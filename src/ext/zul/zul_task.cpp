// zul tasks: detached threads with a chosen stack size.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include "ext/zul/zul_modules.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"


namespace {

// What the new thread runs; handed over through the heap and freed by the
// thread before the body starts.
struct TaskStart {
	zul_task_fn fn;
	void *arg;
};

void *task_trampoline(void *p) {
	TaskStart start = *static_cast<TaskStart *>(p);
	zul_free(p, sizeof(TaskStart));
	start.fn(start.arg);
	return nullptr;
}

// The smallest stack asked for is 8192 bytes; the platform may require
// more (glibc refuses anything below PTHREAD_STACK_MIN), and then its
// minimum is used instead of failing.
size_t effective_stack_size(int32_t requested) {
	size_t size = requested < 8192 ? 8192 : static_cast<size_t>(requested);
	long min = sysconf(_SC_THREAD_STACK_MIN);
	if (min < 0)
		min = PTHREAD_STACK_MIN;
	if (size < static_cast<size_t>(min))
		size = static_cast<size_t>(min);
	return size;
}

int map_create_error(int err) {
	switch (err) {
	case EPERM:
		return ZULN_PERM;
	case EINVAL:
		return ZULN_INVAL;
	case EAGAIN:
		return ZULN_AGAIN;
	default:
		return ZULN_ERR;
	}
}

} // namespace

extern "C" {

void _zul_task_init(void) {}
void _zul_task_fini(void) {}

int zul_task_create(zul_task *task, zul_task_fn fn, void *arg) {
	return zul_task_create2(task, ZUL_TASK_STACKSIZE, fn, arg);
}

int zul_task_create2(zul_task *task, int32_t stacksize, zul_task_fn fn, void *arg) {
	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0)
		return ZULN_ERR;
	if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
	    (stacksize != 0 && pthread_attr_setstacksize(&attr, effective_stack_size(stacksize)) != 0)) {
		pthread_attr_destroy(&attr);
		return ZULN_ERR;
	}

	auto *start = static_cast<TaskStart *>(zul_alloc(sizeof(TaskStart), ZULM_SLEEP));
	start->fn = fn;
	start->arg = arg;

	// The identifier goes straight into the caller's slot, so it is there
	// before the new thread runs; a failed start leaves the slot unchanged.
	zul_task local = 0;
	zul_task *out = task != nullptr ? task : &local;
	const zul_task before = *out;
	int err = pthread_create(out, &attr, task_trampoline, start);
	pthread_attr_destroy(&attr);
	if (err != 0) {
		*out = before;
		zul_free(start, sizeof(TaskStart));
		return map_create_error(err);
	}
	return 0;
}

void zul_task_exit(int) { pthread_exit(nullptr); }

zul_task zul_self(void) { return pthread_self(); }

int zul_task_equal(zul_task a, zul_task b) { return pthread_equal(a, b); }

} // extern "C"
