// Debug keys: named diagnostic settings and reports read and written as
// text, answered for the debug dictionary device.
//
// The allocation-dump state (set number, file name, dump directory) is kept
// under one mutex so that keys set from different dispatcher threads never
// race. The dump file is confined: its name is a plain file name and it is
// written only inside the directory the application configured.
#include "core/debugkeys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/dispatch.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/log.h"
#include "network/network.h"
#include "core/object.h"
#include "transport/conntypes.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

// Size of the path buffers (dump directory, file name, full path).
constexpr size_t kPathSize = 1024;
// The smallest buffer the open-channels document is rendered into.
constexpr size_t kOpenChannelsMinBuffer = 1024;
// One "name:level" pair of the log-source list, terminator included.
constexpr size_t kSourcePairSize = 64;
// A log source name given to the "loglevel" writer, terminator included.
constexpr size_t kSourceNameSize = 32;
// The dump printer's line buffer.
constexpr size_t kPrintBufferSize = 4096;

// ---------------------------------------------------------------------------
// Allocation-dump state

struct DumpState {
	// Guards the three fields below. Holders only copy or format text under it; the dump itself is
	// written after it is released, so slow file output never blocks the other keys.
	std::mutex mutex;
	uint32_t set = 0;
	char name[kPathSize] = "mallocset.dmp";
	char directory[kPathSize] = ""; // empty: dumps are refused
};

// The function-local static is built on the first call, and the language makes that first call
// safe when several threads race for it.
DumpState &dumpState() {
	static DumpState state;
	return state;
}

// A file name the dump may use: not empty, no directory separator, no
// "..", not starting with '.' (no hidden files, no "." or "..").
bool isPlainFileName(std::string_view name) {
	// The empty test must come first: front() on an empty view is undefined.
	if (name.empty() || name.front() == '.')
		return false;
	if (name.find('/') != std::string_view::npos)
		return false;
	// Matches two dots at any position, so "a..b" is refused as well as a leading "..".
	if (name.find("..") != std::string_view::npos)
		return false;
	return true;
}

// Copies the number under the lock and formats the copy after releasing it.
int readMallocset(const char *, char *buf, size_t size) {
	uint32_t set;
	{
		std::lock_guard<std::mutex> lock(dumpState().mutex);
		set = dumpState().set;
	}
	zul_snprintf(buf, size, "%u", set);
	return ZULN_OK;
}

int writeMallocset(const char *, const char *value) {
	if (value == nullptr)
		return ZULN_FAULT;
	uint32_t set;
	// Parsing comes before any change, so text that is not a number leaves both the stored set and
	// the allocator's set as they were.
	if (zul_strtou32(value, 10, &set) != 0)
		return ZULN_INVALARG;
	{
		std::lock_guard<std::mutex> lock(dumpState().mutex);
		dumpState().set = set;
	}
	zul_mallocset_set(set);
	return ZULN_OK;
}

int readDestination(const char *, char *buf, size_t size) {
	std::lock_guard<std::mutex> lock(dumpState().mutex);
	zul_strlcpy(buf, dumpState().name, size);
	return ZULN_OK;
}

int writeDestination(const char *, const char *value) {
	if (value == nullptr)
		return ZULN_FAULT;
	char name[kPathSize];
	// The copy, not the caller's text, is checked and then stored, so what passed the check is
	// exactly what the dump later uses. A value longer than 1023 bytes is judged and kept by its
	// first 1023.
	zul_strlcpy(name, value, sizeof name);
	if (!isPlainFileName(name))
		return ZULN_INVALARG;
	std::lock_guard<std::mutex> lock(dumpState().mutex);
	zul_strlcpy(dumpState().name, name, sizeof dumpState().name);
	return ZULN_OK;
}

// Formats one piece of the dump and writes it to the file whose
// descriptor the context points at.
int dumpPrinter(void *context, const char *format, ...) {
	// One call prints at most 4095 bytes; a longer piece is cut by the formatting below.
	char line[kPrintBufferSize];
	va_list va;
	va_start(va, format);
	zul_vsnprintf(line, sizeof line, format, va);
	va_end(va);
	const int fd = *static_cast<int *>(context);
	size_t left = strlen(line);
	const char *p = line;
	// write may accept only part of the line, so the loop moves on by the count it reports until
	// nothing is left. A signal that interrupts it before any byte is written (EINTR) just repeats
	// the attempt.
	while (left > 0) {
		ssize_t n = write(fd, p, left);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += n;
		left -= static_cast<size_t>(n);
	}
	return 0;
}

