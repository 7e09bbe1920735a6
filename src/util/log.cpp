// The process-wide logger: named sources with levels, one sink (a log file,
// standard error or the local log relay), size-based rotation of log files
// and suppression of repeated messages.
//
// Locking: the initialised flag is written under global lock key 4 and read
// atomically by the record path; sinks, the repeat state, the rotation
// settings, the rotated-file list and the source set are guarded by the log
// mutex.  Source level words, the default level and the cached default
// source are atomics, read by the record path without the mutex.  Source
// records are freed only at shut-down, so a record path may keep a source
// pointer without holding the mutex.
#include "util/log_internal.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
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
	std::string name;
	std::atomic<uint32_t> level;
	logsrc(std::string_view n, uint32_t l) : name(n), level(l) {}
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

constexpr size_t kMessageBuf = 4096;
constexpr int kMessageCut = 4093;
constexpr size_t kFileNameBuf = 256;
constexpr size_t kFileDateBuf = 32;
constexpr size_t kStampMax = 31;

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

struct Logger {
	std::atomic<bool> initialized{false};
	zul_mutex mutex;

	std::atomic<uint32_t> defLevel{0};
	std::atomic<logsrc *> defaultSrc{nullptr};
	std::map<std::string, std::unique_ptr<logsrc>, std::less<>> sources;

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

	char lastmsg[KORVLOG_RECORD_MAX] = {0};
	unsigned lastmsgdupcnt = 0;
};

// Never destroyed: detached library threads may still log while the
// process exits.
Logger &L() {
	static Logger *logger = new Logger;
	return *logger;
}

bool isInitialized() {
	return L().initialized.load(std::memory_order_acquire);
}

class LogLock {
public:
	LogLock() { zul_mutex_lock(&L().mutex); }
	~LogLock() { zul_mutex_unlock(&L().mutex); }
	LogLock(const LogLock &) = delete;
	LogLock &operator=(const LogLock &) = delete;
};

bool validLevel(uint32_t level) {
	uint32_t masked = level & KORVANE_LOG_LEVEL_MASK;
	return masked >= KORVANE_LOG_CRITICAL && masked <= KORVANE_LOG_VERBOSE;
}

// Log mutex held.
logsrc *findSourceLocked(std::string_view name) {
	auto it = L().sources.find(name);
	return it == L().sources.end() ? nullptr : it->second.get();
}

// ---- rotated files ----

// Reads the time stamp after the last "." of a rotated file's path.
bool rotatedStamp(const std::string &path, zultimestamp *ts) {
	size_t dot = path.rfind('.');
	if (dot == std::string::npos)
		return false;
	char text[kStampMax + 1];
	size_t n = 0;
	for (size_t i = dot + 1; i < path.size() && n < kStampMax; i++)
		text[n++] = path[i] == '_' ? ':' : path[i];
	text[n] = '\0';
	return zultimestamp_fromstring(nullptr, text, ts) == ZULN_OK;
}

