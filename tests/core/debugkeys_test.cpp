// Debug keys: the table and its answers, log levels, the allocation dump's
// confinement to the configured directory, and the JSON documents of open
// connections and attached channels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/debugkeys.h"

#include "core/devicereg.h"
#include "korvane22/enums.h"
#include "korvane22/log.h"
#include "support/fake_device.h"
#include "util/pconf.h"
#include "zul/zul_notice.h"

namespace {

std::string getKey(const char *key, int *res, size_t size = KORVANE_DEBUGKEY_BUFSIZE) {
	std::vector<char> buf(size, 'X');
	*res = getKorvaneDebugKey(key, buf.data(), buf.size());
	return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// A parsed document, released at the end of the test.
struct Doc {
	pconf *pc = nullptr;
	explicit Doc(const std::string &json) { EXPECT_EQ(pconf_parsejson(&pc, json.c_str(), json.size()), 0) << json; }
	~Doc() {
		if (pc != nullptr)
			pconf_release(&pc);
	}
};

// A fresh directory under the system's temporary directory, removed with
// its files at the end of the test.
struct TempDir {
	std::string path;
	TempDir() {
		const char *base = getenv("TMPDIR");
		std::string templ = std::string(base != nullptr ? base : "/tmp") + "/debugkeys.XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		EXPECT_NE(mkdtemp(buf.data()), nullptr);
		path = buf.data();
	}
	~TempDir() {
		for (const char *name : {"mallocset.dmp", "dump1.dmp", "link.dmp", "victim"})
			unlink((path + "/" + name).c_str());
		rmdir(path.c_str());
	}
	std::string file(const char *name) const { return path + "/" + name; }
};

bool exists(const std::string &path) {
	struct stat sb;
	return lstat(path.c_str(), &sb) == 0;
}

} // namespace

TEST(DebugKeys, TableAnswers) {
	int res = -1;
	getKey("nosuchkey", &res);
	EXPECT_EQ(res, ZULN_NOENT);
	// Keys are compared exactly.
	getKey("LOGLEVEL", &res);
	EXPECT_EQ(res, ZULN_NOENT);
	// A key without a reader gives an empty text.
	EXPECT_EQ(getKey("mallocset_dump", &res), "");
	EXPECT_EQ(res, 0);
	// A key without a writer accepts and ignores a value.
	EXPECT_EQ(setKorvaneDebugKey("logsources", "anything"), 0);
	EXPECT_EQ(setKorvaneDebugKey("nosuchkey", "1"), ZULN_NOENT);

	char buf[512];
	EXPECT_EQ(getKorvaneDebugKeys(nullptr, buf, sizeof buf), 0);
	EXPECT_STREQ(
	    buf, "mallocset\nmallocset_destination\nmallocset_dump\nloglevel\nlogsources\nopenconnections\nopenchannels\n");
	EXPECT_EQ(getKorvaneDebugKeys("", buf, sizeof buf), 0);
	EXPECT_EQ(strlen(buf), strlen(KORVANE_DEBUGKEYS_LIST));
	EXPECT_EQ(getKorvaneDebugKeys("mallocset", buf, sizeof buf), 0);
	EXPECT_STREQ(buf, "");
	char small[12];
	EXPECT_EQ(getKorvaneDebugKeys(nullptr, small, sizeof small), 0);
	EXPECT_STREQ(small, "mallocset\nm");
}

TEST(DebugKeys, Mallocset) {
	struct Case {
		const char *value;
		int result;
	};
	for (const Case c :
	    {Case{"42", 0}, Case{"0x10", ZULN_INVALARG}, Case{"ten", ZULN_INVALARG}, Case{"-1", ZULN_INVALARG}}) {
		EXPECT_EQ(setKorvaneDebugKey("mallocset", c.value), c.result) << c.value;
	}
	EXPECT_EQ(setKorvaneDebugKey("mallocset", nullptr), ZULN_FAULT);
	int res = -1;
	EXPECT_EQ(getKey("mallocset", &res), "42");
	EXPECT_EQ(res, 0);
}

TEST(DebugKeys, LogLevels) {
	// Until something is logged through the default source it does not
	// exist and its level cannot be read; the reader answers what the logger
	// answers.
	Korvane_LogLevel saved;
	const int before = KorvaneLog_getLevel(&saved);
	int res = -1;
	getKey("loglevel", &res);
	EXPECT_EQ(res, before);
	KorvaneLog_log(KORVANE_LOG_VERBOSE, "debug keys test");
	ASSERT_EQ(KorvaneLog_getLevel(&saved), 0);
	KorvaneLog_addSource("_korvane22usb", KORVANE_LOG_INFO); // the USB layer's source, known or not yet
	Korvane_LogLevel savedUsb;
	ASSERT_EQ(KorvaneLog_getSourceLevel("_korvane22usb", &savedUsb), 0);

	struct Case {
		const char *value;
		int result;
	};
	for (const Case c :
	    {Case{"_korvane22usb:5", 0}, Case{"0x3", 0}, Case{"9", ZULN_INVALARG}, Case{"loud", ZULN_INVALARG},
	        Case{"_korvane22usb:many", ZULN_INVALARG}, Case{"_no_such_source_:2", ZULN_NOENT}}) {
		EXPECT_EQ(setKorvaneDebugKey("loglevel", c.value), c.result) << c.value;
	}
	EXPECT_EQ(setKorvaneDebugKey("loglevel", nullptr), ZULN_FAULT);

	Korvane_LogLevel level;
	ASSERT_EQ(KorvaneLog_getSourceLevel("_korvane22usb", &level), 0);
	EXPECT_EQ(level, KORVANE_LOG_DEBUG);
	EXPECT_EQ(getKey("loglevel", &res), "3");
	EXPECT_EQ(res, 0);
	EXPECT_EQ(getKorvaneDebugKey("loglevel", nullptr, 16), ZULN_FAULT);

	// Every source appears once as name:level, separated by ';'.
	const std::string sources = getKey("logsources", &res);
	EXPECT_EQ(res, 0);
	EXPECT_NE(sources.find("_korvane22usb:5"), std::string::npos) << sources;
	EXPECT_NE(sources.back(), ';');
	EXPECT_EQ(sources.find(";;"), std::string::npos);
	uint32_t count = 0;
	ASSERT_EQ(KorvaneLog_getSources(nullptr, &count), 0);
	size_t pairs = sources.empty() ? 0 : 1;
	for (char ch : sources)
		pairs += ch == ';';
	EXPECT_EQ(pairs, count);
	// A short buffer is cut and terminated.
	const std::string cut = getKey("logsources", &res, 8);
	EXPECT_EQ(cut, sources.substr(0, 7));

	KorvaneLog_setLevel(saved);
	KorvaneLog_setSourceLevel("_korvane22usb", savedUsb);
}

// The dump file name is a plain name and the dump goes only into the
// configured directory, never through a link.
TEST(DebugKeys, DumpIsConfined) {
	int res = -1;
	EXPECT_EQ(getKey("mallocset_destination", &res), "mallocset.dmp");
	for (const char *bad : {"", "/etc/passwd", "sub/dir.dmp", "..", "../up.dmp", "a..b", ".hidden"})
		EXPECT_EQ(setKorvaneDebugKey("mallocset_destination", bad), ZULN_INVALARG) << bad;
	EXPECT_EQ(setKorvaneDebugKey("mallocset_destination", nullptr), ZULN_FAULT);
	EXPECT_EQ(getKey("mallocset_destination", &res), "mallocset.dmp");

	// No directory configured: nothing is written.
	ASSERT_EQ(setKorvaneDebugDumpDirectory(nullptr), 0);
	EXPECT_EQ(setKorvaneDebugKey("mallocset_dump", nullptr), ZULN_NOTCONFIGURED);
	EXPECT_EQ(setKorvaneDebugDumpDirectory(""), ZULN_INVALARG);

	TempDir dir;
	ASSERT_EQ(setKorvaneDebugDumpDirectory(dir.path.c_str()), 0);
	ASSERT_EQ(setKorvaneDebugKey("mallocset_destination", "dump1.dmp"), 0);
	EXPECT_EQ(getKey("mallocset_destination", &res), "dump1.dmp");
	EXPECT_EQ(setKorvaneDebugKey("mallocset_dump", nullptr), 0);
	struct stat sb;
	ASSERT_EQ(stat(dir.file("dump1.dmp").c_str(), &sb), 0);
	EXPECT_TRUE(S_ISREG(sb.st_mode));
	EXPECT_EQ(sb.st_size, 0);

	// A link planted under the dump's name is not followed.
	const int fd = open(dir.file("victim").c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "keep", 4), 4);
	close(fd);
	ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("link.dmp").c_str()), 0);
	ASSERT_EQ(setKorvaneDebugKey("mallocset_destination", "link.dmp"), 0);
	EXPECT_EQ(setKorvaneDebugKey("mallocset_dump", nullptr), ZULN_IO);
	ASSERT_EQ(stat(dir.file("victim").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_size, 4);
	EXPECT_FALSE(exists(dir.file("mallocset.dmp")));

	ASSERT_EQ(setKorvaneDebugDumpDirectory(nullptr), 0);
	ASSERT_EQ(setKorvaneDebugKey("mallocset_destination", "mallocset.dmp"), 0);
}

