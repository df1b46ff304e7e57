#pragma once
// Disable the docking image-space modifier. The call at +0x261 of 74695 applies an
// image-space modifier form; it is pointed at `FilterModifier`, which drops the two forms
// of the spaceship docking sequence and hands every other form (and null) on unchanged.
//
// `Install` runs once, on the thread that delivers the host's post-load message.
// `FilterModifier` may run on any game thread; it reads only the forward pointer.

#include <cstdint>

namespace Tweaks::DisableDockingIMOD
{
	void Install();

	// Zero for the docking forms; otherwise the game function's result for `form`.
	std::uintptr_t FilterModifier(const void* form);
}
