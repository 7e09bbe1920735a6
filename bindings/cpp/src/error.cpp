// KorvaneError and the narrowing of int64 arguments.
#include "korvane22/error.hpp"

#include <limits>

#include "korvane22/handle.h"

namespace korvane22 {

namespace {

// Builds the exception that carries an error code with its text, and turns away 64-bit arguments
// that a 32-bit C parameter cannot hold. A code alone gets its text from the C library, or an
// empty one if that lookup fails. The text is shared, so copies of an error need no new string.
std::string libraryText(uint32_t code) {
	const char *text = nullptr;
	if (Korvane_getErrorDescription(static_cast<KorvaneReturnCode>(code), &text) != EKORVANE_OK || text == nullptr)
		return std::string();
	return std::string(text);
}

} // namespace

KorvaneError::KorvaneError(uint32_t code)
    : code_(static_cast<ErrorCode>(code)), description_(std::make_shared<const std::string>(libraryText(code))) {}

KorvaneError::KorvaneError(ErrorCode code, std::string description)
    : code_(code), description_(std::make_shared<const std::string>(std::move(description))) {}

KorvaneError::~KorvaneError() = default;

const char *KorvaneError::what() const noexcept { return description_->c_str(); }

namespace detail {

// Both limits are accepted: 2147483647 passes, 2147483648 throws with the argument's name in the
// text.
int32_t narrowInt32(int64_t value, const char *what) {
	if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
		throw KorvaneError(ErrorCode::invalidArgument,
		    std::string(what) + " is outside the range of a 32-bit integer (-2147483648 to 2147483647)");
	return static_cast<int32_t>(value);
}

} // namespace detail

} // namespace korvane22
