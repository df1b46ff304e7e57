#pragma once
// What each feature patches and calls in the game, as data: the slots it swaps and the
// call sites it rewrites (in units that stand or fall together, one per form class for
// the editor-ID cache), and the game functions its hooks call. The plugin's installs
// write exactly these places; the checker tool runs the plugin's checks on them against
// a game executable before the game is ever started.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Game/Points.h"

namespace Game
{
	struct Patch
	{
		enum class Kind
		{
			slot,
			call,   // E8
			jump,   // E9
		};

		Kind kind;
		ID id;
		std::ptrdiff_t place;   // the slot's index, or the site's offset in its function
	};

	struct FeaturePatches
	{
		std::string_view key;                    // the INI key that switches it on
		bool per_form_class = false;             // one unit per table, named by its ID
		std::vector<std::vector<Patch>> units;
		std::vector<ID> functions;               // resolved on first use by its hooks
	};

	inline std::vector<FeaturePatches> feature_patches()
	{
		using enum Patch::Kind;
		std::vector<FeaturePatches> features;

		FeaturePatches cache{ .key = "bCacheEditorIDs", .per_form_class = true };
		for (const auto table : EditorID::tables) {
			cache.units.push_back({ { slot, table, EditorID::wordSlot }, { slot, table, EditorID::getSlot },
				{ slot, table, EditorID::setSlot } });
		}
		cache.functions = { HostString::make, HostString::release };
		features.push_back(std::move(cache));

		features.push_back({ .key = "bSkipJailOnPayFine",
			.units = { { { slot, playerTable, PayFine::slot }, { call, PayFine::directCall.function, PayFine::directCall.offset },
				{ jump, PayFine::tailJump.function, PayFine::tailJump.offset } } },
			.functions = { PayFine::mayGoToJail } });
		features.push_back({ .key = "bGrabWithoutStealing",
			.units = { { { call, Grab::stealCheckCall.function, Grab::stealCheckCall.offset } } } });
		features.push_back({ .key = "bDontPickupReadBooks",
			.units = { { { slot, playerTable, PickUp::slot } } },
			.functions = { PickUp::isQuestItem, PickUp::lock, PickUp::unlock, PickUp::valueQuery, PickUp::releaseForm } });
		features.push_back({ .key = "bDisableSpaceshipDockingIMOD",
			.units = { { { call, Docking::modifierCall.function, Docking::modifierCall.offset } } } });
		return features;
	}
}
