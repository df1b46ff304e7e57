#include "Fixes/CacheEditorIDs.h"

#include <atomic>
#include <utility>

#include "Fixes/EditorIDCache.h"
#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/PatchBatch.h"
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
		constinit std::atomic<std::uintptr_t> forward{ 0 };

		// Each form class is a unit of its own in the list: a class whose table is not
		// recognised keeps all three of its slots, and the other classes are still hooked.
		template <std::size_t Position>
		void HookTable(REL::PatchBatch& batch)
		{
			constexpr auto id = Game::EditorID::tables[Position];
			batch.hook_slot(id, Game::EditorID::wordSlot, &GetEditorIDWord);
			batch.hook_slot(id, Game::EditorID::getSlot, &GetEditorID);
			batch.hook_slot(id, Game::EditorID::setSlot, &SetEditorID<Position>, &forward<Position>);
		}

		template <std::size_t... Positions>
		void HookTables(REL::PatchBatch& batch, std::index_sequence<Positions...>)
		{
			(HookTable<Positions>(batch), ...);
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
		return reinterpret_cast<SetFunction*>(forward<Position>.load(std::memory_order_acquire))(form, text);
	}

	std::uint32_t GetEditorIDWord(const void* form)
	{
		return EditorIDCache::get().find_word(form_id(form));
	}

	const char* GetEditorID(const void* form)
	{
		return EditorIDCache::text_of(form_id(form));
	}

	namespace
	{
		std::atomic<bool> installed{ false };
	}

	bool Installed() noexcept
	{
		return installed.load(std::memory_order_acquire);
	}

	void Install()
	{
		// All 117 tables in one batch: their pages change protection once each.
		REL::PatchBatch batch(Game::feature(Game::Keys::cacheEditorIDs));
		HookTables(batch, std::make_index_sequence<Game::EditorID::tables.size()>{});
		if (batch.commit() > 0) {
			installed.store(true, std::memory_order_release);
			SFSE::log::info("\tInstalled editorID cache");
		}
	}
}
