// Logger: record lines and their headers, level filtering, the record size
// limit, repeat suppression, sinks, sources and rotation of log files.
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane22/log.h"
#include "util/log_internal.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"

namespace {

const char kStamp[] = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})";

std::string readFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::vector<std::string> lines(const std::string &text) {
	std::vector<std::string> out;
	std::string cur;
	for (char c : text) {
		if (c == '\n') {
			out.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	if (!cur.empty())
		out.push_back(cur);
	return out;
}

std::vector<std::string> listDir(const std::string &dir) {
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (struct dirent *e = readdir(d)) {
		std::string n = e->d_name;
		if (n != "." && n != "..")
			names.push_back(n);
	}
	closedir(d);
	return names;
}

void writeFile(const std::string &path, const std::string &text) {
	std::ofstream out(path, std::ios::binary);
	out << text;
}

// Redirects descriptor 2 into a file while alive.
class StderrCapture {
  public:
	explicit StderrCapture(const std::string &path) : path_(path) {
		fflush(stderr);
		saved_ = dup(2);
		int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
		dup2(fd, 2);
		close(fd);
	}
	std::string finish() {
		if (saved_ >= 0) {
			fflush(stderr);
			dup2(saved_, 2);
			close(saved_);
			saved_ = -1;
		}
		return readFile(path_);
	}
	~StderrCapture() { finish(); }

  private:
	std::string path_;
	int saved_ = -1;
};

class LogTest : public ::testing::Test {
  protected:
	void SetUp() override {
		char tmpl[] = "/tmp/korvlogXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		log_ = dir_ + "/app.log";
		ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	}
	void TearDown() override {
		KorvaneLogFini();
		std::string cmd = "rm -rf '" + dir_ + "'";
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}
	// Enables a file sink and drops the "Logging enabled" line from the
	// checks by starting a fresh file afterwards.
	void enableFile(Korvane_LogLevel level = KORVANE_LOG_INFO) {
		ASSERT_EQ(KorvaneLog_enable(level, log_.c_str()), ZULN_OK);
	}
	std::vector<std::string> logLines() { return lines(readFile(log_)); }
	// Lines after the "Logging enabled" record.
	std::vector<std::string> recordLines() {
		auto all = logLines();
		if (!all.empty() && all[0].find("Logging enabled") != std::string::npos)
			all.erase(all.begin());
		return all;
	}

	std::string dir_;
	std::string log_;
};

TEST(LogDownTest, EveryFunctionAnswersClosedWhileLoggingIsDown) {
	// The library's start-up brought logging up: take it down for the test
	// and bring it back afterwards.
	const bool wasUp = KorvaneLogIsInitialized() != 0;
	if (wasUp)
		KorvaneLogFini();
	for (int round = 0; round < 2; round++) {
		if (round == 1) {
			// Up and down again: the same answers.
			ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
			ASSERT_EQ(KorvaneLog_addSource("x", KORVANE_LOG_INFO), ZULN_OK);
			KorvaneLogFini();
		}
		Korvane_LogLevel lvl;
		uint32_t cnt = 0;
		int flag;
		uint64_t size;
		int32_t keep;
		const char *names[2];
		EXPECT_EQ(KorvaneLogIsInitialized(), 0);
		EXPECT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, nullptr), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_disable(), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_loge("f.c", 1, "fn", "s", KORVANE_LOG_CRITICAL, "x"), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_log(KORVANE_LOG_CRITICAL, "x"), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_logs(KORVANE_LOG_CRITICAL, "x"), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_CRITICAL, "s", "x"), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_setLevel(KORVANE_LOG_INFO), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_getLevel(&lvl), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_setSourceLevel("x", KORVANE_LOG_INFO), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_getSourceLevel("x", &lvl), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_addSource("x", KORVANE_LOG_INFO), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_getSources(names, &cnt), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_enableRotating(), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_disableRotating(), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_isRotating(&flag), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_setRotating(32768, 1), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_getRotating(&size, &keep), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_rotate(), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_enableNetwork(nullptr, 5771), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_disableNetwork(), ZULN_CLOSED);
		EXPECT_EQ(KorvaneLog_addLogSource("x", KORVANE_LOG_INFO), nullptr);
	}
	if (wasUp) {
		ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	}
}

TEST_F(LogTest, InitTwiceKeepsStateAndFiniForgetsSources) {
	ASSERT_EQ(KorvaneLog_addSource("kept", KORVANE_LOG_DEBUG), ZULN_OK);
	ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	Korvane_LogLevel lvl;
	ASSERT_EQ(KorvaneLog_getSourceLevel("kept", &lvl), ZULN_OK);
	EXPECT_EQ(lvl, KORVANE_LOG_DEBUG);
	KorvaneLogFini();
	ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	EXPECT_EQ(KorvaneLog_getSourceLevel("kept", &lvl), ZULN_NOENT);
}

TEST_F(LogTest, HeaderForms) {
	enableFile(KORVANE_LOG_VERBOSE);
	ASSERT_EQ(KorvaneLog_addSource("anysrc", (Korvane_LogLevel)(KORVANE_LOG_INFO | 0x10000)), ZULN_OK);
	std::string s = kStamp;
	struct Case {
		const char *file;
		int line;
		const char *function;
		const char *source;
		uint32_t level;
		const char *text;
		std::string pattern;
	} cases[] = {
	    {"/a/b/dev.cpp", 42, "openIt", "korvane22net", KORVANE_LOG_INFO, "hello",
	        R"(INFO \[korvane22net\]\[)" + s + R"( dev\.cpp\+42 openIt\(\)\]: hello)"},
	    {"plain.c", -7, nullptr, nullptr, KORVANE_LOG_ERROR, "x=%d",
	        R"(ERR \[korvane22\]\[)" + s + R"( plain\.c\+-7 \(null\)\(\)\]: x=5)"},
	    {"/src/a_file_name_that_is_longer_than_32_chars.cpp", 1, "f", nullptr, KORVANE_LOG_WARNING, "w",
	        R"(WARN \[korvane22\]\[)" + s + R"( a_file_name_that_is_longer_than_\+1 f\(\)\]: w)"},
	    {nullptr, 99, "ignored", nullptr, KORVANE_LOG_CRITICAL, "no site",
	        R"(CRIT \[korvane22\]\[)" + s + R"(\]:no site)"},
	    {nullptr, 0, nullptr, nullptr, KORVANE_LOG_DEBUG, "d", R"(DEBUG \[korvane22\]\[)" + s + R"(\]:d)"},
	    {nullptr, 0, nullptr, nullptr, KORVANE_LOG_VERBOSE, "v", R"(VERB \[korvane22\]\[)" + s + R"(\]:v)"},
	    // A source level stored with a flag bit lets every record through,
	    // even one of an unknown level.
	    {nullptr, 0, nullptr, "anysrc", 7, "seven", R"(UNKN \[anysrc\]\[)" + s + R"(\]:seven)"},
	    {nullptr, 0, nullptr, "anysrc", KORVANE_LOG_VERBOSE | 0x10000, "flagged",
	        R"(VERB \[anysrc\]\[)" + s + R"(\]:flagged)"},
	};
	for (const auto &c : cases)
		ASSERT_EQ(KorvaneLog_loge(c.file, c.line, c.function, c.source, (Korvane_LogLevel)c.level, c.text, 5), ZULN_OK);
	auto got = recordLines();
	ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_TRUE(std::regex_match(got[i], std::regex(cases[i].pattern))) << "line " << i << ": '" << got[i] << "'";
}