// The value is ignored: setting the key is itself the trigger. The set number and full path are
// taken together under the lock, so a concurrent change of name or directory cannot mix into one
// dump.
int writeDump(const char *, const char *) {
	char path[kPathSize];
	uint32_t set;
	{
		std::lock_guard<std::mutex> lock(dumpState().mutex);
		const DumpState &st = dumpState();
		if (st.directory[0] == '\0')
			return ZULN_NOTCONFIGURED;
		set = st.set;
		const int n = zul_snprintf(path, sizeof path, "%s/%s", st.directory, st.name);
		// Directory and name may each be 1023 bytes, so joined by '/' they can need 2047 plus the
		// terminator. The formatter returns the full length even when it cuts, and a result of
		// exactly 1024 already has no room for the terminator. Refusing here avoids opening a
		// shortened, different path.
		if (n < 0 || static_cast<size_t>(n) >= sizeof path)
			return ZULN_NOSPC;
	}
	// Created or emptied, never through a symbolic link, and only when it is
	// (or becomes) a regular file.
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
	// With O_NONBLOCK, a FIFO that has no reader fails here at once instead of blocking the
	// calling thread.
	if (fd < 0)
		return ZULN_IO;
	struct stat sb;
	// Tests the open descriptor rather than the path, so the file checked is the file written,
	// even if the name is replaced in between.
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
		close(fd);
		return ZULN_IO;
	}
	// The printer gets its context as a non-const pointer, which the const fd cannot supply; this
	// copy must live until the dump call returns.
	int fdv = fd;
	zul_dump_allocation_set(set, &fdv, dumpPrinter);
	close(fd);
	return ZULN_OK;
}

// ---------------------------------------------------------------------------
// Log levels and sources

int readLoglevel(const char *, char *buf, size_t size) {
	if (buf == nullptr)
		return ZULN_FAULT;
	Korvane_LogLevel level;
	const int res = KorvaneLog_getLevel(&level);
	if (res != 0)
		return res;
	zul_snprintf(buf, size, "%d", static_cast<int>(level));
	return ZULN_OK;
}

// Takes two forms: a bare number sets the general level, and "source:number" sets one source.
// "_korvane22match:5" has its colon at offset 15, so 15 bytes become the source name and 5 the
// level.
int writeLoglevel(const char *, const char *value) {
	if (value == nullptr)
		return ZULN_FAULT;
	uint32_t level;
	if (const char *colon = strchr(value, ':')) {
		if (zul_strtou32(colon + 1, 0, &level) != 0)
			return ZULN_INVALARG;
		char source[kSourceNameSize];
		const size_t len = static_cast<size_t>(colon - value);
		// Leaves one byte for the terminator: a 40-byte name keeps its first 31, and the zero goes
		// to source[31].
		const size_t keep = len < sizeof source - 1 ? len : sizeof source - 1;
		memcpy(source, value, keep);
		source[keep] = '\0';
		return KorvaneLog_setSourceLevel(source, static_cast<Korvane_LogLevel>(level));
	}
	if (zul_strtou32(value, 0, &level) != 0)
		return ZULN_INVALARG;
	return KorvaneLog_setLevel(static_cast<Korvane_LogLevel>(level));
}

// Asks for the count first, allocates that many name pointers, then fetches the names. The answer
// reads "name:level;name:level" without a trailing separator.
int readLogsources(const char *, char *buf, size_t size) {
	uint32_t count = 0;
	int res = KorvaneLog_getSources(nullptr, &count);
	if (res != 0)
		return res;
	// The appends below need a terminated string to start from; with no sources this is also the
	// whole answer.
	buf[0] = '\0';
	if (count == 0)
		return ZULN_OK;
	auto *names = static_cast<const char **>(zul_alloc(sizeof(const char *) * count, ZULM_SLEEP | ZULM_ZERO));
	// The second call may change count, but zul_free must be given the size that was allocated.
	const uint32_t allocated = count;
	res = KorvaneLog_getSources(names, &count);
	if (res == 0) {
		for (uint32_t i = 0; i < count; i++) {
			// Stands as the reported level if the lookup below fails, since its result is not
			// checked.
			Korvane_LogLevel level = KORVANE_LOG_CRITICAL;
			KorvaneLog_getSourceLevel(names[i], &level);
			char pair[kSourcePairSize];
			zul_snprintf(pair, sizeof pair, "%s:%d", names[i], static_cast<int>(level));
			// zul_strlcat returns the length it tried to build, so a value of size or more means
			// the text was cut. The list then ends there, still terminated, and the read still
			// succeeds.
			if (i > 0 && zul_strlcat(buf, ";", size) >= size)
				break;
			if (zul_strlcat(buf, pair, size) >= size)
				break;
		}
	}
	zul_free(names, sizeof(const char *) * allocated);
	return res;
}

// ---------------------------------------------------------------------------
// Open server connections

