#pragma once
// A feature's patches, gathered and written together. Every slot swap and call rewrite
// a feature makes goes through one batch, built from the feature's entry in the list of
// every place (Game/Patches.h), with a replacement bound to each place:
//
//     REL::PatchBatch batch(Game::feature(Game::Keys::skipJailOnPayFine));
//     batch.hook_slot(Game::playerTable, Game::PayFine::slot, &PayFine<Route::slot>, &forward<Route::slot>());
//     batch.hook_site(Game::PayFine::directCall, callThunk, &forward<Route::call>());
//     ...
//     if (batch.commit() > 0) { /* installed */ }
//
// The batch resolves every place when it is made (a missing ID ends the game there).
// `commit` first checks every unit (REL/PatchCheck.h, `check_unit`): a unit with a place
// that fails, or that names a place another unit has taken, writes nothing at all and is
// named in one error line; the other units go ahead. Another module's patch already in a
// place is named in a warning, and the place's forward pointer, where the list gives it
// one, leads on to it. Then each page touched is made writable once, every unit is
// written whole or not at all (each forward pointer stored just before its patch), and
// each page's protection is put back. Slots change in one aligned store with the game's
// threads running; the units that change code are written in one stop of every other
// thread (REL/CodeWrite.h), and a unit a thread stands inside at the last try is left off.
//
// A feature that installs with the others commits with what to do once it is in, and a
// `PatchGroup` open around the installs writes every such batch together: the game's
// threads then stand still once for all of the code writes of a start.
//
//     REL::PatchGroup group;
//     Tweaks::JustPayFine::Install();   // batch.commit([] { SFSE::log::info("\tInstalled JustPayFine"); });
//     ...
//     group.commit();
//
// The places a unit takes stay taken for the process: a later feature that names one of
// them is skipped. Install threads only; a batch is used once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/CodeWrite.h"
#include "REL/PatchCheck.h"
#include "REL/Relocation.h"

namespace REL
{
	class PatchBatch
	{
	public:
		// Every place of `feature`, resolved now. The feature must outlive the batch.
		explicit PatchBatch(const Game::FeaturePatches& feature);
		// The same with the places' addresses given, unit after unit in the list's order:
		// for a slot the table, for a call or jump the site.
		PatchBatch(const Game::FeaturePatches& feature, std::vector<std::uintptr_t> addresses);

		// What goes into place `index` of unit `unit`: the replacement (a slot) or the
		// target (a call or jump), and the forward pointer that the list gives the place,
		// which gets what the place led to before. A place without a forward pointer in the
		// list takes none.
		template <class Forward = std::uintptr_t, Impl::address_like Replacement>
		void hook(std::size_t unit, std::size_t index, Replacement replacement, std::atomic<Forward>* forward = nullptr)
		{
			bind(unit, index, Impl::to_address(replacement), forward);
		}

		// The same for the place that is slot `index` of table `table`, or the site `site`.
		template <class Forward = std::uintptr_t, Impl::address_like Replacement>
		void hook_slot(Game::ID table, std::size_t index, Replacement replacement, std::atomic<Forward>* forward = nullptr)
		{
			const auto [unit, at] = find(Game::Patch::Kind::slot, table, static_cast<std::ptrdiff_t>(index));
			bind(unit, at, Impl::to_address(replacement), forward);
		}

		template <class Forward = std::uintptr_t, Impl::address_like Target>
		void hook_site(Game::Site site, Target target, std::atomic<Forward>* forward = nullptr)
		{
			const auto [unit, at] = find(Game::Patch::Kind::call, site.function, site.offset);
			bind(unit, at, Impl::to_address(target), forward);
		}

		// Checks, then writes every unit that passed; returns how many did.
		std::size_t commit();
		// The same, with the checks made against `image` and the places taken in `claims`
		// instead of the game module's and the process's.
		std::size_t commit(const check::GameImage& image, check::Claims& claims);
		// Checks now, and writes now or, while a `PatchGroup` is open, when the group
		// commits. `installed` runs once the batch has written a unit.
		void commit(std::function<void()> installed);

	private:
		friend class PatchGroup;

		struct Hook
		{
			bool bound = false;
			std::uintptr_t value = 0;      // the replacement, or the target
			Impl::ForwardRef forward;
		};

		// One place of a unit, as the batch writes it.
		struct Patch
		{
			const Game::Patch* place;
			std::uintptr_t address = 0;    // the table, or the site
			std::uintptr_t value = 0;
			Impl::ForwardRef forward;
		};

		// The pages the batches write to, made writable once for all of their units.
		class WritablePages;

		// One place of a checked unit, its new bytes made before anything is written.
		struct Write
		{
			const Patch* patch;
			Impl::CodeRange changed;           // the bytes that change
			std::array<std::uint8_t, 8> bytes;
		};

		// A unit that passed its checks.
		struct Checked
		{
			std::size_t unit;
			std::vector<Write> writes;
			bool code = false;   // changes code, or a slot no one store covers: threads stopped
			std::optional<check::WriteRefusal> refusal;
		};

		void bind(std::size_t unit, std::size_t index, std::uintptr_t value, Impl::ForwardRef forward);
		// The unit and index of the place with this ID and slot or offset (a call or a jump).
		std::pair<std::size_t, std::size_t> find(Game::Patch::Kind kind, Game::ID id, std::ptrdiff_t place) const;
		// Every place with its hook, unit after unit.
		std::vector<Patch> patches() const;
		static Impl::CodeRange changed_bytes(const Patch& patch);
		// Checks every unit and makes the bytes of those that passed.
		void check_units(const check::GameImage& image, check::Claims& claims);
		// Writes the checked units of every batch: slots at once, the units that change code
		// in one stop of the other threads. A unit that is not written gets its refusal.
		static void write_checked(std::span<PatchBatch* const> batches);
		static void write_unit(const Checked& unit) noexcept;
		// Logs each refusal and gives its places back; returns the units written.
		std::size_t report();

		const Game::FeaturePatches& _feature;
		std::vector<std::uintptr_t> _addresses;   // every place, unit after unit
		std::vector<std::size_t> _first;          // where each unit's places start, and the end
		std::vector<Hook> _hooks;
		// Filled by `check`.
		const check::GameImage* _image = nullptr;
		check::Claims* _claims = nullptr;
		std::vector<Patch> _patches;
		std::vector<Checked> _checked;
		std::vector<check::UnitCheck::Line> _lines;   // what the checks found, logged by `report`
		std::function<void()> _installed;
	};

	// Batches committed with an install action while a group is open are checked at once
	// and written together when the group commits (or ends): one protection change per
	// page and one stop of the game's threads for all of them. Groups nest; the innermost
	// takes the batches. Install threads only.
	class PatchGroup
	{
	public:
		PatchGroup();
		~PatchGroup();
		PatchGroup(const PatchGroup&) = delete;
		PatchGroup& operator=(const PatchGroup&) = delete;

		// Writes every batch taken so far, then runs, in commit order, the install action of
		// each batch that wrote a unit.
		void commit();

		// The innermost open group, if any.
		static PatchGroup* open();

	private:
		friend class PatchBatch;
		std::vector<PatchBatch> _batches;
		PatchGroup* _outer = nullptr;
	};
}
