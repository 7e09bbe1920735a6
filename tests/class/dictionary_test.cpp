// The dictionary class on real dictionary devices: the key rule, the
// store's requests with their codes, events and change callbacks, paged
// scans at the listing limit, the statistics and control views, the
// refusal of allocation-dump keys to network clients, device adding and
// removing, and dictionary files.
#include "class_fixture.h"

#include <string.h>
#include <sys/stat.h>

#include "core/debugkeys.h"
#include "core/devices.h"

using class_test::ClassTest;
using class_test::LogFile;
using class_test::Waiter;

namespace {

// Serial numbers 1 and 2 are taken by the statistics and control views, and 1000 is refused for an
// added dictionary.
constexpr int kSerial = 1500;

// What the handlers and the change callback saw, in order.
struct Seen {
	// Guards both lists, because the handlers may run on another thread than the test.
	std::mutex mu;
	std::vector<std::string> events;    // "+key=value", "~key=value", "-key"
	std::vector<std::string> callbacks; // "serial|label|type|key|value or (null)"
	Waiter waiter;

	void event(const std::string &s) {
		{
			std::lock_guard<std::mutex> g(mu);
			events.push_back(s);
		}
		// Notifies after mu is released, since the condition in waitFor takes mu itself.
		waiter.notify();
	}
	// Returns a copy, so the caller can compare it without holding the lock.
	std::vector<std::string> eventsCopy() {
		std::lock_guard<std::mutex> g(mu);
		return events;
	}
	std::vector<std::string> callbacksCopy() {
		std::lock_guard<std::mutex> g(mu);
		return callbacks;
	}
	// Empties both lists. eventsUntilMarker counts on this to start the next step with no
	// callbacks left over.
	void clear() {
		std::lock_guard<std::mutex> g(mu);
		events.clear();
		callbacks.clear();
	}
	// Waits until the event list ends with the marker's event.
	bool waitFor(const std::string &last) {
		// Looks at the last event only, so it suits a marker after which nothing else is raised.
		return waiter.until([&] {
			std::lock_guard<std::mutex> g(mu);
			return !events.empty() && events.back() == last;
		});
	}
};

Seen *gSeen = nullptr;

void onAdd(KorvaneDictionaryHandle, void *ctx, const char *key, const char *value) {
	static_cast<Seen *>(ctx)->event(std::string("+") + key + "=" + value);
}
void onUpdate(KorvaneDictionaryHandle, void *ctx, const char *key, const char *value) {
	static_cast<Seen *>(ctx)->event(std::string("~") + key + "=" + value);
}
void onRemove(KorvaneDictionaryHandle, void *ctx, const char *key) {
	static_cast<Seen *>(ctx)->event(std::string("-") + key);
}
// Does not notify the waiter: the callback runs inside the request, so the test finds its entry as
// soon as the request returns. A removal passes no value, which is recorded as "(null)".
void onChange(int serial, const char *label, void *ctx, int type, const char *key, const char *value) {
	Seen *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->callbacks.push_back(std::to_string(serial) + "|" + label + "|" + std::to_string(type) + "|" + key + "|" +
	                       (value != nullptr ? value : "(null)"));
}

// Opens a dictionary channel on the dictionary of the serial number.
KorvaneDictionaryHandle openDictionary(int serial, Seen *seen) {
	KorvaneDictionaryHandle ch = nullptr;
	EXPECT_EQ(KorvaneDictionary_create(&ch), EKORVANE_OK);
	EXPECT_EQ(Korvane_setDeviceSerialNumber(&ch->header, serial), EKORVANE_OK);
	// The handlers are set before the open, so no event after the attachment can be missed.
	// Without a Seen the channel has none.
	if (seen != nullptr) {
		EXPECT_EQ(KorvaneDictionary_setOnAddHandler(ch, onAdd, seen), EKORVANE_OK);
		EXPECT_EQ(KorvaneDictionary_setOnUpdateHandler(ch, onUpdate, seen), EKORVANE_OK);
		EXPECT_EQ(KorvaneDictionary_setOnRemoveHandler(ch, onRemove, seen), EKORVANE_OK);
	}
	EXPECT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);
	// The caller owns the handle and has to close and delete it. Only the fixture's own ch is
	// cleaned up by TearDown.
	return ch;
}

// The buffer is larger than the 65535 characters a listing can hold, so a page ends because of the
// listing limit and never because of the buffer. Filling it with 'X' makes a missing terminator
// visible. When a refusal is expected, the result is empty whatever the buffer holds.
std::string scan(KorvaneDictionaryHandle ch, const char *start, KorvaneReturnCode expect = EKORVANE_OK) {
	std::vector<char> buf(70000, 'X');
	EXPECT_EQ(KorvaneDictionary_scan(ch, start, buf.data(), buf.size()), expect) << (start ? start : "(null)");
	return expect == EKORVANE_OK ? std::string(buf.data()) : std::string();
}

