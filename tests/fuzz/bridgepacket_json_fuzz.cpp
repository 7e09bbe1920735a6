// Fuzz target for the bridge-packet JSON reader: any text a peer may send
// either parses or is refused with 28, without a crash, an over-read or a
// leak. A text that parses is rendered; whatever is rendered must parse
// back and render to the very same text again.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "korvane22/enums.h"
#include "network/network.h"
#include "core/object.h"
#include "zul/zul_base.h"

namespace {

KorvaneNetConn *conn;

[[noreturn]] void fail(const char *what, const char *text, size_t len) {
	fprintf(stderr, "round trip failed: %s\n%.*s\n", what, static_cast<int>(len), text);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	KorvaneNetConnCreate(&conn, "fuzz", "127.0.0.1:5661");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	// An exact-size copy: the reader must stay within the given length.
	std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
	memcpy(text.get(), data, size);

	BridgePacket *bp = nullptr;
	int rc = parseBridgePacketJSON(conn, &bp, text.get(), size);
	if (rc != EKORVANE_OK) {
		if (rc != EKORVANE_UNEXPECTED || bp != nullptr)
			fail("refusal is not 28 without a packet", text.get(), size);
		return 0;
	}
	if (bp == nullptr || bp->entrycnt > BRIDGEPACKET_MAXENTRIES)
		fail("accepted without a sound packet", text.get(), size);

	static char first[BRIDGEPACKET_JSON_MAXSIZE];
	static char second[BRIDGEPACKET_JSON_MAXSIZE];
	size_t n1 = sizeof first;
	rc = renderBridgePacketJSON(bp, first, &n1);
	destroyBridgePacket(&bp);
	// A parsed packet may be too large to render (long texts escape to
	// more); that is refused, not a fault.
	if (rc != EKORVANE_OK)
		return 0;

	rc = parseBridgePacketJSON(conn, &bp, first, n1);
	if (rc != EKORVANE_OK)
		fail("rendered text does not parse", first, n1);
	size_t n2 = sizeof second;
	rc = renderBridgePacketJSON(bp, second, &n2);
	destroyBridgePacket(&bp);
	if (rc != EKORVANE_OK)
		fail("reparsed packet does not render", first, n1);
	if (n1 != n2 || memcmp(first, second, n1) != 0)
		fail("second rendering differs", second, n2);
	return 0;
}
