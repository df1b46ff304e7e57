#pragma once
// Recognising game code before it is patched. After a game update the Address Library
// still resolves every ID, but the code at an address may no longer be what a patch was
// written for: a call moved, a slot now holds data, an entry points somewhere else
// altogether. These checks decide, from the game image's own section table and the
// bytes in it, whether a virtual-table slot or a 5-byte call site is the one a feature
// expects. Nothing is written to a place that fails them.
//
// The checks are plain functions over a description of the image (`GameImage`): the
// plugin describes the loaded game module, the checker tool describes a game executable
// read as a file, and both get the same answers and the same words. Free of Windows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Game/Patches.h"

namespace REL::check
{
	// A section of a PE image, from its section table.
	struct ImageSection
	{
		std::string name;                 // up to 8 characters
		std::uint32_t rva = 0;            // offset from the image base
		std::uint32_t size = 0;           // bytes it covers in memory
		std::uint32_t characteristics = 0;
		std::uint32_t raw_offset = 0;     // where its bytes start in the file
		std::uint32_t raw_size = 0;       // how many bytes the file holds (the rest are zero)

		[[nodiscard]] bool executable() const;
		// Readable, neither writable nor executable: where compilers put virtual tables.
		[[nodiscard]] bool read_only_data() const;
	};

	// What the PE headers say about an image's layout.
	struct ImageLayout
	{
		std::uint64_t preferred_base = 0;
		std::uint32_t image_size = 0;
		std::uint32_t headers_size = 0;
		std::vector<ImageSection> sections;
	};

	// Reads the headers of a 64-bit PE image whose first bytes are `headers` (the DOS
	// header, the NT headers, the section table). Empty when they are not those of an
	// x86-64 PE image or do not fit in `headers`.
	[[nodiscard]] std::optional<ImageLayout> read_layout(std::span<const std::uint8_t> headers);

	// The game image as the checks see it.
	struct GameImage
	{
		std::uint64_t base = 0;   // where the image lies: the loaded base, or the preferred one
		ImageLayout layout;

		// Copies `out.size()` bytes at `address`. Called only for ranges that lie wholly in
		// one section of the image.
		std::function<void(std::uint64_t address, std::span<std::uint8_t> out)> read;

		// For an address outside the image: empty unless it lies in committed executable
		// memory; then the file name of the module it belongs to, or "" for memory of no
		// module. Null: nothing outside the image is code (a game file read from disk).
		std::function<std::optional<std::string>(std::uint64_t address)> foreign_code;

		// True for an address in Varnhollow's own code: its DLL, or its trampoline's
		// thunks. Null: nothing is (a game file read from disk).
		std::function<bool(std::uint64_t address)> own_code;

		// The section holding [address, address + size), if any.
		[[nodiscard]] const ImageSection* section_at(std::uint64_t address, std::uint64_t size) const;
		[[nodiscard]] bool is_code(std::uint64_t address) const;
	};

	// The outcome of one check.
	struct Finding
	{
		bool recognised = false;
		// Refused: what the patch needs there, and what stands there instead.
		std::string expected;
		std::string found;
		// Recognised, and the slot or instruction already leads outside the game: another
		// module patched it first. Its file name ("" for memory of no module).
		std::optional<std::string> foreign_owner;
		// Recognised, and it already leads into Varnhollow's own code: no other mod's
		// patch, but Varnhollow's.
		bool own = false;
		// What the slot holds, or where the instruction leads.
		std::uint64_t current = 0;
	};

	// A virtual table whose slot `index` a feature swaps: the table lies in the game's
	// read-only data with the compiler's type locator right before it, and the slot
	// holds a pointer to code (the game's, or another module's). A table ends where the
	// next begins: every slot from its first up to `index` must lie in that section and
	// hold a pointer to code, so a slot past the end of a shorter table (across the type
	// locator's pointer of the next one, into padding or past the section) is refused,
	// naming the slot that ended the table and what it held. `known` slots from the
	// first are already known to hold code (an earlier check of the same table found so,
	// and its type locator) and are not read again.
	[[nodiscard]] Finding check_table_slot(const GameImage& image, std::uint64_t table, std::size_t index,
		std::size_t known = 0);

