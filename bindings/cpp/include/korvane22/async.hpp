// Completion callbacks of the binding's asynchronous calls.
//
// A completion form of a binding method makes one AsyncCallback holding the
// application's handler, hands its address to the asynchronous (_async) C
// function as the context with nativeAsyncCallback as the C callback, and
// returns at once. The C library calls nativeAsyncCallback exactly once per
// call: on the caller's thread, before the _async function returns, when it
// refuses the request at once, else later on a dispatcher thread. The entry
// reads the handler, converts the C result to an ErrorCode (a code without
// a case is kept as korvane22/enums.hpp says), calls the handler, and then
// deletes the AsyncCallback, releasing the handler and what it captured
// exactly once. The C side owns the object alone from the call on: the
// calling method never touches it afterwards, since the handler may already
// have run inside the call.
//
// Nothing escapes the entry into the C library: an exception thrown by the
// handler is caught and logged. The C library completes every call, also
// when the channel closes or detaches with the request pending (with
// ErrorCode::closed or ErrorCode::notAttached), so every AsyncCallback is
// released; a close returns only after the completions of its channel's
// calls have run.
//
// Starting a call never throws: when no AsyncCallback can be allocated,
// the handler runs at once on the calling thread with ErrorCode::noMemory
// and the C call is not made.
#ifndef KORVANE22_ASYNC_HPP
#define KORVANE22_ASYNC_HPP

#include <functional>
#include <new>
#include <utility>

#include "korvane22/enums.hpp"
#include "korvane22/export.hpp"
#include "korvane22/types.h"

namespace korvane22 {

class KORVANE22PP_API AsyncCallback {
  public:
	using Completion = std::function<void(ErrorCode)>;

	explicit AsyncCallback(Completion completion) : completion_(std::move(completion)) {}
	AsyncCallback(const AsyncCallback &) = delete;
	AsyncCallback &operator=(const AsyncCallback &) = delete;

	const Completion &completion() const noexcept { return completion_; }
	// Replacing the handler while the entry runs does not change that
	// call: the entry has read the handler before it calls it.
	void setCompletion(Completion completion) { completion_ = std::move(completion); }

	// The C-callable completion entry (the same for every call).
	static void nativeAsyncCallback(KorvaneHandle handle, void *context, KorvaneReturnCode code) noexcept;

	// Starts one asynchronous call: cCall receives the C callback and the
	// context and makes the _async C call with them.
	template <class CCall>
	static void start(Completion completion, CCall &&cCall) noexcept {
		// The handler is moved only once the allocation has succeeded.
		auto *callback = new (std::nothrow) AsyncCallback(std::move(completion));
		if (callback == nullptr) {
			completeWithoutMemory(completion);
			return;
		}
		std::forward<CCall>(cCall)(&AsyncCallback::nativeAsyncCallback, static_cast<void *>(callback));
	}

  private:
	// Calls the handler with ErrorCode::noMemory, catching what it throws.
	static void completeWithoutMemory(const Completion &completion) noexcept;

	Completion completion_;
};

} // namespace korvane22

#endif // KORVANE22_ASYNC_HPP
