/*
 * korvane22 demo: exercises the runtime an application sees first: the
 * formatter with its timestamp conversion, SHA-256, base64
 * and the logger writing to standard error.
 */
#include <stdio.h>
#include <string.h>

#include "korvane22/log.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_sha2.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

int main(void) {
	char line[256];
	char digest[ZUL_SHA256_DIGEST_STRING_LENGTH];
	const char *text = "korvane22";
	zultimestamp now;
	uint32_t size = 0;
	char *b64;

	if (zul_global_iop_id_lock == NULL && zul_init() != 0) {
		fprintf(stderr, "runtime start failed\n");
		return 1;
	}

	zultimestamp_now(&now);
	zul_snprintf(line, sizeof(line), "now (UTC): %T", &now);
	printf("%s\n", line);

	zul_SHA256_Data((const sha2_byte *)text, strlen(text), digest);
	printf("sha256(\"%s\") = %s\n", text, digest);

	b64 = zul_base64_encode(text, (uint32_t)strlen(text), &size);
	if (b64 != NULL) {
		printf("base64(\"%s\") = %s\n", text, b64);
		zul_free(b64, size);
	}

	if (KorvaneLog_enable(KORVANE_LOG_INFO, NULL) == 0) {
		KorvaneLog_log(KORVANE_LOG_INFO, "demo: logging to standard error");
		KorvaneLog_disable();
	}
	return 0;
}
