// Fuzz target for the TXT record decoder, which reads the records of
// services anyone on the local network can publish: every input gives a
// kv or a refusal, never a crash, an over-read or a leak; a record that
// decodes is encoded again and decodes to the same entries.
//
// Input: the record's bytes (at most 65535 are taken).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "korvane22/enums.h"
#include "network/dnssd_layer.h"
#include "zul/kv.h"
#include "zul/zul_base.h"

namespace {

[[noreturn]] void fail(const char *what) {
	fprintf(stderr, "TXT record fault: %s\n", what);
	abort();
}

std::vector<std::pair<std::string, std::string>> entriesOf(kv *k) {
	std::vector<std::pair<std::string, std::string>> out;
	for (kvent *e = k != nullptr ? k->ents : nullptr; e != nullptr; e = e->next)
		out.emplace_back(e->key, e->value != nullptr ? e->value : "");
	return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	const uint16_t length = static_cast<uint16_t>(size > 65535 ? 65535 : size);
	// An exact copy, so that a read past the record's end is caught.
	uint8_t *record = length > 0 ? static_cast<uint8_t *>(malloc(length)) : nullptr;
	if (length > 0)
		memcpy(record, data, length);
	kv *txt = nullptr;
	const int res = parseTXTRecord(record, length, &txt);
	free(record);
	if (res != EKORVANE_OK) {
		if (res != EKORVANE_UNEXPECTED)
			fail("unexpected refusal code");
		if (txt != nullptr)
			fail("a refused record returned a kv");
		return 0;
	}
	if (length == 0 && txt != nullptr)
		fail("an empty record returned a kv");
	const auto entries = entriesOf(txt);
	for (const auto &e : entries) {
		if (e.first.size() + (e.second.empty() ? 0 : 1 + e.second.size()) > 255)
			fail("an entry longer than a length byte allows");
	}
	// What decodes encodes again (unless it is over the size a record of
	// ours may have) and comes back the same.
	uint8_t *again = nullptr;
	uint16_t againLength = 0;
	if (mkTXTRecord(txt, &again, &againLength) == EKORVANE_OK) {
		kv *back = nullptr;
		if (parseTXTRecord(again, againLength, &back) != EKORVANE_OK)
			fail("an encoded record does not decode");
		// Entries with an empty key are written without their '=' and
		// read back as a key alone: both have empty values, so they match.
		if (entriesOf(back) != entries)
			fail("the record changed on the way round");
		kvfree(&back);
		freeTXTRecord(&again, againLength);
	}
	kvfree(&txt);
	return 0;
}
