// What the channel classes' sources share: making a C channel, guarding a
// native handler's raise, and the factory's access to the classes'
// constructors from a handle.
#ifndef KORVANE22PP_SRC_CLASSSUPPORT_H
#define KORVANE22PP_SRC_CLASSSUPPORT_H

#include <array>
#include <cstddef>
#include <exception>
#include <memory>

#include "context.h"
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

// The factory's way to a channel class's constructor from a handle.
struct BindingFactory {
	template <class X>
	static std::shared_ptr<Korvane> wrap(KorvaneHandle handle) {
		return std::shared_ptr<X>(new X(handle));
	}
};

} // namespace korvane22::detail

#endif // KORVANE22PP_SRC_CLASSSUPPORT_H
