// The process-wide logger: named sources with levels, one sink (a log file,
// standard error or the local log relay), size-based rotation of log files
// and suppression of repeated messages.
//
// Locking: the initialised flag is written under global lock key 4 and read
// atomically by every call; sinks, the repeat state, the rotation settings,
// the rotated-file list and the source set are guarded by the log mutex.
// Source level words, the default level and the cached default source are
// atomics, read by the record path without the mutex.  Source records are
// freed only at shut-down, so a record path may keep a source pointer
// without holding the mutex.
//
// Shut-down and calls on other threads: every call counts itself in
// `active` and then looks at the initialised flag (CallGuard).  Shut-down
// clears the flag first, so calls from then on answer ZULN_CLOSED, and
// waits until the calls already past the check have ended before it frees
// the sources and destroys the mutex.  A record racing shut-down is
// therefore either written or answered ZULN_CLOSED.
#include "util/log_internal.h"

#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_file.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

struct logsrc {
	std::atomic<uint32_t> level;
	std::string name;
	logsrc(std::string_view n, uint32_t l) : level(l), name(n) {}
};

extern "C" const korvane_logsource_def internal_logsources[] = {
    {"korvane22net", KORVANE_LOG_INFO},
    {"_korvane22usb", KORVANE_LOG_INFO},
    {"_korvane22match", KORVANE_LOG_ERROR},
    {"_korvane22channel", KORVANE_LOG_ERROR},
    {"_korvane22bridge", KORVANE_LOG_ERROR},
    {"_korvane22disp", KORVANE_LOG_ERROR},
    {"_korvane22netctl", KORVANE_LOG_INFO},
    {"_pconf", KORVANE_LOG_ERROR},
    {nullptr, (Korvane_LogLevel)0},
};

namespace {

constexpr uint64_t kLogGlockKey = 4;
constexpr char kDefaultSource[] = "korvane22";
// Sources whose names begin with this prefix keep their own level when the
// default level changes.
constexpr std::string_view kInternalPrefix = "_korvane22";
// The level word of a source that has none yet: a record on it before the
// first enable creates it so, as the default level is this until then.
// Every source with it takes a level at the next level pass (the enable
// runs one), and an addition at it takes the default level.
constexpr uint32_t kUnsetLevel = 0;

constexpr size_t kMessageBuf = 4096;
constexpr int kMessageCut = 4093;
constexpr size_t kFileNameBuf = 256;
constexpr size_t kFileDateBuf = 32;
constexpr size_t kFileDateLen = 19; // YYYY-MM-DDTHH_MM_SS
constexpr int kMaxCopyNameTries = 10000;

constexpr uint64_t kDefaultRotateSize = 10485760;
constexpr uint64_t kMinRotateSize = 32768;
constexpr int32_t kMaxRotationKeep = 64;
constexpr char kRotatedLine[] = "Log File Rotated\n";
constexpr uint64_t kRotatedLineLen = sizeof(kRotatedLine) - 1;
constexpr unsigned kMaxRepeatsWritten = 3;

constexpr char kEnabledRecord[] = "******************** Logging enabled ******************** ";

struct RotatedFile {
	std::string path;
	uint64_t size;
};

// What a record's level test reads.  Constant-initialised, so that the test
// reaches it without a set-up call or a pointer to follow, and trivially
// destructible, so that it stays usable while the process exits.
struct RecordState {
	std::atomic<bool> initialized{false};
	// Changes at every shut-down: a thread's cached source records are
	// valid for the start-up they were found in only.
	std::atomic<uint32_t> generation{0};
	std::atomic<logsrc *> defaultSrc{nullptr};
};
constinit RecordState gState;

struct Logger {
	// Calls of this file's entry points in progress (see CallGuard).
	std::atomic<int> active{0};
	zul_mutex mutex;

	std::atomic<uint32_t> defLevel{0};
	std::map<std::string, std::unique_ptr<logsrc>, std::less<>> sources;
	// Records of the sources of earlier start-ups, kept (and taken again by
	// a source of the same name) rather than freed: a record call tests a
	// known source's level without the log mutex and without counting
	// itself, so a record must outlive a shut-down that runs meanwhile.
	std::map<std::string, std::unique_ptr<logsrc>, std::less<>> retired;

	zul_file *logmf = nullptr;
	zul_file *stderrf = nullptr;
	bool stderrio = false;
	bool hasNames = false;
	std::string dirname;
	std::string basename;

	uint64_t logSize = 0;
	bool logAutoRotate = true;
	uint64_t logRotateSize = kDefaultRotateSize;
	int32_t logRotationKeep = 1;
	// Older log files, oldest first (see logmfileCompare).
	std::vector<RotatedFile> logmfiles;
	// Stamp and number of the last rotated copy's name.
	std::string lastRotationDate;
	uint64_t lastRotationSeq = 0;

	char lastmsg[KORVLOG_RECORD_MAX] = {0};
	unsigned lastmsgdupcnt = 0;
};

// Never destroyed: detached library threads may still log while the
// process exits.
__attribute__((noinline)) Logger *makeLogger() {
	static Logger *logger = new Logger;
	return logger;
}

std::atomic<Logger *> gLogger{nullptr};

// The logger; after the first call one load.
inline Logger &L() {
	Logger *l = gLogger.load(std::memory_order_acquire);
	if (__builtin_expect(l == nullptr, 0)) {
		l = makeLogger();
		gLogger.store(l, std::memory_order_release);
	}
	return *l;
}

bool isInitialized() { return gState.initialized.load(std::memory_order_acquire); }

// Counts one call in progress for its lifetime; ok() tells whether logging
// was up when the call began, and then stays up until the call ends.
// Calls nest (a record inside KorvaneLog_enable) without harm.
class CallGuard {
  public:
	CallGuard() : ok_(korvlog_call_begin() != 0) {}
	~CallGuard() {
		if (ok_)
			korvlog_call_end();
	}
	CallGuard(const CallGuard &) = delete;
	CallGuard &operator=(const CallGuard &) = delete;
	bool ok() const { return ok_; }

