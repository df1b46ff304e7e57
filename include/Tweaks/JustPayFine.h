#pragma once
// Skip jail on paying a fine. The game reaches its fine payment three ways: a virtual
// call through slot 330 of the player's table, a direct call in 66511 and a tail jump in
// 117940. All three are pointed at `PayFine`, which lets the go-to-jail flag through only
// when the game's own query (63482) allows it and hands everything else on untouched.
//
// `Install` runs once, on the thread that delivers the host's post-load message.
// `PayFine` runs on whichever game thread pays a fine.

#include <cstdint>

namespace Tweaks::JustPayFine
{
	void Install();

	// The game's signature: the paying object, a value passed on, the go-to-jail flag and
	// a second flag passed on. The result is the game function's, in its full width.
	std::uint64_t PayFine(void* payer, std::uint64_t value, bool goToJail, bool flag);
}
