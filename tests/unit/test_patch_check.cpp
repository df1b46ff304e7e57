// Recognising a slot or call site before it is patched, on a small made-up image:
// headers, .text (code), .rdata (read-only data) and .data (writable), each 0x1000 bytes.

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "REL/PatchCheck.h"

namespace
{
	using REL::check::GameImage;

	// Addresses the checker takes are absolute and offsets inside the image (RVAs) count from
	// here. RVA 0x2108, for example, is address 0x140002108, the form in which the expected texts
	// print it.
	constexpr std::uint64_t base = 0x140000000;
	constexpr std::uint32_t text = 0x1000;
	constexpr std::uint32_t rdata = 0x2000;
	constexpr std::uint32_t data = 0x3000;
	constexpr std::uint32_t image_size = 0x4000;
	// A rel32 displacement reaches about 2 GB either way. From the site at 0x140001100 to here is
	// roughly 0x10000000, so a direct call can encode it.
	constexpr std::uint64_t foreign = 0x150001000;   // another module's code, within a call's reach
	constexpr std::uint64_t own = foreign + 0x1000;  // Varnhollow's own code, right after it

	// Where the good table and site lie.
	constexpr std::uint32_t locator = rdata + 0x40;
	// The table starts 8 bytes past a round offset, because the 8 bytes before slot 0, at RVA
	// 0x2100, hold the pointer to the type locator. Slot i lies at 0x2108 + 8 * i, so .rdata has
	// room for (0x1000 - 0x108) / 8 = 479 slots.
	constexpr std::uint32_t table_rva = rdata + 0x108;
	constexpr std::uint32_t site_rva = text + 0x100;

	// Builds an image that passes both checks, with one good table and one good call. A case then
	// spoils a single thing, so a refusal can be traced to that change.
	struct Image
	{
		// Indexed by RVA. The 0xCC filling matters: a slot nobody wrote reads as
		// 0xCCCCCCCCCCCCCCCC, which lies in no section and no module, and so ends the table after
		// its eight written slots.
		std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(image_size, 0xCC);
		GameImage image;

		Image()
		{
			image.base = base;
			image.layout.image_size = image_size;
			image.layout.headers_size = 0x400;
			image.layout.sections = {
				{ .name = ".text", .rva = text, .size = 0x1000, .characteristics = 0x60000020 },
				{ .name = ".rdata", .rva = rdata, .size = 0x1000, .characteristics = 0x40000040 },
				{ .name = ".data", .rva = data, .size = 0x1000, .characteristics = 0xC0000040 },
			};
			// The lambda holds a pointer to this object, so a copied Image would go on reading the
			// memory of the one it was copied from. The tests therefore build it in place and hand
			// it to cases by reference.
			image.read = [this](std::uint64_t address, std::span<std::uint8_t> out) {
				// The two assertions make a read outside the image fail the test, so the checker
				// has to test its ranges before it reads. On failure they return from the lambda
				// with `out` unfilled, which works because the lambda returns void.
				ASSERT_GE(address, base);
				ASSERT_LE(address - base + out.size(), memory.size());
				std::memcpy(out.data(), memory.data() + (address - base), out.size());
			};
			// The range covers two pages, 0x150001000 to 0x150002FFF, so Varnhollow's own page
			// also gets a module name here. The cases that lead there expect `own` and no foreign
			// owner, so own_code has to win over this answer.
			image.foreign_code = [](std::uint64_t address) -> std::optional<std::string> {
				if (address >= foreign && address < foreign + 0x2000) {
					return address < foreign + 0x1000 ? "OtherMod.dll" : "Varnhollow.dll";
				}
				return std::nullopt;
			};
			image.own_code = [](std::uint64_t address) { return address >= own && address < own + 0x1000; };

			// Six 32-bit words, 24 bytes in all. Two of them are tested by the cases below: the
			// first, which must be 1, and the last, at +20, which must be the locator's own RVA
			// (0x2040).
			const std::uint32_t fields[6] = { 1, 0, 0, 0, 0, locator };
			put(locator, fields, sizeof(fields));
			// The table points to its locator by absolute address, while the locator names itself
			// by RVA.
			put64(table_rva - 8, base + locator);
			// Eight slots leading to 0x140001800 through 0x140001870, inside .text. Slot 8, at
			// +0x40, keeps its 0xCC bytes, which is why a walk over the unchanged table ends
			// there.
			for (std::uint32_t i = 0; i < 8; ++i) {
				put64(table_rva + 8 * i, base + text + 0x800 + 16 * i);
			}
			// Encoded as E8 FB 07 00 00: the target 0x1900 less the end of the instruction,
			// 0x1105, is 0x7FB.
			call(site_rva, 0xE8, base + text + 0x900);
		}

		// Nothing checks the range here: rva + size must stay within image_size, or the copy runs
		// past the vector.
		void put(std::uint32_t rva, const void* bytes, std::size_t size) { std::memcpy(memory.data() + rva, bytes, size); }
		void put64(std::uint32_t rva, std::uint64_t value) { put(rva, &value, sizeof(value)); }
		void call(std::uint32_t rva, std::uint8_t opcode, std::uint64_t target)
		{
			// The displacement counts from the end of the five-byte instruction. The subtraction
			// is unsigned and wraps for a target further down, and the cast makes it negative:
			// from 0x1100 to 0x1000 it gives -0x105. A target beyond the reach of 32 signed bits
			// would be cut off silently.
			const auto displacement = static_cast<std::int32_t>(target - (base + rva + 5));
			memory[rva] = opcode;
			put(rva + 1, &displacement, sizeof(displacement));
		}
	};

