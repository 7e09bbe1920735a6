// Tests of the text encodings: display escaping, URL encoding, base64 and
// the hexadecimal forms and dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

// Encodes, checks the reported allocation size, frees the block with that size and returns a copy
// of the text.
std::string b64(const std::string &data, uint32_t *size_out = nullptr) {
	uint32_t size = 0;
	char *t = zul_base64_encode(data.data(), static_cast<uint32_t>(data.size()), &size);
	EXPECT_NE(t, nullptr);
	// The fatal assertions work only in functions returning void, so a null result needs its own
	// exit before the text is read.
	if (t == nullptr)
		return "<null>";
	std::string s(t);
	EXPECT_LT(s.size(), size); // the text and its terminator fit the allocation
	zul_free(t, size);
	if (size_out != nullptr)
		*size_out = size;
	return s;
}

// Decodes; "<null>" when the decoder refuses.
std::string unb64(const std::string &text) {
	// An arbitrary start value, so a decoder that left the length unset would give a wrong string.
	uint32_t len = 12345;
	uint8_t *d = zul_base64_decode(text.data(), static_cast<uint32_t>(text.size()), &len);
	if (d == nullptr)
		return "<null>";
	std::string s(reinterpret_cast<char *>(d), len);
	zul_free(d, len);
	return s;
}