TEST_F(LogTest, LevelFilterAndNewlines) {
	enableFile(KORVANE_LOG_INFO);
	struct Case {
		uint32_t level;
		const char *text;
		const char *written; // null: filtered
	} cases[] = {
	    {KORVANE_LOG_DEBUG, "filtered", nullptr},
	    {KORVANE_LOG_VERBOSE, "filtered too", nullptr},
	    {KORVANE_LOG_INFO, "no newline", "no newline"},
	    {KORVANE_LOG_INFO, "one newline\n", "one newline"},
	    {KORVANE_LOG_ERROR, "", ""},
	    // The flag bit is masked before comparing.
	    {KORVANE_LOG_INFO | 0x10000, "masked", "masked"},
	    {KORVANE_LOG_DEBUG | 0x10000, "masked out", nullptr},
	};
	std::vector<std::string> expected;
	for (const auto &c : cases) {
		ASSERT_EQ(KorvaneLog_loges((Korvane_LogLevel)c.level, nullptr, c.text), ZULN_OK) << c.text;
		if (c.written)
			expected.push_back(c.written);
	}
	std::string text = readFile(log_);
	auto got = recordLines();
	ASSERT_EQ(got.size(), expected.size()) << text;
	for (size_t i = 0; i < got.size(); i++) {
		size_t colon = got[i].find("]:");
		ASSERT_NE(colon, std::string::npos);
		EXPECT_EQ(got[i].substr(colon + 2), expected[i]);
	}
	// No blank line anywhere: "one newline\n" got no second newline.
	EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST_F(LogTest, RecordOfHeaderPlusMessageUpTo1023IsWritten) {
	enableFile(KORVANE_LOG_INFO);
	// Header without call site: "INFO [" + source + "][" + 19 + "]:" = 29 +
	// the source's length; a 71-character source gives a 100-character one.
	std::string source(71, 's');
	ASSERT_EQ(KorvaneLog_addSource(source.c_str(), KORVANE_LOG_INFO), ZULN_OK);
	struct Case {
		size_t messageLen; // newline included
		int rc;
	} cases[] = {{924, ZULN_NOSPC}, {923, ZULN_OK}, {2000, ZULN_NOSPC}, {5000, ZULN_NOSPC}};
	for (const auto &c : cases) {
		std::string msg(c.messageLen - 1, 'm'); // the logger adds the newline
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_INFO, source.c_str(), msg.c_str()), c.rc) << c.messageLen;
	}
	auto got = recordLines();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 1022u); // 100 + 923 - the newline
	EXPECT_EQ(got[0].find("INFO [" + source + "]["), 0u);
}

TEST_F(LogTest, RepeatedMessagesAreSuppressedAfterFourAndCounted) {
	enableFile(KORVANE_LOG_INFO);
	ASSERT_EQ(KorvaneLog_addSource("other", KORVANE_LOG_INFO), ZULN_OK);
	for (int i = 0; i < 6; i++)
		// Equal text from another source counts as a repeat too.
		ASSERT_EQ(KorvaneLog_loges(KORVANE_LOG_INFO, i == 5 ? "other" : nullptr, "same"), ZULN_OK);
	ASSERT_EQ(KorvaneLog_logs(KORVANE_LOG_INFO, "different"), ZULN_OK);
	for (const char *m : {"a", "a", "b", "b", "c", "c", "d", "d"})
		ASSERT_EQ(KorvaneLog_logs(KORVANE_LOG_INFO, m), ZULN_OK);

	auto got = recordLines();
	std::vector<std::string> tails;
	for (auto &l : got) {
		size_t colon = l.find("]:");
		tails.push_back(colon == std::string::npos ? "RAW:" + l : l.substr(colon + 2));
	}
	std::vector<std::string> expected = {"same", "same", "same", "same", "RAW:last message repeated 6 times",
	    "different", "a", "a", "b", "b", "c", "c", "d", "d"};
	EXPECT_EQ(tails, expected);
}

TEST_F(LogTest, RotationSettings) {
	struct Case {
		uint64_t size;
		int32_t keep;
		int rc;
	} cases[] = {
	    {32767, 1, ZULN_INVALARG},
	    {32768, 64, ZULN_OK},
	    {32768, 65, ZULN_INVALARG},
	    {32768, -1, ZULN_INVALARG},
	    {1ull << 40, 0, ZULN_OK},
	    {0, 1, ZULN_INVALARG},
	};
	uint64_t size = 0;
	int32_t keep = -5;
	ASSERT_EQ(KorvaneLog_getRotating(&size, &keep), ZULN_OK);
	EXPECT_EQ(size, 10485760u);
	EXPECT_EQ(keep, 1);
	for (const auto &c : cases) {
		uint64_t before = 0;
		int32_t beforeKeep = 0;
		ASSERT_EQ(KorvaneLog_getRotating(&before, &beforeKeep), ZULN_OK);
		EXPECT_EQ(KorvaneLog_setRotating(c.size, c.keep), c.rc) << c.size << "/" << c.keep;
		ASSERT_EQ(KorvaneLog_getRotating(&size, nullptr), ZULN_OK);
		ASSERT_EQ(KorvaneLog_getRotating(nullptr, &keep), ZULN_OK);
		EXPECT_EQ(size, c.rc == ZULN_OK ? c.size : before);
		EXPECT_EQ(keep, c.rc == ZULN_OK ? c.keep : beforeKeep);
	}
	int on = -1;
	ASSERT_EQ(KorvaneLog_isRotating(&on), ZULN_OK);
	EXPECT_EQ(on, 1);
	ASSERT_EQ(KorvaneLog_disableRotating(), ZULN_OK);
	ASSERT_EQ(KorvaneLog_isRotating(&on), ZULN_OK);
	EXPECT_EQ(on, 0);
	ASSERT_EQ(KorvaneLog_enableRotating(), ZULN_OK);
	ASSERT_EQ(KorvaneLog_isRotating(&on), ZULN_OK);
	EXPECT_EQ(on, 1);
	EXPECT_EQ(KorvaneLog_isRotating(nullptr), ZULN_FAULT);
}

// Logs distinct 500-byte records until the file has been rotated.
int logUntilRotated(const std::string &logPath, int limit = 200) {
	for (int i = 0; i < limit; i++) {
		std::string msg = "record " + std::to_string(i) + " " + std::string(480, 'r');
		if (KorvaneLog_logs(KORVANE_LOG_INFO, msg.c_str()) != ZULN_OK)
			return -1;
		// Right after a rotation the new file holds only its first line.
		if (readFile(logPath) == "Log File Rotated\n")
			return i;
	}
	return -1;
}

