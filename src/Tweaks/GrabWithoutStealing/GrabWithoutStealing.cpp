#include "Tweaks/GrabWithoutStealing.h"

#include "SFSE/Logger.h"

namespace Tweaks::GrabWithoutStealing
{
	void Install()
	{
		SFSE::log::info("\tInstalled GrabWithoutStealing");
	}
}