  private:
	bool ok_;
};

// Shut-down, with the flag already cleared: waits until no call is left
// past its check.
void waitForCalls() {
	Logger &l = L();
	for (int n = l.active.load(std::memory_order_seq_cst); n != 0; n = l.active.load(std::memory_order_seq_cst))
		l.active.wait(n, std::memory_order_seq_cst);
}

// Holds of the log mutex taken so far (korvlog_lock_count).
constinit std::atomic<uint64_t> gLockHolds{0};

class LogLock {
  public:
	LogLock() {
		gLockHolds.fetch_add(1, std::memory_order_relaxed);
		zul_mutex_lock(&L().mutex);
	}
	~LogLock() { zul_mutex_unlock(&L().mutex); }
	LogLock(const LogLock &) = delete;
	LogLock &operator=(const LogLock &) = delete;
};

bool validLevel(uint32_t level) {
	uint32_t masked = level & KORVANE_LOG_LEVEL_MASK;
	return masked >= KORVANE_LOG_CRITICAL && masked <= KORVANE_LOG_VERBOSE;
}

bool isInternalName(std::string_view name) { return name.substr(0, kInternalPrefix.size()) == kInternalPrefix; }

// The built-in level of a built-in source, else kUnsetLevel.
uint32_t builtinLevel(std::string_view name) {
	for (const korvane_logsource_def *d = internal_logsources; d->name != nullptr; d++) {
		if (name == d->name)
			return (uint32_t)d->level;
	}
	return kUnsetLevel;
}

// Log mutex held.
logsrc *findSourceLocked(std::string_view name) {
	auto it = L().sources.find(name);
	return it == L().sources.end() ? nullptr : it->second.get();
}

// Log mutex held (or the logger not yet started): the sources end, their
// records stay for reuse.
void retireSourcesLocked() {
	Logger &l = L();
	gState.defaultSrc.store(nullptr, std::memory_order_release);
	while (!l.sources.empty())
		l.retired.insert(l.sources.extract(l.sources.begin()));
	gState.generation.fetch_add(1, std::memory_order_release);
}

// Address ranges whose bytes never change while the process runs: the
// read-only segments of the program and of the object this code is in
// (neither is unloaded before the process ends).  A source name that lies
// there is a literal, so the same pointer always names the same source.
struct FixedRange {
	uintptr_t start;
	uintptr_t end;
};
constexpr int kMaxFixedRanges = 16;
struct FixedRanges {
	FixedRange range[kMaxFixedRanges];
	int count = 0;
	bool contains(const void *p) const {
		const uintptr_t a = reinterpret_cast<uintptr_t>(p);
		for (int i = 0; i < count; i++) {
			if (a >= range[i].start && a < range[i].end)
				return true;
		}
		return false;
	}
};

struct FixedSearch {
	FixedRanges *out;
	uintptr_t self;
	bool first = true;
};

int collectFixedRanges(struct dl_phdr_info *info, size_t, void *data) {
	FixedSearch &fs = *static_cast<FixedSearch *>(data);
	// The first object is the program.
	bool take = fs.first;
	fs.first = false;
	for (int i = 0; !take && i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
		take = ph.p_type == PT_LOAD && fs.self >= start && fs.self < start + ph.p_memsz;
	}
	if (!take)
		return 0;
	for (int i = 0; i < info->dlpi_phnum && fs.out->count < kMaxFixedRanges; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0)
			continue;
		const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
		fs.out->range[fs.out->count++] = FixedRange{start, start + ph.p_memsz};
	}
	return 0;
}

const FixedRanges &fixedRanges() {
	static const FixedRanges ranges = [] {
		FixedRanges r;
		FixedSearch fs{&r, reinterpret_cast<uintptr_t>(&gState)};
		dl_iterate_phdr(collectFixedRanges, &fs);
		return r;
	}();
	return ranges;
}

// The sources a thread logged to last, by the name pointer its caller
// passed, with the start-up they belong to.  A name that is no literal may
// lie in a buffer that holds another name by now: its text is compared
// with the record's name on every use.
struct CachedSource {
	const char *literal; // the name pointer when it is a literal, else null
	const char *name;    // the name pointer
	logsrc *src;
	uint32_t generation;
};
constexpr int kCachedSources = 4;
thread_local CachedSource tCachedSources[kCachedSources] __attribute__((tls_model("initial-exec")));
thread_local unsigned tCachedNext __attribute__((tls_model("initial-exec")));

// Whether two source names are the same text (names are short).
inline bool sameName(const char *a, const char *b) {
	for (; *a == *b; a++, b++) {
		if (*a == '\0')
			return true;
	}
	return false;
}

// The record of a source the thread logged to in this start-up by the same
// literal, or null.  Inline, without calls and in few registers, so that a
// filtered record sets up no frame.  A name pointer has one entry at most.
inline logsrc *literalSource(const char *source) {
	for (const CachedSource &c : tCachedSources) {
		if (c.literal == source)
			return c.generation == gState.generation.load(std::memory_order_acquire) ? c.src : nullptr;
	}
	return nullptr;
}