std::vector<std::string> rotatedCopies(const std::string &dir, const std::string &base = "app.log") {
	std::vector<std::string> out;
	// Further rotations within the same second add "-N" to the stamp.
	std::regex re(std::regex_replace(base, std::regex(R"(\.)"), R"(\.)") +
	              R"(\.\d{4}-\d{2}-\d{2}T\d{2}_\d{2}_\d{2}(-[1-9]\d*)?)");
	for (auto &n : listDir(dir))
		if (std::regex_match(n, re))
			out.push_back(n);
	return out;
}

TEST_F(LogTest, RotationRenamesKeepsOneAndLeavesOtherFilesAlone) {
	// An older copy from an earlier run, and files that merely contain the
	// base name or are no copies of it.
	writeFile(dir_ + "/app.log.2000-01-01T00_00_00", "old copy\n");
	writeFile(dir_ + "/myapp.log", "someone else's log\n");
	writeFile(dir_ + "/app.logger", "not a copy\n");
	ASSERT_EQ(mkdir((dir_ + "/app.log.d").c_str(), 0755), 0);
	// Beside the log, but their suffixes are no rotation stamps.
	const char *others[] = {"app.log.bak", "app.log.1", "app.log.old", "app.log.2000-01-01",
	    "app.log.2000-13-01T00_00_00", "app.log.2000-01-01T00:00:00", "app.log.2000-01-01T00_00_00-0",
	    "app.log.2000-01-01T00_00_00-x", "app.log.2000-01-01T00_00_00.gz"};
	for (const char *o : others)
		writeFile(dir_ + "/" + o, std::string(o) + "\n");
	// The copies the logger made (the helper's pattern does not check the
	// stamp's fields).
	auto copiesMade = [&] {
		auto all = rotatedCopies(dir_);
		all.erase(std::remove(all.begin(), all.end(), "app.log.2000-13-01T00_00_00"), all.end());
		return all;
	};

	ASSERT_EQ(KorvaneLog_setRotating(32768, 1), ZULN_OK);
	enableFile(KORVANE_LOG_INFO);
	int first = logUntilRotated(log_);
	ASSERT_GT(first, 0);
	EXPECT_EQ(readFile(log_), "Log File Rotated\n");

	auto copies = copiesMade();
	ASSERT_EQ(copies.size(), 1u);
	std::string copy = readFile(dir_ + "/" + copies[0]);
	EXPECT_NE(copy.find("Logging enabled"), std::string::npos);
	EXPECT_GE(copy.size(), 32768u);
	EXPECT_LT(copy.size(), 32768u + 1024u);
	// The older copy went: only one is kept.
	EXPECT_FALSE(std::ifstream(dir_ + "/app.log.2000-01-01T00_00_00").good());
	EXPECT_EQ(readFile(dir_ + "/myapp.log"), "someone else's log\n");
	EXPECT_EQ(readFile(dir_ + "/app.logger"), "not a copy\n");

	// A second rotation still keeps exactly one copy: the newer one.
	ASSERT_GT(logUntilRotated(log_), 0);
	copies = copiesMade();
	ASSERT_EQ(copies.size(), 1u);
	EXPECT_EQ(readFile(dir_ + "/" + copies[0]).rfind("Log File Rotated\n", 0), 0u);
	EXPECT_EQ(readFile(dir_ + "/myapp.log"), "someone else's log\n");
	for (const char *o : others)
		EXPECT_EQ(readFile(dir_ + "/" + o), std::string(o) + "\n") << o;
}

// Logs numbered 500-byte records ("seq N"), counting on from *next, until
// the file at logPath has been rotated; false when it was not.
bool logNumberedUntilRotated(const std::string &logPath, int *next) {
	for (int i = 0; i < 200; i++) {
		std::string msg = "seq " + std::to_string((*next)++) + " " + std::string(480, 's');
		if (KorvaneLog_logs(KORVANE_LOG_INFO, msg.c_str()) != ZULN_OK)
			return false;
		if (readFile(logPath) == "Log File Rotated\n")
			return true;
	}
	return false;
}

// The numbers of the "seq N" records in a text.
std::vector<int> seqNumbers(const std::string &text) {
	std::vector<int> out;
	std::regex re(R"(\]:seq (\d+) )");
	for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
		out.push_back(std::stoi((*it)[1]));
	return out;
}

TEST_F(LogTest, RotationsWithinOneSecondKeepEveryCopy) {
	// Three rotations take milliseconds, so at least two of them share a
	// second: each copy still gets a name of its own, and the kept copies
	// are the newest ones.
	struct Case {
		int32_t keep;
		size_t copies;
	} cases[] = {{3, 3}, {2, 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE("keep " + std::to_string(c.keep));
		ASSERT_EQ(KorvaneLog_setRotating(32768, c.keep), ZULN_OK);
		enableFile(KORVANE_LOG_INFO);
		int next = 0;
		for (int r = 0; r < 3; r++)
			ASSERT_TRUE(logNumberedUntilRotated(log_, &next));
		auto copies = rotatedCopies(dir_);
		ASSERT_EQ(copies.size(), c.copies);
		// No record of the kept generations is missing: together with the
		// log they hold one unbroken run of records up to the last one.
		std::vector<int> seen;
		bool enabledLine = false;
		for (auto &name : copies) {
			std::string text = readFile(dir_ + "/" + name);
			enabledLine = enabledLine || text.find("Logging enabled") != std::string::npos;
			auto nums = seqNumbers(text);
			seen.insert(seen.end(), nums.begin(), nums.end());
		}
		std::sort(seen.begin(), seen.end());
		ASSERT_FALSE(seen.empty());
		EXPECT_EQ(seen.back(), next - 1);
		for (size_t i = 1; i < seen.size(); i++)
			ASSERT_EQ(seen[i], seen[i - 1] + 1) << "lost records before " << seen[i];
		// The first generation (with the enabled line) is the oldest: kept
		// only when every copy is.
		EXPECT_EQ(enabledLine, c.copies == 3u);
		EXPECT_EQ(seen.front() == 0, c.copies == 3u);

		ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
		for (auto &name : listDir(dir_))
			ASSERT_EQ(unlink((dir_ + "/" + name).c_str()), 0);
	}
}

TEST_F(LogTest, EnablingAnotherLogLeavesTheFirstLogsCopiesAlone) {
	ASSERT_EQ(KorvaneLog_setRotating(32768, 1), ZULN_OK);
	// The first log has an older copy, found when it is enabled.
	const std::string firstCopy = dir_ + "/app.log.2000-01-01T00_00_00";
	writeFile(firstCopy, "first log's copy\n");
	enableFile(KORVANE_LOG_INFO);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);

	// Another log rotates twice, keeping one copy of its own and none of
	// the first log's.
	const std::string other = dir_ + "/other.log";
	int next = 0;
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, other.c_str()), ZULN_OK);
	for (int r = 0; r < 2; r++) {
		ASSERT_TRUE(logNumberedUntilRotated(other, &next));
		EXPECT_EQ(rotatedCopies(dir_, "other.log").size(), 1u);
		EXPECT_EQ(readFile(firstCopy), "first log's copy\n");
	}
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);

	// Back on the first log, its own older copy is found and replaced.
	enableFile(KORVANE_LOG_INFO);
	ASSERT_TRUE(logNumberedUntilRotated(log_, &next));
	auto now = rotatedCopies(dir_);
	ASSERT_EQ(now.size(), 1u);
	EXPECT_NE(dir_ + "/" + now[0], firstCopy);
	EXPECT_EQ(rotatedCopies(dir_, "other.log").size(), 1u);
}

