#pragma once

namespace Tweaks::GrabWithoutStealing
{
	void Install();
}