// Values of 4096 characters or more would be cut here. After an expected refusal the returned text
// has no meaning, and callers ignore it.
std::string get(KorvaneDictionaryHandle ch, const char *key, KorvaneReturnCode expect = EKORVANE_OK) {
	char buf[4096] = "untouched";
	EXPECT_EQ(KorvaneDictionary_get(ch, key, buf, sizeof buf), expect) << key;
	return buf;
}

// Gives each test a dictionary named "Test Dict" with an attached channel whose events go to seen.
// Tests may close and reopen ch, but must leave it either null or open for TearDown.
class DictionaryTest : public ClassTest {
  protected:
	void SetUp() override {
		ClassTest::SetUp();
		gSeen = &seen;
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "Test Dict"), EKORVANE_OK);
		ch = openDictionary(kSerial, &seen);
	}
	void TearDown() override {
		// The change callback is not tied to a channel and holds a pointer to seen, so it is
		// removed before anything is torn down.
		KorvaneDictionary_setOnChangeCallbackHandler(nullptr, nullptr);
		closeAll();
		ClassTest::TearDown();
		gSeen = nullptr;
	}
	// Runs in the middle of some tests and again in TearDown, so it depends on the delete call
	// clearing ch through its pointer.
	void closeAll() {
		if (ch != nullptr) {
			Korvane_close(&ch->header);
			KorvaneDictionary_delete(&ch);
		}
	}
	// Sets a marker key and waits until its Add event arrives: every event
	// of the requests before it has arrived too.
	std::vector<std::string> eventsUntilMarker() {
		// Works because events arrive in the order of their requests. The marker must not exist
		// beforehand, as a set on an existing key would raise "~" instead of "+".
		EXPECT_EQ(KorvaneDictionary_set(ch, "zz_marker", "m"), EKORVANE_OK);
		EXPECT_TRUE(seen.waitFor("+zz_marker=m"));
		std::vector<std::string> e = seen.eventsCopy();
		// Drops the marker's own Add event, leaving only those of the requests under test.
		e.pop_back();
		// Removing the marker keeps it out of later scans and makes the next call an Add again.
		// Its Remove event is awaited before the lists are cleared, so it cannot turn up in the
		// next step.
		EXPECT_EQ(KorvaneDictionary_remove(ch, "zz_marker"), EKORVANE_OK);
		EXPECT_TRUE(seen.waitFor("-zz_marker"));
		seen.clear();
		return e;
	}
	Seen seen;
	KorvaneDictionaryHandle ch = nullptr;
};

