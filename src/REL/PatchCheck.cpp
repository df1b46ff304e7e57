#include "REL/PatchCheck.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "REL/ByteRead.h"
#include "REL/PatchMath.h"

namespace REL::check
{
	namespace
	{
		constexpr std::uint32_t scn_execute = 0x20000000;
		constexpr std::uint32_t scn_read = 0x40000000;
		constexpr std::uint32_t scn_write = 0x80000000;

		constexpr std::uint16_t machine_amd64 = 0x8664;
		constexpr std::uint16_t pe32_plus = 0x20B;
		constexpr std::size_t section_header_size = 40;

		// The compiler's complete-object locator, which the slot before every virtual table
		// points at: signature 1 on x86-64, and its own offset from the image base.
		constexpr std::size_t locator_size = 24;
		constexpr std::uint32_t locator_signature = 1;
		constexpr std::size_t locator_self_field = 20;


		template <class T>
		T read_value(const GameImage& image, std::uint64_t address)
		{
			std::array<std::uint8_t, sizeof(T)> bytes{};
			image.read(address, bytes);
			T value;
			std::memcpy(&value, bytes.data(), sizeof(T));
			return value;
		}

		Finding refused(std::string expected, std::string found)
		{
			return Finding{ .recognised = false, .expected = std::move(expected), .found = std::move(found) };
		}

		// Code at `address`: in the game's executable sections, or, outside the image, in
		// committed executable memory of another module.
		Finding leads_to_code(const GameImage& image, std::uint64_t address, std::string expected, std::string_view what)
		{
			Finding finding{ .current = address };
			if (image.is_code(address)) {
				finding.recognised = true;
				return finding;
			}
			const bool inside = address >= image.base && address - image.base < image.layout.image_size;
			if (!inside && image.foreign_code) {
				if (auto owner = image.foreign_code(address)) {
					finding.recognised = true;
					finding.foreign_owner = std::move(owner);
					return finding;
				}
			}
			finding.expected = std::move(expected);
			finding.found = fmt::format("{}{}", what, describe_address(image, address));
			return finding;
		}

		std::string opcode_name(std::uint8_t opcode)
		{
			switch (opcode) {
			case 0xE8:
				return "a call (E8)";
			case 0xE9:
				return "a jump (E9)";
			default:
				return fmt::format("opcode {:02X}", opcode);
			}
		}

		std::string advice()
		{
			return "This game version or its Address Library is not one Varnhollow knows: check that the Address Library "
				   "file is the one for your game version, or look for a Varnhollow update.";
		}
	}

	bool ImageSection::executable() const
	{
		return (characteristics & scn_execute) != 0;
	}

	bool ImageSection::read_only_data() const
	{
		return (characteristics & scn_read) != 0 && (characteristics & (scn_write | scn_execute)) == 0;
	}

	std::optional<ImageLayout> read_layout(std::span<const std::uint8_t> headers)
	{
		std::uint16_t mz = 0;
		std::uint32_t nt = 0;
		std::uint32_t signature = 0;
		if (!read_at(headers, 0, mz) || mz != 0x5A4D || !read_at(headers, 0x3C, nt) || !read_at(headers, nt, signature) ||
			signature != 0x00004550) {
			return std::nullopt;
		}
		const std::size_t file_header = std::size_t{ nt } + 4;
		std::uint16_t machine = 0;
		std::uint16_t count = 0;
		std::uint16_t optional_size = 0;
		std::uint16_t magic = 0;
		ImageLayout layout;
		const std::size_t optional_header = file_header + 20;
		if (!read_at(headers, file_header, machine) || machine != machine_amd64 ||
			!read_at(headers, file_header + 2, count) || !read_at(headers, file_header + 16, optional_size) ||
			!read_at(headers, optional_header, magic) || magic != pe32_plus ||
			!read_at(headers, optional_header + 24, layout.preferred_base) ||
			!read_at(headers, optional_header + 56, layout.image_size) ||
			!read_at(headers, optional_header + 60, layout.headers_size)) {
			return std::nullopt;
		}

		const std::size_t table = optional_header + optional_size;
		for (std::size_t i = 0; i < count; ++i) {
			const std::size_t header = table + i * section_header_size;
			std::array<char, 8> name{};
			std::uint32_t virtual_size = 0;
			ImageSection section;
			if (!read_at(headers, header, name) || !read_at(headers, header + 8, virtual_size) ||
				!read_at(headers, header + 12, section.rva) || !read_at(headers, header + 16, section.raw_size) ||
				!read_at(headers, header + 20, section.raw_offset) || !read_at(headers, header + 36, section.characteristics)) {
				return std::nullopt;
			}
			section.name.assign(name.begin(), std::find(name.begin(), name.end(), '\0'));
			section.size = virtual_size != 0 ? virtual_size : section.raw_size;
			layout.sections.push_back(std::move(section));
		}
		return layout;
	}

