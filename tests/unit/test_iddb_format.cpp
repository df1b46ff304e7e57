// Decoding Address Library files: the packed entries with their eight codes and the
// pointer-size scaling, the headers of formats 1, 2 and 5, the lookups in a sorted and
// a direct table, and every way a file is refused. Files come from the test writer,
// spoiled in one named way where a case needs it.

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressLibraryWriter.h"
#include "REL/IDDBFormat.h"

namespace
{
	using REL::Version;
	using REL::iddb::Entry;
	using REL::iddb::Error;
	using Bytes = std::vector<std::uint8_t>;

	// The game version handed to decode. A file is accepted if its own version agrees in the low
	// 16 bits of each part, so the writer's default version has to agree with this one too.
	const Version game(1, 15, 216, 0);

	// The size of the output span tells unpack how many entries to decode, so count must match
	// what the bytes are meant to hold. The error is checked here without stopping the test, and
	// callers that expect a failure can drop the result.
	std::vector<Entry> unpack_all(const Bytes& bytes, std::size_t count, std::int32_t pointer_size, Error expected = Error::none)
	{
		std::vector<Entry> out(count);
		EXPECT_EQ(REL::iddb::unpack(bytes, pointer_size, out), expected);
		return out;
	}

	// Turns the writer's entries into the reader's type without changing their order, so whole
	// tables can be compared with ==.
	std::vector<Entry> as_entries(const std::vector<vh::test::AddressEntry>& entries)
	{
		std::vector<Entry> out;
		for (const auto& e : entries) {
			out.push_back({ e.id, e.offset });
		}
		return out;
	}

	// Four entries of the worked example, pointer size 8, in file order.
	const Bytes worked_example{ 0x76, 0x64, 0x00, 0x00, 0x10, 0x00, 0x00, 0x91, 0xA2, 0x05, 0x03, 0x43, 0x02, 0x20, 0x00 };

	// The low nibble of a type byte is the ID code, the high nibble the offset code, and the ID's
	// operand comes first. 0x76 reads ID 0x0064 = 100 and offset 0x1000. 0x91 gives 101 and (0x200
	// + 1) * 8 = 0x1008. 0xA2 adds 5 to the ID and 3 to the scaled offset: 106 and 0x204 * 8 =
	// 0x1020. 0x43 takes 2 from the ID and adds 0x20 to the unscaled offset: 104 and 0x1040.
	TEST(PackedEntries, WorkedExampleDecodesSortsAndLooksUp)
	{
		std::size_t consumed = 0;
		std::vector<Entry> entries(4);
		ASSERT_EQ(REL::iddb::unpack(worked_example, 8, entries, &consumed), Error::none);
		EXPECT_EQ(consumed, worked_example.size());
		EXPECT_EQ(entries, (std::vector<Entry>{ { 100, 0x1000 }, { 101, 0x1008 }, { 106, 0x1020 }, { 104, 0x1040 } }));

		// The file holds 106 before 104, and lookup_sorted relies on ascending IDs, so the sort
		// has to come before the lookups.
		REL::iddb::sort_entries(entries);
		EXPECT_EQ(entries, (std::vector<Entry>{ { 100, 0x1000 }, { 101, 0x1008 }, { 104, 0x1040 }, { 106, 0x1020 } }));

		EXPECT_EQ(REL::iddb::lookup_sorted(entries, 4, 104).value, 0x1040u);
		EXPECT_EQ(REL::iddb::lookup_sorted(entries, 4, 100).value, 0x1000u);
		EXPECT_EQ(REL::iddb::lookup_sorted(entries, 4, 106).value, 0x1020u);
		// Covers an ID below the first, one in a gap, one just above the last, and the two ends of
		// the 64-bit range.
		for (const std::uint64_t missing : { 0ull, 99ull, 105ull, 107ull, ~0ull }) {
			EXPECT_EQ(REL::iddb::lookup_sorted(entries, 4, missing).error, Error::not_found) << missing;
		}
	}

	TEST(PackedEntries, WorkedExampleAsAWholeFile)
	{
		const auto file = vh::test::write_packed({ .address_count = 4 }, worked_example);
		// The false says that this is not a format 0 file, so decode takes the format from the
		// file's first field.
		const auto db = REL::iddb::decode(file, false, game);
		ASSERT_TRUE(db) << static_cast<int>(db.error);
		EXPECT_EQ(db.value.format, 2);
		EXPECT_EQ(db.value.offset(104).value, 0x1040u);
		EXPECT_EQ(db.value.offset(105).error, Error::not_found);
		EXPECT_EQ(db.value.offset(107).error, Error::not_found);
	}

	// One entry after a first that sets the previous ID to 1000 and offset to 0x5000
	// (type 0x00: both codes 0, each a full u64).
	struct CodeCase
	{
		const char* name;
		Bytes entry;         // type byte and operands
		// The ID rows use offset code 1, so their offset is 0x5001 unless the row is wrong; the
		// offset rows use ID code 1, so their ID is 1001. A mismatch therefore points at the code
		// under test.
		Entry expected;
	};

	void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

	Bytes with_start(const Bytes& entry)
	{
		// One type byte and two little-endian u64 values, 17 bytes in total. The truncation loop
		// in the test starts at that number, so the two must change together.
		Bytes bytes{ 0x00, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0, 0, 0, 0, 0, 0 };
		bytes.insert(bytes.end(), entry.begin(), entry.end());
		return bytes;
	}

	class EveryCode : public testing::TestWithParam<CodeCase>
	{};