// The record of a named source that exists now, found without the log
// mutex, or null when the thread has not logged to it in this start-up.
logsrc *cachedSource(const char *source) {
	const uint32_t gen = gState.generation.load(std::memory_order_acquire);
	for (const CachedSource &c : tCachedSources) {
		if (c.name == source && c.generation == gen && (c.literal != nullptr || sameName(c.src->name.c_str(), source)))
			return c.src;
	}
	return nullptr;
}

// Called within a counted call, so no shut-down runs meanwhile.  A name
// pointer already cached takes its entry again, so that records on one
// source do not push the thread's other sources out.
void cacheSource(const char *source, logsrc *src) {
	if (source == nullptr)
		return;
	CachedSource *c = nullptr;
	for (CachedSource &e : tCachedSources) {
		if (e.name == source)
			c = &e;
	}
	if (c == nullptr)
		c = &tCachedSources[tCachedNext++ % kCachedSources];
	const bool literal = fixedRanges().contains(source);
	// The literal key last: a record in a signal handler on this thread
	// never matches a half-written entry.
	c->literal = nullptr;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	c->name = source;
	c->src = src;
	c->generation = gState.generation.load(std::memory_order_acquire);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	c->literal = literal ? source : nullptr;
}

// ---- rotated files ----

// A rotated copy's name is the log file's name, a ".", the local time of
// the rotation as YYYY-MM-DDTHH_MM_SS and, for the second and later
// rotations within the same second, "-N" (N = 1, 2, ...), so that no
// rotation overwrites an earlier copy.
struct RotationStamp {
	char text[kFileDateLen + 1]; // YYYY-MM-DDTHH_MM_SS
	uint64_t seq;                // 0 without "-N"
};

// Reads a rotation suffix; false for any text that is not one, so files
// that merely share the log's name are never taken for its copies.
bool readRotationSuffix(const char *suffix, RotationStamp *st) {
	static const char pattern[] = "dddd-dd-ddTdd_dd_dd";
	static_assert(sizeof pattern - 1 == kFileDateLen, "stamp width");
	for (size_t i = 0; i < kFileDateLen; i++) {
		char c = suffix[i];
		if (pattern[i] == 'd' ? !(c >= '0' && c <= '9') : c != pattern[i])
			return false;
	}
	char text[kFileDateLen + 1];
	for (size_t i = 0; i < kFileDateLen; i++)
		text[i] = suffix[i] == '_' ? ':' : suffix[i];
	text[kFileDateLen] = '\0';
	zultimestamp ts;
	if (zultimestamp_fromstring(nullptr, text, &ts) != ZULN_OK)
		return false;
	uint64_t seq = 0;
	const char *rest = suffix + kFileDateLen;
	if (*rest != '\0') {
		// "-N": N from 1, no leading zero, at most 9 digits.
		if (rest[0] != '-' || rest[1] < '1' || rest[1] > '9')
			return false;
		size_t n = 1;
		for (; rest[n] != '\0'; n++) {
			if (n > 9 || rest[n] < '0' || rest[n] > '9')
				return false;
			seq = seq * 10 + (uint64_t)(rest[n] - '0');
		}
	}
	std::memcpy(st->text, suffix, kFileDateLen);
	st->text[kFileDateLen] = '\0';
	st->seq = seq;
	return true;
}

// The rotation stamp after the last "." of a rotated file's path.
bool rotatedStamp(const std::string &path, RotationStamp *st) {
	size_t dot = path.rfind('.');
	return dot != std::string::npos && readRotationSuffix(path.c_str() + dot + 1, st);
}

// Order of rotated files: by the time stamp in their names, then by the
// number of the rotation within that second; a name without a readable
// stamp sorts first.  The stamp's fields have fixed widths, so comparing
// the texts compares the times.
int logmfileCompare(const std::string &a, const std::string &b) {
	RotationStamp ta, tb;
	if (!rotatedStamp(a, &ta))
		return -1;
	if (!rotatedStamp(b, &tb))
		return 1;
	int c = std::strcmp(ta.text, tb.text);
	if (c != 0)
		return c < 0 ? -1 : 1;
	return ta.seq < tb.seq ? -1 : (ta.seq > tb.seq ? 1 : 0);
}

// Current local date and time as YYYY-MM-DDTHH_MM_SS.
void getFileDate(char *buf, size_t size) {
	zul_snprintf(buf, size, "%#T", (void *)nullptr);
	for (char *p = buf; *p; p++)
		if (*p == ':')
			*p = '_';
}

// Renames without replacing an existing file: 0, EEXIST when the new name
// is taken, or another errno value.
int renameNoReplace(const char *from, const char *to) {
	if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
		return 0;
	int err = errno;
	if (err != EINVAL && err != ENOSYS)
		return err;
	// A file system without the flag: look first (nothing else renames
	// into a log's copies while the log mutex is held).
	struct stat st;
	if (::lstat(to, &st) == 0)
		return EEXIST;
	return ::rename(from, to) == 0 ? 0 : errno;
}