TEST_F(LogTest, RotationWithKeepZeroDeletesAndExplicitRotateLogs) {
	ASSERT_EQ(KorvaneLog_setRotating(32768, 0), ZULN_OK);
	enableFile(KORVANE_LOG_INFO);
	ASSERT_GT(logUntilRotated(log_), 0);
	EXPECT_TRUE(rotatedCopies(dir_).empty());

	// Below the limit an explicit rotation does nothing but log.
	ASSERT_EQ(KorvaneLog_rotate(), ZULN_OK);
	auto got = logLines();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], "Log File Rotated");
	EXPECT_NE(got[1].find("]:Log Rotated"), std::string::npos);

	// Without automatic rotation the file grows past the limit until an
	// explicit rotation.
	ASSERT_EQ(KorvaneLog_disableRotating(), ZULN_OK);
	EXPECT_EQ(logUntilRotated(log_, 80), -1);
	EXPECT_GT(readFile(log_).size(), 32768u);
	ASSERT_EQ(KorvaneLog_rotate(), ZULN_OK);
	EXPECT_EQ(readFile(log_).rfind("Log File Rotated\n", 0), 0u);
}

TEST_F(LogTest, SourcesListingAndLevels) {
	Korvane_LogLevel lvl;
	// The default source exists only once a record used it.
	EXPECT_EQ(KorvaneLog_getLevel(&lvl), ZULN_NOENT);
	enableFile(KORVANE_LOG_WARNING);
	ASSERT_EQ(KorvaneLog_getLevel(&lvl), ZULN_OK);
	EXPECT_EQ(lvl, KORVANE_LOG_WARNING);
	ASSERT_EQ(KorvaneLog_addSource("app", KORVANE_LOG_ERROR), ZULN_OK);
	ASSERT_EQ(KorvaneLog_addSource("app", KORVANE_LOG_VERBOSE), ZULN_OK); // keeps ERROR

	ASSERT_EQ(KorvaneLog_setLevel(KORVANE_LOG_DEBUG), ZULN_OK);
	struct Case {
		const char *source;
		Korvane_LogLevel level;
	} levels[] = {
	    {"_korvane22match", KORVANE_LOG_ERROR},
	    {"_korvane22usb", KORVANE_LOG_INFO},
	    {"_korvane22netctl", KORVANE_LOG_INFO},
	    {"_korvane22disp", KORVANE_LOG_ERROR},
	    {"korvane22net", KORVANE_LOG_DEBUG},
	    {"_pconf", KORVANE_LOG_DEBUG},
	    {"korvane22", KORVANE_LOG_DEBUG},
	    {"app", KORVANE_LOG_DEBUG},
	};
	for (const auto &c : levels) {
		ASSERT_EQ(KorvaneLog_getSourceLevel(c.source, &lvl), ZULN_OK) << c.source;
		EXPECT_EQ(lvl, c.level) << c.source;
	}

	// Sources created by a record take the default level.
	ASSERT_EQ(KorvaneLog_loges(KORVANE_LOG_ERROR, "implicit", "x"), ZULN_OK);
	ASSERT_EQ(KorvaneLog_getSourceLevel("implicit", &lvl), ZULN_OK);
	EXPECT_EQ(lvl, KORVANE_LOG_DEBUG);

	const std::vector<std::string> expected = {"_korvane22bridge", "_korvane22channel", "_korvane22disp",
	    "_korvane22match", "_korvane22netctl", "_korvane22usb", "_pconf", "app", "implicit", "korvane22",
	    "korvane22net"};
	uint32_t count = 0;
	ASSERT_EQ(KorvaneLog_getSources(nullptr, &count), ZULN_OK);
	EXPECT_EQ(count, expected.size());
	const char *names[32];
	for (uint32_t cap : {0u, 3u, 32u}) {
		for (auto &n : names)
			n = "untouched";
		count = cap;
		ASSERT_EQ(KorvaneLog_getSources(names, &count), ZULN_OK);
		uint32_t want = cap < expected.size() ? cap : (uint32_t)expected.size();
		ASSERT_EQ(count, want);
		for (uint32_t i = 0; i < want; i++)
			EXPECT_EQ(names[i], expected[i]);
		EXPECT_STREQ(names[want], "untouched");
	}
	EXPECT_EQ(KorvaneLog_getSources(names, nullptr), ZULN_FAULT);

	struct Err {
		int rc;
		int got;
	} errs[] = {
	    {ZULN_INVALARG, KorvaneLog_setLevel((Korvane_LogLevel)0)},
	    {ZULN_INVALARG, KorvaneLog_setLevel((Korvane_LogLevel)7)},
	    {ZULN_INVALARG, KorvaneLog_setSourceLevel("app", (Korvane_LogLevel)0x8000)},
	    {ZULN_NOENT, KorvaneLog_setSourceLevel("nosuch", KORVANE_LOG_INFO)},
	    {ZULN_NOENT, KorvaneLog_getSourceLevel("nosuch", &lvl)},
	    {ZULN_FAULT, KorvaneLog_getSourceLevel("app", nullptr)},
	    {ZULN_OK, KorvaneLog_setSourceLevel("app", (Korvane_LogLevel)(0x8000 | KORVANE_LOG_INFO))},
	};
	for (const auto &e : errs)
		EXPECT_EQ(e.got, e.rc);
	ASSERT_EQ(KorvaneLog_getSourceLevel("app", &lvl), ZULN_OK);
	EXPECT_EQ((uint32_t)lvl, 0x8000u | KORVANE_LOG_INFO);
}

TEST_F(LogTest, EnableRefusals) {
	ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
	struct Case {
		uint32_t level;
		std::string destination;
		int rc;
	} cases[] = {
	    {KORVANE_LOG_INFO, dir_ + "/a", ZULN_INVALARG},
	    {KORVANE_LOG_INFO, dir_ + "/", ZULN_INVALARG},
	    {0, log_, ZULN_INVALARG},
	    {7, log_, ZULN_INVALARG},
	    {KORVANE_LOG_INFO, dir_ + "/missing/dir/x.log", ZULN_NOENT},
	    {KORVANE_LOG_INFO, dir_ + "/sub", ZULN_IO}, // EISDIR maps to the I/O code
	    // A name longer than the file system takes (ENAMETOOLONG), a path
	    // too long to open, a directory part too long to keep.
	    {KORVANE_LOG_INFO, dir_ + "/" + std::string(300, 'n'), ZULN_IO},
	    {KORVANE_LOG_INFO, dir_ + "/" + std::string(1100, 'n'), ZULN_NOSPC},
	    {KORVANE_LOG_INFO, dir_ + "/" + std::string(1100, 'd') + "/x.log", ZULN_INVALARG},
	    {KORVANE_LOG_INFO, KORVANE_LOG_NETWORK_DESTINATION ":x", ZULN_INVALARG},
	};
	for (const auto &c : cases)
		EXPECT_EQ(KorvaneLog_enable((Korvane_LogLevel)c.level, c.destination.c_str()), c.rc) << c.destination;
	// None of them left a sink open.
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
	for (const char *again : {log_.c_str(), (const char *)nullptr, KORVANE_LOG_NETWORK_DESTINATION})
		EXPECT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, again), ZULN_BUSY);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
	ASSERT_EQ(KorvaneLog_logs(KORVANE_LOG_ERROR, "dropped while disabled"), ZULN_OK);
	// A relative path in the current directory is accepted.
	ASSERT_EQ(chdir(dir_.c_str()), 0);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, "rel.log"), ZULN_OK);
	ASSERT_EQ(KorvaneLog_logs(KORVANE_LOG_ERROR, "relative"), ZULN_OK);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
	ASSERT_EQ(chdir("/"), 0);
	EXPECT_NE(readFile(dir_ + "/rel.log").find("]:relative\n"), std::string::npos);
	// Reopening appends to the file.
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
	auto got = logLines();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_NE(got[0].find("]:******************** Logging enabled ******************** "), std::string::npos);
	EXPECT_EQ(readFile(log_).find("dropped"), std::string::npos);
}

