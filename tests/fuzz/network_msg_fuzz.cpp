// Fuzz target for the message readers: whatever bytes a peer sends on the
// stream or in datagrams either give a sound message or a refusal, never a
// crash, an over-read or a leak.
//
// Input: the first byte chooses the reader. Even: the rest is one TCP
// stream, read message after message until a refusal or its end. Odd: the
// rest is a series of datagrams, each preceded by its 2-byte length.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "core/object.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "zul/zul_base.h"

namespace {

KorvaneNetConn *conn;
NetRequest *req;

// The stream: the input bytes after the first, handed out as the socket
// would, in pieces no longer than asked for.
const uint8_t *streamData;
size_t streamSize;
size_t streamPos;

int memoryRead(zul_iop *, KorvaneNetConn *, void *buffer, uint32_t *length) {
	size_t n = streamSize - streamPos;
	if (n > *length)
		n = *length;
	memcpy(buffer, streamData + streamPos, n);
	streamPos += n;
	*length = static_cast<uint32_t>(n);
	return EKORVANE_OK;
}

[[noreturn]] void fail(const char *what) {
	fprintf(stderr, "reader fault: %s\n", what);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	KorvaneNetConnCreate(&conn, "fuzz", "127.0.0.1:5661");
	setNetConnHandlers(conn, nullptr, nullptr, nullptr, memoryRead);
	req = static_cast<NetRequest *>(zul_alloc(sizeof(NetRequest), ZULM_SLEEP | ZULM_ZERO));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0)
		return 0;
	// An exact-size copy: the readers must stay within the given length.
	std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1 == 0 ? 1 : size - 1]);
	memcpy(copy.get(), data + 1, size - 1);
	const uint8_t *in = copy.get();
	const size_t n = size - 1;

	if ((data[0] & 1) == 0) {
		streamData = in;
		streamSize = n;
		streamPos = 0;
		conn->ioin = 0;
		while (readRequestHeader(nullptr, conn, req) == EKORVANE_OK) {
			if (req->nr_magic != NR_MAGIC || req->nr_len > NETCONN_MAXPAYLOAD)
				fail("stream message accepted with a bad header");
			if (req->nr_data[req->nr_len] != '\0')
				fail("payload not terminated");
			if (conn->ioin != streamPos)
				fail("bytes counted differ from bytes read");
		}
		return 0;
	}

	conn->dgseq = 0;
	size_t pos = 0;
	while (pos + 2 <= n) {
		size_t len = static_cast<size_t>(in[pos] | (in[pos + 1] << 8)) % (NETCONN_MAXDATAGRAM + 16);
		pos += 2;
		if (len > n - pos)
			len = n - pos;
		// Each datagram in its own exact-size block.
		std::unique_ptr<uint8_t[]> dg(new uint8_t[len == 0 ? 1 : len]);
		memcpy(dg.get(), in + pos, len);
		pos += len;
		const uint64_t before = conn->dgseq;
		const int rc = parseDGRequest(nullptr, conn, dg.get(), len, req);
		if (rc == EKORVANE_OK) {
			if (req->nr_magic != NR_MAGIC || req->nr_len > NETCONN_MAXDGPAYLOAD ||
			    len != req->nr_len + NETCONN_HEADER_SIZE + NETCONN_DGSEQ_SIZE)
				fail("datagram accepted with a bad header");
			if (conn->dgseq <= before)
				fail("datagram sequence did not advance");
			if (req->nr_data[req->nr_len] != '\0')
				fail("datagram payload not terminated");
		} else if (conn->dgseq != before) {
			fail("refused datagram moved the sequence");
		} else if (rc != EKORVANE_IO && rc != EKORVANE_INVALIDPACKET) {
			fail("unexpected refusal code");
		}
	}
	return 0;
}