	// A 5-byte relative call (0xE8) or jump (0xE9) that a feature rewrites with the same
	// opcode: it lies in the game's code, holds that opcode, and leads to code.
	[[nodiscard]] Finding check_rel32_site(const GameImage& image, std::uint64_t site, std::uint8_t opcode);

	// The game's own name of the class whose virtual table starts at `table`, from the
	// compiler's type information that its type locator leads to: "TESObjectREFR",
	// "BGSKeyword", "RE::Outer::Inner" for a nested class. Empty when the table has no
	// type locator in read-only data or the locator leads to no type name.
	[[nodiscard]] std::optional<std::string> type_name(const GameImage& image, std::uint64_t table);

	// How a skip line names a form class: by the game's type name of its table and its
	// ID, "TESObjectREFR (ID 414834)", or by its ID alone, "414834", where the table at
	// `table` leads to no type name.
	[[nodiscard]] std::string form_class_label(const GameImage& image, std::uint64_t table, std::uint64_t id);

	// How an address reads in a report: "0x7FF6A0001234 (.rdata of the game)",
	// "0x2A0010000 (outside the game)".
	[[nodiscard]] std::string describe_address(const GameImage& image, std::uint64_t address);

	// Where a patch goes, as a report names it.
	[[nodiscard]] std::string table_place(std::uint64_t id, std::size_t index);
	[[nodiscard]] std::string site_place(std::uint64_t id, std::ptrdiff_t offset);

	// The error line of a feature (named by its INI key) that a failed check left off.
	[[nodiscard]] std::string refusal_line(std::string_view feature, std::string_view place, const Finding& finding);
	// The same for one form class of the editor-ID cache, named by its ID or by its label
	// (`form_class_label`).
	[[nodiscard]] std::string class_refusal_line(std::uint64_t table, std::string_view place, const Finding& finding);
	[[nodiscard]] std::string class_refusal_line(std::string_view label, std::string_view place, const Finding& finding);
	// The warning that another module patched a place first: where the place keeps a
	// forward pointer, Varnhollow hands calls on to that patch; where it keeps none, it
	// replaces it.
	[[nodiscard]] std::string conflict_line(std::string_view feature, std::string_view place, const Finding& finding,
		Game::Patch::Forward forward);

	// The places that units of Varnhollow's features have taken: each place is written
	// once, by the first unit that names it. The bytes of a
	// place are the slot's 8, or the instruction's 5; two places whose bytes overlap are
	// one place. Install threads only (the plugin keeps one for the process; the checker
	// one per game it checks).
	class Claims
	{
	public:
		struct Claim
		{
			std::uint64_t address = 0;
			std::uint64_t size = 0;
			// The unit that took it: its feature's INI key (which must outlive the claim),
			// and its form class in a feature of one unit per form class.
			std::string_view feature;
			std::optional<std::uint64_t> form_class;
			// The place as that unit's entry names it.
			Game::Patch::Kind kind = Game::Patch::Kind::slot;
			std::uint64_t id = 0;
			std::ptrdiff_t place = 0;

			// "bGrabWithoutStealing", "form class 395285 of bCacheEditorIDs".
			[[nodiscard]] std::string owner() const;
			// "ID 102774 + 0x3CB", "table ID 395285 slot 76 (+0x260)".
			[[nodiscard]] std::string where() const;
		};

		[[nodiscard]] const Claim* find(std::uint64_t address, std::uint64_t size) const;
		void add(Claim claim);
		// Gives back a place (its first byte) that a unit took but did not write.
		void release(std::uint64_t address);

	private:
		std::vector<Claim> _claims;
		// (first byte, index in `_claims`) of every place still taken, by first byte.
		// No two overlap.
		std::vector<std::pair<std::uint64_t, std::size_t>> _by_address;
	};

