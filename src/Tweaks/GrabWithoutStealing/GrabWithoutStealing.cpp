#include "Tweaks/GrabWithoutStealing.h"

#include "Game/Points.h"
#include "REL/PatchBatch.h"
#include "REL/Relocation.h"
#include "REL/Trampoline.h"
#include "SFSE/Logger.h"

namespace Tweaks::GrabWithoutStealing
{
	bool AlwaysTrue()
	{
		return true;
	}

	void Install()
	{
		// The displaced check is not kept: nothing calls it from this site any more.
		const auto thunk = REL::default_trampoline().make_thunk(reinterpret_cast<std::uintptr_t>(&AlwaysTrue));
		const auto& site = Game::Grab::stealCheckCall;
		REL::PatchBatch batch("bGrabWithoutStealing");
		batch.patch_rel32(site, REL::id_address(site.function, site.offset), 0xE8, thunk);
		if (batch.commit() > 0) {
			SFSE::log::info("\tInstalled GrabWithoutStealing");
		}
	}
}
