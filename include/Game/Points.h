#pragma once
// Every point where the plugin touches the game: Address Library IDs of functions,
// virtual tables and call sites, the slots and byte offsets it patches, the object
// fields it reads and the FormIDs it compares with. A game update changes this file.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Game
{
	using ID = std::uint64_t;

	// The game version these points belong to, most significant part first: the one the
	// plugin declares itself for.
	inline constexpr std::array<std::uint16_t, 4> version{ 1, 15, 216, 0 };

	// A 5-byte relative call or jump inside a game function.
	struct Site
	{
		ID function;
		std::ptrdiff_t offset;
	};

	namespace HostString
	{
		inline constexpr ID make = 47386;     // (handle*, const char* text, form*)
		inline constexpr ID release = 139340; // (handle*)
	}

	namespace Form
	{
		inline constexpr std::ptrdiff_t refcount = 0x08;  // u64, atomic add
		inline constexpr std::ptrdiff_t formID = 0x28;    // u32
		inline constexpr std::ptrdiff_t formType = 0x2E;  // u8
		inline constexpr std::uint8_t bookType = 0x23;
	}

	namespace EditorID
	{
		inline constexpr std::size_t wordSlot = 76;  // returns u32
		inline constexpr std::size_t getSlot = 77;   // returns const char*
		inline constexpr std::size_t setSlot = 78;   // (form*, const char*)

		// The form-class virtual tables whose editor-ID slots are replaced, in install order.
		inline constexpr std::array<ID, 117> tables{
			395285, 409919, 414834, 409712, 420632, 420673, 409124, 419890, 409860, 414137,
			395121, 398348, 404872, 398365, 398604, 411443, 404734, 404711, 411613, 411665,
			411378, 411780, 411800, 410761, 410610, 410416, 411204, 411114, 411194, 410864,
			420893, 411272, 410379, 411220, 398175, 420368, 405025, 410637, 410320, 410194,
			410835, 411278, 410364, 414044, 407561, 412805, 412694, 407601, 421395, 428800,
			411059, 415466, 414014, 411077, 410262, 410241, 412815, 414680, 420487, 419958,
			414708, 414642, 414661, 414726, 412539, 414623, 410519, 410156, 420409, 414216,
			414221, 414808, 404792, 404692, 404761, 410228, 410491, 404786, 409793, 409831,
			409885, 410341, 410708, 410689, 412513, 409925, 409828, 409812, 409630, 409900,
			410850, 408850, 408879, 408912, 410669, 402676, 409684, 396698, 405103, 404820,
			404832, 404903, 404637, 404966, 404860, 405162, 405048, 404887, 404935, 407529,
			407554, 404920, 405080, 396719, 395235, 412699, 395215,
		};
	}

	// The virtual table whose slots 330 (fine payment) and 346 (pick-up) are replaced.
	inline constexpr ID playerTable = 452447;

	namespace PayFine
	{
		inline constexpr std::size_t slot = 330;
		inline constexpr Site directCall{ 66511, 0xB9 };  // E8
		inline constexpr Site tailJump{ 117940, 0x10 };   // E9
		inline constexpr ID mayGoToJail = 63482;          // (payer*, bool) -> bool
	}

	namespace Grab
	{
		inline constexpr Site stealCheckCall{ 102774, 0x3CB };  // E8
	}

	namespace PickUp
	{
		inline constexpr std::size_t slot = 346;

		inline constexpr ID isQuestItem = 45044;      // (attached record*) -> bool
		inline constexpr ID lock = 123862;            // (lock*)
		inline constexpr ID unlock = 36021;           // (lock*)
		inline constexpr ID valueQuery = 64271;       // (reference*) -> i32
		inline constexpr ID releaseForm = 38742;      // (base object*)

		namespace Reference
		{
			inline constexpr std::ptrdiff_t baseObject = 0x98;
			inline constexpr std::ptrdiff_t attached = 0xC8;
		}
		namespace Book
		{
			inline constexpr std::ptrdiff_t flags = 0x210;
			inline constexpr std::uint8_t read = 0x08;
			inline constexpr std::uint8_t exemptions[] = { 0x01, 0x04, 0x10 };
		}
		namespace Attached
		{
			inline constexpr std::ptrdiff_t subRecord = 0x18;
			inline constexpr std::ptrdiff_t lock = 0x20;
		}
		namespace SubRecord
		{
			inline constexpr std::ptrdiff_t flags = 0x10;
			inline constexpr std::uint8_t exempt = 0x01;
		}
	}

	namespace Docking
	{
		inline constexpr Site modifierCall{ 74695, 0x261 };  // E8
		inline constexpr std::uint32_t modifierForms[] = { 20812, 1485678 };
	}
}
