// A virtual table ends where the next begins. When the player's table ID (452447) leads
// somewhere else after a game update (to a shorter table, into another table, to a type
// locator, to padding, to the end of a section), neither slot 330 nor slot 346 is
// written past the table's end: both features are named with the slot that ended the
// table and what it held, the preflight says the same, and the game's code and read-only
// data are byte for byte as before outside the places the other features patch.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "FaultTesting.h"
#include "FormTables.h"
#include "GameIds.h"
#include "Host.h"
#include "ImageSnapshot.h"
#include "Log.h"
#include "Preflight.h"
#include "TweakGame.h"

#include "Game/Patches.h"
#include "Game/Points.h"

using namespace vh::test;

extern "C"
{
	extern const std::uint8_t vh_game_type_locator[];
	extern const std::uintptr_t vh_shape_short_table[];
	extern const std::uint8_t vh_shape_padding[];
	extern const std::uint8_t vh_shape_locator[];
	extern const std::uintptr_t vh_shape_tail_table[];
	extern const std::uint8_t vh_shape_tail_table_end[];
}

namespace
{
	std::uintptr_t address_of(const void* at)
	{
		return reinterpret_cast<std::uintptr_t>(at);
	}

	// A form-class table of 80 slots whose next slot is the next table's locator pointer.
	std::size_t shorter_table()
	{
		for (std::size_t position = 0; position < form_table_count; ++position) {
			if (form_tables::slot(position, form_table_slots) == address_of(vh_game_type_locator)) {
				return position;
			}
		}
		return form_table_count;
	}

	// Slot 10 of that table.
	const void* into_shorter_table()
	{
		return static_cast<const std::uint8_t*>(form_tables::address(shorter_table())) + 8 * 10;
	}

	struct TableEndCase
	{
		const char* name;
		// Where 452447 leads.
		const void* (*table)();
		// What the feature that swaps `slot` expected there, and what it found.
		std::string (*reason)(std::size_t slot);
	};

	void PrintTo(const TableEndCase& c, std::ostream* out) { *out << c.name; }

	std::string no_locator(const void* table)
	{
		return fmt::format("the start of a virtual table (its type locator right before it) and found no type locator before "
						   "0x{:X} (.rdata of the game)",
			address_of(table));
	}

	const TableEndCase table_end_cases[] = {
		{ "a_shorter_table", [] { return form_tables::address(shorter_table()); },
			[](std::size_t slot) {
				return fmt::format("a virtual table of at least {} slots and found that the table ends at slot 80 (+0x280), "
								   "which holds 0x{:X} (.rdata of the game), a type locator",
					slot + 1, address_of(vh_game_type_locator));
			} },
		{ "into_another_table", &into_shorter_table, [](std::size_t) { return no_locator(into_shorter_table()); } },
		{ "a_type_locator", [] { return static_cast<const void*>(vh_shape_locator); },
			[](std::size_t) { return no_locator(vh_shape_locator); } },
		{ "padding", [] { return static_cast<const void*>(vh_shape_padding); },
			[](std::size_t) { return no_locator(vh_shape_padding); } },
		{ "a_table_before_padding", [] { return static_cast<const void*>(vh_shape_short_table); },
			[](std::size_t slot) {
				return fmt::format("a virtual table of at least {} slots and found that the table ends at slot 3 (+0x18), "
								   "which holds 0x0 (outside the game)",
					slot + 1);
			} },
		{ "a_table_at_the_end_of_its_section", [] { return static_cast<const void*>(vh_shape_tail_table); },
			[](std::size_t slot) {
				return fmt::format("a virtual table of at least {} slots and found that the table ends at slot 99 (+0x318), "
								   "where .vhend of the game ends",
					slot + 1);
			} },
		{ "the_last_bytes_of_a_section", [] { return static_cast<const void*>(vh_shape_tail_table_end - 8); },
			[](std::size_t) {
				return fmt::format("the start of a virtual table (its type locator right before it) and found no type locator "
								   "before 0x{:X} (.vhend of the game)",
					address_of(vh_shape_tail_table_end - 8));
			} },
		{ "the_end_of_a_section", [] { return static_cast<const void*>(vh_shape_tail_table_end); },
			[](std::size_t) {
				return fmt::format("a virtual table in the game's read-only data and found 0x{:X} (the game, outside its "
								   "sections)",
					address_of(vh_shape_tail_table_end));
			} },
	};

