// Game versions: reading the ProductVersion text of the game executable, and the three
// text forms the plugin names its Address Library file and mapping with.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "REL/Version.h"

namespace
{
	using REL::Version;

	// One row of the parsing table. The same text goes through the wide and the narrow reader, and
	// both must give `expected`; an empty `expected` means the text is refused, which differs from
	// reading it as 0.0.0.0.
	struct ParseCase
	{
		// Becomes part of the test's name, so GoogleTest needs it unique in the table and made of
		// letters, digits or underscores.
		const char* name;
		std::wstring text;
		std::optional<Version> expected;
	};

	// GoogleTest finds this through the namespace of ParseCase and shows the row's name when a
	// case fails, instead of its raw bytes.
	void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

	class ProductVersion : public testing::TestWithParam<ParseCase>
	{};

	TEST_P(ProductVersion, ReadsLikeStrtolPerPieceOrRefuses)
	{
		const auto& c = GetParam();
		EXPECT_EQ(REL::parse_product_version(c.text), c.expected);
		// The narrow reader agrees with the wide one.
		const std::string narrow(c.text.begin(), c.text.end());
		// The copy cuts each wchar_t to a char, so the two texts match only while the rows stay
		// ASCII.
		EXPECT_EQ(REL::parse_product_version(narrow), c.expected);
	}

	// A piece must fit a signed 32-bit number before its low 16 bits are kept: 70000 gives 70000 -
	// 65536 = 4464 and 2147483647 gives 0xFFFF, but 2147483648 is refused. Absent pieces at the
	// end count as 0, while an empty piece between or after dots refuses the whole text.
	INSTANTIATE_TEST_SUITE_P(Pieces, ProductVersion,
		testing::Values(
			ParseCase{ "four", L"1.15.216.0", Version(1, 15, 216, 0) },
			ParseCase{ "three_last_stays_zero", L"1.2.3", Version(1, 2, 3, 0) },
			ParseCase{ "one", L"7", Version(7, 0, 0, 0) },
			ParseCase{ "five_uses_first_four", L"1.2.3.4.5", Version(1, 2, 3, 4) },
			ParseCase{ "fifth_piece_not_even_read", L"1.2.3.4.junk", Version(1, 2, 3, 4) },
			ParseCase{ "truncated_to_16_bits", L"1.70000.216.0", Version(1, 4464, 216, 0) },
			ParseCase{ "int32_max", L"2147483647.0.0.0", Version(0xFFFF, 0, 0, 0) },
			ParseCase{ "int32_min", L"-2147483648.0.0.0", Version(0, 0, 0, 0) },
			ParseCase{ "negative_wraps", L"-1.0.0.0", Version(0xFFFF, 0, 0, 0) },
			ParseCase{ "space_and_sign", L" 1. +15.\t216.0", Version(1, 15, 216, 0) },
			ParseCase{ "stops_at_non_digit", L"1.15.216.0 beta", Version(1, 15, 216, 0) },
			ParseCase{ "digits_then_letters", L"1.15b.216.0", Version(1, 15, 216, 0) },
			ParseCase{ "leading_zeros", L"01.015.0216.00", Version(1, 15, 216, 0) },
			ParseCase{ "empty", L"", std::nullopt },
			ParseCase{ "letters", L"one.two.three.four", std::nullopt },
			ParseCase{ "letter_piece", L"1.x.216.0", std::nullopt },
			ParseCase{ "empty_piece", L"1..216.0", std::nullopt },
			ParseCase{ "trailing_dot", L"1.15.216.", std::nullopt },
			ParseCase{ "sign_only", L"1.-.216.0", std::nullopt },
			ParseCase{ "spaces_only", L"1.  .216.0", std::nullopt },
			ParseCase{ "above_int32", L"2147483648.0.0.0", std::nullopt },
			ParseCase{ "below_int32", L"1.-2147483649.0.0", std::nullopt },
			ParseCase{ "very_long_number", L"1.99999999999999999999999.0.0", std::nullopt }),
		[](const auto& info) { return std::string(info.param.name); });

	TEST(VersionText, JoinsDecimalPartsWithTheChosenSeparator)
	{
		const Version version(1, 15, 216, 0);
		EXPECT_EQ(version.string(), "1.15.216.0");
		EXPECT_EQ(version.string('-'), "1-15-216-0");
		EXPECT_EQ(version.string('_'), "1_15_216_0");
		EXPECT_EQ(version.wstring(), L"1.15.216.0");
		EXPECT_EQ(version.wstring(L'-'), L"1-15-216-0");
		// The largest 16-bit part prints all five digits, and small parts get no padding.
		EXPECT_EQ(Version(65535, 0, 7, 65535).string(), "65535.0.7.65535");
	}

	TEST(VersionCompare, EqualOnlyWhenAllFourPartsAre)
	{
		EXPECT_EQ(Version(1, 15, 216, 0), Version(1, 15, 216, 0));
		// Differs in the last part alone, and the next line in the first alone, so a comparison
		// that leaves out either end fails.
		EXPECT_NE(Version(1, 15, 216, 0), Version(1, 15, 216, 1));
		EXPECT_NE(Version(1, 15, 216, 0), Version(0, 15, 216, 0));
		EXPECT_EQ(Version(), Version(0, 0, 0, 0));
	}
}
