// Dictionaries served by this library's own device server and opened over
// 127.0.0.1 by two clients of the same library (two connections, so two
// mirrors of each served dictionary): a change by one client reaches the
// other opener and the server's change callback but not the sender; a
// client's write to an allocation-dump key of the control dictionary is
// refused; while the dictionary is served a local open of it fails; and
// removing the dictionary detaches it on both clients.
#include <netinet/in.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/debugkeys.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "korvane22/dictionary.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/heard_texts.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 4321;
constexpr int kControlSerial = 2;
constexpr const char *kLabel = "served dictionary";

// Network mirrors of dictionaries of that serial number.
int mirrorCount(int serial) {
	int count = 0;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (isNetworkKorvane(device) && device->deviceInfo.class_ == KORVCLASS_DICTIONARY &&
		    device->deviceInfo.serialNumber == serial)
			count++;
	}
	KorvaneUnlockDevices();
	return count;
}

// This library's own dictionary of that serial number is attached.
bool ownDictionaryAttached(int serial) {
	bool found = false;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (!isNetworkKorvane(device) && device->deviceInfo.class_ == KORVCLASS_DICTIONARY &&
		    device->deviceInfo.serialNumber == serial)
			found = true;
	}
	KorvaneUnlockDevices();
	return found;
}

// Events and callbacks as text, in arrival order: "~key=value" update,
// "+key=value" add, "-key" remove; callbacks "serial|label|type|key|value".
struct Seen : korvane_test::HeardTexts {
	std::atomic<int> detaches{0};
};

void onUpdate(KorvaneDictionaryHandle, void *ctx, const char *key, const char *value) {
	static_cast<Seen *>(ctx)->add(std::string("~") + key + "=" + value);
}
void onAdd(KorvaneDictionaryHandle, void *ctx, const char *key, const char *value) {
	static_cast<Seen *>(ctx)->add(std::string("+") + key + "=" + value);
}
void onRemove(KorvaneDictionaryHandle, void *ctx, const char *key) {
	static_cast<Seen *>(ctx)->add(std::string("-") + key);
}
void onDetach(KorvaneHandle, void *ctx) { static_cast<Seen *>(ctx)->detaches.fetch_add(1); }

void onChange(int serial, const char *label, void *ctx, int type, const char *key, const char *value) {
	static_cast<Seen *>(ctx)->add(std::to_string(serial) + "|" + label + "|" + std::to_string(type) + "|" + key + "|" +
	                              (value != nullptr ? value : "(null)"));
}

std::string get(KorvaneDictionaryHandle ch, const char *key, KorvaneReturnCode *code = nullptr) {
	char buf[256] = "";
	const KorvaneReturnCode res = KorvaneDictionary_get(ch, key, buf, sizeof buf);
	if (code != nullptr)
		*code = res;
	return buf;
}

// A remote dictionary channel of a serial number, with recording handlers.
struct RemoteDictionary {
	KorvaneDictionaryHandle ch = nullptr;
	Seen seen;

	KorvaneReturnCode open(int serial) {
		KorvaneReturnCode res = KorvaneDictionary_create(&ch);
		if (res != EKORVANE_OK)
			return res;
		KorvaneHandle h = reinterpret_cast<KorvaneHandle>(ch);
		KorvaneDictionary_setOnUpdateHandler(ch, onUpdate, &seen);
		KorvaneDictionary_setOnAddHandler(ch, onAdd, &seen);
		KorvaneDictionary_setOnRemoveHandler(ch, onRemove, &seen);
		Korvane_setOnDetachHandler(h, onDetach, &seen);
		Korvane_setDeviceSerialNumber(h, serial);
		Korvane_setIsRemote(h, 1);
		return Korvane_openWaitForAttachment(
		    h, static_cast<uint32_t>(korvane_test::scaled(std::chrono::seconds(10)).count()));
	}
	~RemoteDictionary() {
		if (ch != nullptr) {
			Korvane_close(reinterpret_cast<KorvaneHandle>(ch));
			KorvaneDictionary_delete(&ch);
		}
	}
};

class ServedDictionaryTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }

	void SetUp() override {
		char path[] = "/tmp/korvane-served-dict-XXXXXX";
		const int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		path_ = path;
		const std::string text = "# loaded before it is served\ncolor = red\nshape=square\nsize = 3\n";
		ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		close(fd);

		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
		ASSERT_EQ(KorvaneDictionary_loadDictionary(kSerial, path_.c_str()), EKORVANE_OK);
		ASSERT_EQ(KorvaneDictionary_setOnChangeCallbackHandler(onChange, &server_), EKORVANE_OK);

		const int port = korvane_test::freePort();
		ASSERT_GT(port, 0);
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "dictsrv", "127.0.0.1", port, "pw", &handle_), EKORVANE_OK);
		ASSERT_EQ(KorvaneNet_addServer("dict-a", "127.0.0.1", port, "pw", 0), EKORVANE_OK);
		ASSERT_EQ(KorvaneNet_addServer("dict-b", "127.0.0.1", port, "pw", 0), EKORVANE_OK);
		ASSERT_TRUE(eventually([] { return mirrorCount(kSerial) == 2; })) << "the dictionary was not mirrored twice";
		ASSERT_EQ(a_.open(kSerial), EKORVANE_OK);
		ASSERT_EQ(b_.open(kSerial), EKORVANE_OK);
	}
	void TearDown() override {
		KorvaneDictionary_setOnChangeCallbackHandler(nullptr, nullptr);
		if (handle_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&handle_), EKORVANE_OK);
		}
		KorvaneNet_removeServer("dict-a");
		KorvaneNet_removeServer("dict-b");
		(void)KorvaneDictionary_removeDictionary(kSerial);
		EXPECT_TRUE(eventually([] { return mirrorCount(kSerial) == 0; }));
		unlink(path_.c_str());
	}

	std::string path_;
	KorvaneServer *handle_ = nullptr;
	Seen server_;
	RemoteDictionary a_;
	RemoteDictionary b_;
};

TEST_F(ServedDictionaryTest, AChangeReachesTheOtherOpenerAndTheServerButNotTheSender) {
	char keys[256] = "";
	ASSERT_EQ(KorvaneDictionary_scan(a_.ch, nullptr, keys, sizeof keys), EKORVANE_OK);
	EXPECT_STREQ(keys, "color\nshape\nsize\n") << "the loaded dictionary is what the clients see";

	const std::string label = std::to_string(kSerial) + "|" + kLabel + "|";
	ASSERT_EQ(KorvaneDictionary_set(b_.ch, "color", "blue"), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return a_.seen.has("~color=blue"); })) << "the other opener missed the change";
	EXPECT_TRUE(eventually([&] { return server_.has(label + "126|color|blue"); })) << "no change callback";
	EXPECT_EQ(get(a_.ch, "color"), "blue");

	// Events reach each client in order: once the sender has the other
	// client's later change, its own earlier one would have come first.
	ASSERT_EQ(KorvaneDictionary_update(a_.ch, "shape", "round"), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return b_.seen.has("~shape=round"); }));
	ASSERT_EQ(KorvaneDictionary_add(b_.ch, "marker", "1"), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return a_.seen.has("+marker=1"); }));
	ASSERT_EQ(KorvaneDictionary_remove(a_.ch, "size"), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return b_.seen.has("-size"); }));

	EXPECT_EQ(a_.seen.copy(), (std::vector<std::string>{"~color=blue", "+marker=1"}));
	EXPECT_EQ(b_.seen.copy(), (std::vector<std::string>{"~shape=round", "-size"}));
	EXPECT_TRUE(eventually([&] { return server_.copy().size() == 4; }));
	EXPECT_EQ(server_.copy(), (std::vector<std::string>{label + "126|color|blue", label + "126|shape|round",
	                              label + "124|marker|1", label + "128|size|(null)"}));

	// The device's refusals travel back to the client unchanged.
	EXPECT_EQ(KorvaneDictionary_add(b_.ch, "marker", "2"), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneDictionary_update(b_.ch, "nothing", "x"), EKORVANE_NOENT);
	EXPECT_EQ(KorvaneDictionary_set(b_.ch, "9lives", "x"), EKORVANE_INVALIDARG);
}

