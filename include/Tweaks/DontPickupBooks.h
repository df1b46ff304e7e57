#pragma once

namespace Tweaks::DontPickupBooks
{
	void Install();
}