TEST(ZulBase64, Rfc4648Vectors) {
	struct Row {
		const char *data, *text;
	};
	const Row rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
	    {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
	for (const Row &r : rows) {
		EXPECT_EQ(b64(r.data), r.text) << r.data;
		// The empty text is left out because the decoder refuses it, so empty data does not round
		// trip.
		if (*r.data != '\0') {
			EXPECT_EQ(unb64(r.text), r.data) << r.text;
		}
	}
	// Every byte value survives, with the "+" and "/" characters.
	std::string all;
	for (int i = 0; i < 256; ++i)
		all.push_back(static_cast<char>(i));
	EXPECT_EQ(unb64(b64(all)), all);
	// The bits of FB FF BF regroup in sixes as 62, 63, 62, 63, the two values written as "+" and
	// "/".
	EXPECT_EQ(b64("\xfb\xff\xbf"), "+/+/");
}

TEST(ZulBase64, LinesOf72AndSizes) {
	uint32_t size = 0;
	// olen = len*4/3 + 4, then + olen/72 + 1.
	EXPECT_EQ(b64("abc", &size), "YWJj");
	// For 3 bytes this is 3*4/3 + 4 = 8, then 8 + 8/72 + 1 = 9. Empty data still gets 4 + 0 + 1 =
	// 5.
	EXPECT_EQ(size, 9u);
	EXPECT_EQ(b64("", &size), "");
	EXPECT_EQ(size, 5u);

	// 54 bytes make exactly 72 characters, and a full line gets its newline even when no data
	// follows. The 55th byte starts a new line: 'x' is 0x78, encoded as "eA==".
	const std::string s54(54, 'x'), s55(55, 'x'), s108(108, 'x');
	const std::string line = b64(std::string(54, 'x')).substr(0, 72);
	EXPECT_EQ(b64(s54), line + "\n");
	EXPECT_EQ(b64(s55), line + "\neA==");
	EXPECT_EQ(b64(s108), line + "\n" + line + "\n");

	// Round trip over many lengths; every line but the last holds 72 characters.
	std::string data;
	// The data grows by one byte at the end of each pass, so it holds exactly len bytes when
	// encoded.
	for (int len = 0; len <= 400; ++len) {
		const std::string text = b64(data);
		size_t start = 0;
		for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
			ASSERT_EQ(nl - start, 72u) << "length " << len;
		ASSERT_LE(text.size() - start, 72u);
		if (len > 0) {
			ASSERT_EQ(unb64(text), data) << "length " << len;
		}
		data.push_back(static_cast<char>(len * 37 + 11));
	}
}

TEST(ZulBase64, EncodeRefusesAWrappingSize) {
	const char byte = 0;
	uint32_t size = 99;
	// Only the size is computed; the data is not read.
	EXPECT_EQ(zul_base64_encode(&byte, 0xffffffffu, &size), nullptr);
	// Here the final size, about four thirds of the length, reaches 2^32. For 0x40000000 in the
	// next call it would fit, but the product with 4 is already 2^32, and that is refused too.
	EXPECT_EQ(zul_base64_encode(&byte, 0xc0000000u, nullptr), nullptr);
	EXPECT_EQ(zul_base64_encode(&byte, 0x40000000u, nullptr), nullptr);
}

TEST(ZulBase64, DecodeRules) {
	struct Row {
		std::string text, want;
	};
	// Characters outside the alphabet are dropped first, and what remains must form whole groups
	// of four. An '=' counts as zero bits: "Y=Jj" is 24, 0, 9, 35, giving 60 02 63. In the last
	// group an '=' in third place leaves one byte, whatever follows it.
	const Row rows[] = {
	    {"Y=JjYWJj", std::string("\x60\x02\x63", 3) + "abc"}, // '=' inside is zero bits
	    {"YW=j", "a"},
	    {"YWI=", "ab"},
	    {"YWJ", "<null>"},
	    {"", "<null>"},
	    {"====", std::string(1, '\0')},
	    {"YW Jj\n", "abc"}, // characters outside the alphabet are skipped
	    {"Y\x80W\xffJ*j", "abc"},
	    {"YWJjY", "<null>"}, // leftover
	    {"YWJjYW", "<null>"},
	    {"!!!!", "<null>"},
	    {"Zm9v\nYmFy\n", "foobar"},
	};
	for (const Row &r : rows)
		EXPECT_EQ(unb64(r.text), r.want) << "[" << r.text << "]";
	uint32_t len = 7;
	EXPECT_EQ(zul_base64_decode("YWJ", 3, &len), nullptr);
	// A refused text also clears the length, which held 7 before the call.
	EXPECT_EQ(len, 0u);
	// The length bounds the input: text after it is not read.
	EXPECT_EQ(unb64(std::string("YWJjYWJj").substr(0, 4)), "abc");
}

TEST(ZulEscape, DisplayForm) {
	const unsigned char src[] = {'a', 0, 0xff, '"'};
	struct Row {
		size_t size;
		const char *want;
	};
	// The full form has 9 characters, so size 10 is the first to hold it with its terminator. At
	// sizes 7 and 9 the last three characters that fit give way to "..."; at 4 and 6 the text is
	// simply cut.
	const Row rows[] = {{0, nullptr}, {1, ""}, {4, "a\\0"}, {6, "a\\0\\x"}, {7, "a\\0..."}, {9, "a\\0\\x..."},
	    {10, "a\\0\\xFF\\\""}, {32, "a\\0\\xFF\\\""}};
	for (const Row &r : rows) {
		char buf[40];
		std::memset(buf, 'X', sizeof buf);
		// The return value is the full length, 9, however little fits, so a call with a null
		// buffer and size 0 measures the text.
		EXPECT_EQ(zul_escape_string(src, sizeof src, r.size ? buf : nullptr, r.size), 9u) << r.size;
		if (r.want != nullptr) {
			EXPECT_STREQ(buf, r.want) << r.size;
		}
		// Bytes from the given size onward must keep their fill.
		for (size_t i = r.size; i < sizeof buf; ++i)
			EXPECT_EQ(buf[i], 'X') << "size " << r.size << " byte " << i;
	}
	char buf[64];
	const char all[] = "\t\n\r\\\x01\x7f ~";
	// The terminator is excluded from the source. Four two-character escapes, one of four
	// characters and three plain characters make 15; 0x7F is among the plain ones.
	EXPECT_EQ(zul_escape_string(all, sizeof all - 1, buf, sizeof buf), 15u);
	EXPECT_STREQ(buf, "\\t\\n\\r\\\\\\x01\x7f ~");
}

TEST(ZulUrl, EncodeAndCheck) {
	struct Row {
		std::string text, want;
	};
	// The third row passes its length explicitly because it begins with a zero byte. Unlike the
	// display form, URL encoding does escape 0x7F.
	const Row rows[] = {
	    {"a=b c", "a%3Db%20c"},
	    {"100%", "100%25"},
	    {std::string("\x00\x7f\x80\xff!~", 6), "%00%7F%80%FF!~"},
	    {"", ""},
	    {"plain-text_1.2", "plain-text_1.2"},
	};
	for (const Row &r : rows) {
		uint32_t size = 0;
		char *t = zul_urlencode(r.text.data(), static_cast<uint32_t>(r.text.size()), &size);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(std::string(t), r.want);
		EXPECT_EQ(size, r.want.size() + 1);
		// The reported size includes the terminator, which must be left out of the check.
		EXPECT_EQ(zul_isurlencoded(t, size - 1), 1) << r.want;
		zul_free(t, size);
	}
	struct Check {
		const char *text;
		int want;
	};
	// A percent sign needs two hexadecimal digits of either case after it, so "%%41" fails at its
	// first sign. Empty text passes.
	const Check checks[] = {{"a%3Db%20c", 1}, {"a b", 0}, {"a=b", 0}, {"%4", 0}, {"%zz", 0}, {"100%", 0}, {"%3d%3D", 1},
	    {"", 1}, {"a\x80", 0}, {"%%41", 0}};
	for (const Check &c : checks)
		EXPECT_EQ(zul_isurlencoded(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.want) << c.text;
	// The length bounds the check: "%4" cut from "%41" is refused.
	EXPECT_EQ(zul_isurlencoded("%41", 2), 0);
}

TEST(ZulHex, DataToHexAndBack) {
	const unsigned char data[] = {0x1f, 0xa0, 0x00};
	char buf[8];
	std::memset(buf, 'X', sizeof buf);
	EXPECT_EQ(zul_data2hex(data, 3, buf, sizeof buf), 6u);
	// The X in seventh place shows that no terminator is added; a caller must end the text itself.
	EXPECT_EQ(std::string(buf, 7), "1fa000X");
	std::memset(buf, 'X', sizeof buf);
	// The result is still the full 6, while the output stops after three characters, in the middle
	// of the second byte.
	EXPECT_EQ(zul_data2hex(data, 3, buf, 3), 6u);
	EXPECT_EQ(std::string(buf, 4), "1faX");

	struct Row {
		const char *text;
		size_t size;
		size_t result;
		std::string want;
	};
	// The result counts the whole digit pairs in the text, not the bytes stored: "00112233" with
	// room for 2 gives 4 but writes two bytes. An odd last digit is ignored.
	const Row rows[] = {
	    {"1f", 4, 1, "\x1f"},
	    {"1F2", 4, 1, "\x1f"},
	    {"A0ff", 4, 2, "\xa0\xff"},
	    {"zz1g", 4, 2, std::string("\x00\x10", 2)}, // a non-digit counts as 0
	    {"00112233", 2, 4, std::string("\x00\x11", 2)},
	};
	for (const Row &r : rows) {
		unsigned char out[8];
		std::memset(out, 0xee, sizeof out);
		EXPECT_EQ(zul_hex2data(r.text, std::strlen(r.text), out, r.size), r.result) << r.text;
		EXPECT_EQ(std::string(reinterpret_cast<char *>(out), r.want.size()), r.want) << r.text;
		// The fill byte after the expected data must survive, so neither an odd digit nor a short
		// buffer causes an extra write.
		EXPECT_EQ(out[r.want.size()], 0xee) << r.text;
	}
}

// The prefix of a dump line, made with the library's own formatter so that it matches however that
// writes a pointer.
std::string address(const void *p) {
	char buf[32];
	zul_snprintf(buf, sizeof buf, "%p  ", p);
	return buf;
}

TEST(ZulHex, Dumps) {
	unsigned char data[20];
	for (int i = 0; i < 20; ++i)
		data[i] = static_cast<unsigned char>(i);
	std::string line1 = address(data);
	for (int i = 0; i < 16; ++i) {
		char b[4];
		std::snprintf(b, sizeof b, "%02x ", i);
		line1 += b;
	}
	line1 += "\n";
	const std::string line2 = address(data + 16) + "10 11 12 13 ";

	// zul_hexdump writes to standard output, so its text has to be captured, and flushed before it
	// is read.
	testing::internal::CaptureStdout();
	zul_hexdump(data, 16);
	zul_hexdump(data, 20);
	fflush(stdout);
	// A full line of 16 bytes ends with its own newline, and the dump adds another at its end;
	// zul_hexdumpstr leaves that last one out.
	EXPECT_EQ(testing::internal::GetCapturedStdout(), line1 + "\n" + line1 + line2 + "\n");

	char buf[256];
	zul_hexdumpstr(data, 20, buf, sizeof buf);
	EXPECT_EQ(std::string(buf), line1 + line2);

	// A piece that fills the room exactly loses its last character to the
	// terminator and ends the dump; nothing is written beyond the size.
	const size_t a = address(data).size();
	std::memset(buf, 'X', sizeof buf);
	// The address and "00 " need a + 3 characters, leaving no room for the terminator, which
	// replaces the final space.
	zul_hexdumpstr(data, 20, buf, a + 3);
	EXPECT_EQ(std::string(buf), address(data) + "00");
	EXPECT_EQ(buf[a + 3], 'X');
	std::memset(buf, 'X', sizeof buf);
	zul_hexdumpstr(data, 0, buf, 8);
	EXPECT_STREQ(buf, "");
}

} // namespace