	// `count` slots from `rva` on, each a pointer to code.
	void fill_code(Image& image, std::uint32_t rva, std::size_t count)
	{
		// The remainder keeps the targets between RVA 0x1000 and 0x1FF0. Without it slot 256 would
		// point to 0x2000, the start of .rdata, and would itself end the table in the cases that
		// fill 479 slots.
		for (std::size_t i = 0; i < count; ++i) {
			image.put64(static_cast<std::uint32_t>(rva + 8 * i), base + text + 0x10 * (i % 0x100));
		}
	}

	// The cases below fill these members by position, so their order must not change without
	// changing the cases too. The defaults describe the good table, and a case names no more than
	// it needs.
	struct SlotCase
	{
		const char* name;
		// A plain function pointer, so a case can pass a lambda only if it captures nothing. Null
		// leaves the image as built.
		void (*change)(Image&);
		std::uint64_t table = base + table_rva;
		// Slot 2 lies at table_rva + 16, which is why the cases that spoil the checked slot itself
		// write there.
		std::size_t index = 2;
		const char* expected = "";   // empty: recognised
		const char* found = "";
		// Null means that no foreign owner may be reported.
		const char* owner = nullptr;
		bool own = false;   // leads into Varnhollow's own code
	};

	// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
	// messages instead of the bytes of the struct.
	void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

	class TableSlot : public testing::TestWithParam<SlotCase>
	{
	};

	TEST_P(TableSlot, IsRecognisedOnlyWhereAVirtualTableOfCodeStands)
	{
		const auto& c = GetParam();
		// A new image for each case, so what one case spoils cannot reach the next.
		Image image;
		if (c.change != nullptr) {
			c.change(image);
		}
		const auto finding = REL::check::check_table_slot(image.image, c.table, c.index);
		// Whether the slot should be recognised is not stated separately in a case: it follows
		// from whether the case expects a complaint.
		EXPECT_EQ(finding.recognised, std::string(c.expected).empty());
		EXPECT_EQ(finding.expected, c.expected);
		EXPECT_EQ(finding.found, c.found);
		EXPECT_EQ(finding.foreign_owner.has_value(), c.owner != nullptr);
		// The expectation above does not end the test when it fails, so the owner is tested again
		// before it is dereferenced.
		if (c.owner != nullptr && finding.foreign_owner) {
			EXPECT_EQ(*finding.foreign_owner, c.owner);
		}
		EXPECT_EQ(finding.own, c.own);
	}

	// Refusals for a table address that is misaligned or lies outside .rdata. The checker gives
	// this text before it looks at any slot, so the address itself is what it reports as found.
	constexpr const char* not_a_table = "a virtual table in the game's read-only data";
	constexpr const char* no_locator = "the start of a virtual table (its type locator right before it)";