// Order of rotated files: by the time stamp in their names; a name without a
// readable stamp sorts first.
int logmfileCompare(const std::string &a, const std::string &b) {
	zultimestamp ta, tb;
	if (!rotatedStamp(a, &ta))
		return -1;
	if (!rotatedStamp(b, &tb))
		return 1;
	int32_t c = zultimestamp_cmp(&ta, &tb);
	return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Current local date and time as YYYY-MM-DDTHH_MM_SS.
void getFileDate(char *buf, size_t size) {
	zul_snprintf(buf, size, "%#T", (void *)nullptr);
	for (char *p = buf; *p; p++)
		if (*p == ':')
			*p = '_';
}

// Log mutex held.  Records an older log file, renaming it first to carry
// the current local time in its name when asked.
int addLogFile(const char *path, bool rename) {
	uint64_t size = 0;
	int r = zul_file_getsizex(nullptr, &size, "%s", path);
	if (r != ZULN_OK)
		return r;
	std::string name = path;
	if (rename) {
		char date[kFileDateBuf];
		getFileDate(date, sizeof date);
		name += '.';
		name += date;
		(void)::rename(path, name.c_str());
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
// a "." and a suffix.  Other files that merely contain the base name are
// never taken, so rotation cannot delete unrelated files.
bool isRotatedName(const char *name, const std::string &base) {
	size_t n = base.size();
	return std::strncmp(name, base.c_str(), n) == 0 && name[n] == '.' && name[n + 1] != '\0';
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
			int n = zul_snprintf(line, sizeof line, "last message repeated %u times\n",
			    l.lastmsgdupcnt + 1);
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

	int r = zul_file_open(nullptr, &l.logmf, ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE,
	    "%s", destination);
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
	scanExistingLogFiles();
	return ZULN_OK;
}

logsrc *addLogSource(std::string_view name, uint32_t level) {
	Logger &l = L();
	logsrc *src = nullptr;
	bool duplicate = false;
	{
		LogLock lock;
		src = findSourceLocked(name);
		if (src == nullptr) {
			auto made = std::make_unique<logsrc>(name, level);
			auto res = l.sources.emplace(std::string(name), std::move(made));
			if (!res.second)
				duplicate = true;
			else
				src = res.first->second.get();
		}
		if (src != nullptr && name == kDefaultSource)
			l.defaultSrc.store(src, std::memory_order_release);
	}
	if (duplicate) {
		zul_fatal("Implosible duplicate log source");
	}
	return src;
}

logsrc *resolveSource(const char *source) {
	if (source == nullptr || std::strcmp(source, kDefaultSource) == 0) {
		logsrc *d = L().defaultSrc.load(std::memory_order_acquire);
		if (d != nullptr)
			return d;
	}
	return addLogSource(source == nullptr ? kDefaultSource : source,
	    L().defLevel.load(std::memory_order_relaxed));
}

} // namespace

// ---- pieces shared with the log relay ----

void korvlog_lock(void) {
	zul_mutex_lock(&L().mutex);
}

void korvlog_unlock(void) {
	zul_mutex_unlock(&L().mutex);
}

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
	if (!l.initialized.load(std::memory_order_relaxed)) {
		zul_mutex_init(&l.mutex);
		l.sources.clear();
		l.logmfiles.clear();
		l.defaultSrc.store(nullptr, std::memory_order_relaxed);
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
		l.initialized.store(true, std::memory_order_release);
	}
	zul_gunlock(kLogGlockKey);
	return ZULN_OK;
}

void KorvaneLogFini(void) {
	Logger &l = L();
	zul_glock(kLogGlockKey);
	if (l.initialized.load(std::memory_order_relaxed)) {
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
			l.defaultSrc.store(nullptr, std::memory_order_release);
			l.sources.clear();
			l.logmfiles.clear();
			l.lastmsg[0] = '\0';
			l.lastmsgdupcnt = 0;
		}
		zul_mutex_destroy(&l.mutex);
		l.initialized.store(false, std::memory_order_release);
	}
	zul_gunlock(kLogGlockKey);
}

int KorvaneLogIsInitialized(void) {
	// No global lock: this answers also after the runtime (and with it the
	// global locks) has been shut down.
	return isInitialized() ? 1 : 0;
}

logsrc *KorvaneLog_addLogSource(const char *source, Korvane_LogLevel level) {
	if (!isInitialized() || source == nullptr)
		return nullptr;
	return addLogSource(source, (uint32_t)level);
}

// ---- sink ----

int KorvaneLog_enable(Korvane_LogLevel level, const char *destination) {
	if (!isInitialized())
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
	for (const korvane_logsource_def *d = internal_logsources; d->name != nullptr; d++)
		(void)addLogSource(d->name, (uint32_t)d->level);
	KorvaneLog_setLevel(level);
	if (destination != nullptr)
		KorvaneLog_loge(nullptr, 0, nullptr, nullptr, level, "%s", kEnabledRecord);
	return ZULN_OK;
}

int KorvaneLog_disable(void) {
	if (!isInitialized())
		return ZULN_CLOSED;
	LogLock lock;
	closeSinksLocked();
	korvlog_relay_client_close_locked();
	return ZULN_OK;
}

// ---- records ----

