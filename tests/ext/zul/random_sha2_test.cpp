// Random bytes and SHA-2: FIPS 180 example digests, padding boundaries,
// piecewise updates, context wiping and the random device reader.

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zul/zul_notice.h"
#include "zul/zul_random.h"
#include "zul/zul_sha2.h"

namespace {

// 56 bytes, or 448 bits, and the next text 112 bytes, or 896 bits: the shortest lengths at which
// the padding no longer fits into the last 64-byte or 128-byte block.
const std::string kM448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kM896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";
const std::string kMillionA(1000000, 'a');

// Bytes 0, 1, 2, ... of the given length (for the padding boundaries).
std::string counting(size_t n) {
	// The first byte is zero and the values wrap after 255, so the text must travel with its
	// length and not as a C string.
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = char(i & 0xff);
	return s;
}

// The pointer is valid only as long as the string. For a call such as bytes("abc") the temporary
// lives until the end of the full expression, which covers the hash call it is passed to.
const sha2_byte *bytes(const std::string &s) { return reinterpret_cast<const sha2_byte *>(s.data()); }

// One SHA-2 variant behind a common face.
struct Variant {
	const char *name;
	size_t digestLen;
	char *(*data)(const sha2_byte *, size_t, char *);
	// Hashes msg fed in pieces of the given sizes (cycled) to hex text.
	std::string (*pieces)(const std::string &, const std::vector<size_t> &);
};

// The context type and its three functions are template arguments, so each instance is a plain
// function that fits the pieces pointer of Variant. An empty message skips the loop and goes
// straight from Init to End.
template <class Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const sha2_byte *, size_t), char *(*End)(Ctx *, char *),
    size_t Len>
std::string hashPieces(const std::string &msg, const std::vector<size_t> &sizes) {
	Ctx ctx;
	Init(&ctx);
	size_t off = 0, i = 0;
	while (off < msg.size()) {
		// Takes the sizes in turn, starting over at the end of the list, and cuts the last piece
		// to what is left: 112 bytes with {55, 9, 200} are fed as 55, 9 and 48. The list must not
		// be empty, and it needs a size above 0 or the loop would not advance.
		const size_t n = std::min(sizes[i++ % sizes.size()], msg.size() - off);
		Update(&ctx, bytes(msg) + off, n);
		off += n;
	}
	// Two hex digits for each digest byte and the terminator.
	char hex[Len * 2 + 1];
	End(&ctx, hex);
	return hex;
}

const Variant kSha256 = {
    "SHA-256", 32, zul_SHA256_Data, hashPieces<SHA256_CTX, zul_SHA256_Init, zul_SHA256_Update, zul_SHA256_End, 32>};
const Variant kSha384 = {
    "SHA-384", 48, zul_SHA384_Data, hashPieces<SHA384_CTX, zul_SHA384_Init, zul_SHA384_Update, zul_SHA384_End, 48>};
const Variant kSha512 = {
    "SHA-512", 64, zul_SHA512_Data, hashPieces<SHA512_CTX, zul_SHA512_Init, zul_SHA512_Update, zul_SHA512_End, 64>};

struct Vector {
	const Variant *v;
	std::string msg;
	const char *hex;
};

