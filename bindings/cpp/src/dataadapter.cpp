// DataAdapter's hand-written methods: a packet of the application's bytes,
// sent as their address and count.
#include "korvane22/dataadapter.gen.hpp"

#include "classsupport.h"

namespace korvane22 {

namespace {

// The C library refuses a null address even for no bytes; an empty packet
// is passed as this address and a count of 0, which it never reads.
const uint8_t kNoBytes = 0;

const uint8_t *bytesOf(std::span<const uint8_t> data) noexcept { return data.empty() ? &kNoBytes : data.data(); }

} // namespace

void DataAdapterBase::sendPacket(std::span<const uint8_t> data) {
	detail::check(KorvaneDataAdapter_sendPacket(ch(), bytesOf(data), data.size()));
}

void DataAdapterBase::sendPacket(std::span<const uint8_t> data, AsyncCallback::Completion completion) {
	const auto handle = ch();
	// The C call copies the bytes before it returns.
	AsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {
		KorvaneDataAdapter_sendPacket_async(handle, bytesOf(data), data.size(), fptr, context);
	});
}

} // namespace korvane22
