/*
 * Diverts one call in the game through a filter that answers 0 for forms whose ID is on a fixed
 * list. Install points the call at a thunk for FilterModifier; other forms go on to the earlier
 * target, kept in forward().
 */
#include "Tweaks/DisableDockingIMOD.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/PatchBatch.h"
#include "REL/Relocation.h"
#include "REL/Trampoline.h"
#include "SFSE/Logger.h"

namespace Tweaks::DisableDockingIMOD
{
	namespace
	{
		using ApplyModifierFunction = decltype(FilterModifier);

		// The game function the call reached before the patch. Written only by Install.
		std::atomic<ApplyModifierFunction*>& forward()
		{
			// Null until the hook stores the old target, which must happen before the site leads
			// to FilterModifier.
			static std::atomic<ApplyModifierFunction*> function{ nullptr };
			return function;
		}

		bool is_docking_modifier(const void* form)
		{
			std::uint32_t formID = 0;
			std::memcpy(&formID, static_cast<const std::byte*>(form) + Game::Form::formID, sizeof(formID));
			return std::ranges::find(Game::Docking::modifierForms, formID) != std::end(Game::Docking::modifierForms);
		}
	}

	std::uintptr_t FilterModifier(const void* form)
	{
		// A null form skips the ID read and still reaches the game's function.
		if (form != nullptr && is_docking_modifier(form)) {
			return 0;
		}
		return forward().load(std::memory_order_acquire)(form);
	}

	void Install()
	{
		// A rel32 call spans about 2 GB either way, so a thunk stands in for a DLL loaded farther
		// off.
		const auto thunk = REL::default_trampoline().make_thunk(reinterpret_cast<std::uintptr_t>(&FilterModifier));
		REL::PatchBatch batch(Game::feature(Game::Keys::disableDockingIMOD));
		batch.hook_site(Game::Docking::modifierCall, thunk, &forward());
		batch.commit([] { SFSE::log::info("\tInstalled DisableSpaceshipDockingIMOD"); });
	}
}