// Needs no device, as the rule is a plain function. Bytes from 0x80 up are negative where char is
// signed, so both a UTF-8 word and the single bytes 0x80 and 0xff are tried. A digit is refused
// only in front: "Z9" is valid, "9abc" is not.
TEST(DictionaryKeyRule, AcceptsOnlyTheKeyAlphabetNotStartingWithADigit) {
	const struct {
		const char *key;
		int valid;
	} cases[] = {
	    {"a", 1},
	    {"_x", 1},
	    {"/path/to", 1},
	    {"Mix_09/z", 1},
	    {"Z9", 1},
	    {"_", 1},
	    {nullptr, 0},
	    {"", 0},
	    {"9abc", 0},
	    {"0", 0},
	    {"a-b", 0},
	    {"a b", 0},
	    {"a.b", 0},
	    {"\xc3\xa9t\xc3\xa9", 0},
	    {"ab\x80", 0},
	    {"ab\xff", 0},
	    {"a=b", 0},
	    {" a", 0},
	    {"a\n", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Korvane_validDictionaryKey(c.key), c.valid) << (c.key ? c.key : "(null)");
}

TEST_F(DictionaryTest, RefusedKeysAreNeverStored) {
	for (const char *key : {"", "9abc", "a-b", "a b", "a.b", "\xc3\xa9"}) {
		// Both calls are tried because either one can create a key.
		EXPECT_EQ(KorvaneDictionary_add(ch, key, "v"), EKORVANE_INVALIDARG) << key;
		EXPECT_EQ(KorvaneDictionary_set(ch, key, "v"), EKORVANE_INVALIDARG) << key;
	}
	// A null key is refused before anything is sent; a null value reaches
	// the device as a missing text.
	EXPECT_EQ(KorvaneDictionary_add(ch, nullptr, "v"), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneDictionary_set(ch, "k", nullptr), EKORVANE_UNEXPECTED);
	EXPECT_EQ(KorvaneDictionary_remove(ch, nullptr), EKORVANE_FAULT);
	// An empty listing and no events together show that nothing was stored, even briefly.
	EXPECT_EQ(scan(ch, ""), "");
	EXPECT_TRUE(eventsUntilMarker().empty());
}

// One request, its code, and the events and callbacks it raises.
TEST_F(DictionaryTest, RequestsAnswerTheirCodesAndRaiseTheirEvents) {
	KorvaneDictionary_setOnChangeCallbackHandler(onChange, &seen);
	enum Op { ADD, UPDATE, SET, REMOVE, REMOVEALL };
	// The steps build on each other, so their order matters: the second ADD of "b" is a duplicate
	// only because of the first. Removing a missing key succeeds without an event, while updating
	// one is refused. REMOVEALL raises its events in byte order, with "C" before "a".
	const struct {
		Op op;
		const char *key;
		const char *value;
		KorvaneReturnCode code;
		std::vector<std::string> events;
	} steps[] = {
	    {ADD, "b", "1", EKORVANE_OK, {"+b=1"}},
	    {ADD, "b", "2", EKORVANE_DUPLICATE, {}},
	    {UPDATE, "b", "3", EKORVANE_OK, {"~b=3"}},
	    {UPDATE, "missing", "3", EKORVANE_NOENT, {}},
	    {SET, "b", "4", EKORVANE_OK, {"~b=4"}},
	    {SET, "a", "x=y z", EKORVANE_OK, {"+a=x=y z"}},
	    {SET, "C", "", EKORVANE_OK, {"+C="}},
	    {REMOVE, "missing", nullptr, EKORVANE_OK, {}},
	    {REMOVE, "a", nullptr, EKORVANE_OK, {"-a"}},
	    {ADD, "a", "again", EKORVANE_OK, {"+a=again"}},
	    {REMOVEALL, nullptr, nullptr, EKORVANE_OK, {"-C", "-a", "-b"}},
	    {REMOVEALL, nullptr, nullptr, EKORVANE_OK, {}},
	};
	for (const auto &s : steps) {
		// Starts with a code that no step expects, so an operation missing from the switch would
		// fail.
		KorvaneReturnCode res = EKORVANE_UNEXPECTED;
		switch (s.op) {
		case ADD:
			res = KorvaneDictionary_add(ch, s.key, s.value);
			break;
		case UPDATE:
			res = KorvaneDictionary_update(ch, s.key, s.value);
			break;
		case SET:
			res = KorvaneDictionary_set(ch, s.key, s.value);
			break;
		case REMOVE:
			res = KorvaneDictionary_remove(ch, s.key);
			break;
		case REMOVEALL:
			res = KorvaneDictionary_removeAll(ch);
			break;
		}
		const std::string what = std::to_string(s.op) + " " + (s.key ? s.key : "");
		EXPECT_EQ(res, s.code) << what;
		// The callback ran inside the request, so it is complete here.
		std::vector<std::string> cbs = seen.callbacksCopy();
		// Stops on a different count, since the loop below indexes both lists together.
		ASSERT_EQ(cbs.size(), s.events.size()) << what;
		for (size_t i = 0; i < cbs.size(); i++) {
			const std::string &e = s.events[i];
			// The expected callback is derived from the event text, split at the first '='.
			// "+a=x=y z" gives key "a", type 124 and value "x=y z". "-a" has no '=', so the whole
			// rest is the key, and the value is "(null)".
			const std::string key = e.substr(1, e.find('=') == std::string::npos ? std::string::npos : e.find('=') - 1);
			const std::string type = e[0] == '+' ? "124" : e[0] == '~' ? "126" : "128";
			const std::string value = e[0] == '-' ? "(null)" : e.substr(e.find('=') + 1);
			EXPECT_EQ(cbs[i], std::to_string(kSerial) + "|Test Dict|" + type + "|" + key + "|" + value) << what;
		}
		// Switched off while the marker is set and removed, otherwise those two changes would be
		// recorded among the callbacks of the next step.
		KorvaneDictionary_setOnChangeCallbackHandler(nullptr, nullptr);
		EXPECT_EQ(eventsUntilMarker(), s.events) << what;
		KorvaneDictionary_setOnChangeCallbackHandler(onChange, &seen);
	}
}

// Cutting is not an error: a buffer of 4 receives "012" and the terminator, with code OK. The
// stored value stays whole, as the second read shows.
TEST_F(DictionaryTest, GetCutsTheValueToTheBuffer) {
	ASSERT_EQ(KorvaneDictionary_add(ch, "k", "0123456789"), EKORVANE_OK);
	char small[4] = "abc";
	EXPECT_EQ(KorvaneDictionary_get(ch, "k", small, sizeof small), EKORVANE_OK);
	EXPECT_STREQ(small, "012");
	EXPECT_EQ(get(ch, "k"), "0123456789");
	get(ch, "nokey", EKORVANE_NOENT);
	EXPECT_EQ(KorvaneDictionary_get(ch, "k", nullptr, 10), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneDictionary_scan(ch, "", nullptr, 10), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneDictionary_get(nullptr, "k", small, sizeof small), EKORVANE_FAULT);
}

// The order is that of byte values: '/' (0x2f), 'B' (0x42), '_' (0x5f), 'a' (0x61). So "a/b" comes
// before "ab". The start key itself is not listed, and a null start means the same as an empty
// one. A start that is not a stored key, like "aa", is refused instead of being rounded to the
// next key.
TEST_F(DictionaryTest, ScanListsInByteOrderFromTheKeyAfterTheStart) {
	for (const char *k : {"b", "a", "ab", "B", "_z", "/r", "a/b"})
		ASSERT_EQ(KorvaneDictionary_add(ch, k, "v"), EKORVANE_OK) << k;
	EXPECT_EQ(scan(ch, ""), "/r\nB\n_z\na\na/b\nab\nb\n");
	EXPECT_EQ(scan(ch, nullptr), "/r\nB\n_z\na\na/b\nab\nb\n");
	EXPECT_EQ(scan(ch, "a"), "a/b\nab\nb\n");
	EXPECT_EQ(scan(ch, "b"), "");
	scan(ch, "aa", EKORVANE_NOENT);
	EXPECT_EQ(KorvaneDictionary_removeAll(ch), EKORVANE_OK);
	EXPECT_EQ(scan(ch, ""), "");
}

// 300 keys of 255 characters: the first page holds 256 keys, the last of
// them ending at the 65535th character without its newline; paging from
// the last key received lists the rest; no key is ever cut.
TEST_F(DictionaryTest, ScanPagesAcrossTheListingLimit) {
	std::vector<std::string> keys;
	for (int i = 0; i < 300; i++) {
		char prefix[8];
		snprintf(prefix, sizeof prefix, "k%03d", i);
		// Four prefix characters and 251 'x' make 255, or 256 with the newline. 256 such keys take
		// 65536 characters, which is 65535 without the last newline. The zero-padded number keeps
		// byte order equal to creation order, so the result can be compared with keys directly.
		keys.push_back(std::string(prefix) + std::string(251, 'x'));
		ASSERT_EQ(KorvaneDictionary_add(ch, keys.back().c_str(), "v"), EKORVANE_OK);
	}
	std::string page = scan(ch, "");
	EXPECT_EQ(page.size(), 65535u);
	EXPECT_NE(page.back(), '\n');
	std::vector<std::string> got;
	std::string start;
	// Three scans are enough: 256 keys, then 44, then an empty page that ends the loop. The bound
	// of 10 keeps a scan that repeats itself from looping for ever.
	for (int pages = 0; pages < 10; pages++) {
		if (pages > 0)
			page = scan(ch, start.c_str());
		if (page.empty())
			break;
		EXPECT_LE(page.size(), 65535u);
		size_t pos = 0;
		while (pos < page.size()) {
			size_t nl = page.find('\n', pos);
			// The last key of a full page has no newline and ends with the page. pos then passes
			// the end and the inner loop stops.
			if (nl == std::string::npos)
				nl = page.size();
			got.push_back(page.substr(pos, nl - pos));
			pos = nl + 1;
		}
		// The next page starts after this key, which works only because it was received whole.
		start = got.back();
	}
	EXPECT_EQ(got, keys);
}

// The keys belong to the dictionary device and not to the channel, so closing the channel leaves
// them in place.
TEST_F(DictionaryTest, KeysSurviveCloseAndReopen) {
	ASSERT_EQ(KorvaneDictionary_add(ch, "kept", "yes"), EKORVANE_OK);
	closeAll();
	ch = openDictionary(kSerial, nullptr);
	EXPECT_EQ(get(ch, "kept"), "yes");
}

TEST_F(DictionaryTest, AddingAndRemovingDictionaryDevices) {
	EXPECT_EQ(KorvaneDictionary_addDictionary(1000, "x"), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneDictionary_addDictionary(kSerial, "x"), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneDictionary_removeDictionary(1000), EKORVANE_INVALIDARG);
	// 1501 is a permitted number that no dictionary carries, so the answer is NOENT and not
	// INVALIDARG as for 1000.
	EXPECT_EQ(KorvaneDictionary_removeDictionary(1501), EKORVANE_NOENT);
	ASSERT_EQ(KorvaneDictionary_add(ch, "k", "v"), EKORVANE_OK);

	EXPECT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	// The detach reaches the open channel asynchronously, so it is awaited before the refusal is
	// checked.
	EXPECT_TRUE(class_test::eventually([&] { return !KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG); }));
	EXPECT_EQ(KorvaneDictionary_add(ch, "k2", "v"), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_NOENT);

	// Added again, the dictionary starts empty and the open channel attaches
	// to it.
	EXPECT_EQ(KorvaneDictionary_addDictionary(kSerial, "again"), EKORVANE_OK);
	EXPECT_TRUE(class_test::eventually([&] { return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG) != 0; }));
	EXPECT_EQ(scan(ch, ""), "");
}

