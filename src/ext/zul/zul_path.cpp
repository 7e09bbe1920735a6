// Text operations on slash-separated paths: components, rebuilding ranges
// of them, creating every directory of a path, directory and base names,
// canonical paths.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "zul/zul_file.h"
#include "zul/zul_notice.h"
#include "zul/zul_string.h"

namespace {

// The root component of an absolute path.
constexpr const char *kRoot = "/";

// A path split into components. The components point into a private copy
// of the path (each ended in place) or at kRoot.
struct Split {
	char text[ZUL_PATH_MAX];
	const char *comp[ZUL_PATH_MAXCOMPONENTS];
	uint32_t count = 0;
};

enum class SplitResult { ok, too_long, overflow };

SplitResult split(const char *path, Split &s) {
	s.count = 0;
	size_t len = std::strlen(path);
	if (len >= ZUL_PATH_MAX)
		return SplitResult::too_long;
	std::memcpy(s.text, path, len + 1);
	char *start = s.text;
	bool prev_slash = false;	// the copy is ended in place: remember
	for (char *p = s.text; *p != '\0'; p++) {
		bool slash = *p == '/';
		bool run = prev_slash;
		prev_slash = slash;
		if (!slash)
			continue;
		if (!run) {
			// The end of a component; an empty one is the root.
			if (s.count + 1 >= ZUL_PATH_MAXCOMPONENTS)
				return SplitResult::overflow;
			*p = '\0';
			s.comp[s.count++] = *start == '\0' ? kRoot : start;
		}
		start = p + 1;
	}
	if (*start != '\0')
		s.comp[s.count++] = start;
	return SplitResult::ok;
}

bool ends_with(const char *path, const char *tail) {
	size_t n = std::strlen(path), m = std::strlen(tail);
	return n >= m && std::memcmp(path + n - m, tail, m) == 0;
}

// Appends text to the working path of zul_path_mkdir; false when the
// result would not be shorter than ZUL_PATH_MAX.
bool append(char *work, size_t &len, const char *text) {
	size_t n = std::strlen(text);
	if (len + n >= ZUL_PATH_MAX)
		return false;
	std::memcpy(work + len, text, n + 1);
	len += n;
	return true;
}

} // namespace

extern "C" {

int zul_path_isabsolute(const char *path) {
	return path != nullptr && path[0] == '/' ? 1 : 0;
}

int zul_path_isdot(const char *path) {
	if (path == nullptr)
		return 0;
	return std::strcmp(path, ".") == 0 || ends_with(path, "/.") ? 1 : 0;
}

int zul_path_isdotdot(const char *path) {
	if (path == nullptr)
		return 0;
	return std::strcmp(path, "..") == 0 || ends_with(path, "/..") ? 1 : 0;
}

int zul_path_count(const char *path, uint32_t *count) {
	if (path == nullptr || count == nullptr)
		return ZULN_INVAL;
	Split s;
	switch (split(path, s)) {
	case SplitResult::too_long:
		return ZULN_INVAL;
	case SplitResult::overflow:
		return ZULN_NOSPC;
	case SplitResult::ok:
		break;
	}
	*count = s.count;
	return 0;
}

char *zul_path_get(const char *path, uint32_t idx, char *buf, uint32_t size) {
	if (buf == nullptr || size == 0)
		return nullptr;
	buf[0] = '\0';
	if (path == nullptr)
		return nullptr;
	Split s;
	if (split(path, s) != SplitResult::ok || idx >= s.count)
		return nullptr;
	zul_strlcpy(buf, s.comp[idx], size);
	return buf;
}

char *zul_path_build(const char *path, uint32_t first, uint32_t last, char *buf, uint32_t size) {
	if (buf == nullptr || size == 0)
		return nullptr;
	buf[0] = '\0';
	if (path == nullptr)
		return nullptr;
	Split s;
	if (split(path, s) != SplitResult::ok)
		return nullptr;
	// A path without components rebuilds as the empty path.
	if (s.count == 0)
		return buf;
	if (last >= s.count)
		last = s.count - 1;
	size_t len = 0;
	for (uint32_t i = first; i <= last; i++) {
		const char *c = s.comp[i];
		size_t n = std::strlen(c);
		bool slash = i != last && c != kRoot;
		size_t need = len + n + (slash ? 1 : 0);
		if (need >= size) {
			buf[0] = '\0';
			return nullptr;
		}
		std::memcpy(buf + len, c, n);
		if (slash)
			buf[len + n] = '/';
		len = need;
		buf[len] = '\0';
	}
	return buf;
}

int zul_path_mkdir(const char *path, uint16_t mode) {
	if (path == nullptr)
		return ZULN_INVALARG;
	Split s;
	switch (split(path, s)) {
	case SplitResult::too_long:
		return ZULN_NOSPC;
	case SplitResult::overflow:
		return ZULN_NOSPC;
	case SplitResult::ok:
		break;
	}
	char work[ZUL_PATH_MAX];
	size_t len = 0;
	uint32_t i = 0;
	if (zul_path_isabsolute(path)) {
		std::strcpy(work, "/");
		len = 1;
		i = 1;
	} else {
		int rc = zul_getcwd(work, sizeof work);
		if (rc != 0)
			return rc;
		len = std::strlen(work);
		if (!append(work, len, "/"))
			return ZULN_NOSPC;
	}
	for (; i < s.count; i++) {
		if (!append(work, len, s.comp[i]))
			return ZULN_NOSPC;
		struct stat st;
		if (stat(work, &st) != 0) {
			if (errno != ENOENT)
				return ZULN_ERR;
			if (mkdir(work, mode) != 0 && errno != EEXIST)
				return ZULN_ERR;
		} else if (!S_ISDIR(st.st_mode)) {
			// An existing file where a directory belongs: the path's
			// directories cannot all exist.
			return ZULN_ERR;
		}
		if (!append(work, len, "/"))
			return ZULN_NOSPC;
	}
	return 0;
}

const char *zul_dirname(const char *path, char *buf, uint32_t size) {
	if (buf == nullptr || size < 2)
		return "";
	if (path == nullptr || path[0] == '\0') {
		std::strcpy(buf, ".");
		return buf;
	}
	size_t i = std::strlen(path) - 1;
	while (i > 0 && path[i] == '/')
		i--;
	while (i > 0 && path[i] != '/')
		i--;
	if (i == 0) {
		std::strcpy(buf, path[0] == '/' ? "/" : ".");
		return buf;
	}
	while (i > 0 && path[i] == '/')
		i--;
	size_t len = i + 1;
	if (len >= size)
		return "";
	std::memcpy(buf, path, len);
	buf[len] = '\0';
	return buf;
}

const char *zul_basename(const char *path) {
	if (path == nullptr || *path == '\0')
		return ".";
	const char *slash = std::strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

char *zul_path_getcanonical(const char *path, char *buf, uint32_t size) {
	if (path == nullptr || buf == nullptr || size == 0)
		return nullptr;
	char resolved[PATH_MAX];
	if (realpath(path, resolved) == nullptr)
		return nullptr;
	if (zul_strlcpy(buf, resolved, size) >= size)
		return nullptr;
	return buf;
}

} // extern "C"
