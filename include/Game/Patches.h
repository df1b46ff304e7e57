#pragma once
// Every place where the plugin patches the game, as data, feature by feature in install
// order. A feature (named by the INI key that switches it on) is made of units, the
// places that stand or fall together: one unit per form class for the editor-ID cache,
// one for each tweak. For each place the list says what must stand there (a slot of a
// virtual table, a 5-byte call, a 5-byte jump), whether the replacement hands calls on
// through a forward pointer of that place's own, and what the place is. Then the game
// functions that the feature's hooks call.
//
// The plugin's installs write exactly these places: each feature binds its replacements
// to its entries (REL/PatchBatch.h) and the checks, the forward pointers, the conflict
// warnings and the skip lines all follow from the entry. The checker tool runs the same
// checks on the same list against a game executable. A new place is one more entry here
// and one replacement bound to it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Game/Points.h"

namespace Game
{
	// The INI keys that switch the features on, which name them in the log.
	namespace Keys
	{
		inline constexpr std::string_view cacheEditorIDs = "bCacheEditorIDs";
		inline constexpr std::string_view skipJailOnPayFine = "bSkipJailOnPayFine";
		inline constexpr std::string_view grabWithoutStealing = "bGrabWithoutStealing";
		inline constexpr std::string_view dontPickupReadBooks = "bDontPickupReadBooks";
		inline constexpr std::string_view disableDockingIMOD = "bDisableSpaceshipDockingIMOD";
	}

	struct Patch
	{
		enum class Kind
		{
			slot,   // a virtual-table slot: an 8-byte pointer to code
			call,   // E8
			jump,   // E9
		};

		// What the replacement does with what the place led to before.
		enum class Forward
		{
			kept,   // calls it through a forward pointer of this place's own
			none,   // never calls it: whatever stood there, another mod's hook too, stops running
		};

		Kind kind;
		ID id;
		std::ptrdiff_t place;   // the slot's index, or the site's offset in its function
		Forward forward = Forward::kept;
		std::string what;       // how the checker names the ID ("call site: ...")
	};

	struct Unit
	{
		std::vector<Patch> patches;
		ID form_class = 0;      // the form class whose table it hooks (editor-ID cache only)
	};

	// A game function that a feature's hooks resolve on first use.
	struct Function
	{
		ID id;
		std::string what;
	};

	struct FeaturePatches
	{
		std::string_view key;
		bool per_form_class = false;   // one unit per form class, each skipped on its own
		std::vector<Unit> units;
		std::vector<Function> functions;
	};

	namespace Impl
	{
		inline std::vector<FeaturePatches> make_feature_patches()
		{
			using enum Patch::Kind;
			constexpr auto none = Patch::Forward::none;
			constexpr auto kept = Patch::Forward::kept;
			std::vector<FeaturePatches> features;

			// Slots 76 and 77 are answered from the cache alone; slot 78 caches, then hands on.
			FeaturePatches cache{ .key = Keys::cacheEditorIDs, .per_form_class = true };
			for (std::size_t i = 0; i < EditorID::tables.size(); ++i) {
				const auto table = EditorID::tables[i];
				const auto what = fmt::format("form-class virtual table {} of {}", i + 1, EditorID::tables.size());
				cache.units.push_back({ .patches = { { slot, table, EditorID::wordSlot, none, what },
											{ slot, table, EditorID::getSlot, none, what },
											{ slot, table, EditorID::setSlot, kept, what } },
					.form_class = table });
			}
			cache.functions = { { HostString::make, "function: make a game string" },
				{ HostString::release, "function: release a game string" } };
			features.push_back(std::move(cache));

			// Each route into the fine payment hands on to what that route reached before.
			features.push_back({ .key = Keys::skipJailOnPayFine,
				.units = { { .patches = { { slot, playerTable, PayFine::slot, kept, "virtual table: fine payment (slot 330)" },
								 { call, PayFine::directCall.function, PayFine::directCall.offset, kept,
									 "call site: fine payment by call" },
								 { jump, PayFine::tailJump.function, PayFine::tailJump.offset, kept,
									 "jump site: fine payment by tail jump" } } } },
				.functions = { { PayFine::mayGoToJail, "function: may the payer go to jail" } } });

			// The steal check is answered without asking the game.
			features.push_back({ .key = Keys::grabWithoutStealing,
				.units = { { .patches = { { call, Grab::stealCheckCall.function, Grab::stealCheckCall.offset, none,
								 "call site: steal check of the grab routine" } } } } });

			features.push_back({ .key = Keys::dontPickupReadBooks,
				.units = { { .patches = { { slot, playerTable, PickUp::slot, kept, "virtual table: pick-up (slot 346)" } } } },
				.functions = { { PickUp::isQuestItem, "function: book exemption query" },
					{ PickUp::lock, "function: lock an attached record" },
					{ PickUp::unlock, "function: unlock an attached record" },
					{ PickUp::valueQuery, "function: reference value query" },
					{ PickUp::releaseForm, "function: release a form pointer" } } });

			features.push_back({ .key = Keys::disableDockingIMOD,
				.units = { { .patches = { { call, Docking::modifierCall.function, Docking::modifierCall.offset, kept,
								 "call site: docking image-space modifier" } } } } });
			return features;
		}
	}

	// Every feature's places, in install order.
	inline const std::vector<FeaturePatches>& feature_patches()
	{
		static const std::vector<FeaturePatches> features = Impl::make_feature_patches();
		return features;
	}

	inline const FeaturePatches& feature(std::string_view key)
	{
		for (const auto& feature : feature_patches()) {
			if (feature.key == key) {
				return feature;
			}
		}
		throw std::out_of_range("no feature with this key");
	}
}