// A network device's serial number that no dictionary carries.
TEST_F(DictionaryTest, RemovingTheSerialOfAnotherDeviceDetachesNothing) {
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(203, &ucd);
	ASSERT_NE(row, nullptr);
	korvane_test::FakeDevice dev(row->uid, 4242);
	ASSERT_EQ(dev.attach(), 0);
	// The number belongs to an attached device, but only dictionaries are searched, so the answer
	// is NOENT and the device keeps its attached flag.
	EXPECT_EQ(KorvaneDictionary_removeDictionary(4242), EKORVANE_NOENT);
	EXPECT_NE(KorvaneCKFlags(dev.device(), KORVANE_ATTACHED_FLAG), 0u);
	dev.detach();
}

TEST_F(DictionaryTest, StatisticsViewReadsCountersAndIgnoresChanges) {
	KorvaneDictionary_setOnChangeCallbackHandler(onChange, &seen);
	ASSERT_EQ(KorvaneDictionary_enableStatsDictionary(), EKORVANE_OK);
	EXPECT_EQ(KorvaneDictionary_enableStatsDictionary(), EKORVANE_DUPLICATE);
	KorvaneDictionaryHandle st = openDictionary(1, nullptr);
	// The counter names are not fixed here, so the test takes the first listed key and checks the
	// shape of its value.
	const std::string keys = scan(st, "");
	ASSERT_FALSE(keys.empty());
	const std::string first = keys.substr(0, keys.find('\n'));
	const std::string value = get(st, first.c_str());
	EXPECT_FALSE(value.empty());
	EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << value;
	get(st, "no_such_counter", EKORVANE_NOENT);
	// Changes to this view are answered with OK, yet the key still answers with digits after its
	// removal and no change callback runs. The value is not compared with the earlier one, as a
	// counter may have moved.
	EXPECT_EQ(KorvaneDictionary_add(st, first.c_str(), "9"), EKORVANE_OK);
	EXPECT_EQ(KorvaneDictionary_update(st, first.c_str(), "9"), EKORVANE_OK);
	EXPECT_EQ(KorvaneDictionary_remove(st, first.c_str()), EKORVANE_OK);
	EXPECT_EQ(get(st, first.c_str()).find_first_not_of("0123456789"), std::string::npos);
	EXPECT_TRUE(seen.callbacksCopy().empty());
	// The view's handle is local to the test, so the fixture would not close it.
	Korvane_close(&st->header);
	KorvaneDictionary_delete(&st);
}

