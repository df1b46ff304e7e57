#pragma once

namespace Tweaks::DisableDockingIMOD
{
	void Install();
}
