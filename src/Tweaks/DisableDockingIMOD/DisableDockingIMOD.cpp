#include "Tweaks/DisableDockingIMOD.h"

#include "SFSE/Logger.h"

namespace Tweaks::DisableDockingIMOD
{
	void Install()
	{
		SFSE::log::info("\tInstalled DisableSpaceshipDockingIMOD");
	}
}
