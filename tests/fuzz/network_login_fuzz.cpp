// Fuzz target for the readers of the login exchange, which take texts
// from anyone who can connect: whatever arrives gives a sound record or a
// refusal, never a crash, an over-read or a leak, and what a record hands
// on into a later message keeps to the characters a nonce is made of.
//
// Input: the first byte chooses the reader (handshake, client auth 0,
// client auth 1, server auth 0); the rest is the message's text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "korvane22/enums.h"
#include "network/network_internal.h"
#include "zul/zul_base.h"

namespace {

[[noreturn]] void fail(const char *what) {
	fprintf(stderr, "reader fault: %s\n", what);
	abort();
}

void checkText(const char *field, size_t size) {
	if (strnlen(field, size) >= size)
		fail("unterminated field");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0)
		return 0;
	// The readers see at most one login message's payload, terminated.
	const size_t n = size - 1 > NETCONN_LOGIN_MAXPAYLOAD ? NETCONN_LOGIN_MAXPAYLOAD : size - 1;
	const std::string text(reinterpret_cast<const char *>(data + 1), n);
	switch (data[0] % 4) {
	case 0: {
		LoginHandshake r;
		if (parseLoginHandshake(text.c_str(), text.size(), &r) == EKORVANE_OK)
			checkText(r.type, sizeof r.type);
		break;
	}
	case 1: {
		LoginAuth0 r;
		if (parseLoginAuth0(text.c_str(), text.size(), &r) == EKORVANE_OK) {
			checkText(r.ident, sizeof r.ident);
			if (!loginTokenValid(r.nonceC, NETCONN_NONCE_LENGTH))
				fail("client nonce with other characters");
		}
		break;
	}
	case 2: {
		LoginAuth1 r;
		if (parseLoginAuth1(text.c_str(), text.size(), &r) == EKORVANE_OK) {
			checkText(r.nonceC, sizeof r.nonceC);
			checkText(r.nonceS, sizeof r.nonceS);
			checkText(r.proof, sizeof r.proof);
		}
		break;
	}
	default: {
		LoginServerAuth0 r;
		if (parseLoginServerAuth0(text.c_str(), text.size(), &r) == EKORVANE_OK) {
			checkText(r.srvname, sizeof r.srvname);
			checkText(r.nonceC, sizeof r.nonceC);
			if (!loginTokenValid(r.nonceS, NETCONN_LOGIN_MAXSALT) || !loginTokenValid(r.salt, NETCONN_LOGIN_MAXSALT))
				fail("server nonce or salt with other characters");
		}
		break;
	}
	}
	return 0;
}