TEST_F(DictionaryTest, ControlViewReadsAndWritesDebugKeys) {
	KorvaneDictionary_setOnChangeCallbackHandler(onChange, &seen);
	ASSERT_EQ(KorvaneDictionary_enableControlDictionary(), EKORVANE_OK);
	KorvaneDictionaryHandle ct = openDictionary(2, nullptr);
	// Scanning from the start gives the whole fixed list at once, and going on after "loglevel"
	// gives nothing.
	EXPECT_EQ(scan(ct, ""), KORVANE_DEBUGKEYS_LIST);
	EXPECT_EQ(scan(ct, "loglevel"), "");
	const std::string level = get(ct, "loglevel");
	// A value that is no log level is answered with OK but leaves the level as it was.
	EXPECT_EQ(KorvaneDictionary_add(ct, "loglevel", "junk"), EKORVANE_OK);
	EXPECT_EQ(get(ct, "loglevel"), level);
	EXPECT_EQ(KorvaneDictionary_set(ct, "mallocset", "3"), EKORVANE_OK);
	EXPECT_EQ(get(ct, "mallocset"), "3");
	// Puts the setting back to "0" before the test ends.
	EXPECT_EQ(KorvaneDictionary_update(ct, "mallocset", "0"), EKORVANE_OK);
	EXPECT_EQ(get(ct, "mallocset"), "0");
	// Unlike a user dictionary, this view cannot create keys: setting an unknown one is refused.
	EXPECT_EQ(KorvaneDictionary_set(ct, "no_such_key", "1"), EKORVANE_NOENT);
	get(ct, "no_such_key", EKORVANE_NOENT);
	EXPECT_TRUE(seen.callbacksCopy().empty());
	Korvane_close(&ct->header);
	KorvaneDictionary_delete(&ct);
}