const std::vector<Vector> &vectors() {
	// The lengths sit on both sides of the padding limit. SHA-256 adds at least one byte and an
	// 8-byte length, so 55 bytes fill one 64-byte block and 56 need a second. SHA-384 and SHA-512
	// add one byte and a 16-byte length, which puts the limit between 111 and 112. Keep the order
	// of the rows: a test below picks one by index.
	static const std::vector<Vector> table = {
	    {&kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
	    {&kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	    {&kSha256, kM448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	    {&kSha256, kM896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
	    {&kSha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	    {&kSha256, counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
	    {&kSha256, counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
	    {&kSha256, counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
	    {&kSha256, counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
	    {&kSha384, "",
	        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
	    {&kSha384, "abc",
	        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
	    {&kSha384, kM448,
	        "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
	    {&kSha384, kM896,
	        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
	    {&kSha384, kMillionA,
	        "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
	    {&kSha384, counting(111),
	        "f5f9fe110d809d34029de262a01b208356caec6e054c7f926b2591f6c9780579d4b59f5578c6f531a84f158a33660cef"},
	    {&kSha384, counting(112),
	        "33ba080ec0ccb378e4e95fed3b26c23aa1a280476e007519ee47f60cd9c5c8a65d627259a9aa2fd33ca06d3c14ee5548"},
	    {&kSha512, "",
	        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47"
	        "417a81a538327af927da3e"},
	    {&kSha512, "abc",
	        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
	        "3ce80e2a9ac94fa54ca49f"},
	    {&kSha512, kM448,
	        "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a7"
	        "1dd70354ec631238ca3445"},
	    {&kSha512, kM896,
	        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6"
	        "dd26545e96e55b874be909"},
	    {&kSha512, kMillionA,
	        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c"
	        "49aa2e4eadb217ad8cc09b"},
	    {&kSha512, counting(111),
	        "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc31599e6c834de3a3235327af0b51ff57bf7acf1974a"
	        "73014d9c3953812edc7c8d"},
	    {&kSha512, counting(112),
	        "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a750e11c1bd867cc2f96dace8c8b74abd2d5c4f236be"
	        "444e77d30d1916174070b9"},
	    {&kSha512, counting(128),
	        "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b8351fc5c9b4ca513eba6f80bc7b1d1fdad4abd13491cb"
	        "824d61b08d8c0e1561b3f7"},
	};
	return table;
}

// Data answers the position of the terminator after lower-case hex text.
TEST(Sha2, DataMatchesReferenceDigests) {
	for (const auto &t : vectors()) {
		SCOPED_TRACE(std::string(t.v->name) + " of " + std::to_string(t.msg.size()) + " bytes");
		// Room for the longest result, 128 digits and the terminator, plus one byte that must stay
		// untouched.
		char hex[129 + 1];
		// Z is no hex digit, so a leftover byte can't be taken for output.
		std::memset(hex, 'Z', sizeof hex);
		char *end = t.v->data(bytes(t.msg), t.msg.size(), hex);
		EXPECT_STREQ(hex, t.hex);
		EXPECT_EQ(end, hex + 2 * t.v->digestLen);
		EXPECT_EQ(hex[2 * t.v->digestLen + 1], 'Z') << "wrote past the terminator";
	}
}

// Piecewise updates cross the block buffer in every way: pieces smaller
// than, equal to and larger than a block, and odd remainders.
TEST(Sha2, PiecewiseUpdatesMatchOneShot) {
	// The sizes are chosen around the 64-byte and 128-byte blocks. In the second list 63 + 1
	// completes a block through the buffer, 64 is a whole block, and 65 leaves one byte over.
	const std::vector<std::vector<size_t>> splits = {{1}, {63, 1, 64, 65}, {127, 129, 3}, {55, 9, 200}};
	for (const auto &t : vectors()) {
		// The million-byte message is left out of this loop, where it would also be fed one byte
		// at a time; a single split of it follows at the end.
		if (t.msg.size() > 1000)
			continue;
		for (const auto &s : splits) {
			SCOPED_TRACE(std::string(t.v->name) + " of " + std::to_string(t.msg.size()) + " bytes, first piece " +
			             std::to_string(s[0]));
			EXPECT_EQ(t.v->pieces(t.msg, s), t.hex);
		}
	}
	// Row 20 is the SHA-512 digest of the million-byte message, so adding or moving rows before it
	// means changing this index.
	EXPECT_EQ(kSha512.pieces(kMillionA, {4096, 1, 333}), vectors()[20].hex);
}

TEST(Sha2, FinishWipesContext) {
	const std::vector<unsigned char> zero256(sizeof(SHA256_CTX), 0);
	SHA256_CTX c256;
	zul_SHA256_Init(&c256);
	zul_SHA256_Update(&c256, bytes("abc"), 3);
	// A null digest drops the result, but the context must be cleared all the same.
	zul_SHA256_Final(nullptr, &c256);
	EXPECT_EQ(std::memcmp(&c256, zero256.data(), sizeof c256), 0) << "Final without digest";

	// The wipe also removed the starting state, so the context has to be initialised again before
	// it is reused.
	zul_SHA256_Init(&c256);
	zul_SHA256_Update(&c256, bytes("abc"), 3);
	sha2_byte digest[32];
	zul_SHA256_Final(digest, &c256);
	// First and last byte of the SHA-256 digest of "abc" in the table above.
	EXPECT_EQ(digest[0], 0xba);
	EXPECT_EQ(digest[31], 0xad);
	EXPECT_EQ(std::memcmp(&c256, zero256.data(), sizeof c256), 0) << "Final with digest";

	// The zeros are sized by SHA512_CTX but compared over the size of a SHA384_CTX, so the latter
	// must not be larger.
	const std::vector<unsigned char> zero512(sizeof(SHA512_CTX), 0);
	SHA384_CTX c384;
	zul_SHA384_Init(&c384);
	zul_SHA384_Update(&c384, bytes("abc"), 3);
	// Without a text buffer the answer is null, and the context is wiped as well.
	EXPECT_EQ(zul_SHA384_End(&c384, nullptr), nullptr);
	EXPECT_EQ(std::memcmp(&c384, zero512.data(), sizeof c384), 0) << "End without buffer";

	sha2_byte d384[48];
	zul_SHA384_Init(&c384);
	zul_SHA384_Update(&c384, bytes("abc"), 3);
	zul_SHA384_Final(d384, &c384);
	EXPECT_EQ(d384[0], 0xcb);
	EXPECT_EQ(d384[47], 0xa7);
	EXPECT_EQ(std::memcmp(&c384, zero512.data(), sizeof c384), 0);

	zul_SHA256_Init(nullptr); // ignored
	// With length 0 the null pointers don't matter; the death test below passes length 1 and
	// expects the process to stop.
	zul_SHA256_Update(nullptr, nullptr, 0);
	zul_SHA512_Update(nullptr, nullptr, 0);
}

TEST(Sha2DeathTest, NullArgumentsAreFatal) {
	SHA256_CTX c256;
	zul_SHA256_Init(&c256);
	// The pattern is a regular expression, so the brackets and asterisks of the message are
	// escaped. The statement runs in a child process, which leaves this one alive for the checks
	// that follow.
	EXPECT_DEATH(
	    zul_SHA256_Update(&c256, nullptr, 1), "\\(context != \\(SHA256_CTX\\*\\)0 && data != \\(sha2_byte\\*\\)0\\)");
	// The message names SHA512_CTX although the call is the SHA-384 one.
	EXPECT_DEATH(zul_SHA384_Update(nullptr, bytes("a"), 1),
	    "\\(context != \\(SHA512_CTX\\*\\)0 && data != \\(sha2_byte\\*\\)0\\)");
	EXPECT_DEATH(zul_SHA256_Final(nullptr, nullptr), "context");
	EXPECT_DEATH(zul_SHA512_End(nullptr, nullptr), "context");
}

// ---- random bytes ----

std::vector<std::string> notices(zul_iop *iop) {
	std::vector<std::string> out;
	// The lambda captures nothing so that it can serve as a plain function pointer; the vector
	// reaches it through the context argument instead.
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int) {
		    static_cast<std::vector<std::string> *>(ctx)->push_back(zul_notice_get_message(n));
	    },
	    &out, 0);
	return out;
}

TEST(Random, SeedIsRefused) {
	zul_iop *iop = zul_iop_alloc();
	// A non-null marker that is not dereferenced. It shows that a failed allocation sets the
	// caller's pointer to null instead of leaving it alone.
	zulrandom *rnd = reinterpret_cast<zulrandom *>(0x1);
	const unsigned char seed = 7;
	EXPECT_EQ(zulrandom_alloc(iop, &seed, 1, &rnd), ZULN_INVAL);
	EXPECT_EQ(rnd, nullptr);
	EXPECT_EQ(notices(iop), std::vector<std::string>{"seedable source not implemented"});
	zul_iop_release(&iop);
}

TEST(Random, ReadsFromDevice) {
	zulrandom *rnd = nullptr;
	ASSERT_EQ(zulrandom_alloc(nullptr, nullptr, 0, &rnd), 0);
	ASSERT_NE(rnd, nullptr);
	unsigned char a[32], b[32];
	std::memset(a, 0, sizeof a);
	std::memset(b, 0, sizeof b);
	EXPECT_EQ(zulrandom_getbytes(rnd, nullptr, a, sizeof a), 0);
	EXPECT_EQ(zulrandom_getbytes(rnd, nullptr, b, sizeof b), 0);
	// Two 32-byte reads being equal by chance is practically impossible, so equality would mean
	// that the buffers were not filled with fresh bytes.
	EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
	EXPECT_EQ(zulrandom_getbytes(rnd, nullptr, a, 0), 0);
	zulrandom_free(&rnd);
	EXPECT_EQ(rnd, nullptr);
	zulrandom_free(&rnd); // a second free is harmless
}

// The reader continues short reads until the buffer is full, and a read
// that ends early (no more data) is a failure.  A pipe stands in for the
// device so that the bytes arrive in several pieces.
TEST(Random, ShortReadsAreContinuedAndEndIsFailure) {
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	zulrandom *rnd = nullptr;
	ASSERT_EQ(zulrandom_alloc(nullptr, nullptr, 0, &rnd), 0);
	// The device descriptor is closed first so that it isn't lost. From then on rnd owns the read
	// end of the pipe and closes it when freed.
	close(rnd->fd);
	rnd->fd = fds[0];

	// The first two writes make up exactly the 32 bytes of the first request, holding 1 to 32 in
	// order. The pauses let the reader drain one piece before the next arrives.
	std::thread writer([w = fds[1]] {
		const unsigned char chunk1[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
		unsigned char chunk2[22];
		for (int i = 0; i < 22; i++)
			chunk2[i] = static_cast<unsigned char>(11 + i);
		EXPECT_EQ(write(w, chunk1, sizeof chunk1), 10);
		usleep(20000);
		EXPECT_EQ(write(w, chunk2, sizeof chunk2), 22);
		usleep(20000);
		EXPECT_EQ(write(w, chunk1, 5), 5);
		close(w);
	});
	unsigned char buf[32];
	EXPECT_EQ(zulrandom_getbytes(rnd, nullptr, buf, sizeof buf), 0);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(buf[i], i + 1) << i;

	zul_iop *iop = zul_iop_alloc();
	// Eight bytes are asked for, but the writer sends five and closes its end, so the reader gets
	// five bytes and then the end of the data.
	EXPECT_EQ(zulrandom_getbytes(rnd, iop, buf, 8), ZULN_IO);
	EXPECT_EQ(notices(iop), std::vector<std::string>{"failed to read"});
	EXPECT_EQ(buf[4], 5);
	writer.join();
	zul_iop_release(&iop);
	zulrandom_free(&rnd);
	// Asking for the flags of a closed descriptor fails with -1, which shows that the free closed
	// the read end. The writer closed the other end.
	EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "descriptor left open";
}

// Descriptor 0 is closed on free like any other.
TEST(Random, FreeClosesDescriptorZero) {
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// Keeps a second descriptor for standard input, since 0 is about to be replaced and then
	// closed.
	const int saved = dup(0);
	ASSERT_GE(saved, 0);
	// Puts a known open pipe on descriptor 0, so the result doesn't depend on how the test was
	// started.
	ASSERT_EQ(dup2(fds[0], 0), 0);
	zulrandom *rnd = nullptr;
	ASSERT_EQ(zulrandom_alloc(nullptr, nullptr, 0, &rnd), 0);
	close(rnd->fd);
	rnd->fd = 0;
	zulrandom_free(&rnd);
	EXPECT_EQ(fcntl(0, F_GETFD), -1);
	// Gives standard input back to the tests that follow; only then can the saved copy be closed.
	dup2(saved, 0);
	close(saved);
	close(fds[0]);
	close(fds[1]);
}

// When the device cannot be opened the answer is ZULN_ERR with the
// platform's reason, and nothing stays allocated.  Runs in a child whose
// descriptor limit forbids any new open.
int allocWithoutDescriptors() {
	zul_iop *iop = zul_iop_alloc();
	// A limit of 0 stops new descriptors from being opened but leaves those already open working.
	// The hard limit drops too, and an ordinary process can't raise it again, so this must not run
	// in the main test process.
	const struct rlimit none = {0, 0};
	setrlimit(RLIMIT_NOFILE, &none);
	zulrandom *rnd = reinterpret_cast<zulrandom *>(0x1);
	const int rc = zulrandom_alloc(iop, nullptr, 0, &rnd);
	const auto msgs = notices(iop);
	// All conditions are folded into one flag because the parent sees only the exit status, 0 for
	// success.
	const bool ok = rc == ZULN_ERR && rnd == nullptr && msgs.size() == 1 &&
	                msgs[0] == "failed to open /dev/random: Too many open files";
	zul_iop_release(&iop);
	return ok ? 0 : 1;
}

// _Exit ends the child at once, without exit handlers or static destructors, so its status is just
// the function's answer.
TEST(RandomDeathTest, OpenFailureIsReported) {
	EXPECT_EXIT(std::_Exit(allocWithoutDescriptors()), testing::ExitedWithCode(0), "");
}

} // namespace
