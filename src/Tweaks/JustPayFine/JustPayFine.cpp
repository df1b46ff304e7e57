#include "Tweaks/JustPayFine.h"

#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/PatchBatch.h"
#include "REL/Relocation.h"
#include "REL/Trampoline.h"
#include "SFSE/Logger.h"

namespace Tweaks::JustPayFine
{
	namespace
	{
		using PayFineFunction = std::uint64_t(void* payer, std::uint64_t value, bool goToJail, bool flag);
		using MayGoToJailFunction = bool(void* payer, bool);

		// What route `R` reached before the patch: the game's fine payment, or another
		// mod's hook on that route. Written only by Install, before the route changes.
		template <Route R>
		std::atomic<PayFineFunction*>& forward()
		{
			static std::atomic<PayFineFunction*> function{ nullptr };
			return function;
		}

		// The flag the payment may pass on. The query runs on every payment, whatever
		// the caller asked for.
		bool jail_flag(void* payer, bool goToJail)
		{
			static const auto mayGoToJail = REL::id_function<MayGoToJailFunction*>(Game::PayFine::mayGoToJail);
			return mayGoToJail(payer, true) && goToJail;
		}
	}

	template <Route R>
	std::uint64_t PayFine(void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		const bool jail = jail_flag(payer, goToJail);
		return forward<R>().load(std::memory_order_acquire)(payer, value, jail, flag);
	}

	void Install()
	{
		// The call and the jump each get a thunk to the replacement of their own route.
		auto& trampoline = REL::default_trampoline();
		const auto callThunk = trampoline.make_thunk(&PayFine<Route::call>);
		const auto jumpThunk = trampoline.make_thunk(&PayFine<Route::jump>);

		REL::PatchBatch batch(Game::feature(Game::Keys::skipJailOnPayFine));
		batch.hook_slot(Game::playerTable, Game::PayFine::slot, &PayFine<Route::slot>, &forward<Route::slot>());
		batch.hook_site(Game::PayFine::directCall, callThunk, &forward<Route::call>());
		batch.hook_site(Game::PayFine::tailJump, jumpThunk, &forward<Route::jump>());
		batch.commit([] { SFSE::log::info("\tInstalled JustPayFine"); });
	}
}