int readOpenConnections(const char *, char *buf, size_t size) {
	if (buf == nullptr)
		return ZULN_FAULT;
	pconf *pc = nullptr;
	int res = openServersToPConf(&pc);
	if (res != 0)
		return res;
	res = pconf_renderjson(pc, buf, size);
	// The tree is released whether or not rendering worked; the rendering result is what the
	// caller gets.
	pconf_release(&pc);
	return res;
}

// ---------------------------------------------------------------------------
// Open channels

// The connection type's name; "UNKN" for a value that names none.
const char *connTypeNameOrUnknown(KorvaneConnectionType type) {
	const char *name = connectionTypeName(type);
	return name != nullptr ? name : "UNKN";
}

// The members a channel without network openers shows; with openers also
// its device's place and one document per opener.
int addChannelMembers(pconf *pc, KorvaneDevice *device, KorvaneChannel *channel) {
	const char *className = nullptr;
	int res = Korvane_getChannelClassName(&channel->header, &className);
	if (res != 0)
		return res;
	const char *name = channel->UCD != nullptr ? channel->UCD->name : "";
	if ((res = pconf_addstr(pc, name, "name")) != 0)
		return res;
	if ((res = pconf_addstr(pc, className, "class")) != 0)
		return res;
	if ((res = pconf_addstr(pc, connTypeNameOrUnknown(device->connType), "conntype")) != 0)
		return res;
	if ((res = pconf_addi(pc, isNetworkKorvane(channel) ? 1 : 0, "network")) != 0)
		return res;

	// Held from the head test to the end of the walk so that the list of openers cannot change in
	// between. From here on errors travel in res instead of returning early, so that the single
	// unlock below is always reached.
	zul_mutex_lock(&channel->netconnsLock);
	if (channel->netconnsHead != nullptr) {
		res = pconf_addstr(pc, device->deviceInfo.label, "label");
		if (res == 0)
			res = pconf_addi(pc, device->deviceInfo.serialNumber, "sn");
		if (res == 0)
			res = pconf_addi(pc, device->deviceInfo.hubPort, "port");
		if (res == 0)
			res = pconf_addi(pc, device->deviceInfo.isHubPort ? 1 : 0, "ishubport");
		if (res == 0)
			res = pconf_addi(pc, channel->index, "ch");
		if (res == 0)
			res = pconf_addi(pc, channel->netconnscnt, "netconncnt");
		if (res == 0)
			res = pconf_addarray(pc, "conn");
		// The first failure ends the walk, because res is part of the loop condition.
		for (KorvaneChannelNetConn *nc = channel->netconnsHead; res == 0 && nc != nullptr; nc = nc->next) {
			pconf *conn = nullptr;
			res = netConnToPConf(nc->netConn, &conn);
			if (res == 0) {
				// A successful merge hands conn over to pc; only after a failed one is it still to
				// be released here.
				res = pconf_merge(pc, &conn, nullptr, "conn");
				if (res != 0)
					pconf_release(&conn);
			}
		}
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return res;
}

// A new tree describing one attached channel of the device.
int channelToPConf(KorvaneDevice *device, KorvaneChannel *channel, pconf **out) {
	// The caller's pointer is set only on success; a partly filled tree is released here.
	pconf *pc = nullptr;
	int res = pconf_create(&pc);
	if (res != 0)
		return res;
	res = addChannelMembers(pc, device, channel);
	if (res != 0) {
		pconf_release(&pc);
		return res;
	}
	*out = pc;
	return ZULN_OK;
}

int readOpenChannels(const char *, char *buf, size_t size) {
	if (buf == nullptr)
		return ZULN_FAULT;
	// Checked before any tree is built or lock taken.
	if (size < kOpenChannelsMinBuffer)
		return ZULN_NOSPC;

	pconf *pc = nullptr;
	int res = pconf_create(&pc);
	if (res == 0)
		res = pconf_addi(pc, 1, "ver");
	if (res == 0)
		res = pconf_addarray(pc, "channels");

	int64_t count = 0;
	if (res == 0) {
		// Keeps the device list stable during the walk. Each channel's netconnsLock is taken
		// inside this lock, so code that needs both must take them in the same order.
		KorvaneLockDevices();
		KorvaneDevice *device;
		FOREACH_DEVICE(device) {
			if (KorvaneCKFlagsNoLock(device, KORVANE_OPEN_FLAG) == 0)
				continue;
			for (int i = 0; res == 0 && i < KORVANE_DEVICE_MAXCHANNELS; i++) {
				// Yields a reference that the release at the end of the pass gives back; an empty
				// slot has none, so skipping it leaks nothing.
				KorvaneChannel *channel = getChannel(device, i);
				if (channel == nullptr)
					continue;
				if (KorvaneCKFlagsNoLock(channel, KORVANE_ATTACHED_FLAG) != 0) {
					pconf *one = nullptr;
					res = channelToPConf(device, channel, &one);
					if (res == 0) {
						res = pconf_merge(pc, &one, nullptr, "channels");
						if (res == 0)
							count++;
						else
							pconf_release(&one);
					}
				}
				KorvaneRelease(&channel);
			}
			// The inner loop stops by itself on an error; this leaves the device walk too, and
			// goes on to the unlock rather than returning with the lock held.
			if (res != 0)
				break;
		}
		KorvaneUnlockDevices();
	}
	// Added after the walk because it counts the channels really merged. Rendering also waits
	// until the devices lock is free.
	if (res == 0)
		res = pconf_addi(pc, count, "cnt");
	if (res == 0)
		res = pconf_renderjson(pc, buf, size);
	if (res != 0)
		logerr("failed to generate open channels pconf");
	// Null only when creating the tree failed.
	if (pc != nullptr)
		pconf_release(&pc);
	return res;
}

// ---------------------------------------------------------------------------
// The table

using Reader = int (*)(const char *key, char *buf, size_t size);
using Writer = int (*)(const char *key, const char *value);

// Either function may be null: a key without a reader reads as empty text, and setting one without
// a writer succeeds without effect.
struct DebugKey {
	const char *key;
	Reader reader;
	Writer writer;
};

// The entry with a null key ends the search in findKey and must stay last. A key added here must
// also go into KORVANE_DEBUGKEYS_LIST, or it will work but not show up in a scan.
constexpr DebugKey korvdebuggers[] = {
    {"mallocset", readMallocset, writeMallocset},
    {"mallocset_destination", readDestination, writeDestination},
    {"mallocset_dump", nullptr, writeDump},
    {"loglevel", readLoglevel, writeLoglevel},
    {"logsources", readLogsources, nullptr},
    {"openconnections", readOpenConnections, nullptr},
    {"openchannels", readOpenChannels, nullptr},
    {nullptr, nullptr, nullptr},
};

constexpr const char korvdebugactions[] = KORVANE_DEBUGKEYS_LIST;

// Compares whole names, case included, and answers null for a key that is not listed.
const DebugKey *findKey(const char *key) {
	for (const DebugKey *k = korvdebuggers; k->key != nullptr; k++)
		if (strcmp(k->key, key) == 0)
			return k;
	return nullptr;
}

} // namespace

