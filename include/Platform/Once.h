#pragma once
// One-time steps with the Win32 one-time initialisation: a concurrent first caller
// waits until the step is done, and a step that throws still completes the guard, so
// that no later caller waits forever. Windows sources only.

#include <windows.h>

namespace Platform
{
	template <class Step>
	void once(INIT_ONCE& guard, Step&& step)
	{
		BOOL pending = FALSE;
		if (!::InitOnceBeginInitialize(&guard, 0, &pending, nullptr) || !pending) {
			return;
		}
		struct complete_on_exit
		{
			INIT_ONCE& guard;
			~complete_on_exit() { ::InitOnceComplete(&guard, 0, nullptr); }
		} complete{ guard };
		step();
	}
}
