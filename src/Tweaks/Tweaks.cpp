#include "Tweaks/Tweaks.h"

#include "REL/PatchBatch.h"
#include "SFSE/Logger.h"
#include "Settings.h"
#include "Tweaks/DisableDockingIMOD.h"
#include "Tweaks/DontPickupBooks.h"
#include "Tweaks/GrabWithoutStealing.h"
#include "Tweaks/JustPayFine.h"

namespace Tweaks
{
	void Install()
	{
		SFSE::log::info("[TWEAKS]");

		// Every flag is read before the first install runs.
		const auto& settings = Settings::get();
		const bool skipJail = settings.bSkipJailOnPayFine;
		const bool grab = settings.bGrabWithoutStealing;
		const bool books = settings.bDontPickupReadBooks;
		const bool docking = settings.bDisableSpaceshipDockingIMOD;

		// Every tweak's patches go in together when the group commits: the game's threads
		// stand still once for all of the code they change.
		REL::PatchGroup group;
		if (skipJail) {
			JustPayFine::Install();
		}
		if (grab) {
			GrabWithoutStealing::Install();
		}
		if (books) {
			DontPickupBooks::Install();
		}
		if (docking) {
			DisableDockingIMOD::Install();
		}
		group.commit();
	}
}
