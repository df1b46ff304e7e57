#pragma once
// A feature's patches, gathered and written together. Every slot swap and call rewrite
// a feature makes goes through one batch:
//
//     REL::PatchBatch batch("bSkipJailOnPayFine");
//     batch.swap_table_slot(Game::playerTable, table, Game::PayFine::slot, &PayFine, &forward());
//     batch.patch_rel32(Game::PayFine::directCall, site, 0xE8, thunk, &forward());
//     if (batch.commit() > 0) { /* installed */ }
//
// `commit` first recognises every slot and site (REL/PatchCheck.h). A unit with a place
// that fails writes nothing at all and is named in one error line; the other units go
// ahead. Another module's patch already in a slot or site is named in a warning and
// chained to. Then each page touched is made writable once, every patch is written in
// the order it was added (each forward pointer stored just before its patch), and each
// page's protection is put back. A page whose protection cannot be changed keeps its
// bytes, silently, and the rest are written.
//
// A batch has one unit unless `begin_unit` starts more: the editor-ID cache makes one per
// form class, so a class whose table has changed is left alone and the others are
// hooked. Install threads only; a batch is used once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Game/Points.h"
#include "REL/CodeWrite.h"
#include "REL/PatchCheck.h"
#include "REL/Relocation.h"

namespace REL
{
	class PatchBatch
	{
	public:
		// `feature`: the INI key that switches the feature on, which names it in the log.
		explicit PatchBatch(std::string_view feature);

		// The patches added next make up the unit of the form class with this table.
		void begin_unit(Game::ID form_class);

		template <class Forward = std::uintptr_t, Impl::address_like Replacement>
		void swap_table_slot(Game::ID id, std::uintptr_t table, std::size_t index, Replacement replacement,
			std::atomic<Forward>* forward = nullptr)
		{
			add({ .kind = Kind::slot, .id = id, .index = index, .address = table, .value = Impl::to_address(replacement),
				.forward = forward });
		}

		template <class Forward = std::uintptr_t, Impl::address_like Target>
		void patch_rel32(Game::Site place, std::uintptr_t site, std::uint8_t opcode, Target target,
			std::atomic<Forward>* forward = nullptr)
		{
			add({ .kind = Kind::rel32, .id = place.function, .offset = place.offset, .opcode = opcode, .address = site,
				.value = Impl::to_address(target), .forward = forward });
		}

		// Checks, then writes every unit that passed; returns how many did.
		std::size_t commit();
		// The same, with the checks made against `image` instead of the game module.
		std::size_t commit(const check::GameImage& image);

	private:
		enum class Kind
		{
			slot,
			rel32
		};

		struct Patch
		{
			Kind kind;
			Game::ID id = 0;
			std::size_t index = 0;         // slot
			std::ptrdiff_t offset = 0;     // rel32: from the function's start
			std::uint8_t opcode = 0;       // rel32
			std::uintptr_t address = 0;    // the table, or the site
			std::uintptr_t value = 0;      // the replacement, or the target
			Impl::ForwardRef forward;
		};

		struct Unit
		{
			std::optional<Game::ID> form_class;
			std::vector<Patch> patches;
			bool recognised = true;
		};

		// The pages the batch writes to, made writable once for all of its units.
		class WritablePages;

		void add(Patch patch);
		bool recognise(const check::GameImage& image, Unit& unit) const;
		static Impl::CodeRange changed_bytes(const Patch& patch);
		// Writes the whole unit, or nothing and the reason.
		std::optional<check::WriteRefusal> write(const Unit& unit, const WritablePages& pages) const;

		std::string _feature;
		std::vector<Unit> _units;
	};
}
