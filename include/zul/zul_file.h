/*
 * Files, directories and paths of the zul runtime.
 *
 * Operations that name a file take the path as a printf-like format and its
 * arguments (read by the runtime formatter); the expansion must be shorter
 * than ZUL_PATH_MAX (1024) characters, else it is refused before the file
 * system is touched. Platform failures become ZULN_ notice codes. Directory
 * and path-text operations take plain paths; the separator is "/" only.
 */
#ifndef ZUL_FILE_H
#define ZUL_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

/* Size of every path buffer; an expanded path must be shorter. */
#define ZUL_PATH_MAX 1024
/* Room of the component list of the path operations. */
#define ZUL_PATH_MAXCOMPONENTS 512

/* Open flags of zul_file_open. */
#define ZUL_FILE_READ 0x01u   /* read access (read-write with WRITE) */
#define ZUL_FILE_WRITE 0x02u  /* write access */
#define ZUL_FILE_CREATE 0x04u /* create when missing (mode 0644) */
#define ZUL_FILE_EXCL 0x08u   /* with CREATE: fail when the file exists */
#define ZUL_FILE_TRUNC 0x10u  /* truncate; only when CREATE is not set */
#define ZUL_FILE_LOCK 0x20u   /* exclusive advisory lock, never waited for */

/* Path names that stand for the standard streams in zul_file_open. */
#define ZUL_FILE_STDIN "<_stdin_>"
#define ZUL_FILE_STDOUT "<_stdout_>"
#define ZUL_FILE_STDERR "<_stderr_>"

/* An open file. */
typedef struct zul_file {
	int32_t mf_fd;    /* platform descriptor */
	int32_t mf_stdio; /* 1: standard stream (0, 1 or 2, never closed) */
} zul_file;

/* Bit of zul_dir.md_flags: the current entry is a directory. */
#define ZUL_DIR_ISDIR 0x01u

/* An open directory. */
typedef struct zul_dir {
	uint32_t md_status;         /* 0 while entries come, 2 at the end, else the failure */
	uint32_t md_flags;          /* ZUL_DIR_ISDIR for the current entry */
	void *md_dirp;              /* the platform directory stream */
	char *md_path;              /* owned copy of the directory path */
	uint32_t md_pathsz;         /* its allocated size */
	char md_name[ZUL_PATH_MAX]; /* current entry name, always terminated */
} zul_dir;

/* ---- open files (answers are notice codes) ---- */

/* Opens a file, or names a standard stream; *mf is null after a failure.
 * A lock held by another handle or process answers ZULN_BUSY. */
KORVANE_API int zul_file_open(zul_iop *iop, zul_file **mf, uint32_t flags, const char *fmt, ...);
/* Closes (standard streams stay open), releases, sets *mf to null. */
KORVANE_API int zul_file_close(zul_iop *iop, zul_file **mf);
/* One read of at most *bufsz bytes; *bufsz becomes the count read. The end
 * of the file answers ZULN_EOF (no notice) and leaves *bufsz unchanged. */
KORVANE_API int zul_file_read(zul_iop *iop, zul_file *mf, void *buf, uint64_t *bufsz);
/* One write of the whole length. */
KORVANE_API int zul_file_write(zul_iop *iop, zul_file *mf, const void *buf, uint64_t len);
KORVANE_API int zul_file_seek(zul_iop *iop, zul_file *mf, uint64_t offset);
KORVANE_API int zul_file_trunc(zul_iop *iop, zul_file *mf, uint64_t length);
KORVANE_API int zul_file_getsize(zul_iop *iop, zul_file *mf, uint64_t *size);
KORVANE_API int zul_file_getoffset(zul_iop *iop, zul_file *mf, uint64_t *offset);

/* ---- whole files, under the exclusive lock ---- */

/* Reads at most *bufsz bytes once; *bufsz becomes the count (0 for an
 * empty file). */
KORVANE_API int zul_file_readx(zul_iop *iop, void *buf, uint64_t *bufsz, const char *fmt, ...);
/* Creates or truncates the file (mode 0644) and writes the data once. */
KORVANE_API int zul_file_writex(zul_iop *iop, const void *data, uint64_t len, const char *fmt, ...);
KORVANE_API int zul_file_getsizex(zul_iop *iop, uint64_t *size, const char *fmt, ...);

/* ---- tests and removal ---- */

/* 1 or 0. */
KORVANE_API int zul_file_exists(const char *fmt, ...);
KORVANE_API int zul_file_isdirectory(const char *fmt, ...);
/* 1 when created (mode 0775), else 0. */
KORVANE_API int zul_file_mkdir(const char *fmt, ...);
/* 1 when the empty directory was removed, else 0. */
KORVANE_API int zul_file_rmdir(const char *fmt, ...);
/* 0 when removed; ZULN_NOSPC for a path too long; else the mapped error. */
KORVANE_API int zul_file_unlink(const char *fmt, ...);

/* ---- directories ---- */

KORVANE_API int zul_opendir(zul_iop *iop, const char *path, zul_dir **dir);
/* Delivers the next entry. The end of the directory and a failed read both
 * answer 0 and set md_status (2 at the end); read while the answer and
 * md_status are both 0. */
KORVANE_API int zul_readdir(zul_iop *iop, zul_dir *dir);
KORVANE_API void zul_closedir(zul_dir **dir);

/* The current working directory: 0, or the mapped platform error. */
KORVANE_API int zul_getcwd(char *buf, size_t size);

/* ---- path text ---- */

KORVANE_API int zul_path_isabsolute(const char *path);
KORVANE_API int zul_path_isdot(const char *path);
KORVANE_API int zul_path_isdotdot(const char *path);
/* 0 with the number of components; 13 for a path too long; 16 when the
 * split overflows. "/a//b/" has the components "/", "a" and "b". */
KORVANE_API int zul_path_count(const char *path, uint32_t *count);
/* Component idx (cut to size), or null with buf set to "". */
KORVANE_API char *zul_path_get(const char *path, uint32_t idx, char *buf, uint32_t size);
/* Components first to last joined by "/" (last is clamped to the count),
 * or null with buf set to "". */
KORVANE_API char *zul_path_build(const char *path, uint32_t first, uint32_t last, char *buf, uint32_t size);
/* Creates every missing directory of the path: 0, 16, 28 or the split's or
 * zul_getcwd's code. */
KORVANE_API int zul_path_mkdir(const char *path, uint16_t mode);
/* Directory part in buf, or a constant empty text when it does not fit
 * (size below 2, null buf). */
KORVANE_API const char *zul_dirname(const char *path, char *buf, uint32_t size);
/* Pointer just after the last "/", the path itself without one, "." for a
 * null or empty path. No copy is made. */
KORVANE_API const char *zul_basename(const char *path);
/* Canonical absolute form (links, "." and ".." resolved), or null. */
KORVANE_API char *zul_path_getcanonical(const char *path, char *buf, uint32_t size);

KORVANE_END_DECLS

#endif /* ZUL_FILE_H */