	class TableEnds : public testing::TestWithParam<TableEndCase>
	{
	};
}

TEST_P(TableEnds, NoSlotIsWrittenPastTheEndOfTheTable)
{
	const auto& c = GetParam();
	ASSERT_LT(shorter_table(), form_table_count) << "no stand-in form table is followed by the next one's locator";
	register_game_id(Game::playerTable, c.table());
	const ImageSnapshot before;
	remove_log();

	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto skip = [&](std::string_view key, std::size_t slot) {
		return fmt::format("{} skipped: at table ID 452447 slot {} (+0x{:X}) Varnhollow expected {}. Nothing was changed there "
						   "and the feature is off.{}",
			key, slot, 8 * slot, c.reason(slot), faults::advice);
	};
	const auto errors = faults::logged('E');
	EXPECT_EQ(errors, (std::vector<std::string>{ skip(Game::Keys::skipJailOnPayFine, Game::PayFine::slot),
						  skip(Game::Keys::dontPickupReadBooks, Game::PickUp::slot) }));
	const auto info = faults::logged('I');
	for (const auto* line : { "\tInstalled editorID cache", "\tInstalled GrabWithoutStealing",
			 "\tInstalled DisableSpaceshipDockingIMOD" }) {
		EXPECT_TRUE(faults::has_line(info, line)) << line;
	}
	EXPECT_FALSE(faults::has_line(info, "\tInstalled JustPayFine"));
	EXPECT_FALSE(faults::has_line(info, "\tInstalled DontPickupReadBooks"));

	// Only the other features' places changed: not the table 452447 leads to, not what
	// lies after it, not the player's table, not the fine payment's call and jump.
	auto allowed = faults::places_of(Game::Keys::cacheEditorIDs);
	for (const auto key : { Game::Keys::grabWithoutStealing, Game::Keys::disableDockingIMOD }) {
		const auto places = faults::places_of(key);
		allowed.insert(allowed.end(), places.begin(), places.end());
	}
	EXPECT_EQ(before.changes_outside(allowed), "");

	// The fine payment and the pick-up still run the game's own code.
	auto& state = game::tweak_game();
	state.reset();
	int payer = 0;
	game::pay_fine_through_table(&payer, 1, true, false);
	game::pay_fine_by_call(&payer, 2, true, false);
	EXPECT_TRUE(state.jailQueries.empty());
	EXPECT_EQ(state.fineCalls.size(), 2u);
	const auto book = game::make_book_reference({});
	game::pick_up_through_table(&payer, &book->reference, 0, false);
	EXPECT_EQ(state.pickUpCalls.size(), 1u);

	// The preflight reads this game as a file and says the same, line for line.
	const auto preflight = preflight_this_game({ L"--verbose" });
	const auto text = fmt::format("{}", fmt::join(preflight.lines, "\n"));
	EXPECT_EQ(preflight.exit_code, 1u) << text;
	for (const auto key : { Game::Keys::skipJailOnPayFine, Game::Keys::dontPickupReadBooks }) {
		EXPECT_TRUE(faults::has_line(preflight.lines, fmt::format("  {}: skipped", key))) << text;
	}
	for (const auto key : { Game::Keys::cacheEditorIDs, Game::Keys::grabWithoutStealing, Game::Keys::disableDockingIMOD }) {
		EXPECT_TRUE(faults::has_line(preflight.lines, fmt::format("  {}: installs", key))) << text;
	}
	EXPECT_EQ(faults::preflight_reasons(preflight), errors) << text;
	form_tables::restore();
}

INSTANTIATE_TEST_SUITE_P(Shapes, TableEnds, testing::ValuesIn(table_end_cases),
	[](const auto& info) { return std::string(info.param.name); });
