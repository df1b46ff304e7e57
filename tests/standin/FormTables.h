#pragma once
// The stand-in game's form classes: one read-only virtual table for each table ID in
// `Game::EditorID::tables`, registered under that ID, at the same position. Each table
// has its own editor-ID functions in slots 76 (word query), 77 (get) and 78 (set), which
// count their calls and keep their last arguments (atomically: any thread may call).
// The other slots hold a function that must never run.
//
// Tests call through a table's slots as the game does, reading the slot at the moment
// of the call. A plugin loaded into this process rewrites the slots; `restore` puts the
// stand-in's own functions back, so the next plugin in the same process starts afresh.

#include <cstddef>
#include <cstdint>

namespace vh::test
{
	inline constexpr std::size_t form_table_count = 117;
	inline constexpr std::size_t form_table_slots = 80;

	// A game form: the FormID at +0x28 is all the editor-ID functions read.
	struct StandInForm
	{
		std::uint8_t header[0x28]{};
		std::uint32_t formID = 0;
		std::uint8_t rest[0x1C]{};

		explicit StandInForm(std::uint32_t id = 0) : formID(id) {}
	};
	static_assert(offsetof(StandInForm, formID) == 0x28);

	struct FormTableCalls
	{
		std::uint64_t word = 0;
		std::uint64_t get = 0;
		std::uint64_t set = 0;
		const void* set_form = nullptr;
		const char* set_text = nullptr;
		// The string pool's make count when the set function was last entered.
		std::uint64_t makes_at_set = 0;
	};

	namespace form_tables
	{
		const void* address(std::size_t position);
		std::uint64_t id(std::size_t position);

		// What the slot holds now, and what the stand-in put there.
		std::uintptr_t slot(std::size_t position, std::size_t index);
		std::uintptr_t original(std::size_t position, std::size_t index);

		FormTableCalls calls(std::size_t position);

		// What the table's own functions answer.
		std::uint64_t own_set_result(std::size_t position);
		std::uint32_t own_word(std::size_t position);
		const char* own_text(std::size_t position);

		// True when every slot of every table holds the stand-in's own function.
		bool untouched();
		void restore();

		// Calls through the table, as the game does.
		std::uint32_t call_word(std::size_t position, const void* form);
		const char* call_get(std::size_t position, const void* form);
		std::uint64_t call_set(std::size_t position, void* form, const char* text);
	}
}
