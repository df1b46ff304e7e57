#include "REL/GameFile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace REL::gamefile
{
	namespace
	{
		constexpr std::size_t dos_header_size = 64;
		constexpr std::size_t file_header_size = 24;   // "PE\0\0" and the COFF header
		constexpr std::size_t section_header_size = 40;
		// Windows loads no executable with more sections than this.
		constexpr std::uint16_t largest_section_count = 96;

		// A section's name as it can be printed: a damaged file's names are bytes of any
		// kind, shown by the section's place instead.
		std::string shown(const check::ImageSection& section, const check::ImageLayout& layout)
		{
			const bool text = !section.name.empty() && std::all_of(section.name.begin(), section.name.end(), [](char c) {
				return c >= 0x21 && c <= 0x7E;
			});
			if (text) {
				return section.name;
			}
			const auto place = static_cast<std::size_t>(&section - layout.sections.data()) + 1;
			return fmt::format("number {} (its name is not text: the headers are damaged)", place);
		}
		constexpr std::size_t resource_directory = 2;
		constexpr std::uint32_t rt_version = 16;
		// A version resource is a few hundred bytes; more is not one.
		constexpr std::uint32_t largest_version_resource = 64 * 1024;

		// Copies with memcpy because `at` may be unaligned for T. The size is subtracted from only
		// once `at` is known to be no larger, so the test cannot wrap. On false, `value` keeps
		// what the caller put there.
		template <class T>
		bool get(std::span<const std::uint8_t> bytes, std::size_t at, T& value)
		{
			if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
				return false;
			}
			std::memcpy(&value, bytes.data() + at, sizeof(T));
			return true;
		}

		struct Failure
		{
			Problem problem;
			std::string cause;
		};

		// The file's bytes at [offset, offset + count), or why not.
		std::optional<std::vector<std::uint8_t>> read_range(const ByteSource& source, std::uint64_t offset,
			std::uint64_t count, std::string_view what, std::optional<Failure>& failure)
		{
			// Avoids forming offset + count, which could overflow. With a size of 100 and an
			// offset of 90, a count of 10 passes and 11 is refused.
			if (offset > source.size || source.size - offset < count) {
				failure = Failure{ Problem::cut_short,
					fmt::format("the file is cut short: {} needs bytes up to {}, the file holds {}", what, offset + count,
						source.size) };
				return std::nullopt;
			}
			std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
			// An empty range succeeds without asking the source.
			if (count != 0 && !source.read(offset, bytes)) {
				failure = Failure{ Problem::unreadable,
					fmt::format("reading {} bytes at offset {} ({}) failed", count, offset, what) };
				return std::nullopt;
			}
			return bytes;
		}

		// One block of a VS_VERSIONINFO tree: its key, its value and its children.
		struct Block
		{
			std::u16string key;
			// A view into the caller's resource bytes, as `children` is too, so a Block must not
			// outlive them; only the key is a copy.
			std::span<const std::uint8_t> value;
			std::uint16_t value_length = 0;   // as the header gives it
			std::span<const std::uint8_t> children;
		};

		// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
		std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{ 3 }; }

		// The block at the start of `bytes`, and the size it covers (aligned).
		std::optional<std::pair<Block, std::size_t>> read_block(std::span<const std::uint8_t> bytes)
		{
			std::uint16_t length = 0;
			std::uint16_t value_length = 0;
			std::uint16_t type = 0;
			// A length below 6 would not cover these three fields, and first(length) below needs
			// it to lie within `bytes`.
			if (!get(bytes, 0, length) || !get(bytes, 2, value_length) || !get(bytes, 4, type) || length < 6 ||
				length > bytes.size()) {
				return std::nullopt;
			}
			const auto block = bytes.first(length);
			Block out;
			out.value_length = value_length;
			std::size_t at = 6;
			// The key is UTF-16 ended by a zero; a block that ends before the zero is rejected.
			// Afterwards `at` stands just behind the terminator.
			for (char16_t c = 0;; at += 2) {
				if (!get(block, at, c)) {
					return std::nullopt;
				}
				if (c == 0) {
					at += 2;
					break;
				}
				out.key.push_back(c);
			}
			// Padding counts from the block's start. The 15 characters of VS_VERSION_INFO and
			// their terminator end at 6 + 32 = 38, so the value starts at 40.
			at = align4(at);
			// Text values count their length in characters, binary ones in bytes.
			const std::size_t value_bytes = type == 1 ? std::size_t{ value_length } * 2 : value_length;
			if (at > block.size() || block.size() - at < value_bytes) {
				return std::nullopt;
			}
			out.value = block.subspan(at, value_bytes);
			// The last value may lack its padding, so the position is held to the block's end,
			// which leaves no children.
			at = std::min(align4(at + value_bytes), block.size());
			out.children = block.subspan(at);
			// The step to the next sibling is limited as well, so that child() can pass it to
			// subspan(). It is at least 6, because `length` is, so the walk there moves on with
			// each block.
			return std::pair{ out, std::min(align4(length), bytes.size()) };
		}

		// Walks the siblings in order and returns the first whose key matches, ignoring ASCII
		// case. One that does not parse ends the search, since its size is needed to reach the
		// next.
		std::optional<Block> child(std::span<const std::uint8_t> children, std::u16string_view key)
		{
			const auto lower = [](std::u16string_view text) {
				std::u16string out(text);
				for (auto& c : out) {
					c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
				}
				return out;
			};
			while (!children.empty()) {
				const auto block = read_block(children);
				if (!block) {
					return std::nullopt;
				}
				if (lower(block->first.key) == lower(key)) {
					return block->first;
				}
				children = children.subspan(block->second);
			}
			return std::nullopt;
		}
	}

	// Each level is searched only if the one above it was found. The root's key must match
	// exactly, while child() ignores case. A missing level gives nothing, but an empty value gives
	// an empty string.
	std::optional<std::string> product_version_text(std::span<const std::uint8_t> resource)
	{
		const auto root = read_block(resource);
		if (!root || root->first.key != u"VS_VERSION_INFO") {
			return std::nullopt;
		}
		const auto strings = child(root->first.children, u"StringFileInfo");
		const auto table = strings ? child(strings->children, u"040904B0") : std::nullopt;
		const auto value = table ? child(table->children, u"ProductVersion") : std::nullopt;
		if (!value) {
			return std::nullopt;
		}
		std::string text;
		// Joins byte pairs as little-endian UTF-16, up to the first zero or the end of the value;
		// an odd last byte is left out.
		for (std::size_t at = 0; at + 1 < value->value.size(); at += 2) {
			const auto c = static_cast<char16_t>(value->value[at] | (value->value[at + 1] << 8));
			if (c == 0) {
				break;
			}
			// Versions are ASCII; anything else cannot be part of one.
			text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
		}
		return text;
	}

	Opened open(ByteSource source)
	{
		Opened opened;
		std::optional<Failure> failure;
		const auto fail = [&](Problem problem, std::string cause) {
			opened.problem = problem;
			opened.cause = std::move(cause);
			return std::move(opened);
		};
		const auto failed = [&] { return fail(failure->problem, failure->cause); };
		const std::string not_pe = "it is not a 64-bit Windows executable";

		// The DOS header: "MZ" and where the NT headers are.
		if (source.size < 2) {
			return fail(Problem::not_executable, not_pe + fmt::format(" (it holds {} bytes)", source.size));
		}
		auto dos = read_range(source, 0, std::min<std::uint64_t>(source.size, dos_header_size), "the DOS header", failure);
		if (!dos) {
			return failed();
		}
		if ((*dos)[0] != 'M' || (*dos)[1] != 'Z') {
			return fail(Problem::not_executable, not_pe + " (it does not start with MZ)");
		}
		if (dos->size() < dos_header_size) {
			return fail(Problem::cut_short, fmt::format("the file is cut short: the DOS header needs {} bytes, the file holds {}",
												dos_header_size, source.size));
		}
		std::uint32_t nt = 0;
		get(std::span<const std::uint8_t>(*dos), 0x3C, nt);

		auto file_header = read_range(source, nt, file_header_size, "the PE header", failure);
		if (!file_header) {
			return failed();
		}
		std::uint32_t signature = 0;
		std::uint16_t machine = 0;
		std::uint16_t count = 0;
		std::uint16_t optional_size = 0;
		const std::span<const std::uint8_t> fh(*file_header);
		get(fh, 0, signature);
		get(fh, 4, machine);
		get(fh, 6, count);
		get(fh, 20, optional_size);
		if (signature != 0x00004550) {
			return fail(Problem::not_executable, not_pe + " (no PE signature)");
		}
		if (machine != 0x8664) {
			return fail(Problem::not_executable, not_pe + fmt::format(" (it is for machine {:04X}, not x86-64)", machine));
		}
		if (count > largest_section_count) {
			return fail(Problem::not_executable,
				fmt::format("its headers are damaged: {} sections, more than the {} that Windows loads", count,
					largest_section_count));
		}
		auto rest = read_range(source, std::uint64_t{ nt } + file_header_size,
			std::uint64_t{ optional_size } + std::uint64_t{ count } * section_header_size, "the section table", failure);
		if (!rest) {
			return failed();
		}

		// The headers, gathered with the NT headers right after the DOS header, so that
		// nothing between them is read.
		std::vector<std::uint8_t> headers(*dos);
		const std::uint32_t moved = dos_header_size;
		std::memcpy(headers.data() + 0x3C, &moved, sizeof(moved));
		headers.insert(headers.end(), file_header->begin(), file_header->end());
		headers.insert(headers.end(), rest->begin(), rest->end());
		auto layout = check::read_layout(headers);
		if (!layout) {
			return fail(Problem::not_executable, not_pe + " (its optional header is not a 64-bit one)");
		}
		for (const auto& section : layout->sections) {
			if (section.raw_size != 0 &&
				std::uint64_t{ section.raw_offset } + section.raw_size > source.size) {
				return fail(Problem::cut_short,
					fmt::format("the file is cut short: section {} needs bytes up to {}, the file holds {}", shown(section, *layout),
						std::uint64_t{ section.raw_offset } + section.raw_size, source.size));
			}
		}

		// Where an image offset's bytes lie in the file, if the file holds them.
		const auto file_offset = [&](std::uint32_t rva, std::uint32_t size) -> std::optional<std::uint64_t> {
			for (const auto& section : layout->sections) {
				if (rva >= section.rva && rva - section.rva < section.raw_size &&
					section.raw_size - (rva - section.rva) >= size) {
					return std::uint64_t{ section.raw_offset } + (rva - section.rva);
				}
			}
			return std::nullopt;
		};

		// The version resource: type 16, its first name, its first language.
		const std::span<const std::uint8_t> optional(rest->data(), optional_size);
		std::uint32_t directories = 0;
		std::uint32_t resources = 0;
		if (!get(optional, 108, directories) || directories <= resource_directory ||
			!get(optional, 112 + 8 * resource_directory, resources) || resources == 0) {
			return fail(Problem::no_version, "it has no version resource (no resource section)");
		}
		const auto resource_start = file_offset(resources, 16);
		if (!resource_start) {
			return fail(Problem::no_version, "it has no version resource (its resource table lies outside its sections)");
		}
		const auto entry_in = [&](std::uint32_t directory, std::optional<std::uint32_t> id,
								  std::string_view what) -> std::optional<std::uint32_t> {
			auto header = read_range(source, *resource_start + directory, 16, what, failure);
			if (!header) {
				return std::nullopt;
			}
			std::uint16_t named = 0;
			std::uint16_t numbered = 0;
			get(std::span<const std::uint8_t>(*header), 12, named);
			get(std::span<const std::uint8_t>(*header), 14, numbered);
			const std::uint32_t entries = std::uint32_t{ named } + numbered;
			auto table = read_range(source, *resource_start + directory + 16, std::uint64_t{ entries } * 8, what, failure);
			if (!table) {
				return std::nullopt;
			}
			for (std::uint32_t i = 0; i < entries; ++i) {
				std::uint32_t name = 0;
				std::uint32_t offset = 0;
				get(std::span<const std::uint8_t>(*table), i * 8, name);
				get(std::span<const std::uint8_t>(*table), i * 8 + 4, offset);
				if (!id || name == *id) {
					return offset;
				}
			}
			return std::nullopt;
		};
		const std::uint32_t subdirectory = 0x80000000;
		const auto type = entry_in(0, rt_version, "the resource table");
		const auto name = type && (*type & subdirectory) ? entry_in(*type & ~subdirectory, std::nullopt, "the resource table") :
														   std::nullopt;
		const auto language = name && (*name & subdirectory) ?
		                          entry_in(*name & ~subdirectory, std::nullopt, "the resource table") :
		                          std::nullopt;
		if (failure) {
			return failed();
		}
		if (!language || (*language & subdirectory)) {
			return fail(Problem::no_version, "it has no version resource");
		}
		auto data = read_range(source, *resource_start + *language, 16, "the version resource's entry", failure);
		if (!data) {
			return failed();
		}
		std::uint32_t data_rva = 0;
		std::uint32_t data_size = 0;
		get(std::span<const std::uint8_t>(*data), 0, data_rva);
		get(std::span<const std::uint8_t>(*data), 4, data_size);
		const auto data_at = data_size <= largest_version_resource ? file_offset(data_rva, data_size) : std::nullopt;
		if (!data_at) {
			return fail(Problem::no_version, "its version resource is damaged (it lies outside its sections)");
		}
		auto resource = read_range(source, *data_at, data_size, "the version resource", failure);
		if (!resource) {
			return failed();
		}
		const auto text = product_version_text(*resource);
		if (!text) {
			return fail(Problem::no_version, "its version resource has no ProductVersion in block 040904B0");
		}
		const auto version = parse_product_version(std::string_view(*text));
		if (!version) {
			return fail(Problem::no_version, fmt::format("its ProductVersion \"{}\" is not a game version", *text));
		}
		opened.version = *version;

		// The image: each read goes to the file, for the bytes the check asks for.
		check::GameImage image;
		image.base = layout->preferred_base;
		image.layout = std::move(*layout);
		image.read = [source = std::move(source), sections = image.layout.sections, base = image.base,
						 read_failed = opened.read_failed](std::uint64_t address, std::span<std::uint8_t> out) {
			std::fill(out.begin(), out.end(), std::uint8_t{ 0 });
			const std::uint64_t rva = address - base;
			for (const auto& section : sections) {
				if (rva < section.rva || rva - section.rva >= section.size) {
					continue;
				}
				// Past the section's raw data its bytes are zero.
				const std::uint64_t in_section = rva - section.rva;
				if (in_section >= section.raw_size) {
					return;
				}
				const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), section.raw_size - in_section));
				if (!source.read(std::uint64_t{ section.raw_offset } + in_section, out.first(held))) {
					*read_failed = true;
					std::fill(out.begin(), out.end(), std::uint8_t{ 0 });
				}
				return;
			}
		};
		opened.image = std::move(image);
		return opened;
	}
}