	// An index of 0x200 needs 513 slots, since counting starts at 0. With .rdata filled to its
	// end, slot 478 is the last that fits and slot 479, at +0xEF8, would start at .data. The table
	// shifted by 0x40 has slot 7, a code pointer, where its locator pointer should be. The case
	// names become test names, so they must be unique and made of letters, digits and underscores.
	INSTANTIATE_TEST_SUITE_P(Cases, TableSlot,
		testing::Values(SlotCase{ "game_code", nullptr },
			SlotCase{ "another_modules_code", [](Image& i) { i.put64(table_rva + 16, foreign + 0x20); }, base + table_rva, 2, "", "",
				"OtherMod.dll" },
			SlotCase{ "data_pointer", [](Image& i) { i.put64(table_rva + 16, base + data + 8); }, base + table_rva, 2,
				"a pointer to code", "0x140003008 (.data of the game)" },
			SlotCase{ "pointer_outside_everything", [](Image& i) { i.put64(table_rva + 16, 0x12345678); }, base + table_rva, 2,
				"a pointer to code", "0x12345678 (outside the game)" },
			SlotCase{ "pointer_to_headers", [](Image& i) { i.put64(table_rva + 16, base + 0x80); }, base + table_rva, 2,
				"a pointer to code", "0x140000080 (the game's file headers)" },
			SlotCase{ "table_in_code", nullptr, base + text + 0x108, 2, not_a_table, "0x140001108 (.text of the game)" },
			SlotCase{ "table_in_writable_data", nullptr, base + data + 0x108, 2, not_a_table, "0x140003108 (.data of the game)" },
			SlotCase{ "table_outside_the_image", nullptr, base + image_size + 0x1000, 2, not_a_table,
				"0x140005000 (outside the game)" },
			SlotCase{ "table_below_the_image", nullptr, 0x1000, 2, not_a_table, "0x1000 (outside the game)" },
			SlotCase{ "table_at_address_zero", nullptr, 0, 0, not_a_table, "0x0 (outside the game)" },
			SlotCase{ "address_near_the_top", nullptr, 0xFFFFFFFFFFFFFFF8ull, 4, not_a_table,
				"0xFFFFFFFFFFFFFFF8 (outside the game)" },
			SlotCase{ "misaligned_table", nullptr, base + table_rva + 4, 2, not_a_table, "0x14000210C (.rdata of the game)" },
			SlotCase{ "slot_past_the_end_of_the_table", nullptr, base + table_rva, 0x200, "a virtual table of at least 513 slots",
				"that the table ends at slot 8 (+0x40), which holds 0xCCCCCCCCCCCCCCCC (outside the game)" },
			SlotCase{ "slot_past_the_section", [](Image& i) { fill_code(i, table_rva, (0x1000 - 0x108) / 8); }, base + table_rva,
				0x200, "a virtual table of at least 513 slots",
				"that the table ends at slot 479 (+0xEF8), where .rdata of the game ends" },
			SlotCase{ "last_slot_of_the_section", [](Image& i) { fill_code(i, table_rva, (0x1000 - 0x108) / 8); },
				base + table_rva, 478 },
			SlotCase{ "slot_across_the_next_tables_locator", [](Image& i) { i.put64(table_rva + 64, base + locator); },
				base + table_rva, 12, "a virtual table of at least 13 slots",
				"that the table ends at slot 8 (+0x40), which holds 0x140002040 (.rdata of the game), a type locator" },
			SlotCase{ "slot_after_padding",
				[](Image& i) {
					// Twenty good slots, so slot 12 itself holds a code pointer. The refusal can
					// then come only from the gap at slot 5, which shows that the slots before the
					// wanted one are walked too.
					fill_code(i, table_rva, 20);
					i.put64(table_rva + 8 * 5, 0);
				},
				base + table_rva, 12, "a virtual table of at least 13 slots",
				"that the table ends at slot 5 (+0x28), which holds 0x0 (outside the game)" },
			SlotCase{ "slot_after_a_data_pointer",
				[](Image& i) {
					// As with the padding, slot 12 is good by itself. Here a pointer that is
					// inside the game but not to code ends the table at slot 3.
					fill_code(i, table_rva, 20);
					i.put64(table_rva + 8 * 3, base + data + 0x10);
				},
				base + table_rva, 12, "a virtual table of at least 13 slots",
				"that the table ends at slot 3 (+0x18), which holds 0x140003010 (.data of the game)" },
			SlotCase{ "slots_before_it_hooked_by_other_mods_and_varnhollow",
				[](Image& i) {
					// Slots 3 and 4 are overwritten with pointers into other modules, and the walk
					// to slot 12 must go on past them: a hooked slot is still part of the table.
					// The finding describes slot 12 alone, so it reports neither an owner nor
					// `own`.
					fill_code(i, table_rva, 20);
					i.put64(table_rva + 8 * 3, foreign + 0x10);
					i.put64(table_rva + 8 * 4, own + 0x10);
				},
				base + table_rva, 12 },
			SlotCase{ "slot_leads_into_varnhollow", [](Image& i) { i.put64(table_rva + 16, own + 0x30); }, base + table_rva, 2,
				"", "", nullptr, true },
			SlotCase{ "shifted_into_the_table", nullptr, base + table_rva + 0x40, 2, no_locator,
				"no type locator before 0x140002148 (.rdata of the game)" },
			SlotCase{ "locator_signature", [](Image& i) { i.memory[locator] = 0; }, base + table_rva, 2, no_locator,
				"no type locator before 0x140002108 (.rdata of the game)" },
			SlotCase{ "locator_not_itself", [](Image& i) { i.memory[locator + 20] ^= 8; }, base + table_rva, 2, no_locator,
				"no type locator before 0x140002108 (.rdata of the game)" },
			SlotCase{ "locator_in_writable_data",
				[](Image& i) {
					// This locator is well formed, with 1 in front and its own RVA, 0x3040, at the
					// end. Its place in writable .data is the one thing wrong with it, so the
					// refusal must come from the section.
					const std::uint32_t fields[6] = { 1, 0, 0, 0, 0, data + 0x40 };
					i.put(data + 0x40, fields, sizeof(fields));
					i.put64(table_rva - 8, base + data + 0x40);
				},
				base + table_rva, 2, no_locator, "no type locator before 0x140002108 (.rdata of the game)" }),
		[](const auto& info) { return std::string(info.param.name); });

	// Filled by position like SlotCase. The defaults describe the call to game code that Image
	// writes at site_rva.
	struct SiteCase
	{
		const char* name;
		void (*change)(Image&);
		std::uint64_t site = base + site_rva;
		// The instruction the checker is told to expect, not the one in the image: 0xE8 for a
		// call, 0xE9 for a jump. A jump case must therefore set this as well as write the bytes.
		std::uint8_t opcode = 0xE8;
		const char* expected = "";
		const char* found = "";
		const char* owner = nullptr;
		bool own = false;
	};

	void PrintTo(const SiteCase& c, std::ostream* out) { *out << c.name; }

	class CallSite : public testing::TestWithParam<SiteCase>
	{
	};

	TEST_P(CallSite, IsRecognisedOnlyWhereItsInstructionStands)
	{
		const auto& c = GetParam();
		Image image;
		if (c.change != nullptr) {
			c.change(image);
		}
		// Opcode and target are judged separately: a wrong first byte is reported with the five
		// bytes found, a right one that leads to no code with the address it leads to.
		const auto finding = REL::check::check_rel32_site(image.image, c.site, c.opcode);
		EXPECT_EQ(finding.recognised, std::string(c.expected).empty());
		EXPECT_EQ(finding.expected, c.expected);
		EXPECT_EQ(finding.found, c.found);
		EXPECT_EQ(finding.foreign_owner.has_value(), c.owner != nullptr);
		EXPECT_EQ(finding.own, c.own);
	}