int KorvaneLog_logv(const char *file, int32_t line, const char *function, const char *source,
    Korvane_LogLevel level, const char *format, va_list va) {
	if (!isInitialized())
		return ZULN_CLOSED;
	logsrc *src = resolveSource(source);
	if (src == nullptr)
		return ZULN_CLOSED;
	uint32_t word = (uint32_t)level;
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
		zul_snprintf(header, sizeof header, "%s [%s][%#T %.32s+%d %s()]: ", ltext,
		    src->name.c_str(), (void *)nullptr, filebase, (int)line, function);
	else
		zul_snprintf(header, sizeof header, "%s [%s][%#T]:", ltext, src->name.c_str(),
		    (void *)nullptr);

	Logger &l = L();
	LogLock lock;
	if (korvlog_relay_client_isopen())
		return korvlog_relay_send(word, src->name.c_str(), file != nullptr ? filebase : nullptr,
		    line, function, message);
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

int KorvaneLog_loge(const char *file, int32_t line, const char *function, const char *source,
    Korvane_LogLevel level, const char *format, ...) {
	va_list va;
	va_start(va, format);
	int r = KorvaneLog_logv(file, line, function, source, level, format, va);
	va_end(va);
	return r;
}

int KorvaneLog_log(Korvane_LogLevel level, const char *format, ...) {
	va_list va;
	va_start(va, format);
	int r = KorvaneLog_logv(nullptr, 0, nullptr, nullptr, level, format, va);
	va_end(va);
	return r;
}

int KorvaneLog_logs(Korvane_LogLevel level, const char *text) {
	return KorvaneLog_log(level, "%s", text);
}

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
	if (!isInitialized())
		return ZULN_CLOSED;
	if (!validLevel((uint32_t)level))
		return ZULN_INVALARG;
	Logger &l = L();
	LogLock lock;
	l.defLevel.store((uint32_t)level, std::memory_order_relaxed);
	for (auto &entry : l.sources) {
		if (std::string_view(entry.first).substr(0, kInternalPrefix.size()) == kInternalPrefix)
			continue;
		entry.second->level.store((uint32_t)level, std::memory_order_relaxed);
	}
	return ZULN_OK;
}

int KorvaneLog_getLevel(Korvane_LogLevel *level) {
	return KorvaneLog_getSourceLevel(kDefaultSource, level);
}

int KorvaneLog_setSourceLevel(const char *source, Korvane_LogLevel level) {
	if (!isInitialized())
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
	if (!isInitialized())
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
	if (!isInitialized())
		return ZULN_CLOSED;
	if (source == nullptr)
		return ZULN_FAULT;
	(void)addLogSource(source, (uint32_t)level);
	return ZULN_OK;
}

int KorvaneLog_getSources(const char *sources[], uint32_t *count) {
	if (!isInitialized())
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
	if (!isInitialized())
		return ZULN_CLOSED;
	LogLock lock;
	L().logAutoRotate = true;
	return ZULN_OK;
}

int KorvaneLog_disableRotating(void) {
	if (!isInitialized())
		return ZULN_CLOSED;
	LogLock lock;
	L().logAutoRotate = false;
	return ZULN_OK;
}

int KorvaneLog_isRotating(int *isrotating) {
	if (!isInitialized())
		return ZULN_CLOSED;
	if (isrotating == nullptr)
		return ZULN_FAULT;
	LogLock lock;
	*isrotating = L().logAutoRotate ? 1 : 0;
	return ZULN_OK;
}

int KorvaneLog_setRotating(uint64_t size, int32_t keepCount) {
	if (!isInitialized())
		return ZULN_CLOSED;
	if (size < kMinRotateSize || keepCount < 0 || keepCount > kMaxRotationKeep)
		return ZULN_INVALARG;
	LogLock lock;
	L().logRotateSize = size;
	L().logRotationKeep = keepCount;
	return ZULN_OK;
}

int KorvaneLog_getRotating(uint64_t *size, int32_t *keepCount) {
	if (!isInitialized())
		return ZULN_CLOSED;
	LogLock lock;
	if (size != nullptr)
		*size = L().logRotateSize;
	if (keepCount != nullptr)
		*keepCount = L().logRotationKeep;
	return ZULN_OK;
}

int KorvaneLog_rotate(void) {
	if (!isInitialized())
		return ZULN_CLOSED;
	int r;
	{
		LogLock lock;
		r = rotateLogFile(L().logRotateSize, L().logRotationKeep);
	}
	KorvaneLog_log(KORVANE_LOG_INFO, "Log Rotated");
	return r;
}