	TEST_P(EveryCode, AppliesToThePreviousValue)
	{
		const auto& c = GetParam();
		const auto bytes = with_start(c.entry);
		std::size_t consumed = 0;
		std::vector<Entry> out(2);
		ASSERT_EQ(REL::iddb::unpack(bytes, 8, out, &consumed), Error::none);
		EXPECT_EQ(out[0], (Entry{ 1000, 0x5000 }));
		EXPECT_EQ(out[1], c.expected);
		EXPECT_EQ(consumed, bytes.size());   // each code reads exactly its operand

		// One byte short anywhere in the entry is a short read, never a guess.
		for (std::size_t keep = 17; keep < bytes.size(); ++keep) {
			// At 17 bytes even the second entry's type byte is missing. A one-byte entry such as
			// 0x11 is tested at that length alone, longer ones also inside their operands.
			std::vector<Entry> partial(2);
			EXPECT_EQ(REL::iddb::unpack(std::span(bytes).first(keep), 8, partial), Error::read_failed) << keep;
		}
	}

	// Starting from 1000: code 2 with 0xFF gives 1000 + 255 = 1255, code 3 gives 745, and code 5
	// with 0x03E8 gives exactly 0. Codes 0, 6 and 7 replace the previous ID instead of adding to
	// it.
	INSTANTIATE_TEST_SUITE_P(IdCodes, EveryCode,
		testing::Values(
			CodeCase{ "id0_u64", { 0x10, 1, 2, 3, 4, 5, 6, 7, 8 }, { 0x0807060504030201, 0x5001 } },
			CodeCase{ "id1_next", { 0x10 | 1 }, { 1001, 0x5001 } },
			CodeCase{ "id2_add_u8", { 0x10 | 2, 0xFF }, { 1255, 0x5001 } },
			CodeCase{ "id3_sub_u8", { 0x10 | 3, 0xFF }, { 745, 0x5001 } },
			CodeCase{ "id4_add_u16", { 0x10 | 4, 0x34, 0x12 }, { 1000 + 0x1234, 0x5001 } },
			CodeCase{ "id5_sub_u16", { 0x10 | 5, 0xE8, 0x03 }, { 0, 0x5001 } },
			CodeCase{ "id6_u16", { 0x10 | 6, 0x34, 0x12 }, { 0x1234, 0x5001 } },
			CodeCase{ "id7_u32", { 0x10 | 7, 0x78, 0x56, 0x34, 0x12 }, { 0x12345678, 0x5001 } }),
		[](const auto& info) { return std::string(info.param.name); });

	// Bit 0x80 of the type byte asks for scaling. 0xD1 is scaled code 5: 0xA00 - 0x200 = 0x800,
	// times 8 is 0x4000. In scaled_u32, 0x20000000 * 8 = 0x1'0000'0000, so the product must be
	// computed in 64 bits even though the operand has 32.
	INSTANTIATE_TEST_SUITE_P(OffsetCodes, EveryCode,
		testing::Values(
			CodeCase{ "off0_u64", { 0x01, 1, 2, 3, 4, 5, 6, 7, 8 }, { 1001, 0x0807060504030201 } },
			CodeCase{ "off1_next", { 0x11 }, { 1001, 0x5001 } },
			CodeCase{ "off2_add_u8", { 0x21, 0x10 }, { 1001, 0x5010 } },
			CodeCase{ "off3_sub_u8", { 0x31, 0x10 }, { 1001, 0x4FF0 } },
			CodeCase{ "off4_add_u16", { 0x41, 0x00, 0x10 }, { 1001, 0x6000 } },
			CodeCase{ "off5_sub_u16", { 0x51, 0x00, 0x10 }, { 1001, 0x4000 } },
			CodeCase{ "off6_u16", { 0x61, 0xCD, 0xAB }, { 1001, 0xABCD } },
			CodeCase{ "off7_u32", { 0x71, 0x78, 0x56, 0x34, 0x12 }, { 1001, 0x12345678 } },
			// Scaled by 8: 0x5000 / 8 = 0xA00, then the code, then * 8.
			CodeCase{ "scaled_next", { 0x91 }, { 1001, 0x5008 } },
			CodeCase{ "scaled_add_u8", { 0xA1, 0x02 }, { 1001, 0x5010 } },
			CodeCase{ "scaled_sub_u16", { 0xD1, 0x00, 0x02 }, { 1001, 0x4000 } },
			CodeCase{ "scaled_u16", { 0xE1, 0x00, 0x02 }, { 1001, 0x1000 } },
			CodeCase{ "scaled_u32", { 0xF1, 0x00, 0x00, 0x00, 0x20 }, { 1001, 0x1'0000'0000 } },
			CodeCase{ "scaled_u64", { 0x81, 1, 0, 0, 0, 0, 0, 0, 0 }, { 1001, 8 } }),
		[](const auto& info) { return std::string(info.param.name); });

