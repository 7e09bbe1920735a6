// The key list of a dictionary scan: keys one a line.
#ifndef KORVANE22PP_SRC_KEYLIST_H
#define KORVANE22PP_SRC_KEYLIST_H

#include <string>
#include <string_view>
#include <vector>

namespace korvane22::detail {

// The keys of a scan reply, in order: the text split at every newline, with
// no empty keys (leading, trailing and repeated newlines give none).
inline std::vector<std::string> splitKeyList(std::string_view text) {
	std::vector<std::string> keys;
	std::size_t start = 0;
	while (start <= text.size()) {
		std::size_t end = text.find('\n', start);
		if (end == std::string_view::npos)
			end = text.size();
		if (end > start)
			keys.emplace_back(text.substr(start, end - start));
		start = end + 1;
	}
	return keys;
}

} // namespace korvane22::detail

#endif // KORVANE22PP_SRC_KEYLIST_H