	// The error line of a feature (or a form class) that names a place another unit has
	// already taken.
	[[nodiscard]] std::string taken_line(std::string_view feature, std::string_view place, const Claims::Claim& claim);
	[[nodiscard]] std::string class_taken_line(std::uint64_t table, std::string_view place, const Claims::Claim& claim);
	[[nodiscard]] std::string class_taken_line(std::uint64_t table, std::string_view label, std::string_view place,
		const Claims::Claim& claim);

	// What a unit's checks say, and the lines the plugin logs for it, in order.
	struct UnitCheck
	{
		struct Line
		{
			bool error = false;   // an error line; else a warning
			std::string text;
		};

		bool recognised = false;
		std::vector<Line> lines;
	};

	// Checks one unit of `feature` whose places lie at `addresses` (for a slot the table,
	// for a call or jump the site), in the unit's order. Each place must not be one that
	// an earlier unit, or an earlier place of this unit, has taken; then it must be
	// recognised; one that already leads into Varnhollow's own code is refused. The first
	// place that fails leaves the whole unit off, in one error line. A recognised unit
	// takes its places in `claims` (each by its first byte: the slot, or the site), and
	// each place that another mod patched first gets a warning.
	[[nodiscard]] UnitCheck check_unit(const GameImage& image, const Game::FeaturePatches& feature, const Game::Unit& unit,
		std::span<const std::uint64_t> addresses, Claims& claims);

	// Why a unit that passed its checks was still not written. The unit writes nothing
	// unless every page it touches can be made writable and, where its bytes cannot
	// change in one store, every other thread can be stopped outside them.
	struct WriteRefusal
	{
		enum class Reason
		{
			page,            // `at` is the page Windows would not make writable
			thread_list,     // the threads of the process could not be listed
			thread_stop,     // thread `thread` could not be stopped
			thread_inside,   // thread `thread` kept standing inside the bytes at `at`
		};

		Reason reason = Reason::page;
		std::uint64_t at = 0;
		std::uint32_t thread = 0;
		std::uint32_t error = 0;   // the Windows error code, where there is one
	};

	[[nodiscard]] std::string write_refusal_line(std::string_view feature, const WriteRefusal& refusal);
	[[nodiscard]] std::string class_write_refusal_line(std::uint64_t table, const WriteRefusal& refusal);
	[[nodiscard]] std::string class_write_refusal_line(std::string_view label, const WriteRefusal& refusal);

	// The fatal text for a game function whose Address Library entry is not game code.
	[[nodiscard]] std::string not_code_text(std::uint64_t id, std::uint64_t offset);

	// A game executable read as a file, not run: its sections from its headers, its
	// bytes from the file (zero past a section's raw data), addresses as the preferred
	// image base gives them. Nothing outside the image is code. `file` must outlive the
	// image. Empty when the file is not an x86-64 PE image.
	[[nodiscard]] std::optional<GameImage> file_image(std::span<const std::uint8_t> file);

	// What the plugin would do with one feature in a game: the checks of its install on
	// every slot and site, and the checks of its first-use game functions.
	struct FeatureVerdict
	{
		enum class Outcome
		{
			installs,     // every unit recognised (another mod's patches, if any, are named)
			partly,       // some form classes recognised, the others skipped
			skipped,      // nothing recognised: nothing written, no install line
			stops,        // an ID is missing or leads out of code: the game ends
		};

		Outcome outcome = Outcome::installs;
		std::size_t units = 0;
		std::size_t recognised = 0;
		// The error and warning lines the plugin would log, in order.
		std::vector<std::string> lines;
		// Outcome stops: the ID, and whether it ends the game at install or at the first
		// call of the hook that needs it.
		std::uint64_t id = 0;
		bool at_install = true;
		bool missing = true;            // false: found, but not game code
		std::uint64_t offset = 0;       // for an ID that is not game code
	};

	// `offset_of` answers an ID's Address Library offset, or nothing for a missing ID.
	// `claims` holds the places that features checked before this one took, as the
	// plugin's installs take them one feature after the other.
	[[nodiscard]] FeatureVerdict check_feature(const GameImage& image, const Game::FeaturePatches& feature,
		const std::function<std::optional<std::uint64_t>(std::uint64_t id)>& offset_of, Claims& claims);
}
