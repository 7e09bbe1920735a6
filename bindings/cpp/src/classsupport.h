// What the channel classes' sources share: making a C channel, guarding a
// native handler's raise, and the factory's access to the classes'
// constructors from a handle.
#ifndef KORVANE22PP_SRC_CLASSSUPPORT_H
#define KORVANE22PP_SRC_CLASSSUPPORT_H

#include <array>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "context.h"
#include "korvane22/async.hpp"
#include "korvane22/error.hpp"
#include "korvane22/handle.hpp"

namespace korvane22::detail {

// Runs a C create function and gives its channel as a handle; throws
// (noMemory) when it leaves no channel, so that no object without a
// handle is ever made.
template <class H>
KorvaneHandle createChannel(KorvaneReturnCode (*create)(H *)) {
	H handle = nullptr;
	(void)create(&handle);
	if (handle == nullptr)
		throw KorvaneError(ErrorCode::noMemory, "the C library made no channel");
	return reinterpret_cast<KorvaneHandle>(handle);
}

// Runs one raise of a native handler; nothing escapes into the C library.
template <class Raise>
void guarded(const char *event, Raise raise) noexcept {
	try {
		raise();
	} catch (const std::exception &e) {
		logHandlerFailure(event, e.what());
	} catch (...) {
		logHandlerFailure(event, nullptr);
	}
}

// The count values at a pointer the C library passes with an event, copied
// whole.
template <class T, std::size_t N>
std::array<T, N> copyArray(const T *values) {
	std::array<T, N> out{};
	for (std::size_t i = 0; i < N; i++)
		out[i] = values[i];
	return out;
}

// A text the C library passes with an event; a null text is the empty one.
inline std::string copyText(const char *text) { return text != nullptr ? std::string(text) : std::string(); }

// The count values at a pointer the C library passes with an event, as a
// list of the binding's own; no values are read through a null pointer.
template <class T>
std::vector<T> copyList(const T *values, std::size_t count) {
	if (values == nullptr)
		return {};
	return std::vector<T>(values, values + count);
}

// Whether an int64 argument fits the C int32 it is passed as.
inline bool fitsInt32(int64_t value) noexcept {
	return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Completes a completion form that is refused before any C call: the
// handler runs on the caller's thread through the same entry as a C
// completion (so it is guarded the same way).
inline void completeAtOnce(AsyncCallback::Completion completion, ErrorCode code) {
	AsyncCallback::start(std::move(completion), [code](Korvane_AsyncCallback fptr, void *context) {
		fptr(nullptr, context, static_cast<KorvaneReturnCode>(rawValue(code)));
	});
}

// The factory's way to a channel class's constructor from a handle.
struct BindingFactory {
	template <class X>
	static std::shared_ptr<Korvane> wrap(KorvaneHandle handle) {
		return std::shared_ptr<X>(new X(handle));
	}
};

} // namespace korvane22::detail

#endif // KORVANE22PP_SRC_CLASSSUPPORT_H