TEST_F(ServedDictionaryTest, ANetworkWriteToAnAllocationDumpKeyIsRefused) {
	const KorvaneReturnCode enabled = KorvaneDictionary_enableControlDictionary();
	ASSERT_TRUE(enabled == EKORVANE_OK || enabled == EKORVANE_DUPLICATE) << enabled;
	ASSERT_TRUE(eventually([] { return mirrorCount(kControlSerial) == 2; }));
	RemoteDictionary control;
	ASSERT_EQ(control.open(kControlSerial), EKORVANE_OK);

	std::vector<char> before(KORVANE_DEBUGKEY_BUFSIZE);
	ASSERT_EQ(getKorvaneDebugKey("mallocset", before.data(), before.size()), EKORVANE_OK);
	EXPECT_EQ(KorvaneDictionary_set(control.ch, "mallocset", "3"), EKORVANE_ACCESS);
	EXPECT_EQ(KorvaneDictionary_update(control.ch, "mallocset", "3"), EKORVANE_ACCESS);
	EXPECT_EQ(KorvaneDictionary_set(control.ch, "mallocset_destination", "/tmp"), EKORVANE_ACCESS);
	EXPECT_EQ(KorvaneDictionary_set(control.ch, "mallocset_dump", "1"), EKORVANE_ACCESS);
	KorvaneReturnCode code = EKORVANE_OK;
	(void)get(control.ch, "mallocset", &code);
	EXPECT_EQ(code, EKORVANE_ACCESS);
	std::vector<char> after(KORVANE_DEBUGKEY_BUFSIZE);
	ASSERT_EQ(getKorvaneDebugKey("mallocset", after.data(), after.size()), EKORVANE_OK);
	EXPECT_STREQ(after.data(), before.data()) << "a refused write changed the key";

	// Other keys stay readable over the network.
	code = EKORVANE_UNEXPECTED;
	(void)get(control.ch, "loglevel", &code);
	EXPECT_EQ(code, EKORVANE_OK);
}

TEST_F(ServedDictionaryTest, WhileServedALocalOpenAndALoadFail) {
	KorvaneDictionaryHandle local = nullptr;
	ASSERT_EQ(KorvaneDictionary_create(&local), EKORVANE_OK);
	KorvaneHandle h = reinterpret_cast<KorvaneHandle>(local);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(h, kSerial), EKORVANE_OK);
	ASSERT_EQ(Korvane_setIsLocal(h, 1), EKORVANE_OK);
	EXPECT_NE(Korvane_openWaitForAttachment(h, 1000), EKORVANE_OK);
	int attached = 1;
	EXPECT_EQ(Korvane_getAttached(h, &attached), EKORVANE_OK);
	EXPECT_EQ(attached, 0);
	Korvane_close(h);
	EXPECT_EQ(KorvaneDictionary_delete(&local), EKORVANE_OK);

	// A load opens the dictionary locally too: it fails and stores nothing.
	char path[] = "/tmp/korvane-served-dict-XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "extra = 1\n", 10), 10);
	close(fd);
	EXPECT_NE(KorvaneDictionary_loadDictionary(kSerial, path), EKORVANE_OK);
	unlink(path);
	KorvaneReturnCode code = EKORVANE_OK;
	(void)get(a_.ch, "extra", &code);
	EXPECT_EQ(code, EKORVANE_NOENT);

	// The clients keep the channel.
	EXPECT_EQ(get(a_.ch, "color"), "red");
	EXPECT_EQ(KorvaneDictionary_set(b_.ch, "color", "green"), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return a_.seen.has("~color=green"); }));
}

// The process is the server and both clients: removing the dictionary
// removes its own device, which detaches on both clients, and never one
// of the clients' mirrors.
TEST_F(ServedDictionaryTest, RemovingTheServedDictionaryDetachesItOnBothClients) {
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	EXPECT_FALSE(ownDictionaryAttached(kSerial));
	EXPECT_TRUE(eventually([&] { return a_.seen.detaches.load() == 1 && b_.seen.detaches.load() == 1; }))
	    << a_.seen.detaches.load() << " " << b_.seen.detaches.load();
	EXPECT_TRUE(eventually([] { return mirrorCount(kSerial) == 0; }));
	EXPECT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_NOENT);
	// The serial number is free again for a new, empty dictionary.
	EXPECT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
}

} // namespace