TEST_F(LogTest, StandardErrorSinkAndFlag) {
	// Before any enable, implicit sources filter everything, but a source
	// with a level lets a flagged record reach standard error.
	ASSERT_EQ(KorvaneLog_addSource("early", KORVANE_LOG_INFO), ZULN_OK);
	{
		StderrCapture cap(dir_ + "/err1");
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_ERROR, "implicit", "nothing"), ZULN_OK);
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_ERROR, "early", "no sink"), ZULN_OK);
		EXPECT_EQ(
		    KorvaneLog_loges((Korvane_LogLevel)(KORVANE_LOG_ERROR | KORVANE_LOG_TOSTDERR_FLAG), "early", "to stderr"),
		    ZULN_OK);
		auto got = lines(cap.finish());
		ASSERT_EQ(got.size(), 1u);
		EXPECT_TRUE(
		    std::regex_match(got[0], std::regex(std::string(R"(ERR \[early\]\[)") + kStamp + R"(\]:to stderr)")))
		    << got[0];
	}
	// The flag bypasses an open log file.
	enableFile(KORVANE_LOG_INFO);
	{
		StderrCapture cap(dir_ + "/err2");
		EXPECT_EQ(
		    KorvaneLog_logs((Korvane_LogLevel)(KORVANE_LOG_INFO | KORVANE_LOG_TOSTDERR_FLAG), "flagged"), ZULN_OK);
		EXPECT_EQ(KorvaneLog_logs(KORVANE_LOG_INFO, "to file"), ZULN_OK);
		std::string err = cap.finish();
		EXPECT_NE(err.find("]:flagged\n"), std::string::npos);
		EXPECT_EQ(err.find("to file"), std::string::npos);
	}
	std::string file = readFile(log_);
	EXPECT_EQ(file.find("flagged"), std::string::npos);
	EXPECT_NE(file.find("]:to file\n"), std::string::npos);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);

	// A null destination logs to standard error, without the enabled line.
	{
		StderrCapture cap(dir_ + "/err3");
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, nullptr), ZULN_OK);
		EXPECT_EQ(KorvaneLog_logs(KORVANE_LOG_WARNING, "console"), ZULN_OK);
		auto got = lines(cap.finish());
		ASSERT_EQ(got.size(), 1u);
		EXPECT_NE(got[0].find("WARN [korvane22]["), std::string::npos);
		EXPECT_NE(got[0].find("]:console"), std::string::npos);
	}
}

TEST_F(LogTest, StackTraceRecord) {
	enableFile(KORVANE_LOG_VERBOSE);
	logStackTrace(KORVANE_LOG_VERBOSE, "Korvane already closed");
	std::string text = readFile(log_);
	EXPECT_NE(text.find("VERB [korvane22]["), std::string::npos);
	EXPECT_NE(text.find("]:::stacktrace [Korvane already closed]\n"), std::string::npos);
}

// Repeated records on a source take a quick level test that remembers the
// source: it must follow level changes made on other threads, the text now
// behind a reused name buffer, more sources than it remembers, and the
// sources of the current start-up only (a record on an unknown name
// creates the source, also when the record is filtered).
TEST_F(LogTest, RepeatedRecordsFollowLevelsNamesAndStartUps) {
	enableFile(KORVANE_LOG_INFO);
	ASSERT_EQ(KorvaneLog_addSource("quiet", KORVANE_LOG_ERROR), ZULN_OK);
	auto rec = [](const char *source, Korvane_LogLevel level, const char *text) {
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(KorvaneLog_loge(nullptr, 0, nullptr, source, level, "%s", text), ZULN_OK) << text;
	};
	auto elsewhere = [](const char *source, Korvane_LogLevel level) {
		std::thread([source, level] { ASSERT_EQ(KorvaneLog_setSourceLevel(source, level), ZULN_OK); }).join();
	};
	auto levelOf = [](const char *source) {
		Korvane_LogLevel lvl = (Korvane_LogLevel)0;
		EXPECT_EQ(KorvaneLog_getSourceLevel(source, &lvl), ZULN_OK) << source;
		return lvl;
	};

	rec("quiet", KORVANE_LOG_WARNING, "a");
	rec("fresh", KORVANE_LOG_DEBUG, "b");
	EXPECT_EQ(levelOf("fresh"), KORVANE_LOG_INFO);
	elsewhere("quiet", KORVANE_LOG_WARNING);
	elsewhere("fresh", KORVANE_LOG_DEBUG);
	rec("quiet", KORVANE_LOG_WARNING, "c");
	rec("fresh", KORVANE_LOG_DEBUG, "d");
	rec(nullptr, KORVANE_LOG_DEBUG, "e");
	elsewhere("korvane22", KORVANE_LOG_DEBUG);
	rec(nullptr, KORVANE_LOG_DEBUG, "f");

	// One buffer, several names.
	char buf[16];
	std::snprintf(buf, sizeof buf, "quiet");
	rec(buf, KORVANE_LOG_INFO, "g");
	std::snprintf(buf, sizeof buf, "loud");
	rec(buf, KORVANE_LOG_INFO, "h");
	std::snprintf(buf, sizeof buf, "quiet");
	rec(buf, KORVANE_LOG_INFO, "i");
	EXPECT_EQ(levelOf("loud"), KORVANE_LOG_INFO);

	const char *many[] = {"m0", "m1", "m2", "m3", "m4", "m5"};
	for (int round = 0; round < 3; round++) {
		for (const char *name : many)
			rec(name, KORVANE_LOG_DEBUG, "filtered");
	}
	for (const char *name : many)
		EXPECT_EQ(levelOf(name), KORVANE_LOG_INFO);
	elsewhere("m1", KORVANE_LOG_DEBUG);
	for (const char *name : many)
		rec(name, KORVANE_LOG_DEBUG, name);

	// A new start-up knows none of the earlier sources.
	elsewhere("fresh", KORVANE_LOG_ERROR);
	rec("fresh", KORVANE_LOG_INFO, "filtered");
	KorvaneLogFini();
	ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	enableFile(KORVANE_LOG_INFO);
	rec("fresh", KORVANE_LOG_INFO, "k");
	EXPECT_EQ(levelOf("fresh"), KORVANE_LOG_INFO);
	rec("fresh", KORVANE_LOG_DEBUG, "j");
	rec(nullptr, KORVANE_LOG_DEBUG, "l");

	std::vector<std::string> got;
	for (const auto &l : logLines()) {
		if (l.find("Logging enabled") == std::string::npos)
			got.push_back(l.substr(0, l.find('[', l.find('[') + 1)) + l.substr(l.find("]:") + 2));
	}
	const std::vector<std::string> expected = {"WARN [quiet]c", "WARN [quiet]c", "DEBUG [fresh]d", "DEBUG [fresh]d",
	    "DEBUG [korvane22]f", "DEBUG [korvane22]f", "INFO [loud]h", "INFO [loud]h", "DEBUG [m1]m1", "DEBUG [m1]m1",
	    "INFO [fresh]k", "INFO [fresh]k"};
	EXPECT_EQ(got, expected);
}

