// The binding's one exception type, and the helpers every binding method
// uses to turn a C result into it.
//
// Every binding method that calls a synchronous C function throws
// KorvaneError when the result is not EKORVANE_OK, at once, before it reads
// any out value and before any further C call. The binding throws nothing
// else: its own refusals (a list too long for a C record, an int64 outside
// the C int32 range) are KorvaneErrors of code invalidArgument with a text
// that says what was refused.
#ifndef KORVANE22_ERROR_HPP
#define KORVANE22_ERROR_HPP

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "korvane22/enums.hpp"
#include "korvane22/export.hpp"

namespace korvane22 {

class KORVANE22PP_API KorvaneError : public std::exception {
  public:
	// The error of a C result: its code and the library's text for it
	// (Korvane_getErrorDescription; the empty text should that fail).
	explicit KorvaneError(uint32_t code);
	// A refusal of the binding itself, with its own text.
	KorvaneError(ErrorCode code, std::string description);
	~KorvaneError() override;

	KorvaneError(const KorvaneError &) noexcept = default;
	KorvaneError &operator=(const KorvaneError &) noexcept = default;

	ErrorCode errorCode() const noexcept { return code_; }
	const std::string &description() const noexcept { return *description_; }
	// The description.
	const char *what() const noexcept override;

  private:
	ErrorCode code_;
	// Shared so that copying the exception never throws.
	std::shared_ptr<const std::string> description_;
};

namespace detail {

// Throws the KorvaneError of a C result other than EKORVANE_OK.
inline void check(int result) {
	if (result != 0)
		throw KorvaneError(static_cast<uint32_t>(result));
}

// An int64 argument for a C int32: refused (KorvaneError, invalidArgument,
// naming the argument) outside the int32 range, before any C call.
KORVANE22PP_API int32_t narrowInt32(int64_t value, const char *what);

} // namespace detail

} // namespace korvane22

#endif // KORVANE22_ERROR_HPP
