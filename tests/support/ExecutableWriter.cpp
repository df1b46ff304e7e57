/*
 * Assembles the executable in one byte vector: headers in the first 0x200 bytes, then each section
 * padded to the file alignment. sections builds the contents from the shape, with version_info
 * nesting blocks for the resource. section_file_offset and headers_end call sections again and
 * repeat the layout sums of write_executable, so the three must change together. Section order
 * matters too, because the resource data holds an address fixed for third place.
 */
#include "ExecutableWriter.h"

#include <cstring>

namespace vh::test
{
	namespace
	{
		constexpr std::uint32_t nt_at = 64;
		constexpr std::uint32_t optional_size = 240;
		constexpr std::uint32_t section_table = nt_at + 24 + optional_size;
		constexpr std::uint32_t file_alignment = 0x200;
		constexpr std::uint32_t section_alignment = 0x1000;

		struct Section
		{
			const char* name;
			std::uint32_t characteristics;
			std::vector<std::uint8_t> bytes;
		};

		// Writes at a fixed offset, growing the vector with zeros when the field lies past its
		// end.
		template <class T>
		void put(std::vector<std::uint8_t>& out, std::size_t at, T value)
		{
			if (out.size() < at + sizeof(T)) {
				out.resize(at + sizeof(T));
			}
			std::memcpy(out.data() + at, &value, sizeof(T));
		}

		void align(std::vector<std::uint8_t>& out, std::size_t to)
		{
			out.resize((out.size() + to - 1) / to * to);
		}

		// One VS_VERSIONINFO block: its header, key, value and children, 4-aligned.
		std::vector<std::uint8_t> block(const std::u16string& key, const std::vector<std::uint8_t>& value,
			std::uint16_t value_length, bool text, const std::vector<std::vector<std::uint8_t>>& children)
		{
			// Room for the length, value length and type, filled in last because the length covers
			// the children.
			std::vector<std::uint8_t> out(6);
			for (const char16_t c : key + u'\0') {
				out.push_back(static_cast<std::uint8_t>(c & 0xFF));
				out.push_back(static_cast<std::uint8_t>(c >> 8));
			}
			align(out, 4);
			out.insert(out.end(), value.begin(), value.end());
			for (const auto& child : children) {
				// Padding goes before a child, not after the last one, so the block's length has
				// no trailing padding.
				align(out, 4);
				out.insert(out.end(), child.begin(), child.end());
			}
			put<std::uint16_t>(out, 0, static_cast<std::uint16_t>(out.size()));
			put<std::uint16_t>(out, 2, value_length);
			put<std::uint16_t>(out, 4, text ? 1 : 0);
			return out;
		}

		std::vector<std::uint8_t> version_info(const std::string& product_version)
		{
			std::vector<std::uint8_t> text;
			for (const char c : product_version) {
				text.push_back(static_cast<std::uint8_t>(c));
				text.push_back(0);
			}
			text.push_back(0);
			text.push_back(0);
			std::vector<std::uint8_t> fixed(52);
			put<std::uint32_t>(fixed, 0, 0xFEEF04BD);
			// Built from the innermost block outwards, as each parent copies its finished
			// children.
			const auto value = block(u"ProductVersion", text, static_cast<std::uint16_t>(product_version.size() + 1), true, {});
			const auto table = block(u"040904B0", {}, 0, true, { value });
			const auto strings = block(u"StringFileInfo", {}, 0, true, { table });
			return block(u"VS_VERSION_INFO", fixed, 52, false, { strings });
		}

		std::vector<Section> sections(const ExecutableShape& shape)
		{
			std::vector<Section> out;
			std::vector<std::uint8_t> text(shape.text_size, 0xCC);
			if (!text.empty()) {
				text[0] = 0xC3;
			}
			out.push_back({ ".text", 0x60000020, std::move(text) });
			out.push_back({ ".rdata", 0x40000040, std::vector<std::uint8_t>(0x100, 0) });
			if (shape.product_version) {
				// Type 16, name 1, language 0x409, then the data entry and the resource.
				const std::uint32_t rva = section_alignment * 3;
				std::vector<std::uint8_t> rsrc;
				// A 16-byte directory header and one 8-byte entry, 0x18 in all. Offset 14 counts
				// the entries named by ID; the high bit of a target marks a further directory, and
				// without it the target is a data entry.
				const auto directory = [&](std::uint32_t at, std::uint32_t id, std::uint32_t target) {
					put<std::uint16_t>(rsrc, at + 14, 1);
					put<std::uint32_t>(rsrc, at + 16, id);
					put<std::uint32_t>(rsrc, at + 20, target);
				};
				directory(0x00, 16, 0x80000000 | 0x18);
				directory(0x18, 1, 0x80000000 | 0x30);
				directory(0x30, 0x409, 0x48);
				const auto info = version_info(*shape.product_version);
				// A data entry holds an address in the loaded image, not an offset in the section:
				// 0x3000 + 0x58 = 0x3058. That is right only while .rsrc is the third section.
				put<std::uint32_t>(rsrc, 0x48, rva + 0x58);
				put<std::uint32_t>(rsrc, 0x4C, static_cast<std::uint32_t>(info.size()));
				rsrc.resize(0x58);
				rsrc.insert(rsrc.end(), info.begin(), info.end());
				out.push_back({ ".rsrc", 0x40000040, std::move(rsrc) });
			}
			return out;
		}
	}

