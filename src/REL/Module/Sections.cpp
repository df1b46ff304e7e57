/*
 * Locates an image's segments from its headers: it follows the DOS header to the NT headers, steps
 * over the optional header to the section table, and files each section under the first kind whose
 * name it begins with. Module indexes the result by kind and skips a kind that is not found.
 */
#include <cstring>
#include <string_view>

#include "REL/ByteRead.h"
#include "REL/Module.h"

namespace REL
{
	namespace
	{
		// In index order; a header takes the first kind whose name it begins with.
		constexpr std::array<std::string_view, Segment::total> kind_names{
			".text", ".interpr", ".idata", ".rdata", ".data", ".pdata", ".tls"
		};

		constexpr std::size_t nt_offset_field = 0x3C;
		constexpr std::size_t section_count_field = 6;        // in the NT headers
		constexpr std::size_t optional_size_field = 20;       // in the NT headers
		constexpr std::size_t optional_header_start = 24;     // signature + file header
		constexpr std::size_t section_header_size = 40;
		// A section listed after the seventh header is not looked at, even if its name matches a
		// kind.
		constexpr std::size_t examined_sections = 7;

	}

	std::array<SectionRange, Segment::total> read_sections(std::span<const std::uint8_t> headers)
	{
		std::array<SectionRange, Segment::total> sections{};

		std::uint32_t nt = 0;
		std::uint16_t count = 0;
		std::uint16_t optional_size = 0;
		if (!read_at(headers, nt_offset_field, nt) || !read_at(headers, std::size_t{ nt } + section_count_field, count) ||
			!read_at(headers, std::size_t{ nt } + optional_size_field, optional_size)) {
			return sections;
		}

		// The optional header's size comes from the file header: NT headers at 0x100 with a size
		// of 0xF0 put the table at 0x208.
		const std::size_t table = std::size_t{ nt } + optional_header_start + optional_size;
		const std::size_t examined = count < examined_sections ? count : examined_sections;
		for (std::size_t i = 0; i < examined; ++i) {
			const std::size_t header = table + i * section_header_size;
			std::array<char, 8> name{};
			SectionRange range{ .found = true };
			if (!read_at(headers, header, name) || !read_at(headers, header + 8, range.virtual_size) ||
				!read_at(headers, header + 12, range.virtual_address)) {
				// A table cut short ends the walk but keeps the sections already found.
				break;
			}
			for (std::size_t kind = 0; kind < Segment::total; ++kind) {
				const auto expected = kind_names[kind];
				// Only the kind's own length is compared, so ".text" also takes ".textbss"; no
				// kind is longer than the eight bytes of a name.
				if (std::memcmp(name.data(), expected.data(), expected.size()) == 0) {
					// A later section of the same kind replaces this one.
					sections[kind] = range;
					break;
				}
			}
		}
		return sections;
	}
}
