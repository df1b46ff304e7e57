#include "Tweaks/GrabWithoutStealing.h"

#include "Game/Patches.h"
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
		REL::PatchBatch batch(Game::feature(Game::Keys::grabWithoutStealing));
		batch.hook_site(Game::Grab::stealCheckCall, thunk);
		batch.commit([] { SFSE::log::info("\tInstalled GrabWithoutStealing"); });
	}
}
