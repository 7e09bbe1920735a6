// Files and directories: a thin layer over the platform's file-system calls
// with notice codes, paths given as formats, and exclusive advisory locks
// that are never waited for.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>

#include "zul/zul_base.h"
#include "zul/zul_file.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

constexpr const char *kSource = "src/ext/zul/file";

// A macro so that __LINE__ and __func__ name the place of use. Its value is the answer of
// zul_iop_addnotice, which the functions here hand on as their own result.
#define F_NOTICE(iop, code, ...) \
	zul_iop_addnotice((iop), nullptr, (code), kSource, __LINE__, __func__, __VA_ARGS__)

constexpr uint32_t kAllocFlags = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;

// A path expanded from a format into ZUL_PATH_MAX bytes; ok is false when
// the expansion does not fit (it is then never used).
struct Path {
	char text[ZUL_PATH_MAX];
	bool ok;
};

void expand(Path &p, const char *fmt, va_list ap) {
	int n = zul_vsnprintf(p.text, sizeof p.text, fmt, ap);
	// The longest path that fits has ZUL_PATH_MAX - 1 characters; the last byte is for the
	// terminator.
	p.ok = n >= 0 && n < ZUL_PATH_MAX;
}

// The platform's text for an error number (thread-safe form).
const char *errtext(int err, char *buf, size_t size) {
	return strerror_r(err, buf, size);
}

// With neither ZUL_FILE_READ nor ZUL_FILE_WRITE the file opens read-only. ZUL_FILE_EXCL counts
// only together with ZUL_FILE_CREATE, and ZUL_FILE_TRUNC only without it.
int oflags_of(uint32_t flags) {
	int o;
	if ((flags & ZUL_FILE_READ) && (flags & ZUL_FILE_WRITE))
		o = O_RDWR;
	else if (flags & ZUL_FILE_READ)
		o = O_RDONLY;
	else if (flags & ZUL_FILE_WRITE)
		o = O_WRONLY;
	else
		o = O_RDONLY;
	if (flags & ZUL_FILE_CREATE) {
		o |= O_CREAT;
		if (flags & ZUL_FILE_EXCL)
			o |= O_EXCL;
	} else if (flags & ZUL_FILE_TRUNC) {
		o |= O_TRUNC;
	}
	// Close-on-exec keeps the descriptor, and a lock held through it, out of programs started by
	// exec.
	return o | O_CLOEXEC;
}

// Takes the exclusive advisory lock without waiting. flock locks belong to
// the open file description, so a second handle on the same file, in this
// process too, finds it held. 0, ZULN_BUSY (no notice) or the mapped error.
int lock_nowait(zul_iop *iop, int fd) {
	if (flock(fd, LOCK_EX | LOCK_NB) == 0)
		return 0;
	int err = errno;
	if (err == EWOULDBLOCK)
		return ZULN_BUSY;
	return F_NOTICE(iop, zul_fromerrno(err), "flock() failed");
}

// Writes the whole buffer, going on after short writes and interruptions:
// a partial record would be lost data. Answers 0, the platform error
// number, or -1 for a write that makes no progress.
int write_all(int fd, const void *buf, uint64_t len) {
	const char *p = static_cast<const char *>(buf);
	while (len > 0) {
		size_t chunk = len > static_cast<uint64_t>(SSIZE_MAX) ? SSIZE_MAX : static_cast<size_t>(len);
		ssize_t w = ::write(fd, p, chunk);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		// Without this exit a write that keeps taking nothing would loop forever.
		if (w == 0)
			return -1;
		p += w;
		len -= static_cast<uint64_t>(w);
	}
	return 0;
}

int write_failed(zul_iop *iop, int err) {
	// -1 is write_all's own mark and not an errno value, so it maps to ZULN_IO directly.
	return F_NOTICE(iop, err < 0 ? ZULN_IO : zul_fromerrno(err), "write() failed");
}

size_t read_size(uint64_t n) {
	return n > static_cast<uint64_t>(SSIZE_MAX) ? SSIZE_MAX : static_cast<size_t>(n);
}

// A nonzero stdio tells zul_file_close that the descriptor belongs to the process and must stay
// open.
zul_file *new_handle(int fd, int stdio) {
	auto *mf = static_cast<zul_file *>(zul_alloc(sizeof(zul_file), kAllocFlags));
	mf->mf_fd = fd;
	mf->mf_stdio = stdio;
	return mf;
}