	// A site needs all five bytes inside the code section: one at RVA 0x1FFD would end at 0x2002,
	// past .text. Near the top of the address space, 0xFFFFFFFFFFFFFFFE + 5 wraps round to 3, so a
	// plain comparison of the end would let it through. The call out of everything still has a
	// displacement that fits, 0x6FFFEEFB, so its refusal is about the target and not the encoding.
	INSTANTIATE_TEST_SUITE_P(Cases, CallSite,
		testing::Values(SiteCase{ "call_to_game_code", nullptr },
			SiteCase{ "jump_to_game_code", [](Image& i) { i.call(site_rva, 0xE9, base + text + 0x10); }, base + site_rva, 0xE9 },
			SiteCase{ "backward_call", [](Image& i) { i.call(site_rva, 0xE8, base + text); } },
			SiteCase{ "call_to_another_module", [](Image& i) { i.call(site_rva, 0xE8, foreign + 0x40); }, base + site_rva, 0xE8, "", "",
				"OtherMod.dll" },
			SiteCase{ "call_into_varnhollow", [](Image& i) { i.call(site_rva, 0xE8, own + 0x40); }, base + site_rva, 0xE8, "", "",
				nullptr, true },
			SiteCase{ "other_bytes", [](Image& i) { i.put(site_rva, "\x48\x89\xC8\x90\x90", 5); }, base + site_rva, 0xE8, "a call (E8)",
				"bytes 48 89 C8 90 90" },
			SiteCase{ "call_where_a_jump_was", nullptr, base + site_rva, 0xE9, "a jump (E9)", "bytes E8 FB 07 00 00" },
			SiteCase{ "call_into_data", [](Image& i) { i.call(site_rva, 0xE8, base + rdata + 0x10); }, base + site_rva, 0xE8,
				"a call (E8) that leads to code", "a call to 0x140002010 (.rdata of the game)" },
			SiteCase{ "call_out_of_everything", [](Image& i) { i.call(site_rva, 0xE8, base + 0x70000000); }, base + site_rva, 0xE8,
				"a call (E8) that leads to code", "a call to 0x1B0000000 (outside the game)" },
			SiteCase{ "site_in_data", nullptr, base + rdata + 0x10, 0xE8, "a call (E8) in the game's code",
				"0x140002010 (.rdata of the game)" },
			SiteCase{ "site_across_the_end_of_code", nullptr, base + text + 0xFFD, 0xE8, "a call (E8) in the game's code",
				"0x140001FFD (.text of the game)" },
			SiteCase{ "site_outside_the_image", nullptr, base + 0x7FFF0000, 0xE9, "a jump (E9) in the game's code",
				"0x1BFFF0000 (outside the game)" },
			SiteCase{ "site_near_the_top", nullptr, 0xFFFFFFFFFFFFFFFEull, 0xE8, "a call (E8) in the game's code",
				"0xFFFFFFFFFFFFFFFE (outside the game)" }),
		[](const auto& info) { return std::string(info.param.name); });

	// A minimal x86-64 PE header: DOS header, NT headers with a PE32+ optional header,
	// and the section table.
	std::vector<std::uint8_t> pe_headers(std::uint16_t machine = 0x8664, std::uint16_t magic = 0x20B)
	{
		// Zero-filled, so a field not set below reads as 0. The size equals the headers size
		// written further down, and the raw data of .text would begin right after it.
		std::vector<std::uint8_t> bytes(0x400, 0);
		auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); };
		auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
		auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); };
		put16(0, 0x5A4D);
		// The offset of the NT headers. The fixed offsets below follow from it: signature at 0x80,
		// file header at 0x84, optional header at 0x98.
		put32(0x3C, 0x80);
		put32(0x80, 0x00004550);
		put16(0x84, machine);
		put16(0x86, 2);       // sections
		put16(0x94, 0xF0);    // optional header size
		put16(0x98, magic);
		// From here to the headers size the offsets count from the optional header. The image base
		// is eight bytes wide at +24 in PE32+ only, which is one reason the magic has to be
		// checked before it is read.
		put64(0x98 + 24, 0x140000000);
		put32(0x98 + 56, 0x4000);
		put32(0x98 + 60, 0x400);
		// The section table follows the optional header, at 0x98 + 0xF0 = 0x188. Each entry takes
		// 40 bytes, so the two entries end at 0x1D8.
		const std::size_t section_table = 0x98 + 0xF0;
		// The name field is exactly eight bytes, padded with zeros, and the reader is expected to
		// drop the padding.
		std::memcpy(bytes.data() + section_table, ".text\0\0\0", 8);
		// Virtual size and raw size (0x1400, below) differ on purpose, so a test can tell which of
		// them the layout reports.
		put32(section_table + 8, 0x1234);
		put32(section_table + 12, 0x1000);
		put32(section_table + 16, 0x1400);
		put32(section_table + 20, 0x400);
		put32(section_table + 36, 0x60000020);
		std::memcpy(bytes.data() + section_table + 40, ".rdata\0\0", 8);
		put32(section_table + 40 + 8, 0);     // no virtual size: the raw size counts
		put32(section_table + 40 + 12, 0x3000);
		put32(section_table + 40 + 16, 0x200);
		// Directly after .text's raw data: 0x400 + 0x1400.
		put32(section_table + 40 + 20, 0x1800);
		put32(section_table + 40 + 36, 0x40000040);
		return bytes;
	}
}

TEST(ImageLayout, ReadsTheSectionTableOfAnX64Image)
{
	const auto layout = REL::check::read_layout(pe_headers());
	ASSERT_TRUE(layout.has_value());
	EXPECT_EQ(layout->preferred_base, 0x140000000u);
	EXPECT_EQ(layout->image_size, 0x4000u);
	EXPECT_EQ(layout->headers_size, 0x400u);
	ASSERT_EQ(layout->sections.size(), 2u);
	EXPECT_EQ(layout->sections[0].name, ".text");
	// The virtual size, not the raw 0x1400.
	EXPECT_EQ(layout->sections[0].size, 0x1234u);
	EXPECT_TRUE(layout->sections[0].executable());
	EXPECT_FALSE(layout->sections[0].read_only_data());
	EXPECT_EQ(layout->sections[1].name, ".rdata");
	// The entry has a virtual size of 0, so this is its raw size.
	EXPECT_EQ(layout->sections[1].size, 0x200u);
	EXPECT_EQ(layout->sections[1].raw_offset, 0x1800u);
	EXPECT_TRUE(layout->sections[1].read_only_data());
}

