// The Log binding over the library's logger.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "binding_fixture.h"

namespace {

using namespace korvane22;
using binding_test::throwsKorvaneError;

// Logging is state of the whole process, not of an object, so each test must leave it switched off
// for the next one.
class LogTest : public binding_test::BindingTest {
  protected:
	void TearDown() override {
		(void)KorvaneLog_disable();
		// The path stays empty in tests that never called enableToFile(), and then there is no
		// file to remove.
		if (!path_.empty())
			unlink(path_.c_str());
		BindingTest::TearDown();
	}
	// Logging on, to a file of the test's own.
	void enableToFile() {
		// mkstemp replaces the X characters in place, so this has to be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/binding_log_XXXXXX";
		const int fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		// Only the unique name is needed; the logger is given the path, not this descriptor.
		close(fd);
		path_ = tmpl;
		Log::enable(LogLevel::info, path_);
	}
	std::string path_;
};

TEST_F(LogTest, RotationLimitsAreTheLibrarysAndReadBack) {
	// 32767 is one below the smallest size accepted here, and 65 in the next call is one above the
	// largest keepCount.
	EXPECT_TRUE(throwsKorvaneError([] { Log::setRotating(32767, 1); }, ErrorCode::invalidArgument, "Invalid Argument"));
	EXPECT_TRUE(
	    throwsKorvaneError([] { Log::setRotating(32768, 65); }, ErrorCode::invalidArgument, "Invalid Argument"));
	// 4294967296 is 2 to the power 32 and would become 0 if cut to 32 bits, so it must be refused
	// before narrowing.
	EXPECT_TRUE(throwsKorvaneError([] { Log::setRotating(32768, 4294967296LL); }, ErrorCode::invalidArgument,
	    "keepCount is outside the range of a 32-bit integer (-2147483648 to 2147483647)"));
	Log::setRotating(32768, 64);
	EXPECT_EQ(Log::getRotating(), (LogBase::Rotating{32768, 64}));
	Log::enableRotating();
	EXPECT_TRUE(Log::isRotating());
	Log::disableRotating();
	EXPECT_FALSE(Log::isRotating());
}

TEST_F(LogTest, SourcesAndLevels) {
	enableToFile();
	EXPECT_TRUE(throwsKorvaneError(
	    [] { (void)Log::getSourceLevel("binding never added"); }, ErrorCode::noSuchEntity, "No Such Entity"));
	Log::addSource("binding-src", LogLevel::debug);
	EXPECT_EQ(Log::getSourceLevel("binding-src"), LogLevel::debug);
	Log::setSourceLevel("binding-src", LogLevel::warning);
	EXPECT_EQ(Log::getSourceLevel("binding-src"), LogLevel::warning);
	Log::setLevel(LogLevel::verbose);
	EXPECT_EQ(Log::getLevel(), LogLevel::verbose);
	Log::setLevel(LogLevel::info);
	EXPECT_EQ(Log::getLevel(), LogLevel::info);
}

TEST_F(LogTest, MessagesAreWrittenUnchangedNeverAsFormats) {
	enableToFile();
	EXPECT_TRUE(throwsKorvaneError([&] { Log::enable(LogLevel::info, path_); }, ErrorCode::busy, "Resource Busy"));
	// Used as a format, this text would read arguments that were not passed, and %n would even
	// write through one.
	Log::log(LogLevel::info, "binding %s %d %n message");
	Log::addSource("binding-src", LogLevel::info);
	Log::log(LogLevel::info, "binding-src", "sourced %s");
	// Logging ends before the file is read, so that no message is still pending.
	Log::disable();
	std::ifstream in(path_);
	std::stringstream text;
	text << in.rdbuf();
	EXPECT_NE(text.str().find("binding %s %d %n message"), std::string::npos) << text.str();
	EXPECT_NE(text.str().find("sourced %s"), std::string::npos) << text.str();
}

TEST_F(LogTest, GetSourcesGivesAtMostTheFirst256NamesInNameOrder) {
	enableToFile();
	for (int i = 0; i < 300; i++) {
		char name[32];
		snprintf(name, sizeof name, "zz-binding-%03d", i);
		Log::addSource(name, LogLevel::info);
	}
	const std::vector<std::string> names = Log::getSources();
	ASSERT_EQ(names.size(), 256U);
	EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
	uint32_t all = 0;
	// The first call, without a buffer, only yields the count that sizes the vector for the
	// second.
	ASSERT_EQ(KorvaneLog_getSources(nullptr, &all), 0);
	std::vector<const char *> every(all);
	ASSERT_EQ(KorvaneLog_getSources(every.data(), &all), 0);
	for (size_t i = 0; i < names.size(); i++)
		EXPECT_EQ(names[i], every[i]) << i;
}

} // namespace
