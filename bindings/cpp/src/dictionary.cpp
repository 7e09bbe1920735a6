// Dictionary's hand-written methods: one value and the key list, both
// read through a text buffer of the binding's own.
#include "korvane22/dictionary.gen.hpp"

#include <cstddef>
#include <vector>

#include "keylist.h"

namespace korvane22 {

namespace {

// The buffer of get and scan, the terminating zero included. It starts as
// the empty text, so that a result of 0 without a reply reads as "" and
// never past the buffer.
constexpr std::size_t kTextBufferSize = 65536;

std::vector<char> textBuffer() { return std::vector<char>(kTextBufferSize, '\0'); }

// The buffer's text up to its first zero byte (the last byte stays zero:
// the C library writes at most the buffer's length less one).
std::string bufferText(const std::vector<char> &buffer) {
	std::size_t n = 0;
	while (n < buffer.size() && buffer[n] != '\0')
		n++;
	return std::string(buffer.data(), n);
}

} // namespace

std::optional<std::string> Dictionary::get(const std::string &key) const {
	std::vector<char> buffer = textBuffer();
	const KorvaneReturnCode res = KorvaneDictionary_get(ch(), key.c_str(), buffer.data(), buffer.size());
	if (res == EKORVANE_NOENT)
		return std::nullopt;
	detail::check(res);
	return bufferText(buffer);
}

std::vector<std::string> Dictionary::scan(const std::optional<std::string> &start) const {
	std::vector<char> buffer = textBuffer();
	detail::check(KorvaneDictionary_scan(ch(), start ? start->c_str() : nullptr, buffer.data(), buffer.size()));
	return detail::splitKeyList(bufferText(buffer));
}

} // namespace korvane22