TEST(ImageLayout, RefusesWhatIsNotAnX64Image)
{
	EXPECT_FALSE(REL::check::read_layout(pe_headers(0x014C)).has_value());          // 32-bit x86
	EXPECT_FALSE(REL::check::read_layout(pe_headers(0x8664, 0x10B)).has_value());   // PE32 optional header
	auto bytes = pe_headers();
	// The second entry runs from 0x1B0 to 0x1D8, so 0x1C0 bytes cut it in the middle while the
	// headers before it are whole.
	EXPECT_FALSE(REL::check::read_layout(std::span(bytes).first(0x1C0)).has_value());   // section table cut off
	// Spoils the first byte of the DOS signature and nothing else.
	bytes[0] = 'X';
	EXPECT_FALSE(REL::check::read_layout(bytes).has_value());
	EXPECT_FALSE(REL::check::read_layout({}).has_value());
	auto far = pe_headers();
	// An offset to the NT headers near the 32-bit limit. Bounds worked out in 32 bits would wrap,
	// since 0xFFFFFFF0 + 0x18 is 8, and would seem to lie inside the file.
	const std::uint32_t beyond = 0xFFFFFFF0;
	std::memcpy(far.data() + 0x3C, &beyond, 4);
	EXPECT_FALSE(REL::check::read_layout(far).has_value());
}

TEST(PatchReports, NameTheFeatureThePlaceAndWhatWasFound)
{
	const REL::check::Finding finding{ .expected = "a call (E8)", .found = "bytes 48 89 C8 90 90" };
	// Starts with a space because it is joined straight onto the last sentence of a refusal.
	// Refusals and taken places end with it, conflict lines do not.
	const std::string advice = " This game version or its Address Library is not one Varnhollow knows: check that the "
							   "Address Library file is the one for your game version, or look for a Varnhollow update.";
	// The ID is printed in decimal and the offset in hex, and the finding's two texts are put in
	// word for word.
	EXPECT_EQ(REL::check::refusal_line("bDisableSpaceshipDockingIMOD", REL::check::site_place(74695, 0x261), finding),
		"bDisableSpaceshipDockingIMOD skipped: at ID 74695 + 0x261 Varnhollow expected a call (E8) and found bytes 48 89 C8 "
		"90 90. Nothing was changed there and the feature is off." + advice);
	// A table place prints the slot and its byte offset, 77 * 8 = 0x268. The function takes no
	// feature name: bCacheEditorIDs is part of its text.
	EXPECT_EQ(REL::check::class_refusal_line(409919, REL::check::table_place(409919, 77), finding),
		"bCacheEditorIDs skipped form class 409919: at table ID 409919 slot 77 (+0x268) Varnhollow expected a call (E8) and "
		"found bytes 48 89 C8 90 90. Nothing was changed there: editor IDs of that class are not cached; the other classes "
		"are." + advice);
	// `current` is where the place leads now, and the conflict line prints it in brackets after
	// the owner.
	const REL::check::Finding other{ .recognised = true, .foreign_owner = "OtherMod.dll", .current = 0x7FF800001020 };
	using enum Game::Patch::Forward;
	EXPECT_EQ(REL::check::conflict_line("bSkipJailOnPayFine", REL::check::table_place(452447, 330), other, kept),
		"bSkipJailOnPayFine: table ID 452447 slot 330 (+0xA50) already leads to OtherMod.dll (0x7FF800001020): another mod "
		"patched it first. Varnhollow hands calls on to it.");
	const REL::check::Finding nobody{ .recognised = true, .foreign_owner = "", .current = 0x2A0000000 };
	EXPECT_EQ(REL::check::conflict_line("bDisableSpaceshipDockingIMOD", REL::check::site_place(74695, 0x261), nobody, kept),
		"bDisableSpaceshipDockingIMOD: ID 74695 + 0x261 already leads to memory of no module (0x2A0000000): another mod "
		"patched it first. Varnhollow hands calls on to it.");
	// A place that keeps no forward pointer replaces the other mod's patch, and says so.
	EXPECT_EQ(REL::check::conflict_line("bGrabWithoutStealing", REL::check::site_place(102774, 0x3CB), nobody, none),
		"bGrabWithoutStealing: ID 102774 + 0x3CB already leads to memory of no module (0x2A0000000): another mod patched it "
		"first. Varnhollow replaces the other mod's patch there: the other mod's code no longer runs from this place.");
	EXPECT_EQ(REL::check::conflict_line("bCacheEditorIDs", REL::check::table_place(409919, 76), other, none),
		"bCacheEditorIDs: table ID 409919 slot 76 (+0x260) already leads to OtherMod.dll (0x7FF800001020): another mod "
		"patched it first. Varnhollow replaces OtherMod.dll's patch there: OtherMod.dll's code no longer runs from this "
		"place.");

	// A claim records the bytes taken, five for a call and eight for a slot, along with how the
	// place was named. The message needs both names, because two different IDs can lead to the
	// same address.
	const REL::check::Claims::Claim grab{ .address = 0x140001100, .size = 5, .feature = "bGrabWithoutStealing",
		.kind = Game::Patch::Kind::call, .id = 102774, .place = 0x3CB };
	EXPECT_EQ(REL::check::taken_line("bDisableSpaceshipDockingIMOD", REL::check::site_place(74695, 0x261), grab),
		"bDisableSpaceshipDockingIMOD skipped: ID 74695 + 0x261 is the same place as ID 102774 + 0x3CB, which "
		"bGrabWithoutStealing patches. Varnhollow writes each place once, for the first feature that names it. Nothing was "
		"changed there and the feature is off." + advice);
	// With a form class set, the holder is described as that class of the feature instead of the
	// feature alone. The kind decides whether the place reads as a table slot or as an ID plus an
	// offset.
	const REL::check::Claims::Claim form_class{ .address = 0x140002260, .size = 8, .feature = "bCacheEditorIDs",
		.form_class = 395285, .kind = Game::Patch::Kind::slot, .id = 395285, .place = 76 };
	EXPECT_EQ(REL::check::class_taken_line(409919, REL::check::table_place(409919, 76), form_class),
		"bCacheEditorIDs skipped form class 409919: table ID 409919 slot 76 (+0x260) is the same place as table ID 395285 "
		"slot 76 (+0x260), which form class 395285 of bCacheEditorIDs patches. Varnhollow writes each place once, for the "
		"first feature that names it. Nothing was changed there: editor IDs of that class are not cached; the other classes "
		"are." + advice);
	EXPECT_EQ(REL::check::not_code_text(63482, 0x2A10),
		"Address Library ID 63482 does not lead to game code!\nOffset: 0x2A10\nThe Address Library file does not match this "
		"game version: install the one made for it.");
}

