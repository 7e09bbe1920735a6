// Files and directories: open flags, standard streams, advisory locks,
// whole-file operations, the path-length limit and directory reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zul/zul_file.h"
#include "zul/zul_notice.h"

namespace {

// Exercises the file API against real files in a fresh temporary directory for each test, so the
// checks cover both return codes and what is left on disk. The fixture's helpers write and read
// files through the standard library, independently of the calls under test. Where error reporting
// matters, a test passes a notice chain and compares its messages, oldest first, with the expected
// text; elsewhere it passes a null chain. Handles come from an open call and are given back
// through the address of the pointer, which close sets to null.
struct Chain {
	zul_iop *iop = zul_iop_alloc();
	~Chain() { zul_iop_release(&iop); }
	std::vector<std::string> messages() const {
		std::vector<std::string> out;
		// The walk hands over the newest notice first, so inserting each at the front gives the
		// messages in the order they were raised. Tests can then list expected texts in call
		// order.
		zul_iop_walknotices(
		    iop,
		    [](zul_notice *n, void *ctx, int) {
			    auto *v = static_cast<std::vector<std::string> *>(ctx);
			    v->insert(v->begin(), zul_notice_get_message(n));
		    },
		    &out, 0);
		return out;
	}
};

class FileTest : public ::testing::Test {
  protected:
	void SetUp() override {
		// mkdtemp replaces the X characters in place, so this has to be a writable array, and the
		// directory name is only known after the call.
		char tmpl[] = "/tmp/zul_file_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	std::string path(const std::string &name) const { return dir + "/" + name; }
	// The stream is a temporary, so it is flushed and closed by the end of the statement and the
	// content is on disk when put returns.
	void put(const std::string &name, const std::string &content) const {
		std::ofstream(path(name), std::ios::binary) << content;
	}
	// A missing file reads as an empty string, the same as an empty one. Tests that care about the
	// difference check existence separately.
	std::string get(const std::string &name) const {
		std::ifstream in(path(name), std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	std::string dir;
};

// Each row opens and closes a file of its own without writing, so any change in content comes from
// the flags alone. The rows show that TRUNC takes effect without CREATE, even on a read-only open,
// but keeps "hello" when combined with CREATE.
TEST_F(FileTest, OpenFlags) {
	const struct {
		uint32_t flags;
		bool exists;
		int rc;
		const char *after; // content after open and close; null: no file
	} cases[] = {
	    {ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_TRUNC, true, 0, "hello"}, // no truncation
	    {ZUL_FILE_WRITE | ZUL_FILE_TRUNC, true, 0, ""},
	    {ZUL_FILE_READ | ZUL_FILE_TRUNC, true, 0, ""},
	    {ZUL_FILE_WRITE, true, 0, "hello"},
	    {ZUL_FILE_WRITE | ZUL_FILE_CREATE, false, 0, ""},
	    {ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_EXCL, true, ZULN_EXIST, "hello"},
	    {ZUL_FILE_WRITE | ZUL_FILE_EXCL, true, 0, "hello"}, // EXCL only with CREATE
	    {ZUL_FILE_WRITE, false, ZULN_NOENT, nullptr},
	    {0, false, ZULN_NOENT, nullptr},
	};
	int i = 0;
	for (const auto &c : cases) {
		std::string name = "f" + std::to_string(i++);
		if (c.exists)
			put(name, "hello");
		Chain ch;
		// A non-null junk value shows that a failed open overwrites the caller's pointer with
		// null. With a null start the later check would pass even if open never touched it.
		zul_file *mf = reinterpret_cast<zul_file *>(0x1);
		EXPECT_EQ(zul_file_open(ch.iop, &mf, c.flags, "%s/%s", dir.c_str(), name.c_str()), c.rc) << name;
		if (c.rc == 0) {
			ASSERT_NE(mf, nullptr);
			EXPECT_EQ(mf->mf_stdio, 0);
			EXPECT_EQ(zul_file_close(nullptr, &mf), 0);
			EXPECT_EQ(mf, nullptr);
			EXPECT_TRUE(ch.messages().empty());
		} else {
			EXPECT_EQ(mf, nullptr);
			EXPECT_EQ(ch.messages(), std::vector<std::string>{"open(" + path(name) + ") failed"});
		}
		if (c.after)
			EXPECT_EQ(get(name), c.after) << name;
		else
			EXPECT_FALSE(std::filesystem::exists(path(name)));
	}
	// A created file gets 0644 (less the umask).
	mode_t old = umask(0);
	zul_file *mf = nullptr;
	ASSERT_EQ(zul_file_open(nullptr, &mf, ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s", path("m").c_str()), 0);
	// The umask belongs to the whole process, so it is put back at once; zero was needed only
	// while the file was created, to see the full 0644.
	umask(old);
	struct stat st;
	ASSERT_EQ(fstat(mf->mf_fd, &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	zul_file_close(nullptr, &mf);
}

// The three reserved names give handles on descriptors 0, 1 and 2, marked by mf_stdio. Closing
// such a handle succeeds but must leave the descriptor open, since the rest of the process still
// uses it.
TEST_F(FileTest, StandardStreams) {
	const struct {
		const char *name;
		int fd;
	} cases[] = {{"<_stdin_>", 0}, {"<_stdout_>", 1}, {"<_stderr_>", 2}};
	for (const auto &c : cases) {
		zul_file *mf = nullptr;
		ASSERT_EQ(zul_file_open(nullptr, &mf, 0, "%s", c.name), 0);
		EXPECT_EQ(mf->mf_fd, c.fd);
		EXPECT_EQ(mf->mf_stdio, 1);
		ASSERT_EQ(zul_file_close(nullptr, &mf), 0);
		// F_GETFD has no side effects and fails with -1 on a closed descriptor, which makes it a
		// plain test for being open.
		EXPECT_NE(fcntl(c.fd, F_GETFD), -1) << "descriptor " << c.fd << " was closed";
	}
	// Names are compared exactly: this one is an ordinary (missing) file.
	zul_file *mf = nullptr;
	EXPECT_EQ(zul_file_open(nullptr, &mf, 0, "<_stderr_> "), ZULN_NOENT);
}

TEST_F(FileTest, NullArguments) {
	Chain ch;
	zul_file *mf = nullptr;
	EXPECT_EQ(zul_file_open(ch.iop, nullptr, 0, "x"), ZULN_INVALARG);
	EXPECT_EQ(zul_file_close(ch.iop, nullptr), ZULN_INVALARG);
	// Here the pointer's address is valid but the handle is null; it gets the same message as a
	// null address, hence three equal texts at the start of the expected list.
	EXPECT_EQ(zul_file_close(ch.iop, &mf), ZULN_INVALARG);
	uint64_t n = 1;
	char buf[4];
	EXPECT_EQ(zul_file_read(ch.iop, nullptr, buf, &n), ZULN_INVALARG);
	EXPECT_EQ(zul_file_write(ch.iop, nullptr, buf, 1), ZULN_INVALARG);
	EXPECT_EQ(zul_file_seek(ch.iop, nullptr, 0), ZULN_INVALARG);
	EXPECT_EQ(zul_file_getsize(ch.iop, nullptr, &n), ZULN_INVALARG);
	// A real handle is needed from here on, so that the handle check passes and the buffer and
	// size checks are reached.
	ASSERT_EQ(
	    zul_file_open(nullptr, &mf, ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s", path("n").c_str()), 0);
	EXPECT_EQ(zul_file_read(ch.iop, mf, nullptr, &n), ZULN_INVALARG);
	EXPECT_EQ(zul_file_read(ch.iop, mf, buf, nullptr), ZULN_INVALARG);
	EXPECT_EQ(zul_file_write(ch.iop, mf, nullptr, 1), ZULN_INVALARG);
	zul_file_close(nullptr, &mf);
	EXPECT_EQ(ch.messages(),
	    (std::vector<std::string>{"file pointer is null", "file pointer is null", "file pointer is null", "mf is null",
	        "mf is null", "mf is null", "mf is null", "buf is null", "bufsz is null", "buf is null"}));
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
	zul_file *mf = nullptr;
	ASSERT_EQ(
	    zul_file_open(nullptr, &mf, ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s", path("rw").c_str()), 0);
	const char data[] = "0123456789";
	ASSERT_EQ(zul_file_write(nullptr, mf, data, 10), 0);
	uint64_t v = 0;
	ASSERT_EQ(zul_file_getoffset(nullptr, mf, &v), 0);
	EXPECT_EQ(v, 10u);
	ASSERT_EQ(zul_file_getsize(nullptr, mf, &v), 0);
	EXPECT_EQ(v, 10u);

	ASSERT_EQ(zul_file_seek(nullptr, mf, 4), 0);
	// Zero filling terminates the three bytes read next, which lets them be compared as a C
	// string.
	char buf[16] = {};
	uint64_t n = 3;
	ASSERT_EQ(zul_file_read(nullptr, mf, buf, &n), 0);
	EXPECT_EQ(n, 3u);
	EXPECT_STREQ(buf, "456");
	// The size goes in as the capacity and comes out as the count read. The offset is 4 + 3 = 7 of
	// 10 bytes, so a request for 16 yields 3 and still succeeds.
	n = sizeof buf;
	ASSERT_EQ(zul_file_read(nullptr, mf, buf, &n), 0);
	EXPECT_EQ(n, 3u); // the rest of the file
	// At the end: ZULN_EOF without a notice, size unchanged.
	Chain ch;
	n = 7;
	EXPECT_EQ(zul_file_read(ch.iop, mf, buf, &n), ZULN_EOF);
	EXPECT_EQ(n, 7u);
	EXPECT_TRUE(ch.messages().empty());

	ASSERT_EQ(zul_file_trunc(nullptr, mf, 2), 0);
	ASSERT_EQ(zul_file_getsize(nullptr, mf, &v), 0);
	EXPECT_EQ(v, 2u);
	// As a signed offset this value is -1, which lseek refuses with SEEK_SET. The notice prints it
	// unsigned, as the caller passed it.
	EXPECT_EQ(zul_file_seek(ch.iop, mf, UINT64_MAX), ZULN_IO);
	EXPECT_EQ(ch.messages(), std::vector<std::string>{"lseek(18446744073709551615, SEEK_SET) failed"});
	ASSERT_EQ(zul_file_close(nullptr, &mf), 0);
	EXPECT_EQ(get("rw"), "01");

	// Writing through a read-only handle fails with the mapped error.
	ASSERT_EQ(zul_file_open(nullptr, &mf, ZUL_FILE_READ, "%s", path("rw").c_str()), 0);
	Chain wc;
	EXPECT_EQ(zul_file_write(wc.iop, mf, data, 1), ZULN_IO);
	EXPECT_EQ(wc.messages(), std::vector<std::string>{"write() failed"});
	zul_file_close(nullptr, &mf);
}

// Runs fn in a child process under a 4096-byte file-size limit; answers
// its exit code.
template <typename Fn>
int limited_child(Fn fn) {
	// The limit is set in a child because lowering the hard limit can't be undone by an ordinary
	// process, and it would hamper later tests. Only the low 8 bits of fn's result survive as an
	// exit code, so the values compared must lie in 0 to 255.
	pid_t pid = fork();
	if (pid == 0) {
		// By default this signal kills the process when the limit is exceeded. Ignored, it lets
		// write fail with an error that the code under test can report.
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit rl = {4096, 4096};
		setrlimit(RLIMIT_FSIZE, &rl);
		// _exit skips exit handlers and stream flushing, so output buffered by the parent before
		// the fork isn't printed twice.
		_exit(fn());
	}
	int status = 0;
	// Covers a failed fork, a failed wait and a child ended by a signal. An exit code is never
	// negative, so -1 can't be mistaken for a result of fn.
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

TEST_F(FileTest, ShortWriteIsNotSuccess) {
	// With a file-size limit the platform writes part of the data and then
	// refuses the rest: the write must report that, not succeed short.
	std::string p = path("limited");
	const std::string data(10000, 'w');
	EXPECT_EQ(limited_child([&] {
		zul_file *mf = nullptr;
		if (zul_file_open(nullptr, &mf, ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s", p.c_str()) != 0)
			return 100;
		return zul_file_write(nullptr, mf, data.data(), data.size());
	}),
	    ZULN_IO);
	// Of the 10000 bytes the first 4096 reach the disk and stay there: a failed write doesn't roll
	// back.
	EXPECT_EQ(std::filesystem::file_size(p), 4096u);
	EXPECT_EQ(
	    limited_child([&] { return zul_file_writex(nullptr, data.data(), data.size(), "%s", p.c_str()); }), ZULN_IO);
	// 4000 bytes fit under the limit. The size checked next also shows that a whole-file write
	// drops longer content left by earlier calls.
	EXPECT_EQ(limited_child([&] { return zul_file_writex(nullptr, data.data(), 4000, "%s", p.c_str()); }), 0);
	EXPECT_EQ(std::filesystem::file_size(p), 4000u);
}

TEST_F(FileTest, LocksAreExclusiveBetweenHandles) {
	put("lk", "precious");
	zul_file *first = nullptr, *second = reinterpret_cast<zul_file *>(0x1);
	ASSERT_EQ(zul_file_open(nullptr, &first, ZUL_FILE_READ | ZUL_FILE_LOCK, "%s", path("lk").c_str()), 0);

	// Another handle in this very process finds the lock held: busy, no
	// notice, nothing left open.
	int before = open("/dev/null", O_RDONLY);
	::close(before);
	Chain ch;
	EXPECT_EQ(zul_file_open(ch.iop, &second, ZUL_FILE_READ | ZUL_FILE_LOCK, "%s", path("lk").c_str()), ZULN_BUSY);
	EXPECT_EQ(second, nullptr);
	char buf[32];
	uint64_t n = sizeof buf;
	EXPECT_EQ(zul_file_readx(ch.iop, buf, &n, "%s", path("lk").c_str()), ZULN_BUSY);
	// The lock must be obtained before the file is truncated; otherwise a refused write would
	// already have emptied it. The content check below depends on that order.
	EXPECT_EQ(zul_file_writex(ch.iop, "gone", 4, "%s", path("lk").c_str()), ZULN_BUSY);
	EXPECT_TRUE(ch.messages().empty());
	// open returns the lowest free descriptor number, so getting the same number as before the
	// refused calls means none of them kept one open.
	int after = open("/dev/null", O_RDONLY);
	::close(after);
	EXPECT_EQ(after, before) << "a descriptor was left open";
	// A refused whole-file write leaves the locked file as it was.
	EXPECT_EQ(get("lk"), "precious");

	// Closing the handle is what frees the lock, as the next open, with the same flags that were
	// refused above, succeeds.
	ASSERT_EQ(zul_file_close(nullptr, &first), 0);
	ASSERT_EQ(zul_file_open(nullptr, &second, ZUL_FILE_READ | ZUL_FILE_LOCK, "%s", path("lk").c_str()), 0);
	zul_file_close(nullptr, &second);
}

TEST_F(FileTest, WholeFileReadAndWrite) {
	ASSERT_EQ(zul_file_writex(nullptr, "a long first text", 17, "%s/%s", dir.c_str(), "wx"), 0);
	ASSERT_EQ(zul_file_writex(nullptr, "short", 5, "%s/%s", dir.c_str(), "wx"), 0);
	EXPECT_EQ(get("wx"), "short");
	struct stat st;
	ASSERT_EQ(stat(path("wx").c_str(), &st), 0);
	// The current umask can only be read by setting a new one, so the lambda sets 0 and restores
	// the old value immediately.
	EXPECT_EQ(
	    st.st_mode & 0777, 0644u & ~[] {
		    mode_t m = umask(0);
		    umask(m);
		    return m;
	    }());

	char buf[64];
	uint64_t n = sizeof buf;
	ASSERT_EQ(zul_file_readx(nullptr, buf, &n, "%s", path("wx").c_str()), 0);
	EXPECT_EQ(std::string(buf, n), "short");
	// A buffer smaller than the file isn't an error: 3 bytes of "short" are returned with success,
	// and the caller can't tell from the result that more remain.
	n = 3;
	ASSERT_EQ(zul_file_readx(nullptr, buf, &n, "%s", path("wx").c_str()), 0);
	EXPECT_EQ(std::string(buf, n), "sho");

	put("empty", "");
	n = sizeof buf;
	// An empty file is a success with size 0, whereas zul_file_read at the end of a file answers
	// ZULN_EOF and leaves the size alone.
	EXPECT_EQ(zul_file_readx(nullptr, buf, &n, "%s", path("empty").c_str()), 0);
	EXPECT_EQ(n, 0u);

	uint64_t size = 0;
	ASSERT_EQ(zul_file_getsizex(nullptr, &size, "%s", path("wx").c_str()), 0);
	EXPECT_EQ(size, 5u);

	Chain ch;
	EXPECT_EQ(zul_file_readx(ch.iop, buf, &n, "%s", path("missing").c_str()), ZULN_NOENT);
	EXPECT_EQ(zul_file_getsizex(ch.iop, &size, "%s", path("missing").c_str()), ZULN_NOENT);
	EXPECT_EQ(zul_file_writex(ch.iop, "x", 1, "%s", path("nodir/x").c_str()), ZULN_NOENT);
	EXPECT_EQ(ch.messages(), (std::vector<std::string>{"open(" + path("missing") + ") failed",
	                             "failed to stat " + path("missing"), "open(" + path("nodir/x") + ") failed"}));
}

TEST_F(FileTest, TestsAndRemoval) {
	put("file", "x");
	ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
	const struct {
		const char *name;
		int exists, isdir;
	} cases[] = {{"file", 1, 0}, {"dir", 1, 1}, {"none", 0, 0}};
	for (const auto &c : cases) {
		EXPECT_EQ(zul_file_exists("%s/%s", dir.c_str(), c.name), c.exists) << c.name;
		EXPECT_EQ(zul_file_isdirectory("%s/%s", dir.c_str(), c.name), c.isdir) << c.name;
	}
	// Directory creation and removal answer 1 for success and 0 for failure, while unlink answers
	// 0 for success and an error code otherwise. An already existing directory counts as failure.
	EXPECT_EQ(zul_file_mkdir("%s", path("new").c_str()), 1);
	EXPECT_EQ(zul_file_mkdir("%s", path("new").c_str()), 0);
	struct stat st;
	ASSERT_EQ(stat(path("new").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	put("new/inside", "x");
	EXPECT_EQ(zul_file_rmdir("%s", path("new").c_str()), 0); // not empty
	EXPECT_EQ(zul_file_unlink("%s", path("new/inside").c_str()), 0);
	EXPECT_EQ(zul_file_unlink("%s", path("new/inside").c_str()), ZULN_NOENT);
	EXPECT_EQ(zul_file_rmdir("%s", path("new").c_str()), 1);
	EXPECT_EQ(zul_file_exists("%s", path("new").c_str()), 0);
}

TEST_F(FileTest, PathLimitIsCheckedBeforeTheFileSystem) {
	// A directory chain deep enough that dir + "/" + name is 1023 long.
	std::string deep = dir;
	// Each step adds 101 characters, so the loop ends between 800 and 900. With a 25-character dir
	// it stops at 25 + 8 * 101 = 833; base is then 834 and the file name 189, well within the
	// usual 255 for one component.
	while (deep.size() < 800)
		deep += "/" + std::string(100, 'd');
	std::filesystem::create_directories(deep);
	std::string base = deep + "/";
	std::string name1023(1023 - base.size(), 'f');
	std::string name1024 = name1023 + "g";

	// 1023 characters reach the file system.
	zul_file *mf = nullptr;
	ASSERT_EQ(zul_file_open(nullptr, &mf, ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s%s", base.c_str(), name1023.c_str()), 0);
	zul_file_close(nullptr, &mf);
	EXPECT_EQ(zul_file_exists("%s%s", base.c_str(), name1023.c_str()), 1);
	EXPECT_EQ(zul_file_writex(nullptr, "x", 1, "%s%s", base.c_str(), name1023.c_str()), 0);
	EXPECT_EQ(zul_file_unlink("%s%s", base.c_str(), name1023.c_str()), 0);

	// 1024 are refused without touching it. The name itself is short
	// enough for the file system, so any access would have succeeded.
	ASSERT_LT(name1024.size(), 256u);
	const char *b = base.c_str(), *n = name1024.c_str();
	std::string made = base + name1024;
	int fd = open(made.c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0) << "the platform refuses the long path itself";
	::close(fd);
	// The probe file must go, or the later check that the refused calls created nothing would
	// fail.
	std::filesystem::remove(made);

	Chain ch;
	EXPECT_EQ(zul_file_open(ch.iop, &mf, ZUL_FILE_WRITE | ZUL_FILE_CREATE, "%s%s", b, n), ZULN_NOSPC);
	EXPECT_EQ(mf, nullptr);
	uint64_t size = 0;
	char buf[4];
	EXPECT_EQ(zul_file_writex(ch.iop, "x", 1, "%s%s", b, n), ZULN_NOSPC);
	EXPECT_EQ(zul_file_readx(ch.iop, buf, &size, "%s%s", b, n), ZULN_NOSPC);
	EXPECT_EQ(zul_file_getsizex(ch.iop, &size, "%s%s", b, n), ZULN_NOSPC);
	EXPECT_EQ(ch.messages(),
	    (std::vector<std::string>{"path too long", "path is too long", "path is too long", "path is too long"}));
	// These three take no notice chain and answer only 0 or 1, so a path over the limit looks the
	// same as an ordinary failure or a missing file.
	EXPECT_EQ(zul_file_mkdir("%s%s", b, n), 0);
	EXPECT_EQ(zul_file_exists("%s%s", b, n), 0);
	EXPECT_EQ(zul_file_isdirectory("%s%s", b, n), 0);
	EXPECT_FALSE(std::filesystem::exists(made));

	// Existing 1024-character paths are refused too.
	fd = open(made.c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	::close(fd);
	EXPECT_EQ(zul_file_exists("%s%s", b, n), 0);
	EXPECT_EQ(zul_file_unlink("%s%s", b, n), ZULN_NOSPC);
	EXPECT_TRUE(std::filesystem::exists(made));
}

TEST_F(FileTest, ReadsDirectories) {
	put("a", "1");
	put("b", "2");
	ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
	// A dangling link has no status (no such file): it is skipped like an
	// entry removed between listing and status.
	ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
	ASSERT_EQ(symlink(path("d").c_str(), path("dirlink").c_str()), 0);
	// 255 is the usual longest name of a directory entry; it checks that md_name holds such a name
	// whole.
	std::string longname(255, 'n');
	put(longname, "3");

	zul_dir *d = nullptr;
	ASSERT_EQ(zul_opendir(nullptr, dir.c_str(), &d), 0);
	ASSERT_NE(d, nullptr);
	std::map<std::string, bool> seen;
	int rc;
	// The end of the directory isn't an error code: the call still returns 0 and md_status turns
	// non-zero. Both must be tested, and md_name is used only while both are 0.
	while ((rc = zul_readdir(nullptr, d)) == 0 && d->md_status == 0) {
		// emplace reports false for a name already present, so an entry delivered twice fails
		// here. The bound on the next line stops a reader that never reaches the end.
		ASSERT_TRUE(seen.emplace(d->md_name, (d->md_flags & ZUL_DIR_ISDIR) != 0).second);
		ASSERT_LT(seen.size(), 100u);
	}
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(d->md_status, static_cast<uint32_t>(ZULN_NOENT));
	// Reading again after the end stays at the end.
	EXPECT_EQ(zul_readdir(nullptr, d), 0);
	EXPECT_EQ(d->md_status, static_cast<uint32_t>(ZULN_NOENT));
	zul_closedir(&d);
	EXPECT_EQ(d, nullptr);
	// "dirlink" counts as a directory because the status follows links, and "dangling" is absent.
	// A map is compared since directory order isn't defined.
	const std::map<std::string, bool> want = {
	    {".", true}, {"..", true}, {"a", false}, {"b", false}, {"d", true}, {"dirlink", true}, {longname, false}};
	EXPECT_EQ(seen, want);

	Chain ch;
	d = reinterpret_cast<zul_dir *>(0x1);
	EXPECT_EQ(zul_opendir(ch.iop, path("missing").c_str(), &d), ZULN_NOENT);
	EXPECT_EQ(ch.messages(), std::vector<std::string>{"opendir() failed"});
}

TEST_F(FileTest, DirectoryEntryWithoutStatus) {
	// A link loop cannot be followed: that failure is reported with the
	// joined path, while the status stays 0.
	ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
	// The target is relative to the link's own directory, so the link points to itself.
	ASSERT_EQ(symlink("loop", path("sub/loop").c_str()), 0);
	zul_dir *d = nullptr;
	ASSERT_EQ(zul_opendir(nullptr, path("sub").c_str(), &d), 0);
	Chain ch;
	int failures = 0;
	// Four calls are enough: ".", "..", the loop and the end, in whatever order the entries come.
	// The bound keeps a reader stuck on the failing entry from hanging the test; it would show up
	// as more than one failure.
	for (int i = 0; i < 10; i++) {
		int rc = zul_readdir(ch.iop, d);
		if (rc != 0) {
			EXPECT_EQ(rc, ZULN_IO);
			EXPECT_EQ(d->md_status, 0u);
			failures++;
			// A failed entry doesn't end the listing; the next call moves on to the following one.
			continue;
		}
		if (d->md_status != 0)
			break;
	}
	zul_closedir(&d);
	EXPECT_EQ(failures, 1);
	ASSERT_EQ(ch.messages().size(), 1u);
	// rfind with position 0 matches only at the start, so this is a prefix test. The text after
	// the colon isn't compared.
	EXPECT_EQ(ch.messages()[0].rfind("failed to stat dirent '" + path("sub/loop") + "': ", 0), 0u) << ch.messages()[0];
}

TEST_F(FileTest, CurrentDirectory) {
	char buf[ZUL_PATH_MAX];
	ASSERT_EQ(zul_getcwd(buf, sizeof buf), 0);
	EXPECT_EQ(std::filesystem::path(buf), std::filesystem::current_path());
	// Two bytes hold at most "/" and its terminator, so the call fails in any working directory
	// other than the root.
	char tiny[2];
	EXPECT_NE(zul_getcwd(tiny, sizeof tiny), 0);
	EXPECT_EQ(zul_getcwd(nullptr, 100), ZULN_INVALARG);
}

} // namespace
