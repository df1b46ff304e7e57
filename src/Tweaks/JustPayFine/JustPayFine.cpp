#include "Tweaks/JustPayFine.h"

#include "Game/Points.h"
#include "REL/PatchBatch.h"
#include "REL/Relocation.h"
#include "REL/Trampoline.h"
#include "SFSE/Logger.h"

namespace Tweaks::JustPayFine
{
	namespace
	{
		using PayFineFunction = decltype(PayFine);
		using MayGoToJailFunction = bool(void* payer, bool);

		// The game's fine payment as the patched routes reached it. Written only by
		// Install, before each route changes.
		std::atomic<PayFineFunction*>& forward()
		{
			static std::atomic<PayFineFunction*> function{ nullptr };
			return function;
		}
	}

	std::uint64_t PayFine(void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		static const auto mayGoToJail = REL::id_function<MayGoToJailFunction*>(Game::PayFine::mayGoToJail);

		// The query runs on every payment, whatever the caller asked for.
		if (!mayGoToJail(payer, true)) {
			goToJail = false;
		}
		return forward().load(std::memory_order_acquire)(payer, value, goToJail, flag);
	}

	void Install()
	{
		static const auto table = REL::id_address(Game::playerTable);
		REL::PatchBatch batch("bSkipJailOnPayFine");
		batch.swap_table_slot(Game::playerTable, table, Game::PayFine::slot, &PayFine, &forward());

		// One thunk serves the call and the jump. Each rewrite stores the target it
		// displaced, so every route ends where the tail jump used to go.
		const auto thunk = REL::default_trampoline().make_thunk(reinterpret_cast<std::uintptr_t>(&PayFine));
		const auto& call = Game::PayFine::directCall;
		batch.patch_rel32(call, REL::id_address(call.function, call.offset), 0xE8, thunk, &forward());
		const auto& jump = Game::PayFine::tailJump;
		batch.patch_rel32(jump, REL::id_address(jump.function, jump.offset), 0xE9, thunk, &forward());

		if (batch.commit() > 0) {
			SFSE::log::info("\tInstalled JustPayFine");
		}
	}
}
