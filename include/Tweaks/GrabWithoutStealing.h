#pragma once
// Grab without stealing. The grab routine (102774) asks, through the call at +0x3CB,
// whether taking the item is allowed without it counting as theft; that call is pointed
// at `AlwaysTrue`, so the game's own check no longer runs from there.
//
// `Install` runs once, on the thread that delivers the host's post-load message.
// `AlwaysTrue` may run on any game thread; it has no state.

namespace Tweaks::GrabWithoutStealing
{
	void Install();

	// Reads none of the arguments the grab routine passes.
	bool AlwaysTrue();
}