// A request that arrived from a network client reaches the device with the
// from-the-network flag: the allocation-dump keys refuse it, other keys do
// not.
TEST_F(DictionaryTest, ControlViewRefusesAllocationDumpKeysToTheNetwork) {
	ASSERT_EQ(KorvaneDictionary_enableControlDictionary(), EKORVANE_OK);
	KorvaneDictionaryHandle ct = openDictionary(2, nullptr);
	// Gives the setting a known start, so a refused write of "5" can be told from one that took
	// effect.
	ASSERT_EQ(KorvaneDictionary_set(ct, "mallocset", "0"), EKORVANE_OK);
	// The order matters: the local set of "5" comes after all the network attempts, which are each
	// checked against "0". The refusal covers reading as well as writing, and an unknown key from
	// the network still gets NOENT.
	const struct {
		uint32_t type;
		const char *key;
		bool fromNet;
		KorvaneReturnCode code;
	} cases[] = {
	    {BP_DICTIONARYSET, "mallocset", true, EKORVANE_ACCESS},
	    {BP_DICTIONARYUPDATE, "mallocset", true, EKORVANE_ACCESS},
	    {BP_DICTIONARYSET, "mallocset_destination", true, EKORVANE_ACCESS},
	    {BP_DICTIONARYSET, "mallocset_dump", true, EKORVANE_ACCESS},
	    {BP_DICTIONARYGET, "mallocset", true, EKORVANE_ACCESS},
	    {BP_DICTIONARYSET, "no_such_key", true, EKORVANE_NOENT},
	    {BP_DICTIONARYGET, "loglevel", true, EKORVANE_OK},
	    {BP_DICTIONARYSET, "mallocset", false, EKORVANE_OK},
	    {BP_DICTIONARYGET, "mallocset", false, EKORVANE_OK},
	};
	for (const auto &c : cases) {
		BridgePacket *bp = nullptr;
		// A get carries only the key, while the changing requests also need a value.
		if (c.type == BP_DICTIONARYGET) {
			ASSERT_EQ(createBridgePacket(&bp, c.type, "%s", c.key), 0);
		} else {
			ASSERT_EQ(createBridgePacket(&bp, c.type, "%s,%s", c.key, "5"), 0);
		}
		// The flag is set on the finished packet, just before it is handed to the device.
		if (c.fromNet)
			bp->flags |= BPFLAG_FROMNET;
		EXPECT_EQ(deviceBridgeInput(ct, bp, 1), c.code) << c.key << " " << c.fromNet;
		destroyBridgePacket(&bp);
		if (c.fromNet && c.code == EKORVANE_ACCESS && strcmp(c.key, "mallocset") == 0) {
			EXPECT_EQ(get(ct, "mallocset"), "0");
		}
	}
	// "5" comes from the one local set in the table.
	EXPECT_EQ(get(ct, "mallocset"), "5");
	EXPECT_EQ(KorvaneDictionary_set(ct, "mallocset", "0"), EKORVANE_OK);
	Korvane_close(&ct->header);
	KorvaneDictionary_delete(&ct);
}

