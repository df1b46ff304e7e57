#include "Tweaks/JustPayFine.h"

#include "SFSE/Logger.h"

namespace Tweaks::JustPayFine
{
	void Install()
	{
		SFSE::log::info("\tInstalled JustPayFine");
	}
}