	TEST(PackedEntries, ArithmeticWrapsAt64Bits)
	{
		// From 0: ID minus 1 wraps to the top; offset minus 0x10 likewise.
		const auto down = unpack_all({ 0x33, 0x01, 0x10 }, 1, 8);
		// 0x33 is code 3 for both values. The first entry of a file works on a previous ID and
		// offset of 0, which is why a subtraction there wraps.
		EXPECT_EQ(down[0], (Entry{ ~0ull, ~0ull - 0xF }));

		// From the top: plus one wraps to 0 for both.
		const auto up = unpack_all({ 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
									   0xFF, 0xFF, 0x11 },
			2, 8);
		EXPECT_EQ(up[1], (Entry{ 0, 0 }));

		// A scaled offset whose product overflows keeps the low 64 bits.
		const auto product = unpack_all({ 0x80 | 0x01, 0, 0, 0, 0, 0, 0, 0, 0x20 }, 1, 16);
		// The operand is 2^61 and the pointer size 2^4, so the full product is 2^65 and the 64
		// bits kept are 0. The expected value is unsigned and wraps in the same way.
		EXPECT_EQ(product[0].offset, 0x2000'0000'0000'0000ull * 16);
	}

	TEST(PackedEntries, ScalingDividesThePreviousOffsetTruncating)
	{
		// Previous offset 0x1007 (unscaled, code 7); then scaled code 1 with P = 8:
		// 0x1007 / 8 = 0x200, + 1 = 0x201, * 8 = 0x1008.
		const auto entries = unpack_all({ 0x71, 0x07, 0x10, 0, 0, 0x91 }, 2, 8);
		// The remainder of 7 is lost in the division. A decoder that merely added 8 to the
		// previous offset would give 0x100F here, and in the next case 13 instead of 12.
		EXPECT_EQ(entries[1].offset, 0x1008u);
		// An odd pointer size scales just the same.
		const auto odd = unpack_all({ 0x71, 0x0A, 0, 0, 0, 0x91 }, 2, 3);   // 10 / 3 = 3, + 1, * 3
		EXPECT_EQ(odd[1].offset, 12u);
	}

	class BadTypeByte : public testing::TestWithParam<std::uint8_t>
	{};

	// Bit 3 of the low nibble is not a scaling flag as it is in the high nibble, so IDs have just
	// the codes 0 to 7. The ID code has to be judged before the offset operand is read: 0x08 also
	// asks for an 8-byte offset that the rest of this short file cannot supply, yet the error must
	// be unhandled_type and not read_failed.
	TEST_P(BadTypeByte, IdCodesEightAndAboveAreUnhandled)
	{
		const auto file = vh::test::write_v2(std::vector<vh::test::AddressEntry>{ { 1, 8 }, { 2, 16 }, { 3, 24 } });
		const auto spoiled = vh::test::with_type_byte(file, 1, GetParam());
		EXPECT_EQ(REL::iddb::decode(spoiled, false, game).error, Error::unhandled_type);
	}

	INSTANTIATE_TEST_SUITE_P(LowNibble, BadTypeByte, testing::Values(0x08, 0x09, 0x0C, 0x0F, 0x18, 0x7A, 0x88, 0xFF));

	TEST(PackedEntries, ScaledEntryNeedsAPositivePointerSize)
	{
		// Scaling divides by the pointer size, so 0 would be a division by zero. Negative sizes
		// are refused with the same error.
		for (const std::int32_t size : { 0, -1, -8 }) {
			unpack_all({ 0x91 }, 1, size, Error::invalid_file);
			// Unscaled entries never divide: the pointer size does not matter to them.
			EXPECT_EQ(unpack_all({ 0x11, 0x21, 0x04 }, 2, size)[1], (Entry{ 2, 5 })) << size;
		}
	}

	// Which of the two entries with ID 5 is found is left open, so code must not depend on it. The
	// neighbours 3 and 7 are looked up to show that the duplicates do not disturb the search.
	TEST(PackedEntries, DuplicateIdsFindOneOfThem)
	{
		std::vector<Entry> entries{ { 5, 0x50 }, { 7, 0x70 }, { 5, 0x51 }, { 3, 0x30 } };
		REL::iddb::sort_entries(entries);
		const auto found = REL::iddb::lookup_sorted(entries, entries.size(), 5);
		ASSERT_TRUE(found);
		EXPECT_TRUE(found.value == 0x50 || found.value == 0x51);
		EXPECT_EQ(REL::iddb::lookup_sorted(entries, entries.size(), 3).value, 0x30u);
		EXPECT_EQ(REL::iddb::lookup_sorted(entries, entries.size(), 7).value, 0x70u);
	}

	TEST(SortedLookup, EmptyClaimIsNotLoadedAndTheViewBoundsTheSearch)
	{
		const std::vector<Entry> entries{ { 1, 0x10 }, { 2, 0x20 }, { 9, 0x90 } };
		// The second argument is the count the header claims. A claim of 0 means that no table is
		// loaded, which is a different error from an ID that is missing, even if entries are
		// present.
		EXPECT_EQ(REL::iddb::lookup_sorted(entries, 0, 1).error, Error::not_loaded);
		EXPECT_EQ(REL::iddb::lookup_sorted({}, 0, 1).error, Error::not_loaded);
		// A header claiming more than is there: what is there is found, nothing beyond.
		EXPECT_EQ(REL::iddb::lookup_sorted(std::span(entries).first(2), 1'000'000, 2).value, 0x20u);
		// The search covers the smaller of the claim and the view, here 2 entries, so ID 9 in the
		// third entry is out of reach.
		EXPECT_EQ(REL::iddb::lookup_sorted(std::span(entries).first(2), 1'000'000, 9).error, Error::not_found);
		// A claim below what is there hides the rest.
		EXPECT_EQ(REL::iddb::lookup_sorted(entries, 2, 9).error, Error::not_found);
	}

	// A name of 63 characters is the longest that passes; the header's name is then read back as a
	// zero-terminated string, so the terminator needs room as well.
	TEST(PackedHeader, NameLengthUpTo63)
	{
		const std::vector<vh::test::AddressEntry> entries{ { 1, 8 } };
		const std::string longest(63, 'n');
		const auto fits = REL::iddb::decode(vh::test::write_v2(entries, vh::test::game_version, 2, 8, longest), false, game);
		EXPECT_TRUE(fits);

		{
			const auto file = vh::test::write_v2(entries, vh::test::game_version, 2, 8, longest);
			// read_header_v2 starts after the format field, so the reader must be given the file
			// without its first 4 bytes.
			REL::iddb::ByteReader reader(std::span<const std::uint8_t>(file).subspan(4));
			const auto header = REL::iddb::read_header_v2(reader);
			ASSERT_TRUE(header);
			EXPECT_EQ(std::string(header.value.name.data()), longest);
			EXPECT_EQ(header.value.pointer_size, 8);
			EXPECT_EQ(header.value.address_count, 1);
		}

		// The writer stores the true length and the whole name, so these files are consistent in
		// themselves and it is the limit that refuses them.
		for (const std::size_t length : { 64u, 1000u }) {
			const auto file = vh::test::write_v2(entries, vh::test::game_version, 2, 8, std::string(length, 'n'));
			EXPECT_EQ(REL::iddb::decode(file, false, game).error, Error::invalid_file) << length;
		}
		// A huge length is refused before anything of that size is read.
		auto huge = vh::test::write_v2(entries);
		const std::uint32_t length = 0xFFFFFFFF;
		// Offset 20 is the name length: it follows the 4-byte format and the four 4-byte version
		// parts.
		std::memcpy(huge.data() + 20, &length, 4);
		EXPECT_EQ(REL::iddb::decode(huge, false, game).error, Error::invalid_file);
	}

	struct CountCase
	{
		// Signed, as in the file, which is why a negative count is possible and has to be refused.
		std::int32_t count;
		Error expected;
	};

	class PackedCount : public testing::TestWithParam<CountCase>
	{};

	// With three entries in the file, a count of 4 fails when the fourth is read. Counts of 2 and
	// 0 pass, because bytes left over after the last counted entry are no error.
	TEST_P(PackedCount, NegativeIsInvalidMoreThanTheFileHoldsIsAShortRead)
	{
		const auto file = vh::test::write_v2(std::vector<vh::test::AddressEntry>{ { 1, 8 }, { 2, 16 }, { 3, 24 } });
		const auto spoiled = vh::test::with_packed_count(file, GetParam().count);
		EXPECT_EQ(REL::iddb::decode(spoiled, false, game).error, GetParam().expected);
	}

	// INT32_MAX must come back as a plain short read too, although a table of that many 16-byte
	// entries would take about 32 GiB.
	INSTANTIATE_TEST_SUITE_P(Counts, PackedCount,
		testing::Values(CountCase{ -1, Error::invalid_file }, CountCase{ INT32_MIN, Error::invalid_file },
			CountCase{ 4, Error::read_failed }, CountCase{ INT32_MAX, Error::read_failed }, CountCase{ 3, Error::none },
			CountCase{ 2, Error::none }, CountCase{ 0, Error::none }));

	TEST(PackedFile, EveryTruncationIsAShortRead)
	{
		// The middle entry has wide operands: its ID is up by 299, a u16, and its offset is past
		// 32 bits and no multiple of 8, a full u64. Cuts therefore fall inside operands as well as
		// in the header and between entries.
		const auto file = vh::test::write_v2(std::vector<vh::test::AddressEntry>{ { 1, 8 }, { 300, 0x123456789 }, { 2, 16 } });
		for (std::size_t keep = 0; keep < file.size(); ++keep) {
			EXPECT_EQ(REL::iddb::decode(vh::test::truncated(file, keep), false, game).error, Error::read_failed) << keep;
		}
		// Bytes after the last entry are not looked at.
		auto longer = file;
		longer.push_back(0xFF);
		EXPECT_TRUE(REL::iddb::decode(longer, false, game));
	}

	class UnsupportedFormat : public testing::TestWithParam<std::int32_t>
	{};

	TEST_P(UnsupportedFormat, IsRefusedWithItsNumber)
	{
		const auto file = vh::test::with_format(vh::test::write_v2(std::vector<vh::test::AddressEntry>{ { 1, 8 } }), GetParam());
		const auto db = REL::iddb::decode(file, false, game);
		EXPECT_EQ(db.error, Error::unsupported_format);
		// decode sets the format even when it refuses the file, because the error report prints
		// that number.
		EXPECT_EQ(db.value.format, GetParam());
	}

	// 0 is refused here because format 0 files carry no format field; they are read when the
	// caller passes true to decode.
	INSTANTIATE_TEST_SUITE_P(Formats, UnsupportedFormat, testing::Values(0, 3, 4, 6, -1, 0x7FFFFFFF));

	TEST(FormatField, FileShorterThanItIsAShortRead)
	{
		for (std::size_t size = 0; size < 4; ++size) {
			// The parentheses make size bytes of value 2. Braces would mean a list of elements
			// instead.
			EXPECT_EQ(REL::iddb::decode(Bytes(size, 2), false, game).error, Error::read_failed) << size;
		}
	}

	struct VersionCase
	{
		const char* name;
		// The parts are wider than the 16 bits that count, so a row can set the high bits that the
		// comparison must ignore.
		vh::test::FileVersion file;
		bool matches;
	};

	void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

	class FileVersionCheck : public testing::TestWithParam<VersionCase>
	{};

	// Each row is written in formats 1, 2 and 5, so the three headers are held to the same version
	// rule.
	TEST_P(FileVersionCheck, ComparesTheLow16BitsOfEachPart)
	{
		const auto& c = GetParam();
		const std::vector<vh::test::AddressEntry> entries{ { 1, 8 } };
		for (const auto& file : { vh::test::write_v2(entries, c.file, 1), vh::test::write_v2(entries, c.file, 2),
				 vh::test::write_v5(entries, c.file) }) {
			const auto db = REL::iddb::decode(file, false, game);
			EXPECT_EQ(db.error, c.matches ? Error::none : Error::version_mismatch);
		}
	}

	// 216 + 65536 = 65752, whose low 16 bits are 216 again. 1 - 65536 = -65535, which in two's
	// complement ends in 0x0001, so a negative part can match as well.
	INSTANTIATE_TEST_SUITE_P(Versions, FileVersionCheck,
		testing::Values(VersionCase{ "same", { 1, 15, 216, 0 }, true },
			VersionCase{ "patch_plus_65536", { 1, 15, 216 + 65536, 0 }, true },
			VersionCase{ "every_part_high_bits", { 1 - 65536, 15 + 131072, 216 + 65536, 0 + 65536 }, true },
			VersionCase{ "older_patch", { 1, 15, 215, 0 }, false },
			VersionCase{ "other_build", { 1, 15, 216, 1 }, false },
			VersionCase{ "other_major", { 2, 15, 216, 0 }, false }),
		[](const auto& info) { return std::string(info.param.name); });

	TEST(FileVersionCheck, ActualVersionIsTheLow16Bits)
	{
		EXPECT_EQ(REL::iddb::file_version({ 1, 15, 215, 0 }).string(), "1.15.215.0");
		// -1 has all bits set, so its low 16 bits read as 65535. A part is cut to 16 bits, not
		// clamped.
		EXPECT_EQ(REL::iddb::file_version({ 1, 15, 216 + 65536, -1 }), Version(1, 15, 216, 65535));
	}

	TEST(DirectTable, IdIsTheIndexAndZeroMeansNone)
	{
		// Element 0 holds ID 0's offset, element 2 is empty.
		const std::vector<std::uint32_t> elements{ 0x111, 0x222, 0, 0x444 };
		const auto file = vh::test::write_v5_elements(elements);
		// The header takes 96 bytes, and each of the four elements is a u32. The ID is not stored:
		// it is the element's position.
		ASSERT_EQ(file.size(), 96u + 16u);
		std::uint32_t at96 = 0;
		std::memcpy(&at96, file.data() + 96, 4);
		EXPECT_EQ(at96, 0x111u);

		const auto db = REL::iddb::decode(file, false, game);
		ASSERT_TRUE(db);
		EXPECT_EQ(db.value.format, 5);
		EXPECT_EQ(db.value.offset(0).value, 0x111u);
		EXPECT_EQ(db.value.offset(3).value, 0x444u);
		// An element of 0 stands for "no such ID", so this format cannot express an offset of 0.
		EXPECT_EQ(db.value.offset(2).error, Error::not_found);
		EXPECT_EQ(db.value.offset(4).error, Error::not_found);
		EXPECT_EQ(db.value.offset(~0ull).error, Error::not_found);
	}

	TEST(DirectTable, CountsOutsideTheFile)
	{
		const std::vector<std::uint32_t> elements{ 0x111, 0x222, 0x333 };
		const auto file = vh::test::write_v5_elements(elements);

		// Claiming more than the file holds is a file cut short (an interrupted
		// download): refused at once, with the reason.
		const auto more = REL::iddb::decode(vh::test::with_v5_count(file, 1000), false, game);
		EXPECT_EQ(more.error, Error::read_failed);
		// The number held is counted from the bytes after the header: 12 / 4 = 3 whole elements.
		EXPECT_EQ(more.reason, "the header promises 1000 entries, the file holds 3");
		// Even by one element, or by one byte.
		EXPECT_EQ(REL::iddb::decode(vh::test::with_v5_count(file, 4), false, game).error, Error::read_failed);
		EXPECT_EQ(REL::iddb::decode(vh::test::truncated(file, file.size() - 1), false, game).error, Error::read_failed);

		// Claiming fewer hides the rest.
		const auto fewer = REL::iddb::decode(vh::test::with_v5_count(file, 2), false, game);
		ASSERT_TRUE(fewer);
		EXPECT_EQ(fewer.value.offset(1).value, 0x222u);
		EXPECT_EQ(fewer.value.offset(2).error, Error::not_found);

		// As with the sorted table, an empty claim decodes without an error and then answers
		// lookups with not_loaded.
		EXPECT_EQ(REL::iddb::decode(vh::test::with_v5_count(file, 0), false, game).value.offset(0).error, Error::not_loaded);
		// A negative count claims more than any file holds.
		const auto negative = REL::iddb::decode(vh::test::with_v5_count(file, -1), false, game);
		EXPECT_EQ(negative.error, Error::read_failed);
		// The count is printed as a signed number, as the header has it. A conversion to unsigned
		// before this message would show a huge number instead of -1.
		EXPECT_EQ(negative.reason, "the header promises -1 entries, the file holds 3");
		for (std::size_t keep = 0; keep < 96; ++keep) {
			EXPECT_EQ(REL::iddb::decode(vh::test::truncated(file, keep), false, game).error, Error::read_failed) << keep;
		}
		// Direct lookup on its own: the elements really there bound the index.
		EXPECT_EQ(REL::iddb::lookup_direct(elements, 1u << 31, 2).value, 0x333u);
		// The claim of 2^31 does not widen the range: with three elements, index 3 is already
		// outside.
		EXPECT_EQ(REL::iddb::lookup_direct(elements, 1u << 31, 3).error, Error::not_found);
	}

	TEST(SortedFile, FormatZeroIsReadAsItLies)
	{
		const std::vector<vh::test::AddressEntry> entries{ { 7, 0x70 }, { 3, 0x30 }, { 5, 0x50 } };
		const auto file = vh::test::write_v0(entries);
		// The file is an 8-byte count followed by 16 bytes an entry, with no format and no
		// version. Nothing in the bytes identifies it, so the caller has to say so with the true
		// passed to decode.
		ASSERT_EQ(file.size(), 8u + 3 * 16);
		const auto db = REL::iddb::decode(file, true, game);
		ASSERT_TRUE(db);
		EXPECT_EQ(db.value.format, 0);
		EXPECT_EQ(db.value.offset(3).value, 0x30u);
		EXPECT_EQ(db.value.offset(7).value, 0x70u);
		EXPECT_EQ(db.value.offset(4).error, Error::not_found);

		const auto more = REL::iddb::decode(vh::test::with_v0_count(file, 4), true, game);
		EXPECT_EQ(more.error, Error::read_failed);
		EXPECT_EQ(more.reason, "the header promises 4 entries, the file holds 3");
		EXPECT_EQ(REL::iddb::decode(vh::test::with_v0_count(file, ~0ull), true, game).error, Error::read_failed);

		EXPECT_EQ(REL::iddb::decode(vh::test::with_v0_count(file, 0), true, game).value.offset(3).error, Error::not_loaded);
		// Seven bytes cannot hold even the 8-byte count. The cut below leaves 48 bytes: the count,
		// two whole entries and half of the third.
		EXPECT_EQ(REL::iddb::decode(vh::test::truncated(file, 7), true, game).error, Error::read_failed);
		// An entry cut in half: the file ends before its count does.
		EXPECT_EQ(REL::iddb::decode(vh::test::truncated(file, 8 + 16 + 16 + 8), true, game).error, Error::read_failed);
	}

	// The writer and the reader agree on random tables: any order, duplicates, IDs and
	// offsets of every size, scaled and not.
	class RoundTrip : public testing::TestWithParam<std::int32_t>
	{};

	TEST_P(RoundTrip, WriterOutputDecodesToTheSameTable)
	{
		const std::int32_t pointer_size = GetParam();
		// The seed is fixed and std::mt19937_64 gives the same sequence everywhere, so a failure
		// can be repeated. For -8 the cast wraps and the seed becomes 1226.
		std::mt19937_64 random(1234 + static_cast<unsigned>(pointer_size));
		std::vector<vh::test::AddressEntry> entries;
		std::uint64_t id = 0;
		std::uint64_t offset = 0x1000;
		for (int i = 0; i < 5000; ++i) {
			// Half of the draws move the ID up by 1 to 4, as in a real run of entries; the others
			// force large jumps, steps down and duplicates. The subtraction may pass below 0,
			// which is fine since encoder and decoder both work modulo 2^64.
			switch (random() % 8) {
			case 0: id = random(); break;
			case 1: id = random() & 0xFFFFFFFF; break;
			case 2: id -= random() & 0xFFFF; break;
			case 3: break;   // duplicate ID
			default: id += 1 + (random() & 0x3); break;
			}
			// Half of the draws step by a multiple of 8, which suits scaled codes with pointer
			// size 8. The random values also bring offsets that are no multiple of it and must be
			// stored unscaled.
			switch (random() % 6) {
			case 0: offset = random(); break;
			case 1: offset -= (random() & 0xFF) * 8; break;
			case 2: offset = random() & 0xFFFF; break;
			default: offset += (random() & 0x7F) * 8; break;
			}
			entries.push_back({ id, offset });
		}
		for (const std::int32_t format : { 1, 2 }) {
			const auto file = vh::test::write_v2(entries, vh::test::game_version, format, pointer_size);
			const auto db = REL::iddb::decode(file, false, game);
			ASSERT_TRUE(db) << static_cast<int>(db.error);

			auto expected = as_entries(entries);
			// Only the IDs are compared position by position. The order of offsets among equal IDs
			// is not fixed, so those are checked through the set of pairs below.
			std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.id < b.id; });
			ASSERT_EQ(db.value.sorted.size(), expected.size());
			for (std::size_t i = 0; i < expected.size(); ++i) {
				ASSERT_EQ(db.value.sorted[i].id, expected[i].id) << i;
			}
			// Every ID is found with one of its offsets (the only one, when unique).
			std::multiset<std::pair<std::uint64_t, std::uint64_t>> pairs;
			for (const auto& e : entries) {
				pairs.insert({ e.id, e.offset });
			}
			for (const auto& e : entries) {
				const auto found = db.value.offset(e.id);
				ASSERT_TRUE(found);
				EXPECT_TRUE(pairs.contains({ e.id, found.value }));
			}
		}
	}

	// 0 and -8 show that the writer leaves scaled codes out when the pointer size is not positive,
	// because the decoder would refuse them with invalid_file.
	INSTANTIATE_TEST_SUITE_P(PointerSizes, RoundTrip, testing::Values(8, 4, 1, 0, -8));

	// The encoder also starts from ID 0 and offset 0, so the first entry can be a step too. In the
	// third case 0xC4 adds 0x012C = 300 to the ID and 0xA000 to the scaled offset, and 0xA000 * 8
	// = 0x50000. 0x63 then takes 2 from the ID and sets the offset to 0x0100.
	TEST(Encoder, PicksTheShortestCodes)
	{
		using vh::test::encode_packed;
		// Consecutive IDs with pointer-sized steps: the type byte alone (scaled code 1).
		const std::vector<vh::test::AddressEntry> steps{ { 1, 8 }, { 2, 16 }, { 3, 24 }, { 4, 32 } };
		EXPECT_EQ(encode_packed(steps, 8), (Bytes{ 0x91, 0x91, 0x91, 0x91 }));
		// Without a pointer size the same steps need an 8-bit operand.
		EXPECT_EQ(encode_packed(steps, 0), (Bytes{ 0x21, 0x08, 0x21, 0x08, 0x21, 0x08, 0x21, 0x08 }));
		// ID up by 300 (u16) with the offset scaled to a u16 step; then ID down by 2 (u8)
		// with an absolute u16 offset, as short as a scaled step and so left unscaled.
		EXPECT_EQ(encode_packed(std::vector<vh::test::AddressEntry>{ { 300, 0x50000 }, { 298, 0x100 } }, 8),
			(Bytes{ 0xC4, 0x2C, 0x01, 0x00, 0xA0, 0x63, 0x02, 0x00, 0x01 }));
		// Not a multiple of the pointer size: never scaled. A large ID as u32, a huge one as u64.
		EXPECT_EQ(encode_packed(std::vector<vh::test::AddressEntry>{ { 1, 0x12345 } }, 8),
			(Bytes{ 0x71, 0x45, 0x23, 0x01, 0x00 }));
		// No code means "unchanged", so an offset that stays at 0 still costs an operand: code 2,
		// adding a u8 of 0.
		EXPECT_EQ(encode_packed(std::vector<vh::test::AddressEntry>{ { 0x12345678, 0 } }, 0),
			(Bytes{ 0x27, 0x78, 0x56, 0x34, 0x12, 0x00 }));
		// 0x1'0000'0000 is one more than a u32 can hold, so the ID takes 8 bytes, plus the type
		// byte and a u8 for the offset.
		EXPECT_EQ(encode_packed(std::vector<vh::test::AddressEntry>{ { 0x1'0000'0000, 2 } }, 0).size(), 1u + 8 + 1);
	}

	TEST(Messages, EachErrorHasItsOwnReport)
	{
		std::set<std::string_view> texts;
		for (const Error error : { Error::read_failed, Error::invalid_file, Error::unsupported_format, Error::version_mismatch,
				 Error::unhandled_type, Error::not_loaded, Error::not_found, Error::no_loader, Error::no_file,
				 Error::query_failed, Error::mapping_failed, Error::file_mapping_failed }) {
			const auto text = REL::iddb::message_format(error);
			EXPECT_FALSE(text.empty());
			texts.insert(text);
		}
		// The set drops equal texts, so 12 means that no two errors share one. A new error has to
		// be added to the list above and to this number.
		EXPECT_EQ(texts.size(), 12u);
		EXPECT_EQ(REL::iddb::message_format(Error::read_failed), "Failed to open Address Library file!\nPath: {}");
		EXPECT_EQ(REL::iddb::message_format(Error::unhandled_type), "Unhandled type while loading Address Library!");
	}

	// A file of many entries, larger than the reader's buffer many times over, read in
	// pieces of every size: the table is the one the whole file gives.
	class OddReads final : public REL::iddb::ChunkSource
	{
	public:
		// Keeps a reference, not a copy, so the file must outlive the source.
		explicit OddReads(const Bytes& file) : _file(file) {}
		std::optional<std::size_t> read_some(void* buffer, std::size_t count) override
		{
			// The pieces are 1, 7920, 15839 bytes and so on, capped by what is asked for and what
			// is left. The first read returns a single byte, so even the 4-byte format field
			// arrives split. At the end of the file the result is 0, not an empty optional.
			const std::size_t n = std::min({ count, std::size_t{ 1 } + (_reads++ * 7919) % 70000, _file.size() - _at });
			std::memcpy(buffer, _file.data() + _at, n);
			_at += n;
			return n;
		}

	private:
		const Bytes& _file;
		std::size_t _at = 0;
		std::size_t _reads = 0;
	};

	TEST(StreamedRead, PiecesOfAnySizeGiveTheWholeFilesTable)
	{
		std::mt19937_64 random(99);
		std::vector<vh::test::AddressEntry> entries;
		std::uint64_t id = 0;
		for (int i = 0; i < 60'000; ++i) {
			// IDs rise by 1 to 3 and never repeat, so file order is already sorted order. The
			// comparisons below need that: they set the unpacked table against both the entries as
			// written and the sorted table from decode.
			id += 1 + random() % 3;
			entries.push_back({ id, random() % 4 == 0 ? random() : (random() % 0x100000) * 8 });
		}
		const auto file = vh::test::write_v2(entries);
		// Makes sure the reader has to refill its buffer several times; a smaller file could pass
		// without testing entries that straddle a refill.
		ASSERT_GT(file.size(), 4 * REL::iddb::Reader::capacity);

		OddReads source(file);
		REL::iddb::Reader reader(source);
		// read_layout consumes the header and leaves the reader at the first entry, and
		// unpack_into goes on from there. The two must share one reader and run in this order.
		const auto layout = REL::iddb::read_layout(reader, file.size(), false, game);
		ASSERT_TRUE(layout) << layout.reason;
		EXPECT_EQ(layout.value.count, entries.size());
		EXPECT_EQ(layout.value.table_start, vh::test::packed_entries_start(file));
		std::vector<Entry> table(entries.size());
		ASSERT_TRUE(REL::iddb::unpack_into(reader, layout.value, table));
		EXPECT_EQ(table, as_entries(entries));
		EXPECT_EQ(REL::iddb::decode(file, false, game).value.sorted, table);

		// Cut anywhere inside the entries: refused with what the file still holds.
		const auto cut = REL::iddb::decode(vh::test::truncated(file, file.size() - 1), false, game);
		EXPECT_EQ(cut.error, Error::read_failed);
		// One missing byte costs the whole last entry, so the count of entries held drops by one.
		EXPECT_EQ(cut.reason, "the header promises 60000 entries, the file holds 59999");
	}

	TEST(Loaders, FolderNamesExactlyCommandLineNamesInAnyCase)
	{
		EXPECT_EQ(REL::iddb::loader_of_folder(std::wstring_view(L"SFSE"))->code, REL::iddb::loader_sfse);
		EXPECT_EQ(REL::iddb::loader_of_folder(std::wstring_view(L"F4SE"))->code, REL::iddb::loader_f4se);
		EXPECT_EQ(REL::iddb::loader_of_folder(std::string_view("SKSE"))->code, REL::iddb::loader_skse);
		// Case, a trailing space, an extra letter and a Cyrillic letter that looks like S are each
		// enough to refuse a folder name. No match is a null pointer, so callers must test the
		// result before using it.
		for (const auto* folder : { L"sfse", L"Sfse", L"SFSE ", L"", L"SFSEX", L"ЅFSE" }) {
			EXPECT_EQ(REL::iddb::loader_of_folder(std::wstring_view(folder)), nullptr);
		}
		// A name typed on the command line is matched without regard to case, unlike a folder
		// name, but still as a whole word.
		for (const auto* name : { "sfse", "SFSE", "sFsE" }) {
			EXPECT_EQ(REL::iddb::loader_named(name)->code, REL::iddb::loader_sfse) << name;
		}
		EXPECT_EQ(REL::iddb::loader_named("f4se")->code, REL::iddb::loader_f4se);
		EXPECT_EQ(REL::iddb::loader_named("xse"), nullptr);
		EXPECT_EQ(REL::iddb::loader_named("sfse2"), nullptr);
	}

	TEST(Loaders, EachLooksForItsFileNamesInOrder)
	{
		const auto names = [](std::string_view loader, const Version& version) {
			std::vector<std::pair<std::string, bool>> out;
			// Each candidate pairs a file name with the flag that decode takes as its second
			// argument.
			for (const auto& c : REL::iddb::candidates(*REL::iddb::loader_named(loader), version)) {
				out.emplace_back(c.name, c.format0);
			}
			return out;
		};
		using Names = std::vector<std::pair<std::string, bool>>;
		EXPECT_EQ(names("SFSE", game), (Names{ { "versionlib-1-15-216-0.bin", false } }));
		EXPECT_EQ(names("F4SE", game), (Names{ { "version-1-15-216-0.bin", true } }));
		// The flag cannot be derived from the file name: "version-1-15-216-0.bin" is format 0 for
		// F4SE but not for SKSE, so it must come from the loader.
		EXPECT_EQ(names("SKSE", game),
			(Names{ { "versionlib-1-15-216-0.bin", false }, { "version-1-15-216-0.bin", false } }));
		EXPECT_EQ(names("SFSE", Version(1, 14, 70, 0)), (Names{ { "versionlib-1-14-70-0.bin", false } }));
		EXPECT_EQ(REL::iddb::mapping_name(game), "COMMONLIB_IDDB_OFFSETS_1_15_216_0");
	}

	struct ReportCase
	{
		Error error;
		std::string text;
	};

	class Reports : public testing::TestWithParam<ReportCase>
	{};

	// Every report filled in from the same fields, narrow and wide.
	TEST_P(Reports, FillTheirFields)
	{
		// All fields are filled for each error, though a report uses just some of them. A report
		// that picked a wrong field would then show a wrong value instead of an empty one.
		const REL::iddb::ReportFields<char> narrow{ .path = "D:\\Games\\versionlib.bin",
			.loader = "SFSE",
			.format = 3,
			.expected = game,
			.actual = Version(1, 15, 215, 0),
			.id = 452447,
			.system_error = 87 };
		EXPECT_EQ(REL::iddb::report(GetParam().error, narrow), GetParam().text);
		// The loader's name stays narrow in the wide fields, so report has to widen it itself; the
		// no_file row checks this.
		const REL::iddb::ReportFields<wchar_t> wide{ .path = L"D:\\Games\\versionlib.bin",
			.loader = narrow.loader,
			.format = narrow.format,
			.expected = narrow.expected,
			.actual = narrow.actual,
			.id = narrow.id,
			.system_error = narrow.system_error };
		const auto& text = GetParam().text;
		EXPECT_EQ(REL::iddb::report(GetParam().error, wide), std::wstring(text.begin(), text.end()));
	}

	INSTANTIATE_TEST_SUITE_P(Texts, Reports,
		testing::Values(ReportCase{ Error::read_failed, "Failed to open Address Library file!\nPath: D:\\Games\\versionlib.bin" },
			ReportCase{ Error::invalid_file, "Invalid Address Library file!\nPath: D:\\Games\\versionlib.bin" },
			ReportCase{ Error::unsupported_format, "Unsupported Address Library format: 3" },
			ReportCase{ Error::version_mismatch,
				"Address Library version mismatch!\nExpected Version: 1.15.216.0\nActual Version: 1.15.215.0" },
			ReportCase{ Error::unhandled_type, "Unhandled type while loading Address Library!" },
			ReportCase{ Error::not_loaded, "No Address Library has been loaded!" },
			ReportCase{ Error::not_found,
				"Failed to find offset for Address Library ID!\nInvalid ID: 452447\nGame Version: 1.15.216.0" },
			ReportCase{ Error::no_loader, "Failed to determine Address Library loader!" },
			ReportCase{ Error::no_file, "Failed to determine Address Library path!\nLoader: SFSE" },
			ReportCase{ Error::query_failed, "Failed to query Address Library path!\nError: 87\nPath: D:\\Games\\versionlib.bin" },
			ReportCase{ Error::mapping_failed, "Failed to create Address Library MemoryMap!\nError: 87" },
			ReportCase{ Error::file_mapping_failed,
				"Failed to create Address Library MemoryMap!\nError: 87\nPath: D:\\Games\\versionlib.bin" }));
}