// Does the work of zul_file_open. *mf is cleared before the path is expanded, so each later
// failure leaves it null; it is set only when the open, and the lock if asked for, have succeeded.
int vopen(zul_iop *iop, zul_file **mf, uint32_t flags, const char *fmt, va_list ap) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "file pointer is null");
	*mf = nullptr;
	Path path;
	expand(path, fmt, ap);
	if (!path.ok)
		return F_NOTICE(iop, ZULN_NOSPC, "path too long");

	static constexpr struct {
		const char *name;
		int fd;
	} streams[] = {{ZUL_FILE_STDIN, 0}, {ZUL_FILE_STDOUT, 1}, {ZUL_FILE_STDERR, 2}};
	// The names of the standard streams are matched on the expanded path before the file system is
	// asked. The flags play no part for them, ZUL_FILE_LOCK included.
	for (const auto &s : streams) {
		if (strcmp(path.text, s.name) == 0) {
			*mf = new_handle(s.fd, 1);
			return 0;
		}
	}

	zul_file *h = new_handle(-1, 0);
	int fd = ::open(path.text, oflags_of(flags), 0644);
	if (fd < 0) {
		int err = errno;
		zul_free(h, sizeof(zul_file));
		return F_NOTICE(iop, zul_fromerrno(err), "open(%s) failed", path.text);
	}
	if (flags & ZUL_FILE_LOCK) {
		// A busy file answers ZULN_BUSY with no notice. Closing fd and freeing h here leaves
		// nothing for the caller to release.
		int rc = lock_nowait(iop, fd);
		if (rc != 0) {
			::close(fd);
			zul_free(h, sizeof(zul_file));
			return rc;
		}
	}
	h->mf_fd = fd;
	*mf = h;
	return 0;
}

} // namespace

extern "C" {

int zul_file_open(zul_iop *iop, zul_file **mf, uint32_t flags, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	int rc = vopen(iop, mf, flags, fmt, ap);
	va_end(ap);
	return rc;
}

// Clears the caller's pointer, so a second close is answered with a notice instead of freeing
// twice. Closing the last descriptor of the open file also drops a lock taken by zul_file_open.
int zul_file_close(zul_iop *iop, zul_file **mf) {
	if (mf == nullptr || *mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "file pointer is null");
	zul_file *h = *mf;
	if (!h->mf_stdio)
		::close(h->mf_fd);
	zul_free(h, sizeof(zul_file));
	*mf = nullptr;
	return 0;
}

// Makes one read call, so fewer bytes than asked may arrive. *bufsz carries the capacity in and
// the count out; at end of file it keeps the capacity, and ZULN_EOF comes back without a notice.
int zul_file_read(zul_iop *iop, zul_file *mf, void *buf, uint64_t *bufsz) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "mf is null");
	if (buf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "buf is null");
	if (bufsz == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "bufsz is null");
	ssize_t r = ::read(mf->mf_fd, buf, read_size(*bufsz));
	if (r < 0)
		return F_NOTICE(iop, zul_fromerrno(errno), "read() failed");
	if (r == 0)
		return ZULN_EOF;
	*bufsz = static_cast<uint64_t>(r);
	return 0;
}

int zul_file_write(zul_iop *iop, zul_file *mf, const void *buf, uint64_t len) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "mf is null");
	// Null is refused even for len 0, unlike in zul_file_writex.
	if (buf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "buf is null");
	int err = write_all(mf->mf_fd, buf, len);
	if (err != 0)
		return write_failed(iop, err);
	return 0;
}

int zul_file_seek(zul_iop *iop, zul_file *mf, uint64_t offset) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "mf is null");
	// Offsets above INT64_MAX are turned away before the cast, which would make 2^63 negative.
	// lseek is then not called and errno says nothing, hence the explicit EINVAL.
	if (offset > static_cast<uint64_t>(INT64_MAX) ||
	    lseek(mf->mf_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
		int err = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
		return F_NOTICE(iop, zul_fromerrno(err), "lseek(%llu, SEEK_SET) failed",
		    static_cast<unsigned long long>(offset));
	}
	return 0;
}

// Leaves the file position where it was, so after a cut to a shorter length the next write may
// start beyond the new end. Growing the file fills it with zeros.
int zul_file_trunc(zul_iop *iop, zul_file *mf, uint64_t length) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "mf is null");
	if (length > static_cast<uint64_t>(INT64_MAX) ||
	    ftruncate(mf->mf_fd, static_cast<off_t>(length)) != 0) {
		int err = length > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
		return F_NOTICE(iop, zul_fromerrno(err), "truncate(%llu) failed",
		    static_cast<unsigned long long>(length));
	}
	return 0;
}

