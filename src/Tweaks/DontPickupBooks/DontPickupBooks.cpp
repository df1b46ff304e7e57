#include "Tweaks/DontPickupBooks.h"

#include "SFSE/Logger.h"

namespace Tweaks::DontPickupBooks
{
	void Install()
	{
		SFSE::log::info("\tInstalled DontPickupReadBooks");
	}
}
