#include "FormTables.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <windows.h>

#include "GameIds.h"
#include "StringPool.h"

// Only its address is used here, so the size stays open.
extern "C" const std::uint8_t vh_game_type_locator[];

namespace vh::test
{
	namespace
	{
		// The form classes whose editor-ID slots the plugin replaces, in its install order.
		constexpr std::array<std::uint64_t, form_table_count> table_ids{
			395285, 409919, 414834, 409712, 420632, 420673, 409124, 419890, 409860, 414137,  //
			395121, 398348, 404872, 398365, 398604, 411443, 404734, 404711, 411613, 411665,  //
			411378, 411780, 411800, 410761, 410610, 410416, 411204, 411114, 411194, 410864,  //
			420893, 411272, 410379, 411220, 398175, 420368, 405025, 410637, 410320, 410194,  //
			410835, 411278, 410364, 414044, 407561, 412805, 412694, 407601, 421395, 428800,  //
			411059, 415466, 414014, 411077, 410262, 410241, 412815, 414680, 420487, 419958,  //
			414708, 414642, 414661, 414726, 412539, 414623, 410519, 410156, 420409, 414216,  //
			414221, 414808, 404792, 404692, 404761, 410228, 410491, 404786, 409793, 409831,  //
			409885, 410341, 410708, 410689, 412513, 409925, 409828, 409812, 409630, 409900,  //
			410850, 408850, 408879, 408912, 410669, 402676, 409684, 396698, 405103, 404820,  //
			404832, 404903, 404637, 404966, 404860, 405162, 405048, 404887, 404935, 407529,  //
			407554, 404920, 405080, 396719, 395235, 412699, 395215,
		};

		// These three must stay consecutive and agree with VirtualTable. With 8-byte pointers slot
		// 76 lies at byte 608, 77 at 616 and 78 at 624, which the static_asserts below hold in
		// place.
		constexpr std::size_t word_slot = 76;
		constexpr std::size_t get_slot = 77;
		constexpr std::size_t set_slot = 78;

		using Unused = void (*)();
		using WordFunction = std::uint32_t (*)(const void*);
		using GetFunction = const char* (*)(const void*);
		using SetFunction = std::uint64_t (*)(void*, const char*);

		struct VirtualTable
		{
			Unused before[word_slot];
			WordFunction word;
			GetFunction get;
			SetFunction set;
			Unused after[form_table_slots - set_slot - 1];
		};
		static_assert(offsetof(VirtualTable, word) == 608);
		static_assert(offsetof(VirtualTable, get) == 616);
		static_assert(offsetof(VirtualTable, set) == 624);
		static_assert(sizeof(VirtualTable) == form_table_slots * 8);

		// A table as the game's compiler lays it out: its type locator's address right
		// before its first slot.
		struct ClassTable
		{
			const void* locator;
			// The address given out is that of this member, not of the ClassTable, so the locator
			// is found 8 bytes before it.
			VirtualTable slots;
		};

		[[noreturn]] void unused_slot()
		{
			std::abort();
		}

		// constexpr, so the tables are complete in the image before any start-up code runs.
		constexpr VirtualTable make_table(WordFunction word, GetFunction get, SetFunction set)
		{
			VirtualTable table{};
			for (auto& slot : table.before) {
				slot = &unused_slot;
			}
			for (auto& slot : table.after) {
				slot = &unused_slot;
			}
			table.word = word;
			table.get = get;
			table.set = set;
			return table;
		}

		// What one table's functions saw. Each field is atomic by itself, but the record as a
		// whole is not: setter calls running at once on one table can leave the form of one beside
		// the text of another.
		struct Record
		{
			std::atomic<std::uint64_t> word{ 0 };
			std::atomic<std::uint64_t> get{ 0 };
			std::atomic<std::uint64_t> set{ 0 };
			std::atomic<const void*> set_form{ nullptr };
			std::atomic<const char*> set_text{ nullptr };
			std::atomic<std::uint64_t> makes_at_set{ 0 };
		};
		constinit Record records[form_table_count];

		// All tables return this same pointer, so a test can compare addresses as well as text.
		constexpr char own_editor_id[] = "stand-in's own editor ID";

		// Puts the position above the low 16 bits: position 3 gives 0x5E7D000000031234. The upper
		// half is not zero, so a replacement that passes on only 32 bits of the result is noticed.
		constexpr std::uint64_t set_result(std::size_t position)
		{
			return 0x5E7D000000000000ull | (std::uint64_t{ position } << 16) | 0x1234;
		}

		// Position 3 gives 0xBAD00003.
		constexpr std::uint32_t word_result(std::size_t position)
		{
			return 0xBAD00000u | static_cast<std::uint32_t>(position);
		}

		// A slot holds a bare function pointer with no room for a position, so the position is
		// compiled into a separate set of functions for each table.
		template <std::size_t Position>
		struct FormClass
		{
			static std::uint32_t word(const void*)
			{
				++records[Position].word;
				return word_result(Position);
			}

			static const char* get(const void*)
			{
				++records[Position].get;
				return own_editor_id;
			}

			static std::uint64_t set(void* form, const char* text)
			{
				auto& record = records[Position];
				// Sampled on entry, so a test can tell what the pool had made before the original
				// setter ran. The call count goes up last: once a reader sees the new count, the
				// form and text of that call are already stored.
				record.makes_at_set = StringPool::get().makes();
				record.set_form = form;
				record.set_text = text;
				++record.set;
				return set_result(Position);
			}