// Log mutex held.  Renames the log file at path to its next free copy name
// and answers that name; empty when it could not be renamed (the file then
// stays the log and is written on).
std::string renameToCopy(const char *path) {
	Logger &l = L();
	char date[kFileDateBuf];
	getFileDate(date, sizeof date);
	// Continue the numbering of this second where the last rotation left it.
	uint64_t seq = 0;
	if (l.lastRotationDate == date)
		seq = l.lastRotationSeq + 1;
	for (int tries = 0; tries < kMaxCopyNameTries; tries++, seq++) {
		std::string name = path;
		name += '.';
		name += date;
		if (seq > 0) {
			name += '-';
			name += std::to_string(seq);
		}
		int err = renameNoReplace(path, name.c_str());
		if (err == EEXIST)
			continue;
		if (err != 0)
			break;
		l.lastRotationDate = date;
		l.lastRotationSeq = seq;
		return name;
	}
	return std::string();
}

// Log mutex held.  Records an older log file, renaming it first to carry
// the current local time in its name when asked.  A file that could not be
// renamed is not recorded: it was not rotated, and its record would push
// a real copy out of the kept set.
int addLogFile(const char *path, bool rename) {
	uint64_t size = 0;
	int r = zul_file_getsizex(nullptr, &size, "%s", path);
	if (r != ZULN_OK)
		return r;
	std::string name = path;
	if (rename) {
		name = renameToCopy(path);
		if (name.empty())
			return ZULN_OK;
	}
	auto &files = L().logmfiles;
	auto pos = files.begin();
	for (; pos != files.end(); ++pos) {
		int c = logmfileCompare(name, pos->path);
		if (c == 0) {
			pos->path = std::move(name);
			pos->size = size;
			return ZULN_OK;
		}
		if (c < 0)
			break;
	}
	files.insert(pos, RotatedFile{std::move(name), size});
	return ZULN_OK;
}

// Log mutex held.  Takes the oldest record out, deleting its file when
// asked; answers 1 when one was removed.
int removeLogFile(bool unlinkFile) {
	auto &files = L().logmfiles;
	if (files.empty())
		return 0;
	if (unlinkFile)
		(void)zul_file_unlink("%s", files.front().path.c_str());
	files.erase(files.begin());
	return 1;
}

// A directory entry that is a rotated copy of the log file: the base name,
// a "." and a rotation suffix.  Other files that merely contain the base
// name (an operator's "app.log.bak") are never taken, so rotation cannot
// delete them.
bool isRotatedName(const char *name, const std::string &base) {
	size_t n = base.size();
	RotationStamp st;
	return std::strncmp(name, base.c_str(), n) == 0 && name[n] == '.' && readRotationSuffix(name + n + 1, &st);
}

// Log mutex held.
void scanExistingLogFiles() {
	Logger &l = L();
	zul_dir *dir = nullptr;
	if (zul_opendir(nullptr, l.dirname.c_str(), &dir) != ZULN_OK)
		return;
	while (zul_readdir(nullptr, dir) == ZULN_OK && dir->md_status == ZULN_OK) {
		if (dir->md_flags & ZUL_DIR_ISDIR)
			continue;
		if (!isRotatedName(dir->md_name, l.basename))
			continue;
		char path[ZUL_PATH_MAX];
		int n = zul_snprintf(path, sizeof path, "%s/%s", l.dirname.c_str(), dir->md_name);
		if (n < 0 || (size_t)n >= sizeof path)
			continue;
		(void)addLogFile(path, false);
	}
	zul_closedir(&dir);
}

