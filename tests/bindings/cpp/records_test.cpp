// The binding's value records: conversions from and to the C records, and
// the texts of cstruct()'s refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "korvane22/korvane22.hpp"

namespace {

using namespace korvane22;

// A member added to the C record, or one whose width changes its size, stops the build here.
static_assert(sizeof(KorvaneIR_CodeInfo) == 200);

// Compares every byte, including unused array slots and any padding, so cstruct() has to fill
// those the same way as the record it is compared with. A record with pointers would be compared
// by address.
template <class C>
bool sameBytes(const C &a, const C &b) {
	return std::memcmp(&a, &b, sizeof(C)) == 0;
}

// A record that cstruct() accepts. Each infrared case below changes it from there, so a refusal
// comes from the changed field and not from the rest.
IRCodeInfo sampleCode() {
	return IRCodeInfo(32, IRCodeEncoding::space, IRCodeLength::constant, 108000, 560, {9000, 4500}, {560, 1690},
	    {560, 560}, {9000, 2250, 560}, 1, 0.33, 38000, "0f0f");
}

// Every refusal of cstruct(): the record, and the text it is refused with.
TEST(BindingRecords, CstructRefusesWhatDoesNotFitWithItsText) {
	const struct {
		const char *name;
		std::function<void()> convert;
		const char *text;
	} cases[] = {
	    {"header of 3",
	        [] {
		        auto r = sampleCode();
		        r.header = {1, 2, 3};
		        (void)r.cstruct();
	        },
	        "header array must have at most 2 elements"},
	    {"one of 3",
	        [] {
		        auto r = sampleCode();
		        r.one = {1, 2, 3};
		        (void)r.cstruct();
	        },
	        "one array must have at most 2 elements"},
	    {"zero of 3",
	        [] {
		        auto r = sampleCode();
		        r.zero = {1, 2, 3};
		        (void)r.cstruct();
	        },
	        "zero array must have at most 2 elements"},
	    {"repeatCode of 27",
	        [] {
		        auto r = sampleCode();
		        // One more than the 26 slots of the C array.
		        r.repeatCode.assign(27, 1);
		        (void)r.cstruct();
	        },
	        "repeatCode array must have at most 26 elements"},
	    {"toggleMask of 33",
	        [] {
		        auto r = sampleCode();
		        // The C field has 33 bytes and the last is kept for the terminating zero, so 32
		        // characters fit and 33 do not.
		        r.toggleMask = std::string(33, 'a');
		        (void)r.cstruct();
	        },
	        "toggleMask must have at most 32 bytes"},
	    {"header before the mask",
	        [] {
		        // Both fields are too long, and the text must be the header's: this fixes the
		        // order of the checks.
		        auto r = sampleCode();
		        r.header = {1, 2, 3};
		        r.toggleMask = std::string(40, 'a');
		        (void)r.cstruct();
	        },
	        "header array must have at most 2 elements"},
	    {"satUsed of 13",
	        [] {
		        GPGSA r;
		        r.satUsed.assign(13, 1);
		        (void)r.cstruct();
	        },
	        "satUsed array must have at most 12 elements"},
	    {"satUsed of 13 in NMEAData",
	        [] {
		        NMEAData r;
		        // The text names the inner field alone, the same as for a GPGSA converted by
		        // itself.
		        r.GSA.satUsed.assign(13, 1);
		        (void)r.cstruct();
	        },
	        "satUsed array must have at most 12 elements"},
	    {"port beyond int32",
	        [] {
		        // The name is qualified because the C interface has a KorvaneServer in the global
		        // namespace too. The constructor takes the port as it is; only cstruct() refuses
		        // it.
		        korvane22::KorvaneServer r("a", "b", ServerType::deviceRemote, 0, "c", "d", 2147483648LL);
		        (void)r.cstruct();
	        },
	        "port is outside the range of a 32-bit integer (-2147483648 to 2147483647)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		try {
			c.convert();
			// Reached only when nothing was thrown. It does not end the test, so the remaining
			// cases still run, and the trace above names the one that failed.
			ADD_FAILURE() << "not refused";
		} catch (const KorvaneError &e) {
			EXPECT_EQ(e.errorCode(), ErrorCode::invalidArgument);
			EXPECT_EQ(e.description(), c.text);
			EXPECT_STREQ(e.what(), c.text);
		}
	}
}

TEST(BindingRecords, IRCodeInfoFillsTheCArraysAndTerminatesTheMask) {
	IRCodeInfo r = sampleCode();
	// An empty list is accepted and must come out as zeros in both slots.
	r.one = {};
	// Exactly the longest mask allowed: the last character lands at index 31 and the zero at 32.
	r.toggleMask = std::string(32, 'f');
	const KorvaneIR_CodeInfo c = r.cstruct();
	EXPECT_EQ(c.header[0], 9000U);
	EXPECT_EQ(c.header[1], 4500U);
	EXPECT_EQ(c.one[0], 0U);
	EXPECT_EQ(c.one[1], 0U);
	EXPECT_EQ(c.zero[1], 560U);
	EXPECT_EQ(c.repeat[2], 560U);
	// The sample has three repeat values, at 0 to 2, so the other 23 slots must be zero.
	for (int i = 3; i < 26; i++)
		EXPECT_EQ(c.repeat[i], 0U) << i;
	EXPECT_EQ(c.toggleMask[31], 'f');
	EXPECT_EQ(c.toggleMask[32], '\0');

	r.toggleMask.clear();
	const KorvaneIR_CodeInfo empty = r.cstruct();
	// The whole field is checked, not just its first byte, because records are also compared byte
	// by byte.
	for (char b : empty.toggleMask)
		EXPECT_EQ(b, '\0');
}

TEST(BindingRecords, IRCodeInfoFromCHasWholeListsAndReadsTheMaskWithinItsField) {
	KorvaneIR_CodeInfo c;
	std::memset(&c, 0, sizeof c);
	c.bitCount = 12;
	c.encoding = IR_ENCODING_RC5;
	c.repeat[0] = 7;
	std::memset(c.toggleMask, 'a', sizeof c.toggleMask); // no zero byte
	const IRCodeInfo r(c);
	// The lists take the full length of the C arrays, zeros included, although only one repeat
	// value was set.
	EXPECT_EQ(r.header.size(), 2U);
	EXPECT_EQ(r.one.size(), 2U);
	EXPECT_EQ(r.zero.size(), 2U);
	EXPECT_EQ(r.repeatCode.size(), 26U);
	EXPECT_EQ(r.repeatCode[0], 7U);
	EXPECT_EQ(r.encoding, IRCodeEncoding::RC5);
	// Reading stops at the end of the 33-byte field when no zero is found. Such a mask is longer
	// than cstruct() accepts, so this record could not be converted back.
	EXPECT_EQ(r.toggleMask, std::string(33, 'a'));
}

TEST(BindingRecords, RoundTripsGiveTheSameCRecord) {
	KorvaneIR_CodeInfo ir = sampleCode().cstruct();
	// The C records are compared, not the IRCodeInfo values: the sample's repeat list has 3
	// entries, while the one read back has 26.
	EXPECT_TRUE(sameBytes(IRCodeInfo(ir).cstruct(), ir));

	KorvaneGPS_NMEAData n;
	// Clears any padding as well as the members, which the comparison by bytes below depends on.
	std::memset(&n, 0, sizeof n);
	n.GGA.latitude = 52.5;
	n.GGA.numSatellites = 7;
	n.GSA.mode = 'A';
	n.GSA.satUsed[0] = 5;
	// Slots 1 and 2 stay zero between the two satellites, so the list must keep positions and not
	// close the gap.
	n.GSA.satUsed[3] = 12;
	n.GSA.vertDilution = 1.5;
	n.RMC.status = 'V';
	n.RMC.mode = 'N';
	n.VTG.speed = 3.25;
	const NMEAData r(n);
	EXPECT_EQ(r.GSA.satUsed.size(), 12U);
	EXPECT_EQ(r.GSA.satUsed[3], 12);
	EXPECT_EQ(r.RMC.status, 'V');
	EXPECT_TRUE(sameBytes(r.cstruct(), n));
	EXPECT_EQ(NMEAData(r.cstruct()), r);

	const KorvaneGPS_Time t{250, 30, 15, 23};
	EXPECT_TRUE(sameBytes(GPSTime(t).cstruct(), t));
	const KorvaneGPS_Date d{27, 12, 2026};
	EXPECT_EQ(GPSDate(d).year, 2026);
	EXPECT_TRUE(sameBytes(GPSDate(d).cstruct(), d));
}

TEST(BindingRecords, GPGSACstructPutsTheSatellitesFirstAndTheDilutionsInPlace) {
	// Three different dilutions, so that two of them swapped in the conversion would show.
	const GPGSA r('A', 3, {5, 12}, 1.5, 2.5, 3.5);
	const KorvaneGPS_GPGSA c = r.cstruct();
	EXPECT_EQ(c.satUsed[0], 5);
	EXPECT_EQ(c.satUsed[1], 12);
	for (int i = 2; i < 12; i++)
		EXPECT_EQ(c.satUsed[i], 0) << i;
	EXPECT_EQ(c.posnDilution, 1.5);
	EXPECT_EQ(c.horizDilution, 2.5);
	EXPECT_EQ(c.vertDilution, 3.5);
	EXPECT_EQ(c.mode, 'A');
}

TEST(BindingRecords, UnitInfoAndServerPointIntoTheirOwnTexts) {
	// The symbol is split into two literals because a hex escape takes all the hex digits that
	// follow: written as one, the C would be read as part of \xb0. The result is three bytes, two
	// for the degree sign and one for the letter.
	const Korvane_UnitInfo cu{KORVUNIT_DEGREE_CELCIUS, "degree Celsius",
	    "\xc2\xb0"
	    "C"};
	const UnitInfo u(cu);
	EXPECT_EQ(u.unit, Unit::degreeCelcius);
	EXPECT_EQ(u.symbol.size(), 3U);
	const Korvane_UnitInfo back = u.cstruct();
	// Compares the pointers themselves: the C record borrows the text of u, so it is valid only
	// while u lives and its name is unchanged.
	EXPECT_EQ(back.name, u.name.c_str());
	EXPECT_STREQ(back.symbol, cu.symbol);
	EXPECT_EQ(UnitInfo(back), u);
	EXPECT_EQ(UnitInfo(Korvane_UnitInfo{KORVUNIT_PH, "pH", ""}).symbol, "");

	const korvane22::KorvaneServer s(
	    "srv", "Device Server", ServerType::SBC, NetBase::authRequired, "127.0.0.1", "h", 5661);
	// This record borrows its texts from s in the same way, so s has to outlive it.
	const ::KorvaneServer cs = s.cstruct();
	EXPECT_EQ(cs.handle, nullptr);
	EXPECT_EQ(cs.type, KORVANESERVER_SBC);
	EXPECT_EQ(korvane22::KorvaneServer(cs), s);
	EXPECT_NE(s.flags & NetBase::authRequired, 0);

	// A lost server's report has no address; a kind without a case is kept.
	::KorvaneServer lost{"srv", "Web Server", KORVANESERVER_WWWLISTENER, 0, nullptr, "h", 0, nullptr};
	// The null address must become an empty string; a std::string cannot be built from a null
	// pointer. The kind keeps its number, 4, although the enumeration has no case for it.
	const korvane22::KorvaneServer l(lost);
	EXPECT_EQ(l.address, "");
	EXPECT_FALSE(hasCase(l.type));
	EXPECT_EQ(rawValue(l.type), 4U);
}

} // namespace