	const ImageSection* GameImage::section_at(std::uint64_t address, std::uint64_t size) const
	{
		if (address < base || size == 0) {
			return nullptr;
		}
		const std::uint64_t rva = address - base;
		if (rva >= layout.image_size || layout.image_size - rva < size) {
			return nullptr;
		}
		for (const auto& section : layout.sections) {
			if (rva >= section.rva && rva - section.rva < section.size && section.size - (rva - section.rva) >= size) {
				return &section;
			}
		}
		return nullptr;
	}

	bool GameImage::is_code(std::uint64_t address) const
	{
		const auto* section = section_at(address, 1);
		return section != nullptr && section->executable();
	}

	Finding check_table_slot(const GameImage& image, std::uint64_t table, std::size_t index)
	{
		// The locator's pointer, then every slot up to this one, in one read-only section.
		const std::uint64_t span = 8 * (std::uint64_t{ index } + 2);
		const auto* section = table >= 8 && table % 8 == 0 ? image.section_at(table - 8, span) : nullptr;
		if (section == nullptr || !section->read_only_data()) {
			return refused("a virtual table in the game's read-only data", describe_address(image, table));
		}

		const auto locator = read_value<std::uint64_t>(image, table - 8);
		const auto* locator_section = image.section_at(locator, locator_size);
		bool is_locator = locator_section != nullptr && locator_section->read_only_data();
		if (is_locator) {
			std::array<std::uint8_t, locator_size> bytes{};
			image.read(locator, bytes);
			std::uint32_t signature = 0;
			std::uint32_t self = 0;
			std::memcpy(&signature, bytes.data(), sizeof(signature));
			std::memcpy(&self, bytes.data() + locator_self_field, sizeof(self));
			is_locator = signature == locator_signature && self == locator - image.base;
		}
		if (!is_locator) {
			return refused("the start of a virtual table (its type locator right before it)",
				fmt::format("no type locator before {}", describe_address(image, table)));
		}

		const auto value = read_value<std::uint64_t>(image, table + 8 * std::uint64_t{ index });
		return leads_to_code(image, value, "a pointer to code", "");
	}

	Finding check_rel32_site(const GameImage& image, std::uint64_t site, std::uint8_t opcode)
	{
		const auto* section = image.section_at(site, rel32_size);
		if (section == nullptr || !section->executable()) {
			return refused(fmt::format("{} in the game's code", opcode_name(opcode)), describe_address(image, site));
		}

		std::array<std::uint8_t, rel32_size> bytes{};
		image.read(site, bytes);
		if (bytes[0] != opcode) {
			return refused(opcode_name(opcode), fmt::format("bytes {:02X}", fmt::join(bytes, " ")));
		}
		std::int32_t displacement = 0;
		std::memcpy(&displacement, bytes.data() + 1, sizeof(displacement));
		const std::uint64_t target = rel32_target(static_cast<std::uintptr_t>(site), displacement);
		const std::string_view what = opcode == 0xE9 ? "a jump to " : "a call to ";
		return leads_to_code(image, target, fmt::format("{} that leads to code", opcode_name(opcode)), what);
	}

	std::string describe_address(const GameImage& image, std::uint64_t address)
	{
		if (address < image.base || address - image.base >= image.layout.image_size) {
			return fmt::format("0x{:X} (outside the game)", address);
		}
		if (const auto* section = image.section_at(address, 1)) {
			return fmt::format("0x{:X} ({} of the game)", address, section->name);
		}
		if (address - image.base < image.layout.headers_size) {
			return fmt::format("0x{:X} (the game's file headers)", address);
		}
		return fmt::format("0x{:X} (the game, outside its sections)", address);
	}

	std::string table_place(std::uint64_t id, std::size_t index)
	{
		return fmt::format("table ID {} slot {} (+0x{:X})", id, index, 8 * index);
	}

	std::string site_place(std::uint64_t id, std::ptrdiff_t offset)
	{
		return fmt::format("ID {} + 0x{:X}", id, offset);
	}

	std::string refusal_line(std::string_view feature, std::string_view place, const Finding& finding)
	{
		return fmt::format("{} skipped: at {} Varnhollow expected {} and found {}. Nothing was changed there and the feature "
						   "is off. {}",
			feature, place, finding.expected, finding.found, advice());
	}

	std::string class_refusal_line(std::uint64_t table, std::string_view place, const Finding& finding)
	{
		return fmt::format("bCacheEditorIDs skipped form class {}: at {} Varnhollow expected {} and found {}. Nothing was "
						   "changed there: editor IDs of that class are not cached; the other classes are. {}",
			table, place, finding.expected, finding.found, advice());
	}

	std::string conflict_line(std::string_view feature, std::string_view place, const Finding& finding)
	{
		const std::string owner = finding.foreign_owner && !finding.foreign_owner->empty() ?
			fmt::format("{} (0x{:X})", *finding.foreign_owner, finding.current) :
			fmt::format("memory of no module (0x{:X})", finding.current);
		return fmt::format("{}: {} already leads to {}: another mod patched it first. Varnhollow hands calls on to it.",
			feature, place, owner);
	}