// Log mutex held.  Rotates the log file once its size has reached the limit.
int rotateLogFile(uint64_t limit, int32_t keep) {
	Logger &l = L();
	if (l.logmf == nullptr || l.stderrio || l.logSize < limit)
		return ZULN_OK;

	char path[ZUL_PATH_MAX];
	int n = zul_snprintf(path, sizeof path, "%s/%s", l.dirname.c_str(), l.basename.c_str());
	if (n < 0 || (size_t)n >= sizeof path)
		return ZULN_NOSPC;
	zul_file_close(nullptr, &l.logmf);

	if (keep != 0) {
		(void)addLogFile(path, true);
	} else {
		int r = zul_file_unlink("%s", path);
		if (r != ZULN_OK)
			zul_printef("failed to unlink '%s': %d\n", path, r);
	}

	int r = zul_file_open(nullptr, &l.logmf, ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s", path);
	if (r != ZULN_OK) {
		int err = errno;
		zul_printef("failed to reopen '%s': %s\n", path, strerrordesc_np(err));
		return r;
	}
	// Continue at the end: a file whose rename or removal failed is kept.
	uint64_t size = 0;
	if (zul_file_getsize(nullptr, l.logmf, &size) == ZULN_OK)
		(void)zul_file_seek(nullptr, l.logmf, size);
	(void)zul_file_write(nullptr, l.logmf, kRotatedLine, kRotatedLineLen);
	l.logSize = kRotatedLineLen;

	while (l.logmfiles.size() > (size_t)(l.logRotationKeep < 0 ? 0 : l.logRotationKeep))
		removeLogFile(true);
	return ZULN_OK;
}

// Log mutex held.  The write step shared by local and relayed records.
int writeLog(zul_file *sink, const char *header, const char *message) {
	Logger &l = L();
	size_t hl = std::strlen(header);
	size_t ml = std::strlen(message);
	if (hl + ml >= KORVLOG_RECORD_MAX)
		return ZULN_NOSPC;

	// Only bytes that land in the log file count towards its rotation.
	bool toFile = sink == l.logmf && !l.stderrio;

	if (std::strcmp(message, l.lastmsg) == 0) {
		if (++l.lastmsgdupcnt > kMaxRepeatsWritten)
			return ZULN_OK;
	} else {
		if (l.lastmsgdupcnt > kMaxRepeatsWritten) {
			char line[64];
			int n = zul_snprintf(line, sizeof line, "last message repeated %u times\n", l.lastmsgdupcnt + 1);
			if (zul_file_write(nullptr, sink, line, (uint64_t)n) == ZULN_OK && toFile)
				l.logSize += (uint64_t)n;
		}
		l.lastmsgdupcnt = 0;
		std::memcpy(l.lastmsg, message, ml + 1);
	}

	char buf[KORVLOG_RECORD_MAX];
	std::memcpy(buf, header, hl);
	std::memcpy(buf + hl, message, ml);
	int r = zul_file_write(nullptr, sink, buf, hl + ml);
	if (r == ZULN_OK && toFile)
		l.logSize += hl + ml;
	return r;
}

// Log mutex held.  The standard-error sink, opened on first use.
int stderrSinkLocked(zul_file **sink) {
	Logger &l = L();
	if (l.stderrf == nullptr) {
		int r = zul_file_open(nullptr, &l.stderrf, 0, ZUL_FILE_STDERR);
		if (r != ZULN_OK)
			return r;
	}
	*sink = l.stderrf;
	return ZULN_OK;
}

// Log mutex held.  Closes the file and standard-error sinks.
void closeSinksLocked() {
	Logger &l = L();
	if (l.stderrf != nullptr && l.stderrf != l.logmf)
		zul_file_close(nullptr, &l.stderrf);
	l.stderrf = nullptr;
	l.stderrio = false;
	if (l.logmf != nullptr)
		zul_file_close(nullptr, &l.logmf);
	l.hasNames = false;
	l.dirname.clear();
	l.basename.clear();
}

// Log mutex held.  Opens the log file of a path and looks for older copies.
int openLogFileLocked(const char *destination) {
	Logger &l = L();
	const char *base = zul_basename(destination);
	char dir[ZUL_PATH_MAX];
	const char *dirp = zul_dirname(destination, dir, sizeof dir);
	if (std::strlen(base) < 2 || dirp == nullptr || dirp[0] == '\0')
		return ZULN_INVALARG;
	l.dirname = dirp;
	l.basename = base;
	l.hasNames = true;

	auto fail = [&](int r) {
		if (l.logmf != nullptr)
			zul_file_close(nullptr, &l.logmf);
		l.hasNames = false;
		l.dirname.clear();
		l.basename.clear();
		return r;
	};

	int r = zul_file_open(nullptr, &l.logmf, ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s", destination);
	if (r != ZULN_OK)
		return fail(r);
	uint64_t size = 0;
	r = zul_file_getsize(nullptr, l.logmf, &size);
	if (r != ZULN_OK) {
		zul_printef("failed to determine log file size: '%s'", destination);
		return fail(r);
	}
	r = zul_file_seek(nullptr, l.logmf, size);
	if (r != ZULN_OK) {
		zul_printef("failed to seek to end of log file: '%s'", destination);
		return fail(r);
	}
	l.logSize = size;
	// The copies of a log enabled before belong to that log: forget them
	// (their files stay) and take this log's own.
	l.logmfiles.clear();
	l.lastRotationDate.clear();
	l.lastRotationSeq = 0;
	scanExistingLogFiles();
	return ZULN_OK;
}

// A test's hold in source additions (korvlog_set_source_hold).
constinit std::atomic<korvlog_source_hold> gSourceHold{nullptr};

// Adds the source at the level, or finds it.  kUnsetLevel asks for the
// default level, read under the log mutex: the enable sets the default
// level and runs its level pass under the mutex, so a source that a record
// creates meanwhile is either in the set for that pass or takes the new
// default level, and none is left without a level.  A source found at
// kUnsetLevel takes the level; one found with a level keeps it.
logsrc *addLogSource(std::string_view name, uint32_t level) {
	Logger &l = L();
	if (korvlog_source_hold hold = gSourceHold.load(std::memory_order_acquire)) {
		const std::string held(name);
		hold(held.c_str());
	}
	logsrc *src = nullptr;
	bool duplicate = false;
	{
		LogLock lock;
		if (level == kUnsetLevel)
			level = l.defLevel.load(std::memory_order_relaxed);
		src = findSourceLocked(name);
		if (src != nullptr && level != kUnsetLevel && src->level.load(std::memory_order_relaxed) == kUnsetLevel)
			src->level.store(level, std::memory_order_relaxed);
		auto old = src == nullptr ? l.retired.find(name) : l.retired.end();
		if (old != l.retired.end()) {
			auto node = l.retired.extract(old);
			node.mapped()->level.store(level, std::memory_order_relaxed);
			src = node.mapped().get();
			l.sources.insert(std::move(node));
		} else if (src == nullptr) {
			auto made = std::make_unique<logsrc>(name, level);
			auto res = l.sources.emplace(std::string(name), std::move(made));
			if (!res.second)
				duplicate = true;
			else
				src = res.first->second.get();
		}
		if (src != nullptr && name == kDefaultSource)
			gState.defaultSrc.store(src, std::memory_order_release);
	}
	if (duplicate) {
		zul_fatal("Implosible duplicate log source");
	}
	return src;
}

logsrc *resolveSource(const char *source) {
	if (source == nullptr || std::strcmp(source, kDefaultSource) == 0) {
		logsrc *d = gState.defaultSrc.load(std::memory_order_acquire);
		if (d != nullptr)
			return d;
	}
	return addLogSource(source == nullptr ? kDefaultSource : source, kUnsetLevel);
}

} // namespace

// ---- pieces shared with the log relay ----

void korvlog_lock(void) {
	gLockHolds.fetch_add(1, std::memory_order_relaxed);
	zul_mutex_lock(&L().mutex);
}

korvlog_source_hold korvlog_set_source_hold(korvlog_source_hold hold) { return gSourceHold.exchange(hold); }

uint64_t korvlog_lock_count(void) { return gLockHolds.load(std::memory_order_relaxed); }

void korvlog_unlock(void) { zul_mutex_unlock(&L().mutex); }

const char *korvlog_leveltext(uint32_t level) {
	switch (level & KORVANE_LOG_LEVEL_MASK) {
	case KORVANE_LOG_CRITICAL:
		return "CRIT";
	case KORVANE_LOG_ERROR:
		return "ERR";
	case KORVANE_LOG_WARNING:
		return "WARN";
	case KORVANE_LOG_INFO:
		return "INFO";
	case KORVANE_LOG_DEBUG:
		return "DEBUG";
	case KORVANE_LOG_VERBOSE:
		return "VERB";
	default:
		return "UNKN";
	}
}

int korvlog_write_locked(uint32_t level, const char *header, const char *message) {
	Logger &l = L();
	zul_file *sink = l.logmf;
	if (level & KORVANE_LOG_TOSTDERR_FLAG) {
		if (stderrSinkLocked(&sink) != ZULN_OK)
			return -1;
	}
	if (sink == nullptr)
		return ZULN_OK;
	int r = writeLog(sink, header, message);
	// Relayed records make the file grow as well; rotate on them too, so a
	// process that only relays keeps its file within the limit.
	if (l.logAutoRotate)
		(void)rotateLogFile(l.logRotateSize, l.logRotationKeep);
	return r;
}

// ---- start and stop ----

int KorvaneLogInit(void) {
	Logger &l = L();
	zul_glock(kLogGlockKey);
	if (!gState.initialized.load(std::memory_order_relaxed)) {
		zul_mutex_init(&l.mutex);
		retireSourcesLocked();
		l.logmfiles.clear();
		l.lastRotationDate.clear();
		l.lastRotationSeq = 0;
		l.defLevel.store(0, std::memory_order_relaxed);
		l.logmf = nullptr;
		l.stderrf = nullptr;
		l.stderrio = false;
		l.hasNames = false;
		l.dirname.clear();
		l.basename.clear();
		l.logSize = 0;
		l.logAutoRotate = true;
		l.logRotateSize = kDefaultRotateSize;
		l.logRotationKeep = 1;
		l.lastmsg[0] = '\0';
		l.lastmsgdupcnt = 0;
		gState.initialized.store(true, std::memory_order_release);
	}
	zul_gunlock(kLogGlockKey);
	return ZULN_OK;
}

void KorvaneLogFini(void) {
	Logger &l = L();
	zul_glock(kLogGlockKey);
	if (gState.initialized.load(std::memory_order_relaxed)) {
		// New calls answer ZULN_CLOSED from here on; the ones already
		// under way may still use the sources and the mutex.
		gState.initialized.store(false, std::memory_order_seq_cst);
		waitForCalls();
		{
			LogLock lock;
			korvlog_relay_close_locked();
		}
		// The receiver writes under the log mutex; it must be gone before
		// the mutex and the state go away.
		korvlog_relay_wait_receiver();
		{
			LogLock lock;
			closeSinksLocked();
			retireSourcesLocked();
			l.logmfiles.clear();
			l.lastmsg[0] = '\0';
			l.lastmsgdupcnt = 0;
		}
		zul_mutex_destroy(&l.mutex);
	}
	zul_gunlock(kLogGlockKey);
}

int korvlog_call_begin(void) {
	Logger &l = L();
	// Calls while logging is down are refused without being counted, so
	// that a stream of them cannot keep shut-down waiting.
	if (!gState.initialized.load(std::memory_order_seq_cst))
		return 0;
	l.active.fetch_add(1, std::memory_order_seq_cst);
	if (gState.initialized.load(std::memory_order_seq_cst))
		return 1;
	// Shut-down began in between.
	korvlog_call_end();
	return 0;
}

void korvlog_call_end(void) {
	Logger &l = L();
	if (l.active.fetch_sub(1, std::memory_order_seq_cst) == 1)
		l.active.notify_all();
}

int KorvaneLogIsInitialized(void) {
	// No global lock: this answers also after the runtime (and with it the
	// global locks) has been shut down.
	return isInitialized() ? 1 : 0;
}

logsrc *KorvaneLog_addLogSource(const char *source, Korvane_LogLevel level) {
	CallGuard guard;
	if (!guard.ok() || source == nullptr)
		return nullptr;
	return addLogSource(source, (uint32_t)level);
}

// ---- sink ----

int KorvaneLog_enable(Korvane_LogLevel level, const char *destination) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (!validLevel((uint32_t)level))
		return ZULN_INVALARG;
	Logger &l = L();
	{
		LogLock lock;
		// Busy while a sink is enabled.  The standard-error sink that a
		// flagged record opened on its own is no enabled sink: it does not
		// stand in the way.
		if (l.logmf != nullptr || korvlog_relay_client_isopen())
			return ZULN_BUSY;
		l.defLevel.store((uint32_t)level, std::memory_order_relaxed);
		int r;
		if (destination == nullptr) {
			r = zul_file_open(nullptr, &l.logmf, 0, ZUL_FILE_STDERR);
			if (r != ZULN_OK)
				return r;
			if (l.stderrf != nullptr)
				zul_file_close(nullptr, &l.stderrf);
			l.stderrf = l.logmf;
			l.stderrio = true;
		} else if (std::strncmp(destination, KORVANE_LOG_NETWORK_DESTINATION,
		               sizeof(KORVANE_LOG_NETWORK_DESTINATION) - 1) == 0) {
			r = korvlog_relay_client_open(destination);
			if (r != ZULN_OK)
				return r;
		} else {
			r = openLogFileLocked(destination);
			if (r != ZULN_OK)
				return r;
		}
	}
	// A built-in source that a record created before has no level yet and
	// takes its built-in one here; the level pass then gives every other
	// source without a level (and every source outside the prefix) the
	// enable's level.
	for (const korvane_logsource_def *d = internal_logsources; d->name != nullptr; d++)
		(void)addLogSource(d->name, (uint32_t)d->level);
	KorvaneLog_setLevel(level);
	if (destination != nullptr)
		KorvaneLog_loge(nullptr, 0, nullptr, nullptr, level, "%s", kEnabledRecord);
	return ZULN_OK;
}

