#pragma once
// Don't pick up read books. Slot 346 of the player's table picks a reference up; it is
// replaced by `PickUp`, which leaves a book that has been read where it is unless the
// game marks it exempt (a quest item, a skill book, something that can be sold), and
// hands every other pick-up on unchanged.
//
// `Install` runs once, on the thread that delivers the host's post-load message.
// `PickUp` and `ShouldSkip` run on whichever game thread picks an item up; the only lock
// they take is the game's own lock in the reference's attached record.

#include <cstdint>

namespace Tweaks::DontPickupBooks
{
	void Install();

	// The game's signature: the picker, the reference (may be null), a value and a flag,
	// both passed on. True when the pick-up is skipped; otherwise the game's answer.
	bool PickUp(void* picker, void* reference, std::uint32_t value, bool flag);

	// True when `reference` places a read book that no exemption covers.
	bool ShouldSkip(void* reference);
}
