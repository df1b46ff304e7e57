// Which section headers of a PE image become the module's segments: the first seven
// headers only, names matched by prefix (.textbss is .text), a later match replacing an
// earlier one, and nothing read outside the bytes given.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "REL/Module.h"

namespace
{
	using REL::Segment;

	struct Section
	{
		std::string name;   // up to 8 bytes
		std::uint32_t address;
		std::uint32_t size;
	};

	// DOS header with the NT headers at `nt`, a file header, an optional header of
	// `optional_size` bytes, then the section table.
	std::vector<std::uint8_t> image(const std::vector<Section>& sections, std::uint32_t nt = 0x80,
		std::uint16_t optional_size = 0xF0)
	{
		std::vector<std::uint8_t> bytes(nt + 24 + optional_size + 40 * sections.size());
		bytes[0] = 'M';
		bytes[1] = 'Z';
		std::memcpy(&bytes[0x3C], &nt, 4);
		std::memcpy(&bytes[nt], "PE\0\0", 4);
		const auto count = static_cast<std::uint16_t>(sections.size());
		std::memcpy(&bytes[nt + 6], &count, 2);
		std::memcpy(&bytes[nt + 20], &optional_size, 2);
		std::size_t at = nt + 24 + optional_size;
		for (const auto& section : sections) {
			std::memcpy(&bytes[at], section.name.data(), std::min<std::size_t>(section.name.size(), 8));
			std::memcpy(&bytes[at + 8], &section.size, 4);
			std::memcpy(&bytes[at + 12], &section.address, 4);
			at += 40;
		}
		return bytes;
	}

	REL::SectionRange range(std::uint32_t address, std::uint32_t size) { return { address, size, true }; }

	TEST(Sections, EachKindFromItsHeader)
	{
		const auto sections = REL::read_sections(image({
			{ ".text", 0x1000, 0x5000 },
			{ ".interpr", 0x6000, 0x100 },
			{ ".idata", 0x7000, 0x200 },
			{ ".rdata", 0x8000, 0x300 },
			{ ".data", 0x9000, 0x400 },
			{ ".pdata", 0xA000, 0x500 },
			{ ".tls", 0xB000, 0x10 },
		}));
		EXPECT_EQ(sections[Segment::text], range(0x1000, 0x5000));
		EXPECT_EQ(sections[Segment::interpr], range(0x6000, 0x100));
		EXPECT_EQ(sections[Segment::idata], range(0x7000, 0x200));
		EXPECT_EQ(sections[Segment::rdata], range(0x8000, 0x300));
		EXPECT_EQ(sections[Segment::data], range(0x9000, 0x400));
		EXPECT_EQ(sections[Segment::pdata], range(0xA000, 0x500));
		EXPECT_EQ(sections[Segment::tls], range(0xB000, 0x10));
	}

	TEST(Sections, TextbssCountsAsTextAndTheLaterHeaderWins)
	{
		const auto text_first = REL::read_sections(image({ { ".text", 0x1000, 0x100 }, { ".textbss", 0x2000, 0x200 } }));
		EXPECT_EQ(text_first[Segment::text], range(0x2000, 0x200));

		const auto textbss_first = REL::read_sections(image({ { ".textbss", 0x2000, 0x200 }, { ".text", 0x1000, 0x100 } }));
		EXPECT_EQ(textbss_first[Segment::text], range(0x1000, 0x100));
	}

	TEST(Sections, OnlyTheFirstSevenHeadersAreLookedAt)
	{
		const auto sections = REL::read_sections(image({
			{ ".text", 0x1000, 0x100 },
			{ ".rdata", 0x2000, 0x100 },
			{ ".data", 0x3000, 0x100 },
			{ ".pdata", 0x4000, 0x100 },
			{ ".rsrc", 0x5000, 0x100 },
			{ ".reloc", 0x6000, 0x100 },
			{ ".bss", 0x7000, 0x100 },
			{ ".tls", 0x8000, 0x100 },     // the eighth
			{ ".text", 0x9000, 0x100 },    // the ninth would otherwise win
		}));
		EXPECT_FALSE(sections[Segment::tls].found);
		EXPECT_EQ(sections[Segment::text], range(0x1000, 0x100));
	}

	TEST(Sections, NamesAreComparedOverTheirOwnLengthOnly)
	{
		const auto sections = REL::read_sections(image({
			{ ".tls$abc", 0x1000, 0x10 },     // ".tls" over 4 bytes
			{ ".datax", 0x2000, 0x20 },       // ".data" over 5 bytes
			{ ".idat", 0x3000, 0x30 },        // not ".idata"
			{ ".interp", 0x4000, 0x40 },      // ".interpr" needs all 8
			{ "text", 0x5000, 0x50 },
		}));
		EXPECT_EQ(sections[Segment::tls], range(0x1000, 0x10));
		EXPECT_EQ(sections[Segment::data], range(0x2000, 0x20));
		EXPECT_FALSE(sections[Segment::idata].found);
		EXPECT_FALSE(sections[Segment::interpr].found);
		EXPECT_FALSE(sections[Segment::text].found);
	}

	TEST(Sections, MissingKindsStayEmpty)
	{
		const auto sections = REL::read_sections(image({ { ".text", 0x1000, 0x100 } }));
		for (std::size_t kind = Segment::interpr; kind < Segment::total; ++kind) {
			EXPECT_EQ(sections[kind], REL::SectionRange{}) << kind;
		}
	}

	TEST(Sections, HeadersCutShortAreNotReadPastTheirEnd)
	{
		auto bytes = image({ { ".text", 0x1000, 0x100 }, { ".data", 0x2000, 0x200 } });
		// The second header ends inside its virtual address: only the first is read.
		bytes.resize(bytes.size() - 40 + 14);
		auto sections = REL::read_sections(bytes);
		EXPECT_EQ(sections[Segment::text], range(0x1000, 0x100));
		EXPECT_FALSE(sections[Segment::data].found);

		// An NT offset beyond the bytes, or too few bytes for the offset itself.
		auto far = image({ { ".text", 0x1000, 0x100 } });
		const std::uint32_t beyond = 0xFFFFFFF0;
		std::memcpy(&far[0x3C], &beyond, 4);
		sections = REL::read_sections(far);
		EXPECT_FALSE(sections[Segment::text].found);
		EXPECT_FALSE(REL::read_sections(std::vector<std::uint8_t>(0x3E))[Segment::text].found);
	}

	TEST(SegmentRecord, EndIsAddressPlusSize)
	{
		const Segment text(0x1'4000'0000, 0x1'4000'1000, 0x5000);
		EXPECT_EQ(text.offset(), 0x1000u);
		EXPECT_EQ(text.address() + text.size(), 0x1'4000'6000u);
	}
}