int KorvaneLog_disable(void) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	LogLock lock;
	closeSinksLocked();
	korvlog_relay_client_close_locked();
	return ZULN_OK;
}

// ---- records ----

namespace {

// A record filtered out by a known source's level: no lock, no count, no
// look-up (source records outlive shut-downs).  The quick test knows the
// default source and the literals the thread logged to; the full test
// also the names it logged to from buffers, whose text it compares.
__attribute__((always_inline)) inline bool quickFilteredOut(const char *source, uint32_t word) {
	if (!gState.initialized.load(std::memory_order_acquire))
		return false;
	const logsrc *known = source == nullptr ? gState.defaultSrc.load(std::memory_order_acquire) : literalSource(source);
	return known != nullptr && known->level.load(std::memory_order_relaxed) < (word & KORVANE_LOG_LEVEL_MASK);
}

bool filteredOut(const char *source, uint32_t word) {
	if (!gState.initialized.load(std::memory_order_acquire) || source == nullptr)
		return false;
	const logsrc *known = cachedSource(source);
	return known != nullptr && known->level.load(std::memory_order_relaxed) < (word & KORVANE_LOG_LEVEL_MASK);
}

// Everything after the quick level test, out of line so that the quick
// test pays for none of its stack.
__attribute__((noinline)) int logRecord(const char *file, int32_t line, const char *function, const char *source,
    uint32_t word, const char *format, va_list va) {
	if (filteredOut(source, word))
		return ZULN_OK;
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	logsrc *src = resolveSource(source);
	if (src == nullptr)
		return ZULN_CLOSED;
	cacheSource(source, src);
	if (src->level.load(std::memory_order_relaxed) < (word & KORVANE_LOG_LEVEL_MASK))
		return ZULN_OK;

	char message[kMessageBuf];
	int n = zul_vsnprintf(message, sizeof message, format, va);
	if (n < 0 || n >= kMessageCut)
		n = kMessageCut;
	message[n] = '\0';
	n = (int)std::strlen(message);
	if (n == 0 || message[n - 1] != '\n') {
		message[n++] = '\n';
		message[n] = '\0';
	}

	char filebase[kFileNameBuf];
	if (file != nullptr) {
		const char *slash = std::strrchr(file, '/');
		zul_strlcpy(filebase, slash != nullptr ? slash + 1 : file, sizeof filebase);
	}

	const char *ltext = korvlog_leveltext(word);
	char header[KORVLOG_HEADER_MAX];
	if (file != nullptr)
		zul_snprintf(header, sizeof header, "%s [%s][%#T %.32s+%d %s()]: ", ltext, src->name.c_str(), (void *)nullptr,
		    filebase, (int)line, function);
	else
		zul_snprintf(header, sizeof header, "%s [%s][%#T]:", ltext, src->name.c_str(), (void *)nullptr);

	Logger &l = L();
	LogLock lock;
	if (korvlog_relay_client_isopen())
		return korvlog_relay_send(
		    word, src->name.c_str(), file != nullptr ? filebase : nullptr, line, function, message);
	zul_file *sink = l.logmf;
	if (word & KORVANE_LOG_TOSTDERR_FLAG) {
		int r = stderrSinkLocked(&sink);
		if (r != ZULN_OK)
			return r;
	}
	if (sink == nullptr)
		return ZULN_OK;
	int r = writeLog(sink, header, message);
	if (l.logAutoRotate)
		(void)rotateLogFile(l.logRotateSize, l.logRotationKeep);
	return r;
}

} // namespace

