#include "Fixes/CacheEditorIDs.h"

#include <utility>

#include "Fixes/EditorIDCache.h"
#include "Game/Points.h"
#include "REL/Relocation.h"
#include "SFSE/Logger.h"

namespace Fixes::CacheEditorIDs
{
	namespace
	{
		// Forms made at run time carry FormIDs 0xFF000000 to 0xFFFFFFFE; their editor IDs
		// are not kept.
		bool worth_caching(std::uint32_t formID, const char* text)
		{
			return text != nullptr && text[0] != '\0' && static_cast<std::uint32_t>(formID + 0x01000000u) > 0x00FFFFFEu;
		}

		// The game's own set function for the table at `Position`, displaced by the swap.
		template <std::size_t Position>
		std::uintptr_t forward = 0;

		template <std::size_t Position>
		void InstallTable()
		{
			constexpr auto id = Game::EditorID::tables[Position];
			{
				static const auto table = REL::id_address(id);
				REL::swap_table_slot(table, Game::EditorID::wordSlot, &GetEditorIDWord);
			}
			{
				static const auto table = REL::id_address(id);
				REL::swap_table_slot(table, Game::EditorID::getSlot, &GetEditorID);
			}
			{
				static const auto table = REL::id_address(id);
				REL::swap_table_slot(table, Game::EditorID::setSlot, &SetEditorID<Position>, &forward<Position>);
			}
		}

		template <std::size_t... Positions>
		void InstallTables(std::index_sequence<Positions...>)
		{
			(InstallTable<Positions>(), ...);
		}
	}

	template <std::size_t Position>
	SetResult SetEditorID(void* form, const char* text)
	{
		if (worth_caching(form_id(form), text)) {
			// A store that fails (the map cannot grow) has given back what it took; the
			// game's own function must still run, and no exception may unwind into the
			// game's frames.
			try {
				EditorIDCache::get().store(form, text);
			} catch (...) {
			}
		}
		return reinterpret_cast<SetFunction*>(forward<Position>)(form, text);
	}

	std::uint32_t GetEditorIDWord(const void* form)
	{
		return EditorIDCache::get().find_word(form_id(form));
	}

	const char* GetEditorID(const void* form)
	{
		return EditorIDCache::get().find_text(form_id(form));
	}

	void Install()
	{
		InstallTables(std::make_index_sequence<Game::EditorID::tables.size()>{});
		SFSE::log::info("\tInstalled editorID cache");
	}
}
