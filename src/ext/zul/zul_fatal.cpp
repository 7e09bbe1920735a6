// Fatal-error reporting: the reporter of internal consistency failures,
// which writes the message to the standard error stream and logs it at
// level critical (its callers abort right after it), and the always-on
// assertion.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <string>

#include "korvane22/log.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"

namespace {

// Set while this thread is inside zul_log_err: a fatal report raised by the
// logger itself while it logs the first one is written to standard error
// only, so that the report never recurses into the logger.
thread_local bool reporting = false;

} // namespace

extern "C" {

int zul_log_err(const char *format, ...) {
	// 255 characters of text, a newline and the terminator.
	char buf[256 + 1];
	va_list ap;
	va_start(ap, format);
	int n = zul_vsnprintf(buf, 256, format, ap);
	va_end(ap);
	size_t len = n < 0 ? 0 : (n > 255 ? 255 : static_cast<size_t>(n));
	buf[len] = '\n';
	fwrite(buf, 1, len + 1, stderr);
	fflush(stderr);
	buf[len] = '\0';

	if (!reporting) {
		reporting = true;
		KorvaneLog_loge(NULL, 0, NULL, NULL, KORVANE_LOG_CRITICAL, "%s", buf);
		reporting = false;
	}
	return 0;
}

void zul_fatal(const char *message) {
	zul_log_err("%s", message != NULL ? message : "fatal error");
	abort();
}

void _zul_assert_fail(const char *expr, const char *file, int line, const char *function) {
	char num[16];
	auto r = std::to_chars(num, num + sizeof num, line);
	std::string msg = "Assertion failed: ";
	msg += expr ? expr : "?";
	msg += ", function ";
	msg += function ? function : "?";
	msg += ", file ";
	msg += file ? file : "?";
	msg += ", line ";
	msg.append(num, r.ptr);
	msg += ".\n";
	fwrite(msg.data(), 1, msg.size(), stderr);
	fflush(stderr);
	abort();
}

} // extern "C"