	namespace
	{
		std::string write_refusal_reason(const WriteRefusal& refusal)
		{
			switch (refusal.reason) {
			case WriteRefusal::Reason::page:
				return fmt::format("Windows did not make the page at 0x{:X} writable (error {})", refusal.at, refusal.error);
			case WriteRefusal::Reason::thread_list:
				return fmt::format("the game's threads could not be listed to stop them for the write (error {})", refusal.error);
			case WriteRefusal::Reason::thread_stop:
				return fmt::format("thread {} could not be stopped for the write (error {})", refusal.thread, refusal.error);
			case WriteRefusal::Reason::thread_inside:
				return fmt::format("thread {} kept running inside the bytes at 0x{:X}", refusal.thread, refusal.at);
			}
			return {};
		}
	}

	std::string write_refusal_line(std::string_view feature, const WriteRefusal& refusal)
	{
		return fmt::format("{} skipped: {}. Nothing was changed and the feature is off.", feature,
			write_refusal_reason(refusal));
	}

	std::string class_write_refusal_line(std::uint64_t table, const WriteRefusal& refusal)
	{
		return fmt::format("bCacheEditorIDs skipped form class {}: {}. Nothing was changed there: editor IDs of that class are "
						   "not cached; the other classes are.",
			table, write_refusal_reason(refusal));
	}

	std::string not_code_text(std::uint64_t id, std::uint64_t offset)
	{
		return fmt::format("Address Library ID {} does not lead to game code!\nOffset: 0x{:X}\nThe Address Library file "
						   "does not match this game version: install the one made for it.",
			id, offset);
	}

	std::optional<GameImage> file_image(std::span<const std::uint8_t> file)
	{
		auto layout = read_layout(file);
		if (!layout) {
			return std::nullopt;
		}
		GameImage image;
		image.base = layout->preferred_base;
		image.layout = std::move(*layout);
		image.read = [file, sections = image.layout.sections, base = image.base](std::uint64_t address,
						 std::span<std::uint8_t> out) {
			std::fill(out.begin(), out.end(), std::uint8_t{ 0 });
			const std::uint64_t rva = address - base;
			for (const auto& section : sections) {
				if (rva < section.rva || rva - section.rva >= section.size) {
					continue;
				}
				for (std::size_t i = 0; i < out.size(); ++i) {
					const std::uint64_t in_section = rva - section.rva + i;
					const std::uint64_t at = std::uint64_t{ section.raw_offset } + in_section;
					if (in_section < section.raw_size && at < file.size()) {
						out[i] = file[static_cast<std::size_t>(at)];
					}
				}
				return;
			}
		};
		return image;
	}

	FeatureVerdict check_feature(const GameImage& image, const Game::FeaturePatches& feature,
		const std::function<std::optional<std::uint64_t>(std::uint64_t id)>& offset_of)
	{
		FeatureVerdict verdict;
		verdict.units = feature.units.size();

		// The install resolves every place before it checks any: a missing ID ends the
		// game there, whatever the checks would have said.
		for (const auto& unit : feature.units) {
			for (const auto& patch : unit) {
				if (!offset_of(patch.id)) {
					verdict.outcome = FeatureVerdict::Outcome::stops;
					verdict.id = patch.id;
					return verdict;
				}
			}
		}

		for (const auto& unit : feature.units) {
			std::vector<std::string> conflicts;
			bool recognised = true;
			for (const auto& patch : unit) {
				const std::uint64_t address = image.base + *offset_of(patch.id);
				const bool slot = patch.kind == Game::Patch::Kind::slot;
				const auto finding = slot ? check_table_slot(image, address, static_cast<std::size_t>(patch.place)) :
											check_rel32_site(image, address + static_cast<std::uint64_t>(patch.place),
												patch.kind == Game::Patch::Kind::call ? 0xE8 : 0xE9);
				const auto place = slot ? table_place(patch.id, static_cast<std::size_t>(patch.place)) :
										  site_place(patch.id, patch.place);
				if (!finding.recognised) {
					verdict.lines.push_back(feature.per_form_class ? class_refusal_line(unit.front().id, place, finding) :
																	 refusal_line(feature.key, place, finding));
					recognised = false;
					break;
				}
				if (finding.foreign_owner) {
					conflicts.push_back(conflict_line(feature.key, place, finding));
				}
			}
			if (recognised) {
				++verdict.recognised;
				verdict.lines.insert(verdict.lines.end(), conflicts.begin(), conflicts.end());
			}
		}

		if (verdict.recognised == 0) {
			verdict.outcome = FeatureVerdict::Outcome::skipped;
			return verdict;
		}
		verdict.outcome = verdict.recognised == verdict.units ? FeatureVerdict::Outcome::installs :
																FeatureVerdict::Outcome::partly;

		// Once installed, the hooks resolve their game functions on first use.
		for (const auto id : feature.functions) {
			const auto offset = offset_of(id);
			if (!offset || !image.is_code(image.base + *offset)) {
				verdict.outcome = FeatureVerdict::Outcome::stops;
				verdict.id = id;
				verdict.at_install = false;
				verdict.missing = !offset;
				verdict.offset = offset.value_or(0);
				return verdict;
			}
		}
		return verdict;
	}
}
