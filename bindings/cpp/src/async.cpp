// The completion entry of the binding's asynchronous calls.
#include "korvane22/async.hpp"

#include <exception>
#include <memory>

#include "context.h"

namespace korvane22 {

void AsyncCallback::nativeAsyncCallback(KorvaneHandle handle, void *context, KorvaneReturnCode code) noexcept {
	(void)handle;
	// The C side's reference: this call is the last use of the object.
	std::unique_ptr<AsyncCallback> callback(static_cast<AsyncCallback *>(context));
	if (callback == nullptr)
		return;
	try {
		const Completion completion = callback->completion_;
		if (completion)
			completion(static_cast<ErrorCode>(static_cast<uint32_t>(code)));
	} catch (const std::exception &e) {
		detail::logHandlerFailure("completion", e.what());
	} catch (...) {
		detail::logHandlerFailure("completion", nullptr);
	}
}

void AsyncCallback::completeWithoutMemory(const Completion &completion) noexcept {
	try {
		if (completion)
			completion(ErrorCode::noMemory);
	} catch (const std::exception &e) {
		detail::logHandlerFailure("completion", e.what());
	} catch (...) {
		detail::logHandlerFailure("completion", nullptr);
	}
}

} // namespace korvane22
