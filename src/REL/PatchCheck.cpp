/*
 * Decides, without writing to the image, whether each place a feature wants to patch holds what
 * the feature expects, and words the log line when it does not. Every check reads through a
 * GameImage, so the same code can examine a running game or, through file_image, an executable on
 * disk. check_unit is the centre: for each patch it looks for an earlier claim, then tests the
 * table slot or instruction, and it claims the places only once all of them have passed.
 * check_feature runs it over a whole feature, with only a lookup from IDs to offsets, to predict
 * what an install would do. Claims carry over between calls, so features must be checked in the
 * order they would be installed.
 */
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
		// Flag bits of a PE section header; one section can carry several.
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
			// Read as bytes and copied, so the address need not be aligned or lie in this
			// process's memory.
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
		// Varnhollow's own code or committed executable memory of another module.
		// `expected` is what a refusal says the place needs.
		Finding leads_to_code(const GameImage& image, std::uint64_t address, std::string_view expected, std::string_view what)
		{
			// Set before any test, so conflict and refusal lines can name the address whatever the
			// outcome.
			Finding finding{ .current = address };
			if (image.is_code(address)) {
				finding.recognised = true;
				return finding;
			}
			// An address inside the image but outside its executable sections is refused outright;
			// the two callbacks are asked only about addresses outside the image.
			const bool inside = address >= image.base && address - image.base < image.layout.image_size;
			if (!inside && image.own_code && image.own_code(address)) {
				finding.recognised = true;
				finding.own = true;
				return finding;
			}
			if (!inside && image.foreign_code) {
				if (auto owner = image.foreign_code(address)) {
					finding.recognised = true;
					// The owner can be an empty string, for executable memory that belongs to no
					// module; conflict_line words that case differently.
					finding.foreign_owner = std::move(owner);
					return finding;
				}
			}
			// Callers that want only a yes or no, or that word the expectation themselves, pass an
			// empty text and spare the formatting.
			finding.expected = std::string(expected);
			finding.found = fmt::format("{}{}", what, describe_address(image, address));
			return finding;
		}

		// The compiler's complete-object locator at `address`: in read-only data, with
		// signature 1 and its own offset from the image base.
		bool is_type_locator(const GameImage& image, std::uint64_t address)
		{
			// Asking for all 24 bytes ensures that both fields lie in the same section before they
			// are read.
			const auto* section = image.section_at(address, locator_size);
			if (section == nullptr || !section->read_only_data()) {
				return false;
			}
			std::array<std::uint8_t, locator_size> bytes{};
			image.read(address, bytes);
			std::uint32_t signature = 0;
			std::uint32_t self = 0;
			std::memcpy(&signature, bytes.data(), sizeof(signature));
			std::memcpy(&self, bytes.data() + locator_self_field, sizeof(self));
			// The self offset rules out data that merely starts with 1: with the image at
			// 0x140000000, a locator at 0x140002000 must hold 0x2000.
			return signature == locator_signature && self == address - image.base;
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

	// Reads the class name the compiler left for a table, going from the slot before it to the
	// locator, then the type descriptor, then the decorated name. Any step that does not fit gives
	// no value, and form_class_label then shows the bare ID.
	std::optional<std::string> type_name(const GameImage& image, std::uint64_t table)
	{
		constexpr std::size_t descriptor_field = 12;   // the locator's reference to the type descriptor
		constexpr std::size_t name_field = 16;         // the descriptor's decorated name
		constexpr std::size_t longest_name = 256;
		// A table below 8 would wrap around when the preceding slot is computed.
		if (table < 8 || image.section_at(table - 8, 8) == nullptr) {
			return std::nullopt;
		}
		const auto locator = read_value<std::uint64_t>(image, table - 8);
		if (!is_type_locator(image, locator)) {
			return std::nullopt;
		}
		// The locator stores a 32-bit offset from the image base, not a pointer.
		const auto descriptor = image.base + read_value<std::uint32_t>(image, locator + descriptor_field);
		// The name: ".?AV" (a class) or ".?AU" (a struct), the name's parts innermost
		// first, each ended by "@", and a last "@".
		std::string decorated;
		for (std::size_t i = 0; i < longest_name; ++i) {
			const auto at = descriptor + name_field + i;
			// Tested for every character, since a name without a terminator could run past its
			// section. After 256 characters reading stops, and the cut text must still pass the
			// tests below.
			if (image.section_at(at, 1) == nullptr) {
				return std::nullopt;
			}
			const auto c = read_value<char>(image, at);
			if (c == '\0') {
				break;
			}
			decorated.push_back(c);
		}
		if (!(decorated.starts_with(".?AV") || decorated.starts_with(".?AU")) || !decorated.ends_with("@@")) {
			return std::nullopt;
		}
		std::vector<std::string> parts;
		std::string_view rest(decorated);
		// Drops the 4-character prefix and the closing "@@": ".?AVActor@RE@@" has 14 characters
		// and leaves the 8 of "Actor@RE". The tests above ensure at least 6 characters, so the
		// length cannot wrap.
		rest = rest.substr(4, rest.size() - 6);
		// The body sets the position before the step uses it; when no "@" is left, the step
		// empties the rest and the loop ends.
		for (std::size_t at; !rest.empty(); rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1)) {
			at = rest.find('@');
			parts.emplace_back(rest.substr(0, at));
		}
		// Only plain identifiers pass. Templates and unnamed namespaces are decorated with
		// characters such as "?" and "$", so they give no name rather than a garbled one.
		if (parts.empty() || std::any_of(parts.begin(), parts.end(), [](const std::string& part) {
				return part.empty() || std::any_of(part.begin(), part.end(), [](char c) {
					return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
				});
			})) {
			return std::nullopt;
		}
		std::string name;
		// The parts were stored innermost first, so walking them backwards turns "Actor", "RE"
		// into "RE::Actor".
		for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
			name += name.empty() ? *part : "::" + *part;
		}
		return name;
	}

	bool ImageSection::executable() const
	{
		return (characteristics & scn_execute) != 0;
	}

	bool ImageSection::read_only_data() const
	{
		// Being readable is not enough: a writable data section is readable too and must not pass.
		return (characteristics & scn_read) != 0 && (characteristics & (scn_write | scn_execute)) == 0;
	}

	std::optional<ImageLayout> read_layout(std::span<const std::uint8_t> headers)
	{
		std::uint16_t mz = 0;
		std::uint32_t nt = 0;
		std::uint32_t signature = 0;
		// The tests run left to right, so the offset at 0x3C is used only after the "MZ" mark has
		// matched, and the "PE" signature is read only once that offset is known.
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
		// The field offsets 24, 56 and 60 are those of the PE32+ optional header, so the magic is
		// tested before they are read.
		if (!read_at(headers, file_header, machine) || machine != machine_amd64 ||
			!read_at(headers, file_header + 2, count) || !read_at(headers, file_header + 16, optional_size) ||
			!read_at(headers, optional_header, magic) || magic != pe32_plus ||
			!read_at(headers, optional_header + 24, layout.preferred_base) ||
			!read_at(headers, optional_header + 56, layout.image_size) ||
			!read_at(headers, optional_header + 60, layout.headers_size)) {
			return std::nullopt;
		}

		// The section table follows the optional header at the size the file states. With the
		// signature at 0x100 and a stated size of 0xF0, the optional header starts at 0x118 and
		// the table at 0x208.
		const std::size_t table = optional_header + optional_size;
		for (std::size_t i = 0; i < count; ++i) {
			const std::size_t header = table + i * section_header_size;
			std::array<char, 8> name{};
			std::uint32_t virtual_size = 0;
			ImageSection section;
			if (!read_at(headers, header, name) || !read_at(headers, header + 8, virtual_size) ||
				!read_at(headers, header + 12, section.rva) || !read_at(headers, header + 16, section.raw_size) ||
				!read_at(headers, header + 20, section.raw_offset) || !read_at(headers, header + 36, section.characteristics)) {
				// One unreadable section header discards the whole layout, so callers do not work
				// with a partial section list.
				return std::nullopt;
			}
			// A name that fills all 8 bytes has no terminator; the search then ends at the array's
			// end and the full name is kept.
			section.name.assign(name.begin(), std::find(name.begin(), name.end(), '\0'));
			// A header with no virtual size falls back to the size of its data in the file.
			section.size = virtual_size != 0 ? virtual_size : section.raw_size;
			layout.sections.push_back(std::move(section));
		}
		return layout;
	}

	const ImageSection* GameImage::section_at(std::uint64_t address, std::uint64_t size) const
	{
		// Must come before the subtraction below, which would wrap for an address under the base.
		if (address < base || size == 0) {
			return nullptr;
		}
		const std::uint64_t rva = address - base;
		if (rva >= layout.image_size || layout.image_size - rva < size) {
			return nullptr;
		}
		for (const auto& section : layout.sections) {
			// The whole range must fit in one section; a range that crosses into the next finds
			// none. Comparing remaining sizes instead of adding avoids overflow: in a section at
			// 0x1000 of size 0x200, offset 0x11F8 has room for 8 bytes but not for 9.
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

	// Accepts a slot only when the table really reaches it, meaning that each slot before it holds
	// code as well. `known` is the number of leading slots the caller has already found to hold
	// code; pass 0 for a table not yet walked.
	Finding check_table_slot(const GameImage& image, std::uint64_t table, std::size_t index, std::size_t known)
	{
		// The locator's pointer and the first slot, in read-only data.
		const auto* section = table >= 8 && table % 8 == 0 ? image.section_at(table - 8, 16) : nullptr;
		if (section == nullptr || !section->read_only_data()) {
			return refused("a virtual table in the game's read-only data", describe_address(image, table));
		}
		// The locator is tested on the first walk only; a known count above zero means an earlier
		// call has accepted this table.
		if (known == 0 && !is_type_locator(image, read_value<std::uint64_t>(image, table - 8))) {
			return refused("the start of a virtual table (its type locator right before it)",
				fmt::format("no type locator before {}", describe_address(image, table)));
		}

		// The table runs on for as long as its slots hold code, in its own section: the
		// next table's locator pointer, padding or the section's end close it. The slots
		// in the section up to `index` are read at once, and each is first looked for in
		// the game's code, where nearly every slot of a game's table points.
		const std::uint64_t end = image.base + std::min<std::uint64_t>(std::uint64_t{ section->rva } + section->size,
												   image.layout.image_size);
		const std::uint64_t in_section = (end - table) / 8;
		// Stops at the wanted slot or at the section's end, whichever comes first: for index 5
		// with room for 4 slots the count is 4, and the refusal after the loop is reached.
		const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(in_section, index + std::uint64_t{ 1 }));
		// The code section the last slot pointed into: the next slot most likely does too.
		std::uint64_t code_start = 0;
		// Size 0 makes the remembered range empty, so the first slot takes the full search.
		std::uint64_t code_size = 0;
		const auto in_code = [&](std::uint64_t value) {
			// The subtraction is unsigned: a value below the range wraps to a huge number and
			// fails this one comparison.
			if (value - code_start < code_size) {
				return true;
			}
			for (const auto& code : image.layout.sections) {
				if (code.executable() && value - (image.base + code.rva) < code.size && value >= image.base + code.rva) {
					code_start = image.base + code.rva;
					code_size = code.size;
					return true;
				}
			}
			return false;
		};
		// Built on demand, because the text is needed only for a refusal. Index 5 needs at least 6
		// slots.
		const auto length = [&] { return fmt::format("a virtual table of at least {} slots", std::uint64_t{ index } + 1); };

		std::array<std::uint64_t, 64> slots{};
		// Starts at the wanted slot at the latest, so that it is always examined even when an
		// earlier call walked past it: with 10 known slots and index 3, reading starts at 3.
		for (std::size_t from = std::min({ known, index, count }); from < count; from += slots.size()) {
			const auto read = std::min(slots.size(), count - from);
			// Reads up to 64 slots, or 512 bytes, per call.
			image.read(table + 8 * std::uint64_t{ from },
				std::span(reinterpret_cast<std::uint8_t*>(slots.data()), read * sizeof(std::uint64_t)));
			for (std::size_t i = from; i < from + read; ++i) {
				const auto value = slots[i - from];
				if (i == index) {
					// The wanted slot gets the full finding, including who owns the code outside
					// the game; the slots before it need only a yes or no.
					return leads_to_code(image, value, "a pointer to code", "");
				}
				// A slot already redirected to another module does not end the table as long as it
				// still leads to executable memory.
				if (!in_code(value) && !leads_to_code(image, value, {}, {}).recognised) {
					return refused(length(), fmt::format("that the table ends at slot {} (+0x{:X}), which holds {}{}", i, 8 * i,
												describe_address(image, value),
												is_type_locator(image, value) ? ", a type locator" : ""));
				}
			}
		}
		// Reached only when the section ends before the wanted slot.
		return refused(length(),
			fmt::format("that the table ends at slot {} (+0x{:X}), where {} of the game ends", count, 8 * count, section->name));
	}

	Finding check_rel32_site(const GameImage& image, std::uint64_t site, std::uint8_t opcode)
	{
		// All 5 bytes must lie in one executable section before they are read.
		const auto* section = image.section_at(site, rel32_size);
		if (section == nullptr || !section->executable()) {
			return refused(fmt::format("{} in the game's code", opcode_name(opcode)), describe_address(image, site));
		}

		std::array<std::uint8_t, rel32_size> bytes{};
		image.read(site, bytes);
		// The opcode must match exactly: a jump where a call is expected is refused, even if it
		// leads to code.
		if (bytes[0] != opcode) {
			return refused(opcode_name(opcode), fmt::format("bytes {:02X}", fmt::join(bytes, " ")));
		}
		std::int32_t displacement = 0;
		// The displacement is signed: at 0x140001000, a value of -0x20 leads to 0x140000FE5,
		// because it counts from the next instruction.
		std::memcpy(&displacement, bytes.data() + 1, sizeof(displacement));
		const std::uint64_t target = rel32_target(static_cast<std::uintptr_t>(site), displacement);
		const std::string_view what = opcode == 0xE9 ? "a jump to " : "a call to ";
		auto finding = leads_to_code(image, target, {}, what);
		if (!finding.recognised) {
			// Worded only after a failure, so a recognised site costs no formatting.
			finding.expected = fmt::format("{} that leads to code", opcode_name(opcode));
		}
		return finding;
	}

	std::string describe_address(const GameImage& image, std::uint64_t address)
	{
		if (address < image.base || address - image.base >= image.layout.image_size) {
			return fmt::format("0x{:X} (outside the game)", address);
		}
		if (const auto* section = image.section_at(address, 1)) {
			return fmt::format("0x{:X} ({} of the game)", address, section->name);
		}
		// The headers belong to no section, so this is asked after the section search has failed.
		// What remains is a gap between or behind the sections.
		if (address - image.base < image.layout.headers_size) {
			return fmt::format("0x{:X} (the game's file headers)", address);
		}
		return fmt::format("0x{:X} (the game, outside its sections)", address);
	}

	std::string table_place(std::uint64_t id, std::size_t index)
	{
		// Slot 3 is shown with its byte offset, +0x18.
		return fmt::format("table ID {} slot {} (+0x{:X})", id, index, 8 * index);
	}

	std::string site_place(std::uint64_t id, std::ptrdiff_t offset)
	{
		return fmt::format("ID {} + 0x{:X}", id, offset);
	}

	std::string refusal_line(std::string_view feature, std::string_view place, const Finding& finding)
	{
		// For a feature that stands or falls as a whole; class_refusal_line is the wording for
		// features with one unit per form class, where the other classes go on working.
		return fmt::format("{} skipped: at {} Varnhollow expected {} and found {}. Nothing was changed there and the feature "
						   "is off. {}",
			feature, place, finding.expected, finding.found, advice());
	}

	std::string form_class_label(const GameImage& image, std::uint64_t table, std::uint64_t id)
	{
		const auto name = type_name(image, table);
		return name ? fmt::format("{} (ID {})", *name, id) : std::to_string(id);
	}

	std::string class_refusal_line(std::uint64_t table, std::string_view place, const Finding& finding)
	{
		return class_refusal_line(std::to_string(table), place, finding);
	}

	std::string class_refusal_line(std::string_view table, std::string_view place, const Finding& finding)
	{
		return fmt::format("bCacheEditorIDs skipped form class {}: at {} Varnhollow expected {} and found {}. Nothing was "
						   "changed there: editor IDs of that class are not cached; the other classes are. {}",
			table, place, finding.expected, finding.found, advice());
	}

	std::string conflict_line(std::string_view feature, std::string_view place, const Finding& finding,
		Game::Patch::Forward forward)
	{
		// A missing owner and an empty one read the same, so callers must pass only findings that
		// have a foreign owner.
		const bool named = finding.foreign_owner && !finding.foreign_owner->empty();
		const std::string owner = named ? fmt::format("{} (0x{:X})", *finding.foreign_owner, finding.current) :
										  fmt::format("memory of no module (0x{:X})", finding.current);
		const std::string what = forward == Game::Patch::Forward::kept ?
			"Varnhollow hands calls on to it." :
			fmt::format("Varnhollow replaces {0}'s patch there: {0}'s code no longer runs from this place.",
				named ? *finding.foreign_owner : std::string("the other mod"));
		return fmt::format("{}: {} already leads to {}: another mod patched it first. {}", feature, place, owner, what);
	}

	namespace
	{
		bool before(const std::pair<std::uint64_t, std::size_t>& taken, std::uint64_t address)
		{
			// Compares an index entry with a bare address, which lets lower_bound search the pairs
			// without building one.
			return taken.first < address;
		}
	}

	const Claims::Claim* Claims::find(std::uint64_t address, std::uint64_t size) const
	{
		// The places taken do not overlap one another: only the last one that starts
		// before the range ends can reach into it.
		const auto after = std::lower_bound(_by_address.begin(), _by_address.end(), address + size, before);
		if (after == _by_address.begin()) {
			return nullptr;
		}
		// A claim of 8 bytes at 0x100 ends at 0x108, so a range of 5 bytes from 0x104 meets it,
		// and one from 0x108 does not.
		const auto& claim = _claims[std::prev(after)->second];
		// The pointer leads into _claims and is good only until the next add, which may move the
		// elements.
		return claim.address + claim.size > address ? &claim : nullptr;
	}

	void Claims::add(Claim claim)
	{
		// Places are mostly taken in the order they lie, so the index mostly grows at its end.
		const auto at = std::lower_bound(_by_address.begin(), _by_address.end(), claim.address, before);
		// The current size is the position the claim is about to get, so the index entry has to be
		// made before the push.
		_by_address.insert(at, { claim.address, _claims.size() });
		_claims.push_back(std::move(claim));
	}

	void Claims::release(std::uint64_t address)
	{
		const auto at = std::lower_bound(_by_address.begin(), _by_address.end(), address, before);
		if (at != _by_address.end() && at->first == address) {
			// Only the index entry goes. The claim itself stays in _claims, since removing it
			// would shift the positions that other entries hold.
			_by_address.erase(at);
		}
	}

	namespace
	{
		std::string class_owner(std::uint64_t table)
		{
			return fmt::format("form class {} of bCacheEditorIDs", table);
		}

		// `self`: who names the place now, as a claim names its owner.
		std::string taken_reason(std::string_view self, std::string_view place, const Claims::Claim& claim)
		{
			// `self` has to be worded exactly as owner() words it, or a place named twice by the
			// same feature would lose its "also".
			const auto owner = claim.owner();
			return fmt::format("{} is the same place as {}, which {} {}patches. Varnhollow writes each place once, for the "
							   "first feature that names it",
				place, claim.where(), owner, owner == self ? "also " : "");
		}

		std::string place_of(Game::Patch::Kind kind, std::uint64_t id, std::ptrdiff_t place)
		{
			return kind == Game::Patch::Kind::slot ? table_place(id, static_cast<std::size_t>(place)) : site_place(id, place);
		}
	}

	std::string Claims::Claim::owner() const
	{
		return form_class ? class_owner(*form_class) : std::string(feature);
	}

	std::string Claims::Claim::where() const
	{
		return place_of(kind, id, place);
	}

	std::string taken_line(std::string_view feature, std::string_view place, const Claims::Claim& claim)
	{
		return fmt::format("{} skipped: {}. Nothing was changed there and the feature is off. {}", feature,
			taken_reason(feature, place, claim), advice());
	}

	std::string class_taken_line(std::uint64_t table, std::string_view place, const Claims::Claim& claim)
	{
		return class_taken_line(table, std::to_string(table), place, claim);
	}

	std::string class_taken_line(std::uint64_t table, std::string_view label, std::string_view place,
		const Claims::Claim& claim)
	{
		// The label is what the reader sees and may hold a type name; the number is passed as well
		// because the owner comparison works on the form class's ID.
		return fmt::format("bCacheEditorIDs skipped form class {}: {}. Nothing was changed there: editor IDs of that class "
						   "are not cached; the other classes are. {}",
			label, taken_reason(class_owner(table), place, claim), advice());
	}

	// Passes or refuses a unit as a whole. The addresses run parallel to the unit's patches: a
	// table's start for a slot, the instruction itself for a call or jump. A refusal returns one
	// error line and leaves the claims untouched; success returns any conflict warnings and claims
	// every place.
	UnitCheck check_unit(const GameImage& image, const Game::FeaturePatches& feature, const Game::Unit& unit,
		std::span<const std::uint64_t> addresses, Claims& claims)
	{
		using Kind = Game::Patch::Kind;
		UnitCheck check;
		const auto refuse = [&](std::string line) {
			// Conflict warnings gathered so far are left out: they describe replacements that a
			// refused unit will not make.
			check.lines = { { .error = true, .text = std::move(line) } };
			return check;
		};

		// The place each patch takes: a slot's 8 bytes, an instruction's 5. Made when needed
		// rather than kept: a start-up checks hundreds of units.
		const std::size_t count = std::min(unit.patches.size(), addresses.size());
		const auto taking = [&](std::size_t i) {
			const auto& patch = unit.patches[i];
			const bool slot = patch.kind == Kind::slot;
			// Slot 3 of a table at 0x1000 takes the 8 bytes from 0x1018. The same values serve the
			// overlap tests, the wording and the final claims, so the three cannot disagree.
			return Claims::Claim{ .address = slot ? addresses[i] + 8 * static_cast<std::uint64_t>(patch.place) : addresses[i],
				.size = slot ? 8u : rel32_size,
				.feature = feature.key,
				.form_class = feature.per_form_class ? std::optional(unit.form_class) : std::nullopt,
				.kind = patch.kind,
				.id = patch.id,
				.place = patch.place };
		};

		std::vector<UnitCheck::Line> conflicts;
		// A table this unit has walked already, and how many of its slots hold code.
		std::uint64_t walked_table = 0;
		// Carried between patches so that several slots of one table do not walk it from the start
		// each time. Only the latest table is remembered, so this helps when its patches stand
		// together.
		std::size_t walked = 0;
		for (std::size_t i = 0; i < count; ++i) {
			const auto& patch = unit.patches[i];
			const auto mine = taking(i);
			const bool slot = patch.kind == Kind::slot;
			const auto place = [&] { return mine.where(); };
			// A form class is named by the game's type name of its table, where it has one.
			const auto label = [&] {
				return addresses.empty() ? std::to_string(unit.form_class) :
										   form_class_label(image, addresses[0], unit.form_class);
			};
			const auto refusal = [&](const Finding& finding) {
				return feature.per_form_class ? class_refusal_line(label(), place(), finding) :
												refusal_line(feature.key, place(), finding);
			};

			// Taken by an earlier unit, or named twice in this one: the unit cannot write it.
			const auto* taken = claims.find(mine.address, mine.size);
			Claims::Claim named_before;
			// This unit's places are not in the claims until the end, so they are compared with
			// its own earlier patches here. The copy lives outside the loop because `taken` may
			// point to it.
			for (std::size_t earlier = 0; taken == nullptr && earlier < i; ++earlier) {
				named_before = taking(earlier);
				// The ranges are half open: 5 bytes at 0x1000 overlap a place at 0x1004 but not
				// one at 0x1005.
				if (mine.address < named_before.address + named_before.size &&
					named_before.address < mine.address + mine.size) {
					taken = &named_before;
				}
			}
			if (taken != nullptr) {
				return refuse(feature.per_form_class ? class_taken_line(unit.form_class, label(), place(), *taken) :
													   taken_line(feature.key, place(), *taken));
			}

			const auto index = static_cast<std::size_t>(patch.place);
			// A count of 0 for a table other than the last one makes the type locator be tested
			// again.
			auto finding = slot ? check_table_slot(image, addresses[i], index, addresses[i] == walked_table ? walked : 0) :
								  check_rel32_site(image, addresses[i], patch.kind == Kind::call ? 0xE8 : 0xE9);
			if (slot && finding.recognised) {
				// A recognised slot proves every slot up to it. The larger count is kept, so after
				// slot 5 a later slot 2 leaves it at 6.
				walked = addresses[i] == walked_table ? std::max(walked, index + 1) : index + 1;
				walked_table = addresses[i];
			}
			// Has to come before the recognised test, because leads_to_code also reports the
			// plugin's own code as recognised.
			if (finding.own) {
				// Varnhollow's own patch, though no unit of it took this place: never chain
				// a replacement onto another of its own.
				finding.recognised = false;
				finding.expected = "the game's code or another mod's";
				finding.found = fmt::format("{}0x{:X} (Varnhollow's own code)",
					slot ? "a pointer to " : (patch.kind == Kind::jump ? "a jump to " : "a call to "), finding.current);
			}
			if (!finding.recognised) {
				return refuse(refusal(finding));
			}
			// Another module's patch does not stop the unit; it only adds a warning, which is
			// returned if all other places pass too.
			if (finding.foreign_owner) {
				conflicts.push_back({ .error = false, .text = conflict_line(feature.key, place(), finding, patch.forward) });
			}
		}

		check.recognised = true;
		check.lines = std::move(conflicts);
		// Claimed only now that no patch can refuse any more, so a failed unit does not block its
		// places for later features.
		for (std::size_t i = 0; i < count; ++i) {
			claims.add(taking(i));
		}
		return check;
	}

	namespace
	{
		std::string write_refusal_reason(const WriteRefusal& refusal)
		{
			// The reason decides which fields are read: a page uses the address and error, a
			// failed stop the thread and error, a thread inside the thread and address.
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
		return class_write_refusal_line(std::to_string(table), refusal);
	}

	std::string class_write_refusal_line(std::string_view table, const WriteRefusal& refusal)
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

	// Makes an image out of an executable's bytes as they lie on disk, placed at its preferred
	// base. Reads translate each address to its file offset, so the checks see the sections as if
	// they were loaded there.
	std::optional<GameImage> file_image(std::span<const std::uint8_t> file)
	{
		auto layout = read_layout(file);
		if (!layout) {
			return std::nullopt;
		}
		GameImage image;
		image.base = layout->preferred_base;
		image.layout = std::move(*layout);
		// The bytes are not copied, only referred to, so they must outlive the image. The section
		// list is copied into the function and does not depend on the image object staying put.
		image.read = [file, sections = image.layout.sections, base = image.base](std::uint64_t address,
						 std::span<std::uint8_t> out) {
			// Cleared first, so bytes without data in the file read as zero, as they do in a
			// section the loader has mapped.
			std::fill(out.begin(), out.end(), std::uint8_t{ 0 });
			// An address below the base wraps to a huge offset, matches no section and leaves the
			// output zero.
			const std::uint64_t rva = address - base;
			for (const auto& section : sections) {
				if (rva < section.rva || rva - section.rva >= section.size) {
					continue;
				}
				for (std::size_t i = 0; i < out.size(); ++i) {
					// The section that holds the first byte serves the whole read. With a section
					// at 0x1000 whose data starts at file offset 0x400, offset 0x1010 reads file
					// byte 0x410.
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

	// Predicts an install: whether it stops the game, is skipped, or installs in part or in full.
	// The lines gathered are those the unit checks would log, and claims of recognised units
	// remain for the next feature.
	FeatureVerdict check_feature(const GameImage& image, const Game::FeaturePatches& feature,
		const std::function<std::optional<std::uint64_t>(std::uint64_t id)>& offset_of, Claims& claims)
	{
		FeatureVerdict verdict;
		verdict.units = feature.units.size();

		// The install resolves every place before it checks any: a missing ID ends the
		// game there, whatever the checks would have said.
		for (const auto& unit : feature.units) {
			for (const auto& patch : unit.patches) {
				if (!offset_of(patch.id)) {
					verdict.outcome = FeatureVerdict::Outcome::stops;
					verdict.id = patch.id;
					return verdict;
				}
			}
		}

		for (const auto& unit : feature.units) {
			std::vector<std::uint64_t> addresses;
			for (const auto& patch : unit.patches) {
				// Dereferenced without a test because the loop above found every ID, so the lookup
				// must give the same answer each time.
				const std::uint64_t start = image.base + *offset_of(patch.id);
				addresses.push_back(patch.kind == Game::Patch::Kind::slot ? start :
																			start + static_cast<std::uint64_t>(patch.place));
			}
			auto check = check_unit(image, feature, unit, addresses, claims);
			verdict.recognised += check.recognised ? 1 : 0;
			for (auto& line : check.lines) {
				verdict.lines.push_back(std::move(line.text));
			}
		}

		// A feature without units also ends here as skipped.
		if (verdict.recognised == 0) {
			verdict.outcome = FeatureVerdict::Outcome::skipped;
			return verdict;
		}
		verdict.outcome = verdict.recognised == verdict.units ? FeatureVerdict::Outcome::installs :
																FeatureVerdict::Outcome::partly;

		// Once installed, the hooks resolve their game functions on first use.
		for (const auto& function : feature.functions) {
			const auto offset = offset_of(function.id);
			if (!offset || !image.is_code(image.base + *offset)) {
				verdict.outcome = FeatureVerdict::Outcome::stops;
				verdict.id = function.id;
				// Marks that the stop would come later, when a hook first needs the function, and
				// not during the install.
				verdict.at_install = false;
				// Separates an ID that is absent, reported with offset 0, from one that is present
				// but leads to something other than code.
				verdict.missing = !offset;
				verdict.offset = offset.value_or(0);
				return verdict;
			}
		}
		return verdict;
	}
}