int KorvaneLog_logv(const char *file, int32_t line, const char *function, const char *source, Korvane_LogLevel level,
    const char *format, va_list va) {
	if (quickFilteredOut(source, (uint32_t)level))
		return ZULN_OK;
	return logRecord(file, line, function, source, (uint32_t)level, format, va);
}

int KorvaneLog_loge(const char *file, int32_t line, const char *function, const char *source, Korvane_LogLevel level,
    const char *format, ...) {
	if (quickFilteredOut(source, (uint32_t)level))
		return ZULN_OK;
	va_list va;
	va_start(va, format);
	int r = logRecord(file, line, function, source, (uint32_t)level, format, va);
	va_end(va);
	return r;
}

int KorvaneLog_log(Korvane_LogLevel level, const char *format, ...) {
	if (quickFilteredOut(nullptr, (uint32_t)level))
		return ZULN_OK;
	va_list va;
	va_start(va, format);
	int r = logRecord(nullptr, 0, nullptr, nullptr, (uint32_t)level, format, va);
	va_end(va);
	return r;
}

int KorvaneLog_logs(Korvane_LogLevel level, const char *text) { return KorvaneLog_log(level, "%s", text); }

int KorvaneLog_loges(Korvane_LogLevel level, const char *source, const char *text) {
	return KorvaneLog_loge(nullptr, 0, nullptr, source, level, "%s", text);
}