	std::uint32_t headers_end(const ExecutableShape& shape)
	{
		return section_table + 40 * static_cast<std::uint32_t>(sections(shape).size());
	}

	std::uint32_t section_file_offset(const ExecutableShape& shape, const std::string& name)
	{
		std::uint32_t raw = file_alignment;
		for (const auto& section : sections(shape)) {
			if (section.name == name) {
				return raw;
			}
			// Same rounding as write_executable: with the default shape .rdata starts at 0x200 +
			// 0x200 = 0x400.
			raw += static_cast<std::uint32_t>((section.bytes.size() + file_alignment - 1) / file_alignment * file_alignment);
		}
		// No section starts at 0, as the headers are there, so 0 means the name wasn't found.
		return 0;
	}

	std::vector<std::uint8_t> write_executable(const ExecutableShape& shape)
	{
		const auto all = sections(shape);
		// The section table starts at 328, so this block has room for four 40-byte headers (328 +
		// 160 = 488).
		std::vector<std::uint8_t> out(file_alignment);
		out[0] = 'M';
		out[1] = 'Z';
		put<std::uint32_t>(out, 0x3C, nt_at);
		put<std::uint32_t>(out, nt_at, 0x00004550);
		put<std::uint16_t>(out, nt_at + 4, 0x8664);
		put<std::uint16_t>(out, nt_at + 6, static_cast<std::uint16_t>(all.size()));
		put<std::uint16_t>(out, nt_at + 20, static_cast<std::uint16_t>(optional_size));
		put<std::uint16_t>(out, nt_at + 22, 0x22);
		const std::uint32_t optional = nt_at + 24;
		put<std::uint16_t>(out, optional, 0x20B);
		put<std::uint64_t>(out, optional + 24, 0x140000000);
		put<std::uint32_t>(out, optional + 32, section_alignment);
		put<std::uint32_t>(out, optional + 36, file_alignment);
		put<std::uint32_t>(out, optional + 56, section_alignment * static_cast<std::uint32_t>(all.size() + 1));
		put<std::uint32_t>(out, optional + 60, file_alignment);
		put<std::uint32_t>(out, optional + 108, 16);

		std::uint32_t raw = file_alignment;
		for (std::size_t i = 0; i < all.size(); ++i) {
			const auto& section = all[i];
			const std::uint32_t header = section_table + 40 * static_cast<std::uint32_t>(i);
			const std::uint32_t rva = section_alignment * static_cast<std::uint32_t>(i + 1);
			const auto size = static_cast<std::uint32_t>(section.bytes.size());
			const auto raw_size = (size + file_alignment - 1) / file_alignment * file_alignment;
			std::memcpy(out.data() + header, section.name, std::strlen(section.name));
			// The real size; the raw size below is rounded up, so 0x100 bytes of .rdata take 0x200
			// in the file.
			put<std::uint32_t>(out, header + 8, size);
			put<std::uint32_t>(out, header + 12, rva);
			put<std::uint32_t>(out, header + 16, raw_size);
			put<std::uint32_t>(out, header + 20, raw);
			put<std::uint32_t>(out, header + 36, section.characteristics);
			if (std::string(section.name) == ".rsrc") {
				// Data directories start at 112 and take 8 bytes each; the resource one is third,
				// hence 16.
				put<std::uint32_t>(out, optional + 112 + 16, rva);
				put<std::uint32_t>(out, optional + 112 + 20, size);
			}
			out.resize(raw);
			out.insert(out.end(), section.bytes.begin(), section.bytes.end());
			out.resize(raw + raw_size);
			raw += raw_size;
		}
		return out;
	}
}