// A record that passes the quick level test reaches the formatter with
// every argument: integers and strings in registers, doubles in vector
// registers, and more of both than registers hold, on a source the test
// knows (second call) and on one it does not yet (first call).
TEST_F(LogTest, RecordsKeepEveryArgumentKind) {
	enableFile(KORVANE_LOG_INFO);
	char buf[16];
	std::snprintf(buf, sizeof buf, "argsbuf");
	const char *sources[] = {nullptr, "args", buf};
	std::vector<std::string> expected;
	for (const char *source : sources) {
		for (int call = 0; call < 2; call++) {
			ASSERT_EQ(KorvaneLog_loge("a.cpp", call, "fn", source, KORVANE_LOG_INFO,
			              "%d %s %.2f %ld %d %d %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %s", call, "str", 0.25,
			              -7L, 1, 2, 3, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, "end"),
			    ZULN_OK);
			expected.push_back(std::to_string(call) + " str 0.25 -7 1 2 3 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5 end");
			ASSERT_EQ(KorvaneLog_loge(nullptr, 0, nullptr, source, KORVANE_LOG_WARNING, "%f", 0.5), ZULN_OK);
			expected.push_back("0.500000");
		}
	}
	std::vector<std::string> got;
	for (const auto &l : recordLines())
		got.push_back(l.substr(l.find("]:") + 2 + (l.find("]: ") != std::string::npos ? 1 : 0)));
	EXPECT_EQ(got, expected);
}

TEST_F(LogTest, ConcurrentRecordsAndLevelChangesStayWholeLines) {
	enableFile(KORVANE_LOG_INFO);
	constexpr int kThreads = 4;
	constexpr int kRecords = 300;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([t] {
			std::string src = "worker" + std::to_string(t);
			for (int i = 0; i < kRecords; i++)
				KorvaneLog_loge("w.cpp", i, "work", src.c_str(), KORVANE_LOG_ERROR, "t%d r%d %s", t, i, "payload");
		});
	threads.emplace_back([] {
		for (int i = 0; i < 200; i++) {
			KorvaneLog_setLevel(i % 2 ? KORVANE_LOG_INFO : KORVANE_LOG_VERBOSE);
			Korvane_LogLevel l;
			KorvaneLog_getLevel(&l);
			uint32_t n = 0;
			KorvaneLog_getSources(nullptr, &n);
		}
	});
	for (auto &th : threads)
		th.join();
	auto got = recordLines();
	ASSERT_EQ(got.size(), (size_t)(kThreads * kRecords));
	std::regex re(std::string(R"(ERR \[worker\d\]\[)") + kStamp + R"( w\.cpp\+\d+ work\(\)\]: t\d r\d+ payload)");
	for (auto &l : got)
		ASSERT_TRUE(std::regex_match(l, re)) << l;
}

// Holds a record in the middle of its formatting: the conversion "%Q"
// blocks until the gate opens.
struct Gate {
	std::mutex mu;
	std::condition_variable cv;
	bool entered = false;
	bool open = false;
};
Gate *holdGate = nullptr;

void holdingFormatter(void *, char *buf, size_t *len) {
	{
		std::unique_lock<std::mutex> g(holdGate->mu);
		holdGate->entered = true;
		holdGate->cv.notify_all();
		holdGate->cv.wait(g, [] { return holdGate->open; });
	}
	std::snprintf(buf, *len, "held");
	*len = 4;
}

// Waits up to 10 s for the condition.
template <typename F>
bool waitFor(F cond) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

