#pragma once
// Skip jail on paying a fine. The game reaches its fine payment three ways: a virtual
// call through slot 330 of the player's table, a direct call in 66511 and a tail jump in
// 117940. Each route is pointed at a `PayFine` of its own, which lets the go-to-jail flag
// through only when the game's own query (63482) allows it and hands everything else on
// untouched, to what that route reached before: another mod's hook on any one route
// keeps running.
//
// `Install` runs once, on the thread that delivers the host's post-load message.
// `PayFine` runs on whichever game thread pays a fine.

#include <cstdint>

namespace Tweaks::JustPayFine
{
	// The routes into the fine payment, each with its own forward pointer.
	enum class Route
	{
		slot,   // slot 330 of the player's table
		call,   // the call in 66511
		jump,   // the tail jump in 117940
	};

	void Install();

	// The game's signature: the paying object, a value passed on, the go-to-jail flag and
	// a second flag passed on. The result is the game function's, in its full width.
	template <Route R>
	std::uint64_t PayFine(void* payer, std::uint64_t value, bool goToJail, bool flag);
}