// Malformed requests, as a peer could send them, straight to the device of
// each kind of dictionary.
TEST_F(DictionaryTest, MalformedRequestsAreRefusedByEveryKindOfDictionary) {
	ASSERT_EQ(KorvaneDictionary_enableStatsDictionary(), EKORVANE_OK);
	ASSERT_EQ(KorvaneDictionary_enableControlDictionary(), EKORVANE_OK);
	// The position matches the bits below: index 0 is USER (1), index 1 is STATS (2) and index 2
	// is CONTROL (4).
	KorvaneDictionaryHandle views[] = {ch, openDictionary(1, nullptr), openDictionary(2, nullptr)};
	enum { USER = 1, STATS = 2, CONTROL = 4, ALL = 7 };
	const struct {
		int where;
		uint32_t type;
		const char *format;
		KorvaneReturnCode code;
	} cases[] = {
	    {USER, BP_DICTIONARYADD, "%s", EKORVANE_UNEXPECTED},
	    {USER, BP_DICTIONARYADD, "%s,%s,%s", EKORVANE_UNEXPECTED},
	    {USER, BP_DICTIONARYUPDATE, "%s", EKORVANE_UNEXPECTED},
	    {USER, BP_DICTIONARYSET, "%s,%s,%s", EKORVANE_UNEXPECTED},
	    {USER | STATS | CONTROL, BP_DICTIONARYGET, nullptr, EKORVANE_UNEXPECTED},
	    {USER | STATS | CONTROL, BP_DICTIONARYSCAN, nullptr, EKORVANE_UNEXPECTED},
	    {USER, BP_DICTIONARYREMOVE, nullptr, EKORVANE_UNEXPECTED},
	    {CONTROL, BP_DICTIONARYSET, "%s", EKORVANE_UNEXPECTED},
	    {USER, BP_SETDATAINTERVAL, "%s", EKORVANE_UNEXPECTED},
	    {STATS | CONTROL, BP_SETDATAINTERVAL, "%s", EKORVANE_UNSUPPORTED},
	    {ALL, BP_OPENRESET, nullptr, EKORVANE_OK},
	};
	for (const auto &c : cases)
		for (int v = 0; v < 3; v++) {
			// STATS | CONTROL is 6: 6 & 1 is 0, so the user dictionary is skipped, while 6 & 2 and
			// 6 & 4 let the other two run.
			if ((c.where & (1 << v)) == 0)
				continue;
			BridgePacket *bp = nullptr;
			// Three texts are always passed, but the format decides how many go into the packet:
			// "%s" takes only "k", and a null format makes a packet without entries.
			ASSERT_EQ(createBridgePacket(&bp, c.type, c.format, "k", "v", "w"), 0);
			EXPECT_EQ(deviceBridgeInput(views[v], bp, 1), c.code) << c.type << " " << c.format << " on " << v;
			destroyBridgePacket(&bp);
		}
	// The requests with one text too many carried a valid key "k", so the empty listing shows that
	// they were refused as a whole.
	EXPECT_EQ(scan(ch, ""), "");
	EXPECT_TRUE(eventsUntilMarker().empty());
	// Starts at 1 because views[0] is the fixture's own channel, which TearDown closes.
	for (int v = 1; v < 3; v++) {
		Korvane_close(&views[v]->header);
		KorvaneDictionary_delete(&views[v]);
	}
}

