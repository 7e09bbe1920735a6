// Path text: splitting into components, rebuilding ranges, directory and
// base names, creating every directory of a path, canonical paths.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zul/zul_file.h"
#include "zul/zul_notice.h"

namespace {

// Reads a path back through zul_path_count and zul_path_get, and checks on every call that the
// first index past the end is refused.
std::vector<std::string> components(const char *path) {
	uint32_t n = 0;
	EXPECT_EQ(zul_path_count(path, &n), 0) << path;
	std::vector<std::string> out;
	for (uint32_t i = 0; i < n; i++) {
		char buf[ZUL_PATH_MAX];
		EXPECT_EQ(zul_path_get(path, i, buf, sizeof buf), buf);
		out.push_back(buf);
	}
	// Filled beforehand so that the check below proves the refused call wrote an empty text and
	// did not just leave the buffer alone.
	char buf[8] = "junk";
	EXPECT_EQ(zul_path_get(path, n, buf, sizeof buf), nullptr);
	EXPECT_STREQ(buf, "");
	return out;
}

using V = std::vector<std::string>;

// The root is a component of its own, runs of slashes count as one, and a trailing slash adds
// nothing, so "/a//b/" has three components. "." and ".." are kept as they are, not resolved.
TEST(PathSplit, Components) {
	const struct {
		const char *path;
		V comps;
	} cases[] = {
	    {"/a//b/", {"/", "a", "b"}},
	    {"a/b", {"a", "b"}},
	    {"/", {"/"}},
	    {"///", {"/"}},
	    {"", {}},
	    {"a", {"a"}},
	    {"a///", {"a"}},
	    {"./a/../b", {".", "a", "..", "b"}},
	    {"//x//y", {"/", "x", "y"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(components(c.path), c.comps) << c.path;

	// A component is cut to the buffer.
	char small[3];
	// The cut is not reported: the call returns the buffer just as it does for a component that
	// fits.
	EXPECT_EQ(zul_path_get("/abcdef/g", 1, small, sizeof small), small);
	EXPECT_STREQ(small, "ab");
}

TEST(PathSplit, Limits) {
	// With its terminator this needs 1025 bytes. 1023 characters is the longest path accepted.
	const std::string long1024(1024, 'a');
	const std::string ok1023(1023, 'a');
	uint32_t n = 99;
	EXPECT_EQ(zul_path_count(long1024.c_str(), &n), ZULN_INVAL);
	EXPECT_EQ(zul_path_count(ok1023.c_str(), &n), 0);
	EXPECT_EQ(n, 1u);
	char buf[16] = "junk";
	EXPECT_EQ(zul_path_get(long1024.c_str(), 0, buf, sizeof buf), nullptr);
	EXPECT_STREQ(buf, "");
	// Refilled because the call above emptied it, so the next check shows that zul_path_build
	// clears the buffer too.
	strcpy(buf, "junk");
	EXPECT_EQ(zul_path_build(long1024.c_str(), 0, 0, buf, sizeof buf), nullptr);
	EXPECT_STREQ(buf, "");
	// The same overlong path gives ZULN_NOSPC here but ZULN_INVAL from zul_path_count.
	EXPECT_EQ(zul_path_mkdir(long1024.c_str(), 0755), ZULN_NOSPC);

	// 511 one-letter components fit; 512 overflow the list. The root of
	// an absolute path counts as one.
	std::string rel;
	for (int i = 0; i < 511; i++)
		rel += "a/";
	EXPECT_EQ(zul_path_count(rel.c_str(), &n), 0);
	EXPECT_EQ(n, 511u);
	std::string relmore = rel + "b"; // the final component still fits
	EXPECT_EQ(zul_path_count(relmore.c_str(), &n), 0);
	EXPECT_EQ(n, 512u);
	std::string abs = "/" + rel;
	// Rules out the length limit as the cause: 1 + 511 * 2 is 1023 characters, so the refusals
	// below come from the number of components.
	ASSERT_LT(abs.size(), 1024u);
	EXPECT_EQ(zul_path_count(abs.c_str(), &n), ZULN_NOSPC);
	// Even component 0 is refused, because the path as a whole does not fit the list.
	EXPECT_EQ(zul_path_get(abs.c_str(), 0, buf, sizeof buf), nullptr);
	EXPECT_EQ(zul_path_mkdir(abs.c_str(), 0755), ZULN_NOSPC);
}

// Both ends of the range count from 0 and are included, and the root is 0, so 1 to 3 of "/a/b/c"
// is "a/b/c". A last index past the end is clamped; a range that selects nothing succeeds with "".
TEST(PathBuild, Ranges) {
	const struct {
		const char *path;
		uint32_t first, last, size;
		const char *result; // null: refused, buffer ""
	} cases[] = {
	    {"/a/b/c", 0, 2, 64, "/a/b"},
	    {"/a/b/c", 1, 3, 64, "a/b/c"},
	    {"/a/b/c", 1, 99, 64, "a/b/c"},
	    {"/a/b/c", 0, 0, 64, "/"},
	    {"/a/b/c", 0, 99, 64, "/a/b/c"},
	    {"a//b/", 0, 1, 64, "a/b"},
	    {"/a/b/c", 2, 1, 64, ""},
	    {"/a/b/c", 7, 9, 64, ""},
	    {"", 0, 0, 64, ""},
	    {"/a/b/c", 0, 3, 7, "/a/b/c"}, // exactly fits
	    {"/a/b/c", 0, 3, 6, nullptr},
	    {"/a/b/c", 1, 1, 1, nullptr},
	};
	for (const auto &c : cases) {
		char buf[64] = "junk";
		// Passes the size from the table instead of the real one. "/a/b/c" needs 7 bytes with its
		// terminator, so 7 works and 6 is refused.
		char *r = zul_path_build(c.path, c.first, c.last, buf, c.size);
		if (c.result) {
			EXPECT_EQ(r, buf) << c.path << " " << c.first << ".." << c.last;
			EXPECT_STREQ(buf, c.result) << c.path << " " << c.first << ".." << c.last;
		} else {
			EXPECT_EQ(r, nullptr) << c.path << " " << c.first << ".." << c.last;
			EXPECT_STREQ(buf, "");
		}
	}
}

// A trailing slash leaves the base name empty, unlike POSIX basename: "a/b/" splits into "a" and
// "". Joining the two parts therefore does not always give the path back.
TEST(PathNames, DirnameAndBasename) {
	const struct {
		const char *path;
		const char *dirname;
		const char *basename;
	} cases[] = {
	    {"/a/b", "/a", "b"},
	    {"a/b/", "a", ""},
	    {"a//b", "a", "b"},
	    {"/a", "/", "a"},
	    {"a", ".", "a"},
	    {"//a", "/", "a"},
	    {"/", "/", ""},
	    {"a/", ".", ""},
	    {"", ".", "."},
	    {"/usr/lib/x.so", "/usr/lib", "x.so"},
	};
	for (const auto &c : cases) {
		char buf[64];
		EXPECT_STREQ(zul_dirname(c.path, buf, sizeof buf), c.dirname) << c.path;
		EXPECT_STREQ(zul_basename(c.path), c.basename) << c.path;
	}
	char four[4];
	EXPECT_STREQ(zul_dirname(nullptr, four, sizeof four), ".");
	EXPECT_STREQ(zul_basename(nullptr), ".");
	const char *p = "dir/file";
	// Nothing is allocated or copied, so the result is valid only as long as the path itself.
	EXPECT_EQ(zul_basename(p), p + 4); // a pointer into the path

	// Too small a buffer answers the constant empty text and leaves the
	// buffer alone.
	const struct {
		const char *path;
		uint32_t size;
	} small[] = {{"ab/c", 2}, {"/a/b", 2}, {"x/y", 1}, {"x/y", 0}};
	// Each size is too small for the directory and its terminator: "ab" needs 3 bytes and gets 2.
	for (const auto &c : small) {
		char buf[8] = "keep";
		const char *r = zul_dirname(c.path, buf, c.size);
		EXPECT_STREQ(r, "") << c.path;
		EXPECT_NE(r, buf);
		EXPECT_STREQ(buf, "keep");
	}
	char buf[3];
	EXPECT_STREQ(zul_dirname("ab/c", buf, sizeof buf), "ab");
	EXPECT_STREQ(zul_dirname("ab/c", nullptr, 8), "");
}

// The dot tests look at the last component alone, so "a/." matches while ".a", "a.." and "../a" do
// not.
TEST(PathNames, Predicates) {
	const struct {
		const char *path;
		int absolute, dot, dotdot;
	} cases[] = {
	    {"/", 1, 0, 0},
	    {"/a", 1, 0, 0},
	    {"a", 0, 0, 0},
	    {"", 0, 0, 0},
	    {".", 0, 1, 0},
	    {"a/.", 0, 1, 0},
	    {"/.", 1, 1, 0},
	    {".a", 0, 0, 0},
	    {"..", 0, 0, 1},
	    {"/x/..", 1, 0, 1},
	    {"a..", 0, 0, 0},
	    {"../a", 0, 0, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(zul_path_isabsolute(c.path), c.absolute) << c.path;
		EXPECT_EQ(zul_path_isdot(c.path), c.dot) << c.path;
		EXPECT_EQ(zul_path_isdotdot(c.path), c.dotdot) << c.path;
	}
	EXPECT_EQ(zul_path_isabsolute(nullptr), 0);
	EXPECT_EQ(zul_path_isdot(nullptr), 0);
	EXPECT_EQ(zul_path_isdotdot(nullptr), 0);
}

// Gives each test a fresh directory and makes it the current one, so relative paths are created
// there. The current directory belongs to the whole process, so these tests cannot share a process
// with others running at the same time.
class PathDirTest : public ::testing::Test {
  protected:
	void SetUp() override {
		// Must be a writable array, since mkdtemp replaces the X characters in place with the name
		// it chose.
		char tmpl[] = "/tmp/zul_path_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		old = std::filesystem::current_path();
		std::filesystem::current_path(dir);
	}
	void TearDown() override {
		// Leaves the directory before deleting it, so the process is not left in one that no
		// longer exists.
		std::filesystem::current_path(old);
		std::filesystem::remove_all(dir);
	}
	std::string dir;
	std::filesystem::path old;
};

TEST_F(PathDirTest, MkdirCreatesEveryLevel) {
	// The umask would take bits away from the requested mode; under 077, for example, 0755 would
	// become 0700. It applies to the whole process and is put back right after the call.
	mode_t um = umask(0);
	EXPECT_EQ(zul_path_mkdir("x/y/z", 0755), 0);
	umask(um);
	for (const char *p : {"x", "x/y", "x/y/z"}) {
		struct stat st;
		ASSERT_EQ(stat((dir + "/" + p).c_str(), &st), 0) << p;
		EXPECT_TRUE(S_ISDIR(st.st_mode));
		EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
	}
	// A directory that already exists counts as success, so the call can be repeated.
	EXPECT_EQ(zul_path_mkdir("x/y/z", 0755), 0);
	EXPECT_EQ(zul_path_mkdir((dir + "//abs///p/").c_str(), 0700), 0);
	EXPECT_TRUE(std::filesystem::is_directory(dir + "/abs/p"));

	// A file on the way, or where the last directory belongs.
	std::ofstream(dir + "/x/file") << "f";
	EXPECT_EQ(zul_path_mkdir("x/file/deeper", 0755), ZULN_ERR);
	// The last name exists but is a regular file, so it is not accepted the way an existing
	// directory is.
	EXPECT_EQ(zul_path_mkdir("x/file", 0755), ZULN_ERR);
	EXPECT_FALSE(std::filesystem::exists(dir + "/x/file/deeper"));
}

TEST_F(PathDirTest, Canonical) {
	std::filesystem::create_directories(dir + "/real/sub");
	std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
	// The expected path is resolved as well, because the temporary directory may itself be reached
	// through a symbolic link.
	std::string want = std::filesystem::canonical(dir + "/real/sub").string();
	char buf[ZUL_PATH_MAX];
	EXPECT_STREQ(zul_path_getcanonical("link/./sub/../sub", buf, sizeof buf), want.c_str());
	EXPECT_EQ(zul_path_getcanonical("link/missing", buf, sizeof buf), nullptr);
	char small[8];
	// Eight bytes cannot hold the resolved path, and the call answers null instead of a cut path
	// that would name something else.
	EXPECT_EQ(zul_path_getcanonical("link/sub", small, sizeof small), nullptr);
	EXPECT_EQ(zul_path_getcanonical(nullptr, buf, sizeof buf), nullptr);
	EXPECT_EQ(zul_path_getcanonical("link", buf, 0), nullptr);
}

} // namespace
