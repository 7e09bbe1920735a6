/*
 * korvane22 demo: what an application sees of the library before any board
 * is reachable: start-up (automatic when the library loads), logging to
 * standard error, the device definition table, enumeration names, error
 * texts, the formatter with its timestamp conversion, SHA-256 and base64,
 * and finalisation.
 */
#include <stdio.h>
#include <string.h>

#include "korvane22.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_sha2.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

int main(void) {
	char line[256];
	char digest[ZUL_SHA256_DIGEST_STRING_LENGTH];
	const char *text = "korvane22";
	const char *version = NULL;
	const char *description = NULL;
	zultimestamp now;
	uint32_t size = 0;
	unsigned rows = 0, usb = 0;
	const KorvaneUniqueDeviceDef *def;
	char *b64;

	if (KorvaneLog_enable(KORVANE_LOG_INFO, NULL) == EKORVANE_OK)
		KorvaneLog_log(KORVANE_LOG_INFO, "demo: logging to standard error");

	if (Korvane_getLibraryVersion(&version) == EKORVANE_OK)
		printf("library: %s\n", version);

	for (def = Korvane_Unique_Device_Def; def->type != KORVANE_DEF_END; def++) {
		rows++;
		if (def->type == KORVCONN_USB)
			usb++;
	}
	printf("device definitions: %u models and firmware ranges (%u on USB)\n", rows, usb);
	printf("first row: %s \"%s\", device id %s\n", Korvane_Unique_Device_Def[0].SKU, Korvane_Unique_Device_Def[0].name,
	    Korvane_enumString("DeviceID", (int32_t)Korvane_Unique_Device_Def[0].id));
	printf("enumeration: %s = %d\n", "KORVCHCLASS_VOLTAGEINPUT", Korvane_enumFromString("KORVCHCLASS_VOLTAGEINPUT"));
	if (Korvane_getErrorDescription(EKORVANE_UNSUPPORTED, &description) == EKORVANE_OK)
		printf("error %d: %s\n", EKORVANE_UNSUPPORTED, description);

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

	KorvaneLog_disable();
	return Korvane_finalize(0) == EKORVANE_OK ? 0 : 1;
}