// A whole feature as the checker weighs it: every place resolved first, then recognised
// unit by unit, then the game functions its hooks will call.
TEST(FeatureVerdict, SaysWhetherAFeatureInstallsIsSkippedOrStopsTheGame)
{
	using Outcome = REL::check::FeatureVerdict::Outcome;
	using enum Game::Patch::Kind;
	Image image;
	// A second site, at RVA 0x1140, so that the first feature has a jump to recognise beside the
	// call at 0x1100.
	image.call(site_rva + 0x40, 0xE9, base + text + 0x10);
	// ID 1 is the good table, 2 the code (a site's function start, and a function), 3 data.
	const auto offset_of = [](std::uint64_t id) -> std::optional<std::uint64_t> {
		switch (id) {
		case 1:
			return table_rva;
		case 2:
			return text;
		case 3:
			return data;
		// An ID the library does not have. The cases below use 8 and 9 for this.
		default:
			return std::nullopt;
		}
	};
	// Each feature is checked on its own here: none has taken a place another names.
	const auto verdict = [&](Game::FeaturePatches feature) {
		// Made anew for each call, so the cases can reuse slot 2 and the call at 0x100 without
		// blocking one another.
		REL::check::Claims claims;
		return REL::check::check_feature(image.image, feature, offset_of, claims);
	};
	const auto unit = [](std::vector<Game::Patch> patches, Game::ID form_class = 0) {
		return Game::Unit{ .patches = std::move(patches), .form_class = form_class };
	};

	// One unit with each kind of patch. ID 2 leads to 0x1000, so its places are the call at 0x1100
	// and the jump at 0x1140. ID 2 is also a function the hooks call, and it passes because it
	// leads to .text.
	const auto installs = verdict({ .key = "bA", .units = { unit({ { slot, 1, 2 }, { call, 2, 0x100 }, { jump, 2, 0x140 } }) },
		.functions = { { 2, "" } } });
	EXPECT_EQ(installs.outcome, Outcome::installs);
	EXPECT_TRUE(installs.lines.empty());

	// The slot is good but the site holds a call, not a jump. One refused place leaves the whole
	// unit off, and one line is written for it.
	const auto skipped = verdict({ .key = "bB", .units = { unit({ { slot, 1, 2 }, { jump, 2, 0x100 } }) } });
	EXPECT_EQ(skipped.outcome, Outcome::skipped);
	ASSERT_EQ(skipped.lines.size(), 1u);
	EXPECT_TRUE(skipped.lines[0].starts_with("bB skipped: at ID 2 + 0x100 Varnhollow expected a jump (E9) and found bytes E8"))
		<< skipped.lines[0];

	// With per_form_class, units stand or fall separately: the table of class 1 is good, and ID 3
	// leads to .data. `recognised` counts the units that passed. The line names bCacheEditorIDs
	// although the key is "bC", because class refusals carry that name in their text.
	const auto partly =
		verdict({ .key = "bC", .per_form_class = true, .units = { unit({ { slot, 1, 2 } }, 1), unit({ { slot, 3, 2 } }, 3) } });
	EXPECT_EQ(partly.outcome, Outcome::partly);
	EXPECT_EQ(partly.recognised, 1u);
	ASSERT_EQ(partly.lines.size(), 1u);
	EXPECT_TRUE(partly.lines[0].starts_with("bCacheEditorIDs skipped form class 3: at table ID 3 slot 2 (+0x10)"))
		<< partly.lines[0];

	// A missing place stops the game at install, even after a unit that would be refused.
	const auto missing = verdict({ .key = "bD", .units = { unit({ { jump, 2, 0x100 } }), unit({ { slot, 9, 2 } }) } });
	EXPECT_EQ(missing.outcome, Outcome::stops);
	EXPECT_EQ(missing.id, 9u);
	EXPECT_TRUE(missing.at_install);
	EXPECT_TRUE(missing.missing);

	// The unit is recognised, but function ID 3 leads to .data. That stops the game too, though
	// not at install, and `offset` holds where the ID led because the ID itself was found.
	const auto not_code = verdict({ .key = "bE", .units = { unit({ { slot, 1, 2 } }) }, .functions = { { 2, "" }, { 3, "" } } });
	EXPECT_EQ(not_code.outcome, Outcome::stops);
	EXPECT_EQ(not_code.id, 3u);
	EXPECT_FALSE(not_code.at_install);
	EXPECT_FALSE(not_code.missing);
	EXPECT_EQ(not_code.offset, data);

	// The same stage as before, but ID 8 has no offset at all, so `missing` is what tells the two
	// failures apart.
	const auto function_missing = verdict({ .key = "bF", .units = { unit({ { slot, 1, 2 } }) }, .functions = { { 8, "" } } });
	EXPECT_EQ(function_missing.outcome, Outcome::stops);
	EXPECT_FALSE(function_missing.at_install);
	EXPECT_TRUE(function_missing.missing);
}