int zul_file_getsize(zul_iop *iop, zul_file *mf, uint64_t *size) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "mf is null");
	if (size == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "size is null");
	struct stat st;
	if (fstat(mf->mf_fd, &st) != 0)
		return F_NOTICE(iop, zul_fromerrno(errno), "failed to stat file");
	*size = static_cast<uint64_t>(st.st_size);
	return 0;
}

int zul_file_getoffset(zul_iop *iop, zul_file *mf, uint64_t *offset) {
	if (mf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "mf is null");
	if (offset == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "offset is null");
	// Moving by 0 from the current position only reports it. A pipe has no position, so a handle
	// for a standard stream may end in the notice below.
	off_t o = lseek(mf->mf_fd, 0, SEEK_CUR);
	if (o < 0)
		return F_NOTICE(iop, zul_fromerrno(errno), "lseek() failed");
	*offset = static_cast<uint64_t>(o);
	return 0;
}

// Opens, locks, reads once and closes. An empty file answers 0 with *bufsz 0, where zul_file_read
// would answer ZULN_EOF. The lock is exclusive for readers too, so when two calls overlap on one
// file, one of them gets ZULN_BUSY.
int zul_file_readx(zul_iop *iop, void *buf, uint64_t *bufsz, const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	if (!path.ok)
		return F_NOTICE(iop, ZULN_NOSPC, "path is too long");
	if (buf == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "buf is null");
	if (bufsz == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "bufsz is null");
	int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return F_NOTICE(iop, zul_fromerrno(errno), "open(%s) failed", path.text);
	int rc = lock_nowait(iop, fd);
	if (rc == 0) {
		ssize_t r = ::read(fd, buf, read_size(*bufsz));
		if (r < 0)
			rc = F_NOTICE(iop, zul_fromerrno(errno), "read() failed");
		else
			*bufsz = static_cast<uint64_t>(r);
		// Close alone would leave the lock in place while a forked child still holds a copy of fd;
		// unlocking frees it at once.
		flock(fd, LOCK_UN);
	}
	::close(fd);
	return rc;
}