extern "C" {

// The key is looked up before the buffer is checked, so an unknown key gives ZULN_NOENT even with
// a null buffer. Some readers, such as readLogsources, write to buf without testing it and depend
// on the checks made here.
int getKorvaneDebugKey(const char *key, char *buf, size_t size) {
	if (key == nullptr)
		return ZULN_FAULT;
	const DebugKey *k = findKey(key);
	if (k == nullptr)
		return ZULN_NOENT;
	if (buf == nullptr)
		return ZULN_FAULT;
	if (size == 0)
		return ZULN_NOSPC;
	if (k->reader == nullptr) {
		buf[0] = '\0';
		return ZULN_OK;
	}
	return k->reader(key, buf, size);
}

// A null value is passed on: the writers that parse it refuse it themselves, while the dump writer
// has no use for it.
int setKorvaneDebugKey(const char *key, const char *value) {
	if (key == nullptr)
		return ZULN_FAULT;
	const DebugKey *k = findKey(key);
	if (k == nullptr)
		return ZULN_NOENT;
	if (k->writer == nullptr)
		return ZULN_OK;
	return k->writer(key, value);
}

int getKorvaneDebugKeys(const char *start, char *buf, size_t size) {
	if (buf == nullptr)
		return ZULN_FAULT;
	if (size == 0)
		return ZULN_NOSPC;
	// The whole list is given in one answer, so a scan that continues from some key gets empty
	// text, which tells it there is nothing more.
	if (start == nullptr || start[0] == '\0')
		zul_strlcpy(buf, korvdebugactions, size);
	else
		buf[0] = '\0';
	return ZULN_OK;
}

// The path is stored without looking at the file system, so a directory that does not exist shows
// up only as ZULN_IO from a later dump.
int setKorvaneDebugDumpDirectory(const char *directory) {
	std::lock_guard<std::mutex> lock(dumpState().mutex);
	if (directory == nullptr) {
		dumpState().directory[0] = '\0';
		return ZULN_OK;
	}
	// An overlong path is refused rather than cut, since a shortened one would name another
	// directory. 1023 characters fit beside the terminator, 1024 do not. The earlier setting stays
	// in force after a refusal.
	if (directory[0] == '\0' || strlen(directory) >= sizeof dumpState().directory)
		return ZULN_INVALARG;
	zul_strlcpy(dumpState().directory, directory, sizeof dumpState().directory);
	return ZULN_OK;
}

} // extern "C"