// Features checked one after the other, as the plugin installs them: a place is written
// once, by the first unit that names it, and every later unit that names it (in another
// feature, in another form class, or twice in itself) is left off whole.
TEST(FeatureVerdict, APlaceIsTakenByTheFirstUnitThatNamesIt)
{
	using Outcome = REL::check::FeatureVerdict::Outcome;
	using enum Game::Patch::Kind;
	using enum Game::Patch::Forward;
	Image image;
	// IDs 1 and 5 lead to the table; 2, 4, 6 and 7 to code, so that 2 + 0x100, 4 + 0x80 and
	// 6 + 0x10 are the one call, and 7 + 0 lies inside it.
	const auto offset_of = [](std::uint64_t id) -> std::optional<std::uint64_t> {
		switch (id) {
		case 1:
		case 5:
			return table_rva;
		case 2:
			return text;
		case 4:
			return text + 0x80;
		case 6:
			return text + 0xF0;
		case 7:
			// RVA 0x1102, the third byte of the call at 0x1100.
			return site_rva + 2;
		default:
			return std::nullopt;
		}
	};
	const auto unit = [](std::vector<Game::Patch> patches, Game::ID form_class = 0) {
		return Game::Unit{ .patches = std::move(patches), .form_class = form_class };
	};
	// Shared by the verdicts below up to the two form classes, so their order matters: each one
	// depends on which places the earlier ones took.
	REL::check::Claims claims;
	const auto verdict = [&](Game::FeaturePatches feature) {
		return REL::check::check_feature(image.image, feature, offset_of, claims);
	};
	const std::string advice = " This game version or its Address Library is not one Varnhollow knows: check that the "
							   "Address Library file is the one for your game version, or look for a Varnhollow update.";

	// A unit refused at its second place takes nothing, not even its first.
	const auto refused = verdict({ .key = "bR", .units = { unit({ { slot, 1, 3 }, { jump, 2, 0x100 } }) } });
	EXPECT_EQ(refused.outcome, Outcome::skipped);

	const auto first = verdict({ .key = "bFirst", .units = { unit({ { call, 2, 0x100, none } }) } });
	EXPECT_EQ(first.outcome, Outcome::installs);
	// ID 4 leads to 0x1080, and 0x1080 + 0x80 is the 0x1100 already taken by bFirst. Its slot 3
	// was free, but the unit is left off whole and must not keep it.
	const auto second = verdict({ .key = "bSecond", .units = { unit({ { slot, 1, 3 }, { call, 4, 0x80 } }) } });
	EXPECT_EQ(second.outcome, Outcome::skipped);
	EXPECT_EQ(second.lines, std::vector<std::string>{ "bSecond skipped: ID 4 + 0x80 is the same place as ID 2 + 0x100, which "
													  "bFirst patches. Varnhollow writes each place once, for the first "
													  "feature that names it. Nothing was changed there and the feature is "
													  "off." + advice });
	// Bytes inside the instruction are the same place too.
	const auto inside = verdict({ .key = "bInside", .units = { unit({ { call, 7, 0 } }) } });
	EXPECT_EQ(inside.outcome, Outcome::skipped);
	ASSERT_EQ(inside.lines.size(), 1u);
	EXPECT_TRUE(inside.lines[0].starts_with("bInside skipped: ID 7 + 0x0 is the same place as ID 2 + 0x100, which bFirst"))
		<< inside.lines[0];

	// Slot 3 was given back by the refused and the skipped unit: this one takes it.
	const auto slot3 = verdict({ .key = "bSlot", .units = { unit({ { slot, 1, 3 } }) } });
	EXPECT_EQ(slot3.outcome, Outcome::installs);

	// Two form classes whose IDs lead to one table: the first is hooked, the second named.
	const auto classes = verdict({ .key = "bCacheEditorIDs", .per_form_class = true,
		.units = { unit({ { slot, 1, 1 }, { slot, 1, 2 } }, 1), unit({ { slot, 5, 1 }, { slot, 5, 2 } }, 5) } });
	EXPECT_EQ(classes.outcome, Outcome::partly);
	EXPECT_EQ(classes.lines, std::vector<std::string>{ "bCacheEditorIDs skipped form class 5: table ID 5 slot 1 (+0x8) is the "
													   "same place as table ID 1 slot 1 (+0x8), which form class 1 of "
													   "bCacheEditorIDs patches. Varnhollow writes each place once, for the "
													   "first feature that names it. Nothing was changed there: editor IDs of "
													   "that class are not cached; the other classes are." + advice });

	// A unit that names one place twice cannot write it twice: it is left off whole.
	REL::check::Claims fresh;
	const auto twice = REL::check::check_feature(image.image,
		{ .key = "bTwice", .units = { unit({ { slot, 1, 4 }, { call, 2, 0x100 }, { call, 6, 0x10 } }) } }, offset_of, fresh);
	EXPECT_EQ(twice.outcome, Outcome::skipped);
	ASSERT_EQ(twice.lines.size(), 1u);
	EXPECT_TRUE(twice.lines[0].starts_with("bTwice skipped: ID 6 + 0x10 is the same place as ID 2 + 0x100, which bTwice "
										   "also patches."))
		<< twice.lines[0];
	// Slot 4 came first in the refused unit. That it can be taken now shows that a unit clashing
	// with itself gives back what it had taken.
	const auto after = REL::check::check_feature(image.image, { .key = "bAfter", .units = { unit({ { slot, 1, 4 } }) } },
		offset_of, fresh);
	EXPECT_EQ(after.outcome, Outcome::installs);
}