TEST_F(LogTest, RecordUnderWayWhenShutDownBeginsIsWrittenFirst) {
	enableFile(KORVANE_LOG_INFO);
	Gate gate;
	holdGate = &gate;
	ASSERT_EQ(zul_register_formatter(nullptr, 'Q', holdingFormatter), ZULN_OK);

	// The record is past every check and holds its source when shut-down
	// begins on another thread.
	int rc = -1;
	std::thread record(
	    [&rc] { rc = KorvaneLog_loge("race.cpp", 7, "racer", "racing", KORVANE_LOG_ERROR, "record %Q", nullptr); });
	{
		std::unique_lock<std::mutex> g(gate.mu);
		gate.cv.wait(g, [&] { return gate.entered; });
	}
	std::thread fini([] { KorvaneLogFini(); });
	// Once shut-down has begun, new calls are refused.
	ASSERT_TRUE(waitFor([] { return KorvaneLogIsInitialized() == 0; }));
	EXPECT_EQ(KorvaneLog_logs(KORVANE_LOG_ERROR, "too late"), ZULN_CLOSED);
	{
		std::lock_guard<std::mutex> g(gate.mu);
		gate.open = true;
	}
	gate.cv.notify_all();
	record.join();
	fini.join();
	EXPECT_EQ(zul_unregister_formatter(nullptr, 'Q'), ZULN_OK);
	holdGate = nullptr;

	EXPECT_EQ(rc, ZULN_OK);
	std::string text = readFile(log_);
	EXPECT_NE(text.find("ERR [racing]["), std::string::npos) << text;
	EXPECT_NE(text.find(" race.cpp+7 racer()]: record held\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("too late"), std::string::npos);
	EXPECT_EQ(KorvaneLog_logs(KORVANE_LOG_ERROR, "after"), ZULN_CLOSED);
	ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
}

TEST_F(LogTest, ThreadsLogWhileLoggingStopsAndStarts) {
	// Library threads log at any time, also while the logger stops: every
	// call is either served or refused with ZULN_CLOSED.
	std::atomic<bool> stop{false};
	std::atomic<int> unexpected{0};
	std::atomic<int> served{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			std::string src = "w" + std::to_string(t);
			for (int i = 0; !stop.load(); i++) {
				int r[] = {
				    KorvaneLog_loge("w.cpp", i, "work", src.c_str(), KORVANE_LOG_ERROR, "t%d i%d", t, i),
				    KorvaneLog_logs(KORVANE_LOG_ERROR, "default source"),
				    KorvaneLog_addSource(src.c_str(), KORVANE_LOG_INFO),
				    KorvaneLog_setLevel(KORVANE_LOG_INFO),
				};
				for (int x : r) {
					if (x == ZULN_OK)
						served++;
					else if (x != ZULN_CLOSED)
						unexpected++;
				}
				Korvane_LogLevel lvl;
				int g = KorvaneLog_getSourceLevel(src.c_str(), &lvl);
				if (g != ZULN_OK && g != ZULN_NOENT && g != ZULN_CLOSED)
					unexpected++;
				uint32_t n = 0;
				g = KorvaneLog_getSources(nullptr, &n);
				if (g != ZULN_OK && g != ZULN_CLOSED)
					unexpected++;
			}
		});
	for (int cycle = 0; cycle < 40; cycle++) {
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
		// Let the threads get some records in before the next stop.
		int before = served.load();
		ASSERT_TRUE(waitFor([&] { return served.load() > before + 8; }));
		KorvaneLogFini();
		ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	}
	stop = true;
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(unexpected.load(), 0);
	// Every line in the file is a whole record.
	for (auto &l : lines(readFile(log_)))
		ASSERT_TRUE(l.rfind("ERR [", 0) == 0 || l.rfind("INFO [", 0) == 0 || l.rfind("last message repeated", 0) == 0)
		    << l;
}

// What a record line holds, as "LEVEL [source]message".
std::string levelSourceAndMessage(const std::string &line) {
	size_t second = line.find('[', line.find('[') + 1);
	size_t colon = line.find("]:");
	if (second == std::string::npos || colon == std::string::npos)
		return line;
	return line.substr(0, second) + line.substr(colon + 2);
}

Korvane_LogLevel levelOf(const char *source) {
	Korvane_LogLevel lvl = (Korvane_LogLevel)-1;
	EXPECT_EQ(KorvaneLog_getSourceLevel(source, &lvl), ZULN_OK) << source;
	return lvl;
}

// A record before the first enable creates its source with no level of its
// own (0: every record filtered).  The enable gives every such source the
// level a source first made by the enable would have: a built-in source of
// the library's prefix its built-in level, any other source the enable's
// level (the enable's level pass sets every source outside the prefix).
// The source's records reach the log from then on.
TEST_F(LogTest, SourcesUsedBeforeTheFirstEnableTakeALevelAtIt) {
	// Unlike every built-in level, so that each row shows which one it took.
	constexpr Korvane_LogLevel kEnabled = KORVANE_LOG_WARNING;
	struct Case {
		std::string source;
		Korvane_LogLevel level; // after the enable
	};
	std::vector<Case> cases;
	for (const korvane_logsource_def *d = internal_logsources; d->name != nullptr; d++) {
		ASSERT_NE(d->level, kEnabled);
		cases.push_back({d->name, std::strncmp(d->name, "_korvane22", 10) == 0 ? d->level : kEnabled});
	}
	ASSERT_GE(cases.size(), 8u);
	cases.push_back({"_korvane22extra", kEnabled});
	cases.push_back({"myapp", kEnabled});
	cases.push_back({"korvane22", kEnabled});

	for (const auto &c : cases) {
		EXPECT_EQ(KorvaneLog_loges(KORVANE_LOG_CRITICAL, c.source.c_str(), "before enable"), ZULN_OK) << c.source;
		EXPECT_EQ(levelOf(c.source.c_str()), (Korvane_LogLevel)0) << c.source;
	}
	enableFile(kEnabled);

	std::vector<std::string> expected;
	for (const auto &c : cases) {
		EXPECT_EQ(levelOf(c.source.c_str()), c.level) << c.source;
		const char *text = korvlog_leveltext(c.level);
		std::string at = "at " + c.source;
		ASSERT_EQ(KorvaneLog_loges(c.level, c.source.c_str(), at.c_str()), ZULN_OK) << c.source;
		expected.push_back(std::string(text) + " [" + c.source + "]" + at);
		ASSERT_EQ(KorvaneLog_loges(KORVANE_LOG_CRITICAL, c.source.c_str(), ("crit " + c.source).c_str()), ZULN_OK);
		expected.push_back("CRIT [" + c.source + "]crit " + c.source);
		if (c.level < KORVANE_LOG_VERBOSE) {
			ASSERT_EQ(KorvaneLog_loges((Korvane_LogLevel)(c.level + 1), c.source.c_str(), "above"), ZULN_OK);
		}
	}
	std::vector<std::string> got;
	for (const auto &l : recordLines())
		got.push_back(levelSourceAndMessage(l));
	EXPECT_EQ(got, expected);
}

// A level given on purpose (a level setter, an addition with a level) is
// the source's own and outlives any number of enables; only the sources
// outside the library's prefix follow the enable's level, as they follow
// every change of the default level.
TEST_F(LogTest, LevelsSetOnPurposeAreKeptAcrossEnables) {
	struct Case {
		const char *source;
		Korvane_LogLevel set;
		bool byRecord; // created by a record, then set; else added with it
		Korvane_LogLevel afterInfo;
		Korvane_LogLevel afterError;
	} cases[] = {
	    {"_korvane22usb", KORVANE_LOG_DEBUG, true, KORVANE_LOG_DEBUG, KORVANE_LOG_DEBUG},
	    {"_korvane22match", KORVANE_LOG_VERBOSE, true, KORVANE_LOG_VERBOSE, KORVANE_LOG_VERBOSE},
	    {"_korvane22netctl", KORVANE_LOG_CRITICAL, false, KORVANE_LOG_CRITICAL, KORVANE_LOG_CRITICAL},
	    {"_korvane22extra", KORVANE_LOG_WARNING, true, KORVANE_LOG_WARNING, KORVANE_LOG_WARNING},
	    {"_korvane22own", KORVANE_LOG_DEBUG, false, KORVANE_LOG_DEBUG, KORVANE_LOG_DEBUG},
	    {"_pconf", KORVANE_LOG_DEBUG, true, KORVANE_LOG_INFO, KORVANE_LOG_ERROR},
	    {"app", KORVANE_LOG_VERBOSE, false, KORVANE_LOG_INFO, KORVANE_LOG_ERROR},
	};
	for (const auto &c : cases) {
		if (c.byRecord) {
			ASSERT_EQ(KorvaneLog_loges(KORVANE_LOG_CRITICAL, c.source, "before"), ZULN_OK);
			ASSERT_EQ(KorvaneLog_setSourceLevel(c.source, c.set), ZULN_OK) << c.source;
		} else {
			ASSERT_EQ(KorvaneLog_addSource(c.source, c.set), ZULN_OK) << c.source;
		}
	}
	enableFile(KORVANE_LOG_INFO);
	for (const auto &c : cases)
		EXPECT_EQ(levelOf(c.source), c.afterInfo) << c.source;
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_ERROR, log_.c_str()), ZULN_OK);
	for (const auto &c : cases)
		EXPECT_EQ(levelOf(c.source), c.afterError) << c.source;
	// Set while enabled: kept across the next enable as well.
	ASSERT_EQ(KorvaneLog_setSourceLevel("_korvane22disp", KORVANE_LOG_DEBUG), ZULN_OK);
	ASSERT_EQ(KorvaneLog_disable(), ZULN_OK);
	ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_WARNING, log_.c_str()), ZULN_OK);
	EXPECT_EQ(levelOf("_korvane22disp"), KORVANE_LOG_DEBUG);
	EXPECT_EQ(levelOf("_korvane22bridge"), KORVANE_LOG_ERROR);
}