void logStackTrace(Korvane_LogLevel level, const char *title) {
	constexpr int kMaxFrames = 32;
	constexpr size_t kTextMax = 4095;
	char text[kTextMax + 1];
	void *frames[kMaxFrames];
	int count = zul_stacktrace(frames, kMaxFrames);
	int n = zul_snprintf(text, sizeof text, "::stacktrace [%s]\n", title);
	size_t len = n < 0 ? 0 : ((size_t)n > kTextMax ? kTextMax : (size_t)n);
	for (int i = 0; i < count; i++) {
		char sym[128];
		zul_getsymbolname(frames[i], sym, sizeof sym);
		char frameLine[sizeof sym + 3];
		int m = zul_snprintf(frameLine, sizeof frameLine, "\t%s\n", sym);
		if (m < 0 || len + (size_t)m > kTextMax)
			break;
		std::memcpy(text + len, frameLine, (size_t)m);
		len += (size_t)m;
	}
	text[len] = '\0';
	KorvaneLog_log(level, "%s", text);
}

// ---- levels and sources ----

int KorvaneLog_setLevel(Korvane_LogLevel level) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (!validLevel((uint32_t)level))
		return ZULN_INVALARG;
	Logger &l = L();
	LogLock lock;
	l.defLevel.store((uint32_t)level, std::memory_order_relaxed);
	for (auto &entry : l.sources) {
		std::atomic<uint32_t> &word = entry.second->level;
		if (!isInternalName(entry.first)) {
			word.store((uint32_t)level, std::memory_order_relaxed);
		} else if (word.load(std::memory_order_relaxed) == kUnsetLevel) {
			// A library source keeps a level of its own; one without takes
			// its built-in level, or this one.
			const uint32_t builtin = builtinLevel(entry.first);
			word.store(builtin != kUnsetLevel ? builtin : (uint32_t)level, std::memory_order_relaxed);
		}
	}
	return ZULN_OK;
}

int KorvaneLog_getLevel(Korvane_LogLevel *level) { return KorvaneLog_getSourceLevel(kDefaultSource, level); }

int KorvaneLog_setSourceLevel(const char *source, Korvane_LogLevel level) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (!validLevel((uint32_t)level))
		return ZULN_INVALARG;
	if (source == nullptr)
		return ZULN_FAULT;
	LogLock lock;
	logsrc *src = findSourceLocked(source);
	if (src == nullptr)
		return ZULN_NOENT;
	src->level.store((uint32_t)level, std::memory_order_relaxed);
	return ZULN_OK;
}

int KorvaneLog_getSourceLevel(const char *source, Korvane_LogLevel *level) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (level == nullptr || source == nullptr)
		return ZULN_FAULT;
	LogLock lock;
	logsrc *src = findSourceLocked(source);
	if (src == nullptr)
		return ZULN_NOENT;
	*level = (Korvane_LogLevel)src->level.load(std::memory_order_relaxed);
	return ZULN_OK;
}

int KorvaneLog_addSource(const char *source, Korvane_LogLevel level) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (source == nullptr)
		return ZULN_FAULT;
	(void)addLogSource(source, (uint32_t)level);
	return ZULN_OK;
}

int KorvaneLog_getSources(const char *sources[], uint32_t *count) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (count == nullptr)
		return ZULN_FAULT;
	Logger &l = L();
	LogLock lock;
	if (sources == nullptr) {
		*count = (uint32_t)l.sources.size();
		return ZULN_OK;
	}
	uint32_t stored = 0;
	for (auto &entry : l.sources) {
		if (stored >= *count)
			break;
		sources[stored++] = entry.second->name.c_str();
	}
	*count = stored;
	return ZULN_OK;
}

// ---- rotation ----

int KorvaneLog_enableRotating(void) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	LogLock lock;
	L().logAutoRotate = true;
	return ZULN_OK;
}

int KorvaneLog_disableRotating(void) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	LogLock lock;
	L().logAutoRotate = false;
	return ZULN_OK;
}

int KorvaneLog_isRotating(int *isrotating) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (isrotating == nullptr)
		return ZULN_FAULT;
	LogLock lock;
	*isrotating = L().logAutoRotate ? 1 : 0;
	return ZULN_OK;
}

int KorvaneLog_setRotating(uint64_t size, int32_t keepCount) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	if (size < kMinRotateSize || keepCount < 0 || keepCount > kMaxRotationKeep)
		return ZULN_INVALARG;
	LogLock lock;
	L().logRotateSize = size;
	L().logRotationKeep = keepCount;
	return ZULN_OK;
}

int KorvaneLog_getRotating(uint64_t *size, int32_t *keepCount) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	LogLock lock;
	if (size != nullptr)
		*size = L().logRotateSize;
	if (keepCount != nullptr)
		*keepCount = L().logRotationKeep;
	return ZULN_OK;
}

int KorvaneLog_rotate(void) {
	CallGuard guard;
	if (!guard.ok())
		return ZULN_CLOSED;
	int r;
	{
		LogLock lock;
		r = rotateLogFile(L().logRotateSize, L().logRotationKeep);
	}
	KorvaneLog_log(KORVANE_LOG_INFO, "Log Rotated");
	return r;
}