int zul_file_writex(zul_iop *iop, const void *data, uint64_t len, const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	if (!path.ok)
		return F_NOTICE(iop, ZULN_NOSPC, "path is too long");
	// Null with len 0 is valid and leaves an empty file.
	if (data == nullptr && len != 0)
		return F_NOTICE(iop, ZULN_INVALARG, "buf is null");
	// The file is truncated only once the lock is held: truncating at open
	// would destroy the content under a reader that holds the lock.
	int fd = ::open(path.text, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return F_NOTICE(iop, zul_fromerrno(errno), "open(%s) failed", path.text);
	int rc = lock_nowait(iop, fd);
	if (rc == 0) {
		if (ftruncate(fd, 0) != 0) {
			rc = F_NOTICE(iop, zul_fromerrno(errno), "truncate(%llu) failed", 0ULL);
		} else {
			int err = write_all(fd, data, len);
			if (err != 0)
				rc = write_failed(iop, err);
		}
		flock(fd, LOCK_UN);
	}
	::close(fd);
	return rc;
}

// Asks by path without opening or locking, so the size may have changed by the time zul_file_readx
// runs.
int zul_file_getsizex(zul_iop *iop, uint64_t *size, const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	if (!path.ok)
		return F_NOTICE(iop, ZULN_NOSPC, "path is too long");
	if (size == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "size is null");
	struct stat st;
	if (stat(path.text, &st) != 0)
		return F_NOTICE(iop, zul_fromerrno(errno), "failed to stat %s", path.text);
	*size = static_cast<uint64_t>(st.st_size);
	return 0;
}

// Answers 1 or 0, not a notice code. 0 covers every stat failure, such as a symbolic link whose
// target is gone, and a path that is too long.
int zul_file_exists(const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	struct stat st;
	return path.ok && stat(path.text, &st) == 0 ? 1 : 0;
}

int zul_file_isdirectory(const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	struct stat st;
	return path.ok && stat(path.text, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// 1 means created and 0 failed, the reverse of the calls that answer a notice code. An existing
// directory or a missing parent gives 0.
int zul_file_mkdir(const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	return path.ok && ::mkdir(path.text, 0775) == 0 ? 1 : 0;
}

int zul_file_rmdir(const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	return path.ok && ::rmdir(path.text) == 0 ? 1 : 0;
}

// Answers a notice code, with 0 for success. There is no iop to add a notice to, so the code is
// all the caller gets.
int zul_file_unlink(const char *fmt, ...) {
	Path path;
	va_list ap;
	va_start(ap, fmt);
	expand(path, fmt, ap);
	va_end(ap);
	if (!path.ok)
		return ZULN_NOSPC;
	if (::unlink(path.text) != 0)
		return zul_fromerrno(errno);
	return 0;
}

int zul_opendir(zul_iop *iop, const char *path, zul_dir **dir) {
	if (dir == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "dir pointer is null");
	if (path == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "path is null");
	// Opened before anything is allocated, so a failure has nothing to free.
	DIR *d = ::opendir(path);
	if (d == nullptr)
		return F_NOTICE(iop, zul_fromerrno(errno), "opendir() failed");
	auto *md = static_cast<zul_dir *>(zul_alloc(sizeof(zul_dir), kAllocFlags));
	md->md_dirp = d;
	md->md_path = zul__strdup(path, &md->md_pathsz, ZULM_SLEEP | ZULM_PAGE, __FILE__, __func__,
	    __LINE__);
	*dir = md;
	return 0;
}

// Reports through two channels. The end of the listing (ZULN_NOENT) and a readdir failure are put
// in md_status while the call answers 0; a failed status query is the return value itself. Callers
// must check both before using md_name. The entries "." and ".." are delivered too.
int zul_readdir(zul_iop *iop, zul_dir *dir) {
	if (dir == nullptr)
		return F_NOTICE(iop, ZULN_INVALARG, "dir is null");
	dir->md_status = 0;
	DIR *d = static_cast<DIR *>(dir->md_dirp);
	char ebuf[128];
	for (;;) {
		// readdir answers null both at the end and on failure, and changes errno only on failure.
		// Resetting it each round also removes the ENOENT left by a vanished entry.
		errno = 0;
		struct dirent *ent = ::readdir(d);
		if (ent == nullptr) {
			int err = errno;
			if (err != 0)
				dir->md_status = static_cast<uint32_t>(F_NOTICE(iop, zul_fromerrno(err),
				    "readdir() failed: %s", errtext(err, ebuf, sizeof ebuf)));
			else
				dir->md_status = ZULN_NOENT;
			return 0;
		}
		const char *name = ent->d_name;
		bool isdir;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
			isdir = true;
		} else {
			// Status relative to the open directory: the same entry as
			// "path/name", without a length limit on the joined text.
			struct stat st;
			// Flags of 0 follow symbolic links, so a link to a directory counts as one, and a link
			// without a target is skipped as ENOENT.
			if (fstatat(dirfd(d), name, &st, 0) != 0) {
				int err = errno;
				if (err == ENOENT)
					continue;	// vanished since it was listed
				char joined[ZUL_PATH_MAX];
				zul_snprintf(joined, sizeof joined, "%s/%s", dir->md_path, name);
				return F_NOTICE(iop, zul_fromerrno(err), "failed to stat dirent '%s': %s",
				    joined, errtext(err, ebuf, sizeof ebuf));
			}
			isdir = S_ISDIR(st.st_mode);
		}
		if (isdir)
			dir->md_flags |= ZUL_DIR_ISDIR;
		else
			dir->md_flags &= ~ZUL_DIR_ISDIR;
		zul_strlcpy(dir->md_name, name, sizeof dir->md_name);
		return 0;
	}
}

void zul_closedir(zul_dir **dir) {
	if (dir == nullptr || *dir == nullptr)
		return;
	zul_dir *md = *dir;
	if (md->md_dirp != nullptr)
		::closedir(static_cast<DIR *>(md->md_dirp));
	// The path goes before md, which holds its address and size.
	if (md->md_path != nullptr)
		zul_free(md->md_path, md->md_pathsz);
	zul_free(md, sizeof(zul_dir));
	*dir = nullptr;
}

int zul_getcwd(char *buf, size_t size) {
	// A null buffer would make the platform allocate one.
	if (buf == nullptr)
		return ZULN_INVALARG;
	// A buffer too small for the path fails with ERANGE, which is mapped like other errors.
	if (::getcwd(buf, size) == nullptr)
		return zul_fromerrno(errno);
	return 0;
}

} // extern "C"