// Another mod's patch is named in a warning that says what becomes of it; Varnhollow's
// own work, where no unit of it took the place, is refused and never chained to.
TEST(FeatureVerdict, OtherModsPatchesAreNamedAndVarnhollowsOwnAreRefused)
{
	using Outcome = REL::check::FeatureVerdict::Outcome;
	using enum Game::Patch::Kind;
	using enum Game::Patch::Forward;
	Image image;
	image.call(site_rva, 0xE8, foreign + 0x40);
	image.call(site_rva + 0x40, 0xE8, own + 0x40);
	image.put64(table_rva + 8, foreign + 0x80);
	const auto offset_of = [](std::uint64_t id) -> std::optional<std::uint64_t> {
		// Every ID but 1 leads to the start of .text, so ID 2 + 0x100 and ID 2 + 0x140 are the two
		// sites written above.
		return id == 1 ? std::optional<std::uint64_t>(table_rva) : std::optional<std::uint64_t>(text);
	};
	const auto unit = [](std::vector<Game::Patch> patches) { return Game::Unit{ .patches = std::move(patches) }; };
	REL::check::Claims claims;

	// The feature installs and still has lines, so lines alone do not mean a refusal. There is one
	// warning per place, in the order of the patches, and its ending follows the patch's own
	// forward setting: `none` replaces, `kept` hands calls on.
	const auto chained = REL::check::check_feature(image.image,
		{ .key = "bChained", .units = { unit({ { slot, 1, 1, none }, { call, 2, 0x100, kept } }) } }, offset_of, claims);
	EXPECT_EQ(chained.outcome, Outcome::installs);
	EXPECT_EQ(chained.lines,
		(std::vector<std::string>{
			"bChained: table ID 1 slot 1 (+0x8) already leads to OtherMod.dll (0x150001080): another mod patched it first. "
			"Varnhollow replaces OtherMod.dll's patch there: OtherMod.dll's code no longer runs from this place.",
			"bChained: ID 2 + 0x100 already leads to OtherMod.dll (0x150001040): another mod patched it first. Varnhollow "
			"hands calls on to it." }));

	// Nothing has claimed 0x1140, so this is not a taken place. The site check by itself
	// recognises such a call and marks it `own`, and it is the feature check that turns that mark
	// into a refusal.
	const auto own_work = REL::check::check_feature(image.image, { .key = "bOwn", .units = { unit({ { call, 2, 0x140 } }) } },
		offset_of, claims);
	EXPECT_EQ(own_work.outcome, Outcome::skipped);
	ASSERT_EQ(own_work.lines.size(), 1u);
	EXPECT_TRUE(own_work.lines[0].starts_with("bOwn skipped: at ID 2 + 0x140 Varnhollow expected the game's code or another "
											  "mod's and found a call to 0x150002040 (Varnhollow's own code). Nothing was "
											  "changed there"))
		<< own_work.lines[0];
}

// The file image reads section bytes from the file's raw data, and zeros past it.
TEST(FeatureVerdict, AGameFileIsReadThroughItsSections)
{
	auto file = pe_headers();
	// Long enough for the raw data of .rdata, which ends at 0x1800 + 0x200.
	file.resize(0x1A00, 0);
	file[0x400 + 0x10] = 0xE8;   // .text's raw data starts at 0x400, its address at 0x1000
	// File offset 0x19FF is RVA 0x3000 + 0x1FF, read back below as 0x1400031FF.
	file[0x1800 + 0x1FF] = 0x77; // .rdata's last raw byte
	const auto image = REL::check::file_image(file);
	ASSERT_TRUE(image.has_value());
	// A file is not loaded anywhere, so the base is the preferred one from its headers.
	EXPECT_EQ(image->base, 0x140000000u);
	// The function is left empty, so whoever uses an image must test it before calling it.
	EXPECT_FALSE(image->foreign_code);
	std::array<std::uint8_t, 4> bytes{};
	image->read(0x140001010, bytes);
	EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{ 0xE8, 0, 0, 0 }));
	std::array<std::uint8_t, 1> last{};
	image->read(0x1400031FF, last);
	EXPECT_EQ(last[0], 0x77);

	// A file cut short inside .text: what it no longer holds reads as zero.
	file.resize(0x500);
	const auto cut = REL::check::file_image(file);
	ASSERT_TRUE(cut.has_value());
	// Filled with something other than zero first, so the zeros expected below must have been
	// written by the read.
	bytes.fill(0xAA);
	cut->read(0x140001200, bytes);
	EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{}));
	// The first 0x100 bytes still hold both signatures, but the section table at 0x188 is cut off,
	// so no layout can be read and no image is made.
	EXPECT_FALSE(REL::check::file_image(std::span<const std::uint8_t>(file).first(0x100)).has_value());
}
