// Fatal-error reporting of the runtime: the reporter of internal consistency
// failures (standard error only, until logging takes over its final form) and
// the always-on assertion.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <string>

#include "zul/zul_base.h"
#include "zul/zul_printf.h"

extern "C" {

int zul_log_err(const char *format, ...) {
	char buf[256 + 1];
	va_list ap;
	va_start(ap, format);
	int n = zul_vsnprintf(buf, 256, format, ap);
	va_end(ap);
	size_t len = n < 0 ? 0 : (n > 255 ? 255 : static_cast<size_t>(n));
	buf[len] = '\n';
	fwrite(buf, 1, len + 1, stderr);
	fflush(stderr);
	return 0;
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