TEST(DebugKeys, OpenConnections) {
	int res = -1;
	const std::string json = getKey("openconnections", &res);
	ASSERT_EQ(res, 0);
	Doc doc(json);
	EXPECT_EQ(pconf_get32(doc.pc, -1, "ver"), 1);
	EXPECT_EQ(pconf_get32(doc.pc, -1, "cnt"), 0);
	EXPECT_TRUE(pconf_isarray(doc.pc, "connections"));
	EXPECT_EQ(pconf_getcount(doc.pc, "connections"), 0);
	char tiny[4];
	EXPECT_EQ(getKorvaneDebugKey("openconnections", tiny, sizeof tiny), ZULN_NOSPC);
	EXPECT_EQ(getKorvaneDebugKey("openconnections", nullptr, 0), ZULN_FAULT);
}

TEST(DebugKeys, OpenChannelsWithoutChannels) {
	int res = -1;
	getKey("openchannels", &res, 1000);
	EXPECT_EQ(res, ZULN_NOSPC);
	const std::string json = getKey("openchannels", &res);
	ASSERT_EQ(res, 0);
	EXPECT_EQ(json, "{\"channels\":[],\"cnt\":0,\"ver\":1}");
}

// Every attached channel of an open device is described; a document that
// does not fit answers 16 and leaves the device list unlocked.
TEST(DebugKeys, OpenChannelsDescribesAttachedChannels) {
	const int kChannels = 16;
	const uint32_t uid = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALINPUT, kChannels);
	ASSERT_NE(uid, 0u);
	korvane_test::FakeDevice dev(uid, 52001, "bench");
	ASSERT_EQ(dev.attach(), 0);

	int res = -1;
	// Attached but no channel open: the device's connection is not open.
	EXPECT_EQ(getKey("openchannels", &res), "{\"channels\":[],\"cnt\":0,\"ver\":1}");

	std::vector<KorvaneChannel *> channels;
	for (int i = 0; i < kChannels; i++) {
		KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALINPUT, 52001, i);
		ASSERT_NE(ch, nullptr) << i;
		channels.push_back(ch);
	}

	const std::string json = getKey("openchannels", &res);
	ASSERT_EQ(res, 0);
	{
		Doc doc(json);
		EXPECT_EQ(pconf_get32(doc.pc, -1, "ver"), 1);
		EXPECT_EQ(pconf_get32(doc.pc, -1, "cnt"), kChannels);
		EXPECT_EQ(pconf_getcount(doc.pc, "channels"), kChannels);
		EXPECT_STREQ(pconf_getstr(doc.pc, "", "channels.0.conntype"), "VIRTUAL");
		EXPECT_STREQ(pconf_getstr(doc.pc, "", "channels.0.class"), Korv_ChannelClassName[KORVCHCLASS_DIGITALINPUT]);
		EXPECT_EQ(pconf_get32(doc.pc, -1, "channels.0.network"), 0);
		EXPECT_TRUE(pconf_exists(doc.pc, "channels.0.name"));
		// Without network openers the device's place is not shown.
		EXPECT_FALSE(pconf_exists(doc.pc, "channels.0.sn"));
	}

	ASSERT_GT(json.size(), 1024u);
	getKey("openchannels", &res, 1024);
	EXPECT_EQ(res, ZULN_NOSPC);
	// The device list was released: taking it again does not stop the test.
	KorvaneLockDevices();
	KorvaneUnlockDevices();
	EXPECT_EQ(getKey("openchannels", &res, json.size() + 1), json);
	EXPECT_EQ(res, 0);

	for (KorvaneChannel *&ch : channels)
		korvane_test::closeChannel(&ch);
	dev.detach();
}