// The status carries the version alone and moves to a channel of another
// dictionary; another version is refused.
TEST_F(DictionaryTest, StatusCarriesOnlyTheVersion) {
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial + 1, "other"), EKORVANE_OK);
	KorvaneDictionaryHandle other = openDictionary(kSerial + 1, nullptr);
	BridgePacket *status = nullptr;
	ASSERT_EQ(ch->getStatus(ch, &status), EKORVANE_OK);
	// A single entry, the version, is all there is: keys and values stay with their dictionary and
	// do not travel with a channel's status.
	EXPECT_EQ(status->entrycnt, 1);
	EXPECT_EQ(validateBridgePacket(status, "_class_version_=%u"), EKORVANE_OK);
	EXPECT_EQ(getBridgePacketUInt32ByName(status, "_class_version_"), 0u);
	EXPECT_EQ(other->setStatus(other, status), EKORVANE_OK);
	// The packet is destroyed before the pointer is reused for the next one.
	destroyBridgePacket(&status);
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u", 1u), 0);
	EXPECT_EQ(other->setStatus(other, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	Korvane_close(&other->header);
	KorvaneDictionary_delete(&other);
}

// Dictionary files.  A load opens the dictionary's one channel itself, so
// the fixture's channel is closed while it runs.
class DictionaryFileTest : public DictionaryTest {
  protected:
	void SetUp() override {
		DictionaryTest::SetUp();
		closeAll();
		// A writable array, because mkdtemp replaces the X characters in place.
		char dir[] = "/tmp/korvane_dict_XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		path_ = dir_ + "/dict.txt";
	}
	void TearDown() override {
		// The file and the subdirectory go first, since rmdir removes only empty directories. In
		// tests that created neither, these calls fail harmlessly.
		unlink(path_.c_str());
		rmdir((dir_ + "/sub").c_str());
		rmdir(dir_.c_str());
		DictionaryTest::TearDown();
	}
	// Replaces the file's previous text and adds no newline, so a case can end without one.
	void write(const std::string &text) {
		FILE *f = fopen(path_.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	}
	// key=value lines of the whole dictionary in key order; removeAll
	// empties it for the next load.
	std::string contents(bool removeAll = false) {
		// Opens the channel only for the reading and closes it again at the end, so the next load
		// can open it.
		ch = openDictionary(kSerial, nullptr);
		std::string out;
		const std::string keys = scan(ch, "");
		size_t pos = 0;
		while (pos < keys.size()) {
			const size_t nl = keys.find('\n', pos);
			// If the listing ended without a newline, nl would be npos and substr would stop at
			// the end of the text by itself.
			const std::string k = keys.substr(pos, nl - pos);
			out += k + "=" + get(ch, k.c_str()) + ";";
			pos = nl == std::string::npos ? keys.size() : nl + 1;
		}
		if (removeAll) {
			EXPECT_EQ(KorvaneDictionary_removeAll(ch), EKORVANE_OK);
		}
		closeAll();
		return out;
	}
	std::string dir_, path_;
};

// Blanks, tabs and carriage returns around key and value are dropped, while those inside a value
// stay. The first '=' separates the two, so "k = x = y" stores "x = y". A line with an empty key
// or an empty value is skipped, although a set request does accept an empty value. A repeated key
// keeps its last value. None of these lines makes the load fail.
TEST_F(DictionaryFileTest, LinesAreParsedTrimmedAndFiltered) {
	const struct {
		const char *file;
		const char *contents;
	} cases[] = {
	    {"a=1\nb = two words \n", "a=1;b=two words;"},
	    {"k = x = y\n", "k=x = y;"},
	    {"# c=1\n  # d=2\ne=3\n", "e=3;"}, // the blank-led '#' key is refused
	    {"=1\nf=\n  =  \nnoequals\n\ng=\t7\r\n", "g=7;"},
	    {"h=1\nh=2\n", "h=2;"},
	    {"9x=1\na-b=2\ni=ok", "i=ok;"},
	    {"\tj\t=\v8\f\n", "j=8;"},
	};
	for (const auto &c : cases) {
		write(c.file);
		EXPECT_EQ(KorvaneDictionary_loadDictionary(kSerial, path_.c_str()), EKORVANE_OK) << c.file;
		// Empties the dictionary as well, so one case cannot leak keys into the next.
		EXPECT_EQ(contents(true), c.contents) << c.file;
	}
}

TEST_F(DictionaryFileTest, RefusedKeysAreLoggedWithTheirLine) {
	// Created before the load, so that its messages are caught.
	LogFile log;
	write("a=1\n  #x=2\nb=3\n");
	EXPECT_EQ(KorvaneDictionary_loadDictionary(kSerial, path_.c_str()), EKORVANE_OK);
	EXPECT_EQ(contents(), "a=1;b=3;");
	// The key appears trimmed, and "<val>" stands in the message in place of the value. Lines are
	// counted from 1, and the load goes on to store "b" after the refusal.
	EXPECT_NE(log.find("failed to set #x=<val> in dictionary 1500: 21"), "");
	EXPECT_NE(log.find("line 2: key refused"), "");
}

// A line longer than the reading buffer is processed as pieces; a piece
// without '=' is skipped and the one after it is a line of its own.
TEST_F(DictionaryFileTest, LongLinesAreProcessedInPieces) {
	const std::string longValue(3000, 'v');
	write("a=" + longValue + "\nz=1\n");
	EXPECT_EQ(KorvaneDictionary_loadDictionary(kSerial, path_.c_str()), EKORVANE_OK);
	// The first piece holds 2047 characters: "a=" and 2045 of the 3000 'v'. The other 955 have no
	// '=' and are skipped, and "z=1" is then read as usual.
	EXPECT_EQ(contents(), "a=" + std::string(2045, 'v') + ";z=1;");
}

TEST_F(DictionaryFileTest, FailedLoadsStoreNothing) {
	EXPECT_EQ(KorvaneDictionary_loadDictionary(kSerial, (dir_ + "/missing").c_str()), EKORVANE_IO);
	// A directory opens but cannot be read: nothing is stored.
	ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
	EXPECT_EQ(KorvaneDictionary_loadDictionary(kSerial, (dir_ + "/sub").c_str()), EKORVANE_IO);
	// No dictionary of that serial number attaches.
	write("a=1\n");
	EXPECT_NE(KorvaneDictionary_loadDictionary(4321, path_.c_str()), EKORVANE_OK);
	// While the dictionary's channel is open elsewhere, the load cannot
	// open it.
	ch = openDictionary(kSerial, nullptr);
	// The file is valid, so any load that got through here would show up as "a=1;" in the final
	// check.
	EXPECT_NE(KorvaneDictionary_loadDictionary(kSerial, path_.c_str()), EKORVANE_OK);
	// contents() opens the channel itself, so it must be closed first.
	closeAll();
	EXPECT_EQ(contents(), "");
}

} // namespace