// A level pass of the default level before any enable gives the sources
// without a level one too; an addition without a level (0) takes the
// default level; an addition with a level keeps an existing source's.
TEST_F(LogTest, UnsetLevelsTakeALevelAtEveryLevelPass) {
	for (const char *s : {"_korvane22bridge", "_korvane22extra", "early"})
		ASSERT_EQ(KorvaneLog_loges(KORVANE_LOG_CRITICAL, s, "before"), ZULN_OK);
	ASSERT_EQ(KorvaneLog_addSource("zero", (Korvane_LogLevel)0), ZULN_OK);
	EXPECT_EQ(levelOf("zero"), (Korvane_LogLevel)0);
	ASSERT_EQ(KorvaneLog_setLevel(KORVANE_LOG_DEBUG), ZULN_OK);
	EXPECT_EQ(levelOf("_korvane22bridge"), KORVANE_LOG_ERROR);
	EXPECT_EQ(levelOf("_korvane22extra"), KORVANE_LOG_DEBUG);
	EXPECT_EQ(levelOf("early"), KORVANE_LOG_DEBUG);
	EXPECT_EQ(levelOf("zero"), KORVANE_LOG_DEBUG);

	enableFile(KORVANE_LOG_WARNING);
	EXPECT_EQ(levelOf("_korvane22bridge"), KORVANE_LOG_ERROR);
	EXPECT_EQ(levelOf("_korvane22extra"), KORVANE_LOG_DEBUG);
	EXPECT_EQ(levelOf("early"), KORVANE_LOG_WARNING);
	ASSERT_EQ(KorvaneLog_addSource("_korvane22later", (Korvane_LogLevel)0), ZULN_OK);
	EXPECT_EQ(levelOf("_korvane22later"), KORVANE_LOG_WARNING);
	ASSERT_EQ(KorvaneLog_addSource("_korvane22later", KORVANE_LOG_VERBOSE), ZULN_OK);
	EXPECT_EQ(levelOf("_korvane22later"), KORVANE_LOG_WARNING);
}

// Holds the addition of one named source until the gate opens.
struct SourceGate {
	std::mutex mu;
	std::condition_variable cv;
	std::string name;
	bool entered = false;
	bool open = false;
};
SourceGate *sourceGate = nullptr;

void holdingSourceAddition(const char *name) {
	SourceGate *g = sourceGate;
	if (g == nullptr || g->name != name)
		return;
	std::unique_lock<std::mutex> lock(g->mu);
	// The first addition only: the enable adds the built-in sources too.
	if (g->entered)
		return;
	g->entered = true;
	g->cv.notify_all();
	g->cv.wait_for(lock, std::chrono::seconds(30), [g] { return g->open; });
}

// A record that creates its source before the first enable and adds it
// only once the enable's level pass is over still gives the source a level:
// its record and the later ones reach the log.
TEST_F(LogTest, SourceCreatedAcrossTheEnablesLevelPassTakesALevel) {
	for (const char *name : {"latecomer", "_korvane22late", "_korvane22usb"}) {
		SCOPED_TRACE(name);
		SourceGate gate;
		gate.name = name;
		sourceGate = &gate;
		korvlog_source_hold before = korvlog_set_source_hold(holdingSourceAddition);
		int rc = -1;
		std::thread record([&rc, name] { rc = KorvaneLog_loges(KORVANE_LOG_CRITICAL, name, "held record"); });
		{
			std::unique_lock<std::mutex> g(gate.mu);
			ASSERT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(10), [&] { return gate.entered; }));
		}
		// The addition waits before the log mutex: the enable runs through.
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
		{
			std::lock_guard<std::mutex> g(gate.mu);
			gate.open = true;
		}
		gate.cv.notify_all();
		record.join();
		korvlog_set_source_hold(before);
		sourceGate = nullptr;

		EXPECT_EQ(rc, ZULN_OK);
		Korvane_LogLevel want = KORVANE_LOG_INFO;
		for (const korvane_logsource_def *d = internal_logsources; d->name != nullptr; d++) {
			if (std::strcmp(d->name, name) == 0)
				want = d->level;
		}
		EXPECT_EQ(levelOf(name), want);
		ASSERT_EQ(KorvaneLog_loges(KORVANE_LOG_ERROR, name, "next record"), ZULN_OK);
		std::vector<std::string> got;
		for (const auto &l : recordLines())
			got.push_back(levelSourceAndMessage(l));
		const std::vector<std::string> expected = {
		    std::string("CRIT [") + name + "]held record", std::string("ERR [") + name + "]next record"};
		EXPECT_EQ(got, expected);

		// The next round starts from a fresh logger and log.
		KorvaneLogFini();
		ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
		ASSERT_EQ(unlink(log_.c_str()), 0);
	}
}

// Threads keep creating sources while logging is enabled: no source is
// ever without a level once the enable has returned.
// KORVANE_LOG_ENABLE_RACE_CYCLES sets the number of enables (default 20).
TEST_F(LogTest, SourcesCreatedWhileAnEnableRunsAllHaveALevel) {
	const char *env = std::getenv("KORVANE_LOG_ENABLE_RACE_CYCLES");
	const int cycles = env != nullptr ? std::atoi(env) : 20;
	// The sources at level 0: their number and the first few names.
	auto unsetSources = [] {
		std::string unset;
		int n = 0;
		uint32_t count = 0;
		EXPECT_EQ(KorvaneLog_getSources(nullptr, &count), ZULN_OK);
		std::vector<const char *> names(count + 64);
		count = (uint32_t)names.size();
		EXPECT_EQ(KorvaneLog_getSources(names.data(), &count), ZULN_OK);
		for (uint32_t i = 0; i < count; i++) {
			Korvane_LogLevel lvl;
			if (KorvaneLog_getSourceLevel(names[i], &lvl) == ZULN_OK && lvl == 0 && n++ < 5)
				unset += std::string(" ") + names[i];
		}
		return std::to_string(n) + unset;
	};
	for (int cycle = 0; cycle < cycles; cycle++) {
		std::atomic<bool> stop{false};
		std::atomic<int> made{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < 3; t++)
			threads.emplace_back([&, t] {
				char name[32];
				for (int i = 0; !stop.load(); i++) {
					std::snprintf(name, sizeof name, "%s%d_%d", t == 0 ? "_korvane22r" : "r", t, i);
					KorvaneLog_loges(KORVANE_LOG_CRITICAL, name, "racing");
					made++;
				}
			});
		ASSERT_TRUE(waitFor([&] { return made.load() > 20; }));
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, log_.c_str()), ZULN_OK);
		EXPECT_EQ(unsetSources(), "0") << "cycle " << cycle;
		int after = made.load();
		ASSERT_TRUE(waitFor([&] { return made.load() > after + 20; }));
		stop = true;
		for (auto &th : threads)
			th.join();
		EXPECT_EQ(unsetSources(), "0") << "cycle " << cycle;
		KorvaneLogFini();
		ASSERT_EQ(KorvaneLogInit(), ZULN_OK);
	}
}

} // namespace