			// Const data lies in read-only memory, so any write to a table must first change the
			// page protection.
			static const ClassTable table;
		};

		template <std::size_t Position>
		constinit const ClassTable FormClass<Position>::table{ vh_game_type_locator,
			make_table(&FormClass<Position>::word, &FormClass<Position>::get, &FormClass<Position>::set) };

		struct Originals
		{
			const VirtualTable* table;
			WordFunction word;
			GetFunction get;
			SetFunction set;
		};

		template <std::size_t... Positions>
		constexpr std::array<Originals, form_table_count> make_originals(std::index_sequence<Positions...>)
		{
			return { Originals{ &FormClass<Positions>::table.slots, &FormClass<Positions>::word, &FormClass<Positions>::get,
				&FormClass<Positions>::set }... };
		}

		// constinit refuses to compile if this needs start-up code, so the pointers are in place
		// whatever order static objects are initialised in.
		constinit const auto originals = make_originals(std::make_index_sequence<form_table_count>{});

		template <std::size_t... Positions>
		std::array<GameId, form_table_count> register_tables(std::index_sequence<Positions...>)
		{
			// Position n pairs table_ids[n] with FormClass<n>. An ID list shorter than
			// form_table_count would still compile and leave zeros at its end.
			return { GameId{ table_ids[Positions], &FormClass<Positions>::table.slots }... };
		}

		// Held in a static, so the GameId objects last until the program ends.
		const auto registrations = register_tables(std::make_index_sequence<form_table_count>{});

		// Index 77 gives the table's address plus 616. Neither argument is checked; both must be
		// in range.
		std::uintptr_t slot_address(std::size_t position, std::size_t index)
		{
			return reinterpret_cast<std::uintptr_t>(originals[position].table) + 8 * index;
		}

		template <class Function>
		Function current(std::size_t position, std::size_t index)
		{
			return reinterpret_cast<Function>(form_tables::slot(position, index));
		}
	}

	namespace form_tables
	{
		const void* address(std::size_t position)
		{
			return originals[position].table;
		}

		std::uint64_t id(std::size_t position)
		{
			return table_ids[position];
		}

		std::uintptr_t slot(std::size_t position, std::size_t index)
		{
			// The tables are constants, so the compiler could answer a plain read with the initial
			// value. volatile forces a read of memory, where a replaced pointer shows.
			return *reinterpret_cast<const volatile std::uintptr_t*>(slot_address(position, index));
		}

		std::uintptr_t original(std::size_t position, std::size_t index)
		{
			const auto& own = originals[position];
			switch (index) {
			case word_slot:
				return reinterpret_cast<std::uintptr_t>(own.word);
			case get_slot:
				return reinterpret_cast<std::uintptr_t>(own.get);
			case set_slot:
				return reinterpret_cast<std::uintptr_t>(own.set);
			default:
				return reinterpret_cast<std::uintptr_t>(&unused_slot);
			}
		}

		// Fields are copied one after another, not as one snapshot. The setter count is read
		// before its form and text, the reverse of the order they are stored in.
		FormTableCalls calls(std::size_t position)
		{
			const auto& record = records[position];
			FormTableCalls calls;
			calls.word = record.word;
			calls.get = record.get;
			calls.set = record.set;
			calls.set_form = record.set_form;
			calls.set_text = record.set_text;
			calls.makes_at_set = record.makes_at_set;
			return calls;
		}

		std::uint64_t own_set_result(std::size_t position)
		{
			return set_result(position);
		}

		std::uint32_t own_word(std::size_t position)
		{
			return word_result(position);
		}

		const char* own_text(std::size_t)
		{
			return own_editor_id;
		}

		// Compares every slot, fillers included, so a write to a neighbouring slot is caught too.
		bool untouched()
		{
			for (std::size_t position = 0; position < form_table_count; ++position) {
				for (std::size_t index = 0; index < form_table_slots; ++index) {
					if (slot(position, index) != original(position, index)) {
						return false;
					}
				}
			}
			return true;
		}

		void restore()
		{
			for (std::size_t position = 0; position < form_table_count; ++position) {
				void* table = const_cast<VirtualTable*>(originals[position].table);
				DWORD old = 0;
				// Copying into a page that is still read-only would crash, so a refusal aborts
				// here. Protection changes whole pages, which may hold neighbouring tables as
				// well; the old protection is put back before the next table is handled.
				if (!::VirtualProtect(table, sizeof(VirtualTable), PAGE_READWRITE, &old)) {
					std::abort();
				}
				for (std::size_t index = 0; index < form_table_slots; ++index) {
					const std::uintptr_t own = original(position, index);
					std::memcpy(reinterpret_cast<void*>(slot_address(position, index)), &own, sizeof(own));
				}
				::VirtualProtect(table, sizeof(VirtualTable), old, &old);
			}
		}

		std::uint32_t call_word(std::size_t position, const void* form)
		{
			return current<WordFunction>(position, word_slot)(form);
		}

		const char* call_get(std::size_t position, const void* form)
		{
			return current<GetFunction>(position, get_slot)(form);
		}

		std::uint64_t call_set(std::size_t position, void* form, const char* text)
		{
			return current<SetFunction>(position, set_slot)(form, text);
		}
	}
}
